// Request/answer echo of 4-byte-length framed messages over loopback: the
// connection engine (epoll queue, simple framing) against libevent
// bufferevents with the same framing, 1 and 1,000 connections, 100-byte and
// 16 KB messages. Prints the ratio of messages per second of each case.
#include "conn/ConnLibBase.h"
#include "conn/ConnSimpleProtocol.h"
#include "conn/ConnectionPort.h"
#include "conn/PortStack.h"
#include "conn/Provider.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kRoundTripsPerConnection = 20;

// ---- The connection engine -------------------------------------------------

class BenchLib : public ConnLibBase {
public:
    BenchLib() : ConnLibBase(ConnSingleThreadModelInstance()) {
        static bool registered = (RegisterBuiltinProviders(), true);
        (void)registered;
        AddRef("bench");
        CreateQueue(nullptr, this, threadModel, queue, CP_EPOLL);
        SetThreadInstance(this);
    }
    ~BenchLib() override {
        while (!table.empty()) {
            ConnectionPort* c = table.begin()->second;
            c->AddRef("bench");
            {
                PortLock lock(c);
                c->Close(0, 0);
            }
            auto it = table.find(c->conn_handle);
            if (it != table.end() && it->second == c) {
                table.erase(it);
                c->Release("table");
            }
            c->Release("bench");
        }
        Bind(nullptr);
        queue->Release("queue");
        SetThreadInstance(nullptr);
    }
    int Init(const CONN_CREATE*) override { return 0; }
    int CreateTimer(const CONN_CREATE*, CONN_EVENT_PROC, int, CONN_HTIMER**) override { return 1020; }
    int DeleteTimer(CONN_HTIMER** h) override {
        *h = nullptr;
        return 1019;
    }
    int IoCtl(int, int, void*, int) override { return 1024; }
    int AddConnection(ConnectionPort* c) override {
        c->AddRef("table");
        table[c->conn_handle] = c;
        return 0;
    }
    int RemoveConnection(ConnectionPort* c) override {
        auto it = table.find(c->conn_handle);
        if (it == table.end() || it->second != c)
            return 1012;
        table.erase(it);
        c->Release("table");
        return 0;
    }
    int CloseConnection(int) override { return 0; }

    IOQueue* queue = nullptr;
    std::map<int, ConnectionPort*> table;
};

struct EngineRun {
    std::string payload;
    long answers = 0;
    long target = 0;
    std::vector<ConnectionPort*> clients;
};
EngineRun* engineRun = nullptr;

ConnectionPort* HandleToConn(BenchLib& lib, const CONN_EVENT* e) {
    auto it = lib.table.find(static_cast<int>(reinterpret_cast<intptr_t>(e->handle)));
    return it == lib.table.end() ? nullptr : it->second;
}

BenchLib* engineLib = nullptr;

// Both ends receive whole messages through the framing's queue.
int EngineEvent(CONN_EVENT* e) {
    if (e->event != CONN_EVENT_QUEUED)
        return 0;
    ConnectionPort* c = HandleToConn(*engineLib, e);
    auto* q = static_cast<conn_queue*>(const_cast<void*>(e->data));
    while (request* r = conn_queue_take(q)) {
        if (c) {
            if (e->cookie == nullptr) { // the server side echoes
                CBUFFER b{r->req_data, r->req_length};
                c->Send(&b, 1, nullptr, nullptr);
            } else if (++engineRun->answers < engineRun->target) {
                CBUFFER b{engineRun->payload.data(), static_cast<int>(engineRun->payload.size())};
                c->Send(&b, 1, nullptr, nullptr);
            }
        }
        conn_request_free(r);
    }
    return 0;
}

ConnectionPort* EngineConnection(BenchLib& lib, void* cookie) {
    auto* c = new ConnectionPort(lib);
    c->AddRef("bench");
    CONN_CREATE info{};
    info.cookie = cookie;
    c->Init(&info, EngineEvent);
    AttachProtocol(c, CONN_PROTO_SIMPLE, nullptr, nullptr);
    AttachTransport(c->m_protocol, "tcp", *lib.queue, nullptr);
    return c;
}

void BM_Engine(benchmark::State& state) {
    const int nconn = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    BenchLib lib;
    engineLib = &lib;
    ConnectionPort* listener = EngineConnection(lib, nullptr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CONN_ADDRESS a{};
    ConnInitSocketAddress(&a, &sa, sizeof sa);
    listener->Listen(a, 1024, 0);
    int port = 0;
    listener->Control(PORT_GET_SOCKPORT, &port, sizeof port);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ConnInitSocketAddress(&a, &sa, sizeof sa);
    EngineRun run;
    run.payload.assign(size, 'p');
    engineRun = &run;
    static int clientCookie;
    for (int i = 0; i < nconn; ++i) {
        ConnectionPort* c = EngineConnection(lib, &clientCookie);
        c->Connect(a, nullptr, 0);
        c->conn_handle = c->GetOldHandle();
        lib.AddConnection(c);
        c->Release("bench");
        run.clients.push_back(c);
    }
    // Let every accept happen.
    for (int i = 0; i < 50 && static_cast<int>(lib.table.size()) < 2 * nconn; ++i) {
        PORT_SCAN_ARGS args{};
        args.timeout = 10;
        lib.queue->Poll(args);
    }
    for (auto _ : state) {
        run.answers = 0;
        run.target = static_cast<long>(nconn) * kRoundTripsPerConnection;
        for (ConnectionPort* c : run.clients) {
            CBUFFER b{run.payload.data(), static_cast<int>(size)};
            c->Send(&b, 1, nullptr, nullptr);
        }
        // Each client stops after its share; count until all answered.
        long lastAnswers = -1;
        int idle = 0;
        while (run.answers < run.target + nconn - 1 && idle < 100) {
            PORT_SCAN_ARGS args{};
            args.timeout = 10;
            lib.queue->Poll(args);
            idle = run.answers == lastAnswers ? idle + 1 : 0;
            lastAnswers = run.answers;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nconn) * kRoundTripsPerConnection);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(nconn) * kRoundTripsPerConnection *
                            static_cast<int64_t>(size) * 2);
    {
        PortLock lock(listener);
        listener->Close(0, 0);
    }
    listener->Release("bench");
}

