// The tree of a request/record cache: the application's observer, the
// descriptors that say what to ask for, the containers and records that hold
// what was found where, and the requests still to be answered.
#ifndef KESTOVA_CFG_CLIENT_CFG_RCACHE_TREE_H
#define KESTOVA_CFG_CLIENT_CFG_RCACHE_TREE_H

#include <stdint.h>

#include "cfg/client/cfg_cache_folder.h"
#include "cfg/client/cfg_rcache_object.h"
#include "cfg/schema/cfglib_schema.h"
#include "kestova/kvlist.h"

class cfg_rcache;
class cfg_rcache_container;
class cfg_rcache_request;

class cfg_rcache_callback_int {
public:
    virtual void on_complete(cfg_rcache& cache, int oper_id) = 0;
    virtual void on_event(cfg_rcache& cache, CfgEvent* event, cfg_rcache_record* record) = 0;
    // False: no request is built for the descriptor under that parent.
    virtual bool on_request(int desc_id, cfg_rcache_record* parent) = 0;
    // The record the cache keeps; it may be `object` itself (then taken over).
    // The cache frees what these two return with ConfFreeObject.
    virtual void* on_copy(int object_type, void* object) = 0;
    virtual void* on_update(int object_type, void* object, void* delta) = 0;
    // A record built on the object (owned by the cache from then on), or
    // null for a plain one.
    virtual cfg_rcache_record* on_load_object(cfg_rcache&, cfg_rcache_object*) { return nullptr; }

protected:
    ~cfg_rcache_callback_int() = default;
};

typedef enum _cfg_rcache_desc_t { RDF_NOFLAG = 0, RDF_TOP = 1 } cfg_rcache_desc_t;

class cfg_rcache_descriptor {
public:
    typedef _CGCfgList<cfg_rcache_descriptor*, 1, 5> list_t;
    typedef list_t::TNode TNode;

    cfg_rcache_descriptor(int id, int object_type, const char* key, int value);
    cfg_rcache_descriptor(int id, int object_type, const char* key, const char* value);
    // The key takes its value from that attribute (and sub-attribute) of the
    // parent's object.
    cfg_rcache_descriptor(int id, int object_type, unsigned long attr_id, const char* key,
                          unsigned long subattr_id);
    // Takes the filter over.
    cfg_rcache_descriptor(int id, int object_type, cfg_cache_filter* filter);
    explicit cfg_rcache_descriptor(cfg_rcache_desc_t flag);
    virtual ~cfg_rcache_descriptor();
    cfg_rcache_descriptor(const cfg_rcache_descriptor&) = delete;
    cfg_rcache_descriptor& operator=(const cfg_rcache_descriptor&) = delete;

    // Appends a child (owned from then on); returns this descriptor.
    cfg_rcache_descriptor& operator+(cfg_rcache_descriptor* child);
    // This one or the first match below it, depth first, in order.
    cfg_rcache_descriptor* get_descriptor(int id);
    // The first attribute segment whose attribute the schema knows as a list.
    cfg_cache_filter_segment* get_list_segment();
    cfg_cache_filter* get_filter() { return filter; }
    int get_object_type() const { return object_type; }
    int get_id() const { return desc_id; }
    cfg_rcache_desc_t get_flag() const { return flag; }
    cfg_rcache_descriptor* begin_item(TNode*& it);
    cfg_rcache_descriptor* next_item(TNode*& it);

private:
    list_t items;
    int desc_id = 0;
    cfg_cache_filter* filter = nullptr;
    cfg_rcache_desc_t flag = RDF_NOFLAG;
    int object_type = 0;
};

class cfg_rcache_container {
public:
    // The records are chained through themselves: a position is the record.
    typedef cfg_rcache_record TNode;
    typedef _CGCfgList<cfg_rcache_request*, 1, 5> request_list_t;

    explicit cfg_rcache_container(cfg_rcache_descriptor& desc) : descriptor(desc) {}
    virtual ~cfg_rcache_container();
    cfg_rcache_container(const cfg_rcache_container&) = delete;
    cfg_rcache_container& operator=(const cfg_rcache_container&) = delete;

    void add_record(cfg_rcache_record& record);
    // Takes the record out in one step; it keeps living, and the requests
    // still filling this container forget it.
    void remove_record(cfg_rcache_record& record);
    void destroy_record(cfg_rcache_record& record);
    void add_linked_request(cfg_rcache_request* request);
    void remove_linked_request(cfg_rcache_request* request);
    cfg_rcache_record* get_record(unsigned long dbid);
    cfg_rcache_record* get_first_record() { return first; }
    cfg_rcache_record* begin_record(TNode*& it);
    cfg_rcache_record* next_record(TNode*& it);
    int get_count() const { return (int)count; }
    int get_id() const { return descriptor.get_id(); }
    cfg_rcache_descriptor& get_descriptor() { return descriptor; }
    cfg_rcache_record* get_parent() { return parent; }
    void set_parent(cfg_rcache_record* record) { parent = record; }
    // Whether the container belongs to the tree of a verification.
    bool is_verify_tree() const { return verify_tree; }
    void set_verify_tree(bool v) { verify_tree = v; }

private:
    // Unchains the record; its parent is left as it is.
    void unchain(cfg_rcache_record& record);

