// The descriptor interface as the Zerrin connections use it: start-up, an
// asynchronous connect with a "transport" list, the application framing put
// in from the connect handler, writes, the input handler and request queue,
// the main loop on its own thread while another drains, shutdown.
#include "api_testing.h"

#include "conn/ConnExternalProtocol.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace api_testing;

namespace {
// A Zerrin-style framing: a 6-byte header whose bytes 2 and 3 hold the text
// length plus 2.
std::atomic<int> inits{0}, disposes{0}, configures{0};
// The hooks that only count return 0 for success through the comma operator; the test reads the
// counters to see when the library calls them.
int ZInit(connection*) {
    return ++inits, 0;
}
int ZDispose(connection*) {
    return ++disposes, 0;
}
// Returns 0 while the header is incomplete, -1 for a length that cannot be right, otherwise the
// size of the whole frame. The field counts the last two header bytes as well as the text: "<Ping
// />" has 8 bytes, the field holds 10, and 4 + 10 = 14 is the 6-byte header plus the text.
int ZLength(connection*, const unsigned char* d, int n) {
    if (n < 6)
        return 0;
    int len = (d[2] << 8) | d[3];
    return len < 2 ? -1 : 4 + len;
}
// Hands back a pointer into the received bytes without copying, so the text lives only as long as
// that buffer. A length accepted by ZLength is at least 6, which keeps outLen from going negative.
int ZInput(connection*, const unsigned char* d, int len, unsigned char** out, int* outLen) {
    *out = const_cast<unsigned char*>(d + 6);
    *outLen = len - 6;
    return 0;
}
// Must agree with ZOutCopy, which writes exactly this many bytes to dest.
int ZOutLength(connection*, const unsigned char*, int n) {
    return n + 6;
}
// Writes the length high byte first, as ZLength reads it: 8 bytes of text give 10, stored as 0 and
// 10. Two bytes hold at most 65,535, so a text may have up to 65,533 bytes.
int ZOutCopy(connection*, const unsigned char* d, int n, unsigned char* dest, int, int) {
    int len = n + 2;
    unsigned char h[6] = {0, 3, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len), 2, 0};
    std::memcpy(dest, h, 6);
    std::memcpy(dest + 6, d, static_cast<size_t>(n));
    return 0;
}
int ZConfigure(connection*, XKVList*) {
    return ++configures, 0;
}
// The initialisers are positional and must follow the order of the members of protocol. The final
// 6 equals the header size that ZOutLength adds.
protocol zerrin = {ZInit, ZDispose, ZLength, ZInput, nullptr, ZConfigure, ZOutLength, ZOutCopy, 6};

// Written by handlers on the loop's thread and read by the test's thread, hence the atomics. The
// -1 values mean that nothing has been stored yet; the condition variable only shortens the waits,
// which all have a time limit.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> connected{-1};
    std::atomic<int> inputs{0};
    std::atomic<int> exceptions{0};
    std::atomic<int> tos{-1};
    std::atomic<int> setProtocol{-1};
};
// The handlers receive nothing but a descriptor, so they reach the test's state through this
// pointer. It has to be set before the loop starts and stay valid until the loop has been joined.
Shared* shared = nullptr;
conn_queue zqueue{};

// connected is stored last on purpose: a thread that sees it set can rely on setProtocol and tos
// being filled in already. The framing also goes in before the test sends its first frame, since
// the test waits for connected.
void OnConnect(int fd) {
    shared->setProtocol = conn_set_protocol(fd, &zerrin);
    conn_set_input_handler(fd, [](int) {
        ++shared->inputs;
        shared->cv.notify_all();
    });
    shared->tos = conn_get_tos(fd);
    shared->connected = fd;
    shared->cv.notify_all();
}
void OnException(int) {
    ++shared->exceptions;
    shared->cv.notify_all();
}
} // namespace

