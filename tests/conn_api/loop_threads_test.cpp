// Loop threads and the requests of other threads, under each provider and
// both threading models: a wake that cannot be missed (shutdown, a timer set
// from another thread, with one and two loop threads), input never left
// unread with several loop threads, a loop that does not spin while a ready
// port is held elsewhere, an unregistration that does not wait for the loop's
// wait, and a pass that ends once it wrote what was posted. Every loop pass
// waits up to 5 s: a late wake shows as seconds, a prompt one as
// milliseconds.
#include "loop_testing.h"

using namespace loop_testing;

// A shutdown or a timer asked for by another thread reaches every loop
// thread at once: the one in its wait is woken, one that looked at the
// instance before the request and waits for the queue does not go to sleep
// on what it saw.
TEST_P(LoopThreads, RequestsOfAnotherThreadReachEveryLoopThreadAtOnce) {
    struct Case {
        const char* what;
        bool timer;
        int loops;
        bool holdQueue; // the request comes while the loop threads wait for the queue
        int rounds;
    };
    std::vector<Case> cases;
    if (Mt()) {
        cases = {{"shutdown, one loop thread past its look", false, 1, true, 1},
                 {"shutdown, two loop threads", false, 2, false, 3},
                 {"timer, one loop thread past its look", true, 1, true, 1},
                 {"timer, two loop threads", true, 2, false, 10}};
    } else {
        // One thread uses the instance; the shutdown may come from anywhere.
        // Its window (between the pass's look and the wait) is met by chance.
        cases = {{"shutdown, the loop thread at any point of its pass", false, 1, false, 20}};
    }
    for (const Case& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            Rig rig(Provider(), Model());
            ASSERT_EQ(0, rig.rc);
            QueueHeld held(c.holdQueue ? &rig.Queue() : nullptr);
            rig.Loops(c.loops);
            if (c.rounds > 1 && !c.timer)
                std::this_thread::sleep_for(std::chrono::microseconds(round * 700));
            else
                LetLoopsSettle();
            if (!c.timer) {
                int64_t asked = NowMs();
                ASSERT_EQ(0, ConnShutDown());
                held.Release();
                EXPECT_LT(rig.MsUntilLoopsLeft(asked), kPromptMs);
                continue;
            }
            TimerFired fired;
            CONN_CREATE info{};
            info.cookie = &fired;
            CONN_HTIMER* t = nullptr;
            int64_t asked = NowMs();
            ASSERT_EQ(0, ConnCreateTimer(&info, OnTimerFired, 50, &t));
            held.Release();
            std::unique_lock<std::mutex> lock(fired.m);
            fired.cv.wait_for(lock, std::chrono::milliseconds(3 * kLongBoundMs),
                              [&] { return fired.at != 0; });
            ASSERT_NE(0, fired.at) << "the timer never fired";
            EXPECT_LT(fired.at - asked, kPromptMs);
        }
    }
}

namespace {

// Data events of one connection: when each byte arrived.
struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int64_t> at;
};

int RecordArrivals(CONN_EVENT* e) {
    auto* a = static_cast<Arrivals*>(e->cookie);
    if (e->event != CONN_EVENT_DATA || !e->data)
        return 0;
    std::lock_guard<std::mutex> lock(a->m);
    for (int i = 0; i < e->size; ++i)
        a->at.push_back(NowMs());
    a->cv.notify_all();
    return 0;
}

// The same, for an application that takes a few milliseconds over each
// event: another loop thread prepares its wait meanwhile.
int RecordArrivalsSlowly(CONN_EVENT* e) {
    RecordArrivals(e);
    if (e->event == CONN_EVENT_DATA)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}

} // namespace

