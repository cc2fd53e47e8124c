// AccessNumCancel request: no attributes and no children.
#include "protocol/requests/AccessNumCancelReqMsg.h"

AccessNumCancelReqMsg::AccessNumCancelReqMsg(ksRQ rq, ksPORT port) {
    process(rq, port, "AccessNumCancel");
}

AccessNumCancelReqMsg::~AccessNumCancelReqMsg() = default;

void AccessNumCancelReqMsg::setXMLRequest() {
    setXMLRequestStd();
}
