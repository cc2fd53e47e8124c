// The port table: one Port per IVR port with a call, the active-call count, and
// the index of answered requests behind ksGetReplyAny.
#ifndef KESTOVA_TABLES_PORTLIST_H
#define KESTOVA_TABLES_PORTLIST_H

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "kestova/kestova_types.h"
#include "settings/CallStatus.h"
#include "tables/IdMap.h"
#include "tables/Port.h"

class PortList {
public:
    enum ActiveCalls { Add = 0, Subtract = 1 };

    PortList();
    virtual ~PortList();
    PortList(const PortList&) = delete;
    PortList& operator=(const PortList&) = delete;

    // Creates the call's record, replacing (and counting out) an earlier one;
    // on failure nothing is entered and the port's last error is set.
    void addElement(ksPORT port, uint32_t callid, ksRQ rq, CallStatus status, const char* pXMLCallid);
    // Deletes the record with its requests and call-id entry; a call still
    // counted in is counted out.
    void removeElement(ksPORT port);
    bool isActive(ksPORT port) const;
    Port* getPort(ksPORT port) const;

    void setCallStatus(ksPORT port, CallStatus status);
    void setRequestID(ksPORT port, ksRQ rq);
    void setConnID(ksPORT port, const char* connId);
    void setRouteRequestID(ksPORT port, ksRQ rq);
    void setRouteArrayElement(ksPORT port, ksRQ rq);
    void setNextTreatment(ksPORT port, const char* treatment);
    void setOutBoundRequestID(ksPORT port, ksRQ rq);
    void removeAllRqIDs(ksPORT port, bool bRemoveAll);
    // Every port record whose call rides this server (whatever made the
    // record: a call, an agent request, a dial-out registration) loses its
    // requests still in progress (Port::setRqidsExpiredIfUsingSocket).
    void setPortsUsingThisSocket(const char* host, ksPORT serverPort);
    void setActiveCalls(ksPORT port, ActiveCalls change);

    bool isCallActive(ksPORT port) const;
    bool isCallRinging(ksPORT port) const;
    bool isCallEstablished(ksPORT port) const;
    bool isCallDialing(ksPORT port) const;
    bool isCallNewCall(ksPORT port) const;

    void displayTable(ksPORT port, ksRQ rq);

    // Empties the table and sets the active-call count to 0.
    void init();
    int getSize() const { return static_cast<int>(mPorts.size()); }
    int getNumberActiveCalls() const { return iNumActiveCalls; }
    // The answered request ksGetReplyAny hands out: of each port's oldest answered
    // request, the largest id; 0 when none. Served from an index.
    ksRQ getOldestRqIDWithResponseData();

    // Keeps the answered-request index in step after a request of this port was
    // answered, added, replaced or removed. The request table calls it.
    void refreshAnswered(ksPORT port);

private:
    friend class Port;
    void refreshAnswered(Port& port);
    void dropFromIndex(Port& port);
    void destroy(ksPORT port);

    IdMap<Port> mPorts;
    // (oldest answered request id, port) of every port that has one, as one
    // number (the id in the upper half) so that the entries compare as
    // integers, in the order of the pairs.
    static uint64_t answeredKey(ksRQ rq, ksPORT port) { return (static_cast<uint64_t>(rq) << 32) | port; }
    std::set<uint64_t> sAnswered;
    // Nodes the index let go, reused by its next entries: a port's entry
    // comes with each answer and goes when the answer is taken.
    std::vector<std::set<uint64_t>::node_type> vSpareNodes;
    void indexAnswered(ksRQ rq, ksPORT port);
    int32_t iNumActiveCalls = 0;
};

extern PortList portList;

#endif
