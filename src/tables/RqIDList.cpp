// The request table: id generation, registration, answers and fixed replies for
// unknown ids.
#include "tables/RqIDList.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"

namespace {

// Generated ids run from 2 to this; 0 and 1 are never generated.
constexpr int32_t kMaxGeneratedID = 0xFFFFFE;
// Both ends count: 2 to 0xFFFFFE makes 0xFFFFFE - 1 = 16777213 ids, which is one full cycle of the
// search in getNextRequestID().
constexpr int32_t kGeneratedIDs = kMaxGeneratedID - 1;

// The stored type must equal the first n characters of the fixed name, n being
// the stored name's length.
bool typeIsPrefixOf(const char* stored, const char* fixed) {
    // With the fixed name "CallInfoReq", a stored "CallInfo" (n = 8) matches, while a stored
    // "CallInfoReqX" (n = 12) does not, as it is longer than the fixed name.
    const size_t n = std::strlen(stored);
    return std::strncmp(stored, fixed, n) == 0 && n <= std::strlen(fixed);
}

} // namespace

RqIDList::RqIDList() = default;
RqIDList::~RqIDList() = default;

// Null stands for an unknown id. The pointer is good until the record is removed or replaced, and
// addElement() replaces the record when an id is registered again.
RqID* RqIDList::find(ksRQ ksRq) const {
    return const_cast<RqID*>(mRqIDs.find(ksRq));
}

RqID* RqIDList::getRqID(ksRQ ksRq) {
    return find(ksRq);
}

// An id other than 0 is the caller's own choice and is returned as it is, without a look in the
// table. 0 asks for a generated one. Nothing is entered here; the id is taken once addElement()
// registers it.
ksRQ RqIDList::getNextRequestID(ksRQ ksRq) {
    if (ksRq != 0)
        return ksRq;
    // An id still in the table after a full cycle (a request never collected, a
    // dial-out offer) is skipped: handing it out again would replace a live record.
    for (int32_t tries = 0; tries < kGeneratedIDs; ++tries) {
        // The counter moves before it is used, so the first id after init() is 3, and 2 comes up
        // after a wrap: 0xFFFFFE is followed by 0xFFFFFF, which is over the limit and becomes 2.
        ++iNextAvailableRequestID;
        if (iNextAvailableRequestID > kMaxGeneratedID)
            iNextAvailableRequestID = 2;
        if (!mRqIDs.contains(static_cast<ksRQ>(iNextAvailableRequestID)))
            return static_cast<ksRQ>(iNextAvailableRequestID);
    }
    logr.logfLocked(ksNO_PORT, 0, "RqIDList::getNextRequestID()", severe,
                    "No request id is free, %d requests are outstanding", getSize());
    // 0 is the failure value, so a caller has to test for it before registering the request.
    return 0;
}

// Sets back the id counter and the in-progress count; the records themselves are emptied out by
// clear().
void RqIDList::init() {
    iNextAvailableRequestID = 2;
    iNumRqids = 0;
}

// The id counter runs on, so ids given out before the clearing do not come round again at once.
// The ports' own lists are not touched here.
void RqIDList::clear() {
    mRqIDs.clear();
    iNumRqids = 0;
}

