// Stub until the owner's file lands.
#include "integration/LogToVantrel.h"

bool LogToVantrel::getThisObject() {
    return false;
}
bool LogToVantrel::getIVRData() {
    return false;
}
bool LogToVantrel::getDNData() {
    return false;
}
bool LogToVantrel::getPortData(int) {
    return false;
}
void LogToVantrel::addNewAgent(CfgIVRPort*) {}
bool LogToVantrel::getSwitch(int) {
    return false;
}
void LogToVantrel::logErrorCode(int) {}
