// RetrieveCall request: no attributes and no children.
#include "protocol/requests/RetrieveCallReqMsg.h"

RetrieveCallReqMsg::RetrieveCallReqMsg(ksRQ rq, ksPORT port) {
    process(rq, port, "RetrieveCall");
}

RetrieveCallReqMsg::~RetrieveCallReqMsg() = default;

void RetrieveCallReqMsg::setXMLRequest() {
    setXMLRequestStd();
}
