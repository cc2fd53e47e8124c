// A descriptor closed under its registration, and its number given to a new
// connection before the queue heard of the close: under each provider the new
// socket's events reach the new connection only, and nothing done about the
// old registration touches the new socket.
#include "api_testing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

using namespace api_testing;

namespace {

ino_t InodeOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

struct Case {
    const char* name;
    int provider;
    int model; // ConnStartup's type: 0 the thread's own instance, 1 multi-threaded
};

class ReusedDescriptor : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_EQ(0, ConnStartup(GetParam().provider, GetParam().model, nullptr));
        started = true;
        listener = RawListen(port);
    }
    void TearDown() override {
        if (peer >= 0)
            close(peer);
        if (listener >= 0)
            close(listener);
        if (started) {
            EXPECT_EQ(0, ConnCleanup());
        }
    }
    bool started = false;
    int port = 0;
    int listener = -1;
    int peer = -1;
};

TEST_P(ReusedDescriptor, TheNewSocketsEventsReachOnlyTheNewConnection) {

    // An application's own descriptor given to the library, as the resolver
    // gives its socket.
    EventsSeen old;
    int oldFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(oldFd, 0);
    CONN_CREATE oi{};
    oi.name = const_cast<char*>("old");
    oi.protoid = CONN_PROTO_FD;
    oi.cookie = &old;
    CONN_HANDLE* oldHandle = CONN_NO_HANDLE;
    ASSERT_LT(ConnCreateConnection(&oi, RecordEvents, oldFd, 1, 0, &oldHandle), 1000);
    for (int i = 0; i < 3; ++i)
        PollPass();

    // Someone closes it without telling the library; the next socket made
    // gets its number.
    ASSERT_EQ(0, close(oldFd));
    EventsSeen fresh;
    CONN_CREATE ci{};
    ci.protoid = CONN_PROTO_SIMPLE;
    ci.flags = 1;
    ci.cookie = &fresh;
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "127.0.0.1", port);
    CONN_HANDLE* freshHandle = CONN_NO_HANDLE;
    ASSERT_EQ(0, ConnConnect(&ci, RecordEvents, &remote, &freshHandle));
    const int freshFd = static_cast<int>(reinterpret_cast<intptr_t>(freshHandle));
    ASSERT_EQ(oldFd, freshFd) << "the new connection did not get the closed number";
    const ino_t freshInode = InodeOf(freshFd);

    peer = AcceptWithin(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor([&] { return fresh.connected > 0; }, PollPass, 3000))
        << "the new connection never connected";

    WriteAll(peer, Frame("ping"));
    EXPECT_TRUE(WaitFor([&] { return fresh.data == "ping"; }, PollPass, 3000))
        << "the new connection got \"" << fresh.data << "\"";
    EXPECT_EQ(0, old.dataEvents) << "the stale registration was handed the new socket's input";

    // The connections go on: input and output of the new socket still flow,
    // on the same socket.
    for (int i = 0; i < 5; ++i)
        PollPass();
    WriteAll(peer, Frame("pong"));
    EXPECT_TRUE(WaitFor([&] { return fresh.data == "pingpong"; }, PollPass, 3000))
        << "the new connection got \"" << fresh.data << "\"";
    EXPECT_EQ(0, ConnWrite(freshHandle, "back", 4, nullptr));
    EXPECT_EQ(Frame("back"), ReadExactly(peer, Frame("back").size(), PollPass, 3000));
    EXPECT_EQ(freshInode, InodeOf(freshFd)) << "the new connection's socket was closed";
    EXPECT_EQ(0, old.dataEvents);
    EXPECT_EQ(0, fresh.exceptions);
    EXPECT_EQ(0, fresh.closed);
}

INSTANTIATE_TEST_SUITE_P(Providers, ReusedDescriptor,
                         ::testing::Values(Case{"select", CP_SELECT, 0}, Case{"poll", CP_POLL, 0},
                                           Case{"epoll", CP_EPOLL, 0}, Case{"select_mt", CP_SELECT, 1},
                                           Case{"poll_mt", CP_POLL, 1}, Case{"epoll_mt", CP_EPOLL, 1}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
