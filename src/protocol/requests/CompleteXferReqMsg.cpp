// CompleteXfer request: no attributes and no children.
#include "protocol/requests/CompleteXferReqMsg.h"

CompleteXferReqMsg::CompleteXferReqMsg(ksRQ rq, ksPORT port) {
    process(rq, port, "CompleteXfer");
}

CompleteXferReqMsg::~CompleteXferReqMsg() = default;

void CompleteXferReqMsg::setXMLRequest() {
    setXMLRequestStd();
}
