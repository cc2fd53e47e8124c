// Synchronous forward and reverse look-ups through the system resolver, the
// dual-stack choice and the slow-look-up line.
#include "conn/ConnResolve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "conn/ConnAddress.h"
#include "conn/ConnClock.h"
#include "conn/ConnSettings.h"

namespace {

// Turns host names, socket addresses and bare ports into a host name with port and a socket
// address, blocking in the system resolver. ConnAddressResolve chooses the route by address
// family. ConnGetAddressInfo builds on it, or stays numeric on request, and ConnResolveAddress
// yields the socket address alone. Forward queries end in ipv4_lookup or dual_stack_lookup, which
// time themselves and log through report_lookup. Those two address-level routes try numeric text
// first, so a target given by address needs no forward query.
constexpr int kSlowLookupMs = 100;

enum class FailLine { WithErrno, Plain };

// Reports a slow look-up whatever the trace flags, and a failed one.
void report_lookup(const char* name, ctime64_t start, ctime64_t end, bool ok, int err, FailLine form,
                   const char* file, int line) {
    char t1[32], t2[32];
    // The bound is inclusive: 100 ms is reported and 99 ms is not. A look-up that is both slow and
    // failed gets two lines.
    if (end - start >= kSlowLookupMs)
        conn_printf("._%s_DNS resolution took (%d ms). Name=%s\n", conn_trace_time(end, t1, sizeof t1),
                    (int)(end - start), name);
    if (ok)
        return;
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    // t1 held the end time for the slow line and is now refilled with the start.
    conn_trace_time(start, t1, sizeof t1);
    conn_trace_time(end, t2, sizeof t2);
    if (form == FailLine::WithErrno)
        conn_printf("._%s_%s_error: %s:%d cannot resolve name '%s', errno=%d\n", t1, t2, base, line, name,
                    err);
    else
        conn_printf("._%s_%s_error: %s:%d cannot resolve name '%s'\n", t1, t2, base, line, name);
}

// IPv4 forward look-up; the work buffer grows when a large answer needs it.
int ipv4_lookup(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr, FailLine form,
                int line) {
    // Taken before the loop, so the reported time includes the retries with a larger buffer.
    ctime64_t start = g_ctime64(nullptr);
    std::vector<char> work(2048);
    hostent he{}, *res = nullptr;
    int herr = 0, rc;
    // ERANGE means the answer did not fit. The buffer doubles from 2048 bytes up to 1 MB, nine
    // steps at most, after which ERANGE counts as a failed look-up. The pointers in the answer
    // lead into this buffer, so it must live until the results are copied out.
    while ((rc = gethostbyname_r(name, &he, work.data(), work.size(), &res, &herr)) == ERANGE &&
           work.size() < 1024 * 1024)
        work.resize(work.size() * 2);
    // The call can return 0 with a null result when the name is not found, so rc alone does not
    // prove success.
    bool ok = rc == 0 && res && res->h_addrtype == AF_INET && res->h_addr_list && res->h_addr_list[0];
    // The resolver's own code is preferred, with the return value as the fallback when it is 0.
    report_lookup(name, start, g_ctime64(nullptr), ok, ok ? 0 : (herr ? herr : rc), form, __FILE__, line);
    if (!ok)
        return CONN_ERR_RESOLVE;
    if (fqdn && ConnInitHostPortAddress(fqdn, res->h_name ? res->h_name : name, port) != 0)
        return CONN_ERR_ARG;
    if (saddr) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)port);
        // Takes the first address of the answer and ignores the others.
        memcpy(&sin.sin_addr, res->h_addr_list[0], sizeof sin.sin_addr);
        ConnInitSocketAddress(saddr, &sin, sizeof sin);
    }
    return 0;
}

