// The catalogue's response handlers: what each server message leaves in the
// port and request tables, and the answer text the driver receives.
#include <gtest/gtest.h>

#include <string>

#include "catalogue_fixture.h"
#include "protocol/requests/RouteRequestReqMsg.h"
#include "protocol/responses/AccessNumRespMsg.h"
#include "protocol/responses/CallInfoRespMsg.h"
#include "protocol/responses/CallStatusRespMsg.h"
#include "protocol/responses/CancelRespMsg.h"
#include "protocol/responses/DialOutRegistryRespMsg.h"
#include "protocol/responses/DialOutRespMsg.h"
#include "protocol/responses/RouteRespMsg.h"
#include "protocol/responses/StatRespMsg.h"
#include "protocol/responses/TreatCallRespMsg.h"
#include "protocol/responses/UDataRespMsg.h"
#include "settings/Configuration.h"

// Fixture of the handler tests, with one call open on port 5. A test usually puts a waiting
// request in the table, delivers a server message for that call and then reads the tables.
// deliver() calls doParse before process and holds the library lock around both.
class CatalogueResponseTest : public CatalogueTest {
protected:
    // The base SetUp comes first because it installs the engine fake and the default settings;
    // only then is the call opened whose id the messages carry.
    void SetUp() override {
        CatalogueTest::SetUp();
        callid = startCall(5);
    }
    // Wraps a body as a server message for the open call. It needs the id stored by SetUp, so it
    // cannot be used for constants at file level.
    std::string onPort5(const std::string& body) { return serverMessage(body, 5, callid); }
    // Adds the selector by hand, as the constructor of CallInfoReqMsg would. The handler chooses
    // between the full list and a single item by this stored value.
    ksRQ callInfoRequest(ksCI_TYPE selector) {
        const ksRQ rq = addRequest(5, "CallInfoReq");
        rqIDList.setKsCiType(rq, selector);
        return rq;
    }
    uint32_t callid = 0;
};

// ---------------------------------------------------------------- CallInfoResp

namespace {
const char* const kTwoItems = "<CallInfoResp ANI='a' DNIS='d'/>";
// The full list for kTwoItems with default settings: 13 items in a fixed order, with NULL for the
// 11 that the message lacks. UUID and ThirdPartyDN are left out because their settings are off.
const char* const kAllNull =
    "|ANI=a|DNIS=d|CalledNum=NULL|ConnId=NULL|TSCallId=NULL|PortDN=NULL|PortTrunk=NULL"
    "|PortQueue=NULL|OtherDN=NULL|OtherTrunk=NULL|OtherQueue=NULL|LastEvent=NULL"
    "|FirstHomeLocation=NULL";
} // namespace

// The message carries no request id, so the handler has to find the waiting CallInfoReq itself.
// Missing items are no error: the code is 0 and the request is closed.
TEST_F(CatalogueResponseTest, CallInfoAllListsThirteenItemsWithNullForMissingOnes) {
    const ksRQ rq = callInfoRequest(ksCI_ALL);
    deliver<CallInfoRespMsg>(onPort5(kTwoItems));
    EXPECT_STREQ(rqIDList.getResponseText(rq), kAllNull);
    EXPECT_EQ(rqIDList.getReturnCode(rq), 0);
    EXPECT_FALSE(rqIDList.isInProgress(rq));
}

// With both optional settings on, the list grows from 13 items to 15, the two extra ones at the
// end. Compat65 changes the word for a missing item from NULL to Not Available, and the empty DNIS
// counts as missing just like the absent ThirdPartyDN. The attributes arrive in another order than
// the answer lists them, so the order is the handler's own.
TEST_F(CatalogueResponseTest, CallInfoAllWithOptionalItemsAndCompat65) {
    cfg.setCallinfoAllReturnsUuid("true");
    cfg.setCallinfoAllReturns3rdPartyDN("true");
    cfg.setCompat65("true");
    const ksRQ rq = callInfoRequest(ksCI_ALL);
    deliver<CallInfoRespMsg>(
        onPort5("<CallInfoResp ANI='a' DNIS='' UUID='u1' ConnId='c9' LastEvent='EventRinging' "
                "TSCallId='t' PortDN='p' PortTrunk='pt' PortQueue='pq' OtherDN='o' "
                "OtherTrunk='ot' OtherQueue='oq' CalledNum='cn' FirstHomeLocation='f'/>"));
    EXPECT_STREQ(
        rqIDList.getResponseText(rq),
        "|ANI=a|DNIS=Not Available|CalledNum=cn|ConnId=c9|TSCallId=t|PortDN=p|PortTrunk=pt|PortQueue=pq"
        "|OtherDN=o|OtherTrunk=ot|OtherQueue=oq|LastEvent=EventRinging|FirstHomeLocation=f|UUID=u1"
        "|ThirdPartyDN=Not Available");
}

