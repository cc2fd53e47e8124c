// The record of one IVR port's call: call status, call ids, the Zerrin connection
// carrying the call, the ids of its outstanding requests (oldest first), its route
// sequence with the queue of treatments, and the one-way flags of the call's life.
#ifndef KESTOVA_TABLES_PORT_H
#define KESTOVA_TABLES_PORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestova/kestova_types.h"
#include "settings/CallStatus.h"
#include "settings/ShortText.h"

class PortList;

// The status name between double quotes ("\"Ringing\""), "\"Default\"" above 13.
const char* callStatusQuotedName(int status);

class Port {
public:
    // Most treatments one route sequence queues, handed-out ones included.
    static constexpr int kMaxTreatments = 1000;
    // Longest last-event name kept.
    static constexpr size_t kMaxLastEvent = 99;

    Port(ksPORT port, uint32_t callid, CallStatus status);
    virtual ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Reply matching: which in-progress request of this port a server message of
    // type msgType carrying status answers (NoChange when it carries none); 0 for none.
    ksRQ getReqID(const char* msgType, CallStatus status, ksRQ requested = 0);
    // The oldest in-progress request whose type begins with failedReq.
    ksRQ getInProgressRqID(const char* failedReq);
    ksRQ getOldestInProgressRqID();
    ksRQ getOldestNotInProgressRqID();
    // The id last added; 0xFFFFFFFF when the list is empty.
    ksRQ getLatestRqID() const;
    void setRequestID(ksRQ ksRq);
    // Takes the first occurrence of the id out of the list.
    void removeRqID(ksRQ ksRq);
    int getNumRqIDs() const { return static_cast<int>(ksRqList.size()); }
    // Removes every request (bRemoveAll) or every one but the call-information
    // requests, which are then answered with the call's last event.
    void removeRqIDs(bool bRemoveAll);
    void removeRouteRequestIDs();
    void removeCallids();

    void setCallStatus(CallStatus status);
    CallStatus getCallStatus() const { return eCallStatus; }
    const char* getCallStatusString() const { return callStatusQuotedName(eCallStatus); }
    bool isReleased() const { return eCallStatus == XferComplete || eCallStatus == Released; }

    // Route sequence.
    void setRouteRequestID(ksRQ ksRq) { ksRqRoute = ksRq; }
    ksRQ getRouteReqID() const { return ksRqRoute; }
    bool isRouteSequenceInProgress() const { return ksRqRoute != 0; }
    bool isRouteRqid(ksRQ ksRq) const { return ksRq == ksRqRoute; }
    void setRouteArrayElement(ksRQ ksRq) { route().pKsrqRouteArray.push_back(ksRq); }
    int getNumRouteRqIDs() const { return pRoute ? static_cast<int>(pRoute->pKsrqRouteArray.size()) : 0; }
    // Queues a copy; false (and a severe line) once the sequence has queued the
    // most treatments it may.
    bool setNextTreatment(const char* treatment);
    // The next queued treatment, valid until the next call or the end of the
    // sequence; null when none is queued.
    const char* getNextTreatment();
    // Puts the treatment last taken back at the head of the queue and drops
    // the request id it was handed out under (its acknowledgement could not
    // be sent), so the next getNextTreatment gives it again.
    void returnTreatment(ksRQ ksRq);
    int getNumTreatments() const { return iNumTreatments; }

    void setLastEvent(const char* event);
    const char* getLastEvent() const { return szLastEvent.c_str(); }
    // Texts answer "" while unset; an empty text leaves them unchanged.
    void setConnID(const char* connId);
    const char* getConnID() const { return pConnID.c_str(); }
    void setCallid(const char* callid);
    const char* getXMLCallid() const { return pCallid.c_str(); }
    uint32_t getCallid() const { return iCallid; }
    void setZRHost(const char* host);
    const char* getZRHost() const { return pZRHost.c_str(); }
    void setZRPort(ksPORT port) { ksZRPort = port; }
    ksPORT getZRPort() const { return ksZRPort; }
    ksPORT getVRUPort() const { return ksVRUPort; }

