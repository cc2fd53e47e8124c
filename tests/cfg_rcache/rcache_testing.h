// Pieces of the request/record cache tests: records of the IVR types, a fake
// session behind the cache's session seam (synchronous answers from a table,
// asynchronous request ids answered when the test says so, a log of the
// dispatchers added and removed) and a callback that records what it hears.
#ifndef KESTOVA_TESTS_CFG_RCACHE_RCACHE_TESTING_H
#define KESTOVA_TESTS_CFG_RCACHE_RCACHE_TESTING_H

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_rcache.h"
#include "cfg/client/cfg_requests.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace rcachetest {

// Lets a cache be driven without a real server or network. The builder functions make records,
// Server owns them and picks those a filter asks for, and FakeSession turns each request into
// events for its callback and for the registered dispatchers. Recorder writes down what the cache
// then reports, while the session's sent and dispatch_log lists show what the cache asked for. In
// CFGAsync mode a request waits in pending until the test answers, ends or fails it; otherwise it
// is answered before send_request returns. The session keeps only a reference to its Server, so
// the Server must outlive it. The environment variable below is set while globals are initialized,
// replacing any value already there.
inline const bool key_installed = setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1) == 0;

// Attribute ids of the schema.
constexpr unsigned long kDBID = 34, kName = 89, kNumber = 90, kSwitchDBID = 114, kDNDBID = 309,
                        kIVRDBID = 407, kDestDNDBIDs = 63, kAppServerDBIDs = 17, kAppServerDBID = 392;

// As with the other builders, the result belongs to the caller until it is passed to Server::add;
// after that the Server frees it. Fields not set here stay as ConfAllocObject left them.
inline CfgIVR* ivr(uint32_t dbid, const char* name) {
    auto* r = static_cast<CfgIVR*>(ConfAllocObject(CFGIVR, 0));
    r->DBID = dbid;
    r->name = StringCreate(name);
    return r;
}
inline CfgIVRPort* port(uint32_t dbid, uint32_t ivr_dbid, uint32_t dn_dbid, const char* number) {
    auto* r = static_cast<CfgIVRPort*>(ConfAllocObject(CFGIVRPort, 0));
    r->DBID = dbid;
    r->IVRDBID = ivr_dbid;
    r->DNDBID = dn_dbid;
    r->portNumber = StringCreate(number);
    return r;
}
inline CfgDN* dn(uint32_t dbid, uint32_t switch_dbid, const char* number, std::vector<uint32_t> dest = {}) {
    auto* r = static_cast<CfgDN*>(ConfAllocObject(CFGDN, 0));
    r->DBID = dbid;
    r->switchDBID = switch_dbid;
    r->number = StringCreate(number);
    // With an empty dest the list field is left as allocated, so a DN without destinations can be
    // told from one given a list here.
    if (!dest.empty()) {
        if (!r->destDNDBIDs)
            r->destDNDBIDs = ListCreate();
        // Appending at the tail keeps the caller's order: {5, 6} is stored as 5, then 6.
        for (uint32_t d : dest)
            ListAddTail(r->destDNDBIDs, cfg_new_word(d));
    }
    return r;
}
inline CfgSwitch* sw(uint32_t dbid, const char* name) {
    auto* r = static_cast<CfgSwitch*>(ConfAllocObject(CFGSwitch, 0));
    r->DBID = dbid;
    r->name = StringCreate(name);
    return r;
}
inline CfgApplication* app(uint32_t dbid, const char* name, std::vector<uint32_t> servers = {}) {
    auto* r = static_cast<CfgApplication*>(ConfAllocObject(CFGApplication, 0));
    r->DBID = dbid;
    r->name = StringCreate(name);
    if (!servers.empty()) {
        if (!r->appServerDBIDs)
            r->appServerDBIDs = ListCreate();
        // Only the server DBID is filled in for each connection; the other fields keep what
        // ConfAllocStruct gave them.
        for (uint32_t s : servers) {
            auto* c = static_cast<CfgConnInfo*>(ConfAllocStruct(1038, 0));
            c->appServerDBID = s;
            ListAddTail(r->appServerDBIDs, c);
        }
    }
    return r;
}

