// An agent the library logs in by itself, and its state machine.
#include "tables/Agent.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/Configuration.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/SwitchList.h"
#include "tables/TablesSeams.h"

namespace {

// These stand in for a null setting; with both in force the configured state is NotReady, that is
// logged in but taking no calls.
const char* kDefaultSetLoggedIn = "true";
const char* kDefaultSetReady = "false";

const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}

} // namespace

bool Agent::isSetTrue(const char* text) {
    return std::strcmp(Utilities::getTrueOrFalse(text), "true") == 0;
}

// Converts the configured seconds to milliseconds: "30" gives 30000. Null, non-numeric, zero or
// negative text gives 0, which leaves the timer unset, so an Unknown agent is queried at the next
// step without waiting.
int32_t Agent::retryTimeoutMs() {
    const char* text = cfg.getRetryTimeout();
    if (text == nullptr)
        return 0;
    // strtoll leaves errno alone on success, so an ERANGE left by an earlier call would otherwise
    // pass for an overflow here.
    errno = 0;
    long long seconds = std::strtoll(text, nullptr, 10);
    if (seconds <= 0)
        return 0;
    // Seconds beyond what a 32-bit millisecond count holds would overflow into a
    // negative (never armed) time-out.
    if (errno == ERANGE || seconds > INT32_MAX / 1000)
        return INT32_MAX;
    return static_cast<int32_t>(seconds * 1000);
}

Agent::Agent(ksPORT port, uint32_t id, const char* agentId, const char* queue, const char* setLoggedIn,
             const char* setReady, const char* password, const char* switchName)
    : pSwitchName(orEmpty(switchName)), pPassword(password != nullptr ? password : ""),
      pAgentID(orEmpty(agentId)), pQueue(orEmpty(queue)), dbid(id), ksPort(port) {
    // ksPort is already initialised; this call is needed to fill pPort, the text form that the
    // engine requests take.
    setPort(port);
    bSetLoggedIn = isSetTrue(setLoggedIn != nullptr ? setLoggedIn : kDefaultSetLoggedIn);
    bSetReady = isSetTrue(setReady != nullptr ? setReady : kDefaultSetReady);
    setConfiguredState(bSetLoggedIn, bSetReady);
}

Agent::~Agent() = default;

const char* Agent::getStateString(int state) {
    switch (state) {
    case LoggedOut:
        return "LoggedOut";
    case LoggedIn:
        return "LoggedIn";
    case Ready:
        return "Ready";
    case NotReady:
        return "NotReady";
    default:
        return "Unknown";
    }
}

// Null keeps the present value, while an empty text replaces it. The change takes effect at once,
// unlike setLoginData, which can hold it back until the next login.
void Agent::setAgentID(const char* id) {
    if (id != nullptr)
        pAgentID = id;
}

void Agent::setQueue(const char* queue) {
    if (queue != nullptr)
        pQueue = queue;
}

void Agent::setPassword(const char* password) {
    if (password != nullptr)
        pPassword = password;
}

void Agent::setSwitchName(const char* name) {
    if (name != nullptr)
        pSwitchName = name;
}

// Collects new login values in pNext while the current login still needs the old ones, for
// instance pQueue in the logout request. The set starts from the present values, so a null
// argument keeps what is there, and a second call before the login adds to the pending set.
void Agent::setLoginData(const char* agentId, const char* queue, const char* password) {
    if (!pNext)
        pNext = std::make_unique<NextLogin>(NextLogin{pAgentID, pQueue, pPassword});
    if (agentId != nullptr)
        pNext->agentId = agentId;
    if (queue != nullptr)
        pNext->queue = queue;
    if (password != nullptr)
        pNext->password = password;
    // Logged out already: nothing needs the old values any more.
    if (iCurrentState == LoggedOut && iCurrentStatus == NoActivity)
        takeLoginData();
}

