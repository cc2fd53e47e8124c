// UDataDel request.
#include "protocol/requests/UDataDelReqMsg.h"

#include <cstdint>

// Builds the UDataDel request in two forms: with pUData unset the XML asks for DeleteAll, with it
// set for DeleteKey and that key.
UDataDelReqMsg::UDataDelReqMsg(ksRQ rq, ksPORT port) {
    eCallStatus = NoChange;
    process(rq, port, "UDataDel");
}

UDataDelReqMsg::UDataDelReqMsg(ksRQ rq, ksPORT port, const char* escapedKey) {
    // An empty string still counts as a key; null leaves DeleteAll.
    if (escapedKey)
        pUData = escapedKey;
    eCallStatus = NoChange;
    process(rq, port, "UDataDel");
}

UDataDelReqMsg::~UDataDelReqMsg() = default;

void UDataDelReqMsg::setXMLRequest() {
    XmlWriter w;
    if (pUData)
        w.attr("Action", XmlEscaped::alreadyEscaped("DeleteKey"))
            .attr("Key", XmlEscaped::alreadyEscaped(*pUData));
    else
        w.attr("Action", XmlEscaped::alreadyEscaped("DeleteAll"));
    // Through int32_t, id 4294967295 is written as -1.
    w.close().child("RequestId", static_cast<int64_t>(static_cast<int32_t>(ksRq)));
    setXMLAttributes(w);
    setXMLRequestStd();
}
