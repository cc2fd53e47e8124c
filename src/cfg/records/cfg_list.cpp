// LIST fields of the records: allocation, copy, release, count, the sort by
// element key, the order-free comparison and the typed delta update.
#include <algorithm>
#include <vector>

#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfg_tables.h"
#include "kestova/gsafe.h"

namespace kestova::cfg {

const RecordDesc& sub_record(const FieldDesc& f) {
    return *find_record(f.ref_kind, f.ref_id);
}

ElemType elem_type_of(const FieldDesc& f) {
    switch (f.kind) {
    case FieldKind::ListInt:
        return {ElemForm::Int, nullptr};
    case FieldKind::ListString:
        return {ElemForm::String, nullptr};
    case FieldKind::ListRecord:
        return {ElemForm::Record, &sub_record(f)};
    default:
        return {ElemForm::U32, nullptr};
    }
}

void* elem_copy(const ElemType& et, void* e, __copy_mode_t mode) {
    switch (et.form) {
    case ElemForm::U32:
    case ElemForm::Int:
        return copy_word(static_cast<uint32_t*>(e));
    case ElemForm::String:
        return StringCreate(static_cast<char*>(e));
    default:
        return record_copy(*et.rec, e, mode);
    }
}

void elem_free(const ElemType& et, void* e) {
    switch (et.form) {
    case ElemForm::U32:
    case ElemForm::Int:
        SpecialFree(e);
        break;
    case ElemForm::String:
        StringDelete(static_cast<char*>(e));
        break;
    default:
        record_free(*et.rec, e);
        break;
    }
}

int32_t elem_compare(const ElemType& et, void* a, void* b, bool key, bool del) {
    switch (et.form) {
    case ElemForm::U32:
        return compare_u32(static_cast<uint32_t*>(a), static_cast<uint32_t*>(b));
    case ElemForm::Int:
        return compare_i32(static_cast<int32_t*>(a), static_cast<int32_t*>(b));
    case ElemForm::String:
        return compare_string(static_cast<char*>(a), static_cast<char*>(b));
    default:
        return record_compare(*et.rec, a, b, key, del);
    }
}

void elem_update(const ElemType& et, void* e, void* changed) {
    if (!e || !changed)
        return;
    switch (et.form) {
    case ElemForm::U32:
    case ElemForm::Int:
        update_scalar(static_cast<uint32_t*>(e), static_cast<uint32_t*>(changed));
        break;
    case ElemForm::Record:
        update_element(*et.rec, e, changed);
        break;
    default:
        break;
    }
}

LIST* list_alloc(__alloc_control_data control) {
    return control.delta_mode_flag ? nullptr : ListCreate();
}

LIST* list_copy(const ElemType& et, LIST* src, __copy_mode_t mode) {
    if (!src)
        return nullptr;
    LIST* out = ListCreate();
    for (NODE* n = src->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject)
            if (void* c = elem_copy(et, n->pObject, mode))
                ListAddTail(out, c);
    return out;
}

void list_free(const ElemType& et, LIST* list) {
    if (!list)
        return;
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject)
            elem_free(et, n->pObject);
    ListDelete(list);
}

uint32_t list_count(const LIST* list) {
    return list ? list->nObjectsCount : 0;
}

namespace {

// True when the key comparison of the elements is a strict order: no NULL
// element and no NULL string key (a NULL text against a non-empty one is -1
// both ways). Then the walk down a gap chain may stop at the first pair in
// order, and the result is the same as the full walk's.
bool strict_order(const ElemType& et, void* const* a, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!a[i])
            return false;
    if (et.form != ElemForm::Record)
        return true;
    const RecordDesc& r = *et.rec;
    for (uint32_t f = 0; f < r.field_count; ++f) {
        if (!r.fields[f].key || r.fields[f].kind != FieldKind::String)
            continue;
        for (size_t i = 0; i < n; ++i)
            if (!field_val<const char*>(a[i], r.fields[f]))
                return false;
    }
    return true;
}

// Shell's halving gaps over the element pointers, exchanging them as the
// node walk would; `early` stops a chain at its first pair in order.
template <class Less> void shell_sort(void** a, size_t n, bool early, Less less) {
    for (size_t gap = n / 2; gap > 0; gap /= 2) {
        for (size_t p = gap; p < n; ++p) {
            for (size_t cur = p; cur >= gap; cur -= gap) {
                size_t prev = cur - gap;
                if (a[cur] && a[prev] && less(a[cur], a[prev]))
                    std::swap(a[cur], a[prev]);
                else if (early)
                    break;
            }
        }
    }
}

