// NewCall request.
#include "protocol/requests/NewCallReqMsg.h"

#include <cstdint>

#include "protocol/requests/DialOutOffer.h"
#include "settings/Configuration.h"
#include "tables/RqIDList.h"

// Opens a new call for an arriving one and completes the request at once. The numbers are stored
// before process() because setXMLRequest() writes them. The old call's offer is noted before
// process() and dropped after it, then the request gets return code 0 and the answered mark.
NewCallReqMsg::NewCallReqMsg(ksPORT port, ksRQ rq, const char* dnis, const char* ani) {
    setDNIS(dnis);
    setANI(ani);
    bNewCall = true;
    eCallStatus = Unknown;
    const DialOutOffer replaced(port);
    process(rq, port, "NewCall");
    replaced.replacedBy(ulCallid);
    rqIDList.setReturnCode(rq, 0);
    rqIDList.setResponseReceived(rq);
}

NewCallReqMsg::~NewCallReqMsg() = default;

void NewCallReqMsg::setDNIS(const char* dnis) {
    // A null or empty text keeps the value already stored, which is empty at first.
    if (dnis && *dnis)
        pDnis = dnis;
}

void NewCallReqMsg::setANI(const char* ani) {
    if (ani && *ani)
        pAni = ani;
}

void NewCallReqMsg::setXMLRequest() {
    XmlWriter w;
    w.attr("CallControlMode", XmlEscaped::alreadyEscaped("Network"))
        .attr("Version", cfg.getDTDVersion())
        .close()
        .child("CalledNum", static_cast<int64_t>(static_cast<int32_t>(ksPort)));
    // DNIS and ANI are tested separately, so either can appear without the other.
    if (!pDnis.empty())
        w.child("DNIS", pDnis);
    if (!pAni.empty())
        w.child("ANI", pAni);
    setXMLAttributes(w);
    setXMLRequestStd();
}
