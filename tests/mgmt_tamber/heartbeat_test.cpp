// Hang-up detection: the thread table, the datagrams of one heartbeat cycle,
// the heartbeat thread's pace and switching, and the "#default" entry.
#include "mgmt_tamber/support.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>

#include "mgmt/tamber/HeartbeatSender.h"

namespace {

// Threads that register themselves and wait; each holds one table record.
class Workers {
public:
    // In order: each registers once the one before it has (slower).
    explicit Workers(int n, uint32_t threadClass = 1, bool inOrder = true) {
        // The vectors get their full size before the first thread starts. Each thread keeps a
        // pointer into args_ and writes its own slot of ids_, so growing either one later would
        // leave running threads with dangling addresses.
        threads_.resize(static_cast<std::size_t>(n));
        ids_.resize(static_cast<std::size_t>(n));
        args_.resize(static_cast<std::size_t>(n));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 256 KB a stack keeps the case of 700 workers at 175 MB of address space; default stacks
        // of several megabytes would take gigabytes.
        pthread_attr_setstacksize(&attr, 256 * 1024);
        for (int k = 0; k < n; ++k) {
            args_[static_cast<std::size_t>(k)] = {this, k, threadClass};
            EXPECT_EQ(pthread_create(&threads_[static_cast<std::size_t>(k)], &attr, Main,
                                     &args_[static_cast<std::size_t>(k)]),
                      0);
            // With inOrder, worker k + 1 starts only after worker k has registered and counted
            // itself, so the table holds w0, w1, w2 in that sequence. Without it the registrations
            // race and their order is open.
            if (inOrder) {
                std::unique_lock<std::mutex> g(m_);
                EXPECT_TRUE(readyCv_.wait_for(g, kWait, [&] { return ready_ == k + 1; }));
            }
        }
        pthread_attr_destroy(&attr);
        // Waits for the stragglers of an unordered start, then fills byName_ under the lock the
        // workers held when they wrote ids_. Once all n are ready neither is written again, which
        // is why both osId methods read without a lock.
        std::unique_lock<std::mutex> g(m_);
        EXPECT_TRUE(readyCv_.wait_for(g, kWait, [&] { return ready_ == n; }));
        for (int k = 0; k < n; ++k)
            byName_[Name(k)] = ids_[static_cast<std::size_t>(k)];
    }
    // Releases the workers and joins them. released_ is set under m_ so that no worker can miss it
    // between testing its condition and falling asleep. The workers end without calling
    // UnRegister, so a test that makes a second set clears the thread table first.
    ~Workers() {
        {
            std::lock_guard<std::mutex> g(m_);
            released_ = true;
        }
        cv_.notify_all();
        for (pthread_t t : threads_)
            pthread_join(t, nullptr);
    }
    // Runs fn on worker k and waits for it.
    void On(int k, const std::function<void()>& fn) {
        // The job travels by address, which holds because the caller stays here until the worker
        // has set job_ back to null. The worker runs it with m_ locked, so a job must not call On
        // itself. notify_all is needed because the workers share cv_, and a single wake-up could
        // go to one the job is not for.
        std::unique_lock<std::mutex> g(m_);
        job_ = &fn;
        jobFor_ = k;
        cv_.notify_all();
        EXPECT_TRUE(readyCv_.wait_for(g, kWait, [&] { return job_ == nullptr; }));
    }
    uint32_t osId(int k) const { return ids_[static_cast<std::size_t>(k)]; }
    uint32_t osId(const std::string& name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? 0 : it->second;
    }
    static std::string Name(int k) { return "w" + std::to_string(k); }

private:
    struct Arg {
        Workers* self;
        int k;
        uint32_t threadClass;
    };
    static void* Main(void* p) {
        Arg* a = static_cast<Arg*>(p);
        std::string id = Name(a->k);
        Workers* w = a->self;
        ThreadRegistrationParams_T par{id.c_str(), a->threadClass, 0};
        // Registration runs before m_ is taken, so in an unordered start the calls can overlap.
        // The id is then cut to 32 bits, the form the record carries, and ready_ goes up last:
        // whoever sees the count finds both done.
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Register(&par), 0);
        std::unique_lock<std::mutex> g(w->m_);
        w->ids_[static_cast<std::size_t>(a->k)] = static_cast<uint32_t>(pthread_self());
        ++w->ready_;
        w->readyCv_.notify_all();
        for (;;) {
            w->cv_.wait(g, [&] { return w->released_ || (w->job_ && w->jobFor_ == a->k); });
            // A posted job comes before the release, so a worker that finds both runs the job and
            // leaves on its next round. job_ turns null only after the call has returned, since
            // that is the signal On waits for.
            if (w->job_ && w->jobFor_ == a->k) {
                (*w->job_)();
                w->job_ = nullptr;
                w->readyCv_.notify_all();
                continue;
            }
            return nullptr;
        }
    }
    std::mutex m_;
    std::condition_variable cv_;      // the workers wait on it
    std::condition_variable readyCv_; // the test's thread waits on it
    int ready_ = 0;
    bool released_ = false;
    const std::function<void()>* job_ = nullptr;
    int jobFor_ = -1;
    std::vector<pthread_t> threads_;
    std::vector<uint32_t> ids_;
    std::vector<Arg> args_;
    std::map<std::string, uint32_t> byName_;
};

