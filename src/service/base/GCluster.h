// Cluster framework: groups of redundant servers known by DBID, the choice of
// the server to connect next, and the process-wide registry of clusters.
// Derived classes do the network work; nothing here locks.
#ifndef KESTOVA_SERVICE_BASE_GCLUSTER_H
#define KESTOVA_SERVICE_BASE_GCLUSTER_H

#include <stdint.h>

#include "kestova/kvlist.h"
#include "service/base/GHashT.h"

// Descriptors hold server definitions linked by BackupDBID; the manager walks such a chain and has
// a factory turn it into servers inside a cluster. The cluster then asks its policy which server
// to connect and carries out the answer through virtual hooks. Connection events come back by
// socket number: the manager finds the cluster, which updates the server and either becomes
// connected or moves on to another server. A cluster deletes the servers it holds but only borrows
// its policy, which may be null and must otherwise outlive its use.
enum TGServerRole {
    GSTL_ROLE_NONE = 0,
    GSTL_ROLE_PRIMARY = 1,
    GSTL_ROLE_HOT = 2,
    GSTL_ROLE_WARM = 3,
    GSTL_ROLE_MAX = 4
};

// In asynchronous mode a server stays pending until its confirmation arrives.
enum TGConnectionMode { GC_CONN_SYNC = 0, GC_CONN_ASYNC = 1 };

// A plain value that the descriptor copies whole. It has no initialisers, so a caller has to fill
// each field before adding it.
struct TGClusterServerDef {
    uint32_t DBID;
    char HostName[256];
    int Port;
    int Timeout;
    int Attempts;
    TGServerRole Role;
    uint32_t BackupDBID; // 0 for none
};

// One server and its connection state. The base class only does the bookkeeping; a derived class
// overrides the virtual methods for real connections and sets the socket by which events find the
// server.
class CGClusterServer {
public:
    enum TGConnState {
        GSTL_CONNSTATE_DISCONNECTED = 0,
        GSTL_CONNSTATE_PENDING = 1,
        GSTL_CONNSTATE_CONNECTED = 2
    };

    CGClusterServer();
    CGClusterServer(uint32_t dbid, const char* host, int port, TGServerRole role, int timeout, int unused,
                    uint32_t backup_dbid);
    explicit CGClusterServer(const TGClusterServerDef& def);
    virtual ~CGClusterServer();
    CGClusterServer(const CGClusterServer&) = delete;
    CGClusterServer& operator=(const CGClusterServer&) = delete;

    // An override must return 0 for success and leave the state at pending or connected, as socket
    // lookups ignore a disconnected server.
    virtual int connect(TGConnectionMode mode);
    virtual int disconnect();
    virtual int handle_connection_confirmation();
    virtual int handle_exception();

    void update(const TGClusterServerDef& def);

    uint32_t get_dbid() const { return m_dbid; }
    uint32_t get_backup_dbid() const { return m_BackupDBID; }
    const char* get_host() const { return m_szHostName; }
    int get_port() const { return m_iPort; }
    TGServerRole get_role() const { return m_Role; }
    int get_timeout() const { return m_iTimeout; }
    void set_timeout(int t) { m_iTimeout = t; }
    int get_attempts() const { return m_iAttempts; }
    void set_attempts(int a) { m_iAttempts = a; }
    int get_attempts_left() const { return m_iAttemptsLeft; }
    // Copies the configured count; CGCluster calls it for its servers at the start of a connect
    // and again once connected.
    void reset_attempts() { m_iAttemptsLeft = m_iAttempts; }
    // Stops at zero and leaves a negative count alone, so spending tries never turns a count
    // negative.
    void decrease_attempts() {
        if (m_iAttemptsLeft > 0)
            m_iAttemptsLeft--;
    }
    int get_socket() const { return m_Socket; }
    void set_socket(int s) { m_Socket = s; }
    int get_handler() const { return m_Handler; }
    void set_handler(int h) { m_Handler = h; }
    TGConnState get_conn_state() const { return m_ConnState; }
    void set_conn_state(TGConnState s) { m_ConnState = s; }

protected:
    TKVList m_Data{}; // the derived class's; the base never touches it
    uint32_t m_dbid = 0;
    uint32_t m_BackupDBID = 0;
    char m_szHostName[256] = {};
    int m_iPort = 0;
    TGServerRole m_Role = GSTL_ROLE_NONE;
    int m_iTimeout = 0;
    int m_iAttempts = 0;
    // Zero until the first reset_attempts(), and a server at zero is passed over by find_server().
    int m_iAttemptsLeft = 0;
    int m_Socket = 0;
    int m_Handler = 0;
    TGConnState m_ConnState = GSTL_CONNSTATE_DISCONNECTED;
};

