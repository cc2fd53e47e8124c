// Record data of the resolver cache and its decoders.
#include "conn/dns/gdns_records.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "conn/dns/DnsReader.h"
#include "conn/dns/gdns_log.h"

namespace kestova::dns {

// Builds, copies, merges and frees the record data that the resolver works with. Decoders take one
// parsed resource record and return a single heap node or null, and callers link the nodes into
// chains through next. Host entries are packed with one block per list, while chain nodes own
// their texts one by one, so each kind must go back through its own free function. Objects with
// several allocations start zero-filled, which lets cleanup run on half-built ones. IPv4 addresses
// in dual-stack nodes may be plain or IPv4-mapped, and the class tests count both as IPv4.
bool gdns_ipv6_switch() {
    return conn_is_ipv6_enable() != 0;
}

namespace {

char* dup(const char* s) {
    return s ? strdup(s) : nullptr;
}

// A null-terminated array of texts followed by the texts, in one block.
char** pack_texts(const char* const* texts, int n) {
    // The extra pointer is the terminator. With 8-byte pointers, "ab" and "c" take 24 + 3 + 2 = 29
    // bytes, and a single free releases them together.
    size_t bytes = sizeof(char*) * ((size_t)n + 1);
    for (int i = 0; i < n; i++)
        bytes += strlen(texts[i]) + 1;
    char** out = static_cast<char**>(malloc(bytes));
    if (!out)
        return nullptr;
    char* at = reinterpret_cast<char*>(out + n + 1);
    for (int i = 0; i < n; i++) {
        size_t len = strlen(texts[i]) + 1;
        memcpy(at, texts[i], len);
        out[i] = at;
        at += len;
    }
    out[n] = nullptr;
    return out;
}

// With n of 0 this still gives a list holding just the terminator, so null means that the
// allocation failed.
char** pack_addrs(const in_addr* addrs, int n) {
    size_t bytes = sizeof(char*) * ((size_t)n + 1) + sizeof(in_addr) * (size_t)n;
    char** out = static_cast<char**>(malloc(bytes));
    if (!out)
        return nullptr;
    char* at = reinterpret_cast<char*>(out + n + 1);
    for (int i = 0; i < n; i++) {
        memcpy(at, &addrs[i], sizeof(in_addr));
        out[i] = at;
        at += sizeof(in_addr);
    }
    out[n] = nullptr;
    return out;
}

// A name field of a record: the expanded name must lie inside the record's
// data where it is not a pointer into the message before it.
bool expand_in_record(const gdns_response& r, const gdns_resource_record& rr, size_t at, char* out,
                      size_t outsize) {
    // Expansion starts from the record's offset in the whole message because compression pointers
    // count from the message start.
    size_t base = (size_t)(rr.data - r.msg);
    if (at >= rr.r_length)
        return false;
    // used is the space the name takes at this place, not the length of the expanded text, so it
    // can be checked against the record's end.
    int used = dns_expand(r.msg, r.size, base + at, out, outsize);
    return used >= 0 && at + (size_t)used <= rr.r_length;
}

// A character-string at `at` of the record: a length byte and that many bytes.
bool char_string(const gdns_resource_record& rr, size_t& at, char*& out) {
    if (at >= rr.r_length)
        return false;
    // A length byte of 3 at offset 4 needs bytes 5 to 7 and moves at to 8. An empty string leaves
    // out null, which is not a failure. On failure at keeps its value.
    size_t len = rr.data[at];
    if (at + 1 + len > rr.r_length)
        return false;
    out = nullptr;
    if (len > 0) {
        out = static_cast<char*>(malloc(len + 1));
        if (!out)
            return false;
        memcpy(out, rr.data + at + 1, len);
        out[len] = 0;
    }
    at += 1 + len;
    return true;
}

} // namespace

hostent* gdns_make_hostent(const char* name, const char* const* aliases, int naliases, const in_addr* addrs,
                           int naddrs) {
    // Zero-filled so that gdns_free_hostent can take it when one of the allocations below fails.
    hostent* h = static_cast<hostent*>(calloc(1, sizeof(hostent)));
    if (!h)
        return nullptr;
    h->h_name = dup(name ? name : "");
    h->h_addrtype = AF_INET;
    h->h_length = 4;
    // No aliases means a null h_aliases, not an empty list, so readers must test the pointer
    // before walking it.
    h->h_aliases = naliases > 0 ? pack_texts(aliases, naliases) : nullptr;
    h->h_addr_list = pack_addrs(addrs, naddrs);
    if (!h->h_name || !h->h_addr_list || (naliases > 0 && !h->h_aliases)) {
        gdns_free_hostent(h);
        return nullptr;
    }
    return h;
}

int gdns_hostent_naddrs(const hostent* h) {
    int n = 0;
    if (h && h->h_addr_list)
        while (h->h_addr_list[n])
            n++;
    return n;
}

hostent* gdns_copy_hostent(const hostent* h) {
    if (!h)
        return nullptr;
    int na = 0;
    if (h->h_aliases)
        while (h->h_aliases[na])
            na++;
    int nd = gdns_hostent_naddrs(h);
    // One spare element keeps the request above zero bytes, as malloc(0) may return null and look
    // like a failure.
    in_addr* addrs = static_cast<in_addr*>(malloc(sizeof(in_addr) * ((size_t)nd + 1)));
    if (!addrs)
        return nullptr;
    for (int i = 0; i < nd; i++)
        memcpy(&addrs[i], h->h_addr_list[i], sizeof(in_addr));
    hostent* c = gdns_make_hostent(h->h_name, h->h_aliases, na, addrs, nd);
    free(addrs);
    return c;
}

void gdns_free_hostent(hostent* h) {
    if (!h)
        return;
    // One free per list is enough because the pointers and what they point to share a block.
    free(h->h_name);
    free(h->h_aliases);
    free(h->h_addr_list);
    free(h);
}

void gdns_free_a(rd_a* l) {
    while (l) {
        rd_a* n = l->next;
        free(l);
        l = n;
    }
}

void gdns_free_aaaa(rd_aaaa* l) {
    while (l) {
        rd_aaaa* n = l->next;
        free(l);
        l = n;
    }
}

void gdns_free_srv(rd_srv* l) {
    while (l) {
        rd_srv* n = l->next;
        free(l->target);
        free(l);
        l = n;
    }
}

void gdns_free_naptr(rd_naptr* l) {
    while (l) {
        rd_naptr* n = l->next;
        free(l->flags);
        free(l->service);
        free(l->regexp);
        free(l->replacement);
        free(l);
        l = n;
    }
}

// Null stands for an empty source as well as for a failed allocation, where the nodes copied so
// far are freed. tail points at the link to fill next, which keeps the order and needs no special
// case for the first node.
rd_aaaa* gdns_copy_aaaa(const rd_aaaa* l) {
    rd_aaaa* head = nullptr;
    rd_aaaa** tail = &head;
    for (; l; l = l->next) {
        rd_aaaa* c = static_cast<rd_aaaa*>(malloc(sizeof(rd_aaaa)));
        if (!c) {
            gdns_free_aaaa(head);
            return nullptr;
        }
        *c = *l;
        // The struct copy also brought the source's link, which would tie the copy to the source's
        // chain.
        c->next = nullptr;
        *tail = c;
        tail = &c->next;
    }
    return head;
}

rd_srv* gdns_copy_srv(const rd_srv* l) {
    rd_srv* head = nullptr;
    rd_srv** tail = &head;
    for (; l; l = l->next) {
        rd_srv* c = static_cast<rd_srv*>(calloc(1, sizeof(rd_srv)));
        if (!c || (l->target && !(c->target = strdup(l->target)))) {
            // c is not in the chain yet, so it is freed apart; its target is still null here.
            free(c);
            gdns_free_srv(head);
            return nullptr;
        }
        c->priority = l->priority;
        c->weight = l->weight;
        c->port = l->port;
        *tail = c;
        tail = &c->next;
    }
    return head;
}

rd_naptr* gdns_copy_naptr(const rd_naptr* l) {
    rd_naptr* head = nullptr;
    rd_naptr** tail = &head;
    for (; l; l = l->next) {
        rd_naptr* c = static_cast<rd_naptr*>(calloc(1, sizeof(rd_naptr)));
        if (!c) {
            gdns_free_naptr(head);
            return nullptr;
        }
        *tail = c;
        tail = &c->next;
        c->order = l->order;
        c->preference = l->preference;
        // The node is already linked, so freeing head below also covers a node with just some of
        // its texts copied. A text that is null in the source stays null and is not a failure.
        c->flags = dup(l->flags);
        c->service = dup(l->service);
        c->regexp = dup(l->regexp);
        c->replacement = dup(l->replacement);
        if ((l->flags && !c->flags) || (l->service && !c->service) || (l->regexp && !c->regexp) ||
            (l->replacement && !c->replacement)) {
            gdns_free_naptr(head);
            return nullptr;
        }
    }
    return head;
}

rd_a* alloc_a(const gdns_resource_record& rr) {
    if (rr.r_length != 4)
        return nullptr;
    rd_a* a = static_cast<rd_a*>(calloc(1, sizeof(rd_a)));
    if (a)
        memcpy(&a->addr, rr.data, 4);
    return a;
}

namespace {

rd_aaaa* new_aaaa(const void* sa, int size, const char* fqdn) {
    rd_aaaa* r = static_cast<rd_aaaa*>(calloc(1, sizeof(rd_aaaa)));
    if (!r)
        return nullptr;
    r->addr.ca_family = CONN_ADDR_SOCKADDR;
    r->addr.ca_size = size;
    memcpy(&r->addr.addr.saddr, sa, (size_t)size);
    snprintf(r->fqdn.name, sizeof r->fqdn.name, "%s", fqdn ? fqdn : "");
    return r;
}

} // namespace

rd_aaaa* gdns_new_aaaa_v4(in_addr a, bool mapped, const char* fqdn) {
    if (mapped) {
        sockaddr_in6 s6{};
        s6.sin6_family = AF_INET6;
        s6.sin6_addr.s6_addr[10] = 0xFF;
        s6.sin6_addr.s6_addr[11] = 0xFF;
        memcpy(&s6.sin6_addr.s6_addr[12], &a, 4);
        return new_aaaa(&s6, sizeof s6, fqdn);
    }
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_addr = a;
    return new_aaaa(&s4, sizeof s4, fqdn);
}

rd_aaaa* gdns_new_aaaa_v6(const uint8_t* bytes16, const char* fqdn) {
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    memcpy(&s6.sin6_addr, bytes16, 16);
    return new_aaaa(&s6, sizeof s6, fqdn);
}

const sockaddr_in6* gdns_aaaa_in6(const rd_aaaa& a) {
    return a.addr.addr.saddr.sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a.addr.addr.saddr)
                                                   : nullptr;
}

