// The instance's own layers: a client made through the descriptor interface
// with "tls" "1" in its transport list gets the TLS channel, and a client of
// an instance with a proxy setting goes through the SOCKS5 layer.
#include "tls_testing.h"

#include "kestova/conn_api.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <poll.h>
#include <thread>

using namespace tls_testing;

namespace {
// Descriptor handed to the connect callback, or -1 while none has arrived. Atomic because the
// first test runs the engine loop on a second thread while the test thread waits on this value.
std::atomic<int> connected{-1};
std::atomic<int> exceptions{0};
conn_queue queue{};
// Built on the first call and then shared by the tests that ask for it, so the fixture is set up
// once per process.
Fixture& Certs() {
    static Fixture f;
    return f;
}
// Event codes in order of arrival, appended by Record. The tests that read it clear it first,
// since codes left from an earlier connection would end their waits at once.
std::vector<int> events;
int Record(CONN_EVENT* e) {
    events.push_back(e->event);
    return 0;
}
} // namespace

TEST(InstanceTls, DescriptorClientWithTlsOptionReachesOpensslServer) {
    Fixture& f = Certs();
    // The destructor also runs when a failed ASSERT returns early. Being declared before server,
    // it is destroyed after it, so the channel is closed last.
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
    // The nested list hangs off params, so the single XKVListFree(params) is the only release;
    // neither pointer may be used after it.
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "tls", "1");
    XKVListAddString(t, "trusted-ca", f.ca.c_str());
    int fd = conn_connect(
        C2K_MODE_ASYNC, params, [](int d) { connected = d; }, [](int) { ++exceptions; }, &queue);
    XKVListFree(params);
    ASSERT_GE(fd, 0);
    clock64_t end = NowMs() + 10000;
    // Ends on a connection, on an exception or after ten seconds, so a failed handshake is
    // reported by the checks below instead of hanging the test.
    while (connected.load() < 0 && exceptions.load() == 0 && NowMs() < end)
        usleep(10000);
    EXPECT_EQ(fd, connected.load()) << cap.Text();
    EXPECT_EQ(0, exceptions.load());
    EXPECT_TRUE(cap.Has("[8103] Secure connection is established. type 'client'")) << cap.Text();
    EXPECT_TRUE(cap.Has("issuer '/CN=Kestova-Test-CA', subject '/CN=localhost'")) << cap.Text();

    conn_close(fd);
    // The shutdown has to come before the join, which waits for conn_main_loop to return; cleanup
    // follows once no thread is left in the loop.
    conn_shutdown();
    loop.join();
    EXPECT_EQ(0, conn_cleanup());
    conn_free_queue(&queue);
}

// With a proxy in the instance's settings a client goes through it: the
// destination sees the proxy's socket, not the client's.
TEST(InstanceProxy, ClientGoesThroughTheConfiguredSocksProxy) {
    int pport = FreePort();
    Program microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(pport)});
    // The proxy is a separate process, so wait until it accepts connections before the client
    // needs it.
    ASSERT_TRUE(WaitConnectable(pport));
    int dport = 0;
    int lsd = RawListen(dport);
    setenv("QORM_CONN_USE_PROXY", ("address=127.0.0.1;port=" + std::to_string(pport)).c_str(), 1);
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    // The setting only has to be there during ConnStartup; removing it keeps later instances in
    // this process from picking up the proxy.
    unsetenv("QORM_CONN_USE_PROXY");
    events.clear();
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    info.flags = 1; // asynchronous
    CONN_ADDRESS remote = Loopback(dport);
    CONN_HANDLE* h = CONN_NO_HANDLE;
    // In asynchronous mode a zero result only means the attempt has started; the outcome reaches
    // Record while ConnPoll runs below.
    ASSERT_EQ(0, ConnConnect(&info, Record, &remote, &h));
    clock64_t end = NowMs() + 10000;
    while (std::find(events.begin(), events.end(), CONN_EVENT_CONNECTED) == events.end() && NowMs() < end) {
        int n = 0;
        ConnPoll(0x80, 10, &n);
    }
    ASSERT_NE(std::find(events.begin(), events.end(), CONN_EVENT_CONNECTED), events.end());
    pollfd p{lsd, POLLIN, 0};
    // Bounds the wait to five seconds, as accept on its own could block for good if nothing
    // reached the destination.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int peer = accept(lsd, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GE(peer, 0);
    CONN_ADDRESS local{};
    ASSERT_EQ(0, ConnGetAddress(h, &local, nullptr));
    int localPort = 0;
    ASSERT_EQ(0, ConnAddressGetPort(&local, &localPort));
    // Both hops use the loopback address, so only the port tells them apart. A direct client on
    // port 40001 would show 40001 here as well; through the proxy the destination sees the port of
    // the proxy's own socket.
    EXPECT_NE(ntohs(from.sin_port), localPort);
    close(peer);
    EXPECT_EQ(0, ConnClose(h, 0));
    EXPECT_EQ(0, ConnCleanup());
    close(lsd);
}

