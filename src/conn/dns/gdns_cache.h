// The resolver cache: entries shared by the links of six hash tables (names,
// hosts-file names, IPv4 addresses, naming-authority, service and dual-stack
// lists), their lookups, additions, sweep and the hosts-file load.
#ifndef KESTOVA_CONN_DNS_GDNS_CACHE_H
#define KESTOVA_CONN_DNS_GDNS_CACHE_H

#include <stdint.h>
#include <time.h>

#include <vector>

#include "kestova/gdns.h"

namespace kestova::dns {

constexpr time_t kNeverExpires = 2147483647;
// Lookup codes.
constexpr int kFound = 0;
constexpr int kNotCached = -997;
constexpr int kNegative = -998;
constexpr int kExpired = -1000;
constexpr int kNullArgument = -5;
// Longest chain of a network table's bucket: a full bucket drops its least
// recently used entry, so an answer flood cannot grow the cache without end.
constexpr int kBucketBound = 16;

struct gdns_cache_entry {
    time_t expiration_time = 0;
    int status = 0;
    char* name = nullptr;
    int refcount = 0;
    int type = 0;
    void* data = nullptr;
    bool from_hosts = false; // never refreshed from the network
};

// A link knows its own key: a match compares the key the link was made
// under, so a bucket neighbour never answers for a name it was not cached as.
struct gdns_cache_link {
    gdns_cache_link* link = nullptr;
    gdns_cache_entry* record = nullptr;
    char* key = nullptr;
    uint32_t addr = 0; // key of the address table, network order
};

// The buckets are made with the table's first entry (size of them).
struct gdns_cache_table {
    std::vector<gdns_cache_link*> buckets;
    unsigned size = 1;
    bool bounded = true;
};

struct gdns_cache {
    gdns_cache();
    ~gdns_cache();
    gdns_cache(const gdns_cache&) = delete;
    gdns_cache& operator=(const gdns_cache&) = delete;

    gdns_cache_table gdns_name_cache, gdns_hostsfile_cache, gdns_addr_cache, gdns_naptr_cache, gdns_srv_cache,
        gdns_ipv6_cache;
};

// Which keys an address entry is linked under.
enum class HostKeys {
    All,          // the name, the canonical name, every alias and every address
    QueriedName,  // the name alone
    NameAndAddrs, // the name and every address (address and pointer answers)
};

unsigned gdns_name_hash_index(const char* name, unsigned size);

int gdns_find_hostbyname(gdns_cache& c, const char* name, hostent** host, time_t* expiration);
int gdns_find_hostbyaddr(gdns_cache& c, const in_addr* addr, hostent** host, time_t* expiration);
int gdns_find_host_from_hostsfile(gdns_cache& c, const char* name, hostent** host, time_t* expiration);
int gdns_find_naptr(gdns_cache& c, const char* name, rd_naptr** list, time_t* expiration);
int gdns_find_srv(gdns_cache& c, const char* name, rd_srv** list, time_t* expiration);
int gdns_find_aaaa(gdns_cache& c, const char* name, rd_aaaa** list, time_t* expiration);
int gdns_find_cachedata(gdns_cache& c, int qtype, const char* name, void** data, time_t* expiration);

// Each gives the number of links made; the entry touched last goes to
// *result. A ttl of 2,147,483,647 never expires; any other is seconds from now.
int gdns_add_hostent(gdns_cache& c, const char* name, int status, int ttl, const hostent* ent,
                     gdns_cache_entry** result, HostKeys keys = HostKeys::All);
int gdns_add_host_from_hostsfile(gdns_cache& c, const char* name, const hostent* ent,
                                 gdns_cache_entry** result);
int gdns_add_a(gdns_cache& c, const char* name, int status, int ttl, const rd_a* list,
               gdns_cache_entry** result);
int gdns_add_aaaa(gdns_cache& c, const char* name, int status, int ttl, const rd_aaaa* list,
                  gdns_cache_entry** result);
// These take over the chain in every case.
int gdns_add_srv(gdns_cache& c, const char* name, int status, int ttl, rd_srv* list,
                 gdns_cache_entry** result);
int gdns_add_naptr(gdns_cache& c, const char* name, int status, int ttl, rd_naptr* list,
                   gdns_cache_entry** result);

// A reference held on an entry while handlers run, so that nothing they do
// to the cache frees it under the caller.
void gdns_entry_hold(gdns_cache_entry* e);
void gdns_entry_release(gdns_cache_entry* e);

// Drops every expired link of the network tables (the hosts-file table stays).
void gdns_cache_sweep(gdns_cache& c);
void gdns_cache_clear(gdns_cache& c);
void gdns_load_hosts(gdns_cache& c, const char* file);
// Four dotted decimal numbers, each below 256.
bool gdns_inet_addr(const char* text, in_addr* out);

// A TTL as received, made a lifetime: above 2^31-1 is 0, at most one week.
int gdns_clamp_ttl(uint32_t ttl);

} // namespace kestova::dns

#endif
