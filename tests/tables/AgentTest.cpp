// The agent table and its state machine, on an injected clock.
#include "TablesFixture.h"

namespace {

// Moves agents towards their configured goal and checks the requests this takes, first one agent
// at a time with moveToNextState(), then over the whole table with activateAllAgents(). An agent
// has a current state, a goal, and a status that tells whether a request is outstanding; while one
// is, the agent sends nothing more. The tests therefore play the server after a request by setting
// the new state and putting the status back to NoActivity. Taking the engine's requests also
// empties its record, so each check sees only those sent since the one before.
class AgentTest : public TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        // Agents whose switch is down are not moved, so the switch has to be up before a test
        // steps its agents.
        switchList.setStatus("SW1", true);
    }
    // An agent on the port whose goal is Ready unless the texts say otherwise.
    Agent* add(ksPORT port, const char* setLoggedIn = "true", const char* setReady = "true") {
        // The DBID is 100 + port, so port 1 gives 101. The password is a word the log checks can
        // search for. The returned pointer is the table's own agent, so a state set through it is
        // what a later pass sees.
        agentList.addAgent(port, 100 + port, "agent", "queue", setLoggedIn, setReady, "secret", "SW1");
        return agentList.getAgent(port);
    }
    // One step, and the requests it sent.
    std::vector<std::string> step(Agent* a) {
        a->moveToNextState();
        return engine.take();
    }
    using Requests = std::vector<std::string>;
};

// A null login switch means logged in, while an empty one means logged out; a null ready switch
// means not ready. The texts are case-sensitive: "TRUE" does not count as true for either switch.
// The ready switch matters only for an agent that is to be logged in, so "TRUE" with "1" still
// gives LoggedOut.
TEST_F(AgentTest, ConfiguredGoalFromTheSwitches) {
    struct Case {
        const char* setLoggedIn;
        const char* setReady;
        Agent::AgentState goal;
    };
    const Case cases[] = {
        {nullptr, nullptr, Agent::NotReady}, {"no", nullptr, Agent::LoggedOut},
        {"0", nullptr, Agent::LoggedOut},    {"off", nullptr, Agent::LoggedOut},
        {"", nullptr, Agent::LoggedOut},     {"y", nullptr, Agent::NotReady},
        {"t", "on", Agent::Ready},           {"TRUE", "1", Agent::LoggedOut},
        {"yes", "TRUE", Agent::NotReady},
    };
    for (const Case& c : cases) {
        // Each case reuses port 1 and so replaces the agent before it, which is why the table
        // holds one agent at the end.
        agentList.addAgent(1, 1, "a", "q", c.setLoggedIn, c.setReady, nullptr, "SW1");
        ASSERT_NE(agentList.getAgent(1), nullptr);
        EXPECT_EQ(agentList.getAgent(1)->getConfiguredState(), c.goal)
            << (c.setLoggedIn ? c.setLoggedIn : "null") << "/" << (c.setReady ? c.setReady : "null");
        // A null password is kept as an empty string.
        EXPECT_STREQ(agentList.getAgent(1)->getPassword(), "");
    }
    EXPECT_EQ(agentList.getSize(), 1);
}

