// Descriptors, containers, records and requests of the request/record cache,
// and the rules by which a request's filter pairs are made.
#include "cfg/client/cfg_rcache_tree.h"

#include <string.h>

#include "cfg/client/cfg_block_pool.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_rcache.h"

namespace {

// The style bits of the attribute syntaxes the filter rules read.
constexpr uint32_t kStyleList = 0x20;
// Each list style contains the 0x20 bit and none of the scalar styles below does, so one test
// against kStyleList tells them apart: 0x220 & 0x20 is 0x20, while 0x201 & 0x20 is 0.
constexpr uint32_t kStyleListOfStructures = 0x22;
constexpr uint32_t kStyleListOfDbids = 0x220;
constexpr uint32_t kStyleListOfIntegers = 0x120;
constexpr uint32_t kStyleListOfEnums = 0x28;
constexpr uint32_t kStyleListOfStrings = 0x420;
constexpr uint32_t kStyleDbid = 0x201;
constexpr uint32_t kStyleInteger = 0x101;
constexpr uint32_t kStyleEnum = 0x8;
constexpr uint32_t kStyleString = 0x401;

// The result may be null, and both callers test it before they read the style.
const cfglib_syntax* syntax_of(uint32_t attr_id) {
    return cfg_lib_manager::instance()->get_schema_manager().get_attribute_syntax(attr_id);
}

} // namespace

// Descriptors.

cfg_rcache_descriptor::cfg_rcache_descriptor(int id, int type, const char* key, int value)
    : desc_id(id), filter(new cfg_cache_filter), object_type(type) {
    *filter + cfg_cache_filter_segment(key, value);
}

cfg_rcache_descriptor::cfg_rcache_descriptor(int id, int type, const char* key, const char* value)
    : desc_id(id), filter(new cfg_cache_filter), object_type(type) {
    *filter + cfg_cache_filter_segment(key, value);
}

// The value isn't known yet: add_filter_segment reads it from a record once a request is built.
cfg_rcache_descriptor::cfg_rcache_descriptor(int id, int type, unsigned long attr_id, const char* key,
                                             unsigned long subattr_id)
    : desc_id(id), filter(new cfg_cache_filter), object_type(type) {
    *filter + cfg_cache_filter_segment((uint32_t)attr_id, key, (uint32_t)subattr_id);
}

// The destructor deletes the filter, so it must come from new and have no other owner. With a null
// filter, get_list_segment finds nothing.
cfg_rcache_descriptor::cfg_rcache_descriptor(int id, int type, cfg_cache_filter* f)
    : desc_id(id), filter(f), object_type(type) {}

// Carries only the flag: id and object type stay 0 and there is no filter.
cfg_rcache_descriptor::cfg_rcache_descriptor(cfg_rcache_desc_t f) : flag(f) {}

cfg_rcache_descriptor::~cfg_rcache_descriptor() {
    // Each child deletes its own children in turn, so the whole subtree goes with this descriptor.
    for (TNode* n = items.get_first_node(); n; n = items.get_next_node(n))
        delete n->Value;
    items.clear();
    delete filter;
}

// The child is owned whatever happens: if the list can't take it, it is deleted at once, and the
// caller must not use the pointer afterwards.
cfg_rcache_descriptor& cfg_rcache_descriptor::operator+(cfg_rcache_descriptor* child) {
    if (child && !items.push_back(child))
        delete child;
    return *this;
}

// With a repeated id the first in preorder wins. If child 2 holds a 5 and the next child is also a
// 5, asking for 5 gives the one under 2.
cfg_rcache_descriptor* cfg_rcache_descriptor::get_descriptor(int id) {
    if (desc_id == id)
        return this;
    for (TNode* n = items.get_first_node(); n; n = items.get_next_node(n))
        if (cfg_rcache_descriptor* d = n->Value->get_descriptor(id))
            return d;
    return nullptr;
}

// Segments with attribute id 0 hold constants and are passed over. The pointer returned leads into
// this descriptor's filter and lives no longer than that.
cfg_cache_filter_segment* cfg_rcache_descriptor::get_list_segment() {
    if (!filter)
        return nullptr;
    for (auto* n = filter->segments.get_first_node(); n; n = filter->segments.get_next_node(n)) {
        if (n->Value.attr_id == 0)
            continue;
        const cfglib_syntax* s = syntax_of(n->Value.attr_id);
        if (s && (s->style & kStyleList))
            return &n->Value;
    }
    return nullptr;
}

