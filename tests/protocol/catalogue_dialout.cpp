// The dial-out messages: offers from the server, their acceptance on a port, the
// outcome reports, and the life of an offer's request-table entry.
#include <gtest/gtest.h>

#include <string>

#include "catalogue_fixture.h"
#include "protocol/requests/CallStatusReqMsg.h"
#include "protocol/requests/DialOutErrorReqMsg.h"
#include "protocol/requests/DialOutInitReqMsg.h"
#include "protocol/requests/FailureReqMsg.h"
#include "protocol/requests/NewCallReqMsg.h"
#include "protocol/responses/CallErrorRespMsg.h"
#include "protocol/responses/DialOutRegistryRespMsg.h"
#include "protocol/responses/DialOutRespMsg.h"
#include "settings/Configuration.h"
#include "tables/OutBoundList.h"

// Builds dial-out requests and delivers dial-out answers, then checks both the XML text and what
// is left in the port list, the request table and the queue of offers. An offer is an entry in the
// request table, and accepting it ties its id to a port. It is released by an outcome report, by
// the established status or by the port's next call. Constructing a request message already does
// its work on these tables, which is why several tests create one and never use it again.
class CatalogueDialOutTest : public CatalogueTest {
protected:
    // A port that accepted an offer with reference id R7.
    ksRQ acceptOffer(ksPORT port, ksRQ rq) {
        const ksRQ offer = addOffer("R7");
        // The constructor registers rq and ties the offer to the port. The object may go at the
        // end of the function, as that state lives in the tables.
        DialOutInitReqMsg init(rq, port, offer);
        return offer;
    }
};

TEST_F(CatalogueDialOutTest, DialOutInitStartsADialingCallOnTheOffersServer) {
    const ksRQ offer = addOffer("R&1");
    DialOutInitReqMsg init(7, 12, offer);
    // The ampersand of the reference id has to be escaped in the XML, and the number sent as
    // CalledNum is that of the port.
    EXPECT_EQ(element(init),
              R"(<DialOutInit RefID="R&amp;1" Version="4.0"><CalledNum>12</CalledNum></DialOutInit>)");
    Port* record = portList.getPort(12);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getCallid(), init.getCallid());
    EXPECT_EQ(record->getCallStatus(), Dialing);
    // Host and port come from the offer, so the call goes back to the server that made it.
    EXPECT_STREQ(record->getZRHost(), "offerhost");
    EXPECT_EQ(record->getZRPort(), 4000u);
    EXPECT_EQ(record->getReqIDOutBound(), offer);
    // Unlike the reports further down, this request is registered and waits for an answer.
    EXPECT_TRUE(rqIDList.isInProgress(7));
    EXPECT_STREQ(rqIDList.getReqMsgType(7), "DialOutInit");
    // A CallStatus Dialing answers it.
    EXPECT_EQ(record->getReqID("CallStatus", Dialing), 7u);
}

TEST_F(CatalogueDialOutTest, DialOutInitCarriesTheConfiguredVersionAndAnEmptyRefID) {
    // Set before the message is built, since the text is made in the constructor.
    cfg.setDTDVersion("3.0");
    const ksRQ offer = addOffer("");
    DialOutInitReqMsg init(7, 3, offer);
    // An empty reference id is still written as an attribute, not left out.
    EXPECT_EQ(element(init), R"(<DialOutInit RefID="" Version="3.0"><CalledNum>3</CalledNum></DialOutInit>)");
}

TEST_F(CatalogueDialOutTest, ReasonTextsOnTheWire) {
    struct Case {
        int reason;
        const char* error;
        const char* failure;
    };
    // Reasons 0 and 1 have names of their own. The others tried here, 2, 5 and 7, fall back to the
    // general text of each message.
    const Case cases[] = {{0, "NotSupported", "Busy"},
                          {1, "NoTrunks", "NoAnswer"},
                          {2, "MiscError", "ConnectFailed"},
                          {7, "MiscError", "ConnectFailed"},
                          {5, "MiscError", "ConnectFailed"}};
    ksRQ rq = 20;
    for (const Case& c : cases) {
        // A report releases its offer, so each one needs a newly accepted offer and a fresh
        // request id.
        acceptOffer(12, rq++);
        DialOutErrorReqMsg error(12, static_cast<ksDIALOUTERR>(c.reason));
        ASSERT_TRUE(error.isValidRefID());
        EXPECT_EQ(element(error),
                  std::string(R"(<DialOutError RefID="R7" Error=")") + c.error + "\"></DialOutError>");
        acceptOffer(12, rq++);
        FailureReqMsg failure(12, static_cast<ksFAILURE>(c.reason));
        ASSERT_TRUE(failure.isValidRefID());
        EXPECT_EQ(element(failure),
                  std::string(R"(<Failure RefID="R7" FailureCause=")") + c.failure + "\"></Failure>");
    }
}

