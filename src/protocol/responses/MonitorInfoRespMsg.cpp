// MonitorInfo handling: switch links, port availability and agent states.
#include "protocol/responses/MonitorInfoRespMsg.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"
#include "tables/Agent.h"
#include "tables/AgentList.h"
#include "tables/RqIDList.h"
#include "tables/SwitchList.h"

namespace {
// Routes a server report by its sub-element to the switch table or to the agent on a port. Changes
// that need follow-up put a port in agentList's queue for the agent thread, after the new state
// has been stored. A report that changes nothing is not queued. Whatever the handler decides,
// process() then sets the socket information and the tables.
constexpr const char* kCaller = "MonitorInfoRespMsg::process()";

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Text that does not start with a number gives 0.
ksPORT portNumber(const char* text) {
    return static_cast<ksPORT>(strtoul(text, nullptr, 10));
}
} // namespace

MonitorInfoRespMsg::MonitorInfoRespMsg() = default;

MonitorInfoRespMsg::~MonitorInfoRespMsg() = default;

void MonitorInfoRespMsg::process(const char* socketName, const char* text) {
    ksReturnCode = 0;
    if (const char* sub = getSubMsgType()) {
        // Only the beginning is compared, so a longer name that starts with one of these words
        // takes the same branch. A missing or unknown sub-element changes no switch or agent.
        if (startsWith(sub, "Server"))
            processServerMsg();
        else if (startsWith(sub, "Port"))
            processPort();
        else if (startsWith(sub, "Agent"))
            processAgent();
    }
    setSocketInfo(socketName, text);
    setTables();
}

void MonitorInfoRespMsg::processServerMsg() {
    const char* status = attributeList.getAttributeValue("Status");
    if (!status) {
        protoLog(trace, ksPort, kCaller,
                 "There was no link status in the MonitorInfo XML message, cannot process it");
        return;
    }
    const char* name = attributeList.getAttributeValue("Switch");
    if (!name) {
        protoLog(trace, ksPort, kCaller,
                 "There was no switch name in the MonitorInfo XML message, cannot process it");
        return;
    }
    setResponseText(pMsgSubType + " Status " + status);
    // Every agent is asked again: the link went down, or came up.
    switchList.setStatus(name, false);
    agentList.setAllAgentsUnknown();
    const bool up = strcmp(status, "OK") == 0;
    // The switch was marked down before the agents were reset, and takes its real state only now.
    // Any status but "OK" leaves it down.
    switchList.setStatus(name, up);
    // A link that went down queues nothing; a link that came up queues -1 in place of a single
    // port.
    if (up)
        agentList.addPort(-1);
}

void MonitorInfoRespMsg::processPort() {
    const char* status = attributeList.getAttributeValue("Status");
    if (!status) {
        protoLog(debug, ksPort, kCaller, "This message has no status attribute");
        return;
    }
    const char* portText = attributeList.getAttributeValue("PortNum");
    if (!portText) {
        protoLog(debug, ksPort, kCaller, "This message has no port number attribute");
        return;
    }
    setResponseText(pMsgSubType + " PortNum " + portText + " Status " + status);
    const ksPORT port = portNumber(portText);
    if (!agentList.isActive(port)) {
        protoLog(flow, ksPort, kCaller, "Port %s is not a known agent", portText);
        return;
    }
    // Set only for a known agent, so a report on an unknown port leaves ksPort as it was. The log
    // lines below and setTables() then run with the reported port.
    ksPort = port;
    Agent* agent = agentList.getAgent(portText);
    if (!agent)
        return;
    if (strcmp(status, "Unavailable") == 0) {
        // Disabling does not queue the port. Only the change back does: "Unavailable" and then
        // another status queues it once, and a repeat of that status is just logged.
        agent->setDisabled(true);
        protoLog(flow, ksPort, kCaller, "Port %s disabled", portText);
    } else if (agent->isDisabled()) {
        agent->setDisabled(false);
        protoLog(flow, ksPort, kCaller, "Port %s enabled", portText);
        protoLog(debug, ksPort, kCaller, "Sending port %d to agent thread to process the agent on this port",
                 static_cast<int>(agent->getPort()));
        agentList.addPort(static_cast<int32_t>(agent->getPort()));
    } else {
        protoLog(debug, ksPort, kCaller, "This port is already enabled, no change in enable state required");
    }
}

void MonitorInfoRespMsg::processAgent() {
    const char* portText = attributeList.getAttributeValue("PortNum");
    if (!portText)
        return;
    const ksPORT port = portNumber(portText);
    // A report that answers an agent request carries its id; the request is
    // done, even when its agent has gone meanwhile (the log-out of a deleted
    // port is answered after the agent left the table).
    const char* reqId = attributeList.getAttributeValue("ReqId");
    if (reqId)
        rqIDList.removeElement(static_cast<ksRQ>(strtoul(reqId, nullptr, 10)));
    if (!agentList.isActive(port))
        return;
    Agent* agent = agentList.getAgent(portText);
    const char* status = attributeList.getAttributeValue("Status");
    if (!agent || !status)
        return;
    ksPort = port;
    // Taken before any change, since the tests below compare the report with the state the agent
    // had when it arrived.
    const Agent::AgentState state = agent->getCurrentState();
    bool already = false;
    if (strcmp(status, "LoggedIn") == 0) {
        const bool loggedIn = state == Agent::LoggedIn || state == Agent::Ready || state == Agent::NotReady;
        // An unrequested "LoggedIn" must not push a Ready or NotReady agent back to LoggedIn. With
        // a ReqId it does: a Ready agent becomes LoggedIn and is queued.
        if (!reqId && loggedIn)
            return;
        already = state == Agent::LoggedIn;
        if (!already)
            agent->setCurrentState(Agent::LoggedIn);
    } else if (strcmp(status, "Ready") == 0 || strcmp(status, "NotReady") == 0) {
        // The first letter is enough because the status is already known to be one of the two
        // words.
        const Agent::AgentState reported = status[0] == 'R' ? Agent::Ready : Agent::NotReady;
        already = state == reported;
        // A repeated state keeps the agent's current status; only a real change resets it to
        // NoActivity.
        if (!already) {
            agent->setCurrentState(reported);
            agent->setCurrentStatus(Agent::NoActivity);
        }
    } else {
        // Every status not handled above counts as a log-out. If the agent is already logged out,
        // nothing is recorded or queued.
        if (state == Agent::LoggedOut)
            return;
        agent->setCurrentState(Agent::LoggedOut);
        agent->setCurrentStatus(Agent::NoActivity);
    }
    setResponseText(pMsgSubType + " PortNum " + portText + " Status " + status);
    // Queued after the state was set, so the agent thread works on the new state.
    if (!already)
        agentList.addPort(static_cast<int32_t>(agent->getPort()));
    else
        protoLog(debug, ksPort, kCaller,
                 "The agent on port %d is already in the %s state, ignoring this %s message",
                 static_cast<int>(agent->getPort()), agent->getCurrentStateString(), getResponseMsgType());
}
