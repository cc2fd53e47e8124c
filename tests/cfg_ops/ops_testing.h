// Fixtures of the record-operation tests: a table-driven random filler over
// the record descriptors, a walk that collects every owned pointer of a
// record tree, and a heap counter.
#pragma once

#include <malloc.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfg_tables.h"
#include "kestova/gsafe.h"

namespace ops_testing {

using namespace kestova::cfg;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapCounter = false; // the sanitizer's own leak check covers it
#else
// mallinfo2 reports on the C library's heap, which the address sanitizer replaces with its own
// allocator, so the counter is only meaningful without it.
constexpr bool kHeapCounter = true;
#endif

// Bytes currently allocated on the whole heap. Comparing two readings also counts whatever else
// was allocated in between, such as strings and containers of the test itself.
inline size_t heap_in_use() {
    return mallinfo2().uordblks;
}

struct Filler {
    // The fixed seed gives each new Filler the same sequence, so failures repeat. An added or
    // removed draw changes all the values after it.
    std::mt19937 rng{12345};
    // Counts the records being filled at the moment, which is what stops record() from recursing
    // without end.
    int depth = 0;

    // Ranges from 1 to 1000, so a filled word cannot be mistaken for an unset zero.
    uint32_t word() { return rng() % 1000 + 1; }
    // True for draws below percent: chance(10) accepts 0 to 9 out of 0 to 99.
    bool chance(int percent) { return static_cast<int>(rng() % 100) < percent; }
    // Gives null in about one call of ten, otherwise 0 to 5 letters, so both null and empty texts
    // occur.
    char* text() {
        if (chance(10))
            return nullptr;
        std::string s;
        for (uint32_t n = rng() % 6; n > 0; --n)
            s += static_cast<char>('a' + rng() % 26);
        return StringCreate(s.c_str());
    }
    TKVList* kv() {
        TKVList* l = TKVListCreate();
        // Distinct keys: pairs of a repeated key compare with the first of
        // their key only, so such a list differs from its own copy.
        for (uint32_t n = rng() % 4; n > 0; --n) {
            std::string key = "k" + std::to_string(n);
            switch (rng() % 4) {
            case 0:
                TKVListAddInt(l, key.c_str(), static_cast<int>(rng() % 100));
                break;
            case 1:
                TKVListAddString(l, key.c_str(), "v");
                break;
            case 2:
                // The length is passed because binary data has no terminator to measure it by.
                TKVListAddBinary(l, key.c_str(), "\x01\x02", 2);
                break;
            default: {
                TKVList* nested = TKVListCreate();
                TKVListAddString(nested, "password", "secret");
                // The parent takes the nested list over, so it is not freed here.
                TKVListInsertList(l, key.c_str(), nested);
            }
            }
        }
        return l;
    }
    // Both integer forms are a block of four bytes, and 1 to 1000 fits either. The remaining form
    // needs et.rec to be set.
    void* element(const ElemType& et) {
        switch (et.form) {
        case ElemForm::U32:
        case ElemForm::Int: {
            auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
            *w = word();
            return w;
        }
        case ElemForm::String:
            return StringCreate("e");
        default:
            return record(*et.rec);
        }
    }
    LIST* list(const ElemType& et) {
        // Null, empty and filled lists of up to three elements all occur.
        if (chance(10))
            return nullptr;
        LIST* l = ListCreate();
        for (uint32_t n = rng() % 4; n > 0; --n)
            ListAddTail(l, element(et));
        return l;
    }
    // A record with every field set: random words, texts, lists, key-value
    // lists and sub-records (some of them absent).
    void* record(const RecordDesc& rec) {
        void* r = SpecialAlloc(rec.size);
        // Zeroing matters because ACEs fields are skipped below and would otherwise hold leftover
        // memory.
        std::memset(r, 0, rec.size);
        // The outermost record runs at depth 1. At depth 4 the test depth > 3 holds, so lists and
        // sub-records become null there and records nest at most four deep.
        ++depth;
        for (uint32_t i = 0; i < rec.field_count; ++i) {
            const FieldDesc& f = rec.fields[i];
            switch (f.kind) {
            case FieldKind::String:
                field_ref<char*>(r, f) = text();
                break;
            case FieldKind::KVList:
                field_ref<TKVList*>(r, f) = chance(10) ? nullptr : kv();
                break;
            case FieldKind::ListU32:
            case FieldKind::ListInt:
            case FieldKind::ListString:
            case FieldKind::ListRecord:
                field_ref<LIST*>(r, f) = depth > 3 ? nullptr : list(elem_type_of(f));
                break;
            case FieldKind::Struct:
            case FieldKind::Record:
                field_ref<void*>(r, f) = depth > 3 || chance(15) ? nullptr : record(sub_record(f));
                break;
            case FieldKind::InlineID: {
                auto& id = field_ref<CfgID>(r, f);
                id.CSID = word();
                id.DBID = word();
                // The remainder is 0 to 43, so the type lies between 1 and 44.
                id.type = static_cast<int32_t>(word() % 44 + 1);
                break;
            }
            case FieldKind::ACEs:
                break;
            default:
                // The remaining kinds are all filled as one 32-bit word.
                field_ref<uint32_t>(r, f) = word();
                break;
            }
        }
        // Has to balance the increment above, so that sibling records start from the same depth.
        --depth;
        return r;
    }
};

// Every block a record tree owns (records, texts, lists, nodes, elements,
// key-value lists, pairs and their keys and values).
struct Owned {
    // Holds addresses only, and a block reached twice is stored once.
    std::set<const void*> blocks;

