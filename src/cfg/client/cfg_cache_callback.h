// The observer of an object cache: it makes the cache's objects and folders,
// picks the notifications that concern the cache, and hears of loads,
// additions, changes, deletions, completion and errors.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_CALLBACK_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_CALLBACK_H

#include <stdint.h>

#include "cfg/client/cfg_cache_types.h"
#include "kestova/cfgclient.h"

class cfg_cache_callback_int {
public:
    virtual void on_complete(cfg_cache& cache) = 0;
    virtual void on_error(cfg_cache& cache, CfgEvent& event) = 0;
    virtual cfg_cache_object_int* create_object(cfg_cache& cache, cfg_cache_object_data& object_data,
                                                cfg_cache_folder_int* parent) = 0;
    virtual cfg_cache_folder_int* create_folder(cfg_cache& cache, uint32_t folder_id) = 0;
    virtual void on_load_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                                cfg_cache_object_int& object) = 0;
    virtual void on_add_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                               cfg_cache_object_int& object) = 0;
    virtual void on_change_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                                  cfg_cache_object_int& object, void* delta) = 0;
    virtual void on_delete_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                                  cfg_cache_object_int& object) = 0;
    virtual bool need_reload(cfg_cache& cache) = 0;
    virtual bool filter_event(CfgEvent& event) = 0;
    virtual void init(cfg_cache& cache) = 0;

protected:
    // Never destroyed through this interface.
    ~cfg_cache_callback_int() = default;
};

class cfg_cache_callback : public cfg_cache_callback_int {
public:
    cfg_cache_callback() = default;
    virtual ~cfg_cache_callback() = default;

    void on_complete(cfg_cache&) override {}
    void on_error(cfg_cache&, CfgEvent&) override {}
    // A cfg_cache_object linked to the record.
    cfg_cache_object_int* create_object(cfg_cache& cache, cfg_cache_object_data& object_data,
                                        cfg_cache_folder_int* parent) override;
    // A cfg_cache_folder of that id, no name, type 0, no query.
    cfg_cache_folder_int* create_folder(cfg_cache& cache, uint32_t folder_id) override;
    void on_load_object(cfg_cache&, cfg_cache_folder_int&, cfg_cache_object_int&) override {}
    // The folder takes the object.
    void on_add_object(cfg_cache& cache, cfg_cache_folder_int& parent, cfg_cache_object_int& object) override;
    void on_change_object(cfg_cache&, cfg_cache_folder_int&, cfg_cache_object_int&, void*) override {}
    // The object leaves its folder and is destroyed (with its sub-folders;
    // their records stay in the store), and a load under way below it is
    // forgotten.
    void on_delete_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                          cfg_cache_object_int& object) override;
    bool need_reload(cfg_cache&) override { return false; }
    bool filter_event(CfgEvent&) override { return true; }
    void init(cfg_cache&) override {}
};

#endif
