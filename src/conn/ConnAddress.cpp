// Address records in their four kinds: initialisers, copies, text forms,
// queries, numeric conversion to socket addresses and the socket helpers.
#include "conn/ConnAddress.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/ConnSettings.h"

namespace {

// Size of the whole address part of a record. The null pointer is not followed, because sizeof
// does not evaluate its operand. It bounds raw copies in ConnInitAddress and picks the copy method
// in ConnAddressCopy.
constexpr int kSockAddrUnion = (int)sizeof(((CONN_ADDRESS*)nullptr)->addr);

// The socket address of a record, copied out so that no type punning is needed.
bool as_in(const CONN_ADDRESS* a, sockaddr_in& sin) {
    // On a mismatch sin stays unwritten, so callers may read it only after a true result. Neither
    // ca_family nor ca_size is looked at here; callers test the record's kind first.
    if (a->addr.saddr.sa_family != AF_INET)
        return false;
    memcpy(&sin, &a->addr.saddr, sizeof sin);
    return true;
}

bool as_in6(const CONN_ADDRESS* a, sockaddr_in6& sin6) {
    if (a->addr.saddr.sa_family != AF_INET6)
        return false;
    memcpy(&sin6, &a->addr.saddr, sizeof sin6);
    return true;
}

void set_sockaddr(CONN_ADDRESS* out, const void* sa, int size) {
    // Clearing the whole record first leaves zeros behind a short address. The callers pass sizeof
    // of the structure, 16 for IPv4 and 28 for IPv6, the exact values the text forms later compare
    // ca_size with.
    memset(out, 0, sizeof *out);
    out->ca_family = CONN_ADDR_SOCKADDR;
    out->ca_size = size;
    memcpy(&out->addr.saddr, sa, (size_t)size);
}

} // namespace

bool conn_ipv4_aton(const char* text, in_addr* out) {
    // Stands in when out is null, so the function also works as a plain test, as conn_ipv6_aton
    // uses it.
    in_addr tmp;
    return text && inet_pton(AF_INET, text, out ? out : &tmp) == 1;
}

// Returns 1 for success and 0 for failure, unlike the error codes used elsewhere, where 0 is
// success.
int conn_ipv6_aton(const char* text, in6_addr* out) {
    if (!text || !out)
        return 0;
    char buf[64];
    if (conn_ipv4_aton(text, nullptr)) {
        snprintf(buf, sizeof buf, "::ffff:%s", text);
        text = buf;
    } else {
        size_t n = strlen(text);
        // Strips one pair of brackets: "[::1]" has length 5, so 3 characters are copied. The lower
        // bound keeps n - 2 from wrapping round, and the upper one limits the copy to 47
        // characters plus the terminator.
        if (n <= 49 && n >= 2 && text[0] == '[' && text[n - 1] == ']') {
            memcpy(buf, text + 1, n - 2);
            buf[n - 2] = 0;
            text = buf;
        }
    }
    return inet_pton(AF_INET6, text, out) == 1;
}

int conn_ipv6_ntop(const sockaddr_in6* sa, char* buf, int size) {
    if (!buf || size <= 0)
        return CONN_ERR_ARG;
    char host[INET6_ADDRSTRLEN];
    if (!sa || !inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host)) {
        // Even a failing call leaves readable text in the buffer, which matters to
        // ConnSockAddrToStringDebug because it ignores the result code.
        snprintf(buf, (size_t)size, "%s", "invalid");
        return CONN_ERR_ARG;
    }
    snprintf(buf, (size_t)size, "[%s]:%u", host, (unsigned)ntohs(sa->sin6_port));
    return 0;
}

// Fills out with the "any interface" address of the family the IPv6 switch selects. Port 0 leaves
// the choice of port to the system at bind time.
void conn_wildcard_sockaddr(int port, CONN_ADDRESS* out) {
    if (conn_is_ipv6_enable()) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_addr = in6addr_any;
        s.sin6_port = htons((uint16_t)port);
        set_sockaddr(out, &s, sizeof s);
    } else {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_ANY);
        s.sin_port = htons((uint16_t)port);
        set_sockaddr(out, &s, sizeof s);
    }
}

