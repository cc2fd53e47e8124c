// The SOCKS5 layer through microsocks and through a scripted proxy that
// splits its replies and sends payload in the same write as the last one.
#include "tls_testing.h"

#include "conn/socks/ConnSocksProxy.h"

#include <atomic>
#include <thread>

using namespace tls_testing;

namespace {

using Bytes = std::string;
// Each integer is narrowed to one char, so 0xFF becomes a single byte and a zero is kept as data.
// The length lives in the string, which is why these values can be joined with + and compared with
// what the proxy received.
Bytes B(std::initializer_list<int> v) {
    Bytes s;
    for (int c : v)
        s.push_back(static_cast<char>(c));
    return s;
}

// Plays a proxy for one connection: after each expected request it writes
// its answer in the given pieces, a pause between pieces so they arrive apart.
class ScriptedProxy {
public:
    // An empty list of pieces makes the proxy read the request and then stay silent with the
    // connection open, as the synchronous timeout test needs.
    struct Step {
        size_t expect;             // bytes of the request to read first
        std::vector<Bytes> pieces; // the answer, one write per piece
    };
    // The socket listens before the thread starts, so port is usable as soon as the constructor
    // returns. The thread is started in the body, when every member, the mutex and the received
    // text included, has been constructed.
    explicit ScriptedProxy(std::vector<Step> s) : steps(std::move(s)) {
        lsd = RawListen(port);
        worker = std::thread([this] { Run(); });
    }
    // The order matters: stop ends the waiting loops of Run, join makes sure the worker no longer
    // uses lsd, and only then is the descriptor closed.
    ~ScriptedProxy() {
        stop = true;
        worker.join();
        close(lsd);
    }
    // Returns a copy made under the lock, because the worker may still be appending while the test
    // compares.
    std::string Received() {
        std::lock_guard<std::mutex> g(m);
        return received;
    }
    int port = 0;

private:
    void Run() {
        // Polling in slices of 50 ms lets the destructor's stop be noticed soon, and the 10 second
        // limit ends the wait when no client comes.
        pollfd p{lsd, POLLIN, 0};
        clock64_t end = NowMs() + 10000;
        while (!stop && NowMs() < end && poll(&p, 1, 50) <= 0) {
        }
        if (stop || !(p.revents & POLLIN))
            return;
        int sd = accept(lsd, nullptr, nullptr);
        for (const Step& st : steps) {
            std::string got = ReadExactly(sd, st.expect, 5000);
            {
                std::lock_guard<std::mutex> g(m);
                received += got;
            }
            // A short request ends the script without an answer. What did arrive has already been
            // recorded, so the test can still show it.
            if (got.size() < st.expect)
                break;
            for (const Bytes& piece : st.pieces) {
                if (write(sd, piece.data(), piece.size()) < 0)
                    break;
                usleep(30000);
            }
        }
        // Hold the connection until the test ends.
        while (!stop)
            usleep(10000);
        close(sd);
    }
    std::vector<Step> steps;
    int lsd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
    std::mutex m;
    std::string received;
};

// A client whose stack is connection, SOCKS layer, transport. It keeps a reference to the TestLib,
// so the tests declare the library first and it outlives the client.
struct ProxiedClient {
    TestLib& lib;
    Recorder rec;
    ConnectionPort* conn = nullptr;
    ConnSocksProxy* proxy = nullptr;
    ProxiedClient(TestLib& l, int proxyPort) : lib(l) {
        conn = new ConnectionPort(lib);
        conn->AddRef("test");
        CONN_CREATE info{};
        info.cookie = &rec;
        conn->Init(&info, Recorder::Proc);
        CONN_PROXY_CONFIG cfg{};
        cfg.use = true;
        // The layer's configuration holds the proxy's address; the real destination is given
        // later, to Connect.
        cfg.proxyAddress = Loopback(proxyPort);
        ConnPort* layer = nullptr;
        EXPECT_EQ(0, AttachProxy(conn, cfg, &layer));
        proxy = static_cast<ConnSocksProxy*>(layer);
        // The transport goes below the SOCKS layer, not directly below the connection, so
        // AttachProxy has to come first.
        EXPECT_EQ(0, AttachTransport(proxy, "tcp", *lib.queue, nullptr));
    }
    int Connect(const CONN_ADDRESS& to, int flags) {
        int rc = conn->Connect(to, nullptr, flags);
        // The handle is read after Connect, and the connection is then entered in the library.
        // Results of 1000 and above, such as 1006 and 1012 in these tests, count as failures and
        // are not entered.
        conn->conn_handle = conn->GetOldHandle();
        if (rc < 1000)
            lib.AddConnection(conn);
        return rc;
    }
    int Send(const std::string& s) {
        CBUFFER b{s.data(), static_cast<int>(s.size())};
        PortLock lock(conn);
        return conn->Send(&b, 1, nullptr, nullptr);
    }
    ~ProxiedClient() {
        {
            // The inner block ends the lock before the reference is released, since the lock must
            // not outlive the connection it was taken on.
            PortLock lock(conn);
            conn->Close(0, 0);
        }
        conn->Release("test");
    }
};

CONN_ADDRESS Ipv4(const char* host, int port) {
    CONN_ADDRESS a{};
    EXPECT_EQ(0, conn_numeric_sockaddr(host, port, &a));
    return a;
}

const Bytes kMethodRequest = B({5, 1, 0});
const Bytes kMethodOk = B({5, 0});
const Bytes kConnectOk = B({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

} // namespace

TEST(Socks, SplitRepliesAndPayloadJoinedToTheLastOne) {
    ScriptedProxy proxy(
        {{3, {B({5}), B({0})}}, {10, {kConnectOk.substr(0, 4), kConnectOk.substr(4) + "payload"}}});
    TestLib lib(CP_POLL);
    ProxiedClient c(lib, proxy.port);
    ASSERT_EQ(0, c.Connect(Ipv4("10.1.2.3", 8080), 0x1));
    // The exchange with the proxy is not finished, so application data is refused with 1015 rather
    // than mixed into the negotiation.
    EXPECT_EQ(1015, c.Send("too early"));
    ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Data() == "payload"; }, 10000)) << c.rec.Data();
    EXPECT_EQ(kMethodRequest + B({5, 1, 0, 1, 0x0A, 1, 2, 3, 0x1F, 0x90}), proxy.Received());
    // Connected first, then the bytes that came behind the reply.
    std::vector<int> codes = c.rec.Codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(CONN_EVENT_CONNECTED, codes[0]);
    EXPECT_EQ(ConnSocksProxy::CONNECTED, c.proxy->proxyState);
    EXPECT_EQ(0, c.Send("after"));
}

