// The events of an object cache: answers to its own requests and the
// session's notices of objects added, changed and deleted, and of its loss.
// Every walk that calls out takes what it walks afresh after each call: the
// callbacks may change the tree and the store under it.
#include <vector>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_lib_manager.h"

namespace {

// The cache objects linked to a record now, in link order.
std::vector<cfg_cache_object_int*> links_of(cfg_cache_object_data& record) {
    std::vector<cfg_cache_object_int*> out;
    cfg_cache_link_iterator it;
    for (cfg_cache_object_int* o = record.begin_link(it); o; o = record.next_link(it))
        out.push_back(o);
    return out;
}

} // namespace

void cfg_cache::on_event(CfgEvent* event) {
    if (!event || !connection)
        return;
    // Asynchronous answers count only through the request path.
    if (connection->get_call_mode() == CFGAsync &&
        (event->cfgEventType == CFGObjectInfo || event->cfgEventType == CFGEndObjectList))
        return;
    on_data(*event);
}

void cfg_cache::on_data(CfgEvent& event) {
    progress++;
    switch (event.cfgEventType) {
    case CFGObjectAdded:
    case CFGObjectInfo:
        on_object_added(event);
        break;
    case CFGObjectInfoChanged:
        on_object_changed(event);
        break;
    case CFGObjectDeleted:
        on_object_deleted(event);
        break;
    case CFGServerDisconnected:
        on_disconnected();
        break;
    default:
        break;
    }
}

void cfg_cache::drop_if_orphan(cfg_cache_object_int* object, int type, uint32_t dbid) {
    // Alive while its record still links it; kept when some folder holds it.
    cfg_cache_object_data* record = get_object_data(type, dbid);
    if (!object || !record || !record->has_link(object) || object->get_parent_folder())
        return;
    object->clean(nullptr);
    delete object;
}

void cfg_cache::attach(cfg_cache_folder_int& folder, cfg_cache_object_data& record) {
    if (!cache_callback)
        return;
    int type = record.object_type;
    uint32_t dbid = record.get_dbid();
    cfg_cache_object_int* object = cache_callback->create_object(*this, record, &folder);
    if (!object)
        return;
    cache_callback->on_add_object(*this, folder, *object);
    // The usual outcome, seen without touching the object: the folder has it.
    if (folder.get_object(type, dbid) == object)
        return;
    drop_if_orphan(object, type, dbid);
}

void cfg_cache::on_object_added(CfgEvent& event) {
    if (!event.cfgObject || !cache_callback || !cache_callback->filter_event(event))
        return;
    if (event.cfgEncoding == CFG_EVENT_PACKED) {
        // A session that keeps records packed hands out texts, not records.
        cfg_lib_manager::instance()->print_debug(
            0, "[CFGLIB]: Object cache %d: packed object of type %d not taken\n", (int)cache_id,
            (int)event.cfgObjectType);
        return;
    }
    int type = event.cfgObjectType;
    cfg_cache_object_data* record = add_object_data(type, event.cfgObject);
    if (!record)
        return;
    uint32_t dbid = record->get_dbid();
    bool async = connection && connection->get_call_mode() == CFGAsync;
    cfg_cache_folder_int* folder = current_folder;
    bool answer = folder && event.cfgServer != -1 && event.cfgRequestID != 0 &&
                  (!async || event.cfgRequestID == folder->get_request_id());
    if (answer) {
        // An answer delivered both ways is attached once.
        if (folder->get_object(type, dbid))
            return;
        if (folder->get_folder_type() != type) {
            cfg_lib_manager::instance()->print_debug(
                0, "[CFGLIB]: Object cache %d: answer of type %d for a folder of type %d not taken\n",
                (int)cache_id, type, folder->get_folder_type());
            return;
        }
        attach(*folder, *record);
        return;
    }
    if (event.cfgEventType != CFGObjectAdded)
        return; // stays unlinked: it may answer a later lookup by DBID
    cfg_cache_object_int* object = cache_callback->create_object(*this, *record, nullptr);
    if (!object)
        return;
    if (!validate_add(object)) {
        object->clean(this); // the record goes too unless other objects show it
        delete object;
        return;
    }
    drop_if_orphan(object, type, dbid);
    reload_if_needed();
}

bool cfg_cache::validate_add(cfg_cache_object_int* object) {
    bool taken = false;
    for_each_top_folder([&](cfg_cache_folder_int& folder) {
        if (folder.validate_add(object, *this))
            taken = true;
        return true;
    });
    return taken;
}

void cfg_cache::validate_change(int object_type, void* object_data) {
    for_each_top_folder([&](cfg_cache_folder_int& folder) {
        folder.validate_change(object_type, object_data, *this);
        return true;
    });
}

void cfg_cache::reload_if_needed() {
    if (current_folder || !get_unprocessed_folder())
        return;
    load(connection);
}

void cfg_cache::on_object_changed(CfgEvent& event) {
    void* delta = event.cfgObject;
    if (!delta || !cache_callback || !cache_callback->filter_event(event))
        return;
    int type = event.cfgObjectType;
    uint32_t dbid = cfgobj_processor(COCT_DELTA, type, delta).get_dbid();
    cfg_cache_object_data* record = get_object_data(type, dbid);
    if (record) {
        record->update(delta);
        for (cfg_cache_object_int* object : links_of(*record)) {
            record = get_object_data(type, dbid);
            if (!record)
                break;
            if (!record->has_link(object))
                continue; // an earlier callback destroyed it
            if (cfg_cache_folder_int* parent = object->get_parent_folder())
                cache_callback->on_change_object(*this, *parent, *object, delta);
        }
    } else {
        validate_change(type, delta);
    }
    reload_if_needed();
}

void cfg_cache::on_object_deleted(CfgEvent& event) {
    if (!event.cfgObject || !cache_callback || !cache_callback->filter_event(event))
        return;
    int type = event.cfgObjectType;
    uint32_t dbid = *static_cast<const uint32_t*>(event.cfgObject);
    if (cfg_cache_object_data* record = get_object_data(type, dbid)) {
        for (cfg_cache_object_int* object : links_of(*record)) {
            record = get_object_data(type, dbid);
            if (!record)
                break;
            if (!record->has_link(object))
                continue;
            if (cfg_cache_folder_int* parent = object->get_parent_folder())
                cache_callback->on_delete_object(*this, *parent, *object);
        }
        // Gone unless a callback kept an object of it.
        remove_object_data(get_object_data(type, dbid));
    }
    reload_if_needed();
}

void cfg_cache::on_disconnected() {
    connection = find_session_of(connection_handle);
    if (connection)
        connection->remove_dispatch(*this);
}
