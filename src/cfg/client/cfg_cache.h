// The object cache: top-level folders and the record store they share, loaded
// folder by folder through one session's GETOBJECTINFO requests and kept
// current by the session's notices; it can be stored to a stream, read back
// and compared with another cache.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_H

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "cfg/client/cfg_cache_callback.h"
#include "cfg/client/cfg_cache_folder.h"
#include "cfg/client/cfg_cache_object.h"
#include "cfg/client/cfg_cache_object_data.h"
#include "cfg/client/cfg_cache_session.h"
#include "cfg/client/cfg_session_records.h"
#include "service/text/GSString.h"

class cfg_storage_helper;

class cfg_cache : public cfg_request_callback, public cfg_dispatch_interface {
public:
    // With a callback, its init is called last.
    cfg_cache(uint32_t id, const char* name, cfg_cache_callback* cache_callback);
    ~cfg_cache() override;
    cfg_cache(const cfg_cache&) = delete;
    cfg_cache& operator=(const cfg_cache&) = delete;

    // Binding to a session.
    void set_callback(cfg_cache_callback& callback) { cache_callback = &callback; }
    void set_connection(cfg_handle_t handle);
    void set_connection(cfg_cache_session* session, bool set_dispatch);

    uint32_t get_id() const { return cache_id; }
    const CGSString& get_name() const { return name; }
    cfg_cache_status_t get_status() const { return status; }
    cfg_cache_role_t get_role() const { return role; }
    void set_role(cfg_cache_role_t r) { role = r; }
    cfg_cache_callback* get_callback() const { return cache_callback; }
    cfg_cache_session* get_connection() const { return connection; }
    cfg_handle_t get_connection_handle() const { return connection_handle; }
    cfg_cache_folder_int* get_current_folder() const { return current_folder; }
    void set_current_folder(cfg_cache_folder_int* folder) { current_folder = folder; }
    // Forgets the current folder when it lies below the object (the object
    // is about to be destroyed without the cache at hand).
    void release_current_folder(cfg_cache_object_int& object);

    // Top-level folders.
    bool add_folder(cfg_cache_folder_int* folder);
    void destroy_folder(cfg_cache_folder_int* folder);
    cfg_cache_folder_int* get_folder(uint32_t folder_id);
    cfg_cache_object_int* get_folder_object(uint32_t folder_id);
    void swap_folder_ids(uint32_t id1, uint32_t id2);
    cfg_cache_folder_int* begin_folder(cfg_cache_folder_iterator& it);
    cfg_cache_folder_int* next_folder(cfg_cache_folder_iterator& it);
    int32_t get_folder_count() const { return folders.count(); }
    void clean();
    void print();

    // Records.
    cfg_cache_object_data* get_object_data(int object_type, uint32_t object_dbid);
    // The record stored for the type and DBID: a new copy of `data`, or the
    // one held already (which keeps its content). NULL when nothing could
    // be stored.
    cfg_cache_object_data* add_object_data(int object_type, void* data);
    // Destroys a record of the store that has no link left.
    void remove_object_data(cfg_cache_object_data* record);
    cfg_cache_type_store* get_type_store(int object_type) { return objects_store.get_type_hash(object_type); }
    cfg_cache_object_store& get_store() { return objects_store; }

    // Loads through the session of that handle: CFGServerNotFound without
    // one; else the error of a failed load, or CFGNoError.
    CfgErrorCode load(cfg_handle_t handle);

    // The request callback of the cache's own requests.
    void on_data(CfgEvent& event) override;
    void on_error(CfgEvent& event) override;
    void on_request_complete(CfgEvent&) override {}
    void on_complete(CfgEvent& event) override;
    bool is_completed() override;

    // The dispatcher: every event of the bound session.
    void on_event(CfgEvent* event) override;
    int get_dispatch_id() override { return (int)cache_id; }

    // The stream form and the comparison.
    CfgErrorCode store(cfg_ostream& stream);
    CfgErrorCode load(cfg_istream& stream);
    // Brings this cache to the content of `other` through its own notice
    // handling; true when anything differed.
    bool diff(cfg_cache& other);

    // A folder of the tree by the ids and DBIDs on the way to it from the
    // top: {top id, dbid, sub id, dbid, sub id, ...}. path_of gives an empty
    // path for a folder the tree does not reach.
    typedef std::vector<uint32_t> folder_path;
    folder_path path_of(cfg_cache_folder_int* folder);
    cfg_cache_folder_int* resolve(const folder_path& path);

    // Destroys an object made for the record of that type and DBID when it
    // is still alive (linked) and no folder took it.
    void drop_if_orphan(cfg_cache_object_int* object, int type, uint32_t dbid);

    // The session registered under the handle, or NULL.
    static cfg_cache_session* find_session_of(cfg_handle_t handle);

    // The stream reader of a load under way on that stream, or NULL.
    cfg_storage_helper* get_reader(cfg_istream& stream);
    void set_reader(cfg_storage_helper* reader) { active_reader = reader; }

private:
    friend class cfg_cache_test_access;

    CfgErrorCode load(cfg_cache_session* session);
    CfgErrorCode send_request();
    // The next folder that needs the server, answering from the store every
    // query it can on the way; `reported` tells that it told the callback of
    // a completion.
    cfg_cache_folder_int* get_unprocessed_folder(bool* reported = nullptr);
    void finish_load(bool reported);
    void fail_load(CfgErrorCode error);

    // Notices.
    void on_object_added(CfgEvent& event);
    void on_object_changed(CfgEvent& event);
    void on_object_deleted(CfgEvent& event);
    void on_disconnected();
    bool validate_add(cfg_cache_object_int* object);
    void validate_change(int object_type, void* object_data);
    void reload_if_needed();
    // Makes and announces an object of the record in the folder; destroys
    // it again when no folder took it.
    void attach(cfg_cache_folder_int& folder, cfg_cache_object_data& record);
    // Top-level folders one by one in table order, each taken afresh, none
    // twice: the calls may change the table.
    template <class F> void for_each_top_folder(F f);

    uint32_t cache_id;
    CGSString name;
    cfg_cache_status_t status = CCS_UNLOADED;
    cfg_cache_role_t role = CCR_PRIMARY;
    cfg_cache_callback* cache_callback;
    cfg_cache_folder_int* current_folder = nullptr;
    cfg_cache_session* connection = nullptr;
    cfg_handle_t connection_handle = -1;
    cfg_cache_object_store objects_store;
    cfg_cache_folder_table folders;
    // A load failed (a send or an Error answer): the wait ends and no
    // further request goes out until the next load.
    bool load_failed = false;
    CfgErrorCode load_error = CFGNoError;
    // Answers and completions seen, so that a synchronous load that would
    // send the same query again with nothing answered stops.
    uint32_t progress = 0;
    cfg_storage_helper* active_reader = nullptr;
};

template <class F> inline void cfg_cache::for_each_top_folder(F f) {
    std::vector<uint32_t> visited;
    for (;;) {
        cfg_cache_folder_table::TNode* next = nullptr;
        for (auto* n = folders.get_first_node(); n && !next; n = folders.get_next_node(n))
            if (std::find(visited.begin(), visited.end(), n->Key) == visited.end())
                next = n;
        if (!next)
            return;
        visited.push_back(next->Key);
        if (!f(*next->Value))
            return;
    }
}

#endif
