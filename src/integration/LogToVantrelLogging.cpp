// The logging hand-over and the Tamber agent: the start-up log, its
// configuration from the application object (message-server cluster), the
// switch of the library's own lines, the agent's host and port, the agent
// connection within its time budget, and the agent's run modes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "integration/LogToVantrel.h"
#include "kestova/cfgobjects.h"
#include "kestova/glist.h"
#include "kestova/gsafe.h"
#include "kestova/tamber.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/AgentActivity.h"
#include "tables/AgentList.h"
#include "tables/TablesSeams.h"

namespace {

// A port or timer text as a number: 0 for none or for no leading digits.
int number(const char* text) {
    return text ? std::atoi(text) : 0;
}

// The copies the reads hand back are the caller's.
template <class T> void release(int type, T*& object) {
    if (object)
        ConfFreeObject(type, object, 0);
    object = nullptr;
}

// An application's name for a cluster entry; none when it has none.
const char* nameOf(const CfgApplication* app) {
    return app && app->name && *app->name ? app->name : nullptr;
}

// Whether the application's Log options ("Log", else "log") name the network
// output in any of their output lists.
bool logNamesNetwork(const CfgApplication* app) {
    TKVList* options = app ? app->options : nullptr;
    TKVList* log = options ? TKVListGetListValue(options, "Log", nullptr) : nullptr;
    if (log == nullptr && options != nullptr)
        log = TKVListGetListValue(options, "log", nullptr);
    if (log == nullptr)
        return false;
    // Walked by its links: the option handling may be scanning the list.
    for (const TKVPair* p = log->list; p != nullptr; p = p->kv_next)
        if (TKVListType(p) == KVTypeString && p->_value._string_value != nullptr &&
            strcasestr(p->_value._string_value, "network") != nullptr)
            return true;
    return false;
}

} // namespace

int LogToVantrel::openInitialLogging() {
    // The start-up record carries no "Log" section: with one, even an empty
    // one, the logging library takes its outputs as final and drops what is
    // logged before the application's own options arrive (the first 4502
    // among it). Without it the records are kept and written again to the
    // outputs logConfigure opens.
    auto* app = static_cast<CfgApplication*>(ConfAllocObject(CFGApplication, 0));
    if (app) {
        app->name = StringCreate(app_name.c_str());
        app->type = static_cast<CfgAppType>(kAppType);
        if (!app->options)
            app->options = TKVListCreate();
    }
    // An earlier start-up's log is closed by the caller first.
    ptrLogServer = nullptr;
    std::printf("Connecting to the log server\n");
    std::fflush(stdout);
    const int rc = app ? logOpenEx(&ptrLogServer, app, nullptr, "kestova.lms", "1.0.001", "1.0.001")
                       : static_cast<int>(LOG_ERR_MEMORY);
    release(CFGApplication, app);
    setLogHeader(cfg.getLogHeader());
    logr.noteHandOverLevel();
    return rc;
}

bool LogToVantrel::configureLogging() {
    // Once the connection is asynchronous no read answers: the message-server
    // cluster built at start-up stays, or the logging library would close the
    // message server's connection and send it nothing more.
    if (bInAsynchMode) {
        logConfigure(ptrLogServer, thisAppl, pLogCluster);
        logr.noteHandOverLevel();
        return pLogCluster != nullptr;
    }
    TKVList* cluster = nullptr;
    bool found = false;
    LIST* conns = thisAppl ? thisAppl->appServerDBIDs : nullptr;
    for (NODE* n = conns ? conns->pNodeHead : nullptr; n; n = n->pNodeNext) {
        const auto* conn = static_cast<const CfgConnInfo*>(n->pObject);
        if (!conn)
            continue;
        auto* server = static_cast<CfgApplication*>(
            getConfigurationObjectByDBID(CFGApplication, static_cast<int>(conn->appServerDBID)));
        if (server && server->type == CFGAppMessageServer) {
            found = true;
            const CfgServer* info = server->serverInfo;
            CfgHost* host = nullptr;
            CfgApplication* backup = nullptr;
            CfgHost* backupHost = nullptr;
            if (info) {
                host = static_cast<CfgHost*>(
                    getConfigurationObjectByDBID(CFGHost, static_cast<int>(info->hostDBID)));
                // DBID 0 names no object: no request for it.
                if (info->backupServerDBID != 0)
                    backup = static_cast<CfgApplication*>(getConfigurationObjectByDBID(
                        CFGApplication, static_cast<int>(info->backupServerDBID)));
            }
            if (backup && backup->serverInfo)
                backupHost = static_cast<CfgHost*>(
                    getConfigurationObjectByDBID(CFGHost, static_cast<int>(backup->serverInfo->hostDBID)));
            if (host) {
                // The last message-server connection in the list wins.
                if (cluster)
                    logFreeCluster(cluster);
                // With the servers' names: the connection events name them.
                cluster =
                    logCreateClusterEx(host->name, number(info->port), server->DBID, nameOf(server),
                                       backupHost ? backupHost->name : "",
                                       backup && backup->serverInfo ? number(backup->serverInfo->port) : 0,
                                       backupHost ? backup->DBID : 0, backupHost ? nameOf(backup) : nullptr);
            }
            release(CFGHost, backupHost);
            release(CFGApplication, backup);
            release(CFGHost, host);
        }
        release(CFGApplication, server);
    }
    // The logging library would say so only at its debug level: records
    // meant for the message server going nowhere is a mistake of the
    // configuration, and said where it shows.
    if (cluster == nullptr && logNamesNetwork(thisAppl))
        logLine(standard, nullptr,
                found ? "The Log options name the network output, but no host of the application's message "
                        "server could be read: no records go to a message server"
                      : "The Log options name the network output, but the application has no connection to a "
                        "message server (an application of type 42): no records go to a message server");
    logConfigure(ptrLogServer, thisAppl, cluster);
    // Its level ("verbose") may have changed with the options: the library's
    // write test follows it.
    logr.noteHandOverLevel();
    if (pLogCluster)
        logFreeCluster(pLogCluster);
    pLogCluster = cluster;
    return found;
}

