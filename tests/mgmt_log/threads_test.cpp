// Logs shared between threads: records from several threads into one output
// stay whole, file suffixes stay distinct, and logs opened and closed in
// parallel leave the process-wide state sound.
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log_testing.h"
#include "mgmt/log/LogFileNames.h"
#include "mgmt/log/LogProcess.h"

namespace {

testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

constexpr int kThreads = 4;
constexpr int kEach = 500;

TEST(LogThreads, RecordsFromManyThreadsStayWhole) {
    logtest::OpenLog log("memory", 0x1F, 101, 1 << 20);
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
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(next[t]++, i) << line; // each thread's records in its order
            EXPECT_STREQ("end", end);
            records++;
        } else {
            EXPECT_EQ(0u, line.find("free text ")) << line;
            texts++;
        }
    }
    EXPECT_EQ(kThreads * kEach, records);
    EXPECT_EQ(kThreads * kEach / 100, texts);
}

TEST(LogThreads, FileSuffixesStayDistinct) {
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
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
}

TEST(LogThreads, LogsOpenedAndClosedInParallel) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            logtest::App app("app", 43);
            for (int i = 0; i < 20; i++) {
                if (t == 0)
                    logSetDefaultSegmentHeader(i % 2 ? "header one\n" : "header two\n");
                TLogServerHandle* h = nullptr;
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
    logSetDefaultSegmentHeader(nullptr);
}

} // namespace
