// One message-server connection.
#include "mgmt/mc/TMCServerProxy.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kestova/gformat.h"
#include "mgmt/mc/MCMessagePack.h"
#include "mgmt/mc/TMCManager.h"

namespace {
// Most messages are packed here; a larger one moves the writer to the heap.
constexpr int kSendBuffer = 2048;
} // namespace

// Works on its own copy of the protocol list, or on a new one when none is given, so the caller's
// list is not changed by connect. If no list can be made, m_pProtocol stays null and connect
// returns -1.
TMCServerProxy::TMCServerProxy(TMCManager* manager, TMCBaseConsumer* consumer, XKVList* protocol)
    : m_pConsumer(consumer), m_pMCManager(manager), input_queue(mc_input_queue()),
      m_pProtocol(protocol ? XKVListDup(protocol) : XKVListCreate()) {
    if (!m_pProtocol)
        return;
    int host = 0, port = 0;
    XKVListGetStringValue(m_pProtocol, "host", &host);
    XKVListGetIntValue(m_pProtocol, "port", &port);
    // Unless both lookups report 1, the pairs are replaced by placeholders. The port of -1 fails
    // exist_server_info, so connect() refuses until a real host and port are set.
    if (host != 1 || port != 1) {
        XKVListDeletePair(m_pProtocol, "host");
        XKVListDeletePair(m_pProtocol, "port");
        XKVListAddString(m_pProtocol, "host", "");
        XKVListAddInt(m_pProtocol, "port", -1);
    }
}

// Runs when the last reference is gone, or straight from an open that failed. After disconnect the
// handle is all ones, -1 as an int, so the socket is not closed again; by then its number may
// belong to another connection.
TMCServerProxy::~TMCServerProxy() {
    if (m_pConsumer && m_pConsumer->get_signature() == 1)
        delete m_pConsumer;
    MC_HANDLE h = m_Handle;
    if ((int)h > 0)
        conn_close((int)h);
    if (m_pProtocol)
        XKVListFree(m_pProtocol);
}

const char* TMCServerProxy::get_server_host() const {
    return m_pProtocol ? XKVListGetStringValue(m_pProtocol, "host", nullptr) : nullptr;
}

int TMCServerProxy::get_server_port() const {
    return m_pProtocol ? XKVListGetIntValue(m_pProtocol, "port", nullptr) : -1;
}

// Requires a host of 1 to 255 characters and a positive port: a name of 255 passes, one of 256
// does not.
int TMCServerProxy::exist_server_info() const {
    const char* host = get_server_host();
    size_t n = host ? strlen(host) : 0;
    return n >= 1 && n <= 255 && get_server_port() > 0 ? 1 : 0;
}

// A usable host and port replace the pairs in the list; otherwise those already there are used.
// The old pairs are deleted first so that the lookups find the new ones.
int TMCServerProxy::connect(const char* host, int port, TMCOpenMode mode) {
    if (!m_pProtocol)
        return -1;
    if (host && port > 0) {
        XKVListDeletePair(m_pProtocol, "host");
        XKVListDeletePair(m_pProtocol, "port");
        XKVListAddString(m_pProtocol, "host", host);
        XKVListAddInt(m_pProtocol, "port", port);
    }
    m_Mode = mode;
    return connect();
}

// Opens the socket in the stored mode. A failure returns -1 and leaves the handle unset, so the
// destructor has nothing new to close.
int TMCServerProxy::connect() {
    if (!m_pMCManager || !exist_server_info())
        return -1;
    m_pConnect = TMCManager::get_connlib_connect_callback();
    m_pException = TMCManager::get_connlib_exception_callback();
    m_pDispatch = TMCManager::get_connlib_dispatch_callback();
    int fd;
    switch (m_Mode) {
    case MC_OPENMODE_ASYNC:
        // The registration follows when the library reports the connection made.
        fd = conn_connect(C2K_MODE_ASYNC, m_pProtocol, m_pConnect, m_pException, input_queue);
        if (fd < 0)
            return -1;
        set_handle((MC_HANDLE)fd);
        return 0;
    case MC_OPENMODE_SYNC:
        // No connect callback is given, because the connection is already made when this returns;
        // set_connected is called directly below instead.
        fd = conn_connect(0, m_pProtocol, nullptr, m_pException, input_queue);
        if (fd < 0)
            return -1;
        // The handle must be set before set_connected, which sends the registration through it,
        // and the request handler before the answer can come.
        set_handle((MC_HANDLE)fd);
        conn_set_request_handler(fd, m_pDispatch);
        set_connected();
        return 0;
    default:
        return -1;
    }
}

