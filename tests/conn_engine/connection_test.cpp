// The application-side connection: event mapping, legacy queue and
// handlers, close semantics, connect time-out, timers, rebind, controls.
#include "engine_testing.h"

#include "conn/ConnSimpleProtocol.h"
#include "conn/conn_testing.h"

#include <netinet/tcp.h>

using namespace engine_testing;

namespace {
// Starts a client connect to a loopback port. The handle is set before the connection joins the
// library's table, and the timeout is set last, so the connection is already registered when its
// timer starts. flags carries the connect option in its low bit and the timeout from bit 10 up.
ConnectionPort* AsyncClient(TestLib& lib, Recorder& rec, int port, int flags, int protoid = -1) {
    ConnectionPort* c = NewConnection(lib, &rec, "tcp", protoid);
    CONN_ADDRESS a = Loopback(port);
    EXPECT_EQ(0, c->Connect(a, nullptr, flags));
    c->conn_handle = c->GetOldHandle();
    lib.AddConnection(c);
    c->SetConnectTimeout(flags);
    return c;
}
// Close runs under the port lock, and the inner block ends the lock before Release. Release may
// destroy the connection, and a PortLock still alive would then unlock a dead object.
void Drop(ConnectionPort* c) {
    {
        PortLock lock(c);
        c->Close(0, 0);
    }
    c->Release("test");
}

// Legacy handlers record what they are called with.
std::vector<std::string> legacyCalls;
// The handlers put the socket number in the text, so tests can check which connection was served
// and in what order.
void InputHandler(int fd) {
    legacyCalls.push_back("input " + std::to_string(fd));
}
void NewHandler(int fd) {
    legacyCalls.push_back("new " + std::to_string(fd));
}
void ExceptionHandler(int fd) {
    legacyCalls.push_back("exception " + std::to_string(fd));
}
conn_queue* requestQueue = nullptr;
// Keeps the pointer and takes nothing off the queue, so the messages are still there for the test
// to take and free.
void RequestHandler(conn_queue* q) {
    requestQueue = q;
    legacyCalls.push_back("request");
}
} // namespace

TEST(Connection, EventMappingOfLayerCodes) {
    TestLib lib(CP_POLL);
    Recorder rec;
    ConnectionPort* c = NewConnection(lib, &rec);
    c->conn_handle = 42;
    // Hand-shake codes only record; their ends are delivered as accepted and connected.
    CONN_ADDRESS pair[2] = {Loopback(1), Loopback(2)};
    // Six codes go in and four events come out. Only this first call brings addresses, and the
    // connection keeps them: GetAddress below finds port 2, the second entry of pair.
    EXPECT_EQ(0, c->HandleEvent(100, nullptr, 0, pair));
    EXPECT_EQ(0, c->HandleEvent(250, nullptr, 0, nullptr));
    EXPECT_EQ(0, c->HandleEvent(102, nullptr, 0, nullptr));
    EXPECT_EQ(0, c->HandleEvent(103, nullptr, 0, nullptr));
    EXPECT_EQ(0, c->HandleEvent(CONN_EVENT_SEND_TIMEOUT, nullptr, 0, nullptr));
    EXPECT_EQ(0, c->HandleEvent(17, nullptr, 0, nullptr));
    EXPECT_EQ((std::vector<int>{1, 2, 16, 17}), rec.Codes());
    EXPECT_TRUE(rec.events[0].hasAddr);
    EXPECT_EQ(42, rec.events[0].handle);
    int port = 0;
    CONN_ADDRESS remote{};
    c->GetAddress(nullptr, &remote);
    ConnAddressGetPort(&remote, &port);
    EXPECT_EQ(2, port);
    // Exceptions set the thread's cause.
    PORT_ERROR_INFO info{1023, 0, nullptr};
    c->HandleEvent(CONN_EVENT_EXCEPTION, &info, 12, nullptr);
    EXPECT_EQ(3, ConnGetExceptionState().cause);
    c->Release("test");
}

