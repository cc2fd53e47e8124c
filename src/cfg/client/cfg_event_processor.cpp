// The payload of every event type as rows, one copy and one release over
// them, and the exported ConfCopyEvent and ConfFreeEvent.
#include "cfg/client/cfg_event_processor.h"

#include <stddef.h>
#include <string.h>

#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfg_server_schema.h"
#include "cfg/schema/cfg_locale.h"
#include "kestova/glist.h"
#include "kestova/gsafe.h"

using namespace kestova::cfg;

namespace {

// What a pointer field of an event holds.
enum class Pay : uint8_t { None, Object, Delta, Brief, Id, Acl, Package, Schema, Text, Word };

// One pointer field of a payload: where it lies in CfgEvent and which copy and release it needs. A
// row has room for five; entries its initialiser leaves out are zero, so their kind is Pay::None,
// the mark at which copy and free stop.
struct PayField {
    uint16_t offset; // of the pointer field in CfgEvent
    Pay kind;
};

// offsetof gives a size_t, which must fit the 16 bits of PayField::offset; a constant that did not
// fit would be a narrowing error inside the braces.
#define EF(field, kind)                                                                                      \
    { offsetof(CfgEvent, field), Pay::kind }

// The fields of a row must stand without gaps, since copy and free leave their loops at the first
// None. An owned pointer that is not listed here is neither copied nor released.
struct PayRow {
    int32_t type;
    PayField fields[5];
};

// Event type: owned payload. Types not listed own none (cfgExtraInfo4 aside).
// clang-format off
const PayRow kPayload[] = {
    {CFGError, {EF(cfgDescription, Text)}},
    {CFGObjectAdded, {EF(cfgObject, Object), EF(cfgExtraInfo, Acl), EF(cfgExtraInfo2, Id)}},
    {CFGObjectDeleted, {EF(cfgObject, Word)}},
    {CFGObjectInfoChanged, {EF(cfgObject, Delta)}},
    {CFGObjectInfo, {EF(cfgObject, Object), EF(cfgExtraInfo, Acl), EF(cfgExtraInfo2, Id), EF(cfgDescription, Text)}},
    {CFGClientRegistered,
     {EF(cfgDescription, Text), EF(cfgExtraInfo, Text), EF(cfgExtraInfo2, Text), EF(cfgExtraInfo5, Text),
      EF(cfgObject, Word)}},
    {CFGAccessInfo, {EF(cfgObject, Acl)}},
    {CFGAccessChanged, {EF(cfgObject, Acl)}},
    {CFGBriefInfo, {EF(cfgObject, Brief)}},
    {CFGAccountInfo, {EF(cfgObject, Id)}},
    {CFGAccountChanged, {EF(cfgExtraInfo, Id), EF(cfgObject, Id)}},
    {CFGACLBriefInfo, {EF(cfgObject, Brief)}},
    {CFGSchemaInfo, {EF(cfgObject, Schema)}},
    {CFGLocaleInfo, {EF(cfgObject, Schema)}},
    {CFGAccessRead, {EF(cfgObject, Id)}},
    {CFGConfigServerInfo, {EF(cfgObject, Word)}},
    {CFGAuthenticated, {EF(cfgDescription, Text)}},
    {CFGLocaleChanged, {EF(cfgObject, Word), EF(cfgDescription, Text)}},
    {CFGObjectsUpdated, {EF(cfgDescription, Text)}},
    {CFGUpdatePackagesInfo, {EF(cfgObject, Package)}},
    {CFGLocaleSets, {EF(cfgDescription, Text)}},
    {CFGClientInfo, {EF(cfgDescription, Text)}},
    {CFGSchemaFile, {EF(cfgDescription, Text), EF(cfgExtraInfo, Text)}},
    {CFGServerProtocol, {EF(cfgDescription, Text), EF(cfgExtraInfo, Text)}},
    {CFGRouteTableInfo, {EF(cfgDescription, Text)}},
};
// clang-format on

#undef EF

// Null means the type owns no listed field; callers then skip the payload loop but still handle
// cfgExtraInfo4.
const PayRow* payload_of(int32_t type) {
    for (const PayRow& r : kPayload)
        if (r.type == type)
            return &r;
    return nullptr;
}

// Gives the pointer field itself, not its value, so that callers can both read it and overwrite it
// in place.
void*& field_at(CfgEvent& e, uint16_t offset) {
    return *reinterpret_cast<void**>(reinterpret_cast<char*>(&e) + offset);
}

// Records packed by a skip-unpack session point into the frame: the event
// does not own them.
bool borrowed(const CfgEvent& e, Pay kind) {
    // Encoding and type must both match. Text and Word are excepted, so the description of a
    // packed CFGObjectInfo is still copied and released, while its object, ACL and id are not.
    return e.cfgEncoding == (int32_t)CFG_EVENT_PACKED && kind != Pay::Text && kind != Pay::Word &&
           (e.cfgEventType == CFGObjectInfo || e.cfgEventType == CFGUpdatePackagesInfo);
}

// Deep copy by kind. The object type counts only for Object, Delta and Brief; the struct kinds
// have fixed record types. The value must not be null, because Word reads through it; copy tests
// that before the call.
void* copy_value(Pay kind, int32_t object_type, void* v) {
    switch (kind) {
    case Pay::Object:
        return cfg_copy_record(COCT_OBJECT, object_type, v);
    case Pay::Delta:
        return cfg_copy_record(COCT_DELTA, object_type, v);
    case Pay::Brief:
        return cfg_copy_record(COCT_BRIEF, object_type, v);
    case Pay::Id:
        return cfg_copy_record(COCT_STRUCT, 1033, v);
    case Pay::Acl:
        return cfg_copy_record(COCT_STRUCT, 1035, v);
    case Pay::Package:
        return cfg_copy_record(COCT_STRUCT, 1042, v);
    case Pay::Schema:
        return cfg_copy_record(COCT_STRUCT, 1010, v);
    case Pay::Text:
        return StringCreate(static_cast<char*>(v));
    case Pay::Word:
        return cfg_new_word(*static_cast<uint32_t*>(v));
    case Pay::None:
        break;
    }
    return nullptr;
}

// The counterpart of copy_value: a kind added to one switch needs its case in the other. The
// caller's pointer is left as it is, so free has to clear it.
void free_value(Pay kind, int32_t object_type, void* v) {
    switch (kind) {
    case Pay::Object:
        cfg_free_record(COCT_OBJECT, object_type, v);
        break;
    case Pay::Delta:
        cfg_free_record(COCT_DELTA, object_type, v);
        break;
    case Pay::Brief:
        cfg_free_record(COCT_BRIEF, object_type, v);
        break;
    case Pay::Id:
        cfg_free_record(COCT_STRUCT, 1033, v);
        break;
    case Pay::Acl:
        cfg_free_record(COCT_STRUCT, 1035, v);
        break;
    case Pay::Package:
        cfg_free_record(COCT_STRUCT, 1042, v);
        break;
    case Pay::Schema:
        cfg_free_record(COCT_STRUCT, 1010, v);
        break;
    case Pay::Text:
        StringDelete(static_cast<char*>(v));
        break;
    case Pay::Word:
        SpecialFree(v);
        break;
    case Pay::None:
        break;
    }
}

} // namespace

