// The record of one IVR port's call: reply matching, request list, route sequence.
#include "tables/Port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "settings/Logger.h"
#include "tables/CallidList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

namespace {

// The types a server message answers by its type and the call status it carries;
// kAnyStatus accepts every status. CallError answers any type (checked first).
constexpr int kAnyStatus = -1;
// A row reads: a request of type reqType is answered by a message of type msgType that carries
// this status.
struct MatchRow {
    std::string_view reqType;
    std::string_view msgType;
    int status;
};
// Several requests may share one answer: CallStatus with Dialing stands in the rows of MakeCall,
// InitConf and DialOutInit. The table does not rank them; getReqID settles it by the age of the
// requests on the port.
constexpr MatchRow kMatchTable[] = {
    {"LoginReq", "LoginResp", kAnyStatus},         {"MakeCall", "CallStatus", Dialing},
    {"InitConf", "CallStatus", Dialing},           {"RetrieveCall", "CallStatus", Retrieved},
    {"OneStepConf", "CallStatus", ConfPartyAdd},   {"CompleteConf", "CallStatus", ConfPartyAdd},
    {"OneStepXfer", "CallStatus", XferComplete},   {"CompleteXfer", "CallStatus", XferComplete},
    {"AccessNumGet", "AccessNumResp", kAnyStatus}, {"AccessNumCancel", "AccessNumCResp", kAnyStatus},
    {"CallInfoReq", "CallInfoResp", kAnyStatus},   {"GetRequest", "Cancel", kAnyStatus},
    {"DialOutInit", "CallStatus", Dialing},
};
constexpr size_t kMatchRows = sizeof kMatchTable / sizeof kMatchTable[0];

// The request types that one message type and status answer, taken from the
// table once per reply, so that each request of the port costs one comparison
// per candidate rather than a walk of the whole table.
struct Candidates {
    // Room for the whole table, so the constructor can append without a bounds check even if every
    // row matched. The views point at the table's string literals and stay valid.
    std::string_view reqTypes[kMatchRows];
    size_t count = 0;

    // CallStatus with Dialing collects MakeCall, InitConf and DialOutInit, count 3; CallStatus
    // with Released matches no row and leaves count at 0.
    Candidates(std::string_view msgType, CallStatus status) {
        for (const MatchRow& row : kMatchTable)
            if (row.msgType == msgType && (row.status == kAnyStatus || row.status == status))
                reqTypes[count++] = row.reqType;
    }
    bool contains(std::string_view reqType) const {
        for (size_t i = 0; i < count; ++i)
            if (reqTypes[i] == reqType)
                return true;
        return false;
    }
};

} // namespace

// The status is the index into the names, so their order must follow the values of CallStatus,
// with NoChange last. A negative value gets the default name too.
const char* callStatusQuotedName(int status) {
    static const char* const kNames[] = {
        "\"Unknown\"",      "\"DialingMakeCall\"", "\"BusyMakeCall\"", "\"Ringing\"",   "\"Held\"",
        "\"Busy\"",         "\"Dialing\"",         "\"Established\"",  "\"Retrieved\"", "\"ConfPartyDel\"",
        "\"ConfPartyAdd\"", "\"XferComplete\"",    "\"Released\"",     "\"NoChange\""};
    if (status >= 0 && status <= NoChange)
        return kNames[status];
    return "\"Default\"";
}

Port::Port(ksPORT port, uint32_t callid, CallStatus status)
    : eCallStatus(status), ksVRUPort(port), iCallid(callid) {}

Port::~Port() = default;

// A port without an owning table has no index to keep in step, so the change ends here.
void Port::noteAnsweredChange() {
    if (pOwner != nullptr)
        pOwner->refreshAnswered(*this);
}

// The list may hold an id twice, so the walk goes on after a hit and marks each entry. The table
// is told once, after the loop, and not at all when the marks already had this value.
void Port::setAnswered(ksRQ ksRq, bool bAnswered) {
    bool bChanged = false;
    for (RqEntry& e : ksRqList) {
        if (e.ksRq == ksRq && e.bAnswered != bAnswered) {
            e.bAnswered = bAnswered;
            bChanged = true;
        }
    }
    if (bChanged)
        noteAnsweredChange();
}

// New ids are appended, so the first marked entry is the oldest. The marks are read instead of the
// records, which is why setAnswered must be called on every change of an answer.
ksRQ Port::getOldestMarkedAnswered() const {
    for (const RqEntry& e : ksRqList)
        if (e.bAnswered)
            return e.ksRq;
    return 0;
}

// Returns a copy, so a caller can remove requests while it walks the ids.
std::vector<ksRQ> Port::getRqIDs() const {
    std::vector<ksRQ> ids;
    ids.reserve(ksRqList.size());
    for (const RqEntry& e : ksRqList)
        ids.push_back(e.ksRq);
    return ids;
}