class CGClusterPolicy;

// Holds servers by DBID in a list whose order also serves as failover order when there is no
// policy. Primary and current are kept as DBIDs, not pointers, so after a removal their getters
// give null rather than a dangling pointer.
class CGCluster {
public:
    enum TClusterType {
        GSTL_TYPE_NONE = 0,
        GSTL_TYPE_PRIMARY_BACKUP = 1,
        GSTL_TYPE_LOAD_SHARING = 2,
        GSTL_TYPE_MESSAGE_CLUSTER = 3,
        GSTL_TYPE_MAX = 4
    };
    // Connected is 0 here, the reverse of TGConnState, so compare by name and do not test for
    // truth.
    enum TGClusterState { GSTL_CSTATE_CONNECTED = 0, GSTL_CSTATE_PENDING = 1, GSTL_CSTATE_DISCONNECTED = 2 };

    CGCluster(CGClusterPolicy* policy, TClusterType type, int server_type);
    virtual ~CGCluster();
    CGCluster(const CGCluster&) = delete;
    CGCluster& operator=(const CGCluster&) = delete;

    virtual int handle_server_action(CGClusterServer* server, int action);
    // Hooks for derived clusters; add_server() and remove_server() ignore what they return.
    virtual int register_server(CGClusterServer*) { return 0; }
    virtual int unregister_server(CGClusterServer*) { return 0; }
    // The single place where the cluster opens a connection, so an override sees first connects,
    // failovers and late joiners alike.
    virtual int on_connect(CGClusterServer* server);
    virtual int on_disconnect(CGClusterServer* server);

    int add_server(CGClusterServer* server);
    int remove_server(CGClusterServer* server);
    int remove_server(uint32_t dbid);
    int connect(TGConnectionMode mode);
    int handle_connection_confirmation(int socket);
    int handle_exception(int socket);
    int reconnect(CGClusterServer* server);
    int connect_server(CGClusterServer* server);
    int connect_server(uint32_t dbid);
    int disconnect();
    int disconnect(CGClusterServer* server);
    int disconnect_dbid(uint32_t dbid);
    int disconnect_socket(int socket);

    int exist_server(uint32_t dbid) const { return m_Data.exist_node(dbid); }
    CGClusterServer* get_server(uint32_t dbid) const;
    int exist_server_with_socket(int socket) const { return get_server_by_socket(socket) ? 1 : 0; }
    CGClusterServer* get_server_by_socket(int socket) const;
    CGClusterServer* get_first_server() const;
    CGClusterServer* get_next_server(const CGClusterServer* s) const;
    CGClusterServer* get_prev_server(const CGClusterServer* s) const;
    CGClusterServer* get_next_backup_server(const CGClusterServer* s) const;
    int get_connected_count() const;
    void reset_connection_attempts();

    TGClusterState get_state() const { return m_State; }
    void set_state(TGClusterState s) { m_State = s; }
    int get_count() const { return m_Data.count(); }
    long get_version() const { return m_Version; }
    TGConnectionMode get_mode() const { return m_ConnMode; }
    TClusterType get_type() const { return m_Type; }
    int get_server_type() const { return m_ServerType; }
    uint32_t get_primary_server_dbid() const { return m_PrimaryDBID; }
    void set_primary_server(uint32_t dbid) { m_PrimaryDBID = dbid; }
    // DBID 0 means "none set" and is not looked up.
    CGClusterServer* get_primary_server() const {
        return m_PrimaryDBID ? get_server(m_PrimaryDBID) : nullptr;
    }
    CGClusterServer* get_current_server() const {
        return m_CurrentDBID ? get_server(m_CurrentDBID) : nullptr;
    }
    void set_current_server(uint32_t dbid) { m_CurrentDBID = dbid; }
    CGClusterPolicy* get_policy() const { return m_pPolicy; }
    void set_policy(CGClusterPolicy* p) { m_pPolicy = p; }

protected:
    using TServers = CGHash<uint32_t, CGClusterServer*, 100, 100>;
    int count_in_state(CGClusterServer::TGConnState st) const;

