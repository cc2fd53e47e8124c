// The message-server factory, one per process.
#include "mgmt/mc/CGCSMFactory.h"

#include <mutex>
#include <new>

#include "mgmt/mc/CGCSMCluster.h"
#include "mgmt/mc/CGCSMServer.h"

namespace {
// Guards the single factory, which the first call of instance creates and destroy_instance
// deletes; a later instance call makes a new one, and pointers obtained earlier are then dead.
// Clusters and servers are allocated without exceptions, so running out of memory yields null.
constinit std::mutex factory_lock;
constinit CGCSMFactory* factory = nullptr;
} // namespace

CGCSMFactory* CGCSMFactory::instance() {
    std::lock_guard<std::mutex> g(factory_lock);
    if (!factory)
        factory = new (std::nothrow) CGCSMFactory;
    return factory;
}

void CGCSMFactory::destroy_instance() {
    std::lock_guard<std::mutex> g(factory_lock);
    delete factory;
    factory = nullptr;
}

CGCluster* CGCSMFactory::make_cluster(CGClusterPolicy* policy, CGCluster::TClusterType type,
                                      int server_type) {
    return new (std::nothrow) CGCSMCluster(policy, type, server_type);
}

CGClusterServer* CGCSMFactory::make_server(const TGClusterServerDef& def) {
    return new (std::nothrow) CGCSMServer(def);
}
