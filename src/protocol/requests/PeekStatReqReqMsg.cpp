// PeekStatReq request.
#include "protocol/requests/PeekStatReqReqMsg.h"

#include <cstdint>

PeekStatReqReqMsg::PeekStatReqReqMsg(ksRQ rq, ksPORT port, const char* statName)
    : pStatName(statName ? statName : "") {
    eCallStatus = NoChange;
    process(rq, port, "PeekStatReq");
}

PeekStatReqReqMsg::~PeekStatReqReqMsg() = default;

void PeekStatReqReqMsg::setXMLRequest() {
    // Starts with ">", so the start tag keeps a blank before it: <PeekStatReq >.
    setXMLAttributes(XmlWriter()
                         .close()
                         .child("RequestId", static_cast<int64_t>(static_cast<int32_t>(ksRq)))
                         .child("StatName", pStatName));
    setXMLRequestStd();
}
