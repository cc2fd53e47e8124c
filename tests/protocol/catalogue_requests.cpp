// The catalogue's request classes: each element byte-exact, and what each
// request leaves in the tables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "catalogue_fixture.h"
#include "protocol/requests/AccessNumCancelReqMsg.h"
#include "protocol/requests/AccessNumGetReqMsg.h"
#include "protocol/requests/AgentLoginReqMsg.h"
#include "protocol/requests/AgentLogoutReqMsg.h"
#include "protocol/requests/AgentNotReadyReqMsg.h"
#include "protocol/requests/AgentQueryReqMsg.h"
#include "protocol/requests/AgentReadyReqMsg.h"
#include "protocol/requests/CallInfoReqMsg.h"
#include "protocol/requests/CallStatusReqMsg.h"
#include "protocol/requests/CancelCompletedReqMsg.h"
#include "protocol/requests/CompleteConfReqMsg.h"
#include "protocol/requests/CompleteXferReqMsg.h"
#include "protocol/requests/ConnectedReqMsg.h"
#include "protocol/requests/DialOutErrorReqMsg.h"
#include "protocol/requests/DialOutInitReqMsg.h"
#include "protocol/requests/DialOutRegistryReqMsg.h"
#include "protocol/requests/EndCallReqMsg.h"
#include "protocol/requests/FailureReqMsg.h"
#include "protocol/requests/GetStatReqReqMsg.h"
#include "protocol/requests/InitConfReqMsg.h"
#include "protocol/requests/LogMsgReqMsg.h"
#include "protocol/requests/MakeCallReqMsg.h"
#include "protocol/requests/NewCallReqMsg.h"
#include "protocol/requests/OneStepConfReqMsg.h"
#include "protocol/requests/OneStepXferReqMsg.h"
#include "protocol/requests/PeekStatReqReqMsg.h"
#include "protocol/requests/RetrieveCallReqMsg.h"
#include "protocol/requests/RouteRequestReqMsg.h"
#include "protocol/requests/TreatStatusReqMsg.h"
#include "protocol/requests/UDataDelReqMsg.h"
#include "protocol/requests/UDataGetAllReqMsg.h"
#include "protocol/requests/UDataGetReqMsg.h"
#include "protocol/requests/UDataSetReqMsg.h"
#include "protocol/requests/VersionReqMsg.h"
#include "settings/Logger.h"

