// The integration object: construction, the configuration-server endpoints
// and connection, the two connection events, the object reads and the thin
// operations that hand log lines to the logging library.
#include "integration/LogToVantrel.h"

#include <mutex>

#include "kestova/cfgobjects.h"
#include "settings/Locks.h"
#include "settings/Logger.h"

TLogServerHandle* ptrLogServer = nullptr;
TLogServerHandle* ptrLogServerPrev = nullptr;
int socketId = -1;
CfgErrorCode errorCode = 0;

LogToVantrel ltg;

LogToVantrel::LogToVantrel() {}

LogToVantrel::~LogToVantrel() {
    if (ptrLogServer) {
        logClose(ptrLogServer);
        ptrLogServer = nullptr;
    }
}

void LogToVantrel::setParameters(const char*, const char*, const char*, const char*, const char*, const char*,
                                 const char*, bool) {}
bool LogToVantrel::connectToConfigServer() {
    return false;
}
void LogToVantrel::switchCfgServers() {}
void LogToVantrel::issueClientUnableConnectMsg() {}
void LogToVantrel::issueClientConnectedMsg() {}
void* LogToVantrel::getConfigurationObjectByName(int, const char*) {
    return nullptr;
}
void* LogToVantrel::getConfigurationObjectByDBID(int, int) {
    return nullptr;
}
void* LogToVantrel::getConfigurationObjectByFilter(int, TKVList*) {
    return nullptr;
}
int LogToVantrel::log(int, va_list) {
    return 0;
}
int LogToVantrel::log(int, ...) {
    return 0;
}
int LogToVantrel::logWriteLocal(const char*) {
    return 0;
}
void LogToVantrel::setLogHeader(const char*) {}
void LogToVantrel::logLine(LogSeverity, const char*, const char*, ...) {}
void LogToVantrel::vlogLine(LogSeverity, const char*, const char*, va_list) {}
