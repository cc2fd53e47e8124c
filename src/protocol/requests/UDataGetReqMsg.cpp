// UDataGet request.
#include "protocol/requests/UDataGetReqMsg.h"

#include <cstdint>

// Builds a UDataGet request for one key, stored before process() runs, with null kept as an empty
// key.
UDataGetReqMsg::UDataGetReqMsg(ksRQ rq, ksPORT port, const char* escapedKey)
    : pUKey(escapedKey ? escapedKey : "") {
    eCallStatus = NoChange;
    process(rq, port, "UDataGet");
}

UDataGetReqMsg::~UDataGetReqMsg() = default;

void UDataGetReqMsg::setXMLRequest() {
    // Marking the key as already escaped keeps its entities from being escaped twice.
    setXMLAttributes(XmlWriter()
                         .attr("Keys", XmlEscaped::alreadyEscaped(pUKey))
                         .close()
                         .child("RequestId", static_cast<int64_t>(static_cast<int32_t>(ksRq))));
    setXMLRequestStd();
}
