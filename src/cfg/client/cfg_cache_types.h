// The names the object cache's classes share: the tables and their walking
// positions, the folder and cache states, the streams a cache is stored to.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_TYPES_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_TYPES_H

#include <stdint.h>

#include <iosfwd>

#include "service/base/GHashExT.h"

class cfg_cache;
class cfg_cache_object_int;
class cfg_cache_folder_int;
class cfg_cache_object_data;
class cfg_cache_type_store;

// A stored cache is written to and read from standard byte streams, through
// their block write and block read only.
typedef std::ostream cfg_ostream;
typedef std::istream cfg_istream;

// A CGHashEx that keeps its given sizes while small and, as it grows past
// 64, 1,024, 16,384 ... entries, is rebuilt (in the same order) with room in
// proportion to its size: a folder of 100,000 objects is not grown two nodes
// at a time. A large table keeps two entries to a bucket (half the buckets
// of the small ones, for little longer chains). A rebuild moves the nodes,
// so a position taken from the table is good until the next push_back.
template <class TKey, class TValue> class cfg_cache_table {
public:
    typedef CGHashEx<TKey, TValue> table_t;
    typedef typename table_t::TNode TNode;

    cfg_cache_table(int32_t size, float grow_by, float load) : table(new table_t(size, grow_by, load)) {}
    ~cfg_cache_table() { delete table; }
    cfg_cache_table(const cfg_cache_table&) = delete;
    cfg_cache_table& operator=(const cfg_cache_table&) = delete;

    TNode* push_back(const TKey& key, const TValue& value) {
        if (table->count() >= next_rebuild)
            rebuild();
        return table->push_back(key, value);
    }
    TNode* find_node(const TKey& key) const { return table->find_node(key); }
    int erase(const TKey& key) { return table->erase(key); }
    int erase(TNode* n) { return table->erase(n); }
    int clear() { return table->clear(); }
    int32_t count() const { return table->count(); }
    TNode* get_first_node() const { return table->get_first_node(); }
    TNode* get_next_node(const TNode* n) const { return table->get_next_node(n); }

private:
    void rebuild() {
        int32_t n = table->count();
        int64_t next = (int64_t)n * 16;
        next_rebuild = next > INT32_MAX ? INT32_MAX : (int32_t)next;
        auto* bigger = new (std::nothrow) table_t(n + n / 2, 0.5f, 2.0f);
        if (!bigger)
            return;
        for (TNode* x = table->get_first_node(); x; x = table->get_next_node(x))
            if (!bigger->push_back(x->Key, x->Value)) {
                delete bigger; // no room: the table stays as it is
                return;
            }
        delete table;
        table = bigger;
    }

    int32_t next_rebuild = 64;
    table_t* table;
};

// Objects of a folder by DBID; sub-folders of an object and top-level
// folders of a cache by folder id; records of a type by DBID. Each walks in
// insertion order.
typedef cfg_cache_table<uint32_t, cfg_cache_object_int*> cfg_cache_object_table;
typedef CGHashEx<uint32_t, cfg_cache_folder_int*> cfg_cache_folder_table;
typedef cfg_cache_table<uint32_t, cfg_cache_object_data*> cfg_cache_record_table;
// Type stores by object type.
typedef CGHashEx<int32_t, cfg_cache_type_store*> cfg_cache_type_table;

// Walking positions: the table's node, NULL before the first step and after
// the last.
typedef cfg_cache_object_table::TNode* cfg_cache_object_iterator;
typedef cfg_cache_folder_table::TNode* cfg_cache_folder_iterator;
typedef cfg_cache_record_table::TNode* cfg_cache_record_iterator;
typedef cfg_cache_type_table::TNode* cfg_cache_type_iterator; // Key: the object type
// A link's index.
typedef uint32_t cfg_cache_link_iterator;

typedef enum __cfg_cache_folder_state_t {
    CFS_UNPROCESSED = 0, // a query is still to be made
    CFS_RESOLVED = 1,    // all queries made, and the folder held objects then
    CFS_UNRESOLVED = 2,  // no query pending and the folder empty, or never a query
} cfg_cache_folder_state_t;

typedef enum __cfg_cache_status_t {
    CCS_UNLOADED = 0,
    CCS_BEINGLOADED = 1,     // a request is out
    CCS_FILTERCOMPLETED = 2, // synchronous: a request answered, more may follow
    CCS_LOADED = 3,          // nothing left to ask; the callback has been told
} cfg_cache_status_t;

typedef enum __cfg_cache_role_t { CCR_PRIMARY = 0, CCR_RELOAD = 1 } cfg_cache_role_t;

#endif
