// Clocks and the timer queue: order, handles, periodic modes, clock steps,
// bounds, background timers, traces and the clock thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "conn/ConnClock.h"
#include "conn/ConnSettings.h"
#include "conn/ConnTimerQueue.h"
#include "conn/ConnTimerThread.h"
#include "conn_testing.h"

using conn_testing::PrintCapture;

namespace {

// These tests drive a timer queue with fake wall and monotonic clocks, so time passes only when a
// test moves it. Timers are created through the fixture or directly on its queue, a pass runs
// those that are due, and Record notes each event it gets for the test to compare. Clock sources,
// settings and the callbacks' globals are process-wide, so the fixture sets them up before each of
// its tests and restores the sources and settings afterwards. The last tests use the clock
// functions, the key arithmetic and the clock thread without a queue.
std::atomic<int64_t> g_wall{1700000000000};
// Read only while a test has installed a monotonic source that loads it. The wall clock and this
// one move separately, which lets a test step one and check that the other's readers see nothing.
std::atomic<int64_t> g_mono{5000};

// Every callback records its cookie; a cookie may also carry an action.
struct Fired {
    // Record appends to both vectors at once, so the same index in each describes the same firing.
    std::vector<int> ids;
    std::vector<CONN_EVENT> events;
};
// Points at the running fixture's record and is null outside a test. Record doesn't check it, so a
// callback using Record must run between SetUp and TearDown.
Fired* g_fired = nullptr;

// The event is copied by value because the tests look at it after the pass has returned. The
// cookie is an integer carried in a pointer and is never dereferenced.
int Record(CONN_EVENT* e) {
    g_fired->ids.push_back((int)(intptr_t)e->cookie);
    g_fired->events.push_back(*e);
    return 0;
}

class ConnTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn_reset_settings();
        g_wall = 1700000000000;
        ConnSetWallClockSource([] { return (ctime64_t)g_wall.load(); });
        // Comes after the fake source is installed, so that the timer clock restarts under it.
        // Times then count from 0: a timer due at once is expected to carry time stamp 0.
        ConnResetTimerClock();
        g_fired = &fired;
    }
    // Runs while the queue member still exists. The sources must go back to the defaults here,
    // since later tests in the process would otherwise read these fake clocks.
    void TearDown() override {
        ConnSetWallClockSource(nullptr);
        ConnSetMonotonicSource(nullptr);
        ConnResetMonotonicClock();
        ConnResetTimerClock();
        conn_reset_settings();
        g_fired = nullptr;
    }
    CONN_HTIMER* Add(int cookie, int timeout, int flags = 0, const char* name = nullptr) {
        CONN_CREATE info{};
        info.cookie = (void*)(intptr_t)cookie;
        info.flags = flags;
        info.name = const_cast<char*>(name);
        // The high half is filled on purpose, so that a test can see whether the event carries all
        // 64 bits or just the low 32.
        info.arg = 0x1234567800000000ull | (uint32_t)cookie;
        CONN_HTIMER* h = nullptr;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so can't
        // be used in a function that returns one.
        EXPECT_EQ(q.CreateTimer(&info, Record, timeout, &h), 0);
        return h;
    }
    int Run() {
        int processed = -1, next = -1;
        q.Process(processed, next);
        return processed;
    }
    // Moves the wall clock alone, and back when ms is negative. Nothing fires until the next pass.
    void Advance(int64_t ms) { g_wall += ms; }

    ConnTimerQueue q;
    Fired fired;
};

// Timers are added out of due order, with three sharing 10 ms, so sorting by time and keeping
// creation order among equals are both visible.
TEST_F(ConnTimerTest, DueOrderAndSameMillisecondFifo) {
    Add(30, 30);
    Add(1, 10);
    Add(20, 20);
    Add(2, 10);
    Add(3, 10);
    Add(0, 0);
    Run();
    EXPECT_EQ(fired.ids, (std::vector<int>{0})); // delay 0 fires at the next pass
    Advance(10);
    Run();
    EXPECT_EQ(fired.ids, (std::vector<int>{0, 1, 2, 3}));
    int next = -1;
    EXPECT_EQ(q.GetTimeout(next), 0);
    // The clock stands at 10 ms and the next timer is due at 20, so 10 ms remain.
    EXPECT_EQ(next, 10);
    // At 35 ms the timers for 20 and 30 are both overdue. One pass must run both, earliest due
    // first.
    Advance(25);
    Run();
    EXPECT_EQ(fired.ids, (std::vector<int>{0, 1, 2, 3, 20, 30}));
    next = 77;
    EXPECT_EQ(q.GetTimeout(next), 1); // empty: the caller's value stays
    EXPECT_EQ(next, 77);
}

