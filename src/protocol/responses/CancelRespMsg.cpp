// Cancel handler.
#include "protocol/responses/CancelRespMsg.h"

#include "protocol/ProtocolLog.h"
#include "protocol/ProtocolSeams.h"
#include "tables/PortList.h"

CancelRespMsg::CancelRespMsg() = default;

CancelRespMsg::~CancelRespMsg() = default;

void CancelRespMsg::process(const char* socketName, const char* text) {
    setSocketInfo(socketName, text);
    setTables();
    // The confirmation takes its call id from the port's record: without one
    // there is no call to confirm for.
    if (!portList.isActive(ksPort)) {
        protoLog(flow, ksPort, "CancelRespMsg::process()",
                 "Port %d has no call, CancelCompleted is not sent for this Cancel response message",
                 static_cast<int>(ksPort));
        return;
    }
    protocolEngine().cancelCompleted(ksPort);
}
