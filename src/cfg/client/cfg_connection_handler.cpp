// The session: handshake, requests, input, dispatch, errors and loss.
#include "cfg/client/cfg_connection_handler.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"
#include "cfg/client/cfg_requests.h"
#include "cfg/pack/cfg_aes_crypter.h"
#include "cfg/schema/cfg_locale.h"
#include "kestova/conn.h"
#include "kestova/gconf.h"

namespace {

// Runs one client session over one socket. Connecting leads through a handshake of protocol
// exchange, registration, schema, start-up objects and completion; a synchronous session waits out
// each step inside send_request, while an asynchronous one starts the next step when the previous
// answer is handled. on_data takes in the frames: it admits and unpacks them and passes their
// events first to the waiting requests, then to the dispatchers, among which the session put
// itself first. Failures and losses meet in disconnect(), which either closes the socket or marks
// the session as removed.
cfg_lib_manager& lib() {
    return *cfg_lib_manager::instance();
}
cfg_connection_manager& manager() {
    return lib().get_connection_manager();
}

int64_t monotonic_ms() {
    timespec ts{};
    // The monotonic clock keeps a change of the system time from shortening or stretching a wait.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The longest single scan of a synchronous wait. Short: a scan whose
// connection is lost and closed inside it keeps waiting on the closed
// descriptor until its own time-out, so the wait looks again this often.
constexpr int64_t max_scan_ms = 20;

// Security parameters a server may hand over that only tighten the
// endpoint's own trust: the name check and mutual authentication.
struct taken_parameter {
    const char* key;
    const char* value;
};
constexpr taken_parameter taken_parameters[] = {{"tls-target-name-check", "host"}, {"tls-mutual", "1"}};

const char* text_or_empty(const char* t) {
    return t ? t : "";
}

const char* error_name(CfgErrorCode code) {
    const cfglib_error* e = lib().get_schema_manager().get_error((uint32_t)code);
    return e ? e->name.CStr() : "";
}

} // namespace

cfg_connection_handler::cfg_connection_handler() : cache_callback(*this), startup_cache(0, nullptr, &cache_callback) {
    connection.set_cluster(&conn_cluster);
    // The session enters the list before other dispatchers are appended, so it reads an event, and
    // may rewrite or blank it, before they see it.
    dispatches.push_back(this);
}

cfg_connection_handler::~cfg_connection_handler() {
    lib().print_debug(0, "[CFGLIB]: Destroying handler for %d\n", connection.get_handle());
    // Requests still waiting are deleted without a word to their callbacks.
    for (auto* n = requests.get_first_node(); n; n = requests.get_next_node(n))
        delete n->Value;
    requests.clear();
    startup_cache.clean();
    delete simple_dispatch;
    if (client_registered_event)
        ConfFreeEvent(client_registered_event);
    connection.disconnect();
    if (release_probe)
        *release_probe = true;
}

bool cfg_connection_handler::is_security_supported() {
    return (conn_get_capabilites() & 1) != 0;
}

int32_t cfg_connection_handler::get_prot_noption(const char* option) {
    const char* v = conf_get_option("confserv", option);
    // A missing option and a text that does not start with a number both give 0.
    return v ? atoi(v) : 0;
}

int cfg_connection_handler::set_call_mode(CfgCallMode mode) {
    // Answers -1 when the mode is the present one or unknown, so 1 means that it really changed.
    if (mode == call_mode || (mode != CFGSync && mode != CFGAsync))
        return -1;
    call_mode = mode;
    lib().print_debug(0, "[CFGLIB]: Processing mode set to %s\n", mode == CFGSync ? "SYNC" : "ASYNC");
    return 1;
}

int cfg_connection_handler::set_cfglib_connect_tmout(int32_t seconds) {
    // In seconds; with zero or less, send_request waits without a limit.
    cfglib_connect_tmout = seconds;
    lib().print_debug(0, "[CFGLIB]: Cfglib Connect Timeout set to %d\n", seconds);
    return 1;
}

// ---- connecting ----

CfgErrorCode cfg_connection_handler::connect() {
    cfg_cluster_atom* atom;
    // A manual switchover has already chosen its endpoint, so the current one is used, once.
    // Otherwise the list moves on, and an endpoint whose id equals this_app_dbid is passed over
    // for the one after it.
    if (get_flag(CHF_MANUALSWITCHOVER)) {
        reset_flag(CHF_MANUALSWITCHOVER);
        atom = conn_cluster.get_atom();
    } else {
        atom = conn_cluster.get_next_cluster_data();
        if (atom && atom->get_app_dbid() == this_app_dbid)
            atom = conn_cluster.get_next_cluster_data();
    }
    if (!atom)
        return CFGWrongAPIParameters;
    // The restore's tail clears the flag before its last step: a restore is
    // known by how it started.
    const bool restoring = get_flag(CHF_RESTORESESSION);
    // The endpoint's own limit wins when it is positive; otherwise the value set earlier stays.
    if (atom->get_int_option(nullptr, "cfglib-connect-tmout") > 0)
        cfglib_connect_tmout = atom->get_int_option(nullptr, "cfglib-connect-tmout");
    manager().set_external_auth_flag(0);
    cfg_handle_t old = connection.get_handle();
    int rc = connection.connect(*atom, call_mode);
    if (rc != 0)
        return rc;
    // The manager lists sessions by handle, so the entry under the old one goes before the new one
    // is added; -1 means there was none. A failed connect has returned above and leaves the old
    // entry as it was.
    if (old != -1)
        manager().remove_handler(old, this);
    // Must run before add_handler: the system may reuse a descriptor number under which another
    // session is still listed.
    manager().destroy_handler_carefully(connection.get_handle(), this);
    manager().add_handler(this);
    if (call_mode == CFGAsync)
        return CFGNoError;
    // A synchronous open runs the whole handshake inside this call and finds its outcome in
    // error_code. An asynchronous one has returned above with just the connection begun.
    on_connection(connection.get_handle());
    if (error_code == CFGNoError)
        return CFGNoError;
    CfgErrorCode code = error_code;
    if (restoring) {
        // A restore never destroys its session: it stays closed, with its
        // endpoints and event number, for the next restore or reopen.
        reset_flag(CHF_RESTORESESSION);
        if (connection.get_status() != CNS_DISCONNECTED) {
            connection.set_status(CNS_TERMINATED);
            connection.disconnect();
        }
        status = CHS_DISCONNECTED;
        return code;
    }
    // On these codes the session itself is destroyed, by the manager or, when that answers
    // nonzero, right here. Neither this method nor its caller may touch the object afterwards.
    if (code != CFGServerNotFound) {
        if (manager().destroy_handler(this) != 0)
            delete this;
        return code;
    }
    // CFGServerNotFound is also how send_request reports a wait that ran past
    // cfglib_connect_tmout. The object survives that, but its socket is closed and taken off the
    // manager's list.
    if (connection.get_status() == CNS_CONNECTED && cfglib_connect_tmout) {
        cfg_handle_t fd = connection.get_handle();
        connection.set_status(CNS_TERMINATED);
        connection.disconnect();
        manager().remove_handler(fd);
    }
    return code;
}

void cfg_connection_handler::on_connection(cfg_handle_t handle) {
    // A late or repeated accept is ignored: the handshake starts once per connection, for the
    // current handle.
    if (handle != connection.get_handle() || connection.get_status() != CNS_BEINGCONNECTED)
        return;
    lib().print_debug(0, "[CFGLIB]:Connection accepted for %d\n", handle);
    connection.set_status(CNS_CONNECTED);
    status = CHS_BEINGINITIALIZED;
    error_code = CFGNoError;
    error_code = get_server_protocol();
    // An asynchronous session stops here and the answers carry it on: on_server_protocol
    // registers, on_client_registered asks for the schema, and on_schema_info loads the start-up
    // objects.
    if (error_code || call_mode == CFGAsync)
        return;
    // The protocol exchange of a synchronous session registers as well.
    if (error_code == CFGNoError && status == CHS_BEINGINITIALIZED && !get_flag(CHF_CLIENTREGISTERED))
        error_code = register_client();
    if (error_code == CFGNoError)
        error_code = get_schema();
    if (error_code == CFGNoError)
        error_code = get_startup_objects();
    if (error_code == CFGNoError)
        error_code = complete_init();
}

CfgErrorCode cfg_connection_handler::get_server_protocol() {
    // A session that learned the protocol on an earlier connection skips the exchange. In
    // asynchronous mode no answer will come to trigger the registration, so it is sent from here;
    // in synchronous mode on_connection sends it next.
    if (get_flag(CHF_SERVERPROTREAD))
        return call_mode == CFGAsync ? register_client() : (CfgErrorCode)CFGNoError;
    cfg_cluster_atom* atom = conn_cluster.get_atom();
    if (!atom)
        return CFGWrongAPIParameters;
    auto* m = new msg_getserverprotocol();
    m->securelibrary = is_security_supported() ? 1 : 0;
    m->appname = atom->get_app_name().CStr();
    m->protocolex = cfg_connection_manager::get_protocol_str(cfg_client_protocol_ex);
    return send_handshake(*m);
}

CfgErrorCode cfg_connection_handler::send_handshake(cfg_output_message& message) {
    // The synchronous way waits for the answer and runs it through on_event before returning. The
    // asynchronous way has no callback, and its answer arrives through on_data.
    if (call_mode == CFGSync)
        return send_sync_request(message);
    return send_request(message, nullptr);
}

// Turns an event into a plain error in place, so on_error and the dispatchers after it see the new
// code and no description.
void cfg_connection_handler::make_error(CfgEvent& event, CfgErrorCode code) {
    cfg_event_processor::free(event);
    event.cfgEventType = CFGError;
    event.cfgErrorCode = code;
    event.cfgDescription = nullptr;
}

void cfg_connection_handler::take_security_parameters(const char* text) {
    cfg_cluster_atom* atom = conn_cluster.get_atom();
    XKVList* list = cfg_connection_manager::get_parameters_list(text);
    if (!list || !atom) {
        XKVListFree(list);
        return;
    }
    XKVListInitScanLoop(list);
    while (XKVPair* p = XKVListNextPair(list)) {
        const char* key = XKVListKey(p);
        const char* value = XKVListType(p) == XKVTypeString ? XKVListStringValue(p) : nullptr;
        if (!key)
            continue;
        if (strcmp(key, "tls") == 0)
            continue; // the upgrade is TLS anyway
        // Name and value must both match an entry: "tls-mutual" "1" is taken, "tls-mutual" "0" is
        // refused and traced.
        bool taken = false;
        for (const auto& t : taken_parameters)
            if (strcmp(key, t.key) == 0 && value && strcmp(value, t.value) == 0) {
                // The endpoint's own setting stays.
                if (atom->get_str_option("transport", key).GetLength() == 0)
                    atom->set_str_option("transport", key, value);
                // Also set when the endpoint's own setting won, so that pair is not traced as
                // refused.
                taken = true;
            }
        if (!taken)
            lib().print_debug(0, "[CFGLIB]:Security parameter '%s' from the server refused\n", key);
    }
    XKVListFree(list);
}

void cfg_connection_handler::on_server_protocol(CfgEvent& event) {
    server_schema.server_protocol = cfg_connection_manager::get_protocol_id(text_or_empty(event.cfgDescription));
    set_flag(CHF_SERVERPROTREAD);
    cfg_cluster_atom* atom = conn_cluster.get_atom();
    // True when the endpoint did not ask for TLS itself; such a connection has begun in the clear
    // and needs the upgrade if the server demands it.
    bool plain = !(atom && atom->is_tls());
    if (event.cfgErrorCode == CFGUnsecureConnectionDenied) {
        if (!is_security_supported()) {
            make_error(event, CFGUnsecureConnectionDenied);
            on_error(event);
            return;
        }
        // Kept across reconnects: a later exchange on this session in which the server no longer
        // demands TLS is refused below.
        set_flag(CHF_UPGRADEMODE);
        if (event.cfgExtraInfo && atom)
            take_security_parameters(static_cast<const char*>(event.cfgExtraInfo));
        // The upgrade happens in the next write: cfg_connection::write finds the flag and hands
        // the registration to the TLS start.
        if (plain)
            connection.set_flag(CCF_UPGRADESEC);
    } else if (plain && get_flag(CHF_UPGRADEMODE)) {
        // A server that demanded TLS before and now does not: nothing more
        // goes out in the clear.
        lib().print_debug(0, "[CFGLIB]:TLS was demanded before; a plain registration is refused\n");
        make_error(event, CFGUnsecureConnectionDenied);
        on_error(event);
        return;
    }
    // A synchronous session registers from on_connection after this returns; doing it here too
    // would register twice.
    if (call_mode == CFGAsync)
        error_code = register_client();
}

// Chooses one of three messages: a restore for a session being restored, a registration that also
// changes the password, or the ordinary one. `fill` sets the fields they share. Call it after the
// protocol number is known, since the choice and the optional fields depend on it.
CfgErrorCode cfg_connection_handler::register_client() {
    cfg_cluster_atom* atom = conn_cluster.get_atom();
    if (!atom)
        return CFGWrongAPIParameters;
    uint32_t protocol = server_schema.server_protocol;
    CGSString proto = cfg_connection_manager::get_protocol_str(cfg_client_protocol);
    CGSString proto_ex = cfg_connection_manager::get_protocol_str(cfg_client_protocol_ex);
    cfg_output_message* out;
    auto fill = [&](auto* m) {
        m->apptype = atom->get_app_type();
        m->appname = atom->get_app_name().CStr();
        m->username = atom->get_user_name().CStr();
        m->userpass = atom->get_user_password().CStr();
        m->protocol = proto.CStr();
        m->protocolex = proto_ex.CStr();
    };
    if (get_flag(CHF_RESTORESESSION)) {
        auto* m = new msg_restoresession();
        fill(m);
        // The number from the last registration tells the server which session to take up again.
        m->sessionnumber = (int32_t)session_number;
        out = m;
    } else if (protocol > 376 && atom->get_user_new_password_specified()) {
        // Sent from protocol 377 on. With 376 or lower, the ordinary registration below goes out
        // even if a new password was given.
        auto* m = new msg_clientregister2();
        fill(m);
        m->newpass = atom->get_user_new_password().CStr();
        m->clientencoding = atom->get_client_encoding();
        out = m;
    } else {
        auto* m = new msg_clientregister();
        fill(m);
        m->clientencoding = atom->get_client_encoding();
        // The ticket is filled in from protocol 379 on; for 378 and lower the field is left alone.
        if (protocol > 378)
            m->masked_kerberos_ticket = atom->get_kerberos_ticket().CStr();
        out = m;
    }
    // Must precede send_handshake, which packs the message.
    out->set_protocol_id(protocol);
    return send_handshake(*out);
}

void cfg_connection_handler::on_client_registered(CfgEvent& event) {
    if (client_registered_event)
        ConfFreeEvent(client_registered_event);
    // A copy is kept because on_event may free the original, while complete_init hands this event
    // to dispatchers later.
    client_registered_event = ConfCopyEvent(&event);
    const char* ex = static_cast<const char*>(event.cfgExtraInfo2);
    // When cfgExtraInfo2 is present, it holds the protocol text and the description holds the
    // schema version. Without it, the description is the protocol text.
    server_schema.server_protocol =
        cfg_connection_manager::get_protocol_id(ex ? ex : text_or_empty(event.cfgDescription));
    // Protocol 359 gives 34 as the highest object type, 360 to 369 give 37, and above that the
    // field keeps its value.
    if (server_schema.server_protocol <= 359)
        server_schema.server_max_object_type = 34;
    else if (server_schema.server_protocol <= 369)
        server_schema.server_max_object_type = 37;
    reset_flag(CHF_CANNOTRESTORE);
    set_flag(CHF_CLIENTREGISTERED);
    // The event's general fields are reused here: the object type carries the session number, the
    // timestamp the external authentication flag, and cfgExtraInfo3 the password encryption flag.
    session_number = (uint32_t)event.cfgObjectType;
    external_auth_flag = (int32_t)event.cfgTimestamp;
    manager().set_external_auth_flag(external_auth_flag);
    server_encoding = event.cfgEncoding;
    crypt_passwords_flag = (int32_t)event.cfgExtraInfo3;
    if (event.cfgExtraInfo)
        manager().set_error_message(static_cast<const char*>(event.cfgExtraInfo));
    if (ex && event.cfgDescription)
        server_schema.schema_version = event.cfgDescription;
    // The locale version has its own field; failing that, the schema version text serves, provided
    // cfgExtraInfo2 shows that the description is one.
    const char* lv = static_cast<const char*>(event.cfgExtraInfo5);
    if (!lv && ex && event.cfgDescription)
        lv = event.cfgDescription;
    if (lv) {
        locale_version = lv;
        manager().set_stored_locale_version(locale_version);
    }
    if (TKVList* p = event.cfgExtraInfo4) {
        // Tested after each look-up, so a key the server left out leaves the earlier value in
        // place.
        TKVResult r = KVResultNotFound;
        int v = TKVListGetIntValue(p, "LAST_LOGIN_PERSON", &r);
        if (r == KVResultSuccessful)
            last_login_person = v;
        v = TKVListGetIntValue(p, "LAST_LOGIN_TIME", &r);
        if (r == KVResultSuccessful)
            last_login_time = v;
        const char* app = TKVListGetStringValue(p, "LAST_LOGIN_APPLICATION", &r);
        if (r == KVResultSuccessful && app)
            last_login_application = app;
    }
    // A restore keeps the number of the last notification this session saw:
    // the history it asks for next starts there (the server's number would
    // skip what was missed while away).
    if (event.cfgEventNumber && !get_flag(CHF_RESTORESESSION))
        event_number = event.cfgEventNumber;
    lib().print_debug(0, "[CFGLIB]:Client registered for %d. Protocol: %d, session number: %d, schema version: %s\n",
                      connection.get_handle(), (int)server_schema.server_protocol, (int)session_number,
                      server_xsd_version.CStr());
    if (get_flag(CHF_RESTORESESSION)) {
        set_flag(CHF_SESSIONRESTORED);
        lib().print_debug(0, "[CFGLIB]:Session restored for %d.\n", connection.get_handle());
    }
    on_server_info(event);
    // With all three flags set, the start-up data of an earlier connection still holds, and the
    // session is ready without schema or loading. on_server_info has to run first, because it
    // clears CHF_CLUSTERREAD when the pair of servers has changed.
    if (get_flag(CHF_CLUSTERREAD) && get_flag(CHF_PROTREAD) && get_flag(CHF_OPTIONSREAD)) {
        if (set_initialized() != CFGNoError)
            return;
    }
    // The next asynchronous step, skipped when the session became ready just above.
    if (call_mode == CFGAsync && status != CHS_INITIALIZED)
        error_code = get_schema();
}

void cfg_connection_handler::on_server_info(CfgEvent& event) {
    if (!event.cfgObject)
        return;
    // The object points to the primary's id, while the object count carries the backup's id, 0 for
    // none.
    uint32_t primary = *static_cast<uint32_t*>(event.cfgObject);
    uint32_t backup = event.cfgObjectCount;
    if (get_flag(CHF_RESTORESESSION)) {
        cfg_cache_object_int* own = startup_cache.get_folder_object(3);
        // The two servers have changed roles since the cache was loaded. If folder 3 holds
        // application 101 and the server now names 102 as primary and 101 as backup, the two
        // application folders trade ids.
        if (primary && backup && own && own->get_object_dbid() != primary) {
            startup_cache.swap_folder_ids(3, 2);
            // The host folders hang below the applications: each keeps its
            // application and takes the other's id.
            auto rename = [](cfg_cache_object_int* app, uint32_t from, uint32_t to) {
                cfg_cache_folder_int* f = app ? app->get_folder(from) : nullptr;
                if (!f || app->get_folder(to))
                    return;
                // Taken out before its id changes and put back after. If the application refuses
                // it, nobody owns the folder any more, so it is deleted.
                app->remove_folder(f);
                f->set_folder_id(to);
                if (!app->add_folder(f))
                    delete f;
            };
            // After the swap, the application now in folder 3 still has the host folder 5 it had
            // in folder 2, and gets 7; the other goes from 7 to 5.
            rename(startup_cache.get_folder_object(3), 5, 7);
            rename(startup_cache.get_folder_object(2), 7, 5);
        }
        return;
    }
    cfg_cluster_atom* p = conn_cluster.get_atom();
    if (!p)
        return;
    p->set_app_dbid(primary);
    cfg_cluster_atom* b = conn_cluster.next_atom(*p);
    cfg_cache_object_int* primary_app = startup_cache.get_folder_object(3);
    // A backup is reported, but the list has none or another one, or the cached primary is no
    // longer the present one. The backup entry is rebuilt from the primary's, and the cleared flag
    // makes get_startup_objects load the pair again.
    if (backup && (!b || b->get_app_dbid() != backup ||
                   (primary_app && primary_app->get_object_dbid() != p->get_app_dbid()))) {
        reset_flag(CHF_CLUSTERREAD);
        conn_cluster.remove_atom(b);
        conn_cluster.dup_atom(backup, *p);
    } else if (!backup && b) {
        reset_flag(CHF_CLUSTERREAD);
        conn_cluster.remove_atom(b);
    }
    if (!get_flag(CHF_CLUSTERREAD)) {
        // Looked up again, since `b` may have been removed above.
        cfg_cluster_atom* nb = conn_cluster.next_atom(*p);
        lib().print_debug(0, "[CFGLIB]:Server info received. Primary is %d, backup is %d\n", (int)p->get_app_dbid(),
                          nb ? (int)nb->get_app_dbid() : 0);
    }
}

CfgErrorCode cfg_connection_handler::get_schema() {
    // Servers up to protocol 326 are not asked for a schema; the step counts as done.
    if (server_schema.server_protocol <= 326)
        set_flag(CHF_SCHEMAREAD);
    // With nothing to ask, no answer would carry an asynchronous session on, so it goes to the
    // next step itself.
    if (get_flag(CHF_SCHEMAREAD))
        return call_mode == CFGAsync ? get_startup_objects() : (CfgErrorCode)CFGNoError;
    auto* m = new msg_getschemainfo();
    if (call_mode == CFGAsync)
        return send_request(*m, nullptr);
    return send_sync_request(*m);
}

void cfg_connection_handler::on_schema_info(CfgEvent& event) {
    if (event.cfgObject) {
        auto* s = static_cast<cfg_server_schema*>(event.cfgObject);
        // Copied, because the event and its schema are freed once on_event is through with a
        // handshake event.
        server_schema.copy(*s);
        set_flag(CHF_SCHEMAREAD);
        lib().print_debug(0, "[CFGLIB]:Schema received. Server version is %s\n",
                          server_schema.server_version ? text_or_empty(server_schema.server_version->szVersion)
                                                       : "");
    }
    if (call_mode == CFGAsync)
        error_code = get_startup_objects();
}

CfgErrorCode cfg_connection_handler::get_startup_objects() {
    // All of it was read before and is still valid, so the cache is left as it is.
    if (get_flag(CHF_CLUSTERREAD) && get_flag(CHF_PROTREAD) && get_flag(CHF_OPTIONSREAD))
        return CFGNoError;
    startup_cache.clean();
    cfg_cluster_atom* p = conn_cluster.get_atom();
    if (!p)
        return CFGNoError;
    cfg_cluster_atom* b = conn_cluster.next_atom(*p);
    // The application's own folder, found by name, is loaded each time this point is reached. The
    // folders of primary and backup are added only while the pair is unread and their ids are
    // known.
    startup_cache.add_folder(new cfg_cache_folder(0, nullptr, CFGApplication, "name", p->get_app_name().CStr()));
    if (p->get_app_dbid() && !get_flag(CHF_CLUSTERREAD))
        startup_cache.add_folder(new primary_app_folder(cache_callback, 3, "dbid", (int)p->get_app_dbid()));
    if (b && b->get_app_dbid() && !get_flag(CHF_CLUSTERREAD))
        startup_cache.add_folder(new primary_app_folder(cache_callback, 2, "dbid", (int)b->get_app_dbid()));
    // A synchronous load has ended here: its failure is the handshake's (an
    // open that reports success has its start-up data). An asynchronous one
    // reports through the cache's callback.
    CfgErrorCode rc = startup_cache.load(connection.get_handle());
    return call_mode == CFGSync ? rc : (CfgErrorCode)CFGNoError;
}

CfgErrorCode cfg_connection_handler::complete_init() {
    if (error_code)
        return error_code;
    // The first completion of a session. The synchronous branch goes straight to the
    // subscriptions, while the asynchronous one applies the protocol parameters and then tells the
    // dispatchers of the registration from the kept copy, as on_event had blanked the original.
    if (!get_flag(CHF_PROTREAD)) {
        set_flag(CHF_PROTREAD);
        if (connection.get_protocol() == CNP_UNKNOWN)
            connection.set_protocol(CNP_DEFAULT);
        if (call_mode == CFGSync)
            return set_initialized();
        set_prot_params();
        // Holds back CHS_INITIALIZED: the test below leaves the status alone, and the last lines
        // of on_event set it once the event in hand has been treated as part of the handshake.
        set_flag(CHF_PROTREADCOMPLETE);
        if (client_registered_event) {
            if (simple_dispatch)
                copy_event_to(*simple_dispatch);
            for (auto* n = dispatches.get_first_node(); n;) {
                // Fetched before the call, since a dispatcher may take itself off the list while
                // it handles the event.
                auto* next = dispatches.get_next_node(n);
                int id = n->Value->get_dispatch_id();
                if (id == 10010 || id == 10003)
                    copy_event_to(*n->Value);
                n = next;
            }
        }
    }
    restore_tail();
    if (status != CHS_INITIALIZED && error_code == CFGNoError && !get_flag(CHF_PROTREADCOMPLETE))
        status = CHS_INITIALIZED;
    return error_code;
}

// Each dispatcher gets a copy of its own, so what it does to the event cannot reach the kept one.
// The copy is freed on return; a dispatcher must not hold on to it.
void cfg_connection_handler::copy_event_to(cfg_dispatch_interface& dispatch) {
    CfgEvent* copy = ConfCopyEvent(client_registered_event);
    if (!copy)
        return;
    copy->cfgServer = connection.get_handle();
    dispatch.on_event(copy);
    ConfFreeEvent(copy);
}

void cfg_connection_handler::restore_tail() {
    // The last step of a restore, and a no-op for an ordinary open. Unless CHF_NEWCONNECT is set,
    // the session goes on in asynchronous mode with the start-up cache as a dispatcher, so
    // notifications keep that cache current. The missed history is requested unless the caller
    // does so by hand.
    if (get_flag(CHF_RESTORESESSION)) {
        reset_flag(CHF_RESTORESESSION);
        if (!get_flag(CHF_NEWCONNECT)) {
            if (call_mode != CFGAsync)
                set_call_mode(CFGAsync);
            add_dispatch(startup_cache);
        }
        if (!get_flag(CHF_MANUALHISTORYLOG))
            error_code = request_history_log(0);
    }
}

CfgErrorCode cfg_connection_handler::set_initialized() {
    // Subscriptions come before the status: a session whose subscriptions failed does not count as
    // initialized.
    error_code = set_subscriptions();
    if (error_code == CFGNoError)
        status = CHS_INITIALIZED;
    restore_tail();
    return error_code;
}

void cfg_connection_handler::set_prot_params() {
    cfg_cluster_atom* p = conn_cluster.get_atom();
    if (get_flag(CHF_PROTREAD) && connection.get_protocol() != CNP_DEFAULT && p)
        conn_protocol_reconfig(connection.get_handle(), p->get_params());
}

CfgErrorCode cfg_connection_handler::request_history_log(int32_t history_log_flag) {
    auto* m = new msg_gethistorylog();
    m->unsoleventnum = (int32_t)event_number;
    m->sessionnumber = (int32_t)session_number;
    m->historylog = history_log_flag;
    auto* request = new cfg_client_request(m, nullptr);
    end_history();
    // The request's constructor has already given the message its id. It is read before sending
    // because a failed send deletes request and message together.
    history_request = m->get_request_id();
    // Marks the last notification seen. It is set before the request goes out, so no event can be
    // judged against an old mark.
    history_from = event_number;
    CfgErrorCode rc = send_request(*request);
    if (rc)
        end_history();
    return rc;
}

// The history holds every notification made before the server read the
// request, also those it sent live meanwhile: each number passes once, and
// none the session had seen before it asked.
bool cfg_connection_handler::first_in_history(uint32_t number) {
    if (number <= history_from)
        return false;
    // The list stays sorted, so a binary search finds repeats. With history_from at 100, number
    // 100 is refused, 103 passes, 101 passes and is placed before 103, and a second 103 is
    // refused.
    auto at = std::lower_bound(history_seen.begin(), history_seen.end(), number);
    if (at != history_seen.end() && *at == number)
        return false;
    history_seen.insert(at, number);
    return true;
}

void cfg_connection_handler::end_history() {
    history_request = 0;
    history_from = 0;
    history_seen.clear();
    // clear() keeps the storage, and a long history may have grown it, so it is given back here.
    history_seen.shrink_to_fit();
}

// ---- subscriptions ----

CfgErrorCode cfg_connection_handler::register_object_type(int32_t type, uint32_t tenant, bool subscribe) {
    cfg_output_message* m;
    if (subscribe) {
        auto* r = new msg_registerobjecttype();
        r->objecttype = type;
        r->tenantid = (int32_t)tenant;
        m = r;
    } else {
        auto* r = new msg_unregisterobjecttype();
        r->objecttype = type;
        r->tenantid = (int32_t)tenant;
        m = r;
    }
    // Made synchronous for this one exchange, even on an asynchronous session, so that the caller
    // learns the server's verdict. The collector lives on this stack frame, which the wait in
    // send_request outlasts or detaches from the request.
    CfgCallMode mode = call_mode;
    call_mode = CFGSync;
    cfg_sync_callback collector;
    CfgErrorCode rc = send_request(*m, &collector);
    // The sending may succeed while the server refuses: the collector holds that refusal.
    if (rc == CFGNoError && collector.error_code)
        rc = collector.error_code;
    call_mode = mode;
    return rc;
}

CfgErrorCode cfg_connection_handler::set_subscriptions() {
    if (get_flag(CHF_SUBSCRIPTIONSSET))
        return CFGNoError;
    CfgErrorCode rc = CFGNoError;
    cfg_subscription_list::iterator it;
    for (auto* s = subscriptions.begin_subscription(it); s; s = subscriptions.next_subscription(it)) {
        rc = register_object_type(s->object_type, s->tenant_dbid, true);
        if (rc)
            break;
    }
    set_flag(CHF_SUBSCRIPTIONSSET);
    return rc;
}

int cfg_connection_handler::add_subscription(int32_t type, uint32_t tenant) {
    int changed = subscriptions.add_subscription(type, tenant);
    // Before the first set_subscriptions, the entry just waits in the list and is sent with the
    // others. Afterwards it goes to the server at once. The result tells whether the list changed,
    // not what the server answered.
    if (changed && get_flag(CHF_SUBSCRIPTIONSSET))
        register_object_type(type, tenant, true);
    return changed;
}

int cfg_connection_handler::remove_subscription(int32_t type, uint32_t tenant) {
    int changed = subscriptions.remove_subscription(type, tenant);
    if (changed && get_flag(CHF_SUBSCRIPTIONSSET))
        register_object_type(type, tenant, false);
    return changed;
}

// ---- sending and waiting ----

CfgErrorCode cfg_connection_handler::send_request(cfg_output_message& message, cfg_request_callback* callback) {
    auto* request = new cfg_client_request(&message, callback);
    return send_request(*request);
}

// Takes over the request: a failed send deletes it here, and one that went out is deleted by
// process_response when it completes or fails. The caller must not use it after this call. In
// synchronous mode with a callback the method also waits for the answer, reading the socket
// itself.
CfgErrorCode cfg_connection_handler::send_request(cfg_client_request& request) {
    CfgErrorCode rc = request.send(connection);
    if (rc != CFGNoError) {
        delete &request;
        // A write refused by the connection (reset, broken pipe, a TLS start
        // that failed) is a loss like a failed read: no read would ever
        // notice it on a session that waits for nothing.
        if (rc == CFGConnWriteError) {
            error_code = rc;
            on_disconnection(connection.get_handle());
        }
        return rc;
    }
    requests.push_back(&request);
    if (call_mode == CFGAsync || !request.get_callback())
        return CFGNoError;
    // Kept apart from the request, because process_response deletes the request during the wait,
    // while the callback belongs to the caller and is asked again in the loop.
    cfg_request_callback* callback = request.get_callback();
    int64_t start = monotonic_ms();
    // A limit of 5 seconds becomes 5000 ms; 0 means no limit. With 4990 ms gone, the next scan
    // lasts 10 ms instead of 20, so the wait does not overrun.
    int64_t limit = cfglib_connect_tmout > 0 ? (int64_t)cfglib_connect_tmout * 1000 : 0;
    rc = CFGNoError;
    wait_depth++;
    while (!callback->is_completed() && status != CHS_DISCONNECTED && status != CHS_REMOVED) {
        int64_t scan_ms = max_scan_ms;
        if (limit) {
            int64_t left = limit - (monotonic_ms() - start);
            if (left <= 0) {
                rc = CFGServerNotFound;
                break;
            }
            scan_ms = left < scan_ms ? left : scan_ms;
        }
        if (conn_scan_socket_msec(connection.get_handle(), (int)scan_ms, 0x43) != 0) {
            // A dispatcher called from on_data may send a synchronous request and end up in this
            // loop again. The inner round leaves the flag set, and the outermost one clears it.
            bool nested = get_flag(CHF_INPROCESS);
            set_flag(CHF_INPROCESS);
            // Handles whatever has arrived, not just the awaited answer, so other events reach
            // their dispatchers during the wait.
            on_data(connection.get_handle());
            if (!nested)
                reset_flag(CHF_INPROCESS);
        }
    }
    wait_depth--;
    // The request may be deleted already, so its address is first looked for among the waiting
    // ones and it is touched only if found there.
    if (!callback->is_completed()) {
        // The caller's collector is going away with the caller: a late
        // answer to this request must not reach it.
        for (auto* n = requests.get_first_node(); n; n = requests.get_next_node(n))
            if (n->Value == &request)
                request.detach_callback();
        // A wait without an answer must not end in success: the session's error is returned, or
        // CFGConnReadError when there is none.
        if (rc == CFGNoError)
            rc = error_code ? error_code : (CfgErrorCode)CFGConnReadError;
    }
    // A wait ended by the loss of the connection fails, whatever the
    // collector was told.
    if ((status == CHS_DISCONNECTED || status == CHS_REMOVED) && rc == CFGNoError)
        rc = error_code ? error_code : (CfgErrorCode)CFGConnReadError;
    return rc;
}

CfgErrorCode cfg_connection_handler::send_sync_request(cfg_output_message& message) {
    cfg_sync_callback collector;
    auto* request = new cfg_client_request(&message, &collector);
    CfgErrorCode rc = send_request(*request);
    if (rc == CFGNoError) {
        auto* first = collector.events.get_first_node();
        // The collector took the event away before the dispatchers could see it, so the session's
        // own handling is started here by hand. This is what runs on_server_protocol or
        // on_client_registered in synchronous mode. With no event collected, on_event does
        // nothing.
        on_event(first ? first->Value : nullptr);
        // The handler called by on_event leaves its verdict in error_code, and that becomes the
        // result of the step.
        rc = error_code;
    }
    return rc;
}

// Reads one burst from the socket and carries each frame through admission, unpacking, the waiting
// requests and the dispatchers. It ends when no frame is left, on a read error, or as soon as the
// session is removed or its connection is gone.
void cfg_connection_handler::on_data(cfg_handle_t handle) {
    if (handle != connection.get_handle() || connection.get_status() == CNS_DISCONNECTED ||
        connection.get_status() == CNS_TERMINATED)
        return;
    bool more = false;
    int last_type = -1;
    for (;;) {
        GCIXMessage* raw = nullptr;
        error_code = connection.read(raw, more);
        if (error_code || !raw)
            break;
        cfg_input_message* in = nullptr;
        if (!admit(*raw, handle)) {
            last_type = CFGError;
        } else if (!(in = lib().get_message_manager().create_message(raw->get_id()))) {
            // A message number with no class behind it. The number travels in the object type, and
            // no request id is set, so on_error does not mistake this for an old server's answer
            // to the protocol exchange.
            cfg_event e(CFGError, handle);
            e.event.cfgErrorCode = CFGUnknownMessage;
            e.event.cfgObjectType = raw->get_id();
            call_dispatches(e.event);
            last_type = CFGError;
        } else {
            // Set before load, as the layout of a message can depend on the server's protocol.
            in->set_protocol_id(server_schema.server_protocol);
            // An answer some callback keeps (a synchronous caller's collector,
            // an object cache) is unpacked whatever the flag says: packed
            // texts point into this frame, which is gone when the callback
            // hands them on.
            if (get_flag(CHF_SKIPUNPACK) && !kept_by_callback(raw->get_request_id()))
                in->set_flag(CFG_MSG_SKIPUNPACK);
            cfg_aes_crypter::clear_refusal();
            if (!in->load(*raw)) {
                // A password the cipher refused is the reason to name.
                char why[256];
                const char* refused = cfg_aes_crypter::refusal();
                snprintf(why, sizeof why, "a packed record in it cannot be read%s%s", refused ? ": " : "",
                         refused ? refused : "");
                unreadable(handle, raw->get_id(), in->get_request_id(), why);
                last_type = CFGError;
            } else {
                cfg_event e(CFGUnknownEvent, -1);
                int r;
                // One message can yield several events. Each is offered to the requests first; a
                // collecting callback may take it, and then the dispatchers get nothing. The
                // payload is freed before the next round fills the same event.
                do {
                    r = in->export_event(e.event);
                    if (r == CFG_EXPORT_NONE)
                        break;
                    e.event.cfgServer = handle;
                    process_response(e.event);
                    call_dispatches(e.event);
                    // Read after the dispatchers ran, since on_event may have turned a handshake
                    // error into a disconnection.
                    last_type = e.event.cfgEventType;
                    e.destroy();
                } while (r != CFG_EXPORT_LAST);
            }
            delete in;
        }
        // Freed after its events were handled, because texts left packed point into this frame.
        delete raw;
        // A session ended by what it just read, or lost meanwhile (a write
        // refused), reads no further.
        if (status == CHS_REMOVED || connection.get_handle() != handle ||
            connection.get_status() == CNS_DISCONNECTED || connection.get_status() == CNS_TERMINATED)
            return;
    }
    // The session has already reported the disconnection, so the read error that follows it is not
    // announced as a second loss.
    if (error_code && last_type == CFGServerDisconnected)
        error_code = CFGNoError;
    if (error_code)
        on_disconnection(handle);
}

// Decides whether a frame may be unpacked. A frame nobody waits for is dropped before its damage
// is considered, so it fails no request; a damaged or incomplete answer fails the request it
// belongs to. A request id of 0 marks a message that answers nothing, such as a notification.
bool cfg_connection_handler::admit(const GCIXMessage& raw, cfg_handle_t handle) {
    const int message_id = raw.get_id();
    const char* damage = raw.damage();
    // Without an id the answer cannot be matched to its request, so unreadable_id fails every
    // request that waits.
    if (!raw.request_id_read()) {
        unreadable_id(handle, message_id, damage ? damage : "its request id is not an integer");
        return false;
    }
    const CfgRequestID id = raw.get_request_id();
    cfg_request_atom* atom = id ? waiting_atom(id) : nullptr;
    if (cfg_reply_answers_only(message_id)) {
        const cfg_reply_row* row = cfg_find_reply_row(message_id);
        // Such a message makes sense only as an answer, so a request must be waiting under its id
        // and expect this very event.
        if (!atom || atom->output_message->get_input_event() != row->event) {
            // Nothing of it is taken, and no one sees it.
            const cfglib_enumerator* types = lib().get_schema_manager().get_enumerator(32);
            auto* pair = types ? types->enum_pairs.find_node((uint32_t)row->event) : nullptr;
            lib().print_debug(0, "[CFGLIB]:Unrequested %s (request %d) on socket %d ignored\n",
                              pair ? pair->Value.name.CStr() : row->name, (int)id, handle);
            return false;
        }
    }
    if (id && !atom) {
        lib().print_debug(
            0, "[CFGLIB]:Message %d answers request %d, which socket %d does not wait for; ignored\n",
            message_id, (int)id, handle);
        return false;
    }
    if (damage) {
        // Nothing of a frame that does not parse is taken: the request it
        // answers fails, and the reason goes to the trace.
        unreadable(handle, message_id, id, damage);
        return false;
    }
    char lacks[160];
    // A nonzero id has an atom by now, since the test above returned otherwise; that is why `atom`
    // may be dereferenced here.
    if (id && (cfg_answer_lacks(raw, lacks, sizeof lacks) ||
               cfg_answer_names_other_type(raw, *atom->output_message, lacks, sizeof lacks))) {
        unreadable(handle, message_id, id, lacks);
        return false;
    }
    return true;
}

cfg_request_atom* cfg_connection_handler::waiting_atom(CfgRequestID id) const {
    for (auto* n = requests.get_first_node(); n; n = requests.get_next_node(n))
        if (cfg_request_atom* a = n->Value->get_atom(id))
            return a;
    return nullptr;
}

bool cfg_connection_handler::kept_by_callback(CfgRequestID id) {
    // Notifications carry 0 and belong to no request, so the skip flag applies to them.
    if (id == 0)
        return false;
    for (auto* n = requests.get_first_node(); n; n = requests.get_next_node(n))
        if (n->Value->get_callback() && n->Value->get_atom(id))
            return true;
    return false;
}

void cfg_connection_handler::unreadable_id(cfg_handle_t handle, int message_id, const char* why) {
    lib().print_debug(0,
                      "[CFGLIB]:Message %d on socket %d cannot be read: %s; its request id is unknown, so "
                      "every request waiting fails\n",
                      message_id, handle, why);
    char text[cfg_connection_manager::max_error_message + 1];
    snprintf(text, sizeof text, "Message %d from the configuration server cannot be read: %s", message_id,
             why);
    manager().set_error_message(text);
    // The ids are gathered first, because process_response deletes requests as it goes. One id per
    // request is enough: a single failed atom puts the whole request in error.
    std::vector<CfgRequestID> waiting;
    for (auto* n = requests.get_first_node(); n; n = requests.get_next_node(n))
        if (auto* first = n->Value->request_atoms.get_first_node())
            waiting.push_back(first->Key);
    if (waiting.empty())
        waiting.push_back(0); // the dispatchers hear of it all the same
    const cfg_conn_handler_status_t before = status;
    for (CfgRequestID id : waiting) {
        cfg_event e(CFGError, handle);
        e.event.cfgErrorCode = CFGObjectPackingError;
        e.event.cfgRequestID = id;
        process_response(e.event);
        // A session that the first failure ended hears of no more.
        if (status == before && connection.get_handle() == handle)
            call_dispatches(e.event);
    }
}

void cfg_connection_handler::unreadable(cfg_handle_t handle, int message_id, CfgRequestID id,
                                        const char* why) {
    lib().print_debug(0, "[CFGLIB]:Message %d (request %d) on socket %d cannot be read: %s\n", message_id,
                      (int)id, handle, why);
    char text[cfg_connection_manager::max_error_message + 1];
    snprintf(text, sizeof text, "Message %d from the configuration server cannot be read: %s", message_id,
             why);
    manager().set_error_message(text);
    cfg_event e(CFGError, handle);
    e.event.cfgErrorCode = CFGObjectPackingError;
    e.event.cfgRequestID = id;
    // The waiting request fails first, then the dispatchers hear of the error.
    process_response(e.event);
    call_dispatches(e.event);
}

// Offers the event to each waiting request, tells the callbacks of those it completes or fails,
// and then removes and deletes them. A pointer to a request is therefore not valid across this
// call.
int cfg_connection_handler::process_response(CfgEvent& event) {
    for (auto* n = requests.get_first_node(); n;) {
        // Fetched now, because the node may be erased below.
        auto* next = requests.get_next_node(n);
        cfg_client_request* request = n->Value;
        // Tells a request's own error from a loss: with a matching id the request has already
        // called its callback, so only the unmatched ones are told below.
        bool matched = request->get_atom(event.cfgRequestID) != nullptr;
        request->process_response(event);
        cfg_request_state_t state = request->get_state();
        if (state == CRS_COMPLETED && request->get_callback())
            request->get_callback()->on_complete(event);
        if (state == CRS_ERROR && !matched && request->get_callback()) {
            // Failed by a loss: its waiter hears of it.
            cfg_event failed(CFGServerDisconnected, connection.get_handle());
            auto* first = request->request_atoms.get_first_node();
            failed.event.cfgRequestID = first ? first->Key : 0;
            failed.event.cfgErrorCode = event.cfgErrorCode ? event.cfgErrorCode : (CfgErrorCode)CFGConnReadError;
            request->get_callback()->on_error(failed.event);
        }
        if (state == CRS_COMPLETED || state == CRS_ERROR) {
            requests.erase(n);
            delete request;
        }
        n = next;
    }
    return 0;
}

int cfg_connection_handler::call_dispatches(CfgEvent& event) {
    // A dispatcher that sets the type to CFGUnknownEvent ends the round. on_event uses this to
    // keep handshake events and repeated notifications from the dispatchers after it.
    for (auto* n = dispatches.get_first_node(); n && event.cfgEventType != CFGUnknownEvent;) {
        auto* next = dispatches.get_next_node(n);
        n->Value->on_event(&event);
        n = next;
    }
    return 1;
}

int cfg_connection_handler::add_dispatch(cfg_dispatch_interface& dispatch) {
    if (dispatches.find_node(&dispatch))
        return -1;
    dispatches.push_back(&dispatch);
    return 1;
}

int cfg_connection_handler::remove_dispatch(cfg_dispatch_interface& dispatch) {
    return dispatches.erase(&dispatch) == 0 ? 1 : -1;
}

int cfg_connection_handler::remove_dispatch(int dispatch_id) {
    cfg_dispatch_interface* d = get_dispatch(dispatch_id);
    return d ? remove_dispatch(*d) : -1;
}

cfg_dispatch_interface* cfg_connection_handler::get_dispatch(int dispatch_id) {
    for (auto* n = dispatches.get_first_node(); n; n = dispatches.get_next_node(n))
        if (n->Value->get_dispatch_id() == dispatch_id)
            return n->Value;
    return nullptr;
}

int cfg_connection_handler::add_simple_dispatch(cfg_simple_dispatch* dispatch) {
    if (!dispatch)
        return -1;
    // The session owns this dispatcher: the one it replaces is taken off the list and deleted, and
    // the last one goes in the destructor. Adding the same one again answers -1 from add_dispatch
    // and changes nothing.
    if (simple_dispatch && simple_dispatch != dispatch) {
        remove_dispatch(*simple_dispatch);
        delete simple_dispatch;
    }
    simple_dispatch = dispatch;
    return add_dispatch(*dispatch);
}

// ---- the session's own reading of its events ----

void cfg_connection_handler::on_event(CfgEvent* event) {
    if (!event)
        return;
    // The history ends with its closing event or with an error to its request; from then on,
    // numbers are no longer filtered.
    if (history_request && event->cfgRequestID == history_request &&
        (event->cfgEventType == CFGEndHistoryLog || event->cfgEventType == CFGError))
        end_history();
    if (status == CHS_INITIALIZED && event->cfgEventNumber && event->cfgEventType != CFGClientInfo) {
        if (history_request && event->cfgRequestID == 0 && !first_in_history(event->cfgEventNumber)) {
            lib().print_debug(
                0, "[CFGLIB]:Notification %u on socket %d was received already; its replay is dropped\n",
                (unsigned)event->cfgEventNumber, connection.get_handle());
            // Freed and blanked, which stops call_dispatches before the application sees the
            // notification a second time.
            cfg_event_processor::free(*event);
            event->cfgEventType = CFGUnknownEvent;
            return;
        }
        // While the history comes, live notifications made meanwhile may
        // come before older ones it replays: the number kept is the highest.
        if (!history_request || event->cfgEventNumber > event_number)
            event_number = event->cfgEventNumber;
    }
    // Taken before the switch, because on_error may set the flag and so hide that the protocol was
    // still unknown.
    bool protocol_known = get_flag(CHF_SERVERPROTREAD);
    // The old-server case: the server's own Error 3 before the exchange.
    bool maybe_old_server = event->cfgEventType == CFGError && event->cfgErrorCode == CFGUnknownMessage;
    switch (event->cfgEventType) {
    case CFGError:
    case CFGServerDisconnected:
        on_error(*event);
        break;
    case CFGClientRegistered:
        on_client_registered(*event);
        break;
    case CFGSchemaInfo:
        on_schema_info(*event);
        break;
    case CFGConfigServerInfo:
        on_server_info(*event);
        break;
    case CFGServerProtocol:
        on_server_protocol(*event);
        break;
    case CFGLocaleInfo:
        on_locale_info(*event);
        break;
    case CFGLocaleChanged:
        on_locale_changed(*event);
        break;
    default:
        break;
    }
    // The status is read after the switch, so an event that just made the session ready passes on
    // to the dispatchers. While the handshake lasts, its events are swallowed, except for the
    // registration of a restore.
    if (status != CHS_INITIALIZED) {
        int t = event->cfgEventType;
        // True when on_error took this error as the sign of an old server and went on with the
        // handshake; the error must then not be reported as a disconnection.
        bool old_server = maybe_old_server && !protocol_known && get_flag(CHF_SERVERPROTREAD);
        if (t != CFGError && t != CFGServerDisconnected && !(t == CFGClientRegistered && get_flag(CHF_RESTORESESSION))) {
            cfg_event_processor::free(*event);
            event->cfgEventType = CFGUnknownEvent;
        } else if (t == CFGError && !old_server) {
            cfg_event_processor::free(*event);
            event->cfgDescription = nullptr;
            event->cfgEventType = CFGServerDisconnected;
            event->cfgServer = connection.get_handle();
        }
    }
    if (get_flag(CHF_PROTREADCOMPLETE)) {
        reset_flag(CHF_PROTREADCOMPLETE);
        status = CHS_INITIALIZED;
    }
}

void cfg_connection_handler::on_error(CfgEvent& event) {
    if (event.cfgEventType == CFGError && event.cfgErrorCode == CFGUnknownMessage && !get_flag(CHF_SERVERPROTREAD)) {
        // An old server without the protocol exchange. Its own Error answer
        // to the exchange, not a message this client could not read.
        cfg_cluster_atom* atom = conn_cluster.get_atom();
        if (event.cfgRequestID != 0 && get_flag(CHF_UPGRADEMODE) && !(atom && atom->is_tls())) {
            // A server that demanded TLS before cannot turn into one that
            // takes the registration, password and all, in the clear.
            lib().print_debug(
                0, "[CFGLIB]:TLS was demanded before; an old server's plain registration is refused\n");
            make_error(event, CFGUnsecureConnectionDenied);
        } else if (event.cfgRequestID != 0) {
            set_flag(CHF_SERVERPROTREAD);
            // The protocol assumed for a server that does not know the exchange. The method
            // returns without disconnecting, and the registration follows as if the server had
            // answered.
            server_schema.server_protocol = 363;
            manager().reset_error_message();
            if (call_mode == CFGAsync)
                error_code = register_client();
            return;
        }
    }
    if (event.cfgEventType == CFGError)
        lib().print_debug(0, "[CFGLIB]:Error [%s] on socket %d\n", error_name(event.cfgErrorCode),
                          event.cfgServer);
    else
        lib().print_debug(0, "[CFGLIB]:Socket %d disconnected because of exception, [%s]\n", event.cfgServer,
                          error_name(event.cfgErrorCode));
    // A text of up to 255 characters becomes the last error message; with a longer one the earlier
    // message stays.
    if (event.cfgDescription && strnlen(event.cfgDescription, 256) <= 255)
        manager().set_error_message(event.cfgDescription);
    if (event.cfgTimestamp && (status != CHS_INITIALIZED || event.cfgEventType == CFGServerDisconnected))
        manager().set_external_auth_flag(1);
    // The server can no longer supply what was missed. The flag makes disconnect() close the
    // socket at once, and the next registration clears it.
    if (event.cfgErrorCode == CFGHistoryLogExpired)
        set_flag(CHF_CANNOTRESTORE);
    // On a running session an error concerns one request and the session lives on. Before that, or
    // on a disconnection, it ends the session.
    if (status == CHS_INITIALIZED && event.cfgEventType == CFGError)
        return;
    error_code = event.cfgErrorCode;
    disconnect();
}

int cfg_connection_handler::disconnect() {
    // on_disconnection is telling the dispatchers of the loss, and on_error leads back here from
    // inside that; the closing is done when it has finished.
    if (status == CHS_BEINGDISCONNECTED)
        return 0;
    // Two outcomes: a terminated connection, or one that cannot be restored, is closed here and
    // the session stays as disconnected. Otherwise the socket is left open and the session is
    // marked removed, which stops on_data and any wait in send_request.
    if (connection.get_status() == CNS_TERMINATED || get_flag(CHF_CANNOTRESTORE)) {
        connection.disconnect();
        status = CHS_DISCONNECTED;
    } else {
        status = CHS_REMOVED;
    }
    return 0;
}

void cfg_connection_handler::on_disconnection(cfg_handle_t handle) {
    // A loss is announced once: a closed connection has nothing more to lose.
    if (status == CHS_BEINGDISCONNECTED || connection.get_status() == CNS_DISCONNECTED ||
        connection.get_status() == CNS_TERMINATED)
        return;
    lib().print_debug(0, "[CFGLIB]:Connection %d terminated %s\n", handle,
                      error_code == CFGConnWriteError ? "because of write error"
                      : error_code                    ? "because of read error"
                                                      : " ");
    // The last error text names the loss. One the connection library
    // reported (its exception callback) failed no read or write of this
    // session; its waiters and the application get a definite code all the
    // same.
    const char* why = error_code == CFGConnWriteError ? "a write to it was refused"
                      : error_code                    ? "a read from it failed"
                                   : "the connection library ended it (the server closed or reset "
                                     "it, or sent bytes that are no message of this protocol)";
    // Filled in after `why` was chosen, since a code of 0 is what tells the library's own report
    // from a failed read or write.
    if (!error_code)
        error_code = CFGConnReadError;
    cfg_cluster_atom* atom = conn_cluster.get_atom();
    char text[cfg_connection_manager::max_error_message + 1];
    snprintf(text, sizeof text, "The connection to the configuration server %s:%s (socket %d) was lost: %s",
             atom ? atom->get_cfg_host().CStr() : "", atom ? atom->get_cfg_port().CStr() : "", handle, why);
    manager().set_error_message(text);
    lib().print_debug(0, "[CFGLIB]:%s\n", text);
    cfg_event e(CFGServerDisconnected, handle);
    e.event.cfgErrorCode = error_code;
    cfg_conn_handler_status_t before = status;
    // While this status stands, a nested disconnect() or on_disconnection() returns at once. The
    // old status is put back afterwards, or the disconnect() at the end would return as well.
    status = CHS_BEINGDISCONNECTED;
    process_response(e.event);
    e.event.cfgServer = handle;
    call_dispatches(e.event);
    status = before;
    end_history();
    // Has to precede disconnect(), which closes the socket for a terminated connection and would
    // otherwise mark the session as removed.
    connection.set_status(CNS_TERMINATED);
    reset_flag(CHF_SESSIONRESTORED);
    // Cleared so that a synchronous reconnect registers again: on_connection skips the
    // registration while this flag is set.
    reset_flag(CHF_CLIENTREGISTERED);
    // The server's demand for TLS is learned in the protocol exchange, so the next connection has
    // to repeat it before the registration can go through the upgrade.
    if (get_flag(CHF_UPGRADEMODE))
        reset_flag(CHF_SERVERPROTREAD);
    disconnect();
}

// ---- locales ----

void cfg_connection_handler::on_locale_info(CfgEvent& event) {
    if (!event.cfgObject)
        return;
    auto* description = static_cast<cfg_server_schema*>(event.cfgObject);
    uint32_t id = (uint32_t)event.cfgObjectType;
    cfg_locale_manager& locales = lib().get_locale_manager();
    // Only the locale of exactly this id gives way.
    cfg_locale_manager::locale_list::TNode* cursor = nullptr;
    for (cfg_locale* l = locales.begin_locale(cursor); l; l = locales.next_locale(cursor))
        if (l->get_locale_id() == id) {
            locales.remove_locale(id);
            break;
        }
    // Ownership moves to the locale manager; the pointer is nulled so that freeing the description
    // does not take the locale along.
    if (cfg_locale* locale = description->locale) {
        locale->set_locale_id(id);
        if (server_schema.server_version && server_schema.server_version->structureVersion <= 6)
            locale->set_locale_version(99);
        locales.set_locale(locale);
        description->locale = nullptr;
    }
    cfg_type_processor<cfg_server_schema>::free(description);
    // The description is already freed, so the event must not lead a later free to it.
    event.cfgObject = nullptr;
}

void cfg_connection_handler::on_locale_changed(CfgEvent& event) {
    // The object, when there is one, points to a single number; 0 stands for its absence.
    uint32_t pair = event.cfgObject ? *static_cast<uint32_t*>(event.cfgObject) : 0;
    lib().get_locale_manager().update_locale((uint32_t)event.cfgObjectType, event.cfgErrorCode, event.cfgObjectCount,
                                             pair, event.cfgDescription, event.cfgExtraInfo3);
}
