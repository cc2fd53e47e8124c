#include "mgmt_tamber/support.h"

#include <cctype>
#include <cstdlib>
#include <future>

#include "conn/ConnClock.h"
#include "kestova/gdns.h"
#include "kestova/message.h"

namespace {

std::mutex g_traceLock;
std::condition_variable g_traceCv;
std::vector<std::string> g_trace;

void Sink(const char* line) {
    std::lock_guard<std::mutex> g(g_traceLock);
    g_trace.emplace_back(line);
    g_traceCv.notify_all();
}

// The wall clock: fake time advances by the real time that passed times the
// factor in force.
std::mutex g_clockLock;
int g_speed = 1;
int64_t g_fakeUs = 0;
std::chrono::steady_clock::time_point g_lastReal;

int64_t Advance() {
    std::lock_guard<std::mutex> g(g_clockLock);
    auto now = std::chrono::steady_clock::now();
    g_fakeUs += std::chrono::duration_cast<std::chrono::microseconds>(now - g_lastReal).count() * g_speed;
    g_lastReal = now;
    return g_fakeUs / 1000;
}

std::thread* g_loop = nullptr;
std::atomic<bool> g_stop{false};

struct LoopEnv : ::testing::Environment {
    void TearDown() override {
        if (!g_loop)
            return;
        g_stop = true;
        conn_shutdown();
        g_loop->join();
        delete g_loop;
        g_loop = nullptr;
        conn_cleanup();
        ConnSetWallClockSource(nullptr);
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LoopEnv);

void RunCallback(void* arg) {
    (*static_cast<std::function<void()>*>(arg))();
}

} // namespace

void TraceLines::Install() {
    TamberSetTraceSink(Sink);
}

std::vector<std::string> TraceLines::All() {
    std::lock_guard<std::mutex> g(g_traceLock);
    return g_trace;
}

void TraceLines::Clear() {
    std::lock_guard<std::mutex> g(g_traceLock);
    g_trace.clear();
}

int TraceLines::Count(const std::string& part) {
    std::lock_guard<std::mutex> g(g_traceLock);
    int n = 0;
    for (const std::string& l : g_trace)
        n += l.find(part) != std::string::npos;
    return n;
}

bool TraceLines::WaitFor(const std::string& part, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> g(g_traceLock);
    return g_traceCv.wait_for(g, bound, [&] {
        for (const std::string& l : g_trace)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    });
}

void Loop::Start() {
    if (g_loop)
        return;
    {
        std::lock_guard<std::mutex> g(g_clockLock);
        g_lastReal = std::chrono::steady_clock::now();
        g_fakeUs = 1700000000000LL * 1000;
    }
    ConnSetWallClockSource([] { return static_cast<ctime64_t>(Advance()); });
    ConnResetTimerClock();
    // The main loop's resolver opens whatever this machine's resolver
    // settings say (a name server of its own; it is asked only for names
    // that the hosts file does not have, and the tests use none).
    gdns_set_gdns_server("127.0.0.1");
    // The provider the integration starts the library with, unless the run
    // asks for another (the same cases run again on the select queue).
    int provider = CP_POLL;
    if (const char* p = std::getenv("KESTOVA_TEST_LOOP_PROVIDER"))
        provider = std::string(p) == "select" ? CP_SELECT : std::string(p) == "epoll" ? CP_EPOLL : CP_POLL;
    ASSERT_EQ(conn_startup_ex(0, nullptr, provider, 1), 0);
    // Short waits of the loop, so that a faster clock is seen soon.
    conn_set_global_param(CONN_PARAM_MAX_LOOP_WAIT, 10);
    g_loop = new std::thread([] {
        while (!g_stop.load())
            conn_main_loop();
    });
}

void Loop::SetSpeed(int factor) {
    Advance();
    std::lock_guard<std::mutex> g(g_clockLock);
    g_speed = factor < 1 ? 1 : factor;
}

int64_t Loop::NowMs() {
    return Advance();
}

void Loop::Run(std::function<void()> fn) {
    std::promise<void> done;
    std::function<void()> job = [&] {
        fn();
        done.set_value();
    };
    conn_add_timer(0, RunCallback, &job);
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

std::string Hex(const std::string& bytes) {
    return tsim::hex(bytes);
}

std::string Bytes(const std::string& hex) {
    std::string o;
    EXPECT_TRUE(tsim::fromHex(hex, o)) << hex;
    return o;
}

RawLink::RawLink(uint16_t port) {
    fd_ = conn_connect_to_server("127.0.0.1", port, nullptr, &queue_);
    EXPECT_GE(fd_, 0);
}

RawLink::~RawLink() {
    if (fd_ >= 0) {
        TamberRegistryDelete(fd_);
        conn_close(fd_);
        // A close from this thread while the loop's thread delivers an event
        // of the connection is finished by that thread once the delivery
        // ends, and the delivery still reads the queue: one pass of the loop
        // lets it end before the queue goes.
        Loop::Run([] {});
    }
    conn_free_queue(&queue_);
}

std::string Packed(message_t* msg) {
    int size = msg_get_packed_size(msg);
    std::string o(static_cast<std::size_t>(size), '\0');
    int n = msg_pack(msg, reinterpret_cast<unsigned char*>(o.data()), size);
    o.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return o;
}
