// The agent table, its work list and the agent pass.
#include "tables/AgentList.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "settings/LastError.h"
#include "settings/Logger.h"
#include "tables/SwitchList.h"
#include "tables/TablesSeams.h"

namespace {

// Keeps the agents in an array sorted by port and moves them one step at a time toward their goal.
// Ports queued through addPort, or all ports at once, are served by activateAllAgents, which keeps
// a queued port listed until its agent is in the configured state. logOutAllAgents drives the same
// per-agent step during shutdown, without the work list. The table owns the agents, so a pointer
// from a lookup dies when that port's agent is removed, replaced or cleared. The code takes no
// lock around the table, so callers have to serialize their access.
int32_t key(ksPORT port) {
    return static_cast<int32_t>(port);
}

// Meant for catch (...) blocks: the exception ends as a log line and last error -1, and the method
// that caught it returns normally.
void caught(const char* what) {
    logr.logfLocked(ksNO_PORT, 0, nullptr, severe, "%s", what);
    lastError.setLastError(-1);
}

} // namespace

AgentList::AgentList() = default;
AgentList::~AgentList() = default;

// Binary search for the first entry whose port is not below the given one, or the end. With ports
// 1, 3 and 5, asking for 3 gives the entry of 3, but asking for 4 gives that of 5, so a caller
// must compare the entry's port before using it. The position is also where a missing port has to
// be inserted to keep the order.
std::vector<AgentList::Entry>::const_iterator AgentList::lowerBound(int32_t port) const {
    return std::lower_bound(mAgents.begin(), mAgents.end(), port,
                            [](const Entry& e, int32_t p) { return e.first < p; });
}

// All-ports mode is reset too, so a table filled afterwards starts with nothing queued.
void AgentList::clear() {
    mAgents.clear();
    vWorkList.clear();
    bAllPorts = false;
}

void AgentList::addAgent(ksPORT port, uint32_t dbid, const char* agentId, const char* queue,
                         const char* setLoggedIn, const char* setReady, const char* password,
                         const char* switchName) {
    static const char* const kCaller = "AgentList::addAgent()";
    if (agentId == nullptr || queue == nullptr) {
        logr.logfLocked(port, 0, kCaller, severe, "The agent id or queue is a null pointer, no agent added.");
        return;
    }
    // The old agent goes before the empty-text checks below. A call with an empty agent id, queue
    // or switch name therefore leaves the port without an agent, while a null agent id or queue
    // has already returned and keeps the old one.
    if (isActive(port)) {
        logr.logfLocked(port, 0, kCaller, flow, "The agent is already in the agent list, removing it.");
        removeAgent(port);
    }
    logr.logfLocked(port, 0, kCaller, debug, "Adding the agent for port %d to the agent list.", key(port));
    if (*agentId == '\0') {
        logr.logfLocked(port, 0, kCaller, severe,
                        "New agent has no agent id, returning without creating a new agent");
        return;
    }
    if (*queue == '\0') {
        logr.logfLocked(port, 0, kCaller, severe,
                        "New agent has no queue, returning without creating a new agent");
        return;
    }
    if (switchName == nullptr || *switchName == '\0') {
        logr.logfLocked(port, 0, kCaller, severe,
                        "New agent has no switch name, returning without creating a new agent");
        return;
    }
    try {
        auto agent =
            std::make_unique<Agent>(port, dbid, agentId, queue, setLoggedIn, setReady, password, switchName);
        logr.logfLocked(port, 0, kCaller, detail, "New agent object for port %d was created", key(port));
        // Searched only once the new agent exists, so a failure to build it leaves the table's
        // entries as they are.
        const auto at = lowerBound(key(port));
        // Inserting at the found position keeps the array sorted, which every lookup depends on.
        // Should the port be present, its agent is replaced, so a port never has two entries. The
        // index is needed because lowerBound returns a const iterator, through which the entry
        // cannot be changed.
        if (at != mAgents.end() && at->first == key(port))
            mAgents[static_cast<size_t>(at - mAgents.cbegin())].second = std::move(agent);
        else
            mAgents.emplace(at, key(port), std::move(agent));
    } catch (...) {
        // Never the password.
        logr.logfLocked(
            port, 0, kCaller, severe,
            "Caught Exception while creating new agent, port=%d, agent ID=%s, queue=%s, setLoggedIn=%s, "
            "SetReady=%s, switch name=%s",
            key(port), agentId, queue, setLoggedIn != nullptr ? setLoggedIn : "(null)",
            setReady != nullptr ? setReady : "(null)", switchName);
        lastError.setLastError(-1);
    }
}

