// Stub until the owner's file lands.
#include "integration/LogToVantrel.h"

int LogToVantrel::openInitialLogging() {
    return 0;
}
bool LogToVantrel::configureLogging() {
    return false;
}
void LogToVantrel::setLoggerToVantrel(bool) {}
bool LogToVantrel::getTamberInformation() {
    return false;
}
bool LogToVantrel::connectToTamber() {
    return false;
}
int tamber_handler(int) {
    return 0;
}
int logprintfL(const char*, ...) {
    return 0;
}