    TServers m_Data;
    TClusterType m_Type;
    int m_ServerType;
    long m_Version = 0;
    // Set by add_server() for a server with the primary role, or directly through
    // set_primary_server().
    uint32_t m_PrimaryDBID = 0;
    uint32_t m_CurrentDBID = 0;
    CGClusterPolicy* m_pPolicy;
    TGConnectionMode m_ConnMode = GC_CONN_SYNC;
    TGClusterState m_State = GSTL_CSTATE_DISCONNECTED;
};

// Decides but does not act: the cluster carries out the verdicts. The default class keeps no data
// of its own, so one object can serve several clusters.
class CGClusterPolicy {
public:
    virtual ~CGClusterPolicy() = default;
    virtual int check_cluster(CGCluster* cluster, CGCluster::TGClusterState previous, int opcode);
    // Opcode 1 asks about a server just added, 2 about one being removed. The answer is 1 to
    // connect, -1 to disconnect, 0 for neither.
    virtual int check_server(CGCluster* cluster, CGClusterServer* server, int opcode);
    // Null means that no further connect is wanted or possible; the cluster tells the two apart by
    // its own state.
    virtual CGClusterServer* get_server(CGCluster* cluster, CGClusterServer* current);
    CGClusterServer* find_server(CGCluster* cluster, CGClusterServer* start);
};

// The place to supply derived clusters and servers. Objects must come from new, as the cluster and
// the manager delete them; null is accepted as a failure.
class CGClusterFactory {
public:
    virtual ~CGClusterFactory() = default;
    virtual CGCluster* make_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type, int server_type);
    virtual CGClusterServer* make_server(const TGClusterServerDef& def);
};

// Describes the wanted chain apart from live servers, so a change here has no effect until the
// manager creates or updates a cluster from it.
class CGClusterDescriptor {
public:
    virtual ~CGClusterDescriptor() = default;
    int add_server(const TGClusterServerDef* def);
    int update_server(const TGClusterServerDef* def);
    int get_server(uint32_t dbid, TGClusterServerDef* out) const;
    int exist_server(uint32_t dbid) const { return m_Servers.exist_node(dbid); }
    int remove_server(uint32_t dbid) { return m_Servers.erase(dbid) == 0 ? 0 : -1; }
    int get_first_server(TGClusterServerDef* out) const;
    int get_count() const { return m_Servers.count(); }
    // Empties the definitions only; clusters already built from them stay as they are.
    int clear() { return m_Servers.clear(); }

private:
    CGHash<uint32_t, TGClusterServerDef, 100, 100> m_Servers;
};

// Keeps clusters by id. DBIDs and sockets are looked up cluster by cluster, and the first match
// wins, so both should be unique across clusters.
class CGClusterManager {
public:
    static CGClusterManager* instance();
    static void destroy_instance();

    CGClusterManager() = default;
    virtual ~CGClusterManager() = default;
    CGClusterManager(const CGClusterManager&) = delete;
    CGClusterManager& operator=(const CGClusterManager&) = delete;

    CGCluster* create_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type, int server_type, int id,
                              CGClusterFactory* factory);
    // Builds the cluster and fills it from the descriptor, but connects nothing by itself; the
    // caller follows with connect().
    CGCluster* create_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type, int server_type, int id,
                              CGClusterDescriptor* descriptor, CGClusterFactory* factory);
    int update_cluster(CGClusterDescriptor* descriptor, CGClusterFactory* factory);
    int remove_cluster(int id);
    int exist_cluster(int id) const { return m_Clusters.exist_node(id); }
    int get_count() const { return m_Clusters.count(); }
    CGCluster* get_cluster(int id) const;
    CGCluster* get_cluster_by_server(uint32_t dbid) const;
    CGCluster* get_cluster_by_socket(int socket) const;
    int exist_server(uint32_t dbid) const { return get_cluster_by_server(dbid) ? 1 : 0; }
    CGClusterServer* get_server(uint32_t dbid) const;
    int handle_connection_confirmation(int socket);
    int handle_exception(int socket);

private:
    // Adds the servers of the descriptor's backup chain from dbid on.
    void add_chain(CGCluster* cluster, CGClusterDescriptor* descriptor, uint32_t dbid, uint32_t skip,
                   CGClusterFactory* factory);

    CGHash<int, CGCluster*, 10, 5> m_Clusters;
    static CGClusterManager* singleton_instance_;
};

#endif