// A heartbeat clock that moves only when the test steps it.
class SteppedClock final : public TamberHeartbeatClock {
public:
    int64_t NowSeconds() override {
        std::lock_guard<std::mutex> g(m_);
        return now_;
    }
    // The heartbeat thread's side of the clock. waits_ counts the entries, which Ready and Step
    // watch, and a ticket is one wait let through by Step. stop is polled every 5 ms because a
    // request to end does not notify this cv_. It is called with m_ held, so it must not use the
    // clock.
    void Wait(int ms, bool (*stop)(void*), void* arg) override {
        std::unique_lock<std::mutex> g(m_);
        ++waits_;
        cv_.notify_all();
        while (!stop(arg) && tickets_ == 0)
            cv_.wait_for(g, 5ms);
        // A stop without a ticket leaves the time alone. Time moves in whole seconds: a wait of
        // 1000 ms adds 1, one of 999 ms would add 0.
        if (tickets_ > 0) {
            --tickets_;
            now_ += ms / 1000;
        }
    }
    // Until the heartbeat thread waits for its first second.
    bool Ready() {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kWait, [&] { return waits_ >= 1; });
    }
    // One second passes; returns when the thread has done what it does with
    // it and waits again.
    bool Step() {
        std::unique_lock<std::mutex> g(m_);
        ++tickets_;
        // The thread must already be waiting here, hence Ready before the first Step: with waits_
        // at 1, Step returns when it reaches 2. Called earlier, it would take the thread's first
        // entry for the end of the granted second.
        int target = waits_ + 1;
        cv_.notify_all();
        return cv_.wait_for(g, kWait, [&] { return waits_ >= target; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int64_t now_ = 5000;
    int waits_ = 0;
    int tickets_ = 0;
};

class HeartbeatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Loop::Start();
        TraceLines::Install();
    }
    void SetUp() override {
        // The thread table and the heartbeat thread belong to the process. A thread left over from
        // another test would send datagrams of its own, so the test stops here, and the table
        // starts empty.
        ASSERT_FALSE(TamberHeartbeatThreadRunning());
        ThreadTableDestroy();
        agent.start();
        TraceLines::Clear();
    }
    void TearDown() override {
        // Period 0 stops the heartbeat thread. This comes first because a running thread may still
        // be waiting on the clock that the next line replaces.
        Loop::Run([] { HeartbeatUpdateParameters(1, 0, 0); });
        TamberSetHeartbeatClock(nullptr);
        ThreadTableDestroy();
    }
    // One cycle of a sender of its own, to the simulator; returns the datagrams.
    std::vector<tsim::HeartbeatReceived> Cycle() {
        HeartbeatSender s;
        EXPECT_TRUE(s.Init(4242, 3, "localhost", agent.heartbeatPort()));
        // Taken before the sending, so datagrams of earlier cycles are not counted again. A cycle
        // is more than a look at the table: it also moves the countdown of an unregistered thread
        // on by one, so tests must count their calls.
        uint64_t from = agent.nextHeartbeatSeq();
        int sent = s.SendHeartbeatMessage();
        auto got = agent.waitForHeartbeats(static_cast<std::size_t>(sent), kWait, from);
        EXPECT_EQ(got.size(), static_cast<std::size_t>(sent));
        return got;
    }
    // The result points into h, so it is good only while the caller keeps the cycle's vector.
    static const tsim::ThreadRecord* Find(const tsim::HeartbeatReceived& h, const std::string& id) {
        for (const tsim::ThreadRecord& r : h.hb.records)
            if (r.logicID == id)
                return &r;
        return nullptr;
    }
    // Heartbeats on, from the main-loop thread, as the agent's event does it.
    void Switch(uint32_t period, int port) {
        Loop::Run([&] { HeartbeatUpdateParameters(4242, period, port); });
    }
    tsim::Agent agent;
};

