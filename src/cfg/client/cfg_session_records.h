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
    ~cfg_client_request();
    cfg_client_request(const cfg_client_request&) = delete;
    cfg_client_request& operator=(const cfg_client_request&) = delete;

    // Takes the atom under its message's request id; false (nothing taken)
    // when that id is held already.
    bool add_atom(cfg_request_atom* atom);
    cfg_request_atom* get_atom(CfgRequestID id) const;
    cfg_request_callback* get_callback() const { return callback_interface; }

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

// The state of a session's connection (its reading and writing: the session).
class cfg_connection {
public:
    cfg_handle_t get_handle() const { return handle; }
    cfg_connection_status_t get_status() const { return status; }
    cfg_connection_prot_t get_protocol() const { return protocol; }
    int get_flag(uint32_t mask) const { return (flag & mask) ? 1 : 0; }
    uint32_t set_flag(uint32_t mask) { return flag |= mask; }
    uint32_t reset_flag(uint32_t mask) { return flag &= ~mask; }

protected:
    cfg_handle_t handle = -1;
    cfg_connection_status_t status = CNS_UNKNOWN;
    cfg_connection_prot_t protocol = CNP_UNKNOWN;
    uint32_t flag = 0;
};

// A server's version text and its numbers.
class cfg_product_version {
public:
    cfg_product_version() = default;
    explicit cfg_product_version(const char* text) : str_version(text) { parse(); }

    // The dot-separated numbers of the text (at most 64 characters; a longer
    // text leaves every number 0).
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