int conn_numeric_sockaddr(const char* host, int port, CONN_ADDRESS* out) {
    if (conn_is_ipv6_enable()) {
        sockaddr_in6 s{};
        if (!conn_ipv6_aton(host, &s.sin6_addr))
            return CONN_ERR_RESOLVE;
        s.sin6_family = AF_INET6;
        s.sin6_port = htons((uint16_t)port);
        set_sockaddr(out, &s, sizeof s);
    } else {
        sockaddr_in s{};
        if (!conn_ipv4_aton(host, &s.sin_addr))
            return CONN_ERR_RESOLVE;
        s.sin_family = AF_INET;
        s.sin_port = htons((uint16_t)port);
        set_sockaddr(out, &s, sizeof s);
    }
    return 0;
}

// ---- Initialisers -------------------------------------------------------------

int ConnInitAddress(CONN_ADDRESS* a, int family, int size, const char* arg1, int arg2) {
    CONN_CHECK_NULL(a, "conn_addr");
    // Clearing comes before the checks, and kind and size are set last, so a call refused further
    // down leaves an all-zero record rather than a half-filled one.
    memset(a, 0, sizeof *a);
    switch (family) {
    case CONN_ADDR_SOCKADDR:
        CONN_CHECK_NULL(arg1, "arg1");
        // Only the bounds of the union are enforced here; ConnInitSocketAddress is the entry that
        // matches the size to the address family.
        if (size < 1 || size > kSockAddrUnion)
            return CONN_ERR_ARG;
        memcpy(&a->addr, arg1, (size_t)size);
        break;
    case CONN_ADDR_PATH:
        CONN_CHECK_NULL(arg1, "arg1");
        // Refusing a length equal to the array size keeps room for the terminator that strcpy
        // writes.
        if (strlen(arg1) >= sizeof a->addr.addr_ex.name)
            return CONN_ERR_ARG;
        strcpy(a->addr.addr_ex.name, arg1);
        break;
    case CONN_ADDR_PORT:
        if (arg2 < 0 || arg2 > 65535)
            return CONN_ERR_ARG;
        a->addr.addr_ex.port = arg2;
        break;
    case CONN_ADDR_HOSTPORT:
        CONN_CHECK_NULL(arg1, "arg1");
        // Host and port are both checked before either is stored, so a bad port does not leave a
        // name behind.
        if (strlen(arg1) >= sizeof a->addr.addr_ex.name || arg2 < 0 || arg2 > 65535)
            return CONN_ERR_ARG;
        strcpy(a->addr.addr_ex.name, arg1);
        a->addr.addr_ex.port = arg2;
        break;
    default:
        return CONN_ERR_ARG;
    }
    a->ca_size = size;
    a->ca_family = family;
    return 0;
}

int ConnInitPortAddress(CONN_ADDRESS* a, int port) {
    return ConnInitAddress(a, CONN_ADDR_PORT, 0, nullptr, port);
}

int ConnInitPipeAddress(CONN_ADDRESS* a, const char* path, int) {
    return ConnInitAddress(a, CONN_ADDR_PATH, 0, path, 0);
}

int ConnInitHostPortAddress(CONN_ADDRESS* a, const char* host, int port) {
    return ConnInitAddress(a, CONN_ADDR_HOSTPORT, 0, host, port);
}

// Returns 0 for null and for families other than IPv4 and IPv6, which ConnInitSocketAddress treats
// as a refusal. The family is copied out because saddr may not be aligned.
int conn_get_sockaddr_size(const void* saddr) {
    if (!saddr)
        return 0;
    sa_family_t f;
    memcpy(&f, saddr, sizeof f);
    return f == AF_INET ? (int)sizeof(sockaddr_in) : f == AF_INET6 ? (int)sizeof(sockaddr_in6) : 0;
}

int ConnInitSocketAddress(CONN_ADDRESS* a, const void* saddr, int size) {
    CONN_CHECK_NULL(a, "conn_addr");
    CONN_CHECK_NULL(saddr, "saddr");
    int n = conn_get_sockaddr_size(saddr);
    // Never read more than the caller gave.
    if (size < 16 || n == 0 || size < n) {
        memset(a, 0, sizeof *a);
        return CONN_ERR_ARG;
    }
    // Passes the family's own size, not the caller's. A 128-byte storage block holding an IPv4
    // address gets ca_size 16, as ConnAddressToString requires.
    return ConnInitAddress(a, CONN_ADDR_SOCKADDR, n, static_cast<const char*>(saddr), 0);
}

