// Pieces of the object cache tests: records of a few types, a scripted fake
// session that answers GETOBJECTINFO requests from a small table of records
// the way a session delivers them, and a trace capture.
#ifndef KESTOVA_TESTS_CFG_CACHE_CACHE_TESTING_H
#define KESTOVA_TESTS_CFG_CACHE_CACHE_TESTING_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cfg/client/cfg_cache.h"
#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_requests.h"
#include "kestova/cfgobjects.h"
#include "kestova/gsafe.h"

namespace cachetest {

// The variable is set during static initialization, so it is in the environment before a test body
// runs. The last argument makes setenv replace an inherited value. Being inline, it is one
// variable however many sources include this header.
inline const bool key_installed = setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1) == 0;

// Records (free with ConfFreeObject(type, record, 0)).
inline CfgApplication* app(uint32_t dbid, const char* name) {
    auto* a = static_cast<CfgApplication*>(ConfAllocObject(CFGApplication, 0));
    a->DBID = dbid;
    a->name = StringCreate(name);
    a->state = 1;
    return a;
}
inline CfgHost* host(uint32_t dbid, const char* name) {
    auto* h = static_cast<CfgHost*>(ConfAllocObject(CFGHost, 0));
    h->DBID = dbid;
    h->name = StringCreate(name);
    return h;
}
inline CfgDN* dn(uint32_t dbid, const char* number) {
    auto* d = static_cast<CfgDN*>(ConfAllocObject(CFGDN, 0));
    d->DBID = dbid;
    d->number = StringCreate(number);
    d->switchDBID = 101;
    d->type = 1;
    d->state = 1;
    return d;
}

// The cache's record of a copy of `record`, which is freed.
inline cfg_cache_object_data* stored(cfg_cache& cache, int type, void* record) {
    // If the cache already holds a record of this type and DBID, add_object_data returns that one
    // and ignores the new contents, so a second call with another name does not rename the first.
    cfg_cache_object_data* r = cache.add_object_data(type, record);
    ConfFreeObject(type, record, 0);
    return r;
}

// The text belongs to the record and lives no longer than it does. A DN has its number compared
// where the others have their name; types not listed give null.
inline const char* name_of(int type, void* record) {
    switch (type) {
    case CFGApplication:
        return static_cast<CfgApplication*>(record)->name;
    case CFGHost:
        return static_cast<CfgHost*>(record)->name;
    case CFGDN:
        return static_cast<CfgDN*>(record)->number;
    default:
        return nullptr;
    }
}

// A filter list as text: key=7 for an integer, key="text" for a text.
inline std::string pairs_of(TKVList* list) {
    std::string out;
    // A null list and an empty one both give "", and pairs keep their list order, so dbid=5
    // followed by the name app reads dbid=5;name="app".
    for (TKVPair* p = list ? list->list : nullptr; p; p = p->kv_next) {
        if (!out.empty())
            out += ";";
        out += p->key;
        out += "=";
        // Whatever is not an integer is read as a text, so a list with a third kind of value must
        // not be passed here.
        if (p->type == KVTypeInt)
            out += std::to_string(p->_value._int_value);
        else
            out += std::string("\"") + p->_value._string_value + "\"";
    }
    return out;
}

// What the fake server holds: records by type, matched by "dbid" and "name".
class Server {
public:
    ~Server() {
        for (auto& [type, record] : records)
            ConfFreeObject(type, record, 0);
    }
    // The server takes ownership and frees the record in its destructor. Duplicates are not
    // checked, and query returns records in the order they were added.
    void* add(int type, void* record) {
        records.emplace_back(type, record);
        return record;
    }
    // Pairs are joined by "and"; a null or empty filter returns each record of the type. The
    // pointers returned are still the server's, to be copied before they are handed on.
    std::vector<std::pair<int, void*>> query(int type, TKVList* filter) const {
        std::vector<std::pair<int, void*>> out;
        for (const auto& [t, r] : records) {
            if (t != type)
                continue;
            bool match = true;
            for (TKVPair* p = filter ? filter->list : nullptr; p && match; p = p->kv_next) {
                // Keys are compared with case, and an unknown key makes the record fail. A query
                // for DBID=7 therefore finds nothing even when application 7 is held, while dbid=7
                // finds it.
                if (strcmp(p->key, "dbid") == 0)
                    match = p->type == KVTypeInt &&
                            (uint32_t)p->_value._int_value == cfgobj_processor(COCT_OBJECT, t, r).get_dbid();
                else if (strcmp(p->key, "name") == 0)
                    match =
                        p->type == KVTypeString && safe_strcmp(p->_value._string_value, name_of(t, r)) == 0;
                else
                    match = false;
            }
            if (match)
                out.emplace_back(t, r);
        }
        return out;
    }
    std::vector<std::pair<int, void*>> records;
};

