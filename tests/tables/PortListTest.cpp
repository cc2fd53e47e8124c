// The port table: records and their removal cascade, call-status classes,
// active-call count, reply matching, route sequence, answered-request index.
#include <cstdio>
#include <map>
#include <random>

#include "TablesFixture.h"

namespace {

using PortListTest = TablesTest;

TEST_F(PortListTest, NewCallCreatesTheRecord) {
    // The literal is split after each \xff because a hex escape takes in all the hex digits that
    // follow it: written in one piece, "\xff5" would be read as one oversized character instead of
    // a separator and a 5.
    const ksRQ rq = newCall(5, 0,
                            "IVR\xff"
                            "5\xff"
                            "1");
    Port* p = portList.getPort(5);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(portList.isActive(5));
    EXPECT_EQ(p->getCallStatus(), Unknown);
    // The request id that newCall returns is also the port's latest one. The log line below shows
    // it as 3, the first id given out in this test.
    EXPECT_EQ(p->getLatestRqID(), rq);
    EXPECT_STREQ(p->getXMLCallid(), "IVR\xff"
                                    "5\xff"
                                    "1");
    EXPECT_STREQ(p->getZRHost(), "zr1");
    EXPECT_EQ(p->getZRPort(), 7000u);
    EXPECT_STREQ(p->getLastEvent(), "NULL");
    EXPECT_STREQ(p->getConnID(), "");
    EXPECT_EQ(portList.getNumberActiveCalls(), 1);
    EXPECT_EQ(logged("About to create new port, port 5, callid 1, requestid 3, callstatus 0, xmlcallid"), 1);
    EXPECT_EQ(logged("New port call status \"Unknown\""), 1);
    EXPECT_EQ(logged("Added a port object to the port list, size = 1"), 1);

    // An empty call-id text reads "None".
    newCall(6, 0, "");
    EXPECT_STREQ(portList.getPort(6)->getXMLCallid(), "None");
    // Lookups never create a record.
    EXPECT_EQ(portList.getPort(7), nullptr);
    // The status query on a port without a record answers false and does not fail. The size of 2
    // below counts ports 5 and 6, so neither lookup of port 7 added an entry.
    EXPECT_FALSE(portList.isCallNewCall(7));
    EXPECT_EQ(portList.getSize(), 2);
}

TEST_F(PortListTest, CreationFailuresEnterNothingAndSetTheLastError) {
    struct Case {
        bool bSocket;
        std::string host;
        SOCKET_PORT tcpPort;
        const char* xmlCallid;
        const char* diagnosis;
        ksRET code;
    };
    // Each row spoils one input and leaves the others usable, so the diagnosis can come from that
    // input alone. A null call-id text gives -1, while the three connection faults share -5 and
    // differ only in their text.
    const Case cases[] = {
        {true, "zr1", 7000, nullptr, "_pXMLCallid is null", -1},
        {false, "zr1", 7000, "c", "There was no socket available to create this port", -5},
        {true, "", 7000, "c", "There was no host in the socket which is available to create this port", -5},
        {true, "zr1", 0, "c", "There was no port in the socket which is available to create this port", -5},
    };
    for (const Case& c : cases) {
        clearLog();
        // The code is reset so that the value checked below was set by this row: three rows expect
        // the same -5, and a leftover from the row before would hide a missing call.
        lastError.setLastError(0);
        conns.bSocket = c.bSocket;
        conns.host = c.host;
        conns.tcpPort = c.tcpPort;
        portList.addElement(3, 1, 10, Unknown, c.xmlCallid);
        EXPECT_FALSE(portList.isActive(3)) << c.diagnosis;
        EXPECT_EQ(lastError.getLastError(), c.code) << c.diagnosis;
        // The request id passed is 10, which the line prints in hex as 0000000a. The summary line
        // and the diagnosis are separate log lines.
        EXPECT_EQ(logged("Caught Exception while creating new port, port=3, callid=1, request id=0000000a, "
                         "callstatus=0"),
                  1);
        EXPECT_NE(lineWith(c.diagnosis).find("SV|"), std::string::npos) << c.diagnosis;
    }
    EXPECT_EQ(portList.getNumberActiveCalls(), 0);
}

// Port 4 gets a NewCall, a UDataSet and a route request, then is removed with one call. The
// request list, its outstanding count, the call-id list and the active-call count must all come
// back to zero without further calls.
TEST_F(PortListTest, RemovalCascadesToRequestsAndCallIdsAndCountsTheCallOut) {
    const ksRQ nc = newCall(4);
    const ksRQ ud = request(4, "UDataSet");
    const uint32_t callid = portList.getPort(4)->getCallid();
    portList.setRouteRequestID(4, request(4, "RouteRequest"));
    EXPECT_EQ(portList.getNumberActiveCalls(), 1);

    portList.removeElement(4);
    EXPECT_FALSE(portList.isActive(4));
    EXPECT_FALSE(rqIDList.isActive(nc));
    EXPECT_FALSE(rqIDList.isActive(ud));
    EXPECT_EQ(rqIDList.getSize(), 0);
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 0);
    EXPECT_EQ(callidList.getSize(), 0);
    // 0xFFFFFFFF is the answer for a call id that belongs to no port. Port 0 is a usable port
    // elsewhere in these tests, so 0 could not serve as that answer.
    EXPECT_EQ(callidList.getPort(callid), 0xFFFFFFFFu);
    // A call removed with its record no longer counts, or shutdown would wait for it.
    EXPECT_EQ(portList.getNumberActiveCalls(), 0);

