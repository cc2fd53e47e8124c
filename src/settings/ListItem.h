// One element of a LinkedList: a request id and its neighbours.
#pragma once

#include "kestova/kestova_types.h"

class ListItem {
public:
    ListItem() = default;
    virtual ~ListItem() = default;
    void setNextItem(ListItem* p) { pNextItem = p; }
    ListItem* getNextItem() const { return pNextItem; }
    void setPrevItem(ListItem* p) { pPrevItem = p; }
    ListItem* getPrevItem() const { return pPrevItem; }
    void setKsRqValue(ksRQ rq) { ksRq = rq; }
    ksRQ getKsRqValue() const { return ksRq; }

private:
    ksRQ ksRq = 0xFFFFFFFFu;
    ListItem* pPrevItem = nullptr;
    ListItem* pNextItem = nullptr;
};
