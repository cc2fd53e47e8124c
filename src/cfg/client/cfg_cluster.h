// The endpoints of a session: one endpoint's connection parameters, and the
// rotation over the primary server and its backup.
#ifndef KESTOVA_CFG_CLIENT_CFG_CLUSTER_H
#define KESTOVA_CFG_CLIENT_CFG_CLUSTER_H

#include <stdint.h>

#include "cfg/client/cfg_session_records.h"
#include "kestova/cfgrecords.h"
#include "kestova/kvlist.h"
#include "service/text/GSString.h"

// Where an endpoint text is refused: a host name longer than this.
inline constexpr int cfg_max_host_length = 255;

class cfg_cluster_atom {
public:
    cfg_cluster_atom();
    // Owns a duplicate of the list, or borrows it (and writes the protocol
    // defaults into the caller's list).
    cfg_cluster_atom(XKVList* list, bool copy);
    cfg_cluster_atom(uint32_t app_dbid, int32_t app_type, const char* app_name, const char* user_name,
                     const char* user_password, const char* host, const char* port, const char* new_password,
                     bool new_password_specified, const char* masked_kerberos_ticket);
    ~cfg_cluster_atom();
    cfg_cluster_atom(const cfg_cluster_atom&) = delete;
    cfg_cluster_atom& operator=(const cfg_cluster_atom&) = delete;

    // Never null; an integer pair reads as its decimal text.
    CGSString get_str_option(const char* section, const char* name) const;
    int32_t get_int_option(const char* section, const char* name) const;
    // Nothing for a null name or a null or empty value.
    void set_str_option(const char* section, const char* name, const char* value);
    void set_int_option(const char* section, const char* name, int32_t value);
    // The section becomes a copy of the list.
    void set_section(const char* name, XKVList* list);
    void remove_section(const char* name);
    XKVList* get_section(const char* name) const;

    uint32_t get_app_dbid() const { return (uint32_t)get_int_option("confserv", "app-dbid"); }
    int32_t get_app_type() const { return get_int_option("confserv", "app-type"); }
    CGSString get_app_name() const { return get_str_option("confserv", "app-name"); }
    CGSString get_user_name() const { return get_str_option("confserv", "user-name"); }
    CGSString get_user_password() const { return get_str_option("confserv", "user-password"); }
    CGSString get_user_new_password() const { return get_str_option("confserv", "user-new-password"); }
    bool get_user_new_password_specified() const {
        return get_int_option("confserv", "user-new-password-specified") == 1;
    }
    CGSString get_kerberos_ticket() const { return get_str_option("confserv", "masked-kerberos-ticket"); }
    CGSString get_cfg_host() const { return get_str_option(nullptr, "host"); }
    CGSString get_cfg_port() const { return get_str_option(nullptr, "port"); }
    int32_t get_client_encoding() const { return get_int_option(nullptr, "encoding"); }
    CGSString get_str_client_encoding() const { return get_str_option(nullptr, "encoding"); }
    XKVList* get_params() const { return conn_params; }
    int32_t get_attempts() const { return attempts; }
    // Whether the connection starts with TLS ("transport" "tls" 1).
    bool is_tls() const;

    void set_app_dbid(uint32_t dbid) { set_int_option("confserv", "app-dbid", (int32_t)dbid); }
    void set_app_type(int32_t type) { set_int_option("confserv", "app-type", type); }
    void set_app_name(const char* name) { set_str_option("confserv", "app-name", name); }
    // Refused (false, unchanged) for a host longer than cfg_max_host_length
    // or a port that is not 1 to 65535 in decimal digits.
    bool set_cfg_host(const char* host);
    bool set_cfg_port(const char* port);
    void set_client_encoding(int32_t encoding) { set_int_option(nullptr, "encoding", encoding); }
    void set_cfglib_connect_tmout(int32_t seconds) { set_int_option(nullptr, "cfglib-connect-tmout", seconds); }
    void set_attempts(int32_t n) { attempts = n; }

    void set_default_protocol();
    // ADDP with the connection's time-outs and trace mode (a mode outside
    // 0 to 4 leaves the trace option as it is).
    void set_addp_protocol(const CfgConnInfo& info);
    void dup_protocol(const cfg_cluster_atom& other);

    // Texts accepted as an endpoint's host and port.
    static bool valid_host(const char* host);
    static bool valid_port(const char* port);

private:
    void add_protocol_defaults();
    XKVList* conn_params;
    int32_t attempts = 0;
    bool params_flag = true;
};

class cfg_connection_cluster {
public:
    cfg_connection_cluster() = default;
    ~cfg_connection_cluster() { clear_cluster(); }
    cfg_connection_cluster(const cfg_connection_cluster&) = delete;
    cfg_connection_cluster& operator=(const cfg_connection_cluster&) = delete;

    // Validates and takes the atom: 0, or CFGWrongAPIParameters (the atom
    // is not taken; the caller keeps it).
    CfgErrorCode add_atom(cfg_cluster_atom* atom);
    CfgErrorCode add_atom(XKVList* params);
    CfgErrorCode add_atom(const char* host, const char* port, int32_t app_type, const char* app_name,
                          const char* user_name, const char* user_password, const char* new_password,
                          bool new_password_specified);
    CfgErrorCode add_atom(const char* host, const char* port, int32_t app_type, const char* app_name,
                          const char* masked_kerberos_ticket);
    // The endpoint from a section of the local configuration file:
    // CFGConfigFileNotRead when it cannot be read or no section is named.
    CfgErrorCode add_atom(const char* section, int32_t app_type, const char* app_name, const char* user_name,
                          const char* user_password, const char* new_password, bool new_password_specified);
    // Appends, unvalidated, an endpoint of another server of the same
    // application: the source's identity, transport, proxy and protocol.
    cfg_cluster_atom* dup_atom(uint32_t dbid, const cfg_cluster_atom& source);
    int set_current_atom(XKVList* params);
    int remove_atom(cfg_cluster_atom* atom);
    cfg_cluster_atom* get_atom() const { return cluster_pointer ? cluster_pointer->Value : nullptr; }
    cfg_cluster_atom* get_atom(const cfg_cluster_atom& like) const { return find_atom(like); }
    cfg_cluster_atom* find_atom(const cfg_cluster_atom& like) const;
    cfg_cluster_atom* next_atom(const cfg_cluster_atom& atom) const;
    // The endpoint of the next connect, by the reconnect strategy.
    cfg_cluster_atom* get_next_cluster_data();
    void reset_attempts();
    void clear_cluster();
    void set_reconnect_strategy(const cfg_reconnect_strategy& s) { reconnect_strategy = s; }
    int32_t count() const { return cluster_data.count(); }
    cfg_cluster_atom* first_atom() const;

private:
    typedef _CGCfgList<cfg_cluster_atom*, 2, 2> atom_list;
    atom_list::TNode* node_of(const cfg_cluster_atom& like) const;
    atom_list cluster_data;
    atom_list::TNode* cluster_pointer = nullptr;
    cfg_reconnect_strategy reconnect_strategy = cfg_default_reconnect_strategy;
};

#endif