// inOrder false starts many workers faster, at the price that only the set of names can be checked
// and not their sequence. sizes holds the expected datagrams in bytes, in the order of sending.
struct CycleCase {
    int threads;
    bool inOrder;
    std::vector<std::size_t> sizes;
};

TEST_F(HeartbeatTest, ACycleSendsUpToTenDatagramsOfUpTo64Records) {
    // 5 + 36 + 7 = 48 bytes stand before the records and each record takes 80. One record gives
    // 128 bytes, 64 give 48 + 5120 = 5168, and 65 give a full datagram and one of 128. Of 700
    // threads, ten datagrams carry 640.
    const std::size_t full = 5168, one = 5 + 4 * 9 + 7 + 80;
    const CycleCase cases[] = {
        {1, true, {one}},
        {64, false, {full}},
        {65, true, {full, one}},
        {700, false, std::vector<std::size_t>(10, full)},
    };
    for (const CycleCase& c : cases) {
        SCOPED_TRACE(c.threads);
        ThreadTableDestroy();
        Workers w(c.threads, 7, c.inOrder);
        auto got = Cycle();
        std::vector<std::size_t> sizes;
        std::set<std::string> seen;
        // k runs on across the datagrams, so with 65 workers the second datagram must begin with
        // w64.
        int k = 0;
        for (const auto& h : got) {
            sizes.push_back(h.size);
            ASSERT_TRUE(h.ok) << h.error;
            EXPECT_EQ(h.hb.pid, 4242u);
            // In registration order, each with its thread's low 32 bits.
            for (const tsim::ThreadRecord& r : h.hb.records) {
                if (c.inOrder) {
                    EXPECT_EQ(r.logicID, Workers::Name(k));
                }
                // The set spans the whole cycle, so a record sent twice in different datagrams
                // fails too. The thread id is looked up by name, because in an unordered start the
                // position does not tell the worker.
                EXPECT_TRUE(seen.insert(r.logicID).second) << r.logicID;
                EXPECT_EQ(r.osID, w.osId(r.logicID));
                EXPECT_EQ(r.threadClass, 7u);
                EXPECT_EQ(r.flags, 1u);
                ++k;
            }
        }
        EXPECT_EQ(sizes, c.sizes);
    }
}

