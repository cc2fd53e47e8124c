// The operator-facing lines of the tables, each driven by what causes it, with
// its exact text and severity tag.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TablesFixture.h"

namespace {

// Runs a table of rows against the agent, port and outbound lists and checks what each row writes
// to the log. A row pairs an action with a severity tag and an exact text. The log is cleared
// before a row is driven, so a line that is found was caused by that row and not by an earlier
// one. Actions that change a shared setting put it back before they return, because the rows run
// one after another on the same tables.
class LogTextsTest : public TablesTest {};

TEST_F(LogTextsTest, EachOperatorLineHasItsText) {
    switchList.setStatus("SW1", true);
    struct Row {
        const char* name;
        std::function<void()> drive;
        const char* tag;
        std::string line;
    };
    const Row rows[] = {
        {"agent without id or queue",
         [] { agentList.addAgent(4, 1, nullptr, "q", "true", "true", "pw", "SW1"); }, "SV|",
         "The agent id or queue is a null pointer, no agent added."},
        {"agent without id", [] { agentList.addAgent(4, 1, "", "q", "true", "true", "pw", "SW1"); }, "SV|",
         "New agent has no agent id, returning without creating a new agent"},
        {"agent without queue", [] { agentList.addAgent(4, 1, "a", "", "true", "true", "pw", "SW1"); }, "SV|",
         "New agent has no queue, returning without creating a new agent"},
        {"agent without switch", [] { agentList.addAgent(4, 1, "a", "q", "true", "true", "pw", ""); }, "SV|",
         "New agent has no switch name, returning without creating a new agent"},
        {"agent replaced",
         [] {
             agentList.addAgent(4, 1, "a", "q", "true", "true", "pw", "SW1");
             agentList.addAgent(4, 1, "a", "q", "true", "true", "pw", "SW1");
         },
         "FL|", "The agent is already in the agent list, removing it."},
        {"port without a connection",
         [this] {
             // With the flag left false, the next row would also start without a connection, and
             // it is meant to test a null call id alone.
             conns.bSocket = false;
             portList.addElement(9, 1, 0, Unknown, "c");
             conns.bSocket = true;
         },
         "SV|", "There was no socket available to create this port"},
        {"port without call id", [] { portList.addElement(9, 1, 0, Unknown, nullptr); }, "SV|",
         "_pXMLCallid is null"},
        {"outbound queue full",
         [] {
             // With a limit of 1, request 0x10 fills the queue and 0x11 is dropped, so the line
             // reads 00000011, the id as eight hex digits.
             outBoundList.setMaxSize(1);
             outBoundList.addElement(0x10);
             outBoundList.addElement(0x11);
             outBoundList.setMaxSize(OutBoundList::kDefaultMaxSize);
         },
         "SV|", "Outbound call queue is full (1 offers), outbound call with request id=00000011 was dropped"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        clearLog();
        r.drive();
        const std::string l = lineWith(r.line);
        ASSERT_NE(l, "") << "no line \"" << r.line << "\"";
        EXPECT_NE(l.find(r.tag), std::string::npos) << l;
        // The agent rows pass "pw" as the password, so finding it in the line would mean the
        // password had reached the log.
        EXPECT_EQ(l.find("pw"), std::string::npos) << "a password in " << l;
    }
}

} // namespace
