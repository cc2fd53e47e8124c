// The element lists that record fields hold (head, tail, count of element
// pointers) and the three list operations the list processors use.
#ifndef KESTOVA_CFG_PACK_PACK_LIST_H
#define KESTOVA_CFG_PACK_PACK_LIST_H

#include <stdint.h>

typedef struct _NODE {
    struct _NODE* pNodeNext;
    struct _NODE* pNodePrev;
    void* pObject;
} NODE;

typedef struct _LIST {
    NODE* pNodeHead;
    NODE* pNodeTail;
    unsigned int nObjectsCount;
} LIST;

LIST* ListCreate();
NODE* ListAddTail(LIST* list, void* object);
void ListDelete(LIST* list);

#endif
