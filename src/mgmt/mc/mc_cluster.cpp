// The exported cluster functions: a two-entry definition becomes a
// primary/backup cluster of message servers.
#include <string.h>

#include <new>

#include "kestova/mc.h"
#include "mgmt/mc/CGCSMCluster.h"
#include "mgmt/mc/CGCSMFactory.h"
#include "mgmt/mc/TMCManager.h"

namespace {

// Slot 0 is the primary and slot 1 its backup. A server entry may be used when its valid flag is
// set, and slot 1 counts only together with a valid slot 0.
struct Definition {
    TGClusterServerDef server[2];
    bool valid[2] = {false, false};
};

// The first two entries of the definition whose values are lists.
Definition read_definition(TKVList* def) {
    Definition d{};
    int k = 0;
    for (TKVPair* p = def->list; p; p = p->kv_next) {
        if (TKVListType(p) != KVTypeList)
            continue;
        // The slot number moves on even when an entry is refused, so a later list never takes the
        // place of a bad one. With a bad list followed by two good ones, valid becomes {false,
        // true}, the third is not looked at, and fill_descriptor adds nothing.
        d.valid[k] = mcClusterGetCServerDef(TKVListListValue(p), &d.server[k]) == 0;
        if (++k == 2)
            break;
    }
    if (d.valid[0])
        d.server[0].Role = GSTL_ROLE_PRIMARY;
    // The link runs from primary to backup: with dbids 101 and 102, server[0].BackupDBID becomes
    // 102 and server[1].BackupDBID is 0. A primary alone keeps the 0 that mcClusterGetCServerDef
    // left there.
    if (d.valid[0] && d.valid[1]) {
        d.server[1].Role = GSTL_ROLE_WARM;
        d.server[1].BackupDBID = 0;
        d.server[0].BackupDBID = d.server[1].DBID;
    }
    return d;
}

// Returns how many servers the descriptor accepted, 0 to 2; a refused add is left out of the count
// and does not stop the next one.
int fill_descriptor(const Definition& d, CGClusterDescriptor* out) {
    int n = 0;
    if (d.valid[0] && out->add_server(&d.server[0]) == 0)
        n++;
    if (d.valid[0] && d.valid[1] && out->add_server(&d.server[1]) == 0)
        n++;
    return n;
}

} // namespace

extern "C" {

// All checks come before the first write, so a refused connection leaves *cs as it was.
KS_API int mcClusterGetCServerDef(TKVList* connection, TGClusterServerDef* cs) {
    if (!connection || !cs)
        return -1;
    const char* host = TKVListGetStringValue(connection, "host", nullptr);
    int port = TKVListGetIntValue(connection, "port", nullptr);
    int dbid = TKVListGetIntValue(connection, "dbid", nullptr);
    if (!host || !*host || port <= 0 || dbid <= 0)
        return -1;
    // Clearing the structure also supplies the terminator for HostName: strncpy writes at most one
    // byte less than the array, so a longer host is cut but still ends in zero.
    memset(cs, 0, sizeof *cs);
    cs->DBID = (uint32_t)dbid;
    cs->Port = port;
    strncpy(cs->HostName, host, sizeof cs->HostName - 1);
    cs->Attempts = 10;
    cs->Timeout = 10;
    return 0;
}

KS_API int mcClusterDef2Descriptor(TKVList* ClusterDef, CGClusterDescriptor* ClusterDescriptor) {
    if (!ClusterDef || !ClusterDescriptor)
        return -1;
    return fill_descriptor(read_definition(ClusterDef), ClusterDescriptor);
}

KS_API CGCSMCluster* mcCreateCluster(TKVList* ClusterDef, TMCBaseConsumer* pConsumer, int iClusterID) {
    if (!ClusterDef || !pConsumer)
        return nullptr;
    CGClusterManager* manager = CGClusterManager::instance();
    CGCSMFactory* factory = CGCSMFactory::instance();
    // An id already in use is refused before the definition is read, so the existing cluster stays
    // untouched.
    if (!manager || !factory || manager->exist_cluster(iClusterID))
        return nullptr;
    Definition d = read_definition(ClusterDef);
    CGClusterDescriptor descriptor;
    // A first entry that is not a server makes no cluster, whatever follows it.
    if (!d.valid[0] || fill_descriptor(d, &descriptor) == 0)
        return nullptr;
    auto* policy = new (std::nothrow) CGClusterPolicy;
    if (!policy)
        return nullptr;
    CGCluster* c = manager->create_cluster(policy, CGCluster::GSTL_TYPE_PRIMARY_BACKUP, 0, iClusterID,
                                           &descriptor, factory);
    // Until create_cluster succeeds the policy belongs to this function and has to be freed here.
    if (!c) {
        delete policy;
        return nullptr;
    }
    // The downcast rests on the factory passed above being the CGCSMFactory; another factory would
    // need another cast.
    auto* cluster = static_cast<CGCSMCluster*>(c);
    cluster->set_consumer(pConsumer);
    return cluster;
}

KS_API int mcDestroyCluster(int iClusterID) {
    CGClusterManager* manager = CGClusterManager::instance();
    manager->remove_cluster(iClusterID);
    if (manager->get_count() == 0)
        CGClusterManager::destroy_instance();
    // The manager is shared with connections opened through mcOpenServer, so it goes only when its
    // server count is 0, checked after the cluster has been removed.
    if (TMCManager* m = TMCManager::instance(); m && m->get_servers_count() == 0)
        TMCManager::destroy_instance();
    CGCSMFactory::destroy_instance();
    return 0;
}

} // extern "C"
