// The port table, its active-call count and the answered-request index.
#include "tables/PortList.h"

#include <cstdio>
#include <exception>
#include <iterator>
#include <string>

#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "tables/RqIDList.h"
#include "tables/TablesSeams.h"

namespace {

// Ports and ids are unsigned while the log formats use %d, so a value above 0x7FFFFFFF shows up in
// the log as a negative number.
int asInt(uint32_t v) {
    return static_cast<int>(v);
}

} // namespace

PortList::PortList() = default;

PortList::~PortList() {
    // The back pointer set in addElement() is cleared before the members are torn down, so no
    // record is left pointing at a table whose map and index are going away.
    mPorts.forEach([](uint32_t, Port& p) { p.pOwner = nullptr; });
}

// The lookup is const but hands out a record that can be changed. Null means the port has no
// record. The pointer must not be used after removeElement(), destroy() or init() has taken the
// record away.
Port* PortList::getPort(ksPORT port) const {
    return const_cast<Port*>(mPorts.find(port));
}

bool PortList::isActive(ksPORT port) const {
    return mPorts.contains(port);
}

void PortList::addElement(ksPORT port, uint32_t callid, ksRQ rq, CallStatus status, const char* pXMLCallid) {
    static const char* const kCaller = "PortList::addElement()";
    // The earlier record goes before anything about the new call is checked. When the new call
    // then fails, the port is left without a record; the old one does not come back.
    if (isActive(port))
        removeElement(port);

    // Host and port start out empty and 0 so that the checks below can tell a socket that came
    // back without one of them.
    std::string host;
    SOCKET_PORT tcpPort = 0;
    const bool bSocket = tablesConnections().getSocketForNewCall(port, host, tcpPort);
    logr.logfLocked(
        port, rq, kCaller, debug,
        "About to create new port, port %d, callid %d, requestid %d, callstatus %d, xmlcallid %s, "
        "sockethost %s socketport %d",
        asInt(port), asInt(callid), asInt(rq), static_cast<int>(status),
        pXMLCallid != nullptr ? pXMLCallid : "(null)", host.c_str(), static_cast<int>(tcpPort));

    // The diagnosis doubles as the failure flag: while it is null, creation goes on. The first
    // matching test wins, so a null pXMLCallid gives -1 even when there is no socket either. The
    // three socket cases give -5, and an exception during creation keeps the -1.
    const char* diagnosis = nullptr;
    ksRET code = -1;
    if (pXMLCallid == nullptr) {
        diagnosis = "_pXMLCallid is null";
    } else if (!bSocket) {
        diagnosis = "There was no socket available to create this port";
        code = -5;
    } else if (host.empty()) {
        diagnosis = "There was no host in the socket which is available to create this port";
        code = -5;
    } else if (tcpPort == 0) {
        diagnosis = "There was no port in the socket which is available to create this port";
        code = -5;
    }
    Port* rec = nullptr;
    if (diagnosis == nullptr) {
        try {
            // The first argument is the key of the map, the rest go to the constructor of Port. An
            // exception is turned into a diagnosis, so it takes the same path as the other
            // failures and does not reach the caller.
            rec = &mPorts.emplace(port, port, callid, status);
        } catch (...) {
            diagnosis = "The port object was null";
        }
    }
    if (diagnosis != nullptr) {
        logr.logfLocked(
            port, rq, kCaller, severe,
            "Caught Exception while creating new port, port=%d, callid=%d, request id=%08x, callstatus=%d",
            asInt(port), asInt(callid), rq, static_cast<int>(status));
        logr.logfLocked(port, rq, kCaller, severe, "%s", diagnosis);
        lastError.setLastError(code, port);
        return;
    }

    // The request may have been registered, and even answered, before this port had a record. An
    // answer arriving then found no port to mark, so its state is copied into the new list entry
    // here. Noting the port in ksListPort lets the request table find this list later, when the
    // request is answered or removed.
    RqID* req = rqIDList.getRqID(rq);
    rec->ksRqList.push_back({rq, req != nullptr && req->isReceived()});
    if (req != nullptr)
        req->ksListPort = port;
    rec->setCallid(pXMLCallid);
    rec->pZRHost.assign(host.c_str(), host.size());
    rec->ksZRPort = tcpPort;
    rec->pOwner = this;
    logr.logfLocked(port, rq, kCaller, debug, "New port call status %s", rec->getCallStatusString());
    // The list entry was pushed directly, so the index has not heard of it yet. If the request was
    // already answered, this is the step that makes getOldestRqIDWithResponseData() see it.
    refreshAnswered(port);
    setActiveCalls(port, Add);
    logr.logfLocked(port, rq, kCaller, debug, "Added a port object to the port list, size = %d", getSize());
}