TEST_F(CatalogueDialOutTest, ReportsWithoutAnOfferBuildNothing) {
    startCall(5);
    portList.setCallStatus(5, Ringing);
    // Compared at the end to show that reports without an offer add no entry to the table.
    const int records = rqIDList.getSize();
    DialOutErrorReqMsg error(5, ksDO_NO_TRUNKS);
    EXPECT_FALSE(error.isValidRefID());
    // This is the text to expect when no message has been built.
    EXPECT_STREQ(error.getXMLMsg(), "pXmlMsg=0");
    FailureReqMsg failure(5, ksFAIL_BUSY);
    EXPECT_FALSE(failure.isValidRefID());
    EXPECT_STREQ(failure.getXMLMsg(), "pXmlMsg=0");
    // An offer id whose entry is gone counts as none.
    portList.setOutBoundRequestID(5, 999);
    EXPECT_FALSE(DialOutErrorReqMsg(5, ksDO_MISC).isValidRefID());
    EXPECT_FALSE(FailureReqMsg(5, ksFAIL_NO_ANSWER).isValidRefID());
    EXPECT_EQ(rqIDList.getSize(), records);
}

TEST_F(CatalogueDialOutTest, ReportsLeaveNothingRegisteredAndDoNotSwallowALaterCallError) {
    for (int failure = 0; failure < 2; ++failure) {
        SCOPED_TRACE(failure ? "Failure" : "DialOutError");
        rqIDList.clear();
        const ksRQ offer = acceptOffer(12, 7);
        // The DialOutInit was answered; the report goes out, then a request
        // that waits for the server.
        rqIDList.setResponseReceived(7);
        const int records = rqIDList.getSize();
        const size_t listed = portList.getPort(12)->getRqIDs().size();
        if (failure)
            FailureReqMsg(12, ksFAIL_BUSY);
        else
            DialOutErrorReqMsg(12, ksDO_NO_TRUNKS);
        // A report takes no request id, and an entry under 0 would show that it had been
        // registered all the same.
        EXPECT_FALSE(rqIDList.isActive(0));
        EXPECT_FALSE(rqIDList.isActive(offer)) << "the offer leaves with its outcome";
        // The one entry that disappears is the offer itself.
        EXPECT_EQ(rqIDList.getSize(), records - 1);
        EXPECT_EQ(portList.getPort(12)->getRqIDs().size(), listed);
        EXPECT_EQ(portList.getPort(12)->getReqIDOutBound(), 0u);
        // Added after the report, this is the one request of the port still waiting. The CallError
        // names no known request, so it has to find this one, which then ends with -1000.
        const ksRQ waiting = addRequest(12, "UDataGet");
        // A CallError on the port still reaches the request that waits.
        deliver<CallErrorRespMsg>(
            serverMessage("<CallError FailedReq='Unknown'/>", 12, portList.getPort(12)->getCallid()));
        EXPECT_FALSE(rqIDList.isInProgress(waiting));
        EXPECT_EQ(rqIDList.getReturnCode(waiting), -1000);
    }
}

TEST_F(CatalogueDialOutTest, EstablishedReleasesTheOffer) {
    const ksRQ offer = acceptOffer(12, 7);
    ASSERT_TRUE(rqIDList.isActive(offer));
    // Building the established status is enough to release the offer: the entry goes and the port
    // forgets its id.
    CallStatusReqMsg established(12);
    EXPECT_FALSE(rqIDList.isActive(offer));
    EXPECT_EQ(portList.getPort(12)->getReqIDOutBound(), 0u);
    // A report that comes after that finds no offer and stays empty.
    EXPECT_FALSE(DialOutErrorReqMsg(12, ksDO_MISC).isValidRefID());
}

TEST_F(CatalogueDialOutTest, TheNextCallOfThePortReleasesTheOffer) {
    const ksRQ offer = acceptOffer(12, 7);
    // A new call on the same port means the old offer can get no outcome any more, so its entry is
    // released.
    NewCallReqMsg next(12, 8, "800", "555");
    EXPECT_FALSE(rqIDList.isActive(offer));
    // Without a connection the new call is not registered and the old call keeps its offer.
    const ksRQ second = acceptOffer(13, 9);
    // From here on there is no connection. The refused call must leave the tables alone, or the
    // call still on port 13 would lose the offer it has to report on.
    connections.bAvailable = false;
    NewCallReqMsg refused(13, 10, "800", "555");
    EXPECT_TRUE(rqIDList.isActive(second));
    EXPECT_EQ(portList.getPort(13)->getReqIDOutBound(), second);
}