// A peer that sends a byte every 20 ms to a connection served by several
// loop threads (one in the single-threaded model), whose procedure takes a
// few milliseconds: each byte is delivered at once, whichever thread handed
// the port out last and whichever waits meanwhile.
TEST_P(LoopThreads, InputIsReadAtOnceWhateverThreadServedThePortLast) {
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    Arrivals arrivals;
    HandlePeer pair(CONN_PROTO_TCP, nullptr, RecordArrivalsSlowly, &arrivals);
    ASSERT_EQ(0, pair.rc);
    ASSERT_GE(pair.peer, 0);
    rig.Loops(Mt() ? 3 : 1);
    LetLoopsSettle();
    constexpr int kBytes = 15;
    std::vector<int64_t> sent;
    int64_t worst = 0;
    for (int i = 0; i < kBytes; ++i) {
        sent.push_back(NowMs());
        char b = static_cast<char>('a' + i);
        ASSERT_EQ(1, write(pair.peer, &b, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::unique_lock<std::mutex> lock(arrivals.m);
    arrivals.cv.wait_for(lock, std::chrono::milliseconds(3 * kLongBoundMs),
                         [&] { return arrivals.at.size() >= kBytes; });
    ASSERT_EQ(static_cast<size_t>(kBytes), arrivals.at.size());
    for (int i = 0; i < kBytes; ++i)
        worst = std::max(worst, arrivals.at[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)]);
    EXPECT_LT(worst, kPromptMs);
    lock.unlock();
    // The loops end before the connection is closed from this thread (a
    // single-threaded instance is used from one thread at a time).
    rig.Stop();
}

namespace {

std::atomic<int> waitsSeen{0};
void CountWait() {
    ++waitsSeen;
}

} // namespace

// A port with input waiting while another thread holds its connection (a
// driver thread's call, here a query's hold): the loop threads do not spin
// over it (a few waits in 300 ms, not thousands), and the input is read at
// once when the hold ends.
TEST_P(LoopThreads, LoopsDoNotSpinOverAReadyPortHeldElsewhere) {
    if (!Mt())
        GTEST_SKIP() << "no other thread may hold a connection of a single-threaded instance";
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    Arrivals arrivals;
    HandlePeer pair(CONN_PROTO_TCP, nullptr, RecordArrivals, &arrivals);
    ASSERT_EQ(0, pair.rc);
    // A query names the connection by its argument.
    ASSERT_EQ(0, ConnSetupConnection(pair.h, 7, &arrivals));
    // The hooks are set before any loop runs, as the library asks.
    waitsSeen = 0;
    ConnSetLockHook(CountWait, nullptr);
    rig.Loops(2);
    LetLoopsSettle();
    void* cookie = nullptr;
    ASSERT_EQ(0, ConnQueryConnection(pair.h, 7, &cookie));
    ASSERT_EQ(1, write(pair.peer, "x", 1));
    int before = waitsSeen.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int waits = waitsSeen.load() - before;
    int64_t released = NowMs();
    ASSERT_EQ(0, ConnReleaseConnection(pair.h));
    EXPECT_LT(waits, 50) << "waits of the loop threads while the port was held";
    {
        std::unique_lock<std::mutex> lock(arrivals.m);
        arrivals.cv.wait_for(lock, std::chrono::milliseconds(3 * kLongBoundMs),
                             [&] { return !arrivals.at.empty(); });
        ASSERT_EQ(1u, arrivals.at.size());
        EXPECT_LT(arrivals.at[0] - released, kPromptMs);
    }
    rig.Stop();
    ConnSetLockHook(nullptr, nullptr);
}

// Under epoll a busy ready port sits out of the kernel's set until it is let
// go. One whose socket was closed under it meanwhile, its number given to a
// socket the library does not know, does not go back with that socket: the
// other socket's input never reaches its connection.
TEST_P(LoopThreads, APortThatSatOutComesBackOnlyWithItsOwnSocket) {
    if (!Mt() || Provider() != CP_EPOLL)
        GTEST_SKIP() << "only the epoll queue takes a busy port out of its set";
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    Arrivals arrivals;
    HandlePeer pair(CONN_PROTO_TCP, nullptr, RecordArrivals, &arrivals);
    ASSERT_EQ(0, pair.rc);
    ASSERT_EQ(0, ConnSetupConnection(pair.h, 7, &arrivals));
    rig.Loops(2);
    LetLoopsSettle();
    void* cookie = nullptr;
    ASSERT_EQ(0, ConnQueryConnection(pair.h, 7, &cookie));
    ASSERT_EQ(1, write(pair.peer, "x", 1));
    LetLoopsSettle(); // found ready and busy: out of the set
    int other[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, other));
    // The connection's socket is closed behind the library's back, and its
    // number is the other socket's now.
    ASSERT_EQ(ConnHandleNumber(pair.h), dup2(other[0], ConnHandleNumber(pair.h)));
    ASSERT_EQ(0, ConnReleaseConnection(pair.h));
    ASSERT_EQ(5, write(other[1], "other", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(arrivals.m);
        EXPECT_TRUE(arrivals.at.empty()) << arrivals.at.size() << " bytes of another socket delivered";
    }
    rig.Stop();
    close(other[0]);
    close(other[1]);
}

namespace {

std::atomic<int> inputCalls{0};
void CountInput(int) {
    ++inputCalls;
}

} // namespace

// A descriptor registered for input and unregistered by another thread
// than the loop's: the unregistration returns at once, whatever the loop's
// wait, and the descriptor is out of the queue when it returns (input on it
// reaches no handler, its number may be closed and reused).
TEST_P(LoopThreads, UnregistrationReturnsAtOnceAndTheDescriptorIsOut) {
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    inputCalls = 0;
    ASSERT_EQ(0, conn_register_input_handler(sv[0], CountInput));
    if (Mt()) {
        rig.Loops(2);
        ASSERT_EQ(1, write(sv[1], "a", 1));
        ASSERT_TRUE(WaitFor([] { return inputCalls.load() > 0; },
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
        char b;
        ASSERT_EQ(1, read(sv[0], &b, 1));
        LetLoopsSettle();
    } else {
        ASSERT_EQ(1, write(sv[1], "a", 1));
        ASSERT_TRUE(WaitFor([] { return inputCalls.load() > 0; }, PollPass));
        char b;
        ASSERT_EQ(1, read(sv[0], &b, 1));
    }
    int64_t asked = NowMs();
    EXPECT_EQ(0, conn_unregister_input_handler(sv[0]));
    EXPECT_LT(NowMs() - asked, kPromptMs);
    int calls = inputCalls.load();
    ASSERT_EQ(1, write(sv[1], "b", 1));
    if (Mt())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    else
        for (int i = 0; i < 10; ++i)
            PollPass();
    EXPECT_EQ(calls, inputCalls.load());
    close(sv[0]);
    close(sv[1]);
}

// Output given between passes, from the passing thread (as a sender that
// queues its output and then passes): the next pass writes it and ends,
// though nothing else is ready and its bound is long.
TEST_P(LoopThreads, APassThatWroteWhatWasPostedEnds) {
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    int port = 0;
    int ls = RawListen(port);
    EventsSeen seen;
    const Connected c = ConnectToListener(CONN_PROTO_TCP, port, ls, seen);
    ASSERT_GT(seen.connected, 0) << "the connection never connected";
    CONN_HANDLE* h = c.h;
    int peer = c.peer;
    for (const char* text : {"first", "second"}) {
        ASSERT_EQ(0, ConnWrite(h, text, static_cast<unsigned>(strlen(text)), nullptr));
        int n = 0;
        int64_t began = NowMs();
        ConnPoll(0x80, kLongBoundMs, &n);
        EXPECT_LT(NowMs() - began, kPromptMs) << text;
        EXPECT_EQ(text, ReadExactly(peer, strlen(text))) << text;
    }
    ConnClose(h, 0);
    close(peer);
    close(ls);
}

namespace {

std::atomic<int> hookDepth{0}, hookDeepest{0}, hookPre{0}, hookPost{0};
void HookPre() {
    ++hookPre;
    int d = ++hookDepth;
    if (d > hookDeepest.load())
        hookDeepest = d;
}
void HookPost() {
    ++hookPost;
    --hookDepth;
}

} // namespace

// The lock hooks (an application releases its own lock in the first and
// takes it again in the second) run once around each wait of a pass, never
// nested: a lock released twice is an error.
TEST_P(LoopThreads, LockHooksRunOnceAroundEachWait) {
    Rig rig(Provider(), Model());
    ASSERT_EQ(0, rig.rc);
    hookDepth = hookDeepest = hookPre = hookPost = 0;
    ConnSetLockHook(HookPre, HookPost);
    int n = 0;
    for (int i = 0; i < 3; ++i)
        ConnPoll(0x80, 0, &n);
    ConnSetLockHook(nullptr, nullptr);
    EXPECT_EQ(3, hookPre.load());
    EXPECT_EQ(3, hookPost.load());
    EXPECT_EQ(1, hookDeepest.load());
}

INSTANTIATE_TEST_SUITE_P(ProvidersAndModels, LoopThreads,
                         ::testing::Combine(::testing::Values(CP_SELECT, CP_POLL, CP_EPOLL),
                                            ::testing::Values(0, 1)),
                         RowName);
