// Address records: kinds, limits, text forms both ways, numeric conversion,
// the IPv6 helpers and the socket helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "conn/ConnAddress.h"
#include "conn/ConnSettings.h"
#include "conn_testing.h"

using conn_testing::PrintCapture;

namespace {

// Exercises the address records from their initialisers to text, host, port and socket address,
// then the IPv6 and socket helpers. Most tests build a record, convert it and compare the text or
// the error code, with buffer sizes and port numbers placed right at their limits. IPv6 support
// and the trace flags are process-wide settings, so the fixture resets the settings before and
// after each test. Within a test the order matters, since the same record converts differently
// once IPv6 is enabled. Ipv4, Ipv6 and Text are the shared helpers that make records and turn them
// into comparable strings.
class ConnAddressTest : public ::testing::Test {
protected:
    void SetUp() override { conn_reset_settings(); }
    void TearDown() override { conn_reset_settings(); }
};

// Builds the record through a real sockaddr_in. A failing initialiser is recorded, but the record
// is returned all the same, so a later check may fail as a consequence.
CONN_ADDRESS Ipv4(const char* dotted, int port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, dotted, &s.sin_addr);
    CONN_ADDRESS a;
    EXPECT_EQ(ConnInitSocketAddress(&a, &s, sizeof s), 0);
    return a;
}

// The IPv6 counterpart; here sizeof s is 28, the full size that the initialiser requires for this
// family.
CONN_ADDRESS Ipv6(const char* text, int port) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons((uint16_t)port);
    inet_pton(AF_INET6, text, &s.sin6_addr);
    CONN_ADDRESS a;
    EXPECT_EQ(ConnInitSocketAddress(&a, &s, sizeof s), 0);
    return a;
}

// The buffer always has 300 bytes and size is only what the function is told, so limits can be
// probed without overrunning anything. A failure becomes its code in angle brackets, such as
// "<1014>", which cannot be confused with an address; the conversion is run again to obtain that
// code.
std::string Text(const CONN_ADDRESS& a, unsigned size = 300) {
    char buf[300];
    return ConnAddressToString(&a, buf, size) == 0
               ? buf
               : "<" + std::to_string(ConnAddressToString(&a, buf, size)) + ">";
}

TEST_F(ConnAddressTest, InitialiserLimits) {
    CONN_ADDRESS a;
    // The longest host or path accepted and the first one refused, 255 and 256 characters.
    std::string h255(255, 'h'), h256(256, 'h');
    // Only the first byte is set. On a little-endian machine the 16-bit family reads as 2, which
    // is AF_INET, so the 260-byte row has a usable family and tests the size alone.
    const char raw[260] = {2};
    // arg1 is a host, a path or raw bytes depending on the family, and arg2 is the port. The size
    // matters to the raw rows, where 260 passes while 0 and 261 fail. Ports end at 65535, and a
    // record holding only a port may have port 0.
    struct Case {
        int family;
        int size;
        const char* arg1;
        int arg2;
        int rc;
    } cases[] = {
        {CONN_ADDR_HOSTPORT, 0, h255.c_str(), 65535, 0},
        {CONN_ADDR_HOSTPORT, 0, h256.c_str(), 80, CONN_ERR_ARG},
        {CONN_ADDR_HOSTPORT, 0, "h", 65536, CONN_ERR_ARG},
        {CONN_ADDR_HOSTPORT, 0, "h", -1, CONN_ERR_ARG},
        {CONN_ADDR_HOSTPORT, 0, nullptr, 1, CONN_ERR_ARG},
        {CONN_ADDR_PORT, 0, nullptr, 0, 0},
        {CONN_ADDR_PORT, 0, nullptr, 65536, CONN_ERR_ARG},
        {CONN_ADDR_PATH, 0, h255.c_str(), 0, 0},
        {CONN_ADDR_PATH, 0, h256.c_str(), 0, CONN_ERR_ARG},
        {CONN_ADDR_SOCKADDR, 261, raw, 0, CONN_ERR_ARG},
        {CONN_ADDR_SOCKADDR, 0, raw, 0, CONN_ERR_ARG},
        {CONN_ADDR_SOCKADDR, 260, raw, 0, 0},
        {5, 0, "h", 1, CONN_ERR_ARG},
        {CONN_ADDR_EMPTY, 0, "h", 1, CONN_ERR_ARG},
    };
    for (const Case& c : cases) {
        // The filler makes a leftover value visible: a family of 0 after a failure must have been
        // written by the call itself.
        memset(&a, 0x5a, sizeof a);
        EXPECT_EQ(ConnInitAddress(&a, c.family, c.size, c.arg1, c.arg2), c.rc) << c.family << "/" << c.arg2;
        if (c.rc != 0) {
            EXPECT_EQ(a.ca_family, 0); // cleared first
        }
    }
    // Port 0 is refused as a destination but allowed for a listener, where it lets the system pick
    // a port.
    EXPECT_EQ(ConnIsValidDestinationPort(0), CONN_ERR_ARG);
    EXPECT_EQ(ConnIsValidDestinationPort(65535), 0);
    EXPECT_EQ(ConnIsValidListenerPort(0), 0);
    EXPECT_EQ(ConnIsValidListenerPort(65536), CONN_ERR_ARG);

    // Capture begins after the table, so the text holds only what the null record prints.
    PrintCapture cap;
    EXPECT_EQ(ConnInitAddress(nullptr, CONN_ADDR_PORT, 0, nullptr, 1), CONN_ERR_ARG);
    EXPECT_NE(cap.Text().find("Invalid argument 'conn_addr' == null\n"), std::string::npos);
}

