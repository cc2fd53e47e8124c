// The cluster framework's base classes and the default policy.
#include "service/base/GCluster.h"

#include <stdio.h>
#include <string.h>

// ---- CGClusterServer ------------------------------------------------------

CGClusterServer::CGClusterServer() = default;

// The unnamed int is accepted and ignored. Nothing is connected here: the state stays disconnected
// until connect() is called.
CGClusterServer::CGClusterServer(uint32_t dbid, const char* host, int port, TGServerRole role, int timeout,
                                 int, uint32_t backup_dbid)
    : m_dbid(dbid), m_BackupDBID(backup_dbid), m_iPort(port), m_Role(role), m_iTimeout(timeout),
      m_iAttempts(1) {
    // snprintf cuts a longer name to 255 characters and still ends it with a zero byte; a null
    // host is stored as an empty name.
    snprintf(m_szHostName, sizeof m_szHostName, "%s", host ? host : "");
}

CGClusterServer::CGClusterServer(const TGClusterServerDef& def)
    : CGClusterServer(def.DBID, def.HostName, def.Port, def.Role, def.Timeout, 0, def.BackupDBID) {}

CGClusterServer::~CGClusterServer() {
    // The call is qualified because the derived part is already gone at this point. A derived
    // class that holds a real connection has to close it in its own destructor.
    if (m_ConnState != GSTL_CONNSTATE_DISCONNECTED)
        CGClusterServer::disconnect();
    TKVListDeleteAll(&m_Data);
}

// Records the outcome without any network work: an asynchronous connect stays pending until
// handle_connection_confirmation(), a synchronous one counts as connected at once. Zero means
// success, and CGCluster::handle_exception() tests for it.
int CGClusterServer::connect(TGConnectionMode mode) {
    m_ConnState = mode == GC_CONN_ASYNC ? GSTL_CONNSTATE_PENDING : GSTL_CONNSTATE_CONNECTED;
    return 0;
}

// Changes the state only. m_Socket keeps its old number, so a lookup by socket has to check the
// state as well.
int CGClusterServer::disconnect() {
    m_ConnState = GSTL_CONNSTATE_DISCONNECTED;
    return 0;
}

int CGClusterServer::handle_connection_confirmation() {
    m_ConnState = GSTL_CONNSTATE_CONNECTED;
    return 0;
}

// disconnect() is virtual, so a derived version runs here too. CGCluster::handle_exception() reads
// the state afterwards to decide whether the server was lost.
int CGClusterServer::handle_exception() {
    disconnect();
    return 0;
}

// DBID, host name and port keep the values given at construction, and a live connection is left as
// it is. New attempts take effect at the next reset_attempts().
void CGClusterServer::update(const TGClusterServerDef& def) {
    m_Role = def.Role;
    m_iTimeout = def.Timeout;
    m_iAttempts = def.Attempts;
    m_BackupDBID = def.BackupDBID;
}

// ---- CGCluster ------------------------------------------------------------

CGCluster::CGCluster(CGClusterPolicy* policy, TClusterType type, int server_type)
    : m_Type(type), m_ServerType(server_type), m_pPolicy(policy) {}

// The cluster owns the servers it still holds. One taken out through remove_server() belongs to
// the caller, and the policy is not deleted here.
CGCluster::~CGCluster() {
    for (auto* n = m_Data.get_first_node(); n; n = m_Data.get_next_node(n)) {
        // Must come before the delete: here the virtual call still reaches a derived disconnect(),
        // which the base destructor can no longer do.
        if (n->Value->get_conn_state() != CGClusterServer::GSTL_CONNSTATE_DISCONNECTED)
            n->Value->disconnect();
        delete n->Value;
    }
}

// Carries out the verdict of check_server(): 1 connects, -1 disconnects, and another value does
// nothing and returns 0.
int CGCluster::handle_server_action(CGClusterServer* server, int action) {
    if (!server)
        return 0;
    if (action == 1)
        return on_connect(server);
    if (action == -1)
        return on_disconnect(server);
    return 0;
}

int CGCluster::on_connect(CGClusterServer* server) {
    return server ? server->connect(m_ConnMode) : -1;
}
int CGCluster::on_disconnect(CGClusterServer* server) {
    return server ? server->disconnect() : -1;
}

