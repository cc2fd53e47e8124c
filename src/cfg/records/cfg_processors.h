// The named operation families of the records. Each member is a one-line
// wrapper over the engines of cfg_engine.h, which walk the descriptors; the
// names stay because the packers, the delta code and the client call them.
// The pack and unpack members are defined with the packers (src/cfg/pack):
// only code that links the pack library calls them.
#pragma once

#include <cstdint>
#include <type_traits>

#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfg_tables.h"
#include "kestova/gsafe.h"

typedef TKVList kv_list;

// The packer a record is written through and read from (the pack library).
class cfg_pack_interface;

namespace kestova::cfg {
// Writes one record as a structure item. A NULL name becomes the default
// name of objects, deltas and briefs; structures keep none. Every field is
// attempted even after one has failed.
bool pack_record(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                 const void* record);
// Reads one record. A NULL target receives a new record; a record the
// target held is released and replaced only when the whole record read.
// After a failure the target is as it was and nothing read is left behind.
bool unpack_record(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                   void*& record);
// A list of elements of one form to one list item and back. The elements
// read are appended to the target list (a new one when it is NULL); an
// absent list leaves NULL, releasing what the target held. After a failure
// the target is as it was.
bool list_pack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST* list, const ElemType& et);
bool list_unpack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST*& list, const ElemType& et);
} // namespace kestova::cfg

// One value of kind T: a record type (_CfgSwitch ...), or int, long,
// unsigned long (32-bit words on every target), char (strings), kv_list.
template <class T> struct cfg_type_processor {
    static const kestova::cfg::RecordDesc& desc() { return *kestova::cfg::record_of<T>::desc; }
    static T* alloc(T*, __alloc_control_data control) {
        return static_cast<T*>(kestova::cfg::record_alloc(desc(), control));
    }
    // Under CM_ALLOCKEY a type with a single-value deletion key returns that
    // value (a word or a string) through the same pointer.
    static T* copy(T* source, __copy_mode_t mode) {
        return static_cast<T*>(kestova::cfg::record_copy(desc(), source, mode));
    }
    static void free(T* data) { kestova::cfg::record_free(desc(), data); }
    static int compare(T* a, T* b, bool key, bool del) {
        return kestova::cfg::record_compare(desc(), a, b, key, del);
    }
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const T* record, bool) {
        return kestova::cfg::pack_record(packer, name, id, desc(), record);
    }
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, T*& record, bool) {
        void* r = record;
        bool ok = kestova::cfg::unpack_record(packer, name, id, desc(), r);
        record = static_cast<T*>(r);
        return ok;
    }
};

template <> struct cfg_type_processor<int> {
    static int32_t* alloc(int32_t* v, __alloc_control_data c) {
        return reinterpret_cast<int32_t*>(kestova::cfg::alloc_word(reinterpret_cast<uint32_t*>(v), c));
    }
    static int32_t* copy(int32_t* v, __copy_mode_t) {
        return reinterpret_cast<int32_t*>(kestova::cfg::copy_word(reinterpret_cast<uint32_t*>(v)));
    }
    static void free(int32_t* v) { SpecialFree(v); }
    static int compare(int32_t* a, int32_t* b, bool, bool) { return kestova::cfg::compare_i32(a, b); }
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const int32_t* value,
                     bool flag);
    // A NULL target receives a new word; otherwise the value lands in it.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, int32_t*& value, bool flag);
};
// The wire's "long": signed 32-bit on both targets.
template <> struct cfg_type_processor<long> {
    static int32_t* alloc(int32_t* v, __alloc_control_data c) { return cfg_type_processor<int>::alloc(v, c); }
    static int compare(int32_t* a, int32_t* b, bool, bool) { return kestova::cfg::compare_i32(a, b); }
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const int32_t* value,
                     bool flag);
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, int32_t*& value, bool flag);
};
template <> struct cfg_type_processor<unsigned long> {
    static uint32_t* alloc(uint32_t* v, __alloc_control_data c) { return kestova::cfg::alloc_word(v, c); }
    static uint32_t* copy(uint32_t* v, __copy_mode_t) { return kestova::cfg::copy_word(v); }
    static void free(uint32_t* v) { SpecialFree(v); }
    static int compare(uint32_t* a, uint32_t* b, bool, bool) { return kestova::cfg::compare_u32(a, b); }
    // Written as the signed decimal of the same bits (4294967295 travels as -1).
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const uint32_t* value,
                     bool flag);
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, uint32_t*& value,
                       bool flag);
};
template <> struct cfg_type_processor<char> {
    static char* alloc(char* text, __alloc_control_data c) { return kestova::cfg::alloc_string(text, c); }
    static char* copy(char* text, __copy_mode_t) { return StringCreate(text); }
    static void free(char* text) { StringDelete(text); }
    static int compare(char* a, char* b, bool, bool) { return kestova::cfg::compare_string(a, b); }
    // The flag is the encipher flag.
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const char* text,
                     bool encrypt);
    // The text read replaces the target's (which is released); an absent
    // string leaves NULL.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, char*& text, bool decrypt);
};
template <> struct cfg_type_processor<kv_list> {
    static kv_list* alloc(kv_list*, __alloc_control_data c) { return kestova::cfg::alloc_kv(c); }
    static kv_list* copy(kv_list* l, __copy_mode_t) { return TKVListDup(l); }
    static void free(kv_list* l) { kestova::cfg::free_kv(l); }
    static int compare(kv_list* a, kv_list* b, bool, bool) { return kestova::cfg::compare_kv(a, b); }
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, TKVList* list, bool flag);
    // The pairs read are appended to the target list (a new one when it is
    // NULL); after a failure the target is as it was.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, TKVList*& list, bool flag);
};