// A filter list as text: key=7 for an integer, key="text" for a text.
inline std::string pairs_of(const TKVList* list) {
    // A null list and an empty one both give "". Otherwise pairs are joined with semicolons in
    // list order, as in dbid=7;name="Main". The quotes keep the text "7" apart from the integer 7.
    // Anything that is not KVTypeInt is read as a string, so a filter must hold only integers and
    // strings.
    std::string out;
    for (TKVPair* p = list ? list->list : nullptr; p; p = p->kv_next) {
        if (!out.empty())
            out += ";";
        out += p->key;
        out += "=";
        if (p->type == KVTypeInt)
            out += std::to_string(p->_value._int_value);
        else
            out += std::string("\"") + p->_value._string_value + "\"";
    }
    return out;
}

// The record pointer carries no type of its own, so type must be the one the record was allocated
// with.
inline uint32_t dbid_of(int type, void* record) {
    return cfgobj_processor(COCT_OBJECT, type, record).get_dbid();
}

// What the fake server holds, matched by "dbid", "name" and "ivr_dbid";
// "read_folder_dbid" is not a condition. Another key matches nothing.
class Server {
public:
    ~Server() {
        for (auto& [type, record] : records)
            ConfFreeObject(type, record, 0);
    }
    void add(int type, void* record) { records.emplace_back(type, record); }
    // Frees the first record with this type and DBID at once, so pointers obtained earlier from
    // find or query must not be used afterwards. An unknown DBID changes nothing. The return
    // straight after erase matters because the iterator is no longer valid.
    void remove(int type, uint32_t dbid) {
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->first == type && dbid_of(type, it->second) == dbid) {
                ConfFreeObject(type, it->second, 0);
                records.erase(it);
                return;
            }
    }
    // The record stays owned by the Server; callers must not free it.
    void* find(int type, uint32_t dbid) {
        for (auto& [t, r] : records)
            if (t == type && dbid_of(t, r) == dbid)
                return r;
        return nullptr;
    }
    // Returns borrowed pointers in the order the records were added. Conditions are combined with
    // "and", and a null or empty filter selects every record of the type. With ports whose IVRDBID
    // is 5, 6 and 5, the filter ivr_dbid=5 gives the first and the third.
    std::vector<void*> query(int type, const TKVList* filter) const {
        std::vector<void*> out;
        for (const auto& [t, r] : records) {
            if (t != type)
                continue;
            bool match = true;
            for (TKVPair* p = filter ? filter->list : nullptr; p && match; p = p->kv_next) {
                // A known key with a value of the wrong kind counts as no match. For ivr_dbid the
                // record type is tested before the cast to CfgIVRPort, because other records have
                // a different layout.
                if (strcmp(p->key, "dbid") == 0)
                    match = p->type == KVTypeInt && (uint32_t)p->_value._int_value == dbid_of(t, r);
                else if (strcmp(p->key, "name") == 0)
                    match = p->type == KVTypeString &&
                            safe_strcmp(p->_value._string_value,
                                        cfgobj_processor(COCT_OBJECT, t, r).get_name()) == 0;
                else if (strcmp(p->key, "ivr_dbid") == 0)
                    match = t == CFGIVRPort && p->type == KVTypeInt &&
                            (uint32_t)p->_value._int_value == static_cast<CfgIVRPort*>(r)->IVRDBID;
                else if (strcmp(p->key, "read_folder_dbid") != 0)
                    match = false;
            }
            if (match)
                out.push_back(r);
        }
        return out;
    }
    std::vector<std::pair<int, void*>> records;
};

// One line of the send log. Messages other than msg_getobjectinfo are logged with type -1 and
// empty pairs.
struct Sent {
    int type;
    std::string pairs;
    CfgRequestID id;
};

