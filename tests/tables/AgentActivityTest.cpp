// The periodic agent work and the shutdown sequence 1 -> 2 -> 3.
#include "TablesFixture.h"

namespace {

// Steps AgentActivity through the engine's processing states and checks what each pass sends, logs
// and waits for. While the engine runs, a pass works on the agents; from state 1 it first gets the
// agents logged out, in 2 it waits for the calls to end, and 3 tells the application it may exit.
// The tests play the servers: they set agent states and call counts by hand between passes, and
// read the outcome from the engine's record of requests, states and sleeps.
class AgentActivityTest : public TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        switchList.setStatus("SW1", true);
        activity.setShutdownWaitMs(100);
    }
    // One servicing pass, under the library lock as the API engine runs it.
    void process() {
        std::lock_guard<LibraryMutex> lock(csThread);
        activity.process();
    }
    // The port doubles as the DBID, and both switches are "true", so the agent's goal is Ready.
    Agent* add(ksPORT port, Agent::AgentState state) {
        agentList.addAgent(port, port, "agent", "queue", "true", "true", nullptr, "SW1");
        Agent* a = agentList.getAgent(port);
        a->setCurrentState(state);
        return a;
    }
    AgentActivity activity;
};

// The pass visits the agent because its port was put on the work list first; being Unknown, it is
// asked for its state.
TEST_F(AgentActivityTest, RunningStateRunsAnAgentPass) {
    add(1, Agent::Unknown);
    agentList.addPort(1);
    process();
    EXPECT_EQ(engine.take(), std::vector<std::string>{"AgentQuery 1"});
    EXPECT_EQ(logged("Setting all agents to their configured states based on their switch status"), 1);
    EXPECT_TRUE(engine.sleeps.empty());
}

// With nothing to wait for, a single pass goes through 2 and on to 3.
TEST_F(AgentActivityTest, NoAgentsNoCalls) {
    engine.iState = 1;
    process();
    EXPECT_EQ(engine.states, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(logged("Kestova processing state changed to 2, ksRET_ALL_AGENTS_LOGGEDOUT"), 1);
    EXPECT_EQ(
        logged("Kestova processing state changed to 3, ksRET_NO_CALLS_IN_PROGRESS, 0 active calls remaining, "
               "application may exit"),
        1);
    EXPECT_EQ(capture.events, std::vector<int>{5063});
    // The step waits 100 ms with the library lock released, through the sleeper.
    EXPECT_EQ(engine.sleeps, std::vector<int>{100});
    EXPECT_EQ(engine.lockFreeDuringSleep, std::vector<bool>{true});
    // A further pass in state 3 still logs the count of calls but changes no state.
    process();
    EXPECT_EQ(engine.states.size(), 2u);
    EXPECT_EQ(logged("0 active calls remaining"), 3);
}

TEST_F(AgentActivityTest, WaitsForCallsAndNoticesNewOnes) {
    newCall(1);
    newCall(2);
    engine.iState = 1;
    process();
    EXPECT_EQ(engine.iState, 2);
    EXPECT_EQ(logged("2 active calls remaining"), 1);
    // This lowers the count and leaves the call's record in place; the removal below takes the
    // record and its call together. The count goes 2, 1, 0, and only 0 lets state 2 end.
    portList.setActiveCalls(1, PortList::Subtract);
    process();
    EXPECT_EQ(engine.iState, 2);
    portList.removeElement(2); // a call removed with its record leaves the count
    process();
    EXPECT_EQ(engine.iState, 3);

    // A call that starts after state 3 is logged but does not take the state back to 2.
    newCall(3);
    process();
    EXPECT_EQ(engine.iState, 3);
    EXPECT_EQ(
        logged("There are now 1 active calls remaining after there previously had been no calls in progress"),
        1);
}

TEST_F(AgentActivityTest, AgentsAreLoggedOutBeforeTheCallsAreCounted) {
    Agent* a = add(1, Agent::Ready);
    Agent* b = add(2, Agent::Ready);
    add(3, Agent::LoggedOut);
    engine.iState = 1;
    process();
    EXPECT_EQ(engine.take(),
              (std::vector<std::string>{"AgentNotReady 1 ManualIn", "AgentNotReady 2 ManualIn"}));
    EXPECT_EQ(engine.iState, 1);
    process(); // the servers have not answered yet
    EXPECT_TRUE(engine.take().empty());
    EXPECT_EQ(engine.iState, 1);
    // Plays the servers' answer. The status has to return to NoActivity as well, since an agent
    // with a request outstanding is not moved.
    for (Agent* x : {a, b}) {
        x->setCurrentState(Agent::NotReady);
        x->setCurrentStatus(Agent::NoActivity);
    }
    process();
    EXPECT_TRUE(engine.take().empty()); // NotReady counts as logged out
    EXPECT_EQ(engine.states, (std::vector<int32_t>{2, 3}));
}

// With a limit of 3, three passes stay in state 1 and the fourth goes on without the agent.
TEST_F(AgentActivityTest, AgentsThatCannotBeReachedDoNotHoldTheShutdown) {
    add(1, Agent::Ready);
    activity.setMaxLogoutPasses(3);
    engine.iState = 1;
    for (int i = 0; i < 3; ++i) {
        process();
        EXPECT_EQ(engine.iState, 1) << i;
        agentList.getAgent(1)->setCurrentStatus(Agent::ActivityFailed); // every attempt fails
    }
    process();
    EXPECT_EQ(engine.states, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(logged("Agents are still not logged out after 3 passes"), 1);

    // With no connection at all there is nobody to send a log-out to.
    AgentActivity other;
    // Drops the requests recorded so far, so that the last check sees only what the new activity
    // sends.
    engine.take();
    add(2, Agent::Ready);
    engine.iState = 1;
    engine.states.clear();
    conns.bAvailable = false;
    {
        std::lock_guard<LibraryMutex> lock(csThread);
        other.kestovaShutdown();
    }
    EXPECT_EQ(engine.states, (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(engine.take().empty());
}

// Without the connection library the wait does not go through the engine's sleeper, so no sleep is
// recorded, yet state 3 is still reached.
TEST_F(AgentActivityTest, PlainWaitWithoutTheConnectionLibrary) {
    cfg.setUsingCommonLib("false");
    activity.setShutdownWaitMs(20);
    engine.iState = 1;
    {
        std::lock_guard<LibraryMutex> lock(csThread);
        activity.kestovaShutdown();
    }
    EXPECT_TRUE(engine.sleeps.empty());
    EXPECT_EQ(engine.iState, 3);
}

TEST_F(AgentActivityTest, SwitchName) {
    activity.setSwitchName("*");
    // A null name leaves the earlier one in place.
    activity.setSwitchName(nullptr);
    EXPECT_STREQ(activity.getSwitchName(), "*");
}

} // namespace