// Host and port must both match, and the host is compared byte by byte: another spelling or letter
// case of the same host counts as a different server.
void Port::setRqidsExpiredIfUsingSocket(const char* host, ksPORT serverPort) {
    if (host == nullptr || ksZRPort != serverPort || std::strcmp(pZRHost.c_str(), host) != 0)
        return;
    // The walk runs over a copy because removals can shorten the list. An id in the copy may have
    // lost its entry by the time it is reached, so its state is tested just before the removal.
    for (ksRQ rq : getRqIDs())
        if (rqIDList.isActive(rq) && rqIDList.isInProgress(rq)) {
            logr.logfLocked(ksVRUPort, 0, nullptr, flow, "Port %d rqid %08x removed",
                            static_cast<int>(ksVRUPort), rq);
            rqIDList.removeElement(rq);
        }
    // The route request is held in its own field apart from the list, so the loop above does not
    // cover it.
    const ksRQ route = ksRqRoute;
    if (route != 0 && rqIDList.isActive(route) && rqIDList.isInProgress(route)) {
        logr.logfLocked(ksVRUPort, 0, nullptr, flow, "Port %d route rqid %08x removed",
                        static_cast<int>(ksVRUPort), route);
        rqIDList.removeElement(route);
    }
}

// Finds the request in one of two ways: a requested id is only checked for being in progress,
// otherwise the port's list is searched oldest first for a type the message answers.
ksRQ Port::getReqID(const char* msgType, CallStatus status, ksRQ requested) {
    // These statuses report progress and complete no request. They return before anything else is
    // looked at, so even a requested id gives 0, and no debug line is written.
    if (status == BusyMakeCall || status == Ringing || status == Held || status == Busy ||
        status == ConfPartyDel)
        return 0;
    // The string view below and the log line both need a real string.
    if (msgType == nullptr)
        msgType = "";
    ksRQ result = 0;
    // The message type, the status and this port's list are not consulted for a requested id.
    if (requested != 0) {
        if (rqIDList.isInProgress(requested))
            result = requested;
    } else {
        const std::string_view type(msgType);
        const bool bCallError = type == "CallError";
        const Candidates rows(type, status);
        // Without a candidate row only a CallError can take a request.
        if (bCallError || rows.count != 0) {
            // The first hit wins: with InitConf added before MakeCall and both in progress, a
            // CallStatus with Dialing goes to the InitConf. Ids without a record, or no longer in
            // progress, are passed over.
            for (const RqEntry& e : ksRqList) {
                const ksRQ rq = e.ksRq;
                RqID* rec = rqIDList.getRqID(rq);
                if (rec == nullptr || !rec->isInProgress())
                    continue;
                if (bCallError) {
                    // A dial-out request may be filed under another port than the one whose list
                    // holds it. The status is reset on the record's port, or on this one when that
                    // port has no entry.
                    if (std::strcmp(rec->getReqMsgType(), "DialOutInit") == 0) {
                        Port* owner = portList.getPort(rec->getPort());
                        (owner != nullptr ? owner : this)->setCallStatus(Unknown);
                    }
                    result = rq;
                    break;
                }
                if (rows.contains(rec->getReqMsgType())) {
                    result = rq;
                    break;
                }
            }
        }
    }
    if (result == 0)
        logr.logfLocked(ksVRUPort, 0xFFFFFFFFu, "Port::getReqID()", debug,
                        "Could not find a request id for this response message = %s.", msgType);
    return result;
}

// The comparison covers only the length of failedReq, so "OneStep" finds OneStepConf and
// OneStepXfer alike. Null or empty text matches each type and gives the oldest request in
// progress.
ksRQ Port::getInProgressRqID(const char* failedReq) {
    if (failedReq == nullptr)
        failedReq = "";
    const size_t n = std::strlen(failedReq);
    for (const RqEntry& e : ksRqList) {
        const ksRQ rq = e.ksRq;
        RqID* rec = rqIDList.getRqID(rq);
        logr.logfLocked(ksVRUPort, rq, "Port::getInProgressRqID()", trace,
                        "Looking for an in-progress %s request, visiting request id=%08x of type %s",
                        failedReq, rq, rec != nullptr ? rec->getReqMsgType() : "UNKNOWN");
        if (rec != nullptr && std::strncmp(rec->getReqMsgType(), failedReq, n) == 0 && rec->isInProgress())
            return rq;
    }
    return 0;
}

ksRQ Port::getOldestInProgressRqID() {
    for (const RqEntry& e : ksRqList) {
        if (rqIDList.isInProgress(e.ksRq))
            return e.ksRq;
    }
    return 0;
}

