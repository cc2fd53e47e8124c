// Ordered list of request ids with one read cursor that survives removing the
// item just read. 0xFFFFFFFF marks the end of a walk.
#pragma once

#include "kestova/kestova_types.h"
#include "settings/ListItem.h"

class LinkedList {
public:
    static constexpr ksRQ kEnd = 0xFFFFFFFFu;

    LinkedList() = default;
    virtual ~LinkedList();
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    void addItem(ksRQ rq);
    // Removes the first item holding rq; the cursor moves to its predecessor.
    void removeItem(ksRQ rq);
    // The next item's id, or kEnd past the last (the walk then starts again).
    ksRQ getNextItem();
    void resetCurrItem() { pCurrItem = nullptr; }
    int getSize() const { return size; }
    ksRQ getLastItem() const { return pLastItem ? pLastItem->getKsRqValue() : kEnd; }
    ksRQ getFirstItem() const { return pFirstItem ? pFirstItem->getKsRqValue() : kEnd; }
    bool contains(ksRQ rq) const;

private:
    int size = 0;
    ListItem* pCurrItem = nullptr;
    ListItem* pLastItem = nullptr;
    ListItem* pFirstItem = nullptr;
};