TEST(Connection, AcceptedConnectionOfALegacyListener) {
    TestLib lib(CP_EPOLL);
    legacyCalls.clear();
    conn_queue shared{};
    auto* l = new ConnectionPort(lib);
    l->AddRef("test");
    _CONN_HANDLERS h{&shared, NewHandler, ExceptionHandler};
    CONN_CREATE info{};
    info.init_ex = &h;
    ASSERT_EQ(0, l->Init(&info, nullptr));
    l->conn.conn_input_handler = InputHandler;
    l->conn.conn_request_handler = RequestHandler;
    // The protocol goes first because the transport is attached to the l->m_protocol it sets up.
    ASSERT_EQ(0, AttachProtocol(l, CONN_PROTO_SIMPLE, nullptr, nullptr));
    ASSERT_EQ(0, AttachTransport(l->m_protocol, "tcp", *lib.queue, nullptr));
    int port = ListenLoopback(l);
    int sd = RawConnect(port);
    // The test does not add the listener to the table, so the first entry is the accepted
    // connection. The new handler may run later, hence the second wait.
    ASSERT_TRUE(lib.RunUntil([&] { return !lib.table.empty(); }));
    ConnectionPort* a = lib.table.begin()->second;
    ASSERT_TRUE(lib.RunUntil([&] { return !legacyCalls.empty(); }));
    EXPECT_EQ("new " + std::to_string(a->conn.conn_socket), legacyCalls[0]);
    // The framing layer was cloned and bound to the accepted connection.
    ASSERT_NE(nullptr, a->m_protocol);
    EXPECT_EQ(a, a->m_protocol->parent);
    EXPECT_EQ(&shared, a->conn.conn_input_queue);
    // Both frames go out in one write and may arrive together, so the framing layer has to split
    // them: two requests must come out, not one.
    std::string wire = Frame("one") + Frame("two");
    ASSERT_EQ(static_cast<ssize_t>(wire.size()), write(sd, wire.data(), wire.size()));
    ASSERT_TRUE(lib.RunUntil([&] { return legacyCalls.size() >= 3; }));
    EXPECT_EQ(&shared, requestQueue);
    int n = 0;
    std::string got;
    // A taken request belongs to the test, which has to free it.
    while (request* r = conn_queue_take(&shared)) {
        EXPECT_EQ(a->conn.conn_socket, r->req_socket);
        got.append(reinterpret_cast<char*>(r->req_data), static_cast<size_t>(r->req_length));
        conn_request_free(r);
        ++n;
    }
    EXPECT_EQ(2, n);
    EXPECT_EQ("onetwo", got);
    close(sd);
    ASSERT_TRUE(lib.RunUntil([&] {
        return std::find(legacyCalls.begin(), legacyCalls.end(),
                         "exception " + std::to_string(a->conn.conn_socket)) != legacyCalls.end();
    }));
    Drop(l);
}

TEST(Connection, CloseWithFlagsZeroSilencesAndDropsQueuedInput) {
    TestLib lib(CP_POLL);
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    conn_queue shared{};
    ConnectionPort* c = AsyncClient(lib, rec, port, 1, CONN_PROTO_SIMPLE);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    // A legacy user of a shared queue, without handlers.
    c->api_version = 0;
    // The switch comes after the connect, so the recorder still sees CONNECTED. From here the
    // adapter gets the events, with the embedded record as cookie, and with no handlers set the
    // message stays in the shared queue.
    c->event_proc = OldConnectionEventProc;
    c->cookie = &c->conn;
    c->conn.conn_input_queue = &shared;
    int peer = accept(ls, nullptr, nullptr);
    std::string wire = Frame("kept?");
    ASSERT_EQ(static_cast<ssize_t>(wire.size()), write(peer, wire.data(), wire.size()));
    ASSERT_TRUE(lib.RunUntil([&] { return !conn_queue_empty(&shared); }));
    size_t before = rec.events.size();
    {
        PortLock lock(c);
        // The shared queue belongs to the test and outlives the connection, so Close has to take
        // the undelivered message back out of it.
        EXPECT_EQ(0, c->Close(0, 0));
    }
    EXPECT_TRUE(conn_queue_empty(&shared));
    EXPECT_EQ(before, rec.events.size());
    EXPECT_EQ(PORT_STATE_CLOSED, c->state);
    c->Release("test");
    close(peer);
    close(ls);
}

