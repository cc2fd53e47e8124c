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
#include "service/text/GSString.h"

class cfg_connection_manager {
public:
    cfg_connection_manager() = default;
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

private:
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