TEST_F(CatalogueDialOutTest, DialOutOfferIsQueuedWithItsData) {
    const std::string text =
        serverMessage("<DialOut OrigNum='45' DestNum='123' TimeToAnswer='30' RefID='R&amp;9'/>");
    DialOutRespMsg handler;
    handler.setSocketHost("zhost2");
    // An empty host does not replace the one set before; the entry below still holds zhost2.
    handler.setSocketHost("");
    handler.setSocketPort(3001);
    deliver(handler, text);
    ASSERT_EQ(outBoundList.getSize(), 1);
    const ksRQ offer = outBoundList.getNextRqID();
    RqID* entry = rqIDList.getRqID(offer);
    ASSERT_NE(entry, nullptr);
    // No port has accepted the offer yet, so the entry belongs to port 0.
    EXPECT_EQ(entry->getPort(), 0u);
    EXPECT_STREQ(entry->getReqMsgType(), "GetDialOutData");
    EXPECT_STREQ(entry->getResponseText(), "OK");
    EXPECT_STREQ(entry->getOrigNum(), "45");
    EXPECT_STREQ(entry->getDestNum(), "123");
    EXPECT_STREQ(entry->getTimeToAnswer(), "30");
    // The entry holds the plain text, with the escape from the XML already undone.
    EXPECT_STREQ(entry->getRefID(), "R&9");
    EXPECT_STREQ(entry->getSocketHost(), "zhost2");
    EXPECT_EQ(entry->getSocketPort(), 3001u);
    // Accepting it sends the reference id escaped again.
    DialOutInitReqMsg init(7, 12, offer);
    EXPECT_EQ(element(init),
              R"(<DialOutInit RefID="R&amp;9" Version="4.0"><CalledNum>12</CalledNum></DialOutInit>)");
}

TEST_F(CatalogueDialOutTest, DialOutWithAMissingAttributeIsDropped) {
    const char* const bodies[] = {"<DialOut OrigNum='45' DestNum='123' RefID='R'/>",
                                  "<DialOut DestNum='123' TimeToAnswer='30' RefID='R'/>", "<DialOut/>"};
    for (const char* body : bodies) {
        // Taken anew for each body, so a dropped offer must leave neither a place in the queue nor
        // an entry in the table.
        const int records = rqIDList.getSize();
        deliver<DialOutRespMsg>(serverMessage(body));
        EXPECT_EQ(outBoundList.getSize(), 0) << body;
        EXPECT_EQ(rqIDList.getSize(), records) << body;
    }
    // Empty values count as present.
    deliver<DialOutRespMsg>(serverMessage("<DialOut OrigNum='' DestNum='' TimeToAnswer='' RefID=''/>"));
    EXPECT_EQ(outBoundList.getSize(), 1);
}

TEST_F(CatalogueDialOutTest, DialOutBeyondTheQueueBoundLeavesNoEntry) {
    // With room for one, the first offer fills the queue and the second has to be turned away.
    outBoundList.setMaxSize(1);
    const std::string text = serverMessage("<DialOut OrigNum='1' DestNum='2' TimeToAnswer='3' RefID='R'/>");
    deliver<DialOutRespMsg>(text);
    const int records = rqIDList.getSize();
    deliver<DialOutRespMsg>(text);
    EXPECT_EQ(outBoundList.getSize(), 1);
    // The count was taken after the first offer, so an equal number shows that the entry of the
    // second did not stay behind without a place in the queue.
    EXPECT_EQ(rqIDList.getSize(), records);
    // Put back so that the small bound does not carry over into later tests.
    outBoundList.setMaxSize(OutBoundList::kDefaultMaxSize);
}

TEST_F(CatalogueDialOutTest, RegistryAnswerRegistersOnSuccessOnly) {
    struct Case {
        const char* result;
        bool registers;
        const char* text;
        ksRET code;
    };
    // The two recognised failures refuse with -1000, and ConfigErrorBadDN is shortened to
    // ConfigError. Other values count as success, even Misc and the lower-case configerror, so the
    // comparison is exact about case.
    const Case cases[] = {{"Success", true, "OK", 0},
                          {"MiscFailure", false, "MiscFailure", -1000},
                          {"ConfigErrorBadDN", false, "ConfigError", -1000},
                          {"Misc", true, "OK", 0},
                          {"configerror", true, "OK", 0}};
    for (const Case& c : cases) {
        // Emptied for each case, so that the single flag expected below comes from this answer.
        catalogue.outboundFlags.clear();
        DialOutRegistryRespMsg handler;
        // The answer goes to a registry request of port 5, if one waits.
        const uint32_t callid = startCall(5);
        const ksRQ rq = addRequest(5, "DialOutRegistry");
        // The answer names the waiting request by its id, which is how the text and return code
        // checked below get to rq.
        deliver(handler,
                serverMessage(std::string("<DialOutRegistryResp Result='") + c.result + "'><RequestId>" +
                                  std::to_string(rq) + "</RequestId></DialOutRegistryResp>",
                              5, callid));
        ASSERT_EQ(catalogue.outboundFlags.size(), 1u) << c.result;
        EXPECT_EQ(catalogue.outboundFlags[0], c.registers) << c.result;
        EXPECT_STREQ(rqIDList.getResponseText(rq), c.text) << c.result;
        EXPECT_EQ(rqIDList.getReturnCode(rq), c.code) << c.result;
    }
    catalogue.outboundFlags.clear();
    deliver<DialOutRegistryRespMsg>(serverMessage("<DialOutRegistryResp/>"));
    // Without a Result nothing is decided: the flag is set neither to true nor to false.
    EXPECT_TRUE(catalogue.outboundFlags.empty());
}
