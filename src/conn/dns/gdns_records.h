// Record data of the resolver cache: host entries and the address, service
// and naming-authority chains, their copies, and the decoders that make them
// from received resource records.
#ifndef KESTOVA_CONN_DNS_GDNS_RECORDS_H
#define KESTOVA_CONN_DNS_GDNS_RECORDS_H

#include "conn/dns/gdns_message.h"
#include "kestova/gdns.h"

namespace kestova::dns {

// The connection library's IPv6 switch.
bool gdns_ipv6_switch();

// A host entry in one allocation per list; null on allocation failure.
hostent* gdns_make_hostent(const char* name, const char* const* aliases, int naliases, const in_addr* addrs,
                           int naddrs);
hostent* gdns_copy_hostent(const hostent* h);
void gdns_free_hostent(hostent* h);
int gdns_hostent_naddrs(const hostent* h);

void gdns_free_a(rd_a* l);
void gdns_free_aaaa(rd_aaaa* l);
void gdns_free_srv(rd_srv* l);
void gdns_free_naptr(rd_naptr* l);
rd_aaaa* gdns_copy_aaaa(const rd_aaaa* l);
rd_srv* gdns_copy_srv(const rd_srv* l);
rd_naptr* gdns_copy_naptr(const rd_naptr* l);

// Decoders of one resource record of `r`; null when the data does not decode.
rd_a* alloc_a(const gdns_resource_record& rr);
rd_aaaa* alloc_aaaa(const gdns_resource_record& rr);
rd_srv* alloc_srv(const gdns_response& r, const gdns_resource_record& rr);
rd_naptr* alloc_naptr(const gdns_response& r, const gdns_resource_record& rr);

// One address of a dual-stack list: IPv4 (size 16) or IPv6 (size 28), port 0.
rd_aaaa* gdns_new_aaaa_v4(in_addr a, bool mapped, const char* fqdn);
rd_aaaa* gdns_new_aaaa_v6(const uint8_t* bytes16, const char* fqdn);
// The IPv6 socket address of a record, or null for an IPv4 one.
const sockaddr_in6* gdns_aaaa_in6(const rd_aaaa& a);
bool is_ipv4(const rd_aaaa& a);
bool is_ipv6(const rd_aaaa& a);

// Appends copies of the records of `more` whose class (IPv4, IPv6) is not in
// `list` yet; gives the list.
rd_aaaa* gdns_merge_addrinfo(rd_aaaa* list, const rd_aaaa* more);
rd_aaaa* gdns_merge_addrinfo(rd_aaaa* list, const hostent* host);

} // namespace kestova::dns

#endif
