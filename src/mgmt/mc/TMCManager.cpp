// The process-wide message-server client and its connection-library events.
#include "mgmt/mc/TMCManager.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "conn/ConnectionPort.h"
#include "kestova/gformat.h"

namespace {

// Owns the table of message-server connections and routes connection-library events to the proxy
// that holds the descriptor. An open counts itself in m_iOpening, connects without the lock, then
// puts its proxy in the table. Events that arrive before that are noted and replayed by the same
// open: input first, then the connect, then the failure. Lookups take a counted Ref under m_Lock,
// and deliveries run after the lock is let go, so a consumer may call back into the manager. The
// mutex declared here is a separate one that guards only the making and restarting of the single
// instance.
constinit std::mutex instance_lock;
// Constant-initialized, so the queue is usable before any dynamic initializer has run, whatever
// the order of the translation units.
constinit conn_queue input_queue{};

// Handle 0 means "no connection": with descriptor 0 (or 1, 2) closed, the
// next socket would take it. A closed standard descriptor gets /dev/null.
void open_standard_descriptors() {
    // Goes upward because open() gives the lowest free descriptor: with 0 open and 1 closed, it
    // returns 1 itself and nothing more is needed.
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means that the descriptor is closed; after another error it is left as it is.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_RDWR);
        // A different number can come back if another thread filled the gap after the test; the
        // copy is then put on fd and the extra descriptor closed.
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

// At library load, and again whenever the manager starts afresh.
__attribute__((constructor)) void open_standard_descriptors_at_load() {
    open_standard_descriptors();
}

// The connection library takes plain function pointers without an object, so these three callbacks
// look the manager up at the time of the event.
void connlib_connect_callback(int fd) {
    TMCManager::instance()->handle_connlib_connect(fd);
}
void connlib_exception_callback(int fd) {
    TMCManager::instance()->handle_connlib_exception(fd);
}
void connlib_dispatch_callback(conn_queue* queue) {
    TMCManager::instance()->handle_connlib_dispatch(queue);
}

} // namespace

std::atomic<TMCManager*> TMCManager::singleton_instance_{nullptr};

conn_queue* mc_input_queue() {
    return &input_queue;
}

// Double-checked: the acquire loads let the usual call return without the lock, and the state is
// read again under it, so that two threads arriving together make or restart the manager once. A
// restart only clears the emptied flag, because close_all has already cleared the table. The
// result is null if the allocation fails.
TMCManager* TMCManager::instance() {
    TMCManager* m = singleton_instance_.load(std::memory_order_acquire);
    if (m && !m->m_bEmptied.load(std::memory_order_acquire))
        return m;
    std::lock_guard<std::mutex> g(instance_lock);
    m = singleton_instance_.load(std::memory_order_relaxed);
    if (!m) {
        // Must come before any socket is made, so that no connection gets descriptor 0, which
        // would read as "no connection".
        open_standard_descriptors();
        m = new (std::nothrow) TMCManager;
        singleton_instance_.store(m, std::memory_order_release);
    } else if (m->m_bEmptied.load(std::memory_order_relaxed)) {
        open_standard_descriptors();
        m->m_bEmptied.store(false, std::memory_order_release);
    }
    return m;
}

// The manager's memory stays: the connection library's thread may be
// delivering an event of a connection just closed, and finds an empty
// table then instead of a freed manager. Used again, it starts afresh.
void TMCManager::destroy_instance() {
    TMCManager* m = singleton_instance_.load(std::memory_order_acquire);
    if (!m)
        return;
    m->close_all();
    // Set only after close_all, so that instance() does not take the restart path while the
    // connections are still being closed.
    m->m_bEmptied.store(true, std::memory_order_release);
}

// Empties the table under the lock and does the rest without it, since disconnect calls the
// connection library and the consumer. The table's reference to each proxy passes to the local
// list and is given up by the release in the last loop. A proxy that a delivery still holds
// outlives this call and is deleted by that delivery's release.
void TMCManager::close_all() {
    std::vector<TMCServerProxy*> all;
    std::vector<request*> kept;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        for (auto* n = m_Servers.get_first_node(); n; n = m_Servers.get_next_node(n))
            all.push_back(n->Value);
        m_Servers.clear();
        // With true it takes even the input an open is giving now; that open then finds nothing
        // left and removes its own mark from m_EarlyGiving.
        drop_early_input(kept, true);
    }
    for (request* r : kept)
        conn_free_request(r);
    for (TMCServerProxy* p : all) {
        p->disconnect();
        release(p);
    }
}