cfg_rcache_descriptor* cfg_rcache_descriptor::begin_item(TNode*& it) {
    it = items.get_first_node();
    return it ? it->Value : nullptr;
}

cfg_rcache_descriptor* cfg_rcache_descriptor::next_item(TNode*& it) {
    it = items.get_next_node(it);
    return it ? it->Value : nullptr;
}

// Containers.

cfg_rcache_container::~cfg_rcache_container() {
    // The requests still filling the container forget its records first;
    // each record is unhooked before it goes, so that nothing it destroys
    // finds it in the chain.
    for (auto* n = requests.get_first_node(); n; n = requests.get_next_node(n))
        n->Value->set_container(nullptr);
    requests.clear();
    // Starts again from the first record each time, because deleting a record takes its whole
    // subtree along.
    while (cfg_rcache_record* r = first) {
        unchain(*r);
        r->parent = nullptr;
        delete r;
    }
}

// Joins the two neighbours, or moves first or last when the record is at an end: taking B out of
// A, B, C links A with C and the count drops from 3 to 2. The record must be in this chain, as the
// count drops without a check.
void cfg_rcache_container::unchain(cfg_rcache_record& record) {
    if (record.prev_in_container)
        record.prev_in_container->next_in_container = record.next_in_container;
    else
        first = record.next_in_container;
    if (record.next_in_container)
        record.next_in_container->prev_in_container = record.prev_in_container;
    else
        last = record.prev_in_container;
    record.next_in_container = record.prev_in_container = nullptr;
    count--;
}

// A record sits in one container at a time. One that already has a parent is refused silently, so
// a caller that needs to know compares get_parent() afterwards.
void cfg_rcache_container::add_record(cfg_rcache_record& record) {
    if (record.parent)
        return; // in a container already
    record.prev_in_container = last;
    record.next_in_container = nullptr;
    if (last)
        last->next_in_container = &record;
    else
        first = &record;
    last = &record;
    count++;
    record.parent = this;
}

void cfg_rcache_container::remove_record(cfg_rcache_record& record) {
    if (record.parent != this)
        return;
    // Requests hold bare pointers to their records and later build child requests from them, so
    // they have to drop this one before it can be deleted.
    for (auto* n = requests.get_first_node(); n; n = requests.get_next_node(n))
        n->Value->records.erase(&record);
    unchain(record);
    record.parent = nullptr;
}

// The record's destructor doesn't unhook it from a container, so removal must come first. The
// record has to belong to this container or to none.
void cfg_rcache_container::destroy_record(cfg_rcache_record& record) {
    remove_record(record);
    delete &record;
}

void cfg_rcache_container::add_linked_request(cfg_rcache_request* request) {
    if (request)
        requests.push_back(request);
}

void cfg_rcache_container::remove_linked_request(cfg_rcache_request* request) {
    if (request)
        requests.erase(request);
}

// A linear search in insertion order; if several records share the DBID, the earliest added is
// returned.
cfg_rcache_record* cfg_rcache_container::get_record(unsigned long dbid) {
    for (cfg_rcache_record* r = first; r; r = r->next_in_container)
        if (r->get_dbid() == (uint32_t)dbid)
            return r;
    return nullptr;
}

cfg_rcache_record* cfg_rcache_container::begin_record(TNode*& it) {
    it = first;
    return it;
}

// Unchaining clears a record's links, so a loop that removes records must step on first: stepping
// from a removed record ends the walk.
cfg_rcache_record* cfg_rcache_container::next_record(TNode*& it) {
    it = it ? it->next_in_container : nullptr;
    return it;
}

// Records.

void* cfg_rcache_record::operator new(size_t size) {
    return cfg_block_pool::allocate_for<sizeof(cfg_rcache_record)>(size);
}

void cfg_rcache_record::operator delete(void* block, size_t size) {
    cfg_block_pool::release_for<sizeof(cfg_rcache_record)>(block, size);
}

cfg_rcache_record::cfg_rcache_record(cfg_rcache_object& o, cfg_rcache& c) : object(o), cache(c) {
    object.add_linked_record(this);
}

