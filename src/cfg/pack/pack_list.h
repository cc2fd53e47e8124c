// The list operations the list processors use, over the records' LIST: those
// of the common service library.
#ifndef KESTOVA_CFG_PACK_PACK_LIST_H
#define KESTOVA_CFG_PACK_PACK_LIST_H

#include "kestova/glist.h"

#endif