// Marks the connection up and registers with the server, using the configured port and host as the
// message key. The result of the send is not passed on.
void TMCServerProxy::set_connected() {
    m_bConnected = 1;
    send_message(MCMSG_REGISTER, MCMSG_PRIORITY_NORMAL, MCKEY_INT | MCKEY_STRING, get_server_port(), 0,
                 get_server_host(), nullptr, 0, 0);
    conn_flush_socket((int)m_Handle.load());
}

void TMCServerProxy::set_disconnected() {
    m_bConnected = 0;
    if (!m_pConsumer)
        return;
    TMCMessage* m = mcAllocMessage();
    if (!m)
        return;
    m->msgType = MCMSG_DISCONNECTED;
    m->msgKey.iKeyValue = get_server_port();
    // A copy, because the consumer takes the message over and may keep it longer than the proxy
    // keeps its protocol list.
    if (const char* host = get_server_host())
        m->msgKey.szKeyValue = strdup(host);
    m->hmcServer = m_Handle;
    m_pConsumer->dispatch_message(m);
}

// Closes the socket and tells the consumer. The all-ones handle marks the work as done, so a later
// call returns 0 without a second message.
int TMCServerProxy::disconnect() {
    MC_HANDLE h = m_Handle;
    if (h == (MC_HANDLE)-1)
        return 0;
    // What the connection queued and nobody took goes with it, before and
    // after the close, so that a later connection on the same descriptor
    // never receives it.
    conn_clear_queue(input_queue, (int)h);
    conn_close((int)h);
    conn_clear_queue(input_queue, (int)h);
    // Comes before the handle is reset, so that the message still names the connection that
    // closed.
    set_disconnected();
    set_handle((MC_HANDLE)-1);
    return 0;
}

// Stamps the time, packs the message and writes it; gives the packed length, or -1 if packing or
// writing fails. The message stays the caller's.
int TMCServerProxy::send_message(TMCMessage* msg) {
    if (!msg)
        return -1;
    msg->timeGenerated = (long)time(nullptr);
    unsigned char local[kSendBuffer];
    GCMessage out((int)msg->msgType, local, sizeof local);
    int n = MCMessagePack(msg, out);
    if (n <= 0)
        return -1;
    // Reads the address from the writer, not from local, since a message larger than 2048 bytes
    // has moved to the heap.
    return conn_write((int)m_Handle.load(), out.get_buffer(), n) == 0 ? n : -1;
}

// Builds a temporary message from the arguments, sends it and frees it again. Key text and data
// are copied, so the caller's buffers are free for reuse on return.
int TMCServerProxy::send_message(TMCMessageType type, TMCMessagePriority priority, int keyFlags,
                                 int iKeyValue, unsigned long ulKeyValue, const char* szKeyValue, void* data,
                                 long length, TMCMessageType subscrType) {
    TMCMessage* m = mcAllocMessage();
    if (!m)
        return -1;
    m->msgType = type;
    m->msgPriority = priority;
    m->msgKey.iFlags = keyFlags;
    m->msgKey.iKeyValue = iKeyValue;
    // The key travels as 32 bits: where unsigned long has 64, 4294967301 is sent as 5.
    m->msgKey.ulKeyValue = (uint32_t)ulKeyValue;
    if (szKeyValue && *szKeyValue)
        m->msgKey.szKeyValue = strdup(szKeyValue);
    if (data && length > 0) {
        m->pvData = malloc((size_t)length);
        if (m->pvData) {
            memcpy(m->pvData, data, (size_t)length);
            m->lDataLength = length;
        }
    }
    m->mtSubscrType = subscrType;
    int rc = send_message(m);
    mcFreeMessage(m);
    return rc;
}

