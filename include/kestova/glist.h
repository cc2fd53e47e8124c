/* Kestova common libraries: the doubly linked LIST that configuration records
   use for their list fields, and the support library's allocation pair.
   The list owns its nodes, not the objects. */
#ifndef KESTOVA_GLIST_H
#define KESTOVA_GLIST_H

#include <stddef.h>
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

typedef struct _NODE NODE;
typedef struct _NODE* PNODE;
typedef LIST* PLIST;

/* Compares a pattern with a node's object; 0 when they match. */
typedef int (*ObjectCompareProc)(void* pattern, void* object);

/* Blocks of the t allocator: never NULL (out of memory ends the process). */
KS_API void* SpecialAlloc(size_t size);
KS_API void SpecialFree(void* block);

KS_API PLIST ListCreate(void);
KS_API void InitList(PLIST list);
KS_API PNODE ListAddHead(PLIST list, void* object);
KS_API PNODE ListAddTail(PLIST list, void* object);
/* Unlinks and frees the node; the object is left alone. */
KS_API void ListRemoveNode(PLIST list, PNODE node);
KS_API void ListRemoveAllNodes(PLIST list);
/* Frees the nodes and the head, not the objects; NULL does nothing. */
KS_API void ListDelete(PLIST list);
KS_API PNODE ListFindByPtr(PLIST list, void* object);
KS_API PNODE ListFindByData(PLIST list, void* pattern, ObjectCompareProc compare);
KS_API void __install_list_block_allocator(PNODE (*allocate)(void), void (*deallocate)(PNODE));

KS_EXTERN_C_END

#endif
