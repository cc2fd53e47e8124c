// The request table: id generation, counting, fixed answers, type tests, display.
#include <functional>

#include "TablesFixture.h"

namespace {

using RqIDListTest = TablesTest;

// Passing 0 asks for a fresh id, while any other value comes straight back. The call with 7
// therefore leaves no gap: the ids before and after it are 4 and 5.
TEST_F(RqIDListTest, IdsStartAtThreeAndWrapToTwo) {
    EXPECT_EQ(rqIDList.getNextRequestID(0), 3u);
    EXPECT_EQ(rqIDList.getNextRequestID(0), 4u);
    EXPECT_EQ(rqIDList.getNextRequestID(7), 7u); // the caller's own id, counter untouched
    EXPECT_EQ(rqIDList.getNextRequestID(0), 5u);

    // The seed is the last id handed out, not the next one: 0xFFFFFD yields 0xFFFFFE. That is the
    // top of the range, so the following call wraps to 2 and counting goes on from there.
    TablesTestAccess::setNextRequestID(0xFFFFFD);
    EXPECT_EQ(rqIDList.getNextRequestID(0), 0xFFFFFEu);
    EXPECT_EQ(rqIDList.getNextRequestID(0), 2u);
    EXPECT_EQ(rqIDList.getNextRequestID(0), 3u);
}

// After the wrap the search runs into 2, 3 and 4, which all have records, and stops at 5. Handing
// out 3 again would let the new request replace a live one, because addElement overwrites the
// record of an id it already knows. The last two checks confirm that record 3 is untouched.
TEST_F(RqIDListTest, IdsStillInUseAfterAFullCycleAreSkipped) {
    rqIDList.addElement(3, 1, "NewCall", "OK");
    rqIDList.addElement(4, 1, "UDataGetAll", nullptr);
    rqIDList.addElement(2, 0, "GetDialOutData", "OK");
    TablesTestAccess::setNextRequestID(0xFFFFFE);
    EXPECT_EQ(rqIDList.getNextRequestID(0), 5u);
    ASSERT_NE(rqIDList.getRqID(3), nullptr);
    EXPECT_STREQ(rqIDList.getReqMsgType(3), "NewCall");
}

// The outstanding count follows changes of state, not calls. Adding id 10 twice gives one record
// holding the later type and a count of 1, because the replaced record was already in progress.
TEST_F(RqIDListTest, InProgressCountCountsRecordsOnce) {
    rqIDList.addElement(10, 1, "NewCall", "OK");
    rqIDList.addElement(10, 1, "EndCall", "OK");
    EXPECT_EQ(rqIDList.getSize(), 1);
    EXPECT_STREQ(rqIDList.getReqMsgType(10), "EndCall");
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 1);

    // The second answer for the same id must change nothing. If each call subtracted one, the
    // count would fall to -1 here.
    rqIDList.setResponseReceived(10);
    rqIDList.setResponseReceived(10);
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 0);
    // Replacing an answered record brings a request in progress again.
    rqIDList.addElement(10, 1, "NewCall", "OK");
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 1);

    rqIDList.addElement(11, 1, "UDataSet", nullptr);
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 2);
    // Removing an unanswered record has to take its share off the count, 2 to 1. Record 10 gave up
    // its share when its answer arrived, so removing it later must not subtract again.
    rqIDList.removeElement(11); // in progress
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 1);
    rqIDList.setResponseReceived(10);
    rqIDList.removeElement(10); // answered
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 0);
    EXPECT_EQ(rqIDList.getSize(), 0);

    rqIDList.init();
    EXPECT_EQ(rqIDList.getNumOutstandingRqids(), 0);
}

// Lookups must not insert. The text getters answer an unknown id with a literal string rather than
// a null pointer, so a null check does not detect it; getRqID does return nullptr. A return code
// of 0 is no proof that the id exists, since a record whose code was never set shows 0 too.
TEST_F(RqIDListTest, UnknownIdsGetFixedAnswersAndCreateNothing) {
    rqIDList.addElement(3, 1, "NewCall", nullptr);
    EXPECT_STREQ(rqIDList.getReqMsgType(99), "UNKNOWN");
    EXPECT_FALSE(rqIDList.isActive(99));
    EXPECT_FALSE(rqIDList.isInProgress(99));
    EXPECT_EQ(rqIDList.getPort(99), 0xFFFFFFFFu);
    EXPECT_STREQ(rqIDList.getResponseText(99), "NULL");
    EXPECT_STREQ(rqIDList.getGetListKeys(99), "NULL");
    EXPECT_EQ(rqIDList.getKsCiType(99), ksCI_UNKNOWN);
    EXPECT_STREQ(rqIDList.getKsCiTypeString(99), "Not available");
    EXPECT_EQ(rqIDList.getReturnCode(99), 0);
    EXPECT_FALSE(rqIDList.isGetCallInfoRqID(99));
    EXPECT_FALSE(rqIDList.isEndCallRqID(99));
    EXPECT_EQ(rqIDList.getRqID(99), nullptr);
    // Only record 3 may be there after all the lookups of 99; a lookup that created a default
    // entry would make this 2.
    EXPECT_EQ(rqIDList.getSize(), 1);

    // A known record without texts: the two case-differing answers.
    EXPECT_STREQ(rqIDList.getResponseText(3), "pResponseText=NULL");
    // The spelling tells the cases apart: "Null" is a known record without keys, "NULL" an unknown
    // id. Code that compares without regard to case would merge them.
    EXPECT_STREQ(rqIDList.getGetListKeys(3), "Null");
}

