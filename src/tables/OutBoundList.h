// The queue of outbound dial-out offers: request ids, oldest first. Everything
// else about an offer lives in its request-table entry.
#ifndef KESTOVA_TABLES_OUTBOUNDLIST_H
#define KESTOVA_TABLES_OUTBOUNDLIST_H

#include <deque>

#include "kestova/kestova_types.h"

class OutBoundList {
public:
    // Offers queued at most unless setMaxSize says otherwise.
    static constexpr int kDefaultMaxSize = 10000;

    OutBoundList();
    virtual ~OutBoundList();
    OutBoundList(const OutBoundList&) = delete;
    OutBoundList& operator=(const OutBoundList&) = delete;

    // Appends the id; false (and a severe line) when the queue is full, in which
    // case the offer is dropped.
    bool addElement(ksRQ ksRq);
    int getSize() const { return static_cast<int>(qOffers.size()); }
    // Takes the head id that still has a request-table entry (queued ids whose
    // entry is gone are dropped with a line); 0 when none is left.
    ksRQ getNextRqID();
    ksRQ getLastRqID() const { return ksRq; }
    // Logs the head offer.
    void display();
    // The bound of the queue; values below 1 count as 1.
    void setMaxSize(int maxSize);
    int getMaxSize() const { return iMaxSize; }
    void clear() { qOffers.clear(); }

private:
    std::deque<ksRQ> qOffers;
    ksRQ ksRq = 0;
    int iMaxSize = kDefaultMaxSize;
};

extern OutBoundList outBoundList;

#endif
