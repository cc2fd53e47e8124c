// The session functions of the Conf interface: open, reopen, restore and
// close a session, its endpoints and flags, its call mode, the
// application's event function and the input of a session, the state
// queries, the trace switches and the entry points kept for old callers.
// Each finds the session by its handle and hands the work to it.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfg/client/cfg_conf_open.h"
#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "kestova/cfgclient.h"
#include "kestova/conn.h"
#include "kestova/conn_api.h"

namespace {

cfg_lib_manager& lib() {
    return *cfg_lib_manager::instance();
}

cfg_connection_manager& manager() {
    return lib().get_connection_manager();
}

void clear_code(CfgErrorCode* error_code) {
    if (error_code)
        *error_code = CFGNoError;
}

int fail(CfgErrorCode* error_code, CfgErrorCode code) {
    if (error_code)
        *error_code = code;
    return -1;
}

cfg_connection_handler* open_or_closed(cfg_handle_t server) {
    cfg_connection_handler* h = manager().get_handler(server);
    return h ? h : manager().get_closed_handler(server);
}

const char* or_empty(const char* text) {
    return text ? text : "";
}

// Connects h and tells whether the session layer destroyed it on the way
// (a failed connect may release the session itself).
CfgErrorCode connect_probed(cfg_connection_handler* h, bool& gone) {
    gone = false;
    h->release_probe = &gone;
    CfgErrorCode rc = h->connect();
    if (!gone)
        h->release_probe = nullptr;
    return rc;
}

// Connects a session that is new to the manager. A failure releases it
// exactly once: the session layer may have destroyed it already (it then
// tells through the probe), otherwise it goes here, wherever the manager
// holds it.
int connect_new(cfg_connection_handler* h, CfgErrorCode* error_code) {
    bool gone;
    CfgErrorCode rc = connect_probed(h, gone);
    if (gone)
        return fail(error_code, rc ? rc : (CfgErrorCode)CFGServerNotFound);
    if (rc == CFGNoError)
        return h->get_session_handle();
    manager().release_handler(h);
    return fail(error_code, rc);
}

// The new password offered to this open: the mark is taken with the text.
struct pending_password {
    pending_password() : specified(lib().get_new_password_specified()), text(lib().get_new_password(true)) {}
    bool specified;
    cfg_password text;
};

// The application's endpoint from the open functions' arguments.
cfg_cluster_atom* endpoint_of(const char* host, const char* port, int app_type, const char* app_name,
                              const char* user_name, const char* user_password, const pending_password& np) {
    auto* atom = new cfg_cluster_atom(0, app_type, app_name, user_name, user_password, host, port,
                                      np.text.c_str(), np.specified, nullptr);
    if (app_type == 0)
        XKVListDeletePair(atom->get_section("confserv"), "app-type");
    atom->set_int_option("confserv", "user-new-password-specified", np.specified ? 1 : 0);
    return atom;
}

int restore(int previous_server, CfgErrorCode* error_code, bool keep_mode) {
    cfg_lib_call call;
    clear_code(error_code);
    manager().reset_error_message();
    lib().print_debug(0, keep_mode ? "[CFGLIB]: ConfRestoreSessionAsync is called for %d \n"
                                   : "[CFGLIB]: ConfRestoreSession is called for %d \n",
                      previous_server);
    cfg_connection_handler* h = manager().get_closed_handler(previous_server);
    if (!h)
        return fail(error_code, CFGHistoryLogExpired);
    h->set_flag(CHF_RESTORESESSION);
    CfgCallMode mode = h->get_call_mode();
    if (!keep_mode)
        h->set_call_mode(CFGSync);
    bool gone;
    CfgErrorCode rc = connect_probed(h, gone);
    if (gone)
        return fail(error_code, rc ? rc : (CfgErrorCode)CFGServerNotFound);
    if (rc == CFGNoError)
        return h->get_session_handle();
    if (!keep_mode)
        h->set_call_mode(mode);
    manager().rekey_closed_handler(h, previous_server);
    return fail(error_code, rc);
}

// The manager's locale version as the calling thread last asked for it: each
// thread's own copy, so one thread's call never frees the text another
// thread is reading. The text comes from a short text attribute (under 255
// bytes).
thread_local char t_locale_version[256];

} // namespace

