// The connection manager's process-wide values.
#include "cfg/client/cfg_connection_manager.h"
#include "cfg/client/cfg_conn_params.h"

#include <stdlib.h>
#include <string.h>

#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/pack/cfg_pack_code.h"
#include "kestova/conn.h"
#include "kestova/gformat.h"

// Keeps the client library's process-wide values and owns its sessions in a table keyed by
// connection descriptor. The connection library's callbacks arrive in static functions, which look
// the session up by descriptor and run the matching step on it. Input and exception steps run with
// the session marked in process, which puts off its destruction until the step has returned. A
// second table holds cache sessions that are not owned; it and the two stored texts each have a
// mutex.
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
    // The scan stops at 255 characters, so a longer text is cut there and need not be terminated
    // within that length. NULL stores an empty text.
    size_t n = text ? strnlen(text, max_error_message) : 0;
    std::lock_guard<std::mutex> guard(texts_lock);
    error_message = CGSString(text ? text : "", (int)n);
}

CGSString cfg_connection_manager::get_error_message() const {
    std::lock_guard<std::mutex> guard(texts_lock);
    // The copy is built from the characters while the lock is held, so a concurrent
    // set_error_message cannot change them halfway.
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
    // 379 splits into 3 and 79, and 305 gives "3.05". The zero padding matters because
    // get_protocol_id reads the last part from two fixed positions.
    gsnprintf(text, sizeof text, "CfgProtocol 5.1.%1.1d.%2.2d", (int)(protocol / 100), (int)(protocol % 100));
    return CGSString(text);
}

uint32_t cfg_connection_manager::get_protocol_id(const char* text) {
    static const char prefix[] = "CfgProtocol 5.1.";
    // The prefix may stand anywhere in the text, not just at its start.
    const char* p = text ? strstr(text, prefix) : nullptr;
    if (!p)
        return 0;
    // sizeof counts the terminating NUL, hence the 1 taken off to land on the hundreds digit.
    p += sizeof prefix - 1;
    // One character of hundreds, a dot, two characters of the rest; each
    // read on its own, so "3.79" gives 379 and a missing digit counts as 0.
    char hundreds[2] = {p[0], 0};
    char rest[3] = {0, 0, 0};
    // Each character is tested before the one after it is read, so a text that ends early is not
    // read past its NUL. "3.7" gives 300 + 7 = 307, not 370.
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
    // The handle may meanwhile belong to another session, whose entry has to stay.
    if (!n || n->Value != &session)
        return -1;
    sessions.erase(n);
    return 1;
}

cfg_cache_session* cfg_connection_manager::find_session(cfg_handle_t handle) const {
    // Open sessions of the owning table come first, looked up before sessions_lock is taken; the
    // other table answers for the remaining handles.
    if (cfg_connection_handler* h = get_handler(handle))
        return h;
    std::lock_guard<std::mutex> guard(sessions_lock);
    auto* n = sessions.find_node(handle);
    return n ? n->Value : nullptr;
}

// ---- sessions ----

cfg_connection_manager::~cfg_connection_manager() {
    destroy_all();
}

void cfg_connection_manager::destroy_all() {
    // Each round fetches the first node afresh and unregisters the session before deleting it, so
    // the table does not hold a pointer to a destroyed session.
    while (auto* n = connections.get_first_node()) {
        cfg_connection_handler* h = n->Value;
        connections.erase(n);
        delete h;
    }
}

bool cfg_connection_manager::is_open(const cfg_connection_handler* h) {
    auto& c = const_cast<cfg_connection_handler*>(h)->get_connection();
    // Any status other than these two counts as open.
    return c.get_status() != CNS_TERMINATED && c.get_status() != CNS_DISCONNECTED;
}

cfg_connection_handler* cfg_connection_manager::create_handler() {
    auto* h = new cfg_connection_handler();
    // The asynchronous mode serves one session only: it is handed over here and the pending mode
    // falls back to CFGSync, which is also a new session's default.
    if (get_next_call_mode() == CFGAsync) {
        h->set_call_mode(CFGAsync);
        set_next_call_mode(CFGSync);
    }
    return h;
}

