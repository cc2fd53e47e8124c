// A small library instance for the engine tests: one event queue of a chosen
// provider, a connection table, one-shot timers, and a main-loop pass.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conn/ConnLibBase.h"
#include "conn/ConnProtocol.h"
#include "conn/ConnectionPort.h"
#include "conn/FDQueue.h"
#include "conn/PortStack.h"
#include "conn/Provider.h"

namespace engine_testing {

// The steady clock does not follow wall-clock changes, so a deadline computed from it holds. Its
// values mean something only when compared with other NowMs values, never as a date.
inline clock64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Nothing runs in the background: timers are checked in FireTimers and the queue is polled in
// Pass, both on the thread that calls them. A test that stops making passes sees no timer fire.
class TestLib : public ConnLibBase {
public:
    TestLib(int providerId, ConnThreadModel& tm = ConnSingleThreadModelInstance()) : ConnLibBase(tm) {
        // The static initializer runs once per process, so the providers are registered a single
        // time however many instances the tests create. The comma expression is there to give the
        // call a value.
        static bool registered = (RegisterBuiltinProviders(), true);
        (void)registered;
        AddRef("test");
        // A constructor cannot return a code, so the result is kept in rc for the test to look at.
        rc = CreateQueue(nullptr, this, tm, queue, providerId);
        SetThreadInstance(this);
    }
    // Connections are closed before the queue is released. The loop takes begin() afresh each
    // round because the entry goes away during the round, through RemoveConnection or through the
    // erase below.
    ~TestLib() override {
        while (!table.empty()) {
            ConnectionPort* c = table.begin()->second;
            // This extra reference keeps c alive if the table's reference is dropped during Close.
            // The inner block ends the lock before the final Release, so the lock never outlives
            // the connection.
            c->AddRef("test");
            {
                PortLock lock(c);
                c->Close(0, 0);
            }
            // Close may already have removed the entry. count comes first because operator[] would
            // insert a null entry for a missing handle, and the pointer comparison spares another
            // connection stored under the same number.
            if (table.count(c->conn_handle) && table[c->conn_handle] == c) {
                table.erase(c->conn_handle);
                c->Release("table");
            }
            c->Release("test");
        }
        if (queue) {
            Bind(nullptr);
            queue->Release("queue");
        }
        SetThreadInstance(nullptr);
    }

    int Init(const CONN_CREATE*) override { return 0; }