// Not in progress means received here: a record in neither state is skipped, as is an id without a
// record.
ksRQ Port::getOldestNotInProgressRqID() {
    for (const RqEntry& e : ksRqList) {
        RqID* rec = rqIDList.getRqID(e.ksRq);
        if (rec != nullptr && rec->isReceived())
            return e.ksRq;
    }
    return 0;
}

ksRQ Port::getLatestRqID() const {
    return ksRqList.empty() ? 0xFFFFFFFFu : ksRqList.back().ksRq;
}

void Port::setRequestID(ksRQ ksRq) {
    if (logr.isAnyLogging(debug))
        logr.logfLocked(ksVRUPort, ksRq, "Port::setRequestID()", debug,
                        "Added request id=%08x to port=%d list", ksRq, static_cast<int>(ksVRUPort));
    RqID* rec = rqIDList.getRqID(ksRq);
    // The mark starts from the record, since setAnswered reports only later changes. The new id is
    // the youngest, so it matters to the index only when no answered id is indexed yet.
    const bool bAnswered = rec != nullptr && rec->isReceived();
    ksRqList.push_back({ksRq, bAnswered});
    if (rec != nullptr)
        rec->ksListPort = ksVRUPort;
    // An id that is answered already may become the port's oldest answered one.
    if (bAnswered && ksRqIndexedAnswered == 0)
        noteAnsweredChange();
}

void Port::removeRqID(ksRQ ksRq) {
    auto it =
        std::find_if(ksRqList.begin(), ksRqList.end(), [&](const RqEntry& e) { return e.ksRq == ksRq; });
    if (it == ksRqList.end())
        return;
    ksRqList.erase(it);
    // An idle port keeps no storage for requests it no longer has.
    if (ksRqList.empty())
        std::vector<RqEntry>().swap(ksRqList);
    // Removing any other id cannot change which answered request is the oldest. The erase comes
    // first, so the table finds the list already without the id.
    if (ksRq == ksRqIndexedAnswered)
        noteAnsweredChange();
}

void Port::removeRqIDs(bool bRemoveAll) {
    // Each id present at the start is visited once, oldest first; the removals
    // change the list under the walk.
    const std::vector<ksRQ> snapshot = getRqIDs();
    const auto occurrences = [this](ksRQ rq) {
        return std::count_if(ksRqList.begin(), ksRqList.end(),
                             [rq](const RqEntry& e) { return e.ksRq == rq; });
    };
    for (ksRQ rq : snapshot) {
        if (!bRemoveAll && rqIDList.isGetCallInfoRqID(rq))
            continue;
        // Counting shows whether the request table took an entry out. An id listed twice going
        // from 2 to 1 needs nothing more, as its second copy in the snapshot has its own turn; 1
        // staying 1 is removed here.
        const auto before = occurrences(rq);
        rqIDList.removeElement(rq);
        // An id with no record of its own (or one filed under another port) is
        // not taken out by the request table; take it out here so it cannot linger.
        if (occurrences(rq) == before)
            removeRqID(rq);
    }
}

void Port::removeRouteRequestIDs() {
    static const char* const kCaller = "Port::removeRouteRequestIDs()";
    // The state is detached first, so the port has no route arrays while the removals run; it is
    // freed on return.
    const std::unique_ptr<RouteState> state = std::move(pRoute);
    const std::vector<ksRQ> noIds;
    const std::vector<ksRQ>& ids = state ? state->pKsrqRouteArray : noIds;
    logr.logfLocked(ksVRUPort, 0, kCaller, debug, "Number of treatments received, iNumRqID=%d",
                    static_cast<int>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
        rqIDList.removeElement(ids[i]);
        logr.logfLocked(ksVRUPort, 0, kCaller, debug, "Removed route request id = %08x from entry %d", ids[i],
                        static_cast<int>(i));
    }
    if (ksRqRoute != 0) {
        const ksRQ rq = ksRqRoute;
        logr.logfLocked(ksVRUPort, 0, kCaller, debug, "Removing route request id, ksRq=%08x", rq);
        rqIDList.removeElement(rq);
    }
    if (state) {
        // Places before the head were handed out and are empty. The logged number counts from the
        // start of the sequence: with 3 handed out, the queue drained and 2 more queued, the lines
        // show 3 and 4.
        for (size_t i = state->iTreatmentHead; i < state->szTreatmentArray.size(); ++i)
            logr.logfLocked(ksVRUPort, 0, kCaller, debug, "About to free szTreatmentArray[%d] = %s",
                            iNumTreatmentToReturn + static_cast<int>(i - state->iTreatmentHead),
                            state->szTreatmentArray[i].c_str());
    }
    // Reset last, because the log lines above still need the number handed out. A zero ksRqRoute
    // marks the sequence as closed.
    iNumTreatments = 0;
    iNumTreatmentToReturn = 0;
    ksRqRoute = 0;
}

