// The store of resolver states, the accessor, configuration from the system's
// files, initialisation and clean-up.
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>

#include "conn/dns/DnsPump.h"
#include "conn/dns/gdns_data.h"
#include "conn/dns/gdns_log.h"
#include "conn/dns/gdns_records.h"

namespace kestova::dns {

namespace {

// Milliseconds. The cache sweep repeats every ten seconds, while the query wheel ticks ten times a
// second as long as something waits on it.
constexpr int kSweepMs = 10000;
constexpr int kTickMs = 100;

// One instance's resolver state with its lock. The node outlives the state: data can be gone while
// threads still wait on cs, so the mutex has to sit in the node and not in gdns_data.
struct gdns_data_node {
    void* instance = nullptr;
    std::unique_ptr<gdns_data> data;
    CGRecursiveMutex cs;
    int users = 0;     // accessors holding the node, counted under the store's lock
    bool dead = false; // unlinked: its state is gone, the node waits for its last user
};

// The store's list owns its nodes; an unlinked node is freed by its last user.
struct gdns_data_store {
    std::mutex lock;
    std::list<gdns_data_node*> nodes;

    ~gdns_data_store() {
        for (gdns_data_node* n : nodes)
            delete n;
    }

    // The caller holds the store's lock. A null instance is a valid key like any other, and null
    // comes back only when nothing matches and autocreate is false.
    gdns_data_node* Find(void* instance, bool autocreate) {
        for (gdns_data_node* n : nodes)
            if (n->instance == instance)
                return n;
        if (!autocreate)
            return nullptr;
        auto n = std::make_unique<gdns_data_node>();
        n->instance = instance;
        n->data = std::make_unique<gdns_data>();
        // The unique_ptr lets go only after push_back has succeeded, so a throwing push_back leaks
        // nothing.
        nodes.push_back(n.get());
        return n.release();
    }
};

gdns_data_store& store() {
    static gdns_data_store s;
    return s;
}

// Bit 0 of gdns_sync_model decides whether the mutex is taken at all. With the bit clear the guard
// comes back unlocked, and the node list and user counts then rely on a single thread using them.
std::unique_lock<std::mutex> store_lock() {
    std::unique_lock<std::mutex> guard(store().lock, std::defer_lock);
    if (gdns_process().gdns_sync_model & 1)
        guard.lock();
    return guard;
}

std::atomic<DnsInstanceHook>& instance_hook() {
    static std::atomic<DnsInstanceHook> h{nullptr};
    return h;
}

// With no hook set every caller gets the null key, so the whole process shares one state.
void* current_instance() {
    DnsInstanceHook h = instance_hook().load();
    return h ? h() : nullptr;
}

// Call this only after unlocking the node's section, since the node may be deleted here together
// with its mutex. The decision is made under the store's lock, where users and dead change, so
// just one caller sees the count reach zero on a dead node.
void release_node(gdns_data_node* n) {
    bool free_it;
    {
        auto guard = store_lock();
        free_it = --n->users == 0 && n->dead;
    }
    if (free_it)
        delete n;
}

// Unlinks the node and destroys its state; the caller holds the node's
// section, so accessors waiting for it find the node dead.
void store_free(gdns_data_node* n) {
    {
        auto guard = store_lock();
        store().nodes.remove(n);
        n->dead = true;
    }
    // Done after the store's lock is dropped, so tearing down one state doesn't hold up lookups of
    // others.
    n->data.reset();
}

// Adds the domain and each parent that still has a dot in it. For "a.b.example.com" that gives the
// name itself, "b.example.com" and "example.com"; at ".com" no further dot follows, so the bare
// "com" is left out.
void add_with_parents(gdns_data* p, const char* domain) {
    gdns_add_domain(p, domain);
    for (const char* rest = strchr(domain, '.'); rest && strchr(rest + 1, '.'); rest = strchr(rest + 1, '.'))
        gdns_add_domain(p, rest + 1);
}

void add_server(gdns_data* p, const char* text) {
    gdns_server_addr a;
    if (gdns_inet_addr_ex(text, &a) != 0) {
        gdns_trace("gdns: invalid DNS server address - '%s'", text);
        return;
    }
    if (p->gdns_servers_count >= kMaxServers) {
        gdns_trace("gdns: DNS servers limit exeed");
        return;
    }
    p->gdns_server[p->gdns_servers_count++] = a;
    gdns_trace("gdns: add dns server %s", text);
}

void on_datagram(void* owner, const sockaddr* from, socklen_t fromlen, const uint8_t* data, size_t size) {
    gdns_data_accessor a(false);
    // The owner pointer is only compared, not followed, so a datagram for a state that has been
    // replaced or isn't the current instance's is dropped.
    if (a.ptr_ == owner)
        gdns_request_handler(a.ptr_, from, fromlen, data, size);
}

bool wheel_empty(const gdns_data* p) {
    for (const gdns_query* q : p->waiting_list)
        if (q)
            return false;
    return true;
}

// The wheel turns only while a query waits on it: an idle resolver has no
// timer to wake the loop for.
void on_tick(void* cookie) {
    gdns_data_accessor a(false);
    if (a.ptr_ != cookie || !a.ptr_->io)
        return;
    gdns_data* p = a.ptr_;
    // This timer has fired. gdns_arm_wheel returns early while query_timer is above zero, so
    // without the reset the wheel would stop after one tick.
    p->query_timer = 0;
    gdns_wheel_tick(p);
    if (!wheel_empty(p))
        gdns_arm_wheel(p);
}

void gdns_cache_timer_callback(void* cookie) {
    gdns_data_accessor a(false);
    if (a.ptr_ != cookie || !a.ptr_->io)
        return;
    gdns_cache_sweep(a.ptr_->cache);
    // The sweep keeps going only because each run adds the next timer.
    a.ptr_->gdns_cache_timer = a.ptr_->io->add_timer(kSweepMs, gdns_cache_timer_callback, a.ptr_);
}

// Queries are owned through the link chains of gdns_query_cache, so only that table is walked. The
// other tables and waiting_list lose their pointers without a second free.
void free_pending(gdns_data* p) {
    for (auto& head : p->gdns_query_cache) {
        while (head) {
            gdns_query* q = head;
            // Step on before freeing, because link lives inside the query.
            head = q->link;
            gdns_free_query(q);
        }
    }
    // Made again with the next query.
    for (auto* t : {&p->gdns_query_cache, &p->gdns_query_name_cache, &p->gdns_query_ipv6_cache,
                    &p->gdns_query_srv_cache, &p->gdns_query_naptr_cache})
        std::vector<gdns_query*>().swap(*t);
    for (auto& slot : p->waiting_list)
        slot = nullptr;
}

} // namespace

gdns_globals& gdns_process() {
    static gdns_globals g;
    return g;
}

void gdns_reset_process() {
    gdns_globals& g = gdns_process();
    g.has_override = false;
    g.override_server = gdns_server_addr{};
    g.gdns_sync_model = 1;
    g.resolv_conf = "/etc/resolv.conf";
    g.hosts_file = "/etc/hosts";
}

// Harmless to call again: a running timer, a missing transport or a state marked failed (-1) makes
// it return at once.
void gdns_arm_wheel(gdns_data* p) {
    if (p->query_timer > 0 || !p->io || p->is_gdns_initialized == -1)
        return;
    p->query_timer = p->io->add_timer(kTickMs, on_tick, p);
    if (p->query_timer <= 0) {
        // A failed add_timer may leave a negative value; zero means "not armed", so the next call
        // tries again.
        p->query_timer = 0;
        gdns_error("gdns: cannot start the retransmission timer");
    }
}

void dns_set_instance_hook(DnsInstanceHook hook) {
    instance_hook().store(hook);
}

gdns_data::gdns_data() {
    // The query tables are made with the first query (enter_tables).
    io = dns_make_transport();
}

gdns_data::~gdns_data() {
    free_pending(this);
    // gdns_state_cleanup leaves hosts_result alone, so it is released here. The domain slots that
    // clean-up has already emptied are null, and free ignores those.
    gdns_free_aaaa(hosts_result);
    for (auto& d : domains) {
        free(d);
        d = nullptr;
    }
}

gdns_data_accessor::gdns_data_accessor(bool autocreate)
    : gdns_data_accessor(current_instance(), autocreate) {}

gdns_data_accessor::gdns_data_accessor(void* instance) : gdns_data_accessor(instance, false) {}

// Finds or creates the node, then holds its section for the accessor's lifetime. ptr_ stays null
// when there is no state and autocreate is false, so callers must test it.
gdns_data_accessor::gdns_data_accessor(void* instance, bool autocreate) {
    instance_ = instance;
    for (;;) {
        gdns_data_node* n;
        {
            auto guard = store_lock();
            n = store().Find(instance_, autocreate);
            if (!n)
                return;
            // Counted before the store's lock is released, so the node can't be deleted while this
            // thread waits for its section.
            n->users++;
        }
        // Taken outside the store's lock on purpose: store_free takes the store's lock while
        // holding the section, and the opposite order here could deadlock.
        n->cs.lock();
        if (!n->dead) {
            node_ = n;
            cs_ = &n->cs;
            ptr_ = n->data.get();
            // The section is recursive, so a handler on the same thread can nest accessors; busy
            // counts the depth.
            ptr_->busy++;
            return;
        }
        // Cleaned up while this one waited: take the instance's next state.
        n->cs.unlock();
        release_node(n);
    }
}

gdns_data_accessor::~gdns_data_accessor() {
    if (!ptr_)
        return;
    gdns_data_node* n = static_cast<gdns_data_node*>(node_);
    // Only the outermost accessor destroys the state, so code further up the call stack never
    // loses it midway.
    if (--ptr_->busy == 0 && ptr_->cleanup_pending)
        store_free(n);
    // Unlock first, as release_node may delete the mutex.
    n->cs.unlock();
    release_node(n);
}

// Turns numeric text into an address on port 53, returning 0 or -5. out is zeroed before parsing,
// so a failed parse leaves no old address in it and equal addresses compare equal byte by byte in
// gdns_remove_server.
int gdns_inet_addr_ex(const char* text, gdns_server_addr* out) {
    if (!text || !out)
        return -5;
    *out = gdns_server_addr{};
    if (strchr(text, ':')) {
        sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&out->sa);
        if (inet_pton(AF_INET6, text, &s6->sin6_addr) != 1)
            return -5;
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(53);
        out->len = sizeof(sockaddr_in6);
        return 0;
    }
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1 || a.s_addr == INADDR_ANY || a.s_addr == INADDR_BROADCAST)
        return -5;
    if (gdns_ipv6_switch()) {
        sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(&out->sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(53);
        s6->sin6_addr.s6_addr[10] = 0xFF;
        s6->sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&s6->sin6_addr.s6_addr[12], &a, 4);
        out->len = sizeof(sockaddr_in6);
    } else {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(&out->sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(53);
        s4->sin_addr = a;
        out->len = sizeof(sockaddr_in);
    }
    return 0;
}