TEST(Connection, ConnectTimeoutRaises1023AndAConnectDeletesTheTimer) {
    TestLib lib(CP_EPOLL);
    // A listener whose backlog is full never answers a new connect.
    int port = 0;
    int ls = RawListen(port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, because a blocking connect would hang once the backlog is full.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(f);
    }
    Recorder rec;
    // A timeout of 100 beside the low bit gives 1 + 100 * 1024 = 102401.
    ConnectionPort* c = AsyncClient(lib, rec, port, 1 | (100 << 10));
    ASSERT_NE(nullptr, c->m_timer);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_EXCEPTION) == 1; }));
    EXPECT_EQ(1023, rec.Find(CONN_EVENT_EXCEPTION)->perr);
    EXPECT_EQ(std::vector<std::string>{"$connect"}, lib.firedTimers);
    EXPECT_EQ(nullptr, c->m_timer);
    Drop(c);
    for (int f : fillers)
        close(f);
    close(ls);

    int port2 = 0;
    int ls2 = RawListen(port2);
    Recorder rec2;
    // A timeout of 5000 leaves the loopback connect ample time. The timer must then be gone from
    // both the connection and the library, or it could later fire at a working connection.
    ConnectionPort* d = AsyncClient(lib, rec2, port2, 1 | (5000 << 10));
    ASSERT_TRUE(lib.RunUntil([&] { return rec2.Count(CONN_EVENT_CONNECTED) == 1; }));
    EXPECT_EQ(nullptr, d->m_timer);
    EXPECT_TRUE(lib.timers.empty());
    Drop(d);
    close(ls2);
}

TEST(Connection, PerConnectionTimerReachesOnlyItsOwnConnection) {
    TestLib lib(CP_POLL);
    Recorder first, second;
    ConnectionPort* a = NewConnection(lib, &first);
    // Both connections use handle 77 in turn, so a timer matched by handle alone would reach the
    // wrong one.
    a->conn_handle = 77;
    lib.AddConnection(a);
    CONN_HTIMER* t = nullptr;
    ASSERT_EQ(0, a->CreateTimer(0, 5, &t));
    // The connection goes; another takes its handle before the timer fires.
    lib.RemoveConnection(a);
    a->Release("test");
    ConnectionPort* b = NewConnection(lib, &second);
    b->conn_handle = 77;
    lib.AddConnection(b);
    lib.FireTimers();
    EXPECT_EQ(0, second.Count(CONN_EVENT_TIMER));
    // The counter-check: a timer that b creates under the same handle does arrive.
    ASSERT_EQ(0, b->CreateTimer(0, 5, &t));
    lib.FireTimers();
    EXPECT_EQ(1, second.Count(CONN_EVENT_TIMER));
    EXPECT_EQ(77, second.Find(CONN_EVENT_TIMER)->handle);
    lib.RemoveConnection(b);
    b->Release("test");
}

TEST(Connection, ListenOnAPortInUseSchedulesARebind) {
    TestLib lib(CP_EPOLL);
    int port = 0;
    int busy = RawListen(port);
    Recorder rec;
    ConnectionPort* l = NewConnection(lib, &rec);
    conn_testing::PrintCapture cap;
    // The setting is global, so its old value is kept and put back for later tests.
    int reuse = conn_reuse_addr;
    conn_reuse_addr = 0;
    CONN_ADDRESS a = Loopback(port);
    // Listen returns 0 although the port is taken: the failure turns into a "$listen" timer that
    // stands for a later try.
    EXPECT_EQ(0, l->Listen(a, 5, 0));
    ASSERT_NE(nullptr, l->m_timer);
    EXPECT_EQ(1, static_cast<int>(lib.timers.size()));
    EXPECT_EQ("$listen", lib.timers[0].name);
    const clock64_t due = lib.timers[0].due - NowMs();
    // The delay is in seconds, due in milliseconds. With the 10 seconds of the warning, due must
    // lie above 8000 and at most at 10000; the slack covers time spent since scheduling.
    EXPECT_GT(due, ConnGetRebindDelay() * 1000 - 2000);
    EXPECT_LE(due, ConnGetRebindDelay() * 1000);
    std::string text = cap.Text();
    EXPECT_NE(std::string::npos, text.find("WARNING: Unable to bind server to 127.0.0.1:" +
                                           std::to_string(port) + ", rebind scheduled in 10 seconds\n"))
        << text;
    conn_reuse_addr = reuse;
    {
        PortLock lock(l);
        l->Close(0, 0);
    }
    l->Release("test");
    close(busy);
}

