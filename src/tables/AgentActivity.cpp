// The periodic agent work and the shutdown sequence.
#include "tables/AgentActivity.h"

#include <poll.h>

#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/AgentList.h"
#include "tables/PortList.h"
#include "tables/TablesSeams.h"

// Does one step of agent work per call: an ordinary agent pass while the engine's processing state
// is 0, otherwise one step of the shutdown. That state is shared with the rest of the library and
// decides which branch runs, so it is read afresh instead of being kept here. Both shutdown
// variants end in countCalls, which makes the last transition once the agents are dealt with. The
// normal variant then gives up csThread for a short wait, so a caller must hold that lock and must
// not rely on table contents or agent pointers it took before the call.
void AgentActivity::setSwitchName(const char* name) {
    if (name != nullptr)
        pSwitchName = name;
}

void AgentActivity::process() {
    if (tablesEngine().getProcessingState() != 0) {
        logr.logfLocked(ksNO_PORT, 0, "AgentActivity::process()", debug, "Shutdown of agents in process");
        kestovaShutdown();
    } else {
        logr.logfLocked(ksNO_PORT, 0, "AgentActivity::process()", debug,
                        "Setting all agents to their configured states based on their switch status");
        agentList.activateAllAgents();
    }
}

void AgentActivity::kestovaShutdown() {
    TablesEngine& engine = tablesEngine();
    if (engine.getProcessingState() == ksRET_SHUTDOWN_IN_PROCESS) {
        // 1 -> 2 once every agent is logged out, or once the agents left cannot
        // be reached: no connection to send on, or too many passes without success.
        bool bGiveUp = false;
        // The connection is tested first, so a step without one uses up no pass. With the default
        // limit of 30, steps that find agents still logged in make passes 1 to 30, and the next
        // such step gives up.
        if (!agentList.isAllAgentsLoggedOut()) {
            if (!tablesConnections().isAnySocketAvailable()) {
                logr.logfLocked(
                    ksNO_PORT, 0, nullptr, flow,
                    "No Zerrin is available to log out the remaining agents, they are left as they are");
                bGiveUp = true;
            } else if (iLogoutPasses >= iMaxLogoutPasses) {
                logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                                "Agents are still not logged out after %d passes, they are left as they are",
                                iLogoutPasses);
                bGiveUp = true;
            } else {
                ++iLogoutPasses;
                agentList.logOutAllAgents();
            }
        }
        // Agents are asked again because the pass above may have finished the last one. The state
        // is read again because logOutAllAgents can raise it to 2 itself, and the change must not
        // be made and logged twice.
        if ((bGiveUp || agentList.isAllAgentsLoggedOut()) &&
            engine.getProcessingState() == ksRET_SHUTDOWN_IN_PROCESS) {
            engine.setProcessingState(ksRET_ALL_AGENTS_LOGGEDOUT);
            logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                            "Kestova processing state changed to %d, ksRET_ALL_AGENTS_LOGGEDOUT",
                            ksRET_ALL_AGENTS_LOGGEDOUT);
        }
    }

    const int calls = portList.getNumberActiveCalls();
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "%d active calls remaining", calls);
    // Comes after the agent part, so a single step can go from 1 through 2 to 3 when no agent is
    // left to log out and no call is up.
    countCalls(calls);
    shutdownWait();
}

void AgentActivity::countCalls(int calls) {
    TablesEngine& engine = tablesEngine();
    const int32_t state = engine.getProcessingState();
    // While agents are still being logged out, a count of 0 calls must not end the shutdown.
    if (state < ksRET_ALL_AGENTS_LOGGEDOUT)
        return;
    if (calls <= 0 && state != ksRET_NO_CALLS_IN_PROGRESS) {
        engine.setProcessingState(ksRET_NO_CALLS_IN_PROGRESS);
        logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                        "Kestova processing state changed to %d, ksRET_NO_CALLS_IN_PROGRESS, %d active calls "
                        "remaining, application may exit",
                        ksRET_NO_CALLS_IN_PROGRESS, calls);
        std::lock_guard<std::mutex> lock(csLogger);
        // State 3 is kept when calls come back: the branch below just logs them, at each step
        // until the count is 0 again.
        logr.log(trace, 5063);
    } else if (calls > 0 && state == ksRET_NO_CALLS_IN_PROGRESS) {
        logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                        "There are now %d active calls remaining after there previously had been no calls in "
                        "progress",
                        calls);
    }
}

void AgentActivity::legacyShutdown() {
    TablesEngine& engine = tablesEngine();
    if (engine.getProcessingState() == ksRET_SHUTDOWN_IN_PROCESS) {
        // The library manages no agent in this mode: none is left to log out.
        engine.setProcessingState(ksRET_ALL_AGENTS_LOGGEDOUT);
        logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                        "Kestova processing state changed to %d, ksRET_ALL_AGENTS_LOGGEDOUT",
                        ksRET_ALL_AGENTS_LOGGEDOUT);
    }
    const int calls = portList.getNumberActiveCalls();
    reportLegacyShutdown();
    countCalls(calls);
}

void AgentActivity::reportLegacyShutdown() {
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "%d active calls remaining, legacy mode = true.",
                    portList.getNumberActiveCalls());
}

void AgentActivity::shutdownWait() {
    // Callbacks and other driver threads get the library between steps.
    const bool bCommonLib = Utilities::isTrue(cfg.getUsingCommonLib());
    // The setting is read before the lock goes. The lock is released even when the wait is 0, so
    // waiting threads still get a chance, and it is held again on return as the caller expects.
    csThread.unlock();
    if (iShutdownWaitMs > 0) {
        if (bCommonLib)
            tablesEngine().sleep(iShutdownWaitMs);
        else
            ::poll(nullptr, 0, iShutdownWaitMs);
    }
    csThread.lock();
}