// Compacts the array in place, keeping the order, and returns the new count; entries beyond it are
// stale. The length is compared first, so a plain IPv4 address doesn't match its mapped IPv6 form.
int gdns_remove_server(gdns_server_addr* servers, int count, const gdns_server_addr& addr) {
    int kept = 0;
    for (int i = 0; i < count; i++) {
        bool same = servers[i].len == addr.len && memcmp(&servers[i].sa, &addr.sa, addr.len) == 0;
        if (!same)
            servers[kept++] = servers[i];
    }
    return kept;
}

void gdns_insert_server(gdns_data* p, const char* name, int pos) {
    gdns_server_addr a;
    if (gdns_inet_addr_ex(name, &a) != 0) {
        gdns_trace("gdns: invalid DNS server address - '%s'", name ? name : "(null)");
        return;
    }
    // A server already listed is moved, not doubled: with A, B, C, inserting C at 0 gives C, A, B.
    // Removing it before the limit check also lets a full table be reordered.
    p->gdns_servers_count = gdns_remove_server(p->gdns_server, p->gdns_servers_count, a);
    if (p->gdns_servers_count >= kMaxServers) {
        gdns_trace("gdns: DNS servers limit exeed");
        return;
    }
    // Clamped against the count after removal, so any large pos means "append".
    if (pos < 0)
        pos = 0;
    if (pos > p->gdns_servers_count)
        pos = p->gdns_servers_count;
    for (int i = p->gdns_servers_count; i > pos; i--) {
        p->gdns_server[i] = p->gdns_server[i - 1];
        p->gdns_servers_timeouts[i] = p->gdns_servers_timeouts[i - 1];
    }
    p->gdns_server[pos] = a;
    p->gdns_servers_timeouts[pos] = 0;
    p->gdns_servers_count++;
    gdns_trace("gdns: add dns server %s", name);
}

