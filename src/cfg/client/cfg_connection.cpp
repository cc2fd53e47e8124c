// A session's connection: connecting through the connection library,
// reading in bursts, writing (with the TLS start), scanning; and the client
// request's sending and matching of answers.
#include <stdio.h>
#include <string.h>

#include "cfg/client/cfg_cluster.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/pack/cfg_aes_crypter.h"

namespace {
// Drives one socket to the configuration server and the requests that travel over it.
// cfg_connection opens the socket with the parameters of a cluster atom, hands out frames from the
// queue the connection library fills, and writes packed messages, one of them through the TLS
// upgrade when that flag is set. cfg_client_request gives its messages their ids, packs and sends
// them in order, and moves their atoms from prepared to sent and on to completed or error as
// events come back.
const char* const status_names[] = {"UNKNOWN", "BEINGCONNECTED", "CONNECTED", "TERMINATED", "DISCONNECTED"};
const char* const protocol_names[] = {"UNKNOWN", "DEFAULT", "KPL", "ADDP"};
cfg_lib_manager& lib() {
    return *cfg_lib_manager::instance();
}

// A message whose password the cipher refuses (for want of its key, most
// often in a registration to a server above protocol 364, or for its length)
// says so: the caller gets 25 and this text, which names the reason.
void report_cipher_refusal(int message_id, const char* why) {
    const char* what = message_id == 3 || message_id == 103 ? "the registration"
                       : message_id == 40                   ? "the session restore"
                       : message_id == 69                   ? "the authentication"
                       : message_id == 81                   ? "the password change"
                                                            : "the request";
    char text[cfg_connection_manager::max_error_message + 1];
    snprintf(text, sizeof text, "The password of %s (message %d) cannot be enciphered: %s", what, message_id,
             why);
    lib().get_connection_manager().set_error_message(text);
    lib().print_debug(0, "[CFGLIB]:%s\n", text);
}
} // namespace

int cfg_connection::connect(cfg_cluster_atom& atom, CfgCallMode mode) {
    lib().print_debug(0, "[CFGLIB]:Trying to connect %s to %s/%s...\n", mode == CFGAsync ? "Async" : "Sync",
                      atom.get_cfg_host().CStr(), atom.get_cfg_port().CStr());
    // Frames left from an earlier socket are dropped first, or they would be read as answers on
    // the new one. When conn_connect fails, the status stays disconnected and `handle` keeps its
    // earlier value.
    conn_free_queue(&queue);
    status = CNS_DISCONNECTED;
    int fd = conn_connect(mode == CFGAsync ? C2K_MODE_ASYNC : 0, atom.get_params(),
                          &cfg_connection_manager::connection_handler, &cfg_connection_manager::exception_handler,
                          &queue);
    if (fd < 0)
        return CFGServerNotFound;
    handle = fd;
    status = CNS_BEINGCONNECTED;
    conn_set_mode(1);
    conn_set_input_handler(fd, &cfg_connection_manager::event_handler);
    return 0;
}

int cfg_connection::disconnect() {
    // The status guards the close: a second call could otherwise close a number the system has
    // since given to another socket.
    if (status != CNS_DISCONNECTED) {
        lib().print_debug(0, "[CFGLIB]:Disconnected at %d\n", handle);
        conn_close(handle);
        status = CNS_DISCONNECTED;
    }
    conn_free_queue(&queue);
    return 0;
}

// Hands out queued frames before it touches the socket. `more` is the caller's memory between
// calls: it starts false, turns true when a socket read yields a frame, and then makes an empty
// queue end the burst. With three frames in one read, calls one to three return them and call four
// clears `more` and returns 0 with a null message. The caller deletes the message.
int cfg_connection::read(GCIXMessage*& message, bool& more) {
    message = nullptr;
    struct request* r = conn_get_request_from_queue(&queue);
    if (!r) {
        if (more) {
            more = false;
            return 0;
        }
        int n = conn_read(handle);
        if (n == 0)
            return 0;
        if (n != 1) {
            lib().print_debug(0, "[CFGLIB]:Read error %d\n", conn_errno_mt());
            return CFGConnReadError;
        }
        r = conn_get_request_from_queue(&queue);
        if (r)
            more = true;
    }
    if (r)
        message = new GCIXMessage(r);
    return 0;
}

int cfg_connection::write(GCMessage& message) {
    if (!get_flag(CCF_UPGRADESEC)) {
        if (message.get_size() <= 0)
            return CFGConnWriteError;
        return conn_write(handle, message.get_buffer(), message.get_size()) < 0 ? CFGConnWriteError : 0;
    }
    // Cleared before the attempt, so the upgrade is tried once. The message itself is handed to
    // conn_upgrade_security and not written in plain beforehand.
    reset_flag(CCF_UPGRADESEC);
    XKVList* params = XKVListCreate();
    XKVList* transport = XKVListCreateList(params, "transport");
    cfg_cluster_atom* atom = cluster ? cluster->get_atom() : nullptr;
    if (atom) {
        // The peer's name is the endpoint's host, and it is checked unless
        // the endpoint itself says otherwise.
        XKVListAddString(transport, "host", atom->get_cfg_host().CStr());
        XKVListAddString(transport, "tls", "1");
        bool name_check = false;
        if (XKVList* own = atom->get_section("transport")) {
            XKVListInitScanLoop(own);
            while (XKVPair* p = XKVListNextPair(own)) {
                const char* key = XKVListKey(p);
                if (!key || strcmp(key, "tls") == 0 || strcmp(key, "host") == 0)
                    continue;
                // Remembers that the endpoint has its own setting, whatever its value, so the
                // default below is not added beside it.
                name_check |= strcmp(key, "tls-target-name-check") == 0;
                CGSString v = atom->get_str_option("transport", key);
                XKVListAddString(transport, key, v.CStr());
            }
        }
        if (!name_check)
            XKVListAddString(transport, "tls-target-name-check", "host");
    }
    int rc = conn_upgrade_security(handle, params, 0, message.get_buffer(), message.get_size());
    XKVListFree(params);
    return rc == -1 ? CFGConnWriteError : 0;
}