namespace {
using Build = std::function<std::unique_ptr<OvmRequestMessage>()>;

// One row of the element table. The name becomes the last part of the test's name, so it must be
// unique in the table and use only letters, digits and underscores. The expected text is just what
// stands between the CallId end tag and the root end tag, not the whole message.
struct ElementCase {
    const char* name;
    // Held as a function and not as a built request: the table is initialised before main, when
    // neither SetUp nor startCall(5) has run, and constructing a request works on the port and
    // request tables.
    Build build;
    const char* element;
};

// Wraps a constructor call for later. The arguments are taken by value, so a string literal
// arrives as a pointer to static text and stays valid until the row is built; a pointer into a
// temporary string would dangle by then. Each call of the result constructs a new request, which
// the caller owns.
template <class T, class... Args> Build make(Args... args) {
    return [=] { return std::unique_ptr<OvmRequestMessage>(new T(args...)); };
}

// Every request on port 5, whose call the fixture opened; request id 7 unless the
// class takes none.
const ElementCase kElements[] = {
    {"EndCallNoteCallEnd", make<EndCallReqMsg>(5u, 7u, "NoteCallEnd"),
     R"(<EndCall EndCause="Normal"><ExtnsEx><Node Name="QORMActiveRelease" Type="Str" Val="false" /></ExtnsEx></EndCall>)"},
    {"EndCallCallComplete", make<EndCallReqMsg>(5u, 7u, "CallComplete"),
     R"(<EndCall EndCause="Normal"><ExtnsEx><Node Name="QORMActiveRelease" Type="Str" Val="true" /></ExtnsEx></EndCall>)"},
    {"EndCallOtherNameIsActiveRelease", make<EndCallReqMsg>(5u, 7u, "notecallend"),
     R"(<EndCall EndCause="Normal"><ExtnsEx><Node Name="QORMActiveRelease" Type="Str" Val="true" /></ExtnsEx></EndCall>)"},
    {"CallInfoReqSingleItem", make<CallInfoReqMsg>(7u, 5u, ksCI_ANI), "<CallInfoReq></CallInfoReq>"},
    {"CallStatus", make<CallStatusReqMsg>(5u), R"(<CallStatus Event="Established"></CallStatus>)"},
    {"InitConf", make<InitConfReqMsg>(7u, 5u, "300"), R"(<InitConf DestDN="300"></InitConf>)"},
    {"InitConfEscapesTheDN", make<InitConfReqMsg>(7u, 5u, "3\"0&<"),
     R"(<InitConf DestDN="3&quot;0&amp;&lt;"></InitConf>)"},
    {"CompleteConf", make<CompleteConfReqMsg>(7u, 5u), "<CompleteConf></CompleteConf>"},
    {"CompleteXfer", make<CompleteXferReqMsg>(7u, 5u), "<CompleteXfer></CompleteXfer>"},
    {"Connected", make<ConnectedReqMsg>(7u, 5u), "<Connected></Connected>"},
    {"CancelCompleted", make<CancelCompletedReqMsg>(5u, 7u), "<CancelCompleted></CancelCompleted>"},
    {"AccessNumGet", make<AccessNumGetReqMsg>(7u, 5u, "800", "sw1", "Route"),
     R"(<AccessNumGet DestDN="800" Location="sw1" XRouteType="Route"></AccessNumGet>)"},
    {"AccessNumGetEmptyTextStaysWellFormed", make<AccessNumGetReqMsg>(7u, 5u, "800", "", "Direct"),
     R"(<AccessNumGet DestDN="800" Location="" XRouteType="Direct"></AccessNumGet>)"},
    {"AccessNumCancel", make<AccessNumCancelReqMsg>(7u, 5u), "<AccessNumCancel></AccessNumCancel>"},
    {"AgentLogin", make<AgentLoginReqMsg>(7u, "5", "q1", "a1", "pw", false),
     R"(<AgentLogin ReqId="7" PortNum="5" Queue="q1" AgentId="a1" Password="pw"></AgentLogin>)"},
    {"AgentLoginEmptyPassword", make<AgentLoginReqMsg>(7u, "5", "q1", "a1", "", false),
     R"(<AgentLogin ReqId="7" PortNum="5" Queue="q1" AgentId="a1" Password=""></AgentLogin>)"},
    {"AgentLoginPasswordWithQuote", make<AgentLoginReqMsg>(7u, "5", "q1", "a1", "p\"w", false),
     R"(<AgentLogin ReqId="7" PortNum="5" Queue="q1" AgentId="a1" Password="p&quot;w"></AgentLogin>)"},
    {"AgentLogout", make<AgentLogoutReqMsg>(7u, "5", "q1", false),
     R"(<AgentLogout ReqId="7" PortNum="5" Queue="q1"></AgentLogout>)"},
    {"AgentReady", make<AgentReadyReqMsg>(7u, "5", "q1", "ManualIn", false),
     R"(<AgentReady ReqId="7" PortNum="5" Queue="q1" WorkMode="ManualIn"></AgentReady>)"},
    {"AgentNotReady", make<AgentNotReadyReqMsg>(7u, "5", "q1", "AfterCallWork", false),
     R"(<AgentNotReady ReqId="7" PortNum="5" Queue="q1" WorkMode="AfterCallWork"></AgentNotReady>)"},
    {"AgentQuery", make<AgentQueryReqMsg>(7u, "5", false),
     R"(<AgentQuery ReqId="7" PortNum="5"></AgentQuery>)"},
    {"GetStatReq", make<GetStatReqReqMsg>(7u, 5u, "srv", "Agent", "a1", "Total"),
     "<GetStatReq ><RequestId>7</RequestId><ServerName>srv</ServerName><ObjectType>Agent</ObjectType>"
     "<ObjectId>a1</ObjectId><StatType>Total</StatType></GetStatReq>"},
    {"GetStatReqEmptyTexts", make<GetStatReqReqMsg>(7u, 5u, "", "", "", ""),
     "<GetStatReq ><RequestId>7</RequestId><ServerName></ServerName><ObjectType></ObjectType>"
     "<ObjectId></ObjectId><StatType></StatType></GetStatReq>"},
    {"NewCallBoth", make<NewCallReqMsg>(5u, 7u, "800", "555"),
     R"(<NewCall CallControlMode="Network" Version="4.0"><CalledNum>5</CalledNum><DNIS>800</DNIS><ANI>555</ANI></NewCall>)"},
    {"NewCallDnisOnly", make<NewCallReqMsg>(5u, 7u, "800", ""),
     R"(<NewCall CallControlMode="Network" Version="4.0"><CalledNum>5</CalledNum><DNIS>800</DNIS></NewCall>)"},
    {"NewCallAniOnly", make<NewCallReqMsg>(5u, 7u, "", "555"),
     R"(<NewCall CallControlMode="Network" Version="4.0"><CalledNum>5</CalledNum><ANI>555</ANI></NewCall>)"},
    {"NewCallNeither", make<NewCallReqMsg>(5u, 7u, "", ""),
     R"(<NewCall CallControlMode="Network" Version="4.0"><CalledNum>5</CalledNum></NewCall>)"},
    {"NewCallEscapesAni", make<NewCallReqMsg>(5u, 7u, "8", "<x>"),
     R"(<NewCall CallControlMode="Network" Version="4.0"><CalledNum>5</CalledNum><DNIS>8</DNIS><ANI>&lt;x&gt;</ANI></NewCall>)"},
    {"MakeCall", make<MakeCallReqMsg>(5u, 7u, "901"), R"(<MakeCall OrigNum="5" DestNum="901"></MakeCall>)"},
    {"OneStepConf", make<OneStepConfReqMsg>(7u, 5u, "300"), R"(<OneStepConf DestDN="300"></OneStepConf>)"},
    {"OneStepXferNoData", make<OneStepXferReqMsg>(7u, 5u, "300", nullptr),
     R"(<OneStepXfer DestDN="300"></OneStepXfer>)"},
    {"OneStepXferData", make<OneStepXferReqMsg>(7u, 5u, "300", "|lang|en|acct|42"),
     R"(<OneStepXfer DestDN="300"><UDataEx><Node Name="lang" Type="Str" Val="en" /><Node Name="acct" Type="Str" Val="42" /></UDataEx></OneStepXfer>)"},
    {"OneStepXferEscapesPairs", make<OneStepXferReqMsg>(7u, 5u, "a&b", "|k\"|v<|"),
     R"(<OneStepXfer DestDN="a&amp;b"><UDataEx><Node Name="k&quot;" Type="Str" Val="v&lt;" /></UDataEx></OneStepXfer>)"},
    {"OneStepXferAllPairsRejected", make<OneStepXferReqMsg>(7u, 5u, "300", "||x"),
     R"(<OneStepXfer DestDN="300"><UDataEx></UDataEx></OneStepXfer>)"},
    {"RetrieveCall", make<RetrieveCallReqMsg>(7u, 5u), "<RetrieveCall></RetrieveCall>"},
    {"RouteRequest", make<RouteRequestReqMsg>(7u, 5u, "700"),
     R"(<RouteRequest RouteDN="700"></RouteRequest>)"},
    {"TreatStatusStartedIgnoresText", make<TreatStatusReqMsg>(5u, 7u, true, "99"),
     R"(<TreatStatus Status="Started"></TreatStatus>)"},
    {"TreatStatusCompletedWithText", make<TreatStatusReqMsg>(5u, 7u, false, "1234"),
     R"(<TreatStatus Status="Completed" CED="1234"></TreatStatus>)"},
    {"TreatStatusCompletedEmptyText", make<TreatStatusReqMsg>(5u, 7u, false, ""),
     R"(<TreatStatus Status="Completed" CED=""></TreatStatus>)"},
    {"TreatStatusCompletedNoText", make<TreatStatusReqMsg>(5u, 7u, false, nullptr),
     R"(<TreatStatus Status="Completed"></TreatStatus>)"},
    {"UDataSet",
     make<UDataSetReqMsg>(7u, 5u,
                          "\x1elang\x1e"
                          "en\x1e"
                          "acct\x1e"
                          "42"),
     R"(<UDataSet Action="Replace"><RequestId>7</RequestId><UDataEx><Node Name="lang" Type="Str" Val="en" /><Node Name="acct" Type="Str" Val="42" /></UDataEx></UDataSet>)"},
    {"UDataSetIsNotEscapedTwice",
     make<UDataSetReqMsg>(7u, 5u,
                          "\x1e"
                          "a&amp;b\x1e"
                          "1"),
     R"(<UDataSet Action="Replace"><RequestId>7</RequestId><UDataEx><Node Name="a&amp;b" Type="Str" Val="1" /></UDataEx></UDataSet>)"},
    {"UDataGet", make<UDataGetReqMsg>(7u, 5u, "lang"),
     R"(<UDataGet Keys="lang"><RequestId>7</RequestId></UDataGet>)"},
    {"UDataGetAll", make<UDataGetAllReqMsg>(7u, 5u), "<UDataGetAll ><RequestId>7</RequestId></UDataGetAll>"},
    {"UDataDelAll", make<UDataDelReqMsg>(7u, 5u),
     R"(<UDataDel Action="DeleteAll"><RequestId>7</RequestId></UDataDel>)"},
    {"UDataDelKey", make<UDataDelReqMsg>(7u, 5u, "lang"),
     R"(<UDataDel Action="DeleteKey" Key="lang"><RequestId>7</RequestId></UDataDel>)"},
    {"PeekStatReq", make<PeekStatReqReqMsg>(9u, 5u, "S1"),
     "<PeekStatReq ><RequestId>9</RequestId><StatName>S1</StatName></PeekStatReq>"},
    {"LogMsg", make<LogMsgReqMsg>(7u, 5u, "hello"), R"(<LogMsg MsgType="Trace" Msg="hello"></LogMsg>)"},
    {"LogMsgEscapesText", make<LogMsgReqMsg>(7u, 5u, "a'b"),
     R"(<LogMsg MsgType="Trace" Msg="a&apos;b"></LogMsg>)"},
};

// Each row runs as its own test with its own SetUp and TearDown, so rows can repeat port 5 and
// request id 7. SetUp also turns the two optional call info settings off, which the
// CallInfoReqSingleItem row starts from.
class CatalogueElementTest : public CatalogueTest, public ::testing::WithParamInterface<ElementCase> {};
} // namespace

