// DialOut handler.
#include "protocol/responses/DialOutRespMsg.h"

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"
#include "tables/OutBoundList.h"
#include "tables/RqIDList.h"

// Turns an outbound-call offer into a request entry on port 0 and queues its id. The connection's
// host and port must be set before process(), which copies them into the entry. An offer that
// lacks a required attribute is dropped before anything is stored.
DialOutRespMsg::DialOutRespMsg() = default;

DialOutRespMsg::~DialOutRespMsg() = default;

void DialOutRespMsg::setSocketHost(const char* host) {
    if (host && *host)
        pSocketName = host;
}

void DialOutRespMsg::process(const char* socketName, const char* text) {
    static const char* const kRequired[] = {"OrigNum", "DestNum", "TimeToAnswer", "RefID"};
    bool complete = true;
    // Runs through all four names without stopping, so one bad offer logs each attribute it lacks.
    for (const char* attribute : kRequired) {
        if (!attributeList.getAttributeValue(attribute)) {
            protoLogMissingAttribute(attribute, "DialOut", ksPort, true);
            complete = false;
        }
    }
    if (!complete)
        return;

    const ksRQ offer = rqIDList.getNextRequestID(0);
    // The entry is created before its id is queued; if the queue refuses the id, the entry is
    // taken out again.
    rqIDList.addElement(offer, 0, "GetDialOutData", "OK");
    if (!outBoundList.addElement(offer)) {
        // The queue is full and drops the offer: so does the request table.
        rqIDList.removeElement(offer);
        return;
    }
    if (RqID* entry = rqIDList.getRqID(offer)) {
        entry->setSocketHost(pSocketName.c_str());
        entry->setSocketPort(sSocketPort);
    }
    struct Field {
        const char* attribute;
        void (RqIDList::*set)(ksRQ, const char*);
    };
    static const Field kFields[] = {{"OrigNum", &RqIDList::setOrigNum},
                                    {"RefID", &RqIDList::setRefID},
                                    {"DestNum", &RqIDList::setDestNum},
                                    {"TimeToAnswer", &RqIDList::setTimeToAnswer}};
    // Each row pairs an attribute with the table setter that stores it. The values cannot be null
    // here because kRequired names the same four attributes; a new row needs its name there too.
    for (const Field& field : kFields) {
        const char* value = attributeList.getAttributeValue(field.attribute);
        protoLog(debug, ksPort, "DialOutRespMsg::process()", "%s = \"%s\" while processing DialOut Resp Msg",
                 field.attribute, value);
        (rqIDList.*field.set)(offer, value);
    }
    setSocketInfo(socketName, text);
    setTables();
}
