// One session with the configuration server: its endpoints and connection,
// the handshake (protocol exchange, registration or restore, schema, the
// startup cache), the requests it carries, the dispatch of every event, and
// its reaction to errors and to the loss of its connection.
#ifndef KESTOVA_CFG_CLIENT_CFG_CONNECTION_HANDLER_H
#define KESTOVA_CFG_CLIENT_CFG_CONNECTION_HANDLER_H

#include <stdint.h>

#include <vector>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_cache_session.h"
#include "cfg/client/cfg_cluster.h"
#include "cfg/client/cfg_session_records.h"
#include "cfg/client/cfg_startup_cache.h"
#include "cfg/records/cfg_server_schema.h"
#include "service/text/GSString.h"

enum cfg_conn_handler_status_t : int32_t {
    CHS_UNKNOWN = 0,
    CHS_BEINGINITIALIZED = 1,
    CHS_INITIALIZED = 2,
    CHS_DISCONNECTED = 3,
    CHS_REMOVED = 4,
    CHS_BEINGDISCONNECTED = 5,
};

enum __cfg_conn_handler_flag_t : uint32_t {
    CHF_SCHEMAREAD = 1,
    CHF_CLUSTERREAD = 2,
    CHF_PROTREAD = 4,
    CHF_OPTIONSREAD = 8,
    CHF_RESTORESESSION = 16,
    CHF_SUBSCRIPTIONSSET = 32,
    CHF_PROTREADCOMPLETE = 64,
    CHF_INPROCESS = 128,
    CHF_MANUALSWITCHOVER = 256,
    CHF_SESSIONRESTORED = 512,
    CHF_CANNOTRESTORE = 1024,
    CHF_NEWCONNECT = 2048,
    CHF_SKIPUNPACK = 4096,
    CHF_SERVERPROTREAD = 8192,
    CHF_MANUALHISTORYLOG = 16384,
    CHF_UPGRADEMODE = 32768,
    CHF_CLIENTREGISTERED = 65536,
};

// Dispatch ids of the application's adapter and of the session itself.
inline constexpr int cfg_simple_dispatch_id = 10001;
inline constexpr int cfg_handler_dispatch_id = 10002;
// The protocols this client offers.
inline constexpr uint32_t cfg_client_protocol = 354;
inline constexpr uint32_t cfg_client_protocol_ex = 379;

class cfg_connection_handler : public cfg_dispatch_interface, public cfg_cache_session {
public:
    cfg_connection_handler();
    ~cfg_connection_handler() override;
    cfg_connection_handler(const cfg_connection_handler&) = delete;
    cfg_connection_handler& operator=(const cfg_connection_handler&) = delete;

    // --- the handshake ---
    // Connects to the next endpoint; in synchronous mode runs the whole
    // handshake. A synchronous failure other than a time-out or a restore
    // destroys the session (the caller must not use it afterwards).
    CfgErrorCode connect();
    int disconnect();
    void on_connection(cfg_handle_t handle);
    void on_disconnection(cfg_handle_t handle);
    int set_call_mode(CfgCallMode mode);
    int set_cfglib_connect_tmout(int32_t seconds);
    CfgErrorCode set_initialized();
    CfgErrorCode complete_init();
    CfgErrorCode get_startup_objects();

    // --- subscriptions ---
    int add_subscription(int32_t type, uint32_t tenant);
    int remove_subscription(int32_t type, uint32_t tenant);
    CfgErrorCode set_subscriptions();
    // Registers or unregisters one object type, synchronously.
    CfgErrorCode register_object_type(int32_t type, uint32_t tenant, bool subscribe);
    // Asks for the history log since the last event number.
    CfgErrorCode request_history_log(int32_t history_log_flag);

    // --- requests and input ---
    CfgErrorCode send_request(cfg_output_message& message, cfg_request_callback* callback) override;
    CfgErrorCode send_request(cfg_client_request& request);
    // The handshake's synchronous step.
    CfgErrorCode send_sync_request(cfg_output_message& message);
    void on_data(cfg_handle_t handle);
    int process_response(CfgEvent& event);
    int call_dispatches(CfgEvent& event);

    // --- dispatchers ---
    void on_event(CfgEvent* event) override;
    int get_dispatch_id() override { return cfg_handler_dispatch_id; }
    int add_dispatch(cfg_dispatch_interface& dispatch) override;
    int remove_dispatch(cfg_dispatch_interface& dispatch) override;
    int remove_dispatch(int dispatch_id);
    cfg_dispatch_interface* get_dispatch(int dispatch_id);
    // Takes the adapter and adds it.
    int add_simple_dispatch(cfg_simple_dispatch* dispatch);
    void on_error(CfgEvent& event);

    // --- locales ---
    void on_locale_info(CfgEvent& event);
    void on_locale_changed(CfgEvent& event);

    // --- the startup cache's operations ---
    int reload_cluster();
    CGSString get_backup_port(cfg_cluster_atom* primary, cfg_cache_object_int* backup_app);