TEST(Descriptor, ZerrinStyleConnectionWithMainLoopOnItsOwnThread) {
    Shared s;
    shared = &s;
    inits = disposes = 0;
    int port = 0;
    int listener = RawListen(port);
    ASSERT_EQ(0, conn_startup_ex(0, nullptr, CP_SELECT, 1));
    // From here the library's callbacks run on this thread, while the test's own thread connects,
    // writes and closes.
    std::thread loop([] { conn_main_loop(); });

    XKVList* params = XKVListCreate();
    XKVListAddString(params, "host", "127.0.0.1");
    XKVListAddInt(params, "port", port);
    XKVList* t = XKVListCreateList(params, "transport");
    XKVListAddString(t, "ip-version", "4,6");
    XKVListAddString(t, "ip-tos", "16");
    int fd = conn_connect(C2K_MODE_ASYNC, params, OnConnect, OnException, &zqueue);
    // The list is freed as soon as the call returns, although the connect handler may run only
    // later.
    XKVListFree(params);
    ASSERT_GE(fd, 0);
    int peer = AcceptWithin(listener);
    ASSERT_GE(peer, 0);
    {
        std::unique_lock<std::mutex> lock(s.m);
        ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.connected.load() >= 0; }));
    }
    EXPECT_EQ(fd, s.connected.load());
    EXPECT_EQ(0, s.setProtocol.load());
    EXPECT_EQ(1, inits.load()); // installed on an established connection: initialised at once
    EXPECT_EQ(16, s.tos.load());
    EXPECT_EQ(1, conn_alive(fd));
    EXPECT_EQ(1, conn_is_valid(fd));

    // Two frames from the peer, written one byte at a time; another thread drains.
    std::vector<std::string> got;
    // Only this thread touches got until the join, so the vector needs no lock. The loop ends
    // after two frames or 5 s, which bounds the join as well.
    std::thread drain([&] {
        int64_t end = NowMs() + 5000;
        while (got.size() < 2 && NowMs() < end) {
            if (request* r = conn_get_request_from_queue(&zqueue)) {
                EXPECT_EQ(fd, conn_request_socket(r));
                got.emplace_back(reinterpret_cast<const char*>(conn_request_data(r)),
                                 static_cast<size_t>(conn_request_length(r)));
                conn_free_request(r);
                continue;
            }
            std::unique_lock<std::mutex> lock(s.m);
            // The input handler's notice usually ends this wait; if it comes between the queue
            // check and the wait, the 20 ms limit makes the loop look again.
            s.cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    });
    std::string stream = ZFrame("<Login Name=\"a\" />") + ZFrame("<Ping />");
    // Single bytes make the library meet incomplete headers and incomplete texts, so ZLength has
    // to answer 0 several times before a frame is whole.
    for (char c : stream)
        WriteAll(peer, std::string(1, c));
    drain.join();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("<Login Name=\"a\" />", got[0]);
    EXPECT_EQ("<Ping />", got[1]);
    // Only a lower bound, since the number of handler calls per frame is not part of what is
    // tested.
    EXPECT_GE(s.inputs.load(), 1);

    // Output is framed by the record.
    ASSERT_EQ(0, conn_write(fd, "<Call />", 8));
    // 14 bytes are the 6-byte header and the 8 bytes of text.
    EXPECT_EQ(ZFrame("<Call />"), ReadExactly(peer, 14));
    EXPECT_EQ(-1, conn_write(-1, "x", 1));

    // The peer's close reaches the exception handler; the framing is disposed once.
    close(peer);
    {
        std::unique_lock<std::mutex> lock(s.m);
        EXPECT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.exceptions.load() > 0; }));
    }
    conn_close(fd);
    // The main loop may hold the queue: the close can finish on its thread.
    int64_t end = NowMs() + 5000;
    while (disposes.load() == 0 && NowMs() < end)
        std::this_thread::yield();
    // Exactly one: neither the peer's close nor conn_close after it may dispose the framing a
    // second time.
    EXPECT_EQ(1, disposes.load());
    end = NowMs() + 5000;
    while (conn_alive(fd) && NowMs() < end)
        std::this_thread::yield();
    EXPECT_EQ(0, conn_alive(fd));

    // The order matters: shutdown makes the main loop return, the join waits for that, and only
    // then may cleanup run. The queue and the shared pointer go last because handlers can use them
    // while the loop is alive.
    conn_shutdown();
    loop.join();
    EXPECT_EQ(0, conn_cleanup());
    close(listener);
    conn_free_queue(&zqueue);
    shared = nullptr;
}

namespace {
conn_queue squeue{};
// Plain vectors are enough here: the tests that use them start no loop thread, and the handlers
// run inside Pump on the test's own thread.
std::vector<int> accepted;
std::vector<int> broken;
void OnNew(int fd) {
    accepted.push_back(fd);
}
// As the applications do: an exception closes the connection.
void OnBroken(int fd) {
    broken.push_back(fd);
    conn_close(fd);
}
} // namespace