// A single selector is answered with the bare value. An item the message lacks, such as ksCI_DN
// here, still gives code 0, with the text chosen by compat65. A selector the handler does not know
// gives -1000 and Not Available whatever that setting says; the cast value 140 stands for any such
// number.
TEST_F(CatalogueResponseTest, CallInfoSingleItemAnswers) {
    struct Case {
        ksCI_TYPE selector;
        const char* compat65;
        const char* answer;
        ksRET code;
    };
    const Case cases[] = {
        {ksCI_ANI, "false", "a", 0},
        {ksCI_DNIS, "false", "d", 0},
        {ksCI_DN, "false", "NULL", 0},
        {ksCI_DN, "true", "Not Available", 0},
        {ksCI_CALL_UUID, "false", "NULL", 0},
        {ksCI_UNKNOWN, "false", "Not Available", -1000},
        {static_cast<ksCI_TYPE>(140), "false", "Not Available", -1000},
    };
    for (const Case& c : cases) {
        cfg.setCompat65(c.compat65);
        // Each row's request is answered before the next row adds one, so the message, which names
        // no id, can only meet the row's own request.
        const ksRQ rq = callInfoRequest(c.selector);
        deliver<CallInfoRespMsg>(onPort5(kTwoItems));
        EXPECT_STREQ(rqIDList.getResponseText(rq), c.answer) << c.selector;
        EXPECT_EQ(rqIDList.getReturnCode(rq), c.code) << c.selector;
    }
}

// The port record is updated whether or not a request waits for the message. The id starts as
// "old" so that the change to c1 is seen.
TEST_F(CatalogueResponseTest, CallInfoUpdatesThePortWithoutARequest) {
    portList.getPort(5)->setConnID("old");
    deliver<CallInfoRespMsg>(onPort5("<CallInfoResp ConnId='c1' LastEvent='EventHeld'/>"));
    EXPECT_STREQ(portList.getPort(5)->getConnID(), "c1");
    EXPECT_STREQ(portList.getPort(5)->getLastEvent(), "EventHeld");
    // Empty values: the connection id stays, the last event reads as missing.
    cfg.setCompat65("true");
    // The two empty attributes are treated differently: ConnId keeps c1, while LastEvent is
    // overwritten with the text for a missing item, which is Not Available because compat65 is on.
    deliver<CallInfoRespMsg>(onPort5("<CallInfoResp ConnId='' LastEvent=''/>"));
    EXPECT_STREQ(portList.getPort(5)->getConnID(), "c1");
    EXPECT_STREQ(portList.getPort(5)->getLastEvent(), "Not Available");
}

// The first message names the younger request, which is answered although an older one of the same
// type waits. The second names none and goes to the older one. The selectors differ, so the texts
// d and a show which request each answer was made for.
TEST_F(CatalogueResponseTest, CallInfoAnswersTheOldestRequestOrTheNamedOne) {
    const ksRQ older = callInfoRequest(ksCI_ANI);
    const ksRQ younger = callInfoRequest(ksCI_DNIS);
    deliver<CallInfoRespMsg>(onPort5("<CallInfoResp ANI='a' DNIS='d'><RequestId>" + std::to_string(younger) +
                                     "</RequestId></CallInfoResp>"));
    EXPECT_TRUE(rqIDList.isInProgress(older));
    EXPECT_STREQ(rqIDList.getResponseText(younger), "d");
    deliver<CallInfoRespMsg>(onPort5(kTwoItems));
    EXPECT_STREQ(rqIDList.getResponseText(older), "a");
}

// Call id 77 is entered for port 9 without opening a record there. The handler can thus resolve
// the call but finds no port to update, and it must not create one.
TEST_F(CatalogueResponseTest, CallInfoForAPortWithoutARecordChangesNothing) {
    callidList.addElement(77, 9);
    deliver<CallInfoRespMsg>(serverMessage("<CallInfoResp ConnId='c1'/>", 9, 77));
    EXPECT_FALSE(portList.isActive(9));
}

TEST_F(CatalogueResponseTest, CallInfoAnswerGrowsWithTheServersValues) {
    // Far beyond the 1,000 characters an answer of the original could hold.
    const std::string big(3000, 'x');
    const ksRQ rq = callInfoRequest(ksCI_ALL);
    deliver<CallInfoRespMsg>(onPort5("<CallInfoResp ANI='" + big + "' OtherDN='" + big + "'/>"));
    // Both replaced pieces are 13 characters long: "|OtherDN=NULL" is found by search, and
    // "|ANI=a|DNIS=d" stands at the start. DNIS becomes NULL because this message does not carry
    // it. The expected text then holds both values of 3,000 characters in full.
    std::string expected = kAllNull;
    expected.replace(expected.find("|OtherDN=NULL"), 13, "|OtherDN=" + big);
    expected.replace(0, 13, "|ANI=" + big + "|DNIS=NULL");
    EXPECT_EQ(std::string(rqIDList.getResponseText(rq)), expected);
}

