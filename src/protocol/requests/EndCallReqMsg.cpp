// EndCall request.
#include "protocol/requests/EndCallReqMsg.h"

#include <cstring>

#include "protocol/ProtocolLog.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

// Builds the EndCall and completes it locally: after process() the request gets return code 0, the
// answered mark and the text OK, and the port's active calls are counted down. The flag for the
// NoteCallEnd name is set before process(), because setXMLRequest() chooses its extension text by
// it.
EndCallReqMsg::EndCallReqMsg(ksPORT port, ksRQ rq, const char* apiName)
    : bNoteCallEnd(apiName != nullptr && strcmp(apiName, "NoteCallEnd") == 0) {
    process(rq, port, "EndCall");
    // What process() throws still reaches the caller; a throw in here is logged and skips the
    // steps after it.
    try {
        rqIDList.displayTable(rq, port);
        rqIDList.setReturnCode(rq, 0);
        rqIDList.setResponseReceived(rq);
        rqIDList.setResponseText(rq, "OK");
        portList.setActiveCalls(port, PortList::Subtract);
    } catch (...) {
        protoLog(severe, port, "EndCallReqMsg::EndCallReqMsg()",
                 "Exception occurred while processing EndCallReqMsg, port=%d, request id=%08x",
                 static_cast<int>(port), rq);
    }
}

EndCallReqMsg::~EndCallReqMsg() = default;

void EndCallReqMsg::setXMLRequest() {
    // QORMActiveRelease: false when the network ended the call, true when the IVR did.
    XmlWriter w;
    // The extension is a child element, so the attributes are closed before it is added.
    w.attr("EndCause", XmlEscaped::alreadyEscaped("Normal")).close();
    w.raw(bNoteCallEnd ? "<ExtnsEx><Node Name=\"QORMActiveRelease\" Type=\"Str\" Val=\"false\" /></ExtnsEx>"
                       : "<ExtnsEx><Node Name=\"QORMActiveRelease\" Type=\"Str\" Val=\"true\" /></ExtnsEx>");
    setXMLAttributes(w);
    setXMLRequestStd();
}
