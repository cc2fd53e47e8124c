// Framed echo over loopback through the connection engine's handle interface
// (simple 4-byte length framing), side by side with libevent bufferevents
// doing the same framing. Both sides do the same work in every case: the same
// connections, the same messages in flight on each (one for a latency case, a
// window for a throughput case), every message received whole and contiguous
// by the application, the echo written back with one write call, and every
// echoed byte checked by the client (its connection, its sequence number and
// its pattern). Only messages that came back whole and checked are counted;
// a message lost, cut or out of order, a connection that fails, or a loop that
// makes no progress for two seconds fails the run (a line, and exit code 1).
//
// Two threading models:
// - st: one thread. A single-threaded engine instance (the default provider,
//   epoll) or a libevent base without locks carries the listener, the
//   accepted connections and the clients; each client writes its next
//   message from its event procedure when an answer comes in.
// - mt: a multi-threaded engine instance, process-wide, whose passes run on a
//   loop thread with no time-out of their own (as conn_main_loop runs them), or a
//   libevent base with locking and thread-safe bufferevents dispatched by a
//   loop thread. The echo is written from the server side's event procedure
//   on the loop thread; the clients' messages are written by an application
//   thread, which the loop thread hands every checked answer to (a pass
//   given no time-out waits at most 100 ms). Run on the
//   epoll provider (the default) and on the poll provider (the one the
//   library's own road and configuration-server mode start), libevent on the
//   same kernel mechanism.
//
// Printed per case and side: messages per second, bytes per second (both
// directions), p50 and p99 round trip, processor time of the process and its
// voluntary context switches per message; then `ratio <case> <engine msgs/s over libevent's>` and
// `ratio <case>/p99 <libevent's p99 over the engine's>`. Each case runs
// --reps times (default 5), engine and libevent in turn; the figures printed
// are the medians, and each ratio is the median of the repetitions' ratios.
//
//   bench_conn [--reps=N] [--seconds=S] [--filter=TEXT] [--side=engine|libevent]
//
// --filter runs the cases whose names contain the text; --side runs one side
// alone (for a profile), and prints its figures without ratios.
#include "kestova/conn_api.h"
#include "kestova/gformat.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The process's processor seconds and voluntary context switches so far.
struct Usage {
    double cpu = 0;
    long switches = 0;
};
Usage UsageNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return Usage{static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                     static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
                 u.ru_nvcsw};
}

constexpr int64_t kIdleNs = 2'000'000'000; // no answer for this long: the run fails
constexpr int kMaxSize = 16384;

// ---- the messages ----------------------------------------------------------
// A message: connection id (4 bytes), sequence number (8), send time in
// steady nanoseconds (8), then pattern bytes taken from a fixed table at an
// offset given by the sequence number, so that a shifted, cut or stale
// message fails the check.
constexpr int kHead = 20;
unsigned char gPattern[kMaxSize + 256];

void InitPattern() {
    uint32_t x = 2463534242u;
    for (unsigned char& b : gPattern) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
}

void Fill(unsigned char* p, int size, uint32_t conn, uint64_t seq) {
    int64_t now = NowNs();
    std::memcpy(p, &conn, 4);
    std::memcpy(p + 4, &seq, 8);
    std::memcpy(p + 12, &now, 8);
    std::memcpy(p + kHead, gPattern + (seq & 0xff), static_cast<size_t>(size - kHead));
}

// One client connection's sending and checking state.
struct Flow {
    uint32_t id = 0;
    int size = 0;
    uint64_t sent = 0;     // sequence number of the next message written
    uint64_t received = 0; // sequence number of the next answer expected
    std::vector<unsigned char> out;
};