// ---- Copying and lifetime -------------------------------------------------------

int ConnAddressCopy(const CONN_ADDRESS* src, CONN_ADDRESS* dest) {
    CONN_CHECK_NULL(src, "src");
    CONN_CHECK_NULL(dest, "dest");
    // Copying a record onto itself must stop here, since memcpy does not allow overlapping ranges.
    if (src == dest)
        return 0;
    // A short socket address copies only its ca_size bytes, so the rest of dest->addr keeps its
    // earlier content. Do not compare copies byte by byte over the whole record.
    if (src->ca_family == CONN_ADDR_SOCKADDR && src->ca_size >= 1 && src->ca_size < kSockAddrUnion) {
        dest->ca_family = src->ca_family;
        dest->ca_size = src->ca_size;
        memcpy(&dest->addr, &src->addr, (size_t)src->ca_size);
    } else {
        *dest = *src;
    }
    return 0;
}

// Performs no lookup: a host name comes out as the same text. ConnAddressGetSockAddrEx is the
// function that resolves names.
int ConnAddressResolve(const CONN_ADDRESS* src, CONN_ADDRESS* dest) {
    return ConnAddressCopy(src, dest);
}

// A null src gives an all-zero record. *dest is set only on success, and the caller then owns the
// record and releases it with ConnAddressFree.
int ConnAddressAlloc(const CONN_ADDRESS* src, CONN_ADDRESS** dest) {
    CONN_CHECK_NULL(dest, "dest");
    auto* a = static_cast<CONN_ADDRESS*>(calloc(1, sizeof(CONN_ADDRESS)));
    if (!a)
        return CONN_ERR_NOMEM;
    if (src) {
        int rc = ConnAddressCopy(src, a);
        if (rc != 0) {
            free(a);
            return rc;
        }
    }
    *dest = a;
    return 0;
}

int ConnAddressFree(CONN_ADDRESS* a) {
    CONN_CHECK_NULL(a, "addr");
    free(a);
    return 0;
}

// ---- Text forms ------------------------------------------------------------------

int ConnAddressToString(const CONN_ADDRESS* a, char* str, unsigned size) {
    CONN_CHECK_NULL(a, "addr");
    CONN_CHECK_NULL(str, "str");
    switch (a->ca_family) {
    case CONN_ADDR_SOCKADDR: {
        sockaddr_in sin;
        sockaddr_in6 sin6;
        if (as_in(a, sin)) {
            char host[INET_ADDRSTRLEN];
            if (size <= 22 || a->ca_size != 16 || !inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host))
                return CONN_ERR_ARG;
            snprintf(str, size, "%s:%u", host, (unsigned)ntohs(sin.sin_port));
            return 0;
        }
        if (as_in6(a, sin6)) {
            if (size <= 48 || a->ca_size != 28)
                return CONN_ERR_ARG;
            return conn_ipv6_ntop(&sin6, str, (int)size);
        }
        if (conn_trace_on(CONN_TRACE_API))
            conn_printf("Invalid addr family %d\n", a->addr.saddr.sa_family);
        return CONN_ERR_ARG;
    }
    case CONN_ADDR_PATH:
        // strnlen stops at the end of the array, so a name without a terminator is not read past
        // its field.
        if (strnlen(a->addr.addr_ex.name, sizeof a->addr.addr_ex.name) >= size)
            return CONN_ERR_ARG;
        snprintf(str, size, "%s", a->addr.addr_ex.name);
        return 0;
    case CONN_ADDR_PORT:
        if (size <= 11)
            return CONN_ERR_ARG;
        snprintf(str, size, "%u", (unsigned)a->addr.addr_ex.port);
        return 0;
    case CONN_ADDR_HOSTPORT:
        // The 13 covers two brackets, up to ten digits and the terminator. For the name "host" the
        // sum is 17, so the buffer must have at least 18 bytes.
        if (strnlen(a->addr.addr_ex.name, sizeof a->addr.addr_ex.name) + 13 >= size)
            return CONN_ERR_ARG;
        snprintf(str, size, "%s[%u]", a->addr.addr_ex.name, (unsigned)a->addr.addr_ex.port);
        return 0;
    default:
        if (conn_trace_on(CONN_TRACE_API))
            conn_printf("Invalid caddr family %d\n", a->ca_family);
        return CONN_ERR_ARG;
    }
}

