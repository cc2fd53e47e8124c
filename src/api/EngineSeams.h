// The API engine's side of the lower folders' upward seams: what the settings,
// tables, messages and connections ask of the Kestova object, forwarded to it.
#ifndef KESTOVA_API_ENGINESEAMS_H
#define KESTOVA_API_ENGINESEAMS_H

#include "protocol/ProtocolSeams.h"
#include "settings/SettingsSeams.h"
#include "tables/TablesSeams.h"
#include "zerrin/ZerrinSeams.h"

// Lets one object stand in for the engine behind four separate interfaces, so each lower layer can
// hold a reference to just the base it knows. The methods are grouped by the base they implement,
// and calls made through any of these bases end in the same global Kestova object. The class adds
// no data members, so instances are interchangeable. Because every method is marked override, a
// signature changed in a base breaks the build here instead of silently leaving a call
// unforwarded.
class EngineSeams : public ApiEngineSeam,
                    public TablesEngine,
                    public ProtocolEngine,
                    public ZerrinEngineSeam {
public:
    // ApiEngineSeam
    void setBitXaq(const char* selector) override;

    // TablesEngine
    ksRQ agentLogin(const char* port, const char* queue, const char* agentId, const char* password) override;
    ksRQ agentLogout(const char* port, const char* queue) override;
    ksRQ agentReady(const char* port, const char* queue, const char* workMode) override;
    ksRQ agentNotReady(const char* port, const char* queue, const char* workMode) override;
    ksRQ agentQuery(const char* port) override;
    int32_t getProcessingState() override;
    void setProcessingState(int32_t state) override;
    void sleep(int ms) override;

    // ProtocolEngine
    void setLoginCallid(const std::string& callidElement) override;
    bool isLoginCallidSet() override;
    // Returned by value, so the caller's copy stays valid whatever later happens to the engine's
    // own buffer.
    std::string getLoginCallid() override;
    void setConfig() override;
    void setConnectionOpened(bool opened) override;
    bool isConnectionOpen() override;
    bool isProtocolSet() override;
    void setProtocol() override;
    void setOutBoundCallFlag(bool registered) override;
    bool isOutBoundRegistered() override;
    // The caller chooses fromInterface and it is passed through as given, whereas the exported
    // ksSRqRouteAbort fixes it to true.
    ksRQ routeAbort(ksRQ rq, ksPORT port, bool fromInterface) override;
    void cancelCompleted(ksPORT port) override;

    // ZerrinEngineSeam
    void sendKeepAlive(SOCKET_PORT port, const char* host, bool request) override;
    ULONG getSocketActivityTimer() override;
};

#endif
