// The configuration-server integration object: endpoints of the configuration
// server, the driver's application and IVR records, the Tamber agent endpoint
// and the logging-library handle, with the start-up, logging, option, object
// and live-update operations that work on them.
#ifndef KESTOVA_INTEGRATION_LOGTOVANTREL_H
#define KESTOVA_INTEGRATION_LOGTOVANTREL_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "kestova/cfgclient.h"
#include "kestova/cfgrecords.h"
#include "kestova/kvlist.h"
#include "kestova/log.h"
#include "settings/LogSeverity.h"

// An owned text that may be absent: c_str() is null then. Assigning keeps the
// storage when it is long enough (the grow-only buffer of the members).
class OwnedText {
public:
    void set(const char* text) {
        if (text) {
            value.assign(text);
            present = true;
        } else {
            clear();
        }
    }
    void clear() {
        value.clear();
        present = false;
    }
    const char* c_str() const { return present ? value.c_str() : nullptr; }
    bool isSet() const { return present; }
    size_t length() const { return present ? value.size() : 0; }

private:
    std::string value;
    bool present = false;
};

class LogToVantrel {
public:
    // The application type this library announces (IVR driver).
    static constexpr int kAppType = 101;

    LogToVantrel();
    virtual ~LogToVantrel();
    LogToVantrel(const LogToVantrel&) = delete;
    LogToVantrel& operator=(const LogToVantrel&) = delete;

