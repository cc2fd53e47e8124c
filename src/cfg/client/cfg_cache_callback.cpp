// The default observer of an object cache.
#include "cfg/client/cfg_cache_callback.h"

#include "cfg/client/cfg_cache.h"

cfg_cache_object_int* cfg_cache_callback::create_object(cfg_cache&, cfg_cache_object_data& object_data,
                                                        cfg_cache_folder_int*) {
    return new cfg_cache_object(object_data);
}

cfg_cache_folder_int* cfg_cache_callback::create_folder(cfg_cache&, uint32_t folder_id) {
    return new cfg_cache_folder(folder_id, nullptr, 0);
}

void cfg_cache_callback::on_add_object(cfg_cache&, cfg_cache_folder_int& parent,
                                       cfg_cache_object_int& object) {
    parent.add_object(&object);
}

void cfg_cache_callback::on_delete_object(cfg_cache& cache, cfg_cache_folder_int& parent,
                                          cfg_cache_object_int& object) {
    // Without the cache at hand the destruction cannot tell it that a folder
    // under load goes with the object.
    cache.release_current_folder(object);
    parent.remove_object(&object, nullptr);
}