// Meant for use directly in a print call. On failure the result is a constant string and not str,
// so use the returned pointer rather than the buffer.
const char* ConnAddressToStringDebug(const CONN_ADDRESS* a, char* str, unsigned size) {
    if (!a || !str || ConnAddressToString(a, str, size) != 0)
        return "(InvalidAddr)";
    return str;
}

const char* ConnSockAddrToStringDebug(const CONN_SOCKADDR* sa, char* str, unsigned size) {
    if (!str)
        return "(InvalidArg)";
    if (!sa)
        return "(InvalidAddr)";
    if (sa->sa_family == AF_INET) {
        if (size <= 16)
            return "(InvalidArg)";
        sockaddr_in sin;
        memcpy(&sin, sa, sizeof sin);
        char host[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
        snprintf(str, size, "%s:%u", host, (unsigned)ntohs(sin.sin_port));
        return str;
    }
    if (sa->sa_family == AF_INET6) {
        if (size <= 48)
            return "(InvalidArg)";
        // Copies a full IPv6 structure, so sa must point to storage of at least that size and not
        // merely to a generic socket address header.
        sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof sin6);
        conn_ipv6_ntop(&sin6, str, (int)size);
        return str;
    }
    return "(InvalidAF)";
}

int ConnPrintIPAddress(const CONN_ADDRESS* a, char* str, unsigned size, int* len) {
    CONN_CHECK_NULL(a, "addr");
    CONN_CHECK_NULL(str, "str");
    if (a->ca_family != CONN_ADDR_SOCKADDR)
        return CONN_ERR_ARG;
    sockaddr_in sin;
    sockaddr_in6 sin6;
    if (as_in(a, sin)) {
        if (size <= 16 || a->ca_size != 16 || !inet_ntop(AF_INET, &sin.sin_addr, str, size))
            return CONN_ERR_ARG;
    } else if (as_in6(a, sin6)) {
        if (size <= 48 || a->ca_size != 28)
            return CONN_ERR_ARG;
        int rc = conn_ipv6_ntop(&sin6, str, (int)size);
        if (rc != 0)
            return rc;
    } else {
        return CONN_ERR_ARG;
    }
    if (len)
        *len = (int)strlen(str);
    return 0;
}

int ConnAddressPrint(const CONN_ADDRESS* a, const char* fmt, char* str, unsigned size) {
    CONN_CHECK_NULL(fmt, "fmt");
    CONN_CHECK_NULL(a, "addr");
    CONN_CHECK_NULL(str, "str");
    unsigned used = 0;
    for (const char* f = fmt; *f; f++) {
        if (*f != '%') {
            if (used + 1 >= size)
                return CONN_ERR_ARG;
            str[used++] = *f;
            continue;
        }
        // "%a" is the only directive, so even "%%" is refused. A percent sign at the end is
        // refused too, because f[1] is then the terminator.
        if (f[1] != 'a')
            return CONN_ERR_ARG;
        f++;
        char ip[64];
        int n = 0;
        int rc = ConnPrintIPAddress(a, ip, sizeof ip, &n);
        if (rc != 0)
            return rc;
        if (used + (unsigned)n >= size)
            return CONN_ERR_ARG;
        memcpy(str + used, ip, (size_t)n);
        used += (unsigned)n;
    }
    // Needed for an empty fmt with size 0, where the loop makes no check and the terminator would
    // have no room.
    if (used >= size)
        return CONN_ERR_ARG;
    str[used] = 0;
    return 0;
}

// ---- Queries -----------------------------------------------------------------------

int ConnAddressGetPort(const CONN_ADDRESS* a, int* port) {
    CONN_CHECK_NULL(a, "addr");
    CONN_CHECK_NULL(port, "port");
    sockaddr_in sin;
    sockaddr_in6 sin6;
    switch (a->ca_family) {
    case CONN_ADDR_PORT:
    case CONN_ADDR_HOSTPORT:
        *port = a->addr.addr_ex.port;
        return 0;
    case CONN_ADDR_SOCKADDR:
        if (as_in(a, sin)) {
            *port = ntohs(sin.sin_port);
            return 0;
        }
        if (as_in6(a, sin6)) {
            *port = ntohs(sin6.sin6_port);
            return 0;
        }
        return CONN_ERR_ARG;
    // Path records land here, as they carry no port.
    default:
        return CONN_ERR_ARG;
    }
}

