// The bridge to the asynchronous resolver.
#include "conn/ConnResolverBridge.h"

#include "conn/ConnAddress.h"
#include "conn/ConnLib.h"
#include "conn/ConnResolve.h"
#include "conn/ConnSettings.h"
#include "conn/ConnTimerQueue.h"
#include "conn/PortTypes.h"
#include "conn/dns/DnsBridge.h"
#include "conn/dns/DnsPump.h"
#include "conn/dns/gdns_data.h"
#include "kestova/conn_api.h"
#include "kestova/gdns.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

namespace {
constinit std::atomic<const ConnAsyncResolver*> resolver{nullptr};
} // namespace

using kestova::dns::DnsQueryContext;

void ConnSetAsyncResolver(const ConnAsyncResolver* r) {
    resolver.store(r);
}
const ConnAsyncResolver* ConnGetAsyncResolver() {
    return resolver.load();
}

// The resolver hands a host entry for name and address look-ups and the first
// record of its dual-stack list (rd_aaaa) for dual-stack ones; the resolver's
// own converter reads both.
void conn_gdns_query_handler_2(int, void* user_data, int status, void* cache_data, time_t) {
    auto* ctx = static_cast<DnsQueryContext*>(user_data);
    CONN_ADDRINFO_EX ex{};
    if (!kestova::dns::gdns_bridge_answer(ctx, status, cache_data, ex))
        return;
    // A connection closed meanwhile is not found: the answer is dropped.
    ConnIoCtl(ctx->handle, 3020, &ex, static_cast<int>(sizeof ex));
    delete ctx;
}

int ConnLib::InitDNS() {
    const ConnAsyncResolver* r = resolver.load();
    if (gdns >= 0)
        return 0;
    if (!r || !r->open_2)
        return 1000;
    gdns = r->open_2(conn_gdns_query_handler_2, 0);
    return gdns < 0 ? 1000 : 0;
}

// Runs on the instance's own thread (its clean-up): the client this
// instance opened is closed and the state it made goes; the resolver states
// of other instances (the main loop's, seen from a helper thread's instance)
// are not this one's to touch.
void ConnLib::CloseDNS() {
    const ConnAsyncResolver* r = resolver.load();
    if (gdns >= 0 && r && r->close)
        r->close(gdns);
    gdns = -1;
    if (r && r->cleanup)
        r->cleanup(static_cast<ConnLibBase*>(this)); // the key the store uses
}

int ConnLib::GetAddrInfo(CONN_HANDLE* handle, const CONN_ADDRESS* addr, CONN_ADDRINFO& result, int sync,
                         int& req, ADDR_RESOLUTION_MODE mode) {
    CONN_CHECK_NULL(addr, "addr");
    const ConnAsyncResolver* r = resolver.load();
    if (sync || gdns < 0 || !conn_gdns_enabled || !r)
        return ConnGetAddressInfo(addr, 0, result, mode);
    int port = 0;
    int rc = ConnAddressGetPort(addr, &port);
    if (rc != 0)
        return rc;
    auto* ctx = new (std::nothrow) DnsQueryContext;
    if (!ctx)
        return 1001;
    ctx->handle = handle;
    ctx->port = port;
    hostent* host = nullptr;
    CONN_ADDRESS* caddr = nullptr;
    time_t expiration = 0;
    in_addr ip{};
    if (addr->ca_family == CONN_ADDR_HOSTPORT) {
        const char* name = addr->addr.addr_ex.name;
        if (conn_ipv4_aton(name, &ip) && r->gethostbyaddr) {
            rc = r->gethostbyaddr(gdns, &ip, &host, &expiration, ctx);
        } else if (conn_is_ipv6_enable() && r->getaddrinfo) {
            ctx->ipv6 = true;
            std::snprintf(ctx->name, sizeof ctx->name, "%s", name);
            rc = r->getaddrinfo(gdns, name, &caddr, &expiration, ctx, 0, mode);
        } else if (r->gethostbyname) {
            rc = r->gethostbyname(gdns, name, &host, &expiration, ctx);
        } else {
            rc = -7;
        }
    } else if (addr->ca_family == CONN_ADDR_SOCKADDR && addr->addr.saddr.sa_family == AF_INET &&
               r->gethostbyaddr) {
        sockaddr_in sa{};
        std::memcpy(&sa, &addr->addr.saddr, sizeof sa);
        rc = r->gethostbyaddr(gdns, &sa.sin_addr, &host, &expiration, ctx);
    } else {
        delete ctx;
        return 1014;
    }
    if (rc == 0) {
        bool v6 = ctx->ipv6;
        delete ctx;
        return v6 ? kestova::dns::gdns_caddr2addrinfo(caddr, addr->addr.addr_ex.name, port, result)
                  : kestova::dns::gdns_hostent2addrinfo(host, port, result);
    }
    if (rc < 0) {
        delete ctx;
        return 1007;
    }
    ctx->req = rc;
    req = rc;
    return 2;
}

namespace {
void CleanupInstance(void* instance) {
    kestova::dns::gdns_cleanup_instance(instance);
}

const ConnAsyncResolver kResolver = {gdns_open_2,        gdns_close,       CleanupInstance,
                                     gdns_gethostbyname, gdns_getaddrinfo, gdns_gethostbyaddr};

// The store's key: the instance a thread works on, as every handle-interface
// call finds it (its own, else the process-wide one); none keeps the
// resolver's own pump.
void* ResolverInstance() {
    return ConnLibBase::Current();
}
} // namespace