    // The handle given back is the timer's id cast to a pointer, not an address, so it must never
    // be dereferenced. Ids start at 1, which keeps the first handles distinct from null. A null
    // info leaves cookie, arg and name empty.
    int CreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout,
                    CONN_HTIMER** result) override {
        Timer t;
        t.due = NowMs() + timeout;
        t.proc = proc;
        if (info) {
            t.ev.cookie = info->cookie;
            t.ev.arg = info->arg & 0xffffffffu;
            // Building a std::string from a null pointer is undefined, so a missing name becomes
            // an empty one.
            t.name = info->name ? info->name : "";
        }
        t.id = ++lastTimer;
        t.ev.id = static_cast<int>(t.id);
        timers.push_back(t);
        *result = reinterpret_cast<CONN_HTIMER*>(static_cast<uintptr_t>(t.id));
        return 0;
    }
    // The caller's handle is cleared before the search, so it is null even when 1019 comes back.
    // That code is also the answer for a timer that has fired, since FireTimers erases it before
    // calling its procedure.
    int DeleteTimer(CONN_HTIMER** handle) override {
        uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*handle));
        *handle = nullptr;
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->id == id) {
                timers.erase(it);
                return 0;
            }
        return 1019;
    }
    // The lock is held for the whole Control call. A handle that is not in the table gives 1024.
    int IoCtl(int handle, int cmd, void* arg, int size) override {
        auto it = table.find(handle);
        if (it == table.end())
            return 1024;
        ConnectionPort* c = it->second;
        PortLock lock(c);
        return c->Control(cmd, arg, size);
    }
    // The table takes its own reference. conn_handle must be set before this call and stay
    // unchanged while the entry exists, because removal looks the entry up by that number.
    int AddConnection(ConnectionPort* c) override {
        c->AddRef("table");
        table[c->conn_handle] = c;
        return 0;
    }
    // The pointer must match as well as the handle; on 1012 the reference count is left alone. The
    // Release may be the last one, so a caller that goes on using c needs its own reference.
    int RemoveConnection(ConnectionPort* c) override {
        auto it = table.find(c->conn_handle);
        if (it == table.end() || it->second != c)
            return 1012;
        table.erase(it);
        c->Release("table");
        return 0;
    }
    // This does not erase the table entry itself; that is left to RemoveConnection or to the
    // destructor.
    int CloseConnection(int handle) override {
        auto it = table.find(handle);
        if (it == table.end())
            return 1024;
        PortLock lock(it->second);
        return it->second->Close(0, 0);
    }

    // One pass: due timers, then one scan of the queue.
    int Pass(int timeoutMs) {
        // A timer that falls due while Poll is running waits for the next pass.
        FireTimers();
        PORT_SCAN_ARGS args{};
        args.timeout = timeoutMs;
        return queue->Poll(args);
    }
    // now is read once per call. With now at 1000, a timer created by a callback with a timeout of
    // 10 is due at 1010 or later and is left for a later call.
    void FireTimers() {
        clock64_t now = NowMs();
        for (size_t i = 0; i < timers.size();) {
            if (timers[i].due <= now) {
                // The timer is copied and erased before its procedure runs, which makes it
                // one-shot and lets the procedure create or delete timers. The scan restarts at 0
                // afterwards because the vector may have changed by then.
                Timer t = timers[i];
                timers.erase(timers.begin() + static_cast<long>(i));
                t.ev.event = CONN_EVENT_TIMER;
                firedTimers.push_back(t.name);
                t.proc(&t.ev);
                i = 0;
            } else {
                ++i;
            }
        }
    }
    // Runs passes until done() holds or boundMs passed; true when it held.
    bool RunUntil(const std::function<bool()>& done, int boundMs = 5000) {
        // done() is tested before the clock, so a condition that already holds returns true
        // without a pass. A slow pass can overrun the bound, which is checked between passes.
        clock64_t end = NowMs() + boundMs;
        while (!done()) {
            if (NowMs() > end)
                return false;
            Pass(10);
        }
        return true;
    }

    // Valid only for a provider whose queue derives from FDQueue.
    FDQueue& Queue() { return *dynamic_cast<FDQueue*>(queue); }

    struct Timer {
        uint32_t id = 0;
        // Absolute time on the NowMs clock, not the timeout that was asked for.
        clock64_t due = 0;
        CONN_EVENT_PROC proc = nullptr;
        CONN_EVENT ev{};
        std::string name;
    };
    int rc = 0;
    IOQueue* queue = nullptr;
    std::map<int, ConnectionPort*> table;
    std::vector<Timer> timers;
    // Names in firing order; a timer without a name adds an empty string.
    std::vector<std::string> firedTimers;
    // Deleting a timer does not give its id back, so a stale handle does not match a newer timer.
    uint32_t lastTimer = 0;
};

// One delivered event with a copy of its bytes.
struct Ev {
    int event;
    int handle;
    int size;
    std::string data;
    int perr = 0, err = 0;
    bool hasAddr = false;
    // The pointer as delivered, for comparing addresses; the bytes behind it may be gone after the
    // callback, so read data instead.
    void* rawData = nullptr;
};

struct Recorder {
    std::vector<Ev> events;
    std::function<void(CONN_EVENT*)> onEvent;

