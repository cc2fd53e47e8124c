// Queries of the resolver: issuing, joining, sending, the retransmit wheel,
// server rotation, and the handling of answers, time-outs and not-found.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>

#include <string>
#include <vector>

#include "conn/dns/DnsReader.h"
#include "conn/dns/gdns_data.h"
#include "conn/dns/gdns_log.h"
#include "conn/dns/gdns_message.h"
#include "conn/dns/gdns_records.h"

namespace kestova::dns {

namespace {

// Runs DNS queries from request to callback. gdns_resolve either joins a pending query for the
// same name and types or sends a new one, which then sits in an id table, a name table and a timer
// wheel. A matching answer or a wheel tick takes it out of all three; it is then sent again,
// replaced by the other half of a dual-stack lookup, or finished, which normally stores a result
// in the cache, calls the waiting clients and frees the query. State lives in gdns_data, and a
// query must not be used after the call that finishes it.
constexpr uint16_t kResponseBit = 0x8000;
constexpr uint16_t kTruncatedBit = 0x0200;
constexpr int kMaxTimeout = 8000;
constexpr int kMaxTtl = 604800;

// The pair of types selects the table, so it must not change while a query is entered. The A half
// of a dual-stack lookup carries qprocesstype 28 and so shares the IPv6 table.
std::vector<gdns_query*>& name_table(gdns_data* p, int qtype, int qprocesstype) {
    if (qprocesstype == 28 || qtype == 28)
        return p->gdns_query_ipv6_cache;
    if (qtype == 33)
        return p->gdns_query_srv_cache;
    if (qtype == 35)
        return p->gdns_query_naptr_cache;
    return p->gdns_query_name_cache;
}

// Ignores letter case and one trailing dot on either side: "Example.com." matches "example.com".
bool same_name(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    if (la && a[la - 1] == '.')
        la--;
    if (lb && b[lb - 1] == '.')
        lb--;
    return la == lb && strncasecmp(a, b, la) == 0;
}

// ---- tables and wheel

void wheel_remove(gdns_data* p, gdns_query* q) {
    if (q->timerid == 0)
        return;
    // timerid is the slot plus kWheelSlots, which leaves 0 free to mean that the query is not on
    // the wheel.
    int slot = q->timerid - kWheelSlots;
    if (slot >= 0 && slot < kWheelSlots) {
        for (gdns_query** at = &p->waiting_list[slot]; *at; at = &(*at)->tlink) {
            if (*at == q) {
                *at = q->tlink;
                q->tlink = nullptr;
                q->timerid = 0;
                return;
            }
        }
    }
    gdns_debug("gdns: query '%s', has invalid timerid %d", q->name, q->timerid);
    q->timerid = 0;
}

void wheel_put(gdns_data* p, gdns_query* q) {
    p->seed = p->seed * 69069u + 1u;
    // The signed remainder lies between -999 and 999 and spreads queries sent together over
    // different slots. A timeout of 1000 with a jitter of -250 gives 750 / 100 = 7 ticks.
    int jitter = (int32_t)p->seed % 1000;
    int ticks = (q->timeout + jitter) / 100;
    if (ticks < 0)
        ticks = 0;
    if (ticks > kWheelSlots)
        ticks = kWheelSlots;
    int slot = p->position + ticks;
    if (slot > kWheelSlots - 1)
        slot -= kWheelSlots;
    q->tlink = p->waiting_list[slot];
    p->waiting_list[slot] = q;
    q->timerid = slot + kWheelSlots;
    gdns_arm_wheel(p);
}

void enter_tables(gdns_data* p, gdns_query* q) {
    // Linking a query a second time would turn its chains into loops.
    if (q->in_tables)
        return;
    // The tables are made with their first query.
    auto& ids = p->gdns_query_cache;
    if (ids.empty())
        ids.assign(kQueryBuckets, nullptr);
    q->link = ids[q->id % kQueryBuckets];
    ids[q->id % kQueryBuckets] = q;
    auto& names = name_table(p, q->qtype, q->qprocesstype);
    if (names.empty())
        names.assign(kQueryBuckets, nullptr);
    q->nindex = gdns_name_hash_index(q->name, kQueryBuckets);
    q->nlink = names[q->nindex];
    names[q->nindex] = q;
    q->in_tables = true;
}

// Must run before a sent query is freed or sent again. It accepts a query that is in no table, and
// clears the links so that enter_tables can take the query afresh.
void leave_tables(gdns_data* p, gdns_query* q) {
    wheel_remove(p, q);
    if (!q->in_tables)
        return;
    for (gdns_query** at = &p->gdns_query_cache[q->id % kQueryBuckets]; *at; at = &(*at)->link) {
        if (*at == q) {
            *at = q->link;
            break;
        }
    }
    auto& names = name_table(p, q->qtype, q->qprocesstype);
    for (gdns_query** at = &names[q->nindex]; *at; at = &(*at)->nlink) {
        if (*at == q) {
            *at = q->nlink;
            break;
        }
    }
    q->link = q->nlink = nullptr;
    q->in_tables = false;
}

gdns_query* find_by_id(gdns_data* p, uint16_t id) {
    if (p->gdns_query_cache.empty())
        return nullptr;
    for (gdns_query* q = p->gdns_query_cache[id % kQueryBuckets]; q; q = q->link)
        if (q->id == id)
            return q;
    return nullptr;
}

// Finds queries that were sent and still wait. Both types must match, so a plain A request does
// not join the A half of a dual-stack lookup, whose answer is handled differently.
gdns_query* find_pending(gdns_data* p, const char* name, int qtype, int qprocesstype) {
    auto& names = name_table(p, qtype, qprocesstype);
    if (names.empty())
        return nullptr;
    for (gdns_query* q = names[gdns_name_hash_index(name, kQueryBuckets)]; q; q = q->nlink)
        if (q->qtype == qtype && q->qprocesstype == qprocesstype && strcasecmp(q->name, name) == 0)
            return q;
    return nullptr;
}

// A query id from the system's random source, so that an off-path sender
// cannot guess it; never 0 and never one already waiting.
uint16_t new_query_id(gdns_data* p) {
    for (int tries = 0; tries < 64; tries++) {
        uint16_t v = 0;
        if (getrandom(&v, sizeof v, GRND_NONBLOCK) != (ssize_t)sizeof v)
            v = (uint16_t)(p->gdns_query_id + 1 + tries);
        if (v != 0 && !find_by_id(p, v)) {
            p->gdns_query_id = v;
            return v;
        }
    }
    // After 64 misses the ids are tried in sequence, with 0 skipped. The loop ends only when it
    // meets an id that no waiting query uses.
    do
        p->gdns_query_id++;
    while (p->gdns_query_id == 0 || find_by_id(p, p->gdns_query_id));
    return p->gdns_query_id;
}

// ---- servers

int server_count(gdns_data* p) {
    return gdns_process().has_override ? 1 : p->gdns_servers_count;
}

const gdns_server_addr& server_at(gdns_data* p, int i) {
    return gdns_process().has_override ? gdns_process().override_server : p->gdns_server[i];
}

int primary(gdns_data* p) {
    int n = server_count(p);
    // The remainder keeps the index inside the list even if primary_dns_server is beyond its end,
    // and the n == 0 test avoids a division by zero. An index of 0 does not prove that a server
    // exists, so gdns_send_query checks the count first.
    return gdns_process().has_override || n == 0 ? 0 : p->primary_dns_server % n;
}

// The IPv4 address and port of a socket address, IPv4-mapped ones unwrapped,
// for comparing sources; false for anything that is neither.
bool same_endpoint(const sockaddr* a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
    auto norm = [](const sockaddr* s, socklen_t len, uint8_t out[16], uint16_t& port) {
        memset(out, 0, 16);
        if (s->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
            const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(s);
            out[10] = out[11] = 0xFF;
            memcpy(out + 12, &s4->sin_addr, 4);
            port = s4->sin_port;
            return true;
        }
        if (s->sa_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6)) {
            const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(s);
            memcpy(out, &s6->sin6_addr, 16);
            port = s6->sin6_port;
            return true;
        }
        return false;
    };
    uint8_t x[16], y[16];
    uint16_t px = 0, py = 0;
    return norm(a, alen, x, px) && norm(reinterpret_cast<const sockaddr*>(&b), blen, y, py) && px == py &&
           memcmp(x, y, 16) == 0;
}

int server_index(gdns_data* p, const sockaddr* from, socklen_t fromlen) {
    int n = server_count(p);
    for (int i = 0; i < n; i++) {
        const gdns_server_addr& s = server_at(p, i);
        if (same_endpoint(from, fromlen, s.sa, s.len))
            return i;
    }
    return -1;
}

void count_timeout(gdns_data* p, gdns_query* q) {
    // A query sent to several servers has dns_server -1 and blames none of them; one sent to a
    // former primary says nothing about the current one.
    if (gdns_process().has_override || q->dns_server < 0 || q->dns_server != primary(p))
        return;
    int pr = q->dns_server;
    // The count passes 3 at the fourth timeout and the next server takes over: with 3 servers,
    // index 2 is followed by (2 + 1) % 3 = 0. count_answer takes one off per answer, which offsets
    // occasional losses.
    if (++p->gdns_servers_timeouts[pr] > 3) {
        p->gdns_servers_timeouts[pr] = 0;
        p->primary_dns_server = (pr + 1) % server_count(p);
        gdns_trace("gdns: primary DNS server changed");
    }
}

void count_answer(gdns_data* p, int server) {
    if (!gdns_process().has_override && server == primary(p) && p->gdns_servers_timeouts[server] > 0)
        p->gdns_servers_timeouts[server]--;
}

// ---- sending

// The name a query asks on the wire: reverse and service names as they are,
// a name with its search domain while one is in use.
void current_name(gdns_data* p, const gdns_query* q, char* out, size_t size) {
    // "printer" with the search domain "lan" is asked as "printer.lan". A name ending in a dot,
    // ntype 2, is asked as given whatever domainid says.
    if (q->ntype != 2 && q->domainid >= 0 && q->domainid < p->max_domains)
        snprintf(out, size, "%s.%s", q->name, p->domains[q->domainid]);
    else
        snprintf(out, size, "%s", q->name);
}

int build(gdns_data* p, gdns_query* q, uint8_t* packet) {
    char name[512];
    current_name(p, q, name, sizeof name);
    size_t len = strlen(name);
    if (len >= sizeof q->asked)
        return -8;
    int n = gdns_make_query(q->id, name, q->qtype, packet, kQueryMax);
    // asked is what the question in an answer is compared with later, so it holds the name with
    // its search domain.
    if (n > 0)
        memcpy(q->asked, name, len + 1);
    return n;
}

// Returns the positive request id, or a negative code with the query in no table, so that the
// caller can free it. A query that was sent before must have gone through leave_tables first, or
// wheel_put would link it twice.
int gdns_send_query(gdns_data* p, gdns_query* q) {
    uint8_t packet[kQueryMax];
    int n = build(p, q, packet);
    if (n < 0)
        return n;
    gdns_dump("Send query", packet, (size_t)n);
    if (server_count(p) == 0) {
        gdns_error("gdns: cannot send query");
        return -4;
    }
    int pr = primary(p);
    const gdns_server_addr& s = server_at(p, pr);
    if (!p->io || p->io->send(reinterpret_cast<const sockaddr*>(&s.sa), s.len, packet, (size_t)n) != 0) {
        gdns_error("gdns: cannot send query");
        return -4;
    }
    // Noted so that answers from other servers are dropped. The query enters the tables just after
    // a successful send.
    q->dns_server = pr;
    enter_tables(p, q);
    wheel_put(p, q);
    return q->reqid;
}

int gdns_multicast_query(gdns_data* p, gdns_query* q) {
    uint8_t packet[kQueryMax];
    int n = build(p, q, packet);
    if (n < 0)
        return 0;
    gdns_dump("multicast DNS query", packet, (size_t)n);
    // With -1 an answer from whichever of the servers replies first is accepted.
    q->dns_server = -1;
    int sent = 0;
    for (int i = 0; i < server_count(p); i++) {
        const gdns_server_addr& s = server_at(p, i);
        if (p->io && p->io->send(reinterpret_cast<const sockaddr*>(&s.sa), s.len, packet, (size_t)n) == 0)
            sent++;
    }
    if (sent > 0) {
        enter_tables(p, q);
        wheel_put(p, q);
    }
    return sent;
}

bool next_domain(gdns_data* p, gdns_query* q) {
    if (q->ntype == 2 || q->domainid + 1 >= p->max_domains)
        return false;
    // The same query id is used again under the next search domain, with the timeout starting over
    // at 1000. q must have left the tables before this.
    q->domainid++;
    q->timeout = 1000;
    return gdns_send_query(p, q) > 0;
}

gdns_query* new_query(gdns_data* p, const char* name, const in_addr* addr, int qtype, int qprocesstype,
                      int client) {
    gdns_query* q = new (std::nothrow) gdns_query;
    if (!q || !(q->name = strdup(name))) {
        delete q;
        fprintf(stderr, "gdns: out of memory\n");
        return nullptr;
    }
    size_t len = strlen(name);
    // -1 is a name too long, 2 ends in a dot, 1 has a dot inside and 0 has none. Reading name[len
    // - 1] needs a non-empty name, which gdns_resolve checks.
    q->ntype = len >= 256 ? -1 : name[len - 1] == '.' ? 2 : strchr(name, '.') ? 1 : 0;
    if (addr)
        q->addr = *addr;
    q->qtype = qtype;
    q->qprocesstype = qprocesstype;
    q->clientid = client;
    q->id = new_query_id(p);
    q->reqid = q->id;
    return q;
}

// ---- completion

void gdns_notify(gdns_data* p, gdns_query* q) {
    gdns_cache_entry* e = q->result;
    // The entry is read again for each request in the chain, so it is held across the callbacks
    // and released after the last one.
    if (e)
        gdns_entry_hold(e);
    for (gdns_query* r = q; r; r = r->dlink) {
        void* user = r->user_data;
        // A dual-stack request keeps its user pointer in the ipv6 block. The block is freed here,
        // for abandoned requests too, and the field cleared so that gdns_free_query does not free
        // it again.
        if (r->ipv6) {
            user = r->ipv6->user_data;
            gdns_free_aaaa(r->ipv6->addr);
            delete r->ipv6;
            r->ipv6 = nullptr;
        }
        int slot = gdns_client_slot(p, r->clientid);
        const gdns_client* c = slot >= 0 ? &p->clients[slot] : nullptr;
        if (!c || (!c->callback && !c->callback_2)) {
            gdns_error("gdns_notify: invalid client id %.4x", r->clientid);
            continue;
        }
        if (r->is_abandoned)
            continue;
        // The head's cache entry serves each joined request. Without an entry the head's status
        // goes out with null data and an expiry of 0.
        int status = e ? e->status : q->status;
        void* data = e ? e->data : nullptr;
        time_t exp = e ? e->expiration_time : 0;
        if (c->callback)
            c->callback(r->clientid, user, status, static_cast<hostent*>(data), exp);
        else
            c->callback_2(r->clientid, user, status, data, exp);
    }
    if (e)
        gdns_entry_release(e);
}

void finish(gdns_data* p, gdns_query* q) {
    gdns_notify(p, q);
    gdns_free_query(q);
}

// The other half of a dual-stack lookup takes over the requests waiting on
// this one; false when it could not be sent.
bool send_other_half(gdns_data* p, gdns_query* q, int qtype) {
    gdns_ipv6_query_data* d = q->ipv6;
    // The A half is marked with qprocesstype 28 so that its answer goes to process_aaaa rather
    // than process_a.
    gdns_query* other = new_query(p, q->name, nullptr, qtype, qtype == 1 ? 28 : 0, q->clientid);
    if (!other)
        return false;
    other->ipv6 = d;
    // In state, bits 1 and 2 mean AAAA asked and finished, 4 and 8 the same for A. The asked bit
    // is set before the send, so a failed attempt is not repeated.
    d->state |= qtype == 28 ? 1 : 4;
    if (q->ntype == 0)
        other->domainid = 0;
    if (gdns_send_query(p, other) <= 0) {
        other->ipv6 = nullptr;
        gdns_free_query(other);
        return false;
    }
    // The client knows the request by the old reqid, so the new query takes it over along with the
    // joined requests. q is left without dlink and ipv6, and the caller then frees q alone.
    other->reqid = q->reqid;
    other->is_abandoned = q->is_abandoned;
    other->dlink = q->dlink;
    q->dlink = nullptr;
    q->ipv6 = nullptr;
    return true;
}

void store_dual_stack(gdns_data* p, gdns_query* q) {
    gdns_ipv6_query_data* d = q->ipv6;
    if (d->addr) {
        // expiration_time holds a lifetime in seconds here, lowered by process_aaaa to the
        // smallest TTL it meets, and not a point in time.
        int ttl = d->expiration_time < kMaxTtl ? (int)d->expiration_time : kMaxTtl;
        gdns_add_aaaa(p->cache, q->name, 0, ttl, d->addr, &q->result);
        q->status = 0;
    } else {
        // Negative answers live 0 seconds: they carry the status to the
        // requesters and send the next lookup to the network again.
        gdns_add_aaaa(p->cache, q->name, -1, 0, nullptr, &q->result);
        q->status = -1;
    }
}

void gdns_notfound(gdns_data* p, gdns_query* q) {
    q->status = -1;
    int type = q->qprocesstype ? q->qprocesstype : q->qtype;
    switch (type) {
    case 1:
    case 12:
        gdns_add_hostent(p->cache, q->name, -1, 0, nullptr, &q->result, HostKeys::QueriedName);
        break;
    case 28: {
        gdns_ipv6_query_data* d = q->ipv6;
        if (!d)
            break;
        d->state |= q->qtype == 1 ? 8 : 2;
        // When the AAAA half fails first, the A half is sent and takes over. The lookup ends here
        // once A has been asked too or cannot be sent.
        if (!(d->state & 4) && send_other_half(p, q, 1)) {
            gdns_free_query(q);
            return;
        }
        // What the half that answered found is reported, whatever became of
        // the other.
        store_dual_stack(p, q);
        break;
    }
    case 33:
        gdns_add_srv(p->cache, q->name, -1, 0, nullptr, &q->result);
        break;
    case 35:
        gdns_add_naptr(p->cache, q->name, -1, 0, nullptr, &q->result);
        break;
    default:
        break;
    }
    finish(p, q);
}

void gdns_noanswer(gdns_data* p, gdns_query* q) {
    // Just the address types go through the search domains. After next_domain has sent q it is
    // waiting again, so nothing more is done to it here.
    if ((q->qtype == 1 || q->qtype == 28) && next_domain(p, q))
        return;
    gdns_notfound(p, q);
}

int lower_ttl(int ttl, uint32_t r_ttl) {
    int t = gdns_clamp_ttl(r_ttl);
    return t < ttl ? t : ttl;
}

void process_a(gdns_data* p, gdns_query* q, const gdns_response& r, int server) {
    if (r.answer.empty()) {
        gdns_noanswer(p, q);
        return;
    }
    std::vector<in_addr> addrs;
    const char* canonical = nullptr;
    const char* alias = nullptr;
    int ttl = kMaxTtl;
    for (const auto& rr : r.answer) {
        if (rr.r_class != 1)
            continue;
        if (rr.r_type == 1 && rr.r_length == 4) {
            if (addrs.size() < 99) {
                in_addr a;
                memcpy(&a, rr.data, 4);
                addrs.push_back(a);
            }
            // canonical and alias point into r.answer, so r must live until gdns_make_hostent has
            // run. The first A record names the host; the last CNAME record, type 5, gives the
            // alias.
            if (!canonical)
                canonical = rr.name;
            ttl = lower_ttl(ttl, rr.r_ttl);
        } else if (rr.r_type == 5) {
            alias = rr.name;
            ttl = lower_ttl(ttl, rr.r_ttl);
        }
    }
    if (!canonical || addrs.empty()) {
        gdns_trace("gdns: invalid response");
        gdns_notfound(p, q);
        return;
    }
    count_answer(p, server);
    const char* aliases[1] = {alias};
    hostent* h = gdns_make_hostent(canonical, aliases, alias ? 1 : 0, addrs.data(), (int)addrs.size());
    if (h) {
        // Cached under the name asked and its addresses (a reverse look-up of
        // one answers from the cache); the other names an answer carries are
        // the server's word, not what was asked.
        gdns_add_hostent(p->cache, q->name, 0, ttl, h, &q->result, HostKeys::NameAndAddrs);
        gdns_free_hostent(h);
        q->status = 0;
    }
    finish(p, q);
}

void process_ptr(gdns_data* p, gdns_query* q, const gdns_response& r, int server) {
    for (const auto& rr : r.answer) {
        if (rr.r_class != 1 || rr.r_type != 12)
            continue;
        char name[256];
        size_t off = (size_t)(rr.data - r.msg);
        int used = dns_expand(r.msg, r.size, off, name, sizeof name);
        if (used < 0 || used > rr.r_length || rr.r_length == 0)
            break;
        gdns_trace("expand to %s", name);
        count_answer(p, server);
        hostent* h = gdns_make_hostent(name, nullptr, 0, &q->addr, 1);
        if (h) {
            gdns_add_hostent(p->cache, q->name, 0, gdns_clamp_ttl(rr.r_ttl), h, &q->result,
                             HostKeys::NameAndAddrs);
            gdns_free_hostent(h);
            q->status = 0;
        }
        finish(p, q);
        return;
    }
    gdns_trace("gdns: invalid response");
    gdns_notfound(p, q);
}

// Additional records are kept only for the names the answer itself points to.
void process_additional(gdns_data* p, const gdns_response& r, const std::vector<std::string>& targets) {
    struct Group {
        std::string name;
        int type;
        int ttl;
        std::vector<const gdns_resource_record*> records;
    };
    // Records with the same name and type form one cache entry with their smallest TTL, so two A
    // records with 300 and 60 are stored together for 60.
    std::vector<Group> groups;
    for (const auto& rr : r.addition) {
        if (rr.r_class != 1)
            continue;
        bool wanted = false;
        for (const auto& t : targets)
            wanted = wanted || same_name(t.c_str(), rr.name);
        if (!wanted)
            continue;
        Group* g = nullptr;
        for (auto& x : groups)
            if (x.type == rr.r_type && strcasecmp(x.name.c_str(), rr.name) == 0)
                g = &x;
        if (!g) {
            groups.push_back({rr.name, rr.r_type, kMaxTtl, {}});
            g = &groups.back();
        }
        g->ttl = lower_ttl(g->ttl, rr.r_ttl);
        g->records.push_back(&rr);
    }
    if (!groups.empty())
        gdns_debug("gdns: process addition resource records");
    for (const Group& g : groups) {
        const char* name = g.name.c_str();
        if (g.type == 1) {
            rd_a* head = nullptr;
            rd_a** tail = &head;
            for (auto* rr : g.records)
                if (rd_a* a = alloc_a(*rr)) {
                    *tail = a;
                    tail = &a->next;
                }
            if (head)
                gdns_add_a(p->cache, name, 0, g.ttl, head, nullptr);
            gdns_free_a(head);
        } else if (g.type == 28 && gdns_ipv6_switch()) {
            rd_aaaa* head = nullptr;
            rd_aaaa** tail = &head;
            for (auto* rr : g.records)
                if (rr->r_length == 16)
                    if (rd_aaaa* a = alloc_aaaa(*rr)) {
                        *tail = a;
                        tail = &a->next;
                    }
            if (head)
                gdns_add_aaaa(p->cache, name, 0, g.ttl, head, nullptr);
            gdns_free_aaaa(head);
        } else if (g.type == 33) {
            rd_srv* head = nullptr;
            rd_srv** tail = &head;
            for (auto* rr : g.records)
                if (rd_srv* s = alloc_srv(r, *rr)) {
                    *tail = s;
                    tail = &s->next;
                }
            if (head)
                gdns_add_srv(p->cache, name, 0, g.ttl, head, nullptr);
        } else if (g.type == 35) {
            rd_naptr* head = nullptr;
            rd_naptr** tail = &head;
            for (auto* rr : g.records)
                if (rd_naptr* n = alloc_naptr(r, *rr)) {
                    *tail = n;
                    tail = &n->next;
                }
            if (head)
                gdns_add_naptr(p->cache, name, 0, g.ttl, head, nullptr);
        }
    }
}

void process_list(gdns_data* p, gdns_query* q, const gdns_response& r, int server) {
    if (r.answer.empty()) {
        gdns_noanswer(p, q);
        return;
    }
    int ttl = kMaxTtl;
    std::vector<std::string> targets;
    rd_srv* srv = nullptr;
    rd_srv** stail = &srv;
    rd_naptr* naptr = nullptr;
    rd_naptr** ntail = &naptr;
    for (const auto& rr : r.answer) {
        if (rr.r_class != 1 || rr.r_type != q->qtype)
            continue;
        if (q->qtype == 33) {
            if (rd_srv* s = alloc_srv(r, rr)) {
                targets.emplace_back(s->target);
                *stail = s;
                stail = &s->next;
                ttl = lower_ttl(ttl, rr.r_ttl);
            }
        } else if (rd_naptr* n = alloc_naptr(r, rr)) {
            if (n->replacement)
                targets.emplace_back(n->replacement);
            *ntail = n;
            ntail = &n->next;
            ttl = lower_ttl(ttl, rr.r_ttl);
        }
    }
    if (!srv && !naptr) {
        gdns_trace("gdns: invalid response");
        gdns_notfound(p, q);
        return;
    }
    count_answer(p, server);
    if (q->qtype == 33)
        gdns_add_srv(p->cache, q->name, 0, ttl, srv, &q->result);
    else
        gdns_add_naptr(p->cache, q->name, 0, ttl, naptr, &q->result);
    q->status = 0;
    gdns_notify(p, q);
    // gdns_notify has released the entry, so the pointer is dropped before process_additional
    // changes the cache again.
    q->result = nullptr;
    process_additional(p, r, targets);
    gdns_free_query(q);
}

void process_aaaa(gdns_data* p, gdns_query* q, const gdns_response& r, int server) {
    gdns_ipv6_query_data* d = q->ipv6;
    if (!d) {
        gdns_error("gdns: internal error");
        gdns_notfound(p, q);
        return;
    }
    d->state |= q->qtype == 1 ? 8 : 2;
    // An empty answer is no failure when the other half already found addresses; those are stored
    // below.
    if (r.answer.empty() && !d->addr) {
        gdns_noanswer(p, q);
        return;
    }
    const char* cname = "";
    for (const auto& rr : r.answer) {
        if (rr.r_class != 1)
            continue;
        rd_aaaa* one = nullptr;
        if (rr.r_type == 5) {
            cname = rr.name;
        } else if (rr.r_type == 28 && rr.r_length == 16) {
            one = gdns_new_aaaa_v6(rr.data, cname);
        } else if (rr.r_type == 1 && rr.r_length == 4) {
            in_addr a;
            memcpy(&a, rr.data, 4);
            // With IPv6 on, IPv4 addresses are kept in mapped form, so the list holds socket
            // addresses of one family.
            one = gdns_new_aaaa_v4(a, gdns_ipv6_switch(), cname);
        } else {
            continue;
        }
        time_t t = gdns_clamp_ttl(rr.r_ttl);
        if (t < d->expiration_time)
            d->expiration_time = t;
        if (one) {
            d->addr = gdns_merge_addrinfo(d->addr, one);
            gdns_free_aaaa(one);
        }
    }
    count_answer(p, server);
    // An AAAA answer sets bit 2 and finds bit 4 clear, so the A query goes out and sets it. The A
    // answer then adds bit 8, finds bit 4 set, and the addresses of both halves are stored
    // together.
    if (!(d->state & 4) && send_other_half(p, q, 1)) {
        gdns_free_query(q);
        return;
    }
    store_dual_stack(p, q);
    finish(p, q);
}

void gdns_timer(gdns_data* p, gdns_query* q) {
    gdns_debug("gdsn: timer callback");
    // Must come before a resend, which enters the query again. count_timeout has to follow before
    // the resend too, as that sets dns_server to -1.
    leave_tables(p, q);
    count_timeout(p, q);
    // From 1000 the next waits are 2000, 4000 and 8000, each resend going to the whole server
    // list. After 8000 an address query moves to the next search domain, sent to the primary
    // alone. If nothing can be sent, the query ends as not found.
    if (q->timeout < kMaxTimeout) {
        q->timeout *= 2;
        gdns_trace("gdsn: guery %s timeout %d", q->name, q->timeout);
        if (gdns_multicast_query(p, q) > 0)
            return;
    } else if ((q->qtype == 1 || q->qtype == 28) && next_domain(p, q)) {
        return;
    }
    gdns_notfound(p, q);
}

void gdns_process_result(gdns_data* p, int server, const uint8_t* data, size_t size) {
    gdns_response r;
    if (gdns_parse(data, size, r) != 0) {
        gdns_error("gdns: cannot parse response");
        return;
    }
    gdns_print_response(r);
    if (!(r.status & kResponseBit))
        return;
    gdns_query* q = find_by_id(p, r.id);
    if (!q) {
        gdns_debug("gdns: unknown response %.2x", r.id);
        return;
    }
    // An answer counts only from where its question went, to the question
    // asked, and whole; anything else leaves the query waiting.
    if (q->dns_server >= 0 && server != q->dns_server) {
        gdns_error("gdns: response %.2x from a server the query was not sent to, dropped", r.id);
        return;
    }
    // The comparison uses asked, which includes the search domain, and not the name the client
    // gave.
    if (r.query.q_type != q->qtype || r.query.q_class != 1 || !same_name(r.query.q_name, q->asked)) {
        gdns_error("gdns: response %.2x does not answer the question '%s', dropped", r.id, q->asked);
        return;
    }
    if (r.status & kTruncatedBit) {
        gdns_error("gdns: truncated response %.2x to '%s', dropped", r.id, q->asked);
        return;
    }
    // The query is now in no table, so each branch below must send it again, pass it on or finish
    // it, or its clients would hear nothing.
    leave_tables(p, q);
    int rcode = r.status & 15;
    if (rcode != 0) {
        char text[64];
        gdns_error("%s:%s", q->name, gdns_dnsstrerror(rcode, text, sizeof text));
        gdns_noanswer(p, q);
        return;
    }
    switch (q->qprocesstype ? q->qprocesstype : q->qtype) {
    case 1:
        process_a(p, q, r, server);
        break;
    case 12:
        process_ptr(p, q, r, server);
        break;
    case 28:
        process_aaaa(p, q, r, server);
        break;
    case 33:
    case 35:
        process_list(p, q, r, server);
        break;
    default:
        gdns_error("gdns: internal error");
        gdns_notfound(p, q);
        break;
    }
}

} // namespace

