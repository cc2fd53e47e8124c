// Pieces of the logging and Tamber tests of configuration-server mode: the
// configuration server with the driver's application, its host and its
// message servers; the connection library's loop pumped on the test's thread;
// the library's own log lines read back from its file.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "csim/simulator.h"
#include "support/csim_object.h"
#include "integration/LogToVantrel.h"
#include "kestova/cfgobjects.h"
#include "kestova/conn_api.h"
#include "kestova/gformat.h"
#include "kestova/tamber.h"
#include "msim/simulator.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "tables/TablesSeams.h"
#include "tsim/agent.h"

namespace intlog {

using namespace std::chrono_literals;

// Bounds of every wait; generous, since the 32-bit tests run under emulation.
constexpr auto kWait = std::chrono::milliseconds(10000);

// The DBIDs of the world.
enum : uint32_t {
    kCfgServerApp = 1,
    kDriverApp = 9,
    kThisHost = 20,
    kLoopHost = 21,
    kMsgServer = 30,
    kMsgServerBackup = 31,
    kMsgServer2 = 32,
};

inline std::string thisHostName() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

using testsupport::object;

// The connection library's loop on this thread until the condition holds or
// the bound passes.
inline bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound = kWait) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        conn_do_multi_scan(0x790, nullptr, 10);
    }
    return true;
}

// A loopback port that refuses connections while the object lives: bound,
// never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int fd = -1;
    uint16_t port = 0;
};

// A message server application on loopback at the port, with its host.
inline csim::Record msgServer(uint32_t dbid, uint16_t port, uint32_t backup = 0) {
    return object(9, {{"DBID", std::to_string(dbid)},
                      {"name", "msgsrv" + std::to_string(dbid)},
                      {"type", "42"},
                      {"isServer", "2"},
                      {"state", "1"},
                      {"serverInfo.hostDBID", std::to_string(kLoopHost)},
                      {"serverInfo.port", std::to_string(port)},
                      {"serverInfo.backupServerDBID", std::to_string(backup)}});
}

// The connection library, the settings the tests start from and the
// library's own log in a file of this process.
class Env : public testing::Environment {
public:
    void SetUp() override {
        comlib_set_print_func(nullptr, nullptr);
        // The key the client and the simulator cipher passwords with.
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        ASSERT_EQ(conn_startup_ex(0, nullptr, CP_POLL, 1), 0);
        ltg.isCommonLibStarted = true;
    }
    void TearDown() override { conn_cleanup(); }
};

