// The object cache: binding to a session, top-level folders, records, and the
// load cycle (answers from the store, GETOBJECTINFO requests, completion).
#include "cfg/client/cfg_cache.h"

#include <string.h>

#include <algorithm>

#include "cfg/client/cfg_lib_manager.h"

// Binds a cache to a session, owns its top-level folders and record store, and drives the load
// cycle. load picks the next folder with an open query, send_request turns that query into a
// message for the session, and on_complete moves on to the folder's next query or the next folder
// until none is left. Queries for a single held DBID are answered from the store on the way. The
// load loop and the request callbacks share status, current_folder, load_failed and progress, so
// the order in which these are written matters.
cfg_cache_session* cfg_cache::find_session_of(cfg_handle_t handle) {
    return handle == -1 ? nullptr
                        : cfg_lib_manager::instance()->get_connection_manager().find_session(handle);
}

cfg_cache::cfg_cache(uint32_t id, const char* cache_name, cfg_cache_callback* callback)
    : cache_id(id), name(cache_name ? cache_name : ""), cache_callback(callback), folders(2, 0.5f, 1.0f) {
    // The members are all set by now, so init can already add folders to the cache.
    if (cache_callback)
        cache_callback->init(*this);
}

cfg_cache::~cfg_cache() {
    // Looked up by handle and not through `connection`, so a session that is no longer registered
    // is skipped instead of dereferenced.
    if (cfg_cache_session* s = find_session_of(connection_handle))
        s->remove_dispatch(*this);
    clean();
}

void cfg_cache::set_connection(cfg_handle_t handle) {
    // A handle without a session gives NULL here, and the overload then leaves the existing
    // binding as it was.
    set_connection(find_session_of(handle), true);
}

void cfg_cache::set_connection(cfg_cache_session* session, bool set_dispatch) {
    if (!session)
        return;
    // A cache moving to another session leaves the old one's dispatchers, so
    // that no session keeps a cache it no longer serves.
    cfg_cache_session* old = find_session_of(connection_handle);
    // With set_dispatch false the cache leaves even the same session's dispatchers: it can still
    // send requests but is not registered for notices.
    if (old && (!set_dispatch || old != session))
        old->remove_dispatch(*this);
    connection = session;
    if (set_dispatch)
        session->add_dispatch(*this);
    connection_handle = session->get_session_handle();
}

void cfg_cache::release_current_folder(cfg_cache_object_int& object) {
    // Climbs from the current folder to its owner object, then to the folder holding that object,
    // and so on. Reaching a top-level folder means the object is not on the way up, and the
    // current folder is kept.
    for (cfg_cache_folder_int* f = current_folder; f;) {
        cfg_cache_object_int* owner = f->get_parent();
        if (!owner)
            return;
        if (owner == &object) {
            // The folder goes with the object, so a later send_request or on_complete would
            // otherwise use a dead pointer.
            current_folder = nullptr;
            return;
        }
        f = owner->get_parent_folder();
    }
}

bool cfg_cache::add_folder(cfg_cache_folder_int* folder) {
    // On false the table has not taken the folder, so neither clean nor destroy_folder will delete
    // it and it stays with the caller.
    return folder && folders.push_back(folder->get_folder_id(), folder) != nullptr;
}

void cfg_cache::destroy_folder(cfg_cache_folder_int* folder) {
    if (!folder)
        return;
    auto* n = folders.find_node(folder->get_folder_id());
    // The id alone is not enough: another folder may be registered under it, and that one must
    // survive.
    if (!n || n->Value != folder)
        return;
    if (current_folder == folder)
        current_folder = nullptr;
    // Erased before cleaning, so that get_folder no longer finds a folder that is being taken
    // apart.
    folders.erase(n);
    folder->clean(this);
    delete folder;
}

cfg_cache_folder_int* cfg_cache::get_folder(uint32_t folder_id) {
    auto* n = folders.find_node(folder_id);
    return n ? n->Value : nullptr;
}