// One send as it was asked, kept as text because the message and its filter may be gone when a
// test looks. The type is -1 for a message other than GETOBJECTINFO.
struct Sent {
    int type;
    std::string pairs;
    CfgRequestID id;
};

// The values are bits that dispatch tests one by one: kBoth is 1 | 2, so an event takes the
// request path first and the dispatcher path second.
enum Route { kRequest = 1, kDispatch = 2, kBoth = 3 };

// A session as the cache sees one: request ids from the connection manager,
// each event to the request of its id (on_data or on_error, completion on
// EndObjectList), then to the dispatchers; answers from the server table.
class FakeSession : public cfg_cache_session {
public:
    // The server is held by reference and must outlive the session. Registering with the
    // connection manager is what lets a cache find this session by its handle in load or
    // set_connection.
    FakeSession(cfg_handle_t h, CfgCallMode m, Server& s) : handle(h), mode(m), server(s) {
        cfg_lib_manager::instance()->get_connection_manager().add_session(*this);
    }
    ~FakeSession() { cfg_lib_manager::instance()->get_connection_manager().remove_session(*this); }

    // Takes ownership of the message whatever the outcome, while the callback stays the caller's
    // and must live until its request leaves pending. The id is assigned and the send logged
    // before a scripted failure, so a failed send still counts in sent, but it is never queued and
    // its callback hears nothing.
    CfgErrorCode send_request(cfg_output_message& message, cfg_request_callback* callback) override {
        std::unique_ptr<cfg_output_message> owned(&message);
        message.set_request_id(cfg_lib_manager::instance()->get_connection_manager().get_next_request_id());
        auto* g = dynamic_cast<msg_getobjectinfo*>(&message);
        sent.push_back({g ? g->objecttype : -1, g ? pairs_of(g->filter) : "", message.get_request_id()});
        if (fail_sends > 0) {
            fail_sends--;
            return send_error;
        }
        // The query as written: the folder's list may be gone by the answer.
        pending.push_back(
            {message.get_request_id(), callback, std::move(owned), g ? g->objecttype : 0,
             std::shared_ptr<TKVList>(g && g->filter ? TKVListDup(g->filter) : nullptr, free_list)});
        // Without a callback there is no completion to wait for, so such a send returns at once
        // even in synchronous mode.
        if (mode == CFGAsync || !callback || no_wait)
            return CFGNoError;
        // The wait ends by completion, by loss of the connection or by the bound. An Error event
        // is not a failure of the send: the callback has heard it through on_error, and the send
        // itself returns CFGNoError.
        while (!callback->is_completed() && connected) {
            if (++waits > wait_bound)
                return CFGServerNotFound; // the session's time-out
            if (on_wait)
                on_wait();
            // This answers the oldest request, which need not be the one being waited for; the
            // loop goes on until this send's own callback is complete.
            answer_next();
        }
        return connected ? CFGNoError : CFGConnReadError;
    }
    CfgCallMode get_call_mode() override { return mode; }
    // Returns 1 when the dispatcher was added and -1 when it was already there, so one registered
    // twice still hears an event once. remove_dispatch uses the same two values.
    int add_dispatch(cfg_dispatch_interface& d) override {
        for (auto* x : dispatchers)
            if (x == &d)
                return -1;
        dispatchers.push_back(&d);
        return 1;
    }
    int remove_dispatch(cfg_dispatch_interface& d) override {
        for (auto it = dispatchers.begin(); it != dispatchers.end(); ++it)
            if (*it == &d) {
                dispatchers.erase(it);
                return 1;
            }
        return -1;
    }
    cfg_handle_t get_session_handle() override { return handle; }