// Each row runs one setter against an empty table and names the text it must log. Ids appear as
// eight hex digits, so 0x42 becomes 00000042. Some rows are silent by rule: id 0 for the response
// text and dial-out setters, a null response text, and the return code and collect-digits setters
// even with an unknown id.
TEST_F(RqIDListTest, SettersOnUnknownIdsLogAndCreateNothing) {
    struct Case {
        std::function<void()> set;
        const char* line; // null: nothing logged
    };
    const Case cases[] = {
        {[] { rqIDList.setResponseReceived(0x42); },
         "Attempted to set response received flag on unknown request id=00000042"},
        {[] { rqIDList.setResponseText(0x42, "t"); },
         "Attempted to set response text=t on unknown request id=00000042"},
        {[] { rqIDList.setResponseText(0, "t"); }, nullptr},
        {[] { rqIDList.setResponseText(0x42, nullptr); }, nullptr},
        {[] { rqIDList.setGetListKeys(0x42, "|a"); },
         "Attempted to set GetListKeys=|a on unknown request id=00000042"},
        {[] { rqIDList.setKsCiType(0x42, ksCI_ANI); },
         "Attempted to set ksCI_TYPE=112 on unknown request id=00000042"},
        {[] { rqIDList.setReturnCode(0x42, -1000); }, nullptr},
        {[] { rqIDList.setTreatmentCollectDigits(0x42); }, nullptr},
        {[] { rqIDList.setOrigNum(0x42, "45"); },
         "Attempted to set _pOrigNum=45 on unknown request id=00000042"},
        {[] { rqIDList.setDestNum(0x42, "123"); },
         "Attempted to set _pDestNum=123 on unknown request id=00000042"},
        {[] { rqIDList.setRefID(0x42, "r"); }, "Attempted to set _pRefID=r on unknown request id=00000042"},
        {[] { rqIDList.setTimeToAnswer(0x42, "30"); },
         "Attempted to set _pTimeToAnswer=30 on unknown request id=00000042"},
        {[] { rqIDList.setDialout(0x42); }, "Attempted to set dial out on unknown request id=00000042"},
        {[] { rqIDList.setDialout(0); }, nullptr},
    };
    for (const Case& c : cases) {
        // Without clearing per row, lines from earlier rows would break the check for an empty log
        // in the silent ones.
        clearLog();
        c.set();
        if (c.line != nullptr) {
            EXPECT_EQ(logged(c.line), 1) << c.line;
            EXPECT_NE(lineWith(c.line).find("DB|"), std::string::npos);
        } else {
            EXPECT_TRUE(capture.lines.empty());
        }
        EXPECT_EQ(rqIDList.getSize(), 0);
    }
}

// The list setters find the record by id, so addElement has to come first. Host and port are set
// on the record itself, and everything is read back through the same pointer to show that both
// routes reach one object.
TEST_F(RqIDListTest, AnswersAndOfferFieldsAreKept) {
    rqIDList.addElement(5, 0, "GetDialOutData", "OK");
    rqIDList.setOrigNum(5, "45");
    rqIDList.setDestNum(5, "123");
    rqIDList.setRefID(5, "ref");
    rqIDList.setTimeToAnswer(5, "30");
    rqIDList.setDialout(5);
    RqID* rec = rqIDList.getRqID(5);
    // ASSERT stops the test here; with EXPECT a null pointer would be dereferenced on the next
    // line.
    ASSERT_NE(rec, nullptr);
    rec->setSocketHost("zr1");
    rec->setSocketPort(7000);
    EXPECT_STREQ(rec->getOrigNum(), "45");
    EXPECT_STREQ(rec->getDestNum(), "123");
    EXPECT_STREQ(rec->getRefID(), "ref");
    EXPECT_STREQ(rec->getTimeToAnswer(), "30");
    EXPECT_STREQ(rec->getSocketHost(), "zr1");
    EXPECT_EQ(rec->getSocketPort(), 7000);
    EXPECT_TRUE(rec->isDialout());

    rqIDList.setResponseText(5, "DestNum=123");
    rqIDList.setReturnCode(5, -1000);
    EXPECT_STREQ(rqIDList.getResponseText(5), "DestNum=123");
    EXPECT_EQ(rqIDList.getReturnCode(5), -1000);

    // An ordinary request carries no offer data.
    rqIDList.addElement(6, 1, "NewCall", "OK");
    // Offer texts that were never set are null pointers and the port is 0, so readers must check
    // for null before using them as strings.
    EXPECT_EQ(rqIDList.getRqID(6)->getOrigNum(), nullptr);
    EXPECT_EQ(rqIDList.getRqID(6)->getSocketPort(), 0);
}