void PortList::setPortsUsingThisSocket(const char* host, ksPORT serverPort) {
    mPorts.forEach([&](uint32_t, Port& rec) { rec.setRqidsExpiredIfUsingSocket(host, serverPort); });
}

void PortList::removeElement(ksPORT port) {
    static const char* const kCaller = "PortList::removeElement()";
    Port* rec = getPort(port);
    if (rec == nullptr) {
        logr.logfLocked(port, 0, kCaller, detail, "Found no port = %d to remove from port list", asInt(port));
        return;
    }
    logr.logfLocked(port, 0, kCaller, debug, "About to remove existing port %d", asInt(port));
    // A throw skips the rest of this clean-up, but the record is still counted out and destroyed
    // below.
    try {
        rec->removeRouteRequestIDs();
        rec->removeRqIDs(true);
        rec->removeCallids();
    } catch (...) {
        logr.logfLocked(port, 0, kCaller, severe, "Caught exception while removing route request ids");
    }
    // A call still counted in would keep the count above 0 for good (and the
    // shutdown from ever seeing no calls), so it leaves the count with its record.
    setActiveCalls(port, Subtract);
    // This comes last because setActiveCalls() reads its flags from the record and does nothing
    // once the record is gone.
    destroy(port);
    logr.logfLocked(port, 0, kCaller, debug, "Removed a port object from the port list, size = %d",
                    getSize());
}

// The bare removal of a record. It touches neither the active-call count nor the request table;
// removeElement() sees to those first.
void PortList::destroy(ksPORT port) {
    Port* rec = getPort(port);
    if (rec == nullptr)
        return;
    // The last error lives in the record, so it is handed to lastError under the port number while
    // the record still exists.
    lastError.keepPortCode(port, rec->getLastError());
    // The index key is built from fields of the record, so the entry has to go before the record
    // does. Erasing first would leave a key in sAnswered for a port that is no longer there.
    dropFromIndex(*rec);
    rec->pOwner = nullptr;
    mPorts.erase(port);
}

// Drops the records in one go, without the steps of removeElement(): requests are not taken out of
// the request table and no last error is kept. The spare index nodes stay for reuse.
void PortList::init() {
    mPorts.forEach([](uint32_t, Port& p) { p.pOwner = nullptr; });
    mPorts.clear();
    sAnswered.clear();
    iNumActiveCalls = 0;
}

// An unknown port is not reported to the caller: the change is dropped and a debug line is all
// that remains of it.
void PortList::setCallStatus(ksPORT port, CallStatus status) {
    if (Port* rec = getPort(port))
        rec->setCallStatus(status);
    else
        logr.logfLocked(port, 0, "PortList::setCallStatus()", debug,
                        "Attempted to set CallStatus=%d on unknown port=%d", static_cast<int>(status),
                        asInt(port));
}

void PortList::setRequestID(ksPORT port, ksRQ rq) {
    static const char* const kCaller = "PortList::setRequestID()";
    if (Port* rec = getPort(port)) {
        if (logr.isAnyLogging(debug))
            logr.logfLocked(port, rq, kCaller, debug, "Adding request id id=%08x to port=%d", rq,
                            asInt(port));
        rec->setRequestID(rq);
    } else {
        logr.logfLocked(port, rq, kCaller, debug, "Attempted to set request id=%08x on unknown port=%d", rq,
                        asInt(port));
    }
}

void PortList::setConnID(ksPORT port, const char* connId) {
    if (Port* rec = getPort(port))
        rec->setConnID(connId);
    else
        logr.logfLocked(port, 0, "PortList::setConnID()", debug,
                        "Attempted to set Connection ID=%s on unknown port=%d",
                        connId != nullptr ? connId : "(null)", asInt(port));
}

void PortList::setRouteRequestID(ksPORT port, ksRQ rq) {
    static const char* const kCaller = "PortList::setRouteRequestID()";
    if (Port* rec = getPort(port)) {
        rec->setRouteRequestID(rq);
        logr.logfLocked(port, rq, kCaller, debug, "Set route request id=%08x on port=%d", rq, asInt(port));
    } else {
        logr.logfLocked(port, rq, kCaller, debug, "Attempted to set route request id=%08x on unknown port=%d",
                        rq, asInt(port));
    }
}

void PortList::setRouteArrayElement(ksPORT port, ksRQ rq) {
    if (Port* rec = getPort(port))
        rec->setRouteArrayElement(rq);
    else
        logr.logfLocked(port, rq, "PortList::setRouteArrayElement()", debug,
                        "Attempted to set getrequest id=%08x on unknown port=%d", rq, asInt(port));
}

