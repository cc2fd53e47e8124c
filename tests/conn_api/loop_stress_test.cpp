// Several loop threads over many connections of one multi-threaded instance,
// under each provider, while other threads write to the connections, close
// and reopen them, register and unregister descriptors and set timers; every
// pass waits up to 5 s, so a missed wake shows as seconds. At the end every
// open connection has had all it sent echoed back and read. The length of
// the run is KESTOVA_LOOP_STRESS_MS (milliseconds per provider, 1,000 by
// default); it runs again under ThreadSanitizer in the threaded stage.
#include "api_testing.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace api_testing;

namespace {

// Each loop pass may wait this long, and the tripled value bounds the waits for echoes and timers.
// kPromptMs has to stay well below it: a wake that was missed and only made good when a pass ran
// out takes up to 5,000 ms, which the 2,000 ms limits then catch.
constexpr int kLongBoundMs = 5000;
constexpr int kPromptMs = 2000;
constexpr int kConnections = 24;

int StressMs() {
    const char* v = std::getenv("KESTOVA_LOOP_STRESS_MS");
    // atoi gives 0 for text that is no number, so unset, "abc", "0" and "-5" all end in the
    // default of 1000, while "250" gives 250.
    int ms = v ? std::atoi(v) : 0;
    return ms > 0 ? ms : 1000;
}

// An echo peer on loopback: every accepted socket gets back what it sends.
class EchoPeer {
public:
    EchoPeer() {
        listener = RawListen(port);
        int fl = fcntl(listener, F_GETFL, 0);
        fcntl(listener, F_SETFL, fl | O_NONBLOCK);
        // Started last, since Run uses the listener from its first pass.
        thread = std::thread([this] { Run(); });
    }
    ~EchoPeer() {
        stop = true;
        // Run owns socks without a lock, so the sockets may be closed here only once the thread
        // has ended. An idle Run sees stop within its 10 ms poll.
        thread.join();
        for (int s : socks)
            close(s);
        close(listener);
    }
    int port = 0;

private:
    void Run() {
        std::vector<char> buf(65536);
        while (!stop.load()) {
            std::vector<pollfd> fds;
            fds.push_back({listener, POLLIN, 0});
            for (int s : socks)
                fds.push_back({s, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int s = accept(listener, nullptr, nullptr);
                if (s >= 0)
                    socks.push_back(s);
            }
            // fds[0] is the listener, so fds[i] belongs to socks[i - 1]. A socket accepted in this
            // pass lies past the end of fds: with three sockets polled, the new one is socks[3],
            // and it is first read in the next pass.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t r = read(fds[i].fd, buf.data(), buf.size());
                if (r <= 0) {
                    close(fds[i].fd);
                    // Marked and not erased, because erasing would shift the pairing of fds and
                    // socks for the rest of this loop. The marked entries are dropped below.
                    socks[i - 1] = -1;
                    continue;
                }
                // A connection the library closed meanwhile takes nothing more.
                for (ssize_t at = 0; at < r;) {
                    // MSG_NOSIGNAL makes a send to a closed connection return an error where
                    // SIGPIPE would end the whole test process. A send may take only part of the
                    // bytes, hence the loop over at.
                    ssize_t w = send(fds[i].fd, buf.data() + at, static_cast<size_t>(r - at), MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    at += w;
                }
            }
            std::vector<int> open;
            for (int s : socks)
                if (s >= 0)
                    open.push_back(s);
            socks.swap(open);
        }
    }
    int listener = -1;
    std::vector<int> socks;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// One connection of the run: what was written to it and what came back.
struct Conn {
    std::mutex m; // a writer's ConnWrite and the closer's ConnClose of this one
    CONN_HANDLE* h = CONN_NO_HANDLE;
    // Guarded by m, unlike the atomics below, which the event procedure changes on a loop thread
    // without taking m.
    bool open = false;
    std::atomic<bool> connected{false};
    // sent grows only after ConnWrite has returned, so received can be ahead of it for a moment;
    // the two are compared only after the writers have ended.
    std::atomic<int64_t> sent{0}, received{0};
};

int ConnEvents(CONN_EVENT* e) {
    auto* c = static_cast<Conn*>(e->cookie);
    if (e->event == CONN_EVENT_CONNECTED) {
        c->connected = true;
    } else if (e->event == CONN_EVENT_DATA && e->data) {
        // Now and then the application takes a while over an event: other
        // loop threads prepare their waits meanwhile.
        if ((c->received.fetch_add(e->size) / 997) % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return 0;
}

int OpenConn(Conn& c, int port) {
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_TCP;
    info.flags = 1;
    info.cookie = &c;
    CONN_ADDRESS remote{};
    ConnInitHostPortAddress(&remote, "127.0.0.1", port);
    std::lock_guard<std::mutex> lock(c.m);
    int rc = ConnConnect(&info, ConnEvents, &remote, &c.h);
    // A result of 0 does not yet mean connected: the event procedure sets that flag later, and the
    // writers wait for both.
    c.open = rc == 0;
    return rc;
}

struct Lateness {
    std::atomic<int64_t> worst{0};
    void Note(int64_t ms) {
        int64_t w = worst.load();
        // A failed exchange reloads w, so the loop ends either with ms stored or with a larger
        // value found. If worst is 5 and another thread stores 9 during Note(8), w becomes 9 and
        // nothing is written.
        while (ms > w && !worst.compare_exchange_weak(w, ms)) {
        }
    }
};

struct TimerShot {
    int64_t due;
    Lateness* late;
    std::atomic<bool>* fired;
};

int TimerShotFired(CONN_EVENT* e) {
    auto* t = static_cast<TimerShot*>(e->cookie);
    // Noted before fired is set: the shot and the flag live on the setting thread's stack and may
    // be gone as soon as that thread sees the flag, so nothing here may touch t afterwards.
    t->late->Note(NowMs() - t->due);
    *t->fired = true;
    return 0;
}

void ReadAll(int fd) {
    char b[64];
    // Ends at end of file or when a non-blocking descriptor has nothing more. On a blocking one it
    // would hold the loop thread.
    while (read(fd, b, sizeof b) > 0) {
    }
}

} // namespace

class LoopStress : public ::testing::TestWithParam<int> {};

TEST_P(LoopStress, LoopThreadsServeManyConnectionsWhileOtherThreadsWriteCloseAndUnregister) {
    EchoPeer echo;
    ASSERT_EQ(0, conn_startup_ex(0, nullptr, GetParam(), 1));
    std::atomic<bool> stop{false}, leave{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < 3; ++i)
        loops.emplace_back([&] {
            int n = 0;
            // leave does not wake a thread that is already waiting; the shutdown at the end has to
            // do that.
            while (!leave.load() && ConnPoll(0x80, kLongBoundMs, &n) != 1025) {
            }
        });

    std::vector<std::unique_ptr<Conn>> all; // kept to the end: procedures may still name them
    std::mutex listLock;
    // Pointers into all, for connections not yet picked for closing. listLock guards both lists.
    std::vector<Conn*> live;
    auto open = [&] {
        auto c = std::make_unique<Conn>();
        // Connected before listLock is taken, so the writers can go on picking meanwhile. A
        // connection that failed enters neither list.
        if (OpenConn(*c, echo.port) != 0)
            return;
        std::lock_guard<std::mutex> lock(listLock);
        live.push_back(c.get());
        all.push_back(std::move(c));
    };
    for (int i = 0; i < kConnections; ++i)
        open();
    ASSERT_EQ(static_cast<size_t>(kConnections), live.size());
    auto pick = [&](std::mt19937& rng) -> Conn* {
        std::lock_guard<std::mutex> lock(listLock);
        if (live.empty())
            return nullptr;
        // The pointer stays valid after the lock is dropped because all keeps the object, but the
        // connection may be closed by then. The caller must check open again under its m.
        return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng)];
    };

    std::vector<std::thread> others;
    for (int w = 0; w < 2; ++w)
        others.emplace_back([&, w] {
            std::mt19937 rng(static_cast<unsigned>(w + 1));
            std::string data(200 + 300 * w, static_cast<char>('a' + w));
            while (!stop.load()) {
                // Sparse: the loops sleep in their waits between writes, where
                // a missed wake shows.
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng)));
                Conn* c = pick(rng);
                if (!c)
                    continue;
                // Held over both the check and the write, so the closer cannot close the handle
                // between them.
                std::lock_guard<std::mutex> lock(c->m);
                if (c->open && c->connected &&
                    ConnWrite(c->h, data.data(), static_cast<unsigned>(data.size()), nullptr) < 1000)
                    c->sent += static_cast<int64_t>(data.size());
            }
        });
    // Closes a connection now and then (from this thread, not the loop's)
    // and opens another in its place.
    others.emplace_back([&] {
        std::mt19937 rng(7);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Conn* c = nullptr;
            {
                std::lock_guard<std::mutex> lock(listLock);
                // At least one connection stays listed even if the reopening fails, which leaves
                // the final check something to look at.
                if (live.size() < 2)
                    continue;
                size_t i = std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng);
                c = live[i];
                // Out of the list before the close, so no writer picks it any more and the final
                // check does not expect its echoes. listLock is released before the connection's m
                // is taken; the two are never held together.
                live.erase(live.begin() + static_cast<long>(i));
            }
            {
                std::lock_guard<std::mutex> lock(c->m);
                c->open = false;
                ConnClose(c->h, 0);
            }
            // Called with no lock held, since open takes listLock itself.
            open();
        }
    });
    Lateness unregisterTime, timerLate;
    std::atomic<int> unregisters{0}, timers{0};
    others.emplace_back([&] {
        while (!stop.load()) {
            int sv[2];
            // Non-blocking because ReadAll reads until nothing is left.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0)
                break;
            // The handler gets only the descriptor and can capture nothing, so it reaches the
            // counter through a static pointer. The counter belongs to one round: the handler must
            // not run after the unregistration has returned.
            static std::atomic<int>* seen = nullptr;
            std::atomic<int> calls{0};
            seen = &calls;
            if (conn_register_input_handler(sv[0], [](int fd) {
                    ReadAll(fd);
                    ++*seen;
                }) == 0) {
                ASSERT_EQ(1, write(sv[1], "u", 1));
                // Running out of time is no failure here; the unregistration is timed either way.
                for (int64_t end = NowMs() + kPromptMs; calls.load() == 0 && NowMs() < end;)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                int64_t asked = NowMs();
                EXPECT_EQ(0, conn_unregister_input_handler(sv[0]));
                unregisterTime.Note(NowMs() - asked);
                ++unregisters;
            }
            // Closed only after the unregistration, as the number may be given at once to another
            // socket of the run.
            close(sv[0]);
            close(sv[1]);
        }
    });
    others.emplace_back([&] {
        while (!stop.load()) {
            std::atomic<bool> fired{false};
            TimerShot shot{NowMs() + 10, &timerLate, &fired};
            CONN_CREATE info{};
            info.cookie = &shot;
            CONN_HTIMER* t = nullptr;
            if (ConnCreateTimer(&info, TimerShotFired, 10, &t) != 0)
                break;
            // Three pass bounds, so a timer that was served only when a pass ran out still fires
            // in time and shows as lateness, not as one that never fired.
            for (int64_t end = NowMs() + 3 * kLongBoundMs; !fired.load() && NowMs() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!fired.load()) {
                ADD_FAILURE() << "a timer set from another thread never fired";
                // Deleted before the shot it points to goes out of scope.
                ConnDeleteTimer(&t);
                break;
            }
            ++timers;
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(StressMs()));
    stop = true;
    // From here on nothing is written, opened or closed, so the sent counts and the list are
    // final.
    for (auto& t : others)
        t.join();

    // Every open connection gets back all it sent, read by the loops.
    std::vector<Conn*> check;
    {
        std::lock_guard<std::mutex> lock(listLock);
        check = live;
    }
    int64_t sentTotal = 0;
    for (Conn* c : check)
        sentTotal += c->sent.load();
    EXPECT_GT(sentTotal, 0);
    bool echoed = WaitFor(
        [&] {
            for (Conn* c : check)
                if (c->received.load() < c->sent.load())
                    return false;
            return true;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, 3 * kLongBoundMs);
    int unanswered = 0;
    for (Conn* c : check)
        unanswered += c->received.load() < c->sent.load() ? 1 : 0;
    std::printf("%lld bytes over %zu connections (%zu opened), %d unregistrations, %d timers\n",
                static_cast<long long>(sentTotal), check.size(), all.size(), unregisters.load(),
                timers.load());
    EXPECT_TRUE(echoed) << unanswered << " of " << check.size() << " connections left with input unread";
    EXPECT_LT(unregisterTime.worst.load(), kPromptMs)
        << "slowest of " << unregisters.load() << " unregistrations";
    EXPECT_LT(timerLate.worst.load(), kPromptMs) << "latest of " << timers.load() << " timers";

    int64_t asked = NowMs();
    // Before leave is set, so that threads deep in a 5 s wait depend on the shutdown's own wake,
    // which the limit below measures.
    ConnShutDown();
    leave = true;
    for (auto& t : loops)
        t.join();
    EXPECT_LT(NowMs() - asked, kPromptMs) << "the loop threads' leave";
    // Only the listed connections are left to close; the closer thread has closed the others.
    for (Conn* c : check)
        ConnClose(c->h, 0);
    EXPECT_EQ(0, conn_cleanup());
}

// The last name stands for any provider that is not select or poll. One added to the values needs
// its own name, because GoogleTest requires the names to be unique.
INSTANTIATE_TEST_SUITE_P(Providers, LoopStress, ::testing::Values(CP_SELECT, CP_POLL, CP_EPOLL),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == CP_SELECT ? "select"
                                                : i.param == CP_POLL ? "poll"
                                                                     : "epoll");
                         });