// Frees the query and the requests joined to it. It does not unlink, so a sent query has to pass
// through leave_tables first. Callers that want to keep the ipv6 block clear the field before the
// call.
void gdns_free_query(gdns_query* q) {
    while (q) {
        gdns_query* next = q->dlink;
        if (q->ipv6) {
            gdns_free_aaaa(q->ipv6->addr);
            delete q->ipv6;
        }
        free(q->name);
        delete q;
        q = next;
    }
}

int gdns_client_slot(gdns_data* p, int h) {
    // The low 16 bits pick the slot, then the whole handle must equal the one stored there:
    // 0x00020003 looks at slot 3 and is refused if that holds 0x00030003.
    int slot = h & 0xFFFF;
    if (h <= 0 || slot >= kClients || p->clients[slot].id != h)
        return -1;
    return slot;
}

void gdns_wheel_tick(gdns_data* p) {
    // The chain is detached and position moved on before the timers run, because gdns_timer may
    // put queries back on the wheel.
    gdns_query* list = p->waiting_list[p->position];
    p->waiting_list[p->position] = nullptr;
    p->position = p->position == kWheelSlots - 1 ? 0 : p->position + 1;
    while (list) {
        gdns_query* q = list;
        // The next link is read first because gdns_timer may free q. A timerid of 0 tells
        // wheel_remove that there is nothing to unlink.
        list = q->tlink;
        q->tlink = nullptr;
        q->timerid = 0;
        gdns_timer(p, q);
    }
}