    clearLog();
    // Removing a port that has no record is harmless: it writes one line and nothing else is
    // expected of it.
    portList.removeElement(4);
    EXPECT_EQ(logged("Found no port = 4 to remove from port list"), 1);
}

// A port's last error outlives its record: a call refused on the port whose
// record then goes (its call released) still reads the refusal, not another
// port's call's code.
TEST_F(PortListTest, APortsCodeOutlivesItsRecord) {
    newCall(4);
    newCall(8);
    // The code is stored for port 4 while its record exists, and the record is removed afterwards.
    // The later 0 for port 8 becomes the code read without a port, yet port 4 must still read -5.
    lastError.setLastError(-5, 4);
    portList.removeElement(4);
    lastError.setLastError(0, 8); // another thread's call, on another port
    EXPECT_EQ(lastError.getLastError(4), -5);
    EXPECT_EQ(lastError.getLastError(), 0);
    // A new record on the port reads its own code again.
    newCall(4);
    lastError.setLastError(-1, 4);
    EXPECT_EQ(lastError.getLastError(4), -1);
}

// A second newCall on a port goes through the same cleanup as a removal: the old requests and the
// old call id disappear, and the port's id list holds the new request alone. The count stays at 1,
// one call out and one in.
TEST_F(PortListTest, ReplacingARecordRemovesTheOldCall) {
    const ksRQ old = newCall(2);
    const uint32_t oldCallid = portList.getPort(2)->getCallid();
    request(2, "UDataGetAll");
    const ksRQ fresh = newCall(2);
    EXPECT_FALSE(rqIDList.isActive(old));
    EXPECT_EQ(callidList.getPort(oldCallid), 0xFFFFFFFFu);
    EXPECT_EQ(portList.getPort(2)->getRqIDs(), std::vector<ksRQ>{fresh});
    EXPECT_EQ(portList.getNumberActiveCalls(), 1);

    // A call counted out before its replacement is not counted out twice.
    portList.setActiveCalls(2, PortList::Subtract);
    newCall(2);
    EXPECT_EQ(portList.getNumberActiveCalls(), 1);
}

TEST_F(PortListTest, ActiveCallCountCountsEachCallOnce) {
    newCall(1);
    // newCall has already counted this call, so Add changes nothing. The same holds for the second
    // Subtract below: the count stops at 0 instead of going to -1, and each direction is logged
    // once.
    portList.setActiveCalls(1, PortList::Add);
    EXPECT_EQ(portList.getNumberActiveCalls(), 1);
    portList.setActiveCalls(1, PortList::Subtract);
    portList.setActiveCalls(1, PortList::Subtract);
    EXPECT_EQ(portList.getNumberActiveCalls(), 0);
    // Port 9 has no record, so neither direction touches the count. An Add for an unknown port
    // would otherwise leave a call that no removal could count out.
    portList.setActiveCalls(9, PortList::Subtract);
    portList.setActiveCalls(9, PortList::Add);
    EXPECT_EQ(portList.getNumberActiveCalls(), 0);
    EXPECT_EQ(logged("incremented call count on port=1"), 1);
    EXPECT_EQ(logged("decremented call count on port=1"), 1);
}

// Walks one port through the statuses and checks the six status queries on each. The classes
// overlap: Dialing is active, established and dialing at once, Ringing is active but not yet
// established, and XferComplete is released while still passing as a new call.
TEST_F(PortListTest, CallStatusClasses) {
    newCall(1);
    struct Row {
        CallStatus status;
        bool active, established, dialing, newCall, released;
    };
    const Row rows[] = {
        {Unknown, false, false, false, true, false},      {DialingMakeCall, false, false, false, true, false},
        {BusyMakeCall, false, false, false, true, false}, {Ringing, true, false, false, true, false},
        {Held, true, true, false, true, false},           {Busy, true, true, false, true, false},
        {Dialing, true, true, true, true, false},         {Established, true, true, false, true, false},
        {Retrieved, true, true, false, true, false},      {ConfPartyDel, true, true, false, true, false},
        {ConfPartyAdd, true, true, false, true, false},   {XferComplete, false, false, false, true, true},
        {Released, false, false, false, false, true},
    };
    for (const Row& r : rows) {
        portList.setCallStatus(1, r.status);
        EXPECT_EQ(portList.isCallActive(1), r.active) << r.status;
        // isCallRinging follows the active column, not the Ringing status alone, so it is also
        // true for Held, Busy and Established. A caller that needs the Ringing status itself has
        // to read getCallStatus.
        EXPECT_EQ(portList.isCallRinging(1), r.active) << r.status;
        EXPECT_EQ(portList.isCallEstablished(1), r.established) << r.status;
        EXPECT_EQ(portList.isCallDialing(1), r.dialing) << r.status;
        // isCallNewCall is true for every row except Released, so it does not tell a fresh call
        // from an established one.
        EXPECT_EQ(portList.isCallNewCall(1), r.newCall) << r.status;
        EXPECT_EQ(portList.getPort(1)->isReleased(), r.released) << r.status;
    }
}

