// The request/record cache: lookups, building requests from descriptors, load
// runs over a session in either call mode, and the end of a run.
#include "cfg/client/cfg_rcache.h"

#include <string.h>

#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_requests.h"
#include "kestova/cfgobjects.h"

namespace {

// Fills a cache of configuration objects by turning descriptors into filtered requests and sending
// them one after another. A request waits in requests_queue and, in asynchronous mode, moves to
// requests_hash under its request id until the answer ends. Its objects go into a store and become
// records in its container; processing the finished request can queue more. When nothing is left,
// or on an error, on_end_load closes the run. During a verify run a second store and container
// table are filled, compared with the main ones and dropped.
cfg_cache_session* session_of(int cfg_handle) {
    return cfg_handle == -1 ? nullptr
                            : cfg_lib_manager::instance()->get_connection_manager().find_session(cfg_handle);
}

// Collects the objects of a synchronous answer (each taken over from its
// event) with the folder the server named for each, and the first error.
class object_list_callback : public cfg_request_callback {
public:
    object_list_callback(LIST* l, std::vector<uint32_t>* f) : list(l), folders(f) {}
    void on_data(CfgEvent& event) override {
        if (event.cfgEventType == CFGObjectInfo && event.cfgObject && list) {
            // The list takes the object over, and the field is cleared so that the event no longer
            // releases it.
            ListAddTail(list, event.cfgObject);
            event.cfgObject = nullptr;
            // Pushed for each object, even when it is 0, so that folders[i] belongs to the i-th
            // object of the list.
            if (folders)
                folders->push_back((uint32_t)event.cfgExtraInfo3);
        }
    }
    void on_error(CfgEvent& event) override {
        // An error is never success, whatever code it carries.
        if (error == CFGNoError)
            error = event.cfgErrorCode != CFGNoError ? event.cfgErrorCode : (CfgErrorCode)CFGUndefinedError;
        done = true;
    }
    void on_request_complete(CfgEvent&) override {}
    void on_complete(CfgEvent&) override { done = true; }
    bool is_completed() override { return done; }

    LIST* list;
    std::vector<uint32_t>* folders;
    CfgErrorCode error = CFGNoError;
    bool done = false;
};

// Asynchronous answers reach the cache as one of the session's dispatchers;
// the request itself has nothing to collect.
class dispatched_callback : public cfg_request_callback {
public:
    void on_data(CfgEvent&) override {}
    void on_error(CfgEvent&) override {}
    void on_request_complete(CfgEvent&) override {}
    void on_complete(CfgEvent&) override {}
    bool is_completed() override { return true; }
};

// One instance serves all asynchronous requests, as it keeps no state.
dispatched_callback dispatched;

void free_objects(int type, LIST* list) {
    if (!list)
        return;
    // Releases the objects before the nodes that point to them. The list itself stays, empty, for
    // the caller to delete.
    for (PNODE n = list->pNodeHead; n; n = n->pNodeNext)
        ConfFreeObject(type, n->pObject, 0);
    ListRemoveAllNodes(list);
}

// A GETOBJECTINFO through the session of the handle. Asynchronous: the
// request id; the answer comes to the dispatchers. Synchronous: 1 with every
// answered object appended to `objects` (the caller's from then on) and the
// DBID of its folder (0 for none) to `folders`. -1 with
// the error set when there is no session, the request cannot be sent or the
// answer is an error.
int get_object_info(int cfg_handle, int object_type, TKVList* filter, CfgErrorCode* error, LIST* objects,
                    std::vector<uint32_t>* folders) {
    *error = CFGNoError;
    cfg_cache_session* session = session_of(cfg_handle);
    // Reached for handle -1 as well as for a handle that has no session.
    if (!session) {
        *error = CFGServerNotFound;
        return -1;
    }
    auto* message = new msg_getobjectinfo;
    // A session with a server is held to what the server knows, as every
    // request of the Conf interface is: no type above its highest, the
    // message in its protocol.
    if (cfg_connection_handler* h =
            cfg_lib_manager::instance()->get_connection_manager().get_handler(cfg_handle)) {
        const cfg_server_schema& schema = h->get_server_schema();
        if (object_type > (int)schema.server_max_object_type) {
            // Not yet handed to a session, so the message is still deleted here.
            delete message;
            *error = CFGUnsupportedObject;
            return -1;
        }
        message->set_protocol_id(schema.server_protocol);
    }
    message->objecttype = object_type;
    message->filter = filter;
    if (session->get_call_mode() == CFGAsync) {
        CfgErrorCode e = session->send_request(*message, &dispatched); // the session's from here on
        if (e != CFGNoError) {
            *error = e;
            return -1;
        }
        return message->get_request_id();
    }
    object_list_callback answer(objects, folders);
    CfgErrorCode e = session->send_request(*message, &answer);
    // send_request can succeed while the server answers with an error, so the error the callback
    // collected counts too.
    if (e == CFGNoError)
        e = answer.error;
    if (e != CFGNoError) {
        // Objects that came before the error are dropped; the caller gets either a whole answer or
        // an empty list.
        free_objects(object_type, objects);
        *error = e;
        return -1;
    }
    return 1;
}

int first_dbid(TKVList* filter) {
    // Only an integer pair counts. A filter with dbid = 101 gives 101, and one without such a pair
    // gives 0, which send_next_request takes as "no single object asked for".
    for (TKVPair* p = filter ? filter->list : nullptr; p; p = p->kv_next)
        if (p->type == KVTypeInt && p->key && strcmp(p->key, "dbid") == 0)
            return p->_value._int_value;
    return 0;
}

// A filter list that exists but holds no pair counts as no filter.
bool has_pairs(cfg_rcache_request* request) {
    return request->get_filter() && request->get_filter()->list;
}

} // namespace

