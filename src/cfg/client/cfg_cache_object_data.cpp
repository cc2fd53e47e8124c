// The shared records, their links, and the two levels of the record store.
#include "cfg/client/cfg_cache_object_data.h"

#include <stdlib.h>
#include <string.h>

#include "cfg/client/cfg_block_pool.h"
#include "kestova/cfgobjects.h"

// Holds the shared records in two levels: the store finds the table of a type, and that table
// finds the record by DBID. Each record keeps its links in one word: 0 for none, the object's own
// pointer for one, a tagged array pointer after that. Taking a record out of its table frees
// nothing, while destroying a table or cleaning the store deletes the records still held. The
// links never own their objects, so only the array is freed here.
cfg_cache_links::~cfg_cache_links() {
    if (is_many())
        free(get_many());
}

bool cfg_cache_links::add(cfg_cache_object_int* object) {
    if (!object)
        return false;
    if (word == 0) {
        word = reinterpret_cast<uintptr_t>(object);
        return true;
    }
    if (!is_many()) {
        // The struct already has room for one item, so three more make the capacity 4. If this
        // fails, the word still holds the single link.
        auto* m = static_cast<many*>(malloc(sizeof(many) + 3 * sizeof(cfg_cache_object_int*)));
        if (!m)
            return false;
        m->count = 1;
        m->capacity = 4;
        m->items[0] = reinterpret_cast<cfg_cache_object_int*>(word);
        // The low bit is free for the tag because allocated blocks are aligned; a single object's
        // pointer must be even for the same reason.
        word = reinterpret_cast<uintptr_t>(m) | 1u;
    }
    many* m = get_many();
    // The fifth link finds count and capacity both 4 and grows the array to 8. The block may move,
    // so the word is tagged anew; on failure the old array stays in place.
    if (m->count == m->capacity) {
        uint32_t capacity = m->capacity * 2;
        auto* grown =
            static_cast<many*>(realloc(m, sizeof(many) + (capacity - 1) * sizeof(cfg_cache_object_int*)));
        if (!grown)
            return false;
        grown->capacity = capacity;
        m = grown;
        word = reinterpret_cast<uintptr_t>(m) | 1u;
    }
    // Duplicates are not looked for: an object added twice is held twice and needs two removals.
    m->items[m->count++] = object;
    return true;
}

bool cfg_cache_links::remove(cfg_cache_object_int* object) {
    if (!object || word == 0)
        return false;
    if (!is_many()) {
        if (reinterpret_cast<cfg_cache_object_int*>(word) != object)
            return false;
        word = 0;
        return true;
    }
    many* m = get_many();
    for (uint32_t i = 0; i < m->count; i++) {
        if (m->items[i] == object) {
            // Closes the gap and keeps link order: removing B from A, B, C moves one pointer and
            // leaves A, C. The array stays in use even when the count falls to 1 or 0.
            memmove(&m->items[i], &m->items[i + 1], (m->count - i - 1) * sizeof(cfg_cache_object_int*));
            m->count--;
            return true;
        }
    }
    return false;
}

bool cfg_cache_links::contains(const cfg_cache_object_int* object) const {
    for (uint32_t i = 0, n = count(); i < n; i++)
        if (at(i) == object)
            return true;
    return false;
}

uint32_t cfg_cache_links::count() const {
    if (is_many())
        return get_many()->count;
    return word ? 1 : 0;
}

cfg_cache_object_int* cfg_cache_links::at(uint32_t index) const {
    if (is_many())
        return index < get_many()->count ? get_many()->items[index] : nullptr;
    // An empty word gives NULL at index 0, which ends a walk before it starts.
    return index == 0 ? reinterpret_cast<cfg_cache_object_int*>(word) : nullptr;
}

void* cfg_cache_object_data::operator new(size_t) {
    return cfg_block_pool::of<sizeof(cfg_cache_object_data)>().allocate();
}

void cfg_cache_object_data::operator delete(void* block, size_t) {
    cfg_block_pool::of<sizeof(cfg_cache_object_data)>().release(block);
}

cfg_cache_object_data::cfg_cache_object_data(int type, void* object)
    : cfgobj_processor(COCT_OBJECT, type, object ? ConfCopyObject(type, object, 0) : nullptr) {}

cfg_cache_object_data::~cfg_cache_object_data() {
    if (object_data)
        ConfFreeObject(object_type, object_data, 0);
}