// ------------------------------------------------------------------ CallStatus

TEST_F(CatalogueResponseTest, CallStatusEventTable) {
    // Each row gives the port's status before the event and all that the handler should leave
    // after it. The code is what the handler reports as its last error.
    struct Case {
        const char* event;
        CallStatus before;
        CallStatus after;
        const char* lastEvent;
        bool clearsConsultation;
        ksRET code;
    };
    // The status before matters for calls made by MakeCall: Busy turns DialingMakeCall into
    // BusyMakeCall, and Dialing leaves DialingMakeCall as it is. ConfPartyAdd, Retrieved and
    // XferComplete also clear the consultation mark. Event names are case-sensitive, so "busy" is
    // an unknown event: the status stays, the last event becomes Unknown and the code is -1000.
    const Case cases[] = {
        {"Busy", Ringing, Busy, "EventBusy", false, 0},
        {"Busy", DialingMakeCall, BusyMakeCall, "EventBusy", false, 0},
        {"ConfPartyAdd", Established, ConfPartyAdd, "EventConfPartyAdd", true, 0},
        {"ConfPartyDel", Established, ConfPartyDel, "EventConfPartyDel", false, 0},
        {"Dialing", Established, Dialing, "EventDialing", false, 0},
        {"Dialing", DialingMakeCall, DialingMakeCall, "EventDialing", false, 0},
        {"Established", Ringing, Established, "EventEstablished", false, 0},
        {"Held", Established, Held, "EventHeld", false, 0},
        {"Released", Established, Released, "EventReleased", false, 0},
        {"Retrieved", Held, Retrieved, "EventRetrieved", true, 0},
        {"Ringing", Unknown, Ringing, "EventRinging", false, 0},
        {"XferComplete", Established, XferComplete, "EventXferComplete", true, 0},
        {"busy", Ringing, Ringing, "Unknown", false, -1000},
        {"Whatever", Established, Established, "Unknown", false, -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Port* record = portList.getPort(5);
        record->setCallStatus(c.before);
        // Set before each row, because an earlier row may have cleared it and a clearing event
        // could then not be told from one that leaves it alone.
        record->setCCIReceived(true);
        // Named by its id, so the return code shows even where matching answers nothing.
        const ksRQ rq = addRequest(5, "InitConf");
        // Kept in a variable so that its last error can be read after delivery, which also covers
        // the rows whose request is not checked.
        CallStatusRespMsg handler;
        deliver(handler, onPort5(std::string("<CallStatus Event='") + c.event + "'><RequestId>" +
                                 std::to_string(rq) + "</RequestId></CallStatus>"));
        EXPECT_EQ(record->getCallStatus(), c.after);
        EXPECT_STREQ(record->getLastEvent(), c.lastEvent);
        EXPECT_EQ(record->isCCIReceived(), !c.clearsConsultation);
        // Busy, BusyMakeCall, Ringing, Held and ConfPartyDel are left out here, and so are rows
        // where the status does not change. Six rows pass both conditions: ConfPartyAdd, Dialing
        // from Established, Established, Released, Retrieved and XferComplete.
        const bool matchable = c.after != Busy && c.after != BusyMakeCall && c.after != Ringing &&
                               c.after != Held && c.after != ConfPartyDel;
        if (matchable && c.before != c.after) {
            EXPECT_FALSE(rqIDList.isInProgress(rq));
            EXPECT_STREQ(rqIDList.getResponseText(rq), c.event);
            EXPECT_EQ(rqIDList.getReturnCode(rq), c.code);
        }
        EXPECT_EQ(handler.getLastError(), c.code);
    }
}

// Pairs each request type with the event that completes it. The UDataGet is added first and is
// therefore older, so a handler that simply took the oldest request would close the wrong one and
// fail the last check of the loop.
TEST_F(CatalogueResponseTest, CallStatusAnswersTheRequestItCompletes) {
    struct Case {
        const char* type;
        const char* event;
    };
    const Case cases[] = {{"InitConf", "Dialing"},          {"MakeCall", "Dialing"},
                          {"DialOutInit", "Dialing"},       {"RetrieveCall", "Retrieved"},
                          {"CompleteConf", "ConfPartyAdd"}, {"OneStepConf", "ConfPartyAdd"},
                          {"CompleteXfer", "XferComplete"}, {"OneStepXfer", "XferComplete"}};
    for (const Case& c : cases) {
        // Put back for each row, so that the event always finds the port in the same state and
        // brings a change of status.
        portList.setCallStatus(5, Established);
        const ksRQ other = addRequest(5, "UDataGet");
        const ksRQ rq = addRequest(5, c.type);
        deliver<CallStatusRespMsg>(onPort5(std::string("<CallStatus Event='") + c.event + "'/>"));
        EXPECT_FALSE(rqIDList.isInProgress(rq)) << c.type;
        EXPECT_STREQ(rqIDList.getResponseText(rq), c.event) << c.type;
        EXPECT_TRUE(rqIDList.isInProgress(other)) << c.type;
    }
    // Held answers nothing, even the request that waits for another state.
    const ksRQ waiting = addRequest(5, "InitConf");
    deliver<CallStatusRespMsg>(onPort5("<CallStatus Event='Held'/>"));
    EXPECT_TRUE(rqIDList.isInProgress(waiting));
}

// An event attribute under another name counts as missing. The error stays in the handler: the
// waiting request is not closed with it, and the port keeps its status.
TEST_F(CatalogueResponseTest, CallStatusWithoutEventChangesNothing) {
    portList.setCallStatus(5, Established);
    const ksRQ rq = addRequest(5, "InitConf");
    CallStatusRespMsg handler;
    deliver(handler, onPort5("<CallStatus Other='Dialing'/>"));
    EXPECT_EQ(handler.getLastError(), -1000);
    EXPECT_STREQ(handler.getResponseText(), "INVALID DATA");
    EXPECT_EQ(portList.getPort(5)->getCallStatus(), Established);
    EXPECT_TRUE(rqIDList.isInProgress(rq));
}

// The expected id is one space and not an empty string, so code that tests for a blank connection
// id has to allow for it.
TEST_F(CatalogueResponseTest, ReleasedBlanksTheConnectionId) {
    portList.getPort(5)->setConnID("c1");
    deliver<CallStatusRespMsg>(onPort5("<CallStatus Event='Released'/>"));
    EXPECT_STREQ(portList.getPort(5)->getConnID(), " ");
}

// ---------------------------------------------------------------------- Cancel

TEST_F(CatalogueResponseTest, CancelAnswersTheTreatmentAndConfirms) {
    const ksRQ treatment = addRequest(5, "GetRequest");
    // Stands for the treatment already handed to the driver. The cancel must replace this text
    // with OK, not merely close the request.
    rqIDList.setResponseText(treatment, "|PlayAnnouncement|");
    deliver<CancelRespMsg>(onPort5("<Cancel/>"));
    EXPECT_FALSE(rqIDList.isInProgress(treatment));
    EXPECT_STREQ(rqIDList.getResponseText(treatment), "OK");
    EXPECT_EQ(rqIDList.getReturnCode(treatment), 0);
    // ASSERT stops the test here if nothing was recorded, before the next line reads the first
    // entry.
    ASSERT_EQ(catalogue.cancelled.size(), 1u);
    EXPECT_EQ(catalogue.cancelled[0], 5u);
    // Without a treatment in progress the confirmation still goes out.
    deliver<CancelRespMsg>(onPort5("<Cancel/>"));
    EXPECT_EQ(catalogue.cancelled.size(), 2u);
}

// The call resolves to port 9, which has no record. The confirmation depends on the record, not on
// a waiting treatment, since the test above gets one without a treatment.
TEST_F(CatalogueResponseTest, CancelForAPortWithoutARecordSendsNoConfirmation) {
    callidList.addElement(77, 9);
    deliver<CancelRespMsg>(serverMessage("<Cancel/>", 9, 77));
    EXPECT_TRUE(catalogue.cancelled.empty());
}

// --------------------------------------------------------------- AccessNumResp

TEST_F(CatalogueResponseTest, AccessNumberAnswers) {
    // The cancel flag says which of the two waiting requests the row should answer; the other must
    // stay open.
    struct Case {
        const char* attributes;
        bool cancel;
        const char* text;
        ksRET code;
    };
    // Only the exact word Failure is an error, and it wins even when a number is present. Lower
    // case "failure" is passed on as an ordinary result with code 0. For a Get, an empty AccessNum
    // gives an empty answer, while an absent one gives the action and the result, as in Get
    // Success.
    const Case cases[] = {
        {"Action='Get' Result='Success' AccessNum='5551234'", false, "5551234", 0},
        {"Action='Get' Result='Success'", false, "Get Success", 0},
        {"Action='Get' Result='Success' AccessNum=''", false, "", 0},
        {"Action='Get' Result='Failure' AccessNum='5551234'", false, "Error Failure", -1000},
        {"Action='Get' Result='failure'", false, "Get failure", 0},
        {"Action='Cancel' Result='Success'", true, "Cancel Success", 0},
        {"Action='Cancel' Result='Failure'", true, "Error Failure", -1000},
    };
    for (const Case& c : cases) {
        // Both kinds wait in each row, so an answer that ignored the Action would close the wrong
        // one and be noticed.
        const ksRQ get = addRequest(5, "AccessNumGet");
        const ksRQ cancel = addRequest(5, "AccessNumCancel");
        deliver<AccessNumRespMsg>(onPort5(std::string("<AccessNumResp ") + c.attributes + "/>"));
        const ksRQ answered = c.cancel ? cancel : get;
        const ksRQ untouched = c.cancel ? get : cancel;
        EXPECT_FALSE(rqIDList.isInProgress(answered)) << c.attributes;
        EXPECT_STREQ(rqIDList.getResponseText(answered), c.text) << c.attributes;
        EXPECT_EQ(rqIDList.getReturnCode(answered), c.code) << c.attributes;
        EXPECT_TRUE(rqIDList.isInProgress(untouched)) << c.attributes;
        // Must go before the next row: an unnamed answer closes the oldest request of its type, so
        // a leftover would take the answer meant for the next row's request.
        rqIDList.removeElement(untouched);
    }
}

TEST_F(CatalogueResponseTest, AccessNumberAnswerClosesTheOlderGetAndNeedsItsAttributes) {
    const ksRQ older = addRequest(5, "AccessNumGet");
    const ksRQ younger = addRequest(5, "AccessNumGet");
    // The first body lacks the Action and the second the Result. Either gap makes the message
    // invalid, and neither may close a waiting request.
    for (const char* body : {"<AccessNumResp Result='Success'/>", "<AccessNumResp Action='Get'/>"}) {
        AccessNumRespMsg handler;
        deliver(handler, onPort5(body));
        EXPECT_EQ(handler.getLastError(), -1000) << body;
        EXPECT_STREQ(handler.getResponseText(), "INVALID DATA") << body;
        EXPECT_TRUE(rqIDList.isInProgress(older)) << body;
    }
    deliver<AccessNumRespMsg>(onPort5("<AccessNumResp Action='Get' Result='Success' AccessNum='1'/>"));
    EXPECT_FALSE(rqIDList.isInProgress(older));
    EXPECT_TRUE(rqIDList.isInProgress(younger));
    // A cancel answer with no cancel waiting answers no get.
    deliver<AccessNumRespMsg>(onPort5("<AccessNumResp Action='Cancel' Result='Success'/>"));
    EXPECT_TRUE(rqIDList.isInProgress(younger));
}

// ------------------------------------------------------------- routing, treatment

TEST_F(CatalogueResponseTest, TreatmentsAreQueuedInArrivalOrder) {
    // A route request id is put on the port first, since treatments arrive while a route request
    // is open.
    portList.setRouteRequestID(5, addRequest(5, "RouteRequest"));
    deliver<TreatCallRespMsg>(onPort5("<TreatCall Type='CollectDigits'><Parameters><Node Name='A' Type='Str' "
                                      "Val='1'/></Parameters></TreatCall>"));
    deliver<TreatCallRespMsg>(onPort5("<TreatCall Type='PlayAnnouncement'/>"));
    // Has no Type, so it is not queued; the count below is therefore 2 after three messages.
    deliver<TreatCallRespMsg>(onPort5("<TreatCall Other='x'/>"));
    Port* record = portList.getPort(5);
    EXPECT_TRUE(record->isTreatmentReceived());
    EXPECT_EQ(record->getNumTreatments(), 2);
    // The queued text is the type followed by each name and value, with a bar before, between and
    // after them. A treatment without parameters is just its type between two bars. Reading takes
    // the entry out of the queue, and an empty queue gives a null pointer.
    EXPECT_STREQ(record->getNextTreatment(), "|CollectDigits|A|1|");
    EXPECT_STREQ(record->getNextTreatment(), "|PlayAnnouncement|");
    EXPECT_EQ(record->getNextTreatment(), nullptr);
}

TEST_F(CatalogueResponseTest, RouteResponseAnswers) {
    struct Case {
        const char* body;
        const char* vorl;
        const char* text;
        ksRET code;
    };
    // Without a Dest the answer is the route type, followed by any extension pairs with no closing
    // bar. With a Dest it is the destination alone, and the SWITCH extension is joined to it as
    // 4000@sw1 only when the VORL setting is true; without that extension the setting has no
    // effect. An unknown route type is returned as the text with code -1000, but the route is
    // still acknowledged.
    const Case cases[] = {
        {"<RouteResponse RouteType='Normal'/>", "false", "RouteType Normal", 0},
        {"<RouteResponse RouteType='Default'><Extensions><NVPair><NVName>A</NVName><NVVal>1</NVVal></NVPair>"
         "<NVPair><NVName>B</NVName><NVVal>2</NVVal></NVPair></Extensions></RouteResponse>",
         "false", "RouteType Default|A|1|B|2", 0},
        {"<RouteResponse RouteType='Normal'><Dest>4000</Dest><Extensions><NVPair><NVName>SWITCH</NVName>"
         "<NVVal>sw1</NVVal></NVPair></Extensions></RouteResponse>",
         "false", "4000", 0},
        {"<RouteResponse RouteType='Normal'><Dest>4000</Dest><Extensions><NVPair><NVName>SWITCH</NVName>"
         "<NVVal>sw1</NVVal></NVPair></Extensions></RouteResponse>",
         "true", "4000@sw1", 0},
        {"<RouteResponse RouteType='Normal'><Dest>4000</Dest></RouteResponse>", "true", "4000", 0},
        {"<RouteResponse RouteType='Reroute'/>", "false", "Reroute", -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        cfg.setVORL(c.vorl);
        // The fake keeps collecting across rows, so both records are emptied to let the checks
        // below expect exactly one entry.
        catalogue.routeAborts.clear();
        catalogue.lockFreeInRouteAbort.clear();
        const ksRQ route = addRequest(5, "RouteRequest");
        portList.setRouteRequestID(5, route);
        deliver<RouteRespMsg>(onPort5(c.body));
        EXPECT_FALSE(rqIDList.isInProgress(route));
        EXPECT_STREQ(rqIDList.getResponseText(route), c.text);
        EXPECT_EQ(rqIDList.getReturnCode(route), c.code);
        // Acknowledged through the route abort, with the library lock released.
        ASSERT_EQ(catalogue.routeAborts.size(), 1u);
        EXPECT_EQ(catalogue.routeAborts[0], 5u);
        // deliver() holds csThread around process(), so the handler has to let go of it before
        // calling routeAbort. It must also hold it again on return, because deliver's lock guard
        // unlocks it at the end.
        EXPECT_TRUE(catalogue.lockFreeInRouteAbort[0]);
        // Ends the route sequence, so that the next row's answer is recorded on its own route
        // request and not on this one.
        portList.getPort(5)->removeRouteRequestIDs();
    }
}

// A destination alone is not enough. The message is dropped as invalid: the route request goes on
// waiting and no route abort is sent, unlike the unknown route type above, which closes the
// request.
TEST_F(CatalogueResponseTest, RouteResponseWithoutRouteTypeIsNotAcknowledged) {
    const ksRQ route = addRequest(5, "RouteRequest");
    portList.setRouteRequestID(5, route);
    RouteRespMsg handler;
    deliver(handler, onPort5("<RouteResponse><Dest>4000</Dest></RouteResponse>"));
    EXPECT_STREQ(handler.getResponseText(), "INVALID DATA");
    EXPECT_TRUE(rqIDList.isInProgress(route));
    EXPECT_TRUE(catalogue.routeAborts.empty());
}

// -------------------------------------------------------------------- UDataResp

TEST_F(CatalogueResponseTest, UserDataAnswers) {
    struct Case {
        const char* children;
        const char* result;
        const char* delimiter;
        const char* compat65;
        const char* text;
        ksRET code;
    };
    const char* const twoPairs =
        "<UDataEx><Node Name='lang' Type='Str' Val='en'/><Node Name='acct' Type='Str' Val='42'/></UDataEx>";
    // Success without pairs gives OK, one pair gives only its value, and several give names and
    // values with the delimiter around and between them. The delimiter is used only if it is one
    // character other than the bar; the bar, an empty text and "ab" all fall back to a colon.
    // Compat65 puts Error in front of NoMatch but not in front of Failure.
    const Case cases[] = {
        {"", "Success", "|", "false", "OK", 0},
        {"<UDataEx><Node Name='lang' Type='Str' Val='en'/></UDataEx>", "Success", "|", "false", "en", 0},
        {twoPairs, "Success", ",", "false", ",lang,en,acct,42,", 0},
        {twoPairs, "Success", "|", "false", ":lang:en:acct:42:", 0},
        {twoPairs, "Success", "", "false", ":lang:en:acct:42:", 0},
        {twoPairs, "Success", "ab", "false", ":lang:en:acct:42:", 0},
        {"", "NoMatch", "|", "false", "NoMatch", -1000},
        {"", "NoMatch", "|", "true", "Error NoMatch", -1000},
        {"", "Failure", "|", "true", "Failure", -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.result) + " " + c.children + " [" + c.delimiter + "]");
        cfg.setLogPrintUserDataDelimiter(c.delimiter);
        cfg.setCompat65(c.compat65);
        const ksRQ rq = addRequest(5, "UDataGetAll");
        deliver<UDataRespMsg>(onPort5(std::string("<UDataResp Result='") + c.result + "'><RequestId>" +
                                      std::to_string(rq) + "</RequestId>" + c.children + "</UDataResp>"));
        EXPECT_FALSE(rqIDList.isInProgress(rq));
        EXPECT_STREQ(rqIDList.getResponseText(rq), c.text);
        EXPECT_EQ(rqIDList.getReturnCode(rq), c.code);
    }
    // The Result may also come as a child element.
    const ksRQ rq = addRequest(5, "UDataGetAll");
    // Still runs under the last row's settings, the bar and compat65 on, neither of which affects
    // a success without pairs.
    deliver<UDataRespMsg>(onPort5("<UDataResp><RequestId>" + std::to_string(rq) +
                                  "</RequestId><Result Result='Success'/></UDataResp>"));
    EXPECT_STREQ(rqIDList.getResponseText(rq), "OK");
}

// Although the message names the request, the missing Result keeps it from being closed. The
// port's status is checked as well, since an invalid message must not touch the record.
TEST_F(CatalogueResponseTest, UserDataAnswerWithoutResultLeavesTheRequestWaiting) {
    portList.setCallStatus(5, Established);
    const ksRQ rq = addRequest(5, "UDataGet");
    UDataRespMsg handler;
    deliver(handler, onPort5("<UDataResp><RequestId>" + std::to_string(rq) + "</RequestId></UDataResp>"));
    EXPECT_STREQ(handler.getResponseText(), "INVALID DATA");
    EXPECT_TRUE(rqIDList.isInProgress(rq));
    EXPECT_EQ(portList.getPort(5)->getCallStatus(), Established);
}

// --------------------------------------------------------------------- StatResp

TEST_F(CatalogueResponseTest, StatisticAnswers) {
    struct Case {
        const char* attributes;
        const char* text;
        ksRET code;
    };
    // Only the exact word Success counts, so "success" is reported as an error, and the value 0 is
    // a normal answer. A message that lacks either attribute closes the request with INVALID DATA,
    // whereas user data and access number answers leave theirs waiting in that case.
    const Case cases[] = {
        {"ResultCode='Success' Value='0'", "0", 0},
        {"ResultCode='Success' Value='17'", "17", 0},
        {"ResultCode='NoSuchStat' Value='17'", "Error NoSuchStat", -1000},
        {"ResultCode='success' Value='1'", "Error success", -1000},
        {"Value='1'", "INVALID DATA", -1000},
        {"ResultCode='Success'", "INVALID DATA", -1000},
    };
    for (const Case& c : cases) {
        const ksRQ rq = addRequest(5, "PeekStatReq");
        deliver<StatRespMsg>(onPort5(std::string("<StatResp ") + c.attributes + "><RequestId>" +
                                     std::to_string(rq) + "</RequestId></StatResp>"));
        EXPECT_FALSE(rqIDList.isInProgress(rq)) << c.attributes;
        EXPECT_STREQ(rqIDList.getResponseText(rq), c.text) << c.attributes;
        EXPECT_EQ(rqIDList.getReturnCode(rq), c.code) << c.attributes;
    }
}

// ------------------------------------------------------------------ bad input

TEST_F(CatalogueResponseTest, TruncatedMessagesAreHandledWithoutHarm) {
    // Each handler gets every prefix of a full message of its type: whatever the
    // reader kept, the handler must neither crash nor read past the text.
    const std::string bodies[] = {
        "<CallInfoResp ANI='a' ConnId='c' LastEvent='e'><RequestId>3</RequestId></CallInfoResp>",
        "<CallStatus Event='Dialing'><RequestId>3</RequestId></CallStatus>",
        "<Cancel><RequestId>3</RequestId></Cancel>",
        "<AccessNumResp Action='Get' Result='Success' AccessNum='1'/>",
        "<DialOut OrigNum='1' DestNum='2' TimeToAnswer='3' RefID='R'/>",
        "<DialOutRegistryResp Result='Success'/>",
        "<TreatCall Type='T'><Parameters><Node Name='A' Type='Str' Val='1'/></Parameters></TreatCall>",
        "<RouteResponse RouteType='Default'><Extensions><NVPair><NVName>A</NVName><NVVal>1</NVVal></NVPair>"
        "</Extensions></RouteResponse>",
        "<UDataResp Result='Success'><UDataEx><Node Name='k' Type='Str' Val='v'/></UDataEx></UDataResp>",
        "<StatResp ResultCode='Success' Value='1'/>",
    };
    // Gives the handlers something to answer, so that prefixes long enough to be understood go on
    // into the matching and answering code.
    callInfoRequest(ksCI_ALL);
    portList.setRouteRequestID(5, addRequest(5, "RouteRequest"));
    // A new body needs three additions: its text, its entry here and a loop below. The handler
    // type is a template argument, so one loop over the array could not choose it, and the index
    // must match the handler.
    const std::string full[] = {
        onPort5(bodies[0]), onPort5(bodies[1]), onPort5(bodies[2]), onPort5(bodies[3]), onPort5(bodies[4]),
        onPort5(bodies[5]), onPort5(bodies[6]), onPort5(bodies[7]), onPort5(bodies[8]), onPort5(bodies[9])};
    // Runs from the empty text to the complete message, one delivery more than the message has
    // characters. substr makes a string of just n characters, so the length passed to the parser
    // ends exactly at the cut, and each delivery uses a new handler.
    for (size_t n = 0; n <= full[0].size(); ++n)
        deliver<CallInfoRespMsg>(full[0].substr(0, n));
    for (size_t n = 0; n <= full[1].size(); ++n)
        deliver<CallStatusRespMsg>(full[1].substr(0, n));
    for (size_t n = 0; n <= full[2].size(); ++n)
        deliver<CancelRespMsg>(full[2].substr(0, n));
    for (size_t n = 0; n <= full[3].size(); ++n)
        deliver<AccessNumRespMsg>(full[3].substr(0, n));
    for (size_t n = 0; n <= full[4].size(); ++n)
        deliver<DialOutRespMsg>(full[4].substr(0, n));
    for (size_t n = 0; n <= full[5].size(); ++n)
        deliver<DialOutRegistryRespMsg>(full[5].substr(0, n));
    for (size_t n = 0; n <= full[6].size(); ++n)
        deliver<TreatCallRespMsg>(full[6].substr(0, n));
    for (size_t n = 0; n <= full[7].size(); ++n)
        deliver<RouteRespMsg>(full[7].substr(0, n));
    for (size_t n = 0; n <= full[8].size(); ++n)
        deliver<UDataRespMsg>(full[8].substr(0, n));
    for (size_t n = 0; n <= full[9].size(); ++n)
        deliver<StatRespMsg>(full[9].substr(0, n));
    // The port's record is still whole.
    ASSERT_TRUE(portList.isActive(5));
    // After all the broken input the port must still belong to the call that SetUp opened.
    EXPECT_EQ(portList.getPort(5)->getCallid(), callid);
}

// Plays one route sequence in order: the request opens it, two treatments are queued, the driver
// takes the first, and the route answer arrives while the second is still queued.
TEST_F(CatalogueResponseTest, RouteSequenceFromRequestToAcknowledgement) {
    RouteRequestReqMsg request(7, 5, "700");
    deliver<TreatCallRespMsg>(onPort5("<TreatCall Type='PlayAnnouncement'/>"));
    deliver<TreatCallRespMsg>(onPort5("<TreatCall Type='CollectDigits'/>"));
    Port* record = portList.getPort(5);
    EXPECT_TRUE(rqIDList.isInProgress(7)) << "treatments do not answer the route request";
    EXPECT_STREQ(record->getNextTreatment(), "|PlayAnnouncement|");
    // The driver's GetRequest for the treatment, which a later message names.
    const ksRQ getRequest = addRequest(5, "GetRequest");
    // The GetRequest is registered with the port's route sequence before the server names it,
    // which gives the answer below two possible targets, 7 and this id.
    record->setRouteArrayElement(getRequest);
    deliver<RouteRespMsg>(onPort5("<RouteResponse RouteType='Normal'><RequestId>" +
                                  std::to_string(getRequest) +
                                  "</RequestId><Dest>4000</Dest></RouteResponse>"));
    // Recorded on the route request while the sequence runs, whatever id the message names.
    EXPECT_FALSE(rqIDList.isInProgress(7));
    EXPECT_STREQ(rqIDList.getResponseText(7), "4000");
    // The request named in the message is left waiting; the answer 4000 went to request 7, which
    // opened the sequence.
    EXPECT_TRUE(rqIDList.isInProgress(getRequest));
    EXPECT_EQ(catalogue.routeAborts, std::vector<ksPORT>{5});
    // The route answer does not empty the queue: the second treatment can still be fetched
    // afterwards.
    EXPECT_STREQ(record->getNextTreatment(), "|CollectDigits|");
}