// The record leaves the object before the count is read; otherwise its own link would keep the
// count above 0 and the last record would never release the object. The object isn't touched after
// that point.
cfg_rcache_record::~cfg_rcache_record() {
    object.remove_linked_record(this);
    if (object.get_links_number() == 0)
        cache.remove_object(object);
    if (containers) {
        // Deleting the containers deletes their records, whose destructors do the same one level
        // down.
        for (TNode* n = containers->get_first_node(); n; n = containers->get_next_node(n))
            delete n->Value;
        delete containers;
        containers = nullptr;
    }
}

// The table is made on first use. Lookups and walks come through here too, so even a failed search
// leaves an empty table behind.
cfg_rcache_record::container_table_t* cfg_rcache_record::get_containers() {
    if (!containers)
        containers = new container_table_t(1, 1.0f, 1.0f);
    return containers;
}

// Safe to repeat for one descriptor id: the container already held under that id is returned, and
// a new one is made only when there is none. Null means the table couldn't take it.
cfg_rcache_container* cfg_rcache_record::create_container(cfg_rcache_descriptor& desc) {
    container_table_t* t = get_containers();
    if (TNode* n = t->find_node(desc.get_id()))
        return n->Value;
    auto* c = new cfg_rcache_container(desc);
    c->set_parent(this);
    // The flag comes from the container this record is in, or from the cache when it is in none.
    // Put a record into its container before creating containers under it, or it won't inherit the
    // flag.
    c->set_verify_tree(parent ? parent->is_verify_tree() : cache.making_verify_tree());
    if (!t->push_back(desc.get_id(), c)) {
        delete c;
        return nullptr;
    }
    return c;
}

cfg_rcache_container* cfg_rcache_record::get_container(int id) {
    TNode* n = get_containers()->find_node(id);
    return n ? n->Value : nullptr;
}

void cfg_rcache_record::remove_container(int id) {
    TNode* n = get_containers()->find_node(id);
    if (!n)
        return;
    cfg_rcache_container* c = n->Value;
    // Taken out of the table before it is destroyed, so that nothing run by its destructor can
    // find it here.
    containers->erase(n);
    delete c;
}

// Null both when there is no such container and when it is empty.
cfg_rcache_record* cfg_rcache_record::get_container_record(int id) {
    cfg_rcache_container* c = get_container(id);
    return c ? c->get_first_record() : nullptr;
}

cfg_rcache_container* cfg_rcache_record::begin_container(TNode*& it) {
    it = get_containers()->get_first_node();
    return it ? it->Value : nullptr;
}

cfg_rcache_container* cfg_rcache_record::next_container(TNode*& it) {
    it = get_containers()->get_next_node(it);
    return it ? it->Value : nullptr;
}

// Requests.

cfg_rcache_request::cfg_rcache_request(cfg_rcache_container* c) : container(c), records(16, 0, 0) {
    if (container) {
        container->add_linked_request(this);
        // Copied, so the request still knows its tree after the container is gone.
        verify_tree = container->is_verify_tree();
    }
}

cfg_rcache_request::~cfg_rcache_request() {
    if (filter)
        TKVListFree(filter);
    // Keeps the container from holding a pointer to a dead request. If the container went first,
    // it has already set this pointer to null.
    if (container)
        container->remove_linked_request(this);
}

// Changes only this side of the link: a new container isn't told of the request here. On null the
// records are dropped because the container is about to delete them.
void cfg_rcache_request::set_container(cfg_rcache_container* c) {
    if (!c)
        records.clear();
    container = c;
}

// A request that never gets a segment keeps a null filter. Creation may fail, so each caller tests
// the result.
TKVList* cfg_rcache_request::ensure_filter() {
    if (!filter)
        filter = TKVListCreate();
    return filter;
}

