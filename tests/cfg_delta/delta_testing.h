// Fixtures of the delta tests: random records from the record-operation
// filler, cleaned of what the delta convention cannot express, and random
// second versions of them.
#pragma once

#include <string>

#include "../cfg_ops/ops_testing.h"
#include "cfg/delta/cfg_delta_engine.h"
#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"

namespace delta_testing {

using namespace kestova::cfg;
using ops_testing::Filler;

// Builds pairs of random records that a delta can describe. random_object fills a record from the
// Filler and passes it through clean; second_version deep-copies such a record and lets Mutator
// rewrite its non-key fields. dedupe, with same_element as its test, runs inside clean and at the
// end of a mutation that keeps the list, so both versions reach the diff without repeated keys.
// element_order and first_difference read records without changing them, one to detect reordered
// lists by pointer, the other to name a mismatch. The random choices come from the caller's
// Filler, so adding or moving a draw shifts those after it.
inline bool is_group_type(int type) {
    return type == 5 || type == 6 || type == 17 || type == 21;
}

// Two list elements that the receiver cannot tell apart: equal keys, or
// equal first key fields (a deletion key of some types holds only that).
inline bool same_element(const ElemType& et, void* a, void* b) {
    if (elem_compare(et, a, b, true, false) == 0)
        return true;
    if (et.form != ElemForm::Record)
        return false;
    // The search stops at the first field whose key mark is exactly 1. With a two-part key,
    // elements (7, 1) and (7, 2) would therefore match here although the full key compare told
    // them apart.
    for (uint32_t i = 0; i < et.rec->field_count; ++i) {
        const FieldDesc& f = et.rec->fields[i];
        if (f.key == 1)
            return f.kind == FieldKind::String
                       ? compare_string(field_val<char*>(a, f), field_val<char*>(b, f)) == 0
                       : field_val<uint32_t>(a, f) == field_val<uint32_t>(b, f);
    }
    return false;
}

// Keeps the first of several matching elements: keys 5, 3, 5 become 5, 3. The cost grows with the
// square of the length, which suits short test lists.
inline void dedupe(const ElemType& et, LIST* l) {
    if (!l)
        return;
    for (NODE* n = l->pNodeHead; n;) {
        // Read before a possible removal, because n may no longer be usable once ListRemoveNode
        // has run.
        NODE* next = n->pNodeNext;
        bool dup = false;
        // Scans the nodes before n, which are already free of repeats, and stops at n so that an
        // element never meets itself.
        for (NODE* m = l->pNodeHead; m != n && !dup; m = m->pNodeNext)
            dup = same_element(et, m->pObject, n->pObject);
        if (dup) {
            elem_free(et, n->pObject);
            ListRemoveNode(l, n);
        }
        n = next;
    }
}

// Removes repeated list keys everywhere in a record tree, and gives absent
// key texts the empty text: the record compare orders an absent key text
// before and after every other one, so it cannot compare such lists.
inline void clean(const RecordDesc& rec, void* r) {
    if (!r)
        return;
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        if (f.key && f.kind == FieldKind::String && !field_val<char*>(r, f))
            field_ref<char*>(r, f) = StringCreate("");
        if (is_list(f.kind)) {
            LIST* l = field_val<LIST*>(r, f);
            dedupe(elem_type_of(f), l);
            if (f.kind == FieldKind::ListRecord)
                for (NODE* n = l ? l->pNodeHead : nullptr; n; n = n->pNodeNext)
                    clean(sub_record(f), n->pObject);
        } else if (f.kind == FieldKind::Struct) {
            clean(sub_record(f), field_val<void*>(r, f));
        }
    }
}

// Changes a record in place. It holds the Filler by reference, so the Filler must outlive it, and
// the draws continue the caller's sequence.
struct Mutator {
    Filler& fill;
    int percent = 30;

