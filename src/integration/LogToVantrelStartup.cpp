// Start-up of configuration-server mode and its re-initialisation.
#include "integration/LogToVantrel.h"

bool LogToVantrel::initialize(const char*, const char*, const char*, const char*, const char*, const char*,
                              const char*, bool) {
    return false;
}
bool LogToVantrel::reInitialize() {
    return false;
}
bool LogToVantrel::registerForNotifications(bool) {
    return false;
}
void LogToVantrel::setAsynchMode() {}
void LogToVantrel::setDispatchFunction() {}
void LogToVantrel::setConnStartup(bool) {}
void LogToVantrel::setDefaultLogging(bool) {}
void LogToVantrel::setConfiguration(bool) {}
void LogToVantrel::setIVRPortInfo(bool) {}
void LogToVantrel::setTamberData(bool) {}
void LogToVantrel::setLogging(bool) {}
void LogToVantrel::openConnectionToTamber(bool) {}
void LogToVantrel::startCommonLibMainLoop(bool) {}