    // Answers the oldest request: its objects and EndObjectList, or an Error
    // event when `error_answers` says so, or nothing when `silent`.
    bool answer_next() {
        if (pending.empty())
            return false;
        // Id, type and filter are copied out because the callbacks run by dispatch can erase this
        // entry; p must not be used after the first dispatch. The shared pointer keeps the filter
        // alive for the query.
        Pending& p = pending.front();
        CfgRequestID id = p.id;
        int query_type = p.type;
        std::shared_ptr<TKVList> filter = p.filter;
        // The request is dropped without a word to its callback, which stays incomplete. A
        // synchronous wait then runs on to its bound.
        if (silent) {
            pending.pop_front();
            return true;
        }
        if (error_answers > 0) {
            error_answers--;
            cfg_event e(CFGError, handle);
            e.event.cfgRequestID = id;
            e.event.cfgErrorCode = CFGObjectNotFound;
            dispatch(e.event);
            // With the request path on, dispatch has already removed the entry and this finds
            // nothing. With kDispatch alone it is what keeps the same request from being answered
            // again.
            pending.remove_if([id](const Pending& q) { return q.id == id; });
            return true;
        }
        for (const auto& [type, record] : server.query(query_type, filter.get())) {
            cfg_event e(CFGObjectInfo, handle);
            e.event.cfgRequestID = id;
            e.event.cfgObjectType = type;
            // Each event carries a copy, so what a receiver does with the object cannot touch the
            // record the server will free.
            e.event.cfgObject = ConfCopyObject(type, record, 0);
            dispatch(e.event);
        }
        // The end is sent even when no record matched, so a query without results still completes.
        cfg_event end(CFGEndObjectList, handle);
        end.event.cfgRequestID = id;
        end.event.cfgObjectType = query_type;
        dispatch(end.event);
        // Without the request path nothing ends the request: it is answered.
        pending.remove_if([id](const Pending& q) { return q.id == id; });
        return true;
    }
    // A completion may send the next request from inside answer_next, so the loop follows a chain
    // of requests to its end and not just those pending at the call.
    void answer_all() {
        while (answer_next()) {
        }
    }

    // One event to the request of its id, then to the dispatchers.
    void dispatch(CfgEvent& e) {
        if (route & kRequest) {
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (it->id != e.cfgRequestID)
                    continue;
                // Callback and id are copied before the call, since the callback may change
                // pending and with it the entry behind the iterator.
                cfg_request_callback* cb = it->callback;
                CfgRequestID id = it->id;
                int type = e.cfgEventType;
                // An error, the end of the list or a null callback finishes the request; an object
                // event leaves it pending for the events still to come.
                bool done = true;
                if (cb && (type == CFGError || type == CFGServerDisconnected)) {
                    cb->on_error(e);
                } else if (cb) {
                    // The end event passes through on_data as well, before the two completion
                    // calls.
                    cb->on_data(e);
                    if (type == CFGEndObjectList) {
                        cb->on_request_complete(e);
                        cb->on_complete(e);
                    } else {
                        done = false;
                    }
                }
                if (done)
                    pending.remove_if([id](const Pending& q) { return q.id == id; });
                // Ids are unique among requests, and the entry may be gone by now, so the iterator
                // must not be advanced.
                break;
            }
        }
        if (route & kDispatch) {
            // Handlers may register or leave while they run, so the loop walks a copy and checks
            // each entry against the live list. One that has left is skipped; one that has joined
            // hears the next event.
            std::vector<cfg_dispatch_interface*> now = dispatchers;
            for (auto* d : now) {
                bool still = false;
                for (auto* x : dispatchers)
                    still = still || x == d;
                // The type is read anew for each dispatcher, so a handler that sets it to
                // CFGUnknownEvent keeps the event from those after it.
                if (still && e.cfgEventType != CFGUnknownEvent)
                    d->on_event(&e);
            }
        }
    }
    // A notification (no request id), to the dispatchers.
    void notify(int event_type, int object_type, void* object) {
        cfg_event e(event_type, handle);
        e.event.cfgObjectType = object_type;
        e.event.cfgObject = object;
        dispatch(e.event);
    }
    void lose() {
        connected = false;
        pending.clear();
        notify(CFGServerDisconnected, 0, nullptr);
    }

    // A shared_ptr built from a null pointer with a deleter still calls that deleter, so the check
    // covers requests that had no filter.
    static void free_list(TKVList* l) {
        if (l)
            TKVListFree(l);
    }
    struct Pending {
        CfgRequestID id;
        cfg_request_callback* callback;
        std::unique_ptr<cfg_output_message> message;
        int type;
        std::shared_ptr<TKVList> filter;
    };

    cfg_handle_t handle;
    CfgCallMode mode;
    Server& server;
    Route route = kBoth;
    // Counts down: this many of the next sends fail with send_error, and later ones go through.
    // error_answers works the same way for answers.
    int fail_sends = 0;
    CfgErrorCode send_error = CFGConnWriteError;
    int error_answers = 0;
    bool silent = false;
    bool no_wait = false;          // a synchronous send that returns unanswered
    std::function<void()> on_wait; // runs in each synchronous wait before the answer
    bool connected = true;
    // Adds up over the session's whole life, not per send. With a bound of 50 the 51st wait gives
    // up, so a test with many synchronous waits sets it back to 0.
    int waits = 0;
    int wait_bound = 50;
    std::vector<Sent> sent;
    // A list, because erasing one entry leaves iterators and references to the others valid while
    // callbacks add and remove requests.
    std::list<Pending> pending;
    std::vector<cfg_dispatch_interface*> dispatchers;
};