// Counted by a walk each time, since set_conn_state() lets a server's state change without the
// cluster being told.
int CGCluster::count_in_state(CGClusterServer::TGConnState st) const {
    int n = 0;
    for (auto* node = m_Data.get_first_node(); node; node = m_Data.get_next_node(node))
        if (node->Value->get_conn_state() == st)
            n++;
    return n;
}

// Takes ownership only if the server is stored. A refusal returns 0, but so does a connect that
// succeeds, so a caller who must know compares get_server() with its pointer.
int CGCluster::add_server(CGClusterServer* server) {
    if (!server || !m_Data.is_initialized() || m_Data.exist_node(server->get_dbid()))
        return 0;
    if (!m_Data.push_back(server->get_dbid(), server))
        return 0;
    // A later primary replaces an earlier one, so the last one added is where connect() begins.
    if (server->get_role() == GSTL_ROLE_PRIMARY)
        m_PrimaryDBID = server->get_dbid();
    // Runs after the insertion and before a connect, so an override finds the server in the
    // cluster and still unconnected by it.
    register_server(server);
    if (m_pPolicy) {
        // Opcode 1 stands for a server just added. A zero verdict leaves the server alone and
        // reports 1 for "added".
        int action = m_pPolicy->check_server(this, server, 1);
        return action ? handle_server_action(server, action) : 1;
    }
    // Without a policy the role does not matter: a server that joins a connected cluster is
    // connected at once.
    if (m_State == GSTL_CSTATE_CONNECTED)
        return on_connect(server);
    return 1;
}

// Unlinks the server but does not delete it. The pointer comparison refuses another object that
// merely carries the same DBID. m_State is not adjusted here, even if the last connected server
// leaves.
int CGCluster::remove_server(CGClusterServer* server) {
    if (!server || get_server(server->get_dbid()) != server)
        return 0;
    int result = 1;
    if (m_pPolicy) {
        int action = m_pPolicy->check_server(this, server, 2);
        if (action)
            result = handle_server_action(server, action);
    } else if (server->get_conn_state() == CGClusterServer::GSTL_CONNSTATE_CONNECTED) {
        result = on_disconnect(server);
    }
    // The reverse of add_server(): the hook runs while the server can still be found by DBID.
    unregister_server(server);
    m_Data.erase(server->get_dbid());
    return result;
}

int CGCluster::remove_server(uint32_t dbid) {
    return remove_server(get_server(dbid));
}

// Restores the attempts first, because the policy passes over servers that have none left. With a
// policy, -1 means that no server could be chosen; without one, a missing primary gives 0.
int CGCluster::connect(TGConnectionMode mode) {
    m_ConnMode = mode;
    reset_connection_attempts();
    if (!m_pPolicy)
        return connect_server(m_PrimaryDBID);
    CGClusterServer* s = m_pPolicy->get_server(this, nullptr);
    if (!s)
        return -1;
    // Spent before the connect, so that a try that fails immediately counts too and repeated
    // failures move the choice on to another server.
    s->decrease_attempts();
    return connect_server(s);
}

int CGCluster::handle_connection_confirmation(int socket) {
    int result = 0;
    if (CGClusterServer* s = get_server_by_socket(socket)) {
        s->handle_connection_confirmation();
        // The confirmed server is passed as the current one. The default policy answers null for
        // it, which makes the cluster connected; another policy may name one more server to
        // connect first.
        CGClusterServer* next = m_pPolicy ? m_pPolicy->get_server(this, s) : nullptr;
        if (!next) {
            m_State = GSTL_CSTATE_CONNECTED;
        } else {
            next->decrease_attempts();
            result = connect_server(next);
        }
    }
    // After success the counts are filled again, so the next failure starts with the full number
    // of tries.
    if (m_State == GSTL_CSTATE_CONNECTED)
        reset_connection_attempts();
    return result;
}