bool is_link_local(const in6_addr& a) {
    // Tests the ten-bit prefix fe80::/10: a second byte of 0xbf still matches, 0xc0 does not.
    return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

int dual_stack_lookup(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr,
                      ADDR_RESOLUTION_MODE mode, FailLine form, int line) {
    // Any other mode is refused before a query is made.
    if (mode != RES_IPV4_V6 && mode != RES_IPV6_V4)
        return CONN_ERR_ARG;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // With these flags one AF_INET6 query returns both kinds, IPv4 addresses arriving in
    // IPv4-mapped form. The canonical name is requested only when the caller wants a name.
    hints.ai_flags = AI_V4MAPPED | AI_ALL | (fqdn ? AI_CANONNAME : 0);
    addrinfo* list = nullptr;
    ctime64_t start = g_ctime64(nullptr);
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    const sockaddr_in6 *mapped = nullptr, *v6 = nullptr;
    for (addrinfo* ai = rc == 0 ? list : nullptr; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6 || ai->ai_addrlen < sizeof(sockaddr_in6))
            continue;
        auto* s = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        // A link-local address needs an interface scope to be usable, and the result built below
        // carries just the address and port.
        if (is_link_local(s->sin6_addr))
            continue;
        // The first address of each kind is kept, so the resolver's own ordering holds within a
        // kind.
        if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
            if (!mapped)
                mapped = s;
        } else if (!v6) {
            v6 = s;
        }
    }
    // The mode is a preference, not a filter. If both kinds were found, RES_IPV4_V6 takes the
    // mapped one and RES_IPV6_V4 the native one; if just one kind was found, either mode takes it.
    const sockaddr_in6* pick = mode == RES_IPV4_V6 ? (mapped ? mapped : v6) : (v6 ? v6 : mapped);
    report_lookup(name, start, g_ctime64(nullptr), pick != nullptr, rc, form, __FILE__, line);
    int result = 0;
    // This can happen even when getaddrinfo succeeded, for instance if every address was
    // link-local.
    if (!pick) {
        result = CONN_ERR_RESOLVE;
    } else {
        if (saddr) {
            sockaddr_in6 s{};
            s.sin6_family = AF_INET6;
            s.sin6_port = htons((uint16_t)port);
            s.sin6_addr = pick->sin6_addr;
            ConnInitSocketAddress(saddr, &s, sizeof s);
        }
        // getaddrinfo puts the canonical name in the first entry of the list, which need not be
        // the picked one.
        if (fqdn)
            result = ConnInitHostPortAddress(fqdn, list->ai_canonname, port);
    }
    // Freed last, because pick and the canonical name point into the list.
    if (list)
        freeaddrinfo(list);
    return result;
}

// The numeric text of a socket address, for a record whose name cannot be
// looked up.
int numeric_name(const CONN_ADDRESS* sa, CONN_ADDRESS* fqdn) {
    char host[64];
    int port = 0;
    ConnAddressGetPort(sa, &port);
    const void* raw = &sa->addr.saddr;
    sockaddr_in6 s6;
    sockaddr_in s4;
    if (sa->addr.saddr.sa_family == AF_INET6) {
        // Copying into a typed local avoids reading the generic socket address through a pointer
        // of another type.
        memcpy(&s6, raw, sizeof s6);
        if (!inet_ntop(AF_INET6, &s6.sin6_addr, host, sizeof host))
            return CONN_ERR_RESOLVE;
    } else if (sa->addr.saddr.sa_family == AF_INET) {
        memcpy(&s4, raw, sizeof s4);
        if (!inet_ntop(AF_INET, &s4.sin_addr, host, sizeof host))
            return CONN_ERR_RESOLVE;
    } else {
        return CONN_ERR_ARG;
    }
    return ConnInitHostPortAddress(fqdn, host, port);
}

} // namespace

int conn_getaddrinfo(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr) {
    CONN_CHECK_NULL(name, "name");
    return ipv4_lookup(name, port, fqdn, saddr, FailLine::WithErrno, __LINE__);
}

int conn_ipv6_getaddrinfo(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr,
                          ADDR_RESOLUTION_MODE mode) {
    CONN_CHECK_NULL(name, "name");
    return dual_stack_lookup(name, port, fqdn, saddr, mode, FailLine::WithErrno, __LINE__);
}