TEST_F(ConnTimerTest, EventCarriesCookieLowArgAndHandle) {
    CONN_HTIMER* h = Add(7, 0);
    Run();
    ASSERT_EQ(fired.events.size(), 1u);
    const CONN_EVENT& e = fired.events[0];
    EXPECT_EQ(e.event, CONN_EVENT_TIMER);
    EXPECT_EQ(e.handle, CONN_NO_HANDLE);
    EXPECT_EQ((uint32_t)e.id, ConnTimerHandleValue(h));
    EXPECT_EQ(e.arg, 7u); // the high half is not kept
    EXPECT_EQ(e.timeStamp, 0);
    EXPECT_EQ(e.data, nullptr);
}

TEST_F(ConnTimerTest, ArgumentChecks) {
    CONN_HTIMER* h = nullptr;
    CONN_CREATE periodic{};
    periodic.flags = CONN_TIMER_FIXED_RATE;
    PrintCapture cap;
    EXPECT_EQ(q.Create(nullptr, nullptr, 1, &h), CONN_ERR_ARG);
    EXPECT_EQ(q.Create(nullptr, Record, 1, nullptr), CONN_ERR_ARG);
    EXPECT_EQ(q.Create(nullptr, Record, -1, &h), CONN_ERR_ARG);
    // A timeout of 0 is fine for a one-shot timer but refused as a period, in both periodic modes.
    EXPECT_EQ(q.Create(&periodic, Record, 0, &h), CONN_ERR_ARG);
    periodic.flags = CONN_TIMER_FROM_FIRING;
    EXPECT_EQ(q.Create(&periodic, Record, 0, &h), CONN_ERR_ARG);
    EXPECT_EQ(q.Size(), 0);
    std::string out = cap.Text();
    EXPECT_NE(out.find(" Invalid argument 'proc' == null\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Invalid argument 'result' == null\n"), std::string::npos);
    EXPECT_NE(out.find(" Invalid argument 'timeout >= 0' value\n"), std::string::npos);
    // rfind with position 0 can only match at the start, so this checks the prefix of the whole
    // captured text.
    EXPECT_EQ(out.rfind("error: ConnTimerQueue.cpp:", 0), 0u);
    EXPECT_EQ(q.Create(nullptr, Record, 5, &h), 0); // info may be null
    EXPECT_EQ(q.DeleteTimer(nullptr), CONN_ERR_ARG);
}

TEST_F(ConnTimerTest, StaleHandlesAreRejectedEvenAfterSlotReuse) {
    CONN_HTIMER* fired1 = Add(1, 0);
    Run();
    EXPECT_EQ(q.Remove(fired1), CONN_ERR_TIMERID);
    CONN_HTIMER* deleted = Add(2, 50);
    EXPECT_EQ(q.Remove(deleted), 0);
    EXPECT_EQ(q.Remove(deleted), CONN_ERR_TIMERID);
    // The freed slots come back with a new generation.
    CONN_HTIMER* reuse = nullptr;
    // The first table has room for 31 timers besides slot 0, so 40 creations are enough to come
    // across the freed slot in whatever order free slots are handed out.
    for (int i = 0; i < 40; i++) {
        CONN_HTIMER* h = Add(100 + i, 1000);
        if ((ConnTimerHandleValue(h) & CONN_TIMER_SLOT_MASK) ==
            (ConnTimerHandleValue(deleted) & CONN_TIMER_SLOT_MASK))
            reuse = h;
    }
    ASSERT_NE(reuse, nullptr);
    EXPECT_NE(reuse, deleted);
    EXPECT_EQ(q.Remove(deleted), CONN_ERR_TIMERID);
    EXPECT_EQ(q.Remove(fired1), CONN_ERR_TIMERID);
    EXPECT_EQ(q.Remove(reuse), 0);
    // A handle holds the slot in its low 20 bits and the generation above them. This one is slot 0
    // with generation 1, the value background timers share; the next is slot 1048575 with
    // generation 0.
    EXPECT_EQ(q.Remove(ConnTimerHandle(0x00100000)), CONN_ERR_TIMERID); // slot 0
    EXPECT_EQ(q.Remove(ConnTimerHandle(0x000FFFFF)), CONN_ERR_TIMERID); // beyond the table
    CONN_HTIMER* h = Add(9, 5);
    // Unlike Remove, DeleteTimer takes the address of the handle and sets the caller's copy to
    // null.
    EXPECT_EQ(q.DeleteTimer(&h), 0);
    EXPECT_EQ(h, nullptr);
}

