// CancelCompleted request: no attributes and no children.
#include "protocol/requests/CancelCompletedReqMsg.h"

CancelCompletedReqMsg::CancelCompletedReqMsg(ksPORT port, ksRQ rq) {
    eCallStatus = NoChange;
    process(rq, port, "CancelCompleted");
}

CancelCompletedReqMsg::~CancelCompletedReqMsg() = default;

void CancelCompletedReqMsg::setXMLRequest() {
    setXMLRequestStd();
}