void AgentList::removeAgent(ksPORT port) {
    static const char* const kCaller = "AgentList::removeAgent()";
    try {
        const auto it = lowerBound(key(port));
        if (it == mAgents.end() || it->first != key(port)) {
            logr.logfLocked(port, 0, kCaller, detail, "Found no agent = %d to remove from agent list",
                            key(port));
            return;
        }
        logr.logfLocked(port, 0, kCaller, detail, "Found agent on port = %d to remove from list", key(port));
        // Destroys the Agent as well. The work list is left alone: if the port is queued,
        // activateAllAgents drops it when it finds no agent there.
        mAgents.erase(it);
    } catch (...) {
        caught("Caught exception while removing agent from list");
    }
}

bool AgentList::isActive(ksPORT port) const {
    return getAgent(port) != nullptr;
}

Agent* AgentList::getAgent(ksPORT port) const {
    const auto it = lowerBound(key(port));
    return it == mAgents.end() || it->first != key(port) ? nullptr : it->second.get();
}

Agent* AgentList::getAgent(const char* port) const {
    if (port == nullptr)
        return nullptr;
    // strtol stops at the first character that is no digit, so "12abc" finds port 12, and text
    // without a leading number looks up port 0.
    return getAgent(static_cast<ksPORT>(std::strtol(port, nullptr, 10)));
}

// Walks the whole table, as it is sorted by port and not by dbid. If several agents share a dbid,
// the one with the lowest port is returned.
Agent* AgentList::getAgentWithDBID(uint32_t dbid) const {
    for (const auto& entry : mAgents) {
        Agent* agent = entry.second.get();
        if (agent->isThisDBIDSame(dbid)) {
            logr.logfLocked(agent->getPort(), 0, "AgentList::getAgentWithDBID()", debug,
                            "Found an agent whose dbid is %d, port = %s, agent is %s", static_cast<int>(dbid),
                            agent->getPortString(), agent->getAgentID());
            return agent;
        }
    }
    logr.logfLocked(ksNO_PORT, 0, "AgentList::getAgentWithDBID()", debug,
                    "Did not find an agent whose dbid is %d", static_cast<int>(dbid));
    return nullptr;
}

void AgentList::addPort(int32_t port) {
    if (bAllPorts)
        return;
    // All-ports mode covers whatever was queued, so the single ports can go. Later calls are
    // ignored until activateAllAgents finds every agent configured and ends the mode.
    if (port == -1) {
        bAllPorts = true;
        vWorkList.clear();
        return;
    }
    // Ports keep the order in which they were first queued: adding 7, 3 and 7 leaves 7, 3.
    if (std::find(vWorkList.begin(), vWorkList.end(), port) == vWorkList.end())
        vWorkList.push_back(port);
}

namespace {

// A pass stops early (after at least one agent) once nothing more can move.
bool passMustStop() {
    // The end of activateAllAgents tests the same three conditions in the same order to choose its
    // closing log line, so a change here belongs there too.
    return tablesEngine().getProcessingState() != 0 || !tablesConnections().isAnySocketAvailable() ||
           !switchList.isAnySwitchUp();
}

} // namespace