// The handle the callback removes. It is set after Create returns and before the pass, which is
// early enough because callbacks run inside Process.
CONN_HTIMER* g_self = nullptr;
ConnTimerQueue* g_queue = nullptr;
int g_selfDelete = -1;

TEST_F(ConnTimerTest, DeletingFromItsOwnCallback) {
    g_queue = &q;
    auto deleteSelf = [](CONN_EVENT* e) {
        g_selfDelete = g_queue->Remove(g_self);
        return Record(e);
    };
    CONN_HTIMER* h = nullptr;
    CONN_CREATE once{};
    ASSERT_EQ(q.Create(&once, deleteSelf, 0, &h), 0);
    g_self = h;
    Run();
    EXPECT_EQ(g_selfDelete, CONN_ERR_TIMERID); // a one-shot timer is already free

    CONN_CREATE periodic{};
    periodic.flags = CONN_TIMER_FROM_FIRING;
    ASSERT_EQ(q.Create(&periodic, deleteSelf, 10, &h), 0);
    g_self = h;
    Advance(10);
    Run();
    EXPECT_EQ(g_selfDelete, 0); // re-armed before the callback, so removable
    Advance(100);
    Run();
    // One firing of each timer. The periodic one removed itself at 10 ms, so the extra 100 ms
    // bring no third event.
    EXPECT_EQ(fired.ids.size(), 2u);
    EXPECT_EQ(q.Size(), 0);
}

// Both timers have a period of 100 ms and miss a full second. Fixed rate keeps to the due times
// 100, 200 and so on up to 1000, while the other counts its next period from the moment it really
// fired.
TEST_F(ConnTimerTest, FixedRateCatchesUpFromFiringDoesNot) {
    Add(1, 100, CONN_TIMER_FIXED_RATE);
    Add(2, 100, CONN_TIMER_FROM_FIRING);
    Advance(1000); // processing was blocked for a second
    Run();
    auto count = [&](int id) { return (int)std::count(fired.ids.begin(), fired.ids.end(), id); };
    // Once per missed period; the one due at this very millisecond may wait
    // for the next call, its key having a newer sequence number.
    EXPECT_GE(count(1), 9);
    EXPECT_LE(count(1), 10);
    EXPECT_EQ(count(2), 1);
    Advance(100);
    Run();
    // Due times 100 to 1100 make eleven firings. The other timer fired at 1000, so its second
    // firing also falls at 1100.
    EXPECT_EQ(count(1), 11);
    EXPECT_EQ(count(2), 2);
    // 1150 ms lies between two due times for both timers, so neither count may change.
    Advance(50);
    Run();
    EXPECT_EQ(count(1), 11);
    EXPECT_EQ(count(2), 2);
}

int g_made = 0;

TEST_F(ConnTimerTest, ProcessingIsBounded) {
    // A callback that always makes a timer for now would otherwise hold the
    // loop forever.
    g_queue = &q;
    g_made = 0;
    // Static so that the lambda can name itself without a capture, which would stop it from
    // converting to a plain function pointer.
    static CONN_EVENT_PROC chain = nullptr;
    chain = [](CONN_EVENT*) {
        CONN_HTIMER* h;
        g_made++;
        return g_queue->Create(nullptr, chain, 0, &h);
    };
    CONN_HTIMER* h;
    ASSERT_EQ(q.Create(nullptr, chain, 0, &h), 0);
    int processed = 0, next = 0;
    q.Process(processed, next);
    EXPECT_GE(g_made, 1000);
    EXPECT_LE(g_made, 1001);
    // About a thousand callbacks ran, yet the result is 1: it tells that timers were processed,
    // not how many.
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(q.Size(), 1); // the newest is still queued, for the next call
}