rd_aaaa* alloc_aaaa(const gdns_resource_record& rr) {
    // An address of fewer than 16 bytes is taken zero-filled, as the record's
    // data is copied into the socket address.
    if (!gdns_ipv6_switch() || rr.r_length > 16)
        return nullptr;
    uint8_t bytes[16] = {};
    memcpy(bytes, rr.data, rr.r_length);
    return gdns_new_aaaa_v6(bytes, rr.name);
}

rd_srv* alloc_srv(const gdns_response& r, const gdns_resource_record& rr) {
    // Priority, weight and port take 6 bytes and the target starts at offset 6. Exactly 6 bytes
    // pass here but are refused by expand_in_record.
    if (rr.r_length < 6)
        return nullptr;
    char target[256];
    if (!expand_in_record(r, rr, 6, target, sizeof target)) {
        gdns_trace("gdns:alloc_srv: invalid response, targer string expand failed.");
        return nullptr;
    }
    rd_srv* s = static_cast<rd_srv*>(calloc(1, sizeof(rd_srv)));
    if (!s)
        return nullptr;
    s->priority = (uint16_t)(rr.data[0] << 8 | rr.data[1]);
    s->weight = (uint16_t)(rr.data[2] << 8 | rr.data[3]);
    // The fields are big-endian: bytes 0x13 0xC4 give 19 * 256 + 196 = 5060.
    s->port = (uint16_t)(rr.data[4] << 8 | rr.data[5]);
    s->target = strdup(target);
    if (!s->target) {
        free(s);
        return nullptr;
    }
    return s;
}