// The session seam as a session implements it: synchronous requests are
// answered from the server table inside the call; asynchronous ones get a
// request id and wait for the test. Events go to the request's callback,
// then to every dispatcher.
class FakeSession : public cfg_cache_session {
public:
    FakeSession(cfg_handle_t h, CfgCallMode m, Server& s) : handle(h), mode(m), server(s) {
        cfg_lib_manager::instance()->get_connection_manager().add_session(*this);
    }
    ~FakeSession() { cfg_lib_manager::instance()->get_connection_manager().remove_session(*this); }

    // Takes ownership of the message: it is destroyed on return, except in CFGAsync mode, where it
    // moves to messages. The id is assigned and the request logged before any failure is
    // simulated, so refused sends appear in sent as well.
    CfgErrorCode send_request(cfg_output_message& message, cfg_request_callback* callback) override {
        std::unique_ptr<cfg_output_message> owned(&message);
        message.set_request_id(cfg_lib_manager::instance()->get_connection_manager().get_next_request_id());
        auto* g = dynamic_cast<msg_getobjectinfo*>(&message);
        int type = g ? g->objecttype : -1;
        sent.push_back({type, g ? pairs_of(g->filter) : "", message.get_request_id()});
        // Each failing send uses up one count and reaches neither pending nor the callback. With
        // fail_sends at 2, the next two sends return send_error and the third goes through.
        if (fail_sends > 0) {
            fail_sends--;
            return send_error;
        }
        // The pending entry gets its own copy of the filter, so answering does not depend on the
        // one in the message.
        Pending p{message.get_request_id(), callback, type,
                  std::shared_ptr<TKVList>(g && g->filter ? TKVListDup(g->filter) : nullptr, free_list)};
        if (mode == CFGAsync) {
            pending.push_back(std::move(p));
            owned.release(); // lives with its request
            messages.emplace_back(&message);
            return CFGNoError;
        }
        // The failure arrives as an event while the send itself still reports CFGNoError.
        // sync_error is cleared before anyone is told, so a request sent from inside on_error is
        // answered normally.
        if (sync_error != CFGNoError) {
            cfg_event e(CFGError, handle);
            e.event.cfgRequestID = p.id;
            e.event.cfgErrorCode = sync_error;
            sync_error = CFGNoError;
            if (callback)
                callback->on_error(e.event);
            to_dispatchers(e.event);
            return CFGNoError;
        }
        // The synchronous path also goes through pending, because answer and deliver find the
        // request and its callback there by id.
        pending.push_back(std::move(p));
        answer(message.get_request_id());
        return CFGNoError;
    }
    CfgCallMode get_call_mode() override { return mode; }
    // Adding a dispatcher twice returns -1 and leaves both the list and the log unchanged.
    int add_dispatch(cfg_dispatch_interface& d) override {
        for (auto* x : dispatchers)
            if (x == &d)
                return -1;
        dispatchers.push_back(&d);
        dispatch_log.push_back("add " + std::to_string(d.get_dispatch_id()));
        return 1;
    }
    int remove_dispatch(cfg_dispatch_interface& d) override {
        for (auto it = dispatchers.begin(); it != dispatchers.end(); ++it)
            if (*it == &d) {
                dispatchers.erase(it);
                dispatch_log.push_back("remove " + std::to_string(d.get_dispatch_id()));
                return 1;
            }
        return -1;
    }
    cfg_handle_t get_session_handle() override { return handle; }

    // Answers the request of that id from the server table: its objects,
    // then EndObjectList (or, with `folder`, the folder DBID in each).
    void answer(CfgRequestID id, uint32_t folder = 0) {
        // An id that is unknown or already finished is ignored, without any event.
        Pending* p = find(id);
        if (!p)
            return;
        // Events carry copies, so the Server's own records are not handed to the receivers.
        for (void* r : server.query(p->type, p->filter.get()))
            object(id, p->type, ConfCopyObject(p->type, r, 0), folder);
        end(id);
    }
    // Answers every outstanding request, oldest first, also those the
    // answers send.
    void answer_all() {
        // The front is fetched anew on each turn, since callbacks may append requests during an
        // answer. The loop stops once the end events have taken all of them off the list.
        while (!pending.empty())
            answer(pending.front().id);
    }
    CfgRequestID last_id() const { return sent.empty() ? 0 : sent.back().id; }