// Builds the row's request and compares the cut-out element as text, so attribute order, spaces
// and escaping all count. For InitConf the message ends in </CallId><InitConf
// DestDN="300"></InitConf></QormMsg>; the cut starts 9 characters after the start of </CallId>,
// the length of that tag, and stops before </QormMsg>. Should either tag be absent, the helper
// returns the whole message marked as malformed, and the comparison fails with it in view.
TEST_P(CatalogueElementTest, ElementIsByteExact) {
    // The call has to be open before build() runs, because the requests take their call from port
    // 5.
    startCall(5);
    const std::unique_ptr<OvmRequestMessage> req = GetParam().build();
    // Two different things share a name here: the first is the fixture's static helper, the second
    // the row's field.
    EXPECT_EQ(element(*req), GetParam().element);
    // The frame around it: header then the envelope, as for every request.
    EXPECT_EQ(req->length(), static_cast<int>(strlen(req->getXMLMsg())) + 6);
}

// The lambda gives each test its row's name in place of an index, for example
// Catalogue/CatalogueElementTest.ElementIsByteExact/InitConf, so one row can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueElementTest, ::testing::ValuesIn(kElements),
                         [](const auto& info) { return std::string(info.param.name); });

// Adds nothing to the fixture, but the plain tests need a class of their own: GoogleTest does not
// allow TEST_F and TEST_P tests to share one suite.
class CatalogueRequestTest : public CatalogueTest {};