int conn_getnameinfo(const void* sa, int size, CONN_ADDRESS* fqdn) {
    CONN_CHECK_NULL(sa, "sa");
    CONN_CHECK_NULL(fqdn, "fqdn");
    sockaddr_in sin;
    // Accepts IPv4 addresses alone; an address of another size is refused before the query.
    if (size < (int)sizeof sin || conn_get_sockaddr_size(sa) != (int)sizeof sin)
        return CONN_ERR_ARG;
    memcpy(&sin, sa, sizeof sin);
    std::vector<char> work(2048);
    hostent he{}, *res = nullptr;
    int herr = 0, rc;
    while ((rc = gethostbyaddr_r(&sin.sin_addr, sizeof sin.sin_addr, AF_INET, &he, work.data(), work.size(),
                                 &res, &herr)) == ERANGE &&
           work.size() < 1024 * 1024)
        work.resize(work.size() * 2);
    // The port is stored as 0, since a reverse look-up yields just a name. ConnAddressResolve
    // fills in the real one afterwards.
    if (rc != 0 || !res || !res->h_name || ConnInitHostPortAddress(fqdn, res->h_name, 0) != 0) {
        CONN_ERROR("cannot resolve ip address to the FQDN\n");
        return CONN_ERR_RESOLVE;
    }
    if (conn_trace_on(CONN_TRACE_INNER))
        conn_printf("address resolved to: %s\n", fqdn->addr.addr_ex.name);
    return 0;
}

int conn_ipv6_getnameinfo(const void* sa, int size, CONN_ADDRESS* fqdn) {
    CONN_CHECK_NULL(sa, "sa");
    CONN_CHECK_NULL(fqdn, "fqdn");
    int n = conn_get_sockaddr_size(sa);
    // A size of 0 is refused, and so is a caller's size smaller than the address itself needs.
    if (n == 0 || size < n)
        return CONN_ERR_ARG;
    char host[NI_MAXHOST];
    // With flags 0, getnameinfo gives the numeric text when no name is found, so a missing name is
    // not an error here.
    if (getnameinfo(static_cast<const sockaddr*>(sa), (socklen_t)n, host, sizeof host, nullptr, 0, 0) != 0 ||
        ConnInitHostPortAddress(fqdn, host, 0) != 0) {
        CONN_ERROR("cannot resolve ip address to the FQDN\n");
        return CONN_ERR_RESOLVE;
    }
    if (conn_trace_on(CONN_TRACE_INNER))
        conn_printf("address resolved to: %s\n", fqdn->addr.addr_ex.name);
    return 0;
}

int ConnAddressResolve(const CONN_ADDRESS* addr, int, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr,
                       ADDR_RESOLUTION_MODE mode) {
    CONN_CHECK_NULL(addr, "addr");
    // Both results are built in locals and copied out at the end. A failure therefore leaves the
    // caller's outputs untouched, and either output may be null.
    CONN_ADDRESS sa, name;
    switch (addr->ca_family) {
    case CONN_ADDR_HOSTPORT: {
        const char* host = addr->addr.addr_ex.name;
        int port = addr->addr.addr_ex.port;
        if (conn_numeric_sockaddr(host, port, &sa) == 0) {
            // A numeric target is its own name: a missing PTR record must not
            // fail a connection by address.
            ConnInitHostPortAddress(&name, host, port);
        } else {
            // The preference mode matters on the IPv6 route alone; the IPv4 route has no choice to
            // make.
            int rc = conn_is_ipv6_enable() ? conn_ipv6_getaddrinfo(host, port, &name, &sa, mode)
                                           : conn_getaddrinfo(host, port, &name, &sa);
            if (rc != 0)
                return rc;
        }
        break;
    }
    case CONN_ADDR_SOCKADDR: {
        ConnAddressCopy(addr, &sa);
        int n = conn_get_sockaddr_size(&addr->addr.saddr);
        int rc = conn_is_ipv6_enable() && addr->addr.saddr.sa_family == AF_INET6
                     ? conn_ipv6_getnameinfo(&addr->addr.saddr, n, &name)
                     : conn_getnameinfo(&addr->addr.saddr, n, &name);
        // A malformed address is returned as an argument error at once; the numeric fallback is
        // meant for a look-up that found no name.
        if (rc == CONN_ERR_ARG)
            return rc;
        // Without a PTR record the address stands for itself.
        if (rc != 0 && numeric_name(addr, &name) != 0)
            return CONN_ERR_RESOLVE;
        int port = 0;
        ConnAddressGetPort(addr, &port);
        // The look-up stored port 0 in the name, so the port of the socket address is put back. An
        // address with port 8080 gives a name with port 8080.
        name.addr.addr_ex.port = port;
        break;
    }
    // A bare port means this machine: the wildcard socket address paired with the host's own name.
    case CONN_ADDR_PORT: {
        conn_wildcard_sockaddr(addr->addr.addr_ex.port, &sa);
        char self[256];
        if (gethostname(self, sizeof self) != 0)
            return CONN_ERR_RESOLVE;
        // gethostname may leave a truncated name without its terminator.
        self[sizeof self - 1] = 0;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* list = nullptr;
        const char* canon = self;
        // Failure here is tolerated, and the plain host name is used instead of the canonical one.
        if (getaddrinfo(self, nullptr, &hints, &list) == 0 && list && list->ai_canonname)
            canon = list->ai_canonname;
        // Must come before freeaddrinfo, because canon may point into the list.
        int rc = ConnInitHostPortAddress(&name, canon, addr->addr.addr_ex.port);
        if (list)
            freeaddrinfo(list);
        if (rc != 0)
            return rc;
        break;
    }
    default:
        return CONN_ERR_ARG;
    }
    if (saddr)
        *saddr = sa;
    if (fqdn)
        *fqdn = name;
    return 0;
}

