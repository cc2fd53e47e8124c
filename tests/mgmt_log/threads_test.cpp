// Logs shared between threads: the server's lock, records from several
// threads into one output stay whole, a log closed while another thread logs,
// file suffixes stay distinct, and logs opened and closed in parallel leave
// the process-wide state sound.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log_testing.h"
#include "mgmt/log/LogFileNames.h"
#include "mgmt/log/LogLock.h"
#include "mgmt/log/LogProcess.h"
#include "mgmt/log/TLogFileOutput.h"

namespace {

// Runs the same calls from several threads against one lock, one log handle or the process-wide
// state, then judges the outcome without assuming how the threads interleave. Logged records carry
// a thread number and a counter running from 0 in that thread, so a reader can check order per
// thread and spot a torn line. Output and generated names are examined after the threads are
// joined, which is why plain vectors and arrays are enough there.
testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

constexpr int kThreads = 4;
// Keep it a multiple of 100: the free-text count expected below is kThreads * kEach / 100, and 500
// gives five texts per thread, at i = 0, 100, 200, 300 and 400.
constexpr int kEach = 500;

// Taken from many threads, twice over by each holder: one holder at a time,
// and the inner unlock leaves it held.
TEST(LogLock, OneHolderAtATimeAndTheHolderTakesItAgain) {
    TLogLock lock;
    long counter = 0; // plain: only the lock orders its changes
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kLockers = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kLockers; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                lock.lock();
                // A lock that did not recognise its own holder would hang the test here.
                lock.lock();
                // fetch_add returns the earlier value, so anything but 0 means another thread is
                // between the two locks and the last unlock.
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                counter++;
                lock.unlock();
                // Changed again after the inner unlock: if that unlock had let the lock go, two
                // threads could race here and lose increments from the total.
                counter++;
                // Must come before the last unlock, or the next holder could still see 1 and
                // report an overlap that never happened.
                inside.fetch_sub(1);
                lock.unlock();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(overlapped.load());
    // Two increments a round: 2 * 8 * 20000 = 320000.
    EXPECT_EQ(2L * kLockers * kRounds, counter);
}

// Threads that went to sleep on the held lock all get it once it is let go.
TEST(LogLock, WaitersAsleepOnTheLockAreWoken) {
    constexpr int kWaiters = 6;
    struct State {
        TLogLock lock;
        std::atomic<int> started{0}, done{0};
        pid_t tids[kWaiters] = {};
    };
    // Shared, so that threads left behind by a lost wake-up outlive the test.
    auto st = std::make_shared<State>();
    // Taken before any thread starts, so each of them has to wait.
    st->lock.lock();
    std::vector<std::thread> threads;
    for (int k = 0; k < kWaiters; k++)
        threads.emplace_back([st, k] {
            // Stored before the counter is raised: the main thread reads the ids only after seeing
            // all six counted, and that atomic orders these plain writes.
            st->tids[k] = gettid();
            st->started.fetch_add(1);
            st->lock.lock();
            st->done.fetch_add(1);
            st->lock.unlock();
        });
    auto asleep = [&](pid_t tid) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself contain blanks or ')', so the
        // last ')' is sought; the state letter follows it after one blank. An unreadable file
        // gives an empty string and counts as not asleep.
        size_t at = stat.rfind(')');
        return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'S';
    };
    // Polls every millisecond for up to ten seconds. The condition is tested once more at the end,
    // so the result reflects the state on return, not the timeout.
    auto until = [](auto done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    bool allAsleep = until([&] {
        if (st->started.load() < kWaiters)
            return false;
        for (pid_t tid : st->tids)
            if (!asleep(tid))
                return false;
        return true;
    });
    // Non-fatal, since returning here would destroy joinable std::thread objects and terminate the
    // program.
    EXPECT_TRUE(allAsleep);
    EXPECT_EQ(0, st->done.load());
    st->lock.unlock();
    bool allDone = until([&] { return st->done.load() == kWaiters; });
    EXPECT_TRUE(allDone) << st->done.load() << " of " << kWaiters << " got the lock";
    // If any waiter never got the lock, joining it would block forever, so all are detached; their
    // copies of the shared pointer keep the lock alive.
    for (auto& th : threads)
        if (allDone)
            th.join();
        else
            th.detach();
}

TEST(LogThreads, RecordsFromManyThreadsStayWhole) {
    logtest::OpenLog log("memory", 0x1F, 101, 1 << 20);
    // The closing %s is logged as "end", which shows on reading back that the record was not cut
    // short.
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_STANDARD, 10020, 0, "thread %d record %d %s", 10020}};
    ASSERT_EQ(0, logLoadMessages(log.h, own, 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kEach; i++) {
                logMessage(log.h, 10020, t, i, "end");
                if (i % 100 == 0)
                    logprintf(log.h, "free text %d\n", t);
            }
        });
    for (auto& th : threads)
        th.join();
    std::istringstream lines(log.lines());
    std::string line;
    int next[kThreads] = {};
    int records = 0, texts = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        char end[8] = {};
        if (std::sscanf(line.c_str(), "14:03:07.123 Std 10020 thread %d record %d %3s", &t, &i, end) == 3) {
            // Fatal, because t indexes next[] on the following line.
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(next[t]++, i) << line; // each thread's records in its order
            EXPECT_STREQ("end", end);
            records++;
        } else {
            // Anything not parsed as a full record must be a free text, so a record broken or
            // mixed with another fails here.
            EXPECT_EQ(0u, line.find("free text ")) << line;
            texts++;
        }
    }
    EXPECT_EQ(kThreads * kEach, records);
    EXPECT_EQ(kThreads * kEach / 100, texts);
}