bool cfg_end_removed_session(cfg_connection_handler* h) {
    if (!h || h->get_status() != CHS_REMOVED || h->get_flag(CHF_INPROCESS) || h->wait_depth != 0)
        return false;
    manager().release_handler(h);
    return true;
}

int cfg_get_connection_info(cfg_handle_t server, bool next, char* host, size_t host_size, char* port,
                            size_t port_size) {
    cfg_connection_handler* h = open_or_closed(server);
    if (!h || !host || !port || host_size == 0 || port_size == 0)
        return -1;
    cfg_connection_cluster& cluster = h->get_cluster();
    cfg_cluster_atom* atom = cluster.get_atom();
    if (atom && next) {
        cfg_cluster_atom* current = atom;
        atom = cluster.count() > 1 ? cluster.next_atom(*current) : nullptr;
        if (!atom && cluster.count() > 1)
            atom = cluster.first_atom();
        if (atom == current)
            atom = nullptr;
    }
    if (!atom)
        return -1;
    CGSString h_text = atom->get_cfg_host(), p_text = atom->get_cfg_port();
    // A text that does not fit is refused whole: a cut host or port names
    // another endpoint. An endpoint without one (not learnt yet, or refused
    // for not fitting either: a host of 256 characters or more, a port above
    // 65,535) has no address to give.
    if (h_text.GetLength() == 0 || p_text.GetLength() == 0 || (size_t)h_text.GetLength() >= host_size ||
        (size_t)p_text.GetLength() >= port_size)
        return -1;
    memcpy(host, h_text.CStr(), (size_t)h_text.GetLength() + 1);
    memcpy(port, p_text.CStr(), (size_t)p_text.GetLength() + 1);
    return 1;
}

