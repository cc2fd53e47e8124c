// The delta engines: the primitive diffs of scalars, texts and key-value
// lists, the list and structure diffs, and the record diff, merge and
// compare, all walking the record descriptors and the partner columns of
// the delta records. The exported Conf functions call these.
#pragma once

#include <cstdint>

#include "cfg/records/cfg_engine.h"
#include "kestova/glist.h"
#include "kestova/kvlist.h"

namespace kestova::cfg::delta {

// ---- Primitives --------------------------------------------------------
// The scalar rule: nothing when equal; else the new value, or the old one
// when the new one is 0. Absent values or an absent target record nothing.
int diff_scalar(const uint32_t* old_value, const uint32_t* new_value, uint32_t* target);
// The text rule: a copy of the new text, or the empty text for an absent one.
int diff_text(const char* old_text, const char* new_text, char*& target);
// Key-value lists: added pairs, changed pairs, deleted keys.
int diff_kv(TKVList* old_list, TKVList* new_list, TKVList*& added, TKVList*& changed, TKVList*& deleted);
void diff_pairs(TKVPair* old_pair, TKVPair* new_pair, TKVList*& added, TKVList*& changed, TKVList*& deleted);
TKVList* test_create(TKVList*& list);
void join_kv_list(TKVList* dst, TKVList* src);
int get_tv_list_length(TKVList* src);
int is_null_structure(const char* ptr, int size);
// The null test of a record: every byte outside its key fields is zero.
bool record_is_null(const RecordDesc& rec, const void* ptr);

// ---- Lists and structures ----------------------------------------------
// `changed` NULL: the element type is compared whole and has no changed list.
int diff_list(const ElemType& et, LIST* old_list, LIST* new_list, LIST*& added, LIST** changed,
              LIST*& deleted);
// Non-key scalar and text fields of two present records into `target`.
int diff_element_fields(const RecordDesc& rec, void* a, void* b, void* target);
// An embedded structure without a delta twin; `test` picks the test twin.
int diff_structure(const RecordDesc& rec, void* a, void* b, void*& target, bool test);

// ---- Records -------------------------------------------------------------
// Object types 1 to 44; `pdelta` receives the delta record.
int diff_object(int32_t type, void* o1, void* o2, void*& pdelta, bool test);
// The group part: the delta record stays in `pdelta` also on 0.
int diff_group(void* g1, void* g2, void*& pdelta, bool test);
void merge_delta(const RecordDesc& drec, void* dst, void* src);
int compare_delta(const RecordDesc& drec, void* dst, void* src);

} // namespace kestova::cfg::delta
