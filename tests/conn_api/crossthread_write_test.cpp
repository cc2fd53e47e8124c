// Writes and closes from a thread other than the main loop's: the loop,
// waiting with a long bound under any of the three providers, is woken and
// writes the output or finishes the close; the write-and-flush scan writes
// on the caller's thread and runs no callback of any connection there, even
// while the loop is held inside another callback.
#include "api_testing.h"

#include "conn/ConnSettings.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace api_testing;

namespace {
struct Calls {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> connected{0};
    std::atomic<int> inputsOnCaller{0};
    std::atomic<int> otherOnCaller{0};
    std::atomic<bool> holdLoop{false};
    std::atomic<bool> loopHeld{false};
    std::thread::id caller;
};
Calls* calls = nullptr;
conn_queue cqueue{};

void Note() {
    if (std::this_thread::get_id() == calls->caller)
        ++calls->otherOnCaller;
}
void OnInput(int) {
    if (std::this_thread::get_id() == calls->caller)
        ++calls->inputsOnCaller;
}
// The input handler of the connection that holds the loop: it waits until
// the test lets it go.
void OnHoldingInput(int) {
    std::unique_lock<std::mutex> lock(calls->m);
    calls->loopHeld = true;
    calls->cv.notify_all();
    calls->cv.wait_for(lock, std::chrono::seconds(10), [] { return !calls->holdLoop.load(); });
}
void OnConnect(int fd) {
    Note();
    (void)fd;
    ++calls->connected;
    calls->cv.notify_all();
}
void OnException(int) {
    Note();
}

int Connect(int port) {
    XKVList* params = XKVListCreate();
    XKVListAddString(params, "host", "127.0.0.1");
    XKVListAddInt(params, "port", port);
    int fd = conn_connect(C2K_MODE_ASYNC, params, OnConnect, OnException, &cqueue);
    XKVListFree(params);
    return fd;
}

// Under each provider, with every pass of the loop waiting up to 30 s: what
// another thread asks for must not wait for that bound.
class CrossThreadWrite : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        calls = &c;
        c.caller = std::this_thread::get_id();
        listener = RawListen(port);
        conn_set_global_param(CONN_PARAM_MAX_LOOP_WAIT, kLoopWaitMs);
        ASSERT_EQ(0, conn_startup_ex(0, nullptr, GetParam(), 1));
        loop = std::thread([] { conn_main_loop(); });
    }
    void TearDown() override {
        c.holdLoop = false;
        c.cv.notify_all();
        conn_shutdown();
        loop.join();
        conn_cleanup();
        conn_set_global_param(CONN_PARAM_MAX_LOOP_WAIT, -1);
        close(listener);
        conn_free_queue(&cqueue);
        calls = nullptr;
    }
    // A connection made and accepted, its connect callback run by the loop.
    int Open(int& peer) {
        int want = c.connected.load() + 1;
        int fd = Connect(port);
        peer = AcceptWithin(listener);
        std::unique_lock<std::mutex> lock(c.m);
        c.cv.wait_for(lock, std::chrono::seconds(5), [&] { return c.connected.load() >= want; });
        return c.connected.load() >= want ? fd : -1;
    }
    static constexpr int kLoopWaitMs = 30000;
    Calls c;
    int port = 0;
    int listener = -1;
    std::thread loop;
};
} // namespace

// Each frame written from this thread leaves while the loop waits, and the
// write returns at once: it neither waits for the loop's wait to end nor for
// the loop to let go of the queue.
TEST_P(CrossThreadWrite, FrameFromAnotherThreadLeavesWhileTheLoopWaits) {
    int peer = -1;
    int fd = Open(peer);
    ASSERT_GE(fd, 0);
    ASSERT_GE(peer, 0);
    for (const char* text : {"first", "second", "third"}) {
        std::string s(text);
        // Let the loop enter its wait again before each write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto write = std::async(std::launch::async,
                                [&] { return conn_write(fd, s.data(), static_cast<int>(s.size())); });
        ASSERT_EQ(std::future_status::ready, write.wait_for(std::chrono::seconds(5))) << text;
        ASSERT_EQ(0, write.get());
        EXPECT_EQ(Frame(s), ReadExactly(peer, s.size() + 4)) << text;
    }
    EXPECT_EQ(0, c.otherOnCaller.load());
    close(peer);
}

