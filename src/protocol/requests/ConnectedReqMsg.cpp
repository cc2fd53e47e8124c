// Connected request: no attributes and no children.
#include "protocol/requests/ConnectedReqMsg.h"

#include "tables/RqIDList.h"

// Runs process() first, then stores return code 0 in the request's table entry and marks it as
// answered, without waiting for the server.
ConnectedReqMsg::ConnectedReqMsg(ksRQ rq, ksPORT port) {
    process(rq, port, "Connected");
    rqIDList.setReturnCode(rq, 0);
    rqIDList.setResponseReceived(rq);
}

ConnectedReqMsg::~ConnectedReqMsg() = default;

void ConnectedReqMsg::setXMLRequest() {
    setXMLRequestStd();
}