int CGCluster::handle_exception(int socket) {
    CGClusterServer* s = get_server_by_socket(socket);
    if (!s)
        return 0;
    s->handle_exception();
    // The cluster is lost only when no server remains connected. With two connected and one
    // failing, m_State stays as it was.
    if (s->get_conn_state() == CGClusterServer::GSTL_CONNSTATE_DISCONNECTED &&
        count_in_state(CGClusterServer::GSTL_CONNSTATE_CONNECTED) == 0)
        m_State = GSTL_CSTATE_DISCONNECTED;
    // Attempts are not counted on this path; reconnect() simply goes round the list.
    if (!m_pPolicy)
        return m_State == GSTL_CSTATE_DISCONNECTED ? reconnect(s) : 0;
    CGClusterServer* next = m_pPolicy->get_server(this, s);
    // -1 reports that the cluster is down and no candidate is left; 0 that it is not disconnected.
    if (!next)
        return m_State == GSTL_CSTATE_DISCONNECTED ? -1 : 0;
    next->decrease_attempts();
    int result = connect_server(next);
    if (result == 0)
        m_State = GSTL_CSTATE_PENDING;
    return result;
}

// Tries the server after the failed one in list order and wraps at the end. With servers 11, 12
// and 13, losing 12 leads to 13 and losing 13 leads to 11; a lone server is tried again itself.
int CGCluster::reconnect(CGClusterServer* server) {
    if (!server || server->get_conn_state() != CGClusterServer::GSTL_CONNSTATE_DISCONNECTED)
        return 0;
    m_State = GSTL_CSTATE_DISCONNECTED;
    if (m_Data.count() == 0)
        return -1;
    CGClusterServer* next = get_next_server(server);
    if (!next)
        next = get_first_server();
    return connect_server(next);
}

// The current DBID is set before the connect, so it names the server tried last even if that try
// fails. A null server gives 0, not an error.
int CGCluster::connect_server(CGClusterServer* server) {
    if (!server)
        return 0;
    m_CurrentDBID = server->get_dbid();
    return on_connect(server);
}

int CGCluster::connect_server(uint32_t dbid) {
    CGClusterServer* s = get_server(dbid);
    return s ? connect_server(s) : 0;
}

// Pending servers are let go as well: a connect still under way would
// otherwise outlive the cluster's disconnection.
int CGCluster::disconnect() {
    for (auto* n = m_Data.get_first_node(); n; n = m_Data.get_next_node(n))
        if (n->Value->get_conn_state() != CGClusterServer::GSTL_CONNSTATE_DISCONNECTED)
            on_disconnect(n->Value);
    m_State = GSTL_CSTATE_DISCONNECTED;
    return 0;
}

// Returns -1 when there is nothing to disconnect. The DBID and socket variants rely on the null
// check, as they pass a failed lookup straight on.
int CGCluster::disconnect(CGClusterServer* server) {
    if (!server || server->get_conn_state() == CGClusterServer::GSTL_CONNSTATE_DISCONNECTED)
        return -1;
    on_disconnect(server);
    if (count_in_state(CGClusterServer::GSTL_CONNSTATE_CONNECTED) == 0)
        m_State = GSTL_CSTATE_DISCONNECTED;
    return 0;
}

int CGCluster::disconnect_dbid(uint32_t dbid) {
    return disconnect(get_server(dbid));
}
int CGCluster::disconnect_socket(int socket) {
    return disconnect(get_server_by_socket(socket));
}

CGClusterServer* CGCluster::get_server(uint32_t dbid) const {
    auto* n = m_Data.find_node(dbid);
    return n ? n->Value : nullptr;
}

// Disconnected servers are skipped because they may keep an old socket number that another server
// has since been given.
CGClusterServer* CGCluster::get_server_by_socket(int socket) const {
    for (auto* n = m_Data.get_first_node(); n; n = m_Data.get_next_node(n))
        if (n->Value->get_socket() == socket &&
            n->Value->get_conn_state() != CGClusterServer::GSTL_CONNSTATE_DISCONNECTED)
            return n->Value;
    return nullptr;
}

CGClusterServer* CGCluster::get_first_server() const {
    auto* n = m_Data.get_first_node();
    return n ? n->Value : nullptr;
}

// Needs the very object the cluster holds, not just one with the same DBID. Null means either the
// end of the list or a server that is not held.
CGClusterServer* CGCluster::get_next_server(const CGClusterServer* s) const {
    if (!s)
        return nullptr;
    auto* n = m_Data.find_node(s->get_dbid());
    if (!n || n->Value != s)
        return nullptr;
    n = m_Data.get_next_node(n);
    return n ? n->Value : nullptr;
}