void gdns_request_handler(gdns_data* p, const sockaddr* from, socklen_t fromlen, const uint8_t* data,
                          size_t size) {
    int server = server_index(p, from, fromlen);
    if (server < 0) {
        gdns_error("gdns: datagram from an unknown source dropped");
        return;
    }
    gdns_process_result(p, server, data, size);
}

int gdns_resolve(gdns_data* p, int h, const char* name, const in_addr* addr, int qtype, int qprocesstype,
                 gdns_ipv6_query_data* ipv6, void* user_data) {
    if (gdns_client_slot(p, h) < 0) {
        gdns_error("gdns: invalid client handle %d", h);
        return -5;
    }
    if (!name || !*name || strlen(name) >= 256)
        return -8;
    gdns_query* q = new_query(p, name, addr, qtype, qprocesstype, h);
    if (!q)
        return -2;
    q->user_data = user_data;
    // On success the query owns ipv6. On each failing return it stays with the caller, which is
    // why the field is cleared before q is freed below.
    q->ipv6 = ipv6;
    if (gdns_query* pending = find_pending(p, name, qtype, qprocesstype)) {
        // The newest joined request sits right behind the head and has the highest id. Steps of
        // 65536 leave the low 16 bits alone: 4660, then 70196, then 135732. The sum is done in 64
        // bits, and a request that would pass the int range is sent on its own instead.
        int64_t prev = pending->dlink ? pending->dlink->reqid : pending->reqid;
        if (prev + 65536 <= 2147483647) {
            q->reqid = (int)(prev + 65536);
            q->dlink = pending->dlink;
            pending->dlink = q;
            return q->reqid;
        }
    }
    // A name without a dot is asked under a search domain, so it is refused when none is
    // configured. Reverse look-ups, type 12, are exempt.
    if (q->ntype == 0 && qtype != 12) {
        if (p->max_domains == 0) {
            q->ipv6 = nullptr;
            gdns_free_query(q);
            return -5;
        }
        q->domainid = 0;
    }
    int rc = gdns_send_query(p, q);
    if (rc <= 0) {
        q->ipv6 = nullptr;
        gdns_free_query(q);
    }
    return rc;
}

// Returns a node inside list, not a copy, and its next still leads to the rest. Mode 1 prefers
// IPv6, other values from 0 up prefer IPv4, and the other class serves when the preferred one is
// missing.
rd_aaaa* gdns_get_best_result(rd_aaaa* list, int mode) {
    if (!list || !gdns_ipv6_switch() || mode < 0)
        return list;
    rd_aaaa* v4 = nullptr;
    rd_aaaa* v6 = nullptr;
    for (rd_aaaa* a = list; a; a = a->next) {
        if (!v4 && is_ipv4(*a))
            v4 = a;
        if (!v6 && is_ipv6(*a))
            v6 = a;
    }
    rd_aaaa* first = mode == 1 ? v6 : v4;
    rd_aaaa* second = mode == 1 ? v4 : v6;
    return first ? first : second ? second : list;
}

} // namespace kestova::dns