// max_domains is the number of entries in use; kMaxDomains is the limit. Duplicates are found
// regardless of case, and the state owns the strdup copy until clean-up or destruction.
void gdns_add_domain(gdns_data* p, const char* domain) {
    if (!domain || !*domain)
        return;
    for (int i = 0; i < p->max_domains; i++)
        if (strcasecmp(p->domains[i], domain) == 0)
            return;
    if (p->max_domains >= kMaxDomains) {
        gdns_trace("gdns: domains limit exeed");
        return;
    }
    char* copy = strdup(domain);
    if (!copy)
        return;
    p->domains[p->max_domains++] = copy;
    gdns_trace("gdns: domain '%s' added", domain);
}

// Fills servers, search domains and cached hosts. An unreadable resolver file is only logged,
// since hosts and the host name can still add something; gdns_init decides whether the result is
// enough.
void gdns_configure(gdns_data* p) {
    gdns_globals& g = gdns_process();
    FILE* f = fopen(g.resolv_conf.c_str(), "r");
    if (!f) {
        gdns_error("gdns: cannot open %s", g.resolv_conf.c_str());
    } else {
        char line[512];
        while (fgets(line, sizeof line, f)) {
            char* save = nullptr;
            const char* seps = " \t\r\n";
            char* word = strtok_r(line, seps, &save);
            if (!word)
                continue;
            if (strcasecmp(word, "nameserver") == 0) {
                if (char* v = strtok_r(nullptr, seps, &save))
                    add_server(p, v);
            } else if (strcasecmp(word, "domain") == 0) {
                if (char* v = strtok_r(nullptr, seps, &save))
                    add_with_parents(p, v);
            } else if (strcasecmp(word, "search") == 0) {
                for (char* v = strtok_r(nullptr, seps, &save); v; v = strtok_r(nullptr, seps, &save))
                    add_with_parents(p, v);
            }
        }
        fclose(f);
    }
    const char* use = getenv("QORM_DNS_USE_HOSTSFILE");
    // The hosts file is loaded unless the variable is exactly "0" or skip_hostsfile is 1; an unset
    // variable leaves it on.
    if (!(use && strcasecmp(use, "0") == 0) && p->skip_hostsfile != 1)
        gdns_load_hosts(p->cache, g.hosts_file.c_str());
    // Last resort for a domain: "node1.example.com" yields "example.com". The zeroed buffer,
    // passed one byte short, keeps the name terminated even if it was cut.
    if (p->max_domains == 0) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) {
            const char* dot = strchr(host, '.');
            if (dot && dot[1])
                add_with_parents(p, dot + 1);
        }
    }
}