// A long list of unsigned blocks without NULL elements: the values are
// sorted side by side and written back into the blocks in node order. Equal
// values are indistinguishable, so this is the order any sort gives.
bool sort_words(LIST* list) {
    std::vector<uint32_t> v;
    v.reserve(list->nObjectsCount);
    bool sorted = true;
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext) {
        if (!n->pObject)
            return false;
        uint32_t w = *static_cast<uint32_t*>(n->pObject);
        sorted = sorted && (v.empty() || v.back() <= w);
        v.push_back(w);
    }
    if (sorted)
        return true;
    std::sort(v.begin(), v.end());
    size_t i = 0;
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
        *static_cast<uint32_t*>(n->pObject) = v[i++];
    return true;
}

} // namespace

void list_sort(const ElemType& et, LIST* list) {
    if (!list || list->nObjectsCount < 2 || et.form == ElemForm::Int || et.form == ElemForm::String)
        return;
    size_t n = list->nObjectsCount;
    if (n > 64 && et.form == ElemForm::U32 && sort_words(list))
        return;
    void* small[64];
    std::vector<void*> big;
    void** a = small;
    if (n > 64) {
        big.resize(n);
        a = big.data();
    }
    size_t i = 0;
    for (NODE* node = list->pNodeHead; node && i < n; node = node->pNodeNext)
        a[i++] = node->pObject;
    n = i;
    auto less = [&et](void* x, void* y) { return elem_compare(et, x, y, true, false) < 0; };
    bool strict = strict_order(et, a, n);
    if (!strict) {
        shell_sort(a, n, false, less);
    } else {
        bool sorted = true;
        for (size_t k = 1; k < n && sorted; ++k)
            sorted = !less(a[k], a[k - 1]);
        if (sorted)
            return;
        // With a strict order every sort yields the same keys in the same
        // places; long lists take the n log n sort over the element array.
        // Elements of equal keys keep their order there, where the gap passes
        // may reorder them.
        if (n <= 64)
            shell_sort(a, n, true, less);
        else
            std::stable_sort(a, a + n, less);
    }
    i = 0;
    for (NODE* node = list->pNodeHead; node && i < n; node = node->pNodeNext)
        node->pObject = a[i++];
}

int32_t list_compare(const ElemType& et, LIST* a, LIST* b) {
    if (list_count(a) == 0 && list_count(b) == 0)
        return 0;
    if (!a || !b || a->nObjectsCount != b->nObjectsCount)
        return -1;
    list_sort(et, a);
    list_sort(et, b);
    for (NODE *x = a->pNodeHead, *y = b->pNodeHead; x && y; x = x->pNodeNext, y = y->pNodeNext) {
        if (!x->pObject || !y->pObject)
            continue;
        if (int32_t r = elem_compare(et, x->pObject, y->pObject, true, false))
            return r;
        if (et.form == ElemForm::Record)
            if (int32_t r = elem_compare(et, x->pObject, y->pObject, false, false))
                return r;
    }
    return 0;
}

namespace {

NODE* find_key(const ElemType& et, LIST* list, void* entry, bool del) {
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject && elem_compare(et, n->pObject, entry, true, del) == 0)
            return n;
    return nullptr;
}

// The key lookups of one update. A long list whose elements are keyed by a
// single word (DBID and int lists, records keyed by one word whose deletion
// key is that word or the whole record) is looked up through a hash of the
// word, first node of each key first; any other list is walked as before.
class KeyLookup {
public:
    KeyLookup(const ElemType& et, LIST*& list) : et_(et), list_(list) {
        if (!list || list->nObjectsCount <= 64)
            return;
        if (et.form == ElemForm::Record) {
            const RecordDesc& r = *et.rec;
            for (uint32_t i = 0; i < r.field_count; ++i) {
                if (!r.fields[i].key)
                    continue;
                if (key_ || r.fields[i].kind == FieldKind::String || r.fields[i].kind == FieldKind::InlineID)
                    return; // not a single word
                key_ = &r.fields[i];
            }
            if (!key_ ||
                (r.del_form != DelForm::Record && r.del_form != DelForm::U32 && r.del_form != DelForm::Int))
                return;
        } else if (et.form == ElemForm::String) {
            return;
        }
        indexed_ = true;
        rehash(list->nObjectsCount);
        for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
            if (n->pObject) {
                Entry& e = claim(word(n->pObject));
                if (e.count++ == 0)
                    e.first = n;
            }
    }
    NODE* find(void* entry, bool del) {
        if (!indexed_)
            return find_key(et_, list_, entry, del);
        bool bare = del && et_.form == ElemForm::Record && et_.rec->del_form != DelForm::Record;
        const Entry* e = lookup(bare ? *static_cast<uint32_t*>(entry) : word(entry));
        return !e || e->count == 0 ? nullptr : e->first;
    }
    // Before `n`, the first node of its key, leaves the list: the next node
    // of that key (only a repeated key has one) becomes the first.
    void removed(NODE* n, void* element) {
        if (!indexed_)
            return;
        uint32_t w = word(element);
        Entry& e = claim(w);
        if (--e.count == 0)
            return;
        for (NODE* m = n->pNodeNext; m; m = m->pNodeNext)
            if (m->pObject && word(m->pObject) == w) {
                e.first = m;
                return;
            }
    }
    void appended(NODE* n) {
        if (!indexed_ || !n || !n->pObject)
            return;
        Entry& e = claim(word(n->pObject));
        if (e.count++ == 0)
            e.first = n;
    }

private:
    struct Entry {
        NODE* first;
        uint32_t key;
        uint32_t count; // nodes of the key in the list; 0 in a free slot
        bool used;
    };

