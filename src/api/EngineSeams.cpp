// Forwards the lower folders' upward calls to the Kestova object.
#include "api/EngineSeams.h"

#include <cstdlib>

#include "api/Kestova.h"
#include "settings/Configuration.h"

void EngineSeams::setBitXaq(const char* selector) {
    kestova.setBitXaq(selector);
}

ksRQ EngineSeams::agentLogin(const char*, const char*, const char*, const char*) {
    return 0;
}
ksRQ EngineSeams::agentLogout(const char*, const char*) {
    return 0;
}
ksRQ EngineSeams::agentReady(const char*, const char*, const char*) {
    return 0;
}
ksRQ EngineSeams::agentNotReady(const char*, const char*, const char*) {
    return 0;
}
ksRQ EngineSeams::agentQuery(const char*) {
    return 0;
}
int32_t EngineSeams::getProcessingState() {
    return kestova.getShutdownState();
}
void EngineSeams::setProcessingState(int32_t state) {
    kestova.setShutdownState(state);
}
void EngineSeams::sleep(int ms) {
    ksSleeper(ms);
}

void EngineSeams::setLoginCallid(const std::string& callidElement) {
    kestova.setLoginCallid(callidElement.c_str());
}
bool EngineSeams::isLoginCallidSet() {
    return kestova.isLoginCallidSet();
}
std::string EngineSeams::getLoginCallid() {
    const char* c = kestova.getLoginCallid();
    return c ? c : "";
}
void EngineSeams::setConfig() {
    kestova.setConfig();
}
void EngineSeams::setConnectionOpened(bool opened) {
    kestova.setConnectionOpened(opened);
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
    const char* text = cfg.getSocketActivityTimer();
    return text ? static_cast<ULONG>(strtoul(text, nullptr, 10)) : 0;
}