    void setOutBoundRequestID(ksRQ ksRq) { ksRqOutBound = ksRq; }
    ksRQ getReqIDOutBound() const { return ksRqOutBound; }
    void setCCIReceived(bool b) { bCCIReceived = b; }
    bool isCCIReceived() const { return bCCIReceived; }
    void setCDTInit(bool b) { bCDTInit = b; }
    bool isCDTInit() const { return bCDTInit; }
    void setLastError(ksRET code) { portLastError = code; }
    ksRET getLastError() const { return portLastError; }

    void setNewCallSent() { bNewCallSent = true; }
    bool isNewCallSent() const { return bNewCallSent; }
    void setEndCallSent() { bEndCallSent = true; }
    bool isEndCallSent() const { return bEndCallSent; }
    void setTreatmentReceived() { bTreatmentReceived = true; }
    bool isTreatmentReceived() const { return bTreatmentReceived; }
    void setCallStarted() { bCallStarted = true; }
    bool isCallStarted() const { return bCallStarted; }
    void setCallEnded() { bCallEnded = true; }
    bool isCallEnded() const { return bCallEnded; }

    // Marks the id's entries answered or not; the request table calls it whenever
    // a record's answer changes, which keeps the port table's index in step.
    void setAnswered(ksRQ ksRq, bool bAnswered);

    // The ids as "%08x:" each, oldest first; valid until the next call.
    const char* getReqIDString();
    std::vector<ksRQ> getRqIDs() const;
    // When this port's call rides the server at host and serverPort: removes
    // from the request table each of its requests and its route request still
    // in progress (they will never be answered on a new connection).
    void setRqidsExpiredIfUsingSocket(const char* host, ksPORT serverPort);

private:
    friend class PortList;
    // The first entry marked answered, 0 when none.
    ksRQ getOldestMarkedAnswered() const;
    // Tells the owning table that this port's oldest answered request may differ.
    void noteAnsweredChange();

    // One id of the request list; bAnswered mirrors its record, so the answered
    // index is kept without a table lookup per entry.
    struct RqEntry {
        ksRQ ksRq;
        bool bAnswered;
    };
    PortList* pOwner = nullptr;
    std::vector<RqEntry> ksRqList;
    // What only a route sequence needs, made when the sequence gets its first
    // GetRequest id or treatment and released when it closes.
    struct RouteState {
        std::vector<ksRQ> pKsrqRouteArray;
        // Queued treatments; the one at iTreatmentHead is next.
        std::vector<std::string> szTreatmentArray;
        size_t iTreatmentHead = 0;
        std::string pTreatmenttoReturn;
    };
    RouteState& route() {
        if (!pRoute)
            pRoute = std::make_unique<RouteState>();
        return *pRoute;
    }
    std::unique_ptr<RouteState> pRoute;
    // A port record is kept for every port that ever carried a call or an
    // agent: its texts are the compact kind.
    ShortText szLastEvent{"NULL"};
    // Made by the first getReqIDString (a debug line's): most ports never need it.
    std::unique_ptr<std::string> pReqIDString;
    ShortText pZRHost;
    ShortText pCallid{"None"};
    ShortText pConnID;
    int32_t iNumTreatmentToReturn = 0;
    int32_t iNumTreatments = 0;
    ksRQ ksRqOutBound = 0;
    ksRQ ksRqRoute = 0;
    // The port's entry in the table's answered-request index (0 when none).
    ksRQ ksRqIndexedAnswered = 0;
    ksRET portLastError = 0;
    CallStatus eCallStatus;
    ksPORT ksZRPort = 0;
    ksPORT ksVRUPort;
    uint32_t iCallid;
    bool bTreatmentReceived = false;
    bool bNewCallSent = false;
    bool bEndCallSent = false;
    bool bCallStarted = false;
    bool bCallEnded = false;
    bool bCCIReceived = false;
    bool bCDTInit = false;
};

#endif