    // Takes the pointer by reference because the list may be freed, replaced or created. One call
    // in ten swaps it for an absent or an empty list, two states that key-value compares tell
    // apart.
    void kv(TKVList*& l) {
        if (fill.chance(10)) {
            free_kv(l);
            l = fill.chance(50) ? nullptr : TKVListCreate();
            return;
        }
        if (!l)
            l = TKVListCreate();
        // Keys and types are copied out first: the loop deletes and adds pairs, so a walk along
        // kv_next could follow a deleted pair or visit a new one.
        std::vector<std::pair<std::string, TKVType>> pairs;
        for (TKVPair* p = l->list; p; p = p->kv_next)
            pairs.emplace_back(p->key, p->type);
        for (auto& [key, type] : pairs) {
            if (!fill.chance(40))
                continue;
            TKVPair* p = TKVListGetPair(l, key.c_str(), nullptr);
            switch (type) {
            case KVTypeInt:
                // A value may turn into a text (sections keep their kind:
                // the receiver never swaps a value and a section).
                TKVListDeletePair(l, key.c_str());
                // Of the changed integers about 30 percent become a text, 21 percent (0.7 times
                // 0.3) a zero, and the rest a random word.
                if (fill.chance(30))
                    TKVListAddString(l, key.c_str(), "t");
                else
                    TKVListAddInt(l, key.c_str(), fill.chance(30) ? 0 : static_cast<int>(fill.word()));
                break;
            case KVTypeString:
                TKVListDeletePair(l, key.c_str());
                TKVListAddString(l, key.c_str(), fill.chance(50) ? "w" : "x");
                break;
            case KVTypeBinary:
                TKVListDeletePair(l, key.c_str());
                TKVListAddBinary(l, key.c_str(), "\x07", 1);
                break;
            case KVTypeList:
                if (TKVList* nested = p->_value._list_value) {
                    if (fill.chance(50)) {
                        TKVListDeletePair(nested, "inner");
                        TKVListAddInt(nested, "inner", static_cast<int>(fill.word()));
                    } else {
                        TKVListDeletePair(nested, "password");
                        TKVListAddString(nested, "password", "other");
                    }
                }
                break;
            default:
                break;
            }
        }
        return kv_tail(l);
    }
    void kv_tail(TKVList* l) {
        if (fill.chance(30))
            TKVListDeletePair(l, "k1");
        if (fill.chance(30) && !TKVListGetPair(l, "n1", nullptr))
            TKVListAddInt(l, "n1", static_cast<int>(fill.word()));
    }
    // Drops the whole list in one call of ten; otherwise it removes the head, adds an element and
    // edits elements, each by chance, so that one diff can hold deletions, additions and changes
    // together.
    void list(const ElemType& et, LIST*& l) {
        if (fill.chance(10)) {
            list_free(et, l);
            l = nullptr;
            return;
        }
        if (!l)
            l = ListCreate();
        if (l->pNodeHead && fill.chance(40)) {
            elem_free(et, l->pNodeHead->pObject);
            ListRemoveNode(l, l->pNodeHead);
        }
        if (fill.chance(50)) {
            // depth belongs to the shared Filler, so it is raised for this one draw and put back
            // to 0; a value left behind would carry over into later records.
            fill.depth = 2;
            void* e = fill.element(et);
            if (et.form == ElemForm::Record)
                clean(*et.rec, e);
            ListAddTail(l, e);
            fill.depth = 0;
        }
        if (et.form == ElemForm::Record)
            for (NODE* n = l->pNodeHead; n; n = n->pNodeNext)
                if (fill.chance(40))
                    fields(*et.rec, n->pObject, false);
        // Comes last because a random new element may repeat a key in use. The earlier element
        // then stays and the new one is freed.
        dedupe(et, l);
    }
    // Changes non-key fields of `r` at random.
    void fields(const RecordDesc& rec, void* r, bool lists = true) {
        for (uint32_t i = 0; i < rec.field_count; ++i) {
            const FieldDesc& f = rec.fields[i];
            // Keys are tested before the draw, so they use up no random number and the two
            // versions still match by key.
            if (f.key || !fill.chance(percent))
                continue;
            switch (f.kind) {
            case FieldKind::String:
                StringDelete(field_val<char*>(r, f));
                field_ref<char*>(r, f) = fill.text();
                break;
            case FieldKind::KVList:
                kv(field_ref<TKVList*>(r, f));
                break;
            case FieldKind::ListU32:
            case FieldKind::ListInt:
            case FieldKind::ListString:
            case FieldKind::ListRecord:
                if (lists)
                    list(elem_type_of(f), field_ref<LIST*>(r, f));
                break;
            case FieldKind::Struct: {
                void*& s = field_ref<void*>(r, f);
                if (s)
                    fields(sub_record(f), s);
                else if (fill.chance(50)) {
                    fill.depth = 1;
                    s = fill.record(sub_record(f));
                    fill.depth = 0;
                    clean(sub_record(f), s);
                }
                break;
            }
            case FieldKind::InlineID:
                field_ref<CfgID>(r, f).DBID = fill.chance(30) ? 0 : fill.word();
                break;
            default:
                // Kinds that are not scalar fall through unchanged. Zero gets its own chance
                // because a random word would hardly hit it, and deltas treat it specially.
                if (is_scalar(f.kind))
                    field_ref<uint32_t>(r, f) = fill.chance(30) ? 0 : fill.word();
                break;
            }
        }
    }
};

