// Folders: queries and their state, objects, the search for the next query,
// the offers of new objects and changes, cleaning and printing.
#include "cfg/client/cfg_cache_folder.h"

#include <string.h>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_requests.h"

namespace {

// Keeps a folder's objects by DBID together with a queue of queries that fill it. compose_request
// turns the current query into a message, and set_processed steps to the next one, dropping the
// whole queue after the last. get_unprocessed searches the tree below for a folder with an open
// query, while validate_add and validate_change carry new objects and changes down the same tree.
// The folder owns its objects and queries, and since callbacks may alter the tree during such a
// walk, folders are found again by path and not by pointer.
void print_blanks(cfg_lib_manager* m, int n) {
    for (int i = 0; i < n; i++)
        m->print_debug(0, " ");
}

// Calls f with each sub-folder of each object of the folder at `path`, in
// order, looking the folder up afresh for each: f may change the tree, the
// folder included. A folder the tree does not reach (empty path) is walked
// in place.
template <class F>
void for_each_sub_folder(cfg_cache& cache, cfg_cache_folder_int* self, const cfg_cache::folder_path& path,
                         F f) {
    cfg_cache_folder_int* me = path.empty() ? self : cache.resolve(path);
    if (!me)
        return;
    // (DBID, folder id) of every sub-folder, as the tree holds them now.
    std::vector<std::pair<uint32_t, uint32_t>> subs;
    // Ids are gathered before f runs, since an iterator would not survive f removing an object.
    // Sub-folders that f adds are not visited in this walk.
    cfg_cache_object_iterator oi;
    for (cfg_cache_object_int* o = me->begin_object(oi); o; o = me->next_object(oi)) {
        cfg_cache_folder_iterator fi;
        for (cfg_cache_folder_int* s = o->begin_folder(fi); s; s = o->next_folder(fi))
            subs.emplace_back(o->get_object_dbid(), s->get_folder_id());
    }
    for (const auto& [dbid, id] : subs) {
        // If the folder itself is gone the walk ends; if only an object or sub-folder is gone,
        // that entry is skipped.
        me = path.empty() ? self : cache.resolve(path);
        if (!me)
            return;
        cfg_cache_object_int* o = me->get_object(me->get_folder_type(), dbid);
        if (cfg_cache_folder_int* s = o ? o->get_folder(id) : nullptr)
            f(*s);
    }
}

} // namespace

const char* cfg_cache_type_name(int object_type) {
    const cfglib_class* c = cfglib_schema::instance().get_class((uint32_t)object_type);
    // The name stays in the schema's own string, so the caller must not free it.
    return c ? c->name.CStr() : "Unknown object";
}

cfg_cache_folder::cfg_cache_folder(uint32_t id, const char* folder_name, int type)
    : folder_type(type), folder_id(id), name(folder_name ? folder_name : ""), objects(5, 0.5f, 1.0f) {}

cfg_cache_folder::cfg_cache_folder(uint32_t id, const char* folder_name, int type, const char* key,
                                   const char* value)
    : cfg_cache_folder(id, folder_name, type) {
    // Creates the first query and marks the folder unprocessed, so the next load asks for it.
    append_segment(cfg_cache_filter_segment(key, value));
}

cfg_cache_folder::cfg_cache_folder(uint32_t id, const char* folder_name, int type, const char* key, int value)
    : cfg_cache_folder(id, folder_name, type) {
    append_segment(cfg_cache_filter_segment(key, value));
}

cfg_cache_folder::~cfg_cache_folder() {
    // No cache is at hand here, so the objects are cleaned without one. clean keeps the queries,
    // which is why they are freed separately.
    clean(nullptr);
    destroy_filters();
}

cfg_cache_folder_int* cfg_cache_folder::get_unprocessed() {
    // The folder's own query comes before anything below it: sub-folders hang on its objects, and
    // are searched depth first once this folder is done.
    if (state == CFS_UNPROCESSED)
        return this;
    for (auto* n = objects.get_first_node(); n; n = objects.get_next_node(n)) {
        cfg_cache_folder_iterator fi;
        for (cfg_cache_folder_int* s = n->Value->begin_folder(fi); s; s = n->Value->next_folder(fi))
            if (cfg_cache_folder_int* r = s->get_unprocessed())
                return r;
    }
    return nullptr;
}

cfg_cache_object_int* cfg_cache_folder::get_object(int object_type, uint32_t object_dbid) {
    // The table is keyed by DBID alone, so without this test an object of another type with the
    // same number would match.
    if (object_type != folder_type)
        return nullptr;
    auto* n = objects.find_node(object_dbid);
    return n ? n->Value : nullptr;
}

