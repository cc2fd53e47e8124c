// CallInfoResp handler.
#include "protocol/responses/CallInfoRespMsg.h"

#include <cstring>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

// Reads call information from the message into optional members and answers the waiting request
// with the item it asked for. The kItems table ties each attribute to its member, selector and
// list key, and process(), buildAnswer() and clean() loop over it. process() first stores the
// items, then passes the connection id and last event to the port, then finds the selector of the
// request to be answered. The answer text and return code must be ready before setTables() is
// called.
struct CallInfoRespMsg::Item {
    const char* attribute;
    // A pointer to member lets one static table serve every message object; it is applied as
    // this->*item.member.
    std::optional<std::string> CallInfoRespMsg::*member;
    ksCI_TYPE selector;
    // Key of the item in the ksCI_ALL list.
    const char* key;
    // Word of the missing-item line.
    const char* missingWord;
};

// In the order the items are read and listed; the last two are listed only when
// their settings ask for them.
const CallInfoRespMsg::Item CallInfoRespMsg::kItems[] = {
    {"ANI", &CallInfoRespMsg::pANI, ksCI_ANI, "ANI", "ANI"},
    {"DNIS", &CallInfoRespMsg::pDnis, ksCI_DNIS, "DNIS", "Dnis"},
    {"CalledNum", &CallInfoRespMsg::pCalledNum, ksCI_DN, "CalledNum", "CalledNum"},
    {"ConnId", &CallInfoRespMsg::pConnID, ksCI_CONN_ID, "ConnId", "ConnID"},
    {"TSCallId", &CallInfoRespMsg::pTSCallId, ksCI_CALL_ID, "TSCallId", "TSCallId"},
    {"PortDN", &CallInfoRespMsg::pPortDN, ksCI_THIS_DN, "PortDN", "PortDN"},
    {"PortTrunk", &CallInfoRespMsg::pPortTrunk, ksCI_THIS_TRUNK, "PortTrunk", "PortTrunk"},
    {"PortQueue", &CallInfoRespMsg::pPortQueue, ksCI_THIS_QUEUE, "PortQueue", "PortQueue"},
    {"OtherDN", &CallInfoRespMsg::pOtherDN, ksCI_OTHER_DN, "OtherDN", "OtherDN"},
    {"OtherTrunk", &CallInfoRespMsg::pOtherTrunk, ksCI_OTHER_TRUNK, "OtherTrunk", "OtherTrunk"},
    {"OtherQueue", &CallInfoRespMsg::pOtherQueue, ksCI_OTHER_QUEUE, "OtherQueue", "OtherQueue"},
    {"LastEvent", &CallInfoRespMsg::pLastEvent, ksCI_LAST_EVENT_NAME, "LastEvent", "LastEvent"},
    {"FirstHomeLocation", &CallInfoRespMsg::pFirstHomeLoc, ksCI_FIRST_HOME_LOC, "FirstHomeLocation",
     "pFirstHomeLoc"},
    {"UUID", &CallInfoRespMsg::pCallUUID, ksCI_CALL_UUID, "UUID", "CallUUID"},
    {"ThirdPartyDN", &CallInfoRespMsg::p3rdPartyDN, ksCI_3RD_PARTY_DN, "ThirdPartyDN", "3rdPartyDN"},
};

namespace {
// These are positions and counts in kItems and must change together with it. Rows 0 to 12 are the
// 13 that are listed without a setting, so the next row, UUID, has index 13 and ThirdPartyDN has
// 14.
constexpr int kItemCount = 15;
constexpr int kAlwaysListed = 13;
constexpr int kUUID = 13;
constexpr int kThirdPartyDN = 14;
constexpr int kLastEvent = 11;
} // namespace

CallInfoRespMsg::CallInfoRespMsg() {
    eCallStatus = NoChange;
}

CallInfoRespMsg::~CallInfoRespMsg() {
    clean();
}

// An item sent empty stays unset, so get() reports it just like one that was not sent.
void CallInfoRespMsg::set(std::optional<std::string>& member, const char* value) {
    if (value && *value)
        member = value;
}

// The pointer for a present value belongs to the member's string, so it is good only until that
// member changes, clean() runs or the object is destroyed. The placeholders are literals and have
// no such limit.
const char* CallInfoRespMsg::get(const Item& item) {
    const std::optional<std::string>& value = this->*item.member;
    if (value)
        return value->c_str();
    protoLog(debug, ksPort, "CallInfoRespMsg::get()", "%s information was requested but is missing",
             item.missingWord);
    return Utilities::isTrue(cfg.getCompat65()) ? "Not Available" : "NULL";
}

