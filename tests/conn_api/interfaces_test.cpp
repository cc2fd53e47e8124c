// Descriptor-interface calls each over a real peer: the connect-to-server
// family (TCP and local path, waiting and not), the calls made on one open
// connection, framings chosen by a parameter list, the datagram connection
// with a mode, and the handle-interface file endpoint, transport factories
// and instance events.
#include "api_testing.h"

#include "conn/PortFactory.h"
#include "conn/conn_testing.h"

#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <cstring>
#include <vector>

using namespace api_testing;

namespace {

// Sets connections of the descriptor interface against raw system sockets, so that what the
// library sends and receives is checked from outside. Started brackets a test with start-up and
// clean-up and must be declared before anything that uses the library, so that it is destroyed
// last. Tests wait with WaitFor and Pump, which let the library work on the same thread, and fetch
// arrived requests from a queue with Take. Many tests are tables of lambdas run in order over
// shared state, so a row can depend on the rows before it.
struct Started {
    Started() { EXPECT_EQ(0, conn_startup()); }
    ~Started() { conn_cleanup(); }
};

// Removes at most one request from the queue and returns its bytes. An empty string means that
// nothing was waiting, which lets callers poll with it; an empty request would look the same.
std::string Take(conn_queue& q, int fd) {
    request* r = conn_get_request_from_queue(&q);
    if (!r)
        return {};
    EXPECT_EQ(fd, conn_request_socket(r));
    // Copied by length, and before the request is freed, because the data belongs to the request.
    std::string s(reinterpret_cast<const char*>(conn_request_data(r)),
                  static_cast<size_t>(conn_request_length(r)));
    conn_free_request(r);
    return s;
}

// A listening socket on a local path of this process's own.
struct LocalListener {
    LocalListener() {
        path = ::testing::TempDir() + "conn_api_" + std::to_string(getpid()) + ".sock";
        // bind fails on a path that already exists, so a leftover from an earlier process with the
        // same number is removed first.
        unlink(path.c_str());
        sd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(0, bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        listen(sd, 5);
    }
    ~LocalListener() {
        close(sd);
        // Closing a local socket leaves its path in the file system.
        unlink(path.c_str());
    }
    std::string path;
    int sd = -1;
};

// Set by OnConnected. Tests put it back to -1 before each connect, so -1 afterwards means that the
// callback did not run.
int connectedFd = -1;
void OnConnected(int fd) {
    connectedFd = fd;
}
void OnBroken(int) {}

// A client of the simple framing to a raw peer, connected.
struct OpenConnection {
    // The connect can finish before the accept on the same thread, because the system completes
    // the handshake for a listening socket by itself.
    OpenConnection() {
        int port = 0;
        listener = RawListen(port);
        fd = conn_connect_to_server("127.0.0.1", port, OnBroken, &queue);
        peer = AcceptWithin(listener);
    }
    // Closes what is still open. A test that closed fd itself sets it to -1, as the number may by
    // then belong to something else. The queue is freed last, after the connection that fills it.
    ~OpenConnection() {
        if (fd >= 0 && conn_is_valid(fd))
            conn_close(fd);
        if (peer >= 0)
            close(peer);
        close(listener);
        conn_free_queue(&queue);
    }
    int listener = -1, fd = -1, peer = -1;
    conn_queue queue{};
};

} // namespace

TEST(Descriptor, ConnectToServerFamily) {
    Started s;
    int port = 0;
    int tcp = RawListen(port);
    LocalListener local;
    const char* path = local.path.c_str();
    conn_queue q{};
    // The lambdas capture port, path and q by reference, so these must live as long as the table.
    struct Case {
        const char* what;
        int listener;
        bool async;
        std::function<int()> connect;
    } cases[] = {
        {"tcp", tcp, false, [&] { return conn_connect_to_server("127.0.0.1", port, OnBroken, &q); }},
        {"tcp async", tcp, true,
         [&] { return conn_async_connect_to_server("127.0.0.1", port, OnConnected, OnBroken, &q); }},
        {"local path", local.sd, false, [&] { return conn_connect_to_unix_server(path, OnBroken, &q); }},
        {"local path async", local.sd, true,
         [&] { return conn_async_connect_to_unix_server(path, OnConnected, OnBroken, &q); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connectedFd = -1;
        int fd = c.connect();
        ASSERT_GE(fd, 0);
        // The peer is accepted before the wait for OnConnected, in the waiting and the
        // asynchronous case alike.
        int peer = AcceptWithin(c.listener);
        ASSERT_GE(peer, 0);
        if (c.async)
            EXPECT_TRUE(WaitFor([fd] { return connectedFd == fd; }, Pump));
        else
            EXPECT_EQ(-1, connectedFd);
        // The default client framing: simple, both ways.
        EXPECT_EQ(0, conn_write(fd, "hi", 2));
        // A simple frame is a 4-byte header and the data, so "hi" makes 6 bytes.
        EXPECT_EQ(Frame("hi"), ReadExactly(peer, 6, Pump));
        WriteAll(peer, Frame("back"));
        std::string got;
        // got is assigned inside the condition because Take removes the request; a second call
        // after the wait would find the queue empty.
        EXPECT_TRUE(WaitFor([&] { return !(got = Take(q, fd)).empty(); }, Pump));
        EXPECT_EQ("back", got);
        EXPECT_EQ(0, conn_close(fd));
        close(peer);
    }
    EXPECT_EQ(-1, conn_connect_to_unix_server(nullptr, OnBroken, &q));
    close(tcp);

    // A server on a local path of its own, reached by the library's client.
    std::string served = local.path + ".server";
    unlink(served.c_str());
    XKVList* params = XKVListCreate();
    ASSERT_EQ(0, conn_cfg_add_unix_socket(params, served.c_str(), 5));
    // Static, since the accept callback is a plain function pointer and its lambda can capture
    // nothing.
    static int accepted;
    accepted = -1;
    conn_queue sq{};
    int server = conn_new_server(
        C2K_MODE_UNIX, params, [](int fd) { accepted = fd; }, OnBroken, &sq);
    // The list may go as soon as the server exists; the server goes on working without it.
    XKVListFree(params);
    ASSERT_GE(server, 0);
    int fd = conn_connect_to_unix_server(served.c_str(), OnBroken, &q);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitFor([] { return accepted >= 0; }, Pump));
    EXPECT_EQ(0, conn_write(fd, "local", 5));
    std::string got;
    // The request arrives in sq under the accepted descriptor, not under the listening one.
    EXPECT_TRUE(WaitFor([&] { return !(got = Take(sq, accepted)).empty(); }, Pump));
    EXPECT_EQ("local", got);
    conn_close(fd);
    conn_close(server);
    conn_free_queue(&sq);
    unlink(served.c_str());
}

// The calls on one open connection, each with what it must give.
TEST(Descriptor, CallsOnAnOpenConnection) {
    Started s;
    OpenConnection c;
    ASSERT_GE(c.fd, 0);
    ASSERT_GE(c.peer, 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    // The local address of the accepted socket is what the client must report as its peer, so its
    // port is the one compared below.
    getsockname(c.peer, reinterpret_cast<sockaddr*>(&me), &len);
    // Asks the system itself for the option, so a setter is checked by its effect and not only by
    // its return value. v stays -1 if the question fails.
    auto option = [&](int level, int name) {
        int v = -1;
        socklen_t l = sizeof v;
        getsockopt(c.fd, level, name, &v, &l);
        return v;
    };
    // The rows run in order on one connection. The row above 255 expects the 0x10 set by the row
    // before it, and the two requests that are read stay queued for the code after the loop. An
    // empty after means that only the result is checked.
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
        std::function<bool()> after;
    } cases[] = {
        {"nothing waits to be read", [&] { return conn_read(c.fd); }, 0, {}},
        {"peer name",
         [&] {
             char host[256];
             int port = 0;
             int rc = conn_get_peer_name(c.fd, host, &port);
             return rc == 0 && std::string(host) == "127.0.0.1" && port == ntohs(me.sin_port) ? 0 : -2;
         },
         0,
         {}},
        {"peer port alone",
         [&] {
             int port = 0;
             return conn_get_peer_name(c.fd, nullptr, &port) == 0 && port == ntohs(me.sin_port) ? 0 : -2;
         },
         0,
         {}},
        {"no delay on", [&] { return conn_set_nodelay(c.fd, 1); }, 0,
         [&] { return option(IPPROTO_TCP, TCP_NODELAY) != 0; }},
        {"no delay off", [&] { return conn_set_nodelay(c.fd, 0); }, 0,
         [&] { return option(IPPROTO_TCP, TCP_NODELAY) == 0; }},
        {"type of service", [&] { return conn_set_tos(c.fd, 0x10); }, 0,
         [&] { return option(IPPROTO_IP, IP_TOS) == 0x10 && conn_get_tos(c.fd) == 0x10; }},
        {"type of service above 255 does nothing", [&] { return conn_set_tos(c.fd, 0x110); }, 0,
         [&] { return option(IPPROTO_IP, IP_TOS) == 0x10; }},
        {"two requests wait",
         [&] {
             // Both frames go out in one write, yet each conn_read takes one request: the wait
             // ends when the first read gives 1, and the second read gives 1 for "two".
             WriteAll(c.peer, Frame("one") + Frame("two"));
             WaitFor([&] { return conn_read(c.fd) == 1; }, Pump);
             return conn_read(c.fd);
         },
         1,
         {}},
        {"bad descriptors",
         [&] {
             // The four results are added up. The total of -3 shows that not all of these calls
             // answer -1 for a bad descriptor.
             return conn_read(-1) + conn_get_peer_name(-1, nullptr, nullptr) + conn_set_nodelay(-1, 1) +
                    conn_set_tos(-1, 16);
         },
         -3,
         {}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.result, k.call()) << k.what;
        if (k.after) {
            EXPECT_TRUE(k.after()) << k.what;
        }
    }
    EXPECT_EQ("one", Take(c.queue, c.fd));

    // Another queue and a handler: the request still waiting moves along.
    static conn_queue* handled;
    handled = nullptr;
    conn_queue other{};
    ASSERT_EQ(0, conn_change_request_handler(
                     c.fd, [](conn_queue* q) { handled = q; }, &other));
    // "one" was taken before the change, so "two" is the request that moves, leaving the old queue
    // empty.
    EXPECT_TRUE(conn_queue_is_empty(&c.queue));
    EXPECT_EQ("two", Take(other, c.fd));
    // The handler is called with the queue that got the request, which must be the new one.
    WriteAll(c.peer, Frame("three"));
    EXPECT_TRUE(WaitFor([&] { return handled == &other; }, Pump));
    EXPECT_EQ("three", Take(other, c.fd));
    conn_free_queue(&other);
    EXPECT_EQ(-1, conn_change_request_handler(-1, nullptr, &other));
}

TEST(Descriptor, CloseModes) {
    Started s;
    struct Case {
        int mode;
    } cases[] = {{0}, {2}, {1}};
    // Each mode gets a fresh connection. "bye" is still unread by the peer at the close, so the 7
    // bytes (4 of header, 3 of data) show that the close does not drop them.
    for (const Case& k : cases) {
        OpenConnection c;
        ASSERT_GE(c.peer, 0);
        EXPECT_EQ(0, conn_write(c.fd, "bye", 3));
        EXPECT_EQ(0, conn_close_ex(c.fd, k.mode)) << k.mode;
        // What was written before the close reaches the peer, then the end.
        EXPECT_EQ(Frame("bye"), ReadExactly(c.peer, 7, Pump)) << k.mode;
        EXPECT_TRUE(PeerClosed(c.peer, Pump)) << k.mode;
        EXPECT_EQ(0, conn_is_valid(c.fd)) << k.mode;
        // Keeps the destructor of OpenConnection away from a number that is already closed.
        c.fd = -1;
    }
    EXPECT_EQ(-1, conn_close_ex(-1, 0));
}

namespace {
// A connection opened from inside the close of another, once the closing
// one's socket is closed: the system gives its number out again while the
// closing connection is still in the library's table.
struct Reopened {
    int closing = -1;
    int port = 0;
    int fd = -1;
    // Starts at 1 so that a successful conn_write, which gives 0, can be told from a write that
    // never happened.
    int written = 1;
    std::vector<int> inputs;
    conn_queue queue{};
} reopened;

// Runs as the library's closed callback. It acts once, and only for the connection named in
// closing: after the first attempt fd is normally no longer -1, so later closes pass through.
void OpenWhileClosing(const void* record) {
    if (reopened.fd != -1 || static_cast<const connection*>(record)->conn_socket != reopened.closing)
        return;
    reopened.fd = conn_connect_to_server("127.0.0.1", reopened.port, OnBroken, &reopened.queue);
    if (reopened.fd < 0)
        return;
    // The handler goes in and the write is made while the old connection is still closing, which
    // is the moment when the two could be mixed up.
    conn_set_input_handler(reopened.fd, [](int fd) { reopened.inputs.push_back(fd); });
    reopened.written = conn_write(reopened.fd, "hello", 5);
}
} // namespace

// What is done with a number given out again belongs to the connection that
// has it now, also while the one that had it before is still closing: its
// input handler, its writes.
TEST(Descriptor, ANumberGivenOutAgainIsTheNewConnections) {
    Started s;
    int port = 0;
    int listener = RawListen(port);
    conn_queue q{};
    int first = conn_connect_to_server("127.0.0.1", port, OnBroken, &q);
    ASSERT_GE(first, 0);
    int firstPeer = AcceptWithin(listener);
    ASSERT_GE(firstPeer, 0);
    // closing and port must be set before the callback is installed, since the callback reads
    // both.
    reopened.closing = first;
    reopened.port = port;
    conn_closed_callback_t before = conn_set_closed_callback(OpenWhileClosing);
    EXPECT_EQ(0, conn_close(first));
    // Put back at once, so that the closes at the end of the test do not run it. The new
    // connection is already there: the callback ran inside conn_close.
    conn_set_closed_callback(before);
    // The lowest free number: the closed socket's.
    ASSERT_EQ(first, reopened.fd);
    int peer = AcceptWithin(listener);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(0, reopened.written);
    EXPECT_EQ(Frame("hello"), ReadExactly(peer, 9, Pump));
    WriteAll(peer, Frame("back"));
    EXPECT_TRUE(WaitFor([] { return !reopened.inputs.empty(); }, Pump, 2000));
    // Exactly one call, with the reused number, so the input handler set during the close was kept
    // and called for the new connection.
    EXPECT_EQ(std::vector<int>{first}, reopened.inputs);
    EXPECT_EQ("back", Take(reopened.queue, first));
    EXPECT_EQ(0, conn_close(reopened.fd));
    close(peer);
    close(firstPeer);
    close(listener);
    conn_free_queue(&reopened.queue);
    conn_free_queue(&q);
}

namespace {
int configured = 0;
std::string configuredValue;
// Counts the calls and keeps the value of "mark", copied into a string because the caller frees
// the list afterwards. No list and no "mark" both give an empty string.
int CountConfigure(connection*, XKVList* params) {
    ++configured;
    const char* mark = params ? XKVListGetStringValue(params, "mark", nullptr) : nullptr;
    configuredValue = mark ? mark : "";
    return 0;
}
// Declares all the bytes at hand to be one complete message.
int Whole(connection*, const unsigned char*, int n) {
    return n;
}
// Hands the input on without a copy: out points into the caller's own buffer, so it must not be
// freed as a separate block.
int PassInput(connection*, const unsigned char* d, int len, unsigned char** out, int* outLen) {
    *out = const_cast<unsigned char*>(d);
    *outLen = len;
    return 0;
}
// Static storage, because the connection is given a pointer to this table. The entries it does not
// need are null.
protocol counting = {nullptr, nullptr, Whole, PassInput, nullptr, CountConfigure, nullptr, nullptr, 0};
} // namespace

// Framings chosen and configured from a parameter list on an open connection.
TEST(Descriptor, FramingFromAParameterList) {
    Started s;
    OpenConnection c;
    ASSERT_GE(c.peer, 0);
    XKVList* params = XKVListCreate();
    // Must exist before the call that prints the error, or the text would not be captured.
    conn_testing::PrintCapture cap;
    // No "protocol": nothing to do.
    EXPECT_EQ(0, setup_protocol_by_fd(c.fd, params));
    EXPECT_EQ(0, setup_protocol_by_fd(c.fd, nullptr));
    XKVListAddString(params, "protocol", "nonesuch");
    EXPECT_EQ(-1, setup_protocol_by_fd(c.fd, params));
    EXPECT_NE(std::string::npos, cap.Text().find("ERROR: protocol [nonesuch] not supported\n")) << cap.Text();
    XKVListFree(params);

    // ADDP from the list: on an open connection the layer announces its
    // time-out to the peer at once.
    params = XKVListCreate();
    XKVListAddString(params, "protocol", "addp");
    XKVListAddString(params, "addp-timeout", "2");
    EXPECT_EQ(0, setup_protocol_by_fd(c.fd, params));
    XKVListFree(params);
    // The 2 seconds arrive as 2000 milliseconds, 0x07d0 in two bytes, high byte first. The length
    // 6 is given because the text contains a zero byte that would otherwise end it.
    EXPECT_EQ(std::string("p2R\x00\x07\xd0", 6), ReadExactly(c.peer, 6, Pump));

    // An application framing reconfigures itself from the list it is given.
    configured = 0;
    ASSERT_EQ(0, conn_set_protocol(c.fd, &counting));
    params = XKVListCreate();
    XKVListAddString(params, "mark", "seen");
    EXPECT_EQ(0, conn_protocol_reconfig(c.fd, params));
    XKVListFree(params);
    // One call only: conn_set_protocol did not configure the framing, the explicit reconfiguration
    // did.
    EXPECT_EQ(1, configured);
    EXPECT_EQ("seen", configuredValue);
    EXPECT_EQ(-1, conn_protocol_reconfig(-1, nullptr));
}

TEST(Datagram, ConnectionWithAMode) {
    Started s;
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at));
    socklen_t len = sizeof at;
    // The bind asked for port 0, so at is overwritten with the real port; the connected cases need
    // it as their remote address.
    getsockname(peer, reinterpret_cast<sockaddr*>(&at), &len);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct Case {
        const char* what;
        const sockaddr_in* local;
        const sockaddr_in* remote;
    } cases[] = {
        {"bound and connected", &local, &at}, {"bound only", &local, nullptr}, {"connected", nullptr, &at}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        static int requests;
        requests = 0;
        // A new queue for each case, so that a datagram left from one cannot satisfy the next.
        conn_queue q{};
        int fd = conn_create_udp_connection2(
            1, k.local, k.remote, OnBroken, [](conn_queue*) { ++requests; }, &q);
        ASSERT_GE(fd, 0);
        int port = 0;
        // The library's port is not known beforehand, whether it comes from the bind to port 0 or
        // from the connect, so it is read back.
        ASSERT_EQ(0, conn_get_sock_name(fd, &port));
        sockaddr_in to = at;
        to.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(4, sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        EXPECT_TRUE(WaitFor([] { return requests > 0; }, Pump));
        // A datagram comes through as one request of exactly the bytes sent, with no header around
        // it.
        EXPECT_EQ("ping", Take(q, fd));
        // Without a remote address conn_write would have no destination, so the way back is tried
        // only on connected sockets.
        if (k.remote) {
            EXPECT_EQ(0, conn_write(fd, "pong", 4));
            Pump();
            pollfd p{peer, POLLIN, 0};
            char buf[16];
            ASSERT_EQ(1, poll(&p, 1, 5000));
            EXPECT_EQ(4, recv(peer, buf, sizeof buf, 0));
        }
        EXPECT_EQ(0, conn_close(fd));
        conn_free_queue(&q);
    }
    close(peer);
}

namespace {
// A transport factory of the test's own, asked for the transports the
// queues do not make.
struct AskedFactory : PortFactory {
    explicit AskedFactory(const char* n) : name(n) {}
    const char* GetName() override { return name; }
    // Makes no port and only counts. Its 1012 comes out as the result of ConnCreateFile, which
    // tells a refusing factory from the 1000 of no factory at all.
    int CreatePort(const char*, IOQueue&, ConnPort*&) override {
        ++asked;
        return 1012;
    }
    const char* name;
    int asked = 0;
};
} // namespace

// The file endpoint needs a "file" transport, which the process-wide registry
// may supply; instance events need an inter-thread channel the queues lack.
TEST(Instance, FileEndpointTransportFactoriesAndInstanceEvents) {
    Instance inst;
    ASSERT_EQ(0, inst.rc);
    CONN_CREATE named{};
    named.name = const_cast<char*>("endpoint");
    CONN_HANDLE* h = CONN_NO_HANDLE;
    auto* factory = new AskedFactory("file");
    // The test's own reference keeps the object alive after the registry has let go of it, since
    // asked is read after each removal.
    factory->AddRef("test");
    // A sequence, not independent cases: each row relies on the registrations and removals before
    // it. The casts choose between removal by object and by name.
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
        // The running total, not the calls of this row: it goes to 1 when the registered factory
        // is asked and stays there, also after removal.
        int asked;
    } cases[] = {
        {"no record", [&] { return ConnCreateFile(nullptr, ConnDefaultEventProc, &h); }, 1014, 0},
        {"no name",
         [&] {
             CONN_CREATE none{};
             return ConnCreateFile(&none, ConnDefaultEventProc, &h);
         },
         1014, 0},
        {"no procedure", [&] { return ConnCreateFile(&named, nullptr, &h); }, 1014, 0},
        {"no file transport", [&] { return ConnCreateFile(&named, ConnDefaultEventProc, &h); }, 1000, 0},
        {"registered", [&] { return RegisterPortFactory(factory); }, 0, 0},
        {"registered twice", [&] { return RegisterPortFactory(factory); }, 1000, 0},
        {"the factory is asked", [&] { return ConnCreateFile(&named, ConnDefaultEventProc, &h); }, 1012, 1},
        {"removed by object", [&] { return UnRegisterPortFactory(static_cast<PortFactory*>(factory)); }, 0,
         1},
        {"not asked once removed", [&] { return ConnCreateFile(&named, ConnDefaultEventProc, &h); }, 1000, 1},
        {"removed again", [&] { return UnRegisterPortFactory(static_cast<PortFactory*>(factory)); }, 1000, 1},
        {"registered again", [&] { return RegisterPortFactory(factory); }, 0, 1},
        {"removed by name", [&] { return UnRegisterPortFactory("file"); }, 0, 1},
        {"no name to remove", [&] { return UnRegisterPortFactory(static_cast<const char*>(nullptr)); }, 1014,
         1},
        {"no object", [&] { return RegisterPortFactory(nullptr); }, 1014, 1},
        {"instance event", [&] { return ConnSendEvent(nullptr, 200, "x", 1); }, 1000, 1},
        {"event to the instance given",
         [&] {
             CONN_INSTANCE* me = nullptr;
             ConnGetInstance(&me);
             return ConnSendEvent(me, 200, nullptr, 0);
         },
         1000, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.call()) << c.what;
        EXPECT_EQ(c.asked, factory->asked) << c.what;
    }
    // None of the failed creations wrote a handle to the caller's variable.
    EXPECT_EQ(CONN_NO_HANDLE, h);
    // Comes last, because the object may be gone once this reference is given up.
    factory->Release("test");
}