// The handle closed while other threads log to it: their calls go on until
// they find it closed, the log ends once, after every record it took, and
// each thread's records are whole and in its order.
TEST(LogThreads, ALogClosedWhileOthersLogEndsOnceAfterTheirRecords) {
    std::string dir = logtest::tempDir(), base = dir + "/app";
    std::string file;
    {
        logtest::ConfiguredLog log({{"verbose", "all"}, {"all", base.c_str()}, {"no-memory-mapping", "1"}});
        LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_STANDARD, 10021, 0, "thread %d record %d", 10021}};
        ASSERT_EQ(0, logLoadMessages(log.h, own, 1));
        {
            // The reference is confined to this block, so it is gone before the threads start and
            // the log is closed.
            TLogServerRef s(log.h);
            auto* out = dynamic_cast<TLogFileOutput*>(s->FirstOutput());
            ASSERT_TRUE(out);
            file = out->GetFileName();
        }
        std::atomic<int> logged{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&log, &logged, t] {
                // The first result other than LOG_OK ends the loop, so the close is what stops
                // these threads. i advances only after an accepted record, which leaves no gaps in
                // the numbers.
                for (int i = 0; logMessageVA(log.h, 10021, t, i) == LOG_OK; i++)
                    logged.fetch_add(1);
            });
        // Waits for 2000 accepted records, so the close below lands while the threads are still
        // logging.
        while (logged.load() < kThreads * kEach)
            std::this_thread::yield();
        EXPECT_EQ(0, logClose(log.h));
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(LOG_ERR_ID, logMessageVA(log.h, 10021, 0, 0));
        // Already closed above, so the handle is not left in the object when it goes out of scope.
        log.h = nullptr;
    }
    std::ifstream in(file);
    std::string line, last;
    int next[kThreads] = {}, stops = 0, records = 0;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        if (std::sscanf(line.c_str(), "14:03:07.123 Std 10021 thread %d record %d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(next[t]++, i) << line;
            EXPECT_EQ(0, stops) << "after the stop record: " << line;
            records++;
        } else if (line.find(" Trc 04109 ") != std::string::npos) {
            stops++;
        }
        last = line;
    }
    // A lower bound: threads keep logging between the 2000th record and the close.
    EXPECT_GE(records, kThreads * kEach);
    EXPECT_EQ(1, stops);
    EXPECT_NE(std::string::npos, last.find(" Trc 04109 ")) << last;
    logtest::removeTree(dir);
}

TEST(LogThreads, FileSuffixesStayDistinct) {
    // Sized up front, one vector per thread, so each thread appends to its own without a lock.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&made, t] {
            char buf[64];
            for (int i = 0; i < kEach; i++) {
                logGetFileSuffix(buf, sizeof buf, 0, ".log");
                made[t].push_back(buf);
            }
        });
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (auto& m : made) {
        for (size_t i = 1; i < m.size(); i++)
            EXPECT_LT(m[i - 1], m[i]); // never back, within a thread
        all.insert(m.begin(), m.end());
    }
    // The set drops duplicates, so 2000 entries remain only if no two calls, in whichever threads,
    // made the same suffix.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
}

TEST(LogThreads, LogsOpenedAndClosedInParallel) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            logtest::App app("app", 43);
            for (int i = 0; i < 20; i++) {
                // One thread keeps switching the process-wide default header while the others open
                // and close their logs.
                if (t == 0)
                    logSetDefaultSegmentHeader(i % 2 ? "header one\n" : "header two\n");
                TLogServerHandle* h = nullptr;
                // A failure here returns from the lambda only: that thread stops and the join
                // below still completes.
                ASSERT_EQ(0, logOpen(&h, &app.rec, nullptr));
                {
                    TLogServerRef s(h);
                    TLogOutputDef def{"memory", 0x1F, 0};
                    s->bufferSize = 8192;
                    ASSERT_EQ(0, s->OpenOutput(&def));
                    s->priorityMask = 0x1F;
                }
                logMessage(h, 5060);
                logClose(h);
            }
        });
    for (auto& th : threads)
        th.join();
    // Comes after the joins, so thread 0 can no longer overwrite it.
    logSetDefaultSegmentHeader(nullptr);
}

} // namespace