TEST(Connection, Controls) {
    TestLib lib(CP_POLL);
    Recorder rec;
    ConnectionPort* l = NewConnection(lib, &rec);
    ListenLoopback(l);
    int v = 0;
    EXPECT_EQ(1016, l->Control(PORT_UNREGISTER, nullptr, 0));
    EXPECT_EQ(0, l->Control(3001, &v, sizeof v));
    EXPECT_EQ(-1, v);
    EXPECT_EQ(1014, l->Control(3001, &v, 2));
    EXPECT_EQ(1012, l->Control(3007, nullptr, 0));
    EXPECT_EQ(0, l->Control(3017, nullptr, 0));
    connection* rec_ = nullptr;
    long refs = l->GetRefCount();
    // 3012 hands out the embedded record and takes a reference for it, which 3013 gives back.
    // Without the second call the connection would outlive the Release below.
    EXPECT_EQ(0, l->Control(3012, &rec_, sizeof rec_));
    EXPECT_EQ(&l->conn, rec_);
    EXPECT_EQ(refs + 1, l->GetRefCount());
    EXPECT_EQ(0, l->Control(3013, nullptr, 0));
    EXPECT_EQ(refs, l->GetRefCount());
    {
        PortLock lock(l);
        l->Close(1, 0);
    }
    // The object outlives Close, so a control still gets an answer, here 1009; on the client below
    // the same 3008 returns 0.
    EXPECT_EQ(1009, l->Control(3008, &v, sizeof v));
    l->Release("test");

    ConnectionPort* c = NewConnection(lib, &rec);
    int port = 0;
    int ls = RawListen(port);
    CONN_ADDRESS a = Loopback(port);
    ASSERT_EQ(0, c->Connect(a, nullptr, 1));
    EXPECT_EQ(0, c->Control(3008, &v, sizeof v));
    EXPECT_EQ(0, v);
    int tos = 0x10;
    EXPECT_EQ(0, c->Control(3024, &tos, sizeof tos));
    // A delivered copy carries the connection's own cookie and handle.
    c->conn_handle = 9;
    CONN_EVENT ev{};
    ev.event = 55;
    EXPECT_EQ(0, c->Control(3014, &ev, sizeof ev));
    ASSERT_EQ(1, rec.Count(55));
    EXPECT_EQ(9, rec.Find(55)->handle);
    // c was never added to the table under 9, so the handle goes back to -1 before the close.
    c->conn_handle = -1;
    Drop(c);
    close(ls);
}

// The entry 10 lies past the last state and checks the fallback text.
TEST(Connection, PrintLineAndStateNames) {
    const std::vector<std::pair<int, const char*>> names = {
        {0, "null"},  {1, "listen"},  {2, "accepting"}, {3, "connecting"}, {4, "handshake"}, {5, "connected"},
        {6, "error"}, {7, "closing"}, {8, "pending"},   {9, "closed"},     {10, "unknown"}};
    for (const auto& [s, n] : names)
        EXPECT_STREQ(n, ConnPortStateToStr(s));
    TestLib lib(CP_POLL);
    auto* c = new ConnectionPort(lib);
    c->AddRef("test");
    CONN_CREATE info{};
    // The name is printed up to its line break, which keeps the listing to one line per
    // connection.
    info.name = const_cast<char*>("front door\nsecond line");
    info.flags = 1;
    c->Init(&info, nullptr);
    c->conn.conn_socket = 5;
    c->conn.conn_input_handler = InputHandler;
    conn_testing::PrintCapture cap;
    c->Print(1, 0);
    EXPECT_EQ("1) fd=5 SERVER: (InvalidAddr) null front doorqi----\n", cap.Text());
    c->Release("test");
}

