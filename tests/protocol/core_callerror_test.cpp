// CallError: every branch of finding the refused request, and that only that
// request is failed.
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "protocol/responses/CallErrorRespMsg.h"
#include "tables/Agent.h"

// Each test enters its requests first, sends a CallError element as text through CallErrorRespMsg,
// and then reads the outcome from the shared tables rqIDList, portList and agentList. The order
// matters because the handler picks the request to fail from those already recorded. Where two
// requests are pending, the one not meant is the control that shows the failure did not spread.
// The fixture keeps only the latest answer and return code, so a second message replaces those of
// the first.
class CallErrorTest : public ProtocolCoreTest {
protected:
    void receive(const std::string& attributes, ksPORT port, uint32_t callid) {
        const std::string text = serverMessage("<CallError " + attributes + "/>", port, callid);
        CallErrorRespMsg h;
        h.doParse(text.c_str(), static_cast<int>(text.size()));
        h.process("ivr1|3000|zhost", text.c_str());
        // The handler is local to this call, so its answer and code are copied out before it is
        // destroyed.
        responseText = h.getResponseText();
        returnCode = h.getLastError();
    }
    std::string responseText;
    ksRET returnCode = 0;
};

TEST_F(CallErrorTest, NamedRequestIsFailedAndNoOtherOne) {
    const uint32_t callid = startCall(7);
    // Added before the named request on purpose: a handler that simply took the oldest one would
    // fail this request and trip the test.
    const ksRQ older = addRequest(7, "RouteRequest");
    const ksRQ udata = addRequest(7, "UDataSet");
    receive("FailedReq='UDataSet'", 7, callid);
    EXPECT_FALSE(rqIDList.isInProgress(udata));
    EXPECT_EQ(rqIDList.getReturnCode(udata), -1000);
    // The message has no QuodralibErrCode attribute, so the answer reports the code as Unknown.
    EXPECT_STREQ(rqIDList.getResponseText(udata), "FailedReq = UDataSet QuodralibErrCode = Unknown");
    EXPECT_TRUE(rqIDList.isInProgress(older)) << "an unrelated request stays in progress";
    EXPECT_EQ(returnCode, -1000);
}

TEST_F(CallErrorTest, ErrorCodeIsCarriedIntoTheAnswer) {
    const uint32_t callid = startCall(7);
    const ksRQ udata = addRequest(7, "UDataGet");
    receive("FailedReq='UDataGet' QuodralibErrCode='E42'", 7, callid);
    EXPECT_STREQ(rqIDList.getResponseText(udata), "FailedReq = UDataGet QuodralibErrCode = E42");
}

TEST_F(CallErrorTest, NamedRequestNotFoundAnswersNothing) {
    const uint32_t callid = startCall(7);
    const ksRQ route = addRequest(7, "RouteRequest");
    // A name that matches nothing must not fall back to the oldest request, so the pending
    // RouteRequest survives.
    receive("FailedReq='UDataSet'", 7, callid);
    EXPECT_TRUE(rqIDList.isInProgress(route));
    EXPECT_EQ(responseText, "Could not find a request ID to correlate this message to, ignoring it");
}

TEST_F(CallErrorTest, UnknownFailsOnlyTheOldestInProgress) {
    const uint32_t callid = startCall(7);
    const ksRQ first = addRequest(7, "RouteRequest");
    const ksRQ second = addRequest(7, "UDataSet");
    // Here Unknown is not looked up as a request name; it selects the port's oldest pending
    // request.
    receive("FailedReq='Unknown'", 7, callid);
    EXPECT_FALSE(rqIDList.isInProgress(first));
    EXPECT_EQ(rqIDList.getReturnCode(first), -1000);
    EXPECT_TRUE(rqIDList.isInProgress(second));
}

