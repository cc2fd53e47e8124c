// EndCall handling.
#include "protocol/responses/EndCallRespMsg.h"

#include <cstring>

#include "protocol/ProtocolLog.h"
#include "protocol/ProtocolSeams.h"
#include "settings/AttributeList.h"
#include "tables/PortList.h"

// Marks the call Released, records EndCause as the response text and drops the port's requests
// before updating the tables. Without EndCause it ends with -1000 and "INVALID DATA", and no
// request is removed.
EndCallRespMsg::EndCallRespMsg() = default;

EndCallRespMsg::~EndCallRespMsg() = default;

void EndCallRespMsg::process(const char* socketName, const char* text) {
    ksReturnCode = 0;
    eCallStatus = Released;
    const char* cause = attributeList.getAttributeValue("EndCause");
    if (!cause) {
        ksReturnCode = -1000;
        protoLogMissingAttribute("EndCause", getResponseMsgType(), ksPort, true);
        setResponseText("INVALID DATA");
        return;
    }
    // Only this exact cause touches the connection; any other simply ends the call.
    if (strcmp(cause, "ServerPaused") == 0)
        protocolConnections().setZerrinInShutDown(ksPort);
    setResponseText(cause);
    portList.removeAllRqIDs(ksPort, false);
    setSocketInfo(socketName, text);
    setTables();
}