TEST_F(ConnTimerTest, ClockStepsAreAbsorbed) {
    Add(1, 1000);
    Advance(-3600 * 1000); // system time set back an hour
    Run();
    EXPECT_TRUE(fired.ids.empty());
    int next = 0;
    q.GetTimeout(next);
    // The whole delay is still ahead. Without absorbing the step, the timer would have waited an
    // hour longer.
    EXPECT_EQ(next, 1000);
    int err = 0;
    conn_clock64ex(&err);
    EXPECT_EQ(err, -3600 * 1000);
    conn_clock64ex(&err);
    EXPECT_EQ(err, 0); // handed out once
    Advance(1000);
    Run();
    EXPECT_EQ(fired.ids, (std::vector<int>{1}));

    Add(2, 400000);
    Advance(300000); // forward 5 minutes: due 5 minutes earlier
    q.GetTimeout(next);
    EXPECT_EQ(next, 100000);
    // A forward step of 5 minutes counts as elapsed time, but one of 10 minutes is taken for a
    // clock change, so the remaining 100000 ms stay as they were.
    Advance(600000); // forward 10 minutes: nothing moves
    q.GetTimeout(next);
    EXPECT_EQ(next, 100000);
    Run();
    EXPECT_EQ(fired.ids.size(), 1u);
}

TEST_F(ConnTimerTest, SlotTableAndHeapGrowth) {
    std::vector<CONN_HTIMER*> hs;
    for (int i = 0; i < 31; i++)
        hs.push_back(Add(i, 1000));
    // 31 timers and the reserved slot 0 fill the 32 slots exactly, so the next timer doubles the
    // table.
    EXPECT_EQ(q.Slots(), 32);
    hs.push_back(Add(31, 1000));
    EXPECT_EQ(q.Slots(), 64);
    for (int i = 32; i < 127; i++)
        hs.push_back(Add(i, 1000));
    EXPECT_EQ(q.Capacity(), 128);
    hs.push_back(Add(127, 1000));
    // The heap doubles at the 128th timer, although its capacity was 128 already.
    EXPECT_EQ(q.Capacity(), 256);
    // Removal from the middle keeps the heap in order.
    for (size_t i = 0; i < hs.size(); i += 3)
        EXPECT_EQ(q.Remove(hs[i]), 0);
    Advance(1000);
    Run();
    // Indexes 0, 3, up to 126 were removed, which is 43 of 128. The 85 left are all due at the
    // same millisecond, so ascending ids show that creation order survived the removals.
    EXPECT_EQ(fired.ids.size(), 128u - 43u);
    for (size_t i = 1; i < fired.ids.size(); i++)
        EXPECT_LT(fired.ids[i - 1], fired.ids[i]);
}

TEST_F(ConnTimerTest, ExtendedProcessingWarnsAboutLongCallbacks) {
    conn_timers_extended_processing = true;
    CONN_CREATE info{};
    info.name = const_cast<char*>("slow");
    CONN_HTIMER* h;
    ASSERT_EQ(q.Create(
                  &info,
                  [](CONN_EVENT*) {
                      // The callback moves the fake clock itself, so the measured duration is
                      // exactly 400 ms without any real waiting.
                      g_wall += 400; // the callback takes 400 ms
                      return 0;
                  },
                  0, &h),
              0);
    PrintCapture cap;
    Run();
    std::string out = cap.Text();
    char expect[128];
    snprintf(expect, sizeof expect, "_timer(id=%lx,name='slow') WARNING: long timer procedure 400 ms\n",
             (unsigned long)ConnTimerHandleValue(h));
    EXPECT_NE(out.find(expect), std::string::npos) << out;
    EXPECT_EQ(out.find("exceeded maximum"), std::string::npos);

    // Past the maximum the call stops when asked to.
    conn_timers_break_loop = true;
    // Each callback takes 600 ms. After two the pass has used 1200 ms, over the limit of 1000, so
    // the third timer isn't run.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(q.Create(
                      &info,
                      [](CONN_EVENT* e) {
                          g_wall += 600;
                          return Record(e);
                      },
                      0, &h),
                  0);
    cap.Clear();
    Run();
    EXPECT_EQ(fired.ids.size(), 2u);
    EXPECT_NE(
        cap.Text().find("WARNING: timers processing exceeded maximum timeout 1000 ms and took 1200 ms\n"),
        std::string::npos)
        << cap.Text();
}