TEST_F(PortListTest, NoChangeKeepsTheStatusAndReleaseBlanksTheConnectionId) {
    newCall(1);
    portList.setConnID(1, "00a1");
    portList.setCallStatus(1, Ringing);
    EXPECT_EQ(logged("changing call status to \"Ringing\""), 1);
    // NoChange is a status argument that leaves the stored status alone: the port still reads
    // Ringing and keeps its connection id.
    portList.setCallStatus(1, NoChange);
    EXPECT_EQ(portList.getPort(1)->getCallStatus(), Ringing);
    EXPECT_STREQ(portList.getPort(1)->getConnID(), "00a1");
    portList.setConnID(1, ""); // an empty text changes nothing
    EXPECT_STREQ(portList.getPort(1)->getConnID(), "00a1");
    portList.setCallStatus(1, Released);
    // Release sets the connection id to a single space, not to an empty text. Code that tests for
    // an empty id would therefore take a released call for one that has an id.
    EXPECT_STREQ(portList.getPort(1)->getConnID(), " ");
    EXPECT_STREQ(portList.getPort(1)->getCallStatusString(), "\"Released\"");
    EXPECT_STREQ(callStatusQuotedName(14), "\"Default\"");

    // The six setters are called on port 8, which has no record. Each must log the value it was
    // given and return without creating one, which the last check confirms. Request ids appear as
    // eight hex digits, the call status as its number.
    clearLog();
    portList.setCallStatus(8, Ringing);
    portList.setConnID(8, "x");
    portList.setRequestID(8, 0x20);
    portList.setRouteRequestID(8, 0x21);
    portList.setRouteArrayElement(8, 0x22);
    portList.setNextTreatment(8, "Play");
    EXPECT_EQ(logged("Attempted to set CallStatus=3 on unknown port=8"), 1);
    EXPECT_EQ(logged("Attempted to set Connection ID=x on unknown port=8"), 1);
    EXPECT_EQ(logged("Attempted to set request id=00000020 on unknown port=8"), 1);
    EXPECT_EQ(logged("Attempted to set route request id=00000021 on unknown port=8"), 1);
    EXPECT_EQ(logged("Attempted to set getrequest id=00000022 on unknown port=8"), 1);
    EXPECT_EQ(logged("Attempted to set treatmet=Play on unknown port=8"), 1);
    EXPECT_FALSE(portList.isActive(8));
}

TEST_F(PortListTest, LastEventIsCutAt99Characters) {
    newCall(1);
    // The name is 150 characters long, so 51 are dropped and the first 99 must remain as a
    // terminated text.
    const std::string longName(150, 'e');
    portList.getPort(1)->setLastEvent(longName.c_str());
    EXPECT_EQ(std::string(portList.getPort(1)->getLastEvent()), longName.substr(0, 99));
}

// One row of reply matching: a request of type on the port, a message of
// msgType with status, and whether it answers the request.
struct MatchCase {
    const char* reqType;
    const char* msgType;
    CallStatus status;
    bool bMatches;
};

// Runs the matching test once per MatchCase. Every row gets a fixture object of its own, so it
// starts with a single call on port 1 and cannot be answered by a request from another row.
class ReplyMatching : public TablesTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(ReplyMatching, MatchesTheTable) {
    const MatchCase& c = GetParam();
    newCall(1);
    // CallError takes the oldest request still in progress whatever its type. With the NewCall
    // left open, the UDataSet row with CallError would get the NewCall's id instead of the id
    // under test.
    rqIDList.setResponseReceived(portList.getPort(1)->getLatestRqID()); // the NewCall is answered
    const ksRQ rq = request(1, c.reqType);
    // getReqID returns 0 when nothing matches, so 0 cannot be used as a real request id.
    EXPECT_EQ(portList.getPort(1)->getReqID(c.msgType, c.status), c.bMatches ? rq : 0u);
    // The statuses that match nothing return at once, without the line.
    const bool bBlocked = c.status == BusyMakeCall || c.status == Ringing || c.status == Held ||
                          c.status == Busy || c.status == ConfPartyDel;
    // The line is expected only for a search that ran and failed. MakeCall with Established
    // searches and logs once; MakeCall with Ringing is stopped by its status and logs nothing,
    // although both return 0.
    EXPECT_EQ(logged("Could not find a request id for this response message"),
              c.bMatches || bBlocked ? 0 : 1);
}

