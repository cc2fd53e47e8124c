// The integration object: construction, the configuration-server endpoints
// and connection (primary, then backup), the two connection events, the
// object reads and the thin operations that hand log lines to the logging
// library. Also the global ltg and the seams through which the lower folders
// reach it.
#include "integration/LogToVantrel.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/IntegrationSeam.h"
#include "api/Kestova.h"
#include "kestova/cfgobjects.h"
#include "kestova/glist.h"
#include "protocol/ProtocolSeams.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"

TLogServerHandle* ptrLogServer = nullptr;
TLogServerHandle* ptrLogServerPrev = nullptr;
int socketId = -1;
CfgErrorCode errorCode = 0;

// The callback diagnostics of the own-line hand-over ("kestova_callback.log");
// off unless a developer turns them on.
bool bCallbackLog = false;

namespace {

FILE* callbackLog = nullptr;

// The number of a port text, 0 when there is none.
int portNumber(const char* port) {
    return port ? atoi(port) : 0;
}

const char* orNull(const char* text) {
    return text ? text : "NULL";
}

// The open parameters: endpoint, application and, when set, transport port.
XKVList* connectionParams(const char* host, const char* port, const char* appName, const char* portTr) {
    XKVList* params = XKVListCreate();
    XKVListAddString(params, "host", host ? host : "");
    XKVListAddString(params, "port", port ? port : "");
    XKVList* confserv = XKVListCreateList(params, "confserv");
    XKVListAddString(confserv, "app-name", appName ? appName : "");
    XKVListAddString(confserv, "app-type", "101");
    if (portTr) {
        XKVList* transport = XKVListCreateList(params, "transport");
        XKVListAddString(transport, "port", portTr);
    }
    return params;
}

std::string paramsText(XKVList* params) {
    char* text = XKVListToString(params);
    std::string s = text ? text : "";
    free(text);
    return s;
}

} // namespace

LogToVantrel::LogToVantrel() {}

LogToVantrel::~LogToVantrel() {
    if (ptrLogServer) {
        logClose(ptrLogServer);
        ptrLogServer = nullptr;
    }
    if (pLogCluster) {
        logFreeCluster(pLogCluster);
        pLogCluster = nullptr;
    }
    if (callbackLog) {
        fclose(callbackLog);
        callbackLog = nullptr;
    }
}

void LogToVantrel::vlogLine(LogSeverity sev, const char* caller, const char* fmt, va_list args) {
    std::lock_guard<std::mutex> g(csLogger);
    if (!logr.isAnyLogging(sev))
        return;
    va_list copy;
    va_copy(copy, args);
    if (logbuf.size() < 256)
        logbuf.resize(256);
    int n = vsnprintf(logbuf.data(), logbuf.size(), fmt, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) >= logbuf.size()) {
        logbuf.resize(static_cast<size_t>(n) + 1);
        vsnprintf(logbuf.data(), logbuf.size(), fmt, args);
    }
    if (n < 0)
        return;
    logr.log(logbuf.c_str(), ksNO_PORT, 0, sev == debug ? caller : nullptr, sev);
}

void LogToVantrel::logLine(LogSeverity sev, const char* caller, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlogLine(sev, caller, fmt, ap);
    va_end(ap);
}

void LogToVantrel::setParameters(const char* host, const char* port, const char* portTr, const char* buHost,
                                 const char* buPort, const char* appName, const char* ivrName,
                                 bool bReinitialize) {
    if (bReinitialize)
        return;
    cs_host.set(host);
    cs_port.set(port);
    if (portTr)
        cs_port_tr.set(portTr);
    logLine(flow, nullptr, "Saving primary cfg server info,  host=%s, port=%s, client side port=%s",
            orNull(cs_host.c_str()), orNull(cs_port.c_str()), orNull(cs_port_tr.c_str()));
    if (buHost)
        cs_host_bu.set(buHost);
    if (buPort)
        cs_port_bu.set(buPort);
    app_name.set(appName);
    ivr_name.set(ivrName);
    logLine(flow, nullptr, "Saving application name=%s, ivr name=%s", orNull(app_name.c_str()),
            orNull(ivr_name.c_str()));
}