TEST(Socks, RefusedRepliesFailTheConnection) {
    struct Case {
        const char* name;
        std::vector<ScriptedProxy::Step> script;
    } cases[] = {
        {"no acceptable method", {{3, {B({5, 0xFF})}}}},
        {"connection refused", {{3, {kMethodOk}}, {10, {B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}}},
        {"wrong version", {{3, {B({4, 0})}}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        {
            // The script is copied into the proxy, so each case can be played a second time below.
            // The proxy is declared first and so goes last, after the client has closed.
            ScriptedProxy proxy(k.script);
            TestLib lib(CP_POLL);
            ProxiedClient c(lib, proxy.port);
            ASSERT_EQ(0, c.Connect(Loopback(9), 0x1));
            ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Count(CONN_EVENT_EXCEPTION) == 1; }, 10000));
            EXPECT_EQ(1027, c.rec.Find(CONN_EVENT_EXCEPTION)->perr);
            EXPECT_EQ(1010, c.rec.Find(CONN_EVENT_EXCEPTION)->err);
            EXPECT_EQ(0, c.rec.Count(CONN_EVENT_CONNECTED));
        }
        {
            ScriptedProxy proxy(k.script);
            TestLib lib(CP_POLL);
            ProxiedClient c(lib, proxy.port);
            // With flags 0 the same refusal comes back as the result of Connect itself, not as an
            // event.
            EXPECT_EQ(1006, c.Connect(Loopback(9), 0));
        }
    }
}

