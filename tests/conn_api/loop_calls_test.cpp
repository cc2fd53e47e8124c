// Calls into an instance while other threads or its own procedures use it,
// under each provider and both threading models: the record lookup without a
// hold never hands out a freed record, the socket's counts are asked under
// the connection's lock, and clean-up is refused inside a procedure.
#include "loop_testing.h"

#include <sys/ioctl.h>

#include <memory>

using namespace loop_testing;

namespace {
class LoopCalls : public LoopThreads {};
} // namespace

namespace {

// The closed callback of the lookup case: while the closing thread still
// holds the connection, it lets the other thread start its lookup (which
// takes its own reference and then waits for the lock) and gives it a
// moment to get there.
std::atomic<int> lookupFd{-1};
std::atomic<bool> lookupGo{false};
void LetTheLookupIn(const void*) {
    if (lookupFd.load() < 0)
        return;
    lookupGo = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

// The record lookup without a hold (conn_find_no_lock) of a connection that
// another thread closes meanwhile gives nothing, never the record that its
// own release frees.
TEST_P(LoopCalls, RecordLookupDuringACloseGivesNothing) {
    if (!Mt())
        GTEST_SKIP() << "no other thread may close a connection of a single-threaded instance";
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    int port = 0;
    int ls = RawListen(port);
    int fd = conn_connect_to(0, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    int peer = AcceptWithin(ls);
    ASSERT_GE(peer, 0);
    connection* seen = nullptr;
    connection* before = conn_find_no_lock(fd);
    ASSERT_NE(nullptr, before);
    EXPECT_EQ(fd, conn_record_socket(before));
    auto previous = conn_set_closed_callback(LetTheLookupIn);
    lookupGo = false;
    lookupFd = fd;
    std::thread lookup([&] {
        while (!lookupGo.load())
            std::this_thread::yield();
        seen = conn_find_no_lock(fd);
    });
    EXPECT_EQ(0, conn_close(fd));
    lookup.join();
    lookupFd = -1;
    conn_set_closed_callback(previous);
    EXPECT_EQ(nullptr, seen);
    close(peer);
    close(ls);
}

// The socket's counts, asked under the connection's lock: what a peer that
// reads nothing leaves unacknowledged, and nothing for a connection that is
// gone or has no socket to ask.
TEST_P(LoopCalls, SocketCountsAreAskedOfAConnectionsOwnSocket) {
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    int port = 0;
    int ls = RawListen(port);
    int fd = conn_connect_to(0, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    int peer = AcceptWithin(ls);
    ASSERT_GE(peer, 0);
    CONN_HANDLE* h = reinterpret_cast<CONN_HANDLE*>(static_cast<intptr_t>(fd));
    int32_t counts[2] = {-2, -2};
    ASSERT_TRUE(WaitFor(
        [&] { return conn_alive(fd) && ConnIoCtl(h, CONN_IOCTL_SOCKET_QUEUES, counts, sizeof counts) == 0; },
        PollPass));
    EXPECT_EQ(0, counts[0]);
    std::string chunk(4000, 'c');
    ASSERT_EQ(0, conn_write(fd, chunk.data(), static_cast<int>(chunk.size())));
    // The peer reads nothing, but its side acknowledges what reached it: the
    // count falls back to 0 as the bytes arrive in the peer's socket.
    ASSERT_TRUE(WaitFor(
        [&] {
            int avail = 0;
            return ConnIoCtl(h, CONN_IOCTL_SOCKET_QUEUES, counts, sizeof counts) == 0 && counts[0] == 0 &&
                   ioctl(peer, FIONREAD, &avail) == 0 && avail >= static_cast<int>(chunk.size());
        },
        PollPass));
    EXPECT_TRUE(counts[1] == 0 || counts[1] == -1) << counts[1];
    EXPECT_EQ(1014, ConnIoCtl(h, CONN_IOCTL_SOCKET_QUEUES, counts, 4));
    EXPECT_EQ(0, conn_close(fd));
    EXPECT_EQ(1024, ConnIoCtl(h, CONN_IOCTL_SOCKET_QUEUES, counts, sizeof counts));
    close(peer);
    close(ls);
}

namespace {

struct CleanupCall {
    int event = -1; // the connection event that calls it, or -1 for a timer procedure
    int rc = -1;
    bool called = false;
};

int CleanupFromProcedure(CONN_EVENT* e) {
    auto* c = static_cast<CleanupCall*>(e->cookie);
    if (c->called || (c->event >= 0 && e->event != c->event))
        return 0;
    c->called = true;
    c->rc = ConnCleanup();
    return 0;
}

} // namespace

// ConnCleanup from inside an event procedure (a timer's, a connection's data
// event) is refused: the instance stays whole, its loop goes on, and the
// clean-up after the procedure has returned succeeds.
TEST_P(LoopCalls, CleanupInsideAProcedureIsRefused) {
    for (int event : {-1, int{CONN_EVENT_DATA}}) {
        SCOPED_TRACE(event < 0 ? "timer procedure" : "data event");
        ASSERT_EQ(0, conn_startup_ex(0, nullptr, Provider(), Model()));
        CleanupCall call;
        call.event = event;
        std::unique_ptr<HandlePeer> pair;
        if (event < 0) {
            CONN_CREATE info{};
            info.cookie = &call;
            CONN_HTIMER* t = nullptr;
            ASSERT_EQ(0, ConnCreateTimer(&info, CleanupFromProcedure, 10, &t));
        } else {
            pair = std::make_unique<HandlePeer>(CONN_PROTO_TCP, nullptr, CleanupFromProcedure, &call);
            ASSERT_EQ(0, pair->rc);
            ASSERT_EQ(1, write(pair->peer, "x", 1));
        }
        ASSERT_TRUE(WaitFor([&] { return call.called; }, PollPass));
        EXPECT_EQ(1015, call.rc);
        // The instance is still there and runs.
        CONN_INSTANCE* inst = nullptr;
        EXPECT_EQ(0, ConnGetTlsInstance(&inst));
        PollPass();
        pair.reset();
        EXPECT_EQ(0, conn_cleanup());
    }
}

INSTANTIATE_TEST_SUITE_P(ProvidersAndModels, LoopCalls,
                         ::testing::Combine(::testing::Values(CP_SELECT, CP_POLL, CP_EPOLL),
                                            ::testing::Values(0, 1)),
                         RowName);
