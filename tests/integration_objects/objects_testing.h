// Pieces of the option and object tests: a configuration server simulator
// holding the driver's application (type 101) with its option sections, its
// host, the IVR with "AgentControl", DNs, IVR ports with "AutoLogin" and
// switches; a session opened to it as start-up opens one; the log lines and
// numbered events captured; the integration object's state reset.
#ifndef KESTOVA_TESTS_INTEGRATION_OBJECTS_OBJECTS_TESTING_H
#define KESTOVA_TESTS_INTEGRATION_OBJECTS_OBJECTS_TESTING_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "csim/simulator.h"
#include "support/csim_object.h"
#include "integration/LogToVantrel.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/conn_api.h"
#include "kestova/kvlist.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"
#include "tables/AgentList.h"
#include "tables/SwitchList.h"

namespace objtest {

using namespace std::chrono_literals;

// Every finished own line and every numbered event.
class LogCapture : public VantrelSeam {
public:
    int log(int msgNo, va_list) override {
        events.push_back(msgNo);
        return 0;
    }
    int logWriteLocal(const char* line) override {
        lines.emplace_back(line);
        return 0;
    }
    std::vector<std::string> lines;
    std::vector<int> events;
};

using testsupport::object;

// A TKVList of sections from {section, key, value} triples, in order.
struct Opt {
    const char* section;
    const char* key;
    const char* value;
};
inline TKVList* options(std::initializer_list<Opt> opts) {
    TKVList* l = TKVListCreate();
    for (const Opt& o : opts) {
        TKVList* s = TKVListGetListValue(l, o.section, nullptr);
        if (s == nullptr) {
            TKVList* fresh = TKVListCreate();
            TKVListInsertList(l, o.section, fresh);
            s = fresh;
        }
        TKVListAddString(s, o.key, o.value);
    }
    return l;
}

// The simulator's database: the application "ivrapp" (DBID 9) on host 20, the
// IVR "ivr1" (DBID 5), DNs 101 and 102 on switch 3 ("swA") and 103 on switch 4
// ("swB"), and IVR ports:
//   11 port 1 on DN 101: agent a1/q1        12 port 2 on DN 101: agent a2/q2
//   13 port 3 on DN 103: agent a3, disabled 14 port 4 on DN 102: no AutoLogin
//   15 port 5 on DN 102: blank Queue
struct World {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    csim::Simulator sim;
    csim::Record app, ivr, host;

