// OneStepConf request.
#include "protocol/requests/OneStepConfReqMsg.h"

// Stores the destination DN, with null taken as empty, and sets the call status to NoChange before
// process() builds the request.
OneStepConfReqMsg::OneStepConfReqMsg(ksRQ rq, ksPORT port, const char* destDN)
    : pDestDN(destDN ? destDN : "") {
    eCallStatus = NoChange;
    process(rq, port, "OneStepConf");
}

OneStepConfReqMsg::~OneStepConfReqMsg() = default;

void OneStepConfReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter().attr("DestDN", pDestDN).close());
    setXMLRequestStd();
}