rd_naptr* alloc_naptr(const gdns_response& r, const gdns_resource_record& rr) {
    if (rr.r_length < 4)
        return nullptr;
    rd_naptr* n = static_cast<rd_naptr*>(calloc(1, sizeof(rd_naptr)));
    if (!n)
        return nullptr;
    n->order = (uint16_t)(rr.data[0] << 8 | rr.data[1]);
    n->preference = (uint16_t)(rr.data[2] << 8 | rr.data[3]);
    size_t at = 4;
    char repl[256];
    // at moves over each string: flags of 1 byte, a service of 7 and an empty regexp take it from
    // 4 to 6, 14 and 15, where the replacement begins.
    if (!char_string(rr, at, n->flags) || !char_string(rr, at, n->service) ||
        !char_string(rr, at, n->regexp)) {
        gdns_free_naptr(n);
        return nullptr;
    }
    if (!expand_in_record(r, rr, at, repl, sizeof repl) || !(n->replacement = strdup(repl))) {
        gdns_trace("gdns:alloc_naptr: invalid response, replacement string expand failed.");
        gdns_free_naptr(n);
        return nullptr;
    }
    return n;
}

bool is_ipv4(const rd_aaaa& a) {
    if (a.addr.addr.saddr.sa_family == AF_INET)
        return true;
    const sockaddr_in6* s6 = gdns_aaaa_in6(a);
    return s6 && IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr);
}