// Makes the pending values current and drops the set; without one it does nothing. Call it only
// when the agent is logged out, as both callers do.
void Agent::takeLoginData() {
    if (!pNext)
        return;
    pAgentID = std::move(pNext->agentId);
    pQueue = std::move(pNext->queue);
    pPassword = std::move(pNext->password);
    pNext.reset();
}

void Agent::setPort(ksPORT port) {
    ksPort = port;
    std::snprintf(pPort, sizeof pPort, "%d", static_cast<int>(port));
}

void Agent::setLoggedIn(const char* text) {
    bSetLoggedIn = isSetTrue(text != nullptr ? text : kDefaultSetLoggedIn);
    setConfiguredStateReset();
}

void Agent::setReady(const char* text) {
    bSetReady = isSetTrue(text != nullptr ? text : kDefaultSetReady);
    setConfiguredStateReset();
}

// setLoggedIn decides first: with it false, setReady has no effect and the goal is LoggedOut. The
// goal is never plain LoggedIn.
void Agent::setConfiguredState(bool setLoggedIn, bool setReady) {
    iConfiguredState = !setLoggedIn ? LoggedOut : (setReady ? Ready : NotReady);
}

// A timer already set is left running, so repeated failures do not push the next query further
// away. It counts as set even after it has run out, until moveToNextState resets it.
void Agent::armTimer() {
    if (!timer.isSet())
        timer.set(retryTimeoutMs());
}

// ActivityFailed is treated as an event and is not stored: its effect depends on which request was
// outstanding, and the status then returns to NoActivity so that moveToNextState can act again.
void Agent::setCurrentStatus(ActivityStatus status) {
    if (status != ActivityFailed) {
        iCurrentStatus = status;
        return;
    }
    switch (iCurrentStatus) {
    case LoginSent:
    case ReadySent:
    case NotReadySent:
    case QuerySent:
        // After a failed login, ready, not-ready or query request the agent's real state is in
        // doubt, so Unknown makes moveToNextState query it once the retry time has passed.
        iCurrentState = Unknown;
        armTimer();
        break;
    case LogoutSent:
        // A failed logout counts as done: no retry timer is armed.
        iCurrentState = LoggedOut;
        break;
    default:
        break;
    }
    iCurrentStatus = NoActivity;
}

// Acts only while the switch link is down. The status is cleared too, because a request left
// marked as outstanding would keep moveToNextState from doing anything once the link is back.
void Agent::setUnknown() {
    if (switchList.isLinkUp(pSwitchName.c_str()))
        return;
    iCurrentState = Unknown;
    iCurrentStatus = NoActivity;
    logr.logfLocked(ksPort, 0, "Agent::setUnknown()", debug, "Setting agent on port %d to unknown",
                    static_cast<int>(ksPort));
}

namespace {

bool ignoreReady() {
    return Utilities::isTrue(cfg.getIgnoreReady());
}

bool readyPairIgnored(Agent::AgentState goal, Agent::AgentState current) {
    return (goal == Agent::Ready && current == Agent::NotReady) ||
           (goal == Agent::NotReady && current == Agent::Ready);
}

} // namespace

// With the link down the answer is true, in step with moveToNextState, which cannot move such an
// agent either. With ignore-ready on, Ready and NotReady count as equal: configured Ready and
// currently NotReady is accepted.
bool Agent::isInConfiguredState() const {
    if (!switchList.isLinkUp(pSwitchName.c_str())) {
        logr.logfLocked(ksPort, 0, "Agent::isInConfiguredState()", debug,
                        "Agent on port %d has switch down, consider it in configured state",
                        static_cast<int>(ksPort));
        return true;
    }
    // A disabled agent is where it belongs once it takes no calls.
    if (bDisabled)
        return iCurrentState != Ready;
    return iCurrentState == iConfiguredState ||
           (ignoreReady() && readyPairIgnored(iConfiguredState, iCurrentState));
}