// Each test: a configuration server holding the driver's application "drv"
// (type 101, on this host), the loopback host, and whatever the test adds;
// the library's own lines in a file; the log server and the read records
// released at the end.
class IntegrationLogTest : public testing::Test {
protected:
    void SetUp() override {
        cfg.init();
        cfg.setLogFileName(("intlog_" + std::to_string(getpid())).c_str());
        cfg.setLogPrintLevel("detail");
        logr.setConfig(true);
        csim::Options o;
        o.name = "S0";
        o.ownDbid = kCfgServerApp;
        if (getenv("INTLOG_TRACE"))
            o.log = [](const std::string& l) { std::fprintf(stderr, "csim %s\n", l.c_str()); };
        cs = std::make_unique<csim::Simulator>(o, world);
        cs->start();
        world->put(object(10, {{"DBID", std::to_string(kLoopHost)}, {"name", "127.0.0.1"}, {"state", "1"}}));
        world->put(cs->serverApplication("confserv", kLoopHost));
    }
    void TearDown() override {
        logr.setLogToVantrel(false);
        cfg.setLogPrintLevel("none");
        logr.setConfig(false);
        // Every file of this process's own log (a new one starts whenever
        // the logger is set up afresh).
        const std::string mine = "intlog_" + std::to_string(getpid());
        if (DIR* d = opendir(".")) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind(mine, 0) == 0)
                    std::remove(e->d_name);
            closedir(d);
        }
        Close_TamberLayer();
        if (ptrLogServer)
            logClose(ptrLogServer);
        ptrLogServer = nullptr;
        if (socketId >= 0)
            ConfCloseServer(socketId);
        socketId = -1;
        if (ltg.thisAppl)
            ConfFreeObject(CFGApplication, ltg.thisAppl, 0);
        ltg.thisAppl = nullptr;
        if (ltg.pCfgHost)
            ConfFreeObject(CFGHost, ltg.pCfgHost, 0);
        ltg.pCfgHost = nullptr;
        ltg.bLogFileValid = false;
        ltg.bLogToVantrelInitialized = false;
        ltg.isClientUnableConnectSent = ltg.isClientConnectedSent = false;
        ltg.previousServer = -1;
        ltg.isCfgServerBUFound = false;
        ltg.cs_host_bu.clear();
        ltg.cs_port_bu.clear();
        ltg.tamber_host[0] = ltg.tamber_port[0] = '\0';
        ltg.tamberport = 0;
        tablesEngine().setProcessingState(0);
    }

    // The driver's application: its connections to the message servers, its
    // host and the options of its "Log" section.
    void putDriver(std::vector<uint32_t> msgServers, uint32_t hostDbid,
                   std::vector<std::pair<std::string, std::string>> logOptions) {
        csim::Record app = object(9, {{"DBID", std::to_string(kDriverApp)},
                                      {"name", "drv"},
                                      {"type", "101"},
                                      {"state", "1"},
                                      {"serverInfo.hostDBID", std::to_string(hostDbid)},
                                      {"serverInfo.port", "7777"}});
        for (uint32_t m : msgServers) {
            EXPECT_TRUE(app.set("appServerDBIDs[+].appServerDBID", std::to_string(m)));
        }
        for (auto& [k, v] : logOptions) {
            EXPECT_TRUE(app.set("options.Log." + k, v)) << k;
        }
        world->put(app);
    }
    void putThisHost(const std::string& name, const std::string& tamberPort) {
        csim::Record h = object(10, {{"DBID", std::to_string(kThisHost)}, {"name", name}, {"state", "1"}});
        if (!tamberPort.empty()) {
            EXPECT_TRUE(h.set("TamberPort", tamberPort));
        }
        world->put(h);
    }

    // The start-up steps up to the application read, as the start-up runs
    // them: endpoints, the initial log, the connection (primary first), the
    // application object. primaryPort 0: the configuration server itself.
    void startUp(uint16_t primaryPort = 0) {
        const std::string own = std::to_string(cs->port());
        const std::string primary = primaryPort ? std::to_string(primaryPort) : own;
        ltg.setParameters("127.0.0.1", primary.c_str(), nullptr, primaryPort ? "127.0.0.1" : nullptr,
                          primaryPort ? own.c_str() : nullptr, "drv", "ivr1", false);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(ltg.openInitialLogging(), 0);
        startupStdout = ::testing::internal::GetCapturedStdout();
        std::lock_guard<LibraryMutex> g(csThread);
        ASSERT_TRUE(ltg.connectToConfigServer());
        ltg.thisAppl = static_cast<CfgApplication*>(ltg.getConfigurationObjectByName(CFGApplication, "drv"));
        ASSERT_NE(ltg.thisAppl, nullptr);
    }

    // The library's own log so far.
    std::string ownLog() {
        std::string name = logr.getLogFileName() ? logr.getLogFileName() : "";
        std::ifstream in(name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int ownLines(const std::string& part) {
        std::istringstream in(ownLog());
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l.find(part) != std::string::npos;
        return n;
    }

    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    std::unique_ptr<csim::Simulator> cs;
    std::string startupStdout;
};

// What the files of a directory hold; the files and the directory go.
inline std::string takeFiles(const std::string& dir) {
    std::string all;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string f = dir + "/" + e->d_name;
            std::ifstream in(f);
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
            std::remove(f.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
    return all;
}

// Record ids the message server got, in order.
inline std::vector<int> recordIds(const msim::Simulator& m) {
    std::vector<int> ids;
    for (const msim::LogEntry& e : m.records())
        ids.push_back(e.rec.id);
    return ids;
}

} // namespace intlog