// The command is the message type itself; the type it concerns travels in the subscription field.
// Without a key the key flags are 0.
int TMCServerProxy::subscription(TMCMessageType msgType, TMCMessageType about, TMCMessageKey* key) {
    if (!key)
        return send_message(msgType, MCMSG_PRIORITY_HIGH, 0, 0, 0, nullptr, nullptr, 0, about);
    return send_message(msgType, MCMSG_PRIORITY_HIGH, key->iFlags, key->iKeyValue, key->ulKeyValue,
                        key->szKeyValue, nullptr, 0, about);
}

int TMCServerProxy::subscribe_all() {
    return subscription(MCMSG_SUBSCRIBE_ALL, 0, nullptr);
}
int TMCServerProxy::subscribe_type(TMCMessageType type) {
    return subscription(MCMSG_SUBSCRIBE_TYPE, type, nullptr);
}
int TMCServerProxy::subscribe_typekey(TMCMessageType type, TMCMessageKey* key) {
    // A null key is refused with -1 and nothing is sent, since subscription would otherwise send
    // the command without a key.
    return key ? subscription(MCMSG_SUBSCRIBE_TYPEKEY, type, key) : -1;
}
int TMCServerProxy::unsubscribe_all() {
    return subscription(MCMSG_UNSUBSCRIBE_ALL, 0, nullptr);
}
int TMCServerProxy::unsubscribe_type(TMCMessageType type) {
    return subscription(MCMSG_UNSUBSCRIBE_TYPE, type, nullptr);
}
int TMCServerProxy::unsubscribe_typekey(TMCMessageType type, TMCMessageKey* key) {
    return key ? subscription(MCMSG_UNSUBSCRIBE_TYPEKEY, type, key) : -1;
}

// Takes the message over: it goes to the consumer, or is freed here when there is none.
int TMCServerProxy::handle_input(TMCMessage* msg) {
    if (!msg)
        return -1;
    msg->timeReceived = (long)time(nullptr);
    // From version 65,536 on the server expects the framing to start afresh.
    if (msg->msgType == MCMSG_REGISTERED && mcGetProtocolVersion(msg) > 65535 && m_pProtocol)
        setup_protocol_by_fd((int)m_Handle.load(), m_pProtocol);
    if (!m_pConsumer) {
        mcFreeMessage(msg);
        return -1;
    }
    return m_pConsumer->dispatch_message(msg);
}

// Reports the failure with the error number as the integer key. It neither closes the socket nor
// takes the proxy out of the table; that remains for a close of the handle.
int TMCServerProxy::handle_exception(int err) {
    if (!m_pConsumer)
        return 0;
    TMCMessage* m = mcAllocMessage();
    if (!m)
        return -1;
    m->msgType = MCMSG_EXCEPTION;
    m->msgKey.iKeyValue = err;
    m->hmcServer = m_Handle;
    return m_pConsumer->dispatch_message(m);
}

// Delivers this connection's waiting input on the calling thread. Its requests are first moved
// from the shared queue to a local one, so other connections' input is not touched. With three
// requests of which the second cannot be unpacked, the first is delivered, the second freed, the
// third put back, and the result is -1.
int TMCServerProxy::process_input() {
    // Read once, because a consumer may close the connection during a delivery, which sets the
    // handle to all ones.
    int fd = (int)m_Handle.load();
    conn_queue mine{};
    conn_move_queue(&mine, input_queue, fd);
    int rc = 0;
    while (request* req = conn_get_request_from_queue(&mine)) {
        message_t* m = msg_unpack(conn_request_data(req), conn_request_length(req));
        if (!m) {
            comlib_printf(0, "Error unpack\n");
            conn_free_request(req);
            rc = -1;
            break;
        }
        TMCMessage* mc = mcAllocMessage();
        if (!mc) {
            msg_delete(m);
            conn_free_request(req);
            rc = -1;
            break;
        }
        // A message that unpacks but cannot be converted is only logged and dropped; the loop goes
        // on and the result does not change.
        if (msg2MCMessage(m, mc) != 0) {
            comlib_printf(0, "Error convert message\n");
            mcFreeMessage(mc);
        } else {
            mc->hmcServer = (MC_HANDLE)fd;
            handle_input(mc);
        }
        msg_delete(m);
        conn_free_request(req);
    }
    // What an error left unread waits for the next call.
    conn_move_queue(input_queue, &mine, fd);
    return rc;
}
