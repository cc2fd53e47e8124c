// A primary/backup cluster of message servers: its consumer and connection
// parameters are given to every member, and its sends go to the current one.
#ifndef KESTOVA_MGMT_MC_CGCSMCLUSTER_H
#define KESTOVA_MGMT_MC_CGCSMCLUSTER_H

#include "mgmt/mc/TMCBaseConsumer.h"
#include "service/base/GCluster.h"

class CGCSMCluster : public CGCluster {
public:
    CGCSMCluster(CGClusterPolicy* policy, TClusterType type, int server_type);
    // Frees its parameters and deletes its policy.
    ~CGCSMCluster() override;

    int register_server(CGClusterServer* server) override;
    int unregister_server(CGClusterServer*) override { return 0; }

    void set_consumer(TMCBaseConsumer* consumer);
    void set_protocol(XKVList* protocol);

    // -1 when the cluster has no current server.
    int send_simple_message(TMCMessageType type, TMCMessagePriority priority, int keyFlags, int iKeyValue,
                            unsigned long ulKeyValue, const char* szKeyValue, void* data, long length);
    int send_message(TMCMessage* msg);
    int SubscribeAll();
    int SubscribeType(TMCMessageType type);
    int SubscribeTypeKey(TMCMessageType type, TMCMessageKey* key);
    int UnSubscribeAll();
    int UnSubscribeType(TMCMessageType type);
    int UnSubscribeTypeKey(TMCMessageType type, TMCMessageKey* key);

private:
    template <class F> int on_current(F&& f);

    TMCBaseConsumer* m_pConsumer = nullptr;
    XKVList* m_pProtocol = nullptr;
};

#endif