// For a CallStatus message the type of the request and the status must fit together: Dialing
// answers MakeCall, InitConf and DialOutInit, Retrieved answers RetrieveCall, ConfPartyAdd the two
// conference requests and XferComplete the two transfers. The other replies are matched by message
// name, so a near miss such as AccessNumResp for AccessNumCancel must fail.
INSTANTIATE_TEST_SUITE_P(Table, ReplyMatching,
                         ::testing::Values(MatchCase{"LoginReq", "LoginResp", NoChange, true},
                                           MatchCase{"MakeCall", "CallStatus", Dialing, true},
                                           MatchCase{"MakeCall", "CallStatus", Established, false},
                                           MatchCase{"InitConf", "CallStatus", Dialing, true},
                                           MatchCase{"RetrieveCall", "CallStatus", Retrieved, true},
                                           MatchCase{"RetrieveCall", "CallStatus", Dialing, false},
                                           MatchCase{"OneStepConf", "CallStatus", ConfPartyAdd, true},
                                           MatchCase{"CompleteConf", "CallStatus", ConfPartyAdd, true},
                                           MatchCase{"OneStepXfer", "CallStatus", XferComplete, true},
                                           MatchCase{"CompleteXfer", "CallStatus", XferComplete, true},
                                           MatchCase{"CompleteXfer", "CallStatus", ConfPartyAdd, false},
                                           MatchCase{"AccessNumGet", "AccessNumResp", NoChange, true},
                                           MatchCase{"AccessNumCancel", "AccessNumCResp", NoChange, true},
                                           MatchCase{"AccessNumCancel", "AccessNumResp", NoChange, false},
                                           MatchCase{"CallInfoReq", "CallInfoResp", NoChange, true},
                                           MatchCase{"GetRequest", "Cancel", NoChange, true},
                                           MatchCase{"DialOutInit", "CallStatus", Dialing, true},
                                           MatchCase{"UDataSet", "UDataResp", NoChange, false},
                                           MatchCase{"UDataSet", "CallError", NoChange, true},
                                           MatchCase{"NewCall", "CallStatus", Dialing, false},
                                           // Statuses that match nothing, CallError included.
                                           MatchCase{"MakeCall", "CallStatus", Ringing, false},
                                           MatchCase{"UDataSet", "CallError", Held, false},
                                           MatchCase{"UDataSet", "CallError", BusyMakeCall, false},
                                           MatchCase{"UDataSet", "CallError", Busy, false},
                                           MatchCase{"UDataSet", "CallError", ConfPartyDel, false}));

// Passing a request id as the third argument skips the matching by type: Established does not
// answer a MakeCall in the table above, yet here the id comes back. The five blocked statuses are
// still tested first, and the id must exist and be unanswered.
TEST_F(PortListTest, BlockedStatusesReturnZeroEvenForAGivenId) {
    newCall(1);
    const ksRQ rq = request(1, "MakeCall");
    Port* p = portList.getPort(1);
    for (CallStatus s : {BusyMakeCall, Ringing, Held, Busy, ConfPartyDel})
        EXPECT_EQ(p->getReqID("CallStatus", s, rq), 0u) << s;
    EXPECT_EQ(p->getReqID("CallStatus", Established, rq), rq);
    rqIDList.setResponseReceived(rq);
    EXPECT_EQ(p->getReqID("CallStatus", Established, rq), 0u);    // answered
    EXPECT_EQ(p->getReqID("CallStatus", Established, 0x999), 0u); // unknown
}

TEST_F(PortListTest, CallErrorTakesTheOldestInProgressRequest) {
    const ksRQ nc = newCall(1);
    const ksRQ mc = request(1, "MakeCall");
    Port* p = portList.getPort(1);
    // Both requests are open and the older one wins. The MakeCall becomes the answer only after
    // the NewCall is marked as answered.
    EXPECT_EQ(p->getReqID("CallError", NoChange), nc);
    rqIDList.setResponseReceived(nc);
    EXPECT_EQ(p->getReqID("CallError", NoChange), mc);

    // A DialOutInit hit by a CallError puts the call back to Unknown.
    rqIDList.setResponseReceived(mc);
    // The status is set to Dialing first so that the change back to Unknown can be seen. getReqID
    // is therefore not a plain lookup: matching a CallError to a DialOutInit also changes the
    // port's call status.
    portList.setCallStatus(1, Dialing);
    const ksRQ doi = request(1, "DialOutInit");
    EXPECT_EQ(p->getReqID("CallError", NoChange), doi);
    EXPECT_EQ(p->getCallStatus(), Unknown);
}

TEST_F(PortListTest, TwoMakeCallsAreAnsweredInOrder) {
    newCall(1);
    const ksRQ first = request(1, "MakeCall");
    const ksRQ second = request(1, "MakeCall");
    Port* p = portList.getPort(1);
    // getReqID does not mark the request it returns. The caller has to call setResponseReceived
    // before the next lookup, or the same MakeCall would be returned for the second reply as well.
    EXPECT_EQ(p->getReqID("CallStatus", Dialing), first);
    rqIDList.setResponseReceived(first);
    EXPECT_EQ(p->getReqID("CallStatus", Dialing), second);
    rqIDList.setResponseReceived(second);
    EXPECT_EQ(p->getReqID("CallStatus", Dialing), 0u);
}

