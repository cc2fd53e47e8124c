// Failure request.
#include "protocol/requests/FailureReqMsg.h"

#include "protocol/ProtocolLog.h"
#include "protocol/requests/DialOutOffer.h"
#include "tables/RqIDList.h"

// Reports that a placed outbound call failed. The constructor needs a live offer on the port for
// the reference id; without one it returns with bValidRefID false and builds nothing. With one, it
// copies the id, builds the message and releases the offer last, so a second report for the same
// offer finds none.
FailureReqMsg::FailureReqMsg(ksPORT port, ksFAILURE reason) {
    // Set ahead of the offer check, so getFailure() has its text even when no message is built.
    setFailure(reason);
    const ksRQ offer = DialOutOffer::validOffer(port);
    if (offer == 0) {
        protoLog(debug, port, "FailureReqMsg::FailureReqMsg()",
                 "Port %d has no dial out offer, no Failure is built", static_cast<int>(port));
        return;
    }
    // Copied while the offer's entry still exists, since release() removes it.
    const char* refId = rqIDList.getRqID(offer)->getRefID();
    pRefID = refId ? refId : "";
    bValidRefID = true;
    // Registered under a fresh id and given back at once (see DialOutErrorReqMsg).
    const ksRQ rq = rqIDList.getNextRequestID(0);
    process(rq, port, "Failure");
    rqIDList.removeElement(rq);
    DialOutOffer::release(port);
}

FailureReqMsg::~FailureReqMsg() = default;

void FailureReqMsg::setFailure(ksFAILURE reason) {
    switch (reason) {
    case ksFAIL_BUSY:
        szFailure = "Busy";
        break;
    case ksFAIL_NO_ANSWER:
        szFailure = "NoAnswer";
        break;
    default:
        szFailure = "ConnectFailed";
        break;
    }
}

void FailureReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter()
                         .attr("RefID", pRefID)
                         .attr("FailureCause", XmlEscaped::alreadyEscaped(szFailure))
                         .close());
    setXMLRequestStd();
}