TEST_F(ConnAddressTest, SocketAddressSizeComesFromItsFamily) {
    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    // Larger than any size claimed below, so the 40 bytes offered really exist.
    unsigned char big[64] = {};
    memcpy(big, &s4, sizeof s4);
    CONN_ADDRESS a;
    // Of the 40 bytes offered only the 16 of a sockaddr_in are recorded, because the family
    // decides the size. One byte fewer than 16 is refused.
    EXPECT_EQ(ConnInitSocketAddress(&a, big, 40), 0);
    EXPECT_EQ(a.ca_size, 16);
    EXPECT_EQ(ConnInitSocketAddress(&a, big, 15), CONN_ERR_ARG);
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    EXPECT_EQ(ConnInitSocketAddress(&a, &s6, 16), CONN_ERR_ARG); // would read past the caller's bytes
    EXPECT_EQ(ConnInitSocketAddress(&a, &s6, sizeof s6), 0);
    EXPECT_EQ(a.ca_size, 28);
    sockaddr local{};
    local.sa_family = AF_UNIX;
    unsigned char unixAddr[32] = {};
    memcpy(unixAddr, &local, sizeof local);
    // 32 bytes would suffice for either IP family, so the refusal is due to AF_UNIX and not to the
    // size.
    EXPECT_EQ(ConnInitSocketAddress(&a, unixAddr, 32), CONN_ERR_ARG);
}

