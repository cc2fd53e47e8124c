// The resolver's own texts: result codes, DNS response codes, the lines it
// prints whatever the verbose level, the level gating and the packet dump.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>

#include <string>

#include "conn/dns/gdns_data.h"
#include "conn/dns/gdns_log.h"
#include "kestova/gdns.h"
#include "kestova/gformat.h"

using namespace kestova::dns;

namespace {

// One string lives as long as the test program. capture() appends to it, and the tests read or
// clear it through the returned reference.
std::string& printed() {
    static std::string text;
    return text;
}
// Replaces the library's print function. It appends, so lines from several calls can be compared
// in order; vsnprintf cuts a single print at 2047 characters.
int capture(void*, int, const char* fmt, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    printed() += buf;
    return 0;
}

class Texts : public ::testing::Test {
protected:
    void SetUp() override {
        printed().clear();
        comlib_set_print_func(nullptr, capture);
    }
    // The print hook and the verbose level outlive the fixture object. A test that sets no level
    // relies on the 0 put back here.
    void TearDown() override {
        comlib_set_print_func(nullptr, nullptr);
        gdns_set_verbose_level(0);
        gdns_reset_process();
    }
};

} // namespace

TEST_F(Texts, ResultAndResponseCodes) {
    // A positive code such as 17 reads as a request id. -9 and -996 fall back to a generic text
    // with the number in it, as do 11 and -1 in the second table, just outside 0 to 10.
    struct {
        int code;
        const char* text;
    } results[] = {{17, "request id '17'"},
                   {0, "No error"},
                   {-1, "Host or address cannot be resolved"},
                   {-2, "Out of memory"},
                   {-3, "Initialization error"},
                   {-4, "Error send request"},
                   {-5, "Invalid param"},
                   {-6, "Invalid handle"},
                   {-7, "Unknown error"},
                   {-8, "Invalid name"},
                   {-9, "Internal error -9"},
                   {-996, "Internal error -996"}},
      rcodes[] = {{0, "No error"},
                  {1, "DNS format error"},
                  {2, "Name server failure"},
                  {3, "Non-existent domain name"},
                  {4, "Unimplemented DNS request"},
                  {5, "DNS query refused"},
                  {6, "Domain name should not exist"},
                  {7, "RR set should not exist"},
                  {8, "RR set does not exist"},
                  {9, "Not authoritative for zone"},
                  {10, "Name is not zone"},
                  {11, "Unknown DNS error 11"},
                  {-1, "Unknown DNS error -1"}};
    char buf[255];
    for (auto r : results)
        EXPECT_STREQ(gdns_strerror(r.code, buf, sizeof buf), r.text) << r.code;
    for (auto r : rcodes)
        EXPECT_STREQ(gdns_dnsstrerror(r.code, buf, sizeof buf), r.text) << r.code;
}

TEST_F(Texts, ServerOptionLinesArePrintedAtEveryLevel) {
    gdns_set_gdns_server("127.0.0.9");
    EXPECT_TRUE(gdns_process().has_override);
    // A host name is not taken as a server address, and the failed call also drops the override
    // set just before.
    gdns_set_gdns_server("dns.example");
    EXPECT_FALSE(gdns_process().has_override);
    EXPECT_EQ(printed(),
              "gdns: set DNS server '127.0.0.9'\n"
              "gdns: invalid DNS server address - 'dns.example', default DNS configuration restored\n");
}

TEST_F(Texts, VerboseLevelsGateErrorTraceAndDebugLines) {
    // Levels add up: level 2 prints the error and trace lines and holds back the debug line.
    struct {
        int level;
        const char* expect;
    } cases[] = {
        {0, ""}, {1, "gdns: e 1\n"}, {2, "gdns: e 1\ngdns: t 2\n"}, {3, "gdns: e 1\ngdns: t 2\ngdns: d 3\n"}};
    for (auto c : cases) {
        printed().clear();
        EXPECT_EQ(gdns_set_verbose_level(c.level), c.level);
        // The first two formats have no line end but the expected text does, so the logger adds
        // it. The debug format brings its own and gets no second one.
        gdns_error("gdns: e %d", 1);
        gdns_trace("gdns: t %d", 2);
        gdns_debug("gdns: d %d\n", 3);
        EXPECT_EQ(printed(), c.expect) << c.level;
    }
}

TEST_F(Texts, PacketDumpLayout) {
    gdns_set_verbose_level(3);
    // Sixteen bytes fill one row, printed without an offset. Unprintable bytes become dots: 0x0C
    // shows as '.', 0x7A as 'z'.
    const unsigned char sixteen[16] = {'A', 'B', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 'z'};
    gdns_dump("Send query", sixteen, 16);
    EXPECT_EQ(printed(), "Send query\n"
                         "  41 42 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 7A   AB.............z\n");
    printed().clear();
    // Going past one row brings in the offset column, in hex: 0010 is byte 16. The short row is
    // padded so that its text column lines up.
    unsigned char eighteen[18] = {};
    eighteen[17] = 'q';
    gdns_dump("multicast DNS query", eighteen, 18);
    EXPECT_EQ(printed(), "multicast DNS query\n"
                         "0000:   00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00   ................\n"
                         "0010:   00 71                                             .q\n");
}

TEST_F(Texts, ServerAddressesAndTheServerList) {
    gdns_server_addr a;
    struct {
        const char* text;
        int rc;
    } cases[] = {{"127.0.0.1", 0}, {"::1", 0},        {"0.0.0.0", -5},  {"255.255.255.255", -5},
                 {"dns.test", -5}, {"1.2.3.4.5", -5}, {"fe80::zz", -5}, {nullptr, -5}};
    for (auto c : cases)
        EXPECT_EQ(gdns_inet_addr_ex(c.text, &a), c.rc) << (c.text ? c.text : "null");
    gdns_inet_addr_ex("10.0.0.1", &a);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&a.sa)->sin_port, htons(53));

    gdns_set_verbose_level(2);
    auto p = std::make_unique<gdns_data>();
    // The list goes from .1 to .1, .2, as index 5 is cut to 1, and then to .2, .1 when the
    // repeated address moves. The bad text leaves the count at 2.
    gdns_insert_server(p.get(), "10.0.0.1", 0);
    gdns_insert_server(p.get(), "10.0.0.2", 5); // limited to the count
    gdns_insert_server(p.get(), "10.0.0.2", 0); // moved to the front
    gdns_insert_server(p.get(), "bad", 0);
    ASSERT_EQ(p->gdns_servers_count, 2);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&p->gdns_server[0].sa)->sin_addr.s_addr, inet_addr("10.0.0.2"));
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&p->gdns_server[1].sa)->sin_addr.s_addr, inet_addr("10.0.0.1"));
    // Nine more addresses on top of two make eleven, so the last insert meets the limit of ten.
    for (int i = 3; i <= 11; i++)
        gdns_insert_server(p.get(), ("10.0.0." + std::to_string(i)).c_str(), 0);
    EXPECT_EQ(p->gdns_servers_count, 10);
    EXPECT_NE(printed().find("gdns: add dns server 10.0.0.1\n"), std::string::npos);
    EXPECT_NE(printed().find("gdns: invalid DNS server address - 'bad'\n"), std::string::npos);
    EXPECT_NE(printed().find("gdns: DNS servers limit exeed\n"), std::string::npos);
}
