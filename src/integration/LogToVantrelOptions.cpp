// Stub until the owner's file lands.
#include "integration/LogToVantrel.h"

bool LogToVantrel::getThisApplication(const char*) {
    return false;
}
void LogToVantrel::getApplicationProperties(TKVList*) {}
void LogToVantrel::setDefaultsForDeletedItems(TKVList*) {}