// On a non-zero result the table has not taken the session, and it stays with the caller.
int cfg_connection_manager::add_handler(cfg_connection_handler* handler) {
    if (!handler || handler->get_session_handle() == -1)
        return 1;
    cfg_handle_t fd = handler->get_session_handle();
    if (connections.find_node(fd)) {
        cfg_lib_manager::instance()->print_debug(0, "[CFGLIB]: add_handler uniqueness violation for %d\n", fd);
        return CFGUniquenessViolation;
    }
    connections.push_back(fd, handler);
    return 0;
}

cfg_connection_handler* cfg_connection_manager::get_handler(cfg_handle_t handle) const {
    if (handle == -1)
        return nullptr;
    if (auto* n = connections.find_node(handle))
        if (is_open(n->Value))
            return n->Value;
    // A session's current handle can differ from the key it was entered under, so a missing or
    // closed entry is followed by a scan comparing the handles themselves.
    for (auto* n = connections.get_first_node(); n; n = connections.get_next_node(n))
        if (n->Value->get_session_handle() == handle && is_open(n->Value))
            return n->Value;
    return nullptr;
}

cfg_connection_handler* cfg_connection_manager::get_closed_handler(cfg_handle_t handle) const {
    if (handle == -1)
        return nullptr;
    // Unlike get_handler, an entry found under the key settles the answer: if that session is open
    // the result is NULL, without a scan.
    if (auto* n = connections.find_node(handle))
        return is_open(n->Value) ? nullptr : n->Value;
    for (auto* n = connections.get_first_node(); n; n = connections.get_next_node(n))
        if (n->Value->get_session_handle() == handle && !is_open(n->Value))
            return n->Value;
    return nullptr;
}

cfg_connection_handler* cfg_connection_manager::get_handler() const {
    // Takes the first entry whether it is open or closed; NULL when the table is empty.
    auto* n = connections.get_first_node();
    return n ? n->Value : nullptr;
}

int cfg_connection_manager::remove_handler(cfg_handle_t handle) {
    // Unregisters without destroying, so ownership passes to whoever still holds the pointer.
    connections.erase(handle);
    return 0;
}

int cfg_connection_manager::remove_handler(cfg_handle_t handle, cfg_connection_handler* only) {
    auto* n = connections.find_node(handle);
    if (n && n->Value == only)
        connections.erase(n);
    return 0;
}

int cfg_connection_manager::destroy_handler(cfg_connection_handler* handler) {
    if (!handler)
        return 1;
    // The lookup uses the session's current handle. One entered under a different key is left
    // alive and gives 1; release_handler handles that case.
    auto* n = connections.find_node(handler->get_session_handle());
    if (!n || n->Value != handler)
        return 1;
    connections.erase(n);
    delete handler;
    return 0;
}

void cfg_connection_manager::release_handler(cfg_connection_handler* handler) {
    if (!handler)
        return;
    for (auto* n = connections.get_first_node(); n;) {
        // The successor is fetched before the erase, which would invalidate the node. The scan
        // runs to the end, so every key holding the session is dropped before the delete.
        auto* next = connections.get_next_node(n);
        if (n->Value == handler)
            connections.erase(n);
        n = next;
    }
    delete handler;
}

void cfg_connection_manager::rekey_closed_handler(cfg_connection_handler* handler, cfg_handle_t handle) {
    if (!handler || handle < 0 || is_open(handler))
        return;
    // Checked before anything is erased, so a refused session keeps the entry it had.
    if (auto* n = connections.find_node(handle))
        if (n->Value != handler)
            return;
    for (auto* n = connections.get_first_node(); n;) {
        auto* next = connections.get_next_node(n);
        if (n->Value == handler)
            connections.erase(n);
        n = next;
    }
    connections.push_back(handle, handler);
}