// Returns 0 at once when already initialised and -3 on failure. Failure is lasting: clean-up sets
// -1, and later calls on the same state are refused.
int gdns_init(gdns_data* p) {
    if (p->is_gdns_initialized == 1)
        return 0;
    if (p->is_gdns_initialized == -1 || !p->io)
        return -3;
    p->gdns_cache_timer = p->io->add_timer(kSweepMs, gdns_cache_timer_callback, p);
    gdns_configure(p);
    // An override server makes an empty server list acceptable.
    if (p->gdns_servers_count == 0 && !gdns_process().has_override) {
        gdns_error("gdns: cannot load configuration");
        gdns_state_cleanup(p);
        return -3;
    }
    if (p->max_domains == 0)
        gdns_print("gdns: Warning. Domain isn't configured.\n");
    if (p->io->open(gdns_ipv6_switch() ? AF_INET6 : AF_INET, on_datagram, p) != 0) {
        gdns_error("Cannot open socket");
        gdns_error("gdns: cannot open socket");
        gdns_state_cleanup(p);
        return -3;
    }
    p->is_gdns_initialized = 1;
    return 0;
}

// Empties everything and marks the state failed; the state itself stays
// until the store drops it.
void gdns_state_cleanup(gdns_data* p) {
    for (auto& c : p->clients)
        c = gdns_client{};
    // Timers and socket are shut down before the queries and cache they work on are freed.
    if (p->io) {
        if (p->query_timer > 0)
            p->io->delete_timer(p->query_timer);
        if (p->gdns_cache_timer > 0)
            p->io->delete_timer(p->gdns_cache_timer);
        p->io->close();
    }
    p->query_timer = p->gdns_cache_timer = 0;
    free_pending(p);
    gdns_cache_clear(p->cache);
    for (int i = 0; i < p->max_domains; i++) {
        free(p->domains[i]);
        p->domains[i] = nullptr;
    }
    p->max_domains = 0;
    p->gdns_servers_count = 0;
    p->is_gdns_initialized = -1;
}

