// The bridge to the asynchronous resolver.
#include "conn/ConnResolverBridge.h"

#include "conn/ConnAddress.h"
#include "conn/ConnLib.h"
#include "conn/ConnResolve.h"
#include "conn/ConnSettings.h"
#include "kestova/conn_api.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <new>

namespace {
constinit std::atomic<const ConnAsyncResolver*> resolver{nullptr};

// One asynchronous query, freed when answered.
struct QueryContext {
    int handle;
    int port;
    int req;
    bool ipv6;
};
} // namespace

void ConnSetAsyncResolver(const ConnAsyncResolver* r) {
    resolver.store(r);
}
const ConnAsyncResolver* ConnGetAsyncResolver() {
    return resolver.load();
}

int ConnHostentToAddrInfo(const hostent* h, int port, CONN_ADDRINFO& out) {
    if (!h || !h->h_name || !h->h_addr_list || !h->h_addr_list[0]) {
        conn_printf("invalid host entry\n");
        return 1014;
    }
    if (std::strlen(h->h_name) >= sizeof out.fqdn.name) {
        conn_printf("too long host name\n");
        return 1014;
    }
    if (h->h_length > 4 || h->h_length < 0) {
        conn_printf("invalid address lenght %d, %d\n", h->h_length, 4);
        return 1014;
    }
    out = CONN_ADDRINFO{};
    std::strcpy(out.fqdn.name, h->h_name);
    out.fqdn.port = port;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa.sin_addr, h->h_addr_list[0], static_cast<size_t>(h->h_length));
    std::memcpy(&out.saddr, &sa, sizeof sa);
    out.sa_size = sizeof sa;
    return 0;
}

int ConnCAddrToAddrInfo(const CONN_ADDRESS* a, const char* name, int port, CONN_ADDRINFO& out) {
    if (!a || a->ca_family != CONN_ADDR_SOCKADDR)
        return 1014;
    if (name && std::strlen(name) >= sizeof out.fqdn.name) {
        conn_printf("too long host name\n");
        return 1014;
    }
    if (a->ca_size < 0 || a->ca_size > static_cast<int>(sizeof out.saddr)) {
        conn_printf("invalid address lenght %d\n", a->ca_size);
        return 1014;
    }
    out = CONN_ADDRINFO{};
    if (name)
        std::strcpy(out.fqdn.name, name);
    out.fqdn.port = port;
    std::memcpy(&out.saddr, &a->addr.saddr, static_cast<size_t>(a->ca_size));
    out.sa_size = a->ca_size;
    // The port sits at the same place in both socket address forms.
    uint16_t p = htons(static_cast<uint16_t>(port));
    std::memcpy(reinterpret_cast<char*>(&out.saddr) + 2, &p, sizeof p);
    return 0;
}

void conn_gdns_query_handler_2(int, void* user_data, int status, void* cache_data, time_t) {
    auto* ctx = static_cast<QueryContext*>(user_data);
    if (!ctx) {
        conn_printf("invalid dns notification, udata == 0\n");
        return;
    }
    CONN_ADDRINFO_EX ex{};
    ex.req = ctx->req;
    ex.result = 1007;
    if (status == 0 && cache_data) {
        CONN_ADDRINFO ai{};
        int rc = ctx->ipv6
                     ? ConnCAddrToAddrInfo(static_cast<CONN_ADDRESS*>(cache_data), nullptr, ctx->port, ai)
                     : ConnHostentToAddrInfo(static_cast<hostent*>(cache_data), ctx->port, ai);
        if (rc == 0) {
            ex.fqdn = ai.fqdn;
            ex.sa_size = ai.sa_size;
            ex.saddr = ai.saddr;
            ex.result = 0;
        } else {
            conn_printf("cannot convert address\n");
        }
    }
    // A connection closed meanwhile is not found: the answer is dropped.
    ConnIoCtl(ConnHandleOf(ctx->handle), 3020, &ex, static_cast<int>(sizeof ex));
    delete ctx;
}

int ConnLib::InitDNS() {
    const ConnAsyncResolver* r = resolver.load();
    if (gdns >= 0)
        return 0;
    if (!r || !r->open_2)
        return 1000;
    gdns = r->open_2(conn_gdns_query_handler_2, 0);
    return gdns < 0 ? 1000 : 0;
}

void ConnLib::CloseDNS() {
    const ConnAsyncResolver* r = resolver.load();
    if (gdns >= 0 && r && r->close)
        r->close(gdns);
    gdns = -1;
    if (r && r->cleanup)
        r->cleanup();
}

int ConnLib::GetAddrInfo(CONN_HANDLE* handle, const CONN_ADDRESS* addr, CONN_ADDRINFO& result, int sync,
                         int& req, ADDR_RESOLUTION_MODE mode) {
    CONN_CHECK_NULL(addr, "addr");
    const ConnAsyncResolver* r = resolver.load();
    if (sync || gdns < 0 || !conn_gdns_enabled || !r)
        return ConnGetAddressInfo(addr, 0, result, mode);
    int port = 0;
    int rc = ConnAddressGetPort(addr, &port);
    if (rc != 0)
        return rc;
    auto* ctx = new (std::nothrow) QueryContext{ConnHandleNumber(handle), port, 0, false};
    if (!ctx)
        return 1001;
    hostent* host = nullptr;
    CONN_ADDRESS* caddr = nullptr;
    time_t expiration = 0;
    in_addr ip{};
    if (addr->ca_family == CONN_ADDR_HOSTPORT) {
        const char* name = addr->addr.addr_ex.name;
        if (conn_ipv4_aton(name, &ip) && r->gethostbyaddr) {
            rc = r->gethostbyaddr(gdns, &ip, &host, &expiration, ctx);
        } else if (conn_is_ipv6_enable() && r->getaddrinfo) {
            ctx->ipv6 = true;
            rc = r->getaddrinfo(gdns, name, &caddr, &expiration, ctx, 0, mode);
        } else if (r->gethostbyname) {
            rc = r->gethostbyname(gdns, name, &host, &expiration, ctx);
        } else {
            rc = -7;
        }
    } else if (addr->ca_family == CONN_ADDR_SOCKADDR && addr->addr.saddr.sa_family == AF_INET &&
               r->gethostbyaddr) {
        sockaddr_in sa{};
        std::memcpy(&sa, &addr->addr.saddr, sizeof sa);
        rc = r->gethostbyaddr(gdns, &sa.sin_addr, &host, &expiration, ctx);
    } else {
        delete ctx;
        return 1014;
    }
    if (rc == 0) {
        bool v6 = ctx->ipv6;
        delete ctx;
        return v6 ? ConnCAddrToAddrInfo(caddr, addr->addr.addr_ex.name, port, result)
                  : ConnHostentToAddrInfo(host, port, result);
    }
    if (rc < 0) {
        delete ctx;
        return 1007;
    }
    ctx->req = rc;
    req = rc;
    return 2;
}
