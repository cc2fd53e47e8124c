// Writes from a thread other than the main loop's: the loop, waiting with no
// bound under the poll provider, is woken and writes the output; the
// write-and-flush scan writes on the caller's thread and runs no callback of
// any connection there, even while the loop is held inside another callback.
#include "api_testing.h"

#include "conn/ConnSettings.h"

#include <atomic>
#include <condition_variable>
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

class CrossThreadWrite : public ::testing::Test {
protected:
    void SetUp() override {
        calls = &c;
        c.caller = std::this_thread::get_id();
        listener = RawListen(port);
        ASSERT_EQ(0, conn_startup_ex(0, nullptr, CP_POLL, 1));
        loop = std::thread([] { conn_main_loop(); });
    }
    void TearDown() override {
        c.holdLoop = false;
        c.cv.notify_all();
        conn_shutdown();
        loop.join();
        conn_cleanup();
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
    Calls c;
    int port = 0;
    int listener = -1;
    std::thread loop;
};
} // namespace

// The loop waits with no bound of its own; a frame written from this thread
// still leaves while it waits.
TEST_F(CrossThreadWrite, FrameFromAnotherThreadLeavesWhileTheLoopWaits) {
    ASSERT_EQ(-1, conn_param_max_loop_wait);
    int peer = -1;
    int fd = Open(peer);
    ASSERT_GE(fd, 0);
    ASSERT_GE(peer, 0);
    for (const char* text : {"first", "second", "third"}) {
        std::string s(text);
        // Let the loop enter its wait again before each write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(0, conn_write(fd, s.data(), static_cast<int>(s.size())));
        EXPECT_EQ(Frame(s), ReadExactly(peer, s.size() + 4));
    }
    EXPECT_EQ(0, c.otherOnCaller.load());
    close(peer);
}

TEST_F(CrossThreadWrite, WriteAndFlushRunsNoCallbackOnTheCallersThread) {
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
TEST_F(CrossThreadWrite, CloseWhileTheLoopIsInsideTheConnectionsCallback) {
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