// What one run of one case collects. In the mt model the loop thread writes
// the answers' figures and the application thread the sends; they meet under
// `m` (the hand-over of answers) and in the atomics.
struct Tally {
    std::atomic<int64_t> t0{INT64_MAX}, t1{INT64_MAX}; // the measured window, receive time
    std::atomic<bool> sending{true};
    std::atomic<long> answers{0}; // all answers, checked
    long measured = 0;
    std::vector<int64_t> rtt;
    std::mutex failLock;
    std::string failure;
    std::atomic<bool> failed{false};
    // mt: answers handed to the application thread, by flow index.
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ready;

    void Fail(const std::string& why) {
        std::lock_guard<std::mutex> l(failLock);
        if (!failed.exchange(true))
            failure = why;
    }
    // Checks one answer of flow f; true when it is the one expected, whole.
    bool Check(Flow& f, const unsigned char* p, size_t n) {
        if (n != static_cast<size_t>(f.size)) {
            Fail("flow " + std::to_string(f.id) + ": answer of " + std::to_string(n) + " bytes, " +
                 std::to_string(f.size) + " sent");
            return false;
        }
        uint32_t conn;
        uint64_t seq;
        int64_t stamp;
        std::memcpy(&conn, p, 4);
        std::memcpy(&seq, p + 4, 8);
        std::memcpy(&stamp, p + 12, 8);
        if (conn != f.id || seq != f.received ||
            std::memcmp(p + kHead, gPattern + (seq & 0xff), n - kHead) != 0) {
            Fail("flow " + std::to_string(f.id) + ": answer " + std::to_string(f.received) +
                 " came back changed (connection " + std::to_string(conn) + ", number " +
                 std::to_string(seq) + ")");
            return false;
        }
        ++f.received;
        int64_t now = NowNs();
        if (now >= t0.load(std::memory_order_relaxed) && now < t1.load(std::memory_order_relaxed)) {
            ++measured;
            rtt.push_back(now - stamp);
        }
        answers.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void Hand(int index) {
        {
            std::lock_guard<std::mutex> l(m);
            ready.push_back(index);
        }
        cv.notify_one();
    }
};

struct Spec {
    std::string name;
    bool mt;
    int provider; // engine provider; libevent uses the same kernel mechanism
    int conns;
    int window;
    int size;
};

struct Figures {
    bool ok = false;
    std::string failure;
    double msgs = 0, bytes = 0, p50 = 0, p99 = 0, cpu = 0; // per second; microseconds
    double switches = 0;                                   // voluntary context switches a message
};

Figures Summarise(Tally& t, const Spec& s, double seconds, Usage used) {
    Figures f;
    f.ok = !t.failed.load();
    f.failure = t.failure;
    if (!f.ok || t.measured == 0) {
        if (f.ok)
            f.failure = "no answer came back within the measured window (" +
                        std::to_string(t.answers.load()) +
                        " in all: a write that did not return, or a loop that did not run)";
        f.ok = false;
        return f;
    }
    f.msgs = static_cast<double>(t.measured) / seconds;
    f.bytes = f.msgs * s.size * 2;
    std::sort(t.rtt.begin(), t.rtt.end());
    f.p50 = static_cast<double>(t.rtt[t.rtt.size() / 2]) / 1e3;
    f.p99 = static_cast<double>(t.rtt[std::min(t.rtt.size() - 1, t.rtt.size() * 99 / 100)]) / 1e3;
    f.cpu = used.cpu * 1e6 / static_cast<double>(t.measured);
    f.switches = static_cast<double>(used.switches) / static_cast<double>(t.measured);
    return f;
}

// The phases of one run, the same for both sides: warm up, measure, stop
// writing new messages, then every message in flight must come back.
struct Phases {
    int64_t warmEnd, measureEnd;
    Usage at0, at1;
    Phases(double seconds) {
        int64_t now = NowNs();
        warmEnd = now + 100'000'000;
        measureEnd = warmEnd + static_cast<int64_t>(seconds * 1e9);
    }
    // Moves the tally through the phases; call it often.
    void Step(Tally& t) {
        int64_t now = NowNs();
        if (now >= warmEnd && t.t0.load() == INT64_MAX) {
            at0 = UsageNow();
            t.t0 = now;
        }
        if (now >= measureEnd && t.sending.load()) {
            t.t1 = now;
            at1 = UsageNow();
            t.sending = false;
        }
    }
    double Seconds(const Tally& t) const { return static_cast<double>(t.t1.load() - t.t0.load()) / 1e9; }
    Usage Used() const { return Usage{at1.cpu - at0.cpu, at1.switches - at0.switches}; }
};

// ---- the connection engine -------------------------------------------------

// The connection events of the handle interface.
enum { kAccepted = 1, kConnected = 2, kData = 3, kException = 8, kClosed = 10 };

struct EngineRun {
    Tally tally;
    std::vector<Flow> flows;
    std::vector<CONN_HANDLE*> clients, accepted;
    std::mutex acceptLock;
    std::atomic<int> connected{0};
    bool mt = false;
};
EngineRun* gEngine = nullptr;

int EngineServerProc(CONN_EVENT* e) {
    EngineRun& r = *gEngine;
    switch (e->event) {
    case kAccepted: {
        std::lock_guard<std::mutex> l(r.acceptLock);
        r.accepted.push_back(e->handle);
        break;
    }
    case kData:
        if (ConnWrite(e->handle, e->data, static_cast<unsigned>(e->size), nullptr) >= 1000)
            r.tally.Fail("the echo's write failed");
        break;
    case kException:
    case kClosed:
        if (r.tally.sending.load() || r.tally.answers.load() > 0)
            r.tally.Fail("an accepted connection failed or closed");
        break;
    default:
        break;
    }
    return 0;
}

void EngineSend(EngineRun& r, Flow& f) {
    Fill(f.out.data(), f.size, f.id, f.sent);
    ++f.sent;
    if (ConnWrite(r.clients[f.id], f.out.data(), static_cast<unsigned>(f.size), nullptr) >= 1000)
        r.tally.Fail("flow " + std::to_string(f.id) + ": write failed");
}

int EngineClientProc(CONN_EVENT* e) {
    EngineRun& r = *gEngine;
    auto* f = static_cast<Flow*>(e->cookie);
    switch (e->event) {
    case kConnected:
        ++r.connected;
        break;
    case kData:
        if (!r.tally.Check(*f, static_cast<const unsigned char*>(e->data), static_cast<size_t>(e->size)))
            break;
        if (r.mt)
            r.tally.Hand(static_cast<int>(f->id));
        else if (r.tally.sending.load())
            EngineSend(r, *f);
        break;
    case kException:
    case kClosed:
        r.tally.Fail("flow " + std::to_string(f->id) + ": the connection failed or closed");
        break;
    default:
        break;
    }
    return 0;
}

Figures RunEngine(const Spec& s, double seconds) {
    EngineRun r;
    r.mt = s.mt;
    gEngine = &r;
    Tally& t = r.tally;
    if (ConnStartup(s.provider, s.mt ? 1 : 0, nullptr) != 0) {
        Figures f;
        f.failure = "no instance";
        return f;
    }
    if (s.mt)
        ConnSetGlobalInstance();
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    CONN_ADDRESS local{};
    ConnInitHostPortAddress(&local, "127.0.0.1", 0);
    CONN_HANDLE* server = CONN_NO_HANDLE;
    int port = 0;
    if (ConnCreateServer(&info, EngineServerProc, &local, 1024, &server) != 0 ||
        ConnControl(server, 20, &port, sizeof port) != 0)
        t.Fail("no listener");
    r.flows.resize(static_cast<size_t>(s.conns));
    r.clients.assign(static_cast<size_t>(s.conns), CONN_NO_HANDLE);
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "127.0.0.1", port);
    for (int i = 0; i < s.conns && !t.failed; ++i) {
        Flow& f = r.flows[static_cast<size_t>(i)];
        f.id = static_cast<uint32_t>(i);
        f.size = s.size;
        f.out.resize(static_cast<size_t>(s.size));
        CONN_CREATE ci{};
        ci.protoid = CONN_PROTO_SIMPLE;
        ci.flags = 1; // asynchronous: the sends are queued, as libevent's are
        ci.cookie = &f;
        if (ConnConnect(&ci, EngineClientProc, &remote, &r.clients[static_cast<size_t>(i)]) != 0)
            t.Fail("connect failed");
    }
    std::atomic<bool> stopLoop{false};
    std::thread loop;
    auto pass = [](int timeout) {
        int n = 0;
        ConnPoll(0x80, timeout, &n);
    };
    if (s.mt)
        loop = std::thread([&] {
            while (!stopLoop.load())
                pass(-1);
        });
    auto allAccepted = [&] {
        std::lock_guard<std::mutex> l(r.acceptLock);
        return r.connected.load() == s.conns && static_cast<int>(r.accepted.size()) == s.conns;
    };
    for (int64_t end = NowNs() + 5'000'000'000; !t.failed && !allAccepted();) {
        if (NowNs() > end)
            t.Fail("the connections were not all made within 5 s");
        if (s.mt)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            pass(10);
    }
    Phases ph(seconds);
    if (!t.failed) {
        for (Flow& f : r.flows)
            for (int w = 0; w < s.window; ++w)
                EngineSend(r, f);
        long last = -1;
        int64_t lastChange = NowNs();
        const long total = static_cast<long>(s.conns) * s.window;
        std::vector<int> ready;
        while (!t.failed) {
            ph.Step(t);
            long sent = 0;
            for (const Flow& f : r.flows)
                sent += static_cast<long>(f.sent);
            if (!t.sending && t.answers.load() == sent)
                break;
            if (s.mt) {
                {
                    std::unique_lock<std::mutex> l(t.m);
                    t.cv.wait_for(l, std::chrono::milliseconds(50), [&] { return !t.ready.empty(); });
                    ready.swap(t.ready);
                }
                for (int i : ready)
                    if (t.sending.load())
                        EngineSend(r, r.flows[static_cast<size_t>(i)]);
                ready.clear();
            } else {
                pass(100);
            }
            long a = t.answers.load();
            if (a != last) {
                last = a;
                lastChange = NowNs();
            } else if (NowNs() - lastChange > kIdleNs) {
                t.Fail("the loop idled out: " + std::to_string(sent - a) + " of " + std::to_string(total) +
                       " messages in flight did not come back within 2 s");
            }
        }
    }
    if (s.mt) {
        stopLoop = true;
        loop.join();
    }
    Figures fig = Summarise(t, s, ph.Seconds(t), ph.Used());
    for (CONN_HANDLE* h : r.clients)
        if (h != CONN_NO_HANDLE)
            ConnClose(h, 0);
    for (CONN_HANDLE* h : r.accepted)
        ConnClose(h, 0);
    if (server != CONN_NO_HANDLE)
        ConnClose(server, 0);
    if (s.mt)
        ConnClrGlobalInstance();
    ConnCleanup();
    gEngine = nullptr;
    return fig;
}

