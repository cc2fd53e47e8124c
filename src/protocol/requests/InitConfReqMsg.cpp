// InitConf request.
#include "protocol/requests/InitConfReqMsg.h"

// Copies the destination DN before process(), so that setXMLRequest() can write it as DestDN; a
// null DN becomes empty.
InitConfReqMsg::InitConfReqMsg(ksRQ rq, ksPORT port, const char* destDN) : pDestDN(destDN ? destDN : "") {
    process(rq, port, "InitConf");
}

InitConfReqMsg::~InitConfReqMsg() = default;

void InitConfReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter().attr("DestDN", pDestDN).close());
    setXMLRequestStd();
}
