// FlowControl handling: diversion of new calls from one connection.
#include "protocol/responses/FlowControlRespMsg.h"

#include <cstring>

#include "protocol/ProtocolLog.h"
#include "protocol/ProtocolSeams.h"
#include "settings/AttributeList.h"

// Passes the server's Status on to the connection identified by the port and host given through
// setSocketID. The response text and tables are updated only once a connection has accepted the
// change.
FlowControlRespMsg::FlowControlRespMsg() = default;

FlowControlRespMsg::~FlowControlRespMsg() = default;

void FlowControlRespMsg::process(const char* socketName, const char* text) {
    ksReturnCode = 0;
    const char* status = attributeList.getAttributeValue("Status");
    if (!status) {
        ksReturnCode = -1000;
        protoLogMissingAttribute("Status", getResponseMsgType(), ksPort, false);
        setResponseText("INVALID DATA");
        return;
    }
    // Exactly "On" diverts; any other text, "on" included, resumes calls.
    const bool divert = strcmp(status, "On") == 0;
    if (!protocolConnections().setDivertAllCalls(static_cast<SOCKET_PORT>(ksPortOfSocket),
                                                 pHostOfSocket.c_str(), divert)) {
        // The discarded message leaves the return code at 0 and sets no response text.
        protoLog(flow, ksPort, "FlowControlRespMsg::process()",
                 "Not logged into Zerrin yet, discarding this flow control msg");
        return;
    }
    setResponseText(status);
    setSocketInfo(socketName, text);
    setTables();
}