CGClusterServer* CGCluster::get_prev_server(const CGClusterServer* s) const {
    if (!s)
        return nullptr;
    auto* n = m_Data.find_node(s->get_dbid());
    if (!n || n->Value != s)
        return nullptr;
    n = m_Data.get_prev_node(n);
    return n ? n->Value : nullptr;
}

// Falls back to the first server when no backup is named or the backup is not held. For a held
// server the result is therefore never null and can be the server itself, so a loop over it needs
// its own end condition.
CGClusterServer* CGCluster::get_next_backup_server(const CGClusterServer* s) const {
    if (!s || get_server(s->get_dbid()) != s)
        return nullptr;
    CGClusterServer* b = s->get_backup_dbid() ? get_server(s->get_backup_dbid()) : nullptr;
    return b ? b : get_first_server();
}

// A disconnected cluster reports 0 whatever the single servers' states say.
int CGCluster::get_connected_count() const {
    if (m_Data.count() == 0 || m_State == GSTL_CSTATE_DISCONNECTED)
        return 0;
    return count_in_state(CGClusterServer::GSTL_CONNSTATE_CONNECTED);
}

void CGCluster::reset_connection_attempts() {
    for (auto* n = m_Data.get_first_node(); n; n = m_Data.get_next_node(n))
        n->Value->reset_attempts();
}

// ---- CGClusterPolicy ------------------------------------------------------

int CGClusterPolicy::check_cluster(CGCluster* cluster, CGCluster::TGClusterState previous, int opcode) {
    // Answers 1 only for the change from connected to disconnected. The caller has to note the
    // previous state before it alters the cluster.
    return cluster && opcode == 1 && previous == CGCluster::GSTL_CSTATE_CONNECTED &&
                   cluster->get_state() == CGCluster::GSTL_CSTATE_DISCONNECTED
               ? 1
               : 0;
}

int CGClusterPolicy::check_server(CGCluster* cluster, CGClusterServer* server, int opcode) {
    if (!cluster || !server)
        return 0;
    // A joining server is connected only if it is a hot one and the cluster is already up; others
    // wait until failover picks them.
    if (opcode == 1)
        return cluster->get_state() == CGCluster::GSTL_CSTATE_CONNECTED && server->get_role() == GSTL_ROLE_HOT
                   ? 1
                   : 0;
    // Only a connected server needs a disconnect on removal; a pending one gets 0.
    if (opcode == 2)
        return server->get_conn_state() == CGClusterServer::GSTL_CONNSTATE_CONNECTED ? -1 : 0;
    return 0;
}

// With no current server the choice starts at the primary, otherwise at the backup of the failed
// one. A current server that is still pending or connected needs no replacement, hence the null.
CGClusterServer* CGClusterPolicy::get_server(CGCluster* cluster, CGClusterServer* current) {
    if (!cluster)
        return nullptr;
    if (current && current->get_conn_state() != CGClusterServer::GSTL_CONNSTATE_DISCONNECTED)
        return nullptr;
    CGClusterServer* candidate =
        current ? cluster->get_next_backup_server(current) : cluster->get_primary_server();
    if (!candidate)
        candidate = cluster->get_first_server();
    return find_server(cluster, candidate);
}

// Walks the backup chain from start to the first server with attempts left.
// A chain that loops without passing start again (A -> B -> C -> B) is cut
// after as many steps as the cluster has servers.
CGClusterServer* CGClusterPolicy::find_server(CGCluster* cluster, CGClusterServer* start) {
    if (!cluster || !start)
        return nullptr;
    // If A has 0 attempts left, its backup B 0 and B's backup C 1, the walk goes A, B, C and
    // returns C. With C at 0 and no backup, the fallback leads to the first server; if that is A,
    // the result is null.
    if (start->get_attempts_left() > 0)
        return start;
    CGClusterServer* s = start;
    for (int steps = cluster->get_count(); steps > 0; steps--) {
        CGClusterServer* next = cluster->get_next_backup_server(s);
        if (!next)
            next = cluster->get_first_server();
        if (!next || next == start)
            return nullptr;
        s = next;
        // A negative count also stops the walk, but with null instead of a server.
        if (s->get_attempts_left() != 0)
            return s->get_attempts_left() > 0 ? s : nullptr;
    }
    return nullptr;
}