    uint32_t word(void* e) const { return key_ ? field_val<uint32_t>(e, *key_) : *static_cast<uint32_t*>(e); }

    // Open addressing in one block, at most half full: no allocation per key.
    // Slots are never freed; a key whose nodes all left keeps a count of 0.
    size_t home(uint32_t w) const { return (uint32_t)(w * 0x9E3779B1u) >> shift_; }

    const Entry* lookup(uint32_t w) const {
        for (size_t i = home(w);; i = (i + 1) & (slots_.size() - 1)) {
            const Entry& e = slots_[i];
            if (!e.used)
                return nullptr;
            if (e.key == w)
                return &e;
        }
    }

    Entry& claim(uint32_t w) {
        if ((used_ + 1) * 2 > slots_.size())
            rehash(2 * (used_ + 1)); // doubling: growth stays linear over all claims
        size_t i = home(w);
        while (slots_[i].used && slots_[i].key != w)
            i = (i + 1) & (slots_.size() - 1);
        Entry& e = slots_[i];
        if (!e.used) {
            e = Entry{nullptr, w, 0, true};
            ++used_;
        }
        return e;
    }

    // Room for `n` keys at most half full, with the keys held so far.
    void rehash(size_t n) {
        unsigned bits = 4;
        while (((size_t)1 << bits) < 2 * n)
            ++bits;
        std::vector<Entry> old(std::move(slots_));
        slots_.assign((size_t)1 << bits, Entry{nullptr, 0, 0, false});
        shift_ = 32 - bits;
        for (const Entry& e : old)
            if (e.used) {
                size_t i = home(e.key);
                while (slots_[i].used)
                    i = (i + 1) & (slots_.size() - 1);
                slots_[i] = e;
            }
    }

    const ElemType& et_;
    LIST*& list_; // the field itself: an update may create the list
    const FieldDesc* key_ = nullptr;
    bool indexed_ = false;
    std::vector<Entry> slots_;
    size_t used_ = 0;
    unsigned shift_ = 28;
};

} // namespace

LIST* list_update(const ElemType& et, LIST*& field, LIST* added, LIST* changed, LIST* deleted) {
    if (!added && !changed && !deleted)
        return field;
    if (!field && !added)
        return field;
    KeyLookup lookup(et, field);
    if (deleted && field) {
        for (NODE* d = deleted->pNodeHead; d; d = d->pNodeNext) {
            if (!d->pObject)
                continue;
            if (NODE* hit = lookup.find(d->pObject, true)) {
                lookup.removed(hit, hit->pObject);
                elem_free(et, hit->pObject);
                ListRemoveNode(field, hit);
            }
        }
    }
    if (added) {
        // Added items whose key is already held are skipped, also among the
        // added items themselves when the record had no list yet.
        if (!field)
            field = ListCreate();
        for (NODE* n = added->pNodeHead; n; n = n->pNodeNext)
            if (n->pObject && !lookup.find(n->pObject, false))
                if (void* c = elem_copy(et, n->pObject, CM_COPYALL))
                    lookup.appended(ListAddTail(field, c));
    }
    if (changed && field) {
        for (NODE* c = changed->pNodeHead; c; c = c->pNodeNext)
            if (c->pObject)
                if (NODE* hit = lookup.find(c->pObject, false))
                    elem_update(et, hit->pObject, c->pObject);
    }
    if (field && field->nObjectsCount == 0) {
        ListDelete(field);
        field = nullptr;
    }
    return field;
}

} // namespace kestova::cfg
