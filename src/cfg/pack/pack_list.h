// The three list operations the list processors use, over the records' LIST.
#ifndef KESTOVA_CFG_PACK_PACK_LIST_H
#define KESTOVA_CFG_PACK_PACK_LIST_H

#include "kestova/glist.h"

typedef struct _NODE NODE;

LIST* ListCreate();
NODE* ListAddTail(LIST* list, void* object);
// Frees the nodes and the list, not the objects.
void ListDelete(LIST* list);

#endif