// A plain client of the instance upgraded in place through the handle interface.
TEST(InstanceTls, UpgradeOfAPlainClientThroughTheHandleInterface) {
    Fixture& f = Certs();
    struct Reset {
        ~Reset() { ISChannel_Close(); }
    } reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    int port = 0;
    auto server = SServer(f, "good", port);
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    events.clear();
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_SIMPLE;
    info.flags = 1;
    CONN_ADDRESS remote = Loopback(port);
    CONN_HANDLE* h = CONN_NO_HANDLE;
    ASSERT_EQ(0, ConnConnect(&info, Record, &remote, &h));
    // Searches everything recorded since the clear, so an event that came in before the call
    // counts at once. The final search, not the way the loop ended, decides the result.
    auto pumpUntil = [&](int event) {
        clock64_t end = NowMs() + 10000;
        while (std::find(events.begin(), events.end(), event) == events.end() && NowMs() < end) {
            int n = 0;
            ConnPoll(0x80, 10, &n);
        }
        return std::find(events.begin(), events.end(), event) != events.end();
    };
    ASSERT_TRUE(pumpUntil(CONN_EVENT_CONNECTED));
    XKVList* params = XKVListCreate();
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "trusted-ca", f.ca.c_str());
    IdCapture cap;
    EXPECT_EQ(0, ConnUpgradeSecurity(h, params, 0, nullptr, 0));
    // No ConnPoll runs between the two calls, so the refusal is expected as soon as the first
    // upgrade is accepted, not only after CONN_EVENT_UPGRADED.
    EXPECT_EQ(1000, ConnUpgradeSecurity(h, params, 0, nullptr, 0)); // already secured
    XKVListFree(params);
    EXPECT_TRUE(pumpUntil(CONN_EVENT_UPGRADED)) << cap.Text();
    EXPECT_TRUE(cap.Has("[8103] Secure connection is established. type 'client'")) << cap.Text();
    EXPECT_EQ(0, ConnClose(h, 0));
    EXPECT_EQ(0, ConnCleanup());
}

// The same upgrade through the descriptor interface: a client's first
// message goes out secured once the handshake is done (the server answers it
// reversed), and the calls that cannot upgrade say so.
TEST(InstanceTls, DescriptorUpgradeSendsTheFirstMessageSecured) {
    Fixture& f = Certs();
    struct Reset {
        ~Reset() { ISChannel_Close(); }
    } reset;
    ASSERT_EQ(0, UseModule(f, "good"));
    int port = 0;
    auto server = SServer(f, "good", port);
    ASSERT_EQ(0, conn_startup());
    // An earlier test may have left its descriptor here, and the system reuses descriptor numbers,
    // so a stale equal value would end the wait too early.
    connected = -1;
    conn_queue q{};
    int fd = conn_connect_to(
        C2K_MODE_ASYNC, "127.0.0.1", port, [](int d) { connected = d; }, nullptr, &conn_tcp_protocol, &q);
    ASSERT_GE(fd, 0);
    // Drives the engine on the test's own thread until done() holds or ten seconds pass. done() is
    // called again for the result, so it must stand being repeated.
    auto pumpUntil = [](const std::function<bool()>& done) {
        clock64_t end = NowMs() + 10000;
        while (!done() && NowMs() < end)
            conn_do_multi_scan(0x790, nullptr, 10);
        return done();
    };
    ASSERT_TRUE(pumpUntil([&] { return connected.load() == fd; }));
    XKVList* params = XKVListCreate();
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "trusted-ca", f.ca.c_str());
    IdCapture cap;
    std::string answer;
    // The rows run in order and depend on it: the first upgrades fd, which is what makes the
    // second fail. The length 6 counts the newline but not the terminating zero.
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
    } cases[] = {
        {"client with a first message", [&] { return conn_upgrade_security(fd, params, 0, "hello\n", 6); },
         0},
        {"already secured", [&] { return conn_upgrade_security(fd, params, 0, nullptr, 0); }, -1},
        {"no connection", [&] { return conn_upgrade_security(-1, params, 0, nullptr, 0); }, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.call()) << c.what;
    XKVListFree(params);
    EXPECT_TRUE(pumpUntil([&] {
        // Empties the queue on each pass and frees every request taken. The answer may arrive in
        // pieces, so they are joined until a newline shows that the line is complete.
        while (request* r = conn_get_request_from_queue(&q)) {
            answer.append(reinterpret_cast<const char*>(conn_request_data(r)),
                          static_cast<size_t>(conn_request_length(r)));
            conn_free_request(r);
        }
        return answer.find('\n') != std::string::npos;
    })) << cap.Text();
    // The server reverses the text but leaves the newline at the end, so hello comes back as
    // olleh; getting it shows that the first message made the round trip.
    EXPECT_EQ("olleh\n", answer);
    EXPECT_TRUE(cap.Has("[8103] Secure connection is established. type 'client'")) << cap.Text();
    conn_close(fd);
    EXPECT_EQ(0, conn_cleanup());
    conn_free_queue(&q);
}
