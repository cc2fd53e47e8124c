// The instance's own layers: a client made through the descriptor interface
// with "tls" "1" in its transport list gets the TLS channel.
#include "tls_testing.h"

#include "kestova/conn_api.h"

#include <atomic>
#include <thread>

using namespace tls_testing;

namespace {
std::atomic<int> connected{-1};
std::atomic<int> exceptions{0};
conn_queue queue{};
} // namespace

TEST(InstanceTls, DescriptorClientWithTlsOptionReachesOpensslServer) {
    static Fixture f;
    struct Reset {
        ~Reset() { ISChannel_Close(); }
    } reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    int port = 0;
    auto server = SServer(f, "good", port);
    IdCapture cap;
    ASSERT_EQ(0, conn_startup_ex(0, nullptr, CP_POLL, 1));
    std::thread loop([] { conn_main_loop(); });

    XKVList* params = XKVListCreate();
    XKVListAddString(params, "host", "127.0.0.1");
    XKVListAddInt(params, "port", port);
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "tls", "1");
    XKVListAddString(t, "trusted-ca", f.ca.c_str());
    int fd = conn_connect(
        C2K_MODE_ASYNC, params, [](int d) { connected = d; }, [](int) { ++exceptions; }, &queue);
    XKVListFree(params);
    ASSERT_GE(fd, 0);
    clock64_t end = NowMs() + 10000;
    while (connected.load() < 0 && exceptions.load() == 0 && NowMs() < end)
        usleep(10000);
    EXPECT_EQ(fd, connected.load()) << cap.Text();
    EXPECT_EQ(0, exceptions.load());
    EXPECT_TRUE(cap.Has("[8103] Secure connection is established. type 'client'")) << cap.Text();
    EXPECT_TRUE(cap.Has("issuer '/CN=Kestova-Test-CA', subject '/CN=localhost'")) << cap.Text();

    conn_close(fd);
    conn_shutdown();
    loop.join();
    EXPECT_EQ(0, conn_cleanup());
    conn_free_queue(&queue);
}