TEST_F(PortListTest, InProgressQueries) {
    const ksRQ nc = newCall(1);
    const ksRQ a = request(1, "AgentLogin");
    const ksRQ b = request(1, "UDataSet");
    Port* p = portList.getPort(1);
    EXPECT_EQ(p->getOldestInProgressRqID(), nc);
    EXPECT_EQ(p->getOldestNotInProgressRqID(), 0u);
    // The argument is a part of the request type, not the full name: "UData" finds the UDataSet
    // and "Agent" the AgentLogin. A part that fits no open request gives 0.
    EXPECT_EQ(p->getInProgressRqID("UData"), b);
    EXPECT_EQ(p->getInProgressRqID("Agent"), a);
    EXPECT_EQ(p->getInProgressRqID("Route"), 0u);
    rqIDList.setResponseReceived(a);
    EXPECT_EQ(p->getInProgressRqID("Agent"), 0u);
    EXPECT_EQ(p->getOldestNotInProgressRqID(), a);
    rqIDList.setResponseReceived(nc);
    // Oldest means the position in the port's list, not the time of the answer. The AgentLogin was
    // answered first, but once the NewCall is answered too, it comes ahead because it was entered
    // earlier.
    EXPECT_EQ(p->getOldestNotInProgressRqID(), nc);
    EXPECT_EQ(p->getOldestInProgressRqID(), b);
    // Answered requests stay in the list until they are removed, so all three ids still show, each
    // followed by a colon.
    EXPECT_STREQ(p->getReqIDString(), "00000003:00000004:00000005:");
}

TEST_F(PortListTest, CallEndKeepsOnlyCallInformationRequests) {
    newCall(1);
    request(1, "UDataSet");
    const ksRQ ci = request(1, "CallInfoReq");
    rqIDList.setKsCiType(ci, ksCI_ANI);
    request(1, "RouteRequest");
    request(1, "EndCall");
    ASSERT_EQ(portList.getPort(1)->getNumRqIDs(), 5);
    // With false, the removal at the end of a call drops four of the five requests, the NewCall
    // and the EndCall among them, and keeps the CallInfoReq so that its reply can still be
    // collected. With true, as below, that one goes too.
    portList.removeAllRqIDs(1, false);
    EXPECT_EQ(portList.getPort(1)->getRqIDs(), std::vector<ksRQ>{ci});
    EXPECT_STREQ(rqIDList.getKsCiTypeString(ci), "LastEvent");
    EXPECT_EQ(rqIDList.getSize(), 1);

    portList.removeAllRqIDs(1, true);
    EXPECT_EQ(portList.getPort(1)->getNumRqIDs(), 0);
    EXPECT_EQ(rqIDList.getSize(), 0);
    // An id without a record of its own does not linger in the list.
    portList.setRequestID(1, 0x77);
    // 0x77 was put in the port's list without a record in the request list. The removal must drop
    // such an id as well, or the port would keep a number that nothing else can clear.
    portList.getPort(1)->removeRqIDs(true);
    EXPECT_EQ(portList.getPort(1)->getNumRqIDs(), 0);
}

TEST_F(PortListTest, RouteSequenceWithQueuedTreatments) {
    newCall(3);
    const ksRQ route = request(3, "RouteRequest");
    // Naming the request as the port's route request is what starts the sequence. The ids here are
    // 3 for the NewCall, 4 for the route request and 5 for the GetRequest made later, which is how
    // they appear in the log lines below.
    portList.setRouteRequestID(3, route);
    Port* p = portList.getPort(3);
    EXPECT_TRUE(p->isRouteSequenceInProgress());
    EXPECT_TRUE(p->isRouteRqid(route));
    EXPECT_EQ(p->getNextTreatment(), nullptr);

    portList.setNextTreatment(3, "PlayAnnouncement");
    portList.setNextTreatment(3, "CollectDigits");
    EXPECT_STREQ(p->getNextTreatment(), "PlayAnnouncement");
    // A treatment is freed when it has been handed out, and its slot number is not reused: at the
    // end of the sequence the ones left are still slots 1 and 2.
    EXPECT_EQ(logged("About to free szTreatmentArray[0] = PlayAnnouncement"), 1);
    // The driver's GetRequest for it.
    const ksRQ get = request(3, "GetRequest");
    // The GetRequest is tied to the route sequence here and also stands in the port's own list,
    // where a Cancel message finds it.
    portList.setRouteArrayElement(3, get);
    EXPECT_EQ(p->getReqID("Cancel", NoChange), get);

    portList.setNextTreatment(3, "Music");
    clearLog();
    // Ending the call also ends the route sequence: it removes the GetRequest, then the route
    // request, and frees the two treatments that were never handed out. A treatment left behind
    // would be given to the port's next route sequence.
    portList.removeAllRqIDs(3, false);
    EXPECT_EQ(logged("Number of treatments received, iNumRqID=1"), 1);
    EXPECT_EQ(logged("Removed route request id = " + std::string("00000005") + " from entry 0"), 1);
    EXPECT_EQ(logged("Removing route request id, ksRq=00000004"), 1);
    EXPECT_EQ(logged("About to free szTreatmentArray[1] = CollectDigits"), 1);
    EXPECT_EQ(logged("About to free szTreatmentArray[2] = Music"), 1);
    EXPECT_FALSE(p->isRouteSequenceInProgress());
    EXPECT_FALSE(rqIDList.isActive(route));
    EXPECT_FALSE(rqIDList.isActive(get));
    EXPECT_EQ(p->getNumTreatments(), 0);
    EXPECT_EQ(p->getNextTreatment(), nullptr);
}