// ---- CGClusterFactory, CGClusterDescriptor ---------------------------------

CGCluster* CGClusterFactory::make_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type,
                                          int server_type) {
    return new CGCluster(policy, type, server_type);
}

CGClusterServer* CGClusterFactory::make_server(const TGClusterServerDef& def) {
    return new CGClusterServer(def);
}

int CGClusterDescriptor::add_server(const TGClusterServerDef* def) {
    if (!def || m_Servers.exist_node(def->DBID))
        return -1;
    return m_Servers.push_back(def->DBID, *def) ? 0 : -1;
}

// Overwrites the value inside its node, so the definition keeps its place; the first one matters,
// as it heads the chain that the manager builds.
int CGClusterDescriptor::update_server(const TGClusterServerDef* def) {
    if (!def)
        return -1;
    if (auto* n = m_Servers.find_node(def->DBID)) {
        n->Value = *def;
        return 0;
    }
    return add_server(def);
}

// On failure the output is left untouched.
int CGClusterDescriptor::get_server(uint32_t dbid, TGClusterServerDef* out) const {
    auto* n = m_Servers.find_node(dbid);
    if (!n || !out)
        return -1;
    *out = n->Value;
    return 0;
}

int CGClusterDescriptor::get_first_server(TGClusterServerDef* out) const {
    auto* n = m_Servers.get_first_node();
    if (!n || !out)
        return -1;
    *out = n->Value;
    return 0;
}

// ---- CGClusterManager -----------------------------------------------------

CGClusterManager* CGClusterManager::singleton_instance_ = nullptr;

// Created on first use and without a lock, so the first call must not race with another.
CGClusterManager* CGClusterManager::instance() {
    if (!singleton_instance_)
        singleton_instance_ = new CGClusterManager;
    return singleton_instance_;
}

void CGClusterManager::destroy_instance() {
    delete singleton_instance_;
    // Cleared so that a later instance() creates a new manager instead of returning a dangling
    // pointer.
    singleton_instance_ = nullptr;
}

// A held id is refused before the factory is called, so nothing is created in vain. The result
// stays registered and is deleted through remove_cluster().
CGCluster* CGClusterManager::create_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type,
                                            int server_type, int id, CGClusterFactory* factory) {
    if (!factory || m_Clusters.exist_node(id))
        return nullptr;
    CGCluster* c = factory->make_cluster(policy, type, server_type);
    if (!c)
        return nullptr;
    if (!m_Clusters.push_back(id, c)) {
        delete c;
        return nullptr;
    }
    return c;
}

// Follows BackupDBID from definition to definition. With 11 naming 12 and 12 naming 11, both are
// added and the walk ends on seeing 11 again. A DBID that the descriptor lacks ends it as well.
void CGClusterManager::add_chain(CGCluster* cluster, CGClusterDescriptor* descriptor, uint32_t dbid,
                                 uint32_t skip, CGClusterFactory* factory) {
    // Each DBID once: a primary and a backup naming each other end the walk.
    CGHash<uint32_t, int, 16, 16> seen;
    if (skip)
        seen.push_back(skip, 1);
    TGClusterServerDef def;
    while (dbid && !seen.exist_node(dbid) && descriptor->get_server(dbid, &def) == 0) {
        // If the visit cannot be recorded, the walk stops, as a loop could no longer be noticed.
        if (!seen.push_back(dbid, 1))
            break;
        CGClusterServer* s = factory->make_server(def);
        if (s) {
            cluster->add_server(s);
            // The return value of add_server() cannot tell a refusal from a successful connect, so
            // the held pointer decides who owns the server.
            if (cluster->get_server(def.DBID) != s)
                delete s; // refused: the DBID was held already
        }
        dbid = def.BackupDBID;
    }
}