TEST(Socks, DestinationMustBeIpv4AndTheLayerConfigured) {
    TestLib lib(CP_POLL);
    ScriptedProxy proxy(std::vector<ScriptedProxy::Step>{});
    ProxiedClient c(lib, proxy.port);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(80);
    sa6.sin6_addr = in6addr_loopback;
    CONN_ADDRESS v6{};
    ConnInitSocketAddress(&v6, &sa6, sizeof sa6);
    EXPECT_EQ(1012, c.Connect(v6, 0x1));
    // A layer with nothing attached or configured must answer with error codes, not depend on its
    // neighbours.
    ConnSocksProxy bare;
    EXPECT_EQ(1000, bare.Connect(Loopback(1), nullptr, 0x1));
    EXPECT_STREQ("SockProxy", bare.GetName());
    CBUFFER b{"x", 1};
    EXPECT_EQ(1015, bare.Send(&b, 1, nullptr, nullptr));
    EXPECT_EQ(1000, bare.HandleInput("x", 1, nullptr, nullptr));
    ConnPort* clone = nullptr;
    ASSERT_EQ(0, bare.Clone(clone));
    EXPECT_EQ(ConnSocksProxy::CONNECTED, static_cast<ConnSocksProxy*>(clone)->proxyState);
    delete clone;
}

TEST(Socks, SynchronousExchangeWithASilentProxyEnds) {
    // The timeout is static and so shared by the whole process; the last line sets 30000 for the
    // tests that follow.
    ConnSocksProxy::SetSyncTimeout(800);
    ScriptedProxy proxy(std::vector<ScriptedProxy::Step>{{3, {}}});
    TestLib lib(CP_POLL);
    ProxiedClient c(lib, proxy.port);
    clock64_t start = NowMs();
    EXPECT_EQ(1006, c.Connect(Loopback(9), 0));
    EXPECT_LT(NowMs() - start, 5000);
    // The lower bound shows that the call really waited for the 800 ms and did not fail at once
    // for another reason.
    EXPECT_GE(NowMs() - start, 800);
    ConnSocksProxy::SetSyncTimeout(30000);
}

TEST(Socks, ThroughMicrosocksBothWays) {
    int pport = FreePort();
    Program microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(pport)});
    ASSERT_TRUE(WaitConnectable(pport));
    for (int flags : {0x1, 0}) {
        SCOPED_TRACE(flags);
        int dport = 0;
        int lsd = RawListen(dport);
        TestLib lib(CP_EPOLL);
        ProxiedClient c(lib, pport);
        ASSERT_EQ(0, c.Connect(Loopback(dport), flags));
        if (flags) {
            ASSERT_TRUE(lib.RunUntil([&] { return c.rec.Count(CONN_EVENT_CONNECTED) == 1; }, 10000));
        }
        EXPECT_EQ(ConnSocksProxy::CONNECTED, c.proxy->proxyState);
        pollfd p{lsd, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        int peer = accept(lsd, nullptr, nullptr);
        EXPECT_EQ(0, c.Send("ping"));
        std::string got;
        // The peer is read inside the predicate, so the library keeps running on this thread
        // meanwhile. The zero timeout of poll keeps the read from blocking, and the pieces add up
        // until 4 bytes are there.
        lib.RunUntil(
            [&] {
                char b[16];
                pollfd q{peer, POLLIN, 0};
                if (poll(&q, 1, 0) == 1) {
                    ssize_t n = read(peer, b, sizeof b);
                    if (n > 0)
                        got.append(b, static_cast<size_t>(n));
                }
                return got.size() >= 4;
            },
            10000);
        EXPECT_EQ("ping", got);
        ASSERT_EQ(4, write(peer, "pong", 4));
        EXPECT_TRUE(lib.RunUntil([&] { return c.rec.Data() == "pong"; }, 10000)) << c.rec.Data();
        close(peer);
        close(lsd);
    }
}
