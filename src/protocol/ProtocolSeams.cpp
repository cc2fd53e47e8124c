// Defaults of the protocol seams and their installation.
#include "protocol/ProtocolSeams.h"

bool ProtocolConnections::isAnySocketAvailable() {
    return false;
}
bool ProtocolConnections::setDivertAllCalls(SOCKET_PORT, const char*, bool) {
    return false;
}
void ProtocolConnections::setZerrinInShutDown(ksPORT) {}
bool ProtocolConnections::setConfig() {
    return false;
}

void ProtocolEngine::setLoginCallid(const std::string&) {}
// Stays false even after setLoginCallid, which drops its argument here, so the empty text from
// getLoginCallid has to be read as "not set".
bool ProtocolEngine::isLoginCallidSet() {
    return false;
}
std::string ProtocolEngine::getLoginCallid() {
    return std::string();
}
void ProtocolEngine::setConfig() {}
void ProtocolEngine::setConnectionOpened(bool) {}
bool ProtocolEngine::isConnectionOpen() {
    return false;
}
// Still false after setProtocol, whose default body does nothing.
bool ProtocolEngine::isProtocolSet() {
    return false;
}
void ProtocolEngine::setProtocol() {}
// Neither takes nor releases a lock, and the 0 tells the caller that no request id was used.
ksRQ ProtocolEngine::routeAbort(ksRQ, ksPORT, bool) {
    return 0;
}
void ProtocolEngine::cancelCompleted(ksPORT) {}
void ProtocolEngine::setOutBoundCallFlag(bool) {}
bool ProtocolEngine::isOutBoundRegistered() {
    return false;
}

int ProtocolIntegration::setLogHeader(const char*) {
    return 0;
}

namespace {
// The defaults hold no state, so constant-initialised objects do.
ProtocolConnections defaultConnections;
ProtocolEngine defaultEngine;
ProtocolIntegration defaultIntegration;
// Null means nothing is installed; the accessors below then fall back to the default objects.
ProtocolConnections* pConnections = nullptr;
ProtocolEngine* pEngine = nullptr;
ProtocolIntegration* pIntegration = nullptr;
} // namespace

// Only the address is kept: the caller still owns the object and must install null or another one
// before destroying it.
void setProtocolConnections(ProtocolConnections* connections) {
    pConnections = connections;
}
void setProtocolEngine(ProtocolEngine* engine) {
    pEngine = engine;
}
void setProtocolIntegration(ProtocolIntegration* integration) {
    pIntegration = integration;
}
// Chosen anew on each call, so a reference kept across an install still names the earlier object.
ProtocolConnections& protocolConnections() {
    return pConnections ? *pConnections : defaultConnections;
}
ProtocolEngine& protocolEngine() {
    return pEngine ? *pEngine : defaultEngine;
}
ProtocolIntegration& protocolIntegration() {
    return pIntegration ? *pIntegration : defaultIntegration;
}
