// Starting a connection's look-up on the resolver and converting its answers.
#include "conn/dns/DnsBridge.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "conn/dns/gdns_records.h"

namespace kestova::dns {

namespace {

// Translates between the connection library's addresses and the resolver's. gdns_bridge_lookup
// picks a reverse, dual-stack or plain query from the form of the address, and numeric_ipv4
// decides whether a host string is really an IPv4 address. A cached answer is converted at once. A
// pending one leaves port, request id, address kind and, for dual-stack, the name in the
// DnsQueryContext, from which gdns_bridge_answer later rebuilds the same kind of record. Both
// paths share the two addrinfo converters.
bool numeric_ipv4(const char* text, in_addr& a) {
    return inet_pton(AF_INET, text, &a) == 1;
}

} // namespace

int gdns_hostent2addrinfo(const hostent* h, int port, CONN_ADDRINFO& out) {
    // A null first element marks an empty address list, so it is refused before it is
    // dereferenced.
    if (!h || !h->h_name || !h->h_addr_list || !h->h_addr_list[0]) {
        conn_printf("invalid host entry\n");
        return CONN_ERR_ARG;
    }
    size_t len = strlen(h->h_name);
    // A name exactly as long as the field is refused too, because the copy below includes the
    // terminating NUL.
    if (len >= sizeof out.fqdn.name) {
        conn_printf("too long host name\n");
        return CONN_ERR_ARG;
    }
    // The length becomes the memcpy size into the four-byte sin_addr, so anything longer would
    // write past it.
    if (h->h_length > 4) {
        conn_printf("invalid address lenght %d, %d\n", h->h_length, 4);
        return CONN_ERR_ARG;
    }
    // Cleared only after the checks have passed, so a refused entry leaves the caller's record
    // untouched.
    memset(&out, 0, sizeof out);
    memcpy(out.fqdn.name, h->h_name, len + 1);
    out.fqdn.port = port;
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    // fqdn.port stays in host order while the socket address needs network order: port 5060 is
    // 0x13C4 and is stored as bytes 13 C4.
    s4.sin_port = htons((uint16_t)port);
    memcpy(&s4.sin_addr, h->h_addr_list[0], (size_t)h->h_length);
    memcpy(&out.saddr, &s4, sizeof s4);
    out.sa_size = sizeof s4;
    return 0;
}

int gdns_caddr2addrinfo(const CONN_ADDRESS* a, const char* name, int port, CONN_ADDRINFO& out) {
    if (!a || !name)
        return CONN_ERR_ARG;
    size_t len = strlen(name);
    if (len >= sizeof out.fqdn.name) {
        conn_printf("too long host name\n");
        return CONN_ERR_ARG;
    }
    // ca_size drives the copy below, so it must be positive and fit the destination.
    if (a->ca_size <= 0 || a->ca_size > (int)sizeof out.saddr) {
        conn_printf("invalid address lenght %d\n", a->ca_size);
        return CONN_ERR_ARG;
    }
    memset(&out, 0, sizeof out);
    memcpy(out.fqdn.name, name, len + 1);
    out.fqdn.port = port;
    memcpy(&out.saddr, &a->addr.saddr, (size_t)a->ca_size);
    out.sa_size = a->ca_size;
    // The copied address brings its own port bytes; they are overwritten with the requested port
    // at the offset its family uses.
    uint16_t nport = htons((uint16_t)port);
    if (out.saddr.sa_family == AF_INET)
        memcpy(reinterpret_cast<char*>(&out.saddr) + offsetof(sockaddr_in, sin_port), &nport, 2);
    else if (out.saddr.sa_family == AF_INET6)
        memcpy(reinterpret_cast<char*>(&out.saddr) + offsetof(sockaddr_in6, sin6_port), &nport, 2);
    return 0;
}

int gdns_bridge_lookup(int client, const CONN_ADDRESS* addr, DnsQueryContext* ctx, CONN_ADDRINFO& result,
                       int& req, ADDR_RESOLUTION_MODE mode) {
    if (!addr || !ctx)
        return CONN_ERR_ARG;
    int port = 0;
    int rc = ConnAddressGetPort(addr, &port);
    if (rc != 0)
        return rc;
    // Stored before the query starts, because the later answer carries no port and
    // gdns_bridge_answer takes it from here.
    ctx->port = port;
    in_addr a{};
    time_t exp = 0;
    hostent* host = nullptr;
    int answer;
    if (addr->ca_family == CONN_ADDR_HOSTPORT) {
        const char* name = addr->addr.addr_ex.name;
        if (numeric_ipv4(name, a)) {
            answer = gdns_gethostbyaddr(client, &a, &host, &exp, ctx);
        } else if (gdns_ipv6_switch()) {
            // The flag tells gdns_bridge_answer to read the data as rd_aaaa instead of hostent, so
            // it must match the call made here.
            ctx->ipv6 = true;
            snprintf(ctx->name, sizeof ctx->name, "%s", name);
            CONN_ADDRESS* found = nullptr;
            answer = gdns_getaddrinfo(client, name, &found, &exp, ctx, 0, (int)mode);
            if (answer == 0)
                return gdns_caddr2addrinfo(found, name, port, result);
        } else {
            answer = gdns_gethostbyname(client, name, &host, &exp, ctx);
        }
    } else if (addr->ca_family == CONN_ADDR_SOCKADDR && addr->addr.saddr.sa_family == AF_INET) {
        sockaddr_in s4;
        memcpy(&s4, &addr->addr.saddr, sizeof s4);
        answer = gdns_gethostbyaddr(client, &s4.sin_addr, &host, &exp, ctx);
    } else {
        return CONN_ERR_ARG;
    }
    if (answer == 0)
        return gdns_hostent2addrinfo(host, port, result);
    // Positive answers are request ids, so zero and negative have to be sorted out first; all
    // negative codes become one error.
    if (answer < 0)
        return CONN_ERR_RESOLVE;
    req = ctx->req = answer;
    return CONN_PENDING;
}

bool gdns_bridge_answer(const DnsQueryContext* ctx, int status, void* data, CONN_ADDRINFO_EX& out) {
    if (!ctx) {
        conn_printf("invalid dns notification, udata == 0\n");
        return false;
    }
    memset(&out, 0, sizeof out);
    out.req = ctx->req;
    // Starts out as a failure, so each early return below reports an unresolved address under the
    // right request id.
    out.result = CONN_ERR_RESOLVE;
    if (status != 0 || !data)
        return true;
    CONN_ADDRINFO info;
    int rc;
    if (ctx->ipv6) {
        // Only the first record of the list is used.
        const rd_aaaa* first = static_cast<const rd_aaaa*>(data);
        rc = gdns_caddr2addrinfo(&first->addr, first->fqdn.name[0] ? first->fqdn.name : ctx->name, ctx->port,
                                 info);
    } else {
        rc = gdns_hostent2addrinfo(static_cast<const hostent*>(data), ctx->port, info);
    }
    // Still returns true: the connection must hear about the failure, and result already holds it.
    if (rc != 0) {
        conn_printf("cannot convert address\n");
        return true;
    }
    out.fqdn = info.fqdn;
    out.sa_size = info.sa_size;
    out.saddr = info.saddr;
    out.result = 0;
    return true;
}

} // namespace kestova::dns