// ---- libevent --------------------------------------------------------------

struct EvRun {
    Tally tally;
    std::vector<Flow> flows;
    std::vector<bufferevent*> clients, accepted; // accepted: the loop thread's
    std::atomic<int> connected{0}, acceptedCount{0};
    event_base* base = nullptr;
    bool mt = false;
    int options = BEV_OPT_CLOSE_ON_FREE;
    std::vector<unsigned char> in; // the loop thread's message buffer
};
EvRun* gEv = nullptr;

uint32_t FrameLength(const unsigned char* h) {
    return (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
}

// Takes each whole frame out of the input, contiguous, as the engine's
// framing hands a message to its procedure.
template <class F> void ForFrames(bufferevent* bev, F&& f) {
    evbuffer* in = bufferevent_get_input(bev);
    for (;;) {
        size_t have = evbuffer_get_length(in);
        unsigned char h[4];
        if (have < 4 || evbuffer_copyout(in, h, 4) != 4)
            return;
        uint32_t n = FrameLength(h);
        if (n > kMaxSize) {
            gEv->tally.Fail("a frame of " + std::to_string(n) + " bytes");
            return;
        }
        if (have < 4 + n)
            return;
        std::vector<unsigned char>& buf = gEv->in;
        buf.resize(4 + n);
        evbuffer_remove(in, buf.data(), 4 + n);
        f(buf.data(), n);
    }
}

void EvServerRead(bufferevent* bev, void*) {
    // The echo: the whole frame written back with one write.
    ForFrames(bev, [&](unsigned char* frame, uint32_t n) { bufferevent_write(bev, frame, 4 + n); });
}

void EvEvent(bufferevent*, short what, void* flow) {
    EvRun& r = *gEv;
    if (what & BEV_EVENT_CONNECTED) {
        ++r.connected;
        return;
    }
    if (what & (BEV_EVENT_ERROR | BEV_EVENT_EOF))
        r.tally.Fail(flow ? "a client connection failed or closed"
                          : "an accepted connection failed or closed");
}

void EvSend(EvRun& r, Flow& f) {
    unsigned char* p = f.out.data();
    uint32_t n = static_cast<uint32_t>(f.size);
    p[0] = static_cast<unsigned char>(n >> 24);
    p[1] = static_cast<unsigned char>(n >> 16);
    p[2] = static_cast<unsigned char>(n >> 8);
    p[3] = static_cast<unsigned char>(n);
    Fill(p + 4, f.size, f.id, f.sent);
    ++f.sent;
    if (bufferevent_write(r.clients[f.id], p, 4 + n) != 0)
        r.tally.Fail("flow " + std::to_string(f.id) + ": write failed");
}

void EvClientRead(bufferevent* bev, void* arg) {
    EvRun& r = *gEv;
    auto* f = static_cast<Flow*>(arg);
    ForFrames(bev, [&](unsigned char* frame, uint32_t n) {
        if (!r.tally.Check(*f, frame + 4, n))
            return;
        if (r.mt)
            r.tally.Hand(static_cast<int>(f->id));
        else if (r.tally.sending.load())
            EvSend(r, *f);
    });
}

void SetNoDelay(evutil_socket_t fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void EvAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void*) {
    EvRun& r = *gEv;
    SetNoDelay(fd);
    bufferevent* bev = bufferevent_socket_new(r.base, fd, r.options);
    bufferevent_setcb(bev, EvServerRead, nullptr, EvEvent, nullptr);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    r.accepted.push_back(bev);
    ++r.acceptedCount;
}

Figures RunLibevent(const Spec& s, double seconds) {
    EvRun r;
    r.mt = s.mt;
    gEv = &r;
    Tally& t = r.tally;
    event_config* cfg = event_config_new();
    if (!s.mt)
        event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK);
    else
        r.options |= BEV_OPT_THREADSAFE;
    if (s.provider == CP_POLL) {
        event_config_avoid_method(cfg, "epoll");
        event_config_avoid_method(cfg, "select");
    }
    r.base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    evconnlistener* l =
        evconnlistener_new_bind(r.base, EvAccept, nullptr,
                                LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE | (s.mt ? LEV_OPT_THREADSAFE : 0),
                                1024, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(evconnlistener_get_fd(l), reinterpret_cast<sockaddr*>(&sa), &len);
    r.flows.resize(static_cast<size_t>(s.conns));
    for (int i = 0; i < s.conns; ++i) {
        Flow& f = r.flows[static_cast<size_t>(i)];
        f.id = static_cast<uint32_t>(i);
        f.size = s.size;
        f.out.resize(static_cast<size_t>(s.size) + 4);
        bufferevent* bev = bufferevent_socket_new(r.base, -1, r.options);
        bufferevent_setcb(bev, EvClientRead, nullptr, EvEvent, &f);
        bufferevent_enable(bev, EV_READ | EV_WRITE);
        if (bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            t.Fail("connect failed");
        SetNoDelay(bufferevent_getfd(bev));
        r.clients.push_back(bev);
    }
    // A timer that ends every wait within 100 ms (the st loop checks its phases).
    event* tick = event_new(
        r.base, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval hundred{0, 100000};
    event_add(tick, &hundred);
    std::thread loop;
    if (s.mt)
        loop = std::thread([&] { event_base_loop(r.base, EVLOOP_NO_EXIT_ON_EMPTY); });
    auto allAccepted = [&] { return r.connected.load() == s.conns && r.acceptedCount.load() == s.conns; };
    for (int64_t end = NowNs() + 5'000'000'000; !t.failed && !allAccepted();) {
        if (NowNs() > end)
            t.Fail("the connections were not all made within 5 s");
        if (s.mt)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            event_base_loop(r.base, EVLOOP_ONCE);
    }
    Phases ph(seconds);
    if (!t.failed) {
        for (Flow& f : r.flows)
            for (int w = 0; w < s.window; ++w)
                EvSend(r, f);
        long last = -1;
        int64_t lastChange = NowNs();
        const long total = static_cast<long>(s.conns) * s.window;
        std::vector<int> ready;
        while (!t.failed) {
            ph.Step(t);
            long sent = 0;
            for (const Flow& f : r.flows)
                sent += static_cast<long>(f.sent);
            if (!t.sending && t.answers.load() == sent)
                break;
            if (s.mt) {
                {
                    std::unique_lock<std::mutex> lk(t.m);
                    t.cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return !t.ready.empty(); });
                    ready.swap(t.ready);
                }
                for (int i : ready)
                    if (t.sending.load())
                        EvSend(r, r.flows[static_cast<size_t>(i)]);
                ready.clear();
            } else {
                event_base_loop(r.base, EVLOOP_ONCE);
            }
            long a = t.answers.load();
            if (a != last) {
                last = a;
                lastChange = NowNs();
            } else if (NowNs() - lastChange > kIdleNs) {
                t.Fail("the loop idled out: " + std::to_string(sent - a) + " of " + std::to_string(total) +
                       " messages in flight did not come back within 2 s");
            }
        }
    }
    if (s.mt) {
        event_base_loopbreak(r.base);
        loop.join();
    }
    Figures fig = Summarise(t, s, ph.Seconds(t), ph.Used());
    event_free(tick);
    for (bufferevent* b : r.clients)
        bufferevent_free(b);
    for (bufferevent* b : r.accepted)
        bufferevent_free(b);
    evconnlistener_free(l);
    event_base_free(r.base);
    gEv = nullptr;
    return fig;
}

// ---- the cases and the report ------------------------------------------------

std::vector<Spec> Cases() {
    struct Shape {
        const char* name;
        int conns, window, size;
    };
    const Shape shapes[] = {
        {"lat/1x100", 1, 1, 100},        {"lat/1x16k", 1, 1, 16384},     {"win16/1x100", 1, 16, 100},
        {"win16/1x16k", 1, 16, 16384},   {"lat/1000x100", 1000, 1, 100}, {"lat/1000x16k", 1000, 1, 16384},
        {"win4/1000x100", 1000, 4, 100},
    };
    std::vector<Spec> v;
    struct Model {
        const char* name;
        bool mt;
        int provider;
    };
    for (const Model& m :
         {Model{"st", false, CP_EPOLL}, Model{"mt", true, CP_EPOLL}, Model{"mt-poll", true, CP_POLL}})
        for (const Shape& sh : shapes)
            v.push_back(
                Spec{std::string(m.name) + "/" + sh.name, m.mt, m.provider, sh.conns, sh.window, sh.size});
    return v;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Samples {
    std::vector<double> msgs, bytes, p50, p99, cpu, switches;
    void Add(const Figures& f) {
        switches.push_back(f.switches);
        msgs.push_back(f.msgs);
        bytes.push_back(f.bytes);
        p50.push_back(f.p50);
        p99.push_back(f.p99);
        cpu.push_back(f.cpu);
    }
};

void PrintSide(const char* side, const Samples& s) {
    printf("  %-8s %10.0f msg/s %9.1f MB/s  p50 %8.1f us  p99 %8.1f us  cpu %6.2f us/msg  csw %5.2f/msg\n",
           side, Median(s.msgs), Median(s.bytes) / 1e6, Median(s.p50), Median(s.p99), Median(s.cpu),
           Median(s.switches));
}

} // namespace

int main(int argc, char** argv) {
    int reps = 5;
    double seconds = 0.3;
    std::string filter, only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--reps=", 0) == 0)
            reps = std::max(1, std::atoi(a.c_str() + 7));
        else if (a.rfind("--seconds=", 0) == 0)
            seconds = std::atof(a.c_str() + 10);
        else if (a.rfind("--filter=", 0) == 0)
            filter = a.substr(9);
        else if (a == "--side=engine" || a == "--side=libevent")
            only = a.substr(7);
        else {
            fprintf(stderr, "usage: %s [--reps=N] [--seconds=S] [--filter=TEXT] [--side=engine|libevent]\n",
                    argv[0]);
            return 2;
        }
    }
    rlimit fl{};
    if (getrlimit(RLIMIT_NOFILE, &fl) == 0 && fl.rlim_cur < 8192) {
        fl.rlim_cur = std::min<rlim_t>(8192, fl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &fl);
    }
    InitPattern();
    evthread_use_pthreads();
    // The engine's instance prints its counters at clean-up: not wanted here.
    comlib_set_print_func(nullptr, nullptr);
    int failures = 0;
    for (const Spec& s : Cases()) {
        if (!filter.empty() && s.name.find(filter) == std::string::npos)
            continue;
        Samples engine, libevent;
        bool ok = true;
        for (int rep = 0; rep < reps && ok; ++rep) {
            for (int side = 0; side < 2 && ok; ++side) {
                if (!only.empty() && only != (side == 0 ? "engine" : "libevent"))
                    continue;
                Figures f = side == 0 ? RunEngine(s, seconds) : RunLibevent(s, seconds);
                if (!f.ok) {
                    printf("FAIL %s %s: %s\n", s.name.c_str(), side == 0 ? "engine" : "libevent",
                           f.failure.c_str());
                    ok = false;
                    ++failures;
                } else {
                    (side == 0 ? engine : libevent).Add(f);
                }
            }
        }
        fflush(stdout);
        if (!ok)
            continue;
        printf("%s (%d connection%s, %d in flight each, %d bytes)\n", s.name.c_str(), s.conns,
               s.conns == 1 ? "" : "s", s.window, s.size);
        if (!engine.msgs.empty())
            PrintSide("engine", engine);
        if (!libevent.msgs.empty())
            PrintSide("libevent", libevent);
        if (!only.empty())
            continue;
        // Each repetition's two sides ran one after the other: their ratio
        // is taken pair by pair, so that a change of the machine's load
        // between repetitions moves one pair, not one side.
        std::vector<double> rate, p99;
        for (size_t i = 0; i < engine.msgs.size() && i < libevent.msgs.size(); ++i) {
            rate.push_back(engine.msgs[i] / libevent.msgs[i]);
            p99.push_back(libevent.p99[i] / engine.p99[i]);
        }
        printf("ratio %s %.2f\n", s.name.c_str(), Median(rate));
        printf("ratio %s/p99 %.2f\n", s.name.c_str(), Median(p99));
        fflush(stdout);
    }
    if (failures) {
        printf("FAIL %d case%s\n", failures, failures == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