TEST_F(HeartbeatTest, RecordsFollowTheirThreadsCalls) {
    Workers w(2);
    // Worker k's record in the next cycle.
    auto record = [&](int k) -> std::optional<tsim::ThreadRecord> {
        auto got = Cycle();
        const tsim::ThreadRecord* r = got.size() == 1 ? Find(got[0], Workers::Name(k)) : nullptr;
        return r ? std::optional<tsim::ThreadRecord>(*r) : std::nullopt;
    };
    // The counter is compared with a first reading, so the test does not depend on where it
    // starts.
    uint32_t beats = record(0)->heartbeatCounter;
    w.On(0, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_Alive(), 0); });
    w.On(0, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_Alive(), 0); });
    EXPECT_EQ(record(0)->heartbeatCounter, beats + 2);
    w.On(0, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_Suspend(), 0); });
    EXPECT_EQ(record(0)->flags, 0u);
    w.On(0, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_Resume(), 0); });
    EXPECT_EQ(record(0)->flags, 1u);
    w.On(0, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_Reconfig(9), 0); });
    EXPECT_EQ(record(0)->threadClass, 9u);
    // A second registration of a registered thread is refused; class 0 and no id too.
    w.On(1, [] {
        ThreadRegistrationParams_T again{"again", 1, 0}, noClass{"x", 0, 0}, noId{nullptr, 1, 0};
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Register(&again), -1);
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Register(&noClass), -1);
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Register(&noId), -1);
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Reconfig(0), -1);
    });
    // Unregistered: three more cycles with the countdown, then gone.
    w.On(1, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_UnRegister(), 0); });
    // The upper digit counts 3, 2, 1 while the lower stays 2, one step for each cycle that record
    // sends. The fourth cycle, below, no longer has the record.
    for (uint32_t flags : {0x32u, 0x22u, 0x12u}) {
        auto r = record(1);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->flags, flags);
    }
    EXPECT_FALSE(record(1));
    // ... after which the thread may register again.
    w.On(1, [] {
        ThreadRegistrationParams_T again{"back", 2, 0};
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Register(&again), 0);
    });
    // Calls of a thread without a record.
    EXPECT_EQ(TamberLayer_ThreadMonitoring_Alive(), -1);
    EXPECT_EQ(TamberLayer_ThreadMonitoring_UnRegister(), -1);
}

// The first record goes while others stay: they keep their order, and each
// thread's calls still reach its own record, not the one that took its place.
TEST_F(HeartbeatTest, ARecordThatGoesLeavesTheOthersInOrderAndTheirOwn) {
    Workers w(4);
    // The first and the third of four go, so both survivors move up: w1 from second to first
    // place, w3 from fourth to second.
    w.On(0, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_UnRegister(), 0); });
    w.On(2, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_UnRegister(), 0); });
    // These three cycles use up the countdown of both records; the next one is the first without
    // them.
    for (int cycle = 0; cycle < 3; ++cycle)
        ASSERT_EQ(Cycle().size(), 1u);
    auto before = Cycle();
    ASSERT_EQ(before.size(), 1u);
    std::vector<std::string> names;
    for (const tsim::ThreadRecord& r : before[0].hb.records)
        names.push_back(r.logicID);
    EXPECT_EQ(names, (std::vector<std::string>{"w1", "w3"}));
    uint32_t beats1 = Find(before[0], "w1")->heartbeatCounter,
             beats3 = Find(before[0], "w3")->heartbeatCounter;
    // The two survivors get different calls, so a call that reached the wrong record would show:
    // w3 beats twice and suspends, while w1 changes its class and its counter must stand still.
    w.On(3, [] {
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Alive(), 0);
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Alive(), 0);
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Suspend(), 0);
    });
    w.On(1, [] { EXPECT_EQ(TamberLayer_ThreadMonitoring_Reconfig(5), 0); });
    auto after = Cycle();
    ASSERT_EQ(after.size(), 1u);
    ASSERT_EQ(after[0].hb.records.size(), 2u);
    const tsim::ThreadRecord& r1 = after[0].hb.records[0];
    const tsim::ThreadRecord& r3 = after[0].hb.records[1];
    EXPECT_EQ(r1.logicID, "w1");
    EXPECT_EQ(r1.osID, w.osId(1));
    EXPECT_EQ(r1.heartbeatCounter, beats1);
    EXPECT_EQ(r1.flags, 1u);
    EXPECT_EQ(r1.threadClass, 5u);
    EXPECT_EQ(r3.logicID, "w3");
    EXPECT_EQ(r3.osID, w.osId(3));
    EXPECT_EQ(r3.heartbeatCounter, beats3 + 2);
    EXPECT_EQ(r3.flags, 0u);
    EXPECT_EQ(r3.threadClass, 1u);
    // A thread whose record went registers again, at the end.
    w.On(0, [] {
        ThreadRegistrationParams_T again{"w0-again", 3, 0};
        EXPECT_EQ(TamberLayer_ThreadMonitoring_Register(&again), 0);
    });
    auto last = Cycle();
    ASSERT_EQ(last.size(), 1u);
    names.clear();
    for (const tsim::ThreadRecord& r : last[0].hb.records)
        names.push_back(r.logicID);
    EXPECT_EQ(names, (std::vector<std::string>{"w1", "w3", "w0-again"}));
}

