// EndCall and FlowControl: releasing calls, pausing and diverting servers, and
// the missing-attribute paths that must leave the tables alone.
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "protocol/responses/EndCallRespMsg.h"
#include "protocol/responses/FlowControlRespMsg.h"

// Feeds EndCall and FlowControl messages from the server to their response handlers and checks the
// reply text, the last error and the shared tables. The EndCall tests first open a call with
// startCall and put requests on its port, while the FlowControl tests give the handler a socket
// ID. The message then goes through receive, and the assertions read what process left in
// portList, rqIDList and the lists recorded by connections.
class ServerControlTest : public ProtocolCoreTest {
protected:
    // Parses before processing, on the caller's own handler, so that its last error can still be
    // read after this returns. Where the message concerns a connection and not a call, the socket
    // ID must be set on h beforehand.
    template <class Handler>
    std::string receive(Handler& h, const std::string& body, ksPORT port, uint32_t callid) {
        const std::string text = serverMessage(body, port, callid);
        h.doParse(text.c_str(), static_cast<int>(text.size()));
        h.process("ivr1|3000|zhost", text.c_str());
        return h.getResponseText();
    }
};

TEST_F(ServerControlTest, EndCallReleasesTheCallAndKeepsOnlyCallInformationRequests) {
    const uint32_t callid = startCall(7);
    const ksRQ info = addRequest(7, "CallInfoReq");
    const ksRQ udata = addRequest(7, "UDataGet");
    EndCallRespMsg h;
    EXPECT_EQ(receive(h, "<EndCall EndCause='Normal'/>", 7, callid), "Normal");
    EXPECT_EQ(h.getLastError(), 0);
    EXPECT_EQ(portList.getPort(7)->getCallStatus(), Released);
    EXPECT_TRUE(rqIDList.isActive(info));
    EXPECT_FALSE(rqIDList.isActive(udata));
    EXPECT_TRUE(connections.pausedPorts.empty());
}

TEST_F(ServerControlTest, EndCallServerPausedDivertsTheCarryingServer) {
    const uint32_t callid = startCall(7);
    EndCallRespMsg h;
    receive(h, "<EndCall EndCause='ServerPaused'/>", 7, callid);
    ASSERT_EQ(connections.pausedPorts.size(), 1u);
    EXPECT_EQ(connections.pausedPorts[0], 7u);
    EXPECT_EQ(portList.getPort(7)->getCallStatus(), Released);
}

TEST_F(ServerControlTest, EndCallWithoutCauseChangesNoTable) {
    const uint32_t callid = startCall(7);
    const ksRQ udata = addRequest(7, "UDataGet");
    EndCallRespMsg h;
    EXPECT_EQ(receive(h, "<EndCall/>", 7, callid), "INVALID DATA");
    EXPECT_EQ(h.getLastError(), -1000);
    EXPECT_TRUE(rqIDList.isInProgress(udata));
    EXPECT_NE(portList.getPort(7)->getCallStatus(), Released);
}

TEST_F(ServerControlTest, FlowControlDivertsAndResumesTheReceivingConnection) {
    struct Case {
        const char* status;
        bool divert;
    };
    // The match is case-sensitive: "on" is echoed in the reply just as "On" is, but records a
    // divert of false, as "Off" does.
    for (const Case& c : {Case{"On", true}, Case{"Off", false}, Case{"on", false}}) {
        SCOPED_TRACE(c.status);
        // The fixture lives through the whole loop, so entries of an earlier case would break the
        // count of one.
        connections.diverts.clear();
        FlowControlRespMsg h;
        h.setSocketID(3000, "zhost");
        EXPECT_EQ(receive(h, std::string("<FlowControl Status='") + c.status + "'/>", ksNO_PORT, 0),
                  c.status);
        ASSERT_EQ(connections.diverts.size(), 1u);
        EXPECT_EQ(connections.diverts[0].second, c.divert);
    }
}

TEST_F(ServerControlTest, FlowControlOnAConnectionNotLoggedInChangesNothing) {
    FlowControlRespMsg h;
    h.setSocketID(3001, "zhost");
    // receive still names socket 3000 to process; it is the 3001 given to setSocketID that keeps
    // this message from diverting anything.
    EXPECT_EQ(receive(h, "<FlowControl Status='On'/>", ksNO_PORT, 0), "OK");
    EXPECT_TRUE(connections.diverts.empty());

    FlowControlRespMsg missing;
    missing.setSocketID(3000, "zhost");
    EXPECT_EQ(receive(missing, "<FlowControl/>", ksNO_PORT, 0), "INVALID DATA");
    EXPECT_EQ(missing.getLastError(), -1000);
    EXPECT_TRUE(connections.diverts.empty());
}
