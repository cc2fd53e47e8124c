// Property access by attribute id over the record descriptors.
#include "cfg/records/cfgobj_processor.h"

#include <cstring>

#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfg_hooks.h"
#include "kestova/cfgrecords.h"

using namespace kestova::cfg;

namespace {

// The property code dispatches on these values, and get_class_type_by_style accepts them as plain
// numbers from callers, so a change here also changes what that public function recognises.
constexpr uint32_t kStyleInt = 0x101, kStyleEnum = 0x8, kStyleDBID = 0x201, kStyleString = 0x401,
                   kStyleEmbedded = 0x2, kStyleStructPtr = 0x1002, kStyleObjectPtr = 0x1004,
                   kStyleDeltaPtr = 0x3000, kStyleStructList = 0x22, kStyleOther = 0x4000;

// These are the styles the _ex searches descend into. kStyleStructList is not among them, so
// attributes that exist only in the elements of a record list are not found by those searches.
bool nested_style(uint32_t s) {
    return s == kStyleEmbedded || s == kStyleStructPtr || s == kStyleObjectPtr || s == kStyleDeltaPtr;
}

// The record a nested field leads to, and its type for the nested handle.
int32_t nested_type(const FieldDesc& f) {
    // An inline ID does not use its ref_id; its structure type is fixed at 1033, and set_field
    // looks up the structure descriptor with the same number.
    return f.kind == FieldKind::InlineID ? 1033 : f.ref_id;
}

// An inline ID lies inside the parent record, so the field address already is the nested record.
// Other nested fields hold a pointer that has to be read first and may be null.
void* nested_record(const FieldDesc& f, void* field) {
    return f.kind == FieldKind::InlineID ? field : *static_cast<void**>(field);
}

// Releases what a pointer field holds before another value replaces it.
void release_field(const FieldDesc& f, void* old) {
    if (!old)
        return;
    // The field kind selects the matching release routine. Kinds not listed release nothing;
    // strings do not come through here from set_field, which hands them to update_string instead.
    switch (f.kind) {
    case FieldKind::ListU32:
    case FieldKind::ListInt:
    case FieldKind::ListString:
    case FieldKind::ListRecord:
        list_free(elem_type_of(f), static_cast<LIST*>(old));
        break;
    case FieldKind::KVList:
        free_kv(static_cast<TKVList*>(old));
        break;
    case FieldKind::Struct:
    case FieldKind::Record:
        record_free(sub_record(f), old);
        break;
    default:
        break;
    }
}

} // namespace

// An empty handle: without a record the property getters and setters return false, get_name
// returns null and get_dbid returns 0.
cfgobj_processor::cfgobj_processor() : object_class(COCT_UNKNOWN), object_type(0), object_data(nullptr) {}

// Keeps the pointer without copying the record. The class has no destructor that releases it, so
// the record must outlive the handle and its owner still has to free it.
cfgobj_processor::cfgobj_processor(__cfgobj_class_t cls, int type, void* data)
    : object_class(cls), object_type(type), object_data(data) {}

cfgobj_class_t cfgobj_processor::get_class_type(int schema_id) {
    switch (schema_id) {
    case 2:
        return COCT_OBJECT;
    case 3:
        return COCT_DELTA;
    case 4:
        return COCT_STRUCT;
    case 7:
        return COCT_BRIEF;
    default:
        return COCT_UNKNOWN;
    }
}

// Needed for descending into nested fields: the style picks the class and nested_type() the type,
// and together they select the nested record's descriptor. A style that is not nested gives
// COCT_UNKNOWN, for which get_class() finds nothing.
cfgobj_class_t cfgobj_processor::get_class_type_by_style(unsigned long style) {
    switch (style) {
    case kStyleEmbedded:
    case kStyleStructPtr:
        return COCT_STRUCT;
    case kStyleObjectPtr:
        return COCT_OBJECT;
    case kStyleDeltaPtr:
        return COCT_DELTA;
    default:
        return COCT_UNKNOWN;
    }
}

// The result decides how set_field treats the field: as a four-byte word, a string, an inline
// structure or an owned pointer. Lists of numbers or strings and key-value lists fall to
// kStyleOther, so they are stored as owned pointers.
uint32_t cfgobj_processor::attribute_style(const FieldDesc& f) {
    switch (f.kind) {
    case FieldKind::U32:
        return kStyleDBID;
    case FieldKind::I32:
    case FieldKind::Long:
    case FieldKind::Time:
        return kStyleInt;
    case FieldKind::Enum:
    case FieldKind::Flag:
        return kStyleEnum;
    case FieldKind::String:
        return kStyleString;
    case FieldKind::InlineID:
        return kStyleEmbedded;
    case FieldKind::Struct:
        return kStyleStructPtr;
    case FieldKind::Record:
        // A record reference takes its style from the class it refers to; anything other than an
        // object or a delta is handled as a structure.
        return f.ref_kind == COCT_OBJECT  ? kStyleObjectPtr
               : f.ref_kind == COCT_DELTA ? kStyleDeltaPtr
                                          : kStyleStructPtr;
    case FieldKind::ListRecord:
        return kStyleStructList;
    default:
        return kStyleOther;
    }
}