int cfg_connection_manager::destroy_handler_carefully(cfg_handle_t handle, cfg_connection_handler* keep) {
    auto* n = connections.find_node(handle);
    // A session marked in process has a step still running on it, and deleting it would leave that
    // step with a dangling pointer.
    if (!n || is_open(n->Value) || n->Value->get_flag(CHF_INPROCESS))
        return 0;
    cfg_connection_handler* h = n->Value;
    connections.erase(n);
    // `keep` has lost its table entry too, so the caller now answers for it.
    if (h != keep)
        delete h;
    return 0;
}

int cfg_connection_manager::set_call_mode(cfg_handle_t handle, CfgCallMode mode) {
    // Descriptor -1 stands for the next session to be created.
    if (handle == -1) {
        set_next_call_mode(mode);
        return 1;
    }
    cfg_connection_handler* h = get_handler(handle);
    if (!h)
        return -1;
    h->set_call_mode(mode);
    return 1;
}

int cfg_connection_manager::set_call_mode(cfg_handle_t handle) {
    cfg_connection_handler* h = get_handler(handle);
    // Closed sessions qualify as well. When neither lookup finds one, the pending mode stays in
    // place for a later call.
    if (!h)
        h = get_closed_handler(handle);
    if (!h)
        return -1;
    h->set_call_mode(get_next_call_mode());
    set_next_call_mode(CFGSync);
    return 1;
}

CfgCallMode cfg_connection_manager::get_call_mode(cfg_handle_t handle) const {
    cfg_connection_handler* h = get_handler(handle);
    return h ? h->get_call_mode() : CFGSync;
}

int cfg_connection_manager::add_dispatch(cfg_handle_t handle, cfg_dispatch_interface* dispatch) {
    cfg_connection_handler* h = get_handler(handle);
    return h && dispatch ? h->add_dispatch(*dispatch) : -1;
}

int cfg_connection_manager::remove_dispatch(cfg_handle_t handle, cfg_dispatch_interface* dispatch) {
    cfg_connection_handler* h = get_handler(handle);
    return h && dispatch ? h->remove_dispatch(*dispatch) : -1;
}

void cfg_connection_manager::connection_handler(int handle) {
    cfg_lib_call call;
    auto& m = cfg_lib_manager::instance()->get_connection_manager();
    // Runs without the CHF_INPROCESS mark that the input and exception steps get.
    if (cfg_connection_handler* h = m.get_handler(handle))
        h->on_connection(handle);
}

namespace {

// Runs one input or exception step of a session with the session marked in
// process. A nested call (a synchronous wait inside a callback) leaves the
// outer one to clear the mark and to destroy a removed session.
void run_in_process(cfg_connection_manager& m, int handle, void (cfg_connection_handler::*step)(cfg_handle_t)) {
    // Only open sessions are found, so an event for a closed one is dropped.
    cfg_connection_handler* h = m.get_handler(handle);
    if (!h)
        return;
    // Read before the mark is set; afterwards an outer call could no longer be told from this one.
    bool nested = h->get_flag(CHF_INPROCESS);
    h->set_flag(CHF_INPROCESS);
    (h->*step)(handle);
    if (nested)
        return;
    h->reset_flag(CHF_INPROCESS);
    // A non-zero wait_depth means a synchronous wait further up the stack still uses the session,
    // so it is not destroyed here.
    if (h->wait_depth == 0 && h->get_status() == CHS_REMOVED)
        m.destroy_handler(h);
}

} // namespace

void cfg_connection_manager::exception_handler(int handle) {
    cfg_lib_call call;
    run_in_process(cfg_lib_manager::instance()->get_connection_manager(), handle,
                   &cfg_connection_handler::on_disconnection);
}

void cfg_connection_manager::event_handler(int handle) {
    cfg_lib_call call;
    run_in_process(cfg_lib_manager::instance()->get_connection_manager(), handle, &cfg_connection_handler::on_data);
}

XKVList* cfg_connection_manager::get_parameters_list(const char* text) {
    return cfg_parse_parameters(text);
}

// A key the section holds already takes the new value (a duplicate added
// after it would leave the old value first for every reader).
void cfg_connection_manager::set_section_parameters(XKVList* section, TKVList* list) {
    cfg_set_section_parameters(section, list);
}
