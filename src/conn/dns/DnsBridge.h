// What an asynchronous connect of the library instance asks of the resolver:
// starting the look-up of a connection's remote address, and turning an
// answer (from the cache at once, or in a handler later) into the address
// record the connection continues with.
#ifndef KESTOVA_CONN_DNS_DNSBRIDGE_H
#define KESTOVA_CONN_DNS_DNSBRIDGE_H

#include "kestova/conn.h"
#include "kestova/gdns.h"

namespace kestova::dns {

// Made per asynchronous query and freed once it is answered.
struct DnsQueryContext {
    CONN_HANDLE* handle = nullptr;
    int port = 0;
    int req = 0;
    bool ipv6 = false;   // asked for a dual-stack answer
    char name[256] = {}; // the host asked, the answer's name when it carries none
};

// A host entry's name and first address with `port`; 0 or 1014.
int gdns_hostent2addrinfo(const hostent* h, int port, CONN_ADDRINFO& out);
// A dual-stack answer's address and name with `port`; 0 or 1014.
int gdns_caddr2addrinfo(const CONN_ADDRESS* a, const char* name, int port, CONN_ADDRINFO& out);

// Starts the look-up of `addr` for the resolver client `client` (opened with
// gdns_open_2) with `ctx` as its user data: a numeric IPv4 host or an IPv4
// socket address asks for its name, any other host name for its addresses
// (dual-stack with the IPv6 switch on). 0 with `result` filled from the
// cache, 2 (pending) with the request id in `req` and in ctx, 1007 when the
// resolver failed, 1014 for an address that cannot be looked up. The caller
// frees ctx unless 2 came back.
int gdns_bridge_lookup(int client, const CONN_ADDRESS* addr, DnsQueryContext* ctx, CONN_ADDRINFO& result,
                       int& req, ADDR_RESOLUTION_MODE mode);

// The answer of a pending look-up as the connection receives it (control
// 3020): result 0 with the address, or 1007. False for a missing context
// ("invalid dns notification, udata == 0\n").
bool gdns_bridge_answer(const DnsQueryContext* ctx, int status, void* data, CONN_ADDRINFO_EX& out);

} // namespace kestova::dns

#endif
