// Pieces of the live-change tests: the library logged in to a Zerrin
// simulator (once per process), a configuration server simulator with the
// driver's application, its IVR, ports, DNs and switch, an asynchronous
// session whose event function is cfg_dispatch, the connection library's
// loop on a thread of its own, and every log line the library writes.
#ifndef KESTOVA_TESTS_INTEGRATION_LIVE_LIVE_TESTING_H
#define KESTOVA_TESTS_INTEGRATION_LIVE_LIVE_TESTING_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "csim/simulator.h"
#include "support/csim_object.h"
#include "integration/LogToVantrel.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/conn_api.h"
#include "kestova/kestova.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"
#include "tables/AgentList.h"
#include "tables/SwitchList.h"
#include "zsim/simulator.h"

namespace livetest {

using namespace std::chrono_literals;

// Every finished line and numbered event, from whichever thread logs.
class LogCapture : public VantrelSeam {
public:
    int log(int msgNo, va_list) override {
        std::lock_guard<std::mutex> g(m);
        events.push_back(msgNo);
        return 0;
    }
    int logWriteLocal(const char* line) override {
        std::lock_guard<std::mutex> g(m);
        lines.emplace_back(line);
        return 0;
    }
    std::vector<std::string> snapshot() const {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        lines.clear();
        events.clear();
    }

private:
    mutable std::mutex m;
    std::vector<std::string> lines;
    std::vector<int> events;
};

// The library in direct mode, logged in to its own Zerrin simulator; started
// once per process (the library cannot be started twice).
struct Library {
    Library() {
        // The test processes run side by side in this folder, each starting
        // with the same file: it is put in place whole, so that none reads
        // another's half-written copy.
        const std::string part = "kestova.ini." + std::to_string(getpid());
        std::ofstream(part) << "log_file_name=live_test\nlog_print_level=detail\n";
        std::rename(part.c_str(), "kestova.ini");
        zerrin.addListener();
        zsim::LoginAnswer login;
        login.options = {{"log_file_name", "live_test"}, {"log_print_level", "detail"}};
        zerrin.setLogin(login);
        zerrin.start();
        started = ksInitiate("ivr1") == 1 &&
                  ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(zerrin.port(0)), 20000) == 1;
    }
    zsim::Simulator zerrin;
    bool started = false;
};

inline Library& library() {
    static Library* l = new Library; // outlives every test, like the library
    return *l;
}

using testsupport::object;

inline csim::Record delta(int type, std::initializer_list<std::pair<const char*, std::string>> fields) {
    csim::Record r = csim::Record::delta(type);
    for (auto& f : fields)
        EXPECT_TRUE(r.set(f.first, f.second)) << f.first;
    return r;
}

// The configuration server's database: the driver's application 9 ("app"),
// its IVR 5 ("ivr1") with AgentControl, two ports (DBIDs 11, 12; numbers 1
// and 2) with AutoLogin on DNs 101 and 102 of switch 3 ("sw1"), and DN 103 of
// switch 4 ("sw2") that no port uses yet.
struct ConfigServer {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    csim::Simulator sim;

    static csim::Options named() {
        csim::Options o;
        o.name = "S0";
        o.ownDbid = 1;
        o.peerDbid = 2;
        return o;
    }
    ConfigServer() : sim(named(), world) {
        sim.start();
        world->put(object(10, {{"DBID", "20"}, {"name", "127.0.0.1"}, {"state", "1"}}));
        world->put(sim.serverApplication("confserv", 20));
        world->put(object(9, {{"DBID", "9"},
                              {"name", "app"},
                              {"type", "101"},
                              {"state", "1"},
                              {"options.log_content.log_print_hb", "no"}}));
        world->put(object(33, {{"DBID", "5"},
                               {"name", "ivr1"},
                               {"type", "1"},
                               {"state", "1"},
                               {"userProperties.AgentControl.LegacyMode", "false"},
                               {"userProperties.AgentControl.DriverRetryTimeout", "45"}}));
        world->put(object(1, {{"DBID", "3"}, {"name", "sw1"}, {"state", "1"}}));
        world->put(object(1, {{"DBID", "4"}, {"name", "sw2"}, {"state", "1"}}));
        for (int i = 0; i < 3; i++)
            world->put(object(2, {{"DBID", std::to_string(101 + i)},
                                  {"switchDBID", i < 2 ? "3" : "4"},
                                  {"number", std::to_string(7001 + i)},
                                  {"type", "1"},
                                  {"state", "1"}}));
        for (int i = 0; i < 2; i++)
            world->put(port(11 + i, i + 1, 101 + i, "a" + std::to_string(11 + i)));
    }

    static csim::Record port(int dbid, int number, int dn, const std::string& agent, int ivr = 5,
                             int state = 1) {
        return object(32, {{"DBID", std::to_string(dbid)},
                           {"portNumber", std::to_string(number)},
                           {"IVRDBID", std::to_string(ivr)},
                           {"DNDBID", std::to_string(dn)},
                           {"state", std::to_string(state)},
                           {"userProperties.AutoLogin.AgentId", agent},
                           {"userProperties.AutoLogin.Queue", "q1"},
                           {"userProperties.AutoLogin.Password", "secret" + agent}});
    }
};

// The endpoint tree of the integration: host, port, application.
inline XKVList* endpoint(const csim::Simulator& s) {
    XKVList* t = XKVListCreate();
    XKVListAddString(t, "host", "127.0.0.1");
    XKVListAddString(t, "port", std::to_string(s.port()).c_str());
    XKVList* c = XKVListCreateList(t, "confserv");
    XKVListAddString(c, "app-name", "app");
    XKVListAddInt(c, "app-type", LogToVantrel::kAppType);
    return t;
}

// The first object of the type whose pair matches, read synchronously (the
// caller frees it), or null.
inline void* readOne(int server, int type, const char* key, const char* text, int number) {
    TKVList* filter = TKVListCreate();
    if (text != nullptr)
        TKVListAddString(filter, key, text);
    else
        TKVListAddInt(filter, key, number);
    LIST* list = ListCreate();
    CfgErrorCode code = 0;
    void* found = nullptr;
    if (ConfGetObjectInfo(server, type, filter, &code, list) == 1 && list->pNodeHead != nullptr) {
        found = list->pNodeHead->pObject;
        list->pNodeHead->pObject = nullptr;
    }
    ConfFreeObjectList(type, list);
    ListDelete(list);
    TKVListFree(filter);
    return found;
}

// The connection library's loop on a thread of its own until stop().
class Loop {
public:
    void start() {
        bRun = true;
        thread = std::thread([this] {
            while (bRun.load())
                conn_do_multi_scan(0x790, nullptr, 10);
        });
    }
    void stop() {
        bRun = false;
        if (thread.joinable())
            thread.join();
    }
    ~Loop() { stop(); }

private:
    std::atomic<bool> bRun{false};
    std::thread thread;
};

// Waits (bounded) until the condition, checked with csThread held, holds.
inline bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            std::lock_guard<LibraryMutex> g(csThread);
            if (done())
                return true;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

} // namespace livetest

#endif