TEST_F(CallErrorTest, NoSuchCallReleasesTheCallOnceAndAnswersTheOldest) {
    const uint32_t callid = startCall(7);
    const ksRQ first = addRequest(7, "CallInfoReq");
    const ksRQ second = addRequest(7, "UDataSet");
    // Read after startCall, so the drop of exactly one is measured from the count with this call
    // running.
    const int calls = portList.getNumberActiveCalls();
    receive("FailedReq='NoSuchCall'", 7, callid);
    Port* port = portList.getPort(7);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getCallStatus(), Released);
    EXPECT_STREQ(port->getLastEvent(), "EventReleased");
    EXPECT_EQ(portList.getNumberActiveCalls(), calls - 1);
    EXPECT_FALSE(rqIDList.isInProgress(first));
    EXPECT_STREQ(rqIDList.getResponseText(first), "NoSuchCall");
    EXPECT_EQ(rqIDList.getReturnCode(first), -1000);
    EXPECT_TRUE(rqIDList.isInProgress(second));

    // The port is already Released by now, so a repeat must leave the count at calls - 1 and not
    // lower it again.
    receive("FailedReq='NoSuchCall'", 7, callid);
    EXPECT_EQ(portList.getNumberActiveCalls(), calls - 1) << "the call is counted out once";
}

TEST_F(CallErrorTest, MissingFailedReq) {
    const uint32_t callid = startCall(7);
    const ksRQ first = addRequest(7, "UDataSet");
    // Without FailedReq the pending request is still answered, with the same error text the
    // handler reports, rather than left waiting.
    receive("QuodralibErrCode='1'", 7, callid);
    EXPECT_EQ(returnCode, -1000);
    EXPECT_EQ(responseText, "Invalid XML message missing the szFailedReq attribute");
    EXPECT_STREQ(rqIDList.getResponseText(first), "Invalid XML message missing the szFailedReq attribute");
}

TEST_F(CallErrorTest, PortWithoutRecordIsIgnored) {
    receive("FailedReq='UDataSet'", ksNO_PORT, 0);
    EXPECT_EQ(responseText, "UDataSet");
    EXPECT_EQ(rqIDList.getSize(), 0);
}

TEST_F(CallErrorTest, AgentControlFailsTheAgentsRequest) {
    agentList.addAgent(5, 1, "agent1", "q", "true", "false", "", "sw");
    const ksRQ rq = rqIDList.getNextRequestID(0);
    // The request is recorded on port 5, the agent's own port; the message below comes with
    // ksNO_PORT, so ReqId is the only link to the agent.
    rqIDList.addElement(rq, 5, "AgentLogin", "OK");
    Agent* agent = agentList.getAgent(static_cast<ksPORT>(5));
    ASSERT_NE(agent, nullptr);
    // Set by hand so that the last check can see the status move; the test does not fix which
    // status follows.
    agent->setCurrentStatus(Agent::LoginSent);
    receive("FailedReq='AgentControl' ReqId='" + std::to_string(rq) + "' QuodralibErrCode='7'", ksNO_PORT, 0);
    EXPECT_FALSE(rqIDList.isInProgress(rq));
    EXPECT_EQ(responseText, "Port = 5 FailedReq = AgentControl QuodralibErrCode = 7");
    EXPECT_NE(agent->getCurrentStatus(), Agent::LoginSent) << "the agent was told its request failed";
}

TEST_F(CallErrorTest, AgentControlWithAnUnknownRequestAnswersNothing) {
    const uint32_t callid = startCall(7);
    const ksRQ pending = addRequest(7, "UDataSet");
    // No request with this id was entered, and the one pending on port 7 must not be taken in its
    // place.
    receive("FailedReq='AgentControl' ReqId='4711'", ksNO_PORT, 0);
    EXPECT_TRUE(rqIDList.isInProgress(pending));
    (void)callid;
}

TEST_F(CallErrorTest, NotAllowedDisablesTheAgent) {
    agentList.addAgent(5, 1, "agent1", "q", "true", "false", "", "sw");
    const ksRQ rq = rqIDList.getNextRequestID(0);
    rqIDList.addElement(rq, 5, "AgentLogin", "OK");
    // Unlike AgentControl, this value also disables the agent, besides ending the request that
    // ReqId names.
    receive("FailedReq='NotAllowed' ReqId='" + std::to_string(rq) + "'", ksNO_PORT, 0);
    EXPECT_FALSE(rqIDList.isInProgress(rq));
    EXPECT_TRUE(agentList.getAgent(static_cast<ksPORT>(5))->isDisabled());
}