TEST(Descriptor, ServerDetectsTheFramingOfEachClient) {
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    accepted.clear();
    broken.clear();
    int lfd = conn_create_server(0, 5, OnNew, OnBroken, &squeue);
    ASSERT_GE(lfd, 0);
    int port = 0;
    // The server was created without a fixed port, so the clients need the one the system chose.
    ASSERT_EQ(0, conn_get_sock_name(lfd, &port));

    // Simple framing.
    int a = RawConnect(port);
    WriteAll(a, Frame("hello"));
    request* r = nullptr;
    // The predicate stores the request in r as it tests it, so after success r holds the request
    // and has to be freed.
    ASSERT_TRUE(WaitFor([&] { return (r = conn_get_request_from_queue(&squeue)) != nullptr; }, Pump));
    EXPECT_EQ("hello",
              std::string(reinterpret_cast<const char*>(r->req_data), static_cast<size_t>(r->req_length)));
    conn_free_request(r);

    // A keep-alive client's 'I' is answered with 'i' and the server's socket.
    int b = RawConnect(port);
    // The explicit length is needed because the message contains a zero byte that would otherwise
    // end the string. 0x4e20 is 20,000 ms, long enough that no poll should mix with the answers
    // read below.
    WriteAll(b, std::string("p2I\x00\x4e\x20", 6));
    std::string answer = ReadExactly(b, 6, Pump);
    ASSERT_EQ(6u, answer.size());
    EXPECT_EQ("p2i", answer.substr(0, 3));
    ASSERT_EQ(2u, accepted.size());
    // Client a connected first and takes entry 0, so entry 1 is the server's side of b.
    int serverSide = accepted[1];
    // The descriptor travels in three bytes, high byte first: 00 01 05 would be 261.
    EXPECT_EQ(serverSide, (static_cast<unsigned char>(answer[3]) << 16) |
                              (static_cast<unsigned char>(answer[4]) << 8) |
                              static_cast<unsigned char>(answer[5]));
    // 'V' is answered with 512; messages still pass through the same framing.
    WriteAll(b, std::string("p2V\x00\x00\x07", 6));
    EXPECT_EQ(std::string("p2v\x00\x02\x00", 6), ReadExactly(b, 6, Pump));
    WriteAll(b, Frame("after"));
    ASSERT_TRUE(WaitFor([&] { return (r = conn_get_request_from_queue(&squeue)) != nullptr; }, Pump));
    EXPECT_EQ(serverSide, r->req_socket);
    conn_free_request(r);
    // Holding the peer off is capped at one hour.
    EXPECT_EQ(0, addp_xoff(serverSide, 5000));
    // 5,000 s is cut to 3,600, which is 0x0e10 in the last two bytes.
    EXPECT_EQ(std::string("p2X\x00\x0e\x10", 6), ReadExactly(b, 6, Pump));
    EXPECT_EQ(0, addp_xon(serverSide));
    EXPECT_EQ(std::string("p2X\x00\x00\x00", 6), ReadExactly(b, 6, Pump));
    // Zero is refused, since the zero form of the message is what addp_xon sends.
    EXPECT_EQ(-1, addp_xoff(serverSide, 0));

    // A hello request is answered with the hello text.
    int c = RawConnect(port);
    WriteAll(c, "pH\r\n");
    // Built at run time because the version text may change; its size also tells ReadExactly how
    // much to wait for.
    std::string expect = std::string(commonlib_get_version_info()) + "\naddp\n-\n";
    std::string hello = ReadExactly(c, expect.size(), Pump);
    EXPECT_EQ(expect, hello);

    // Unknown first bytes break the connection.
    size_t before = broken.size();
    // Counting from here separates this client's exception from earlier ones.
    int d = RawConnect(port);
    WriteAll(d, "GET / HTTP/1.0\r\n");
    EXPECT_TRUE(PeerClosed(d, Pump));
    EXPECT_GT(broken.size(), before);

    for (int sd : {a, b, c, d})
        close(sd);
    conn_free_queue(&squeue);
    EXPECT_EQ(0, ConnCleanup());
}