TEST_F(AgentTest, AddingReplacesAndRefusesIncompleteAgents) {
    add(1);
    // Same port, other data: the old agent goes and the new one takes its place. Its DBID 7 is
    // what the look-up by DBID finds further down.
    agentList.addAgent(1, 7, "other", "q2", nullptr, nullptr, nullptr, "SW1");
    EXPECT_EQ(agentList.getSize(), 1);
    EXPECT_STREQ(agentList.getAgent("1")->getAgentID(), "other");
    EXPECT_EQ(logged("The agent is already in the agent list, removing it."), 1);

    struct Case {
        const char* id;
        const char* queue;
        const char* sw;
        const char* line;
    };
    // A null id and an empty id are refused with different lines, whereas a null and an empty
    // switch name share one.
    const Case cases[] = {
        {nullptr, "q", "SW1", "The agent id or queue is a null pointer, no agent added."},
        {"", "q", "SW1", "New agent has no agent id, returning without creating a new agent"},
        {"a", "", "SW1", "New agent has no queue, returning without creating a new agent"},
        {"a", "q", "", "New agent has no switch name, returning without creating a new agent"},
        {"a", "q", nullptr, "New agent has no switch name, returning without creating a new agent"},
    };
    for (const Case& c : cases) {
        // Every case starts from an empty log, so a line found belongs to that case.
        clearLog();
        agentList.addAgent(2, 2, c.id, c.queue, nullptr, nullptr, "pw", c.sw);
        EXPECT_FALSE(agentList.isActive(2)) << c.line;
        EXPECT_NE(lineWith(c.line).find("SV|"), std::string::npos) << c.line;
    }
    EXPECT_EQ(agentList.getAgent("2"), nullptr);
    EXPECT_EQ(agentList.getAgent(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(agentList.getAgentWithDBID(7)->getPort(), 1u);
    EXPECT_EQ(agentList.getAgentWithDBID(99), nullptr);

    clearLog();
    agentList.removeAgent(1);
    // Removing an agent that is already gone is only logged.
    agentList.removeAgent(1);
    EXPECT_EQ(logged("Found agent on port = 1 to remove from list"), 1);
    EXPECT_EQ(logged("Found no agent = 1 to remove from agent list"), 1);
    // No line ever shows the password.
    EXPECT_EQ(logged("secret"), 0);
    EXPECT_EQ(logged("pw"), 0);
}

// Follows an agent with goal Ready all the way: ask for its state, log in, make ready, then
// nothing more to send. Each request goes out only after the answer to the one before has been set
// by hand.
TEST_F(AgentTest, QueryLoginAndReady) {
    Agent* a = add(4);
    EXPECT_EQ(step(a), Requests{"AgentQuery 4"}); // Unknown, no timer: at once
    EXPECT_EQ(a->getCurrentStatus(), Agent::QuerySent);
    EXPECT_EQ(step(a), Requests{}); // activity in progress
    EXPECT_EQ(logged("Agent on port 4 has activity in progress"), 1);

    a->setCurrentState(Agent::LoggedOut); // the server's report
    a->setCurrentStatus(Agent::NoActivity);
    EXPECT_EQ(step(a), Requests{"AgentLogin 4"});
    a->setCurrentState(Agent::LoggedIn);
    EXPECT_EQ(step(a), Requests{}); // LoggedIn waits for Ready or NotReady
    a->setCurrentState(Agent::NotReady);
    a->setCurrentStatus(Agent::NoActivity);
    // From NotReady the goal Ready needs one more request, which carries the configured work mode
    // as its last word.
    EXPECT_EQ(step(a), Requests{"AgentReady 4 ManualIn"});
    a->setCurrentState(Agent::Ready);
    a->setCurrentStatus(Agent::NoActivity);
    EXPECT_EQ(step(a), Requests{});
    EXPECT_EQ(logged("Processing agent on port 4 is in it's goal state"), 1);
    EXPECT_TRUE(a->isInConfiguredState());
    EXPECT_FALSE(a->isLoggedOut());
    EXPECT_EQ(
        logged("Processing agent LoggedOut, AgentLogin on port 4, current state LoggedOut, goal state Ready, "
               "configured state Ready, ForceLogout 0, current status LoggedOut"),
        1);
}

// A failed request makes the agent Unknown and arms a timer, and the next query waits until that
// timer has run out.
TEST_F(AgentTest, FailuresArmTheRetryTimer) {
    cfg.setRetryTimeout("30");
    Agent* a = add(4);
    a->setCurrentState(Agent::LoggedOut);
    EXPECT_EQ(step(a), Requests{"AgentLogin 4"});
    // ActivityFailed is not kept as the status: it is turned at once into state Unknown, status
    // NoActivity and a running timer.
    a->setCurrentStatus(Agent::ActivityFailed);
    EXPECT_EQ(a->getCurrentState(), Agent::Unknown);
    EXPECT_EQ(a->getCurrentStatus(), Agent::NoActivity);
    EXPECT_TRUE(a->getTimer().isSet());

    EXPECT_EQ(step(a), Requests{});
    // The setting of 30 seconds is 30000 ms. At 29999 the agent still waits, and one more
    // millisecond lets the query go.
    clock.advance(29999);
    EXPECT_EQ(step(a), Requests{});
    EXPECT_EQ(logged("Processing agent Unknown timer not exceeded, AgentQuery on port 4"), 2);
    clock.advance(1);
    EXPECT_EQ(step(a), Requests{"AgentQuery 4"});
    // Sending the query clears the timer, so a later step does not find an old one.
    EXPECT_FALSE(a->getTimer().isSet());

    // A failed logout is a logged-out agent, with no wait.
    a->setCurrentState(Agent::NotReady);
    // The outcome of a failure depends on the request that was outstanding: after LogoutSent the
    // agent becomes LoggedOut rather than Unknown.
    a->setCurrentStatus(Agent::LogoutSent);
    a->setCurrentStatus(Agent::ActivityFailed);
    EXPECT_EQ(a->getCurrentState(), Agent::LoggedOut);
    EXPECT_FALSE(a->getTimer().isSet());
    // A failure report with nothing outstanding changes nothing.
    a->setCurrentStatus(Agent::ActivityFailed);
    EXPECT_EQ(a->getCurrentState(), Agent::LoggedOut);
}

TEST_F(AgentTest, RetryTimeoutIsClampedToWhatTheTimerHolds) {
    struct Case {
        const char* text;
        int32_t ms;
    };
    // The text is in seconds and the result in milliseconds. 2147483 s gives 2147483000, which
    // still fits below INT32_MAX (2147483647); 2147484 s would give 2147484000 and is held at
    // INT32_MAX. Negative numbers and text that is no number give 0.
    const Case cases[] = {{"30", 30000},
                          {"0", 0},
                          {"-5", 0},
                          {"abc", 0},
                          {"2147483", 2147483000},
                          {"2147484", INT32_MAX},
                          {"99999999999999999999", INT32_MAX}};
    for (const Case& c : cases) {
        cfg.setRetryTimeout(c.text);
        EXPECT_EQ(Agent::retryTimeoutMs(), c.ms) << c.text;
    }
    // A huge setting still arms the timer instead of overflowing into "not set".
    cfg.setRetryTimeout("5000000");
    Agent* a = add(1);
    // A request has to be outstanding first, because a failure reported with nothing outstanding
    // is ignored and would arm no timer.
    a->setCurrentStatus(Agent::QuerySent);
    a->setCurrentStatus(Agent::ActivityFailed);
    EXPECT_TRUE(a->getTimer().isSet());
    // One day is 86400000 ms, well short of the clamped 2147483647 ms (almost 25 days), so the
    // agent must still be waiting.
    clock.advance(86400000);
    EXPECT_EQ(step(a), Requests{});
}

TEST_F(AgentTest, ReadyAgentGoesThroughNotReadyToLoggedOut) {
    cfg.setReadyWorkMode("AutoIn");
    // With the login switch "false" the goal is LoggedOut. A Ready agent is not logged out
    // directly; it is made NotReady first.
    Agent* a = add(2, "false");
    a->setCurrentState(Agent::Ready);
    EXPECT_EQ(step(a), Requests{"AgentNotReady 2 AutoIn"});
    a->setCurrentState(Agent::NotReady);
    a->setCurrentStatus(Agent::NoActivity);
    a->setForceLogout();
    EXPECT_EQ(step(a), Requests{"AgentLogout 2"});
    // The flag is used up by sending the log-out, so it does not act on the agent again later.
    EXPECT_FALSE(a->isForceLogout());
    EXPECT_EQ(logged("Processing agent NotReady, AgentLogout done on port 2"), 1);
}

TEST_F(AgentTest, ManualInDefersNotReadyWhileACallIsInProgress) {
    Agent* a = add(6, "true", "false"); // goal NotReady
    a->setCurrentState(Agent::Ready);
    newCall(6);
    // In ManualIn an Established or Dialing call holds the request back; with a call that is
    // Released or Unknown it is sent.
    portList.setCallStatus(6, Established);
    EXPECT_EQ(step(a), Requests{});
    EXPECT_EQ(logged("Processing agent Ready, checking ManualIn on port 6"), 1);
    portList.setCallStatus(6, Released);
    EXPECT_EQ(step(a), Requests{"AgentNotReady 6 ManualIn"});

    // Only the status is put back. The agent stays Ready, so the same request is due again and the
    // next call status can be tried on it.
    a->setCurrentStatus(Agent::NoActivity);
    portList.setCallStatus(6, Dialing);
    EXPECT_EQ(step(a), Requests{});
    portList.setCallStatus(6, Unknown);
    EXPECT_EQ(step(a), Requests{"AgentNotReady 6 ManualIn"});

    // No call record on the port: no call in progress.
    a->setCurrentStatus(Agent::NoActivity);
    portList.removeElement(6);
    EXPECT_EQ(step(a), Requests{"AgentNotReady 6 ManualIn"});

    // AutoIn does not wait for the call.
    cfg.setReadyWorkMode("AutoIn");
    a->setCurrentStatus(Agent::NoActivity);
    newCall(6);
    portList.setCallStatus(6, Established);
    EXPECT_EQ(step(a), Requests{"AgentNotReady 6 AutoIn"});
}

// With IgnoreReady on, an agent in either of the two states counts as being at its goal when the
// goal is the other one, and no request is sent.
TEST_F(AgentTest, IgnoreReadyLetsReadyAndNotReadyStandInForEachOther) {
    cfg.setIgnoreReady("true");
    Agent* a = add(3); // goal Ready
    a->setCurrentState(Agent::NotReady);
    EXPECT_EQ(step(a), Requests{});
    EXPECT_TRUE(a->isInConfiguredState());
    Agent* b = add(4, "true", "false"); // goal NotReady
    b->setCurrentState(Agent::Ready);
    EXPECT_EQ(step(b), Requests{});
    EXPECT_TRUE(b->isInConfiguredState());
    // The setting is looked up when the question is asked, not stored in the agent, so turning it
    // off changes the answer for the same agent at once.
    cfg.setIgnoreReady("false");
    EXPECT_FALSE(b->isInConfiguredState());
}

TEST_F(AgentTest, DisabledAgentsTakeNoCallsAndSwitchDownAgentsAreNotMoved) {
    // A disabled port takes its agent out of the calls: an agent not known
    // yet is asked, a Ready one made NotReady (IgnoreReady or not), one that
    // takes no calls left as it is.
    cfg.setIgnoreReady("true");
    Agent* a = add(1);
    a->setDisabled(true);
    EXPECT_EQ(step(a), Requests{"AgentQuery 1"});
    a->setCurrentStatus(Agent::NoActivity);
    a->setCurrentState(Agent::Ready);
    // Disabling overrides the goal: this agent's goal is Ready and it is Ready, yet it does not
    // count as in its configured state until it stops taking calls.
    EXPECT_FALSE(a->isInConfiguredState());
    EXPECT_EQ(step(a), Requests{"AgentNotReady 1 ManualIn"});
    a->setCurrentStatus(Agent::NoActivity);
    cfg.setIgnoreReady("false");
    for (Agent::AgentState st : {Agent::NotReady, Agent::LoggedOut}) {
        clearLog();
        a->setCurrentState(st);
        EXPECT_EQ(step(a), Requests{}) << Agent::getStateString(st);
        EXPECT_EQ(logged("Agent on port 1 is disabled, cannot move to next state"), 1);
        // A disabled agent that takes no calls counts as settled although its goal is Ready;
        // otherwise it would keep a pass over all agents from ever completing.
        EXPECT_TRUE(a->isInConfiguredState());
        EXPECT_TRUE(a->isLoggedOut());
    }
    // ForceLogout moves it anyway.
    a->setCurrentState(Agent::NotReady);
    a->setForceLogout();
    EXPECT_EQ(step(a), Requests{"AgentLogout 1"});
    a->setCurrentStatus(Agent::NoActivity);

    // During shutdown a disabled agent is not moved either.
    engine.iState = 1;
    EXPECT_EQ(step(a), Requests{});
    engine.iState = 0;

    Agent* b = add(2);
    b->setCurrentState(Agent::Ready);
    // An agent behind a switch that is down counts both as in its configured state and as logged
    // out, whatever its own state. That way it holds up neither a pass nor the shutdown.
    switchList.setStatus("SW1", false);
    b->setCurrentState(Agent::LoggedIn);
    EXPECT_EQ(step(b), Requests{});
    EXPECT_EQ(logged("Agent on port 2 has switch down, cannot move to next state"), 1);
    EXPECT_TRUE(b->isInConfiguredState());
    EXPECT_TRUE(b->isLoggedOut());
    // Only agents whose switch is down become Unknown.
    b->setCurrentStatus(Agent::QuerySent);
    agentList.setAllAgentsUnknown();
    EXPECT_EQ(b->getCurrentState(), Agent::Unknown);
    EXPECT_EQ(b->getCurrentStatus(), Agent::NoActivity);
    switchList.setStatus("SW1", true);
    b->setCurrentState(Agent::Ready);
    // With the switch up again the call has no effect and the agent stays Ready.
    b->setUnknown();
    EXPECT_EQ(b->getCurrentState(), Agent::Ready);
}

// A port is listed once however often it is added. Port -1 stands for all ports: it empties the
// list, and single ports added after it are not listed, since they are covered already.
TEST_F(AgentTest, WorkList) {
    agentList.addPort(5);
    agentList.addPort(5);
    agentList.addPort(6);
    EXPECT_EQ(agentList.getWorkList(), (std::vector<int32_t>{5, 6}));
    agentList.addPort(-1);
    EXPECT_TRUE(agentList.isAllPorts());
    EXPECT_TRUE(agentList.getWorkList().empty());
    agentList.addPort(5);
    EXPECT_TRUE(agentList.getWorkList().empty());
}

TEST_F(AgentTest, PassOverTheWorkList) {
    Agent* a = add(1);
    Agent* b = add(2);
    Agent* c = add(3);
    for (Agent* x : {a, b, c})
        x->setCurrentState(Agent::Ready);
    // Agent 3 has goal Ready but is LoggedOut and not on the list. The first pass sends nothing
    // for it, yet the closing line about agents not in their configured state takes it into
    // account.
    c->setCurrentState(Agent::LoggedOut);
    agentList.addPort(1);
    agentList.addPort(2);
    // A listed port without an agent must leave the list too, or the list would never become
    // empty.
    agentList.addPort(9); // its agent is gone
    agentList.activateAllAgents();
    EXPECT_TRUE(engine.take().empty());
    // Both listed agents are in their states: off the list; the unlisted one waits.
    EXPECT_TRUE(agentList.getWorkList().empty());
    EXPECT_EQ(logged("Agent for port 1 being removed from list being processed"), 1);
    EXPECT_EQ(logged("Agent for port 2 being removed from list being processed"), 1);
    EXPECT_NE(
        lineWith("One or more agents in available switches is not yet in it's configured state").find("FL|"),
        std::string::npos);

    // Now every agent is visited, but only agent 3 needs a request. The all-ports mark stays set
    // until a later pass finds all agents in their states.
    agentList.addPort(-1);
    agentList.activateAllAgents();
    EXPECT_EQ(engine.take(), Requests{"AgentLogin 3"});
    EXPECT_TRUE(agentList.isAllPorts()); // agent 3 is not there yet
    c->setCurrentState(Agent::Ready);
    c->setCurrentStatus(Agent::NoActivity);
    agentList.activateAllAgents();
    EXPECT_FALSE(agentList.isAllPorts());
    EXPECT_EQ(logged("All agents in available switches are in configured states"), 1);
}

// The table is kept in port order whatever order the agents come in: a pass
// walks it in ascending port order, and look-ups, replacements and removals
// find the right agent among the others.
TEST_F(AgentTest, AgentsAddedInAnyOrderAreWalkedInPortOrder) {
    // The ports come unsorted, with 0 and one above the signed 32-bit range among them. The eight
    // agents become seven: adding 25 again replaces one, removing 7 takes one away, and removing 5
    // finds nothing.
    const ksPORT ports[] = {40, 7, 1000, 3, 25, 8, 0, 4000000000u};
    for (ksPORT p : ports)
        agentList.addAgent(p, 100 + p, "agent", "queue", nullptr, nullptr, nullptr, "SW1");
    agentList.addAgent(25, 77, "again", "q", nullptr, nullptr, nullptr, "SW1");
    agentList.removeAgent(7);
    agentList.removeAgent(5); // none there
    EXPECT_EQ(agentList.getSize(), 7);
    EXPECT_STREQ(agentList.getAgent(25)->getAgentID(), "again");
    EXPECT_EQ(agentList.getAgentWithDBID(77)->getPort(), 25u);
    EXPECT_EQ(agentList.getAgent(7), nullptr);
    EXPECT_EQ(agentList.getAgent("1000")->getDBID(), 1100u);
    // 4000000000 read as a signed 32-bit number is 4000000000 - 4294967296 = -294967296, and the
    // port is written that way in texts and requests.
    EXPECT_STREQ(agentList.getAgent(4000000000u)->getPortString(), "-294967296");

    agentList.addPort(-1);
    agentList.activateAllAgents();
    // The key is the port as a signed number: the largest port sorts first.
    EXPECT_EQ(engine.take(), (Requests{"AgentQuery -294967296", "AgentQuery 0", "AgentQuery 3",
                                       "AgentQuery 8", "AgentQuery 25", "AgentQuery 40", "AgentQuery 1000"}));
}

// The check for a connection comes after the first agent has been moved, so agent 1 is still asked
// while agent 2 is not reached.
TEST_F(AgentTest, PassStopsWhenNothingMoreCanMove) {
    add(1);
    add(2);
    agentList.addPort(-1);
    conns.bAvailable = false;
    agentList.activateAllAgents();
    EXPECT_EQ(engine.take(), Requests{"AgentQuery 1"}); // the first agent is always moved
    EXPECT_EQ(
        logged(
            "Cannot complete activating all agents, there are no Zerrins available to process the requests"),
        1);
    conns.bAvailable = true;
    // With every switch down no agent can be moved, and the pass says so in the log instead.
    switchList.setAllSwitchesDown();
    agentList.activateAllAgents();
    EXPECT_EQ(logged("At least one switch is not available so all it's agents states are unknown"), 1);

    // An empty table only logs its opening and closing lines.
    agentList.clear();
    EXPECT_TRUE(agentList.isAllAgentsLoggedOut());
    EXPECT_TRUE(agentList.isAllAgentsInConfiguredState());
}

TEST_F(AgentTest, DisplayNeverShowsThePassword) {
    add(1);
    // Drops the lines logged while the agent was added, so that the checks see only what display()
    // writes.
    clearLog();
    agentList.display();
    EXPECT_EQ(logged("Agent List table size=1"), 1);
    EXPECT_EQ(logged("\tPort = 1, Agent ID = agent, Queue = queue, SetLoggedIn = 1, SetReady = 1, WorkMode = "
                     "ManualIn, "
                     "DBID = 101, Configured State = Ready, Current State = Unknown, Disabled = 0"),
              1);
    EXPECT_EQ(logged("secret"), 0);
}

// New login data: the requests of a logged-in agent name the queue it logged
// in to; the next AgentLogin takes the new data.
TEST_F(AgentTest, LoginDataTakesEffectAtTheNextLogin) {
    Agent* a = add(1);
    a->setCurrentState(Agent::Ready);
    // The agent is Ready, so the new data is only set aside: getQueue() and getAgentID() keep
    // giving the old values and getNextQueue() gives the one to come.
    a->setLoginData("agent2", "queue2", "pw2");
    EXPECT_STREQ(a->getQueue(), "queue");
    EXPECT_STREQ(a->getAgentID(), "agent");
    EXPECT_STREQ(a->getNextQueue(), "queue2");
    // The goal is Ready already, so without this flag no step would move the agent and the new
    // data would stay waiting. It drives the agent through NotReady to the log-out, and the normal
    // goal then logs it in again.
    a->setForceLogout();
    EXPECT_EQ(step(a), Requests{"AgentNotReady 1 ManualIn"});
    a->setCurrentStatus(Agent::NoActivity);
    a->setCurrentState(Agent::NotReady);
    EXPECT_EQ(step(a), Requests{"AgentLogout 1"});
    EXPECT_STREQ(a->getQueue(), "queue") << "the log-out names the old queue";
    a->setCurrentStatus(Agent::NoActivity);
    a->setCurrentState(Agent::LoggedOut);
    // Sending the login is the moment the waiting data replaces the old, and nothing is left
    // pending afterwards.
    EXPECT_EQ(step(a), Requests{"AgentLogin 1"});
    EXPECT_STREQ(a->getQueue(), "queue2");
    EXPECT_STREQ(a->getAgentID(), "agent2");
    EXPECT_STREQ(a->getPassword(), "pw2");
    EXPECT_FALSE(a->hasPendingLoginData());

    // An agent logged out already takes it at once.
    Agent* b = add(2);
    b->setCurrentState(Agent::LoggedOut);
    // A null argument keeps the present value, so only the queue changes here.
    b->setLoginData(nullptr, "queue3", nullptr);
    EXPECT_STREQ(b->getQueue(), "queue3");
    EXPECT_STREQ(b->getAgentID(), "agent");
}

} // namespace