void PortList::setNextTreatment(ksPORT port, const char* treatment) {
    if (Port* rec = getPort(port))
        rec->setNextTreatment(treatment);
    else
        logr.logfLocked(port, 0, "PortList::setNextTreatment()", debug,
                        "Attempted to set treatmet=%s on unknown port=%d",
                        treatment != nullptr ? treatment : "(null)", asInt(port));
}

// Unlike the setters above, this one leaves no log line for an unknown port.
void PortList::setOutBoundRequestID(ksPORT port, ksRQ rq) {
    if (Port* rec = getPort(port))
        rec->setOutBoundRequestID(rq);
}

// The record itself and its place in the count stay. Route request ids are removed in either case;
// bRemoveAll reaches removeRqIDs() alone.
void PortList::removeAllRqIDs(ksPORT port, bool bRemoveAll) {
    logr.logfLocked(port, 0, "PortList::removeAllRqIDs()", debug, "Removing all request ids on port=%d",
                    asInt(port));
    if (Port* rec = getPort(port)) {
        rec->removeRouteRequestIDs();
        rec->removeRqIDs(bRemoveAll);
    }
}

// Two flags in the record make repeated calls harmless. Starting from a count of 0, Add, Add,
// Subtract, Subtract gives 1, 1, 0, 0: the second Add finds bCallStarted set and the second
// Subtract finds bCallEnded set.
void PortList::setActiveCalls(ksPORT port, ActiveCalls change) {
    static const char* const kCaller = "PortList::setActiveCalls()";
    Port* rec = getPort(port);
    if (rec == nullptr)
        return;
    if (change == Add) {
        if (!rec->bCallStarted) {
            ++iNumActiveCalls;
            rec->bCallStarted = true;
            logr.logfLocked(port, 0, kCaller, debug, "incremented call count on port=%d", asInt(port));
        }
    } else if (rec->bCallStarted && !rec->bCallEnded) {
        // Only a call that was counted in is counted out, so the count cannot go
        // below the number of calls that were ever counted.
        logr.logfLocked(port, 0, kCaller, debug, "decremented call count on port=%d", asInt(port));
        --iNumActiveCalls;
        rec->bCallEnded = true;
    } else if (!rec->bCallEnded) {
        rec->bCallEnded = true;
    }
}

// A range test, so it depends on the order of the values in CallStatus: a status inserted between
// Ringing and ConfPartyAdd counts as active without a change here. isCallEstablished() depends on
// the order in the same way, starting from Held.
bool PortList::isCallActive(ksPORT port) const {
    const Port* rec = getPort(port);
    return rec != nullptr && rec->eCallStatus >= Ringing && rec->eCallStatus <= ConfPartyAdd;
}

// Gives the answer of isCallActive(), so it is true for the whole range up to ConfPartyAdd and not
// for Ringing alone.
bool PortList::isCallRinging(ksPORT port) const {
    return isCallActive(port);
}

bool PortList::isCallEstablished(ksPORT port) const {
    const Port* rec = getPort(port);
    return rec != nullptr && rec->eCallStatus >= Held && rec->eCallStatus <= ConfPartyAdd;
}

bool PortList::isCallDialing(ksPORT port) const {
    const Port* rec = getPort(port);
    return rec != nullptr && rec->eCallStatus == Dialing;
}

// True for a record in whatever status but Released. A port without a record gives false, the same
// as a released call.
bool PortList::isCallNewCall(ksPORT port) const {
    const Port* rec = getPort(port);
    return rec != nullptr && rec->eCallStatus != Released;
}

void PortList::displayTable(ksPORT port, ksRQ rq) {
    (void)rq;
    // A debug line: built only when it will be written.
    if (!logr.isAnyLogging(debug))
        return;
    Port* rec = getPort(port);
    std::string text;
    char buf[512];
    if (rec == nullptr) {
        std::snprintf(buf, sizeof buf, "Port table \n\tport list entry=%d \n\tempty", asInt(port));
        text = buf;
    } else {
        // Fixed-size parts go through buf; the request ids, host and connection id may be of any
        // length and are appended to the string directly, so they cannot be cut off at 512 bytes.
        std::snprintf(buf, sizeof buf,
                      "Port Table \n\tport list entry=%d, \n\tport=%d, \n\tcall id=%d, \n\tcall status=%s, ",
                      asInt(port), asInt(port), asInt(rec->iCallid), rec->getCallStatusString());
        text = buf;
        text += "\n\trequest ids = ";
        text += rec->getReqIDString();
        text += ", \n\tZerrin host=";
        text += rec->pZRHost.c_str();
        std::snprintf(buf, sizeof buf, ", \n\tZerrin port=%d, \n\tconnection id=", asInt(rec->ksZRPort));
        text += buf;
        text += rec->pConnID.empty() ? "Not Applicable" : rec->pConnID.c_str();
        std::snprintf(buf, sizeof buf, "\n\tport list table size=%d,", getSize());
        text += buf;
    }
    // The text is complete before the logger's lock is taken, so the lock is held just for the
    // write.
    std::lock_guard<std::mutex> lock(csLogger);
    logr.log(text.c_str(), port, 0, "PortList::displayTable()", debug);
}

