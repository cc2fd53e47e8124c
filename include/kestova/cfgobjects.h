/* Kestova configuration-server client: the record functions of the
   configuration objects. A record travels as an untyped pointer with its
   identifier; for objects, is_delta (any non-zero value) selects the delta
   record. An identifier outside the valid set gives NULL, -1 or the record
   unchanged, or does nothing. */
#ifndef KESTOVA_CFGOBJECTS_H
#define KESTOVA_CFGOBJECTS_H

#include "kestova/cfgrecords.h"
#include "kestova/export.h"
#include "kestova/glist.h"
#include "kestova/kestova_types.h"

KS_EXTERN_C_BEGIN

/* Allocation: without initial values, lists created unless is_delta. */
KS_API void* ConfAllocObject(int type, BOOL is_delta);
/* An object record with initial values and empty lists. */
KS_API void* ConfAllocObjectEx(int type);
KS_API void* ConfAllocStruct(int structType, BOOL fl_init);
KS_API void* ConfAllocBrief(int objectType);

/* Deep copies; NULL for a NULL source or an unknown identifier. */
KS_API void* ConfCopyObject(int type, void* source, BOOL is_delta);
KS_API void* ConfCopyStruct(int structType, void* source);
KS_API void* ConfCopyDeltaStruct(int structType, void* source);
KS_API void* ConfCopyBrief(int type, void* source);

/* Release with everything the record owns. */
KS_API void ConfFreeObject(int type, void* object, BOOL is_delta);
KS_API void ConfFreeStruct(int structType, void* object);
KS_API void ConfFreeDeltaStruct(int structType, void* object);
KS_API void ConfFreeBrief(int type, void* object);
/* Releases every element as an object of the type; the list itself stays
   (ListDelete frees it). */
KS_API void ConfFreeObjectList(int type, LIST* list);

/* 0 the same, 1 different, -1 a NULL record or a type outside 1 to 44.
   Compared lists come back sorted by key. An embedded structure is compared
   whole, its own key fields included (two groups whose groupInfo DBIDs
   differ are different); key-value lists are compared as sets of keys with
   the values of each key's first pair. */
KS_API int ConfCompareObject(int type, void* object1, void* object2);

/* Applies a delta record to the object in place; returns the object. An
   added list element whose key the list already holds is not added again:
   a key is held once. */
KS_API void* ConfUpdateObject(int object_type, void* object, void* delta);

/* Access-control list edits: each returns the list to use from now on and
   releases the old block when it returns a new one. */
KS_API void* ConfAddACE(void* list, void* entry);
KS_API void* ConfRemoveACE(void* list, void* id);

KS_EXTERN_C_END

#endif