// A random object of the type with its lists free of repeated keys (and, for
// the group types, a group part).
inline void* random_object(Filler& fill, int type) {
    const RecordDesc& rec = *find_record(COCT_OBJECT, type);
    void* r = fill.record(rec);
    clean(rec, r);
    if (is_group_type(type)) {
        // In the group types the first field points to the group part. The Filler may have left it
        // absent, so it is drawn and cleaned here.
        void*& g = field_ref<void*>(r, rec.fields[0]);
        if (!g) {
            g = fill.record(sub_record(rec.fields[0]));
            clean(sub_record(rec.fields[0]), g);
        }
    }
    return r;
}

// A second version: a deep copy with random changes; embedded structures
// are never taken away, and the group types keep their `type`.
inline void* second_version(Filler& fill, int type, void* old) {
    const RecordDesc& rec = *find_record(COCT_OBJECT, type);
    void* r = record_copy(rec, old, CM_COPYALL);
    Mutator{fill}.fields(rec, r);
    if (type == 17 || type == 21) {
        // The mutation may have overwritten type, so the old value is written back. find_field has
        // to succeed, as idx goes into the field table unchecked.
        int32_t idx = find_field(rec, "type");
        field_ref<uint32_t>(r, rec.fields[idx]) = field_val<uint32_t>(old, rec.fields[idx]);
    }
    return r;
}

// The element pointers of every list of a record tree, in list order.
inline void element_order(const RecordDesc& rec, void* r, std::vector<const void*>& out) {
    if (!r)
        return;
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        if (is_list(f.kind)) {
            for (NODE* n = field_val<LIST*>(r, f) ? field_val<LIST*>(r, f)->pNodeHead : nullptr; n;
                 n = n->pNodeNext) {
                // Pointers rather than values are recorded, so a reordering shows even among equal
                // elements. An element comes before those of its own lists: A holding x, then B,
                // gives A, x, B.
                out.push_back(n->pObject);
                if (f.kind == FieldKind::ListRecord)
                    element_order(sub_record(f), n->pObject, out);
            }
        } else if (f.kind == FieldKind::Struct) {
            element_order(sub_record(f), field_val<void*>(r, f), out);
        }
    }
}
inline std::vector<const void*> element_order(const RecordDesc& rec, void* r) {
    std::vector<const void*> out;
    element_order(rec, r, out);
    return out;
}

// The name of the first field in which two records differ ("" when none),
// for the failure messages.
inline std::string first_difference(const RecordDesc& rec, void* a, void* b) {
    for (uint32_t i = 0; i < rec.field_count; ++i) {
        const FieldDesc& f = rec.fields[i];
        bool differ = false;
        switch (f.kind) {
        case FieldKind::String:
            differ = compare_string(field_val<char*>(a, f), field_val<char*>(b, f)) != 0;
            break;
        case FieldKind::KVList:
            differ = compare_kv(field_val<TKVList*>(a, f), field_val<TKVList*>(b, f)) != 0;
            break;
        case FieldKind::ListU32:
        case FieldKind::ListInt:
        case FieldKind::ListString:
        case FieldKind::ListRecord:
            differ = list_compare(elem_type_of(f), field_val<LIST*>(a, f), field_val<LIST*>(b, f)) != 0;
            break;
        case FieldKind::Struct: {
            void* x = field_val<void*>(a, f);
            void* y = field_val<void*>(b, f);
            // The recursion reads both sides without a null check, so absence is settled here: one
            // side missing names the structure itself, both missing counts as equal.
            if (!x || !y) {
                differ = x != y;
                break;
            }
            std::string inner = first_difference(sub_record(f), x, y);
            // Builds a dotted path, outer name first, from the inner result.
            if (!inner.empty())
                return std::string(f.name) + "." + inner;
            break;
        }
        case FieldKind::InlineID:
            differ = std::memcmp(field_at(a, f), field_at(b, f), sizeof(CfgID)) != 0;
            break;
        default:
            if (is_scalar(f.kind))
                differ = field_val<uint32_t>(a, f) != field_val<uint32_t>(b, f);
            break;
        }
        if (differ)
            return f.name;
    }
    return "";
}

inline LIST* u32_list(std::initializer_list<uint32_t> v) {
    return ops_testing::u32_list(v);
}
inline std::vector<uint32_t> u32_values(LIST* l) {
    return ops_testing::u32_values(l);
}

} // namespace delta_testing
