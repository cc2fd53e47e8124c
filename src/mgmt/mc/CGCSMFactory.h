// Makes the message-server clusters and servers for the cluster framework.
#ifndef KESTOVA_MGMT_MC_CGCSMFACTORY_H
#define KESTOVA_MGMT_MC_CGCSMFACTORY_H

#include "service/base/GCluster.h"

class CGCSMFactory : public CGClusterFactory {
public:
    static CGCSMFactory* instance();
    static void destroy_instance();

    CGCluster* make_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type, int server_type) override;
    CGClusterServer* make_server(const TGClusterServerDef& def) override;
};

#endif
