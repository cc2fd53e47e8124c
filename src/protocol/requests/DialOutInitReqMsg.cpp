// DialOutInit request.
#include "protocol/requests/DialOutInitReqMsg.h"

#include <string>

#include "protocol/requests/DialOutOffer.h"
#include "settings/Configuration.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

DialOutInitReqMsg::DialOutInitReqMsg(ksRQ rq, ksPORT port, ksRQ offerId) {
    setCalledNumber(std::to_string(port).c_str());
    RqID* offer = rqIDList.getRqID(offerId);
    if (offer)
        setRefID(offer->getRefID());
    const DialOutOffer replaced(port);
    bNewCall = true;
    process(rq, port, "DialOutInit");
    replaced.replacedBy(ulCallid, offerId);
    // Messages of this call go to the server that made the offer.
    if (Port* record = portList.getPort(port); record && offer) {
        record->setZRPort(offer->getSocketPort());
        record->setZRHost(offer->getSocketHost());
    }
    portList.setCallStatus(port, Dialing);
    portList.setOutBoundRequestID(port, offerId);
    portList.displayTable(port, rq);
}

DialOutInitReqMsg::~DialOutInitReqMsg() = default;

void DialOutInitReqMsg::setCalledNumber(const char* number) {
    if (number)
        pCalledNumber = number;
}

void DialOutInitReqMsg::setRefID(const char* refId) {
    if (refId)
        pRefID = refId;
}

void DialOutInitReqMsg::setXMLRequest() {
    // The reference id came from the server unescaped by the reader: escape it again.
    XmlWriter w;
    w.attr("RefID", pRefID).attr("Version", cfg.getDTDVersion()).close().child("CalledNum", pCalledNumber);
    setXMLAttributes(w);
    setXMLRequestStd();
}