conn_handler_proc TMCManager::get_connlib_connect_callback() {
    return connlib_connect_callback;
}
conn_handler_proc TMCManager::get_connlib_exception_callback() {
    return connlib_exception_callback;
}
conn_request_proc TMCManager::get_connlib_dispatch_callback() {
    return connlib_dispatch_callback;
}

int TMCManager::get_servers_count() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Servers.count();
}

// The count goes up under the same lock as the lookup, so the proxy cannot lose its last reference
// between being found and being held. An unknown handle gives an empty Ref, which callers must
// test.
TMCManager::Ref TMCManager::acquire(MC_HANDLE handle) {
    std::lock_guard<std::mutex> g(m_Lock);
    auto* n = m_Servers.find_node(handle);
    if (!n)
        return {};
    n->Value->m_iRefs++;
    return Ref(this, n->Value);
}

// Lookup and noting share one locked section. Were they separate, an open could put its proxy in
// the table in between and look for early events before this one was noted, and the event would be
// lost. With no open under way the descriptor belongs to nobody and the event is dropped.
TMCManager::Ref TMCManager::acquire_or_note(int fd, std::vector<int>& early) {
    std::lock_guard<std::mutex> g(m_Lock);
    if (auto* n = m_Servers.find_node((MC_HANDLE)fd)) {
        n->Value->m_iRefs++;
        return Ref(this, n->Value);
    }
    if (m_iOpening > 0)
        early.push_back(fd);
    return {};
}

// The count falls under the lock, but the delete runs outside it, because the proxy's destructor
// may destroy the consumer and close the socket.
void TMCManager::release(TMCServerProxy* p) {
    bool last;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        last = --p->m_iRefs == 0;
    }
    if (last)
        delete p;
}

int TMCManager::exist_server(MC_HANDLE handle) {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Servers.exist_node(handle);
}

TMCServerProxy* TMCManager::get_server(MC_HANDLE handle) {
    std::lock_guard<std::mutex> g(m_Lock);
    auto* n = m_Servers.find_node(handle);
    return n ? n->Value : nullptr;
}

MC_HANDLE TMCManager::open_message_server(const char* host, int port, TMCBaseConsumer* consumer,
                                          TMCOpenMode mode, XKVList* protocol) {
    // Refused before a proxy exists, so the consumer is untouched and stays with the caller.
    if (!consumer || !host || !*host || port <= 0)
        return 0;
    auto* p = new (std::nothrow) TMCServerProxy(this, consumer, protocol);
    if (!p)
        return 0;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // Raised before connect, since events can arrive on another thread as soon as the socket
        // exists, while the table does not know it yet.
        m_iOpening++;
    }
    int rc = p->connect(host, port, mode);
    MC_HANDLE h = p->get_handle();
    bool taken = false, duplicate = false, connected = false, failed = false;
    int failedErr = 0;
    std::vector<request*> stale;
    {
        // Entering the table, lowering the count and collecting the early events form one step: an
        // event either was noted before it and is found here, or comes after it and finds the
        // proxy in the table.
        std::lock_guard<std::mutex> g(m_Lock);
        m_iOpening--;
        if (rc == 0) {
            duplicate = m_Servers.exist_node(h);
            taken = !duplicate && m_Servers.push_back(h, p);
        }
        // Removes one note of this descriptor and tells whether there was one; notes for other
        // opens still under way stay.
        auto take = [&](std::vector<int>& early) {
            auto it = std::find(early.begin(), early.end(), (int)h);
            if (it == early.end())
                return false;
            early.erase(it);
            return true;
        };
        connected = take(m_EarlyConnect);
        failed = take(m_EarlyException);
        for (auto it = m_EarlyExceptionErrors.begin(); failed && it != m_EarlyExceptionErrors.end(); ++it)
            if (it->first == (int)h) {
                failedErr = it->second;
                m_EarlyExceptionErrors.erase(it);
                break;
            }
        // With two opens running, the first to finish lowers the count from 2 to 1 and must leave
        // the notes alone, because some may be the other's. Only the last one clears them.
        if (m_iOpening == 0) {
            // Every open has entered its proxy: what is left belongs to none.
            m_EarlyConnect.clear();
            m_EarlyException.clear();
            m_EarlyExceptionErrors.clear();
            // Input for this open's own descriptor survives the call, because its proxy is already
            // in the table; deliver_early_input gives it below.
            drop_early_input(stale, false);
        }
    }
    for (request* r : stale)
        conn_free_request(r);
    // Deleting the proxy also destroys a consumer of signature 1, so the caller must not use such
    // a consumer after a result of all ones.
    if (!taken) {
        if (duplicate)
            p->disconnect();
        delete p;
        return (MC_HANDLE)-1;
    }
    // Events that came before the proxy was in the table, in the order they
    // came: what the server sent precedes the failure that ended it.
    deliver_early_input(h);
    if (connected)
        handle_connlib_connect((int)h);
    // Passes false so that, if a consumer closed the connection during the replay above, the
    // failure is dropped instead of being noted for a later open that gets the same descriptor.
    if (failed)
        deliver_exception((int)h, failedErr, false);
    return h;
}

