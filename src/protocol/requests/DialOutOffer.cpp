// Life of a dial-out offer's request-table entry after a port took it.
#include "protocol/requests/DialOutOffer.h"

#include "protocol/ProtocolLog.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

// Decides when a dial-out offer's entry leaves the request table. A request that opens a new call
// creates this object before process(), to note the port's old offer and call id, and calls
// replacedBy() afterwards to drop that offer. Outcome reports use the static functions instead:
// validOffer() finds the live offer, and release() removes it once the message is built.
DialOutOffer::DialOutOffer(ksPORT port) : ksPort(port) {
    if (const Port* record = portList.getPort(port)) {
        bHadRecord = true;
        ksRqOldOffer = record->getReqIDOutBound();
        iOldCallid = record->getCallid();
    }
}

void DialOutOffer::replacedBy(uint32_t newCallid, ksRQ keep) const {
    // With old offer 7 of call 100, a new call 101 that keeps offer 9 goes on to the removal,
    // while keep 7 or an unchanged call id 100 leaves the entry alone.
    if (!bHadRecord || ksRqOldOffer == 0 || ksRqOldOffer == keep || iOldCallid == newCallid)
        return;
    const Port* record = portList.getPort(ksPort);
    // Without a new record (no connection for the call) the old call still names its offer.
    if (!record || record->getCallid() != newCallid)
        return;
    if (rqIDList.isActive(ksRqOldOffer)) {
        protoLog(debug, ksPort, "DialOutOffer::replacedBy()",
                 "Removing dial out offer request id=%08x, the port's call was replaced", ksRqOldOffer);
        rqIDList.removeElement(ksRqOldOffer);
    }
}

ksRQ DialOutOffer::validOffer(ksPORT port) {
    const Port* record = portList.getPort(port);
    if (!record)
        return 0;
    const ksRQ offer = record->getReqIDOutBound();
    // An id the port still records but the table has dropped also counts as no offer.
    return offer != 0 && rqIDList.isActive(offer) ? offer : 0;
}

void DialOutOffer::release(ksPORT port) {
    Port* record = portList.getPort(port);
    if (!record || record->getReqIDOutBound() == 0)
        return;
    const ksRQ offer = record->getReqIDOutBound();
    record->setOutBoundRequestID(0);
    if (rqIDList.isActive(offer)) {
        protoLog(debug, port, "DialOutOffer::release()",
                 "Removing dial out offer request id=%08x, its outcome was reported", offer);
        rqIDList.removeElement(offer);
    }
}
