// The periodic agent work: one agent pass while running, or one step of the
// shutdown sequence (1 -> 2 -> 3) after the exit request.
#ifndef KESTOVA_TABLES_AGENTACTIVITY_H
#define KESTOVA_TABLES_AGENTACTIVITY_H

#include <string>

class AgentActivity {
public:
    // Log-out passes after which the shutdown stops waiting for agents that
    // cannot be reached.
    static constexpr int kDefaultMaxLogoutPasses = 30;

    AgentActivity() = default;
    virtual ~AgentActivity() = default;

    // Called with csThread held, once per reconnection period.
    void process();
    // One shutdown step; releases csThread for its 100 ms wait.
    void kestovaShutdown();
    // Legacy mode after an exit request: the driver keeps its agents, none
    // is logged out; the line counts the calls left.
    void reportLegacyShutdown();
    // Legacy mode's shutdown step, once per reconnection period: as
    // kestovaShutdown with no agent to log out (1 -> 2 at once, 3 once no
    // call is up), so that one driver loop serves both modes. Called with
    // csThread held; does not let it go.
    void legacyShutdown();
    void setSwitchName(const char* name);
    const char* getSwitchName() const { return pSwitchName.c_str(); }
    void setMaxLogoutPasses(int passes) { iMaxLogoutPasses = passes < 1 ? 1 : passes; }
    // The step's wait, in milliseconds (tests may shorten it).
    void setShutdownWaitMs(int ms) { iShutdownWaitMs = ms < 0 ? 0 : ms; }
    int getLogoutPasses() const { return iLogoutPasses; }

private:
    void shutdownWait();
    // 2 -> 3 once no call is up (and back to saying so when calls come again).
    void countCalls(int calls);

    std::string pSwitchName;
    int iMaxLogoutPasses = kDefaultMaxLogoutPasses;
    int iLogoutPasses = 0;
    int iShutdownWaitMs = 100;
};

extern AgentActivity agentActivity;

#endif