int ConnGetAddressInfo(const CONN_ADDRESS* addr, int flags, CONN_ADDRINFO& result,
                       ADDR_RESOLUTION_MODE mode) {
    CONN_CHECK_NULL(addr, "addr");
    CONN_ADDRESS sa;
    // Numeric mode makes no resolver query, so a host name that is not an address in text form
    // fails, as does a bare port.
    if (flags & CONN_RESOLVE_NUMERIC) {
        if (addr->ca_family == CONN_ADDR_HOSTPORT) {
            if (conn_numeric_sockaddr(addr->addr.addr_ex.name, addr->addr.addr_ex.port, &sa) != 0)
                return CONN_ERR_RESOLVE;
            result.fqdn = addr->addr.addr_ex;
        } else if (addr->ca_family == CONN_ADDR_SOCKADDR && conn_get_sockaddr_size(&addr->addr.saddr) != 0) {
            ConnAddressCopy(addr, &sa);
        } else {
            return CONN_ERR_RESOLVE;
        }
    } else {
        CONN_ADDRESS name;
        int rc = ConnAddressResolve(addr, flags, &name, &sa, mode);
        if (rc != 0)
            return rc;
        result.fqdn = name.addr.addr_ex;
    }
    // Reached on success alone; the error returns above leave the result as it was.
    result.sa_size = sa.ca_size;
    memcpy(&result.saddr, &sa.addr.saddr, sizeof result.saddr);
    return 0;
}

int ConnResolveAddress(CONN_INSTANCE*, CONN_HANDLE*, const CONN_ADDRESS& addr, CONN_ADDRESS& result,
                       ADDR_RESOLUTION_MODE mode) {
    switch (addr.ca_family) {
    case CONN_ADDR_HOSTPORT: {
        const char* host = addr.addr.addr_ex.name;
        int port = addr.addr.addr_ex.port;
        if (conn_numeric_sockaddr(host, port, &result) == 0)
            return 0;
        // The null name output also spares the query for a canonical name.
        return conn_is_ipv6_enable()
                   ? dual_stack_lookup(host, port, nullptr, &result, mode, FailLine::Plain, __LINE__)
                   : ipv4_lookup(host, port, nullptr, &result, FailLine::Plain, __LINE__);
    }
    case CONN_ADDR_SOCKADDR:
        return ConnAddressCopy(&addr, &result);
    // A bare port is refused here, whereas ConnAddressResolve accepts it.
    default:
        return CONN_ERR_ARG;
    }
}

int CompleteQueryAddress(_CONN_ADDRESS_QUERY* query) {
    CONN_CHECK_NULL(query, "query");
    // Released with free, so the query must come from malloc or its relatives and must not be used
    // afterwards.
    free(query);
    return 0;
}

int ConnCleanupResolver(void) {
    // The look-ups above free their lists and buffers before returning, so there is nothing to
    // release.
    return 0;
}