bool cfg_cache_folder::set_processed() {
    // With two queries the first call moves to the second and returns false; the second call sets
    // the state by whether objects arrived, frees both queries and returns true. A folder without
    // queries is finished at once.
    if (!current_filter || current_filter == filters.get_last_node()) {
        state = objects.count() > 0 ? CFS_RESOLVED : CFS_UNRESOLVED;
        destroy_filters();
        return true;
    }
    current_filter = filters.get_next_node(current_filter);
    return false;
}

bool cfg_cache_folder::add_object(cfg_cache_object_int* object) {
    if (!object || object->get_object_type() != folder_type)
        return false;
    // On false the object still belongs to the caller. The parent is set only after the table took
    // it, so a parent folder always means that a folder holds the object.
    if (!objects.push_back(object->get_object_dbid(), object))
        return false;
    object->set_parent_folder(this);
    return true;
}

void cfg_cache_folder::remove_object(cfg_cache_object_int* object, cfg_cache* cache) {
    if (!object)
        return;
    // An object another folder holds is not this folder's to destroy.
    auto* n = objects.find_node(object->get_object_dbid());
    if (!n || n->Value != object)
        return;
    objects.erase(n);
    // With a NULL cache only the delete runs, which is why on_delete_object releases the current
    // folder beforehand.
    if (cache)
        object->clean(cache);
    delete object;
}

bool cfg_cache_folder::validate_add(cfg_cache_object_int* object, cfg_cache& cache) {
    cfg_cache_callback* cb = cache.get_callback();
    if (!object || !cb)
        return false;
    // Taken while this folder is surely still in place: on_add_object may change the tree, and the
    // walk below then relies on the path.
    cfg_cache::folder_path path = cache.path_of(this);
    bool taken = false;
    if (object->get_object_type() == folder_type && validate_object(object)) {
        cfg_cache_object_int* shown = object;
        // Read before the callback, which may destroy the object; drop_if_orphan then works from
        // type and DBID.
        uint32_t shown_dbid = object->get_object_dbid();
        // An object has one folder: a further folder shows the record
        // through an object of its own.
        if (object->get_parent_folder()) {
            cfg_cache_object_data* record =
                cache.get_object_data(object->get_object_type(), object->get_object_dbid());
            // Without a stored record there is nothing to link a second object to, and this folder
            // shows none.
            shown = record ? cb->create_object(cache, *record, this) : nullptr;
        }
        if (shown) {
            cb->on_add_object(cache, *this, *shown);
            // Tells that the object was announced here; whether the folder keeps it is up to the
            // callback.
            taken = true;
            if (shown != object)
                cache.drop_if_orphan(shown, folder_type, shown_dbid);
        }
    }
    for_each_sub_folder(cache, this, path, [&](cfg_cache_folder_int& sub) {
        if (sub.validate_add(object, cache))
            taken = true;
    });
    return taken;
}

void cfg_cache_folder::validate_change(int object_type, void* delta, cfg_cache& cache) {
    if (!delta || !cache.get_callback())
        return;
    // Computed before validate_delta, so the walk does not depend on what that does to this
    // folder.
    cfg_cache::folder_path path = cache.path_of(this);
    // A folder of another type skips the change itself, but its sub-folders may hold the type and
    // are walked all the same.
    if (object_type == folder_type)
        validate_delta(object_type, delta, cache);
    for_each_sub_folder(cache, this, path,
                        [&](cfg_cache_folder_int& sub) { sub.validate_change(object_type, delta, cache); });
}

void cfg_cache_folder::append_segment(const cfg_cache_filter_segment& segment) {
    // The first segment opens the first query. Segments always join the last query, while
    // current_filter stays at the one to be sent next.
    if (!current_filter) {
        auto* f = new cfg_cache_filter;
        if (!filters.push_back(f)) {
            delete f;
            return;
        }
        current_filter = filters.get_first_node();
    }
    *filters.get_last_node()->Value + segment;
    // Also reopens a folder that was finished: a new segment means another request.
    state = CFS_UNPROCESSED;
}

void cfg_cache_folder::add_filter(const char* key, const char* value) {
    append_segment(cfg_cache_filter_segment(key, value));
}

void cfg_cache_folder::add_filter(const char* key, int value) {
    append_segment(cfg_cache_filter_segment(key, value));
}

cfg_cache_folder& cfg_cache_folder::operator+(const cfg_cache_filter_segment& segment) {
    append_segment(segment);
    return *this;
}

cfg_cache_folder_int& cfg_cache_folder::new_filter() {
    auto* f = new cfg_cache_filter;
    if (!filters.push_back(f))
        delete f;
    else if (!current_filter)
        current_filter = filters.get_first_node();
    // An empty query does not change the state here; only its first segment makes the folder
    // unprocessed.
    return *this;
}