const cfglib_class_desc* cfgobj_processor::get_class() const {
    switch (object_class) {
    case COCT_OBJECT:
    case COCT_DELTA:
    case COCT_BRIEF:
    case COCT_STRUCT:
        return find_record(object_class, object_type);
    default:
        return nullptr;
    }
}

// Searches the top level only, and the first field with the id wins. Id 0 is refused because it
// marks fields that are not schema properties; otherwise a request for 0 would match the first of
// those.
const FieldDesc* cfgobj_processor::find(unsigned long attr_id) const {
    const RecordDesc* c = get_class();
    if (!c || attr_id == 0)
        return nullptr;
    for (uint32_t i = 0; i < c->field_count; ++i)
        if (c->fields[i].attr_id == attr_id)
            return &c->fields[i];
    return nullptr;
}

// Hands back the address of the field inside the record, not its value, so writing through it
// changes the record. On failure the caller's pointer is left as it was.
bool cfgobj_processor::get_property(unsigned long attr_id, cfglib_var*& field) {
    if (!object_data)
        return false;
    const FieldDesc* f = find(attr_id);
    if (!f)
        return false;
    field = static_cast<cfglib_var*>(field_at(object_data, *f));
    return true;
}

// Searches depth first in descriptor order, so a match inside an earlier nested record wins over a
// top-level match in a later field. The output pointer doubles as a working variable: after a
// false return it may hold the address of some other field, so callers must test the result before
// using it.
bool cfgobj_processor::get_property_ex(unsigned long attr_id, cfglib_var*& field) {
    const RecordDesc* c = object_data ? get_class() : nullptr;
    if (!c || attr_id == 0)
        return false;
    for (uint32_t i = 0; i < c->field_count; ++i) {
        const FieldDesc& f = c->fields[i];
        if (f.attr_id == 0)
            continue; // not a property of the schema
        field = static_cast<cfglib_var*>(field_at(object_data, f));
        if (f.attr_id == attr_id)
            return true;
        uint32_t style = attribute_style(f);
        if (!nested_style(style))
            continue;
        // An absent nested record is skipped and the search goes on with the next field.
        void* inner = nested_record(f, field);
        if (!inner)
            continue;
        cfgobj_processor nested(get_class_type_by_style(style), nested_type(f), inner);
        if (nested.get_property_ex(attr_id, field))
            return true;
    }
    return false;
}

// Does not look at object_data: the caller supplies the field address, which must be that of this
// attribute in a record of the handle's class and type. Only a null address is refused.
bool cfgobj_processor::set_field(unsigned long attr_id, cfglib_var* field, cfglib_var* value) {
    const FieldDesc* f = find(attr_id);
    return f && field ? set_field(*f, field, value) : false;
}

bool cfgobj_processor::set_field(const FieldDesc& f, void* field, cfglib_var* value) {
    uint32_t style = attribute_style(f);
    switch (style) {
    case kStyleInt:
    case kStyleEnum:
    case kStyleDBID:
        if (!value)
            return false;
        // Exactly four bytes are read from the value, so it has to point to a 32-bit word.
        std::memcpy(field, value, sizeof(uint32_t));
        return true;
    case kStyleString:
        // Here the value is itself the character pointer, not the address of one. The last
        // argument is true only for a field named "password". A null value is passed on as well,
        // and the call still reports success.
        update_string(*static_cast<char**>(field), reinterpret_cast<const char*>(value),
                      std::strcmp(f.name, "password") == 0);
        return true;
    case kStyleEmbedded: {
        const RecordDesc* s = find_record(COCT_STRUCT, nested_type(f));
        if (!s || !value)
            return false;
        // A deep copy, so the record shares nothing with the caller's; what
        // the field held is released (a copy first: the value may be the
        // field itself).
        const size_t size = f.kind == FieldKind::InlineID ? sizeof(CfgID) : s->size;
        void* fresh = record_copy(*s, value, CM_COPYALL);
        // The old content sits inside the parent record and cannot be freed in place. Its bytes
        // are moved to a block of their own, so that record_free can release it like any
        // separately allocated record.
        void* old = SpecialAlloc(size);
        std::memcpy(old, field, size);
        std::memcpy(field, fresh, size);
        // Frees only the outer block. Whatever the copy points to now belongs to the field, so
        // record_free here would destroy the content just stored.
        SpecialFree(fresh);
        record_free(*s, old);
        return true;
    }
    default: {
        // The record takes the pointer over and releases what it replaces.
        void*& slot = *static_cast<void**>(field);
        // Storing the pointer the field already holds releases nothing; without that test the
        // record would keep a pointer to freed memory. A null value releases the old content and
        // leaves the field empty.
        void* fresh = value;
        if (slot != fresh)
            release_field(f, slot);
        slot = fresh;
        return true;
    }
    }
}

