// CallStatus handler.
#include "protocol/responses/CallStatusRespMsg.h"

#include <cstring>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"
#include "tables/PortList.h"

namespace {
// Translates the Event attribute of a CallStatus message into a call status and the port's
// last-event name. process() turns away a message without Event; processEventData() looks the name
// up in kEvents, updates the port record and leaves the new status in eCallStatus. setTables()
// runs after that, so the status and return code are settled by then.
struct EventRow {
    const char* event;
    CallStatus status;
    const char* lastEvent;
    // The event ends a consultation on the call.
    bool clearsConsultation;
};

// Busy and Dialing depend on whether the port was placing a call itself
// (DialingMakeCall); the table gives their other case.
const EventRow kEvents[] = {
    {"Busy", Busy, "EventBusy", false},
    {"ConfPartyAdd", ConfPartyAdd, "EventConfPartyAdd", true},
    {"ConfPartyDel", ConfPartyDel, "EventConfPartyDel", false},
    {"Dialing", Dialing, "EventDialing", false},
    {"Established", Established, "EventEstablished", false},
    {"Held", Held, "EventHeld", false},
    {"Released", Released, "EventReleased", false},
    {"Retrieved", Retrieved, "EventRetrieved", true},
    {"Ringing", Ringing, "EventRinging", false},
    {"XferComplete", XferComplete, "EventXferComplete", true},
};
} // namespace

CallStatusRespMsg::CallStatusRespMsg() {
    eCallStatus = NoChange;
}

CallStatusRespMsg::~CallStatusRespMsg() = default;

void CallStatusRespMsg::process(const char* socketName, const char* text) {
    ksReturnCode = 0;
    if (!attributeList.getAttributeValue("Event")) {
        ksReturnCode = -1000;
        protoLogMissingAttribute("Event", pResponseMsgType.c_str(), ksPort, true);
        setResponseText("INVALID DATA");
        return;
    }
    // The result is not tested here: an inactive port (-1) or unknown event (-1000) leaves its
    // code in ksReturnCode and still goes on to setTables().
    processEventData();
    setSocketInfo(socketName, text);
    setTables();
}

ksRET CallStatusRespMsg::processEventData() {
    const char* event = attributeList.getAttributeValue("Event");
    if (!event)
        event = "";
    setResponseText(event);
    Port* record = portList.getPort(ksPort);
    if (!record) {
        protoLog(debug, ksPort, "CallStatusRespMsg::processEventData()",
                 "port = %d is inactive, cannot update call status", static_cast<int>(ksPort));
        ksReturnCode = -1;
        return ksReturnCode;
    }
    // Read before any update, because the Busy and Dialing cases depend on what the port was doing
    // when the event came.
    const CallStatus current = record->getCallStatus();
    for (const EventRow& row : kEvents) {
        // The match is exact and case-sensitive, so "busy" is treated as unknown.
        if (strcmp(event, row.event) != 0)
            continue;
        // On a port in DialingMakeCall, Busy becomes BusyMakeCall and Dialing becomes NoChange.
        // The last event is recorded from the row either way.
        eCallStatus = row.status;
        if (row.status == Busy && current == DialingMakeCall)
            eCallStatus = BusyMakeCall;
        else if (row.status == Dialing && current == DialingMakeCall)
            eCallStatus = NoChange;
        record->setLastEvent(row.lastEvent);
        if (row.clearsConsultation)
            record->setCCIReceived(false);
        return ksReturnCode;
    }
    // An unknown event leaves the call status alone but still replaces the port's last event.
    eCallStatus = NoChange;
    record->setLastEvent("Unknown");
    ksReturnCode = -1000;
    if (protoLogToVantrel())
        protoLogEvent(trace, 20010, "Event", event, pResponseMsgType.c_str());
    else
        protoLog(trace, ksPort, "CallStatusRespMsg::processEventData()",
                 "%s attribute data value = %s in %s response message from Zerrin is unknown", "Event", event,
                 pResponseMsgType.c_str());
    return ksReturnCode;
}