// "CallInfoReq" and "CallInfoResp" share their first ten characters and differ at the eleventh, so
// the comparison has to reach that far to reject record 4.
TEST_F(RqIDListTest, TypeTestsCompareOverTheStoredNamesLength) {
    rqIDList.addElement(3, 1, "CallInfoReq", nullptr);
    rqIDList.setKsCiType(3, ksCI_ANI);
    EXPECT_STREQ(rqIDList.getKsCiTypeString(3), "ANI");
    // This test is not a pure query: when it matches, it changes the record's selector, here from
    // ANI to LastEvent. Read the selector first if the old value is needed. A failed match leaves
    // it alone, as record 5 shows by keeping ksCI_DNIS.
    EXPECT_TRUE(rqIDList.isGetCallInfoRqID(3));
    EXPECT_STREQ(rqIDList.getKsCiTypeString(3), "LastEvent");

    rqIDList.addElement(4, 1, "CallInfoResp", nullptr);
    rqIDList.addElement(5, 1, "NewCall", nullptr);
    rqIDList.setKsCiType(5, ksCI_DNIS);
    EXPECT_FALSE(rqIDList.isGetCallInfoRqID(4));
    EXPECT_FALSE(rqIDList.isGetCallInfoRqID(5));
    EXPECT_EQ(rqIDList.getKsCiType(5), ksCI_DNIS);

    rqIDList.addElement(6, 1, "EndCall", nullptr);
    EXPECT_TRUE(rqIDList.isEndCallRqID(6));
    EXPECT_FALSE(rqIDList.isEndCallRqID(5));
}

TEST_F(RqIDListTest, SelectorNames) {
    const std::pair<ksCI_TYPE, const char*> names[] = {
        {ksCI_CONN_ID, "ConnId"},
        {ksCI_CALL_ID, "TSCallId"},
        {ksCI_DN, "CalledNum"},
        {ksCI_ANI, "ANI"},
        {ksCI_DNIS, "DNIS"},
        {ksCI_THIS_DN, "PortDN"},
        {ksCI_THIS_TRUNK, "PortTrunk"},
        {ksCI_THIS_QUEUE, "PortQueue"},
        {ksCI_OTHER_DN, "OtherDN"},
        {ksCI_OTHER_TRUNK, "OtherTrunk"},
        {ksCI_OTHER_QUEUE, "OtherQueue"},
        {ksCI_LAST_EVENT_NAME, "LastEvent"},
        {ksCI_FIRST_HOME_LOC, "FirstHomeLocation"},
        {ksCI_CALL_UUID, "UUID"},
        {ksCI_3RD_PARTY_DN, "ThirdPartyDN"},
        {ksCI_ALL, "Not available"},
        {ksCI_UNKNOWN, "Not available"},
    };
    // The name lookup needs no record or table. The selector's number is added to the failure
    // message to identify the row.
    for (const auto& [type, name] : names)
        EXPECT_STREQ(RqID::ksCiTypeName(type), name) << type;
}

// Port 1 holds one request id from newCall. Removing a request filed under port 9 must work
// without a port record and leave the count of port 1 at 1.
TEST_F(RqIDListTest, RemovalWithoutAPortRecordTouchesNoPort) {
    newCall(1);
    rqIDList.addElement(20, 9, "UDataSet", nullptr); // port 9 has no record
    rqIDList.removeElement(20);
    EXPECT_FALSE(rqIDList.isActive(20));
    EXPECT_EQ(portList.getPort(1)->getNumRqIDs(), 1);
    rqIDList.removeElement(20); // unknown now: silent
}

TEST_F(RqIDListTest, DisplayTable) {
    rqIDList.addElement(0x1a, 4, "CallInfoReq", "OK");
    rqIDList.setKsCiType(0x1a, ksCI_DNIS);
    clearLog();
    // The same id is printed twice in different bases: 0x1a is 26 as the list entry and 0000001a
    // as the request id. The keys were never set, hence "Null", and no answer was recorded, hence
    // the status True.
    rqIDList.displayTable(0x1a, 4);
    const std::string line = lineWith("Request ID Table");
    EXPECT_NE(
        line.find(
            "Request ID Table \n\trequest id list entry=26 \n\trequest id=0000001a \n\trequest msg type "
            "=\"CallInfoReq\" \n\tin progress status=True \n\tGetList keys= Null \n\tresponse "
            "text=\"OK\" \n\tcall info type=\"DNIS\" \n\tport=4 \n\treturn code=0\n\trequest id table "
            "size=1\n"),
        std::string::npos)
        << line;
    // An unknown id gets a short block with its own heading, "Request id table" instead of
    // "Request ID Table", so a case-sensitive search for one does not find the other. 0x99 prints
    // as 153.
    rqIDList.displayTable(0x99, 4);
    EXPECT_EQ(logged("Request id table \n\tentry=153 \n\tempty\n"), 1);
}

} // namespace
