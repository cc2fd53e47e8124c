// The loop-thread rig of the interface tests: an instance of the legacy
// start-up under a provider and threading model, with loop threads that run
// passes bounded to 5 s until it leaves, so a late wake shows as seconds.
#pragma once

#include "api_testing.h"

#include "conn/FDQueue.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace loop_testing {

using namespace api_testing;

constexpr int kLongBoundMs = 5000;
// What a prompt answer takes at most on a loaded two-processor machine.
constexpr int kPromptMs = 1500;

// An instance of the legacy start-up (the global instance), with loop
// threads that run passes until the instance leaves.
class Rig {
public:
    Rig(int provider, int model) : model(model) { rc = conn_startup_ex(0, nullptr, provider, model); }
    ~Rig() {
        Stop();
        if (rc == 0)
            conn_cleanup();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void Loops(int n, int boundMs = kLongBoundMs) {
        for (int i = 0; i < n; ++i)
            loops.emplace_back([this, boundMs] {
                int r = 0;
                while (!stop.load() && ConnPoll(0x80, boundMs, &r) != 1025) {
                }
                std::lock_guard<std::mutex> lock(m);
                ++exited;
                cv.notify_all();
            });
    }
    // Milliseconds until every loop thread has left after a shutdown, at
    // most boundMs (then boundMs).
    int64_t MsUntilLoopsLeft(int64_t since, int boundMs = 3 * kLongBoundMs) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return exited == loops.size(); });
        return exited == loops.size() ? NowMs() - since : boundMs;
    }
    void Stop() {
        stop = true;
        if (rc == 0)
            ConnShutDown();
        for (auto& t : loops)
            t.join();
        loops.clear();
    }
    FDQueue& Queue() { return *dynamic_cast<FDQueue*>(ConnLibInstance()->Queue()); }

    int rc;
    int model;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    std::mutex m;
    std::condition_variable cv;
    size_t exited = 0;
};

using Row = std::tuple<int, int>; // provider, threading model (0 single, 1 multi)

inline std::string RowName(const ::testing::TestParamInfo<Row>& i) {
    int p = std::get<0>(i.param);
    return std::string(p == CP_SELECT ? "select"
                       : p == CP_POLL ? "poll"
                                      : "epoll") +
           (std::get<1>(i.param) ? "_mt" : "_st");
}

class LoopThreads : public ::testing::TestWithParam<Row> {
protected:
    int Provider() const { return std::get<0>(GetParam()); }
    int Model() const { return std::get<1>(GetParam()); }
    bool Mt() const { return Model() == 1; }
};

// Lets the loop threads reach their wait (or the queue's lock) before a
// request: the request is right whenever it comes, the pause only makes the
// late case likely.
inline void LetLoopsSettle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

struct TimerFired {
    std::mutex m;
    std::condition_variable cv;
    int64_t at = 0;
};

inline int OnTimerFired(CONN_EVENT* e) {
    auto* t = static_cast<TimerFired*>(e->cookie);
    std::lock_guard<std::mutex> lock(t->m);
    t->at = NowMs();
    t->cv.notify_all();
    return 0;
}

// An asynchronous TCP connection of the instance to a listener of the test's
// own, connected and passed a few times, its events recorded in seen.
struct Connected {
    CONN_HANDLE* h = CONN_NO_HANDLE;
    int peer = -1;
};
inline Connected ConnectToListener(int protoid, int port, int listener, EventsSeen& seen) {
    Connected c;
    CONN_CREATE info{};
    info.protoid = protoid;
    info.flags = 1; // asynchronous: output waits in the connection's queue
    info.cookie = &seen;
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "127.0.0.1", port);
    if (ConnConnect(&info, RecordEvents, &remote, &c.h) != 0)
        return c;
    c.peer = AcceptWithin(listener);
    if (c.peer < 0 || !WaitFor([&] { return seen.connected > 0; }, PollPass))
        return c;
    for (int i = 0; i < 3; ++i)
        PollPass();
    return c;
}

// Holds the queue's lock from this thread, as a loop thread does through
// its wait: a loop thread that has looked at the instance then waits for it.
class QueueHeld {
public:
    explicit QueueHeld(FDQueue* q) : q(q) {
        if (q)
            q->Lock();
    }
    ~QueueHeld() { Release(); }
    void Release() {
        if (q)
            q->UnLock();
        q = nullptr;
    }

private:
    FDQueue* q;
};

} // namespace loop_testing