int ConnAddressGetHost(const CONN_ADDRESS* a, char* str, unsigned size) {
    CONN_CHECK_NULL(a, "addr");
    CONN_CHECK_NULL(str, "str");
    switch (a->ca_family) {
    case CONN_ADDR_SOCKADDR: {
        sockaddr_in sin;
        sockaddr_in6 sin6;
        if (as_in(a, sin))
            return size > 16 && inet_ntop(AF_INET, &sin.sin_addr, str, size) ? 0 : CONN_ERR_ARG;
        // IPv6 hosts are given only while the IPv6 switch is on, and come without the brackets and
        // port that ConnPrintIPAddress adds.
        if (as_in6(a, sin6) && conn_is_ipv6_enable() && size > 40 && a->ca_size == 28)
            return inet_ntop(AF_INET6, &sin6.sin6_addr, str, size) ? 0 : CONN_ERR_ARG;
        return CONN_ERR_ARG;
    }
    case CONN_ADDR_PATH:
    case CONN_ADDR_HOSTPORT:
        if (strnlen(a->addr.addr_ex.name, sizeof a->addr.addr_ex.name) >= size)
            return CONN_ERR_ARG;
        snprintf(str, size, "%s", a->addr.addr_ex.name);
        return 0;
    case CONN_ADDR_PORT:
        // A port record names no host, so the local machine's name is returned. Testing for size 0
        // first also protects the index size - 1 below.
        if (size == 0 || gethostname(str, size) != 0)
            return CONN_ERR_ARG;
        // gethostname need not terminate a name it had to cut.
        str[size - 1] = 0;
        return 0;
    default:
        return CONN_ERR_ARG;
    }
}

int ConnGetAddressFamily(const CONN_SOCKADDR* sa) {
    return sa ? sa->sa_family : 0;
}

// The local hint wins over the remote one, and hints that are not socket addresses are passed
// over. Without a usable hint the answer is IPv4, whatever the IPv6 switch says.
int ConnGetSockAddrFamily(const CONN_ADDRESS* remoteHint, const CONN_ADDRESS* localHint, int* family) {
    CONN_CHECK_NULL(family, "family");
    if (localHint && localHint->ca_family == CONN_ADDR_SOCKADDR)
        *family = localHint->addr.saddr.sa_family;
    else if (remoteHint && remoteHint->ca_family == CONN_ADDR_SOCKADDR)
        *family = remoteHint->addr.saddr.sa_family;
    else
        *family = AF_INET;
    return 0;
}

// Returns 0 for a valid port, so the result must not be read as a boolean. Port 0 is refused here
// but accepted for listeners, where it lets the system choose.
int ConnIsValidDestinationPort(int port) {
    return port >= 1 && port <= 65535 ? 0 : CONN_ERR_ARG;
}
int ConnIsValidListenerPort(int port) {
    return port >= 0 && port <= 65535 ? 0 : CONN_ERR_ARG;
}

// ---- Socket addresses from records (numeric text only) ------------------------------

int ConnAddressGetSockAddrLocal(const CONN_ADDRESS* a, CONN_ADDRESS* out) {
    CONN_CHECK_NULL(out, "saddr");
    // out is cleared before a is read, so the two must be different records.
    memset(out, 0, sizeof *out);
    if (!a || a->ca_family == CONN_ADDR_EMPTY) {
        conn_wildcard_sockaddr(0, out);
        return 0;
    }
    switch (a->ca_family) {
    case CONN_ADDR_PORT:
        conn_wildcard_sockaddr(a->addr.addr_ex.port, out);
        return 0;
    case CONN_ADDR_HOSTPORT: {
        // No lookup is made for local addresses: a host that is not numeric fails with
        // CONN_ERR_RESOLVE and leaves out zeroed.
        int rc = conn_numeric_sockaddr(a->addr.addr_ex.name, a->addr.addr_ex.port, out);
        if (rc != 0)
            memset(out, 0, sizeof *out);
        return rc;
    }
    case CONN_ADDR_SOCKADDR:
        return ConnAddressCopy(a, out);
    default:
        return CONN_ERR_ARG;
    }
}