struct cfg_kvlist_processor {
    static int compare_pairs(TKVPair* a, TKVPair* b) { return kestova::cfg::compare_pairs(a, b); }
    static void update_delete_pair(kv_list* l, TKVPair* p) { kestova::cfg::kv_delete_pair(l, p); }
    static void update_add_pair(kv_list* l, TKVPair* p) { kestova::cfg::kv_add_pair(l, p); }
    static void update_change_pair(kv_list* l, TKVPair* p) { kestova::cfg::kv_change_pair(l, p); }
};

namespace kestova::cfg {
template <class E> constexpr ElemType elem_of() {
    if constexpr (std::is_same_v<E, unsigned long>)
        return {ElemForm::U32, nullptr};
    else if constexpr (std::is_same_v<E, int>)
        return {ElemForm::Int, nullptr};
    else if constexpr (std::is_same_v<E, char>)
        return {ElemForm::String, nullptr};
    else
        return {ElemForm::Record, record_of<E>::desc};
}
} // namespace kestova::cfg

// A LIST whose elements are of type E (the 23 element types).
template <class E> struct cfg_list_processor {
    static constexpr kestova::cfg::ElemType et = kestova::cfg::elem_of<E>();
    static LIST* alloc(LIST*, __alloc_control_data c) { return kestova::cfg::list_alloc(c); }
    static LIST* copy(LIST* l, __copy_mode_t mode) { return kestova::cfg::list_copy(et, l, mode); }
    static void free(LIST* l) { kestova::cfg::list_free(et, l); }
    static int compare(LIST* a, LIST* b, bool) { return kestova::cfg::list_compare(et, a, b); }
    static size_t count(LIST* l) { return kestova::cfg::list_count(l); }
    static void sort(LIST* l) { kestova::cfg::list_sort(et, l); }
    static LIST* update(LIST*& field, LIST* added, LIST* changed, LIST* deleted) {
        return kestova::cfg::list_update(et, field, added, changed, deleted);
    }
    static bool pack(cfg_pack_interface& p, const char* name, uint32_t id, LIST* list) {
        return kestova::cfg::list_pack(p, name, id, list, et);
    }
    static bool unpack(cfg_pack_interface& p, const char* name, uint32_t id, LIST*& list) {
        return kestova::cfg::list_unpack(p, name, id, list, et);
    }
};

// Delta application: T the changed type, D its delta (or T itself for the
// element update and the plain structures).
template <class T, class D> struct cfg_diff_processor {
    // An object record from its delta record; the group part from a CfgDeltaGroup.
    static T* update_type(T*& record, D* delta) {
        using namespace kestova::cfg;
        if constexpr (std::is_same_v<T, D>) {
            update_element(*record_of<T>::desc, record, delta);
        } else if constexpr (std::is_same_v<T, _CfgGroup>) {
            if (record && delta)
                if (void* v = delta->deltaGroup)
                    apply_fields(*record_of<T>::desc, record, record_of<D>::desc, delta, v);
        } else {
            record_update(*record_of<T>::desc, record, delta);
        }
        return record;
    }
    // A plain structure (and agent information with its own delta); a
    // missing structure is created when the new values carry one.
    static T* update_structure(T*& record, T* values, D* delta) {
        using namespace kestova::cfg;
        if (!values)
            return record;
        if (!record)
            record = static_cast<T*>(record_alloc(*record_of<T>::desc, __alloc_control_data(false, false)));
        if constexpr (std::is_same_v<T, D>)
            apply_fields(*record_of<T>::desc, record, nullptr, nullptr, values);
        else
            apply_fields(*record_of<T>::desc, record, record_of<D>::desc, delta, values);
        return record;
    }
};

template <> struct cfg_diff_processor<int, int> {
    static int32_t* update_type(int32_t*& field, int32_t* delta) {
        kestova::cfg::update_scalar(reinterpret_cast<uint32_t*>(field), reinterpret_cast<uint32_t*>(delta));
        return field;
    }
};
template <> struct cfg_diff_processor<long, long> : cfg_diff_processor<int, int> {};
template <> struct cfg_diff_processor<unsigned long, unsigned long> {
    static uint32_t* update_type(uint32_t*& field, uint32_t* delta) {
        kestova::cfg::update_scalar(field, delta);
        return field;
    }
};
template <> struct cfg_diff_processor<char, char> {
    static char* update_type(char*& field, char* delta) { return kestova::cfg::update_string(field, delta); }
};
template <> struct cfg_diff_processor<kv_list, kv_list> {
    static kv_list* update_list(kv_list*& field, kv_list* added, kv_list* changed, kv_list* deleted) {
        return kestova::cfg::update_kv(field, added, changed, deleted);
    }
};
