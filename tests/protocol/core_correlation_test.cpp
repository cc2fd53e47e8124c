// Correlation of a received answer with its request: by request id, by the
// port's matching rules, by the route request id, and the cases that must
// record nothing.
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "protocol/OvmResponseMessage.h"

namespace {
// A handler whose process() only hands over to the common step.
class PlainHandler : public OvmResponseMessage {
public:
    // setTables() takes no arguments, so the answer, code, call status and socket must all be
    // stored before it runs. The default NoChange is for tests that do not care about the call
    // status.
    void process(const char* answer, ksRET code, CallStatus status = NoChange) {
        setResponseText(answer);
        ksReturnCode = code;
        eCallStatus = status;
        setSocketInfo("ivr1|3000|zhost", nullptr);
        setTables();
    }
};
} // namespace

class CorrelationTest : public ProtocolCoreTest {
protected:
    // Every message arrives on port 7, so a test reaches another port's request only by putting
    // its id in the body.
    void receive(const std::string& body, uint32_t callid, const char* answer = "answer", ksRET code = 0,
                 CallStatus status = NoChange) {
        const std::string text = serverMessage(body, 7, callid);
        PlainHandler h;
        // A failed assertion leaves only this helper: process() is skipped, but the calling test
        // carries on with its own checks.
        ASSERT_EQ(h.doParse(text.c_str(), static_cast<int>(text.size())), 1);
        h.process(answer, code, status);
    }
};

TEST_F(CorrelationTest, RequestIdOfARequestInProgressOnThePortIsAnswered) {
    const uint32_t callid = startCall(7);
    const ksRQ first = addRequest(7, "UDataGet");
    // Both requests have the same type, so matching by type could not tell them apart; only the id
    // in the message leads to the second.
    const ksRQ second = addRequest(7, "UDataGet");
    receive("<UDataResp><RequestId>" + std::to_string(second) + "</RequestId></UDataResp>", callid, "v", 0,
            Established);
    EXPECT_FALSE(rqIDList.isInProgress(second));
    EXPECT_STREQ(rqIDList.getResponseText(second), "v");
    EXPECT_TRUE(rqIDList.isInProgress(first)) << "the id given wins over the port's oldest";
    EXPECT_EQ(portList.getPort(7)->getCallStatus(), Established);
}

TEST_F(CorrelationTest, RequestIdNotInProgressOnThisPortIsNotApplied) {
    const uint32_t callid = startCall(7);
    startCall(8);
    const ksRQ other = addRequest(8, "UDataGet");
    const ksRQ mine = addRequest(7, "UDataGet");
    // The id belongs to port 8 while the message comes in on port 7. It must be refused, and the
    // refusal must not fall back to port 7's own request of the fitting type.
    receive("<UDataResp><RequestId>" + std::to_string(other) + "</RequestId></UDataResp>", callid, "stolen");
    EXPECT_TRUE(rqIDList.isInProgress(other));
    EXPECT_STRNE(rqIDList.getResponseText(other), "stolen");
    EXPECT_TRUE(rqIDList.isInProgress(mine));

    // Marks the request as answered by hand, so that the next message carries a known id that is
    // no longer in progress.
    rqIDList.setResponseReceived(mine);
    rqIDList.setResponseText(mine, "first");
    receive("<UDataResp><RequestId>" + std::to_string(mine) + "</RequestId></UDataResp>", callid, "second");
    EXPECT_STREQ(rqIDList.getResponseText(mine), "first") << "an answered request is not answered twice";

    // An id that was never entered must not create an entry.
    receive("<UDataResp><RequestId>99999</RequestId></UDataResp>", callid, "unknown");
    EXPECT_FALSE(rqIDList.isActive(99999));
}

TEST_F(CorrelationTest, WithoutRequestIdThePortMatchesByType) {
    const uint32_t callid = startCall(7);
    const ksRQ udata = addRequest(7, "UDataGet");
    const ksRQ info = addRequest(7, "CallInfoReq");
    // UDataGet is older, yet CallInfoResp has to pass over it and answer CallInfoReq, handing on
    // the code -1000 as well.
    receive("<CallInfoResp ANI='1'/>", callid, "ani", -1000);
    EXPECT_FALSE(rqIDList.isInProgress(info));
    EXPECT_EQ(rqIDList.getReturnCode(info), -1000);
    EXPECT_TRUE(rqIDList.isInProgress(udata));
}

TEST_F(CorrelationTest, RouteResponseDuringARouteSequenceTakesTheRouteRequest) {
    const uint32_t callid = startCall(7);
    const ksRQ route = addRequest(7, "RouteRequest");
    const ksRQ other = addRequest(7, "RouteRequest");
    // The route request id stored on the port outranks the RequestId in the message: the body
    // names the second request, but the first gets the answer.
    portList.setRouteRequestID(7, route);
    receive("<RouteResponse RouteType='Default'><RequestId>" + std::to_string(other) +
                "</RequestId></RouteResponse>",
            callid, "routed");
    EXPECT_STREQ(rqIDList.getResponseText(route), "routed");
    EXPECT_TRUE(rqIDList.isInProgress(other));
}

TEST_F(CorrelationTest, InactivePortRecordsNothing) {
    // The id is drawn but never added, and no call is started, so both tables must still be empty
    // after the message.
    const ksRQ before = rqIDList.getNextRequestID(0);
    receive("<UDataResp><RequestId>" + std::to_string(before) + "</RequestId></UDataResp>", 4242);
    EXPECT_EQ(rqIDList.getSize(), 0);
    EXPECT_EQ(portList.getSize(), 0);
}

TEST_F(CorrelationTest, NoMatchingRequestRecordsNothing) {
    const uint32_t callid = startCall(7);
    const ksRQ udata = addRequest(7, "UDataGet");
    // StatResp does not fit a UDataGet, and being the only request pending does not make it a
    // match.
    receive("<StatResp/>", callid, "stat");
    EXPECT_TRUE(rqIDList.isInProgress(udata));
}
