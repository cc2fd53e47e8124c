// UDataSet request.
#include "protocol/requests/UDataSetReqMsg.h"

#include <cstdint>

#include "settings/KeyValuePairList.h"

// Builds a UDataSet request: the constructor keeps the list text, null as empty, and
// setXMLRequest() parses it into pairs for the UDataEx element.
UDataSetReqMsg::UDataSetReqMsg(ksRQ rq, ksPORT port, const char* wireList)
    : pUData(wireList ? wireList : "") {
    eCallStatus = NoChange;
    process(rq, port, "UDataSet");
}

UDataSetReqMsg::~UDataSetReqMsg() = default;

void UDataSetReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter()
                         .attr("Action", XmlEscaped::alreadyEscaped("Replace"))
                         .close()
                         .child("RequestId", static_cast<int64_t>(static_cast<int32_t>(ksRq))));
    KeyValuePairList list;
    list.addElement(pUData.c_str(), true);
    // Marked as already escaped, so an &amp; in a value is not escaped again.
    setXMLElement("UDataEx", XmlEscapedList::alreadyEscaped(list));
    setXMLRequestStd();
}
