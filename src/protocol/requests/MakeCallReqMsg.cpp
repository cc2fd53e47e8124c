// MakeCall request.
#include "protocol/requests/MakeCallReqMsg.h"

#include <cstdint>

#include "protocol/requests/DialOutOffer.h"

// Opens a new call on the port; the old call's offer is noted before process() and dropped after
// it, once the new call id is known.
MakeCallReqMsg::MakeCallReqMsg(ksPORT port, ksRQ rq, const char* destination) {
    setDNIS(destination);
    bNewCall = true;
    eCallStatus = NoChange;
    const DialOutOffer replaced(port);
    process(rq, port, "MakeCall");
    replaced.replacedBy(ulCallid);
}

MakeCallReqMsg::~MakeCallReqMsg() = default;

void MakeCallReqMsg::setDNIS(const char* destination) {
    if (destination && *destination)
        pDnis = destination;
}

void MakeCallReqMsg::setXMLRequest() {
    // The cast to int32_t makes the number signed: a port value of 4294967295 would be written as
    // -1.
    setXMLAttributes(XmlWriter()
                         .attr("OrigNum", static_cast<int64_t>(static_cast<int32_t>(ksPort)))
                         .attr("DestNum", pDnis)
                         .close());
    setXMLRequestStd();
}