// Only the treatment last taken is held, so this may be called at most once after each
// getNextTreatment.
void Port::returnTreatment(ksRQ ksRq) {
    if (!pRoute || iNumTreatmentToReturn == 0)
        return;
    RouteState& r = *pRoute;
    // The place before the head is the one the treatment left, so it is reused. The head is 0 when
    // taking the last one emptied the array; then the text goes in front of whatever was queued
    // since.
    if (r.iTreatmentHead > 0) {
        --r.iTreatmentHead;
        r.szTreatmentArray[r.iTreatmentHead] = std::move(r.pTreatmenttoReturn);
    } else {
        r.szTreatmentArray.insert(r.szTreatmentArray.begin(), std::move(r.pTreatmenttoReturn));
    }
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    r.pTreatmenttoReturn.clear();
    --iNumTreatmentToReturn;
    auto& ids = r.pKsrqRouteArray;
    for (auto it = ids.begin(); it != ids.end(); ++it)
        if (*it == ksRq) {
            // The erase invalidates the iterator, so the loop must end here.
            ids.erase(it);
            break;
        }
}

void Port::removeCallids() {
    callidList.removeElement(iCallid);
}

void Port::setCallStatus(CallStatus status) {
    if (status == NoChange)
        return;
    eCallStatus = status;
    logr.logfLocked(ksVRUPort, 0, "Port::setCallStatus()", debug, "changing call status to %s",
                    callStatusQuotedName(status));
    // The connection id becomes a single space, not an empty text. setConnID ignores empty texts
    // and so cannot be used to unset it.
    if (status == Released)
        pConnID = " ";
}

bool Port::setNextTreatment(const char* treatment) {
    if (treatment == nullptr)
        return false;
    // The count includes treatments already handed out, so draining the queue makes no room; only
    // closing the sequence does.
    if (iNumTreatments >= kMaxTreatments) {
        logr.logfLocked(ksVRUPort, 0, "Port::setNextTreatment()", severe,
                        "Treatment refused, the route sequence on port %d already received %d treatments: %s",
                        static_cast<int>(ksVRUPort), iNumTreatments, treatment);
        return false;
    }
    route().szTreatmentArray.emplace_back(treatment);
    ++iNumTreatments;
    return true;
}

const char* Port::getNextTreatment() {
    if (!pRoute || iNumTreatmentToReturn == iNumTreatments ||
        pRoute->iTreatmentHead >= pRoute->szTreatmentArray.size())
        return nullptr;
    RouteState& r = *pRoute;
    // The text moves out of the array so that the returned pointer survives a later
    // setNextTreatment, which may reallocate the array.
    r.pTreatmenttoReturn = std::move(r.szTreatmentArray[r.iTreatmentHead]);
    logr.logfLocked(ksVRUPort, 0, "Port::getNextTreatment()", debug,
                    "About to free szTreatmentArray[%d] = %s", iNumTreatmentToReturn,
                    r.pTreatmenttoReturn.c_str());
    r.szTreatmentArray[r.iTreatmentHead].clear();
    r.szTreatmentArray[r.iTreatmentHead].shrink_to_fit();
    ++r.iTreatmentHead;
    ++iNumTreatmentToReturn;
    // A drained array starts again at place 0, while iNumTreatmentToReturn keeps counting through
    // the sequence.
    if (r.iTreatmentHead == r.szTreatmentArray.size()) {
        r.szTreatmentArray.clear();
        r.iTreatmentHead = 0;
    }
    return r.pTreatmenttoReturn.c_str();
}

void Port::setLastEvent(const char* event) {
    if (event == nullptr)
        return;
    // Reads at most kMaxLastEvent characters, so a longer name is cut to its first 99.
    szLastEvent.assign(event, strnlen(event, kMaxLastEvent));
}

void Port::setConnID(const char* connId) {
    if (connId != nullptr && *connId != '\0')
        pConnID = connId;
}

void Port::setCallid(const char* callid) {
    if (callid != nullptr && *callid != '\0')
        pCallid = callid;
}

void Port::setZRHost(const char* host) {
    if (host != nullptr && *host != '\0')
        pZRHost = host;
}

const char* Port::getReqIDString() {
    if (!pReqIDString)
        pReqIDString = std::make_unique<std::string>();
    pReqIDString->clear();
    // Eight digits, the colon and the terminator take 10 of the 16 bytes. Ids 1 and 0x2a give
    // "00000001:0000002a:".
    char buf[16];
    for (const RqEntry& e : ksRqList) {
        std::snprintf(buf, sizeof buf, "%08x:", e.ksRq);
        *pReqIDString += buf;
    }
    return pReqIDString->c_str();
}
