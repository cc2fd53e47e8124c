// DialOutError request.
#include "protocol/requests/DialOutErrorReqMsg.h"

#include "protocol/ProtocolLog.h"
#include "protocol/requests/DialOutOffer.h"
#include "tables/RqIDList.h"

// Reports an offered outbound call that was not placed. The constructor turns the reason into its
// protocol word, looks up the port's live offer and stops early, with bValidRefID still false,
// when there is none. Otherwise it builds the message and only then releases the offer, whose
// reference id the message carries.
DialOutErrorReqMsg::DialOutErrorReqMsg(ksPORT port, ksDIALOUTERR reason) {
    pError = getDialOutErrorString(reason);
    const ksRQ offer = DialOutOffer::validOffer(port);
    if (offer == 0) {
        protoLog(debug, port, "DialOutErrorReqMsg::DialOutErrorReqMsg()",
                 "Port %d has no dial out offer, no DialOutError is built", static_cast<int>(port));
        return;
    }
    // Copied before release() below removes the entry this text is read from; a null id becomes an
    // empty text.
    const char* refId = rqIDList.getRqID(offer)->getRefID();
    pRefID = refId ? refId : "";
    bValidRefID = true;
    // A real id only for the registration, given back at once: an entry left
    // under id 0 would later take a CallError's answer meant for another request.
    const ksRQ rq = rqIDList.getNextRequestID(0);
    process(rq, port, "DialOutError");
    rqIDList.removeElement(rq);
    DialOutOffer::release(port);
}

DialOutErrorReqMsg::~DialOutErrorReqMsg() = default;

// The result points into pErrorString, so it holds only until the next call or the end of this
// object; the constructor keeps its own copy in pError.
const char* DialOutErrorReqMsg::getDialOutErrorString(ksDIALOUTERR reason) {
    switch (reason) {
    case ksDO_NOT_SUPPORTED:
        pErrorString = "NotSupported";
        break;
    case ksDO_NO_TRUNKS:
        pErrorString = "NoTrunks";
        break;
    default:
        pErrorString = "MiscError";
        break;
    }
    return pErrorString.c_str();
}

void DialOutErrorReqMsg::setXMLRequest() {
    setXMLAttributes(
        XmlWriter().attr("RefID", pRefID).attr("Error", XmlEscaped::alreadyEscaped(pError)).close());
    setXMLRequestStd();
}