void RqIDList::addElement(ksRQ ksRq, ksPORT port, const char* type, const char* text) {
    // iNumRqids counts requests without an answer. Registering id 5 makes it 1, its answer brings
    // it to 0, and registering 5 again makes it 1. A further registration while 5 is unanswered
    // leaves it at 1.
    bool bCount = true;
    bool bOldAnswered = false;
    ksPORT oldPort = ksNO_PORT;
    ksPORT listPort = ksNO_PORT;
    if (const RqID* old = mRqIDs.find(ksRq)) {
        // The in-progress count counts records, so a record replaced while still
        // in progress is not counted a second time.
        bCount = !old->isInProgress();
        // Whatever is needed from the old record is read now, because the pointer is dead after
        // the erase below.
        bOldAnswered = old->isReceived();
        oldPort = old->getPort();
        // The id stays in the list it sat in: the one it was filed in, or else
        // its former record's port.
        listPort = old->ksListPort != ksNO_PORT ? old->ksListPort : oldPort;
        mRqIDs.erase(ksRq);
    }
    // type and text are read after the old record is gone, so text must not point into the record
    // being replaced.
    RqID& rec = mRqIDs.emplace(ksRq, ksRq, port, type, text);
    // For a new id this is ksNO_PORT until the id is filed in a port's list, as
    // PortList::addElement() does.
    rec.ksListPort = listPort;
    if (bCount)
        ++iNumRqids;
    // The new record has no answer yet, so the marks left by the old answer must go, or the
    // answered index could go on offering this id.
    if (bOldAnswered) {
        markAnswered(rec, false);
        // markAnswered() reaches the new port and the list port. The old record's port can be a
        // third one and is then told separately.
        if (oldPort != port)
            if (Port* p = portList.getPort(oldPort))
                p->setAnswered(ksRq, false);
    }
    if (logr.isAnyLogging(debug))
        logr.logfLocked(port, ksRq, "RqIDList::addElement()", debug, "Added new request id = %08x", ksRq);
}

// A request can belong to one port and sit in the list of another. With port 4 in the record and
// ksListPort 9, both are told; when the two are equal, the port is told once. A port without a
// record is passed over.
void RqIDList::markAnswered(const RqID& rec, bool bAnswered) {
    if (Port* p = portList.getPort(rec.getPort()))
        p->setAnswered(rec.getRequestID(), bAnswered);
    if (rec.ksListPort != rec.getPort() && rec.ksListPort != ksNO_PORT)
        if (Port* p = portList.getPort(rec.ksListPort))
            p->setAnswered(rec.getRequestID(), bAnswered);
}

void RqIDList::removeElement(ksRQ ksRq) {
    const RqID* rec = mRqIDs.find(ksRq);
    if (rec == nullptr)
        return;
    if (logr.isAnyLogging(debug))
        logr.logfLocked(ksNO_PORT, ksRq, "RqIDList::removeElement()", debug, "remove request id = %08x",
                        ksRq);
    // An answered request already left the count in setResponseReceived(), so taking it off here
    // as well would count it out twice.
    if (!rec->isReceived())
        --iNumRqids;
    // Copied out because the record is gone before the ports are told.
    const ksPORT port = rec->getPort();
    const ksPORT listPort = rec->ksListPort;
    // Erased before the lists are touched, so a nested removal of the same id would find no record
    // and return without changing the count again.
    mRqIDs.erase(ksRq);
    // Out of its port's list, and out of the list it was filed in when that is
    // another port's, so no id outlives its record in a list.
    const auto takeOut = [&](ksPORT p) {
        // This rec is the Port and hides the outer rec, whose record no longer exists.
        if (Port* rec = portList.getPort(p))
            rec->removeRqID(ksRq);
    };
    takeOut(port);
    if (listPort != ksNO_PORT && listPort != port)
        takeOut(listPort);
}

void RqIDList::setResponseReceived(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    if (rec == nullptr) {
        logr.logfLocked(ksNO_PORT, ksRq, "RqIDList::setResponseReceived()", debug,
                        "Attempted to set response received flag on unknown request id=%08x", ksRq);
        return;
    }
    // Only the first answer has an effect. A repeated one must neither lower the count again nor
    // set the marks anew, as the port may have dropped them in between.
    if (rec->isInProgress()) {
        --iNumRqids;
        // The flag is set before the ports are told, because the index treats an entry as stale
        // when its request does not say isReceived().
        rec->setResponseReceived();
        markAnswered(*rec, true);
    }
}

void RqIDList::setResponseText(ksRQ ksRq, const char* text) {
    // Id 0 and a null text are dropped without a log line, which also keeps a null out of the %s
    // below.
    if (ksRq == 0 || text == nullptr)
        return;
    if (RqID* rec = find(ksRq))
        rec->setResponseText(text);
    else
        logr.logfLocked(ksNO_PORT, ksRq, "RqIDList::setResponseText()", debug,
                        "Attempted to set response text=%s on unknown request id=%08x", text, ksRq);
}

