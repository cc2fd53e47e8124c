// Handshakes and bulk sends through the library's TLS layer (over the
// project's security module) against openssl s_server, and the same done by
// a plain blocking OpenSSL client; prints the ratios (goal 0.80).
#include "tls_testing.h"

#include "../common/median_ratio.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <string>

using namespace tls_testing;

namespace {

constexpr size_t kBulk = 1 << 20;
Fixture* gCerts = nullptr;
int gPort = 0;
std::string gBlock(16384, 'b');

// For bulk runs: a server that only reads (its output goes nowhere).
std::unique_ptr<Program> SinkServer() {
    gPort = FreePort();
    auto p = std::make_unique<Program>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(gPort),
                                 "-cert", gCerts->Cert("good"), "-key", gCerts->Key("good"), "-quiet"});
    WaitConnectable(gPort);
    return p;
}

ConnectionPort* NewTlsClient(TestLib& lib, Recorder& rec) {
    auto* c = new ConnectionPort(lib);
    c->AddRef("bench");
    CONN_CREATE info{};
    info.cookie = &rec;
    c->Init(&info, Recorder::Proc);
    ConnPort* layer = nullptr;
    AttachSecureChannel(c, &layer);
    CONN_SC_CONFIG cfg = Config("", "", gCerts->ca);
    layer->Control(CONN_SC_CONFIGURE, &cfg, sizeof cfg);
    FreeSecurityConfiguration(&cfg);
    AttachTransport(layer, "tcp", *lib.queue, nullptr);
    CONN_ADDRESS a = Loopback(gPort);
    c->Connect(a, nullptr, 0x1);
    c->conn_handle = c->GetOldHandle();
    lib.AddConnection(c);
    return c;
}

void CloseClient(ConnectionPort* c) {
    {
        PortLock lock(c);
        c->Close(0, 0);
    }
    c->Release("bench");
}

void BM_LibraryHandshake(benchmark::State& state) {
    // A server of its own: s_server serves one connection at a time.
    auto server = SServer(*gCerts, "good", gPort);
    TestLib lib(CP_EPOLL);
    for (auto _ : state) {
        Recorder rec;
        ConnectionPort* c = NewTlsClient(lib, rec);
        if (!lib.RunUntil(
                [&] { return rec.Count(CONN_EVENT_CONNECTED) + rec.Count(CONN_EVENT_EXCEPTION) > 0; },
                10000) ||
            rec.Count(CONN_EVENT_CONNECTED) != 1)
            state.SkipWithError("handshake failed");
        CloseClient(c);
    }
}

SSL_CTX* PlainContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, gCerts->ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

SSL* PlainConnect(SSL_CTX* ctx, int& sd) {
    sd = RawConnect(gPort);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        close(sd);
        return nullptr;
    }
    return ssl;
}

void BM_PlainHandshake(benchmark::State& state) {
    // A server of its own: s_server serves one connection at a time.
    auto server = SServer(*gCerts, "good", gPort);
    SSL_CTX* ctx = PlainContext();
    for (auto _ : state) {
        int sd = -1;
        SSL* ssl = PlainConnect(ctx, sd);
        if (!ssl) {
            state.SkipWithError("handshake failed");
            break;
        }
        SSL_free(ssl);
        close(sd);
    }
    SSL_CTX_free(ctx);
}

void BM_LibraryBulk(benchmark::State& state) {
    // A server of its own: s_server serves one connection at a time.
    auto server = SinkServer();
    TestLib lib(CP_EPOLL);
    Recorder rec;
    ConnectionPort* c = NewTlsClient(lib, rec);
    lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }, 10000);
    for (auto _ : state) {
        rec.events.clear();
        for (size_t sent = 0; sent < kBulk; sent += gBlock.size()) {
            CBUFFER b{gBlock.data(), static_cast<int>(gBlock.size())};
            PortLock lock(c);
            while (c->Send(&b, 1, nullptr, nullptr) == 1013) // queue bound: let it drain
                lib.Pass(1);
        }
        lib.RunUntil([&] { return rec.Count(CONN_EVENT_OUTPUT_EMPTY) > 0; }, 10000);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
    CloseClient(c);
}

void BM_PlainBulk(benchmark::State& state) {
    // A server of its own: s_server serves one connection at a time.
    auto server = SinkServer();
    SSL_CTX* ctx = PlainContext();
    int sd = -1;
    SSL* ssl = PlainConnect(ctx, sd);
    for (auto _ : state) {
        for (size_t sent = 0; ssl && sent < kBulk; sent += gBlock.size())
            SSL_write(ssl, gBlock.data(), static_cast<int>(gBlock.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
    if (ssl)
        SSL_free(ssl);
    close(sd);
    SSL_CTX_free(ctx);
}

BENCHMARK(BM_LibraryHandshake)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainHandshake)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LibraryBulk)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PlainBulk)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    comlib_set_print_func(nullptr, nullptr);
    Fixture certs;
    gCerts = &certs;
    ConnSetSecurityModuleFolder(certs.Module("good").c_str());
    if (ConnLoadSecurityModule() != 0)
        return 1;
    auto args = bench_median::interleaved_arguments(argc, argv);
    int n = (int)args.size() - 1;
    benchmark::Initialize(&n, args.data());
    // Real time: both clients wait on the same server, and its work is the
    // larger part of theirs.
    bench_median::MedianReporter reporter(true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nratio = plain OpenSSL client time / time through the library, medians of real time (goal: at "
           "least 0.80)\n");
    for (const char* m : {"Handshake", "Bulk"}) {
        std::string lib = std::string("BM_Library") + m, plain = std::string("BM_Plain") + m;
        if (double r = reporter.ratio(plain, lib))
            printf("ratio tls-%s %.2f\n", m, r);
    }
    ISChannel_Close();
    return 0;
}