void PortList::refreshAnswered(ksPORT port) {
    if (Port* rec = getPort(port))
        refreshAnswered(*rec);
}

// A record has at most one index entry, and ksRqIndexedAnswered names its request, 0 meaning none.
// Say port 7 is indexed under request 12 and 12 is taken while 15 is also marked: oldest becomes
// 15, the entry for 12 is dropped, one for 15 is added and the field becomes 15.
void PortList::refreshAnswered(Port& rec) {
    const ksRQ oldest = rec.getOldestMarkedAnswered();
    // An answer to a later request leaves the oldest one as it was, and then the index needs no
    // work.
    if (oldest == rec.ksRqIndexedAnswered)
        return;
    dropFromIndex(rec);
    if (oldest != 0) {
        indexAnswered(oldest, rec.ksVRUPort);
        rec.ksRqIndexedAnswered = oldest;
    }
}

namespace {
// Spare nodes kept at most (about 40 bytes each).
constexpr size_t kSpareNodes = 256;
} // namespace

void PortList::indexAnswered(ksRQ rq, ksPORT port) {
    if (vSpareNodes.empty()) {
        sAnswered.insert(answeredKey(rq, port));
        return;
    }
    // A spare node is taken over so that the new entry needs no allocation. Its value may be
    // changed because the node is outside the set at this point; inside the set it would be const.
    auto node = std::move(vSpareNodes.back());
    vSpareNodes.pop_back();
    node.value() = answeredKey(rq, port);
    sAnswered.insert(std::move(node));
}

void PortList::dropFromIndex(Port& rec) {
    if (rec.ksRqIndexedAnswered != 0) {
        // The key must be built from the same id and port it was entered with. extract() unlinks
        // the node without freeing it, and gives an empty handle if the key is not there.
        auto node = sAnswered.extract(answeredKey(rec.ksRqIndexedAnswered, rec.ksVRUPort));
        // With 256 spares already held, the handle frees its node when it goes out of scope.
        if (!node.empty() && vSpareNodes.size() < kSpareNodes) {
            // The full capacity is reserved on first use. The vector does not grow past
            // kSpareNodes, so later push_backs do not reallocate.
            if (vSpareNodes.capacity() == 0)
                vSpareNodes.reserve(kSpareNodes);
            vSpareNodes.push_back(std::move(node));
        }
        rec.ksRqIndexedAnswered = 0;
    }
}

ksRQ PortList::getOldestRqIDWithResponseData() {
    // The index is kept in step by every change of a port's list and of a
    // request's answer; the check guards against an entry that went stale
    // through a request filed under another port than the list it sits in.
    while (!sAnswered.empty()) {
        // The id sits in the upper half of the key, so the last key has the largest id, and the
        // higher port decides between equal ids. For example, key 0x0000000500000003 splits into
        // request 5 and port 3.
        const uint64_t key = *sAnswered.rbegin();
        const ksRQ rq = static_cast<ksRQ>(key >> 32);
        const ksPORT port = static_cast<ksPORT>(key & 0xFFFFFFFFu);
        Port* rec = getPort(port);
        RqID* req = rqIDList.getRqID(rq);
        // The entry is left in place when it is good, so asking again gives the same id until the
        // answer is taken or the index changes.
        if (rec != nullptr && rec->ksRqIndexedAnswered == rq && req != nullptr && req->isReceived())
            return rq;
        // The mark in the port's list has to go too, since refreshAnswered() chooses by the marks
        // and could file the same dead request again.
        if (rec != nullptr && rec->ksRqIndexedAnswered == rq)
            rec->setAnswered(rq, false);
        // Whatever the marks said, this entry goes.
        if (sAnswered.erase(key) != 0 && rec != nullptr && rec->ksRqIndexedAnswered == rq)
            rec->ksRqIndexedAnswered = 0;
    }
    return 0;
}
