// The instance's connection table and the queues' arrays grow with the
// descriptors in use and give memory back after a burst: connections opened
// before a growth keep working through it (written from another thread in the
// multi-threaded model while the arrays move), every connection of the burst
// is found by its handle, and the file limit still refuses a descriptor past it.
#include "api_testing.h"

#include "conn/ConnSettings.h"

#include <atomic>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace api_testing;

namespace {

// A pass that does not wait: the loops below look at a peer between passes.
void Look() {
    int n = 0;
    ConnPoll(0x80, 0, &n);
}

struct Case {
    const char* name;
    int provider;
    int model; // 0: the thread's own instance; 1: the process-wide multi-threaded one
};

// One connection of the library with its accepted peer.
struct Link {
    EventsSeen seen;
    CONN_HANDLE* handle = CONN_NO_HANDLE;
    int peer = -1;
};

class GrowingTables : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (GetParam().model == 1)
            ASSERT_EQ(0, conn_startup_ex(0, nullptr, GetParam().provider, 1));
        else
            ASSERT_EQ(0, ConnStartup(GetParam().provider, 0, nullptr));
        started = true;
        listener = RawListen(port);
        ASSERT_GE(listener, 0);
    }
    void TearDown() override {
        for (auto& l : links)
            if (l->peer >= 0)
                close(l->peer);
        if (listener >= 0)
            close(listener);
        if (started) {
            if (GetParam().model == 1)
                conn_cleanup();
            else
                EXPECT_EQ(0, ConnCleanup());
        }
    }
    // Opens a connection to the listener; rc is ConnConnect's answer.
    Link* Open(int& rc) {
        links.push_back(std::make_unique<Link>());
        Link* l = links.back().get();
        CONN_CREATE ci{};
        ci.protoid = CONN_PROTO_SIMPLE;
        ci.flags = 1;
        ci.cookie = &l->seen;
        CONN_ADDRESS remote{};
        ConnInitHostPortAddress(&remote, "127.0.0.1", port);
        rc = ConnConnect(&ci, RecordEvents, &remote, &l->handle);
        if (rc == 0)
            l->peer = AcceptWithin(listener);
        return l;
    }
    static int Fd(const Link* l) { return static_cast<int>(reinterpret_cast<intptr_t>(l->handle)); }
    // Both directions of one link, with the loop run by this thread.
    static void Exchange(Link* l, const std::string& text) {
        const size_t had = l->seen.data.size();
        WriteAll(l->peer, Frame(text));
        ASSERT_TRUE(WaitFor([&] { return l->seen.data.size() >= had + text.size(); }, Look, 3000))
            << "descriptor " << Fd(l) << " got \"" << l->seen.data << "\"";
        EXPECT_EQ(text, l->seen.data.substr(had));
        ASSERT_EQ(0, ConnWrite(l->handle, text.c_str(), static_cast<int>(text.size()), nullptr));
        EXPECT_EQ(Frame(text), ReadExactly(l->peer, Frame(text).size(), Look, 3000))
            << "descriptor " << Fd(l);
    }

    bool started = false;
    int port = 0;
    int listener = -1;
    std::vector<std::unique_ptr<Link>> links;
};