// A connection opened from this thread while the loop waits: the open
// returns at once (the queue takes the new port at the loop's next look,
// which the open starts) and the connection is made.
TEST_P(CrossThreadWrite, ConnectFromAnotherThreadReturnsWhileTheLoopWaits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int want = c.connected.load() + 1;
    auto open = std::async(std::launch::async, [&] { return Connect(port); });
    ASSERT_EQ(std::future_status::ready, open.wait_for(std::chrono::seconds(5)));
    int fd = open.get();
    ASSERT_GE(fd, 0);
    int peer = AcceptWithin(listener);
    ASSERT_GE(peer, 0);
    std::unique_lock<std::mutex> lock(c.m);
    EXPECT_TRUE(c.cv.wait_for(lock, std::chrono::seconds(5), [&] { return c.connected.load() >= want; }));
    lock.unlock();
    close(peer);
}

// A close from this thread while the loop waits: the peer sees the end of
// the stream without waiting for the loop's wait to end.
TEST_P(CrossThreadWrite, CloseFromAnotherThreadEndsTheStreamWhileTheLoopWaits) {
    int peer = -1;
    int fd = Open(peer);
    ASSERT_GE(fd, 0);
    ASSERT_GE(peer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Closed at once, or pending until the loop lets go of the queue.
    int rc = conn_close(fd);
    EXPECT_TRUE(rc == 0 || rc == 2) << rc;
    EXPECT_TRUE(PeerClosed(peer, {}));
    close(peer);
}

TEST_P(CrossThreadWrite, WriteAndFlushRunsNoCallbackOnTheCallersThread) {
    int holdPeer = -1, peer = -1;
    int hold = Open(holdPeer);
    int fd = Open(peer);
    ASSERT_GE(hold, 0);
    ASSERT_GE(fd, 0);
    conn_set_input_handler(hold, OnHoldingInput);
    conn_set_input_handler(fd, OnInput);

    // The loop is held inside the other connection's input callback.
    c.holdLoop = true;
    WriteAll(holdPeer, Frame("h"));
    {
        std::unique_lock<std::mutex> lock(c.m);
        ASSERT_TRUE(c.cv.wait_for(lock, std::chrono::seconds(5), [&] { return c.loopHeld.load(); }));
    }
    // Input waits on the connection written to; a full scan here would run
    // its input handler on this thread.
    WriteAll(peer, Frame("pending input"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::string s = "request while the loop is busy";
    ASSERT_EQ(0, conn_write(fd, s.data(), static_cast<int>(s.size())));
    EXPECT_EQ(0, conn_scan_socket(fd, 0, 0x42));
    EXPECT_EQ(Frame(s), ReadExactly(peer, s.size() + 4));
    EXPECT_EQ(0, c.inputsOnCaller.load());
    EXPECT_EQ(0, c.otherOnCaller.load());

    // Let go, the loop reads the input on its own thread.
    {
        std::lock_guard<std::mutex> lock(c.m);
        c.holdLoop = false;
    }
    c.cv.notify_all();
    int64_t end = NowMs() + 5000;
    request* r = nullptr;
    while (!r && NowMs() < end) {
        r = conn_get_request_from_queue(&cqueue);
        if (r && conn_request_socket(r) != fd) {
            conn_free_request(r);
            r = nullptr;
        }
        if (!r)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(nullptr, r);
    EXPECT_EQ("pending input", std::string(reinterpret_cast<const char*>(conn_request_data(r)),
                                           static_cast<size_t>(conn_request_length(r))));
    conn_free_request(r);
    EXPECT_EQ(0, c.inputsOnCaller.load());
    close(peer);
    close(holdPeer);
}

// A connection closed from this thread while the loop runs its own input
// callback: the close returns at once, the callback returns to a record that
// is still whole (the loop clears it after), and nothing more is delivered.
TEST_P(CrossThreadWrite, CloseWhileTheLoopIsInsideTheConnectionsCallback) {
    int peer = -1;
    int fd = Open(peer);
    ASSERT_GE(fd, 0);
    conn_set_input_handler(fd, OnHoldingInput);
    c.holdLoop = true;
    WriteAll(peer, Frame("hold"));
    {
        std::unique_lock<std::mutex> lock(c.m);
        ASSERT_TRUE(c.cv.wait_for(lock, std::chrono::seconds(5), [&] { return c.loopHeld.load(); }));
    }
    EXPECT_EQ(0, conn_close(fd));
    {
        std::lock_guard<std::mutex> lock(c.m);
        c.loopHeld = false;
        c.holdLoop = false;
    }
    c.cv.notify_all();
    // More input for the closed connection reaches no callback.
    WriteAll(peer, Frame("after"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(c.loopHeld.load());
    close(peer);
}

INSTANTIATE_TEST_SUITE_P(Providers, CrossThreadWrite, ::testing::Values(CP_SELECT, CP_POLL, CP_EPOLL),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == CP_SELECT ? "select"
                                                : i.param == CP_POLL ? "poll"
                                                                     : "epoll");
                         });