// Wider than the LoggedOut state: NotReady counts too, and so does a disabled agent in whatever
// state. An enabled agent that is LoggedIn, Ready or Unknown does not count while its link is up.
bool Agent::isLoggedOut() const {
    if (!switchList.isLinkUp(pSwitchName.c_str())) {
        logr.logfLocked(ksPort, 0, "Agent::isLoggedOut()", debug,
                        "Agent on port %d has switch down, consider it as logged out",
                        static_cast<int>(ksPort));
        return true;
    }
    return iCurrentState == LoggedOut || iCurrentState == NotReady || bDisabled;
}

void Agent::logStep(const char* what, AgentState goal) const {
    logr.logfLocked(
        ksPort, 0, "Agent::moveToNextState()", debug,
        "%s on port %d, current state %s, goal state %s, configured state %s, ForceLogout %d, current "
        "status %s",
        what, static_cast<int>(ksPort), getStateString(iCurrentState), getStateString(goal),
        getStateString(iConfiguredState), bForceLogout ? 1 : 0, getCurrentStatusString());
}

// Chooses a goal state and sends at most one request towards it per call, so a longer way takes
// several calls with the reports between them. From Ready to LoggedOut the first call sends
// agentNotReady; a later one, once the state is NotReady, sends agentLogout.
void Agent::moveToNextState() {
    static const char* const kCaller = "Agent::moveToNextState()";
    const int port = static_cast<int>(ksPort);
    if (!switchList.isLinkUp(pSwitchName.c_str())) {
        logr.logfLocked(ksPort, 0, kCaller, debug,
                        "Agent on port %d has switch down, cannot move to next state", port);
        return;
    }
    // Only one request may be outstanding per agent; the next step waits until its outcome has
    // cleared the status.
    if (iCurrentStatus != NoActivity) {
        logr.logfLocked(ksPort, 0, kCaller, debug, "Agent on port %d has activity in progress", port);
        return;
    }
    logStep("Processing agent", iConfiguredState);
    AgentState goal = iConfiguredState;
    if (bForceLogout) {
        logStep("Processing agent ForceLogout", goal);
        goal = LoggedOut;
    } else if (bDisabled) {
        // A port out of service offers its agent to no call: a Ready (or not
        // yet known) agent is made NotReady, which counts as logged out; one
        // that takes no calls already is left as it is.
        if (iCurrentState == LoggedOut || iCurrentState == NotReady) {
            logr.logfLocked(ksPort, 0, kCaller, debug,
                            "Agent on port %d is disabled, cannot move to next state", port);
            return;
        }
        logStep("Processing disabled agent", NotReady);
        goal = NotReady;
    }
    // Placed after the other choices so that it overrides them all, including the NotReady goal of
    // a disabled agent.
    if (tablesEngine().getProcessingState() != 0)
        goal = LoggedOut;
    if (iCurrentState == goal) {
        // The forced logout is spent once the goal is reached; the next call aims at the
        // configured state again.
        bForceLogout = false;
        logr.logfLocked(ksPort, 0, kCaller, debug, "Processing agent on port %d is in it's goal state", port);
        return;
    }
    // A disabled agent is exempt, or ignore-ready would leave it Ready and still taking calls. A
    // LoggedOut goal matches neither test below, so logouts go ahead in either case.
    if (ignoreReady() && !(bDisabled && !bForceLogout)) {
        if (goal == Ready && iCurrentState == NotReady) {
            logr.logfLocked(
                ksPort, 0, kCaller, debug,
                "Processing agent on port %d goal state is Ready and current state is NotReady and "
                "IgnoreReady is true",
                port);
            return;
        }
        if (goal == NotReady && iCurrentState == Ready) {
            logr.logfLocked(
                ksPort, 0, kCaller, debug,
                "Processing agent on port %d goal state is NotReady and current state is Ready and "
                "IgnoreReady is true",
                port);
            return;
        }
    }

    TablesEngine& engine = tablesEngine();
    const char* workMode = orEmpty(cfg.getReadyWorkMode());
    switch (iCurrentState) {
    case LoggedOut:
        if (goal == LoggedIn || goal == Ready || goal == NotReady) {
            logStep("Processing agent LoggedOut, AgentLogin", goal);
            // Must come before the request, which reads the three values.
            takeLoginData();
            // Set before the engine is called, here and in the cases below, so that an outcome
            // reported during the call is not overwritten afterwards.
            iCurrentStatus = LoginSent;
            engine.agentLogin(pPort, pQueue.c_str(), pAgentID.c_str(), pPassword.c_str());
        } else {
            logStep("Processing agent LoggedOut, no AgentLogin", goal);
        }
        break;
    // Nothing is sent from here: the agent moves on only when a report changes its state to Ready
    // or NotReady.
    case LoggedIn:
        logStep("Processing agent LoggedIn, waiting for next state", goal);
        break;
    case Ready:
        // A Ready agent is not logged out directly; both goals go through NotReady first.
        if (goal == LoggedOut || goal == NotReady) {
            logStep("Processing agent Ready, checking ManualIn", goal);
            if (std::strcmp(workMode, "ManualIn") == 0) {
                // Deferred while a call is in progress on the port; a port with no
                // call record has no call in progress.
                const Port* rec = portList.getPort(ksPort);
                // ::Unknown is the call status, not this class's agent state. Returning before the
                // status is set leaves the agent free to try again on the next call.
                if (rec != nullptr && !rec->isReleased() && rec->getCallStatus() != ::Unknown)
                    return;
            }
            logStep("Processing agent Ready, AgentNotReady", goal);
            iCurrentStatus = NotReadySent;
            engine.agentNotReady(pPort, pQueue.c_str(), workMode);
        } else {
            logStep("Processing agent Ready, no AgentNotReady", goal);
        }
        break;
    case NotReady:
        if (goal == LoggedOut) {
            logStep("Processing agent NotReady, AgentLogout", goal);
            iCurrentStatus = LogoutSent;
            engine.agentLogout(pPort, pQueue.c_str());
            // Cleared as soon as the logout is requested, so an agent configured to be logged in
            // is logged in again by later steps.
            bForceLogout = false;
            logStep("Processing agent NotReady, AgentLogout done", goal);
        } else if (goal == Ready) {
            logStep("Processing agent NotReady, AgentReady", goal);
            iCurrentStatus = ReadySent;
            engine.agentReady(pPort, pQueue.c_str(), workMode);
        }
        break;
    default:
        // Unknown (or a value no report should give): ask the server, at once for a
        // new agent, after the retry time-out after a failure.
        if (!timer.isSet() || timer.isExceeded()) {
            // Without the reset, armTimer would find the old timer still set and the next failure
            // would get no fresh waiting time.
            timer.reset();
            logStep("Processing agent Unknown timer exceeded, AgentQuery", goal);
            iCurrentStatus = QuerySent;
            engine.agentQuery(pPort);
        } else {
            logStep("Processing agent Unknown timer not exceeded, AgentQuery", goal);
        }
        break;
    }
}

// Shows the values in force; login data still waiting in pNext does not appear, and the password
// is left out.
void Agent::display() const {
    logr.logfLocked(
        ksPort, 0, nullptr, flow,
        "\tPort = %d, Agent ID = %s, Queue = %s, SetLoggedIn = %d, SetReady = %d, WorkMode = %s, DBID = "
        "%d, Configured State = %s, Current State = %s, Disabled = %d",
        static_cast<int>(ksPort), pAgentID.c_str(), pQueue.c_str(), bSetLoggedIn ? 1 : 0, bSetReady ? 1 : 0,
        orEmpty(cfg.getReadyWorkMode()), static_cast<int>(dbid), getConfiguredStateString(),
        getCurrentStateString(), bDisabled ? 1 : 0);
}