cfg_rcache::cfg_rcache(int id, cfg_rcache_callback_int* cb)
    : cache_id(id), main_store(new cfg_rcache_object_store), descriptor(RDF_TOP), containers(5, 0.5f, 1.0f),
      verify_containers(5, 0.5f, 1.0f), callback(cb), requests_hash(5, 0.5f, 1.0f) {}

cfg_rcache::~cfg_rcache() {
    // No session dispatches to the cache once it is gone.
    for (int handle : joined)
        if (cfg_cache_session* s = session_of(handle))
            s->remove_dispatch(*this);
    joined.clear();
    // Containers go before the stores, because records in them still refer to stored objects and
    // remove_object looks for those in the stores.
    destroy_containers(containers);
    // Set before the verify containers go, as on_end_load does when it drops them.
    status = CST_VERIFYREMOVE;
    destroy_containers(verify_containers);
    delete main_store;
    // remove_object tests the store pointers for null, so a deleted store must not stay visible.
    main_store = nullptr;
    delete verify_store;
    verify_store = nullptr;
    destroy_requests();
}

void cfg_rcache::join(int cfg_handle) {
    cfg_cache_session* s = session_of(cfg_handle);
    if (!s)
        return;
    s->add_dispatch(*this);
    // The destructor walks this list to leave the sessions, so a handle is kept in it once however
    // often it is joined.
    for (int h : joined)
        if (h == cfg_handle)
            return;
    joined.push_back(cfg_handle);
}

cfg_rcache_container* cfg_rcache::get_container(int id) {
    // Searches the table that the present status selects, so the same id can give a different
    // container during a verify run.
    TNode* n = active_containers().find_node(id);
    return n ? n->Value : nullptr;
}

cfg_rcache_record* cfg_rcache::get_container_record(int id) {
    cfg_rcache_container* c = get_container(id);
    // Null when the container is missing, and whatever get_first_record gives when it is there.
    return c ? c->get_first_record() : nullptr;
}

cfg_rcache_container* cfg_rcache::begin_container(TNode*& it) {
    it = active_containers().get_first_node();
    return it ? it->Value : nullptr;
}

cfg_rcache_container* cfg_rcache::next_container(TNode*& it) {
    it = active_containers().get_next_node(it);
    return it ? it->Value : nullptr;
}

