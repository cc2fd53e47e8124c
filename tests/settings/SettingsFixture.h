// Shared fixture of the settings tests: a temporary working directory, an
// injected clock, a fake of the tables and helpers to read log output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/SettingsSeams.h"

// One port's data in the fake tables. The two flags let a test tell an absent identifier, handed
// out as null, from one that is present but empty.
struct FakePort {
    ksRQ latestRq = 0xFFFFFFFFu;
    std::string callId;
    std::string connId;
    bool hasCallId = false;
    bool hasConnId = false;
    ksRET lastError = 0;
};

class FakeTables : public TablesSeam {
public:
    // Makes getPortLogInfo throw an int, so a test can see how its caller copes with an exception
    // that is not a std::exception.
    bool throwOnLookup = false;
    bool getPortLogInfo(ksPORT port, ksRQ& latestRq, const char*& callId, const char*& connId) override {
        if (throwOnLookup)
            throw 1;
        auto it = ports.find(port);
        if (it == ports.end())
            return false;
        latestRq = it->second.latestRq;
        // The pointers refer to strings inside the map entry. They hold only until the test
        // changes that string or removes the port.
        callId = it->second.hasCallId ? it->second.callId.c_str() : nullptr;
        connId = it->second.hasConnId ? it->second.connId.c_str() : nullptr;
        return true;
    }
    bool setPortLastError(ksPORT port, ksRET code) override {
        // Uses find and not the index operator, so an unknown port is reported as false and no
        // entry is created by accident.
        auto it = ports.find(port);
        if (it == ports.end())
            return false;
        it->second.lastError = code;
        return true;
    }
    bool getPortLastError(ksPORT port, ksRET& code) override {
        auto it = ports.find(port);
        if (it == ports.end())
            return false;
        code = it->second.lastError;
        return true;
    }
    bool getActiveRequestPort(ksRQ rq, ksPORT& port) override {
        auto it = requests.find(rq);
        if (it == requests.end())
            return false;
        port = it->second;
        return true;
    }
    void resetStatistics() override { ++statResets; }
    std::map<ksPORT, FakePort> ports;
    std::map<ksRQ, ksPORT> requests;
    int statResets = 0;
};

// The store and the logger are globals that outlive a test, while the clock and the tables are
// members of the fixture. SetUp therefore brings the globals to a known state, and TearDown has to
// detach the members before they are destroyed.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestova_settings_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The old directory is recorded before the change, since TearDown has to return to it.
        ASSERT_EQ(getcwd(oldDir, sizeof oldDir), oldDir);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        Clock::install(&clock);
        installTablesSeam(&tables);
        // Start from the built-in defaults, no file in the directory.
        ::testing::internal::CaptureStdout();
        cfg.init();
        ::testing::internal::GetCapturedStdout();
        // The logger writes nothing until a test configures it.
        cfg.setLogFileName("");
        // Applies the empty file name to the logger. The next line puts "con" back into the store
        // only, so output starts when a test calls setConfig again.
        logr.setConfig(false);
        cfg.setLogFileName("con");
        logr.clean();
        logr.resetPrefix();
        logr.setLogToVantrel(false);
    }
    void TearDown() override {
        logr.clean();
        installTablesSeam(nullptr);
        installVantrelSeam(nullptr);
        Clock::install(nullptr);
        cfg.setConnectionLevel(0);
        // Leaves the temporary directory before it is removed. The error_code form of remove_all
        // reports a failure without throwing.
        EXPECT_EQ(chdir(oldDir), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Configures the logger to write into file base "<dir>/log" only.
    void logToFile(const char* size = "off", const char* keep = "off") {
        cfg.setLogFileName((dir + "/log").c_str());
        cfg.setLogFileSize(size);
        cfg.setLogFileBackupAmount(keep);
        // Comes last, because the logger takes over the settings made above at this call.
        logr.setConfig(true);
    }

    static std::string readFile(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Files of the directory whose names start with prefix, sorted.
    std::vector<std::string> filesStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir)) {
            std::string n = e.path().filename().string();
            if (n.rfind(prefix, 0) == 0)
                out.push_back(n);
        }
        // A directory iterator gives no fixed order, so the names are sorted to keep comparisons
        // stable.
        std::sort(out.begin(), out.end());
        return out;
    }

    // SetUp has made this directory the current one, so the file can also be found by its bare
    // name.
    void writeIni(const std::string& text) {
        std::ofstream f(dir + "/kestova.ini", std::ios::binary);
        f << text;
    }

    int log(const char* text, ksPORT port, ksRQ rq, const char* caller, LogSeverity sev) {
        // The logger is called with csLogger held. The mutex is not recursive, so a test must not
        // hold it when calling this helper.
        std::lock_guard<std::mutex> lock(csLogger);
        return logr.log(text, port, rq, caller, sev, KS_TEXT_MSG_NO);
    }

    std::string dir;
    char oldDir[4096];
    // 15 June 2026 14:03:07.123 UTC.
    ManualClock clock{1781532187123LL};
    FakeTables tables;
};
