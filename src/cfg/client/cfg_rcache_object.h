// The objects of a request/record cache: one copy of each configuration
// object with the records the tree made for it, the objects of one type by
// DBID, and a store of all types with its comparison against another store.
#ifndef KESTOVA_CFG_CLIENT_CFG_RCACHE_OBJECT_H
#define KESTOVA_CFG_CLIENT_CFG_RCACHE_OBJECT_H

#include <stdint.h>

#include "cfg/client/cfg_cache_types.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgrecords.h"
#include "kestova/glist.h"

class cfg_rcache_record;
class cfg_rcache_callback_int;
class cfg_dispatch_interface;

// The record types of the object types 1 to 37, which have typed views.
#define CFG_RCACHE_VIEW_TYPES(X)                                                                             \
    X(Switch)                                                                                                \
    X(DN)                                                                                                    \
    X(Person)                                                                                                \
    X(Place) X(AgentGroup) X(PlaceGroup) X(Tenant) X(Service) X(Application) X(Host) X(PhysicalSwitch)       \
        X(Script) X(Skill) X(ActionCode) X(AgentLogin) X(Transaction) X(DNGroup) X(StatDay) X(StatTable)     \
            X(AppPrototype) X(AccessGroup) X(Folder) X(Field) X(Format) X(TableAccess) X(CallingList)        \
                X(Campaign) X(Treatment) X(Filter) X(TimeZone) X(VoicePrompt) X(IVRPort) X(IVR)              \
                    X(AlarmCondition) X(Enumerator) X(EnumeratorValue) X(ObjectiveTable)

#define CFG_RCACHE_VIEW(name)                                                                                \
    operator Cfg##name *() const {                                                                           \
        return static_cast<Cfg##name*>(object_data);                                                         \
    }

// A walking position over an object's records: the record reached, null
// before the first step and after the last.
typedef cfg_rcache_record* cfg_rcache_link_iterator;

class cfg_rcache_object : public cfgobj_processor {
public:
    cfg_rcache_object();
    // The cache's own copy of the record: what the callback's on_copy gives
    // (which may be the record itself), else a deep copy.
    cfg_rcache_object(int object_type, void* object, cfg_rcache_callback_int* intf);
    virtual ~cfg_rcache_object();
    cfg_rcache_object(const cfg_rcache_object&) = delete;
    cfg_rcache_object& operator=(const cfg_rcache_object&) = delete;
    // Objects come from the caches' block pool: a cache holds one for every
    // configuration object it keeps.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    // The records made for the object, in the order they were linked. They
    // are chained through the records themselves, so that a record costs the
    // object nothing and leaves it in one step; the object keeps the first
    // (whose backward link names the last) and the count.
    void add_linked_record(cfg_rcache_record* record);
    void remove_linked_record(cfg_rcache_record* record);
    int get_links_number() const { return (int)links_count; }
    cfg_rcache_record* begin_record(cfg_rcache_link_iterator& it);
    cfg_rcache_record* next_record(cfg_rcache_link_iterator& it);
    uint32_t get_folder_id() const { return folder_id; }
    void set_folder_id(unsigned long id) { folder_id = (uint32_t)id; }

    CFG_RCACHE_VIEW_TYPES(CFG_RCACHE_VIEW)

private:
    cfg_rcache_record* first_link = nullptr;
    uint32_t links_count = 0;
    uint32_t folder_id = 0;
};

// The objects of one type by DBID, owned; walked in insertion order.
class cfg_rcache_type_store {
public:
    typedef cfg_cache_table<uint32_t, cfg_rcache_object*> table_t;
    typedef table_t::TNode TNode;

    cfg_rcache_type_store() : objects(10, 0.5f, 1.0f) {}
    ~cfg_rcache_type_store() { clear(); }
    cfg_rcache_type_store(const cfg_rcache_type_store&) = delete;
    cfg_rcache_type_store& operator=(const cfg_rcache_type_store&) = delete;

    // False for null or a DBID held already (the object is then not stored).
    bool add_object(cfg_rcache_object* object);
    // False for null, an object that still has records, or one that is not
    // the object held under its DBID; else it leaves the table (not destroyed).
    bool remove_object(cfg_rcache_object* object);
    cfg_rcache_object* get_object(unsigned long dbid);
    int get_count() const { return objects.count(); }
    cfg_rcache_object* begin_object(TNode*& it);
    cfg_rcache_object* next_object(TNode*& it);
    void clear();

private:
    table_t objects;
};

typedef enum _DiffModes { DIFF_ALL = 0, DIFF_CHANGE_ONLY = 1, DIFF_DELETE_ONLY = 2 } _DiffModes;

class cfg_rcache_object_store {
public:
    typedef CGHashEx<int32_t, cfg_rcache_type_store*> table_t;

    cfg_rcache_object_store() : types(10, 0.5f, 1.0f) {}
    ~cfg_rcache_object_store() { clear(); }
    cfg_rcache_object_store(const cfg_rcache_object_store&) = delete;
    cfg_rcache_object_store& operator=(const cfg_rcache_object_store&) = delete;

    // The type's table, made when the type has none yet.
    cfg_rcache_type_store* get_type(int type);
    bool add_object(cfg_rcache_object* object);
    bool remove_object(cfg_rcache_object* object);
    // Replaces the object's record by what the callback's on_update gives,
    // else by ConfUpdateObject.
    void update_object(cfg_rcache_object* object, void* delta, cfg_rcache_callback_int* intf);
    cfg_rcache_object* get_object(int type, unsigned long dbid);
    int get_count(int type);
    void clear();

    // Every difference of this store against the other, as an event to
    // dispatch.on_event: ObjectDeleted (main store) or ObjectAdded (other)
    // for an object the other store lacks, ObjectInfoChanged for one that
    // differs (main store, DIFF_ALL or DIFF_CHANGE_ONLY).
    void diff(cfg_rcache_object_store& other_store, bool is_main_store, cfg_dispatch_interface& dispatch,
              _DiffModes mode);

private:
    table_t types;
    // The type store found last: answers and comparisons ask for one type
    // again and again. Type stores go only with clear().
    int32_t last_type = 0;
    cfg_rcache_type_store* last_store = nullptr;
};

#endif