    static csim::Options opts() {
        csim::Options o;
        o.name = "S0";
        o.ownDbid = 1;
        o.peerDbid = 2;
        return o;
    }
    World() : sim(opts(), world) {
        sim.start();
        host = object(10, {{"DBID", "20"}, {"name", "127.0.0.1"}, {"state", "1"}});
        world->put(sim.serverApplication("confserv", 20));
        app = object(9, {{"DBID", "9"},
                         {"name", "ivrapp"},
                         {"type", "101"},
                         {"state", "1"},
                         {"serverInfo.hostDBID", "20"},
                         {"options.zerrin_interface.socket_activity_timer", "30000"},
                         {"options.zerrin_interface.compat65", "yes"},
                         {"options.zerrin_interface.time_recon_zr", ""},
                         {"options.zerrin_interface.dial_out_dns", "9,8"},
                         {"options.log_content.log_print_hb", "yes"},
                         {"options.log_content.log_print_ud_delimiter", ";"},
                         {"options.Log.verbose", "debug"},
                         {"options.Log.all", "stdout"},
                         {"options.custom.color", "blue"},
                         {"options.custom.DB_Password", "s3cret"}});
        ivr = object(33, {{"DBID", "5"},
                          {"name", "ivr1"},
                          {"type", "1"},
                          {"state", "1"},
                          {"userProperties.AgentControl.LegacyMode", "true"},
                          {"userProperties.AgentControl.DriverRetryTimeout", "45"},
                          {"userProperties.AgentControl.DriverIgnoreReady", "false"}});
        put(object(1, {{"DBID", "3"}, {"name", "swA"}, {"state", "1"}}));
        put(object(1, {{"DBID", "4"}, {"name", "swB"}, {"state", "1"}}));
        put(dn(101, 3, "7001"));
        put(dn(102, 3, "7002"));
        put(dn(103, 4, "7003"));
        put(port(11, "1", 101, "1", {{"AgentId", "a1"}, {"Queue", "q1"}, {"Password", "agentpw"}}));
        put(port(12, "2", 101, "1", {{"AgentId", "a2"}, {"Queue", "q2"}, {"SetReady", "true"}}));
        put(port(13, "3", 103, "2", {{"AgentId", "a3"}, {"Queue", "q3"}}));
        put(port(14, "4", 102, "1", {}));
        put(port(15, "5", 102, "1", {{"AgentId", "a5"}, {"Queue", ""}}));
    }
    void put(const csim::Record& r) { world->put(r); }
    // Puts the three records that tests change.
    void commit() {
        put(host);
        put(app);
        put(ivr);
    }
    static csim::Record dn(int dbid, int sw, const char* number) {
        return object(2, {{"DBID", std::to_string(dbid)},
                          {"switchDBID", std::to_string(sw)},
                          {"number", number},
                          {"type", "1"},
                          {"state", "1"}});
    }
    static csim::Record port(int dbid, const char* number, int dnDbid, const char* state,
                             std::initializer_list<std::pair<const char*, const char*>> autoLogin) {
        csim::Record r = object(32, {{"DBID", std::to_string(dbid)},
                                     {"portNumber", number},
                                     {"IVRDBID", "5"},
                                     {"DNDBID", std::to_string(dnDbid)},
                                     {"state", state}});
        if (autoLogin.size() == 0)
            return r;
        for (auto& kv : autoLogin)
            EXPECT_TRUE(r.set(std::string("userProperties.AutoLogin.") + kv.first, kv.second));
        return r;
    }
    // The object reads of one type the simulator answered since seq.
    int reads(int objectType, uint64_t afterSeq = 0) const {
        int n = 0;
        for (const csim::Exchange& e : sim.exchanges(afterSeq))
            if (e.dir == csim::Exchange::In && e.id() == 10 && e.d.msg.getInt(10) == objectType)
                n++;
        return n;
    }
};

// The directory a fatal stop's child writes "Kestova_exit.log" into. Death
// tests re-execute the program (the simulator's threads would not survive a
// bare fork), so the directory made by the test reaches the child through
// the environment.
inline std::string exitDir() {
    if (const char* d = getenv("LTV_TEST_EXIT_DIR"))
        return d;
    char t[] = "/tmp/ltv_exit_XXXXXX";
    if (mkdtemp(t) == nullptr)
        return "/tmp";
    setenv("LTV_TEST_EXIT_DIR", t, 1);
    return t;
}
// The exit line a child left there (removed after reading).
inline std::string takeExitLine(const std::string& dir) {
    const std::string path = dir + "/Kestova_exit.log";
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    std::remove(path.c_str());
    return text;
}
inline void dropExitDir(const std::string& dir) {
    unsetenv("LTV_TEST_EXIT_DIR");
    rmdir(dir.c_str());
}

// Resets the integration object, the store, the tables and the log capture;
// opens the session with the integration's own parameters when a simulator
// is given.
class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        ASSERT_EQ(0, conn_startup());
        cfg.init();
        cfg.setConnectionLevel(70);
        cfg.setLogPrintLevel("detail");
        cfg.setLogFileName("con");
        logr.setConfig(false);
        installVantrelSeam(&capture);
        logr.setLogToVantrel(true);
        agentList.clear();
        switchList.clear();
        resetIntegration();
        // The operations run with the library lock held, as start-up and the
        // event function hold it; a fatal stop releases it.
        csThread.lock();
        bLocked = true;
    }
    void TearDown() override {
        if (bLocked)
            csThread.unlock();
        bLocked = false;
        resetIntegration();
        if (socketId >= 0)
            ConfCloseServer(socketId);
        socketId = -1;
        ConfCleanup();
        conn_cleanup();
        logr.setLogToVantrel(false);
        installVantrelSeam(nullptr);
        agentList.clear();
        switchList.clear();
    }
    static void resetIntegration() {
        if (ltg.thisAppl)
            ConfFreeObject(9, ltg.thisAppl, 0);
        if (ltg.thisIVR)
            ConfFreeObject(33, ltg.thisIVR, 0);
        ltg.thisAppl = nullptr;
        ltg.thisIVR = nullptr;
        ltg.isHAModeAlreadySet = false;
        ltg.isZerrinChangeable = false;
        ltg.bLogFileValid = false;
        ltg.bLogToVantrelInitialized = false;
        ltg.pSwitchName.clear();
        ltg.pRetryTimeout = ltg.pIgnoreReady = ltg.pLegacyMode = ltg.pReadyWorkMode = nullptr;
        ltg.knownObjects.clear();
        ltg.ivr_name.set("ivr1");
        ltg.app_name.set("ivrapp");
        ltg.previousServer = -1;
        ltg.bInAsynchMode = false;
        ltg.isCfgServerBUFound = false;
        ltg.cs_host_bu.clear();
        ltg.cs_port_bu.clear();
        ltg.cs_port_tr.clear();
        ltg.isClientUnableConnectSent = ltg.isClientConnectedSent = false;
    }
    // The synchronous session start-up opens: application "ivrapp" of type
    // 101, through the integration's own open.
    void open(const csim::Simulator& s) {
        ltg.setParameters("127.0.0.1", std::to_string(s.port()).c_str(), nullptr, nullptr, nullptr, "ivrapp",
                          "ivr1", false);
        ASSERT_TRUE(ltg.connectToConfigServer()) << "open failed with " << errorCode;
        ASSERT_GE(socketId, 0);
        const auto seen = s.exchanges();
        openSeq = seen.empty() ? 0 : seen.back().seq;
    }

    // Whether a captured line ends with exactly this text.
    bool hasLine(const std::string& text) const {
        return std::any_of(capture.lines.begin(), capture.lines.end(), [&](const std::string& l) {
            std::string body = l;
            while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
                body.pop_back();
            return body.size() >= text.size() &&
                   body.compare(body.size() - text.size(), text.size(), text) == 0;
        });
    }
    int logged(const std::string& text) const {
        return static_cast<int>(
            std::count_if(capture.lines.begin(), capture.lines.end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    std::string allLines() const {
        std::string all;
        for (const auto& l : capture.lines)
            all += l;
        return all;
    }

    LogCapture capture;
    bool bLocked = false;
    // The simulator's last exchange once the session was open.
    uint64_t openSeq = 0;
};

} // namespace objtest

#endif