int ConnAddressGetSockAddrEx(const CONN_ADDRESS* a, CONN_ADDRESS* out, ADDR_RESOLUTION_MODE mode) {
    CONN_CHECK_NULL(out, "saddr");
    // Only host and port records can need a lookup; the other kinds, and null, follow the local
    // rules.
    if (!a || a->ca_family != CONN_ADDR_HOSTPORT)
        return ConnAddressGetSockAddrLocal(a, out);
    memset(out, 0, sizeof *out);
    const char* host = a->addr.addr_ex.name;
    int port = a->addr.addr_ex.port;
    // Numeric text is tried first so that it never reaches the resolver. Of the two lookups that
    // follow, only the IPv6 one takes the mode.
    if (conn_numeric_sockaddr(host, port, out) == 0)
        return 0;
    return conn_is_ipv6_enable() ? conn_ipv6_getaddrinfo(host, port, nullptr, out, mode)
                                 : conn_getaddrinfo(host, port, nullptr, out);
}

int ConnAddressGetSockAddr(const CONN_ADDRESS* a, CONN_ADDRESS* out) {
    CONN_CHECK_NULL(out, "saddr");
    return ConnAddressGetSockAddrEx(a, out, RES_IPV4_V6);
}

// Shared tail of the two functions below: an error passes through with sa and size untouched. The
// copy is limited to what sa can hold, while size reports the record's full length.
static int bare_sockaddr(int rc, const CONN_ADDRESS& temp, CONN_SOCKADDR& sa, int& size) {
    if (rc != 0)
        return rc;
    memset(&sa, 0, sizeof sa);
    size = temp.ca_size;
    memcpy(&sa, &temp.addr.saddr, (size_t)(size > (int)sizeof sa ? (int)sizeof sa : size));
    return 0;
}

int _ConnAddressGetSockAddrLocal(const CONN_ADDRESS* a, CONN_SOCKADDR& sa, int& size) {
    CONN_ADDRESS temp;
    int rc = ConnAddressGetSockAddrLocal(a, &temp);
    if (rc != 0)
        CONN_TRACE_FAILED_INNER("ConnAddressGetSockAddrLocal(addr, &temp)", rc);
    return bare_sockaddr(rc, temp, sa, size);
}

int _ConnAddressGetSockAddrEx(const CONN_ADDRESS* a, CONN_SOCKADDR& sa, int& size,
                              ADDR_RESOLUTION_MODE mode) {
    CONN_ADDRESS temp;
    int rc = ConnAddressGetSockAddrEx(a, &temp, mode);
    if (rc != 0)
        CONN_TRACE_FAILED_INNER("ConnAddressGetSockAddrEx(addr, &temp, res_mode)", rc);
    return bare_sockaddr(rc, temp, sa, size);
}

// ---- Socket helpers -------------------------------------------------------------------

int _ConnScanSocket(int fd, int mode, int timeout, int* result) {
    pollfd p{};
    p.fd = fd;
    p.events = (short)(((mode & 1) ? POLLIN : 0) | ((mode & 2) ? POLLOUT : 0));
    int n = poll(&p, 1, timeout < 0 ? -1 : timeout);
    // An interrupting signal is reported like a time-out, so the wait may end early and the caller
    // decides whether to repeat it.
    if (n == 0 || (n < 0 && errno == EINTR))
        return CONN_SCAN_NOTHING;
    if (n < 0) {
        if (conn_trace_on(CONN_TRACE_API))
            conn_printf("Pool fails %d\n", errno);
        return CONN_ERR_SCAN;
    }
    // An error or hang-up alone also wakes poll; the call then returns 0 with no bits set in
    // result.
    if (result)
        *result = ((p.revents & POLLIN) ? 1 : 0) | ((p.revents & POLLOUT) ? 2 : 0);
    return 0;
}

// Reads the port the socket is bound to, which is how to learn the system's choice after binding
// to port 0. port is unchanged on failure.
int _ConnGetSockPort(int fd, int& port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return CONN_ERR_ARG;
    if (ss.ss_family == AF_INET6 && conn_is_ipv6_enable()) {
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        return 0;
    }
    if (ss.ss_family == AF_INET) {
        port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        return 0;
    }
    if (ss.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        return 0;
    }
    return CONN_ERR_ARG;
}

// Interrupted and would-block errors count as 0, meaning the operation can be tried again; other
// codes become CONN_ERR_IO.
int ConnTestSocketIOError(int err) {
    return err == EINTR || err == EAGAIN ? 0 : CONN_ERR_IO;
}