cfg_rcache_object* cfg_rcache::create_object(int type, void* record) {
    if (!record)
        return nullptr;
    uint32_t dbid = cfgobj_processor(COCT_OBJECT, type, record).get_dbid();
    // While a verify tree exists the object is put there too, if it is not held yet. Otherwise the
    // comparison at the end of the run would find it in one store only.
    if (verify_store && !verify_store->get_object(type, dbid)) {
        auto* o = new cfg_rcache_object(type, record, nullptr);
        if (!o->object_data || !verify_store->add_object(o))
            delete o;
    }
    // An object already held wins: the given record does not replace its data.
    cfg_rcache_object* held = main_store->get_object(type, dbid);
    if (held)
        return held;
    auto* o = new cfg_rcache_object(type, record, nullptr);
    if (!o->object_data || !main_store->add_object(o)) {
        delete o;
        return nullptr;
    }
    return o;
}

void cfg_rcache::remove_object(cfg_rcache_object& object) {
    // An object stays as long as a record links to it; only the removal of the last link lets it
    // go.
    if (object.get_links_number() > 0)
        return;
    // The store that holds this very object, whatever the status: a record
    // of either tree may go at any time.
    if ((verify_store && verify_store->remove_object(&object)) ||
        (main_store && main_store->remove_object(&object)))
        delete &object;
}

void cfg_rcache::destroy_containers(container_table_t& table) {
    // Starts again from the first node on each pass and unlinks the node before the delete, so
    // that nothing run by a container's destructor meets a half-deleted entry.
    while (TNode* n = table.get_first_node()) {
        cfg_rcache_container* c = n->Value;
        table.erase(n);
        delete c;
    }
}

void cfg_rcache::destroy_requests() {
    // Queued requests and those awaiting an answer are both dropped. A late answer then finds no
    // entry in requests_hash and is ignored.
    while (auto* n = requests_queue.get_first_node()) {
        cfg_rcache_request* r = n->Value;
        requests_queue.erase(n);
        delete r;
    }
    while (auto* n = requests_hash.get_first_node()) {
        cfg_rcache_request* r = n->Value;
        requests_hash.erase(n);
        delete r;
    }
}

void cfg_rcache::clear() {
    destroy_requests();
    destroy_containers(containers);
    main_store->clear();
}

cfg_rcache_container* cfg_rcache::create_container(cfg_rcache_descriptor& desc) {
    container_table_t& table = active_containers();
    // One container per descriptor id: a repeated load gets the existing one back.
    if (TNode* n = table.find_node(desc.get_id()))
        return n->Value;
    auto* c = new cfg_rcache_container(desc);
    // Marks the tree it is built for, so that it stays known after the status changes.
    c->set_verify_tree(making_verify_tree());
    if (!table.push_back(desc.get_id(), c)) {
        delete c;
        return nullptr;
    }
    return c;
}

void cfg_rcache::queue_request(cfg_rcache_request* request) {
    // Added only here, after create_requests has tested has_pairs; any earlier, this pair would
    // make an empty filter look filled.
    if (read_folder_dbid)
        request->add_filter_segment("read_folder_dbid", 1ul);
    // The queue owns the request from here on; if it refuses it, the request is deleted, so
    // callers must not use it afterwards.
    if (!requests_queue.push_back(request))
        delete request;
}