TEST_F(HeartbeatTest, ALogicIdOf64BytesFillsItsField) {
    // 70 characters are cut to the 64 of the field, which then has no room for a terminating zero.
    // The record belongs to the test's own thread here, hence the unregistration at the end.
    std::string id(70, 'L');
    ThreadRegistrationParams_T par{id.c_str(), 1, 0};
    ASSERT_EQ(TamberLayer_ThreadMonitoring_Register(&par), 0);
    auto got = Cycle();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].hb.records.size(), 1u);
    EXPECT_EQ(got[0].hb.records[0].logicID, std::string(64, 'L'));
    EXPECT_EQ(TamberLayer_ThreadMonitoring_UnRegister(), 0);
}

struct PaceCase {
    uint32_t period;
    int steps;
    std::vector<int> beatsAt; // steps after which a datagram arrives
};

// The interval is the period divided by 3 in whole seconds, but at least one: 1 / 3 gives 0 and
// becomes 1, 5 / 3 gives 1, 6 / 3 gives 2 and 30 / 3 gives 10.
TEST_F(HeartbeatTest, TheThreadBeatsOnceEveryThirdOfThePeriod) {
    const PaceCase cases[] = {
        {1, 3, {1, 2, 3}}, {2, 3, {1, 2, 3}}, {3, 3, {1, 2, 3}}, {4, 3, {1, 2, 3}}, {5, 3, {1, 2, 3}},
        {6, 5, {2, 4}},    {30, 21, {10, 20}},
    };
    for (const PaceCase& c : cases) {
        SCOPED_TRACE(c.period);
        SteppedClock clock;
        TamberSetHeartbeatClock(&clock);
        Switch(c.period, agent.heartbeatPort());
        ASSERT_TRUE(clock.Ready());
        std::vector<int> at;
        for (int s = 1; s <= c.steps; ++s) {
            uint64_t from = agent.nextHeartbeatSeq();
            ASSERT_TRUE(clock.Step());
            // Once the agent has settled, the wait for 0 datagrams merely collects what this step
            // brought. A step is noted once per datagram, so a double beat would show as a
            // repeated number.
            ASSERT_TRUE(agent.settle(kWait));
            auto got = agent.waitForHeartbeats(0, 0ms, from);
            for (std::size_t k = 0; k < got.size(); ++k)
                at.push_back(s);
        }
        EXPECT_EQ(at, c.beatsAt);
        // The clock lives only for this round of the loop, so the thread must be gone before it is
        // detached and destroyed.
        Switch(0, 0);
        EXPECT_FALSE(TamberHeartbeatThreadRunning());
        TamberSetHeartbeatClock(nullptr);
    }
}

TEST_F(HeartbeatTest, SamePortUpdatesInPlaceAndANewPortRestarts) {
    SteppedClock clock;
    TamberSetHeartbeatClock(&clock);
    Switch(3, agent.heartbeatPort());
    ASSERT_TRUE(clock.Ready());
    // Period 6 on the same port: the same thread beats every 2 s from now.
    Switch(6, agent.heartbeatPort());
    std::vector<int> at;
    for (int s = 1; s <= 5; ++s) {
        uint64_t from = agent.nextHeartbeatSeq();
        ASSERT_TRUE(clock.Step());
        ASSERT_TRUE(agent.settle(kWait));
        if (!agent.waitForHeartbeats(0, 0ms, from).empty())
            at.push_back(s);
    }
    // The first second takes the new period and starts counting again.
    EXPECT_EQ(at, (std::vector<int>{3, 5}));
    EXPECT_EQ(TraceLines::Count("Heartbeat sending thread will be started\n"), 1);
    EXPECT_EQ(TraceLines::Count("re-started"), 0);

    // Another port: a new thread with its own socket to the new sink.
    tsim::Agent other;
    other.start();
    // The new thread runs on the real clock, so its beat comes without a Step.
    TamberSetHeartbeatClock(nullptr);
    Switch(3, other.heartbeatPort());
    EXPECT_EQ(TraceLines::All().back(), "Heartbeat sending thread will be re-started due to port change\n");
    EXPECT_FALSE(other.waitForHeartbeats(1, kWait).empty());
    // Whatever the old thread sent is read before the number is taken; anything from oldSeq on
    // would mean that it still beats.
    ASSERT_TRUE(agent.settle(kWait));
    uint64_t oldSeq = agent.nextHeartbeatSeq();
    Switch(0, 0);
    EXPECT_EQ(TraceLines::All().back(), "Heartbeat sending thread will be stopped\n");
    EXPECT_FALSE(TamberHeartbeatThreadRunning());
    ASSERT_TRUE(agent.settle(kWait));
    EXPECT_TRUE(agent.waitForHeartbeats(0, 0ms, oldSeq).empty());
}