void LogToVantrel::setLoggerToVantrel(bool bReinitialize) {
    if (bReinitialize || !bLogFileValid)
        return;
    logr.setLogToVantrel(true);
    bLogToVantrelInitialized = true;
    logLine(debug, "LogToVantrel::setLoggerToVantrel()", "Vantrel common libraries initialized for logging.");
}

bool LogToVantrel::getTamberInformation() {
    release(CFGHost, pCfgHost);
    if (thisAppl && thisAppl->serverInfo) {
        pCfgHost = static_cast<CfgHost*>(
            getConfigurationObjectByDBID(CFGHost, static_cast<int>(thisAppl->serverInfo->hostDBID)));
    }
    if (!pCfgHost || !pCfgHost->TamberPort) {
        logLine(severe, nullptr, "Could not determine the host and port of Tamber, exiting");
        return false;
    }
    std::snprintf(tamber_port, sizeof tamber_port, "%s", pCfgHost->TamberPort);
    tamberport = number(pCfgHost->TamberPort);
    std::snprintf(tamber_host, sizeof tamber_host, "%s", pCfgHost->name ? pCfgHost->name : "");
    char here[1001] = {};
    if (gethostname(here, sizeof here - 1) != 0)
        here[0] = '\0';
    logLine(flow, nullptr, "Executing on host %s", here);
    // Only reported: the agent is reached on this machine whatever the host
    // object says.
    if (std::strncmp(tamber_host, here, std::strlen(here)) != 0)
        logLine(
            flow, nullptr,
            "The Tamber host name = %s specified in the \"Server Info\" tab on the driver application = %s "
            "does not match this host name = %s",
            pCfgHost->name ? pCfgHost->name : "", app_name.c_str() ? app_name.c_str() : "", here);
    return true;
}

bool LogToVantrel::connectToTamber() {
    const char* caller = "LogToVantrel::connectToTamber()";
    TamberSocketId = -1;
    int budget = number(cfg.getTamberTimer());
    logLine(debug, caller, "Will attempt to connect to Tamber for %d milli seconds", budget);
    const char* ownPort =
        thisAppl && thisAppl->serverInfo && thisAppl->serverInfo->port ? thisAppl->serverInfo->port : "";
    while (TamberSocketId < 0 && budget > 0) {
        TamberSocketId = Open_TamberLayerCfgEX(tamberport, thisAppl, 3, 0, 0, tamber_handler, nullptr,
                                               tamber_host, ownPort);
        {
            // The driver's threads and callbacks get the library meanwhile.
            LockReleased unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        budget -= 100;
        logLine(flow, nullptr,
                "Attempting to connect to Tamber on host %s port %d with timeout = %d milli seconds",
                tamber_host, tamberport, budget);
    }
    return TamberSocketId >= 0;
}

int tamber_handler(int runMode) {
    std::lock_guard<LibraryMutex> lock(csThread);
    if (runMode != 2)
        return 0;
    ltg.logLine(flow, nullptr, "Tamber has requested that Kestova exit");
    TablesEngine& engine = tablesEngine();
    // A repeated request does not take a shutdown that has gone further back
    // to its start: a driver that saw 3 may already be leaving.
    if (engine.getProcessingState() == ksRET_RUNNING) {
        engine.setProcessingState(ksRET_SHUTDOWN_IN_PROCESS);
        ltg.logLine(flow, nullptr, "Kestova processing state changed to %d, ksRET_SHUTDOWN_IN_PROCESS",
                    ksRET_SHUTDOWN_IN_PROCESS);
    }
    if (!Utilities::isTrue(cfg.getLegacyMode())) {
        // The agent activity logs every agent out and moves the state on.
        agentActivity.setSwitchName("*");
        agentList.addPort(-1);
        g_shutdown();
        return 1;
    }
    // The driver keeps its agents: it is only told how many calls are left.
    // The line repeats from ksWatch; this thread runs the connection
    // library's loop and does not wait here.
    agentActivity.reportLegacyShutdown();
    return 1;
}

int logprintfL(const char*, ...) {
    return 0;
}
