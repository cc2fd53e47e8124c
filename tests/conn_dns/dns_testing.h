// Helpers of the resolver tests: a DNS message builder of the tests' own (so
// a fault in the resolver's codec is not mirrored here) and a settable clock.
#ifndef KESTOVA_TESTS_CONN_DNS_DNS_TESTING_H
#define KESTOVA_TESTS_CONN_DNS_DNS_TESTING_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "conn/dns/DnsClock.h"

namespace dnstest {

using Bytes = std::vector<uint8_t>;

// Turns plain descriptions of DNS answers into packet bytes, reads the question back out of a
// query, and replaces the resolver's clock. The put functions append in network byte order, so the
// order of calls is the layout of the packet. The record helpers encode their type's data into a
// Record, an Answer collects records by section, and build writes the whole message. ClockScope
// installs a FakeClock that moves only when told to.
inline void put16(Bytes& b, unsigned v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
// A dotted name in labels, uncompressed.
inline void put_name(Bytes& b, const std::string& name) {
    // "a.test" becomes 1, 'a', 4, "test", 0. An empty name gives just the closing 0, which is the
    // root.
    size_t at = 0;
    while (at < name.size()) {
        size_t dot = name.find('.', at);
        // The last label has no dot after it and ends with the string; the position then passes
        // the end and stops the loop.
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back((uint8_t)(dot - at));
        b.insert(b.end(), name.begin() + (long)at, name.begin() + (long)dot);
        at = dot + 1;
    }
    b.push_back(0);
}
inline Bytes name_bytes(const std::string& name) {
    Bytes b;
    put_name(b, name);
    return b;
}

// The data is already in wire form, and build takes its length from the vector. The class comes
// last with a default of 1 (IN), so the helpers can leave it out of their initialisers.
struct Record {
    std::string name;
    uint16_t type;
    uint32_t ttl;
    Bytes data;
    uint16_t cls = 1;
};

inline Record a_record(const std::string& name, uint8_t a, uint8_t b, uint8_t c, uint8_t d,
                       uint32_t ttl = 300) {
    return {name, 1, ttl, {a, b, c, d}};
}
inline Record aaaa_record(const std::string& name, uint8_t last, uint32_t ttl = 300) {
    Bytes d(16, 0);
    d[0] = 0xfd;
    d[15] = last;
    return {name, 28, ttl, d};
}
inline Record cname_record(const std::string& name, const std::string& target, uint32_t ttl = 300) {
    return {name, 5, ttl, name_bytes(target)};
}
inline Record srv_record(const std::string& name, uint16_t prio, uint16_t weight, uint16_t port,
                         const std::string& target, uint32_t ttl = 300) {
    Bytes d;
    put16(d, prio);
    put16(d, weight);
    put16(d, port);
    put_name(d, target);
    return {name, 33, ttl, d};
}
inline Record naptr_record(const std::string& name, uint16_t order, uint16_t pref, const std::string& flags,
                           const std::string& service, const std::string& regexp, const std::string& repl,
                           uint32_t ttl = 300) {
    Bytes d;
    put16(d, order);
    put16(d, pref);
    // Each string is a length byte and its characters, an empty one a single 0. The order flags,
    // service, regexp is fixed by the record format.
    for (const std::string* s : {&flags, &service, &regexp}) {
        d.push_back((uint8_t)s->size());
        d.insert(d.end(), s->begin(), s->end());
    }
    put_name(d, repl);
    return {name, 35, ttl, d};
}
inline Record ptr_record(const std::string& name, const std::string& target, uint32_t ttl = 300) {
    return {name, 12, ttl, name_bytes(target)};
}

struct Answer {
    uint16_t id = 0;
    uint16_t flags = 0x8180; // response, recursion desired and available
    std::string qname;
    uint16_t qtype = 1;
    uint16_t qclass = 1;
    std::vector<Record> answers, authority, additional;
};

inline Bytes build(const Answer& a) {
    Bytes b;
    put16(b, a.id);
    put16(b, a.flags);
    // One question is always written, even when the name is empty. The other counts come from the
    // vectors, so they match the records that follow.
    put16(b, 1);
    put16(b, (unsigned)a.answers.size());
    put16(b, (unsigned)a.authority.size());
    put16(b, (unsigned)a.additional.size());
    put_name(b, a.qname);
    put16(b, a.qtype);
    put16(b, a.qclass);
    // Nothing in the packet marks where a section begins; a reader relies on the counts, so this
    // order has to match theirs.
    for (const auto* list : {&a.answers, &a.authority, &a.additional})
        for (const Record& r : *list) {
            put_name(b, r.name);
            put16(b, r.type);
            put16(b, r.cls);
            put32(b, r.ttl);
            put16(b, (unsigned)r.data.size());
            b.insert(b.end(), r.data.begin(), r.data.end());
        }
    return b;
}

// The question of a query packet as the tests read it.
struct Question {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::string name;
    uint16_t type = 0;
    bool ok = false;
};

inline Question read_question(const uint8_t* p, size_t n) {
    Question q;
    // The shortest possible question: 12 bytes of header, 1 for an empty name, 2 for the type and
    // 2 for the class.
    if (n < 17)
        return q;
    q.id = (uint16_t)(p[0] << 8 | p[1]);
    q.flags = (uint16_t)(p[2] << 8 | p[3]);
    size_t at = 12;
    while (at < n && p[at]) {
        size_t len = p[at];
        // A label running past the packet ends the reading with ok still false, though the id, the
        // flags and part of the name may be filled in. Callers must check ok first.
        if (at + 1 + len > n)
            return q;
        if (!q.name.empty())
            q.name += '.';
        q.name.append(reinterpret_cast<const char*>(p + at + 1), len);
        at += 1 + len;
    }
    // The position is now at the closing zero, which must be followed by type and class, 5 bytes
    // in all. A name that reached the end without its zero fails here as well.
    if (at + 5 > n)
        return q;
    q.type = (uint16_t)(p[at + 1] << 8 | p[at + 2]);
    q.ok = true;
    return q;
}

// Both readings come from ms, so they cannot drift apart: the initial 5000000 reads as 1700005000
// seconds. Parts of a second are dropped, so advancing by 999 from there leaves now_seconds
// unchanged.
class FakeClock final : public kestova::dns::DnsClock {
public:
    int64_t now_ms() override { return ms; }
    time_t now_seconds() override { return (time_t)(1700000000 + ms / 1000); }
    void advance(int64_t d) { ms += d; }
    int64_t ms = 5000000;
};

// Installs a fake clock for the scope.
class ClockScope {
public:
    ClockScope() { kestova::dns::dns_set_clock(&clock); }
    // Runs before the clock member is destroyed, so the resolver is not left with a dangling
    // pointer. It sets null rather than the previous clock, so scopes should not be nested.
    ~ClockScope() { kestova::dns::dns_set_clock(nullptr); }
    FakeClock clock;
};

} // namespace dnstest

#endif
