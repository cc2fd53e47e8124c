// The request/record cache: a tree of descriptors turned into object
// requests over a configuration-server session, one copy of each object, a
// record for each place the tree found it, kept current by the session's
// notices and checked by a fresh load into a second store.
#ifndef KESTOVA_CFG_CLIENT_CFG_RCACHE_H
#define KESTOVA_CFG_CLIENT_CFG_RCACHE_H

#include <stdint.h>

#include <vector>

#include "cfg/client/cfg_cache_session.h"
#include "cfg/client/cfg_rcache_object.h"
#include "cfg/client/cfg_rcache_tree.h"
#include "cfg/client/cfg_session_records.h"

typedef enum _cfg_rcache_status_t {
    CST_PRIMARY = 0,      // notices change the main store and tree
    CST_VERIFY = 1,       // a verification load runs
    CST_VERIFYREMOVE = 2, // records of the verification tree are being destroyed
} cfg_rcache_status_t;

class cfg_rcache : public cfg_dispatch_interface {
public:
    typedef CGHashEx<int32_t, cfg_rcache_container*> container_table_t;
    typedef container_table_t::TNode TNode;
    static constexpr int max_operations = 50;

    cfg_rcache(int cache_id, cfg_rcache_callback_int* callback);
    ~cfg_rcache() override;
    cfg_rcache(const cfg_rcache&) = delete;
    cfg_rcache& operator=(const cfg_rcache&) = delete;

    void on_event(CfgEvent* event) override;
    int get_dispatch_id() override { return cache_id + 50000; }

    cfg_rcache_descriptor& get_descriptor() { return descriptor; }
    int get_id() const { return cache_id; }
    void set_callback(cfg_rcache_callback_int* cb) { callback = cb; }
    cfg_rcache_callback_int* get_callback() { return callback; }
    void set_read_folder(bool on) { read_folder_dbid = on; }
    cfg_rcache_object_store* get_main_store() { return main_store; }
    bool is_verify_mode() const { return verify_store != nullptr; }
    bool is_primary_status() const { return status == CST_PRIMARY; }
    bool is_completed() const { return requests_queue.count() == 0; }
    int get_queued_count() const { return requests_queue.count(); }
    int get_outstanding_count() const { return requests_hash.count(); }

    cfg_rcache_type_store* get_type(int type) { return main_store->get_type(type); }
    cfg_rcache_object* get_object(int type, unsigned long dbid) { return main_store->get_object(type, dbid); }
    int get_count(int type) { return main_store->get_count(type); }
    cfg_rcache_container* get_container(int id);
    cfg_rcache_record* get_container_record(int id);
    cfg_rcache_container* begin_container(TNode*& it);
    cfg_rcache_container* next_container(TNode*& it);
    cfg_rcache_object* create_object(int type, void* record);
    // Destroys the object once it has no record, taking it out of the store
    // that holds it.
    void remove_object(cfg_rcache_object& object);
    void clear();

    CfgErrorCode load(int cfg_handle);
    CfgErrorCode load_object(int cfg_handle, int desc_id, cfg_rcache_record* record, bool create_reqs,
                             int oper_id);
    void prepare_object_request(int desc_id, cfg_rcache_record* record, unsigned long obj_dbid);
    CfgErrorCode load_cache(int cfg_handle);
    CfgErrorCode verify(int cfg_handle);

    // Queues the requests of a descriptor under a parent record (or, at top
    // level, on the container given).
    void create_requests(cfg_rcache_descriptor& desc, cfg_rcache_record* record,
                         cfg_rcache_container* container);
    // Whether containers made now belong to the verification tree.
    bool making_verify_tree() const { return status != CST_PRIMARY; }

private:
    cfg_rcache_container* create_container(cfg_rcache_descriptor& desc);
    void queue_request(cfg_rcache_request* request);
    CfgErrorCode send_requests(int cfg_handle, CfgCallMode mode);
    CfgErrorCode send_next_request(int cfg_handle, CfgCallMode mode);
    void on_add_object(CfgEvent* event, cfg_rcache_request* request);
    void on_end_request(cfg_rcache_request* request);
    void on_end_load(int cfg_handle, CfgErrorCode error);
    void on_internal_event(CfgEvent* event);
    void on_add_event(CfgEvent* event);
    void on_delete_event(CfgEvent* event);
    void on_change_event(CfgEvent* event);
    void on_server_disconnected(CfgEvent* event);
    // The records of the object in the store, and the object, leave; the
    // callback hears of each record first when `tell`.
    void delete_object(cfg_rcache_object_store& store, cfg_rcache_object* object, CfgEvent* event, bool tell);
    void destroy_containers(container_table_t& table);
    void destroy_requests();
    cfg_rcache_object_store* active_store() { return verify_store ? verify_store : main_store; }
    container_table_t& active_containers() { return status == CST_PRIMARY ? containers : verify_containers; }
    void join(int cfg_handle);

    int cache_id;
    cfg_rcache_status_t status = CST_PRIMARY;
    int onloadend_reentrant_cntr = 0;
    cfg_rcache_object_store* main_store;
    cfg_rcache_object_store* verify_store = nullptr;
    cfg_rcache_descriptor descriptor;
    container_table_t containers;
    container_table_t verify_containers;
    cfg_rcache_callback_int* callback;
    _CGCfgList<cfg_rcache_request*, 5, 5> requests_queue;
    CGHashEx<int32_t, cfg_rcache_request*> requests_hash;
    bool read_folder_dbid = false;
    int oper_stack[max_operations] = {};
    int oper_stack_length = 0;
    // The sessions the cache joined as a dispatcher, left again when it goes.
    std::vector<int> joined;
};

#endif