    // The cookie must be a Recorder that outlives event delivery. Each event is stored before
    // onEvent runs, so the callback already finds it in events.
    static int Proc(CONN_EVENT* e) {
        auto* r = static_cast<Recorder*>(e->cookie);
        Ev ev{e->event,
              static_cast<int>(reinterpret_cast<intptr_t>(e->handle)),
              e->size,
              {},
              0,
              0,
              e->address != nullptr,
              const_cast<void*>(e->data)};
        if (e->event == CONN_EVENT_DATA && e->data)
            ev.data.assign(static_cast<const char*>(e->data), static_cast<size_t>(e->size));
        // Each request in the queue becomes its own Ev, but onEvent runs once, after the queue has
        // been drained. Requests "ab" and "c" give two records of sizes 2 and 1 and one callback;
        // an empty queue gives no record and still one callback.
        if (e->event == CONN_EVENT_QUEUED && e->data) {
            auto* q = static_cast<conn_queue*>(const_cast<void*>(e->data));
            while (request* rq = conn_queue_take(q)) {
                ev.data.append(reinterpret_cast<char*>(rq->req_data), static_cast<size_t>(rq->req_length));
                ev.size = rq->req_length;
                conn_request_free(rq);
                r->events.push_back(ev);
                ev.data.clear();
            }
            if (r->onEvent)
                r->onEvent(e);
            return 0;
        }
        if (e->event == CONN_EVENT_EXCEPTION && e->data) {
            auto* info = static_cast<const PORT_ERROR_INFO*>(e->data);
            ev.perr = info->perr;
            ev.err = info->err;
        }
        r->events.push_back(ev);
        if (r->onEvent)
            r->onEvent(e);
        return 0;
    }
    int Count(int code) const {
        int n = 0;
        for (const Ev& e : events)
            n += e.event == code;
        return n;
    }
    // The pointer leads into events and may dangle once another event is recorded. Null means the
    // code was not seen.
    const Ev* Find(int code) const {
        for (const Ev& e : events)
            if (e.event == code)
                return &e;
        return nullptr;
    }
    std::string Data() const {
        std::string s;
        for (const Ev& e : events)
            if (e.event == CONN_EVENT_DATA || e.event == CONN_EVENT_QUEUED)
                s += e.data;
        return s;
    }
    std::vector<int> Codes() const {
        std::vector<int> v;
        for (const Ev& e : events)
            v.push_back(e.event);
        return v;
    }
};

inline CONN_ADDRESS Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CONN_ADDRESS a{};
    ConnInitSocketAddress(&a, &sa, sizeof sa);
    return a;
}

// A connection with an event procedure, over the transport, framed when asked.
inline ConnectionPort* NewConnection(TestLib& lib, Recorder* rec, const char* transport = "tcp",
                                     int protoid = -1) {
    auto* c = new ConnectionPort(lib);
    // The caller owns this reference and has to release it.
    c->AddRef("test");
    CONN_CREATE info{};
    info.cookie = rec;
    c->Init(&info, rec ? Recorder::Proc : nullptr);
    if (protoid >= 0) {
        EXPECT_EQ(0, AttachProtocol(c, protoid, nullptr, nullptr));
    }
    // The transport goes beneath the framing layer when there is one, otherwise directly beneath
    // the connection. This is why the protocol is attached first.
    ConnPort* top = c->m_protocol ? static_cast<ConnPort*>(c->m_protocol) : c;
    EXPECT_EQ(0, AttachTransport(top, transport, *lib.queue, nullptr));
    return c;
}

// Listens on a kernel-chosen loopback port; returns the port number.
inline int ListenLoopback(ConnectionPort* c) {
    // Port 0 lets the kernel choose, which keeps tests from colliding on a fixed number; the real
    // port can be read only after Listen.
    CONN_ADDRESS a = Loopback(0);
    {
        PortLock lock(c);
        EXPECT_EQ(0, c->Listen(a, 5, 0));
    }
    int port = 0;
    EXPECT_EQ(0, c->Control(PORT_GET_SOCKPORT, &port, sizeof port));
    return port;
}

// A raw blocking client socket connected to the loopback port.
inline int RawConnect(int port) {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes a loopback connect from the listen backlog, before anyone calls accept,
    // so a single-threaded test can connect between passes.
    if (connect(sd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(sd);
        return -1;
    }
    return sd;
}

// A raw listening socket on a kernel-chosen loopback port.
inline int RawListen(int& port, int backlog = 5) {
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(sd, backlog);
    socklen_t len = sizeof sa;
    getsockname(sd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return sd;
}

// Returns fewer than n bytes on timeout, end of stream or error, so callers check the size. The
// read is capped at what is still missing: with 30000 of 40000 bytes in hand it asks for at most
// 10000, and later bytes stay in the socket.
inline std::string ReadExactly(int sd, size_t n, int boundMs = 5000) {
    std::string s;
    clock64_t end = NowMs() + boundMs;
    char buf[65536];
    while (s.size() < n && NowMs() < end) {
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t r = read(sd, buf, std::min(sizeof buf, n - s.size()));
        if (r <= 0)
            break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

// The length is big-endian and leaves out the header itself: "abc" becomes 00 00 00 03 followed by
// the three letters.
inline std::string Frame(const std::string& body) {
    std::string s(4, '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    s[0] = static_cast<char>(n >> 24);
    s[1] = static_cast<char>(n >> 16);
    s[2] = static_cast<char>(n >> 8);
    s[3] = static_cast<char>(n);
    return s + body;
}

} // namespace engine_testing