    void kv(TKVList* l) {
        if (!l)
            return;
        blocks.insert(l);
        for (TKVPair* p = l->list; p; p = p->kv_next) {
            blocks.insert(p);
            blocks.insert(p->key);
            // A nested list is walked in turn. An integer lives inside the pair and owns no block;
            // other values are a separate block behind _p.
            if (p->type == KVTypeList)
                kv(p->_value._list_value);
            else if (p->type != KVTypeInt)
                blocks.insert(p->_value._p);
        }
    }
    void list(const ElemType& et, LIST* l) {
        if (!l)
            return;
        blocks.insert(l);
        for (NODE* n = l->pNodeHead; n; n = n->pNodeNext) {
            blocks.insert(n);
            // Record elements are followed into their own fields, while numbers and texts are a
            // single block.
            if (et.form == ElemForm::Record)
                record(*et.rec, n->pObject);
            else
                blocks.insert(n->pObject);
        }
    }
    void record(const RecordDesc& rec, void* r) {
        if (!r)
            return;
        blocks.insert(r);
        for (uint32_t i = 0; i < rec.field_count; ++i) {
            const FieldDesc& f = rec.fields[i];
            switch (f.kind) {
            case FieldKind::String:
                if (char* s = field_val<char*>(r, f))
                    blocks.insert(s);
                break;
            case FieldKind::KVList:
                kv(field_val<TKVList*>(r, f));
                break;
            case FieldKind::ListU32:
            case FieldKind::ListInt:
            case FieldKind::ListString:
            case FieldKind::ListRecord:
                list(elem_type_of(f), field_val<LIST*>(r, f));
                break;
            case FieldKind::Struct:
            case FieldKind::Record:
                record(sub_record(f), field_val<void*>(r, f));
                break;
            // Words and inline identifiers lie within the record's own block, which is already
            // noted.
            default:
                break;
            }
        }
    }
};

// Tells whether two trees, such as a record and its copy, share no block. Nulls are skipped
// because both sets may contain one without sharing memory.
inline bool disjoint(const Owned& a, const Owned& b) {
    for (const void* p : a.blocks)
        if (p && b.blocks.count(p))
            return false;
    return true;
}

// A LIST of unsigned blocks holding the values, in order.
inline LIST* u32_list(std::initializer_list<uint32_t> values) {
    // The caller owns the list and its blocks; cfg_list_processor<unsigned long>::free releases
    // both.
    LIST* l = ListCreate();
    for (uint32_t v : values) {
        auto* w = static_cast<uint32_t*>(SpecialAlloc(4));
        *w = v;
        ListAddTail(l, w);
    }
    return l;
}

// A null list gives an empty vector. Each node must hold an element, since pObject is dereferenced
// without a check.
inline std::vector<uint32_t> u32_values(LIST* l) {
    std::vector<uint32_t> out;
    for (NODE* n = l ? l->pNodeHead : nullptr; n; n = n->pNodeNext)
        out.push_back(*static_cast<uint32_t*>(n->pObject));
    return out;
}

} // namespace ops_testing