TEST_F(ConnAddressTest, TextForms) {
    CONN_ADDRESS a;
    ConnInitHostPortAddress(&a, "example", 80);
    EXPECT_EQ(Text(a), "example[80]");
    // "example" has 7 characters and 7 + 13 = 20, which is not below 20; with 21 the conversion
    // succeeds.
    EXPECT_EQ(Text(a, 20), "<1014>"); // strlen + 13 must stay below the size
    EXPECT_EQ(Text(a, 21), "example[80]");
    ConnInitPortAddress(&a, 8080);
    EXPECT_EQ(Text(a), "8080");
    // The text needs only 5 bytes with its NUL, yet 11 are refused: the room demanded does not
    // follow the actual digits.
    EXPECT_EQ(Text(a, 11), "<1014>");
    // The number 7 stored beside the path does not appear in the text.
    ConnInitPipeAddress(&a, "/run/zr.sock", 7);
    EXPECT_EQ(Text(a), "/run/zr.sock");
    CONN_ADDRESS v4 = Ipv4("10.0.0.1", 25);
    EXPECT_EQ(Text(v4), "10.0.0.1:25");
    EXPECT_EQ(Text(v4, 22), "<1014>");
    EXPECT_EQ(Text(v4, 23), "10.0.0.1:25");
    CONN_ADDRESS v6 = Ipv6("::1", 80);
    EXPECT_EQ(Text(v6), "[::1]:80");
    EXPECT_EQ(Text(v6, 48), "<1014>");
    CONN_ADDRESS empty{};
    EXPECT_EQ(Text(empty), "<1014>");
    char buf[64];
    // The debug forms return a printable string even on failure, with the reason in parentheses,
    // so the result can go straight into a message.
    EXPECT_STREQ(ConnAddressToStringDebug(&empty, buf, sizeof buf), "(InvalidAddr)");
    EXPECT_STREQ(ConnAddressToStringDebug(&v4, buf, sizeof buf), "10.0.0.1:25");

    EXPECT_STREQ(ConnSockAddrToStringDebug(&v4.addr.saddr, buf, sizeof buf), "10.0.0.1:25");
    EXPECT_STREQ(ConnSockAddrToStringDebug(&v6.addr.saddr, buf, sizeof buf), "[::1]:80");
    EXPECT_STREQ(ConnSockAddrToStringDebug(&v4.addr.saddr, nullptr, 0), "(InvalidArg)");
    EXPECT_STREQ(ConnSockAddrToStringDebug(nullptr, buf, sizeof buf), "(InvalidAddr)");
    // A buffer too small for IPv6 counts as a bad argument, even though "[::1]:80" itself would
    // fit into 40 bytes.
    EXPECT_STREQ(ConnSockAddrToStringDebug(&v6.addr.saddr, buf, 40), "(InvalidArg)");
    CONN_SOCKADDR odd{};
    odd.sa_family = AF_UNIX;
    EXPECT_STREQ(ConnSockAddrToStringDebug(&odd, buf, sizeof buf), "(InvalidAF)");
}

// Each text form, and back: the host and port read from the record rebuild
// a record with the same text.
TEST_F(ConnAddressTest, TextFormsRoundTrip) {
    // Needed before the loop: reading the host of an IPv6 record is refused while IPv6 is off.
    conn_enable_ipv6();
    struct Case {
        CONN_ADDRESS addr;
        const char* text;
        const char* host;
        int port;
    } cases[] = {{{}, "example[80]", "example", 80},
                 {Ipv6("::1", 80), "[::1]:80", "::1", 80},
                 {Ipv4("10.0.0.1", 25), "10.0.0.1:25", "10.0.0.1", 25},
                 {Ipv6("2001:db8::1", 5060), "[2001:db8::1]:5060", "2001:db8::1", 5060}};
    // The first row starts as an empty record, because a host and port record is filled by a call
    // and not by an initialiser.
    ConnInitHostPortAddress(&cases[0].addr, "example", 80);
    for (Case& c : cases) {
        EXPECT_EQ(Text(c.addr), c.text);
        char host[300];
        int port = -1;
        ASSERT_EQ(ConnAddressGetHost(&c.addr, host, sizeof host), 0) << c.text;
        ASSERT_EQ(ConnAddressGetPort(&c.addr, &port), 0);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        CONN_ADDRESS rebuilt, sa;
        ConnInitHostPortAddress(&rebuilt, host, port);
        // A socket address comes back through the numeric conversion, while a host and port record
        // can be compared directly.
        if (c.addr.ca_family == CONN_ADDR_SOCKADDR) {
            ASSERT_EQ(ConnAddressGetSockAddrLocal(&rebuilt, &sa), 0) << host;
            if (c.addr.addr.saddr.sa_family == AF_INET6) {
                EXPECT_EQ(Text(sa), c.text);
            } else {
                EXPECT_EQ(Text(sa), std::string("[::ffff:") + c.host + "]:" + std::to_string(c.port));
            }
        } else {
            EXPECT_EQ(Text(rebuilt), c.text);
        }
    }
}