cfg_output_message* cfg_cache_folder::compose_request() {
    // NULL makes send_request fail the load with CFGWrongAPIParameters.
    if (!current_filter)
        return nullptr;
    // The folder keeps the list of its latest request and frees it on the next one or in clean.
    TKVListFree(filter_list);
    filter_list = TKVListCreate();
    const auto& segments = current_filter->Value->segments;
    for (auto* n = segments.get_first_node(); n; n = segments.get_next_node(n)) {
        const cfg_cache_filter_segment& s = n->Value;
        // A text pair with an empty text goes out as its integer, -1.
        if (!s.str_value.IsEmpty())
            TKVListAddString(filter_list, s.filter_key, s.str_value);
        else
            TKVListAddInt(filter_list, s.filter_key, s.integer_value);
    }
    // Allocated for the caller; send_request hands it on to the session.
    auto* m = new msg_getobjectinfo;
    m->objecttype = folder_type;
    m->filter = filter_list;
    return m;
}

void cfg_cache_folder::clean(cfg_cache* cache) {
    for (auto* n = objects.get_first_node(); n; n = objects.get_next_node(n)) {
        n->Value->clean(cache);
        delete n->Value;
    }
    objects.clear();
    TKVListFree(filter_list);
    filter_list = nullptr;
    // Goes back to the first query, so a folder cleaned halfway through two queries starts again
    // with both. A finished folder has none left and becomes CFS_UNRESOLVED.
    current_filter = filters.get_first_node();
    state = current_filter ? CFS_UNPROCESSED : CFS_UNRESOLVED;
}

void cfg_cache_folder::destroy_filters() {
    // The list holds bare pointers, so the queries are deleted before the nodes go.
    for (auto* n = filters.get_first_node(); n; n = filters.get_next_node(n))
        delete n->Value;
    filters.clear();
    // It pointed to a node of the cleared list.
    current_filter = nullptr;
}

void cfg_cache_folder::print(int indent) {
    cfg_lib_manager* m = cfg_lib_manager::instance();
    print_blanks(m, indent);
    m->print_debug(0, "FOLDER ==> id : [%d], name : [%s], type : [%s]\n", (int)folder_id, name.CStr(),
                   cfg_cache_type_name(folder_type));
    if (objects.count() > 0) {
        // Each level indents further: called with 1, the heading starts at 3 blanks and the
        // objects print at 5.
        print_blanks(m, indent + 2);
        m->print_debug(0, "Objects :\n");
        for (auto* n = objects.get_first_node(); n; n = objects.get_next_node(n))
            n->Value->print(indent + 4);
    }
    m->print_debug(0, "\n");
}

cfg_cache_object_int* cfg_cache_folder::get_first_object() {
    auto* n = objects.get_first_node();
    return n ? n->Value : nullptr;
}

cfg_cache_object_int* cfg_cache_folder::begin_object(cfg_cache_object_iterator& it) {
    it = objects.get_first_node();
    return it ? it->Value : nullptr;
}

cfg_cache_object_int* cfg_cache_folder::next_object(cfg_cache_object_iterator& it) {
    // Steps on from the current node, so the object just returned must not be removed from the
    // folder between two calls.
    it = objects.get_next_node(it);
    return it ? it->Value : nullptr;
}

cfg_cache_filter* cfg_cache_folder::get_current_filter() {
    return current_filter ? current_filter->Value : nullptr;
}

void cfg_cache_folder::copy_filters(cfg_cache_folder_int& folder) {
    auto* source = dynamic_cast<cfg_cache_folder*>(&folder);
    // Another implementation of the interface has no queue to read. Copying from itself would
    // append to the list being walked and never reach its end.
    if (!source || source == this)
        return;
    for (auto* f = source->filters.get_first_node(); f; f = source->filters.get_next_node(f)) {
        // Opens a query for each one copied, so that segments are not merged into an earlier
        // query. They are added behind the folder's own: one present and two copied make three. A
        // source that has finished its queries has none left to copy.
        new_filter();
        const auto& segments = f->Value->segments;
        for (auto* n = segments.get_first_node(); n; n = segments.get_next_node(n)) {
            // The integer -1 marks a text pair. An integer pair that really holds -1 is copied as
            // an empty text, which compose_request sends as -1 again.
            if (n->Value.integer_value == -1)
                add_filter(n->Value.filter_key, n->Value.str_value.CStr());
            else
                add_filter(n->Value.filter_key, n->Value.integer_value);
        }
    }
}
