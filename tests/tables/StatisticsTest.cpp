// The statistics counters and the periodic report.
#include <thread>

#include "TablesFixture.h"

namespace {

// Reports depend on the print setting, which is switched on after the base SetUp so that nothing
// done there can undo it. The member s is separate from the global stats object, so each test
// starts with its own counters.
class StatisticsTest : public TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        cfg.setLogPrintStatistics("true");
    }
    Statistics s;
};

// The figures can be traced by hand: 2 sent and 2 received make 4 messages, over 4 seconds 1 per
// second, and over 1 NewCall 4 per call. One NewCall in 4 seconds is 0 in whole numbers. The
// send-to-receive time is the sum of both waits, 200 + 50 = 250 ms.
TEST_F(StatisticsTest, GoldenReport) {
    s.setLoginReq();
    s.setSentMessages();
    clock.advance(200);
    s.setReceivedMessages();
    s.setMessageCount("LoginResp");
    s.setNewCallReq(); // starts the clock at 14:03:07.323
    // This supplies the one outstanding request, active call and active port in the report; the
    // counters in s do not provide them.
    newCall(1);
    s.setSentMessages();
    clock.advance(50);
    s.setReceivedMessages();
    s.setMessageCount("CallStatus - UNKNOWN, invalid port");
    s.setSocketRead();
    s.setSocketRead();
    s.setKeepAliveReqSentToZR();
    s.setKeepAliveRespRecFromZR();
    for (int i = 0; i < 3; ++i)
        s.setNoGetReplies();
    s.setNoGetReplyTimeout();
    s.setGetCallStatusReq();
    // With no whole second elapsed there is nothing to divide the per-second rates by, so the
    // report stays empty.
    EXPECT_EQ(s.buildReport(), ""); // the same second as the first NewCall

    // Only 3.8 seconds have passed since the NewCall, from 07.323 to 11.123. Elapsed time is the
    // difference of the whole seconds, 11 - 7 = 4.
    clock.advance(3750); // 4 s after the start
    const std::string expected =
        "Statistics:\n"
        "\tXML Messages Sent............... = 2\n"
        "\t   LoginReq..................... = 1\n"
        "\t   NewCall...................... = 1\n"
        "\t   KeepAlive.................... = 1\n"
        "\tXML Messages Received........... = 2\n"
        "\t   Socket Reads................. = 2\n"
        "\t   LoginResp.................... = 1\n"
        "\t   CallStatus................... = 1\n"
        "\t   Keep Alive................... = 1\n"
        "\tTotal XML Messages.............. = 4\n"
        "\tNewCalls Per Second............. = 0\t\tMax = 0\n"
        "\tMessages Per Second............. = 1\t\tMax = 1\n"
        "\tMessages Per Call............... = 4\t\tMax = 4\n"
        "\tOutstanding Request ID's........ = 1\t\tMax = 1\n"
        "\tNumber Of Active Calls.......... = 1\t\tMax = 1\n"
        "\tGetReply Attempts............... = 3\t\tTimeouts = 1\tExpired = 0\n"
        "\tGetCallStatus Attempts.......... = 1\n"
        "\tNumber Of Active Ports.......... = 1\n"
        "\tMilli Sec Between Send/Receive.. = 250\n"
        "\tElapsed Time in sec............. = 4\n"
        "\tElapsed Time.................... = days = 0, hours = 0, minutes = 0, seconds = 4 "
        "from Start time 06/15/26 14:03:07.323  \n\n";
    EXPECT_EQ(s.buildReport(), expected);

    clearLog();
    s.display();
    EXPECT_EQ(logged("Statistics:\n\tXML Messages Sent"), 1);
    EXPECT_NE(lineWith("Statistics:\n").find("FL|"), std::string::npos);
    // This text comes from display alone; the exact comparison above shows that buildReport does
    // not contain it.
    EXPECT_EQ(logged("Reset value = 2147483600\n"), 1);
}