// Crosses selectors with the two settings. ksCI_ALL follows each setting separately, ksCI_ANI
// ignores both, and a ksCI_CALL_UUID request with both settings on carries both attributes, not
// only its own. The space before the closing bracket appears only when at least one attribute is
// written, and it is part of the expected text.
TEST_F(CatalogueRequestTest, CallInfoReqAsksForOptionalItemsOnlyForTheirSelectors) {
    struct Case {
        ksCI_TYPE selector;
        const char* uuid;
        const char* thirdParty;
        const char* element;
    };
    const Case cases[] = {
        {ksCI_ALL, "true", "true",
         R"(<CallInfoReq ReportUUID="true" ReportThirdPartyDN="true" ></CallInfoReq>)"},
        {ksCI_ALL, "true", "false", R"(<CallInfoReq ReportUUID="true" ></CallInfoReq>)"},
        {ksCI_ALL, "false", "true", R"(<CallInfoReq ReportThirdPartyDN="true" ></CallInfoReq>)"},
        {ksCI_ALL, "false", "false", "<CallInfoReq></CallInfoReq>"},
        {ksCI_CALL_UUID, "true", "true",
         R"(<CallInfoReq ReportUUID="true" ReportThirdPartyDN="true" ></CallInfoReq>)"},
        {ksCI_3RD_PARTY_DN, "false", "true", R"(<CallInfoReq ReportThirdPartyDN="true" ></CallInfoReq>)"},
        {ksCI_ANI, "true", "true", "<CallInfoReq></CallInfoReq>"},
    };
    startCall(5);
    // The rows share one fixture, so each takes a fresh id, 20 for the first and 26 for the last.
    // Reusing an id would let a row's checks read the record of the row before.
    ksRQ rq = 20;
    for (const Case& c : cases) {
        // Both settings are written for each row before its request is constructed, so that
        // nothing carries over from the previous row.
        cfg.setCallinfoAllReturnsUuid(c.uuid);
        cfg.setCallinfoAllReturns3rdPartyDN(c.thirdParty);
        CallInfoReqMsg req(rq, 5, c.selector);
        EXPECT_EQ(element(req), c.element) << c.selector << " " << c.uuid << " " << c.thirdParty;
        // The selector has to be kept with the request, because the CallInfoResp handler later
        // picks the answer's text by it.
        EXPECT_EQ(rqIDList.getKsCiType(rq), c.selector);
        EXPECT_TRUE(rqIDList.isInProgress(rq));
        ++rq;
    }
}

