// What the tables need of the folders above them (the Zerrin connection list and
// the API engine), as narrow interfaces those folders implement and install at
// start-up. With nothing installed each seam does the harmless direct-mode thing.
#ifndef KESTOVA_TABLES_TABLESSEAMS_H
#define KESTOVA_TABLES_TABLESSEAMS_H

#include <cstdint>
#include <string>

#include "kestova/kestova_types.h"

// The connection list, as the port table, the agent pass and the statistics use it.
// Called with csThread held.
class TablesConnections {
public:
    virtual ~TablesConnections() = default;
    // True when at least one connection is logged in (diversion not considered).
    virtual bool isAnySocketAvailable() = 0;
    // The connection a new call on this port would use: its host and server TCP
    // port. False when there is none; host may come back empty and tcpPort 0 when
    // the chosen connection lacks them.
    virtual bool getSocketForNewCall(ksPORT port, std::string& host, SOCKET_PORT& tcpPort) = 0;
    // Number of connections in the list, whatever their state.
    virtual int size() = 0;
};

// The API engine, as the agent machine, the shutdown sequence and the statistics
// use it. Called with csThread held, except sleep.
class TablesEngine {
public:
    virtual ~TablesEngine() = default;
    // Agent requests; each answers the request id sent, or 0. The port travels as
    // decimal text. On a failed send the engine resets the agent's activity itself.
    virtual ksRQ agentLogin(const char* port, const char* queue, const char* agentId,
                            const char* password) = 0;
    virtual ksRQ agentLogout(const char* port, const char* queue) = 0;
    virtual ksRQ agentReady(const char* port, const char* queue, const char* workMode) = 0;
    virtual ksRQ agentNotReady(const char* port, const char* queue, const char* workMode) = 0;
    virtual ksRQ agentQuery(const char* port) = 0;
    // The processing state ksGetProcessingState reports (ksKestovaShutdown):
    // 0 running, 1 shutdown in progress, 2 all agents logged out, 3 no calls.
    virtual int32_t getProcessingState() = 0;
    virtual void setProcessingState(int32_t state) = 0;
    // ksSleeper: blocks for ms milliseconds; the caller does not hold csThread.
    virtual void sleep(int ms) = 0;
};

// Processing-state values.
enum : int32_t {
    ksRET_RUNNING = 0,
    ksRET_SHUTDOWN_IN_PROCESS = 1,
    ksRET_ALL_AGENTS_LOGGEDOUT = 2,
    ksRET_NO_CALLS_IN_PROGRESS = 3
};

// Installing null restores the default. The defaults: no connection at all (so
// no port record can be made and no agent is reachable), agent requests that send
// nothing and answer 0, a processing state kept in the default object (0 at start),
// and a plain sleep.
void setTablesConnections(TablesConnections* connections);
void setTablesEngine(TablesEngine* engine);
TablesConnections& tablesConnections();
TablesEngine& tablesEngine();

#endif
