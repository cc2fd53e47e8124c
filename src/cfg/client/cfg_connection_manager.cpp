// The connection manager's process-wide values.
#include "cfg/client/cfg_connection_manager.h"

#include <stdlib.h>
#include <string.h>

#include "cfg/pack/cfg_pack_code.h"
#include "kestova/gformat.h"

CfgRequestID cfg_connection_manager::get_next_request_id() {
    // The id after 2^31-1 is 1, for every thread that meets the wrap.
    return req_counter.update([](int32_t v) { return v >= INT32_MAX || v < 0 ? 1 : v + 1; });
}

CfgPackCodeType cfg_connection_manager::get_pack_type() const {
    return cfg_get_pack_code_type();
}

void cfg_connection_manager::set_pack_type(CfgPackCodeType type) {
    ConfSetPackCodeType(type);
}

void cfg_connection_manager::set_error_message(const char* text) {
    size_t n = text ? strnlen(text, max_error_message) : 0;
    std::lock_guard<std::mutex> guard(texts_lock);
    error_message = CGSString(text ? text : "", (int)n);
}

CGSString cfg_connection_manager::get_error_message() const {
    std::lock_guard<std::mutex> guard(texts_lock);
    return CGSString(error_message.CStr());
}

void cfg_connection_manager::reset_error_message() {
    std::lock_guard<std::mutex> guard(texts_lock);
    error_message.Empty();
}

CGSString cfg_connection_manager::get_stored_locale_version() const {
    std::lock_guard<std::mutex> guard(texts_lock);
    return CGSString(stored_locale_version.CStr());
}

void cfg_connection_manager::set_stored_locale_version(const CGSString& version) {
    std::lock_guard<std::mutex> guard(texts_lock);
    stored_locale_version = CGSString(version.CStr());
}

CGSString cfg_connection_manager::get_protocol_str(uint32_t protocol) {
    char text[48];
    gsnprintf(text, sizeof text, "CfgProtocol 5.1.%1.1d.%2.2d", (int)(protocol / 100), (int)(protocol % 100));
    return CGSString(text);
}

uint32_t cfg_connection_manager::get_protocol_id(const char* text) {
    static const char prefix[] = "CfgProtocol 5.1.";
    const char* p = text ? strstr(text, prefix) : nullptr;
    if (!p)
        return 0;
    p += sizeof prefix - 1;
    // One character of hundreds, a dot, two characters of the rest; each
    // read on its own, so "3.79" gives 379 and a missing digit counts as 0.
    char hundreds[2] = {p[0], 0};
    char rest[3] = {0, 0, 0};
    if (p[0] && p[1]) {
        rest[0] = p[2];
        if (p[2])
            rest[1] = p[3];
    }
    return (uint32_t)(atoi(hundreds) * 100 + atoi(rest));
}

int cfg_connection_manager::add_session(cfg_cache_session& session) {
    std::lock_guard<std::mutex> guard(sessions_lock);
    return sessions.push_back(session.get_session_handle(), &session) ? 1 : -1;
}

int cfg_connection_manager::remove_session(cfg_cache_session& session) {
    std::lock_guard<std::mutex> guard(sessions_lock);
    auto* n = sessions.find_node(session.get_session_handle());
    if (!n || n->Value != &session)
        return -1;
    sessions.erase(n);
    return 1;
}

cfg_cache_session* cfg_connection_manager::find_session(cfg_handle_t handle) const {
    std::lock_guard<std::mutex> guard(sessions_lock);
    auto* n = sessions.find_node(handle);
    return n ? n->Value : nullptr;
}