void LogToVantrel::switchCfgServers() {
    if (!isCfgServerBUFound)
        return;
    OwnedText host = cs_host, port = cs_port;
    cs_host = cs_host_bu;
    cs_port = cs_port_bu;
    cs_host_bu = host;
    cs_port_bu = port;
}

bool LogToVantrel::connectToConfigServer() {
    const char* tag = "LogToVantrel::connectToConfigServer()";
    errorCode = 0;
    XKVList* params = connectionParams(cs_host.c_str(), cs_port.c_str(), app_name.c_str(), cs_port_tr.c_str());
    socketId = ConfOpenServerX(previousServer, params, &errorCode);
    logLine(flow, tag,
            "connectToConfigServer called ConfOpenServerX with params %s asynch mode %d previousServer %d, "
            "resulting socketId = %d",
            paramsText(params).c_str(), bInAsynchMode ? 1 : 0, previousServer, socketId);
    XKVListFree(params);
    if (bInAsynchMode) {
        // The configuration client files a connection under its socket, which
        // a reconnection changes: the next restore must name the handle of
        // this one, or it finds no session to restore and registers a new one
        // (the changes made meanwhile lost, the old connection left behind).
        if (socketId >= 0)
            previousServer = socketId;
        return true;
    }
    auto failureLine = [this](const char* host, const char* port) {
        if (errorCode == 1)
            logLine(severe, nullptr,
                    "Configuration server on host = %s and port = %s could not be found, not available to "
                    "connect to %s application",
                    orNull(host), orNull(port), orNull(app_name.c_str()));
        else
            logLine(severe, nullptr,
                    "Configuration server on host = %s and port = %s is unable to connect to %s application, "
                    "error code = %d",
                    orNull(host), orNull(port), orNull(app_name.c_str()), static_cast<int>(errorCode));
        // Beside it, the reason the server gave (a refused login, say) or the
        // client found (no cipher key): the code alone does not tell.
        const char* reason = ConfGetLastErrorMessage();
        if (reason != nullptr && *reason != '\0')
            logLine(severe, nullptr, "Configuration server on host = %s and port = %s, reason: %s",
                    orNull(host), orNull(port), reason);
    };
    if (socketId < 0) {
        issueClientUnableConnectMsg();
        failureLine(cs_host.c_str(), cs_port.c_str());
        if (!cs_host_bu.isSet())
            return false;
        errorCode = 0;
        params = connectionParams(cs_host_bu.c_str(), cs_port_bu.c_str(), app_name.c_str(), cs_port_tr.c_str());
        logLine(flow, tag,
                "connectToConfigServer calling ConfOpenServerX with backup params %s asynch mode %d and "
                "previousServer = %d",
                paramsText(params).c_str(), bInAsynchMode ? 1 : 0, previousServer);
        socketId = ConfOpenServerX(previousServer, params, &errorCode);
        XKVListFree(params);
        if (socketId < 0) {
            issueClientUnableConnectMsg();
            failureLine(cs_host_bu.c_str(), cs_port_bu.c_str());
            return false;
        }
        isCfgServerBUFound = true;
        switchCfgServers();
        cfg.setCfgMgrModified();
    }
    kestova.setCfgServerConnected(true);
    issueClientConnectedMsg();
    previousServer = socketId;
    logLine(flow, nullptr,
            "Opened connection to Configuration Server on host = %s and port = %s using socket = %d and %s "
            "application",
            orNull(cs_host.c_str()), orNull(cs_port.c_str()), socketId, orNull(app_name.c_str()));
    kestova.setCfgServerUnreachable(false);

    char host[1000] = {};
    char port[1000] = {};
    if (ConfGetNextConnectionInfo(socketId, host, port) == -1) {
        logLine(flow, nullptr, "A backup to this Configuration server was not configured in Xaq.");
        if (!cs_host_bu.isSet())
            isCfgServerBUFound = false;
    } else {
        logLine(flow, nullptr, "A backup to this Configuration server was configured, host %s port %s", host, port);
        isCfgServerBUFound = true;
        if (const char* storedHost = cfg.getCfgMgrBUHost()) {
            // The whole host in any case and the port exactly: a stored backup
            // that merely begins with the reported one is another server.
            const char* storedPort = cfg.getCfgMgrBUPort();
            if (strcasecmp(storedHost, host) != 0 || !storedPort || strcmp(storedPort, port) != 0) {
                logLine(flow, nullptr,
                        "Configuration server configured backup host %s port %s does not match the cfg server "
                        "information given at startup.",
                        host, port);
                cfg.setCfgMgrBUModified();
            }
        } else {
            cfg.setCfgMgrBUModified();
        }
        cs_host_bu.set(host);
        cs_port_bu.set(port);
    }
    if (cfg.isCfgMgrModified()) {
        cfg.setCfgMgrHost(cs_host.c_str());
        cfg.setCfgMgrPort(static_cast<unsigned long>(portNumber(cs_port.c_str())));
        cfg.setCfgMgrTransportPort(static_cast<unsigned long>(portNumber(cs_port_tr.c_str())));
    }
    if (cfg.isCfgMgrBUModified()) {
        cfg.setCfgMgrBUHost(cs_host_bu.c_str());
        cfg.setCfgMgrBUPort(static_cast<unsigned long>(portNumber(cs_port_bu.c_str())));
    }
    return true;
}

