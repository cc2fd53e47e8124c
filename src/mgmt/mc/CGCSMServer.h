// A message server as a member of a cluster: the framework's server and the
// consumer of its own connection, which tells the cluster manager when the
// connection is confirmed (102) or fails (104) and passes every message on
// to the cluster's consumer.
#ifndef KESTOVA_MGMT_MC_CGCSMSERVER_H
#define KESTOVA_MGMT_MC_CGCSMSERVER_H

#include "mgmt/mc/TMCBaseConsumer.h"
#include "service/base/GCluster.h"

class CGCSMServer : public CGClusterServer, public TMCBaseConsumer {
public:
    explicit CGCSMServer(const TGClusterServerDef& def);
    CGCSMServer(uint32_t dbid, const char* host, int port, TGServerRole role, int timeout, int attempts);
    ~CGCSMServer() override;

    int connect(TGConnectionMode mode) override;
    int disconnect() override;
    int handle_connection_confirmation() override;
    int handle_exception() override;
    int handle_message(TMCMessage* msg) override;
    virtual int OnConnect(TMCMessage* msg);
    virtual int OnException(TMCMessage* msg);
    virtual int OnMessage(TMCMessage* msg);

    void set_protocol(XKVList* protocol);
    void set_cluster_consumer(TMCBaseConsumer* consumer) { m_pClusterConsumer = consumer; }
    TMCBaseConsumer* get_cluster_consumer() const { return m_pClusterConsumer; }

private:
    TMCBaseConsumer* m_pClusterConsumer = nullptr;
    XKVList* m_pProtocol = nullptr;
};

#endif
