// DNS messages: the query packet the resolver sends and the parsed form of a
// received datagram.
#ifndef KESTOVA_CONN_DNS_GDNS_MESSAGE_H
#define KESTOVA_CONN_DNS_GDNS_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kestova::dns {

constexpr int kQueryMax = 512;

struct gdns_query_record {
    char q_name[256];
    uint16_t q_type;
    uint16_t q_class;
};

struct gdns_resource_record {
    char name[256];
    uint16_t r_type;
    uint16_t r_class;
    uint32_t r_ttl;
    uint16_t r_length;
    const uint8_t* data; // into the datagram
};

// A parsed datagram; its records point into `msg`, which the caller keeps.
struct gdns_response {
    const uint8_t* msg = nullptr;
    size_t size = 0;
    uint16_t id = 0;
    uint16_t status = 0;
    uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
    gdns_query_record query{};
    std::vector<gdns_resource_record> answer, ns, addition;
};

constexpr int kParseRefused = -996;

// 0, or -996 for a datagram shorter than a header or without a question, or
// -1 for any other malformed part.
int gdns_parse(const uint8_t* msg, size_t size, gdns_response& r);
void gdns_print_response(const gdns_response& r);

// Writes the query packet; its length, or -8 for a name that has no wire form.
int gdns_make_query(uint16_t id, const char* name, int qtype, uint8_t* out, size_t room);

} // namespace kestova::dns

#endif
