// The multi-threaded model with several threads at once: an event procedure
// runs without the connection's lock and events of one connection still come
// one at a time and in order; timer callbacks never overlap; a lock that
// QueryConnection did not take cannot be given back. The suites whose names
// begin with Threaded run again under ThreadSanitizer.
#include "api_testing.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace api_testing;

namespace {

// A multi-threaded instance shared by every thread, and loop threads that
// run passes on it until the test ends.
class MtInstance {
public:
    explicit MtInstance(int provider = CP_EPOLL) { rc = conn_startup_ex(0, nullptr, provider, 1); }
    ~MtInstance() {
        StopLoops();
        if (rc == 0)
            conn_cleanup();
    }
    void StartLoops(int n, int mode = 0x80, int timeout = 5) {
        for (int i = 0; i < n; ++i)
            loops.emplace_back([this, mode, timeout] {
                int r = 0;
                while (!stop.load())
                    ConnPoll(mode, timeout, &r);
            });
    }
    void StopLoops() {
        stop = true;
        for (auto& t : loops)
            t.join();
        loops.clear();
    }
    int rc;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
};

// A client connection (no framing: raw bytes) to a raw peer, accepted.
struct RawPair : HandlePeer {
    RawPair(CONN_EVENT_PROC proc, void* cookie) : HandlePeer(CONN_PROTO_TCP, nullptr, proc, cookie) {}
};

struct Blocking {
    // A plain mutex, tried within a bound: the sanitizer follows it.
    std::mutex appLock;
    std::atomic<int> dataEvents{0};
    std::atomic<bool> procWaited{false};
    std::atomic<bool> gotAppLock{false};
};

// The procedure waits for the application's lock on its first data event.
int WaitForAppLock(CONN_EVENT* e) {
    auto* b = static_cast<Blocking*>(e->cookie);
    if (e->event != CONN_EVENT_DATA || b->dataEvents++ != 0)
        return 0;
    b->procWaited = true;
    for (int64_t end = NowMs() + 5000; NowMs() < end;) {
        if (b->appLock.try_lock()) {
            b->gotAppLock = true;
            b->appLock.unlock();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

} // namespace

// The procedure waits for a lock that a thread holds while it writes on the
// same connection: the write goes through (the procedure runs without the
// connection's lock), then the procedure gets its lock.
TEST(ThreadedDispatch, ProcedureWaitsForAThreadInsideConnWriteOnTheSameConnection) {
    MtInstance inst;
    ASSERT_EQ(0, inst.rc);
    Blocking b;
    RawPair pair(WaitForAppLock, &b);
    ASSERT_EQ(0, pair.rc);
    ASSERT_GE(pair.peer, 0);
    b.appLock.lock();
    inst.StartLoops(1);
    WriteAll(pair.peer, "go");
    int64_t end = NowMs() + 5000;
    while (!b.procWaited && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(b.procWaited.load());
    // This thread holds the application's lock; the loop waits for it inside
    // the procedure.
    auto write = std::async(std::launch::async, [&] { return ConnWrite(pair.h, "reply", 5, nullptr); });
    bool done = write.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    b.appLock.unlock();
    EXPECT_TRUE(done) << "ConnWrite waited for the procedure";
    EXPECT_EQ(0, write.get());
    EXPECT_TRUE(WaitFor([&] { return b.gotAppLock.load(); }, nullptr));
    EXPECT_EQ("reply", ReadExactly(pair.peer, 5));
}

namespace {
struct Ordered {
    std::atomic<int> inProc{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> userEvents{0};
    std::atomic<size_t> bytes{0};
    std::string data; // only the delivering thread touches it, one at a time
};
int RecordInOrder(CONN_EVENT* e) {
    auto* o = static_cast<Ordered*>(e->cookie);
    if (o->inProc.fetch_add(1) != 0)
        ++o->overlaps;
    if (e->event == CONN_EVENT_DATA && e->data)
        o->data.append(static_cast<const char*>(e->data), static_cast<size_t>(e->size));
    if (e->event == CONN_EVENT_DATA)
        o->bytes += static_cast<size_t>(e->size);
    if (e->event == 777)
        ++o->userEvents;
    // Long enough for another loop thread to find the connection readable.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    o->inProc.fetch_sub(1);
    return 0;
}
} // namespace

// Three loop threads on one connection and a fourth thread raising events of
// its own: never two procedures at once, the bytes in the order sent, and no
// event lost.
TEST(ThreadedDispatch, EventsOfOneConnectionComeOneAtATimeAndInOrder) {
    for (int provider : {CP_EPOLL, CP_POLL}) {
        SCOPED_TRACE(provider);
        MtInstance inst(provider);
        ASSERT_EQ(0, inst.rc);
        Ordered o;
        RawPair pair(RecordInOrder, &o);
        ASSERT_EQ(0, pair.rc);
        ASSERT_GE(pair.peer, 0);
        inst.StartLoops(3, 0x80, 2);
        std::string sent;
        std::thread raiser([&] {
            for (int i = 0; i < 50; ++i) {
                CONN_EVENT ev{};
                ev.event = 777;
                ConnDispatchEvent(pair.h, &ev);
            }
        });
        for (int i = 0; i < 300; ++i) {
            std::string piece = std::to_string(i) + ",";
            sent += piece;
            WriteAll(pair.peer, piece);
            if (i % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        raiser.join();
        EXPECT_TRUE(WaitFor([&] { return o.userEvents.load() == 50 && o.inProc.load() == 0; }, nullptr));
        EXPECT_TRUE(WaitFor([&] { return o.bytes.load() >= sent.size(); },
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
        inst.StopLoops();
        EXPECT_EQ(sent, o.data);
        EXPECT_EQ(0, o.overlaps.load());
    }
}

namespace {
struct TimerRuns {
    std::atomic<int> inCallback{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> fired{0};
    int sleepMs = 0;
};
TimerRuns* g_runs = nullptr;
int CountRun(CONN_EVENT*) {
    if (g_runs->inCallback.fetch_add(1) != 0)
        ++g_runs->overlaps;
    ++g_runs->fired;
    if (g_runs->sleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_runs->sleepMs));
    g_runs->inCallback.fetch_sub(1);
    return 0;
}
} // namespace

// Two threads running passes: a 5 ms fixed-rate timer never runs twice at
// once, nor does any other callback of the instance.
TEST(ThreadedTimers, PeriodicCallbackNeverOverlapsItself) {
    MtInstance inst;
    ASSERT_EQ(0, inst.rc);
    TimerRuns runs;
    runs.sleepMs = 1;
    g_runs = &runs;
    CONN_CREATE info{};
    info.flags = CONN_TIMER_FIXED_RATE;
    CONN_HTIMER *periodic = nullptr, *other = nullptr;
    ASSERT_EQ(0, ConnCreateTimer(&info, CountRun, 5, &periodic));
    CONN_CREATE plain{};
    plain.flags = CONN_TIMER_FROM_FIRING;
    ASSERT_EQ(0, ConnCreateTimer(&plain, CountRun, 3, &other));
    inst.StartLoops(2, 0x80, 1);
    EXPECT_TRUE(WaitFor([&] { return runs.fired.load() >= 40; }, nullptr));
    inst.StopLoops();
    EXPECT_EQ(0, runs.overlaps.load());
    EXPECT_EQ(0, ConnDeleteTimer(&periodic));
    EXPECT_EQ(0, ConnDeleteTimer(&other));
    g_runs = nullptr;
}

// A fixed-rate timer held up for ten periods catches up once per missed
// period, however many threads run passes at the moment it can.
TEST(ThreadedTimers, TimerThatFellBehindFiresOncePerMissedPeriod) {
    static std::atomic<int64_t> wall{1700000000000};
    ConnSetWallClockSource([] { return static_cast<ctime64_t>(wall.load()); });
    {
        MtInstance inst;
        ASSERT_EQ(0, inst.rc);
        TimerRuns runs;
        runs.sleepMs = 1;
        g_runs = &runs;
        CONN_CREATE info{};
        info.flags = CONN_TIMER_FIXED_RATE;
        CONN_HTIMER* t = nullptr;
        ASSERT_EQ(0, ConnCreateTimer(&info, CountRun, 10, &t));
        // Ten periods and a half: the tenth due time is past, not now (the
        // order of keys within one millisecond is not the test's concern).
        wall += 105;
        std::atomic<int> ready{0};
        std::vector<std::thread> passes;
        for (int i = 0; i < 3; ++i)
            passes.emplace_back([&] {
                ++ready;
                while (ready.load() < 3) {
                }
                conn_process_timers();
            });
        for (auto& p : passes)
            p.join();
        EXPECT_EQ(10, runs.fired.load());
        EXPECT_EQ(0, runs.overlaps.load());
        EXPECT_EQ(0, ConnDeleteTimer(&t));
        wall += 100;
        conn_process_timers();
        EXPECT_EQ(10, runs.fired.load());
        g_runs = nullptr;
    }
    ConnSetWallClockSource(nullptr);
}

namespace {
int Ignore(CONN_EVENT*) {
    return 0;
}
} // namespace

// ConnReleaseConnection gives back only a hold this thread took with
// ConnQueryConnection; any other call changes nothing and says so.
TEST(ThreadedQuery, ReleaseWithoutAQueryOfThisThreadChangesNothing) {
    MtInstance inst;
    ASSERT_EQ(0, inst.rc);
    int peerCookie = 0;
    RawPair pair(Ignore, &peerCookie);
    ASSERT_EQ(0, pair.rc);
    ASSERT_EQ(0, ConnSetupConnection(pair.h, 42, &peerCookie));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1015, ConnReleaseConnection(pair.h));
        EXPECT_EQ(0, ConnIsValidConnection(pair.h));
    }
    void* got = nullptr;
    ASSERT_EQ(0, ConnQueryConnection(pair.h, 42, &got));
    EXPECT_EQ(&peerCookie, got);
    // Another thread cannot give back this thread's hold.
    std::thread other([&] { EXPECT_EQ(1015, ConnReleaseConnection(pair.h)); });
    other.join();
    EXPECT_EQ(0, ConnReleaseConnection(pair.h));
    EXPECT_EQ(1015, ConnReleaseConnection(pair.h));
    // Nothing held: another thread takes the connection at once.
    std::thread writer([&] { EXPECT_EQ(0, ConnWrite(pair.h, "x", 1, nullptr)); });
    writer.join();
    EXPECT_EQ(0, ConnIsValidConnection(pair.h));
}

namespace {
struct KeepAlive {
    std::atomic<int64_t> timedOutAt{0};
    static int Proc(CONN_EVENT* e) {
        auto* k = static_cast<KeepAlive*>(e->cookie);
        if (e->event == CONN_EVENT_EXCEPTION && e->data &&
            static_cast<const PORT_ERROR_INFO*>(e->data)->perr == 1023 && k->timedOutAt.load() == 0)
            k->timedOutAt = NowMs();
        return 0;
    }
};
XKVList* KeepAliveParams(const char* seconds) {
    XKVList* l = XKVListCreate();
    XKVListAddString(l, "protocol", "addp");
    XKVListAddString(l, "addp-timeout", seconds);
    return l;
}
} // namespace

// The keep-alive timer fires while this thread holds the connection, and the
// time-out is set anew before it lets go: the retry of the timer that fired
// is no longer the layer's and is ignored, so the silent peer is polled once
// and closed a whole time-out after that poll, never sooner.
TEST(ThreadedKeepAlive, TimerThatFiresWhileTheConnectionIsHeldRunsOneChain) {
    MtInstance inst;
    ASSERT_EQ(0, inst.rc);
    constexpr int kTimeoutMs = 400;
    KeepAlive k;
    int port = 0;
    int listener = RawListen(port);
    XKVList* params = KeepAliveParams("0.4");
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_ADDP;
    info.proto_params = params;
    info.cookie = &k;
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "127.0.0.1", port);
    CONN_HANDLE* h = CONN_NO_HANDLE;
    int64_t t0 = NowMs();
    ASSERT_EQ(0, ConnConnect(&info, KeepAlive::Proc, &remote, &h));
    int peer = AcceptWithin(listener);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(0, ConnSetupConnection(h, 7, &k));
    inst.StartLoops(1);

    void* cookie = nullptr;
    ASSERT_EQ(0, ConnQueryConnection(h, 7, &cookie));
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(kTimeoutMs + 20 - (NowMs() - t0)));
    XKVList* again = KeepAliveParams("0.4");
    EXPECT_EQ(0, ConnIoCtl(h, 2001, &again, sizeof again));
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs * 8 / 10));
    ASSERT_EQ(0, ConnReleaseConnection(h));

    // The peer never answers; it notes when the first poll arrives.
    std::string seen;
    int64_t polledAt = 0;
    int64_t end = NowMs() + 5000;
    char buf[256];
    while (NowMs() < end && k.timedOutAt.load() == 0) {
        pollfd pf{peer, POLLIN, 0};
        if (poll(&pf, 1, 2) <= 0)
            continue;
        ssize_t r = read(peer, buf, sizeof buf);
        if (r <= 0)
            break;
        seen.append(buf, static_cast<size_t>(r));
        if (!polledAt && seen.find("p2P") != std::string::npos)
            polledAt = NowMs();
    }
    ASSERT_NE(0, polledAt) << "no poll";
    ASSERT_NE(0, k.timedOutAt.load()) << "no time-out";
    EXPECT_GE(k.timedOutAt.load() - polledAt, kTimeoutMs * 6 / 10);
    inst.StopLoops();
    ConnClose(h, 0);
    XKVListFree(params);
    XKVListFree(again);
    close(peer);
    close(listener);
}