int cfg_connection::scan(int timeout_s) {
    return conn_scan_socket(handle, timeout_s, 0x43);
}

void cfg_connection::set_status(cfg_connection_status_t s) {
    // Terminated and disconnected are accepted only from a live state. A terminated connection
    // therefore becomes disconnected through disconnect(), which writes the field itself after
    // closing.
    if ((s == CNS_DISCONNECTED || s == CNS_TERMINATED) && status != CNS_CONNECTED && status != CNS_BEINGCONNECTED)
        return;
    if (s == status)
        return;
    status = s;
    if (s >= 0 && s <= 4)
        lib().print_debug(0, "[CFGLIB]:Connection %d : status set to %s\n", handle, status_names[s]);
}

void cfg_connection::set_protocol(cfg_connection_prot_t p) {
    protocol = p;
    if (p >= 0 && p <= 3)
        lib().print_debug(0, "[CFGLIB]:Connection %d : protocol set to %s\n", handle, protocol_names[p]);
}

// ---- client requests ----

cfg_client_request::cfg_client_request(cfg_output_message* message, cfg_request_callback* callback)
    : callback_interface(callback) {
    if (message)
        add_message(message);
}

CfgErrorCode cfg_client_request::add_message(cfg_output_message* message) {
    if (!message)
        return CFGWrongAPIParameters;
    // The id goes in before the atom is added, because answers are matched to atoms by it.
    message->set_request_id(lib().get_connection_manager().get_next_request_id());
    auto* atom = new cfg_request_atom(message);
    if (!add_atom(atom)) {
        // Detached first, so deleting the atom cannot reach the message, which stays with the
        // caller on refusal.
        atom->output_message = nullptr;
        delete atom;
        return CFGWrongAPIParameters;
    }
    return CFGNoError;
}

CfgErrorCode cfg_client_request::send(cfg_connection& connection) {
    for (auto* n = request_atoms.get_first_node(); n; n = request_atoms.get_next_node(n)) {
        cfg_request_atom* atom = n->Value;
        // Atoms already sent are skipped, and the loop stops at the first failure, leaving the
        // later ones prepared.
        if (atom->state != CRS_PREPARED)
            continue;
        GCMessage packed(atom->output_message->get_message_id());
        // Cleared before packing, so a refusal found afterwards belongs to this message and not to
        // an earlier one.
        cfg_aes_crypter::clear_refusal();
        if (!atom->output_message->store(packed)) {
            if (const char* why = cfg_aes_crypter::refusal())
                report_cipher_refusal(atom->output_message->get_message_id(), why);
            return CFGObjectPackingError;
        }
        int rc = connection.write(packed);
        if (rc != 0)
            return rc;
        atom->state = CRS_SENT;
    }
    return CFGNoError;
}

// Folds the atoms into one state by rank: error over completed, completed over sent, sent over
// prepared. Atoms that are sent, completed and sent give completed.
cfg_request_state_t cfg_client_request::get_state() const {
    cfg_request_state_t result = CRS_PREPARED;
    for (auto* n = request_atoms.get_first_node(); n; n = request_atoms.get_next_node(n)) {
        switch (n->Value->state) {
        case CRS_SENT:
            if (result == CRS_PREPARED)
                result = CRS_SENT;
            break;
        case CRS_ERROR:
            result = CRS_ERROR;
            break;
        case CRS_COMPLETED:
            if (result != CRS_ERROR)
                result = CRS_COMPLETED;
            break;
        default:
            break;
        }
    }
    return result;
}

int cfg_client_request::process_response(CfgEvent& event) {
    cfg_request_atom* atom = get_atom(event.cfgRequestID);
    if (atom) {
        if (event.cfgEventType == CFGError || event.cfgEventType == CFGServerDisconnected) {
            atom->state = CRS_ERROR;
            if (callback_interface)
                callback_interface->on_error(event);
        } else {
            // Taken first: a collecting callback moves the event away.
            int type = event.cfgEventType;
            if (callback_interface)
                callback_interface->on_data(event);
            // Events of other types are pieces of the answer; the one of the type the message
            // expects ends it.
            if (type == atom->output_message->get_input_event()) {
                atom->state = CRS_COMPLETED;
                if (callback_interface)
                    callback_interface->on_request_complete(event);
            }
        }
    } else if (event.cfgEventType == CFGServerDisconnected) {
        // A loss that names no atom of this request fails them all. The callback is not told here;
        // the handler's process_response does that once it sees the error state.
        for (auto* n = request_atoms.get_first_node(); n; n = request_atoms.get_next_node(n))
            n->Value->state = CRS_ERROR;
    }
    return 0;
}

cfg_subscription_item* cfg_subscription_list::begin_subscription(iterator& it) {
    it = subscriptions.get_first_node();
    return it ? &it->Value : nullptr;
}

cfg_subscription_item* cfg_subscription_list::next_subscription(iterator& it) {
    it = subscriptions.get_next_node(it);
    return it ? &it->Value : nullptr;
}
