// OneStepXfer request.
#include "protocol/requests/OneStepXferReqMsg.h"

#include "settings/KeyValuePairList.h"

// Stores the destination DN and the optional user data before process(), because setXMLRequest()
// reads both.
OneStepXferReqMsg::OneStepXferReqMsg(ksRQ rq, ksPORT port, const char* destDN, const char* data)
    : pDestDN(destDN ? destDN : "") {
    // Null leaves pData unset and so omits UDataEx; an empty text still sets it, and the element
    // step runs.
    if (data)
        pData = data;
    eCallStatus = NoChange;
    process(rq, port, "OneStepXfer");
}

OneStepXferReqMsg::~OneStepXferReqMsg() = default;

void OneStepXferReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter().attr("DestDN", pDestDN).close());
    if (pData) {
        // The driver's raw pairs: the writer escapes each key and value.
        KeyValuePairList list;
        list.addElement(pData->c_str(), true);
        setXMLElement("UDataEx", list);
    }
    setXMLRequestStd();
}
