// A cache object: one configuration object shown in a folder, linked to the
// shared record, owning the sub-folders hung on it.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_OBJECT_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_OBJECT_H

#include <stdint.h>

#include "cfg/client/cfg_cache_types.h"
#include "kestova/cfgclient.h"

class cfg_cache_object_int {
public:
    virtual ~cfg_cache_object_int() = default;
    virtual uint32_t get_object_dbid() = 0;
    virtual int get_object_type() = 0;
    virtual void* get_object_data() = 0;
    virtual cfg_cache_folder_int* get_parent_folder() = 0;
    virtual void set_parent_folder(cfg_cache_folder_int* folder) = 0;
    virtual bool add_folder(cfg_cache_folder_int* folder) = 0;
    virtual void remove_folder(cfg_cache_folder_int* folder) = 0;
    virtual void destroy_folder(cfg_cache_folder_int* folder, cfg_cache& cache) = 0;
    virtual cfg_cache_folder_int* get_folder(uint32_t folder_id) = 0;
    virtual cfg_cache_object_int* get_folder_object(uint32_t folder_id) = 0;
    virtual void clean(cfg_cache* cache) = 0;
    virtual void print(int indent) = 0;
    virtual CfgErrorCode load(cfg_cache& cache, cfg_istream& stream) = 0;
    virtual CfgErrorCode store(cfg_ostream& stream) = 0;
    virtual cfg_cache_folder_int* begin_folder(cfg_cache_folder_iterator& it) = 0;
    virtual cfg_cache_folder_int* next_folder(cfg_cache_folder_iterator& it) = 0;
};

class cfg_cache_object : public cfg_cache_object_int {
public:
    // Links itself to the record.
    explicit cfg_cache_object(cfg_cache_object_data& object_data);
    ~cfg_cache_object() override;
    cfg_cache_object(const cfg_cache_object&) = delete;
    cfg_cache_object& operator=(const cfg_cache_object&) = delete;
    // From the caches' block pool; a derived object of another size, from
    // the allocator (the size deleted is the one made).
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    uint32_t get_object_dbid() override;
    int get_object_type() override;
    void* get_object_data() override;
    cfg_cache_folder_int* get_parent_folder() override { return parent_folder; }
    void set_parent_folder(cfg_cache_folder_int* folder) override { parent_folder = folder; }
    bool add_folder(cfg_cache_folder_int* folder) override;
    void remove_folder(cfg_cache_folder_int* folder) override;
    void destroy_folder(cfg_cache_folder_int* folder, cfg_cache& cache) override;
    cfg_cache_folder_int* get_folder(uint32_t folder_id) override;
    cfg_cache_object_int* get_folder_object(uint32_t folder_id) override;
    // Unlinks the record (with a cache, a record left without links leaves
    // the store) and destroys the sub-folders.
    void clean(cfg_cache* cache) override;
    void print(int indent) override;
    CfgErrorCode load(cfg_cache& cache, cfg_istream& stream) override;
    CfgErrorCode store(cfg_ostream& stream) override;
    cfg_cache_folder_int* begin_folder(cfg_cache_folder_iterator& it) override;
    cfg_cache_folder_int* next_folder(cfg_cache_folder_iterator& it) override;

    cfg_cache_object_data* get_data() const { return data; }
    int32_t get_folder_count() const { return folders ? folders->count() : 0; }

private:
    // Made with the first sub-folder: most objects never get one.
    cfg_cache_folder_table* folders = nullptr;
    cfg_cache_object_data* data;
    cfg_cache_folder_int* parent_folder = nullptr;
};

#endif