// Leaving the table comes first: later events no longer find the proxy, and a second close of the
// same handle, even from inside the consumer's disconnect message, finds nothing and returns 0.
int TMCManager::close_message_server(MC_HANDLE handle) {
    TMCServerProxy* p = nullptr;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        auto* n = m_Servers.find_node(handle);
        if (!n)
            return 0;
        p = n->Value;
        m_Servers.erase(n);
    }
    p->disconnect();
    release(p); // the table's reference: a delivery still running ends the proxy
    return 0;
}

void TMCManager::handle_connlib_connect(int fd) {
    // Set before set_connected sends the registration, so that the server's answer finds a
    // handler.
    conn_set_request_handler(fd, connlib_dispatch_callback);
    if (Ref p = acquire_or_note(fd, m_EarlyConnect))
        p->set_connected();
}

void TMCManager::handle_connlib_exception(int fd) {
    // Read on the thread that delivers the failure, while the connection
    // library's record of it is that of this failure: a refused connect
    // gives the system's error number of the refusal.
    deliver_exception(fd, ConnGetExceptionState().kind, true);
}

// Looks the proxy up and takes the reference under the lock, then calls it without the lock. If
// there is no proxy yet, the descriptor and its error number go into two lists that the open reads
// together.
void TMCManager::deliver_exception(int fd, int err, bool noteIfEarly) {
    auto take = [&]() -> Ref {
        std::lock_guard<std::mutex> g(m_Lock);
        if (auto* n = m_Servers.find_node((MC_HANDLE)fd)) {
            n->Value->m_iRefs++;
            return Ref(this, n->Value);
        }
        if (noteIfEarly && m_iOpening > 0) {
            m_EarlyException.push_back(fd);
            m_EarlyExceptionErrors.push_back({fd, err});
        }
        return {};
    };
    if (Ref p = take())
        p->handle_exception(err);
}

// Turns one packed request into a client message and hands it to the proxy, which takes it over.
// The caller keeps the request and its bytes, and its Ref keeps the proxy alive even if the
// consumer closes the connection here. Input that cannot be unpacked or converted is logged and
// dropped.
void TMCManager::deliver(const Ref& proxy, const unsigned char* data, int length, int fd) {
    message_t* m = msg_unpack(data, length);
    if (!m) {
        comlib_printf(0, "Error unpack\n");
        return;
    }
    TMCMessage* mc = mcAllocMessage();
    if (mc && msg2MCMessage(m, mc) == 0) {
        mc->hmcServer = (MC_HANDLE)fd;
        proxy->handle_input(mc);
    } else {
        comlib_printf(0, "Error convert message\n");
        mcFreeMessage(mc);
    }
    msg_delete(m);
}

// Drains the queue. Each request ends in one of two ways: it is kept in m_EarlyInput, which then
// owns it, or it is freed here, after delivery if a proxy was found.
void TMCManager::handle_connlib_dispatch(conn_queue* queue) {
    while (request* req = conn_get_request_from_queue(queue)) {
        int fd = conn_request_socket(req);
        bool kept = false;
        Ref p = [&]() -> Ref {
            std::lock_guard<std::mutex> g(m_Lock);
            auto* n = m_Servers.find_node((MC_HANDLE)fd);
            // Kept input counts even when the proxy is already in the table. If messages 1 and 2
            // are still waiting for their open when 3 arrives, 3 joins them; delivered directly,
            // it would overtake them.
            if (early_input_of(fd) || (!n && m_iOpening > 0)) {
                // Its open has not entered the proxy yet, or is still giving
                // what came before: it goes after that, from the open.
                m_EarlyInput.push_back(req);
                kept = true;
                return {};
            }
            if (!n)
                return {};
            n->Value->m_iRefs++;
            return Ref(this, n->Value);
        }();
        if (kept)
            continue;
        if (p)
            deliver(p, conn_request_data(req), conn_request_length(req), fd);
        conn_free_request(req);
    }
}

