// Look-ups over the generated record and enumeration descriptors.
#include "cfg/records/cfg_desc.h"

#include <cstring>
#include <span>

#include "cfg/records/cfg_tables.h"

namespace kestova::cfg {

namespace {

// Finds descriptors by scanning the generated tables from front to back, so the first match wins.
// The pointers returned lead into those tables, and callers must not release them. Failure is
// reported as nullptr, or as -1 where an index is returned.
std::span<const RecordDesc> family(__cfgobj_class_t kind) {
    switch (kind) {
    case COCT_OBJECT:
        return kObjectRecords;
    case COCT_DELTA:
        return kDeltaRecords;
    case COCT_BRIEF:
        return kBriefRecords;
    case COCT_STRUCT:
        return kStructRecords;
    default:
        // An unknown kind gives an empty span, so the scan in find_record ends at once with
        // nullptr.
        return {};
    }
}

} // namespace

const RecordDesc* find_record(__cfgobj_class_t kind, int32_t id) {
    for (const RecordDesc& rec : family(kind)) {
        if (rec.id == id) {
            return &rec;
        }
    }
    return nullptr;
}

const RecordDesc* find_record(const char* name) {
    if (!name) {
        return nullptr;
    }
    // The kinds are searched in this order, so an object record is found before a structure of the
    // same name.
    for (__cfgobj_class_t kind : {COCT_OBJECT, COCT_DELTA, COCT_BRIEF, COCT_STRUCT}) {
        for (const RecordDesc& rec : family(kind)) {
            if (std::strcmp(rec.name, name) == 0) {
                return &rec;
            }
        }
    }
    return nullptr;
}

const EnumDesc* find_enum(const char* name) {
    if (!name) {
        return nullptr;
    }
    for (const EnumDesc& e : kEnums) {
        if (std::strcmp(e.name, name) == 0) {
            return &e;
        }
    }
    return nullptr;
}

int32_t find_field(const RecordDesc& rec, const char* name) {
    if (!name) {
        return -1;
    }
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        if (std::strcmp(rec.fields[i].name, name) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

} // namespace kestova::cfg