// Shows what a request made during a call leaves behind: a waiting record under its id with its
// message type, and the id as the latest on the port's list. A CallStatus from the server that
// names no id is matched to a waiting request of the fitting type, so a wrong type here would
// leave the request unanswered.
TEST_F(CatalogueRequestTest, RequestsOfACallUseThePortsCallIdAndJoinItsList) {
    const uint32_t callid = startCall(5);
    InitConfReqMsg req(7, 5, "300");
    EXPECT_EQ(req.getCallid(), callid);
    EXPECT_TRUE(rqIDList.isInProgress(7));
    EXPECT_STREQ(rqIDList.getReqMsgType(7), "InitConf");
    EXPECT_EQ(portList.getPort(5)->getLatestRqID(), 7u);
}

// EndCall waits for no server message: its record holds code 0 and the text OK as soon as the
// constructor returns. The count of active calls goes from 1 to 0 with the first request and stays
// at 0 with the second, even though the second has another id and another name.
TEST_F(CatalogueRequestTest, EndCallIsAnsweredAtOnceAndCountsTheCallOutOnce) {
    startCall(5);
    // Checked with ASSERT because the zero expected further down would prove nothing if the call
    // had not been counted first.
    ASSERT_EQ(portList.getNumberActiveCalls(), 1);
    EndCallReqMsg first(5, 7, "NoteCallEnd");
    // Only the exact name NoteCallEnd is used here; the element table shows that the same word in
    // lower case is handled as an active release.
    EXPECT_TRUE(first.isNoteCallEnd());
    EXPECT_FALSE(rqIDList.isInProgress(7));
    EXPECT_EQ(rqIDList.getReturnCode(7), 0);
    EXPECT_STREQ(rqIDList.getResponseText(7), "OK");
    EXPECT_EQ(portList.getNumberActiveCalls(), 0);
    EndCallReqMsg second(5, 8, "CallComplete");
    EXPECT_EQ(portList.getNumberActiveCalls(), 0);
}

