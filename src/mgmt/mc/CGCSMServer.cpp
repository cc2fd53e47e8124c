// A message server of a cluster.
#include "mgmt/mc/CGCSMServer.h"

#include "mgmt/mc/TMCManager.h"

// Runs the connection of one cluster member. The open handle is stored as both socket and handler,
// and incoming messages enter through handle_message. Registrations and exceptions are told to the
// cluster manager first, and then, like other messages, go to the cluster's consumer.
CGCSMServer::CGCSMServer(const TGClusterServerDef& def) : CGClusterServer(def) {
    set_attempts(def.Attempts);
}

CGCSMServer::CGCSMServer(uint32_t dbid, const char* host, int port, TGServerRole role, int timeout,
                         int attempts)
    : CGClusterServer(dbid, host, port, role, timeout, 0, 0) {
    set_attempts(attempts);
}

CGCSMServer::~CGCSMServer() {
    // Inside a destructor the call resolves to this class's own disconnect, even for a derived
    // object.
    if (get_conn_state() != GSTL_CONNSTATE_DISCONNECTED)
        disconnect();
    if (m_pProtocol)
        XKVListFree(m_pProtocol);
}

void CGCSMServer::set_protocol(XKVList* protocol) {
    if (m_pProtocol)
        XKVListFree(m_pProtocol);
    m_pProtocol = protocol ? XKVListDup(protocol) : nullptr;
}

int CGCSMServer::connect(TGConnectionMode mode) {
    // This object is registered as the connection's consumer. The parameters are read now, so
    // set_protocol must come before connect to have an effect.
    TMCManager* m = TMCManager::instance();
    MC_HANDLE h =
        m ? m->open_message_server(get_host(), get_port(), this, MC_OPENMODE_ASYNC, m_pProtocol) : 0;
    // 0 (refused arguments) fails as the all-ones handle of a failed connect does.
    if ((int)h <= 0)
        return -1;
    set_socket((int)h);
    set_handler((int)h);
    return CGClusterServer::connect(mode);
}

int CGCSMServer::disconnect() {
    // The handle is read before the fields are zeroed and closed last, so a repeated call finds 0
    // and closes nothing twice.
    MC_HANDLE h = (MC_HANDLE)get_handler();
    set_conn_state(GSTL_CONNSTATE_DISCONNECTED);
    set_socket(0);
    set_handler(0);
    if (h)
        mcCloseServer(h);
    return 0;
}

int CGCSMServer::handle_connection_confirmation() {
    set_conn_state(GSTL_CONNSTATE_CONNECTED);
    return 0;
}

int CGCSMServer::handle_exception() {
    return disconnect();
}

int CGCSMServer::handle_message(TMCMessage* msg) {
    if (!msg)
        return 0;
    switch (msg->msgType) {
    case MCMSG_REGISTERED:
        return OnConnect(msg);
    case MCMSG_EXCEPTION:
        return OnException(msg);
    default:
        return OnMessage(msg);
    }
}

int CGCSMServer::OnConnect(TMCMessage* msg) {
    CGClusterManager::instance()->handle_connection_confirmation((int)msg->hmcServer);
    // Comes last, because the message is freed or handed on there and must not be touched
    // afterwards.
    return OnMessage(msg);
}

int CGCSMServer::OnException(TMCMessage* msg) {
    CGClusterManager::instance()->handle_exception((int)msg->hmcServer);
    return OnMessage(msg);
}

int CGCSMServer::OnMessage(TMCMessage* msg) {
    // With no consumer nobody else would release the message, so it is freed here.
    if (!m_pClusterConsumer) {
        mcFreeMessage(msg);
        return 0;
    }
    return m_pClusterConsumer->dispatch_message(msg);
}