// A reconnect releases the requests still in progress of every port on that
// server (also one made by an agent request, which the driver never named),
// with a line each; answered requests and other servers' ports stay.
TEST_F(PortListTest, ReleaseOfAServersPortsRemovesTheirRequestsInProgress) {
    const ksRQ call = newCall(3);
    const ksRQ pending = request(3, "UDataGet");
    const ksRQ answered = request(3, "CallInfoReq");
    rqIDList.setResponseReceived(answered);
    // This route request is entered by hand and not through the request helper, so the port knows
    // it only as its route request. The release has to look there too, and it logs the id with a
    // line of its own.
    const ksRQ route = rqIDList.getNextRequestID(0);
    rqIDList.addElement(route, 3, "RouteRequest", nullptr);
    portList.setRouteRequestID(3, route);
    // A port record made by an agent request.
    const ksRQ agentRq = rqIDList.getNextRequestID(0);
    rqIDList.addElement(agentRq, 8, "AgentLogin", nullptr);
    portList.addElement(8, 0, agentRq, Unknown, "");
    // Ports take their host from the connection when they are created, so port 4 belongs to zr2
    // while ports 3 and 8 stay on zr1.
    conns.host = "zr2";
    const ksRQ other = newCall(4);
    // The NewCall is answered before the release, so port 3 holds both kinds: the UDataGet and the
    // route request must go, the NewCall and the CallInfoReq must stay for collection.
    rqIDList.setResponseReceived(call);
    clearLog();

    portList.setPortsUsingThisSocket("zr1", 7000);
    EXPECT_FALSE(rqIDList.isActive(pending));
    EXPECT_FALSE(rqIDList.isActive(route));
    EXPECT_FALSE(rqIDList.isActive(agentRq));
    EXPECT_TRUE(rqIDList.isActive(answered));
    EXPECT_TRUE(rqIDList.isActive(call));
    EXPECT_TRUE(rqIDList.isActive(other)) << "a port of another server lost its request";
    char id[16];
    // The log writes request ids as eight hex digits, so the expected text is built the same way
    // from the id given out at run time.
    std::snprintf(id, sizeof id, "%08x", pending);
    EXPECT_NE(lineWith("Port 3 rqid " + std::string(id) + " removed").find("FL|"), std::string::npos);
    std::snprintf(id, sizeof id, "%08x", route);
    EXPECT_EQ(logged("Port 3 route rqid " + std::string(id) + " removed"), 1);
    std::snprintf(id, sizeof id, "%08x", agentRq);
    EXPECT_EQ(logged("Port 8 rqid " + std::string(id) + " removed"), 1);
    portList.setPortsUsingThisSocket("zr1", 7001); // same host, other TCP port
    EXPECT_TRUE(rqIDList.isActive(answered));
}

// A treatment handed back (its acknowledgement failed) comes out again before
// the later ones, whether the queue's head had moved or had been compacted.
TEST_F(PortListTest, ReturnedTreatmentComesOutAgainFirst) {
    newCall(3);
    Port* p = portList.getPort(3);
    p->setRouteRequestID(request(3, "RouteRequest"));
    // A return before anything was taken must not move the head in front of the queue's start; the
    // next lookup still finds an empty queue.
    p->returnTreatment(9); // nothing taken yet: no effect
    EXPECT_EQ(p->getNextTreatment(), nullptr);
    for (const char* t : {"A", "B"})
        p->setNextTreatment(t);
    EXPECT_STREQ(p->getNextTreatment(), "A");
    // 7 stands for the GetRequest that carried treatment A. Returning the treatment with that id
    // also takes the id off the route list, so the count below is 0 again.
    p->setRouteArrayElement(7);
    p->returnTreatment(7);
    EXPECT_EQ(p->getNumRouteRqIDs(), 0);
    EXPECT_STREQ(p->getNextTreatment(), "A");
    EXPECT_STREQ(p->getNextTreatment(), "B"); // the queue is now compacted
    // With B handed out nothing is left in the queue, and yet B must come back. An id of 0 returns
    // the treatment without any request to take off the list.
    p->returnTreatment(0);
    EXPECT_STREQ(p->getNextTreatment(), "B");
    EXPECT_EQ(p->getNextTreatment(), nullptr);
}

TEST_F(PortListTest, TreatmentsBeyondTheThousandthAreRefused) {
    newCall(3);
    Port* p = portList.getPort(3);
    p->setRouteRequestID(request(3, "RouteRequest"));
    // Every second pass takes one treatment out, so 500 of the 1000 are gone when the loop ends.
    // The limit counts all that were added in this sequence, not those still waiting, so the next
    // one is refused although half have been handed out.
    for (int i = 0; i < Port::kMaxTreatments; ++i) {
        ASSERT_TRUE(p->setNextTreatment(("T" + std::to_string(i)).c_str()));
        if (i % 2 == 0)
            p->getNextTreatment(); // handed-out ones still count
    }
    EXPECT_FALSE(p->setNextTreatment("T1000"));
    EXPECT_NE(lineWith("Treatment refused").find("SV|"), std::string::npos);
    EXPECT_EQ(p->getNumTreatments(), Port::kMaxTreatments);
    // The queue still hands out what it holds, in order.
    EXPECT_STREQ(p->getNextTreatment(), "T500");
    // A new route sequence starts with an empty queue.
    p->removeRouteRequestIDs();
    EXPECT_TRUE(p->setNextTreatment("again"));
}