TEST(Descriptor, KeepAlivePollsASilentPeerThenClosesIt) {
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    accepted.clear();
    broken.clear();
    int lfd = conn_create_server(0, 5, OnNew, OnBroken, &squeue);
    int port = 0;
    ASSERT_EQ(0, conn_get_sock_name(lfd, &port));
    int sd = RawConnect(port);
    // 'I' with 300 ms: the server polls after one silent time-out...
    WriteAll(sd, std::string("p2I\x00\x01\x2c", 6));
    ASSERT_EQ(6u, ReadExactly(sd, 6, Pump).size()); // 'i'
    // The server's silent period may begin slightly before this reading, so the lower bounds below
    // are 250 and 550 ms rather than the nominal 300 and 600.
    int64_t t0 = NowMs();
    std::string poll1 = ReadExactly(sd, 6, Pump);
    EXPECT_EQ(std::string("p2P\x00\x00\x01", 6), poll1);
    EXPECT_GE(NowMs() - t0, 250);
    // ...and closes with a time-out after the second.
    EXPECT_TRUE(PeerClosed(sd, Pump));
    EXPECT_GE(NowMs() - t0, 550);
    ASSERT_FALSE(broken.empty());
    EXPECT_EQ(3, *conn_get_exception_cause());
    close(sd);

    // A peer that answers every poll stays connected.
    accepted.clear();
    sd = RawConnect(port);
    WriteAll(sd, std::string("p2I\x00\x00\x96", 6)); // 150 ms
    ASSERT_EQ(6u, ReadExactly(sd, 6, Pump).size());
    // Each answer repeats the poll with only the 'P' changed to 'p', so its number goes back
    // unchanged. Three rounds pass the point at which the silent peer above was closed.
    for (int i = 1; i <= 3; ++i) {
        std::string p = ReadExactly(sd, 6, Pump);
        ASSERT_EQ(6u, p.size());
        EXPECT_EQ('P', p[2]);
        p[2] = 'p';
        WriteAll(sd, p);
    }
    // accepted was cleared before this client connected, so its single entry is the new
    // connection.
    ASSERT_EQ(1u, accepted.size());
    EXPECT_EQ(1, conn_alive(accepted[0]));
    close(sd);
    conn_free_queue(&squeue);
    EXPECT_EQ(0, ConnCleanup());
}

TEST(Descriptor, ClientKeepAliveFromTheParameterList) {
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    int port = 0;
    int listener = RawListen(port);
    XKVList* params = XKVListCreate();
    XKVListAddString(params, "host", "127.0.0.1");
    XKVListAddInt(params, "port", port);
    XKVListAddString(params, "protocol", "ADDP");
    XKVListAddString(params, "addp-timeout", "10");
    // Time-outs are texts in seconds and may have a fraction: 2.5 becomes 2,500 ms, sent as
    // 0x09c4. The local time-out of 10 does not appear in the message.
    XKVListAddString(params, "addp-remote-timeout", "2.5");
    XKVListAddString(params, "addp-trace", "remote");
    int fd = conn_connect(0, params, nullptr, nullptr, &squeue);
    XKVListFree(params);
    ASSERT_GE(fd, 0);
    int peer = AcceptWithin(listener);
    // 'I' with the remote time-out (2,500 ms) and the trace bit.
    std::string init = ReadExactly(peer, 6, Pump);
    EXPECT_EQ(std::string("p2I\x80\x09\xc4", 6), init);
    close(peer);
    close(listener);
    conn_free_queue(&squeue);
    EXPECT_EQ(0, ConnCleanup());
}

TEST(Descriptor, RequestQueues) {
    conn_queue q{};
    EXPECT_EQ(1, conn_queue_is_empty(&q));
    EXPECT_EQ(1, conn_queue_is_empty(nullptr));
    conn_add_data_to_queue(&q, "a1", 2, 1, 1);
    conn_add_data_to_queue(&q, "b1", 2, 2, 1);
    conn_add_data_to_queue(&q, "a2", 2, 1, 1);
    conn_add_data_to_queue(&q, "b2", 2, 2, 1);
    EXPECT_EQ(nullptr, conn_add_data_to_queue(nullptr, "x", 1, 1, 1));
    conn_queue other{};
    // Moves the requests of socket 2 and keeps their order: q is left with a1 and a2, other gets
    // b1 and b2.
    conn_move_queue(&other, &q, 2);
    // No request belongs to socket 3, so this must leave q as it is.
    conn_clear_queue(&q, 3);
    // Takes ownership of the request and frees it after copying the text. It reads r at once, so r
    // must not be null.
    auto text = [](request* r) {
        std::string s(reinterpret_cast<const char*>(r->req_data), static_cast<size_t>(r->req_length));
        conn_free_request(r);
        return s;
    };
    EXPECT_EQ("a1", text(conn_get_request_from_queue(&q)));
    EXPECT_EQ("a2", text(conn_get_request_from_queue(&q)));
    EXPECT_EQ(nullptr, conn_get_request_from_queue(&q));
    EXPECT_EQ("b1", text(conn_get_request_from_queue(&other)));
    // Removes b2, the one request left, which is why the queue is empty afterwards.
    conn_clear_queue(&other, 2);
    EXPECT_EQ(1, conn_queue_is_empty(&other));
}

