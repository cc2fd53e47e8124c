// Forwards the lower folders' upward calls to the Kestova object.
#include "api/EngineSeams.h"

#include <cstdlib>

#include "api/Kestova.h"
#include "settings/Configuration.h"

// Implements the calls that the settings, tables, protocol and connection code make upward through
// abstract interfaces, so those layers need no direct use of the engine class. A call arrives at
// one of these methods and goes straight on to the global kestova object, whose result is handed
// back unchanged except for the login call id, where null becomes an empty string. No state is
// kept here, so any ordering or locking has to come from the caller or from Kestova.
void EngineSeams::setBitXaq(const char* selector) {
    kestova.setBitXaq(selector);
}

ksRQ EngineSeams::agentLogin(const char* port, const char* queue, const char* agentId, const char* password) {
    return kestova.agentLogin(port, queue, agentId, password);
}
ksRQ EngineSeams::agentLogout(const char* port, const char* queue) {
    return kestova.agentLogout(port, queue);
}
ksRQ EngineSeams::agentReady(const char* port, const char* queue, const char* workMode) {
    return kestova.agentReady(port, queue, workMode);
}
ksRQ EngineSeams::agentNotReady(const char* port, const char* queue, const char* workMode) {
    return kestova.agentNotReady(port, queue, workMode);
}
ksRQ EngineSeams::agentQuery(const char* port) {
    return kestova.agentQuery(port);
}
int32_t EngineSeams::getProcessingState() {
    // Reads the shutdown state, which is a different Kestova method from the getProcessingState
    // behind the exported ksGetProcessingState.
    return kestova.getShutdownState();
}
void EngineSeams::setProcessingState(int32_t state) {
    kestova.setShutdownState(state);
}
// Goes to ksSleeper rather than to a Kestova method.
void EngineSeams::sleep(int ms) {
    ksSleeper(ms);
}

void EngineSeams::setLoginCallid(const std::string& callidElement) {
    // The pointer is good only while callidElement lives unchanged, and text after an embedded NUL
    // is not seen through it.
    kestova.setLoginCallid(callidElement.c_str());
}
bool EngineSeams::isLoginCallidSet() {
    return kestova.isLoginCallidSet();
}
std::string EngineSeams::getLoginCallid() {
    const char* c = kestova.getLoginCallid();
    // Building a std::string from a null pointer is undefined, so null becomes "". An empty result
    // therefore does not tell unset from empty; isLoginCallidSet answers that.
    return c ? c : "";
}
void EngineSeams::setConfig() {
    kestova.setConfig();
}
void EngineSeams::setConnectionOpened(bool opened) {
    kestova.setConnectionOpened(opened);
    // Runs after the flag has been passed on, and only for an opening; setConnectionOpened(false)
    // stops at the flag.
    if (opened)
        kestova.noteLoginForDialOut();
}
bool EngineSeams::isConnectionOpen() {
    return kestova.isConnectionOpen();
}
bool EngineSeams::isProtocolSet() {
    return kestova.isProtocolSet();
}
void EngineSeams::setProtocol() {
    kestova.setProtocol();
}

void EngineSeams::sendKeepAlive(SOCKET_PORT port, const char* host, bool request) {
    kestova.sendKeepAlive(port, host, request);
}

ULONG EngineSeams::getSocketActivityTimer() {
    return kestova.getSocketActivityTimer();
}

void EngineSeams::setOutBoundCallFlag(bool registered) {
    kestova.setOutBoundCallFlag(registered);
}
bool EngineSeams::isOutBoundRegistered() {
    return kestova.isOutBoundRegistered();
}

ksRQ EngineSeams::routeAbort(ksRQ rq, ksPORT port, bool fromInterface) {
    return kestova.routeAbort(rq, port, fromInterface);
}
void EngineSeams::cancelCompleted(ksPORT port) {
    kestova.cancelCompleted(port);
}
