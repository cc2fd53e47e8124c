// An agent that the library logs in on an IVR port by itself: its login data, the
// configured goal, the state the server last reported, the request in flight and
// a retry timer. moveToNextState takes one step toward the goal.
#ifndef KESTOVA_TABLES_AGENT_H
#define KESTOVA_TABLES_AGENT_H

#include <cstdint>
#include <memory>

#include "kestova/kestova_types.h"
#include "settings/ShortText.h"
#include "settings/Timer.h"

class Agent {
public:
    enum AgentState : int32_t { Unknown = -1, LoggedOut = 0, LoggedIn = 1, Ready = 2, NotReady = 3 };
    enum ActivityStatus : int32_t {
        NoActivity = 0,
        LoginSent = 1,
        LogoutSent = 2,
        ReadySent = 3,
        NotReadySent = 4,
        QuerySent = 5,
        // Never stored: the event that the outstanding request failed.
        ActivityFailed = 6
    };

    // Null SetLoggedIn / SetReady / password take the table's defaults.
    Agent(ksPORT port, uint32_t dbid, const char* agentId, const char* queue, const char* setLoggedIn,
          const char* setReady, const char* password, const char* switchName);
    virtual ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    ksPORT getPort() const { return ksPort; }
    const char* getPortString() const { return pPort; }
    const char* getAgentID() const { return pAgentID.c_str(); }
    const char* getQueue() const { return pQueue.c_str(); }
    const char* getPassword() const { return pPassword.c_str(); }
    const char* getSwitchName() const { return pSwitchName.c_str(); }
    uint32_t getDBID() const { return dbid; }
    bool isThisDBIDSame(uint32_t id) const { return id == dbid; }
    bool getLoggedIn() const { return bSetLoggedIn; }
    bool getReady() const { return bSetReady; }
    bool getDisabled() const { return bDisabled; }
    bool isDisabled() const { return bDisabled; }
    bool isForceLogout() const { return bForceLogout; }
    AgentState getCurrentState() const { return iCurrentState; }
    AgentState getConfiguredState() const { return iConfiguredState; }
    ActivityStatus getCurrentStatus() const { return iCurrentStatus; }

    static const char* getStateString(int state);
    const char* getCurrentStateString() const { return getStateString(iCurrentState); }
    const char* getConfiguredStateString() const { return getStateString(iConfiguredState); }
    // The activity printed through the state-name table (log lines only).
    const char* getCurrentStatusString() const { return getStateString(iCurrentStatus); }

    // Null is ignored, except by setPassword, which ignores only null.
    void setAgentID(const char* id);
    void setQueue(const char* queue);
    void setPassword(const char* password);
    void setSwitchName(const char* name);
    // Login data that takes effect at the agent's next AgentLogin: until then
    // the agent's requests name the queue it is logged in to, so a change
    // logs it out with its old values and in with the new. Null keeps a value.
    void setLoginData(const char* agentId, const char* queue, const char* password);
    bool hasPendingLoginData() const { return pNext != nullptr; }
    const char* getNextAgentID() const { return pNext ? pNext->agentId.c_str() : getAgentID(); }
    const char* getNextQueue() const { return pNext ? pNext->queue.c_str() : getQueue(); }
    const char* getNextPassword() const { return pNext ? pNext->password.c_str() : getPassword(); }
    void setPort(ksPORT port);
    // From the text (null: the table's default), then the goal is recomputed.
    void setLoggedIn(const char* text);
    void setReady(const char* text);
    void setConfiguredState(bool setLoggedIn, bool setReady);
    void setConfiguredStateReset() { setConfiguredState(bSetLoggedIn, bSetReady); }
    void setDisabled(bool b) { bDisabled = b; }
    void setForceLogout() { bForceLogout = true; }
    void setCurrentState(AgentState state) { iCurrentState = state; }
    void setCurrentStatus(ActivityStatus status);
    void setUnknown();

    bool isInConfiguredState() const;
    bool isLoggedOut() const;
    void moveToNextState();
    void display() const;

    // The retry timer.
    const Timer& getTimer() const { return timer; }
    // DriverRetryTimeout in milliseconds, clamped to what the timer can hold.
    static int32_t retryTimeoutMs();

    // "1", "true", "yes", "on" and their non-empty prefixes, case-sensitively.
    static bool isSetTrue(const char* text);

private:
    void armTimer();
    // The login data set for the next login becomes the agent's own.
    void takeLoginData();
    void logStep(const char* what, AgentState goal) const;

    // The login data waiting for the next login; made only while some is.
    struct NextLogin {
        ShortText agentId, queue, password;
    };

    // An agent is kept per port for the process's life: its texts are the
    // compact kind (short ones, the usual, take no block of their own).
    Timer timer;
    ShortText pSwitchName;
    ShortText pPassword;
    ShortText pAgentID;
    ShortText pQueue;
    std::unique_ptr<NextLogin> pNext;
    // The port as "%d": every agent request carries it in this form.
    char pPort[12] = {};
    uint32_t dbid;
    ksPORT ksPort;
    AgentState iConfiguredState = NotReady;
    AgentState iCurrentState = Unknown;
    ActivityStatus iCurrentStatus = NoActivity;
    bool bForceLogout = false;
    bool bDisabled = false;
    bool bSetLoggedIn = true;
    bool bSetReady = false;
};

#endif
