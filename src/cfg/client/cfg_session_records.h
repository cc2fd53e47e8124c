// The small records of the session layer: request atoms and client requests,
// subscriptions, the connection's state, product versions, reconnect
// strategies, value holders and the synchronous request collector, with the
// two interfaces through which events leave a session.
#ifndef KESTOVA_CFG_CLIENT_CFG_SESSION_RECORDS_H
#define KESTOVA_CFG_CLIENT_CFG_SESSION_RECORDS_H

#include <atomic>
#include <stdint.h>
#include <time.h>

#include "cfg/client/cfg_message.h"
#include "cfg/schema/cfglib_schema.h"
#include "kestova/conn_api.h"
#include "service/base/GHashT.h"
#include "service/text/GSString.h"

// What a request learns of its answer. Slots in this order.
class cfg_request_callback {
public:
    virtual ~cfg_request_callback() = default;
    virtual void on_data(CfgEvent& event) = 0;
    virtual void on_error(CfgEvent& event) = 0;
    virtual void on_request_complete(CfgEvent& event) = 0;
    virtual void on_complete(CfgEvent& event) = 0;
    virtual bool is_completed() = 0;
};

// A sink of a session's events, in the order of registration.
class cfg_dispatch_interface {
public:
    virtual ~cfg_dispatch_interface() = default;
    virtual void on_event(CfgEvent* event) = 0;
    virtual int get_dispatch_id() = 0;
};

enum cfg_request_state_t : int32_t { CRS_PREPARED = 0, CRS_SENT = 1, CRS_ERROR = 2, CRS_COMPLETED = 3 };

// One request message inside a client request; owns the message.
struct cfg_request_atom {
    explicit cfg_request_atom(cfg_output_message* message) : output_message(message) {}
    ~cfg_request_atom() { delete output_message; }
    cfg_request_atom(const cfg_request_atom&) = delete;
    cfg_request_atom& operator=(const cfg_request_atom&) = delete;

    cfg_output_message* output_message;
    cfg_request_state_t state = CRS_PREPARED;
};

// The atoms of one request by request id (owned), and its callback (not).
class cfg_client_request {
public:
    explicit cfg_client_request(cfg_request_callback* callback = nullptr) : callback_interface(callback) {}
    // Takes the message (when not NULL) as by add_message.
    cfg_client_request(cfg_output_message* message, cfg_request_callback* callback);
    ~cfg_client_request();
    cfg_client_request(const cfg_client_request&) = delete;
    cfg_client_request& operator=(const cfg_client_request&) = delete;

    // Takes the atom under its message's request id; false (nothing taken)
    // when that id is held already.
    bool add_atom(cfg_request_atom* atom);
    cfg_request_atom* get_atom(CfgRequestID id) const;
    cfg_request_callback* get_callback() const { return callback_interface; }
    // The callback is told nothing more (its owner is going away).
    void detach_callback() { callback_interface = nullptr; }

    // Gives the message a new request id and takes it: 0, or
    // CFGWrongAPIParameters for NULL.
    CfgErrorCode add_message(cfg_output_message* message);
    // Writes every atom not yet written: 0, CFGObjectPackingError or the
    // connection's write error.
    CfgErrorCode send(class cfg_connection& connection);
    // An error anywhere wins, then completion, then sent.
    cfg_request_state_t get_state() const;
    // Matches the event to an atom by request id and tells the callback; 0.
    int process_response(CfgEvent& event);

    CGHash<int32_t, cfg_request_atom*, 10, 10> request_atoms;

private:
    cfg_request_callback* callback_interface;
};

// A change subscription: object type and tenant. The key is the pair itself
// (type in the upper half), so no two subscriptions share one.
struct cfg_subscription_item {
    cfg_subscription_item() = default;
    cfg_subscription_item(int32_t type, uint32_t tenant) : object_type(type), tenant_dbid(tenant) {}
    uint64_t get_key() const { return (uint64_t)(uint32_t)object_type << 32 | tenant_dbid; }

    int32_t object_type = 0;
    uint32_t tenant_dbid = 0;
};

class cfg_subscription_list {
public:
    // 1 when the list changed; 0 when present already (add) or absent (remove).
    int add_subscription(int32_t type, uint32_t tenant);
    int remove_subscription(int32_t type, uint32_t tenant);
    bool is_present(int32_t type, uint32_t tenant) const;
    typedef CGHash<uint64_t, cfg_subscription_item, 10, 10>::TNode* iterator;
    // In insertion order; NULL at the end.
    cfg_subscription_item* begin_subscription(iterator& it);
    cfg_subscription_item* next_subscription(iterator& it);
    int32_t count() const { return subscriptions.count(); }

    CGHash<uint64_t, cfg_subscription_item, 10, 10> subscriptions;
};

typedef int32_t cfg_handle_t;
enum cfg_connection_status_t : int32_t {
    CNS_UNKNOWN = 0,
    CNS_BEINGCONNECTED = 1,
    CNS_CONNECTED = 2,
    CNS_TERMINATED = 3,
    CNS_DISCONNECTED = 4,
};
enum cfg_connection_prot_t : int32_t { CNP_UNKNOWN = 0, CNP_DEFAULT = 1, CNP_KPL = 2, CNP_ADDP = 3 };
enum __cfg_conn_flag_t : uint32_t { CCF_UPGRADESEC = 1 };