cfg_cache_object_int* cfg_cache::get_folder_object(uint32_t folder_id) {
    cfg_cache_folder_int* f = get_folder(folder_id);
    return f ? f->get_first_object() : nullptr;
}

void cfg_cache::swap_folder_ids(uint32_t id1, uint32_t id2) {
    auto* n1 = folders.find_node(id1);
    auto* n2 = folders.find_node(id2);
    if (!n1 || !n2 || n1 == n2)
        return;
    // The folders' own ids and the table entries change together, because destroy_folder finds the
    // entry by get_folder_id. With A under 1 and B under 2, A gets id 2 and B id 1, then the
    // values swap: key 1 holds B and key 2 holds A. The two folders thereby also trade places in
    // the table order.
    n1->Value->set_folder_id(id2);
    n2->Value->set_folder_id(id1);
    std::swap(n1->Value, n2->Value);
}

cfg_cache_folder_int* cfg_cache::begin_folder(cfg_cache_folder_iterator& it) {
    it = folders.get_first_node();
    return it ? it->Value : nullptr;
}

cfg_cache_folder_int* cfg_cache::next_folder(cfg_cache_folder_iterator& it) {
    it = folders.get_next_node(it);
    return it ? it->Value : nullptr;
}

void cfg_cache::clean() {
    for (auto* n = folders.get_first_node(); n; n = folders.get_next_node(n)) {
        n->Value->clean(this);
        delete n->Value;
    }
    folders.clear();
    // Must come before the handle is reset below, as the lookup depends on it.
    if (cfg_cache_session* s = find_session_of(connection_handle))
        s->remove_dispatch(*this);
    current_folder = nullptr;
    connection = nullptr;
    connection_handle = -1;
    // The records go after the folders, since the objects deleted above were linked to them.
    objects_store.clean();
    status = CCS_UNLOADED;
}

void cfg_cache::print() {
    cfg_lib_manager::instance()->print_debug(0, "Cache ==> id : [%d], name : [%s]\n", (int)cache_id,
                                             name.CStr());
    for (auto* n = folders.get_first_node(); n; n = folders.get_next_node(n))
        n->Value->print(1);
}

cfg_cache_object_data* cfg_cache::get_object_data(int object_type, uint32_t object_dbid) {
    return objects_store.get_object_data(object_type, object_dbid);
}

cfg_cache_object_data* cfg_cache::add_object_data(int object_type, void* data) {
    if (!data)
        return nullptr;
    // The first copy wins: a held record is returned before anything is copied.
    uint32_t dbid = cfgobj_processor(COCT_OBJECT, object_type, data).get_dbid();
    if (cfg_cache_object_data* held = get_object_data(object_type, dbid))
        return held;
    auto* record = new cfg_cache_object_data(object_type, data);
    // In both failures the store does not hold the record, so it is still ours to delete.
    if (!record->object_data || !objects_store.add_object_data(record)) {
        delete record;
        return nullptr;
    }
    return record;
}

void cfg_cache::remove_object_data(cfg_cache_object_data* record) {
    if (!record || record->get_link_count() > 0)
        return;
    // Only the very record the store holds is destroyed; a different one with the same type and
    // DBID is left alone.
    if (get_object_data(record->object_type, record->get_dbid()) != record)
        return;
    objects_store.remove_object_data(record);
    delete record;
}

cfg_cache::folder_path cfg_cache::path_of(cfg_cache_folder_int* folder) {
    folder_path path;
    // Collected from the bottom up and reversed afterwards. Folder 7 below object 101 in top
    // folder 1 gives 7, 101, 1 and finally {1, 101, 7}.
    for (cfg_cache_folder_int* f = folder; f;) {
        path.push_back(f->get_folder_id());
        cfg_cache_object_int* owner = f->get_parent();
        if (!owner)
            break;
        path.push_back(owner->get_object_dbid());
        f = owner->get_parent_folder();
        if (!f)
            return {};
    }
    std::reverse(path.begin(), path.end());
    // Parent pointers alone do not prove that the tree holds the folder, so the path is walked
    // down again and must end at the same folder.
    if (!folder || resolve(path) != folder)
        return {};
    return path;
}