extern "C" {

// ---- opening ----

KS_API int ConfOpenServerX(int previous_server, XKVList* params, CfgErrorCode* error_code) {
    cfg_lib_call call;
    clear_code(error_code);
    if (!params)
        return fail(error_code, CFGWrongAPIParameters);
    // Reading the caller's tree adds its missing protocol keys.
    cfg_cluster_atom tree(params, false);
    lib().print_debug(0, "[CFGLIB]:ConfOpenServerX is called for %d - %s:%s...\n", previous_server,
                      tree.get_cfg_host().CStr(), tree.get_cfg_port().CStr());
    manager().reset_error_message();
    int32_t tmout = tree.get_int_option(nullptr, "cfglib-connect-tmout");
    cfg_connection_handler* closed = manager().get_closed_handler(previous_server);
    if (!closed || closed->get_flag(CHF_CANNOTRESTORE)) {
        cfg_connection_handler* h = manager().create_handler();
        h->set_flag(CHF_NEWCONNECT);
        if (closed)
            h->set_flag(CHF_CANNOTRESTORE);
        h->set_cfglib_connect_tmout(tmout);
        if (h->get_cluster().add_atom(params) != CFGNoError) {
            delete h;
            return fail(error_code, CFGWrongAPIParameters);
        }
        return connect_new(h, error_code);
    }
    closed->set_flag(CHF_NEWCONNECT);
    manager().set_call_mode(previous_server);
    closed->get_cluster().set_current_atom(params);
    closed->set_flag(CHF_RESTORESESSION);
    closed->set_flag(CHF_MANUALSWITCHOVER);
    closed->set_cfglib_connect_tmout(tmout);
    bool gone;
    CfgErrorCode rc = connect_probed(closed, gone);
    if (gone)
        return fail(error_code, rc ? rc : (CfgErrorCode)CFGServerNotFound);
    if (rc != CFGNoError) {
        manager().rekey_closed_handler(closed, previous_server);
        return fail(error_code, rc);
    }
    return closed->get_session_handle();
}

KS_API int ConfOpenServerNew(int previous_server, char* host, char* port, int app_type, char* app_name,
                             char* app_password, char* user_name, char* user_password, CfgErrorCode* error_code) {
    (void)app_password;
    pending_password np;
    cfg_cluster_atom* atom = endpoint_of(host, port, app_type, app_name, user_name, user_password, np);
    int rc = ConfOpenServerX(previous_server, atom->get_params(), error_code);
    delete atom;
    return rc;
}

KS_API int ConfOpenServerEx(char* host, char* port, int app_type, char* app_name, char* app_password,
                            char* user_name, char* user_password, CfgErrorCode* error_code) {
    cfg_lib_call call;
    (void)app_password;
    clear_code(error_code);
    lib().print_debug(0, "[CFGLIB]:ConfOpenServerEx is called for %s:%s...\n", or_empty(host), or_empty(port));
    manager().reset_error_message();
    pending_password np;
    cfg_connection_handler* h = manager().create_handler();
    cfg_cluster_atom* atom = endpoint_of(host, port, app_type, app_name, user_name, user_password, np);
    if (h->get_cluster().add_atom(atom) != CFGNoError) {
        delete atom;
        delete h;
        return fail(error_code, CFGWrongAPIParameters);
    }
    return connect_new(h, error_code);
}

KS_API int ConfOpenServer(char* section_name, int app_type, char* app_name, char* app_password, char* user_name,
                          char* user_password, CfgErrorCode* error_code) {
    cfg_lib_call call;
    (void)app_password;
    clear_code(error_code);
    pending_password np;
    cfg_connection_handler* h = manager().create_handler();
    CfgErrorCode rc = h->get_cluster().add_atom(section_name, app_type, app_name, user_name, user_password,
                                                np.text.c_str(), np.specified);
    if (rc != CFGNoError) {
        delete h;
        return fail(error_code, rc);
    }
    return connect_new(h, error_code);
}

KS_API int ConfOpenServerArg(int previous_server, int app_type, int argc, char** argv, CfgErrorCode* error_code) {
    clear_code(error_code);
    cfg_cluster_atom tree;
    if (conn_cfg_configure_client(argc, argv, tree.get_params()) != 0)
        return fail(error_code, CFGWrongAPIParameters);
    tree.set_app_type(app_type);
    tree.set_app_name(conn_cfg_get_arg_option(argc, argv, "-app", nullptr));
    for (int i = 0; argv && i + 1 < argc; i++)
        if (argv[i] && argv[i + 1] && strcmp(argv[i], "-cfglib-connect-tmout") == 0) {
            XKVListDeletePair(tree.get_params(), "cfglib-connect-tmout");
            tree.set_cfglib_connect_tmout(atoi(argv[i + 1]));
        }
    return ConfOpenServerX(previous_server, tree.get_params(), error_code);
}

// ---- restoring and closing ----

KS_API int ConfRestoreSession(int previous_server, CfgErrorCode* error_code) {
    return restore(previous_server, error_code, false);
}

KS_API int ConfRestoreSessionAsync(int previous_server, CfgErrorCode* error_code) {
    return restore(previous_server, error_code, true);
}

KS_API int ConfCloseServer(int server) {
    lib().print_debug(0, "[CFGLIB]:ConfCloseServer is called for %d\n", server);
    cfg_connection_handler* h = manager().get_handler(server);
    if (!h)
        return -1;
    if (h->get_status() != CHS_REMOVED)
        h->disconnect();
    // From inside the session's own input (or a wait on it) the input's or
    // the wait's end destroys it.
    cfg_end_removed_session(h);
    return 1;
}

KS_API void ConfCleanup(void) {
    cfg_lib_manager::cleanup();
}

// ---- endpoints and flags ----

KS_API int ConfGetFirstConnectionInfo(int server, char* host, char* port) {
    return cfg_get_connection_info(server, false, host, CFG_HOST_BUFFER, port, CFG_PORT_BUFFER);
}

KS_API int ConfGetNextConnectionInfo(int server, char* host, char* port) {
    return cfg_get_connection_info(server, true, host, CFG_HOST_BUFFER, port, CFG_PORT_BUFFER);
}

KS_API int ConfGetConnectionFlag(int server, unsigned long flag) {
    cfg_connection_handler* h = manager().get_handler(server);
    return h && h->get_flag((uint32_t)flag) ? 1 : 0;
}

KS_API int ConfSetConnectionFlag(int server, unsigned long flag, int is_set) {
    cfg_connection_handler* h = open_or_closed(server);
    if (!h)
        return -1;
    if (is_set)
        h->set_flag((uint32_t)flag);
    else
        h->reset_flag((uint32_t)flag);
    return 1;
}

KS_API void ConfSetNewPassword(char* new_password) {
    lib().set_new_password(new_password);
}

// ---- call mode, dispatch and input ----

KS_API int ConfSetCallMode(int server, CfgCallMode call_mode) {
    if (call_mode != CFGSync && call_mode != CFGAsync)
        return -1;
    return manager().set_call_mode(server, call_mode);
}

KS_API void ConfSetAsyncConnection(void) {
    ConfSetCallMode(-1, CFGAsync);
}

KS_API int ConfSetDispatchFunction(int server, CfgDispatchFunction dispatch_function) {
    cfg_connection_handler* h = manager().get_handler(server);
    if (!h)
        return -1;
    if (auto* d = dynamic_cast<cfg_simple_dispatch*>(h->get_dispatch(cfg_simple_dispatch_id))) {
        d->set_dispatch(dispatch_function);
        return 1;
    }
    h->add_simple_dispatch(new cfg_simple_dispatch(dispatch_function, cfg_simple_dispatch_id));
    return 1;
}

KS_API void ConfDispatch(int server) {
    // The manager's input callback: the session is marked in process while
    // it reads, and a session closed meanwhile goes when the reading ends.
    cfg_connection_manager::event_handler(server);
}

KS_API int ConfScanServer(int server, int timeout) {
    if (server < 0 || conn_alive(server) != 1)
        return -1;
    int r = conn_scan_socket(server, timeout, 0x81);
    if (r < 0 && r != -2)
        return -1;
    if (r > 0)
        ConfDispatch(server);
    return 1;
}

// ---- state queries ----

KS_API unsigned long ConfGetUnsolicitedEventNumber(void) {
    cfg_connection_handler* h = manager().get_handler();
    return h ? h->get_event_number() : 0;
}

KS_API void ConfSetUnsolicitedEventNumber(unsigned long event_number) {
    if (cfg_connection_handler* h = manager().get_handler())
        h->set_event_number((uint32_t)event_number);
}

KS_API unsigned long ConfGetUnsolicitedEventNumberEx(int server) {
    cfg_connection_handler* h = open_or_closed(server);
    return h ? h->get_event_number() : 0;
}

KS_API int ConfGetExternalAuthFlag(int server) {
    if (server < 0)
        return manager().get_external_auth_flag();
    cfg_connection_handler* h = manager().get_handler(server);
    return h ? h->get_external_auth_flag() : 0;
}

KS_API const char* ConfGetLocaleVersion(int server) {
    if (server < 0) {
        CGSString text = manager().get_stored_locale_version();
        snprintf(t_locale_version, sizeof t_locale_version, "%s", text.CStr());
        return t_locale_version;
    }
    cfg_connection_handler* h = manager().get_handler(server);
    return h ? h->get_locale_version().CStr() : "";
}

KS_API int ConfGetMultiLanguageMode(int server) {
    cfg_connection_handler* h = manager().get_handler(server);
    return h ? h->get_server_encoding() : 0;
}

KS_API void ConfGetLastLoginInfo(int server, TKVList* params, CfgErrorCode* error_code) {
    clear_code(error_code);
    cfg_connection_handler* h = manager().get_handler(server);
    if (!h) {
        fail(error_code, CFGServerNotFound);
        return;
    }
    if (params) {
        TKVListAddInt(params, "time", h->get_last_login_time());
        TKVListAddString(params, "application", h->get_last_login_application().CStr());
    }
}

// ---- tracing ----

KS_API void ConfVerboseOn(void) {
    lib().set_verbose_mode(CVT_ALL);
}

KS_API void ConfVerboseOff(void) {
    lib().set_verbose_mode(CVT_NONE);
}

KS_API void ConfSetErrorPrintFunction(CfgErrorPrintFunction print_function) {
    lib().set_print_function(print_function);
}

// ---- kept for old callers; they do nothing ----

KS_API void* ConfMakeFilter(int, ...) {
    return nullptr;
}

KS_API void* ConfPackToKVList(int, int, void*) {
    return nullptr;
}

KS_API void* ConfUnpackFromKVList(TKVList*) {
    return nullptr;
}

KS_API int ConfCompleteSyncResult(void*, int) {
    return -1;
}

KS_API void ConfDeclineKPL(void) {}

KS_API void* ConfMakeRequest(int, int, CfgErrorCode*, ...) {
    return nullptr;
}

KS_API int ConfPrintServerMessage(CfgErrorCode) {
    return -1;
}

} // extern "C"