bool is_ipv6(const rd_aaaa& a) {
    const sockaddr_in6* s6 = gdns_aaaa_in6(a);
    return s6 && !IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr);
}

rd_aaaa* gdns_merge_addrinfo(rd_aaaa* list, const rd_aaaa* more) {
    if (!list)
        return gdns_copy_aaaa(more);
    bool has4 = false, has6 = false;
    rd_aaaa** tail = &list;
    for (rd_aaaa* a = list; a; a = a->next) {
        has4 = has4 || is_ipv4(*a);
        has6 = has6 || is_ipv6(*a);
        tail = &a->next;
    }
    for (; more; more = more->next) {
        // The flags describe the list as it was on entry and are not updated here: with an
        // IPv4-only list, two IPv6 records in more are both appended.
        if ((is_ipv4(*more) && has4) || (is_ipv6(*more) && has6))
            continue;
        rd_aaaa* c = static_cast<rd_aaaa*>(malloc(sizeof(rd_aaaa)));
        // Running out of memory ends the merge early; the list with what was appended so far is
        // still returned.
        if (!c)
            break;
        *c = *more;
        c->next = nullptr;
        *tail = c;
        tail = &c->next;
    }
    return list;
}

rd_aaaa* gdns_merge_addrinfo(rd_aaaa* list, const hostent* host) {
    int n = gdns_hostent_naddrs(host);
    for (int i = 0; i < n; i++) {
        in_addr a;
        memcpy(&a, host->h_addr_list[i], 4);
        rd_aaaa* one = gdns_new_aaaa_v4(a, false, host->h_name);
        if (!one)
            break;
        // The merge appends a copy, so one is freed here whether or not its address was taken.
        list = gdns_merge_addrinfo(list, one);
        gdns_free_aaaa(one);
    }
    return list;
}

} // namespace kestova::dns