// Neither request waits for the server. The check that the record is active comes first, so that
// the result of isInProgress is read from a record known to exist.
TEST_F(CatalogueRequestTest, ConnectedAndLogMsgAreAnsweredAtOnce) {
    startCall(5);
    ConnectedReqMsg connected(7, 5);
    LogMsgReqMsg log(8, 5, "hello");
    for (ksRQ rq : {7u, 8u}) {
        EXPECT_TRUE(rqIDList.isActive(rq));
        EXPECT_FALSE(rqIDList.isInProgress(rq));
        EXPECT_EQ(rqIDList.getReturnCode(rq), 0);
        EXPECT_STREQ(rqIDList.getResponseText(rq), "OK");
    }
}

// CallStatus is constructed with a port and no request id, so it must leave no trace in either
// table. The test notes the table size and the port's list, constructs three of them and compares;
// one leftover record per request would make the size grow by 3.
TEST_F(CatalogueRequestTest, CallStatusSetsEstablishedAndLeavesNothingRegistered) {
    startCall(5);
    // This InitConf request is what the last check looks for: it waits for Dialing, and must still
    // be found after the three status requests.
    const ksRQ makeCall = addRequest(5, "InitConf");
    const int records = rqIDList.getSize();
    // A copy, not a reference, so the comparison below is with the list as it was before the loop.
    const std::vector<ksRQ> list = portList.getPort(5)->getRqIDs();
    for (int i = 0; i < 3; ++i) {
        CallStatusReqMsg req(5);
        EXPECT_EQ(element(req), R"(<CallStatus Event="Established"></CallStatus>)");
    }
    EXPECT_EQ(portList.getPort(5)->getCallStatus(), Established);
    EXPECT_EQ(rqIDList.getSize(), records);
    EXPECT_EQ(portList.getPort(5)->getRqIDs(), list);
    // Id 0 is looked up on purpose: a request without an id could otherwise have been entered
    // under zero.
    EXPECT_FALSE(rqIDList.isActive(0));
    // The port's other requests still match their answers.
    EXPECT_EQ(portList.getPort(5)->getReqID("CallStatus", Dialing), makeCall);
}

// The mark is read before and after, which ties the change to the constructor of
// AccessNumGetReqMsg and not to startCall.
TEST_F(CatalogueRequestTest, AccessNumGetMarksThePort) {
    startCall(5);
    EXPECT_FALSE(portList.getPort(5)->isCDTInit());
    AccessNumGetReqMsg req(7, 5, "800", "sw1", "Route");
    EXPECT_TRUE(portList.getPort(5)->isCDTInit());
    EXPECT_STREQ(rqIDList.getReqMsgType(7), "AccessNumGet");
}

// Agent requests take the login call id held by the engine and not the port's own. The port is
// passed as text, "6", while the tables are asked with the number 6. The two halves cover a port
// without a record, where one is opened, and a port in a call, which must stay as it was.
TEST_F(CatalogueRequestTest, AgentRequestsCarryTheLoginCallId) {
    // The literal is broken after each \xFF because a hex escape swallows every hex digit that
    // follows it. Written in one piece, \xFF3000 would be read as a single character that is out
    // of range.
    const std::string login = "<CallId>ivr1\xFF"
                              "3000\xFF"
                              "1</CallId>";
    catalogue.setLoginCallid(login);
    // A port without a record: the agent request opens one.
    AgentLoginReqMsg first(7, "6", "q1", "a1", "pw", true);
    // Searching for the id and the start of the element as one string also proves that nothing
    // stands between them.
    EXPECT_NE(std::string(first.getXMLMsg()).find(login + "<AgentLogin "), std::string::npos);
    ASSERT_TRUE(portList.isActive(6));
    EXPECT_STREQ(rqIDList.getReqMsgType(7), "AgentLogin");
    // With a record the agent request stays off the port's list and its status.
    startCall(5);
    portList.setCallStatus(5, Established);
    const std::vector<ksRQ> list = portList.getPort(5)->getRqIDs();
    AgentReadyReqMsg ready(8, "5", "q1", "ManualIn", false);
    EXPECT_NE(std::string(ready.getXMLMsg()).find(login + "<AgentReady "), std::string::npos);
    // The request is waiting in the request table, as checked below, yet absent from the port's
    // list.
    EXPECT_EQ(portList.getPort(5)->getRqIDs(), list);
    EXPECT_EQ(portList.getPort(5)->getCallStatus(), Established);
    EXPECT_TRUE(rqIDList.isInProgress(8));
}

