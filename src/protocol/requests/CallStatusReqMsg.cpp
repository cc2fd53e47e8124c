// CallStatus request.
#include "protocol/requests/CallStatusReqMsg.h"

#include "protocol/requests/DialOutOffer.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

CallStatusReqMsg::CallStatusReqMsg(ksPORT port) {
    // The registration needs a real id (0 means none, 0xFFFFFFFF ends a walk of
    // the port's list); a fresh one is taken and given back at once, so repeated
    // reports leave nothing behind and the port's other requests match as before.
    const ksRQ rq = rqIDList.getNextRequestID(0);
    process(rq, port, "CallStatus");
    rqIDList.removeElement(rq);
    portList.setCallStatus(port, Established);
    // The connected call is the outcome of a dial-out offer the port took.
    DialOutOffer::release(port);
}

CallStatusReqMsg::~CallStatusReqMsg() = default;

void CallStatusReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter().attr("Event", XmlEscaped::alreadyEscaped("Established")).close());
    setXMLRequestStd();
}