// Tries three rules in order: list element, attribute, constant. A list of structures skips the
// first, since its element is itself a record with attributes to read. An attribute segment that
// yields no value adds no pair; it never falls back to the constant.
void cfg_rcache_request::add_filter_segment(cfg_cache_filter_segment& segment, cfgobj_processor* processor,
                                            unsigned long style_arg) {
    TKVList* list = ensure_filter();
    if (!list)
        return;
    const char* key = segment.filter_key.CStr();
    uint32_t style = (uint32_t)style_arg;
    bool has_record = processor && processor->object_data;
    // The element rule: the value is the list element itself.
    if (segment.attr_id != 0 && (style & kStyleList) && style != kStyleListOfStructures && has_record) {
        switch (style) {
        case kStyleListOfDbids:
        case kStyleListOfIntegers:
        case kStyleListOfEnums:
            TKVListAddInt(list, key, (int)*static_cast<const int32_t*>(processor->object_data));
            break;
        case kStyleListOfStrings:
            // Here object_data is the text itself, whereas a string attribute below is a field
            // that holds a pointer to its text.
            TKVListAddString(list, key, static_cast<const char*>(processor->object_data));
            break;
        default:
            break;
        }
        return;
    }
    // The attribute rule: the value is an attribute of the record viewed.
    if (segment.attr_id != 0) {
        if (!has_record)
            return;
        // For a structure element the sub-attribute names the field inside it; otherwise the
        // attribute is read from the record directly.
        uint32_t attr = style == kStyleListOfStructures ? segment.subattr_id : segment.attr_id;
        cfglib_var* field = nullptr;
        if (!processor->get_property_ex(attr, field) || !field)
            return;
        // The syntax of the attribute actually read, not the style passed in, decides how the
        // field's bytes are taken.
        const cfglib_syntax* s = syntax_of(attr);
        if (!s)
            return;
        switch (s->style) {
        case kStyleDbid: {
            int32_t v = *reinterpret_cast<const int32_t*>(field);
            // A DBID of 0 or less adds no pair under the key "dbid", but under any other key it is
            // passed on, 0 included.
            if (strcmp(key, "dbid") != 0 || v > 0)
                TKVListAddInt(list, key, v);
            break;
        }
        case kStyleInteger:
        case kStyleEnum:
            TKVListAddInt(list, key, *reinterpret_cast<const int32_t*>(field));
            break;
        case kStyleString:
            // A null string leaves the key out of the filter.
            if (const char* text = *reinterpret_cast<char* const*>(field))
                TKVListAddString(list, key, text);
            break;
        default:
            break;
        }
        return;
    }
    // The constant rule.
    if (segment.str_value.IsEmpty())
        TKVListAddInt(list, key, segment.integer_value);
    else
        TKVListAddString(list, key, segment.str_value.CStr());
}

void cfg_rcache_request::add_filter_segment(const char* key, unsigned long value) {
    TKVList* list = ensure_filter();
    if (list && key)
        TKVListAddInt(list, key, (int)value);
}

void cfg_rcache_request::add_filter_segment(const char* key, char* value) {
    TKVList* list = ensure_filter();
    if (list && key && value)
        TKVListAddString(list, key, value);
}

void cfg_rcache_request::add_record(cfg_rcache_record* record) {
    if (!container || !record)
        return;
    // Listed here only while it is in the container, which then forgets it
    // here when it lets it go. A record new to the container is new here.
    if (record->get_parent() == container) {
        records.push_back(record, true);
        return;
    }
    container->add_record(*record);
    // The container refuses a record that sits in another one. It is then not listed here either,
    // which keeps every listed record one that the container can withdraw.
    if (record->get_parent() == container)
        records.push_new(record, true);
}

bool cfg_rcache_request::has_record_of(cfg_rcache_object& object) {
    if (records.count() == 0)
        return false;
    cfg_rcache_link_iterator it;
    // Walks the object's records and looks each up here, so the cost follows the object: with 2
    // records it takes at most 2 lookups, however many this request lists.
    for (cfg_rcache_record* r = object.begin_record(it); r; r = object.next_record(it))
        if (records.find_node(r))
            return true;
    return false;
}

// Runs once the request's records are in: 3 records under a descriptor with 2 children make 6
// create_requests calls, record by record and children in their order.
void cfg_rcache_request::process_request(cfg_rcache& cache) {
    if (!container)
        return;
    cfg_rcache_descriptor& desc = container->get_descriptor();
    cfg_rcache_descriptor::TNode* first;
    if (!desc.begin_item(first))
        return; // no child descriptor: nothing to build under the records
    for (auto* n = records.get_first_node(); n; n = records.get_next_node(n)) {
        cfg_rcache_descriptor::TNode* it;
        // The table serves as an ordered set: the key is the record and the value is always true.
        for (cfg_rcache_descriptor* child = desc.begin_item(it); child; child = desc.next_item(it))
            cache.create_requests(*child, n->Key, nullptr);
    }
}
