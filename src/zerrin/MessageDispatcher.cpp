// Dispatch of one received data message by its type name to the handler
// class of the protocol layer; a login response is applied to the connection.
#include "zerrin/MessageDispatcher.h"

#include "protocol/OvmResponseMessage.h"
#include "protocol/ProtocolLog.h"
#include "protocol/SpareTexts.h"
#include "protocol/responses/AccessNumRespMsg.h"
#include "protocol/responses/CallErrorRespMsg.h"
#include "protocol/responses/CallInfoRespMsg.h"
#include "protocol/responses/CallStatusRespMsg.h"
#include "protocol/responses/CancelRespMsg.h"
#include "protocol/responses/DialOutRegistryRespMsg.h"
#include "protocol/responses/DialOutRespMsg.h"
#include "protocol/responses/EndCallRespMsg.h"
#include "protocol/responses/FlowControlRespMsg.h"
#include "protocol/responses/LoginRespMsg.h"
#include "protocol/responses/MonitorInfoRespMsg.h"
#include "protocol/responses/RouteRespMsg.h"
#include "protocol/responses/StatRespMsg.h"
#include "protocol/responses/TreatCallRespMsg.h"
#include "protocol/responses/UDataRespMsg.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"
#include "zerrin/TCPIPSocket.h"
#include "zerrin/ZerrinEnv.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

using zerrin::log;

namespace {

// The connection's name as it was when the message came: a handler may
// close or rename the connection. Its storage is a spare text of the thread.
class NameCopy {
public:
    explicit NameCopy(const TCPIPSocket* c) { copy.text.assign(c->getSocketName()); }
    const char* data() const { return copy.text.c_str(); }

private:
    SpareText copy;
};

// Each handler is built for one message, fed, run and destroyed. It goes on
// from the dispatcher's type parse of the same text (typed).
template <class H> void runPlain(TCPIPSocket* c, OvmResponseMessage& typed, char* text, int len) {
    H h;
    h.doParse(typed, text, len);
    const NameCopy name(c);
    h.process(name.data(), text);
}

void runDialOut(TCPIPSocket* c, OvmResponseMessage& typed, char* text, int len) {
    DialOutRespMsg h;
    h.doParse(typed, text, len);
    std::string host = c->getHost();
    h.setSocketHost(host.data());
    h.setSocketPort(static_cast<SOCKET_PORT>(c->getPort()));
    const NameCopy name(c);
    h.process(name.data(), text);
}

void runFlowControl(TCPIPSocket* c, OvmResponseMessage& typed, char* text, int len) {
    auto h = std::make_unique<FlowControlRespMsg>();
    h->doParse(typed, text, len);
    std::string host = c->getHost();
    h->setSocketID(static_cast<SOCKET_PORT>(c->getPort()), host.data());
    const NameCopy name(c);
    h->process(name.data(), text);
}

struct Handler {
    std::string_view type;
    void (*run)(TCPIPSocket*, OvmResponseMessage&, char*, int);
};

// Type names compare exactly; "LoginResp" has its own steps.
const Handler kHandlers[] = {
    {"AccessNumResp", runPlain<AccessNumRespMsg>},
    {"CallError", runPlain<CallErrorRespMsg>},
    {"CallInfoResp", runPlain<CallInfoRespMsg>},
    {"CallStatus", runPlain<CallStatusRespMsg>},
    {"Cancel", runPlain<CancelRespMsg>},
    {"DialOut", runDialOut},
    {"EndCall", runPlain<EndCallRespMsg>},
    {"RouteResponse", runPlain<RouteRespMsg>},
    {"TreatCall", runPlain<TreatCallRespMsg>},
    {"StatResp", runPlain<StatRespMsg>},
    {"UDataResp", runPlain<UDataRespMsg>},
    {"MonitorInfo", runPlain<MonitorInfoRespMsg>},
    {"FlowControl", runFlowControl},
    {"DialOutRegistryResp", runPlain<DialOutRegistryRespMsg>},
};

// Messages that are handled even when their call id names no IVR port.
bool needsNoPort(std::string_view type) {
    return type == "LoginResp" || type == "DialOut" || type == "MonitorInfo" || type == "FlowControl" ||
           type == "CallError";
}

} // namespace