class cfg_cluster_atom;
class cfg_connection_cluster;

// A session's connection to one server: connect, read in bursts, write
// (starting TLS when asked), scan, and its state.
class cfg_connection {
public:
    cfg_connection() = default;
    ~cfg_connection() { disconnect(); }
    cfg_connection(const cfg_connection&) = delete;
    cfg_connection& operator=(const cfg_connection&) = delete;

    // 0, or CFGServerNotFound when the library refuses.
    int connect(cfg_cluster_atom& atom, CfgCallMode mode);
    int disconnect();
    // One received message (owned by the caller) or NULL when nothing
    // waits; 0 or CFGConnReadError. A burst starts with `more` false and
    // does at most one library read.
    int read(GCIXMessage*& message, bool& more);
    // 0, or CFGConnWriteError (an empty message, a failed write, a TLS
    // start that failed: nothing then goes out in the clear).
    int write(GCMessage& message);
    // One scan of this connection: the library's result.
    int scan(int timeout_s);

    cfg_handle_t get_handle() const { return handle; }
    cfg_connection_status_t get_status() const { return status; }
    cfg_connection_prot_t get_protocol() const { return protocol; }
    void set_status(cfg_connection_status_t s);
    void set_protocol(cfg_connection_prot_t p);
    int get_flag(uint32_t mask) const { return (flag & mask) ? 1 : 0; }
    uint32_t set_flag(uint32_t mask) { return flag |= mask; }
    uint32_t reset_flag(uint32_t mask) { return flag &= ~mask; }
    // The endpoints whose current one a TLS start names.
    void set_cluster(cfg_connection_cluster* c) { cluster = c; }

protected:
    cfg_handle_t handle = -1;
    cfg_connection_status_t status = CNS_DISCONNECTED;
    cfg_connection_prot_t protocol = CNP_UNKNOWN;
    uint32_t flag = 0;
    conn_queue queue{};
    cfg_connection_cluster* cluster = nullptr;
};

// A server's version text and its numbers.
class cfg_product_version {
public:
    cfg_product_version() = default;
    explicit cfg_product_version(const char* text) : str_version(text) { parse(); }

    // The dot-separated numbers of the text, as many as it has (a text of
    // more than 64 characters, and missing pieces, leave numbers unchanged).
    void parse();
    // Negative, 0 or positive as this version is older, equal or newer.
    int compare(const cfg_product_version& other) const;

    int32_t get_major_version() const { return major_version; }
    int32_t get_minor_version() const { return minor_version; }
    int32_t get_build_version() const { return build_version; }
    int32_t get_build_index() const { return build_index; }

    CGSString str_version;
    int32_t major_version = 0;
    int32_t minor_version = 0;
    int32_t build_version = 0;
    int32_t build_index = 0;
};

struct cfg_reconnect_strategy {
    constexpr cfg_reconnect_strategy(uint32_t attempts, time_t timeout)
        : reconnect_attempts(attempts), reconnect_timeout(timeout) {}
    uint32_t reconnect_attempts;
    time_t reconnect_timeout; // seconds
};
// Every new server cluster starts with it.
inline constexpr cfg_reconnect_strategy cfg_default_reconnect_strategy{1, 10};

// A value read and written from any thread.
template <class T> class cfg_sync_data {
public:
    explicit cfg_sync_data(T initial) : data(initial) {}
    T get_data() const { return data.load(std::memory_order_relaxed); }
    void set_data(T value) { data.store(value, std::memory_order_relaxed); }
    // Replaces the value by f(value) as one step; returns the new value.
    template <class F> T update(F f) {
        T v = data.load(std::memory_order_relaxed);
        T n;
        do
            n = f(v);
        while (!data.compare_exchange_weak(v, n, std::memory_order_relaxed));
        return n;
    }

protected:
    std::atomic<T> data;
};

// The application's event function as a dispatcher.
class cfg_simple_dispatch : public cfg_dispatch_interface {
public:
    typedef void (*dispatch_function_t)(CfgEvent*);
    cfg_simple_dispatch(dispatch_function_t f, int id) : func(f), dispatch_id(id) {}
    void set_dispatch(dispatch_function_t f) { func = f; }
    void on_event(CfgEvent* event) override {
        if (func)
            func(event);
    }
    int get_dispatch_id() override { return dispatch_id; }

private:
    dispatch_function_t func;
    int dispatch_id;
};

// Collects the events of a synchronous request (moved, so the session's
// release leaves them alone); an error or disconnection completes it.
class cfg_sync_callback : public cfg_request_callback {
public:
    ~cfg_sync_callback() override;
    void on_data(CfgEvent& event) override;
    void on_error(CfgEvent& event) override;
    void on_request_complete(CfgEvent&) override {}
    void on_complete(CfgEvent&) override { flag_completed = true; }
    bool is_completed() override { return flag_completed; }

    _CGCfgList<CfgEvent*, 100, 100> events;
    CfgErrorCode error_code = 0;
    bool flag_completed = false;
};

#endif