// At level 1 timers flagged quiet are left out of the trace; level 2 shows them too.
TEST_F(ConnTimerTest, TraceLines) {
    conn_debug_timers = 1;
    PrintCapture cap;
    CONN_HTIMER* h = Add(1, 250, 0, "tick");
    Add(2, 0, CONN_TIMER_QUIET, "quiet");
    char id[16];
    snprintf(id, sizeof id, "%x", ConnTimerHandleValue(h));
    std::string out = cap.Text();
    EXPECT_NE(out.find(std::string("_AddTimer(250,id=") + id + ",tick)->"), std::string::npos) << out;
    EXPECT_EQ(out.find("quiet"), std::string::npos);
    EXPECT_EQ(out.rfind("._", 0), 0u);
    // The timer was due at 250 ms and runs at 260. The last field of its trace line is that
    // lateness, 10.
    Advance(260);
    cap.Clear();
    Run();
    EXPECT_NE(cap.Text().find(std::string("_timer(250,") + id + ",tick,10)\n"), std::string::npos)
        << cap.Text();
    CONN_HTIMER* d = Add(3, 50, 0, "gone");
    cap.Clear();
    q.Remove(d);
    snprintf(id, sizeof id, "%x", ConnTimerHandleValue(d));
    EXPECT_NE(cap.Text().find(std::string("_DeleteTimer(50,") + id + ",gone)\n"), std::string::npos)
        << cap.Text();
    conn_debug_timers = 2;
    cap.Clear();
    Add(4, 0, CONN_TIMER_QUIET, "quiet");
    EXPECT_NE(cap.Text().find("quiet"), std::string::npos);
}

TEST_F(ConnTimerTest, NamesAreCopiedUnlessLibraryConstants) {
    char name[] = "mine";
    CONN_CREATE info{};
    info.name = name;
    CONN_HTIMER* h;
    ASSERT_EQ(q.Create(&info, Record, 0, &h), 0);
    // Changing the caller's buffer after Create must not show in the trace. Tracing is turned on
    // only now, so the name can come only from the firing.
    name[0] = 'X';
    conn_debug_timers = 1;
    PrintCapture cap;
    Run();
    EXPECT_NE(cap.Text().find(",mine,"), std::string::npos) << cap.Text();
}

TEST_F(ConnTimerTest, BackgroundTimersShareOneHandleThatCannotBeDeleted) {
    CONN_HTIMER* a = Add(1, 0, CONN_TIMER_BACKGROUND);
    CONN_HTIMER* b = Add(2, 500, CONN_TIMER_BACKGROUND); // the timeout is ignored
    CONN_HTIMER* c = Add(3, 0, CONN_TIMER_BACKGROUND);
    // Slot 0, generation 1, for every one of them.
    EXPECT_EQ(ConnTimerHandleValue(a), 0x00100000u);
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, a);
    EXPECT_EQ(q.BackgroundCount(), 3);
    EXPECT_EQ(q.Size(), 0); // never in the heap
    CONN_HTIMER* gone = b;
    // The shared handle can't tell which timer is meant, so deletion fails and all three stay
    // queued. The caller's handle is cleared even so.
    EXPECT_EQ(q.DeleteTimer(&gone), CONN_ERR_TIMERID);
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(q.BackgroundCount(), 3);

    // A budget of 0: one per idle pass, in creation order.
    EXPECT_EQ(q.ProcessBackgroundTimers(0), 0);
    EXPECT_EQ(fired.ids, (std::vector<int>{1}));
    EXPECT_EQ(q.ProcessBackgroundTimers(0), 0);
    EXPECT_EQ(q.ProcessBackgroundTimers(0), 0);
    EXPECT_EQ(fired.ids, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ((uint32_t)fired.events[1].id, ConnTimerHandleValue(c));
    EXPECT_EQ(q.BackgroundCount(), 0);

    // A budget runs them while the monotonic clock allows.
    g_mono = g_clock64() + 1000;
    ConnSetMonotonicSource([] { return (clock64_t)g_mono.load(); });
    Add(4, 0, CONN_TIMER_BACKGROUND);
    Add(5, 0, CONN_TIMER_BACKGROUND);
    Add(6, 0, CONN_TIMER_BACKGROUND);
    EXPECT_EQ(q.ProcessBackgroundTimers(50), 0);
    EXPECT_EQ(fired.ids.size(), 6u);
    q.ShutDown();
    EXPECT_EQ(q.ProcessBackgroundTimers(50), CONN_ERR_ABORTED);
    int processed = 9, next = 9;
    // Creating a timer still succeeds after ShutDown, as Add checks, but the pass won't run it.
    Add(7, 0);
    q.Process(processed, next);
    EXPECT_EQ(fired.ids.size(), 6u); // ShutDown: no pass at all
}