    cfg_rcache_descriptor& descriptor;
    cfg_rcache_record* first = nullptr;
    cfg_rcache_record* last = nullptr;
    uint32_t count = 0;
    cfg_rcache_record* parent = nullptr;
    request_list_t requests;
    bool verify_tree = false;
};

class cfg_rcache_record {
public:
    typedef CGHashEx<int32_t, cfg_rcache_container*> container_table_t;
    typedef container_table_t::TNode TNode;

    cfg_rcache_record(cfg_rcache_object& object, cfg_rcache& cache);
    virtual ~cfg_rcache_record();
    cfg_rcache_record(const cfg_rcache_record&) = delete;
    cfg_rcache_record& operator=(const cfg_rcache_record&) = delete;
    // Plain records come from the caches' block pool; a derived record of
    // another size, from the allocator (the size deleted is the one made).
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    cfg_rcache_container* create_container(cfg_rcache_descriptor& desc);
    cfg_rcache_container* get_container(int id);
    void remove_container(int id);
    cfg_rcache_record* get_container_record(int id);
    cfg_rcache_container* begin_container(TNode*& it);
    cfg_rcache_container* next_container(TNode*& it);

    cfg_rcache_object& get_object() { return object; }
    cfg_rcache_container* get_parent() { return parent; }
    void set_parent(cfg_rcache_container* container) { parent = container; }
    int get_parent_id() { return parent ? parent->get_id() : 0; }
    uint32_t get_dbid() const { return object.get_dbid(); }
    const char* get_name() { return object.get_name(); }
    int get_object_type() const { return object.object_type; }
    cfg_rcache& get_cache() { return cache; }

#define CFG_RCACHE_VIEW_OF_OBJECT(name)                                                                      \
    operator Cfg##name *() const {                                                                           \
        return static_cast<Cfg##name*>(object);                                                              \
    }
    CFG_RCACHE_VIEW_TYPES(CFG_RCACHE_VIEW_OF_OBJECT)
#undef CFG_RCACHE_VIEW_OF_OBJECT

protected:
    container_table_t* get_containers();

private:
    friend class cfg_rcache_object;
    friend class cfg_rcache_container;

    cfg_rcache_object& object;
    container_table_t* containers = nullptr;
    cfg_rcache_container* parent = nullptr;
    cfg_rcache& cache;
    // The chain of the object's records and that of the container's: a
    // record leaves either in one step, and neither costs a node.
    cfg_rcache_record* link_next = nullptr;
    cfg_rcache_record* link_prev = nullptr;
    cfg_rcache_record* next_in_container = nullptr;
    cfg_rcache_record* prev_in_container = nullptr;
};

class cfg_rcache_request {
public:
    // The records the request produced, in order, not owned; a record leaves
    // in one step when its container lets it go.
    typedef cfg_cache_table<cfg_rcache_record*, bool> record_list_t;

    explicit cfg_rcache_request(cfg_rcache_container* container);
    ~cfg_rcache_request();
    cfg_rcache_request(const cfg_rcache_request&) = delete;
    cfg_rcache_request& operator=(const cfg_rcache_request&) = delete;

    TKVList* get_filter() { return filter; }
    cfg_rcache_container* get_container() { return container; }
    // Null: the container is gone, and with it the records listed here.
    void set_container(cfg_rcache_container* c);
    cfg_rcache_descriptor* get_descriptor() { return container ? &container->get_descriptor() : nullptr; }

    // Style: 0 for an ordinary request, the list attribute's syntax style
    // for the list segment of a request made from a list element.
    void add_filter_segment(cfg_cache_filter_segment& segment, cfgobj_processor* processor,
                            unsigned long style);
    void add_filter_segment(const char* key, unsigned long value);
    void add_filter_segment(const char* key, char* value);
    // Only with a container: the record goes into it and into this request.
    void add_record(cfg_rcache_record* record);
    // Whether this request produced a record of the object already.
    bool has_record_of(cfg_rcache_object& object);
    int get_record_count() const { return records.count(); }
    void process_request(cfg_rcache& cache);
    // The tree the request fills (a verification's, or the main one).
    bool is_verify_tree() const { return verify_tree; }
    void set_verify_tree(bool v) { verify_tree = v; }

private:
    friend class cfg_rcache_container;

    TKVList* ensure_filter();

    TKVList* filter = nullptr;
    cfg_rcache_container* container;
    record_list_t records;
    bool verify_tree = false;
};

#endif
