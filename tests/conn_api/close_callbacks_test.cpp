// No data reaches a connection's event procedure once ConnClose of it has
// returned: not input already waiting in its socket, nor an event the last
// wait found for it and had not handed out yet when another connection's
// procedure closed it.
#include "api_testing.h"

#include <poll.h>

#include <vector>

using namespace api_testing;

namespace {

struct Seen {
    int data = 0;
    int dataAfterClose = 0;
    int closedEvents = 0;
    bool closed = false;
    // Closed by this connection's procedure at its first input.
    Seen* closes = nullptr;
    CONN_HANDLE* closesHandle = CONN_NO_HANDLE;
};

int Record(CONN_EVENT* e) {
    auto* s = static_cast<Seen*>(e->cookie);
    if (e->event == CONN_EVENT_CLOSED)
        ++s->closedEvents;
    if (e->event != CONN_EVENT_DATA)
        return 0;
    ++s->data;
    if (s->closed)
        ++s->dataAfterClose;
    if (s->closes && !s->closes->closed && !s->closed) {
        if (ConnClose(s->closesHandle, 0) == 0)
            s->closes->closed = true;
    }
    return 0;
}

void Pass() {
    int n = 0;
    ConnPoll(0x80, 5, &n);
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 3000) == 1;
}

struct Case {
    const char* name;
    int provider;
    int model; // 0: the thread's own instance; 1: the process-wide multi-threaded one
};

class CloseCallbacks : public ::testing::TestWithParam<Case> {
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
        for (int p : peers)
            close(p);
        if (listener >= 0)
            close(listener);
        if (started) {
            if (GetParam().model == 1)
                conn_cleanup();
            else
                EXPECT_EQ(0, ConnCleanup());
        }
    }
    CONN_HANDLE* Open(Seen& s) {
        CONN_CREATE ci{};
        ci.protoid = CONN_PROTO_SIMPLE;
        ci.cookie = &s;
        CONN_ADDRESS remote{};
        ConnInitHostPortAddress(&remote, "127.0.0.1", port);
        CONN_HANDLE* h = CONN_NO_HANDLE;
        EXPECT_EQ(0, ConnConnect(&ci, Record, &remote, &h));
        peers.push_back(AcceptWithin(listener));
        EXPECT_GE(peers.back(), 0);
        return h;
    }
    static int Fd(CONN_HANDLE* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

    bool started = false;
    int port = 0;
    int listener = -1;
    std::vector<int> peers;
};

TEST_P(CloseCallbacks, InputWaitingInTheSocketIsNotHandedOutAfterTheClose) {
    Seen s;
    CONN_HANDLE* h = Open(s);
    for (int i = 0; i < 3; ++i)
        Pass();
    WriteAll(peers[0], Frame("late"));
    ASSERT_TRUE(Readable(Fd(h)));
    ASSERT_EQ(0, ConnClose(h, 0));
    s.closed = true;
    for (int i = 0; i < 10; ++i)
        Pass();
    EXPECT_EQ(0, s.data);
    EXPECT_LE(s.closedEvents, 1);
}

TEST_P(CloseCallbacks, AnEventOfTheSameWaitIsDroppedWhenAnotherProcedureClosesItsConnection) {
    // Each closes the other at its first input; both inputs are ready for
    // the same wait, so whichever is handed out first closes the other with
    // its event still in the wait's results.
    Seen a, b;
    CONN_HANDLE* ha = Open(a);
    CONN_HANDLE* hb = Open(b);
    a.closes = &b;
    a.closesHandle = hb;
    b.closes = &a;
    b.closesHandle = ha;
    for (int i = 0; i < 3; ++i)
        Pass();
    WriteAll(peers[0], Frame("to a"));
    WriteAll(peers[1], Frame("to b"));
    ASSERT_TRUE(Readable(Fd(ha)));
    ASSERT_TRUE(Readable(Fd(hb)));
    ASSERT_TRUE(WaitFor([&] { return a.data + b.data > 0; }, Pass, 3000));
    for (int i = 0; i < 10; ++i)
        Pass();
    EXPECT_EQ(1, a.data + b.data) << "a: " << a.data << ", b: " << b.data;
    EXPECT_EQ(0, a.dataAfterClose);
    EXPECT_EQ(0, b.dataAfterClose);
    EXPECT_TRUE(a.closed != b.closed);
    ConnClose(a.closed ? hb : ha, 0);
}

INSTANTIATE_TEST_SUITE_P(Providers, CloseCallbacks,
                         ::testing::Values(Case{"select", CP_SELECT, 0}, Case{"poll", CP_POLL, 0},
                                           Case{"epoll", CP_EPOLL, 0}, Case{"select_mt", CP_SELECT, 1},
                                           Case{"poll_mt", CP_POLL, 1}, Case{"epoll_mt", CP_EPOLL, 1}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

} // namespace