// Follows three call ids on one port. NewCall replaces the first and is answered at once; MakeCall
// replaces the second and stays in progress, since it is answered by a later Dialing event. The
// three requests after it must all report MakeCall's call id.
TEST_F(CatalogueRequestTest, NewCallAndMakeCallOpenANewCallTheOthersDoNot) {
    const uint32_t old = startCall(5);
    NewCallReqMsg newCall(5, 7, "800", "555");
    EXPECT_NE(newCall.getCallid(), old);
    EXPECT_EQ(portList.getPort(5)->getCallid(), newCall.getCallid());
    EXPECT_FALSE(rqIDList.isInProgress(7));
    EXPECT_EQ(rqIDList.getReturnCode(7), 0);
    MakeCallReqMsg makeCall(5, 8, "901");
    EXPECT_EQ(portList.getPort(5)->getCallid(), makeCall.getCallid());
    EXPECT_NE(makeCall.getCallid(), newCall.getCallid());
    EXPECT_TRUE(rqIDList.isInProgress(8));
    // Mind the argument order: these three take the request id first and the port second, while
    // NewCallReqMsg and MakeCallReqMsg above take the port first. Both are plain integers, so a
    // swap would compile.
    OneStepConfReqMsg conf(9, 5, "300");
    OneStepXferReqMsg xfer(10, 5, "300", nullptr);
    RetrieveCallReqMsg retrieve(11, 5);
    EXPECT_EQ(conf.getCallid(), makeCall.getCallid());
    EXPECT_EQ(xfer.getCallid(), makeCall.getCallid());
    EXPECT_EQ(retrieve.getCallid(), makeCall.getCallid());
}

// RouteRequest stores its id on the port as the route request, which the routing answer is later
// recorded on. TreatStatus is given id 30 but must not use it for a record: the table size, the id
// itself and the port's list are all checked for that.
TEST_F(CatalogueRequestTest, RouteRequestOpensTheRouteSequenceTreatStatusRegistersNowhere) {
    startCall(5);
    RouteRequestReqMsg route(7, 5, "700");
    EXPECT_TRUE(portList.getPort(5)->isRouteSequenceInProgress());
    EXPECT_EQ(portList.getPort(5)->getRouteReqID(), 7u);
    const int records = rqIDList.getSize();
    const std::vector<ksRQ> list = portList.getPort(5)->getRqIDs();
    TreatStatusReqMsg started(5, 30, true, nullptr);
    EXPECT_EQ(rqIDList.getSize(), records);
    EXPECT_FALSE(rqIDList.isActive(30));
    EXPECT_EQ(portList.getPort(5)->getRqIDs(), list);
}

// The version request is answered from the settings while it is constructed. No service, an empty
// one and one that starts with a space give the Kestova version. The exact name ivr1 gives the
// driver version, or Unknown while none is set. Other names give the Zerrin version, and "ivr"
// belongs there, so a prefix is not enough.
TEST_F(CatalogueRequestTest, VersionIsAnsweredLocally) {
    cfg.setKestovaVersion("8.1.000.11");
    startCall(5);
    portList.setCallStatus(5, Established);
    struct Case {
        const char* service;
        const char* answer;
    };
    const Case cases[] = {{nullptr, "8.1.000.11"}, {"", "8.1.000.11"}, {" x", "8.1.000.11"},
                          {"ivr1", "Unknown"},     {"ivr", "9.9"},     {"other", "9.9"}};
    // The answer expected for this setting is 9.9 alone, without the word in front of the number.
    cfg.setZerrinVersion("Zerrin 9.9");
    ksRQ rq = 40;
    for (const Case& c : cases) {
        VersionReqMsg version(rq, 5, c.service);
        EXPECT_STREQ(rqIDList.getResponseText(rq), c.answer) << (c.service ? c.service : "null");
        EXPECT_FALSE(rqIDList.isInProgress(rq));
        EXPECT_EQ(rqIDList.getReturnCode(rq), 0);
        ++rq;
    }
    cfg.setIVRDriverVersion("2.5");
    // The six rows used ids 40 to 45, so this request gets 46. The same service now has a driver
    // version to report.
    VersionReqMsg driver(rq, 5, "ivr1");
    EXPECT_STREQ(rqIDList.getResponseText(rq), "2.5");
}