CGCluster* CGClusterManager::create_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type,
                                            int server_type, int id, CGClusterDescriptor* descriptor,
                                            CGClusterFactory* factory) {
    if (!descriptor || !factory)
        return nullptr;
    CGCluster* c = create_cluster(policy, type, server_type, id, factory);
    if (!c)
        return nullptr;
    TGClusterServerDef first;
    // Only servers reachable from the first definition are added. An empty descriptor still yields
    // a cluster, just without servers.
    if (descriptor->get_first_server(&first) == 0)
        add_chain(c, descriptor, first.DBID, 0, factory);
    return c;
}

// Rebuilds the chain behind the first server in place. The cluster is found by the first
// definition's DBID, so that server must already exist; otherwise the result is -1 and nothing
// changes.
int CGClusterManager::update_cluster(CGClusterDescriptor* descriptor, CGClusterFactory* factory) {
    TGClusterServerDef first;
    if (!descriptor || !factory || descriptor->get_first_server(&first) != 0)
        return -1;
    CGCluster* c = get_cluster_by_server(first.DBID);
    CGClusterServer* head = c ? c->get_server(first.DBID) : nullptr;
    if (!head)
        return -1;
    // Noted before servers are dropped, because check_cluster() below compares it with the state
    // after the rebuild.
    CGCluster::TGClusterState noted = c->get_state();

    // Drop the old chain behind the first server; the first server stays.
    CGHash<uint32_t, int, 16, 16> seen;
    seen.push_back(head->get_dbid(), 1);
    for (uint32_t dbid = head->get_backup_dbid(); dbid && !seen.exist_node(dbid);) {
        CGClusterServer* s = c->get_server(dbid);
        if (!s || !seen.push_back(dbid, 1))
            break;
        // disconnect() also turns the cluster's state to disconnected when the last connection
        // goes. remove_server() alone would not, and the loss would pass unnoticed below.
        if (s->get_conn_state() == CGClusterServer::GSTL_CONNSTATE_CONNECTED)
            c->disconnect(s);
        c->remove_server(s);
        // Read before the delete, since the old chain is stored in the servers themselves.
        dbid = s->get_backup_dbid();
        delete s;
    }

    // Must follow the loop above, which starts from the head's old backup DBID.
    head->update(first);
    // The head is passed as the one to skip, so a new chain that leads back to it ends there.
    add_chain(c, descriptor, first.BackupDBID, head->get_dbid(), factory);
    // If the rebuild cut the last connection, connecting starts over in the mode used before.
    if (c->get_policy() && c->get_policy()->check_cluster(c, noted, 1) == 1)
        c->connect(c->get_mode());
    return 0;
}

int CGClusterManager::remove_cluster(int id) {
    if (auto* n = m_Clusters.find_node(id)) {
        // The cluster's destructor disconnects and deletes its servers, so pointers to them end
        // here too. An unknown id also returns 0.
        delete n->Value;
        m_Clusters.erase(n);
    }
    return 0;
}

CGCluster* CGClusterManager::get_cluster(int id) const {
    auto* n = m_Clusters.find_node(id);
    return n ? n->Value : nullptr;
}

CGCluster* CGClusterManager::get_cluster_by_server(uint32_t dbid) const {
    for (auto* n = m_Clusters.get_first_node(); n; n = m_Clusters.get_next_node(n))
        if (n->Value->exist_server(dbid))
            return n->Value;
    return nullptr;
}

// Finds the cluster only while the server is pending or connected; a late event for a disconnected
// one matches nothing, and the two handlers below then return 0.
CGCluster* CGClusterManager::get_cluster_by_socket(int socket) const {
    for (auto* n = m_Clusters.get_first_node(); n; n = m_Clusters.get_next_node(n))
        if (n->Value->exist_server_with_socket(socket))
            return n->Value;
    return nullptr;
}

CGClusterServer* CGClusterManager::get_server(uint32_t dbid) const {
    CGCluster* c = get_cluster_by_server(dbid);
    return c ? c->get_server(dbid) : nullptr;
}

int CGClusterManager::handle_connection_confirmation(int socket) {
    CGCluster* c = get_cluster_by_socket(socket);
    return c ? c->handle_connection_confirmation(socket) : 0;
}

int CGClusterManager::handle_exception(int socket) {
    CGCluster* c = get_cluster_by_socket(socket);
    return c ? c->handle_exception(socket) : 0;
}
