// The resolver state of one library instance: clients, cache, pending
// queries, configuration, the retransmit wheel; and the accessor that locks it.
#ifndef KESTOVA_CONN_DNS_GDNS_DATA_H
#define KESTOVA_CONN_DNS_GDNS_DATA_H

#include <netinet/in.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "conn/dns/DnsTransport.h"
#include "conn/dns/gdns_cache.h"
#include "kestova/gdns.h"
#include "service/base/GMutex.h"

namespace kestova::dns {

constexpr int kClients = 256;
constexpr int kMaxServers = 10;
constexpr int kMaxDomains = 100;
constexpr int kWheelSlots = 90;
constexpr int kQueryBuckets = 4096;

struct gdns_client {
    int id = 0;
    int reqid = 0;
    GDNS_QUERY_HANDLER callback = nullptr;
    GDNS_QUERY_HANDLER_2 callback_2 = nullptr;
};

struct gdns_ipv6_query_data {
    int state = 0; // 1 AAAA asked, 2 AAAA finished, 4 A asked, 8 A finished
    void* user_data = nullptr;
    rd_aaaa* addr = nullptr;
    time_t expiration_time = kNeverExpires;
    int flags = 0;
    int res_mode = 0;
};

struct gdns_query {
    gdns_query* link = nullptr;
    gdns_query* dlink = nullptr;
    gdns_query* tlink = nullptr;
    gdns_query* nlink = nullptr;
    unsigned nindex = 0;
    char* name = nullptr;
    in_addr addr{};
    int ntype = 0;
    int domainid = -1;
    void* user_data = nullptr;
    gdns_ipv6_query_data* ipv6 = nullptr; // the dual-stack lookup this half belongs to
    int timeout = 1000;
    int timerid = 0;
    int status = -999;
    int clientid = 0;
    int reqid = 0;
    bool is_abandoned = false;
    uint16_t id = 0;
    int qtype = 0;
    int qprocesstype = 0;
    int dns_server = -1;
    gdns_cache_entry* result = nullptr;
    char asked[256] = {}; // the name of the last question sent
    bool in_tables = false;
};

struct gdns_server_addr {
    sockaddr_storage sa{};
    socklen_t len = 0;
};

struct gdns_data {
    gdns_data();
    ~gdns_data();
    gdns_data(const gdns_data&) = delete;
    gdns_data& operator=(const gdns_data&) = delete;

    // gdns
    gdns_client clients[kClients];
    uint16_t gdns_client_signature = 0;
    // cache
    gdns_cache cache;
    std::vector<gdns_query*> gdns_query_cache, gdns_query_name_cache, gdns_query_ipv6_cache,
        gdns_query_srv_cache, gdns_query_naptr_cache;
    int gdns_cache_timer = 0;
    // config
    int is_gdns_initialized = 0;
    uint16_t gdns_query_id = 0;
    int gdns_servers_count = 0;
    gdns_server_addr gdns_server[kMaxServers];
    int gdns_servers_timeouts[kMaxServers] = {};
    int primary_dns_server = 0;
    int max_domains = 0;
    char* domains[kMaxDomains] = {};
    int skip_hostsfile = 0;
    // timer
    int position = 0;
    gdns_query* waiting_list[kWheelSlots] = {};
    int query_timer = 0;
    uint32_t seed = 152;

    rd_aaaa* hosts_result = nullptr; // the last dual-stack answer taken from the hosts file
    std::unique_ptr<DnsTransport> io;
    int busy = 0;                 // operations running on the state (handlers may re-enter)
    bool cleanup_pending = false; // a clean-up asked while busy, done when the last one ends
};

// Process-wide values written by configuration.
struct gdns_globals {
    bool has_override = false;
    gdns_server_addr override_server; // the option "dns-server"
    int gdns_sync_model = 1;
    std::string resolv_conf = "/etc/resolv.conf";
    std::string hosts_file = "/etc/hosts";
};
gdns_globals& gdns_process();
// Back to the values at load (no override, the system's files).
void gdns_reset_process();

// The library instance of the calling thread, as the store keys states; the
// connection library installs its lookup, and without one every thread
// shares one state.
using DnsInstanceHook = void* (*)();
void dns_set_instance_hook(DnsInstanceHook hook);

// Reaches the calling instance's state (made when absent) and holds its lock.
class gdns_data_accessor {
public:
    explicit gdns_data_accessor(bool autocreate = true);
    // The state of the given instance, never made.
    explicit gdns_data_accessor(void* instance);
    ~gdns_data_accessor();
    gdns_data_accessor(const gdns_data_accessor&) = delete;
    gdns_data_accessor& operator=(const gdns_data_accessor&) = delete;

    gdns_data* ptr_ = nullptr;
    CGRecursiveMutex* cs_ = nullptr;
    void* instance_ = nullptr;
    void* node_ = nullptr; // the store's node, kept until the accessor ends

private:
    gdns_data_accessor(void* instance, bool autocreate);
};

// Resolver operations on a locked state.
int gdns_init(gdns_data* p);
void gdns_state_cleanup(gdns_data* p);
int gdns_resolve(gdns_data* p, int h, const char* name, const in_addr* addr, int qtype, int qprocesstype,
                 gdns_ipv6_query_data* ipv6, void* user_data);
void gdns_request_handler(gdns_data* p, const sockaddr* from, socklen_t fromlen, const uint8_t* data,
                          size_t size);
int gdns_client_slot(gdns_data* p, int h);
void gdns_configure(gdns_data* p);
int gdns_inet_addr_ex(const char* text, gdns_server_addr* out);
// Puts a numeric server at `pos` (0 to the count), the same address moved
// there from wherever it stood.
void gdns_insert_server(gdns_data* p, const char* name, int pos);
int gdns_remove_server(gdns_server_addr* servers, int count, const gdns_server_addr& addr);
void gdns_add_domain(gdns_data* p, const char* domain);
rd_aaaa* gdns_get_best_result(rd_aaaa* list, int mode);
void gdns_free_query(gdns_query* q);
// One 100 ms step of the retransmit wheel.
void gdns_wheel_tick(gdns_data* p);
// Starts the wheel's 100 ms step unless it runs: a query was put on it.
void gdns_arm_wheel(gdns_data* p);
// gdns_cleanup for the calling instance.
void gdns_cleanup_current();
// The same for the state of the given instance, whichever thread asks: an
// instance that ends releases its own state and no other.
void gdns_cleanup_instance(void* instance);

// Runs the calling instance's pump once: waits up to `timeout_ms` for a
// datagram or the next timer, then handles what came. The loop that drives
// the resolver calls it; gives -1 when the state has no pump.
int gdns_pump_run(int timeout_ms);

} // namespace kestova::dns

#endif