    // --- LogToVantrel.cpp: endpoints, connection, events, reads, logging ---
    void setParameters(const char* host, const char* port, const char* portTr, const char* buHost,
                       const char* buPort, const char* appName, const char* ivrName, bool bReinitialize);
    bool connectToConfigServer();
    void switchCfgServers();
    void issueClientUnableConnectMsg();
    void issueClientConnectedMsg();
    // Copies of the first matching object (the caller frees them with
    // ConfFreeObject), or null.
    void* getConfigurationObjectByName(int objectType, const char* name);
    void* getConfigurationObjectByDBID(int objectType, int dbid);
    void* getConfigurationObjectByFilter(int objectType, TKVList* filter);
    // A numbered message of the logging library's catalogue; 0 without a log server.
    int log(int msgId, va_list arguments);
    int log(int msgId, ...);
    int logWriteLocal(const char* text);
    bool isLocalWriteTaken();
    void setLogHeader(const char* header);
    // Closes the log server while the connection library still runs: its
    // network output writes out and closes its message-server connection.
    void closeLogging();
    CfgApplication* getThisAppl() { return thisAppl; }
    CfgIVR* getThisIVR() { return thisIVR; }
    bool isLogFileValid() const { return bLogFileValid; }
    // One line of this object, composed in logbuf under csLogger and written
    // through the library's logger with port -1 and request id 0; caller is
    // the operation's qualified name at debug, null otherwise.
    void logLine(LogSeverity sev, const char* caller, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void vlogLine(LogSeverity sev, const char* caller, const char* fmt, va_list args);

    // --- LogToVantrelStartup.cpp: start-up and re-initialisation ---
    // Called with csThread released; takes it itself.
    bool initialize(const char* host, const char* port, const char* portTr, const char* buHost, const char* buPort,
                    const char* appName, const char* ivrName, bool bReinitialize);
    bool reInitialize();
    bool registerForNotifications(bool bReinitialize);
    void setAsynchMode();
    void setDispatchFunction();
    void setConnStartup(bool bReinitialize);
    void setDefaultLogging(bool bReinitialize);
    void setConfiguration(bool bReinitialize);
    void setIVRPortInfo(bool bReinitialize);
    void setTamberData(bool bReinitialize);
    void setLogging(bool bReinitialize);
    void openConnectionToTamber(bool bReinitialize);
    void startCommonLibMainLoop(bool bReinitialize);
    // The start-up's fatal stops, one row each of the stop table.
    enum class StartupStop { ConnStartup, Logging, Application, Tamber, TamberConnection, Registration };
    [[noreturn]] void startupStop(StartupStop which);
    // Every fatal stop of this mode: releases csThread (which the calling
    // thread holds), then the library's one fatal stop: line into
    // "Kestova_exit.log", to standard output with or without its line end,
    // to the log without it at sev; exit code -1.
    [[noreturn]] static void stopProcess(const char* line, bool stdoutLineEnd, LogSeverity sev);

    // --- LogToVantrelLogging.cpp: logging hand-over and Tamber agent ---
    int openInitialLogging();
    bool configureLogging();
    void setLoggerToVantrel(bool bReinitialize);
    bool getTamberInformation();
    bool connectToTamber();

    // --- LogToVantrelOptions.cpp: application options ---
    bool getThisApplication(const char* appName);
    void getApplicationProperties(TKVList* options);
    void setDefaultsForDeletedItems(TKVList* options);

    // --- LogToVantrelObjects.cpp: IVR, DN, port and switch objects ---
    bool getThisObject();
    bool getIVRData();
    bool getDNData();
    bool getPortData(int thisDNDBID);
    void addNewAgent(CfgIVRPort* port);
    bool getSwitch(int switchDBID);
    // The line of a port whose DN gave no switch name (read: the switch was
    // asked for and none came).
    void logNoSwitch(const char* number, uint32_t dnDBID, uint32_t switchDBID, bool read);
    void logErrorCode(int error_code);

    // --- LogToVantrelLive.cpp: live configuration updates ---
    // Called with csThread held by cfg_dispatch.
    void processApplicationChange(CfgEvent* event);
    void processIVRChange(CfgEvent* event);
    void processPort(CfgEvent* event);
    void removePort(CfgEvent* event);
    void processPortChange(CfgEvent* event);
    void changeAgentProperties(CfgDeltaIVRPort* delta);
    void removeAgent(int port);
    void resendLogin();

    // Members in their declared order.
    std::string logbuf;
    bool isCfgServerBUFound = false;
    OwnedText cs_port_bu, cs_host_bu;
    OwnedText cs_port_tr;
    bool isHAModeAlreadySet = false;
    bool isZerrinChangeable = false;
    int32_t previousServer = -1;
    bool isCommonLibStarted = false;
    bool bInAsynchMode = false;
    bool isClientUnableConnectSent = false, isClientConnectedSent = false;
    OwnedText cs_host, cs_port;
    OwnedText app_name, ivr_name;
    CfgHost* pCfgHost = nullptr;
    CfgIVR* thisIVR = nullptr;
    CfgApplication* thisAppl = nullptr;
    bool bLogFileValid = false;
    bool bLogToVantrelInitialized = false;
    // A start-up ran to its end: a lost configuration server is restored.
    bool bStartupDone = false;
    // The connection registered for changes (-1: none since it was lost).
    int registeredSocketId = -1;
    char tamber_port[10] = {};
    char tamber_host[100] = {};
    int32_t tamberport = 0;
    int32_t TamberSocketId = -1;
    OwnedText pSwitchName;
    const char* pRetryTimeout = nullptr;
    const char* pIgnoreReady = nullptr;
    const char* pLegacyMode = nullptr;
    const char* pReadyWorkMode = nullptr;
    void* pCfgObj = nullptr;
    // Object type of pCfgObj, so that it can be released.
    int pCfgObjType = 0;

    // Further declarations of the other files follow, each block headed by
    // the name of its file.

    // LogToVantrelOptions.cpp / LogToVantrelObjects.cpp
    // The ports, DNs and switches start-up met, by DBID. Once the connection
    // is asynchronous no read answers at once: a live port takes its number
    // and its DN's switch from here, and an answer that arrives later (a DN or
    // a switch asked for asynchronously) is added here before the agent is
    // completed. Held and read with csThread held.
    class KnownObjects {
    public:
        void addPort(uint32_t portDBID, const char* number, uint32_t dnDBID);
        void removePort(uint32_t portDBID);
        void addDN(uint32_t dnDBID, uint32_t switchDBID);
        void addSwitch(uint32_t switchDBID, const char* name);
        // Null or false when not known. A text is valid until the next add
        // or remove.
        const char* getPortNumber(uint32_t portDBID) const;
        bool getPortDN(uint32_t portDBID, uint32_t& dnDBID) const;
        bool getDNSwitch(uint32_t dnDBID, uint32_t& switchDBID) const;
        const char* getSwitchName(uint32_t switchDBID) const;
        const char* getSwitchNameForDN(uint32_t dnDBID) const;
        void clear();

        KnownObjects() = default;
        ~KnownObjects();
        KnownObjects(const KnownObjects&) = delete;
        KnownObjects& operator=(const KnownObjects&) = delete;

    private:
        struct Maps;
        Maps& maps();
        Maps* pMaps = nullptr;
    };
    KnownObjects& getKnownObjects() { return knownObjects; }
    // The name of a configuration error code as the failure lines show it.
    static const char* getCfgErrorName(int error_code);
    // The value a deleted option falls back to, by section and key as the
    // option table gives it ("AgentControl" of the IVR object included);
    // null when deleting it restores nothing.
    static const char* getDeletedOptionDefault(const char* section, const char* key);
    void addAgentForPort(CfgIVRPort* port, const char* number, uint32_t dnDBID);
    void applyServerList(TKVList* zerrinInterface);
    void applyLogAll(const char* value);
    KnownObjects knownObjects;

    // LogToVantrelLogging.cpp
    // The message-server cluster the logging library was configured with
    // while reads still answered (null: none); every later configuration
    // keeps it.
    TKVList* pLogCluster = nullptr;

    // LogToVantrelLive.cpp
    // The legacy switch: a change between legacy mode and agent control
    // makes every agent unknown, every switch down and logs in again.
    void switchLegacyMode(const char* value);
    // Copies of IVR-port records by DBID (held with csThread held): the
    // live ports whose agent waits for its DN or its switch to be answered,
    // and every port of this IVR as it stands now. Each is kept packed
    // (LogToVantrelPortRecords.cpp) and made again when it is asked for.
    class PortRecords {
    public:
        // Keeps a copy of the record, replacing one kept for its DBID.
        void keep(const CfgIVRPort* port);
        void drop(uint32_t portDBID);
        // The kept records, taken out of the store (the caller frees them).
        void takeAll(void (*each)(CfgIVRPort* port, void* context), void* context);
        bool holds(uint32_t portDBID) const;
        // A new copy of the kept record (the caller frees it with
        // ConfFreeObject), null when none is kept.
        CfgIVRPort* copyOf(uint32_t portDBID) const;
        // The DBIDs kept, in ascending order.
        std::vector<uint32_t> dbids() const;
        // A change of a kept port goes into its copy.
        void update(CfgDeltaIVRPort* delta);
        void clear();

        PortRecords() = default;
        ~PortRecords();
        PortRecords(const PortRecords&) = delete;
        PortRecords& operator=(const PortRecords&) = delete;

    private:
        struct Impl;
        Impl* pImpl = nullptr;
    };
    PortRecords pendingPorts;
    PortRecords knownPorts;
    // The IVR object as its changes made it (thisIVR stays as read at start-up).
    CfgIVR* currentIVR = nullptr;

    // An expired history of changes (a long outage): the objects are read
    // again and what differs from what the library holds is applied as the
    // changes would have been. The answers come back as events of these
    // requests.
    void processHistoryExpired(CfgEvent* event);
    void startReadingAgain();
    // True when the event answers a read of startReadingAgain (and was used).
    bool processReadAgain(CfgEvent* event);
    bool bReadAgainWanted = false;
    // Set once a history expired: the configuration client then never
    // restores the session again, every later reconnection registers a new
    // one, which replays nothing, and each reads the objects again too.
    bool bHistoryLost = false;
    CfgRequestID rqReadApp = -1, rqReadIVR = -1, rqReadPorts = -1;
    PortRecords readPorts;
    // A DN or a switch answered after the asynchronous switch.
    void processDNInfo(CfgEvent* event);
    void processSwitchInfo(CfgEvent* event);
    // True when the switch of the port's DN is known by name; otherwise asks
    // the configuration server for the DN or the switch and returns false.
    bool askForSwitchOf(const CfgIVRPort* port);
    // Adds the agents whose switch is now known; the answer for DN
    // answeredDN (0: a switch was answered) asks for that DN's switch, and
    // bAskAgain asks again for every port still waiting (a new connection).
    void retryPendingPorts(uint32_t answeredDN, bool bAskAgain = false);
    // addNewAgent, then the new agent is queued for the agent state machine.
    void addAndQueue(CfgIVRPort* port);
};

// The integration object (built at load, destroyed at unload).
extern LogToVantrel ltg;

// The logging library's handle of the library's log server (null until the
// initial log is open) and its value at the previous own-line write.
extern TLogServerHandle* ptrLogServer;
extern TLogServerHandle* ptrLogServerPrev;
// The configuration-server connection every call of this mode passes.
extern int socketId;
// The code left by the last open of a configuration-server connection.
extern CfgErrorCode errorCode;

// The event function of the configuration-server connection.
void cfg_dispatch(CfgEvent* event);
// The Tamber agent client's run-mode callback: 1 accepts the mode.
int tamber_handler(int runMode);
// The Tamber agent client's trace hook: writes nothing.
int logprintfL(const char* format, ...);

#endif