// This getter and those below pick their row by position, so moving or inserting a row in kItems
// would make them return another item.
const char* CallInfoRespMsg::getANI() {
    return get(kItems[0]);
}
const char* CallInfoRespMsg::getDnis() {
    return get(kItems[1]);
}
const char* CallInfoRespMsg::getCalledNum() {
    return get(kItems[2]);
}
const char* CallInfoRespMsg::getConnID() {
    return get(kItems[3]);
}
const char* CallInfoRespMsg::getTSCallId() {
    return get(kItems[4]);
}
const char* CallInfoRespMsg::getPortDN() {
    return get(kItems[5]);
}
const char* CallInfoRespMsg::getPortTrunk() {
    return get(kItems[6]);
}
const char* CallInfoRespMsg::getPortQueue() {
    return get(kItems[7]);
}
const char* CallInfoRespMsg::getOtherDN() {
    return get(kItems[8]);
}
const char* CallInfoRespMsg::getOtherTrunk() {
    return get(kItems[9]);
}
const char* CallInfoRespMsg::getOtherQueue() {
    return get(kItems[10]);
}
const char* CallInfoRespMsg::getLastEvent() {
    return get(kItems[11]);
}
const char* CallInfoRespMsg::getFirstHomeLoc() {
    return get(kItems[12]);
}
const char* CallInfoRespMsg::getCallUUID() {
    return get(kItems[13]);
}
const char* CallInfoRespMsg::get3rdPartyDN() {
    return get(kItems[14]);
}

// Works through the table, so a new member without a row in kItems would not be reset.
void CallInfoRespMsg::clean() {
    for (const Item& item : kItems)
        (this->*item.member).reset();
}

// For ksCI_ALL, ANI "100" and no DNIS, with compat65 off, the text begins "|ANI=100|DNIS=NULL".
// The bar comes before each item, so the list also starts with one.
std::string CallInfoRespMsg::buildAnswer(ksCI_TYPE selector) {
    std::string answer;
    if (selector == ksCI_ALL) {
        auto list = [&](const Item& item) {
            answer += '|';
            answer += item.key;
            answer += '=';
            answer += get(item);
        };
        for (int i = 0; i < kAlwaysListed; ++i)
            list(kItems[i]);
        // The two optional items depend on separate settings, so either can follow the fixed ones
        // without the other.
        if (Utilities::isTrue(cfg.getCallinfoAllReturnsUuid()))
            list(kItems[kUUID]);
        if (Utilities::isTrue(cfg.getCallinfoAllReturns3rdPartyDN()))
            list(kItems[kThirdPartyDN]);
        return answer;
    }
    // A known item that the server did not send returns its placeholder and leaves the return code
    // alone; only a selector without a row reaches the -1000 below.
    for (const Item& item : kItems)
        if (item.selector == selector)
            return get(item);
    ksReturnCode = -1000;
    return "Not Available";
}

void CallInfoRespMsg::process(const char* socketName, const char* text) {
    try {
        // An inactive port ends the handling before anything is stored, and setTables() is not
        // called.
        if (!portList.isActive(ksPort)) {
            protoLog(flow, ksPort, "CallInfoRespMsg::process()",
                     "Port %d is not active, cannot process this CallInfo Response Message",
                     static_cast<int>(ksPort));
            return;
        }
        ksReturnCode = 0;
        for (const Item& item : kItems)
            set(this->*item.member, attributeList.getAttributeValue(item.attribute));
        // Connection id and last event reach the port whether or not a request is answered.
        if (pConnID)
            portList.setConnID(ksPort, pConnID->c_str());
        if (attributeList.getAttributeValue(kItems[kLastEvent].attribute))
            if (Port* record = portList.getPort(ksPort))
                record->setLastEvent(getLastEvent());
        // The request setTables will answer decides the selector: the one the
        // message names, else the port's oldest call-information request.
        ksCI_TYPE selector = ksCI_UNKNOWN;
        if (Port* record = portList.getPort(ksPort)) {
            const ksRQ rq = record->getReqID("CallInfoResp", NoChange, reqID);
            if (rq != 0)
                selector = rqIDList.getKsCiType(rq);
        }
        // If no request was found, the selector is still ksCI_UNKNOWN and the answer is "Not
        // Available". buildAnswer() may set ksReturnCode to -1000, so it has to run before
        // setTables().
        setResponseText(buildAnswer(selector));
        setSocketInfo(socketName, text);
        setTables();
    } catch (...) {
        // Port updates made before the exception stay in place; the debug listing is skipped.
        protoLog(severe, ksPort, "CallInfoRespMsg::process()",
                 "Caught Exception while processing %s response message.", "CallInfoResp");
        return;
    }
    displayAdditionalVariables();
}

void CallInfoRespMsg::displayAdditionalVariables() {
    // Checked first, since building the listing calls get(), which logs a line for each missing
    // item.
    if (!protoLogEnabled(debug))
        return;
    try {
        std::string line = "Additional Class variables: ";
        // Lists all 15 items, whatever the two settings say.
        for (int i = 0; i < kItemCount; ++i) {
            line += "\n\t";
            line += kItems[i].key;
            line += " = ";
            line += get(kItems[i]);
        }
        protoLog(debug, ksPort, "CallInfoRespMsg::displayAdditionalVariables()", "%s", line.c_str());
    } catch (...) {
        protoLog(severe, ksPort, "CallInfoRespMsg::displayAdditionalVariables()",
                 "Caught Exception while processing %s response message additional variables.",
                 "CallInfoResp");
    }
}