// Turns one descriptor into requests: one in the plain case, or one per list element when the
// filter has a list segment. The record, if given, supplies the attribute values and receives the
// new container; without one the request fills the container passed in.
void cfg_rcache::create_requests(cfg_rcache_descriptor& desc, cfg_rcache_record* record,
                                 cfg_rcache_container* container) {
    cfg_cache_filter* filter = desc.get_filter();
    if (!filter)
        return;
    // The callback can refuse the descriptor for this record before anything is built.
    if (callback && !callback->on_request(desc.get_id(), record))
        return;
    cfg_cache_filter_segment* list_segment = desc.get_list_segment();
    if (!list_segment) {
        cfg_rcache_container* c = record ? record->create_container(desc) : container;
        auto* request = new cfg_rcache_request(c);
        // Without a container there is nothing to tell which tree the request belongs to, so it is
        // marked directly.
        if (!c)
            request->set_verify_tree(making_verify_tree());
        for (auto* n = filter->segments.get_first_node(); n; n = filter->segments.get_next_node(n))
            request->add_filter_segment(n->Value, record ? &record->get_object() : nullptr, 0);
        if (!has_pairs(request)) {
            delete request; // it would ask for every object of the type
            return;
        }
        queue_request(request);
        return;
    }
    // A list segment takes its values from a parent object, so a top-level descriptor with one
    // yields no request.
    if (!record)
        return;
    cfgobj_processor& parent = record->get_object();
    cfglib_var* field = nullptr;
    if (!parent.get_property_ex(list_segment->attr_id, field) || !field)
        return;
    // The property lookup gives the address of the member, and the member is the list pointer;
    // hence the extra level.
    LIST* list = *reinterpret_cast<LIST**>(field);
    const cfglib_syntax* syntax =
        cfg_lib_manager::instance()->get_schema_manager().get_attribute_syntax(list_segment->attr_id);
    if (!list || !syntax || !(syntax->style & 0x20))
        return;
    // A parent whose list has three elements yields up to three requests, each with its own
    // container under the record.
    for (PNODE e = list->pNodeHead; e; e = e->pNodeNext) {
        cfg_rcache_container* c = record->create_container(desc);
        // Wraps the element as a struct of the type the list's syntax refers to, so that the
        // filter can read its attributes by id.
        cfgobj_processor element(COCT_STRUCT, (int)syntax->ref_id, e->pObject);
        auto* request = new cfg_rcache_request(c);
        // The list segment takes the element; every other attribute segment
        // reads the parent's object as an ordinary request does.
        for (auto* n = filter->segments.get_first_node(); n; n = filter->segments.get_next_node(n)) {
            // Compared by address: the list segment is the very entry inside the filter, not an
            // equal one.
            if (&n->Value == list_segment)
                request->add_filter_segment(n->Value, &element, syntax->style);
            else
                request->add_filter_segment(n->Value, &parent, 0);
        }
        if (!has_pairs(request)) {
            delete request;
            // Skips this element only; the next may still give a usable filter.
            continue;
        }
        queue_request(request);
    }
}

void cfg_rcache::prepare_object_request(int desc_id, cfg_rcache_record* record, unsigned long obj_dbid) {
    cfg_rcache_descriptor* d = descriptor.get_descriptor(desc_id);
    if (!d || !record)
        return;
    auto* request = new cfg_rcache_request(record->create_container(*d));
    // Uses the key first_dbid looks for, so that an object already in the store can be served
    // without asking the server.
    request->add_filter_segment("dbid", obj_dbid);
    queue_request(request);
}

CfgErrorCode cfg_rcache::load(int cfg_handle) {
    // Requests left from an interrupted run, or still out, are the run.
    if (requests_queue.count() == 0 && requests_hash.count() == 0) {
        cfg_rcache_descriptor::TNode* it;
        // Top-level descriptors have no parent record; their requests fill the containers of the
        // active table.
        for (cfg_rcache_descriptor* top = descriptor.begin_item(it); top; top = descriptor.next_item(it))
            create_requests(*top, nullptr, create_container(*top));
    }
    return load_cache(cfg_handle);
}

CfgErrorCode cfg_rcache::load_object(int cfg_handle, int desc_id, cfg_rcache_record* record, bool create_reqs,
                                     int oper_id) {
    cfg_rcache_descriptor* d = descriptor.get_descriptor(desc_id);
    if (!d)
        return CFGWrongAPIParameters;
    // Without this flag the call just runs what is queued already, for instance by
    // prepare_object_request.
    if (create_reqs)
        create_requests(*d, record, nullptr);
    // The id is kept until a run without a verify tree ends well; on_end_load then passes it to
    // on_complete. Zero means that no id is to be reported.
    if (oper_id != 0) {
        if (oper_stack_length < max_operations)
            oper_stack[oper_stack_length++] = oper_id;
        else
            cfg_lib_manager::instance()->print_debug(
                0, "[CFGLIB]: request cache %d: operation id %d dropped, %d are held already\n", cache_id,
                oper_id, oper_stack_length);
    }
    return load_cache(cfg_handle);
}

