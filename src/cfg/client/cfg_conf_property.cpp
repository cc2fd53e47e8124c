// The Conf property functions: fields of any record read and set by
// attribute id through the record handle, and the access-mask text.
#include "cfg/records/cfgobj_processor.h"
#include "kestova/cfgclient.h"

namespace {

// Attribute ids are positive; 0 and negative ones name no property.
cfgobj_processor handle(cfgobj_class_t cls, int type, void* object) {
    return cfgobj_processor(cls, type, object);
}

// The range check works on the unsigned value, before the cast: 10 still goes to get_class_type,
// 11 gives COCT_UNKNOWN, and 4294967295 is refused here instead of reaching the lookup as -1.
cfgobj_class_t class_of(unsigned long schema_id) {
    return schema_id > 10 ? COCT_UNKNOWN : cfgobj_processor::get_class_type(static_cast<int>(schema_id));
}

// Null stands for each refusal: no record, an unknown class, an id of 0 or below, or a field the
// processor does not find. The typed readers below dereference the result, so it must be the
// address of the field and not its value; a text field comes back as a char**.
void* property_address(cfgobj_class_t cls, int type_id, int property_id, void* object, bool extended) {
    if (!object || cls == COCT_UNKNOWN || property_id <= 0)
        return nullptr;
    cfgobj_processor p = handle(cls, type_id, object);
    cfglib_var* field = nullptr;
    const unsigned long attr = static_cast<unsigned long>(property_id);
    if (!(extended ? p.get_property_ex(attr, field) : p.get_property(attr, field)))
        return nullptr;
    return field;
}

// Turns the null of property_address into the -1 and 1 of the fixed-class getters. A null property
// is allowed and makes the call a plain test for the field; on failure *property keeps its old
// value.
int get_fixed(cfgobj_class_t cls, int type_id, int property_id, void* object, void** property) {
    void* field = property_address(cls, type_id, property_id, object, false);
    if (!field)
        return -1;
    if (property)
        *property = field;
    return 1;
}

// Refuses the same arguments as property_address, but with -1. The value is not checked here: a
// null goes on to the processor, whose answer alone decides between 1 and -1.
int set_property(cfgobj_class_t cls, int type_id, int property_id, void* object, void* value, bool extended) {
    if (!object || cls == COCT_UNKNOWN || property_id <= 0)
        return -1;
    cfgobj_processor p = handle(cls, type_id, object);
    const unsigned long attr = static_cast<unsigned long>(property_id);
    auto* cell = static_cast<cfglib_var*>(value);
    return (extended ? p.set_property_ex(attr, cell) : p.set_property(attr, cell)) ? 1 : -1;
}

} // namespace

extern "C" {

KS_API void* ConfGetClassProperty(unsigned long schema_id, int type_id, int property_id, void* object) {
    return property_address(class_of(schema_id), type_id, property_id, object, false);
}

KS_API void* ConfGetClassPropertyEx(unsigned long schema_id, int type_id, int property_id, void* object) {
    return property_address(class_of(schema_id), type_id, property_id, object, true);
}

KS_API int ConfGetObjectProperty(int object_type, int property_id, void* object, void** property) {
    return get_fixed(COCT_OBJECT, object_type, property_id, object, property);
}

KS_API int ConfGetDeltaProperty(int object_type, int property_id, void* object, void** property) {
    return get_fixed(COCT_DELTA, object_type, property_id, object, property);
}

KS_API int ConfGetStructProperty(int struct_type, int property_id, void* object, void** property) {
    return get_fixed(COCT_STRUCT, struct_type, property_id, object, property);
}

// The -1 for a missing field is also a value the field may hold. A caller that must tell the two
// apart asks ConfGetClassProperty, where only a missing field gives null.
KS_API int ConfGetIntProperty(unsigned long schema_id, int type_id, int property_id, void* object) {
    void* field = ConfGetClassProperty(schema_id, type_id, property_id, object);
    return field ? *static_cast<int32_t*>(field) : -1;
}

KS_API unsigned long ConfGetLongProperty(unsigned long schema_id, int type_id, int property_id,
                                         void* object) {
    void* field = ConfGetClassProperty(schema_id, type_id, property_id, object);
    // The field is read as 32 bits and then widened. Where unsigned long has 64 bits, reading
    // through that type would take in four bytes beyond the value.
    return field ? *static_cast<uint32_t*>(field) : 0;
}

KS_API char* ConfGetStringProperty(unsigned long schema_id, int type_id, int property_id, void* object) {
    void* field = ConfGetClassProperty(schema_id, type_id, property_id, object);
    // Hands out the pointer stored in the record, not a copy, and the record goes on holding it.
    return field ? *static_cast<char**>(field) : nullptr;
}

KS_API void* ConfGetVoidProperty(unsigned long schema_id, int type_id, int property_id, void* object) {
    void* field = ConfGetClassProperty(schema_id, type_id, property_id, object);
    return field ? *static_cast<void**>(field) : nullptr;
}

KS_API int ConfSetClassProperty(unsigned long schema_id, int type_id, int property_id, void* object,
                                void* property) {
    return set_property(class_of(schema_id), type_id, property_id, object, property, false);
}

KS_API int ConfSetClassPropertyEx(unsigned long schema_id, int type_id, int property_id, void* object,
                                  void* property) {
    return set_property(class_of(schema_id), type_id, property_id, object, property, true);
}

KS_API int ConfSetObjectProperty(int object_type, int property_id, void* object, void* property) {
    return set_property(COCT_OBJECT, object_type, property_id, object, property, false);
}

KS_API int ConfSetDeltaProperty(int object_type, int property_id, void* object, void* property) {
    return set_property(COCT_DELTA, object_type, property_id, object, property, false);
}

KS_API int ConfSetStructProperty(int struct_type, int property_id, void* object, void* property) {
    return set_property(COCT_STRUCT, struct_type, property_id, object, property, false);
}

KS_API void ConfCreateStringAccessMask(unsigned long positive_mask, unsigned long negative_mask,
                                       char* string_mask) {
    if (!string_mask)
        return;
    _MaskFill(0xFF, string_mask, '?');
    _MaskFill(positive_mask, string_mask, '1');
    _MaskFill(negative_mask, string_mask, '0');
}

} // extern "C"

// The highest bit comes first: 0x80 gives 0 and 0x01 gives 7. The mask must be a single bit of the
// low byte, because any other value also gives 0.
KS_API int _MaskIndex(unsigned long mask) {
    for (int position = 0; position < 8; ++position)
        if (mask == (0x80ul >> position))
            return position;
    return 0;
}

// Positions whose bit is clear keep their character, which lets calls be layered. Mask 0x05 writes
// positions 5 and 7 only, and bits above 0x80 are ignored.
KS_API void _MaskFill(unsigned long mask, char* string_mask, char mask_char) {
    if (!string_mask)
        return;
    for (unsigned long bit = 0x80; bit; bit >>= 1)
        if (mask & bit)
            string_mask[_MaskIndex(bit)] = mask_char;
}
