// The request-id list of a port.
#include "settings/LinkedList.h"

LinkedList::~LinkedList() {
    ListItem* p = pFirstItem;
    while (p) {
        ListItem* next = p->getNextItem();
        delete p;
        p = next;
    }
}

void LinkedList::addItem(ksRQ rq) {
    ListItem* item = new ListItem;
    item->setKsRqValue(rq);
    item->setPrevItem(pLastItem);
    if (pLastItem)
        pLastItem->setNextItem(item);
    else
        pFirstItem = item;
    pLastItem = item;
    ++size;
}

void LinkedList::removeItem(ksRQ rq) {
    ListItem* p = pFirstItem;
    while (p && p->getKsRqValue() != rq)
        p = p->getNextItem();
    if (!p)
        return;
    ListItem* prev = p->getPrevItem();
    ListItem* next = p->getNextItem();
    if (prev)
        prev->setNextItem(next);
    else
        pFirstItem = next;
    if (next)
        next->setPrevItem(prev);
    else
        pLastItem = prev;
    // The next read returns the item that followed the removed one. When the
    // removed item was the first, a cleared cursor starts at the new first.
    pCurrItem = prev;
    delete p;
    --size;
}

ksRQ LinkedList::getNextItem() {
    pCurrItem = pCurrItem ? pCurrItem->getNextItem() : pFirstItem;
    return pCurrItem ? pCurrItem->getKsRqValue() : kEnd;
}

bool LinkedList::contains(ksRQ rq) const {
    for (ListItem* p = pFirstItem; p; p = p->getNextItem())
        if (p->getKsRqValue() == rq)
            return true;
    return false;
}