CfgErrorCode cfg_rcache::load_cache(int cfg_handle) {
    cfg_cache_session* s = session_of(cfg_handle);
    // Without a session the synchronous path is taken: objects already held can still be served,
    // and the first real request fails with CFGServerNotFound.
    CfgCallMode mode = s ? s->get_call_mode() : CFGSync;
    // Joined before anything is sent, since asynchronous answers reach the cache only as a
    // dispatcher of the session.
    if (mode == CFGAsync)
        join(cfg_handle);
    return send_requests(cfg_handle, mode);
}

// The loop of a run. A synchronous run stays here until the queue is empty. An asynchronous run
// returns as soon as a request is out, and on_internal_event calls again when its answer ends.
// Requests served from the store keep the loop going in both modes.
CfgErrorCode cfg_rcache::send_requests(int cfg_handle, CfgCallMode mode) {
    for (;;) {
        CfgErrorCode error = send_next_request(cfg_handle, mode);
        if (error != CFGNoError) {
            on_end_load(cfg_handle, error);
            return error;
        }
        if (mode == CFGAsync && requests_hash.count() > 0)
            return CFGNoError;
        // Tested after the step, because finishing a request may have queued others. A run that
        // starts with an empty queue also ends here and reports completion.
        if (requests_queue.count() == 0) {
            on_end_load(cfg_handle, CFGNoError);
            return CFGNoError;
        }
    }
}

CfgErrorCode cfg_rcache::send_next_request(int cfg_handle, CfgCallMode mode) {
    auto* first = requests_queue.get_first_node();
    if (!first)
        return CFGNoError;
    cfg_rcache_request* request = first->Value;
    cfg_rcache_descriptor* desc = request->get_descriptor();
    if (!desc) {
        // Nothing could take its answer, and it would stop every later run.
        requests_queue.erase(first);
        delete request;
        return CFGIncompleteObjectData;
    }
    int type = desc->get_object_type();
    // A verify request looks in the verify store only; an object held in the main store must still
    // be fetched afresh for the comparison.
    cfg_rcache_object_store* store = request->is_verify_tree() && verify_store ? verify_store : main_store;
    uint32_t dbid = (uint32_t)first_dbid(request->get_filter());
    if (dbid != 0) {
        if (cfg_rcache_object* held = store->get_object(type, dbid)) {
            // Prevents a second record of the same object when the request is run again.
            if (!request->has_record_of(*held)) {
                cfg_rcache_record* r = callback ? callback->on_load_object(*this, held) : nullptr;
                request->add_record(r ? r : new cfg_rcache_record(*held, *this));
            }
            // Unlinked before on_end_request, which deletes the request.
            requests_queue.erase(first);
            on_end_request(request);
            return CFGNoError;
        }
    }
    // Only a synchronous call collects objects; in asynchronous mode the list stays null and the
    // answers come as events.
    LIST* list = mode == CFGSync ? ListCreate() : nullptr;
    CfgErrorCode error = CFGNoError;
    // The folders the answer names, so that a synchronous run sets them as
    // an asynchronous one does.
    std::vector<uint32_t> folders;
    int request_id = get_object_info(cfg_handle, type, request->get_filter(), &error, list, &folders);
    // The session may have dispatched events meanwhile, and a handler may
    // have emptied the queue.
    auto* node = requests_queue.get_first_node();
    // Compares addresses only, as the request may already be deleted. Not found means it was
    // dropped meanwhile, and the answer is dropped with it.
    while (node && node->Value != request)
        node = requests_queue.get_next_node(node);
    // On an error the request stays in the queue, so the next load sends it again.
    if (error != CFGNoError || !node) {
        free_objects(type, list);
        ListDelete(list);
        return error;
    }
    requests_queue.erase(node);
    if (mode == CFGAsync) {
        // Filed under its request id, by which on_internal_event finds it when the answer arrives.
        if (!requests_hash.push_back(request_id, request))
            delete request;
        return CFGNoError;
    }
    size_t i = 0;
    for (PNODE n = list->pNodeHead; n; n = n->pNodeNext, i++) {
        // Each object travels in an event of its own. If on_add_object keeps it, the field is
        // cleared; if not, the event's destructor releases it.
        cfg_event e(CFGObjectAdded, cfg_handle);
        e.event.cfgObjectType = type;
        e.event.cfgObject = n->pObject;
        e.event.cfgExtraInfo3 = i < folders.size() ? folders[i] : 0;
        on_add_object(&e.event, request);
    }
    // The objects have passed to the events by now, so just the list goes.
    ListDelete(list);
    on_end_request(request);
    return CFGNoError;
}

