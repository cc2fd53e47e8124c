// CallInfoReq request.
#include "protocol/requests/CallInfoReqMsg.h"

#include "settings/Configuration.h"
#include "settings/Utilities.h"

CallInfoReqMsg::CallInfoReqMsg(ksRQ rq, ksPORT port, ksCI_TYPE selector) {
    eCallStatus = NoChange;
    eKsCiType = selector;
    process(rq, port, "CallInfoReq");
}

CallInfoReqMsg::~CallInfoReqMsg() = default;

void CallInfoReqMsg::setXMLRequest() {
    // Only the selectors that can carry the optional items ask for them; each
    // attribute is followed by a blank, so a blank stands before the ">".
    if (eKsCiType == ksCI_ALL || eKsCiType == ksCI_CALL_UUID || eKsCiType == ksCI_3RD_PARTY_DN) {
        std::string attributes;
        if (Utilities::isTrue(cfg.getCallinfoAllReturnsUuid()))
            attributes += "ReportUUID=\"true\" ";
        if (Utilities::isTrue(cfg.getCallinfoAllReturns3rdPartyDN()))
            attributes += "ReportThirdPartyDN=\"true\" ";
        if (!attributes.empty()) {
            attributes += '>';
            setXMLAttributes(attributes);
        }
    }
    setXMLRequestStd();
}