cfg_cache_folder_int* cfg_cache::resolve(const folder_path& path) {
    if (path.empty())
        return nullptr;
    cfg_cache_folder_int* f = get_folder(path[0]);
    // Each step takes a DBID and a sub-folder id. For {1, 101, 7} the single step at i = 1 finds
    // object 101 and its folder 7; a missing object or folder ends the walk with NULL.
    for (size_t i = 1; f && i + 1 < path.size(); i += 2) {
        cfg_cache_object_int* o = f->get_object(f->get_folder_type(), path[i]);
        f = o ? o->get_folder(path[i + 1]) : nullptr;
    }
    return f;
}

CfgErrorCode cfg_cache::load(cfg_handle_t handle) {
    return load(find_session_of(handle));
}

CfgErrorCode cfg_cache::load(cfg_cache_session* session) {
    // Set before the check, so that after a load without a session send_request has no connection
    // to send through.
    connection = session;
    if (!session)
        return CFGServerNotFound;
    set_connection(session, true);
    load_failed = false;
    load_error = CFGNoError;
    bool reported = false;
    // This first search may already attach objects from the store, and may report completion
    // itself; `reported` keeps finish_load from telling the callback twice.
    current_folder = get_unprocessed_folder(&reported);
    if (!current_folder) {
        finish_load(reported);
        return CFGNoError;
    }
    // Only the first request goes out here, and on_complete sends the following ones. CFGNoError
    // therefore means that the load has started, not that it is done.
    if (session->get_call_mode() == CFGAsync)
        return send_request();
    // Each request returns answered, failed or timed out. A pass that would
    // send the same query again with nothing answered since ends the load:
    // the session gave up on it without telling.
    cfg_cache_folder_int* last_folder = nullptr;
    cfg_cache_filter* last_filter = nullptr;
    uint32_t last_progress = 0;
    do {
        // Searched afresh on each pass: on_complete may have moved the folder to its next query,
        // which is then a new filter and does not count as a repeat.
        current_folder = get_unprocessed_folder();
        if (!current_folder)
            break;
        cfg_cache_filter* filter = current_folder->get_current_filter();
        if (last_folder == current_folder && last_filter == filter && last_progress == progress) {
            fail_load(CFGServerNotFound);
            return load_error;
        }
        last_folder = current_folder;
        last_filter = filter;
        last_progress = progress;
        // The result can be ignored, because any error also sets load_failed, which is tested
        // next.
        send_request();
        if (load_failed)
            return load_error;
    } while (status != CCS_UNLOADED);
    // Reached with a status still open when the store answered the last query. With two queries,
    // the server completes the first (CCS_FILTERCOMPLETED), the search answers the second, and
    // nobody has reported completion yet. After CCS_LOADED on_complete has done so already, and
    // CCS_UNLOADED means the cache was cleaned meanwhile.
    if (status == CCS_BEINGLOADED || status == CCS_FILTERCOMPLETED)
        finish_load(false);
    return CFGNoError;
}

void cfg_cache::finish_load(bool reported) {
    // Set first, so that the callback already sees a loaded cache.
    status = CCS_LOADED;
    if (cache_callback && !reported)
        cache_callback->on_complete(*this);
}

void cfg_cache::fail_load(CfgErrorCode error) {
    // A local failure takes the same way as an Error answer, so load_failed, load_error and the
    // callback are handled in one place.
    cfg_event failure(CFGError, -1);
    failure.event.cfgErrorCode = error;
    on_error(failure.event);
}