TEST_F(PortListTest, OldestAnsweredRequestAcrossPorts) {
    // Answered 7 on port 1, 5 and 9 on port 2 (5 older than 9): 7.
    rqIDList.addElement(7, 1, "NewCall", "OK");
    portList.addElement(1, 1, 7, Unknown, "c1");
    rqIDList.addElement(5, 2, "NewCall", "OK");
    portList.addElement(2, 2, 5, Unknown, "c2");
    rqIDList.addElement(9, 2, "UDataSet", nullptr);
    portList.setRequestID(2, 9);
    // All three requests exist but none has been answered, and 0 stands for no answer to collect.
    EXPECT_EQ(portList.getOldestRqIDWithResponseData(), 0u);
    for (ksRQ rq : {7u, 5u, 9u})
        rqIDList.setResponseReceived(rq);
    // Each port offers the first answered request in its list, and the largest of these offers
    // wins: port 1 offers 7 and port 2 offers 5, so the result is 7. Request 9 is answered too,
    // but it waits behind 5 until that one is removed.
    EXPECT_EQ(portList.getOldestRqIDWithResponseData(), 7u);
    rqIDList.removeElement(7);
    EXPECT_EQ(portList.getOldestRqIDWithResponseData(), 5u);
    rqIDList.removeElement(5);
    EXPECT_EQ(portList.getOldestRqIDWithResponseData(), 9u);
    // Removing the port takes its answered request 9 with it, and the index must forget it too, or
    // it would hand out an id without a record.
    portList.removeElement(2);
    EXPECT_EQ(portList.getOldestRqIDWithResponseData(), 0u);
    // Requests in no port's list are never handed out here.
    rqIDList.addElement(30, 0, "GetDialOutData", "OK");
    // Request 30 is answered and larger than any before it, but no port lists it, so the result
    // stays 0.
    rqIDList.setResponseReceived(30);
    EXPECT_EQ(portList.getOldestRqIDWithResponseData(), 0u);
}

TEST_F(PortListTest, OldestAnsweredRequestOverTheWholeRangeOfIdsAndPorts) {
    // The index orders by request id, then port, over all 32 bits of each.
    const struct {
        ksRQ rq;
        // The ids and ports include values with the top bit set. Compared as signed numbers,
        // 0x80000001 would sort below 1 and the expected order would break.
        ksPORT port;
    } calls[] = {{1, 0}, {0x80000001u, 3}, {0xFFFFFFF0u, 0xFFFFFFFEu}, {0x7FFFFFFFu, 0x80000000u}};
    uint32_t callid = 0;
    for (const auto& c : calls) {
        rqIDList.addElement(c.rq, c.port, "NewCall", "OK");
        portList.addElement(c.port, ++callid, c.rq, Unknown, "c");
        rqIDList.setResponseReceived(c.rq);
    }
    // Taking the largest and removing it must give the four ids in falling unsigned order, and
    // then 0 once nothing is left.
    for (ksRQ expected : {0xFFFFFFF0u, 0x80000001u, 0x7FFFFFFFu, 1u, 0u}) {
        EXPECT_EQ(portList.getOldestRqIDWithResponseData(), expected);
        if (expected != 0)
            rqIDList.removeElement(expected);
    }
    // Entries given back and taken again for answers that come later.
    for (int round = 0; round < 3; ++round)
        for (const auto& c : calls) {
            // Flipping one bit gives each port an id different from its first, for example 0x101
            // for 1. Every id is the sole answered request at that moment, so it must be returned
            // at once; the three rounds use the same ids again after their removal.
            const ksRQ rq = c.rq ^ 0x100u;
            rqIDList.addElement(rq, c.port, "UDataGet", nullptr);
            portList.setRequestID(c.port, rq);
            rqIDList.setResponseReceived(rq);
            EXPECT_EQ(portList.getOldestRqIDWithResponseData(), rq);
            rqIDList.removeElement(rq);
        }
    EXPECT_EQ(portList.getOldestRqIDWithResponseData(), 0u);
}