// The request needs a call id even on an idle port, so it opens a record there, but the port must
// not count as having an active call. In the second half the count of 1 comes from startCall
// alone: port 6 still has its record and still adds nothing.
TEST_F(CatalogueRequestTest, VersionOnAPortWithoutACallOpensOneThatIsNotCounted) {
    VersionReqMsg version(7, 6, nullptr);
    ASSERT_TRUE(portList.isActive(6));
    EXPECT_EQ(portList.getPort(6)->getCallid(), version.getCallid());
    EXPECT_EQ(portList.getNumberActiveCalls(), 0);
    // On an active call it stays on that call.
    startCall(5);
    portList.setCallStatus(5, Ringing);
    const uint32_t callid = portList.getPort(5)->getCallid();
    VersionReqMsg onCall(8, 5, nullptr);
    EXPECT_EQ(portList.getPort(5)->getCallid(), callid);
    EXPECT_EQ(portList.getNumberActiveCalls(), 1);
}

// One object sends several registrations, one for each DN. Each successful setDNandProcess gives
// it a new call id, a new request id and new message text, while a null DN is refused with false.
// The ids of the first message are saved because the second call replaces them in the object.
TEST_F(CatalogueRequestTest, DialOutRegistryBuildsOneMessagePerDN) {
    DialOutRegistryReqMsg registry(12);
    EXPECT_FALSE(registry.setDNandProcess(nullptr));
    ASSERT_TRUE(registry.setDNandProcess("5551"));
    EXPECT_EQ(element(registry), R"(<DialOutRegistry Command="Add" DN="5551"></DialOutRegistry>)");
    const uint32_t first = registry.getCallid();
    const ksRQ firstRq = registry.getRequestID();
    ASSERT_TRUE(registry.setDNandProcess("5552"));
    EXPECT_EQ(element(registry), R"(<DialOutRegistry Command="Add" DN="5552"></DialOutRegistry>)");
    EXPECT_NE(registry.getCallid(), first);
    EXPECT_NE(registry.getRequestID(), firstRq);
    EXPECT_STREQ(rqIDList.getReqMsgType(registry.getRequestID()), "DialOutRegistry");
    // One envelope per message, not the first one's pieces again.
    const std::string xml = registry.getXMLMsg();
    EXPECT_EQ(xml.find("5551"), std::string::npos);
}

// Sends the log to standard output at its most detailed, captures it while a login is built, and
// searches it for the password. The password holds & and <, so it has to pass through the escaping
// code, which traces its input for other values such as the queue.
TEST_F(CatalogueRequestTest, AgentLoginNeverLogsThePassword) {
    cfg.setLogFileName("con");
    cfg.setVerbose("all");
    cfg.setLogPrintLevel("detail");
    // The settings take effect on the logger only through this call, so it is made before the
    // capture starts and again once the settings are put back.
    logr.setConfig(false);
    ::testing::internal::CaptureStdout();
    {
        // The inner block ends the login's life before the output is collected, so whatever its
        // destructor logs is searched too.
        AgentLoginReqMsg login(7, "6", "q&1", "a1", "s3cr&t<", true);
        EXPECT_EQ(
            element(login),
            R"(<AgentLogin ReqId="7" PortNum="6" Queue="q&amp;1" AgentId="a1" Password="s3cr&amp;t&lt;"></AgentLogin>)");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    cfg.setVerbose("none");
    cfg.setLogPrintLevel("none");
    logr.setConfig(false);
    // Proves that the log was captured at all; without it, the password check below would pass on
    // empty output.
    EXPECT_NE(out.find("Start processing AgentLogin message"), std::string::npos);
    // The queue's escaping is traced, the password's is not.
    EXPECT_NE(out.find("q&1"), std::string::npos);
    // Looks for the part before the first escaped character, which is the same in the raw and the
    // escaped password, so either form would be found.
    EXPECT_EQ(out.find("s3cr"), std::string::npos);
}