uint32_t* cfg_new_word(uint32_t value) {
    // Allocated with SpecialAlloc because free_value gives a Word back with SpecialFree.
    auto* w = static_cast<uint32_t*>(SpecialAlloc(sizeof(uint32_t)));
    *w = value;
    return w;
}

void cfg_free_record(__cfgobj_class_t cls, int32_t type, void* record) {
    if (!record)
        return;
    if (cls == COCT_STRUCT && type == 1010) {
        // A description read from a reply owns the locale it carried; a
        // consumer that keeps the locale takes it out (sets it NULL) first.
        auto* d = static_cast<cfg_server_schema*>(record);
        delete d->locale;
        d->locale = nullptr;
        cfg_type_processor<cfg_server_schema>::free(d);
        return;
    }
    // A class and type without a descriptor is left untouched.
    if (const RecordDesc* rec = find_record(cls, type))
        record_free(*rec, record);
}

void* cfg_copy_record(__cfgobj_class_t cls, int32_t type, void* record) {
    if (!record)
        return nullptr;
    // The server description goes through its own processor here as it does in cfg_free_record;
    // the two special cases must stay in step.
    if (cls == COCT_STRUCT && type == 1010)
        return cfg_type_processor<cfg_server_schema>::copy(static_cast<cfg_server_schema*>(record),
                                                           CM_COPYALL);
    const RecordDesc* rec = find_record(cls, type);
    // Null also stands for a class and type that has no descriptor, so a null result does not
    // prove that the source was null.
    return rec ? record_copy(*rec, record, CM_COPYALL) : nullptr;
}