// Clean-up of the calling instance's state; when a handler inside the
// resolver asks for it, the state goes once that operation has ended.
void gdns_cleanup_current() {
    gdns_cleanup_instance(current_instance());
}

// Does not create a state just to clean it. The flag is acted on when the last nested accessor
// ends: right at this function's return, or, if called from inside a handler, when the outer
// accessor goes.
void gdns_cleanup_instance(void* instance) {
    gdns_data_accessor a(instance);
    if (!a.ptr_)
        return;
    if (a.ptr_->is_gdns_initialized == 1)
        gdns_state_cleanup(a.ptr_);
    a.ptr_->cleanup_pending = true;
}

// Runs one round for the current instance: wait for a datagram or the next timer, then dispatch.
// Returns -1 if there is no state or its transport isn't a pump.
int gdns_pump_run(int timeout_ms) {
    int fd, wait;
    {
        gdns_data_accessor a(false);
        DnsPump* pump = a.ptr_ && a.ptr_->io ? a.ptr_->io->as_pump() : nullptr;
        if (!pump)
            return -1;
        fd = pump->fd();
        int due = pump->next_due();
        // The nearer of the two limits wins, negative meaning none: due 30 with timeout 100 waits
        // 30, due 500 waits 100, and timeout -1 with due 30 waits 30.
        wait = due >= 0 && (timeout_ms < 0 || due < timeout_ms) ? due : timeout_ms;
    }
    // The first accessor has ended by now, so other threads can use the state during the wait.
    if (wait != 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (fd >= 0)
            poll(&pfd, 1, wait);
        else if (wait > 0)
            poll(nullptr, 0, wait);
    }
    // Looked up afresh, because the state may have been cleaned up or replaced meanwhile.
    gdns_data_accessor a(false);
    DnsPump* pump = a.ptr_ && a.ptr_->io ? a.ptr_->io->as_pump() : nullptr;
    if (!pump)
        return -1;
    // Runs after a timeout as well, since due timers need it even when no data came.
    pump->dispatch();
    return 0;
}

} // namespace kestova::dns