// ---- libevent --------------------------------------------------------------

struct EvRun {
    std::string payload;
    long answers = 0;
    long target = 0;
    event_base* base = nullptr;
    std::vector<bufferevent*> all;
};
EvRun* evRun = nullptr;

// Takes whole frames out of the input buffer; returns their bodies' count.
template <class F> void ForFrames(evbuffer* in, F&& f) {
    for (;;) {
        size_t have = evbuffer_get_length(in);
        if (have < 4)
            return;
        unsigned char h[4];
        evbuffer_copyout(in, h, 4);
        uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
        if (have < 4 + n)
            return;
        f(in, n);
    }
}

void Frame(bufferevent* bev, const void* data, uint32_t n) {
    unsigned char h[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    evbuffer* out = bufferevent_get_output(bev);
    evbuffer_add(out, h, 4);
    evbuffer_add(out, data, n);
}

void ServerRead(bufferevent* bev, void*) {
    evbuffer* in = bufferevent_get_input(bev);
    ForFrames(in, [&](evbuffer* b, uint32_t n) {
        evbuffer_drain(b, 4);
        // Echo the frame: header and body moved over without a copy.
        unsigned char h[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        evbuffer* out = bufferevent_get_output(bev);
        evbuffer_add(out, h, 4);
        evbuffer_remove_buffer(b, out, n);
    });
}

void ClientRead(bufferevent* bev, void*) {
    evbuffer* in = bufferevent_get_input(bev);
    ForFrames(in, [&](evbuffer* b, uint32_t n) {
        evbuffer_drain(b, 4 + n);
        if (++evRun->answers < evRun->target)
            Frame(bev, evRun->payload.data(), static_cast<uint32_t>(evRun->payload.size()));
    });
}

void Accept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void*) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bufferevent* bev = bufferevent_socket_new(evRun->base, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(bev, ServerRead, nullptr, nullptr, nullptr);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    evRun->all.push_back(bev);
}

void BM_Libevent(benchmark::State& state) {
    const int nconn = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    EvRun run;
    evRun = &run;
    run.payload.assign(size, 'p');
    run.base = event_base_new();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    evconnlistener* l =
        evconnlistener_new_bind(run.base, Accept, nullptr, LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE, 1024,
                                reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(evconnlistener_get_fd(l), reinterpret_cast<sockaddr*>(&sa), &len);
    std::vector<bufferevent*> clients;
    for (int i = 0; i < nconn; ++i) {
        bufferevent* bev = bufferevent_socket_new(run.base, -1, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(bev, ClientRead, nullptr, nullptr, nullptr);
        bufferevent_enable(bev, EV_READ | EV_WRITE);
        bufferevent_socket_connect(bev, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int one = 1;
        setsockopt(bufferevent_getfd(bev), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        clients.push_back(bev);
        run.all.push_back(bev);
    }
    for (int i = 0; i < 50 && static_cast<int>(run.all.size()) < 2 * nconn; ++i)
        event_base_loop(run.base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    for (auto _ : state) {
        run.answers = 0;
        run.target = static_cast<long>(nconn) * kRoundTripsPerConnection;
        for (bufferevent* c : clients)
            Frame(c, run.payload.data(), static_cast<uint32_t>(size));
        long lastAnswers = -1;
        int idle = 0;
        while (run.answers < run.target + nconn - 1 && idle < 1000) {
            event_base_loop(run.base, EVLOOP_ONCE);
            idle = run.answers == lastAnswers ? idle + 1 : 0;
            lastAnswers = run.answers;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nconn) * kRoundTripsPerConnection);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(nconn) * kRoundTripsPerConnection *
                            static_cast<int64_t>(size) * 2);
    for (bufferevent* b : run.all)
        bufferevent_free(b);
    evconnlistener_free(l);
    event_base_free(run.base);
}

void Cases(benchmark::internal::Benchmark* b) {
    for (int n : {1, 1000})
        for (int size : {100, 16 * 1024})
            b->Args({n, size});
    b->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_Engine)->Apply(Cases);
BENCHMARK(BM_Libevent)->Apply(Cases);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto items = r.counters.find("items_per_second");
            auto bytes = r.counters.find("bytes_per_second");
            std::string name = r.benchmark_name();
            std::string key = name.substr(name.find('/'));
            auto& slot = name.rfind("BM_Engine", 0) == 0 ? engine[key] : libevent[key];
            if (items != r.counters.end())
                slot.first = items->second.value;
            if (bytes != r.counters.end())
                slot.second = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::pair<double, double>> engine, libevent;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [key, ours] : reporter.engine) {
        auto it = reporter.libevent.find(key);
        if (it == reporter.libevent.end() || it->second.first <= 0)
            continue;
        printf("connections/size %s: engine %.0f msg/s %.1f MB/s, libevent %.0f msg/s %.1f MB/s, ratio %.2f "
               "(goal >= 1.0)\n",
               key.c_str() + 1, ours.first, ours.second / 1e6, it->second.first, it->second.second / 1e6,
               ours.first / it->second.first);
    }
    benchmark::Shutdown();
    return 0;
}
