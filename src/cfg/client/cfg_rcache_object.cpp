// Cached objects of the request/record cache, their type tables and stores,
// and the comparison of two stores.
#include "cfg/client/cfg_rcache_object.h"

#include <vector>

#include "cfg/client/cfg_block_pool.h"
#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_message.h"
#include "cfg/client/cfg_rcache_tree.h"
#include "cfg/client/cfg_session_records.h"
#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"

// Holds one copy of each configuration object, found by type and then by DBID, and compares two
// such stores. An object owns its data and chains the records that refer to it; a type table gives
// an object up only when that chain is empty. Lookups and changes in a store go through get_type,
// which makes missing tables and remembers the last one used. The comparison reports differences
// as events to a dispatcher and changes neither store itself, beyond adding empty type tables.
cfg_rcache_object::cfg_rcache_object() : cfgobj_processor(COCT_OBJECT, 0, nullptr) {}

cfg_rcache_object::cfg_rcache_object(int type, void* object, cfg_rcache_callback_int* intf)
    : cfgobj_processor(COCT_OBJECT, type, nullptr) {
    // The object keeps its own copy, which the destructor hands to ConfFreeObject, so on_copy must
    // return data that call can free.
    object_data = intf ? intf->on_copy(type, object) : ConfCopyObject(type, object, 0);
}

// The size is passed along because a derived class inherits this operator and may need more than
// sizeof(cfg_rcache_object).
void* cfg_rcache_object::operator new(size_t size) {
    return cfg_block_pool::allocate_for<sizeof(cfg_rcache_object)>(size);
}

void cfg_rcache_object::operator delete(void* block, size_t size) {
    cfg_block_pool::release_for<sizeof(cfg_rcache_object)>(block, size);
}

cfg_rcache_object::~cfg_rcache_object() {
    if (object_data)
        ConfFreeObject(object_type, object_data, 0);
    // The records stay; they no longer reach this object through the chain.
    for (cfg_rcache_record* r = first_link; r;) {
        cfg_rcache_record* next = r->link_next;
        // A null link_prev marks a record as unlinked, so a later remove_linked_record on it does
        // nothing.
        r->link_next = r->link_prev = nullptr;
        r = next;
    }
}

// Appends without walking the chain: the first record's link_prev points to the last record, and
// the last one's link_next is null. With A, B and C linked, A's link_prev is C; a lone A points to
// itself. The record must not be on a chain already.
void cfg_rcache_object::add_linked_record(cfg_rcache_record* record) {
    if (!record)
        return;
    record->link_next = nullptr;
    if (!first_link) {
        first_link = record;
        record->link_prev = record;
    } else {
        cfg_rcache_record* last = first_link->link_prev;
        last->link_next = record;
        record->link_prev = last;
        first_link->link_prev = record;
    }
    links_count++;
}

// The record must be on this object's chain, as only unlinked ones are recognised and ignored.
// Taking A from A, B leaves B with A's old link_prev, which is B itself; taking C from A, B, C
// makes A's link_prev B.
void cfg_rcache_object::remove_linked_record(cfg_rcache_record* record) {
    if (!record || !record->link_prev || !first_link)
        return;
    if (record == first_link) {
        first_link = record->link_next;
        if (first_link)
            first_link->link_prev = record->link_prev;
    } else {
        record->link_prev->link_next = record->link_next;
        if (record->link_next)
            record->link_next->link_prev = record->link_prev;
        else
            first_link->link_prev = record->link_prev;
    }
    record->link_next = record->link_prev = nullptr;
    links_count--;
}

cfg_rcache_record* cfg_rcache_object::begin_record(cfg_rcache_link_iterator& it) {
    it = first_link;
    return it;
}

cfg_rcache_record* cfg_rcache_object::next_record(cfg_rcache_link_iterator& it) {
    // Reads the current record, so a caller about to destroy it must step on first.
    it = it ? it->link_next : nullptr;
    return it;
}

bool cfg_rcache_type_store::add_object(cfg_rcache_object* object) {
    return object && objects.push_back(object->get_dbid(), object) != nullptr;
}

// Refuses an object that still has records, or a different object stored under the same DBID. The
// object is only taken out of the table; the caller destroys it.
bool cfg_rcache_type_store::remove_object(cfg_rcache_object* object) {
    if (!object || object->get_links_number() > 0)
        return false;
    TNode* n = objects.find_node(object->get_dbid());
    if (!n || n->Value != object)
        return false;
    objects.erase(n);
    return true;
}

cfg_rcache_object* cfg_rcache_type_store::get_object(unsigned long dbid) {
    TNode* n = objects.find_node((uint32_t)dbid);
    return n ? n->Value : nullptr;
}

cfg_rcache_object* cfg_rcache_type_store::begin_object(TNode*& it) {
    it = objects.get_first_node();
    return it ? it->Value : nullptr;
}

cfg_rcache_object* cfg_rcache_type_store::next_object(TNode*& it) {
    it = objects.get_next_node(it);
    return it ? it->Value : nullptr;
}

void cfg_rcache_type_store::clear() {
    // Destroys the objects while the nodes still lead to them; erasing the nodes comes after.
    for (TNode* n = objects.get_first_node(); n; n = objects.get_next_node(n))
        delete n->Value;
    objects.clear();
}

