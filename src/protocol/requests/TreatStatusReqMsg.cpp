// TreatStatus request.
#include "protocol/requests/TreatStatusReqMsg.h"

TreatStatusReqMsg::TreatStatusReqMsg(ksPORT port, ksRQ rq, bool started, const char* number)
    : bStarted(started) {
    if (number)
        pNumber = number;
    eCallStatus = NoChange;
    process(rq, port, "TreatStatus");
}

TreatStatusReqMsg::~TreatStatusReqMsg() = default;

void TreatStatusReqMsg::setXMLRequest() {
    XmlWriter w;
    if (bStarted) {
        w.attr("Status", XmlEscaped::alreadyEscaped("Started"));
    } else {
        w.attr("Status", XmlEscaped::alreadyEscaped("Completed"));
        // An empty result still writes CED, empty; only null leaves it out.
        if (pNumber)
            w.attr("CED", *pNumber);
    }
    setXMLAttributes(w.close());
    setXMLRequestStd();
}