TEST(ConnClock, MonotonicClockStartsAtZeroIgnoresWallStepsAndNeverDecreases) {
    // It starts at 0, whatever the source reads, and a new source moves nothing.
    g_mono = 123456789;
    ConnSetMonotonicSource([] { return (clock64_t)g_mono.load(); });
    ConnResetMonotonicClock();
    EXPECT_EQ(g_clock64(), 0);
    g_mono += 7;
    EXPECT_EQ(update_clock(0), 7);
    // The reading drops from 123456796 to 5 before the source is installed again. The clock must
    // carry on from 7, not follow the new reading down.
    g_mono = 5;
    ConnSetMonotonicSource([] { return (clock64_t)g_mono.load(); });
    EXPECT_EQ(g_clock64(), 7);
    ConnSetWallClockSource([] { return (ctime64_t)g_wall.load(); });
    clock64_t c0 = g_clock64();
    g_wall += 5000;
    EXPECT_EQ(g_clock64(), c0); // a wall-clock step moves nothing
    g_mono += 1500;             // a stalled process loses no time
    EXPECT_EQ(g_clock64(), c0 + 1500);
    // The source falls far behind, and the clock holds at its last value, 1507, instead of going
    // back.
    g_mono -= 10000;
    EXPECT_EQ(g_clock64(), c0 + 1500);
    ctime64_t w = 0;
    EXPECT_EQ(g_ctime64(&w), g_wall.load());
    EXPECT_EQ(w, g_wall.load());
    ConnSetMonotonicSource(nullptr);
    ConnSetWallClockSource(nullptr);
    ConnResetMonotonicClock();
}

TEST(ConnClock, SystemMonotonicClockAdvances) {
    clock64_t a = g_clock64();
    usleep(20000);
    // Asks for 15 ms after a sleep of 20 to leave room for rounding. There is no upper bound,
    // since a busy machine may sleep longer.
    EXPECT_GE(g_clock64(), a + 15);
}

TEST(ConnClock, KeysAndTraceTime) {
    // A key is milliseconds times the scale plus a sequence number, so comparing keys sorts by
    // time first and then by sequence.
    long long k = 5 * CONN_KEY_SCALE + 42;
    EXPECT_EQ(TimerMSec(k), 5);
    EXPECT_EQ(TimerSeq(k), 42);
    EXPECT_EQ(TimerSec(3600 * CONN_KEY_SCALE * 1000), 3600);
    long long k2 = addExecutionTime(k, 10);
    EXPECT_EQ(TimerMSec(k2), 15);
    long long a = getExecutionTime(0), b = getExecutionTime(0);
    // Two keys taken within the same millisecond still differ, because the sequence number moves
    // on.
    EXPECT_LT(a, b);
    char buf[32];
    std::string t = conn_trace_time(1700000000123, buf, sizeof buf);
    ASSERT_EQ(t.size(), 13u);
    // The fraction has four digits, so 123 ms appears as 1230. The first eight characters are only
    // checked through the total length.
    EXPECT_EQ(t.substr(8), ".1230");
}

TEST(ConnClockThread, SamplesUntilStoppedAndJoins) {
    ConnTimerThread thread;
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_TRUE(thread.Running());
    // Polls for up to about 5 seconds, so a slow machine passes and a quick one doesn't wait.
    for (int i = 0; i < 500 && thread.Samples() < 3; i++)
        usleep(10000);
    EXPECT_GE(thread.Samples(), 3);
    EXPECT_EQ(thread.Stop(), 0);
    EXPECT_FALSE(thread.Running());
    int64_t n = thread.Samples();
    // Long enough for a thread that was still running to add a sample, which would change the
    // count.
    usleep(30000);
    EXPECT_EQ(thread.Samples(), n);

    // Disabled before start: no thread (checked in a child, the switch is process-wide).
    pid_t pid = fork();
    if (pid == 0) {
        ConnDisableTimerThread();
        ConnTimerThread t;
        // Start reports success even when disabled, so Running is what shows that no thread
        // exists. _exit ends the child without running the test program's exit handlers a second
        // time.
        _exit(t.Start() == 0 && !t.Running() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
