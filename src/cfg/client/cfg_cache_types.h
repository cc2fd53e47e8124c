// The names the object cache's classes share: the tables and their walking
// positions, the folder and cache states, the streams a cache is stored to.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_TYPES_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_TYPES_H

#include <stdint.h>

#include <iosfwd>

#include "cfg/client/cfg_cache_table.h"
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
