// The process-wide message-server client: the connections by handle and
// the connection library's three events, routed to their proxies.
//
// Locking: one mutex guards the table, the proxies' reference counts and the
// events that come before their open has finished; it is never held while
// the connection library or a consumer is called. A proxy lives until it has
// left the table and the last call that holds it (a delivery, a send) has
// returned, so a consumer may close its connection inside a delivery.
#ifndef KESTOVA_MGMT_MC_TMCMANAGER_H
#define KESTOVA_MGMT_MC_TMCMANAGER_H

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "kestova/conn_api.h"
#include "mgmt/mc/TMCServerProxy.h"
#include "service/base/GHashT.h"

class TMCManager {
public:
    // Made once, on first use, by whichever thread comes first.
    static TMCManager* instance();
    // Closes every connection; the next instance() starts afresh.
    static void destroy_instance();

    TMCManager(const TMCManager&) = delete;
    TMCManager& operator=(const TMCManager&) = delete;

    int get_servers_count();
    // 0 for bad arguments (the consumer stays the caller's); all ones when
    // the connect fails (a consumer of signature 1 is gone then).
    MC_HANDLE open_message_server(const char* host, int port, TMCBaseConsumer* consumer, TMCOpenMode mode,
                                  XKVList* protocol);
    int close_message_server(MC_HANDLE handle);
    int exist_server(MC_HANDLE handle);
    // Without a reference: only for a caller that knows the connection stays.
    TMCServerProxy* get_server(MC_HANDLE handle);

    void handle_connlib_connect(int fd);
    void handle_connlib_exception(int fd);
    void handle_connlib_dispatch(conn_queue* queue);
    static conn_handler_proc get_connlib_connect_callback();
    static conn_handler_proc get_connlib_exception_callback();
    static conn_request_proc get_connlib_dispatch_callback();

    int dispatch();
    int process_input();
    int svc() { return 0; }

    // A counted reference to a proxy of the table.
    class Ref {
    public:
        Ref() = default;
        Ref(TMCManager* m, TMCServerProxy* p) : m_(m), p_(p) {}
        Ref(Ref&& o) noexcept : m_(o.m_), p_(o.p_) { o.p_ = nullptr; }
        Ref& operator=(Ref&&) = delete;
        ~Ref() {
            if (p_)
                m_->release(p_);
        }
        explicit operator bool() const { return p_ != nullptr; }
        TMCServerProxy* operator->() const { return p_; }
        TMCServerProxy* get() const { return p_; }

    private:
        TMCManager* m_ = nullptr;
        TMCServerProxy* p_ = nullptr;
    };
    Ref acquire(MC_HANDLE handle);

private:
    TMCManager() = default;
    ~TMCManager() = default;
    void close_all();
    void release(TMCServerProxy* p);
    // The proxy of the descriptor; an event that comes while an open is
    // still entering its proxy is noted and replayed by that open.
    Ref acquire_or_note(int fd, std::vector<int>& early);
    // The failure of a connection, with the connection library's error
    // number of it, to its proxy (or noted, as above, with the number).
    void deliver_exception(int fd, int err, bool noteIfEarly);
    void deliver(const Ref& proxy, const unsigned char* data, int length, int fd);
    // What the server sent a connection whose open is still entering its
    // proxy (a synchronous open's registration is answered at once): kept,
    // in order, and given by that open once its proxy is in the table. While
    // any of a descriptor's input is kept or being given, later input of it
    // is kept too, so that it arrives in order and never in two threads at
    // once.
    void deliver_early_input(MC_HANDLE handle);
    // Under m_Lock: whether the descriptor has input kept or being given.
    bool early_input_of(int fd) const;
    // Under m_Lock: hands out, to be freed without the lock, what was kept
    // for descriptors that have no proxy and are not being given (all of it
    // when `all`).
    void drop_early_input(std::vector<request*>& out, bool all);
    std::vector<MC_HANDLE> handles();

    std::mutex m_Lock;
    CGHash<unsigned int, TMCServerProxy*, 5, 5> m_Servers;
    int m_iOpening = 0;
    std::vector<int> m_EarlyConnect;
    std::vector<int> m_EarlyException;
    std::vector<std::pair<int, int>> m_EarlyExceptionErrors; // descriptor, error number
    std::vector<request*> m_EarlyInput;                      // in order of arrival
    std::vector<int> m_EarlyGiving;                          // descriptors whose kept input an open gives now
    std::atomic<bool> m_bEmptied{false};

    static std::atomic<TMCManager*> singleton_instance_;
};

// The one queue the connection library puts the client's received messages in.
conn_queue* mc_input_queue();

#endif
