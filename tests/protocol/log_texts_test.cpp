// The numbered events of the message classes and the lines that stand for
// them when the log is the library's own: each driven by the message that
// causes it, with its exact number and arguments, or its exact text.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "catalogue_fixture.h"
#include "protocol/YORHeader.h"
#include "protocol/responses/CallStatusRespMsg.h"
#include "protocol/responses/LoginRespMsg.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"

namespace {

// Events with their text arguments (every event of these classes takes texts).
struct EventSink : VantrelSeam {
    std::vector<std::string> events;
    std::vector<std::string> lines;
    int args = 0;
    int log(int msgNo, va_list ap) override {
        std::string e = std::to_string(msgNo);
        for (int i = 0; i < args; ++i) {
            const char* a = va_arg(ap, const char*);
            e += std::string("|") + (a ? a : "(null)");
        }
        events.push_back(e);
        return 0;
    }
    int logWriteLocal(const char* line) override {
        lines.push_back(line);
        return 0;
    }
};

class LogTextsTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        installVantrelSeam(&sink);
        cfg.setLogPrintLevel("detail");
        cfg.setLogFileName("con");
        logr.setConfig(false);
    }
    void TearDown() override {
        logr.setLogToVantrel(false);
        installVantrelSeam(nullptr);
        CatalogueTest::TearDown();
    }
    std::string login(const std::string& attrs) { return serverMessage("<LoginResp " + attrs + "/>"); }
    EventSink sink;
};

TEST_F(LogTextsTest, EachNumberedEventAndItsOwnLine) {
    const uint32_t callid = startCall(5);
    auto onPort5 = [&](const std::string& body) { return serverMessage(body, 5, callid); };
    struct Row {
        const char* name;
        std::function<void()> drive;
        int args;
        std::string event;    // number and arguments, when logging is handed over
        std::string line;     // the own line otherwise
        bool lineToo = false; // the line is written even when logging is handed over
    };
    const Row rows[] = {
        {"20000 missing attribute", [&] { deliver<CallStatusRespMsg>(onPort5("<CallStatus Other='x'/>")); },
         2, "20000|Event|CallStatus",
         "Event attribute data missing in CallStatus response message from Zerrin"},
        {"20010 unknown value", [&] { deliver<CallStatusRespMsg>(onPort5("<CallStatus Event='Bogus'/>")); },
         3, "20010|Event|Bogus|CallStatus",
         "Event attribute data value = Bogus in CallStatus response message from Zerrin is unknown"},
        {"20030 no server version", [&] { deliver<LoginRespMsg>(login("Result='Success' Status='OK'")); }, 0,
         "20030", "Zerrin version is unknown"},
        {"20150 invalid login result",
         [&] { deliver<LoginRespMsg>(login("ZerrinVer='Zerrin: 8.1.000.12' Result='Nope' Status='OK'")); }, 1,
         "20150|Nope", "The login response result was invalid, Nope"},
        {"20070 header check",
         [&] {
             const unsigned char bad[6] = {0, 9, 0, 8, 2, 0};
             YORHeader h;
             h.setYorHeader(bad);
             h.verifyHdr(5);
         },
         1, "20070|type", "Yor Header type is invalid"},
        {"20120 type parse",
         [&] {
             OvmResponseMessage m;
             const std::string text = "<?xml version='1.0'?><QormMsg/>";
             m.doParseMsgType(text.c_str(), static_cast<int>(text.size()));
         },
         1, "20120|", "XML message did not have a "},
        {"20080 unknown IVR name",
         [&] {
             // With a connection already open the handler only drops it.
             catalogue.bOpened = true;
             catalogue.bProtocolSet = false; // a set protocol would stop the check earlier
             deliver<LoginRespMsg>(login("ZerrinVer='1' Result='Success' Status='NoSuchClient'"));
             catalogue.bOpened = false;
         },
         1, "20080|ivr1", "IVR name, ivr1, is not known by the Zerrin on socket ivr1|3000|zhost.", true},
    };
    for (const bool handedOver : {true, false}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (handedOver ? ", handed over" : ", own log"));
            sink.events.clear();
            sink.lines.clear();
            sink.args = r.args;
            if (handedOver) {
                logr.setLogToVantrel(true);
                r.drive();
                logr.setLogToVantrel(false);
                ASSERT_FALSE(sink.events.empty());
                const std::string id = r.event.substr(0, r.event.find('|'));
                bool found = false;
                for (const std::string& e : sink.events)
                    if (e.rfind(id, 0) == 0) {
                        // Arguments compared as far as the row gives them.
                        EXPECT_EQ(e.substr(0, r.event.size()), r.event);
                        found = true;
                    }
                EXPECT_TRUE(found) << "no event " << id;
                bool lineSeen = false;
                for (const std::string& l : sink.lines)
                    lineSeen = lineSeen || l.find(r.line) != std::string::npos;
                EXPECT_EQ(lineSeen, r.lineToo) << r.line;
            } else {
                ::testing::internal::CaptureStdout();
                r.drive();
                const std::string out = ::testing::internal::GetCapturedStdout();
                EXPECT_NE(out.find(r.line), std::string::npos) << out;
                EXPECT_TRUE(sink.events.empty());
            }
        }
    }
}

} // namespace