    // --- accessors ---
    CfgCallMode get_call_mode() override { return call_mode; }
    cfg_handle_t get_session_handle() override { return connection.get_handle(); }
    bool get_flag(uint32_t bit) const { return (flag & bit) != 0; }
    void set_flag(uint32_t bit) { flag |= bit; }
    void reset_flag(uint32_t bit) { flag &= ~bit; }
    cfg_conn_handler_status_t get_status() const { return status; }
    void set_status(cfg_conn_handler_status_t s) { status = s; }
    cfg_connection& get_connection() { return connection; }
    cfg_connection_cluster& get_cluster() { return conn_cluster; }
    cfg_server_schema& get_server_schema() { return server_schema; }
    uint32_t get_protocol_id() const { return server_schema.server_protocol; }
    uint32_t get_event_number() const { return event_number; }
    void set_event_number(uint32_t n) { event_number = n; }
    int32_t get_external_auth_flag() const { return external_auth_flag; }
    const CGSString& get_locale_version() const { return locale_version; }
    int32_t get_server_encoding() const { return server_encoding; }
    uint32_t get_session_number() const { return session_number; }
    int32_t get_last_login_time() const { return last_login_time; }
    int32_t get_last_login_person() const { return last_login_person; }
    const CGSString& get_last_login_application() const { return last_login_application; }
    cfg_cache& get_cache() { return startup_cache; }
    uint32_t get_this_app_dbid() const { return this_app_dbid; }
    void set_this_app_dbid(uint32_t dbid) { this_app_dbid = dbid; }
    CfgErrorCode get_error_code() const { return error_code; }
    void set_error_code(CfgErrorCode code) { error_code = code; }
    CfgEvent* get_client_registered_event() const { return client_registered_event; }
    cfg_subscription_list& get_subscriptions() { return subscriptions; }
    int32_t get_cfglib_connect_tmout() const { return cfglib_connect_tmout; }
    static bool is_security_supported();
    static int32_t get_prot_noption(const char* option);
    // The keep-alive parameters of the current endpoint go to the library.
    void set_prot_params();

private:
    CfgErrorCode get_server_protocol();
    CfgErrorCode register_client();
    CfgErrorCode get_schema();
    void on_server_protocol(CfgEvent& event);
    void on_client_registered(CfgEvent& event);
    void on_server_info(CfgEvent& event);
    void on_schema_info(CfgEvent& event);
    void restore_tail();
    // Turns the event into an Error event of that code, its payload freed.
    static void make_error(CfgEvent& event, CfgErrorCode code);
    // Takes the server's security parameters that may tighten the
    // endpoint's transport; the rest are refused by name.
    void take_security_parameters(const char* text);
    void copy_event_to(cfg_dispatch_interface& dispatch);
    // While the history comes: true the first time a number is seen.
    bool first_in_history(uint32_t number);
    void end_history();
    // Sends a handshake step in the session's mode.
    CfgErrorCode send_handshake(cfg_output_message& message);
    // The door every received frame passes before any request, handler or
    // dispatcher sees it: whole, its request id read, matched to a question
    // this session asked (an answer that only ever answers, to a question of
    // its own type), carrying the values that are the answer itself. True
    // when the frame may be loaded; a refused one is traced and, where it
    // answers a waiting request, fails that request (all of them when its
    // request id cannot be read).
    bool admit(const GCIXMessage& raw, cfg_handle_t handle);
    // The outstanding atom of this request id, or NULL.
    cfg_request_atom* waiting_atom(CfgRequestID id) const;
    // Whether an outstanding request with a callback waits for this id.
    bool kept_by_callback(CfgRequestID id);
    // A frame that cannot be read as its answer: the request it answers fails
    // with 25, the dispatchers see the Error event, the reason goes to the
    // trace and the last error text.
    void unreadable(cfg_handle_t handle, int message_id, CfgRequestID id, const char* why);
    // A frame whose request id cannot be read: every request waiting on the
    // connection fails with 25, as it may have been the answer to any.
    void unreadable_id(cfg_handle_t handle, int message_id, const char* why);

    cfg_connection_cluster conn_cluster;
    cfg_connection connection;
    CfgCallMode call_mode = CFGSync;
    int32_t cfglib_connect_tmout = 0;
    CfgErrorCode error_code = CFGNoError;
    _CGCfgList<cfg_client_request*, 100, 100> requests;
    _CGCfgList<cfg_dispatch_interface*, 10, 10> dispatches;
    cfg_conn_handler_status_t status = CHS_DISCONNECTED;
    uint32_t flag = 0;
    cfg_server_schema server_schema;
    CGSString locale_version;
    uint32_t session_number = 0;
    int32_t external_auth_flag = 0;
    int32_t crypt_passwords_flag = 0;
    CGSString server_xsd_version;
    uint32_t event_number = 0;
    startup_cache_callback cache_callback;
    cfg_cache startup_cache;
    uint32_t this_app_dbid = 0;
    int32_t last_login_person = 0;
    int32_t last_login_time = 0;
    CGSString last_login_application;
    cfg_subscription_list subscriptions;
    cfg_simple_dispatch* simple_dispatch = nullptr;
    CfgEvent* client_registered_event = nullptr;
    int32_t server_encoding = 0;
    // The history log asked for after a restore, until its end arrives (0:
    // none), the event number it was asked from, and the numbers that
    // reached the session since, in order: meanwhile a notification whose
    // number the session has seen is a repeat, and is dropped.
    CfgRequestID history_request = 0;
    uint32_t history_from = 0;
    std::vector<uint32_t> history_seen;

public:
    // Synchronous waits under way on this session: the input callback
    // defers destruction until the outermost one has returned.
    int32_t wait_depth = 0;
    // Set to true when the session is destroyed: an opener learns whether a
    // failed connect released it already.
    bool* release_probe = nullptr;
};

#endif