TEST_F(ConnAddressTest, BadKindsAreTracedOnlyUnderTheApiFlag) {
    CONN_ADDRESS odd{};
    odd.ca_family = 7;
    CONN_ADDRESS unixAddr{};
    // Two ways to be wrong: odd has an unknown record kind, while this one has a valid kind with a
    // socket family that is not supported inside.
    unixAddr.ca_family = CONN_ADDR_SOCKADDR;
    unixAddr.ca_size = 16;
    unixAddr.addr.saddr.sa_family = AF_UNIX;
    char buf[64];
    PrintCapture cap;
    EXPECT_EQ(ConnAddressToString(&odd, buf, sizeof buf), CONN_ERR_ARG);
    EXPECT_EQ(cap.Text(), "");
    conn_trace_flags |= CONN_TRACE_API;
    EXPECT_EQ(ConnAddressToString(&odd, buf, sizeof buf), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressToString(&unixAddr, buf, sizeof buf), CONN_ERR_ARG);
    // Just two lines, because the first call ran before the flag was set. The 1 in the second line
    // is AF_UNIX.
    EXPECT_EQ(cap.Text(), "Invalid caddr family 7\nInvalid addr family 1\n");
}

TEST_F(ConnAddressTest, IpAddressPrintAndFormat) {
    CONN_ADDRESS v4 = Ipv4("10.0.0.1", 25);
    char buf[64];
    int len = 0;
    // For IPv4 this prints the address without its port and len counts the 8 characters without
    // the NUL. The IPv6 form below keeps brackets and port.
    EXPECT_EQ(ConnPrintIPAddress(&v4, buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, "10.0.0.1");
    EXPECT_EQ(len, 8);
    CONN_ADDRESS v6 = Ipv6("fe80::2", 443);
    EXPECT_EQ(ConnPrintIPAddress(&v6, buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, "[fe80::2]:443");

    EXPECT_EQ(ConnAddressPrint(&v4, "peer %a", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "peer 10.0.0.1");
    EXPECT_EQ(ConnAddressPrint(&v4, "%a/%a", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "10.0.0.1/10.0.0.1");
    // Besides %a no conversion is accepted here, and a lone percent sign at the end is an error
    // too.
    EXPECT_EQ(ConnAddressPrint(&v4, "peer %d", buf, sizeof buf), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressPrint(&v4, "100%", buf, sizeof buf), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressPrint(&v4, "peer %a", buf, 13), CONN_ERR_ARG); // no room for the NUL
    EXPECT_EQ(ConnAddressPrint(&v4, "peer %a", buf, 14), 0);
    CONN_ADDRESS host;
    ConnInitHostPortAddress(&host, "example", 80);
    // The record holds a name and no IP address, and formatting does not look it up.
    EXPECT_EQ(ConnAddressPrint(&host, "%a", buf, sizeof buf), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressPrint(&v4, nullptr, buf, sizeof buf), CONN_ERR_ARG);
}

TEST_F(ConnAddressTest, Ipv6TextHelpers) {
    in6_addr a;
    // An IPv4 address is accepted and stored in its mapped IPv6 form.
    ASSERT_TRUE(conn_ipv6_aton("10.1.2.3", &a));
    char text[64];
    inet_ntop(AF_INET6, &a, text, sizeof text);
    EXPECT_STREQ(text, "::ffff:10.1.2.3");
    // Brackets are accepted only as a pair; the next line leaves out the closing one.
    EXPECT_TRUE(conn_ipv6_aton("[fe80::1]", &a));
    EXPECT_FALSE(conn_ipv6_aton("[fe80::1", &a));
    EXPECT_FALSE(conn_ipv6_aton("example", &a));
    EXPECT_FALSE(conn_ipv6_aton(nullptr, &a));
    EXPECT_FALSE(conn_ipv6_aton("127.1", &a)); // dotted quads are strict

    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(5060);
    inet_pton(AF_INET6, "2001:db8::5", &s.sin6_addr);
    char small[8];
    // 8 bytes hold 7 characters and the NUL, so the text stops in the middle of the address and is
    // still terminated.
    conn_ipv6_ntop(&s, small, sizeof small);
    EXPECT_STREQ(small, "[2001:d"); // cut to size, never beyond
    conn_ipv6_ntop(nullptr, small, 4);
    EXPECT_STREQ(small, "inv");
}

TEST_F(ConnAddressTest, PortAndHostQueries) {
    int port = 0;
    CONN_ADDRESS v6 = Ipv6("::1", 80);
    EXPECT_EQ(ConnAddressGetPort(&v6, &port), 0);
    EXPECT_EQ(port, 80);
    CONN_ADDRESS hp;
    ConnInitHostPortAddress(&hp, "zr", 7000);
    EXPECT_EQ(ConnAddressGetPort(&hp, &port), 0);
    EXPECT_EQ(port, 7000);
    CONN_ADDRESS path;
    ConnInitPipeAddress(&path, "/p", 0);
    // A path record has no port to give, whatever number it was created with.
    EXPECT_EQ(ConnAddressGetPort(&path, &port), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressGetPort(&hp, nullptr), CONN_ERR_ARG);

    char buf[64];
    CONN_ADDRESS v4 = Ipv4("192.168.1.9", 1);
    EXPECT_EQ(ConnAddressGetHost(&v4, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "192.168.1.9");
    EXPECT_EQ(ConnAddressGetHost(&v4, buf, 16), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressGetHost(&v6, buf, sizeof buf), CONN_ERR_ARG); // only with IPv6 on
    conn_enable_ipv6();
    EXPECT_EQ(ConnAddressGetHost(&v6, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "::1");
    EXPECT_EQ(ConnAddressGetHost(&hp, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "zr");
    CONN_ADDRESS own;
    ConnInitPortAddress(&own, 1);
    char self[256];
    gethostname(self, sizeof self);
    // A record with only a port has no host of its own, so this machine's name is returned. buf
    // has 64 bytes, hence the comparison with at most 63 characters.
    EXPECT_EQ(ConnAddressGetHost(&own, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), std::string(self).substr(0, 63));

    int family = 0;
    // One IPv6 address among the two is enough to choose AF_INET6. A host name has no family yet
    // and leaves the choice to the other record, and with no records at all AF_INET is the
    // default.
    EXPECT_EQ(ConnGetSockAddrFamily(&v4, &v6, &family), 0);
    EXPECT_EQ(family, AF_INET6);
    EXPECT_EQ(ConnGetSockAddrFamily(&v4, &hp, &family), 0);
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(ConnGetSockAddrFamily(nullptr, nullptr, &family), 0);
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(ConnGetAddressFamily(nullptr), 0);
}

TEST_F(ConnAddressTest, CopyAllocAndFree) {
    CONN_ADDRESS v4 = Ipv4("10.0.0.1", 25);
    CONN_ADDRESS dst;
    // The filler shows where the copy ends: ca_size is 16 here, so byte 100 of the name must keep
    // 0x7f.
    memset(&dst, 0x7f, sizeof dst);
    EXPECT_EQ(ConnAddressCopy(&v4, &dst), 0);
    EXPECT_EQ(Text(dst), "10.0.0.1:25");
    EXPECT_EQ((unsigned char)dst.addr.addr_ex.name[100], 0x7f); // only ca_size bytes of the union
    EXPECT_EQ(ConnAddressResolve(&v4, &dst), 0);
    EXPECT_EQ(ConnAddressCopy(nullptr, &dst), CONN_ERR_ARG);
    CONN_ADDRESS* heap = nullptr;
    EXPECT_EQ(ConnAddressAlloc(&v4, &heap), 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(Text(*heap), "10.0.0.1:25");
    // Freed before heap is reused, since the next allocation overwrites the pointer.
    EXPECT_EQ(ConnAddressFree(heap), 0);
    // A null source is allowed and yields an empty record, which must be freed like any other.
    EXPECT_EQ(ConnAddressAlloc(nullptr, &heap), 0);
    EXPECT_EQ(heap->ca_family, CONN_ADDR_EMPTY);
    ConnAddressFree(heap);
    EXPECT_EQ(ConnAddressAlloc(&v4, nullptr), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressFree(nullptr), CONN_ERR_ARG);
}

TEST_F(ConnAddressTest, NumericConversionNeverLooksUp) {
    struct Case {
        const char* host;
        int rc;
        const char* text;
    } cases[] = {{"127.0.0.1", 0, "127.0.0.1:5"},
                 {"255.255.255.255", 0, "255.255.255.255:5"},
                 {"127.1", CONN_ERR_RESOLVE, nullptr},
                 {"localhost", CONN_ERR_RESOLVE, nullptr},
                 {"1.2.3.4 ", CONN_ERR_RESOLVE, nullptr}};
    for (const Case& c : cases) {
        CONN_ADDRESS hp, out;
        ConnInitHostPortAddress(&hp, c.host, 5);
        EXPECT_EQ(ConnAddressGetSockAddrLocal(&hp, &out), c.rc) << c.host;
        if (c.text) {
            EXPECT_EQ(Text(out), c.text);
        } else {
            // After a failure the output is an empty record and not leftover data.
            EXPECT_EQ(out.ca_family, CONN_ADDR_EMPTY);
        }
    }
    CONN_ADDRESS out;
    // No address at all means the wildcard address with port 0; a record with only a port keeps
    // that port.
    EXPECT_EQ(ConnAddressGetSockAddrLocal(nullptr, &out), 0);
    EXPECT_EQ(Text(out), "0.0.0.0:0");
    CONN_ADDRESS port;
    ConnInitPortAddress(&port, 9000);
    EXPECT_EQ(ConnAddressGetSockAddrLocal(&port, &out), 0);
    EXPECT_EQ(Text(out), "0.0.0.0:9000");
    CONN_ADDRESS path;
    ConnInitPipeAddress(&path, "/p", 0);
    EXPECT_EQ(ConnAddressGetSockAddrLocal(&path, &out), CONN_ERR_ARG);
    EXPECT_EQ(ConnAddressGetSockAddrLocal(&path, nullptr), CONN_ERR_ARG);

    conn_enable_ipv6();
    // The same record as before now gives the IPv6 wildcard, as the setting is consulted at each
    // conversion.
    EXPECT_EQ(ConnAddressGetSockAddrLocal(&port, &out), 0);
    EXPECT_EQ(Text(out), "[::]:9000");
    CONN_ADDRESS hp;
    ConnInitHostPortAddress(&hp, "10.1.2.3", 7);
    EXPECT_EQ(ConnAddressGetSockAddr(&hp, &out), 0);
    EXPECT_EQ(Text(out), "[::ffff:10.1.2.3]:7");
    ConnInitHostPortAddress(&hp, "[::1]", 7);
    EXPECT_EQ(ConnAddressGetSockAddr(&hp, &out), 0);
    EXPECT_EQ(Text(out), "[::1]:7");

    CONN_SOCKADDR sa;
    int size = 0;
    // hp still holds "[::1]" here, so the size reported is the 28 bytes of a sockaddr_in6.
    EXPECT_EQ(_ConnAddressGetSockAddrLocal(&hp, sa, size), 0);
    EXPECT_EQ(size, 28);
    conn_trace_flags |= CONN_TRACE_INNER;
    PrintCapture cap;
    ConnInitHostPortAddress(&hp, "not-numeric", 7);
    EXPECT_EQ(_ConnAddressGetSockAddrLocal(&hp, sa, size), CONN_ERR_RESOLVE);
    EXPECT_EQ(cap.Text(), "ConnAddressGetSockAddrLocal(addr, &temp)= 1007\n");
}

TEST_F(ConnAddressTest, SocketHelpers) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int result = -1;
    // Nothing has been written yet, so a scan for reading with a zero timeout finds nothing.
    // Asking for both directions with 3 returns 2, since a fresh socket can be written.
    EXPECT_EQ(_ConnScanSocket(fds[0], 1, 0, &result), CONN_SCAN_NOTHING);
    EXPECT_EQ(_ConnScanSocket(fds[0], 3, 0, &result), 0);
    EXPECT_EQ(result, 2);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(_ConnScanSocket(fds[0], 1, 1000, &result), 0);
    EXPECT_EQ(result, 1);
    close(fds[0]);
    close(fds[1]);

    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound with port 0, so the system picks a free one. getsockname supplies the number the
    // helper must report, which it gives in host byte order.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
    int port = 0;
    EXPECT_EQ(_ConnGetSockPort(s, port), 0);
    EXPECT_EQ(port, ntohs(sin.sin_port));
    close(s);
    EXPECT_EQ(_ConnGetSockPort(-1, port), CONN_ERR_ARG);

    EXPECT_EQ(ConnTestSocketIOError(11), 0);
    EXPECT_EQ(ConnTestSocketIOError(4), 0);
    EXPECT_EQ(ConnTestSocketIOError(104), CONN_ERR_IO);
}

} // namespace