void RqIDList::setGetListKeys(ksRQ ksRq, const char* keys) {
    if (ksRq == 0 || keys == nullptr)
        return;
    if (RqID* rec = find(ksRq))
        rec->setGetListKeys(keys);
    else
        logr.logfLocked(ksNO_PORT, ksRq, "RqIDList::setGetListKeys()", debug,
                        "Attempted to set GetListKeys=%s on unknown request id=%08x", keys, ksRq);
}

void RqIDList::setKsCiType(ksRQ ksRq, ksCI_TYPE type) {
    if (RqID* rec = find(ksRq))
        rec->setKsCiType(type);
    else
        logr.logfLocked(ksNO_PORT, ksRq, "RqIDList::setKsCiType()", debug,
                        "Attempted to set ksCI_TYPE=%d on unknown request id=%08x", static_cast<int>(type),
                        ksRq);
}

// An unknown id is ignored without a log line, so a late return code for a removed request leaves
// no trace.
void RqIDList::setReturnCode(ksRQ ksRq, ksRET code) {
    if (RqID* rec = find(ksRq))
        rec->setReturnCode(code);
}

void RqIDList::setTreatmentCollectDigits(ksRQ ksRq) {
    if (RqID* rec = find(ksRq))
        rec->setTreatmentCollectDigits();
}