void cfg_rcache::on_add_object(CfgEvent* event, cfg_rcache_request* request) {
    if (!event || !event->cfgObject)
        return;
    // An answer goes into the store of the tree its request fills; a notice
    // into the active store.
    bool main_tree = request ? !request->is_verify_tree() || !verify_store : !verify_store;
    if (request && !request->get_container())
        return; // the place it was asked for is gone
    cfg_rcache_object_store* store = main_tree ? main_store : verify_store;
    int type = event->cfgObjectType;
    // The store keeps its objects by type; a type it has no place for is ignored.
    cfg_rcache_type_store* types = store->get_type(type);
    if (!types)
        return;
    uint32_t dbid = cfgobj_processor(COCT_OBJECT, type, event->cfgObject).get_dbid();
    // An object already held is used again with its present data, and the event keeps its own
    // record.
    cfg_rcache_object* object = types->get_object(dbid);
    bool made = false;
    if (!object) {
        object = new cfg_rcache_object(type, event->cfgObject, callback);
        if (!object->object_data || !types->add_object(object)) {
            // When the new object refers to the event's own record, it must let go of it before
            // the delete, or the event would be left with a released pointer.
            if (object->object_data == event->cfgObject)
                object->object_data = nullptr; // still the event's
            delete object;
            return;
        }
        made = true;
    }
    // Zero means no folder was named, and a folder known from before is then kept.
    if (event->cfgExtraInfo3 != 0)
        object->set_folder_id(event->cfgExtraInfo3);
    cfg_rcache_record* given = nullptr;
    // A request sent again after an interrupted run records each object once.
    if (request && !request->has_record_of(*object)) {
        // The callback may supply a record of its own kind; a plain one is made otherwise.
        given = callback ? callback->on_load_object(*this, object) : nullptr;
        request->add_record(given ? given : new cfg_rcache_record(*object, *this));
    }
    // Worked out before on_event, but the field is cleared only after it, so that the callback
    // still sees the object in the event.
    bool taken = made && object->object_data == event->cfgObject;
    // Objects going into the verify tree are not announced; on_end_load compares that tree with
    // the main one later.
    if (callback && main_tree)
        callback->on_event(*this, event, given);
    if (taken)
        event->cfgObject = nullptr;
}

void cfg_rcache::on_end_request(cfg_rcache_request* request) {
    // Runs before the delete and may queue further requests, so callers look at the queue again
    // afterwards.
    request->process_request(*this);
    delete request;
}

