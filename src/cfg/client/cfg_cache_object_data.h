// The records of an object cache: one shared copy per object type and DBID
// with the cache objects that show it, the table of one type, and the store
// of all types.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_OBJECT_DATA_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_OBJECT_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "cfg/client/cfg_cache_types.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/cfgclient.h"

class cfg_request_callback;
class cfg_storage_helper;

// The cache objects linked to a record, in the order they were linked. Nearly
// every record has exactly one, so it is kept in the word itself; a second
// link moves them all into an array (tagged in the low bit).
class cfg_cache_links {
public:
    cfg_cache_links() = default;
    ~cfg_cache_links();
    cfg_cache_links(const cfg_cache_links&) = delete;
    cfg_cache_links& operator=(const cfg_cache_links&) = delete;

    bool add(cfg_cache_object_int* object);
    // Removes the first link to the object; false when there is none.
    bool remove(cfg_cache_object_int* object);
    bool contains(const cfg_cache_object_int* object) const;
    uint32_t count() const;
    // The link at that index, NULL past the end.
    cfg_cache_object_int* at(uint32_t index) const;

private:
    struct many {
        uint32_t count;
        uint32_t capacity;
        cfg_cache_object_int* items[1];
    };
    bool is_many() const { return (word & 1u) != 0; }
    many* get_many() const { return reinterpret_cast<many*>(word & ~(uintptr_t)1); }

    uintptr_t word = 0;
};

class cfg_cache_object_data : public cfgobj_processor {
public:
    // A deep copy of the record (NULL gives none: the stream reader fills it).
    cfg_cache_object_data(int object_type, void* object);
    ~cfg_cache_object_data();
    cfg_cache_object_data(const cfg_cache_object_data&) = delete;
    cfg_cache_object_data& operator=(const cfg_cache_object_data&) = delete;
    // From the caches' block pool: a cache holds one for every object.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    // Applies a delta record of the record's type.
    void update(void* delta);

    bool add_link(cfg_cache_object_int* object);
    void remove_link(cfg_cache_object_int* object);
    bool has_link(const cfg_cache_object_int* object) const { return links.contains(object); }
    size_t get_link_count() const { return links.count(); }
    cfg_cache_object_int* begin_link(cfg_cache_link_iterator& it);
    cfg_cache_object_int* next_link(cfg_cache_link_iterator& it);

private:
    cfg_cache_links links;
};

// The records of one type by DBID, owned.
class cfg_cache_type_store {
public:
    cfg_cache_type_store() : objects(50, 0.5f, 1.0f) {}
    ~cfg_cache_type_store();
    cfg_cache_type_store(const cfg_cache_type_store&) = delete;
    cfg_cache_type_store& operator=(const cfg_cache_type_store&) = delete;

    // False for NULL or a DBID held already (the caller keeps the record).
    bool add_object(cfg_cache_object_data* record);
    // Takes the record out (when it is the one held under its DBID); frees nothing.
    void remove_object(cfg_cache_object_data* record);
    cfg_cache_object_data* get_object(uint32_t id);
    int32_t get_count() const { return objects.count(); }
    cfg_cache_object_data* begin_object(cfg_cache_record_iterator& it);
    cfg_cache_object_data* next_object(cfg_cache_record_iterator& it);

private:
    cfg_cache_record_table objects;
};

class cfg_cache_object_store {
public:
    cfg_cache_object_store() : types(20, 0.5f, 1.0f) {}
    ~cfg_cache_object_store() { clean(); }
    cfg_cache_object_store(const cfg_cache_object_store&) = delete;
    cfg_cache_object_store& operator=(const cfg_cache_object_store&) = delete;

    cfg_cache_type_store* get_type_hash(int object_type);
    cfg_cache_object_data* get_object_data(int object_type, uint32_t object_dbid);
    bool add_object_data(cfg_cache_object_data* record);
    void remove_object_data(cfg_cache_object_data* record);
    // Destroys every type store and record.
    void clean();

    // The record part of a stored cache.
    CfgErrorCode store(cfg_ostream& stream);
    CfgErrorCode load(cfg_istream& stream);
    CfgErrorCode load(cfg_storage_helper& in);
    // Direction true: an ObjectDeleted event for each record another_store
    // lacks, an ObjectInfoChanged event for each that differs there; false:
    // an ObjectAdded event for each record another_store lacks. Each event
    // goes to req_callback.on_data at once. True when any event was made.
    bool diff(cfg_cache_object_store& another_store, cfg_request_callback& req_callback, bool direction);

    // The types in insertion order (for the stream writer and the comparison).
    cfg_cache_type_store* begin_type(cfg_cache_type_iterator& it);
    cfg_cache_type_store* next_type(cfg_cache_type_iterator& it);

private:
    cfg_cache_type_store* get_create_type_hash(int object_type);

    cfg_cache_type_table types;
    // The type store found last: answers and notices ask for one type again
    // and again. Type stores go only with clean().
    int32_t last_type = 0;
    cfg_cache_type_store* last_store = nullptr;
};

#endif