void cfg_cache_object_data::update(void* delta) {
    // Whatever pointer the update returns becomes the record, so a data pointer taken earlier
    // should not be kept across this call.
    if (delta)
        object_data = ConfUpdateObject(object_type, object_data, delta);
}

bool cfg_cache_object_data::add_link(cfg_cache_object_int* object) {
    return links.add(object);
}

void cfg_cache_object_data::remove_link(cfg_cache_object_int* object) {
    links.remove(object);
}

cfg_cache_object_int* cfg_cache_object_data::begin_link(cfg_cache_link_iterator& it) {
    it = 0;
    return links.at(0);
}

cfg_cache_object_int* cfg_cache_object_data::next_link(cfg_cache_link_iterator& it) {
    // The position is a plain index. If A is unlinked while the walk over A, B, C stands on it,
    // the next call reads index 1 and returns C, passing over B; callers that may unlink should
    // walk a copy.
    return links.at(++it);
}

cfg_cache_type_store::~cfg_cache_type_store() {
    for (auto* n = objects.get_first_node(); n; n = objects.get_next_node(n))
        delete n->Value;
}

bool cfg_cache_type_store::add_object(cfg_cache_object_data* record) {
    // The DBID is read as the key here, so the record must be filled before it is added.
    return record && objects.push_back(record->get_dbid(), record) != nullptr;
}

void cfg_cache_type_store::remove_object(cfg_cache_object_data* record) {
    if (!record)
        return;
    auto* n = objects.find_node(record->get_dbid());
    // A different record with the same DBID must not push out the one held, hence the pointer
    // test.
    if (n && n->Value == record)
        objects.erase(n);
}

cfg_cache_object_data* cfg_cache_type_store::get_object(uint32_t id) {
    auto* n = objects.find_node(id);
    return n ? n->Value : nullptr;
}

cfg_cache_object_data* cfg_cache_type_store::begin_object(cfg_cache_record_iterator& it) {
    it = objects.get_first_node();
    return it ? it->Value : nullptr;
}

cfg_cache_object_data* cfg_cache_type_store::next_object(cfg_cache_record_iterator& it) {
    it = objects.get_next_node(it);
    return it ? it->Value : nullptr;
}

cfg_cache_type_store* cfg_cache_object_store::get_type_hash(int object_type) {
    // The pointer is tested too, because last_type starts at 0 before anything was found.
    if (last_store && last_type == object_type)
        return last_store;
    auto* n = types.find_node(object_type);
    // A miss is not remembered, so a table created later for this type is found.
    if (!n)
        return nullptr;
    last_type = object_type;
    last_store = n->Value;
    return last_store;
}

cfg_cache_type_store* cfg_cache_object_store::get_create_type_hash(int object_type) {
    if (cfg_cache_type_store* t = get_type_hash(object_type))
        return t;
    auto* t = new cfg_cache_type_store;
    if (!types.push_back(object_type, t)) {
        delete t;
        return nullptr;
    }
    return t;
}

cfg_cache_object_data* cfg_cache_object_store::get_object_data(int object_type, uint32_t object_dbid) {
    cfg_cache_type_store* t = get_type_hash(object_type);
    return t ? t->get_object(object_dbid) : nullptr;
}

bool cfg_cache_object_store::add_object_data(cfg_cache_object_data* record) {
    if (!record)
        return false;
    cfg_cache_type_store* t = get_create_type_hash(record->object_type);
    // On false the record is still the caller's, though a new empty table for its type may remain.
    return t && t->add_object(record);
}

void cfg_cache_object_store::remove_object_data(cfg_cache_object_data* record) {
    if (!record)
        return;
    if (cfg_cache_type_store* t = get_type_hash(record->object_type))
        t->remove_object(record);
}

void cfg_cache_object_store::clean() {
    // Forgotten before the tables go, or the next lookup of the same type would return a deleted
    // one.
    last_store = nullptr;
    for (auto* n = types.get_first_node(); n; n = types.get_next_node(n))
        delete n->Value;
    // Emptied so that the destructor's own clean() does not delete the tables again.
    types.clear();
}

cfg_cache_type_store* cfg_cache_object_store::begin_type(cfg_cache_type_iterator& it) {
    it = types.get_first_node();
    return it ? it->Value : nullptr;
}

cfg_cache_type_store* cfg_cache_object_store::next_type(cfg_cache_type_iterator& it) {
    // Needs the position of a type already returned; stop at the first NULL.
    it = types.get_next_node(it);
    return it ? it->Value : nullptr;
}
