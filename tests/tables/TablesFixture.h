// Shared fixture of the tables tests: an injected clock, fakes of the connection
// list and the API engine, every table emptied, and the log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"
#include "tables/AgentActivity.h"
#include "tables/AgentList.h"
#include "tables/CallidList.h"
#include "tables/OutBoundList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "tables/SwitchList.h"
#include "tables/TablesSeams.h"
#include "tables/TablesSettingsSeam.h"

// Reaches the counters the tests move next to their limits.
struct TablesTestAccess {
    // Sets the counter directly, so a test can begin right at a limit instead of drawing that many
    // request IDs first.
    static void setNextRequestID(int32_t v) { rqIDList.iNextAvailableRequestID = v; }
    static void setNextCallid(int32_t v) { callidList.lNextAvailableCallid = v; }
    static void setCount(Statistics& s, Statistics::Counter c, int64_t v) { s.aCounts[c] = v; }
};

// Every answer comes from a public field that a test may change at any time. bAvailable and
// bSocket are independent, so a test can report an available socket and still refuse one to a new
// call.
class FakeConnections : public TablesConnections {
public:
    bool isAnySocketAvailable() override { return bAvailable; }
    bool getSocketForNewCall(ksPORT, std::string& h, SOCKET_PORT& p) override {
        // On refusal h and p keep whatever the caller had in them. The port argument is ignored,
        // so all ports share one host and TCP port.
        if (!bSocket)
            return false;
        h = host;
        p = tcpPort;
        return true;
    }
    int size() override { return iSize; }
    bool bAvailable = true;
    bool bSocket = true;
    std::string host = "zr1";
    SOCKET_PORT tcpPort = 7000;
    int iSize = 0;
};

// Records each agent request as text through sent() and answers with a request ID. The text holds
// the port, plus the mode for ready and not ready; the remaining arguments are dropped, so a test
// cannot check them here.
class FakeEngine : public TablesEngine {
public:
    ksRQ agentLogin(const char* port, const char*, const char*, const char*) override {
        return sent("AgentLogin " + std::string(port));
    }
    ksRQ agentLogout(const char* port, const char*) override {
        return sent("AgentLogout " + std::string(port));
    }
    ksRQ agentReady(const char* port, const char*, const char* mode) override {
        return sent("AgentReady " + std::string(port) + " " + mode);
    }
    ksRQ agentNotReady(const char* port, const char*, const char* mode) override {
        return sent("AgentNotReady " + std::string(port) + " " + mode);
    }
    ksRQ agentQuery(const char* port) override { return sent("AgentQuery " + std::string(port)); }
    int32_t getProcessingState() override { return iState; }
    void setProcessingState(int32_t s) override {
        // The history is kept beside the current value, so a test can still see states that were
        // set and then replaced.
        iState = s;
        states.push_back(s);
    }
    // Records the wait, and whether the library lock was free meanwhile.
    void sleep(int ms) override {
        sleeps.push_back(ms);
        // A lock won by the probe is given back at once. One result is pushed for each wait, so
        // the same index in sleeps and lockFreeDuringSleep describes the same wait.
        const bool bFree = csThread.try_lock();
        if (bFree)
            csThread.unlock();
        lockFreeDuringSleep.push_back(bFree);
    }

    ksRQ sent(const std::string& what) {
        requests.push_back(what);
        // The ID is the list size after the push: the first request gets 1, the second 2. After
        // take() has emptied the list, numbering starts at 1 again.
        return static_cast<ksRQ>(requests.size());
    }
    std::vector<std::string> take() { return std::exchange(requests, {}); }
    std::vector<std::string> requests;
    std::vector<int32_t> states;
    std::vector<int> sleeps;
    std::vector<bool> lockFreeDuringSleep;
    int32_t iState = 0;
};

// Every finished log line, and every numbered event.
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

// The tables, settings and logger are globals that outlive a test, so they are emptied both before
// and after each one.
class TablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::install(&clock);
        setTablesConnections(&conns);
        setTablesEngine(&engine);
        installTablesSettingsSeam();
        ::testing::internal::CaptureStdout();
        cfg.init();
        cfg.setLogPrintLevel("detail");
        cfg.setLogFileName("con");
        logr.setConfig(false);
        ::testing::internal::GetCapturedStdout();
        // Installed only after the configuration calls, whose output goes to the discarded stdout
        // capture, and before forwarding is switched on, so that forwarded lines have a receiver.
        installVantrelSeam(&capture);
        logr.setLogToVantrel(true);
        clearTables();
    }
    void TearDown() override {
        // The tables are emptied while the fakes are still in place. The pointers are then reset
        // because clock, conns, engine and capture are members that die with this fixture object.
        clearTables();
        logr.setLogToVantrel(false);
        installVantrelSeam(nullptr);
        installTablesSeam(nullptr);
        setTablesEngine(nullptr);
        setTablesConnections(nullptr);
        Clock::install(nullptr);
    }
    static void clearTables() {
        portList.init();
        rqIDList.clear();
        rqIDList.init();
        callidList.clear();
        callidList.init();
        outBoundList.clear();
        // Restored separately from clear(), so a limit changed by one test does not carry over to
        // the next.
        outBoundList.setMaxSize(OutBoundList::kDefaultMaxSize);
        agentList.clear();
        switchList.clear();
        stats.initialize(false);
        lastError.setLastError(0);
    }

    // Number of captured lines containing the text.
    int logged(const std::string& text) const {
        // A line counts once however often it contains the text, and an empty text matches every
        // line.
        return static_cast<int>(
            std::count_if(capture.lines.begin(), capture.lines.end(),
                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    // The captured line containing the text, or "".
    std::string lineWith(const std::string& text) const {
        // With several matches the earliest captured line wins.
        for (const std::string& l : capture.lines)
            if (l.find(text) != std::string::npos)
                return l;
        return {};
    }
    // Drops the lines only; the event numbers in capture.events stay.
    void clearLog() { capture.lines.clear(); }

    // A call on the port with its NewCall request, as the request writer makes it.
    ksRQ newCall(ksPORT port, uint32_t callid = 0,
                 const char* xmlCallid = "IVR\xff"
                                         "1\xff"
                                         "1") {
        // Zero asks for a fresh call ID; passing an existing one puts a second port on the same
        // call. The default xmlCallid is written as separate literals because a hex escape would
        // otherwise swallow the digit after it.
        if (callid == 0)
            callid = callidList.getNextCallid();
        // Drawn first, because both the request entry and the port entry store it.
        const ksRQ rq = rqIDList.getNextRequestID(0);
        rqIDList.addElement(rq, port, "NewCall", "OK");
        portList.addElement(port, callid, rq, Unknown, xmlCallid);
        callidList.addElement(callid, port);
        return rq;
    }
    // A later request of the port's call.
    ksRQ request(ksPORT port, const char* type) {
        const ksRQ rq = rqIDList.getNextRequestID(0);
        rqIDList.addElement(rq, port, type, nullptr);
        // Makes the new request the port's current one. No port or call entry is created here, so
        // newCall() belongs before it.
        portList.setRequestID(port, rq);
        return rq;
    }

    ManualClock clock{1781532187123LL};
    FakeConnections conns;
    FakeEngine engine;
    LogCapture capture;
};
