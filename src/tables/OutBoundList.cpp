// The queue of outbound dial-out offers.
#include "tables/OutBoundList.h"

#include "settings/Logger.h"
#include "tables/RqIDList.h"

OutBoundList::OutBoundList() = default;
OutBoundList::~OutBoundList() = default;

void OutBoundList::setMaxSize(int maxSize) {
    iMaxSize = maxSize < 1 ? 1 : maxSize;
}

bool OutBoundList::addElement(ksRQ rq) {
    // A server that offers faster than the driver takes would grow the queue
    // without end; beyond the bound the offer is dropped.
    if (static_cast<int>(qOffers.size()) >= iMaxSize) {
        logr.logfLocked(
            ksNO_PORT, rq, "OutBoundList::addElement()", severe,
            "Outbound call queue is full (%d offers), outbound call with request id=%08x was dropped",
            iMaxSize, rq);
        return false;
    }
    qOffers.push_back(rq);
    return true;
}

ksRQ OutBoundList::getNextRqID() {
    while (!qOffers.empty()) {
        const ksRQ head = qOffers.front();
        qOffers.pop_front();
        if (rqIDList.isActive(head)) {
            ksRq = head;
            return head;
        }
        // Its entry was collected before it was handed out: nothing left to hand out.
        logr.logfLocked(ksNO_PORT, head, "OutBoundList::getNextRqID()", debug,
                        "Outbound call with request id=%08x has no request entry any more, skipped", head);
    }
    return 0;
}

void OutBoundList::display() {
    if (qOffers.empty()) {
        logr.logfLocked(ksNO_PORT, 0, "OutBoundList::display()", debug,
                        "OutBound Calls Table \n\tthere are no outbound calls in list");
        return;
    }
    const ksRQ head = qOffers.front();
    RqID* rec = rqIDList.getRqID(head);
    if (rec == nullptr)
        return;
    auto text = [](const char* s) { return s != nullptr ? s : ""; };
    logr.logfLocked(
        ksNO_PORT, 0, "OutBoundList::display()", debug,
        "OutBound Calls Table \n\tnext outbound call in list \n\trequest id=%08x \n\tOrigNum=\"%s\" "
        "\n\tDestDn=\"%s\" \n\tRefID=\"%s\" \n\tTimeToAnswer=\"%s\" \n\toutBound call table size=%d",
        head, text(rec->getOrigNum()), text(rec->getDestNum()), text(rec->getRefID()),
        text(rec->getTimeToAnswer()), getSize());
}
