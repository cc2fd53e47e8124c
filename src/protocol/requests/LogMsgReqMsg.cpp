// LogMsg request.
#include "protocol/requests/LogMsgReqMsg.h"

#include "tables/RqIDList.h"

// Builds a Trace message from the given text, with null taken as empty, then stores return code 0
// and marks the request answered without waiting for the server.
LogMsgReqMsg::LogMsgReqMsg(ksRQ rq, ksPORT port, const char* text) : pMData(text ? text : "") {
    process(rq, port, "LogMsg");
    rqIDList.setReturnCode(rq, 0);
    rqIDList.setResponseReceived(rq);
}

LogMsgReqMsg::~LogMsgReqMsg() = default;

void LogMsgReqMsg::setXMLRequest() {
    setXMLAttributes(
        XmlWriter().attr("MsgType", XmlEscaped::alreadyEscaped("Trace")).attr("Msg", pMData).close());
    setXMLRequestStd();
}