TEST_P(GrowingTables, ConnectionsKeepWorkingWhileTheTablesGrowAndShrink) {
    int rc = 0;
    Link* first = Open(rc);
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(WaitFor([&] { return first->seen.connected > 0; }, Look, 3000));
    Exchange(first, "before");

    // In the multi-threaded model another thread writes on the first
    // connection all through the burst, as an application thread does,
    // faster than the peer reads: its socket fills and drains, and the
    // writer sets the connection's write interest while the loop grows the
    // arrays for its next wait.
    const std::string body(2048, 'w');
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer;
    if (GetParam().model == 1)
        writer = std::thread([&] {
            while (!stop.load() && written.load() < 4000) {
                if (ConnWrite(first->handle, body.data(), static_cast<int>(body.size()), nullptr) == 0)
                    ++written;
                else
                    std::this_thread::yield();
            }
        });
    std::string got;
    auto drain = [&] {
        char buf[65536];
        ssize_t r;
        while (got.size() < 512 * 1024 && (r = recv(first->peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(r));
    };

    // Far past every first size (the poll and epoll arrays start at 16
    // entries, the handle table at 64 slots) and past the size from which
    // the arrays shrink again.
    constexpr int kBurst = 300;
    std::vector<Link*> burst;
    for (int i = 0; i < kBurst; ++i) {
        Link* l = Open(rc);
        ASSERT_EQ(0, rc) << "connection " << i;
        ASSERT_GE(l->peer, 0) << "connection " << i;
        burst.push_back(l);
        // A pass after each: the arrays grow step by step.
        Look();
        if (GetParam().model == 1 && i % 4 == 0)
            drain();
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            for (Link* l : burst)
                if (l->seen.connected == 0)
                    return false;
            return true;
        },
        Look, 5000));
    stop.store(true);
    if (writer.joinable())
        writer.join();
    if (GetParam().model == 1) {
        // Every frame the other thread wrote reached the peer, whole and in
        // order.
        const size_t total = static_cast<size_t>(written.load()) * Frame(body).size();
        ASSERT_GE(total, got.size());
        got += ReadExactly(first->peer, total - got.size(), Look, 5000);
        ASSERT_EQ(total, got.size());
        const std::string frame = Frame(body);
        for (size_t at = 0; at < total; at += frame.size())
            ASSERT_EQ(0, got.compare(at, frame.size(), frame)) << "frame at " << at;
    }

    // Every connection is found by its handle and carries both ways, the
    // newest and the oldest alike.
    for (Link* l : burst)
        Exchange(l, "x" + std::to_string(Fd(l)));
    Exchange(first, "during");

    // Most of them go: the arrays give back room, and what is left works on.
    for (size_t i = 0; i + 5 < burst.size(); ++i)
        EXPECT_EQ(0, ConnClose(burst[i]->handle, 0));
    for (size_t i = 0; i + 5 < burst.size(); ++i) {
        EXPECT_TRUE(PeerClosed(burst[i]->peer, Look, 3000)) << "descriptor " << Fd(burst[i]);
        close(burst[i]->peer);
        burst[i]->peer = -1;
    }
    for (int i = 0; i < 5; ++i)
        PollPass();
    for (size_t i = burst.size() - 5; i < burst.size(); ++i)
        Exchange(burst[i], "after");
    Exchange(first, "after");
    EXPECT_EQ(0, first->seen.exceptions);
    EXPECT_EQ(0, first->seen.closed);
}

TEST_P(GrowingTables, TheFileLimitStillRefusesADescriptorPastIt) {
    // The limit lies a few numbers above the next free one.
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    const int saved = conn_max_files;
    conn_max_files = probe + 4;
    int refusedAt = -1;
    std::vector<Link*> opened;
    for (int i = 0; i < 8 && refusedAt < 0; ++i) {
        int rc = 0;
        Link* l = Open(rc);
        if (rc != 0) {
            refusedAt = i;
            break;
        }
        opened.push_back(l);
        EXPECT_LT(Fd(l), conn_max_files);
    }
    conn_max_files = saved;
    EXPECT_GE(refusedAt, 1) << "no connection below the limit was opened";
    EXPECT_GE(refusedAt, 0) << "the limit refused nothing";
    // Those below the limit work.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (Link* l : opened)
                if (l->seen.connected == 0)
                    return false;
            return true;
        },
        Look, 3000));
    for (Link* l : opened)
        Exchange(l, "in");
}

INSTANTIATE_TEST_SUITE_P(Providers, GrowingTables,
                         ::testing::Values(Case{"select", CP_SELECT, 0}, Case{"poll", CP_POLL, 0},
                                           Case{"epoll", CP_EPOLL, 0}, Case{"select_mt", CP_SELECT, 1},
                                           Case{"poll_mt", CP_POLL, 1}, Case{"epoll_mt", CP_EPOLL, 1}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