// Gives the kept input of one descriptor, one request per round, with the lock released during
// each delivery. The mark in m_EarlyGiving makes handle_connlib_dispatch go on appending new input
// here until the list runs dry.
void TMCManager::deliver_early_input(MC_HANDLE handle) {
    const int fd = (int)handle;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        if (std::none_of(m_EarlyInput.begin(), m_EarlyInput.end(),
                         [fd](const request* r) { return conn_request_socket(r) == fd; }))
            return;
        m_EarlyGiving.push_back(fd);
    }
    for (;;) {
        request* req = nullptr;
        Ref p = [&]() -> Ref {
            std::lock_guard<std::mutex> g(m_Lock);
            auto it = std::find_if(m_EarlyInput.begin(), m_EarlyInput.end(),
                                   [fd](const request* r) { return conn_request_socket(r) == fd; });
            // The test for "none left" and the removal of the mark share one locked section, so no
            // request can be appended between them and stay behind.
            if (it == m_EarlyInput.end()) {
                // Given all: what comes from now on goes the usual way.
                m_EarlyGiving.erase(std::find(m_EarlyGiving.begin(), m_EarlyGiving.end(), fd));
                return {};
            }
            req = *it;
            m_EarlyInput.erase(it);
            // Closed meanwhile (a consumer may close inside a delivery): what
            // is left of it goes unread.
            auto* n = m_Servers.find_node(handle);
            if (!n)
                return {};
            n->Value->m_iRefs++;
            return Ref(this, n->Value);
        }();
        // A null request means the list is empty. A request without a proxy means the connection
        // has left the table; it is freed below and the loop goes on to the next.
        if (!req)
            return;
        if (p)
            deliver(p, conn_request_data(req), conn_request_length(req), fd);
        conn_free_request(req);
    }
}

bool TMCManager::early_input_of(int fd) const {
    return std::find(m_EarlyGiving.begin(), m_EarlyGiving.end(), fd) != m_EarlyGiving.end() ||
           std::any_of(m_EarlyInput.begin(), m_EarlyInput.end(),
                       [fd](const request* r) { return conn_request_socket(r) == fd; });
}

void TMCManager::drop_early_input(std::vector<request*>& out, bool all) {
    // Moves what stays to the front and the rest behind it, both in order of arrival. For example,
    // with input of descriptors 7, 9, 7 and only 7 in the table, both of 7 stay and that of 9 is
    // handed out.
    auto gone = std::stable_partition(m_EarlyInput.begin(), m_EarlyInput.end(), [&](const request* r) {
        const int fd = conn_request_socket(r);
        return !all && (m_Servers.exist_node((MC_HANDLE)fd) ||
                        std::find(m_EarlyGiving.begin(), m_EarlyGiving.end(), fd) != m_EarlyGiving.end());
    });
    out.insert(out.end(), gone, m_EarlyInput.end());
    m_EarlyInput.erase(gone, m_EarlyInput.end());
}

// A copy taken under the lock, so the callers can walk it without the lock while consumers open or
// close connections. A handle in it may be gone by the time it is used.
std::vector<MC_HANDLE> TMCManager::handles() {
    std::vector<MC_HANDLE> out;
    std::lock_guard<std::mutex> g(m_Lock);
    for (auto* n = m_Servers.get_first_node(); n; n = m_Servers.get_next_node(n))
        out.push_back(n->Key);
    return out;
}

int TMCManager::dispatch() {
    for (MC_HANDLE h : handles())
        mcDispatch(h);
    return 0;
}

int TMCManager::process_input() {
    // A connection closed since the handles were copied gives an empty Ref and is skipped; the
    // result is 0 whatever the proxies report.
    for (MC_HANDLE h : handles())
        if (Ref p = acquire(h))
            p->process_input();
    return 0;
}