void MessageDispatcher::processLoginResp(TCPIPSocket* conn, bool& removed) {
    if (conn->getState() == LOGGEDIN)
        log(flow, ksNO_PORT, ksNO_PORT, nullptr, "Socket <%s> already logged in", conn->getSocketName());
    LoginRespMsg resp;
    std::string dtd = conn->getDTDVersion();
    resp.setDTDVersion(dtd.data());
    resp.doParse(conn->getXmlMsg(), conn->getLenXmlMsg());
    std::string name = conn->getSocketName();
    resp.process(name.data(), conn->getXmlMsg());
    if (resp.isRemove()) {
        char portText[16];
        std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(conn->getPort()));
        std::string host = conn->getHost();
        sktList.removeSocket(portText, host.c_str());
        removed = true;
        return;
    }
    if (resp.isLoggedIn())
        conn->setState(LOGGEDIN);
    if (conn->getState() == LOGGEDIN) {
        conn->setPortsReleased(false);
        conn->setCallid(resp.getCallid());
    } else {
        conn->setState(CONNECTED);
    }
    if (resp.isLoginInProcess())
        conn->setState(LOGININPROCESS);
    if (resp.isAnotherLoginRequestReq())
        conn->setState(ANOTHERLOGINREQ);
    conn->setZerrinVer(resp.getZerrinVer());
    if (zerrin::tlsRequested() && !conn->isSecureConnection()) {
        // Options of this answer turned TLS on: the plain connection is not
        // kept. The library road connects again with TLS; the raw road has no
        // TLS and stays down.
        sktList.setSecurity();
        if (zerrin::usingCommonLib())
            log(flow, ksNO_PORT, ksNO_PORT, nullptr,
                "TLS was turned on by the login response, socket %s is closed and connects again with TLS",
                conn->getSocketName());
        else
            log(severe, ksNO_PORT, ksNO_PORT, nullptr, zerrin::kTlsRefused, conn->getSocketName());
        conn->sClose();
        return;
    }
    if (!dtd.empty() && std::atoi(dtd.c_str()) <= 3 && zerrin::legacyModeIsFalse()) {
        log(flow, ksNO_PORT, 0, nullptr, "DTD level %s, does not support LegacyMode false.",
            zerrin::dtdVersion().c_str());
        zerrin::setLegacyModeTrue();
        log(flow, ksNO_PORT, 0, nullptr, "%s", zerrin::configurationDisplay().c_str());
    }
}

bool MessageDispatcher::dispatch(TCPIPSocket* conn, bool rawRoad) {
    if (!conn)
        return true;
    std::shared_ptr<TCPIPSocket> keep = conn->weak_from_this().lock();
    char* text = conn->getXmlMsg();
    const int len = conn->getLenXmlMsg();
    std::string type;
    // The type parse; the handler goes on from it rather than parsing the
    // text's head again.
    OvmResponseMessage probe;
    if (probe.doParseMsgType(text, len)) {
        const char* t = probe.getResponseMsgType();
        type = t ? t : "";
    } else {
        type = " - UNKNOWN, parse failed";
    }
    const ksPORT msgPort = probe.getPort();
    if (msgPort == ksNO_PORT && !needsNoPort(type))
        type += " - UNKNOWN, invalid port";
    if (zerrin::hotStandby() && type != "LoginResp")
        conn->setPrimary(true);
    stats.setMessageCount(type.data());

    bool removed = false;
    try {
        if (type == "LoginResp") {
            processLoginResp(conn, removed);
            return !removed;
        }
        for (const Handler& h : kHandlers)
            if (type == h.type) {
                h.run(conn, probe, text, len);
                return true;
            }
        if (rawRoad || zerrin::logPrintRecv()) {
            log(xml, msgPort, ksNO_PORT, nullptr, "Received on socket <%s> XML message <%s> of length <%d>",
                conn->getSocketName(), quoteFrame(text, static_cast<size_t>(len > 0 ? len : 0)).c_str(), len);
        }
        log(trace, msgPort, ksNO_PORT, nullptr, "XML message of type %s was discarded", type.c_str());
    } catch (...) {
        log(severe, msgPort, ksNO_PORT, nullptr,
            "Caught Exception while processing %s response message in sktProcess(%s).", type.c_str(),
            rawRoad ? "skt" : "fd");
    }
    return !removed;
}
