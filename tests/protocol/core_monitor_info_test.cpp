// MonitorInfo: switch links, port availability and agent state reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core_fixture.h"
#include "protocol/responses/MonitorInfoRespMsg.h"
#include "tables/Agent.h"

// Sends MonitorInfo messages through MonitorInfoRespMsg and checks what they leave in the switch,
// agent and request tables. The fixture puts one agent on port 5 of switch sw1. receive() parses
// and processes one message and returns the response text, which stays "OK" when the report
// changed nothing. scheduled() tells whether a port is due for work. `agent` points at an entry of
// agentList, so a test that clears or removes entries has to fetch it again or ask the table.
class MonitorInfoTest : public ProtocolCoreTest {
protected:
    void SetUp() override {
        ProtocolCoreTest::SetUp();
        agentList.addAgent(5, 1, "agent1", "q", "true", "false", "", "sw1");
        agent = agentList.getAgent(static_cast<ksPORT>(5));
        // A fatal failure in SetUp() keeps the test body from running, so the tests use `agent`
        // without a check.
        ASSERT_NE(agent, nullptr);
    }
    // `inner` begins inside the MonitorInfo start tag and must close it itself: "><Server .../>"
    // for a message without attributes, " ReqId='9'><Agent .../>" for one with a request id.
    std::string receive(const std::string& inner) {
        const std::string text = serverMessage("<MonitorInfo" + inner + "</MonitorInfo>");
        MonitorInfoRespMsg h;
        h.doParse(text.c_str(), static_cast<int>(text.size()));
        h.process("ivr1|3000|zhost", text.c_str());
        return h.getResponseText();
    }
    bool scheduled(int32_t port) const {
        const auto& work = agentList.getWorkList();
        // A port is due when it is in the work list or when all ports are; a look at the list
        // alone would miss the second form.
        return agentList.isAllPorts() || std::find(work.begin(), work.end(), port) != work.end();
    }
    Agent* agent = nullptr;
};

TEST_F(MonitorInfoTest, ServerLinkUpMakesAgentsUnknownAndSchedulesAllPorts) {
    // Starts from a known state so that the change to Unknown is visible.
    agent->setCurrentState(Agent::Ready);
    EXPECT_EQ(receive("><Server Status='OK' Switch='sw1'/>"), "Server Status OK");
    EXPECT_TRUE(switchList.isLinkUp("sw1"));
    EXPECT_EQ(agent->getCurrentState(), Agent::Unknown);
    EXPECT_TRUE(agentList.isAllPorts());
}

TEST_F(MonitorInfoTest, ServerLinkDownLeavesTheSwitchDownAndSchedulesNothing) {
    EXPECT_EQ(receive("><Server Status='Down' Switch='sw2'/>"), "Server Status Down");
    EXPECT_FALSE(switchList.isLinkUp("sw2"));
    EXPECT_FALSE(agentList.isAllPorts());
    EXPECT_EQ(receive("><Server Switch='sw2'/>"), "OK") << "no status: nothing is done";
}

TEST_F(MonitorInfoTest, PortAvailability) {
    EXPECT_EQ(receive("><Port PortNum='5' Status='Unavailable'/>"), "Port PortNum 5 Status Unavailable");
    EXPECT_TRUE(agent->isDisabled());
    // A repeated report must leave the agent disabled; a toggle would enable it here.
    receive("><Port PortNum='5' Status='Unavailable'/>");
    EXPECT_TRUE(agent->isDisabled());
    EXPECT_FALSE(scheduled(5));
    receive("><Port PortNum='5' Status='Available'/>");
    EXPECT_FALSE(agent->isDisabled());
    EXPECT_TRUE(scheduled(5));
    // Port 6 has no agent, yet the report is still described in the response text.
    EXPECT_EQ(receive("><Port PortNum='6' Status='Unavailable'/>"), "Port PortNum 6 Status Unavailable");
}

TEST_F(MonitorInfoTest, AgentStateReports) {
    struct Case {
        Agent::AgentState before;
        const char* reqId;
        const char* status;
        Agent::AgentState after;
        bool text;
    };
    // An unsolicited LoggedIn does not pull a Ready agent back, but the same report with a ReqId
    // does. A status the handler does not know, such as Gone, counts as logged out. When the state
    // does not change, the text stays "OK".
    const Case cases[] = {
        {Agent::LoggedOut, "", "LoggedIn", Agent::LoggedIn, true},
        {Agent::Ready, "", "LoggedIn", Agent::Ready, false}, // unsolicited: ignored
        {Agent::Ready, " ReqId='9'", "LoggedIn", Agent::LoggedIn, true},
        {Agent::LoggedIn, "", "Ready", Agent::Ready, true},
        {Agent::Ready, "", "NotReady", Agent::NotReady, true},
        {Agent::NotReady, "", "Gone", Agent::LoggedOut, true},
        {Agent::LoggedOut, "", "Gone", Agent::LoggedOut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + c.reqId);
        // Each case starts with a new table entry, and the pointer is fetched again because the
        // old entry has been cleared away.
        agentList.clear();
        agentList.addAgent(5, 1, "agent1", "q", "true", "false", "", "sw1");
        agent = agentList.getAgent(static_cast<ksPORT>(5));
        agent->setCurrentState(c.before);
        agent->setCurrentStatus(Agent::QuerySent);
        const std::string text =
            receive(std::string(c.reqId) + "><Agent PortNum='5' Status='" + c.status + "'/>");
        EXPECT_EQ(agent->getCurrentState(), c.after);
        EXPECT_EQ(text, c.text ? std::string("Agent PortNum 5 Status ") + c.status : "OK");
    }
}

TEST_F(MonitorInfoTest, SolicitedReportRemovesItsRequestAndUsesThePortNumber) {
    const ksRQ rq = rqIDList.getNextRequestID(0);
    rqIDList.addElement(rq, 5, "AgentQuery", "OK");
    agent->setCurrentState(Agent::LoggedIn);
    // The id is that of a request still in the table, so the report counts as its answer: the
    // request is removed and port 5 becomes due.
    receive(" ReqId='" + std::to_string(rq) + "'><Agent PortNum='5' Status='Ready'/>");
    EXPECT_FALSE(rqIDList.isActive(rq));
    EXPECT_EQ(agent->getCurrentState(), Agent::Ready);
    EXPECT_TRUE(scheduled(5));
}

// The log-out of a port deleted from the configuration is answered after its
// agent left the table: the request is done all the same.
TEST_F(MonitorInfoTest, ReportForAnAgentGoneMeanwhileStillRemovesItsRequest) {
    const ksRQ rq = rqIDList.getNextRequestID(0);
    rqIDList.addElement(rq, 5, "AgentLogout", "OK");
    agentList.removeAgent(5);
    receive(" ReqId='" + std::to_string(rq) + "'><Agent PortNum='5' Status='LoggedOut'/>");
    EXPECT_FALSE(rqIDList.isActive(rq));
    // The late report does not bring the agent back into the table.
    EXPECT_EQ(agentList.getAgent(static_cast<ksPORT>(5)), nullptr);
}
