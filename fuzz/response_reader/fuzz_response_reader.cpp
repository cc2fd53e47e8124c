// Feeds arbitrary received texts to the scanner and, as the dispatcher does, to
// the handler of their type, against tables holding a call with requests in
// progress and an agent. Logging goes to the console (sent to /dev/null) at
// debug, so every log format runs as well.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/OvmResponseMessage.h"
#include "protocol/ProtocolSeams.h"
#include "protocol/responses/CallErrorRespMsg.h"
#include "protocol/responses/EndCallRespMsg.h"
#include "protocol/responses/FlowControlRespMsg.h"
#include "protocol/responses/LoginRespMsg.h"
#include "protocol/responses/MonitorInfoRespMsg.h"
#include "settings/Configuration.h"
#include "settings/Logger.h"
#include "tables/AgentList.h"
#include "tables/CallidList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/SwitchList.h"
#include "tables/TablesSeams.h"

namespace {
struct Connections : ProtocolConnections, TablesConnections {
    bool isAnySocketAvailable() override { return true; }
    bool setDivertAllCalls(SOCKET_PORT, const char*, bool) override { return true; }
    bool getSocketForNewCall(ksPORT, std::string& host, SOCKET_PORT& port) override {
        host = "zhost";
        port = 3000;
        return true;
    }
    int size() override { return 1; }
};

// A connection is open already, so a refused IVR name removes the connection
// rather than ending the process.
struct Engine : ProtocolEngine {
    bool isConnectionOpen() override { return true; }
};

Connections connections;
Engine engine;
const char kSocket[] = "ivr1|3000|zhost";

void resetTables() {
    portList.init();
    rqIDList.clear();
    rqIDList.init();
    callidList.clear();
    callidList.init();
    agentList.clear();
    switchList.clear();
    // Call id 1 on port 7, with requests 3 to 6 of several kinds in progress.
    const uint32_t callid = callidList.getNextCallid();
    callidList.addElement(callid, 7);
    portList.addElement(7, callid, 3, Unknown, "ivr1");
    rqIDList.addElement(3, 7, "UDataGet", "OK");
    for (const auto& [rq, type] : {std::pair<ksRQ, const char*>{4, "CallInfoReq"}, {5, "RouteRequest"}}) {
        portList.setRequestID(7, rq);
        rqIDList.addElement(rq, 7, type, "OK");
    }
    portList.setRouteRequestID(7, 5);
    agentList.addAgent(5, 1, "agent1", "q", "true", "false", "", "sw1");
    rqIDList.addElement(6, 5, "AgentLogin", "OK");
}

// As the dispatcher does: a handler goes on from the type parse (typed) of the
// same text; a login answer is parsed whole.
template <class Handler>
Handler& parsed(Handler& h, OvmResponseMessage& typed, const char* text, int length) {
    h.doParse(typed, text, length);
    return h;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    cfg.init();
    cfg.setIVRName("ivr1");
    // Configuration-server level: a login answer applies no option, so no input
    // can make the logger open files.
    cfg.setConnectionLevel(70);
    cfg.setLogFileName("con");
    cfg.setLogPrintLevel("debug");
    cfg.setLogPrintReceive("true");
    logr.setConfig(false);
    setProtocolConnections(&connections);
    setTablesConnections(&connections);
    setProtocolEngine(&engine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000)
        return 0;
    resetTables();
    // Exactly the input's bytes and the zero byte the reader's callers always
    // put after them (the length check reads it).
    std::unique_ptr<char[]> copy(new char[size + 1]);
    memcpy(copy.get(), data, size);
    copy[size] = '\0';
    const char* text = copy.get();
    const int length = static_cast<int>(size);

    OvmResponseMessage probe;
    if (!probe.doParseMsgType(text, length))
        return 0;
    const std::string type = probe.getResponseMsgType();
    if (type == "LoginResp") {
        LoginRespMsg h;
        h.setDTDVersion("4.0");
        h.doParse(text, length);
        h.process(kSocket, text);
    } else if (type == "MonitorInfo") {
        MonitorInfoRespMsg h;
        parsed(h, probe, text, length).process(kSocket, text);
    } else if (type == "CallError") {
        CallErrorRespMsg h;
        parsed(h, probe, text, length).process(kSocket, text);
    } else if (type == "EndCall") {
        EndCallRespMsg h;
        parsed(h, probe, text, length).process(kSocket, text);
    } else if (type == "FlowControl") {
        FlowControlRespMsg h;
        h.setSocketID(3000, "zhost");
        parsed(h, probe, text, length).process(kSocket, text);
    } else {
        OvmResponseMessage h;
        parsed(h, probe, text, length);
        h.setSocketInfo(kSocket, text);
        h.setTables();
    }
    return 0;
}
