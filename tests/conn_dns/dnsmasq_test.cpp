// The resolver against a real DNS server (dnsmasq) in a namespace of the
// test's own, on the real clocks: every record type and the cache after it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "conn/ConnSettings.h"
#include "conn/dns/gdns_data.h"
#include "conn/dns/gdns_records.h"
#include "kestova/gdns.h"
#include "netns_testing.h"

using namespace kestova::dns;

namespace {

// One handler call. The data pointer is stored as given, with no copy of the record behind it, so
// tests read through it before TearDown cleans the resolver up.
struct Heard {
    int status;
    void* data;
};
// The handler gets no pointer to the fixture, so answers pass through this one static list, which
// SetUp empties for each test.
std::vector<Heard>& heard() {
    static std::vector<Heard> h;
    return h;
}
// Drops the user pointer and the expiration, so tests tell answers apart by their position in the
// list.
void on_answer(int, void*, int status, void* data, time_t) {
    heard().push_back({status, data});
}

// True once a UDP socket of this namespace holds 127.0.0.1:53. Read from the
// kernel's socket table rather than probed with a bind of our own: a probe
// that holds the port for an instant can make the server's own bind fail.
bool port53_taken() {
    // The table of this thread's namespace (the test thread entered it).
    FILE* f = fopen("/proc/thread-self/net/udp", "r");
    if (!f)
        f = fopen("/proc/self/net/udp", "r");
    // An unreadable table counts as "not taken": SetUp then waits out its limit and fails instead
    // of going on without a server.
    if (!f)
        return false;
    char line[512];
    bool taken = false;
    while (!taken && fgets(line, sizeof line, f)) {
        unsigned slot = 0;
        char local[64] = "";
        if (sscanf(line, " %u: %63s", &slot, local) == 2 && strcmp(local, "0100007F:0035") == 0)
            taken = true;
    }
    fclose(f);
    return taken;
}

// Each test gets its own namespace, server process and resolver state. The namespace is a member,
// so it is left and deleted only after TearDown has stopped the server inside it.
class Dnsmasq : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Must come before the fork, because the child inherits the network namespace of the
        // thread that forks it. A skip here still leads to TearDown, which therefore copes with a
        // server that was not started.
        if (!ns.enter(why))
            GTEST_SKIP() << "no network namespace for dnsmasq: " << why;
        // run gives 127 when the program cannot be executed, so a missing dnsmasq is caught here
        // as a non-zero result.
        if (dnstest::run({"dnsmasq", "--version"}) != 0)
            GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
        // The host's own configuration, name servers and hosts file are kept out, so answers come
        // from the records listed here. Staying in the foreground keeps the forked pid the
        // server's own, which TearDown needs to stop it.
        std::vector<std::string> args = {
            "dnsmasq",
            "--keep-in-foreground",
            "--conf-file=/dev/null",
            "--no-resolv",
            "--no-hosts",
            "--listen-address=127.0.0.1",
            "--bind-interfaces",
            "--port=53",
            "--user=root",
            "--pid-file=",
            "--local-ttl=300", // its own records would be sent with TTL 0
            "--host-record=alpha.kestova.test,10.1.2.3,fd00::5",
            "--cname=www.kestova.test,alpha.kestova.test",
            "--srv-host=_sip._udp.kestova.test,alpha.kestova.test,5060,10,20",
            "--naptr-record=kestova.test,100,10,U,E2U+sip,!^.*$!sip:info@kestova.test!"};
        for (int i = 0; i < 50; i++)
            args.push_back("--host-record=n" + std::to_string(i) + ".kestova.test,10.5.0." +
                           std::to_string(i + 1));
        server = fork();
        if (server == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only if exec failed. A plain return would run the rest of the test, and the
            // namespace's destructor, a second time in the child.
            _exit(127);
        }
        ASSERT_GT(server, 0);
        // Up once its socket holds the port; bounded.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!port53_taken() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Reads the table once more, so a bind made just as the time ran out still counts.
        ASSERT_TRUE(port53_taken()) << "dnsmasq did not start";
        std::string conf = ::testing::TempDir() + "dnsmasq_resolv_" + std::to_string(getpid()) + ".conf";
        FILE* f = fopen(conf.c_str(), "w");
        fputs("nameserver 127.0.0.1\nsearch kestova.test\n", f);
        fclose(f);
        // Both paths have to be set before the open below, which reads the name server from them.
        gdns_process().resolv_conf = conf;
        gdns_process().hosts_file = "/nonexistent";
        heard().clear();
        h = gdns_open_2(on_answer, 0);
        ASSERT_GT(h, 0);
    }
    void TearDown() override {
        gdns_cleanup();
        gdns_reset_process();
        conn_reset_settings();
        // The pid is -1 when no child was started, and kill with -1 would signal every process
        // this one may signal. Waiting for the child makes sure its socket is gone before the
        // namespace is deleted.
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }
    // Runs the resolver until `n` answers were heard, at most five seconds.
    bool wait_for(size_t n, int seconds = 5) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (heard().size() < n && std::chrono::steady_clock::now() < until)
            gdns_pump_run(50);
        // Counted afresh, so answers heard in the last pass are good even if the time ran out
        // during it.
        return heard().size() >= n;
    }
    dnstest::NetNs ns;
    pid_t server = -1;
    int h = 0;
};