// Period 0 while off asks for nothing: nothing to stop, nothing said.
TEST_F(HeartbeatTest, AStopWhileOffSaysNothing) {
    TraceLines::Clear();
    Switch(0, 0);
    EXPECT_FALSE(TamberHeartbeatThreadRunning());
    EXPECT_TRUE(TraceLines::All().empty());
}

TEST_F(HeartbeatTest, TheMainLoopsDefaultEntryBeatsAndGoesWithTheHeartbeats) {
    Loop::SetSpeed(10); // "$defHtbt" comes every (fake) second
    Switch(3, agent.heartbeatPort());
    ASSERT_TRUE(TamberHeartbeatThreadRunning());
    uint32_t first = 0;
    {
        auto got = Cycle();
        ASSERT_EQ(got.size(), 1u);
        const tsim::ThreadRecord* r = Find(got[0], "#default");
        ASSERT_NE(r, nullptr);
        // Class 0 is refused to a thread that registers itself, so it marks this entry apart from
        // the application's.
        EXPECT_EQ(r->threadClass, 0u);
        EXPECT_EQ(r->flags, 1u);
        first = r->heartbeatCounter;
    }
    EXPECT_TRUE(Eventually([&] {
        auto got = Cycle();
        const tsim::ThreadRecord* r = got.empty() ? nullptr : Find(got[0], "#default");
        return r && r->heartbeatCounter >= first + 2;
    }));
    Loop::SetSpeed(1);
    // Stopped from another thread than the main loop's: the main loop's entry goes.
    HeartbeatUpdateParameters(4242, 0, 0);
    EXPECT_FALSE(TamberHeartbeatThreadRunning());
    auto got = Cycle();
    ASSERT_EQ(got.size(), 1u);
    const tsim::ThreadRecord* r = Find(got[0], "#default");
    ASSERT_NE(r, nullptr);
    // 0x32 is the first step of the same countdown that an unregistered thread's record goes
    // through, so the entry is still sent in this cycle.
    EXPECT_EQ(r->flags, 0x32u);
}

TEST_F(HeartbeatTest, RealClockBeats) {
    Switch(1, agent.heartbeatPort());
    auto got = agent.waitForHeartbeats(1, kWait);
    ASSERT_GE(got.size(), 1u);
    EXPECT_TRUE(got[0].ok) << got[0].error;
    EXPECT_EQ(got[0].hb.pid, 4242u);
}

TEST(HeartbeatInterval, DefaultEntryIntervalIsAThirdOfThePeriodInMilliseconds) {
    // The period is divided by 3, raised to at least 1 and multiplied by 1000. 6442449 / 3 =
    // 2147483 gives 2147483000, which still fits an int; 4294967295 / 3 = 1431655765 would
    // overflow and is held at INT_MAX.
    const std::pair<uint32_t, int> cases[] = {
        {1, 1000}, {3, 1000}, {4, 1000}, {6, 2000}, {30, 10000}, {6442449u, 2147483000}, {4294967295u, INT_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultHeartbeatIntervalMs(c.first), c.second) << c.first;
}

} // namespace