void cfg_rcache::on_end_load(int cfg_handle, CfgErrorCode error) {
    // Requests still out go back to the queue, to be sent again by the next run. Answers to their
    // old ids no longer match anything.
    while (auto* n = requests_hash.get_first_node()) {
        cfg_rcache_request* r = n->Value;
        requests_hash.erase(n);
        if (!requests_queue.push_back(r))
            delete r;
    }
    bool had_verify = verify_store != nullptr;
    bool verified_here = false;
    if (had_verify) {
        // Sent by the outermost call alone, before the comparison, and also when the run failed.
        if (callback && onloadend_reentrant_cntr == 0)
            callback->on_complete(*this, 100);
        // Counts nested calls: work done during the comparison can end a load of its own and come
        // back here. Only the outermost call compares and drops the verify tree.
        onloadend_reentrant_cntr++;
        // After an error the verify tree may be incomplete, so it is dropped without being
        // compared.
        if (error == CFGNoError && onloadend_reentrant_cntr == 1) {
            status = CST_PRIMARY;
            verify_store->diff(*main_store, false, *this, DIFF_ALL);
            main_store->diff(*verify_store, true, *this, DIFF_CHANGE_ONLY);
            main_store->diff(*verify_store, true, *this, DIFF_DELETE_ONLY);
        }
        onloadend_reentrant_cntr--;
        if (onloadend_reentrant_cntr == 0) {
            status = CST_VERIFYREMOVE;
            // Containers before the store, as in the destructor, since their records refer to its
            // objects.
            destroy_containers(verify_containers);
            delete verify_store;
            verify_store = nullptr;
            status = CST_PRIMARY;
            verified_here = true;
            // The requests of the discarded tree have nowhere to go.
            for (auto* n = requests_queue.get_first_node(); n;) {
                // Fetched before the erase, which makes n unusable.
                auto* next = requests_queue.get_next_node(n);
                if (n->Value->is_verify_tree()) {
                    delete n->Value;
                    requests_queue.erase(n);
                }
                n = next;
            }
        }
    }
    if (!callback)
        return;
    if (error != CFGNoError) {
        cfg_event e(CFGError, cfg_handle);
        // Set explicitly because the constructor leaves the field zero for handle -1.
        e.event.cfgServer = cfg_handle;
        e.event.cfgErrorCode = error;
        callback->on_event(*this, &e.event, nullptr);
        // The operation ids stay held, so a later successful run still reports them.
        return;
    }
    if (!had_verify) {
        int ids[max_operations];
        int count = oper_stack_length;
        // Copied and reset before the callbacks run, since a callback may start another load that
        // puts new ids on the stack.
        memcpy(ids, oper_stack, sizeof(int) * (size_t)count);
        oper_stack_length = 0;
        // A run without ids still reports its end once, with 0. With ids 7 and 9 held, the
        // callback gets 7 and then 9.
        if (count == 0)
            callback->on_complete(*this, 0);
        for (int i = 0; i < count; i++)
            callback->on_complete(*this, ids[i]);
        return;
    }
    // A nested call that ended during the comparison reports nothing here; the outermost one sends
    // 101 once the verify tree is gone.
    if (verified_here)
        callback->on_complete(*this, 101);
}

void cfg_rcache::on_event(CfgEvent* event) {
    if (!event)
        return;
    // An id other than 0 and -1 marks an answer to a request; the rest are notices about changes
    // on the server.
    if (event->cfgRequestID != 0 && event->cfgRequestID != -1) {
        on_internal_event(event);
        return;
    }
    switch (event->cfgEventType) {
    case CFGObjectAdded:
        on_add_event(event);
        break;
    case CFGObjectDeleted:
        on_delete_event(event);
        break;
    case CFGObjectInfoChanged:
        on_change_event(event);
        break;
    case CFGServerDisconnected:
        on_server_disconnected(event);
        break;
    default:
        break;
    }
}

void cfg_rcache::on_internal_event(CfgEvent* event) {
    // The session's dispatchers also see answers to other requests; an id that is not in the table
    // is ignored.
    auto* n = requests_hash.find_node(event->cfgRequestID);
    if (!n)
        return;
    cfg_rcache_request* request = n->Value;
    switch (event->cfgEventType) {
    case CFGObjectInfo:
        // The request stays in the table, as more objects may follow until CFGEndObjectList.
        on_add_object(event, request);
        break;
    case CFGEndObjectList:
        // Unlinked first, because on_end_request deletes the request and send_requests takes a
        // non-empty table as a request still out.
        requests_hash.erase(n);
        on_end_request(request);
        // Carries the run on with the next queued request, or ends it when none is left.
        send_requests(event->cfgServer, CFGAsync);
        break;
    case CFGError:
    case CFGServerDisconnected:
        // The run ends with the answer's error; the request is sent first
        // by the next run.
        requests_hash.erase(n);
        if (!requests_queue.insert_after(nullptr, request))
            delete request;
        // An error or disconnect without a code still has to end the run as a failure, so a code
        // is chosen by the event type.
        if (event->cfgErrorCode != CFGNoError)
            on_end_load(event->cfgServer, event->cfgErrorCode);
        else
            on_end_load(event->cfgServer, event->cfgEventType == CFGServerDisconnected
                                              ? (CfgErrorCode)CFGServerNotFound
                                              : (CfgErrorCode)CFGUndefinedError);
        break;
    default:
        break;
    }
}