    // Sends one object and leaves a request with a callback open, so a test can deliver several
    // and choose when to call end.
    void object(CfgRequestID id, int type, void* record, uint32_t folder = 0) {
        cfg_event e(CFGObjectInfo, handle);
        e.event.cfgRequestID = id;
        e.event.cfgObjectType = type;
        e.event.cfgObject = record;
        e.event.cfgExtraInfo3 = folder;
        deliver(e.event);
    }
    void end(CfgRequestID id) {
        cfg_event e(CFGEndObjectList, handle);
        e.event.cfgRequestID = id;
        deliver(e.event);
    }
    // CFGError and CFGServerDisconnected reach the callback's on_error and close the request.
    void error(CfgRequestID id, int event_type, CfgErrorCode code) {
        cfg_event e(event_type, handle);
        e.event.cfgRequestID = id;
        e.event.cfgErrorCode = code;
        deliver(e.event);
    }
    // A notice (no request id) to the dispatchers; the object is the event's.
    void notify(int event_type, int object_type, void* object) {
        cfg_event e(event_type, handle);
        e.event.cfgObjectType = object_type;
        e.event.cfgObject = object;
        to_dispatchers(e.event);
    }

    // The request's callback first, then every dispatcher.
    void deliver(CfgEvent& e) {
        Pending* p = find(e.cfgRequestID);
        if (p) {
            cfg_request_callback* cb = p->callback;
            // The id is copied so that the removal below does not rely on p after the callback has
            // run.
            CfgRequestID id = p->id;
            bool done = true;
            if (cb && (e.cfgEventType == CFGError || e.cfgEventType == CFGServerDisconnected)) {
                cb->on_error(e);
            } else if (cb) {
                // The end event passes through on_data too, followed by on_request_complete and
                // on_complete in that order.
                cb->on_data(e);
                if (e.cfgEventType == CFGEndObjectList) {
                    cb->on_request_complete(e);
                    cb->on_complete(e);
                } else {
                    done = false;
                }
            }
            // Removal waits until the callbacks are done, so the request still counts as pending
            // while they run.
            if (done)
                pending.remove_if([id](const Pending& q) { return q.id == id; });
        }
        to_dispatchers(e);
    }
    void to_dispatchers(CfgEvent& e) {
        // Handlers may add or remove dispatchers, so the loop walks a snapshot and checks each
        // entry against the live list. If A's handler removes B, B is skipped; one added meanwhile
        // first hears the next event.
        std::vector<cfg_dispatch_interface*> now = dispatchers;
        for (auto* d : now)
            for (auto* x : dispatchers)
                if (x == d) {
                    // Leaving the inner loop right after the call is required: the handler may
                    // have changed dispatchers, which would invalidate the loop's iterator.
                    d->on_event(&e);
                    break;
                }
    }

    struct Pending {
        CfgRequestID id;
        cfg_request_callback* callback;
        int type;
        std::shared_ptr<TKVList> filter;
    };
    // The pointer stays valid while other requests are added, because pending is a std::list; it
    // ends with its own entry.
    Pending* find(CfgRequestID id) {
        for (auto& p : pending)
            if (p.id == id)
                return &p;
        return nullptr;
    }
    static void free_list(TKVList* l) {
        // The check is needed because a shared_ptr built from a null pointer with a deleter still
        // calls that deleter.
        if (l)
            TKVListFree(l);
    }

    cfg_handle_t handle;
    CfgCallMode mode;
    Server& server;
    int fail_sends = 0;
    CfgErrorCode send_error = CFGConnWriteError;
    CfgErrorCode sync_error = CFGNoError; // the next synchronous answer is this Error
    std::vector<Sent> sent;
    std::list<Pending> pending;
    std::vector<std::unique_ptr<cfg_output_message>> messages;
    std::vector<cfg_dispatch_interface*> dispatchers;
    std::vector<std::string> dispatch_log;
};

