// Cache objects: the record link, the sub-folders, cleaning and printing.
#include "cfg/client/cfg_cache_object.h"

#include "cfg/client/cfg_block_pool.h"
#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_lib_manager.h"

// Ties one shown object to its shared record and to the table of sub-folders it owns. The
// constructor registers the object in the record's links; clean() undoes that and deletes the
// sub-folders, and the destructor repeats it without a cache, finding nothing left if clean() ran
// before. remove_folder only detaches a folder, while destroy_folder also deletes it.
void* cfg_cache_object::operator new(size_t size) {
    return cfg_block_pool::allocate_for<sizeof(cfg_cache_object)>(size);
}

void cfg_cache_object::operator delete(void* block, size_t size) {
    cfg_block_pool::release_for<sizeof(cfg_cache_object)>(block, size);
}

cfg_cache_object::cfg_cache_object(cfg_cache_object_data& object_data) : data(&object_data) {
    data->add_link(this);
}

cfg_cache_object::~cfg_cache_object() {
    clean(nullptr);
}

uint32_t cfg_cache_object::get_object_dbid() {
    return data ? data->get_dbid() : 0;
}

int cfg_cache_object::get_object_type() {
    return data ? data->object_type : 0;
}

void* cfg_cache_object::get_object_data() {
    return data ? data->object_data : nullptr;
}

bool cfg_cache_object::add_folder(cfg_cache_folder_int* folder) {
    if (!folder)
        return false;
    if (!folders) {
        folders = new cfg_cache_folder_table(2, 0.5f, 1.0f);
    }
    // When the table refuses the folder, its parent stays unset by this call and the caller still
    // has to dispose of it.
    if (!folders->push_back(folder->get_folder_id(), folder))
        return false;
    folder->set_parent(this);
    return true;
}

void cfg_cache_object::remove_folder(cfg_cache_folder_int* folder) {
    if (!folder || !folders)
        return;
    auto* n = folders->find_node(folder->get_folder_id());
    // Another folder may sit under the same id, so only a pointer match is erased.
    if (n && n->Value == folder)
        folders->erase(n);
}

void cfg_cache_object::destroy_folder(cfg_cache_folder_int* folder, cfg_cache& cache) {
    if (!folder)
        return;
    remove_folder(folder);
    folder->clean(&cache);
    // The cache must let go of the folder before the delete, or its current folder would dangle.
    if (cache.get_current_folder() == folder)
        cache.set_current_folder(nullptr);
    delete folder;
}

cfg_cache_folder_int* cfg_cache_object::get_folder(uint32_t folder_id) {
    auto* n = folders ? folders->find_node(folder_id) : nullptr;
    return n ? n->Value : nullptr;
}

cfg_cache_object_int* cfg_cache_object::get_folder_object(uint32_t folder_id) {
    cfg_cache_folder_int* f = get_folder(folder_id);
    return f ? f->get_first_object() : nullptr;
}

void cfg_cache_object::clean(cfg_cache* cache) {
    if (data) {
        cfg_cache_object_data* record = data;
        // Cleared first, so the getters answer 0 or NULL from here on and a second clean() skips
        // the record.
        data = nullptr;
        record->remove_link(this);
        // With two objects on one record, the first clean leaves a count of 1 and the record
        // stays; the second reaches 0 and removes it. Without a cache it stays in the store,
        // unlinked.
        if (cache && record->get_link_count() == 0)
            cache->remove_object_data(record);
    }
    if (!folders)
        return;
    for (auto* n = folders->get_first_node(); n; n = folders->get_next_node(n)) {
        cfg_cache_folder_int* f = n->Value;
        // Cleaned here because the delete below cannot pass the cache on to the records further
        // down.
        f->clean(cache);
        if (cache && cache->get_current_folder() == f)
            cache->set_current_folder(nullptr);
        delete f;
    }
    delete folders;
    folders = nullptr;
}

void cfg_cache_object::print(int indent) {
    cfg_lib_manager* m = cfg_lib_manager::instance();
    for (int i = 0; i < indent; i++)
        m->print_debug(0, " ");
    m->print_debug(0, "Object ==> DBID : [%d]\n", (int)get_object_dbid());
    // A count of 0 also covers a table never made, so the walk below has one.
    if (get_folder_count() == 0)
        return;
    for (int i = 0; i < indent + 2; i++)
        m->print_debug(0, " ");
    m->print_debug(0, "Folders :\n");
    for (auto* n = folders->get_first_node(); n; n = folders->get_next_node(n))
        n->Value->print(indent + 4);
}

cfg_cache_folder_int* cfg_cache_object::begin_folder(cfg_cache_folder_iterator& it) {
    it = folders ? folders->get_first_node() : nullptr;
    return it ? it->Value : nullptr;
}

cfg_cache_folder_int* cfg_cache_object::next_folder(cfg_cache_folder_iterator& it) {
    it = folders ? folders->get_next_node(it) : nullptr;
    return it ? it->Value : nullptr;
}