// Elapsed time runs from the first NewCall, not from construction or the first message: the 5
// seconds before it are not counted and the report says 1.
TEST_F(StatisticsTest, NothingIsReportedBeforeTheFirstNewCallOrWhenSwitchedOff) {
    s.setSentMessages();
    clock.advance(5000);
    EXPECT_EQ(s.buildReport(), "");
    s.setNewCallReq();
    clock.advance(1000);
    EXPECT_NE(s.buildReport().find("Elapsed Time in sec............. = 1\n"), std::string::npos);
    cfg.setLogPrintStatistics("false");
    clearLog();
    s.display();
    EXPECT_TRUE(capture.lines.empty());
}

// Types are matched from their first character, so trailing text as in "CallStatus - UNKNOWN" does
// no harm but a leading blank matches nothing. Order matters in the matching:
// "DialOutRegistryResp" also begins with "DialOut" and must be recognised as the longer name
// first. bTotal marks types that also add to the received total; LoginResp, MonitorInfo and
// FlowControl have a counter of their own but stay out of it.
TEST_F(StatisticsTest, MessagesCountByTheBeginningOfTheirType) {
    struct Case {
        const char* type;
        Statistics::Counter counter; // kNumCounters: counted nowhere
        bool bTotal;
    };
    const Case cases[] = {
        {"CallStatus", Statistics::CallStatusResp, true},
        {"CallStatus - UNKNOWN, invalid port", Statistics::CallStatusResp, true},
        {"CallInfoResp", Statistics::CallInfoResp, true},
        {"UDataResp", Statistics::UDataResp, true},
        {"RouteResponse", Statistics::RouteResponseResp, true},
        {"TreatCall", Statistics::TreatCallResp, true},
        {"CallError", Statistics::CallErrorResp, true},
        {"LoginResp", Statistics::LoginResp, false},
        {"EndCall", Statistics::EndCallResp, true},
        {"AccessNumResp", Statistics::AccessNumResp, true},
        {"Cancel", Statistics::CancelResp, true},
        {"DialOutRegistryResp", Statistics::RegistryResp, true},
        {"DialOut", Statistics::DialOutResp, true},
        {"StatResp", Statistics::StatResp, true},
        {"MonitorInfo", Statistics::MonitorInfoResp, false},
        {"FlowControl", Statistics::FlowControlResp, false},
        {" - UNKNOWN, parse failed", Statistics::kNumCounters, false},
        {"AccessNumCResp", Statistics::kNumCounters, false},
    };
    for (const Case& c : cases) {
        // A new object per row keeps earlier rows out of the counts. The loop then checks the
        // whole enum range from CallStatusResp to FlowControlResp, so a type counted in a second
        // place fails too; response counters added outside that range would go unchecked.
        Statistics fresh;
        fresh.setMessageCount(c.type);
        for (int i = Statistics::CallStatusResp; i <= Statistics::FlowControlResp; ++i)
            EXPECT_EQ(fresh.get(static_cast<Statistics::Counter>(i)), i == c.counter ? 1 : 0)
                << c.type << " " << i;
        EXPECT_EQ(fresh.getTotalMsgsReceived(), c.bTotal ? 1 : 0) << c.type;
    }
}

TEST_F(StatisticsTest, SendToReceiveDelayAcrossASecondBoundary) {
    clock.advance(900);
    s.setSentMessages();
    clock.advance(200);
    s.setReceivedMessages();
    EXPECT_EQ(s.getSendReceiveDeltaMs(), 200);
    // A receipt with no send pending adds nothing.
    clock.advance(500);
    // The first receipt used up the pending send. If its time were kept, this one would add
    // another 700 ms and give 900.
    s.setReceivedMessages();
    EXPECT_EQ(s.getSendReceiveDeltaMs(), 200);
}