TEST(Descriptor, ProtocolNamesAndRecords) {
    struct {
        const char* name;
        int id;
    } ids[] = {{nullptr, 3}, {"simple", 3}, {"Default", 0}, {"ADDP", 4},  {"kpl", 5},
               {"tcp", 1},   {"STREAM", 1}, {"udp", 2},     {"hello", -1}};
    // The mixed spellings show that case is ignored. A null name selects simple framing, and an
    // unknown one gives -1.
    for (auto& c : ids)
        EXPECT_EQ(c.id, conn_get_proto_by_name(c.name)) << (c.name ? c.name : "null");
    EXPECT_EQ(4, conn_get_proto_by_ref(&addp_protocol));
    EXPECT_EQ(9, conn_get_proto_by_ref(&setup_protocol));
    // A record that is not one of the library's own is reported as 6, the number that the table
    // below names "ext".
    EXPECT_EQ(6, conn_get_proto_by_ref(&zerrin));
    EXPECT_EQ(-1, conn_get_proto_by_ref(nullptr));
    EXPECT_EQ(&addp_protocol, conn_get_protocol_by_name("addp"));
    EXPECT_EQ(nullptr, conn_get_protocol_by_name("nope"));
    EXPECT_EQ(1, conn_is_default_protocol(""));
    EXPECT_EQ(0, conn_is_default_protocol("ADDP"));
    EXPECT_EQ(1, conn_is_default_transport("tcp"));
    EXPECT_EQ(0, conn_is_default_transport("udp"));
    // The index is the protocol number, so the order must match the numbers expected above: 4 is
    // "addp" and 9 is "setup".
    const char* names[] = {"default", "tcp",   "udp",  "simple", "addp",   "kpl",
                           "ext",     "hello", "stat", "setup",  "socket", "fd"};
    for (int i = 0; i < 12; ++i)
        EXPECT_STREQ(names[i], ConnGetProtocolNameDebug(i));
    EXPECT_STREQ("unknown", ConnGetProtocolNameDebug(-1));
    EXPECT_STREQ("invalid", ConnGetProtocolNameDebug(12));
    // The previous default comes back from the underscore form.
    EXPECT_EQ(&conn_simple_protocol, _conn_set_default_protocol(&addp_protocol));
    EXPECT_EQ(&addp_protocol, _conn_set_default_protocol(nullptr));
    EXPECT_EQ(&setup_protocol, conn_set_server_default_protocol(nullptr));
    // A server section without "protocol" selects simple framing for the next client.
    conn_set_default_protocol(&addp_protocol);
    EXPECT_EQ(0, setup_client_protocol_configure("no-such-section"));
    EXPECT_EQ(&conn_simple_protocol, _conn_set_default_protocol(nullptr));
    EXPECT_EQ(nullptr, conn_get_default_proto_params());
    EXPECT_EQ(1012, ConnCreateThreadQueue(nullptr, 0));
}

TEST(Descriptor, ServerParametersAndTimers) {
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    XKVList* params = XKVListCreate();
    // Port numbers end at 65,535, so this list must be refused.
    XKVListAddInt(params, "port", 70000);
    EXPECT_EQ(-1, conn_new_server(0, params, nullptr, nullptr, &squeue));
    XKVListFree(params);
    params = XKVListCreate();
    XKVListAddInt(params, "port", 0);
    int fd = conn_new_server(0, params, nullptr, nullptr, &squeue);
    XKVListFree(params);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(-1, conn_new_server(C2K_MODE_UNIX | C2K_PROTO_UDP, nullptr, nullptr, nullptr, &squeue));

    // Static, so that the timer callbacks can use it without a capture and still be plain function
    // pointers.
    static int fired = 0;
    fired = 0;
    // Without a callback no timer is made, and the result is 0; a real timer therefore has a
    // non-zero number.
    EXPECT_EQ(0u, conn_add_timer(10, nullptr, nullptr));
    static int two = 2;
    unsigned id = conn_add_timer(
        10, [](void* a) { fired += *static_cast<int*>(a); }, &two);
    ASSERT_NE(0u, id);
    unsigned gone = conn_add_timer(
        10, [](void*) { fired += 100; }, nullptr);
    EXPECT_EQ(0, conn_delete_timer(gone));
    // The first delete used the number up, so a second one must report failure.
    EXPECT_NE(0, conn_delete_timer(gone));
    EXPECT_TRUE(WaitFor([] { return fired != 0; }, Pump));
    // Exactly 2 shows that the argument reached the callback and that the deleted timer, which
    // would have added 100, did not run.
    EXPECT_EQ(2, fired);
    EXPECT_EQ(0, ConnCleanup());
}