void LogToVantrel::issueClientUnableConnectMsg() {
    if (isClientUnableConnectSent)
        return;
    // Any port text that has a number carries it (one digit included).
    log(4502, "Configuration Server", "confserv", orNull(cs_host.c_str()), portNumber(cs_port.c_str()),
        "unavailable");
    isClientUnableConnectSent = true;
    isClientConnectedSent = false;
}

void LogToVantrel::issueClientConnectedMsg() {
    if (isClientConnectedSent)
        return;
    log(4503, "Configuration Server", "confserv", orNull(cs_host.c_str()), portNumber(cs_port.c_str()));
    isClientConnectedSent = true;
    isClientUnableConnectSent = false;
}

void* LogToVantrel::getConfigurationObjectByName(int objectType, const char* name) {
    TKVList* filter = TKVListCreate();
    TKVListAddString(filter, "name", name ? name : "");
    void* object = getConfigurationObjectByFilter(objectType, filter);
    TKVListFree(filter);
    return object;
}

void* LogToVantrel::getConfigurationObjectByDBID(int objectType, int dbid) {
    TKVList* filter = TKVListCreate();
    TKVListAddInt(filter, "dbid", dbid);
    void* object = getConfigurationObjectByFilter(objectType, filter);
    TKVListFree(filter);
    return object;
}

void* LogToVantrel::getConfigurationObjectByFilter(int objectType, TKVList* filter) {
    LIST* list = ListCreate();
    CfgErrorCode code = 0;
    void* result = nullptr;
    if (ConfGetObjectInfo(socketId, objectType, filter, &code, list) >= 0 && list->pNodeHead &&
        list->pNodeHead->pObject)
        result = ConfCopyObject(objectType, list->pNodeHead->pObject, 0);
    ConfFreeObjectList(objectType, list);
    ListDelete(list);
    // pCfgObj names the last result; the caller owns it and frees it.
    pCfgObj = result;
    pCfgObjType = objectType;
    return result;
}

int LogToVantrel::log(int msgId, va_list arguments) {
    if (!ptrLogServer)
        return 0;
    va_list copy;
    va_copy(copy, arguments);
    int rc = logMessageV(ptrLogServer, msgId, &copy);
    va_end(copy);
    if (rc != 0) {
        printf("Kestova is unable to use the Vantrel logging libraries, log failed with rc = %d\n", rc);
        fflush(stdout);
    }
    return rc;
}