TEST(Connection, LegacyAdapterCallsTheHandlersByEvent) {
    struct Case {
        int event;
        bool withException;
        std::vector<std::string> calls;
        int result;
    };
    // Without an exception handler an exception goes to the input handler, so a user with just
    // that one still hears of it. The send time-out is the only row with a non-zero result.
    const std::vector<Case> cases = {
        {CONN_EVENT_DATA, true, {"input 7"}, 0},       {CONN_EVENT_EXCEPTION, true, {"exception 7"}, 0},
        {CONN_EVENT_EXCEPTION, false, {"input 7"}, 0}, {CONN_EVENT_SEND_TIMEOUT, true, {"exception 7"}, 1028},
        {CONN_EVENT_ACCEPTED, true, {"new 7"}, 0},     {CONN_EVENT_CONNECTED, true, {"new 7"}, 0},
        {CONN_EVENT_WRITABLE, true, {"new 7"}, 0},     {CONN_EVENT_OUTPUT_EMPTY, true, {}, 0},
    };
    for (const Case& k : cases) {
        connection rec{};
        rec.conn_socket = 7;
        rec.conn_input_handler = InputHandler;
        rec.conn_new_handler = NewHandler;
        rec.conn_exception_handler = k.withException ? ExceptionHandler : nullptr;
        legacyCalls.clear();
        CONN_EVENT ev{};
        ev.event = k.event;
        ev.cookie = &rec;
        EXPECT_EQ(k.result, OldConnectionEventProc(&ev)) << k.event;
        EXPECT_EQ(k.calls, legacyCalls) << k.event;
    }
    // Queued messages: the input handler, then the request handler with the queue.
    conn_queue q{};
    auto* r = new request_ex{};
    r->base.req_data = static_cast<unsigned char*>(ConnDupBuffer("m", 1));
    r->base.req_length = 1;
    conn_queue_append(&q, &r->base);
    connection rec{};
    rec.conn_socket = 7;
    rec.conn_input_queue = &q;
    rec.conn_input_handler = InputHandler;
    rec.conn_request_handler = RequestHandler;
    legacyCalls.clear();
    CONN_EVENT ev{};
    ev.event = CONN_EVENT_QUEUED;
    ev.cookie = &rec;
    // The adapter announces the queue without emptying it, so the message is left for the last
    // line to take and free.
    EXPECT_EQ(0, OldConnectionEventProc(&ev));
    EXPECT_EQ((std::vector<std::string>{"input 7", "request"}), legacyCalls);
    EXPECT_EQ(&q, requestQueue);
    conn_request_free(conn_queue_take(&q));
}

TEST(Connection, NewInputQueueTakesTheQueuedMessages) {
    TestLib lib(CP_POLL);
    auto* c = new ConnectionPort(lib);
    c->AddRef("test");
    CONN_CREATE info{};
    c->Init(&info, nullptr);
    c->conn.conn_socket = 11;
    // Both messages arrive before the queue is changed and sit in the connection's own queue. The
    // switch has to move them, or a reader of the new queue would miss them.
    for (const char* m : {"a", "b"})
        ASSERT_EQ(0, c->AddRequest(ConnDupBuffer(m, 1), 1, nullptr, nullptr));
    conn_queue other{};
    // The argument is the queue's address itself, hence the size of a pointer and not of a
    // conn_queue.
    EXPECT_EQ(0, c->Control(3003, &other, sizeof(void*)));
    EXPECT_TRUE(conn_queue_empty(&c->queue));
    EXPECT_EQ(&other, c->conn.conn_input_queue);
    int n = 0;
    while (request* r = conn_queue_take(&other)) {
        EXPECT_EQ(11, r->req_socket);
        conn_request_free(r);
        ++n;
    }
    EXPECT_EQ(2, n);
    // Two one-byte messages count as 2; moving them to the other queue does not count them again.
    EXPECT_EQ(2u, c->conn.conn_bytes_received);
    c->Release("test");
}