std::string text4(const void* a) {
    char buf[64];
    inet_ntop(AF_INET, a, buf, sizeof buf);
    return buf;
}

} // namespace

// Three different questions lead to the same host entry: a short name, an alias and an address.
// The fourth has no record.
TEST_F(Dnsmasq, AddressAliasAndReverseLookups) {
    hostent* host = nullptr;
    time_t exp;
    ASSERT_GT(gdns_gethostbyname(h, "alpha", &host, &exp, nullptr), 0); // with the search domain
    ASSERT_GT(gdns_gethostbyname(h, "www.kestova.test", &host, &exp, nullptr), 0);
    in_addr addr;
    inet_pton(AF_INET, "10.1.2.3", &addr);
    ASSERT_GT(gdns_gethostbyaddr(h, &addr, &host, &exp, nullptr), 0);
    // The trailing dot keeps the search domain from being appended.
    ASSERT_GT(gdns_gethostbyname(h, "missing.kestova.test.", &host, &exp, nullptr), 0);
    ASSERT_TRUE(wait_for(4));
    int found = 0;
    for (const Heard& x : heard()) {
        if (x.status != 0)
            continue;
        found++;
        hostent* e = static_cast<hostent*>(x.data);
        EXPECT_STREQ(e->h_name, "alpha.kestova.test");
        EXPECT_EQ(text4(e->h_addr_list[0]), "10.1.2.3");
    }
    EXPECT_EQ(found, 3);
    // Relies on answers coming in the order of the questions: the missing name was asked last.
    EXPECT_EQ(heard().back().status, -1);
    // A return of 0 means answered from the cache, with the result in host and no handler call.
    EXPECT_EQ(gdns_gethostbyname(h, "alpha", &host, &exp, nullptr), 0);
    EXPECT_EQ(gdns_gethostbyaddr(h, &addr, &host, &exp, nullptr), 0);
}

TEST_F(Dnsmasq, ServiceAndNamingAuthorityRecords) {
    rd_srv* srv = nullptr;
    rd_naptr* naptr = nullptr;
    time_t exp;
    ASSERT_GT(gdns_getsrv(h, "_sip._udp.kestova.test", &srv, &exp, nullptr), 0);
    ASSERT_GT(gdns_getnaptr(h, "kestova.test", &naptr, &exp, nullptr), 0);
    ASSERT_TRUE(wait_for(2));
    ASSERT_EQ(heard()[0].status, 0);
    rd_srv* s = static_cast<rd_srv*>(heard()[0].data);
    // The server's option lists target, port, priority, weight, so "5060,10,20" gives port 5060,
    // priority 10 and weight 20.
    EXPECT_EQ(s->priority, 10);
    EXPECT_EQ(s->weight, 20);
    EXPECT_EQ(s->port, 5060);
    EXPECT_STREQ(s->target, "alpha.kestova.test");
    ASSERT_EQ(heard()[1].status, 0);
    rd_naptr* n = static_cast<rd_naptr*>(heard()[1].data);
    EXPECT_EQ(n->order, 100);
    EXPECT_EQ(n->preference, 10);
    EXPECT_STREQ(n->flags, "U");
    EXPECT_STREQ(n->service, "E2U+sip");
    EXPECT_STREQ(n->regexp, "!^.*$!sip:info@kestova.test!");
    EXPECT_EQ(gdns_getsrv(h, "_sip._udp.kestova.test", &srv, &exp, nullptr), 0);
    // The cache hands out the very record the handler was given, not a copy.
    EXPECT_EQ(srv, s);
    // The target's address came in the additional section.
    hostent* host = nullptr;
    EXPECT_EQ(gdns_gethostbyname(h, "alpha.kestova.test", &host, &exp, nullptr), 0);
}

