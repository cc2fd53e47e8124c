// The bridge to the asynchronous resolver.
#include "conn/ConnResolverBridge.h"

#include "conn/ConnAddress.h"
#include "conn/ConnLib.h"
#include "conn/ConnResolve.h"
#include "conn/ConnSettings.h"
#include "conn/dns/DnsBridge.h"
#include "conn/dns/gdns_data.h"
#include "kestova/conn_api.h"
#include "kestova/gdns.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
constinit std::atomic<const ConnAsyncResolver*> resolver{nullptr};
} // namespace

using kestova::dns::DnsQueryContext;

void ConnSetAsyncResolver(const ConnAsyncResolver* r) {
    resolver.store(r);
}
const ConnAsyncResolver* ConnGetAsyncResolver() {
    return resolver.load();
}

// The resolver hands a host entry for name and address look-ups and the first
// record of its dual-stack list (rd_aaaa) for dual-stack ones; the resolver's
// own converter reads both.
void conn_gdns_query_handler_2(int, void* user_data, int status, void* cache_data, time_t) {
    auto* ctx = static_cast<DnsQueryContext*>(user_data);
    CONN_ADDRINFO_EX ex{};
    if (!kestova::dns::gdns_bridge_answer(ctx, status, cache_data, ex))
        return;
    // A connection closed meanwhile is not found: the answer is dropped.
    ConnIoCtl(ctx->handle, 3020, &ex, static_cast<int>(sizeof ex));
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
    auto* ctx = new (std::nothrow) DnsQueryContext;
    if (!ctx)
        return 1001;
    ctx->handle = handle;
    ctx->port = port;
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
            std::snprintf(ctx->name, sizeof ctx->name, "%s", name);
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
        return v6 ? kestova::dns::gdns_caddr2addrinfo(caddr, addr->addr.addr_ex.name, port, result)
                  : kestova::dns::gdns_hostent2addrinfo(host, port, result);
    }
    if (rc < 0) {
        delete ctx;
        return 1007;
    }
    ctx->req = rc;
    req = rc;
    return 2;
}

namespace {
const ConnAsyncResolver kResolver = {gdns_open_2,        gdns_close,       gdns_cleanup,
                                     gdns_gethostbyname, gdns_getaddrinfo, gdns_gethostbyaddr};
} // namespace

const ConnAsyncResolver* ConnDefaultAsyncResolver() {
    return &kResolver;
}

void ConnPumpAsyncResolver() {
    // Only the library's own resolver has a pump to run; a replacement is
    // driven by whoever installed it.
    if (resolver.load() == &kResolver)
        kestova::dns::gdns_pump_run(0);
}