void AgentList::activateAllAgents() {
    static const char* const kCaller = "AgentList::activateAllAgents()";
    try {
        bool bMoved = false;
        if (bAllPorts) {
            logr.logfLocked(ksNO_PORT, 0, kCaller, debug,
                            "Move all agents to their configured states, agent list size=%d", getSize());
            // The ports are taken first: a request sent on the way must not
            // invalidate the walk.
            std::vector<int32_t> ports;
            ports.reserve(mAgents.size());
            for (const auto& entry : mAgents)
                ports.push_back(entry.first);
            for (int32_t p : ports) {
                // Looked up by port on each turn, since a pointer taken before the walk would
                // dangle if an earlier move removed that agent.
                Agent* agent = getAgent(static_cast<ksPORT>(p));
                if (agent == nullptr)
                    continue;
                agent->moveToNextState();
                bMoved = true;
                if (passMustStop())
                    break;
            }
        } else {
            logr.logfLocked(ksNO_PORT, 0, kCaller, debug, "Move %d agent(s) to configured state(s)",
                            static_cast<int>(vWorkList.size()));
            // The loop header has no increment because an erase moves the next port into position
            // i. With 4, 6, 9 queued and 4 finished, i stays 0 and the next turn takes 6. An index
            // also stays usable if a move appends a port, where an iterator might not.
            for (size_t i = 0; i < vWorkList.size();) {
                const int32_t p = vWorkList[i];
                Agent* agent = getAgent(static_cast<ksPORT>(p));
                if (agent == nullptr) {
                    // The port's agent was removed after the port was listed.
                    vWorkList.erase(vWorkList.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                logr.logfLocked(static_cast<ksPORT>(p), 0, kCaller, debug,
                                "Agent for port %d being moved to configured state", p);
                agent->moveToNextState();
                bMoved = true;
                // One call takes one step, so an agent that needs more, such as a login and then
                // ready, stays queued for later passes.
                if (agent->isInConfiguredState()) {
                    logr.logfLocked(static_cast<ksPORT>(p), 0, kCaller, debug,
                                    "Agent for port %d being removed from list being processed", p);
                    vWorkList.erase(vWorkList.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
                if (passMustStop())
                    break;
            }
        }
        // Asks the whole table, not just the queued ports. Ports left over by an early stop can be
        // dropped here, because their agents are already where they should be. An empty table
        // passes the test as well, which ends all-ports mode at once.
        if (isAllAgentsInConfiguredState()) {
            if (bAllPorts)
                bAllPorts = false;
            else
                vWorkList.clear();
        }
        // A pass that moved no agent reports at detail, which keeps idle periods out of the flow
        // log. The shutdown and no-connection lines below use flow either way.
        const LogSeverity sev = bMoved ? flow : detail;
        if (tablesEngine().getProcessingState() != 0) {
            logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                            "Cannot complete activating all agents, shutdown has been started");
        } else if (!tablesConnections().isAnySocketAvailable()) {
            logr.logfLocked(
                ksNO_PORT, 0, nullptr, flow,
                "Cannot complete activating all agents, there are no Zerrins available to process the "
                "requests");
        } else if (!switchList.isAnySwitchUp()) {
            logr.logfLocked(ksNO_PORT, 0, nullptr, sev,
                            "At least one switch is not available so all it's agents states are unknown");
        } else {
            // Looks at the agents directly, because isAllAgentsInConfiguredState would log the
            // first unfinished agent a second time in the same pass.
            bool bAllIn = true;
            for (const auto& entry : mAgents) {
                if (!entry.second->isInConfiguredState()) {
                    bAllIn = false;
                    break;
                }
            }
            logr.logfLocked(
                ksNO_PORT, 0, nullptr, sev, "%s",
                bAllIn ? "All agents in available switches are in configured states"
                       : "One or more agents in available switches is not yet in it's configured state");
        }
    } catch (...) {
        caught("Caught Exception while activating all agents");
    }
}

void AgentList::logOutAllAgents() {
    try {
        // An empty table counts as logged out, so a library without agents goes straight to the
        // state change.
        if (isAllAgentsLoggedOut()) {
            TablesEngine& engine = tablesEngine();
            // The state only rises: a shutdown that reached 3 stays there.
            if (engine.getProcessingState() < 2) {
                engine.setProcessingState(2);
                logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                                "Kestova processing state changed to %d, ksRET_ALL_AGENTS_LOGGEDOUT", 2);
            }
            return;
        }
        logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "Logging %d agents off", getSize());
        std::vector<int32_t> ports;
        ports.reserve(mAgents.size());
        for (const auto& entry : mAgents)
            ports.push_back(entry.first);
        // Unlike activateAllAgents, this walk has no early stop: each agent still in the table
        // gets its step in every pass. The ports are copied first for the same reason as there.
        for (int32_t p : ports) {
            Agent* agent = getAgent(static_cast<ksPORT>(p));
            if (agent == nullptr)
                continue;
            logr.logfLocked(agent->getPort(), 0, "AgentList::logOutAllAgents()", debug,
                            "\tPort = %d, Agent ID = %s, Current State = %s", p, agent->getAgentID(),
                            agent->getCurrentStateString());
            // No goal is passed along. It is the same call as in a normal pass, so the choice of
            // the step lies with Agent.
            agent->moveToNextState();
        }
    } catch (...) {
        caught("Caught Exception while logging out all agents");
    }
}

// Stops at the first agent that is not logged out, so one call logs at most one of them even if
// several remain.
bool AgentList::isAllAgentsLoggedOut() const {
    for (const auto& entry : mAgents) {
        if (!entry.second->isLoggedOut()) {
            logr.logfLocked(entry.second->getPort(), 0, "AgentList::isAllAgentsLoggedOut()", detail,
                            "found agent %s not logged out", entry.second->getAgentID());
            return false;
        }
    }
    return true;
}

// True for an empty table. Like the test above, it names just the first agent that fails.
bool AgentList::isAllAgentsInConfiguredState() const {
    for (const auto& entry : mAgents) {
        if (!entry.second->isInConfiguredState()) {
            logr.logfLocked(entry.second->getPort(), 0, "AgentList::isAllAgentsInConfiguredState()", debug,
                            "found agent %s not in its configured state", entry.second->getAgentID());
            return false;
        }
    }
    return true;
}

void AgentList::setAllAgentsUnknown() {
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                    "Setting all agents in agent list whose switch is down to Unknown");
    // The loop does not look at the switch, so any choice of which agents really change has to be
    // made in Agent::setUnknown.
    for (auto& entry : mAgents)
        entry.second->setUnknown();
}

void AgentList::display() const {
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "Agent List table size=%d", getSize());
    for (const auto& entry : mAgents)
        entry.second->display();
}
