// The resolver cache: shared entries, lookups by name and address, lifetimes,
// refreshes, the sweep, the bound, dual-stack merging and the hosts file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conn/dns/gdns_cache.h"
#include "conn/dns/gdns_log.h"
#include "conn/dns/gdns_records.h"
#include "dns_testing.h"
#include "kestova/gformat.h"

using namespace kestova::dns;

namespace {

// The Cache tests drive a gdns_cache directly and judge it by the return codes, the entry found
// and its expiry time. Each builds its answer by hand, adds it and then looks it up; hostents are
// freed by the test itself, often before the look-ups, so what is found has to be the cache's own
// data. Time moves only when a test advances the fake clock, so lifetimes are exact to the second.
// The log hook, its captured text and the verbosity are process-wide, and the fixture sets them up
// and puts them back around each test.
in_addr ip(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// The caller releases the result with gdns_free_hostent. The address array is local to this call,
// so the result is usable only because it does not point into it. Empty lists are passed as a
// count of 0.
hostent* host(const char* name, std::vector<const char*> aliases, std::vector<const char*> addrs) {
    std::vector<in_addr> a;
    for (const char* t : addrs)
        a.push_back(ip(t));
    return gdns_make_hostent(name, aliases.data(), (int)aliases.size(), a.data(), (int)a.size());
}

// Reads the first address without a check, so the hostent must hold at least one, and it must be
// IPv4. The longest such text is 15 characters and a terminator, well within the buffer.
std::string first_addr(const hostent* h) {
    char buf[32];
    inet_ntop(AF_INET, h->h_addr_list[0], buf, sizeof buf);
    return buf;
}

// Captures what the print hook is given.
std::string& printed() {
    // A function-local static lets the plain function capture reach the text without a context
    // pointer. It outlives each test, which is why SetUp empties it.
    static std::string text;
    return text;
}
// Appends, so the messages of several calls can be searched as one text. A single message longer
// than 1023 characters is cut.
int capture(void*, int, const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    printed() += buf;
    return 0;
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        printed().clear();
        comlib_set_print_func(nullptr, capture);
    }
    // The hook and the verbosity belong to the process, not to the fixture; left set, they would
    // carry over into whichever test runs next.
    void TearDown() override {
        comlib_set_print_func(nullptr, nullptr);
        gdns_verbose_level() = 0;
    }
    // Declared before the cache so that it is constructed first and destroyed last: the fake clock
    // is installed for the cache's whole life.
    dnstest::ClockScope clock;
    gdns_cache cache;
};

// The process id in the path keeps test processes running side by side from writing over each
// other's files; within one process the name argument has to tell files apart.
std::string write_file(const char* name, const std::string& text) {
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

} // namespace

TEST_F(Cache, OneEntryAnswersForEveryKeyInAnyCase) {
    hostent* h = host("Alpha.Test", {"www.test"}, {"10.0.0.5", "10.0.0.6"});
    // Every key: the name, the canonical name, the alias and both addresses.
    EXPECT_EQ(gdns_add_hostent(cache, "alpha", 0, 60, h, nullptr, HostKeys::All), 5);
    // Freed before any look-up, so the finds below cannot be reading the caller's hostent.
    gdns_free_hostent(h);
    hostent* found = nullptr;
    time_t exp = 0;
    // Keys match without regard to case, while h_name comes back in the case it was added with.
    for (const char* key : {"alpha", "ALPHA", "alpha.test", "WWW.test"}) {
        ASSERT_EQ(gdns_find_hostbyname(cache, key, &found, &exp), 0) << key;
        EXPECT_STREQ(found->h_name, "Alpha.Test");
    }
    // The expiry is an absolute time, not a remaining lifetime: the fake clock starts at
    // 1700005000, so a TTL of 60 gives 1700005060.
    EXPECT_EQ(exp, clock.clock.now_seconds() + 60);
    in_addr six = ip("10.0.0.6");
    ASSERT_EQ(gdns_find_hostbyaddr(cache, &six, &found, &exp), 0);
    EXPECT_STREQ(found->h_name, "Alpha.Test");
    EXPECT_EQ(gdns_find_hostbyname(cache, "beta", &found, &exp), kNotCached);
    // A null key has its own code, so a caller can tell misuse from an ordinary miss.
    EXPECT_EQ(gdns_find_hostbyname(cache, nullptr, &found, &exp), kNullArgument);
    EXPECT_EQ(gdns_find_hostbyaddr(cache, nullptr, &found, &exp), kNullArgument);
}

TEST_F(Cache, TablesAnswerBeforeTheirFirstEntryAndAgainAfterAClear) {
    // The buckets are made with a table's first entry and given back by a
    // clear: a look-up before, and entries after, work all the same.
    hostent* found = nullptr;
    time_t exp = 0;
    in_addr five = ip("10.0.0.5");
    EXPECT_EQ(gdns_find_hostbyname(cache, "alpha", &found, &exp), kNotCached);
    EXPECT_EQ(gdns_find_hostbyaddr(cache, &five, &found, &exp), kNotCached);
    // A sweep also has to cope with tables that have no buckets yet.
    gdns_cache_sweep(cache);
    for (int round = 0; round < 2; ++round) {
        hostent* h = host("alpha.test", {}, {"10.0.0.5"});
        // Three new keys: the queried name, the canonical name and the address. Getting 3 again in
        // the second round shows that the clear left no key behind, since a key already present is
        // not counted.
        EXPECT_EQ(gdns_add_hostent(cache, "alpha", 0, 60, h, nullptr, HostKeys::All), 3) << round;
        gdns_free_hostent(h);
        ASSERT_EQ(gdns_find_hostbyname(cache, "alpha.test", &found, &exp), 0) << round;
        ASSERT_EQ(gdns_find_hostbyaddr(cache, &five, &found, &exp), 0) << round;
        EXPECT_STREQ(found->h_name, "alpha.test");
        gdns_cache_clear(cache);
        EXPECT_EQ(gdns_find_hostbyname(cache, "alpha", &found, &exp), kNotCached) << round;
        EXPECT_EQ(gdns_find_hostbyaddr(cache, &five, &found, &exp), kNotCached) << round;
    }
}

TEST_F(Cache, NamesEqualInTheirFirstSixteenCharactersShareABucketAndStayApart) {
    const char* a = "abcdefghijklmnop-one.test";
    const char* b = "ABCDEFGHIJKLMNOP-two.test";
    // The rest of the test depends on this. If the two names fell into different buckets, the
    // look-ups would succeed without ever having to tell apart two entries of one chain.
    ASSERT_EQ(gdns_name_hash_index(a, 4096), gdns_name_hash_index(b, 4096));
    hostent* ha = host(a, {}, {"10.0.0.1"});
    hostent* hb = host(b, {}, {"10.0.0.2"});
    gdns_add_hostent(cache, a, 0, 60, ha, nullptr, HostKeys::QueriedName);
    gdns_add_hostent(cache, b, 0, 60, hb, nullptr, HostKeys::QueriedName);
    gdns_free_hostent(ha);
    gdns_free_hostent(hb);
    hostent* found = nullptr;
    time_t exp;
    ASSERT_EQ(gdns_find_hostbyname(cache, a, &found, &exp), 0);
    // The entries differ only after the shared prefix, so getting the right address requires
    // comparing names beyond the part that is hashed.
    EXPECT_EQ(first_addr(found), "10.0.0.1");
    ASSERT_EQ(gdns_find_hostbyname(cache, b, &found, &exp), 0);
    EXPECT_EQ(first_addr(found), "10.0.0.2");
}

// Counted from the start, the entries expire after 0, 5, 30 and 50 seconds, and the clock is moved
// to 5 and then to 6 seconds.
TEST_F(Cache, LifetimesNegativeEntriesAndTheSweep) {
    hostent* h = host("now.test", {}, {"10.0.0.1"});
    gdns_add_hostent(cache, "zero.test", 0, 0, h, nullptr, HostKeys::QueriedName);
    gdns_add_hostent(cache, "short.test", 0, 5, h, nullptr, HostKeys::QueriedName);
    gdns_add_hostent(cache, "long.test", 0, 50, h, nullptr, HostKeys::QueriedName);
    // Status -1 with no hostent records that the name has no answer. While it lives, it is found
    // as kNegative, which differs from kNotCached.
    gdns_add_hostent(cache, "gone.test", -1, 30, nullptr, nullptr, HostKeys::QueriedName);
    gdns_free_hostent(h);
    hostent* found;
    time_t exp;
    EXPECT_EQ(gdns_find_hostbyname(cache, "zero.test", &found, &exp), kExpired); // TTL 0: cached, expired
    EXPECT_EQ(gdns_find_hostbyname(cache, "gone.test", &found, &exp), kNegative);
    EXPECT_EQ(gdns_find_hostbyname(cache, "short.test", &found, &exp), 0);

    clock.clock.advance(5000);
    // Expiring exactly now: already expired, but the sweep keeps it until later.
    EXPECT_EQ(gdns_find_hostbyname(cache, "short.test", &found, &exp), kExpired);
    gdns_cache_sweep(cache);
    EXPECT_EQ(gdns_find_hostbyname(cache, "short.test", &found, &exp), kExpired);
    // This entry expired five seconds ago, strictly in the past, so the same sweep that spared
    // short.test removes it.
    EXPECT_EQ(gdns_find_hostbyname(cache, "zero.test", &found, &exp), kNotCached);
    // One more second puts the expiry of short.test in the past for the sweep too; long.test still
    // has 44 seconds left.
    clock.clock.advance(1000);
    gdns_cache_sweep(cache);
    EXPECT_EQ(gdns_find_hostbyname(cache, "short.test", &found, &exp), kNotCached);
    EXPECT_EQ(gdns_find_hostbyname(cache, "long.test", &found, &exp), 0);
}

TEST_F(Cache, RefreshUpdatesTheEntrySharedByEveryKey) {
    hostent* one = host("alpha.test", {"alias.test"}, {"10.0.0.1"});
    // The queried and the canonical name are the same here and count once; with the alias and the
    // address that makes 3.
    EXPECT_EQ(gdns_add_hostent(cache, "alpha.test", 0, 60, one, nullptr, HostKeys::All), 3);
    hostent* two = host("alpha.test", {}, {"10.0.0.2"});
    // Returns 0 because the name already has a key: the data and expiry are replaced in place and
    // no key is added. The new answer lacks the alias, yet the alias still leads to the entry.
    EXPECT_EQ(gdns_add_hostent(cache, "alpha.test", 0, 600, two, nullptr, HostKeys::QueriedName), 0);
    hostent* found;
    time_t exp;
    // The alias shares the refreshed entry.
    ASSERT_EQ(gdns_find_hostbyname(cache, "alias.test", &found, &exp), 0);
    EXPECT_EQ(first_addr(found), "10.0.0.2");
    EXPECT_EQ(exp, clock.clock.now_seconds() + 600);
    gdns_free_hostent(one);
    gdns_free_hostent(two);
}

// Two names on one address: each keeps its own entry, and the address leads
// to the newest answer that holds it.
TEST_F(Cache, NamesSharingAnAddressKeepTheirOwnEntries) {
    hostent* a = host("a.test", {}, {"10.0.0.1", "10.0.0.9"});
    hostent* b = host("b.test", {}, {"10.0.0.1"});
    EXPECT_EQ(gdns_add_hostent(cache, "a.test", 0, 60, a, nullptr, HostKeys::NameAndAddrs), 3);
    EXPECT_EQ(gdns_add_hostent(cache, "b.test", 0, 60, b, nullptr, HostKeys::NameAndAddrs), 1);
    hostent* found;
    time_t exp;
    ASSERT_EQ(gdns_find_hostbyname(cache, "a.test", &found, &exp), 0);
    EXPECT_STREQ(found->h_name, "a.test");
    ASSERT_EQ(gdns_find_hostbyname(cache, "b.test", &found, &exp), 0);
    EXPECT_STREQ(found->h_name, "b.test");
    in_addr one = ip("10.0.0.1"), nine = ip("10.0.0.9");
    ASSERT_EQ(gdns_find_hostbyaddr(cache, &one, &found, &exp), 0);
    EXPECT_STREQ(found->h_name, "b.test");
    ASSERT_EQ(gdns_find_hostbyaddr(cache, &nine, &found, &exp), 0);
    EXPECT_STREQ(found->h_name, "a.test");
    gdns_free_hostent(a);
    gdns_free_hostent(b);
}

TEST_F(Cache, HostsFileEntriesNeverExpireAndAreNotOverwrittenFromTheNetwork) {
    // Only the alpha and gamma lines yield entries. The others hold an IPv6 address, an octet
    // above 255, an address with no name and an address of three parts, and each is skipped
    // without stopping the lines after it.
    std::string path = write_file("hosts_basic", "# comment 10.9.9.9 skipped\n"
                                                 "10.0.0.5\talpha beta   # trailing comment\n"
                                                 "fd00::1 six\n"
                                                 "10.0.0.256 bad\n"
                                                 "10.0.0.7\n"
                                                 "1.2.3 short\n"
                                                 "10.0.0.8 gamma\n"
                                                 "10.0.0.9 gamma\n");
    gdns_verbose_level() = 2;
    gdns_load_hosts(cache, path.c_str());
    EXPECT_NE(printed().find("gdns: host alpha added\n"), std::string::npos) << printed();
    EXPECT_NE(printed().find("gdns: hostsfile host alpha added\n"), std::string::npos);
    hostent* found;
    time_t exp;
    for (const char* name : {"alpha", "beta"}) {
        ASSERT_EQ(gdns_find_hostbyname(cache, name, &found, &exp), 0) << name;
        EXPECT_EQ(exp, kNeverExpires);
        // A hosts-file name can be found in two ways, by the general look-up and by the one for
        // the hosts file alone. The first name on a line is the canonical one, so beta also
        // answers with alpha.
        ASSERT_EQ(gdns_find_host_from_hostsfile(cache, name, &found, &exp), 0) << name;
        EXPECT_STREQ(found->h_name, "alpha");
    }
    in_addr five = ip("10.0.0.5");
    ASSERT_EQ(gdns_find_hostbyaddr(cache, &five, &found, &exp), 0);
    EXPECT_STREQ(found->h_name, "alpha");
    for (const char* name : {"six", "bad", "short", "skipped"})
        EXPECT_EQ(gdns_find_hostbyname(cache, name, &found, &exp), kNotCached) << name;
    // A later line for a name replaces the data of the earlier one.
    ASSERT_EQ(gdns_find_hostbyname(cache, "gamma", &found, &exp), 0);
    EXPECT_EQ(first_addr(found), "10.0.0.9");

    // An answer from the network for a hosts-file name changes nothing.
    hostent* spoof = host("alpha", {}, {"192.0.2.66"});
    EXPECT_EQ(gdns_add_hostent(cache, "alpha", 0, 60, spoof, nullptr, HostKeys::QueriedName), 0);
    // A negative answer must not hide a hosts-file name either, here one that was given as an
    // alias.
    EXPECT_EQ(gdns_add_hostent(cache, "beta", -1, 0, nullptr, nullptr, HostKeys::QueriedName), 0);
    gdns_free_hostent(spoof);
    ASSERT_EQ(gdns_find_hostbyname(cache, "alpha", &found, &exp), 0);
    EXPECT_EQ(first_addr(found), "10.0.0.5");
    ASSERT_EQ(gdns_find_hostbyname(cache, "beta", &found, &exp), 0);

    // A year in milliseconds is 31536000000, too large for a 32-bit int, hence the LL on the first
    // factor.
    clock.clock.advance(365LL * 24 * 3600 * 1000);
    gdns_cache_sweep(cache);
    EXPECT_EQ(gdns_find_hostbyname(cache, "alpha", &found, &exp), 0);
    EXPECT_EQ(gdns_find_host_from_hostsfile(cache, "beta", &found, &exp), 0);

    // Emptied so that the failure message can be compared as the whole output.
    printed().clear();
    gdns_verbose_level() = 1;
    gdns_load_hosts(cache, "/nonexistent/hosts");
    EXPECT_EQ(printed(), "gdns: cannot open '/nonexistent/hosts'\n");
}

TEST_F(Cache, ServiceAndNamingAuthorityListsAreTakenOverAndFound) {
    // Heap-allocated because the cache takes the list over: the test must not free it after the
    // add. calloc leaves the fields not set here at zero.
    rd_srv* s = static_cast<rd_srv*>(calloc(1, sizeof(rd_srv)));
    s->port = 5060;
    s->target = strdup("alpha.test");
    EXPECT_EQ(gdns_add_srv(cache, "_sip._udp.test", 0, 60, s, nullptr), 1);
    rd_srv* found = nullptr;
    time_t exp;
    ASSERT_EQ(gdns_find_srv(cache, "_SIP._udp.test", &found, &exp), 0);
    EXPECT_EQ(found->port, 5060);
    void* data = nullptr;
    // The generic look-up chooses the table by DNS record type: 33 is SRV and 12 is PTR. It hands
    // out the same pointer as the typed look-up, and the same name under type 12 is a miss.
    EXPECT_EQ(gdns_find_cachedata(cache, 33, "_sip._udp.test", &data, &exp), 0);
    EXPECT_EQ(data, found);
    EXPECT_EQ(gdns_find_cachedata(cache, 12, "_sip._udp.test", &data, &exp), kNotCached);
    EXPECT_EQ(gdns_add_naptr(cache, "test", -1, 60, nullptr, nullptr), 1);
    rd_naptr* n = nullptr;
    EXPECT_EQ(gdns_find_naptr(cache, "test", &n, &exp), kNegative);
}

TEST_F(Cache, DualStackListKeepsTheFirstAddressOfEachFamily) {
    rd_aaaa* list = nullptr;
    const uint8_t v6a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t v6b[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // The families arrive interleaved, so the first of each has to survive later ones: the third
    // arrival must not displace the first, nor the fourth and fifth the second.
    std::vector<rd_aaaa*> arrivals = {gdns_new_aaaa_v6(v6a, "x"), gdns_new_aaaa_v4(ip("10.0.0.1"), true, "x"),
                                      gdns_new_aaaa_v6(v6b, "x"), gdns_new_aaaa_v4(ip("10.0.0.2"), true, "x"),
                                      gdns_new_aaaa_v4(ip("10.0.0.3"), false, "x")};
    for (rd_aaaa* one : arrivals) {
        list = gdns_merge_addrinfo(list, one);
        // Each arrival is freed right after its merge, so the list cannot hold on to the node
        // passed in. The head is reassigned every time because the first merge starts from null.
        gdns_free_aaaa(one);
    }
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_TRUE(is_ipv6(*list));
    EXPECT_EQ(gdns_aaaa_in6(*list)->sin6_addr.s6_addr[15], 1);
    EXPECT_TRUE(is_ipv4(*list->next));
    EXPECT_EQ(gdns_aaaa_in6(*list->next)->sin6_addr.s6_addr[15], 1); // 10.0.0.1, mapped
    EXPECT_EQ(list->next->addr.ca_family, CONN_ADDR_SOCKADDR);
    // 28 is the size of a sockaddr_in6: the IPv4 address is kept in its IPv6-mapped form, yet
    // is_ipv4 still recognises it.
    EXPECT_EQ(list->next->addr.ca_size, 28);

    hostent* h = host("h", {}, {"10.0.0.9"});
    rd_aaaa* fromhost = gdns_merge_addrinfo(nullptr, h);
    ASSERT_NE(fromhost, nullptr);
    // Taken from a hostent, the address stays a plain sockaddr_in of 16 bytes and is not mapped.
    EXPECT_EQ(fromhost->addr.ca_size, 16);
    EXPECT_EQ(fromhost->addr.addr.saddr.sa_family, AF_INET);
    gdns_free_hostent(h);
    gdns_free_aaaa(fromhost);

    EXPECT_EQ(gdns_add_aaaa(cache, "x.test", 0, 60, list, nullptr), 1);
    // Unlike the SRV list above, this one still belongs to the test after the add; the look-up
    // that follows reads the cache's copy.
    gdns_free_aaaa(list);
    rd_aaaa* cached = nullptr;
    time_t exp;
    ASSERT_EQ(gdns_find_aaaa(cache, "x.test", &cached, &exp), 0);
    EXPECT_TRUE(is_ipv6(*cached));
}

TEST_F(Cache, BucketsOfNetworkTablesAreBounded) {
    // Names that differ after 16 characters all land in one bucket.
    hostent* h = host("h", {}, {"10.0.0.1"});
    // "sameprefix-12345" is exactly 16 characters, so the number falls outside the hashed part.
    // The clock stands still and all TTLs are 60, so entries that vanish were pushed out by the
    // bound, not by expiry.
    for (int i = 0; i < 100; i++) {
        std::string name = "sameprefix-12345-" + std::to_string(i);
        gdns_add_hostent(cache, name.c_str(), 0, 60, h, nullptr, HostKeys::QueriedName);
    }
    gdns_free_hostent(h);
    unsigned b = gdns_name_hash_index("sameprefix-12345-0", 4096);
    int n = 0;
    for (gdns_cache_link* l = cache.gdns_name_cache.buckets[b]; l; l = l->link)
        n++;
    EXPECT_EQ(n, kBucketBound);
    hostent* found;
    time_t exp;
    EXPECT_EQ(gdns_find_hostbyname(cache, "sameprefix-12345-99", &found, &exp), 0); // the newest stays
    EXPECT_EQ(gdns_find_hostbyname(cache, "sameprefix-12345-0", &found, &exp), kNotCached);
}

TEST(DnsTtl, ClampedToAWeekAndHighValuesAreZero) {
    // 604800 is 7 * 24 * 3600, and one second more is cut back to it. 2147483647 is the largest
    // value with the top bit clear and is clamped too; from 2147483648 on the top bit is set and
    // the result is 0.
    struct {
        uint32_t in;
        int out;
    } cases[] = {{0, 0},           {300, 300},      {604800, 604800}, {604801, 604800}, {2147483647u, 604800},
                 {2147483648u, 0}, {0xFFFFFFFFu, 0}};
    for (auto c : cases)
        EXPECT_EQ(gdns_clamp_ttl(c.in), c.out) << c.in;
}
