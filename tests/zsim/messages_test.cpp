// The server message catalogue: the exact element each builder writes, in the
// shape the client's reader expects (single quotes, "/>" after a Node, Dest
// and RequestId before a node block, MonitorInfo's sub-element).
#include "zsim/messages.h"

#include <gtest/gtest.h>

using namespace zsim;
using namespace zsim::msg;

// Compares the text each message builder produces with a literal, then feeds the full message to
// the simulator's parser. The table drives the first test: each row pairs a built message with its
// expected element, and one loop checks them all. That element is the inner part without the
// envelope. The second test covers the envelope that xml() puts around it, and when a call id
// appears there.
TEST(ZsimMessages, EveryServerMessageTypeAndItsVariants) {
    // The id is passed to many builders but shows up in no expected element, because it belongs to
    // the envelope.
    const std::string cid = "c";
    // The rows fix how optional values are written. A missing value drops its attribute, as with
    // TimeToAnswer, while an empty string stays as RefID=''. An empty node list leaves out the
    // whole block, and an element without children closes itself. A request id is usually a
    // RequestId child, but CallError and MonitorInfo carry it as the attribute ReqId.
    struct Case {
        Msg m;
        // The match is on the exact string, so attribute order, quotes and spacing all count. A
        // builder change that yields equivalent XML still needs its row updated.
        const char* element;
    } cases[] = {
        {loginResp("Zerrin: 8.1", "Success", "OK", {{"Log_File_Name", "con"}}),
         "<LoginResp ZerrinVer='Zerrin: 8.1' Result='Success' Status='OK'><ConfigOptions><Node "
         "Name='Log_File_Name' "
         "Type='Str' Val='con'/></ConfigOptions></LoginResp>"},
        {loginResp(std::nullopt, "InvalidProtocolVer", "OK", {}),
         "<LoginResp Result='InvalidProtocolVer' Status='OK'/>"},
        {callError(cid, "UDataSet", "E1"), "<CallError FailedReq='UDataSet' QuodralibErrCode='E1'/>"},
        {callError(cid, "AgentControl", "E2", 12u),
         "<CallError FailedReq='AgentControl' QuodralibErrCode='E2' ReqId='12'/>"},
        {callError(cid, "NoSuchCall"), "<CallError FailedReq='NoSuchCall'/>"},
        {callError(cid, std::nullopt), "<CallError/>"},
        {callInfoResp(cid, {{"ANI", "555"}, {"ConnId", "0001"}, {"UUID", "u"}}, 4u),
         "<CallInfoResp ANI='555' ConnId='0001' UUID='u'><RequestId>4</RequestId></CallInfoResp>"},
        {callStatus(cid, "Established"), "<CallStatus Event='Established'/>"},
        {callStatus(cid, "busy", 3u), "<CallStatus Event='busy'><RequestId>3</RequestId></CallStatus>"},
        {cancel(cid), "<Cancel/>"},
        {dialOut("100", "200", "30", "R1"),
         "<DialOut OrigNum='100' DestNum='200' TimeToAnswer='30' RefID='R1'/>"},
        {dialOut("100", "200", std::nullopt, ""), "<DialOut OrigNum='100' DestNum='200' RefID=''/>"},
        {endCall(cid, "ServerPaused"), "<EndCall EndCause='ServerPaused'/>"},
        {routeResponse(cid, "Default", "5001", {{"SWITCH", "sw1"}}, 9u),
         "<RouteResponse RouteType='Default'><Dest>5001</Dest><RequestId>9</RequestId><ExtnsEx><Node "
         "Name='SWITCH' "
         "Type='Str' Val='sw1'/></ExtnsEx></RouteResponse>"},
        {routeResponse(cid, "Normal"), "<RouteResponse RouteType='Normal'/>"},
        {treatCall(cid, "CollectDigits", {{"MaxDigits", "4"}}),
         "<TreatCall Type='CollectDigits'><Parameters><Node Name='MaxDigits' Type='Str' "
         "Val='4'/></Parameters></TreatCall>"},
        {statResp(cid, "Success", "0", 8u),
         "<StatResp ResultCode='Success' Value='0'><RequestId>8</RequestId></StatResp>"},
        {udataResp(cid, "Success", {{"a", "1"}, {"b", "2"}}, 7u),
         "<UDataResp Result='Success'><RequestId>7</RequestId><UDataEx><Node Name='a' Type='Str' "
         "Val='1'/><Node "
         "Name='b' Type='Str' Val='2'/></UDataEx></UDataResp>"},
        {udataResp(cid, "NoMatch", {}, 7u),
         "<UDataResp Result='NoMatch'><RequestId>7</RequestId></UDataResp>"},
        {monitorServer("OK", "sw1"), "<MonitorInfo><Server Status='OK' Switch='sw1'/></MonitorInfo>"},
        {monitorPort("5", "Unavailable"),
         "<MonitorInfo><Port PortNum='5' Status='Unavailable'/></MonitorInfo>"},
        {monitorAgent("5", "Ready", 77u),
         "<MonitorInfo ReqId='77'><Agent PortNum='5' Status='Ready'/></MonitorInfo>"},
        {flowControl("On"), "<FlowControl Status='On'/>"},
        {dialOutRegistryResp(cid, "ConfigErrorX"), "<DialOutRegistryResp Result='ConfigErrorX'/>"},
        {accessNumResp(cid, "Get", "Success", "8001"),
         "<AccessNumResp Action='Get' Result='Success' AccessNum='8001'/>"},
        {accessNumResp(cid, "Cancel", "Failure", std::nullopt),
         "<AccessNumResp Action='Cancel' Result='Failure'/>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.element(), c.element);
        // Round trip through the simulator's own reader keeps type and attributes.
        Message back;
        std::string err;
        // A parse failure ends the loop, since back would hold nothing worth comparing. A mismatch
        // in the element text above lets the remaining rows run.
        ASSERT_TRUE(parseMessage(c.m.xml(), back, err)) << err;
        // The type is what gets compared after parsing; the attribute text is already fixed by the
        // element check.
        EXPECT_EQ(back.type, c.m.type());
    }
}

TEST(ZsimMessages, CallIdGoesIntoTheEnvelopeWhenGiven) {
    std::string cid = makeCallId("ivr1", 7, 12);
    // The literal is split on purpose. A hex escape takes in every hex digit that follows, so
    // writing the 7 straight after \xFF would make it part of the escape. The parts are joined
    // after the escapes are read, giving ivr1, 0xFF, 7, 0xFF, 12.
    EXPECT_EQ(cid, std::string("ivr1\xFF"
                               "7\xFF"
                               "12"));
    std::string x = callStatus(cid, "Ringing").xml();
    // The search string spans the envelope start, the id and the beginning of the element, so it
    // fixes their order as well as their presence.
    EXPECT_NE(x.find("<QormMsg><CallId>" + cid + "</CallId><CallStatus "), std::string::npos);
    // This builder takes no call id, so the tag is left out altogether and not written empty.
    EXPECT_EQ(flowControl("On").xml().find("<CallId>"), std::string::npos);
    // noCallId() drops the tag even though the message was built with an id.
    EXPECT_EQ(callStatus(cid, "Ringing").noCallId().xml().find("<CallId>"), std::string::npos);
}