void cfg_event_processor::copy(CfgEvent& source, CfgEvent& destination) {
    CfgEvent& d = destination;
    d.cfgServer = source.cfgServer;
    d.cfgEventType = source.cfgEventType;
    d.cfgRequestID = source.cfgRequestID;
    d.cfgObjectType = source.cfgObjectType;
    d.cfgObjectCount = source.cfgObjectCount;
    d.cfgErrorCode = source.cfgErrorCode;
    d.cfgTimestamp = source.cfgTimestamp;
    d.cfgEventNumber = source.cfgEventNumber;
    d.cfgExtraInfo3 = source.cfgExtraInfo3;
    d.cfgEncoding = source.cfgEncoding;
    if (const PayRow* row = payload_of(source.cfgEventType)) {
        for (const PayField& f : row->fields) {
            if (f.kind == Pay::None)
                break;
            // Read from the source, while the result goes to the same offset in the destination.
            void* v = field_at(source, f.offset);
            // A borrowed record points into a frame that the copy may outlive, so the copy gets
            // null instead of the pointer.
            if (borrowed(source, f.kind))
                field_at(d, f.offset) = nullptr;
            else if (v)
                field_at(d, f.offset) = copy_value(f.kind, source.cfgObjectType, v);
        }
    }
    // Outside the table because the list is not tied to an event type; it is duplicated, so each
    // event frees its own.
    if (source.cfgExtraInfo4)
        d.cfgExtraInfo4 = TKVListDup(source.cfgExtraInfo4);
}

void cfg_event_processor::move(CfgEvent& source, CfgEvent& destination) {
    // A plain struct copy passes the pointers on; zeroing the source afterwards keeps a later free
    // of it from releasing them a second time. Whatever the destination owned before must be
    // released by the caller.
    destination = source;
    memset(&source, 0, sizeof source);
    source.cfgEventType = CFGUnknownEvent;
}

void cfg_event_processor::free(CfgEvent& event) {
    // The row is looked up by the current type, so cfgEventType must not change between filling
    // the payload and this call.
    if (const PayRow* row = payload_of(event.cfgEventType)) {
        for (const PayField& f : row->fields) {
            if (f.kind == Pay::None)
                break;
            void*& v = field_at(event, f.offset);
            if (v && !borrowed(event, f.kind))
                free_value(f.kind, event.cfgObjectType, v);
            // Borrowed pointers are cleared too, though not released. A second free of the same
            // event therefore finds nothing to do.
            v = nullptr;
        }
    }
    if (event.cfgExtraInfo4) {
        TKVListFree(event.cfgExtraInfo4);
        event.cfgExtraInfo4 = nullptr;
    }
}

KS_API CfgEvent* ConfCopyEvent(CfgEvent* event) {
    if (!event)
        return nullptr;
    auto* copy = static_cast<CfgEvent*>(SpecialAlloc(sizeof(CfgEvent)));
    // copy writes only the scalars and the non-null pointers it knows; the zeroing makes all other
    // fields null.
    memset(copy, 0, sizeof *copy);
    cfg_event_processor::copy(*event, *copy);
    return copy;
}

KS_API void ConfFreeEvent(CfgEvent* event) {
    if (!event)
        return;
    // The payload goes first, as its pointers live in the block released next. That block must
    // come from SpecialAlloc, as in ConfCopyEvent; the record inside a cfg_event must not be
    // passed here.
    cfg_event_processor::free(*event);
    SpecialFree(event);
}