// The index against the definition (every port's oldest answered request, the
// largest of them) over random runs of the operations that change it.
class AnsweredIndexTest : public TablesTest {
protected:
    // Works the answer out the slow way, as the reference for the index. A port without an
    // answered request gives 0, which never beats a real id, and the 16 ports cover all that run
    // uses.
    static ksRQ walk() {
        ksRQ best = 0;
        for (ksPORT port = 0; port < 16; ++port)
            if (Port* p = portList.getPort(port))
                best = std::max(best, p->getOldestNotInProgressRqID());
        return best;
    }
    void run(unsigned seed) {
        std::mt19937 rng(seed);
        // Holds the ids made here, except those of the NewCalls. A replaced call or a cleared port
        // can remove a request without taking its id out of live, so later steps also answer and
        // remove ids that are already gone.
        std::vector<ksRQ> live;
        for (int step = 0; step < 4000; ++step) {
            const ksPORT port = rng() % 16;
            switch (rng() % 8) {
            case 0:
                newCall(port);
                break;
            case 1:
                if (portList.isActive(port))
                    live.push_back(request(port, "UDataSet"));
                break;
            case 2:
                // The request writer's order: the port's list first, then the record.
                if (portList.isActive(port)) {
                    // For a moment the port lists an id that has no record. The index must cope
                    // with that and still pick the request up when it is answered later.
                    const ksRQ rq = rqIDList.getNextRequestID(0);
                    portList.setRequestID(port, rq);
                    rqIDList.addElement(rq, port, "UDataGet", nullptr);
                    live.push_back(rq);
                }
                break;
            case 3:
            // Answering has two of the eight cases, so that answered requests build up faster than
            // single removals take them away.
            case 4:
                if (!live.empty())
                    rqIDList.setResponseReceived(live[rng() % live.size()]);
                break;
            case 5:
                if (!live.empty()) {
                    const size_t i = rng() % live.size();
                    rqIDList.removeElement(live[i]);
                    live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
                }
                break;
            case 6:
                // Collecting removes the very entry the index puts first, so the next check
                // depends on it finding the right successor.
                if (ksRQ rq = portList.getOldestRqIDWithResponseData())
                    rqIDList.removeElement(rq); // ksGetReplyAny collects it
                break;
            case 7:
                // One time in four the port's requests are cleared, with or without the
                // call-information ones. Otherwise a known id is entered again as an EndCall,
                // perhaps for another port or after its removal, so an old answered mark must not
                // survive.
                if (rng() % 4 == 0)
                    portList.removeAllRqIDs(port, rng() % 2 == 0);
                else if (!live.empty())
                    rqIDList.addElement(live[rng() % live.size()], port, "EndCall", nullptr); // replaced
                break;
            }
            // The check runs after every step, so the seed and step in the message name the
            // operation that first made the index differ from the walk.
            ASSERT_EQ(portList.getOldestRqIDWithResponseData(), walk())
                << "seed " << seed << " step " << step;
            // Nothing here reads the log, so it is emptied at each step and does not grow over the
            // 4000 steps of a run.
            clearLog();
        }
    }
};

TEST_F(AnsweredIndexTest, AgreesWithAFullWalk) {
    // A failed ASSERT in run only returns from run, so the loop has to look for it itself;
    // otherwise the next seeds would go on after the first failure.
    for (unsigned seed = 1; seed <= 10 && !HasFatalFailure(); ++seed) {
        // Each seed starts on empty tables. Records left by the run before would make a failure
        // depend on more than its own seed.
        clearTables();
        run(seed);
    }
}

TEST_F(PortListTest, DisplayTable) {
    newCall(5, 0, "cid");
    portList.setConnID(5, "00a1");
    portList.setCallStatus(5, Ringing);
    clearLog();
    portList.displayTable(5, 0);
    // The whole text is compared, tabs and line breaks included. The request ids use the same form
    // with closing colons as getReqIDString, and the table size on the last line counts the whole
    // list, not this port.
    EXPECT_NE(lineWith("Port Table")
                  .find("Port Table \n\tport list entry=5, \n\tport=5, \n\tcall id=1, \n\tcall "
                        "status=\"Ringing\", \n\trequest ids = 00000003:, \n\tZerrin host=zr1, "
                        "\n\tZerrin port=7000, \n\tconnection id=00a1\n\tport list table size=1,\n"),
              std::string::npos)
        << lineWith("Port Table");
    // A port without a record gets a short entry that says it is empty, and the display does not
    // create one.
    portList.displayTable(6, 0);
    EXPECT_EQ(logged("Port table \n\tport list entry=6 \n\tempty\n"), 1);
}

TEST_F(PortListTest, LogPrefixAndLastErrorUseThePortRecord) {
    newCall(5, 0, "cid");
    portList.setConnID(5, "00a1");
    clearLog();
    {
        // The caller holds the logger's mutex while it logs. The block ends the lock before the
        // lines are read back.
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log("hello", 5, 0, nullptr, flow);
    }
    // The call passes port 5 and no request id or texts of its own. The prefix is filled in from
    // the port's record: its latest request id 3, then the port, the call-id text and the
    // connection id.
    EXPECT_NE(lineWith("hello").find("FL|00000003|"), std::string::npos) << lineWith("hello");
    EXPECT_NE(lineWith("hello").find(":5:cid:00a1 "), std::string::npos) << lineWith("hello");

    lastError.setLastError(-7, 5);
    EXPECT_EQ(portList.getPort(5)->getLastError(), -7);
    // A code set without a port must not overwrite the one kept for port 5, which still reads -7
    // here and after the record has been removed.
    lastError.setLastError(-5);
    EXPECT_EQ(lastError.getLastError(5), -7);
    portList.removeElement(5);
    EXPECT_EQ(lastError.getLastError(5), -7) << "the port's code went with its record";
}

} // namespace
