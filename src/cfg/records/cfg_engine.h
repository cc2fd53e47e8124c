// The record engines: allocation, copy, release, comparison, sorting and
// delta application of any record, walking its descriptor. The typed entry
// points of cfg_processors.h and the exported Conf functions call these.
#pragma once

#include <cstdint>

#include "cfg/records/cfg_desc.h"
#include "kestova/glist.h"
#include "kestova/kvlist.h"

namespace kestova::cfg {

// The form of the elements of a LIST field.
enum class ElemForm : uint8_t { U32, Int, String, Record };

struct ElemType {
    ElemForm form;
    const RecordDesc* rec; // Record: the element's record
};

// The element type of a list field (ListU32, ListInt, ListString, ListRecord).
ElemType elem_type_of(const FieldDesc& f);
const RecordDesc& sub_record(const FieldDesc& f); // Struct, Record, ListRecord

// Field address inside a record.
inline void* field_at(void* rec, const FieldDesc& f) {
    return static_cast<char*>(rec) + f.offset;
}
inline const void* field_at(const void* rec, const FieldDesc& f) {
    return static_cast<const char*>(rec) + f.offset;
}
template <class T> inline T& field_ref(void* rec, const FieldDesc& f) {
    return *static_cast<T*>(field_at(rec, f));
}
template <class T> inline T field_val(const void* rec, const FieldDesc& f) {
    return *static_cast<const T*>(field_at(rec, f));
}
inline bool is_scalar(FieldKind k) {
    return k == FieldKind::U32 || k == FieldKind::I32 || k == FieldKind::Long || k == FieldKind::Time ||
           k == FieldKind::Enum || k == FieldKind::Flag;
}
inline bool is_list(FieldKind k) {
    return k == FieldKind::ListU32 || k == FieldKind::ListInt || k == FieldKind::ListString ||
           k == FieldKind::ListRecord;
}
inline bool is_unsigned(FieldKind k) {
    return k == FieldKind::U32;
}

// ---- Primitive values ----------------------------------------------------
int32_t compare_i32(const int32_t* a, const int32_t* b);
int32_t compare_u32(const uint32_t* a, const uint32_t* b);
int32_t compare_string(const char* a, const char* b);
int32_t compare_kv(TKVList* a, TKVList* b);
int32_t compare_pairs(TKVPair* a, TKVPair* b);
uint32_t* alloc_word(const uint32_t* value, __alloc_control_data control);
char* alloc_string(const char* text, __alloc_control_data control);
TKVList* alloc_kv(__alloc_control_data control);
uint32_t* copy_word(const uint32_t* value);
// Releases a string; a password is overwritten first.
void free_string(char* text, bool wipe);
// Releases a key-value list; the values of pairs keyed "password" are overwritten first.
void free_kv(TKVList* list);

// Delta rules of one field.
void update_scalar(uint32_t* field, const uint32_t* delta);
char* update_string(char*& field, const char* delta, bool wipe = false);
TKVList* update_kv(TKVList*& field, TKVList* added, TKVList* changed, TKVList* deleted);
void kv_delete_pair(TKVList* list, TKVPair* pair);
void kv_add_pair(TKVList* list, TKVPair* pair);
void kv_change_pair(TKVList* list, TKVPair* pair);

// ---- Lists ----------------------------------------------------------------
LIST* list_alloc(__alloc_control_data control);
LIST* list_copy(const ElemType& et, LIST* src, __copy_mode_t mode);
void list_free(const ElemType& et, LIST* list);
uint32_t list_count(const LIST* list);
void list_sort(const ElemType& et, LIST* list);
int32_t list_compare(const ElemType& et, LIST* a, LIST* b);
LIST* list_update(const ElemType& et, LIST*& field, LIST* added, LIST* changed, LIST* deleted);
// One element: copy, release, compare and update by its form.
void* elem_copy(const ElemType& et, void* e, __copy_mode_t mode);
void elem_free(const ElemType& et, void* e);
int32_t elem_compare(const ElemType& et, void* a, void* b, bool key, bool del);
void elem_update(const ElemType& et, void* e, void* changed);

// ---- Records --------------------------------------------------------------
void* record_alloc(const RecordDesc& rec, __alloc_control_data control);
void* record_copy(const RecordDesc& rec, const void* src, __copy_mode_t mode);
void record_free(const RecordDesc& rec, void* data);
int32_t record_compare(const RecordDesc& rec, void* a, void* b, bool key, bool del);
// Applies a delta record to an object record (object types 1 to 44).
void* record_update(const RecordDesc& object, void* record, void* delta);
// The delta rules over the fields of a record, from the record of new values
// `values` and the partners in the delta `delta` (either may be NULL).
void apply_fields(const RecordDesc& rec, void* record, const RecordDesc* delta_rec, void* delta,
                  void* values);
// Non-key fields of an element from its changed twin.
void update_element(const RecordDesc& rec, void* element, void* changed);

} // namespace kestova::cfg