namespace {

// The common part of the four offer setters; the lambda picks the field. fmt has to take the text
// as %s first and the id as %08x second, since it arrives as a variable and the arguments are
// passed in that order.
template <typename Setter>
void setOfferText(RqID* rec, ksRQ ksRq, const char* text, const char* caller, const char* fmt, Setter set) {
    if (ksRq == 0 || text == nullptr)
        return;
    if (rec != nullptr)
        set(*rec, text);
    else
        logr.logfLocked(ksNO_PORT, ksRq, caller, debug, fmt, text, ksRq);
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void RqIDList::setOrigNum(ksRQ ksRq, const char* text) {
    setOfferText(find(ksRq), ksRq, text, "RqIDList::setOrigNum()",
                 "Attempted to set _pOrigNum=%s on unknown request id=%08x",
                 [](RqID& r, const char* t) { r.setOrigNum(t); });
}

void RqIDList::setDestNum(ksRQ ksRq, const char* text) {
    setOfferText(find(ksRq), ksRq, text, "RqIDList::setDestNum()",
                 "Attempted to set _pDestNum=%s on unknown request id=%08x",
                 [](RqID& r, const char* t) { r.setDestNum(t); });
}

void RqIDList::setRefID(ksRQ ksRq, const char* text) {
    setOfferText(find(ksRq), ksRq, text, "RqIDList::setRefID()",
                 "Attempted to set _pRefID=%s on unknown request id=%08x",
                 [](RqID& r, const char* t) { r.setRefID(t); });
}

void RqIDList::setTimeToAnswer(ksRQ ksRq, const char* text) {
    setOfferText(find(ksRq), ksRq, text, "RqIDList::setTimeToAnswer()",
                 "Attempted to set _pTimeToAnswer=%s on unknown request id=%08x",
                 [](RqID& r, const char* t) { r.setTimeToAnswer(t); });
}
#pragma GCC diagnostic pop

void RqIDList::setDialout(ksRQ ksRq) {
    if (ksRq == 0)
        return;
    if (RqID* rec = find(ksRq))
        rec->setDialout();
    else
        logr.logfLocked(ksNO_PORT, ksRq, "RqIDList::setDialout()", debug,
                        "Attempted to set dial out on unknown request id=%08x", ksRq);
}

// The getters from here on answer an unknown id with a fixed value instead of null, so the result
// can be printed or compared directly.
const char* RqIDList::getReqMsgType(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    return rec != nullptr ? rec->getReqMsgType() : "UNKNOWN";
}

bool RqIDList::isActive(ksRQ ksRq) {
    return find(ksRq) != nullptr;
}

bool RqIDList::isInProgress(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    return rec != nullptr && rec->isInProgress();
}

ksPORT RqIDList::getPort(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    return rec != nullptr ? rec->getPort() : ksNO_PORT;
}

const char* RqIDList::getResponseText(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    // The two replies differ on purpose of use: "NULL" means there is no such request,
    // "pResponseText=NULL" means it exists but holds no text.
    if (rec == nullptr)
        return "NULL";
    const char* text = rec->getResponseText();
    return text != nullptr ? text : "pResponseText=NULL";
}

const char* RqIDList::getGetListKeys(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    // Here the case of the letters tells the two apart: "NULL" for an unknown id, "Null" for a
    // record without keys.
    if (rec == nullptr)
        return "NULL";
    const char* keys = rec->getGetListKeys();
    return keys != nullptr ? keys : "Null";
}

ksCI_TYPE RqIDList::getKsCiType(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    return rec != nullptr ? rec->getKsCiType() : ksCI_UNKNOWN;
}

const char* RqIDList::getKsCiTypeString(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    return rec != nullptr ? rec->getKsCiTypeString() : "Not available";
}

// 0 is also the code a new record starts with, so it does not show whether the id exists;
// isActive() does.
ksRET RqIDList::getReturnCode(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    return rec != nullptr ? rec->getReturnCode() : 0;
}

// More than a test: on a match it also sets the record's selector to ksCI_LAST_EVENT_NAME,
// replacing the one set before. A request of another type is left as it is.
bool RqIDList::isGetCallInfoRqID(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    if (rec == nullptr || !typeIsPrefixOf(rec->getReqMsgType(), "CallInfoReq"))
        return false;
    rec->setKsCiType(ksCI_LAST_EVENT_NAME);
    return true;
}

bool RqIDList::isEndCallRqID(ksRQ ksRq) {
    RqID* rec = find(ksRq);
    return rec != nullptr && typeIsPrefixOf(rec->getReqMsgType(), "EndCall");
}

void RqIDList::displayTable(ksRQ ksRq, ksPORT port) {
    // A debug line: built only when it will be written.
    if (!logr.isAnyLogging(debug))
        return;
    std::string text;
    char buf[256];
    RqID* rec = find(ksRq);
    if (rec == nullptr) {
        std::snprintf(buf, sizeof buf, "Request id table \n\tentry=%d \n\tempty", static_cast<int>(ksRq));
        text = buf;
    } else {
        std::snprintf(buf, sizeof buf, "Request ID Table \n\trequest id list entry=%d \n\trequest id=%08x ",
                      static_cast<int>(ksRq), ksRq);
        text = buf;
        text += "\n\trequest msg type =\"";
        text += rec->getReqMsgType();
        text += "\" \n\tin progress status=";
        text += Utilities::getTFString(rec->isInProgress());
        // The keys and the answer of a user-data request are user data.
        const bool udata = Utilities::isUDataAnswerType(rec->getReqMsgType());
        text += " \n\tGetList keys= ";
        // "Null" is the placeholder for missing keys and is shown as it stands; real keys go
        // through uDataShown() with the flag that tells whether they are user data.
        const char* keys = rec->getGetListKeys() != nullptr ? rec->getGetListKeys() : "Null";
        text += strcmp(keys, "Null") == 0 ? std::string(keys) : Utilities::uDataShown(keys, udata);
        text += " \n\tresponse text=\"";
        // The response text follows the same rule as the keys, and its placeholder for a missing
        // text is likewise not passed through uDataShown().
        text += rec->getResponseText() != nullptr ? Utilities::uDataShown(rec->getResponseText(), udata)
                                                  : std::string("pResponseText=NULL");
        text += "\" \n\tcall info type=\"";
        text += rec->getKsCiTypeString();
        std::snprintf(buf, sizeof buf, "\" \n\tport=%d \n\treturn code=%d\n\trequest id table size=%d",
                      static_cast<int>(rec->getPort()), static_cast<int>(rec->getReturnCode()), getSize());
        text += buf;
    }
    // Taken after the text is built, so other log writers do not wait for the formatting.
    std::lock_guard<std::mutex> lock(csLogger);
    logr.log(text.c_str(), port, 0, "RqIDList::displayTable()", debug);
}