// A callback that records what it hears and otherwise acts as the default.
class Recorder : public cfg_cache_callback {
public:
    void on_complete(cfg_cache&) override { log.push_back("complete"); }
    void on_error(cfg_cache& c, CfgEvent& e) override {
        log.push_back("error " + std::to_string(e.cfgErrorCode));
        if (clean_on_error)
            c.clean();
    }
    void on_add_object(cfg_cache& c, cfg_cache_folder_int& f, cfg_cache_object_int& o) override {
        log.push_back("add " + std::to_string(f.get_folder_id()) + ":" + std::to_string(o.get_object_dbid()));
        // The default puts the object into its folder, so on_add sees an object already in the
        // tree and can hang folders below it.
        cfg_cache_callback::on_add_object(c, f, o);
        if (on_add)
            on_add(c, f, o);
    }
    void on_change_object(cfg_cache&, cfg_cache_folder_int& f, cfg_cache_object_int& o, void*) override {
        log.push_back("change " + std::to_string(f.get_folder_id()) + ":" +
                      std::to_string(o.get_object_dbid()));
    }
    void on_delete_object(cfg_cache& c, cfg_cache_folder_int& f, cfg_cache_object_int& o) override {
        // Logged before the default handler runs, because that destroys the object and its DBID
        // could no longer be read.
        log.push_back("delete " + std::to_string(f.get_folder_id()) + ":" +
                      std::to_string(o.get_object_dbid()));
        cfg_cache_callback::on_delete_object(c, f, o);
    }
    void on_load_object(cfg_cache&, cfg_cache_folder_int& f, cfg_cache_object_int& o) override {
        log.push_back("loaded " + std::to_string(f.get_folder_id()) + ":" +
                      std::to_string(o.get_object_dbid()));
    }
    bool filter_event(CfgEvent& e) override { return only_type == 0 || e.cfgObjectType == only_type; }
    void init(cfg_cache&) override { log.push_back("init"); }

    std::vector<std::string> log;
    bool clean_on_error = false;
    int only_type = 0;
    std::function<void(cfg_cache&, cfg_cache_folder_int&, cfg_cache_object_int&)> on_add;
};

// The client's trace, piece by piece, while it lives.
class Trace {
public:
    // The captured pieces are static, so those of an earlier Trace are cleared first. Two live at
    // once would share them, and the first to go would switch off the capture for both.
    Trace() {
        lines().clear();
        cfg_lib_manager::instance()->set_verbose_mode(CVT_ALL);
        cfg_lib_manager::instance()->set_print_function(capture);
    }
    ~Trace() {
        cfg_lib_manager::instance()->set_print_function(nullptr);
        cfg_lib_manager::instance()->set_verbose_mode(CVT_NONE);
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines())
            out += l;
        return out;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }

private:
    static int capture(int, char* format, char* arguments) {
        // A piece longer than 511 characters is cut here, and a comparison with its full text
        // would fail.
        char line[512];
        va_list ap;
#if defined(__i386__)
        va_copy(ap, reinterpret_cast<va_list>(arguments));
#else
        va_copy(ap, *reinterpret_cast<va_list*>(arguments));
#endif
        vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        lines().push_back(line);
        return 0;
    }
};

} // namespace cachetest

#endif
