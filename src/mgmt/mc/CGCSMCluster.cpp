// A cluster of message servers.
#include "mgmt/mc/CGCSMCluster.h"

#include "mgmt/mc/CGCSMServer.h"

// Gives a set of message servers one consumer and one set of connection parameters, and directs
// traffic to the current member. Members receive both when they register and again when a setter
// changes them; servers of another class are passed over. Sends and subscriptions go through
// on_current, which yields -1 without a current server. The policy handed in here is deleted by
// the destructor.
CGCSMCluster::CGCSMCluster(CGClusterPolicy* policy, TClusterType type, int server_type)
    : CGCluster(policy, type, server_type) {}

CGCSMCluster::~CGCSMCluster() {
    if (m_pProtocol)
        XKVListFree(m_pProtocol);
    delete m_pPolicy;
    // Cleared because the base class destructor runs after this one and must not meet a dangling
    // pointer.
    m_pPolicy = nullptr;
}

int CGCSMCluster::register_server(CGClusterServer* server) {
    auto* s = dynamic_cast<CGCSMServer*>(server);
    // A server of another class is no error: it gets neither consumer nor parameters, and the
    // result is the same 0.
    if (!s)
        return 0;
    s->set_cluster_consumer(m_pConsumer);
    // The server makes its own copy, so the cluster may later replace its list freely.
    s->set_protocol(m_pProtocol);
    return 0;
}

void CGCSMCluster::set_consumer(TMCBaseConsumer* consumer) {
    m_pConsumer = consumer;
    for (CGClusterServer* s = get_first_server(); s; s = get_next_server(s))
        if (auto* m = dynamic_cast<CGCSMServer*>(s))
            m->set_cluster_consumer(consumer);
}

void CGCSMCluster::set_protocol(XKVList* protocol) {
    // The old list is freed before the new one is copied, so the argument must not be the
    // cluster's own list.
    if (m_pProtocol)
        XKVListFree(m_pProtocol);
    m_pProtocol = protocol ? XKVListDup(protocol) : nullptr;
    for (CGClusterServer* s = get_first_server(); s; s = get_next_server(s))
        if (auto* m = dynamic_cast<CGCSMServer*>(s))
            m->set_protocol(m_pProtocol);
}

template <class F> int CGCSMCluster::on_current(F&& f) {
    CGClusterServer* s = get_current_server();
    return s ? f((MC_HANDLE)s->get_socket()) : -1;
}

int CGCSMCluster::send_simple_message(TMCMessageType type, TMCMessagePriority priority, int keyFlags,
                                      int iKeyValue, unsigned long ulKeyValue, const char* szKeyValue,
                                      void* data, long length) {
    return on_current([&](MC_HANDLE h) {
        return mcSendSimpleMessage(h, type, priority, keyFlags, iKeyValue, ulKeyValue, szKeyValue, data,
                                   length);
    });
}
int CGCSMCluster::send_message(TMCMessage* msg) {
    return on_current([&](MC_HANDLE h) { return mcSendMessage(h, msg); });
}
int CGCSMCluster::SubscribeAll() {
    return on_current([](MC_HANDLE h) { return mcSubscribeAll(h); });
}
int CGCSMCluster::SubscribeType(TMCMessageType type) {
    return on_current([=](MC_HANDLE h) { return mcSubscribeType(h, type); });
}
int CGCSMCluster::SubscribeTypeKey(TMCMessageType type, TMCMessageKey* key) {
    return on_current([=](MC_HANDLE h) { return mcSubscribeTypeKey(h, type, key); });
}
int CGCSMCluster::UnSubscribeAll() {
    return on_current([](MC_HANDLE h) { return mcUnSubscribeAll(h); });
}
int CGCSMCluster::UnSubscribeType(TMCMessageType type) {
    return on_current([=](MC_HANDLE h) { return mcUnSubscribeType(h, type); });
}
int CGCSMCluster::UnSubscribeTypeKey(TMCMessageType type, TMCMessageKey* key) {
    return on_current([=](MC_HANDLE h) { return mcUnSubscribeTypeKey(h, type, key); });
}
