/* Kestova common libraries: the doubly linked LIST that configuration records
   use for their list fields. The list owns its nodes, not the objects. */
#ifndef KESTOVA_GLIST_H
#define KESTOVA_GLIST_H

#include <stdint.h>

#include "kestova/export.h"

KS_EXTERN_C_BEGIN

struct _NODE {
    struct _NODE* pNodeNext; /* NULL at the tail */
    struct _NODE* pNodePrev; /* NULL at the head */
    void* pObject;           /* the element */
};

typedef struct _LIST {
    struct _NODE* pNodeHead;
    struct _NODE* pNodeTail;
    uint32_t nObjectsCount;
} LIST;

KS_EXTERN_C_END

#endif
