// The exported record functions: each picks the record descriptor from its
// identifier and hands the record to the engine.
#include "cfg/records/cfg_engine.h"
#include "kestova/cfgobjects.h"

using namespace kestova::cfg;

namespace {

// Turns a type number into a record descriptor and passes the record to the engine. Four small
// look-ups, for objects or their deltas, structures, briefs and structure deltas, decide which
// identifiers each exported function accepts. An identifier without a descriptor gives a null
// result from allocation and copy, and makes release do nothing. A record must be released with
// the same type and delta choice it was made with, since the descriptor tells the engine which
// fields to release.
const RecordDesc* object_or_delta(int type, BOOL is_delta) {
    if (type < 1 || type > 44)
        return nullptr;
    return find_record(is_delta ? COCT_DELTA : COCT_OBJECT, type);
}

// The structure dispatchers take the 33 structure identifiers; 1011 and 1012
// name the structures, not their deltas.
const RecordDesc* structure(int id) {
    // The range is only a first filter: an identifier inside it that has no descriptor still gives
    // nullptr from find_record.
    return id >= 1011 && id <= 1046 ? find_record(COCT_STRUCT, id) : nullptr;
}

const RecordDesc* brief(int type) {
    return find_record(COCT_BRIEF, type);
}

const RecordDesc* structure_delta(int id) {
    return id == 1011 || id == 1012 ? find_record(COCT_DELTA, id) : nullptr;
}

} // namespace

extern "C" {

void* ConfAllocObject(int type, BOOL is_delta) {
    const RecordDesc* r = object_or_delta(type, is_delta);
    // Init mode is off, so scalar defaults are not applied; ConfAllocObjectEx is the variant that
    // applies them.
    return r ? record_alloc(*r, __alloc_control_data(false, is_delta != 0)) : nullptr;
}

void* ConfAllocObjectEx(int type) {
    const RecordDesc* r = object_or_delta(type, 0);
    return r ? record_alloc(*r, __alloc_control_data(true, false)) : nullptr;
}

void* ConfAllocStruct(int structType, BOOL fl_init) {
    const RecordDesc* r = structure(structType);
    return r ? record_alloc(*r, __alloc_control_data(fl_init != 0, false)) : nullptr;
}

void* ConfAllocBrief(int objectType) {
    const RecordDesc* r = brief(objectType);
    return r ? record_alloc(*r, __alloc_control_data(false, false)) : nullptr;
}

void* ConfCopyObject(int type, void* source, BOOL is_delta) {
    const RecordDesc* r = object_or_delta(type, is_delta);
    return r && source ? record_copy(*r, source, CM_COPYALL) : nullptr;
}

void* ConfCopyStruct(int structType, void* source) {
    const RecordDesc* r = structure(structType);
    return r && source ? record_copy(*r, source, CM_COPYALL) : nullptr;
}

void* ConfCopyDeltaStruct(int structType, void* source) {
    const RecordDesc* r = structure_delta(structType);
    return r && source ? record_copy(*r, source, CM_COPYALL) : nullptr;
}

void* ConfCopyBrief(int type, void* source) {
    const RecordDesc* r = brief(type);
    return r && source ? record_copy(*r, source, CM_COPYALL) : nullptr;
}

void ConfFreeObject(int type, void* object, BOOL is_delta) {
    // With an unknown type the object stays allocated, because nothing describes what it owns.
    if (const RecordDesc* r = object_or_delta(type, is_delta))
        record_free(*r, object);
}

void ConfFreeStruct(int structType, void* object) {
    if (const RecordDesc* r = structure(structType))
        record_free(*r, object);
}

void ConfFreeDeltaStruct(int structType, void* object) {
    if (const RecordDesc* r = structure_delta(structType))
        record_free(*r, object);
}

void ConfFreeBrief(int type, void* object) {
    if (const RecordDesc* r = brief(type))
        record_free(*r, object);
}

void ConfFreeObjectList(int type, LIST* list) {
    if (!list)
        return;
    // Only the objects are released. The nodes and the list remain, and each pObject still holds
    // its old address, so the caller must not follow those pointers and has to dispose of the list
    // itself.
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject)
            ConfFreeObject(type, n->pObject, 0);
}

// The result is 0 for equal, 1 for different and -1 when a record is null or the type is unknown.
// It gives no ordering, so it does not suit sorting.
int ConfCompareObject(int type, void* object1, void* object2) {
    if (!object1 || !object2)
        return -1;
    const RecordDesc* r = object_or_delta(type, 0);
    if (!r)
        return -1;
    // A key difference settles the result; the content pass runs only when the keys are equal.
    if (record_compare(*r, object1, object2, true, false))
        return 1;
    return record_compare(*r, object1, object2, false, false) ? 1 : 0;
}

void* ConfUpdateObject(int object_type, void* object, void* delta) {
    const RecordDesc* r = object_or_delta(object_type, 0);
    // An unknown type hands the object back untouched, so the result can be assigned over the
    // caller's pointer in either case.
    return r ? record_update(*r, object, delta) : object;
}

} // extern "C"