TEST_F(Dnsmasq, DualStackLookupFindsBothFamilies) {
    // The clean-up takes the client SetUp opened with it, so h is opened anew once IPv6 is on.
    gdns_cleanup();
    conn_enable_ipv6();
    h = gdns_open_2(on_answer, 0);
    ASSERT_GT(h, 0);
    CONN_ADDRESS* addr = nullptr;
    time_t exp;
    ASSERT_GT(gdns_getaddrinfo(h, "alpha.kestova.test", &addr, &exp, nullptr, 0, 1), 0);
    ASSERT_TRUE(wait_for(1));
    ASSERT_EQ(heard()[0].status, 0);
    rd_aaaa* list = static_cast<rd_aaaa*>(heard()[0].data);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_TRUE(is_ipv6(*list));
    EXPECT_TRUE(is_ipv4(*list->next));
    ASSERT_EQ(gdns_getaddrinfo(h, "alpha.kestova.test", &addr, &exp, nullptr, 0, 1), 0);
    char text[64];
    inet_ntop(AF_INET6, &gdns_aaaa_in6(*list)->sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "fd00::5");
    // The last argument, 1, picks the IPv6 entry, which is the head of the list.
    EXPECT_EQ(addr, &list->addr);
}

TEST_F(Dnsmasq, ManyLookUpsInFlightAllComplete) {
    // 100 names at once, half of them known: every requester hears once.
    time_t exp;
    for (int i = 0; i < 100; i++) {
        hostent* host;
        std::string name = "n" + std::to_string(i) + ".kestova.test.";
        ASSERT_GT(gdns_gethostbyname(h, name.c_str(), &host, &exp, nullptr), 0) << name;
    }
    ASSERT_TRUE(wait_for(100, 20));
    int found = 0, missing = 0;
    // The conditional yields one of the two counters itself, and that one is incremented.
    for (const Heard& x : heard())
        (x.status == 0 ? found : missing)++;
    EXPECT_EQ(found, 50);
    EXPECT_EQ(missing, 50);
    hostent* host;
    EXPECT_EQ(gdns_gethostbyname(h, "n49.kestova.test.", &host, &exp, nullptr), 0);
    EXPECT_EQ(text4(host->h_addr_list[0]), "10.5.0.50");
}

// Each of the 20 names ends in one of two ways, a handler call or an immediate answer, and the
// test accepts any mix as long as none is lost.
TEST_F(Dnsmasq, LookUpsFromAnotherThreadWhileTheLoopRuns) {
    // The loop's thread runs the resolver; another thread asks meanwhile.
    std::atomic<bool> asked{false};
    std::atomic<int> answered_at_once{0};
    std::thread other([&] {
        for (int i = 0; i < 20; i++) {
            hostent* host;
            time_t exp;
            std::string name = "n" + std::to_string(i) + ".kestova.test.";
            // A return of 0 brings no handler call, so it is counted here. An error would be
            // counted nowhere and leave the total short of 20.
            if (gdns_gethostbyname(h, name.c_str(), &host, &exp, nullptr) == 0)
                answered_at_once++;
        }
        asked = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!asked || heard().size() + answered_at_once < 20) && std::chrono::steady_clock::now() < until)
        gdns_pump_run(20);
    other.join();
    EXPECT_EQ(heard().size() + (size_t)answered_at_once, 20u);
}
