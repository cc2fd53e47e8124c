// The call-id table, the outbound offer queue and the switch table.
#include <climits>

#include "TablesFixture.h"

namespace {

using CallidListTest = TablesTest;
using OutBoundListTest = TablesTest;
using SwitchListTest = TablesTest;

// Handing out an id does not create an entry: two ids are drawn, yet the size is 1 after adding
// call 1. Adding it again replaces port 10 with 11.
TEST_F(CallidListTest, IdsAndPorts) {
    EXPECT_EQ(callidList.getNextCallid(), 1u);
    EXPECT_EQ(callidList.getNextCallid(), 2u);
    callidList.addElement(1, 10);
    callidList.addElement(1, 11);
    EXPECT_EQ(callidList.getSize(), 1);
    EXPECT_EQ(callidList.getPort(1), 11u);

    clearLog();
    // An unknown call yields 0xFFFFFFFF and a log line, and the lookup must not leave an entry
    // behind.
    EXPECT_EQ(callidList.getPort(42), 0xFFFFFFFFu);
    EXPECT_EQ(logged("Call id, 42, is inactive, no port could be returned for it"), 1);
    EXPECT_EQ(callidList.getSize(), 1);

    clearLog();
    callidList.removeElement(42);
    EXPECT_TRUE(capture.lines.empty());
    callidList.removeElement(1);
    EXPECT_EQ(logged("_callid = 1"), 1);
    EXPECT_EQ(callidList.getSize(), 0);
}

// init rewinds the counter but keeps the mappings, so the next draw has to step over 1 and 2 and
// give 3.
TEST_F(CallidListTest, IdsStillMappedAreNotHandedOutAgain) {
    callidList.addElement(callidList.getNextCallid(), 10); // 1
    callidList.addElement(callidList.getNextCallid(), 11); // 2
    callidList.init();
    // After a restart of the counter the live calls keep their ids.
    EXPECT_EQ(callidList.getNextCallid(), 3u);
    EXPECT_EQ(callidList.getPort(1), 10u);

    // Before the signed counter would overflow it wraps to 1, skipping live ids.
    TablesTestAccess::setNextCallid(INT32_MAX - 1);
    EXPECT_EQ(callidList.getNextCallid(), static_cast<uint32_t>(INT32_MAX));
    // Id 3 was drawn earlier but never mapped to a port, so it is free again. Only entries in the
    // table block an id.
    EXPECT_EQ(callidList.getNextCallid(), 3u);
}

TEST_F(CallidListTest, DisplayTable) {
    callidList.addElement(7, 3);
    clearLog();
    callidList.displayTable(7, 3);
    callidList.displayTable(8, 3);
    EXPECT_EQ(
        logged("Callid table \n\tcall id list entry=7 \n\tcall id=7 \n\tport=3 \n\tcall id table size=1\n"),
        1);
    EXPECT_EQ(logged("Callid table \n\tcall id=8 \n\tempty \n\tcall id table size=1\n"), 1);
}

// An offer as the DialOut handler files it.
ksRQ offer(const char* dest, const char* orig, const char* tta) {
    // The record must exist before the setters run, because on an unknown id they store nothing.
    // The queue itself takes only the request id; the offer's texts live in the request table.
    const ksRQ rq = rqIDList.getNextRequestID(0);
    rqIDList.addElement(rq, 0, "GetDialOutData", "OK");
    outBoundList.addElement(rq);
    rqIDList.setDestNum(rq, dest);
    rqIDList.setOrigNum(rq, orig);
    rqIDList.setRefID(rq, "ref");
    rqIDList.setTimeToAnswer(rq, tta);
    return rq;
}

// getNextRqID takes the oldest offer off the queue and returns 0 once it is empty. getLastRqID
// repeats the last offer handed out, and an empty draw does not disturb it: it is still b
// afterwards.
TEST_F(OutBoundListTest, OffersAreHandedOutOldestFirst) {
    const ksRQ a = offer("123", "45", "30");
    const ksRQ b = offer("124", "46", "31");
    EXPECT_EQ(outBoundList.getSize(), 2);
    clearLog();
    // Displaying shows just the offer at the front and removes nothing, so a still comes out
    // first.
    outBoundList.display();
    EXPECT_EQ(
        logged(
            "OutBound Calls Table \n\tnext outbound call in list \n\trequest id=00000003 \n\tOrigNum=\"45\" "
            "\n\tDestDn=\"123\" \n\tRefID=\"ref\" \n\tTimeToAnswer=\"30\" \n\toutBound call table size=2\n"),
        1);
    EXPECT_EQ(outBoundList.getNextRqID(), a);
    EXPECT_EQ(outBoundList.getNextRqID(), b);
    EXPECT_EQ(outBoundList.getLastRqID(), b);
    EXPECT_EQ(outBoundList.getNextRqID(), 0u);
    EXPECT_EQ(outBoundList.getLastRqID(), b);
    EXPECT_EQ(outBoundList.getSize(), 0);
    clearLog();
    outBoundList.display();
    EXPECT_EQ(logged("OutBound Calls Table \n\tthere are no outbound calls in list"), 1);
}

// Removing a request does not take its id out of the queue, so the stale id stays until the next
// draw. That draw discards a and returns b, leaving the size at 0.
TEST_F(OutBoundListTest, AQueuedIdWithoutItsEntryIsSkipped) {
    const ksRQ a = offer("1", "2", "3");
    const ksRQ b = offer("4", "5", "6");
    rqIDList.removeElement(a); // collected before it was handed out
    clearLog();
    // With a stale id at the front nothing is displayed, although b is waiting behind it.
    outBoundList.display();
    EXPECT_TRUE(capture.lines.empty());
    EXPECT_EQ(outBoundList.getNextRqID(), b);
    EXPECT_EQ(outBoundList.getSize(), 0);
}

// A full queue refuses the new offer and keeps the old ones. Drawing one makes room, after which
// the same id is accepted.
TEST_F(OutBoundListTest, TheQueueIsBounded) {
    outBoundList.setMaxSize(2);
    offer("1", "1", "1");
    offer("2", "2", "2");
    clearLog();
    const ksRQ c = rqIDList.getNextRequestID(0);
    EXPECT_FALSE(outBoundList.addElement(c));
    EXPECT_NE(lineWith("Outbound call queue is full (2 offers)").find("SV|"), std::string::npos);
    EXPECT_EQ(outBoundList.getSize(), 2);
    outBoundList.getNextRqID();
    EXPECT_TRUE(outBoundList.addElement(c));
    // A limit of 0 is raised to 1, since a queue with no room would refuse every offer.
    outBoundList.setMaxSize(0);
    EXPECT_EQ(outBoundList.getMaxSize(), 1);
}

TEST_F(SwitchListTest, EmptyTable) {
    EXPECT_FALSE(switchList.isLinkUp("SW1"));
    EXPECT_FALSE(switchList.isLinkUp(nullptr));
    EXPECT_FALSE(switchList.isAnySwitchUp());
    switchList.setAllSwitchesDown();
    EXPECT_EQ(logged("All switches set to link down, number of switches = 0"), 1);
}

// setStatus on an unknown name adds the switch and then holds its status. Names are
// case-sensitive, so "sw1" does not find "SW1".
TEST_F(SwitchListTest, StatusAddsUnknownSwitchesAndNamesCompareExactly) {
    switchList.setStatus("SW1", true);
    EXPECT_EQ(switchList.getSize(), 1);
    EXPECT_TRUE(switchList.isLinkUp("SW1"));
    EXPECT_FALSE(switchList.isLinkUp("sw1"));
    EXPECT_TRUE(switchList.isAnySwitchUp());
    EXPECT_EQ(logged("Switch SW1 is 1"), 1);
    EXPECT_EQ(logged("Added switch SW1"), 1);

    // Adding a known name creates no duplicate, so the size becomes 2, not 3. A switch added
    // without a status starts with its link down.
    switchList.addSwitch("SW1");
    switchList.addSwitch("SW2");
    EXPECT_EQ(switchList.getSize(), 2);
    EXPECT_FALSE(switchList.isLinkUp("SW2"));

    // This changes the link states only; both switches stay in the list.
    switchList.setAllSwitchesDown();
    EXPECT_FALSE(switchList.isAnySwitchUp());
    EXPECT_FALSE(switchList.isLinkUp("SW1"));
    EXPECT_EQ(switchList.getSize(), 2);

    clearLog();
    switchList.display();
    EXPECT_EQ(logged("Switch list size 2"), 1);
    EXPECT_EQ(logged("\tSwitch SW2"), 1);
}

} // namespace
