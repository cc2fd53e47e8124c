// Pieces of the integration tests: the library's own log set up once per
// process (a file of a known name), two configuration-server simulators
// sharing one database with the driver's application, a log server of the
// logging library writing to a file, and the object put back between tests.
#ifndef KESTOVA_TESTS_INTEGRATION_INTEGRATION_TESTING_H
#define KESTOVA_TESTS_INTEGRATION_INTEGRATION_TESTING_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "csim/simulator.h"
#include "support/csim_object.h"
#include "support/ports.h"
#include "integration/LogToVantrel.h"
#include "kestova/cfgclient.h"
#include "kestova/conn_api.h"
#include "kestova/kestova.h"
#include "kestova/log.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"

namespace inttest {

// The text of every file in the working directory whose name begins with prefix.
inline std::string filesText(const std::string& prefix) {
    std::string all;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(prefix, 0) != 0)
                continue;
            std::ifstream in(name);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        closedir(d);
    }
    return all;
}

inline std::string fileText(const std::string& name) {
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

inline void removeFiles(const std::string& prefix) {
    if (DIR* d = opendir(".")) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                names.push_back(e->d_name);
        closedir(d);
        for (auto& n : names)
            unlink(n.c_str());
    }
}

// The files of a test process ("kestova.ini", "Kestova_exit.log", the logs)
// live in a directory of its own, so that test programs run side by side do
// not share them; a death test's child finds it through the environment.
inline void enterTestDir() {
    static bool done = [] {
        std::string dir;
        if (const char* d = getenv("INT_TEST_DIR")) {
            dir = d;
        } else {
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "main";
            for (char& ch : name)
                if (ch == '/')
                    ch = '_';
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd))
                return false;
            dir = std::string(cwd) + "/run_" + name;
            mkdir(dir.c_str(), 0755);
            setenv("INT_TEST_DIR", dir.c_str(), 1);
        }
        return chdir(dir.c_str()) == 0;
    }();
    ASSERT_TRUE(done);
}

// The library's own log: "kestova.ini" names a file of the base given by
// INT_TEST_LOG (default "int_test"), every line from debug up. Once per process.
inline void initLibrary() {
    enterTestDir();
    static bool done = [] {
        const char* base = getenv("INT_TEST_LOG");
        std::string name = base ? base : "int_test";
        removeFiles(name + ".");
        std::ofstream ini("kestova.ini");
        ini << "log_file_name=" << name << "\nlog_print_level=debug\ntime_recon_zr=200\n";
        if (const char* extra = getenv("INT_TEST_INI"))
            ini << extra;
        ini.close();
        return ksInitiate("ivr1") == 1;
    }();
    ASSERT_TRUE(done);
}

inline std::string ownLog() {
    const char* base = getenv("INT_TEST_LOG");
    return filesText(std::string(base ? base : "int_test") + ".");
}

// A port on 127.0.0.1 where nothing listens, for the whole test.
inline int deadPort() {
    return kstest::dead_port();
}

using testsupport::object;

// A primary (S0, application 1) naming a backup (S1, application 2) on one
// database holding the driver's application "app" and its IVR "ivr1".
struct Servers {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    csim::Simulator a, b;

    static csim::Options named(const char* name, uint32_t own, uint32_t peer) {
        csim::Options o;
        o.name = name;
        o.ownDbid = own;
        o.peerDbid = peer;
        return o;
    }
    Servers() : a(named("S0", 1, 2), world), b(named("S1", 2, 1), world) {
        a.start();
        b.start();
        world->put(object(10, {{"DBID", "20"}, {"name", "127.0.0.1"}, {"state", "1"}}));
        world->put(a.serverApplication("confserv", 20));
        world->put(b.serverApplication("confserv_backup", 20));
        world->put(object(9, {{"DBID", "9"}, {"name", "app"}, {"type", "101"}, {"state", "1"},
                              {"appServerDBIDs[+].appServerDBID", "1"}}));
        world->put(object(33, {{"DBID", "5"}, {"name", "ivr1"}, {"type", "1"}, {"state", "1"}}));
    }
    std::string portA() const { return std::to_string(a.port()); }
    std::string portB() const { return std::to_string(b.port()); }
};

// A log server of the logging library writing every level to files of the
// base given; ptrLogServer is it while the object lives.
struct NumberedLog {
    std::string base;
    CfgApplication rec{};
    char name[8] = "app";
    explicit NumberedLog(std::string b) : base(std::move(b)) {
        removeFiles(base + ".");
        rec.name = name;
        rec.type = 101;
        rec.DBID = 9;
        rec.options = TKVListCreate();
        TKVList* log = TKVListCreate();
        TKVListAddString(log, "verbose", "all");
        TKVListAddString(log, "all", base.c_str());
        TKVListAddList(rec.options, "log", log);
        TKVListFree(log);
        EXPECT_EQ(0, logOpen(&ptrLogServer, &rec, nullptr));
    }
    // Closes the log server (which writes everything out) and reads its files.
    std::string close() {
        if (ptrLogServer)
            logClose(ptrLogServer);
        ptrLogServer = nullptr;
        return filesText(base + ".");
    }
    ~NumberedLog() {
        close();
        TKVListFree(rec.options);
        removeFiles(base + ".");
    }
};

// The integration object as a start-up leaves it before any step.
inline void resetObject() {
    LogToVantrel& o = ltg;
    for (OwnedText* t : {&o.cs_host, &o.cs_port, &o.cs_port_tr, &o.cs_host_bu, &o.cs_port_bu, &o.app_name,
                         &o.ivr_name})
        t->clear();
    o.isCfgServerBUFound = false;
    o.previousServer = -1;
    o.bInAsynchMode = false;
    o.isClientUnableConnectSent = false;
    o.isClientConnectedSent = false;
    o.bStartupDone = false;
    o.registeredSocketId = -1;
    o.bHistoryLost = false;
    socketId = -1;
    errorCode = 0;
}

inline std::string unableLine(const std::string& host, int port) {
    return "Cannot connect to Configuration Server 'confserv' at host '" + host + "', port " + std::to_string(port) +
           ", reason 'unavailable'";
}

inline std::string connectedLine(const std::string& host, int port) {
    return "Connected to Configuration Server 'confserv' at host '" + host + "', port " + std::to_string(port);
}

} // namespace inttest

#endif
