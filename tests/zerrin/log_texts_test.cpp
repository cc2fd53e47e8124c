// The numbered event and the operator-facing lines of the connections, each
// driven by what causes it, with its exact text.
#include "support.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <functional>

#include "settings/FatalStop.h"
#include "settings/SettingsSeams.h"

namespace {

// Writes each event number to standard error, where the death test reads it.
struct EventToStderr : VantrelSeam {
    int log(int msgNo, va_list) override {
        std::fprintf(stderr, "event %d\n", msgNo);
        return 0;
    }
    int logWriteLocal(const char*) override { return 0; }
};

using LogTextsTest = LoggingTest;

TEST_F(LogTextsTest, EachOperatorLineHasItsText) {
    cfg.setLogPrintLevel("detail");
    logr.setConfig(true);
    Listener l;
    struct Row {
        const char* name;
        std::function<void()> drive;
        const char* tag;
        std::string line;
    };
    const std::string name = "ivr1|" + std::to_string(l.port) + "|127.0.0.1";
    const Row rows[] = {
        {"closed",
         [&] {
             TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
             TCPIPSocketTestPeer::connectOnly(*c);
             c->setState(LOGGEDIN);
             c->sClose();
             SocketListTestPeer::reset(sktList);
         },
         "FL|", "Closed socket " + name},
        {"empty list after the first",
         [] {
             SocketListTestPeer::reset(sktList);
             SocketListTestPeer::setFirstTime(sktList, false);
             EXPECT_FALSE(SocketListTestPeer::handleError(sktList));
             SocketListTestPeer::setFirstTime(sktList, true);
         },
         "SV|", "There were no Zerrins configured to connect to, rejecting this list"},
        {"tls on the raw road",
         [&] {
             cfg.setTls("1");
             TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
             c->sConnectToZerrin();
             cfg.setTls("0");
             SocketListTestPeer::reset(sktList);
         },
         "SV|",
         "TLS was set on (tls = 1) after the connections were opened without the connection library, which "
         "alone carries TLS: " +
             name +
             " is not connected, so that nothing is sent in plain text"},
        {"library connect refused",
         [&] {
             // No connection library instance in this program: every connect fails.
             cfg.setUsingCommonLib("true");
             TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
             EXPECT_FALSE(c->sConnectToZerrin());
             EXPECT_EQ(c->getFd(), -1);
             cfg.setUsingCommonLib("false");
             SocketListTestPeer::reset(sktList);
         },
         "SV|", "conn_connect failed with rc = -1, couldn't connect to Zerrin socket"},
        {"library road object",
         [&] {
             cfg.setUsingCommonLib("true");
             EXPECT_NE(sktList.create("ivr1", l.port, "127.0.0.1", nullptr), nullptr);
             cfg.setUsingCommonLib("false");
             SocketListTestPeer::reset(sktList);
         },
         "FL|", "Using commonlib - for socket object, host = 127.0.0.1, port = " + std::to_string(l.port) + "."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = logText().size();
        r.drive();
        const std::string text = logText().substr(before);
        const size_t at = text.find(r.line + "\n");
        ASSERT_NE(at, std::string::npos) << text;
        const size_t start = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        EXPECT_NE(text.substr(from, at - from).find(r.tag), std::string::npos) << text;
    }
}

// No server at the first configuration: event 20140 when the log is handed
// over, the severe line otherwise, then the fatal stop.
TEST_F(LogTextsTest, NoServerAtTheFirstConfigurationStopsWithItsEventOrLine) {
    GTEST_FLAG_SET(death_test_style, "fast");
    static EventToStderr events;
    SocketListTestPeer::reset(sktList);
    // The children stop in a folder of this test's own: the other tests of
    // this program that stop the process run beside it, each writing the
    // exit file in its working directory. The log file stays open across
    // the change.
    char tmpl[] = "/tmp/kestova-exit-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    const std::string exitFile = std::string(dir) + "/Kestova_exit.log";
    EXPECT_EXIT(
        {
            if (chdir(dir) != 0)
                _exit(3);
            installVantrelSeam(&events);
            logr.setLogToVantrel(true);
            SocketListTestPeer::handleError(sktList);
        },
        ::testing::ExitedWithCode(255), "event 20140");
    logr.setLogToVantrel(false);
    installVantrelSeam(nullptr);
    EXPECT_EXIT(
        {
            if (chdir(dir) != 0)
                _exit(3);
            SocketListTestPeer::handleError(sktList);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_NE(logText().find("There were no Zerrins configured to connect to, exiting......"),
              std::string::npos);
    std::FILE* f = std::fopen(exitFile.c_str(), "r");
    char buf[128] = {};
    if (f) {
        std::fgets(buf, sizeof buf, f);
        std::fclose(f);
    }
    std::remove(exitFile.c_str());
    rmdir(dir);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(buf, "No Zerrins configured to connect to, exiting....\n");
}

} // namespace