const ConnAsyncResolver* ConnDefaultAsyncResolver() {
    return &kResolver;
}

bool ConnPumpAsyncResolver() {
    // Only the library's own resolver has a pump to run, and only when it
    // was opened without an instance; a replacement is driven by whoever
    // installed it.
    return resolver.load() == &kResolver && kestova::dns::gdns_pump_run(0) == 0;
}

namespace {
using kestova::dns::DnsTransport;

// The resolver's socket and timers on the instance that opened it: the
// socket is an external connection of the instance's event queue, so an
// answer ends the loop's wait at once and an idle loop waits its whole time;
// the timers are the instance's own. Every callback finds the transport
// again through the resolver's state, under its lock: neither a connection
// event nor a timer ever reaches a transport that is gone.
class InstanceDnsTransport final : public DnsTransport {
public:
    ~InstanceDnsTransport() override { close(); }

    int open(int family, Receive on_datagram, void* owner) override {
        close();
        int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (family == AF_INET6) {
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        CONN_CREATE info{};
        info.name = const_cast<char*>("$gdns");
        info.protoid = CONN_PROTO_FD;
        if (ConnCreateConnection(&info, SocketProc, fd, 1, 0, &handle) >= 1000) {
            ::close(fd);
            handle = CONN_NO_HANDLE;
            return -1;
        }
        sd = fd;
        receive = on_datagram;
        this->owner = owner;
        return 0;
    }

    int send(const sockaddr* to, socklen_t len, const uint8_t* data, size_t size) override {
        if (sd < 0)
            return -1;
        ssize_t n;
        do
            n = ::sendto(sd, data, size, 0, to, len);
        while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(size) ? 0 : -1;
    }

    void close() override {
        if (sd < 0)
            return;
        // Out of the event queue and the instance's table first, so no pass
        // waits on a descriptor that is closed (or already someone else's).
        ConnIoCtl(handle, PORT_UNREGISTER, nullptr, 0);
        handle = CONN_NO_HANDLE;
        ::close(sd);
        sd = -1;
    }

    int add_timer(int ms, TimerProc proc, void* cookie) override {
        CONN_CREATE info{};
        info.name = const_cast<char*>("$gdns");
        info.flags = CONN_TIMER_QUIET;
        info.cookie = cookie;
        info.arg = ProcIndex(proc);
        CONN_HTIMER* t = nullptr;
        if (ConnCreateTimer(&info, TimerProcOf, ms, &t) != 0)
            return -1;
        return static_cast<int>(ConnTimerHandleValue(t));
    }

    void delete_timer(int h) override {
        CONN_HTIMER* t = ConnTimerHandle(static_cast<uint32_t>(h));
        ConnDeleteTimer(&t);
    }

private:
    // Readable: every datagram queued is handed to the resolver.
    static int SocketProc(CONN_EVENT* e) {
        if (e->event != CONN_EVENT_DATA)
            return 0;
        kestova::dns::gdns_data_accessor a(false);
        auto* t = a.ptr_ && a.ptr_->io ? dynamic_cast<InstanceDnsTransport*>(a.ptr_->io.get()) : nullptr;
        if (!t || t->sd < 0 || t->handle != e->handle)
            return 0;
        // Room for any datagram, so a long one is seen whole (and refused)
        // rather than cut to look like a short one; made with the first
        // answer, and kept.
        if (t->buffer.empty())
            t->buffer.resize(65536);
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromlen = sizeof from;
            ssize_t n = ::recvfrom(t->sd, t->buffer.data(), t->buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromlen);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return 0;
            }
            t->receive(t->owner, reinterpret_cast<sockaddr*>(&from), fromlen, t->buffer.data(),
                       static_cast<size_t>(n));
            if (t->sd < 0)
                return 0; // the handler closed the resolver
        }
    }

    // A timer's argument holds 32 bits: it carries the procedure's place in
    // a list of the (few, static) procedures the resolver uses. They check
    // their cookie against the state themselves.
    static std::vector<TimerProc>& Procs() {
        static std::vector<TimerProc> procs;
        return procs;
    }
    static std::mutex& ProcsLock() {
        static std::mutex m;
        return m;
    }
    static uint64_t ProcIndex(TimerProc proc) {
        std::lock_guard<std::mutex> g(ProcsLock());
        auto& v = Procs();
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == proc)
                return i;
        v.push_back(proc);
        return v.size() - 1;
    }
    static int TimerProcOf(CONN_EVENT* e) {
        TimerProc proc = nullptr;
        {
            std::lock_guard<std::mutex> g(ProcsLock());
            if (e->arg < Procs().size())
                proc = Procs()[e->arg];
        }
        if (proc)
            proc(e->cookie);
        return 0;
    }

    int sd = -1;
    CONN_HANDLE* handle = CONN_NO_HANDLE;
    Receive receive = nullptr;
    void* owner = nullptr;
    std::vector<uint8_t> buffer;
};

// A resolver state made on a thread of an instance lives on that instance;
// one made elsewhere keeps the resolver's own pump.
std::unique_ptr<DnsTransport> MakeTransport() {
    if (ConnLibBase::Current())
        return std::make_unique<InstanceDnsTransport>();
    return std::make_unique<kestova::dns::DnsPump>();
}
} // namespace

void ConnInstallResolverTransport() {
    kestova::dns::dns_set_instance_hook(ResolverInstance);
    kestova::dns::dns_set_transport_factory(MakeTransport);
}
