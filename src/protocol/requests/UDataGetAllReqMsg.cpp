// UDataGetAll request.
#include "protocol/requests/UDataGetAllReqMsg.h"

#include <cstdint>

UDataGetAllReqMsg::UDataGetAllReqMsg(ksRQ rq, ksPORT port) {
    eCallStatus = NoChange;
    process(rq, port, "UDataGetAll");
}

UDataGetAllReqMsg::~UDataGetAllReqMsg() = default;

void UDataGetAllReqMsg::setXMLRequest() {
    // Starts with ">", so the start tag keeps a blank before it: <UDataGetAll >.
    setXMLAttributes(
        XmlWriter().close().child("RequestId", static_cast<int64_t>(static_cast<int32_t>(ksRq))));
    setXMLRequestStd();
}
