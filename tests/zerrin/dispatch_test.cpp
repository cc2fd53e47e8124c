// Dispatch by type name: exact names, the port test, and the discard lines of
// the two roads.
#include "support.h"

#include "protocol/ProtocolSeams.h"
#include "tables/Statistics.h"
#include "zerrin/MessageDispatcher.h"
#include "zerrin/ProtocolConnectionsAdapter.h"

#include <zsim/xml.h>

namespace {

// The call number is none the library gave out, so the message names no port.
std::string forUnknownCall(const char* type) {
    return zsim::Msg(type).callId(zsim::makeCallId("ivr1", 12, 1)).attr("Event", "Established").xml();
}

// The fixture holds one logged-in connection, and descriptor 31 is what ties it to the messages
// the tests queue.
class DispatchTest : public LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        conn = sktList.create("ivr1", 7001, "127.0.0.1", nullptr);
        // A fatal failure here leaves SetUp before conn is dereferenced, and googletest then skips
        // the test body.
        ASSERT_NE(conn, nullptr);
        conn->setState(LOGGEDIN);
        // SetUp makes no connect: the number is set by hand and must stay equal to the one queue()
        // passes.
        conn->setFd(31);
    }
    // Adds the message and drains the list on the calling thread, so a test can read the log and
    // the counters as soon as this returns.
    void queue(const std::string& text) {
        sktList.addResponseMsgToList(31, text.data(), static_cast<int>(text.size()));
        sktList.processRespMsgs();
    }
    TCPIPSocket* conn = nullptr;
};

struct DiscardCase {
    const char* name;
    std::string text;
    // Holds the reason as well as the type, since the test puts it between "XML message of type "
    // and " was discarded". Text that does not parse has no type, so its value starts with " - "
    // and the full line has two spaces after "type".
    const char* loggedType;
};

class DiscardTest : public DispatchTest, public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(DiscardTest, MessageNoHandlerTakesIsDiscarded) {
    cfg.setLogPrintReceive("false");
    queue(GetParam().text);
    const std::string log = logText();
    EXPECT_NE(log.find(std::string("XML message of type ") + GetParam().loggedType + " was discarded"),
              std::string::npos)
        << log;
    // The queued road quotes a discarded message only when log_print_recv is on.
    EXPECT_EQ(log.find("Received on socket <ivr1|7001|127.0.0.1>"), std::string::npos);
}

// The name field becomes part of the test name, so each must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Types, DiscardTest,
                         ::testing::Values(DiscardCase{"SuffixedName", forUnknownCall("CallStatusX"),
                                                       "CallStatusX - UNKNOWN, invalid port"},
                                           DiscardCase{"NoPort",
                                                       zsim::Msg("CallStatus").attr("Event", "Ringing").xml(),
                                                       "CallStatus - UNKNOWN, invalid port"},
                                           DiscardCase{"NotXml", "<<<garbage",
                                                       " - UNKNOWN, parse failed - UNKNOWN, invalid port"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, SuffixedNameCountsAsItsTypeButIsNotHandled) {
    // The rise is checked rather than the total, so earlier counts do not matter. CallStatusX adds
    // one to the CallStatus counter, although the SuffixedName case above shows the same message
    // discarded.
    const int64_t before = stats.get(Statistics::CallStatusResp);
    queue(forUnknownCall("CallStatusX"));
    EXPECT_EQ(stats.get(Statistics::CallStatusResp), before + 1);
}

TEST_F(DispatchTest, RawRoadAlwaysQuotesADiscardedMessage) {
    cfg.setLogPrintReceive("false");
    const std::string text = forUnknownCall("NoSuchType");
    // The message is placed on the connection itself and dispatched directly, bypassing the list
    // that queue() goes through.
    conn->setXmlMsg(text.data(), static_cast<int>(text.size()));
    conn->setXmlMsgLen(static_cast<int>(text.size()));
    // The result is true even though the message is discarded.
    EXPECT_TRUE(MessageDispatcher::dispatch(conn, true));
    const std::string log = logText();
    EXPECT_NE(log.find("Received on socket <ivr1|7001|127.0.0.1> XML message <"), std::string::npos);
    EXPECT_NE(log.find("XML message of type NoSuchType - UNKNOWN, invalid port was discarded"),
              std::string::npos);
}

TEST_F(DispatchTest, MessagesWithoutPortThatNeedNoneAreHandled) {
    // FlowControl names no IVR port and still reaches its handler.
    ProtocolConnectionsAdapter adapter;
    setProtocolConnections(&adapter);
    queue(zsim::Msg("FlowControl").attr("Status", "On").xml());
    // The adapter is a local, so its pointer is withdrawn before it goes out of scope.
    setProtocolConnections(nullptr);
    // The diverted flag shows that the handler acted on Status "On"; a missing discard line alone
    // would not prove that.
    EXPECT_TRUE(conn->isCallsDiverted());
    EXPECT_EQ(logText().find("was discarded"), std::string::npos);
}

} // namespace
