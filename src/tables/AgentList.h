// The agent table: one Agent per IVR port (walked in port order) and the work
// list of ports the next agent pass must move.
#ifndef KESTOVA_TABLES_AGENTLIST_H
#define KESTOVA_TABLES_AGENTLIST_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kestova/kestova_types.h"
#include "tables/Agent.h"

class AgentList {
public:
    AgentList();
    virtual ~AgentList();
    AgentList(const AgentList&) = delete;
    AgentList& operator=(const AgentList&) = delete;

    // Creates the port's agent, replacing an existing one.
    void addAgent(ksPORT port, uint32_t dbid, const char* agentId, const char* queue, const char* setLoggedIn,
                  const char* setReady, const char* password, const char* switchName);
    void removeAgent(ksPORT port);
    bool isActive(ksPORT port) const;
    // By the number the decimal text starts with; null when the port has no agent.
    Agent* getAgent(const char* port) const;
    Agent* getAgent(ksPORT port) const;
    Agent* getAgentWithDBID(uint32_t dbid) const;
    int getSize() const { return static_cast<int>(mAgents.size()); }

    const char* getSetLoggedInDefaultValue() const { return "true"; }
    const char* getSetReadyDefaultValue() const { return "false"; }
    const char* getPasswordDefaultValue() const { return ""; }

    // -1 switches all-ports mode on and empties the work list; ignored in
    // all-ports mode; a port is listed once.
    void addPort(int32_t port);
    bool isAllPorts() const { return bAllPorts; }
    const std::vector<int32_t>& getWorkList() const { return vWorkList; }

    void activateAllAgents();
    void logOutAllAgents();
    bool isAllAgentsLoggedOut() const;
    bool isAllAgentsInConfiguredState() const;
    void setAllAgentsUnknown();
    void display() const;
    // Deletes every agent and empties the work list (unload; tests).
    void clear();

private:
    using Entry = std::pair<int32_t, std::unique_ptr<Agent>>;
    // The agents in ascending port order (an ordered map kept as a sorted
    // array: a map node per agent costs more than the agent's own texts).
    std::vector<Entry>::const_iterator lowerBound(int32_t port) const;
    std::vector<Entry> mAgents;
    std::vector<int32_t> vWorkList;
    bool bAllPorts = false;
};

extern AgentList agentList;

#endif
