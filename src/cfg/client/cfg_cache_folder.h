// Folders of an object cache: the objects that answered one or more queries
// of one object type, the queries themselves (filters of key-value
// segments), and their state.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_FOLDER_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_FOLDER_H

#include <stdint.h>

#include "cfg/client/cfg_cache_types.h"
#include "cfg/schema/cfglib_schema.h"
#include "kestova/cfgclient.h"
#include "kestova/kvlist.h"
#include "service/text/GSString.h"

class cfg_output_message;

// One pair of a query: a filter name with a text or an integer value (or,
// for the request/record cache, an attribute reference).
struct cfg_cache_filter_segment {
    cfg_cache_filter_segment() = default;
    cfg_cache_filter_segment(const char* key, const char* value)
        : filter_key(key ? key : ""), str_value(value ? value : "") {}
    cfg_cache_filter_segment(const char* key, int value) : filter_key(key ? key : ""), integer_value(value) {}
    cfg_cache_filter_segment(uint32_t attr, const char* key, uint32_t subattr)
        : filter_key(key ? key : ""), attr_id(attr), subattr_id(subattr) {}

    CGSString filter_key;
    CGSString str_value;    // empty for an integer pair
    int integer_value = -1; // -1 for a text pair
    uint32_t attr_id = 0;
    uint32_t subattr_id = 0;
};

// The pairs of one query, in order.
class cfg_cache_filter {
public:
    cfg_cache_filter() = default;
    cfg_cache_filter(const cfg_cache_filter&) = delete;
    cfg_cache_filter& operator=(const cfg_cache_filter&) = delete;

    cfg_cache_filter& operator+(const cfg_cache_filter_segment& segment) {
        segments.push_back(segment);
        return *this;
    }

    _CGCfgList<cfg_cache_filter_segment, 2, 2> segments;
};

typedef _CGCfgList<cfg_cache_filter*, 2, 2> cfg_cache_filter_list;

class cfg_cache_folder_int {
public:
    virtual ~cfg_cache_folder_int() = default;
    virtual int get_folder_type() = 0;
    virtual uint32_t get_folder_id() = 0;
    virtual int32_t get_count() = 0;
    virtual cfg_cache_folder_state_t get_state() = 0;
    virtual cfg_cache_folder_int* get_unprocessed() = 0;
    virtual cfg_cache_object_int* get_parent() = 0;
    virtual cfg_cache_object_int* get_object(int object_type, uint32_t object_dbid) = 0;
    virtual int get_request_id() = 0;
    virtual bool set_processed() = 0;
    virtual void set_parent(cfg_cache_object_int* parent) = 0;
    virtual void set_request_id(int request_id) = 0;
    virtual void set_folder_id(uint32_t folder_id) = 0;
    virtual bool add_object(cfg_cache_object_int* object) = 0;
    virtual void remove_object(cfg_cache_object_int* object, cfg_cache* cache) = 0;
    virtual bool validate_add(cfg_cache_object_int* object, cfg_cache& cache) = 0;
    virtual void validate_change(int object_type, void* delta, cfg_cache& cache) = 0;
    virtual bool validate_object(cfg_cache_object_int* object) = 0;
    virtual void validate_delta(int object_type, void* delta, cfg_cache& cache) = 0;
    virtual void add_filter(const char* key, const char* value) = 0;
    virtual void add_filter(const char* key, int value) = 0;
    virtual cfg_cache_folder_int& new_filter() = 0;
    virtual cfg_output_message* compose_request() = 0;
    virtual void clean(cfg_cache* cache) = 0;
    virtual void print(int indent) = 0;
    virtual CfgErrorCode load(cfg_cache& cache, cfg_istream& stream) = 0;
    virtual CfgErrorCode store(cfg_ostream& stream) = 0;
    virtual cfg_cache_object_int* get_first_object() = 0;
    virtual cfg_cache_object_int* begin_object(cfg_cache_object_iterator& it) = 0;
    virtual cfg_cache_object_int* next_object(cfg_cache_object_iterator& it) = 0;
    virtual cfg_cache_filter* get_current_filter() = 0;
    virtual void copy_filters(cfg_cache_folder_int& folder) = 0;
};

