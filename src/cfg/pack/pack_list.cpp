// The list operations of pack_list.h over the pooled allocator.
#include "cfg/pack/pack_list.h"

#include "kestova/kvlist.h"

// Keeps a doubly linked list with head, tail and node count. Nodes only point at their objects:
// ListDelete releases the nodes and the header, so releasing the objects is left to the caller.
LIST* ListCreate() {
    auto* list = static_cast<LIST*>(tcalloc(1, sizeof(LIST)));
    return list;
}

NODE* ListAddTail(LIST* list, void* object) {
    if (!list)
        return nullptr;
    auto* node = static_cast<NODE*>(tcalloc(1, sizeof(NODE)));
    node->pObject = object;
    node->pNodePrev = list->pNodeTail;
    if (list->pNodeTail)
        list->pNodeTail->pNodeNext = node;
    else
        list->pNodeHead = node;
    list->pNodeTail = node;
    list->nObjectsCount++;
    return node;
}

void ListDelete(LIST* list) {
    if (!list)
        return;
    for (NODE* n = list->pNodeHead; n;) {
        // The successor must be read before the node holding it is released.
        NODE* next = n->pNodeNext;
        tfree(n);
        n = next;
    }
    tfree(list);
}