cfg_cache_folder_int* cfg_cache::get_unprocessed_folder(bool* reported) {
    bool answered_any = false;
    for (;;) {
        bool answered = false;
        cfg_cache_folder_int* result = nullptr;
        // One round looks at each top folder once and answers at most one query in each. Returning
        // true goes on to the next folder; false stops at one that needs the server.
        for_each_top_folder([&](cfg_cache_folder_int& top) {
            cfg_cache_folder_int* f = top.get_unprocessed();
            cfg_cache_filter* filter = f ? f->get_current_filter() : nullptr;
            if (!filter)
                return true;
            // Only a lookup of one DBID ("dbid", exactly, first in the
            // query) that the store holds is answered here.
            auto* first = filter->segments.get_first_node();
            cfg_cache_object_data* record = nullptr;
            if (first && strcmp(first->Value.filter_key.CStr(), "dbid") == 0)
                record = get_object_data(f->get_folder_type(), (uint32_t)first->Value.integer_value);
            if (!record) {
                result = f;
                return false;
            }
            // Comes before attach, whose callbacks may change the tree. It may also destroy the
            // queries, so `filter` and `first` must not be read after it.
            f->set_processed();
            answered = true;
            attach(*f, *record);
            return true;
        });
        // Another round is needed even if a result was found: the new object may have brought
        // sub-folders with queries, and the folder itself may have a further one. Each answer uses
        // up a query.
        if (answered) {
            answered_any = true;
            continue;
        }
        // Concerns only a cache that was loaded already and got new queries the store could answer
        // in full. During a load the status differs and finish_load does the telling.
        if (answered_any && !result && cache_callback && status == CCS_LOADED) {
            cache_callback->on_complete(*this);
            if (reported)
                *reported = true;
        }
        return result;
    }
}

CfgErrorCode cfg_cache::send_request() {
    if (!current_folder || !connection)
        return CFGNoError;
    // Set before sending, because a synchronous session can call on_complete during the send, and
    // its newer status must not be overwritten.
    status = CCS_BEINGLOADED;
    // Callbacks during the send may change current_folder or clean the cache, so the request id is
    // stored only if this folder is still the current one.
    cfg_cache_folder_int* folder = current_folder;
    cfg_output_message* message = folder->compose_request();
    CfgErrorCode error = CFGWrongAPIParameters;
    // load_failed can show that on_error ran during the send only if it was clear beforehand; if
    // it was set already, the failure is reported here.
    bool failed_before = load_failed;
    if (message)
        error = connection->send_request(*message, this); // the session's from here on
    if (error != CFGNoError) {
        // A failure the callback has heard of during the send is not told twice.
        if (!load_failed || failed_before)
            fail_load(error);
        return error;
    }
    // Asynchronous answers and their completion are matched by request id;
    // the message lives on in its request until then.
    if (connection && connection->get_call_mode() == CFGAsync && current_folder == folder)
        folder->set_request_id(message->get_request_id());
    return CFGNoError;
}

void cfg_cache::on_error(CfgEvent& event) {
    // An error counts as progress too, so the synchronous loop does not take it for a query left
    // unanswered.
    progress++;
    load_failed = true;
    // An error is never success, whatever code it carries.
    load_error = event.cfgErrorCode != CFGNoError ? event.cfgErrorCode : (CfgErrorCode)CFGUndefinedError;
    if (cache_callback)
        cache_callback->on_error(*this, event);
}

void cfg_cache::on_complete(CfgEvent& event) {
    progress++;
    bool async = connection && connection->get_call_mode() == CFGAsync;
    // A completion of some other request must not advance the current folder. Ids are stored for
    // asynchronous sessions only, so a synchronous completion is not compared.
    if (async && current_folder && current_folder->get_request_id() != event.cfgRequestID)
        return;
    // Without a current folder, for instance after release_current_folder, there is nothing to
    // advance and the search simply goes on. False means the same folder has another query to
    // send.
    bool processed = current_folder ? current_folder->set_processed() : true;
    if (processed) {
        current_folder = get_unprocessed_folder();
        if (!current_folder) {
            finish_load(false);
            return;
        }
    }
    if (async) {
        send_request();
        return;
    }
    // The loop in load sends the next query; sending it here would nest the requests.
    status = CCS_FILTERCOMPLETED;
}

bool cfg_cache::is_completed() {
    // After an error the status may stay CCS_BEINGLOADED, so load_failed has to end the wait.
    return status != CCS_BEINGLOADED || load_failed;
}