class cfg_cache_folder : public cfg_cache_folder_int {
public:
    cfg_cache_folder(uint32_t id, const char* name, int folder_type);
    // With a first query of one pair.
    cfg_cache_folder(uint32_t id, const char* name, int folder_type, const char* key, const char* value);
    cfg_cache_folder(uint32_t id, const char* name, int folder_type, const char* key, int value);
    ~cfg_cache_folder() override;
    cfg_cache_folder(const cfg_cache_folder&) = delete;
    cfg_cache_folder& operator=(const cfg_cache_folder&) = delete;

    int get_folder_type() override { return folder_type; }
    uint32_t get_folder_id() override { return folder_id; }
    int32_t get_count() override { return objects.count(); }
    cfg_cache_folder_state_t get_state() override { return state; }
    // This folder when a query is still to be made, else the first such
    // folder below it (objects, then their sub-folders, in order).
    cfg_cache_folder_int* get_unprocessed() override;
    cfg_cache_object_int* get_parent() override { return parent_object; }
    cfg_cache_object_int* get_object(int object_type, uint32_t object_dbid) override;
    int get_request_id() override { return request_id; }
    // The current query is answered: true when it was the last one.
    bool set_processed() override;
    void set_parent(cfg_cache_object_int* parent) override { parent_object = parent; }
    void set_request_id(int id) override { request_id = id; }
    void set_folder_id(uint32_t id) override { folder_id = id; }
    bool add_object(cfg_cache_object_int* object) override;
    // Destroys the object when this folder holds it (with a cache, its
    // records leave the store once unlinked).
    void remove_object(cfg_cache_object_int* object, cfg_cache* cache) override;
    bool validate_add(cfg_cache_object_int* object, cfg_cache& cache) override;
    void validate_change(int object_type, void* delta, cfg_cache& cache) override;
    bool validate_object(cfg_cache_object_int*) override { return false; }
    void validate_delta(int, void*, cfg_cache&) override {}
    void add_filter(const char* key, const char* value) override;
    void add_filter(const char* key, int value) override;
    cfg_cache_folder_int& new_filter() override;
    cfg_cache_folder& operator+(const cfg_cache_filter_segment& segment);
    // A GETOBJECTINFO of the current query (the caller owns it; it points at
    // the folder's filter list), or NULL when no query is left.
    cfg_output_message* compose_request() override;
    void clean(cfg_cache* cache) override;
    void print(int indent) override;
    CfgErrorCode load(cfg_cache& cache, cfg_istream& stream) override;
    CfgErrorCode store(cfg_ostream& stream) override;
    cfg_cache_object_int* get_first_object() override;
    cfg_cache_object_int* begin_object(cfg_cache_object_iterator& it) override;
    cfg_cache_object_int* next_object(cfg_cache_object_iterator& it) override;
    cfg_cache_filter* get_current_filter() override;
    void copy_filters(cfg_cache_folder_int& folder) override;

    void destroy_filters();
    const CGSString& get_name() const { return name; }
    const cfg_cache_filter_list& get_filters() const { return filters; }
    TKVList* get_filter_list() const { return filter_list; }

private:
    void append_segment(const cfg_cache_filter_segment& segment);

    int folder_type;
    uint32_t folder_id;
    CGSString name;
    cfg_cache_object_table objects;
    cfg_cache_filter_list filters;
    cfg_cache_folder_state_t state = CFS_UNRESOLVED;
    cfg_cache_object_int* parent_object = nullptr;
    TKVList* filter_list = nullptr;
    cfg_cache_filter_list::TNode* current_filter = nullptr;
    int request_id = -1;
};

// The schema's name of an object type ("Unknown object" for another number).
const char* cfg_cache_type_name(int object_type);

#endif
