// CompleteConf request: no attributes and no children.
#include "protocol/requests/CompleteConfReqMsg.h"

CompleteConfReqMsg::CompleteConfReqMsg(ksRQ rq, ksPORT port) {
    process(rq, port, "CompleteConf");
}

CompleteConfReqMsg::~CompleteConfReqMsg() = default;

void CompleteConfReqMsg::setXMLRequest() {
    setXMLRequestStd();
}