// A record class of the application's own.
class AppRecord : public cfg_rcache_record {
public:
    AppRecord(cfg_rcache_object& o, cfg_rcache& c) : cfg_rcache_record(o, c) {}
};

// Records what the cache tells: "complete 0", "event 6 dbid 7 record 7"
// (the record's DBID, or "none"), "error 1".
class Recorder : public cfg_rcache_callback_int {
public:
    void on_complete(cfg_rcache&, int oper_id) override {
        log.push_back("complete " + std::to_string(oper_id));
    }
    void on_event(cfg_rcache& cache, CfgEvent* e, cfg_rcache_record* r) override {
        if (e->cfgEventType == CFGError) {
            log.push_back("error " + std::to_string(e->cfgErrorCode));
        } else {
            uint32_t dbid = 0;
            // What cfgObject points to depends on the event: a bare DBID for a deletion, a delta
            // for a change, and a full record otherwise. Reading one as another would give a wrong
            // DBID. A deletion without an object is logged as dbid 0.
            if (e->cfgEventType == CFGObjectDeleted)
                dbid = e->cfgObject ? *static_cast<uint32_t*>(e->cfgObject) : 0;
            else if (e->cfgEventType == CFGObjectInfoChanged)
                dbid = cfgobj_processor(COCT_DELTA, e->cfgObjectType, e->cfgObject).get_dbid();
            else
                dbid = dbid_of(e->cfgObjectType, e->cfgObject);
            log.push_back("event " + std::to_string(e->cfgEventType) + " dbid " + std::to_string(dbid) +
                          " record " + (r ? std::to_string(r->get_dbid()) : std::string("none")));
        }
        // Runs after the entry is logged, so whatever the hook triggers appears later in the log.
        if (on_event_hook)
            on_event_hook(cache, e, r);
    }
    bool on_request(int desc_id, cfg_rcache_record*) override {
        for (int id : refused)
            if (id == desc_id)
                return false;
        return true;
    }
    // With take_records the incoming object itself is returned instead of a copy. copies counts
    // calls, so it rises in both cases.
    void* on_copy(int type, void* object) override {
        copies++;
        return take_records ? object : ConfCopyObject(type, object, 0);
    }
    void* on_update(int type, void* object, void* delta) override {
        updates++;
        return ConfUpdateObject(type, object, delta);
    }
    // loads counts every call, including those that return nullptr because own_records is off.
    cfg_rcache_record* on_load_object(cfg_rcache& cache, cfg_rcache_object* object) override {
        loads++;
        return own_records ? new AppRecord(*object, cache) : nullptr;
    }

    std::vector<std::string> log;
    std::vector<int> refused;
    bool take_records = false;
    bool own_records = false;
    int copies = 0, updates = 0, loads = 0;
    std::function<void(cfg_rcache&, CfgEvent*, cfg_rcache_record*)> on_event_hook;
};

// The DBIDs of a container's records in order ("" for no container).
inline std::string dbids_of(cfg_rcache_container* c) {
    std::string out;
    if (!c)
        return out;
    // begin_record sets this position and next_record moves it on. An empty container gives "",
    // the same as a null one; records 7 and 9 give "7,9".
    cfg_rcache_container::TNode* it;
    for (cfg_rcache_record* r = c->begin_record(it); r; r = c->next_record(it))
        out += (out.empty() ? "" : ",") + std::to_string(r->get_dbid());
    return out;
}

// Each entry is the type number, a space and the filter text, so a request without a filter ends
// in a space.
inline std::vector<std::string> sent_of(const FakeSession& s) {
    std::vector<std::string> out;
    for (const Sent& x : s.sent)
        out.push_back(std::to_string(x.type) + " " + x.pairs);
    return out;
}

} // namespace rcachetest

#endif