// Even a plain lookup or count of an unknown type adds an empty table here. Null comes back only
// if the new table cannot be stored.
cfg_rcache_type_store* cfg_rcache_object_store::get_type(int type) {
    if (last_store && last_type == type)
        return last_store;
    cfg_rcache_type_store* store;
    if (auto* n = types.find_node(type)) {
        store = n->Value;
    } else {
        store = new cfg_rcache_type_store;
        if (!types.push_back(type, store)) {
            delete store;
            return nullptr;
        }
    }
    last_type = type;
    last_store = store;
    return store;
}

bool cfg_rcache_object_store::add_object(cfg_rcache_object* object) {
    cfg_rcache_type_store* t = object ? get_type(object->object_type) : nullptr;
    return t && t->add_object(object);
}

bool cfg_rcache_object_store::remove_object(cfg_rcache_object* object) {
    cfg_rcache_type_store* t = object ? get_type(object->object_type) : nullptr;
    return t && t->remove_object(object);
}

void cfg_rcache_object_store::update_object(cfg_rcache_object* object, void* delta,
                                            cfg_rcache_callback_int* intf) {
    if (!object || !object->object_data)
        return;
    // The update may return a different pointer, so the stored one is replaced and earlier copies
    // of it must not be used.
    object->object_data = intf ? intf->on_update(object->object_type, object->object_data, delta)
                               : ConfUpdateObject(object->object_type, object->object_data, delta);
}

cfg_rcache_object* cfg_rcache_object_store::get_object(int type, unsigned long dbid) {
    cfg_rcache_type_store* t = get_type(type);
    return t ? t->get_object(dbid) : nullptr;
}

int cfg_rcache_object_store::get_count(int type) {
    cfg_rcache_type_store* t = get_type(type);
    return t ? t->get_count() : 0;
}

void cfg_rcache_object_store::clear() {
    // Forgotten first, or get_type could return a table deleted below.
    last_store = nullptr;
    for (auto* n = types.get_first_node(); n; n = types.get_next_node(n))
        delete n->Value;
    types.clear();
}

namespace {

// The event lives on the stack, so the handler must be done with it when on_event returns.
void give(cfg_dispatch_interface& dispatch, int event_type, int object_type, void* object) {
    cfg_event e(event_type, -1);
    e.event.cfgServer = -1;
    e.event.cfgObjectType = object_type;
    e.event.cfgObject = object;
    dispatch.on_event(&e.event);
}

} // namespace

// A full comparison takes a call from each side. With 1, 2, 3 in the main store and 2, 3, 4 in the
// other, the main side in DIFF_ALL reports 1 as deleted and compares 2 and 3; the other side, with
// is_main_store false, reports 4 as added.
void cfg_rcache_object_store::diff(cfg_rcache_object_store& other_store, bool is_main_store,
                                   cfg_dispatch_interface& dispatch, _DiffModes mode) {
    // Tables are taken by key and objects by DBID each time round: the
    // handlers may add types and take objects out of either store. A
    // deletion may take further objects of the table with it; the walk goes
    // over the DBIDs it started with and skips those gone meanwhile, which
    // reports what a restart of the walk after each deletion would, in the
    // same order, without the restarts.
    bool compare = is_main_store && (mode == DIFF_ALL || mode == DIFF_CHANGE_ONLY);
    // Only the main side in DIFF_CHANGE_ONLY stays silent about objects the other store lacks.
    bool report_missing = !(is_main_store && mode == DIFF_CHANGE_ONLY);
    std::vector<int32_t> type_keys;
    for (auto* n = types.get_first_node(); n; n = types.get_next_node(n))
        type_keys.push_back(n->Key);
    std::vector<uint32_t> dbids;
    for (int32_t type : type_keys) {
        cfg_rcache_type_store* mine = get_type(type);
        // If the other store lacks the type, get_type gives it an empty table, so all objects of
        // that type count as missing there.
        if (!mine || !other_store.get_type(type))
            continue;
        dbids.clear();
        dbids.reserve(mine->get_count());
        cfg_rcache_type_store::TNode* it;
        // The table's keys: reading each object's record for its DBID would
        // touch every record of the store.
        for (cfg_rcache_object* o = mine->begin_object(it); o; o = mine->next_object(it))
            dbids.push_back(it->Key);
        for (uint32_t dbid : dbids) {
            mine = get_type(type);
            cfg_rcache_type_store* other = other_store.get_type(type);
            cfg_rcache_object* o = mine ? mine->get_object(dbid) : nullptr;
            if (!o || !other)
                continue;
            cfg_rcache_object* theirs = other->get_object(dbid);
            if (!theirs) {
                if (!report_missing)
                    continue;
                // The payloads match what the notice handlers read: a DBID word for a deletion, an
                // object for an addition. The addition gets a copy, so this store keeps its own
                // data.
                if (is_main_store)
                    give(dispatch, CFGObjectDeleted, type, cfg_new_word(dbid));
                else
                    give(dispatch, CFGObjectAdded, type, ConfCopyObject(type, o->object_data, 0));
                continue;
            }
            if (compare) {
                void* delta = nullptr;
                // Equal objects yield no delta and so no event.
                if (ConfDiffObject(type, o->object_data, theirs->object_data, &delta) && delta)
                    give(dispatch, CFGObjectInfoChanged, type, delta);
            }
        }
    }
}
