// The request/record cache's notices (objects added, changed, deleted, the
// server lost) and its verification against a fresh load.
#include "cfg/client/cfg_rcache.h"

// Keeps cached objects in step with the session's notices and starts a verification load. In
// CST_PRIMARY a change or deletion goes to the main store, and the callback hears of it once per
// record, or once with a null record if the object is not cached. While a verification store
// exists, changes and deletions also reach its copy, with no on_event call for it. A lost server
// ends the load through on_end_load.
void cfg_rcache::on_add_event(CfgEvent* event) {
    if (!event->cfgObject)
        return;
    if (status == CST_PRIMARY) {
        // Not cached: a later request loads it from the server.
        if (callback)
            callback->on_event(*this, event, nullptr);
        return;
    }
    on_add_object(event, nullptr);
}

void cfg_rcache::on_change_event(CfgEvent* event) {
    int type = event->cfgObjectType;
    // A change carries a delta, so the DBID is read through a COCT_DELTA processor; with no object
    // it is 0.
    uint32_t dbid = event->cfgObject ? cfgobj_processor(COCT_DELTA, type, event->cfgObject).get_dbid() : 0;
    if (status == CST_PRIMARY) {
        cfg_rcache_object* object = main_store->get_object(type, dbid);
        if (object) {
            main_store->update_object(object, event->cfgObject, callback);
            if (callback) {
                cfg_rcache_link_iterator it;
                for (cfg_rcache_record* r = object->begin_record(it); r;) {
                    // The following record is found before the callback runs, since the handler
                    // may destroy r and its link with it.
                    cfg_rcache_link_iterator next = it;
                    object->next_record(next);
                    callback->on_event(*this, event, r);
                    if (main_store->get_object(type, dbid) != object)
                        break; // the handler took the object away
                    it = next;
                    r = it;
                }
            }
        } else if (callback) {
            callback->on_event(*this, event, nullptr);
        }
    }
    // Outside CST_PRIMARY this is the only store the method changes.
    if (verify_store)
        if (cfg_rcache_object* copy = verify_store->get_object(type, dbid))
            verify_store->update_object(copy, event->cfgObject, callback);
}

void cfg_rcache::delete_object(cfg_rcache_object_store& store, cfg_rcache_object* object, CfgEvent* event,
                               bool tell) {
    // Type and DBID are copied because the object may be freed in the loop, while the store must
    // still be asked whether it holds it.
    int type = object->object_type;
    uint32_t dbid = object->get_dbid();
    if (object->get_links_number() == 0) {
        if (store.remove_object(object))
            delete object;
        return;
    }
    for (;;) {
        cfg_rcache_link_iterator it;
        cfg_rcache_record* r = object->begin_record(it);
        if (!r)
            return;
        if (tell && callback) {
            callback->on_event(*this, event, r);
            if (store.get_object(type, dbid) != object)
                return;
            // The handler may have destroyed r but kept the object, so the first record is fetched
            // again.
            r = object->begin_record(it);
            if (!r)
                return;
        }
        if (cfg_rcache_container* parent = r->get_parent())
            parent->remove_record(*r);
        // Read before the delete, because the object may be gone with its last record.
        bool last = object->get_links_number() == 1;
        delete r;
        // A deeper record of the same object below this one goes with it,
        // and with the last record the object.
        if (last || store.get_object(type, dbid) != object)
            return;
    }
}

void cfg_rcache::on_delete_event(CfgEvent* event) {
    int type = event->cfgObjectType;
    uint32_t dbid = event->cfgObject ? *static_cast<uint32_t*>(event->cfgObject) : 0;
    if (status == CST_PRIMARY) {
        if (cfg_rcache_object* object = main_store->get_object(type, dbid))
            delete_object(*main_store, object, event, true);
        else if (callback)
            callback->on_event(*this, event, nullptr);
    }
    if (verify_store)
        if (cfg_rcache_object* copy = verify_store->get_object(type, dbid)) {
            cfg_rcache_status_t was = status;
            // Any status but CST_PRIMARY makes active_containers() pick the verification
            // containers while these records go.
            status = CST_VERIFYREMOVE;
            delete_object(*verify_store, copy, event, false);
            status = was;
        }
}

void cfg_rcache::on_server_disconnected(CfgEvent* event) {
    on_end_load(event->cfgServer, CFGServerNotFound);
}

CfgErrorCode cfg_rcache::verify(int cfg_handle) {
    while (auto* n = requests_queue.get_first_node()) {
        cfg_rcache_request* r = n->Value;
        requests_queue.erase(n);
        delete r;
    }
    if (verify_store) {
        // Containers of an earlier verification go before their store, while the objects behind
        // their records still exist.
        status = CST_VERIFYREMOVE;
        destroy_containers(verify_containers);
        delete verify_store;
        verify_store = nullptr;
    }
    verify_store = new cfg_rcache_object_store;
    // Set before the containers are made, so that making_verify_tree() puts them in the
    // verification tree.
    status = CST_VERIFY;
    cfg_rcache_descriptor::TNode* it;
    for (cfg_rcache_descriptor* top = descriptor.begin_item(it); top; top = descriptor.next_item(it))
        create_requests(*top, nullptr, create_container(*top));
    return load_cache(cfg_handle);
}
