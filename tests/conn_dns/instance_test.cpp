// The resolver opened by a connection-library instance: its socket is in the
// instance's event queue and its timers are the instance's, so an idle pass
// waits its whole time-out and an answer ends the wait.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "conn/dns/gdns_data.h"
#include "kestova/conn_api.h"
#include "kestova/gdns.h"
#include "netns_testing.h"

using namespace kestova::dns;

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int answers = 0;
int lastStatus = -1;
void OnAnswer(int, void*, int status, void*, time_t) {
    ++answers;
    lastStatus = status;
}

class InstanceResolver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!ns.enter(why))
            GTEST_SKIP() << "no network namespace for the DNS peer: " << why;
        ASSERT_TRUE(server.bind_to("127.0.0.2"));
        conf = ::testing::TempDir() + "dns_" + std::to_string(getpid()) + "_instance_resolv.conf";
        FILE* f = fopen(conf.c_str(), "w");
        fputs("nameserver 127.0.0.2\nsearch example.test\n", f);
        fclose(f);
        gdns_process().resolv_conf = conf;
        gdns_process().hosts_file = "/dev/null";
        ASSERT_EQ(0, ConnStartup(CP_EPOLL, 0, nullptr));
        started = true;
        ASSERT_EQ(0, ConnIoCtl(CONN_NO_HANDLE, 3019, nullptr, 0));
        client = gdns_open_2(OnAnswer, 0);
        ASSERT_GT(client, 0);
        answers = 0;
        lastStatus = -1;
    }
    void TearDown() override {
        if (started)
            ConnCleanup();
        gdns_reset_process();
        if (!conf.empty())
            unlink(conf.c_str());
    }

    dnstest::NetNs ns;
    dnstest::Responder server;
    std::string conf;
    bool started = false;
    int client = 0;
};

} // namespace

TEST_F(InstanceResolver, IdlePassWaitsItsWholeTimeAndAnAnswerEndsTheWait) {
    // Nothing asked: no resolver timer and no short waits.
    int64_t t0 = NowMs();
    int n = 0;
    EXPECT_EQ(5, ConnPoll(0x80, 300, &n));
    EXPECT_GE(NowMs() - t0, 250);

    hostent* host = nullptr;
    time_t exp = 0;
    int id = gdns_gethostbyname(client, "www.example.test", &host, &exp, nullptr);
    ASSERT_GT(id, 0);
    dnstest::Question q = server.next(2000);
    ASSERT_TRUE(q.ok);
    dnstest::Answer a;
    a.id = q.id;
    a.qname = q.name;
    a.answers = {dnstest::a_record("www.example.test", 10, 1, 2, 3)};
    server.send(dnstest::build(a));
    int64_t end = NowMs() + 5000;
    while (answers == 0 && NowMs() < end)
        ConnPoll(0x80, 5000, &n);
    EXPECT_EQ(1, answers);
    EXPECT_EQ(0, lastStatus);
    EXPECT_EQ(0, gdns_gethostbyname(client, "www.example.test", &host, &exp, nullptr));
}

TEST_F(InstanceResolver, UnansweredQueryIsSentAgainByTheInstancesTimers) {
    hostent* host = nullptr;
    time_t exp = 0;
    ASSERT_GT(gdns_gethostbyname(client, "slow.example.test", &host, &exp, nullptr), 0);
    dnstest::Question first = server.next(2000);
    ASSERT_TRUE(first.ok);
    dnstest::Question again;
    int64_t end = NowMs() + 5000;
    while (!again.ok && NowMs() < end) {
        int n = 0;
        ConnPoll(0x80, 50, &n);
        again = server.next(0);
    }
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(first.name, again.name);
    EXPECT_EQ(0, answers);
}

// Another thread starts an instance of its own and cleans it up again (as the
// Tamber heartbeat thread does), once without a resolver and once with one of
// its own: this instance's resolver keeps its clients, its socket and its
// timers, and asks and hears as before.
TEST_F(InstanceResolver, AnotherInstancesCleanupLeavesThisInstancesResolverWorking) {
    for (bool ownResolver : {false, true}) {
        SCOPED_TRACE(ownResolver);
        std::thread([ownResolver] {
            ASSERT_EQ(0, ConnStartup(CP_EPOLL, 0, nullptr));
            if (ownResolver) {
                EXPECT_EQ(0, ConnIoCtl(CONN_NO_HANDLE, 3019, nullptr, 0));
                EXPECT_GT(gdns_open_2(OnAnswer, 0), 0);
            }
            EXPECT_EQ(0, ConnCleanup());
        }).join();
    }
    hostent* host = nullptr;
    time_t exp = 0;
    int id = gdns_gethostbyname(client, "after.example.test", &host, &exp, nullptr);
    ASSERT_GT(id, 0);
    dnstest::Question q = server.next(2000);
    ASSERT_TRUE(q.ok);
    // Unanswered for a while: the instance's wheel sends it again.
    dnstest::Question again;
    int64_t end = NowMs() + 5000;
    while (!again.ok && NowMs() < end) {
        int n = 0;
        ConnPoll(0x80, 50, &n);
        again = server.next(0);
    }
    ASSERT_TRUE(again.ok);
    dnstest::Answer a;
    a.id = again.id;
    a.qname = again.name;
    a.answers = {dnstest::a_record("after.example.test", 10, 1, 2, 3)};
    server.send(dnstest::build(a));
    end = NowMs() + 5000;
    while (answers == 0 && NowMs() < end) {
        int n = 0;
        ConnPoll(0x80, 50, &n);
    }
    EXPECT_EQ(1, answers);
    EXPECT_EQ(0, lastStatus);
}