// Sent is set to 2147483598 and received to 1, which over one second gives the rate 2147483599.
// One more send brings the sum to the reset value 2147483600; the call returns 0 and the other
// counters are cleared with it.
TEST_F(StatisticsTest, CountsRestartAtTheResetValueAndKeepTheMaxima) {
    s.setNewCallReq();
    clock.advance(1000);
    TablesTestAccess::setCount(s, Statistics::SentMessages, Statistics::kResetValue - 2);
    TablesTestAccess::setCount(s, Statistics::ReceivedMessages, 1);
    ASSERT_NE(s.buildReport().find("Messages Per Second............. = 2147483599\t\tMax = 2147483599\n"),
              std::string::npos);
    EXPECT_EQ(s.setSentMessages(), 0);
    EXPECT_EQ(s.get(Statistics::NewCallReq), 0);
    EXPECT_EQ(s.get(Statistics::ReceivedMessages), 0);
    // The reset also forgets the start time, so reporting pauses until a NewCall sets it again.
    EXPECT_EQ(s.buildReport(), ""); // no NewCall since the reset

    s.setNewCallReq();
    clock.advance(1000);
    // The new period has no messages, so the rate is 0 while the old maximum remains. The note
    // gives the moment of the reset, 14:03:08.123.
    const std::string report = s.buildReport();
    EXPECT_NE(report.find("Messages Per Second............. = 0\t\tMax = 2147483599\n"), std::string::npos)
        << report;
    EXPECT_NE(
        report.find(
            "\n\tNote: all numbers except maximums were reset at 06/15/26 14:03:08.123  with values days "
            "= 0, hours = 0, minutes = 0, seconds = 1\n"),
        std::string::npos)
        << report;
    // The counters are 64-bit: past 32 bits nothing wraps.
    TablesTestAccess::setCount(s, Statistics::GetReplies, 5000000000LL);
    EXPECT_NE(s.buildReport().find("GetReply Attempts............... = 5000000000\tTimeouts"),
              std::string::npos);

    // The settings' reset request goes through the seam.
    stats.setNewCallReq();
    // The seam acts on the global stats object, not on s, which is why the NewCall is counted
    // there first.
    tablesSeam().resetStatistics();
    EXPECT_EQ(stats.get(Statistics::NewCallReq), 0);
}

// Five digits are followed by two tabs and six by one, which keeps the Timeouts column in place.
// Building the report leaves the count alone, so a single further call moves it from 99999 to
// 100000.
TEST_F(StatisticsTest, GetReplyLineDropsATabAtSixDigits) {
    s.setNewCallReq();
    clock.advance(1000);
    for (int i = 0; i < 99999; ++i)
        s.setNoGetReplies();
    EXPECT_NE(s.buildReport().find("= 99999\t\tTimeouts = 0\tExpired = 0\n"), std::string::npos);
    s.setNoGetReplies();
    EXPECT_NE(s.buildReport().find("= 100000\tTimeouts = 0\tExpired = 0\n"), std::string::npos);
}

// One call against three connections would give 1 - 3 = -2. Calls and ports are both held at 0,
// and the negative value does not reach the maximum either.
TEST_F(StatisticsTest, MoreConnectionsThanCallsPrintZero) {
    newCall(1);
    conns.iSize = 3;
    s.setNewCallReq();
    clock.advance(1000);
    const std::string report = s.buildReport();
    EXPECT_NE(report.find("Number Of Active Calls.......... = 0\t\tMax = 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Number Of Active Ports.......... = 0\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Milli Sec Between"), std::string::npos); // no receipt, no delay line
}

// Both threads increment the same counter at once, so a plain read-add-write would lose some
// counts. The join has to come before the read, as only then are all 200000 increments done.
TEST_F(StatisticsTest, SocketReadsCountFromAnotherThread) {
    std::thread t([&] {
        for (int i = 0; i < 100000; ++i)
            s.setSocketRead();
    });
    for (int i = 0; i < 100000; ++i)
        s.setSocketRead();
    t.join();
    EXPECT_EQ(s.getSocketRead(), 200000);
}

TEST_F(StatisticsTest, TimeDifference) {
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit, so a wrong divisor or remainder shows up
    // in the text. The call also logs its two arguments.
    EXPECT_STREQ(s.getTimeDiff(90061, 0), "days = 1, hours = 1, minutes = 1, seconds = 1");
    EXPECT_EQ(logged("now = 90061, start = 0"), 1);
}

} // namespace