// Writes top-level attributes only and does not create or release a person's agent information;
// that happens only in set_property_ex.
bool cfgobj_processor::set_property(unsigned long attr_id, cfglib_var* value) {
    if (!object_data)
        return false;
    const FieldDesc* f = find(attr_id);
    return f ? set_field(*f, field_at(object_data, *f), value) : false;
}

// Walks the record in the same order as get_property_ex. A match at the current level ends the
// search with the result of set_field, even when that is false, while a failure inside a nested
// record lets the search continue with later fields.
bool cfgobj_processor::set_property_ex(unsigned long attr_id, cfglib_var* value) {
    const RecordDesc* c = object_data ? get_class() : nullptr;
    if (!c || attr_id == 0)
        return false;
    for (uint32_t i = 0; i < c->field_count; ++i) {
        const FieldDesc& f = c->fields[i];
        if (f.attr_id == 0)
            continue;
        void* field = field_at(object_data, f);
        if (f.attr_id == attr_id) {
            // Setting isAgent of a person creates or releases its agent information.
            if (hooks::is_agent_flag(object_type, static_cast<uint32_t>(attr_id)) && value &&
                object_class == COCT_OBJECT) {
                auto* person = static_cast<CfgPerson*>(object_data);
                int32_t flag;
                // The flag is compared after a four-byte copy. A value that is neither CFGTrue nor
                // CFGFalse leaves the agent information alone but is still stored below.
                std::memcpy(&flag, value, sizeof flag);
                // Structure descriptor 1012 has to be registered before this attribute is set,
                // since both allocation and release go through it.
                const RecordDesc& info = *find_record(COCT_STRUCT, 1012);
                if (flag == CFGTrue && !person->agentInfo)
                    person->agentInfo =
                        static_cast<CfgAgentInfo*>(record_alloc(info, __alloc_control_data(true, false)));
                else if (flag == CFGFalse && person->agentInfo) {
                    record_free(info, person->agentInfo);
                    // The cleared pointer lets a later CFGTrue allocate a new record and keeps
                    // nested searches from entering the released one.
                    person->agentInfo = nullptr;
                }
            }
            // The flag itself is written by the ordinary path, after the agent information has
            // been brought into line with it.
            return set_field(f, field, value);
        }
        uint32_t style = attribute_style(f);
        if (!nested_style(style))
            continue;
        void* inner = nested_record(f, field);
        if (!inner)
            continue;
        cfgobj_processor nested(get_class_type_by_style(style), nested_type(f), inner);
        if (nested.set_property_ex(attr_id, value))
            return true;
    }
    return false;
}

// The attribute that serves as the name depends on the type number alone, not on the class: 121
// for CFGPerson, 90 for CFGDN and 89 where no case applies. The nested search also finds names
// held in an inner record. The returned text still belongs to the record, so it must not be freed
// or used after that field changes.
const char* cfgobj_processor::get_name() {
    unsigned long attr = 89;
    switch (object_type) {
    case CFGDN:
        attr = 90;
        break;
    case CFGAgentLogin:
        attr = 84;
        break;
    case CFGIVRPort:
        attr = 307;
        break;
    case CFGPerson:
        attr = 121;
        break;
    default:
        break;
    }
    cfglib_var* field = nullptr;
    if (!get_property_ex(attr, field))
        return nullptr;
    // The search yields the address of the string field, so one dereference gives the text, which
    // may be null.
    return *reinterpret_cast<char**>(field);
}

// Relies on record layout instead of attribute ids: the DBID must be the first word of a plain
// object, and the first field of a group object must point to its CfgGroup. Structures, briefs and
// empty handles give 0.
uint32_t cfgobj_processor::get_dbid() const {
    if ((object_class != COCT_OBJECT && object_class != COCT_DELTA) || !object_data || object_type == 0)
        return 0;
    bool group = object_type == CFGAgentGroup || object_type == CFGPlaceGroup || object_type == CFGDNGroup ||
                 object_type == CFGAccessGroup;
    // This read is meaningful only for groups and deltas, whose first field is a pointer. For a
    // plain object the same bytes begin with the DBID, so the value goes unused there.
    void* first = *static_cast<void**>(object_data);
    if (group) {
        void* gi = first;
        // A group delta needs one more step than a group object: its first field leads to a nested
        // delta, whose own first field leads to the CfgGroup. A null at either step gives 0.
        if (object_class == COCT_DELTA)
            gi = first ? *static_cast<void**>(first) : nullptr;
        return gi ? static_cast<CfgGroup*>(gi)->DBID : 0;
    }
    if (object_class == COCT_OBJECT)
        return *static_cast<uint32_t*>(object_data);
    // The first field of any other delta points to a record that itself starts with the DBID. A
    // delta without that record gives 0.
    return first ? *static_cast<uint32_t*>(first) : 0;
}
