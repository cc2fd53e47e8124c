// What the message classes need of the folders above them (the Zerrin connection
// list, the API engine and the configuration-server integration), as narrow
// interfaces those folders implement and install at start-up. With nothing
// installed each seam does the harmless direct-mode thing.
#ifndef KESTOVA_PROTOCOL_PROTOCOLSEAMS_H
#define KESTOVA_PROTOCOL_PROTOCOLSEAMS_H

#include <string>

#include "kestova/kestova_types.h"

// The connection list (sktList), as the request writer and the handlers use it.
// Called with csThread held.
class ProtocolConnections {
public:
    virtual ~ProtocolConnections() = default;
    // True when at least one connection is logged in (diversion not considered).
    // A new call is registered only when this answers true. Default: false.
    virtual bool isAnySocketAvailable();
    // FlowControl: finds the logged-in connection with this server TCP port and
    // host (exact text; in hot standby the first logged-in one) and sets its
    // diversion of new calls. False when there is no such connection, in which
    // case nothing changes. Default: false.
    virtual bool setDivertAllCalls(SOCKET_PORT tcpPort, const char* host, bool divert);
    // EndCall "ServerPaused": diverts new calls from the connection that carries
    // the port's call; nothing when none carries it. Default: nothing.
    virtual void setZerrinInShutDown(ksPORT port);
    // LoginResp in direct mode: applies load_sharing_zerrins to the list (adds
    // connections). Default: false (no list to change).
    virtual bool setConfig();
};

// The API engine (the Kestova object), as the request writer and the handlers use
// it. Called with csThread held, except where noted.
class ProtocolEngine {
public:
    virtual ~ProtocolEngine() = default;
    // The login CallId: the CallId element of the first login request of the
    // process, repeated by every later login and by the agent requests.
    // Default: never set (each login builds its own element).
    virtual void setLoginCallid(const std::string& callidElement);
    virtual bool isLoginCallidSet();
    virtual std::string getLoginCallid();
    // Stores the library's version text in the configuration. Default: nothing.
    virtual void setConfig();
    // A login succeeded since start-up (ends the wait of ksConnectionOpen).
    // Default: not kept, reads false.
    virtual void setConnectionOpened(bool opened);
    virtual bool isConnectionOpen();
    // The DTD version is fixed for the whole library by the first good login.
    // Default: never fixed.
    virtual bool isProtocolSet();
    virtual void setProtocol();
    // Route abort from a RouteResponse handler: the caller releases csThread
    // around this call and the engine takes it itself. Answers the request id
    // used, or 0. Default: 0, nothing sent.
    virtual ksRQ routeAbort(ksRQ rq, ksPORT port, bool fromInterface);
    // Sends CancelCompleted for the port's call. Default: nothing.
    virtual void cancelCompleted(ksPORT port);
    // Outbound offers: registered once a DialOutRegistryResp arrived; once true it
    // stays true. Default: not kept, reads false.
    virtual void setOutBoundCallFlag(bool registered);
    virtual bool isOutBoundRegistered();
};

// The configuration-server integration (ltg), as the login response uses it.
class ProtocolIntegration {
public:
    virtual ~ProtocolIntegration() = default;
    // Sets the segment header of the logging library's log files; answers the
    // logging library's result. Default: 0, nothing done (direct mode).
    virtual int setLogHeader(const char* header);
};

// Installing null restores the default. The pointers are read under csThread.
void setProtocolConnections(ProtocolConnections* connections);
void setProtocolEngine(ProtocolEngine* engine);
void setProtocolIntegration(ProtocolIntegration* integration);
ProtocolConnections& protocolConnections();
ProtocolEngine& protocolEngine();
ProtocolIntegration& protocolIntegration();

#endif