int LogToVantrel::log(int msgId, ...) {
    va_list ap;
    va_start(ap, msgId);
    int rc = log(msgId, ap);
    va_end(ap);
    return rc;
}

int LogToVantrel::logWriteLocal(const char* text) {
    int rc = 0;
    if (ptrLogServer) {
        rc = logprintf(ptrLogServer, "%s", text ? text : "");
        if (rc != 0 && bCallbackLog) {
            if (!callbackLog)
                callbackLog = fopen("kestova_callback.log", "a");
            if (callbackLog) {
                fprintf(callbackLog, "%s logprintf returned %d for ptrLogServer %d ptrLogServerPrev %d msg = <%s>\n",
                        getTime(), rc, static_cast<int>(reinterpret_cast<uintptr_t>(ptrLogServer)),
                        static_cast<int>(reinterpret_cast<uintptr_t>(ptrLogServerPrev)), text ? text : "");
                fflush(callbackLog);
            }
        }
    } else if (bCallbackLog) {
        if (!callbackLog)
            callbackLog = fopen("kestova_callback.log", "a");
        if (callbackLog) {
            fprintf(callbackLog, "%s ptrLogServer null for msg = <%s>\n", getTime(), text ? text : "");
            fflush(callbackLog);
        }
    }
    ptrLogServerPrev = ptrLogServer;
    return rc;
}

bool LogToVantrel::isLocalWriteTaken() {
    // The logging library writes free text at these two levels only; without
    // a log server the line may still go to the callback log.
    if (ptrLogServer == nullptr)
        return true;
    const int level = logGetLevel(ptrLogServer);
    return level == LOG_LEVEL_ALL || level == LOG_LEVEL_DEBUG;
}

void LogToVantrel::setLogHeader(const char* header) {
    logSetSegmentHeader(ptrLogServer, header);
}

void LogToVantrel::closeLogging() {
    // The library's last lines go to its own log outputs again.
    logr.setLogToVantrel(false);
    TLogServerHandle* server = nullptr;
    {
        // Lines logged from now on find no server and are dropped.
        std::lock_guard<std::mutex> g(csLogger);
        server = ptrLogServer;
        ptrLogServer = nullptr;
    }
    if (server)
        logClose(server);
}

// --- the global object and the seams that reach it ---

LogToVantrel ltg;

namespace {

class VantrelSeams final : public IntegrationSeam, public VantrelSeam, public ProtocolIntegration {
public:
    // IntegrationSeam
    bool isAvailable() override { return true; }
    bool initialize(const char* host, const char* port, const char* portTr, const char* buHost,
                    const char* buPort, const char* appName, const char* ivrName) override {
        return ltg.initialize(host, port, portTr, buHost, buPort, appName, ivrName, false);
    }
    bool reInitialize() override { return ltg.reInitialize(); }
    void issueClientUnableConnectMsg() override { ltg.issueClientUnableConnectMsg(); }
    int setLogHeader(const char* header) override {
        ltg.setLogHeader(header);
        return 0;
    }
    void closeLogging() override { ltg.closeLogging(); }
    // VantrelSeam
    int log(int msgNo, va_list args) override { return ltg.log(msgNo, args); }
    int logWriteLocal(const char* line) override { return ltg.logWriteLocal(line); }
    bool isLocalWriteTaken() override { return ltg.isLocalWriteTaken(); }
};

VantrelSeams vantrelSeams;

// Defined after ltg, so built after it and destroyed before it: the seams
// point at the object only while it exists.
struct SeamsInstalled {
    SeamsInstalled() {
        installIntegrationSeam(&vantrelSeams);
        installVantrelSeam(&vantrelSeams);
        setProtocolIntegration(&vantrelSeams);
    }
    ~SeamsInstalled() {
        // The library's threads stop (and the log server closes) while ltg and
        // the seams still exist, whichever of this file and the API engine's
        // globals goes first.
        stopLibraryThreads();
        setProtocolIntegration(nullptr);
        installVantrelSeam(nullptr);
        installIntegrationSeam(nullptr);
    }
} seamsInstalled;

} // namespace
