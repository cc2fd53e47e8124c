// Helpers of the network output tests: the connection library's loop on a
// thread, two simulators as primary and backup, and a log whose network
// output is opened the way the option layer opens it, beside an output that
// keeps the log's own events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestova/log.h"
#include "mc/mc_testing.h"
#include "mgmt/log/TLogNetOutput.h"
#include "mgmt/log/TLogServer.h"
#include "msim/simulator.h"

namespace netlogtest {

// The connection library's diagnostics are not the tests' output.
class Quiet : public testing::Environment {
public:
    void SetUp() override { comlib_set_print_func(nullptr, nullptr); }
};

using namespace std::chrono_literals;
using mctest::kWait;

// The record the tests log: its number in the text.
constexpr int kNumbered = 7001;
constexpr int kDebugRecord = 7002;

// The log's records as the outputs see them (id and text), for the events.
struct Event {
    int id;
    std::string text;
};

// Shares its list: the log may end on the loop thread, after the test's
// handle to it has gone.
class Events : public TLogOutput {
public:
    Events(TLogServer* s, std::shared_ptr<std::vector<Event>> into)
        : TLogOutput(s, nullptr), all(std::move(into)) {
        priorityMask = 0x1F;
        std::snprintf(name, sizeof name, "events");
    }
    int OutMessage(TLogMessage& r) override {
        all->push_back({r.ID, r.text});
        return 0;
    }

private:
    std::shared_ptr<std::vector<Event>> all;
};

inline std::string tempDir() {
    char tmpl[] = "/tmp/kestova_netlog_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// A log of application DBID 7 with a primary and (when backupPort is not
// negative) a backup server, and its network output.
class NetLog {
public:
    NetLog(int primaryPort, int backupPort, const char* primaryTransport = nullptr,
           std::function<void(TLogServer&)> before = nullptr)
        : NetLog(makeCluster(primaryPort, backupPort, primaryTransport), std::move(before)) {}
    static TKVList* makeCluster(int primaryPort, int backupPort, const char* primaryTransport = nullptr) {
        TKVList* cluster =
            logCreateClusterEx("127.0.0.1", primaryPort, 1, "primary",
                               backupPort >= 0 ? "127.0.0.1" : nullptr, backupPort, 2, "backup");
        if (primaryTransport)
            TKVListAddString(TKVListGetListValue(cluster, "primary", nullptr), "transportParams",
                             primaryTransport);
        return cluster;
    }
    // Takes the cluster list.
    NetLog(TKVList* cluster, std::function<void(TLogServer&)> before) : dir(tempDir()) {
        std::snprintf(appName, sizeof appName, "netapp");
        app.name = appName;
        app.type = 0;
        app.DBID = 7;
        app.options = TKVListCreate();
        TKVList* log = TKVListCreate();
        TKVListAddString(log, "verbose", "all");
        TKVListInsertList(app.options, "log", log);
        if (extraOptions)
            extraOptions(app.options);
        EXPECT_EQ(0, logOpen(&h, &app, cluster));
        if (cluster)
            logFreeCluster(cluster);
        LOG_MESSAGE_ENTRY rows[] = {
            {LOG_LEVEL_STANDARD, kNumbered, LOG_CATEGORY_APP, "record %d", kNumbered},
            {LOG_LEVEL_DEBUG, kDebugRecord, LOG_CATEGORY_APP, "debug %d", kDebugRecord}};
        EXPECT_EQ(0, logLoadMessages(h, rows, 2));
        TLogServerRef s(h);
        s->SetSpool(dir.c_str());
        s->priorityMask = 0x1F;
        s->AddOutput(new Events(s.get(), events));
        if (before)
            before(*s.get());
        TLogOutputDef def{"network", 0x1F, 0};
        EXPECT_EQ(0, s->OpenOutput(&def));
    }
    ~NetLog() {
        if (h)
            logClose(h);
        TKVListFree(app.options);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    NetLog(const NetLog&) = delete;
    NetLog& operator=(const NetLog&) = delete;

    void close() {
        logClose(h);
        h = nullptr;
    }
    // Runs fn on the network output under the log's lock.
    template <typename F> auto withOutput(F fn) {
        TLogServerRef s(h);
        TLogNetOutput* o = nullptr;
        for (TLogOutput* x = s->FirstOutput(); x && !o; x = s->NextOutput(x))
            o = dynamic_cast<TLogNetOutput*>(x);
        return fn(o);
    }
    std::vector<Event> eventsOf(std::initializer_list<int> ids) {
        TLogServerRef s(h);
        std::vector<Event> out;
        for (const Event& e : *events)
            for (int id : ids)
                if (e.id == id)
                    out.push_back(e);
        return out;
    }
    std::vector<int> idsOf(std::initializer_list<int> ids) {
        std::vector<int> out;
        for (const Event& e : eventsOf(ids))
            out.push_back(e.id);
        return out;
    }
    bool waitEvents(std::initializer_list<int> ids, std::size_t n, std::chrono::milliseconds bound = kWait) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (eventsOf(ids).size() < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    void logNumbered(int from, int count) {
        for (int k = from; k < from + count; ++k)
            logMessage(h, kNumbered, k);
    }

    static inline std::function<void(TKVList*)> extraOptions;
    TLogServerHandle* h = nullptr;
    std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
    std::string dir;
    char appName[32];
    CfgApplication app{};
};

// The numbers of the numbered records a simulator got, in arrival order.
inline std::vector<int> numbers(const msim::Simulator& sim) {
    std::vector<int> out;
    for (const msim::LogEntry& e : sim.records())
        if (e.ok && e.rec.id == kNumbered)
            out.push_back(std::atoi(e.rec.text.c_str() + 7));
    return out;
}

inline bool waitNumbered(msim::Simulator& sim, std::size_t n, std::chrono::milliseconds bound = kWait) {
    return sim.waitUntil([&] { return numbers(sim).size() >= n; }, bound);
}

inline std::vector<int> range(int from, int count) {
    std::vector<int> out;
    for (int k = from; k < from + count; ++k)
        out.push_back(k);
    return out;
}

} // namespace netlogtest
