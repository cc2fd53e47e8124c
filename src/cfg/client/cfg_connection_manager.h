// The connection manager's process-wide values: request ids, the pack code
// type, the last error text, the last external-authentication flag and
// locale version, the next session's call mode, the protocol texts, and the
// table of sessions by connection handle.
#ifndef KESTOVA_CFG_CLIENT_CFG_CONNECTION_MANAGER_H
#define KESTOVA_CFG_CLIENT_CFG_CONNECTION_MANAGER_H

#include <mutex>
#include <stdint.h>

#include "cfg/client/cfg_cache_session.h"
#include "cfg/client/cfg_session_records.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgpack.h"
#include "kestova/kvlist.h"
#include "service/text/GSString.h"

class cfg_connection_handler;

class cfg_connection_manager {
public:
    cfg_connection_manager() = default;
    // Destroys every registered session.
    ~cfg_connection_manager();
    cfg_connection_manager(const cfg_connection_manager&) = delete;
    cfg_connection_manager& operator=(const cfg_connection_manager&) = delete;

    // 1, 2, ... 2^31-1, then 1 again: never 0 or negative. Any thread.
    CfgRequestID get_next_request_id();

    // The string functions' choice of separators (ConfSetPackCodeType).
    CfgPackCodeType get_pack_type() const;
    void set_pack_type(CfgPackCodeType type);

    // The last error or server message text, at most 255 characters.
    void set_error_message(const char* text);
    CGSString get_error_message() const;
    void reset_error_message();

    int32_t get_external_auth_flag() const { return stored_external_auth_flag.get_data(); }
    void set_external_auth_flag(int32_t flag) { stored_external_auth_flag.set_data(flag); }
    CGSString get_stored_locale_version() const;
    void set_stored_locale_version(const CGSString& version);

    CfgCallMode get_next_call_mode() const { return next_call_mode.get_data(); }
    void set_next_call_mode(CfgCallMode mode) { next_call_mode.set_data(mode); }

    // "CfgProtocol 5.1.3.79" for 379, and back (0 for a text without the
    // prefix; an unreadable digit counts as 0).
    static CGSString get_protocol_str(uint32_t protocol);
    static uint32_t get_protocol_id(const char* text);

    static constexpr size_t max_error_message = 255;

    // The sessions by connection handle: a session enters itself once it has
    // its handle and leaves before it goes. 1, or -1 when the handle is held
    // already (add) or the session is not the one held under its handle
    // (remove).
    int add_session(cfg_cache_session& session);
    int remove_session(cfg_cache_session& session);
    // The session of that handle, or NULL.
    cfg_cache_session* find_session(cfg_handle_t handle) const;

    // --- the sessions, owned, by connection descriptor ---
    // A new session (not registered); the next-call mode goes to it.
    cfg_connection_handler* create_handler();
    // 0; 1 for NULL or descriptor -1; CFGUniquenessViolation when the
    // descriptor is held already.
    int add_handler(cfg_connection_handler* handler);
    // The open session of the descriptor, or NULL.
    cfg_connection_handler* get_handler(cfg_handle_t handle) const;
    cfg_connection_handler* get_closed_handler(cfg_handle_t handle) const;
    cfg_connection_handler* get_handler() const;
    int remove_handler(cfg_handle_t handle);
    // Only when that session is the one registered under the descriptor.
    int remove_handler(cfg_handle_t handle, cfg_connection_handler* only);
    void destroy_all();
    // 0 when it was registered under its descriptor (then destroyed), else 1.
    int destroy_handler(cfg_connection_handler* handler);
    // Unregisters the session under whatever descriptor holds it and
    // destroys it.
    void release_handler(cfg_connection_handler* handler);
    // A closed session whose reconnect failed is entered again under the
    // handle its caller knows it by (the socket of the attempt is gone),
    // unless another session holds that handle.
    void rekey_closed_handler(cfg_connection_handler* handler, cfg_handle_t handle);
    // A closed session under the descriptor that is not processing input
    // is unregistered and, unless it is `keep`, destroyed.
    int destroy_handler_carefully(cfg_handle_t handle, cfg_connection_handler* keep);
    int set_call_mode(cfg_handle_t handle, CfgCallMode mode);
    int set_call_mode(cfg_handle_t handle);
    CfgCallMode get_call_mode(cfg_handle_t handle) const;
    int add_dispatch(cfg_handle_t handle, cfg_dispatch_interface* dispatch);
    int remove_dispatch(cfg_handle_t handle, cfg_dispatch_interface* dispatch);

    // The connection library's callbacks of every session.
    static void connection_handler(int handle);
    static void exception_handler(int handle);
    static void event_handler(int handle);

    // A new list of the key=value pairs of a ';'-separated text, or NULL.
    static XKVList* get_parameters_list(const char* text);
    // Text and integer pairs of the list into the section.
    static void set_section_parameters(XKVList* section, TKVList* list);

private:
    static bool is_open(const cfg_connection_handler* h);
    CGHash<int32_t, cfg_connection_handler*, 10, 10> connections;

    cfg_sync_data<int32_t> req_counter{0};
    cfg_sync_data<int32_t> stored_external_auth_flag{0};
    cfg_sync_data<CfgCallMode> next_call_mode{CFGSync};
    mutable std::mutex texts_lock; // the two texts
    CGSString error_message;
    CGSString stored_locale_version;
    mutable std::mutex sessions_lock;
    CGHash<int32_t, cfg_cache_session*, 10, 10> sessions;
};

#endif
