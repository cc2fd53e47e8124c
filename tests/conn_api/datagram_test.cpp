// Descriptor-interface calls over socket addresses: datagram connections with
// the sender of each request, connecting from two socket addresses, scanning
// until a wall-clock stop time, and the calls kept only for older callers.
#include "api_testing.h"

#include "conn/OutputQueue.h"
#include "conn/conn_testing.h"

#include <cstring>
#include <sys/time.h>
#include <vector>

using namespace api_testing;

namespace {
// Entry i of received and entry i of senders describe the same datagram, because TakeRequests
// appends to both for each request. They outlive a test, so a test that indexes them clears both
// first.
std::vector<std::string> received;
std::vector<sockaddr_in> senders;

// Drains the queue until it returns null, so one call may take several requests. The text and the
// sender are copied out before conn_free_request, after which r must not be touched.
void TakeRequests(conn_queue* q) {
    while (request* r = conn_get_request_from_queue(q)) {
        received.emplace_back(reinterpret_cast<const char*>(conn_request_data(r)),
                              static_cast<size_t>(conn_request_length(r)));
        sockaddr_in from{};
        EXPECT_EQ(0, conn_udp_get_addr(r, &from));
        senders.push_back(from);
        conn_free_request(r);
    }
}

// Port and address are stored in network byte order. Port 0 asks the system for a free port, which
// the caller then has to read back from the bound socket.
sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

timeval StopIn(int ms) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tv.tv_sec += ms / 1000;
    tv.tv_usec += (ms % 1000) * 1000;
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    return tv;
}

// Ties the library's start and cleanup to a scope. A failed ASSERT returns from the test early,
// and the destructor still runs conn_cleanup.
struct Started {
    Started() { EXPECT_EQ(0, conn_startup()); }
    ~Started() { conn_cleanup(); }
};
} // namespace

TEST(Datagram, BoundConnectionQueuesEachDatagramWithItsSender) {
    Started s;
    received.clear();
    senders.clear();
    conn_queue q{};
    sockaddr_in local = Loopback(0);
    int fd = conn_create_udp_connection(&local, nullptr, nullptr, TakeRequests, &q);
    ASSERT_GE(fd, 0);
    int port = 0;
    ASSERT_EQ(0, conn_get_sock_name(fd, &port));
    ASSERT_GT(port, 0);

    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = Loopback(0);
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&me), sizeof me));
    // The bind used port 0, so the real port is read back here; the sender comparison and the text
    // of the dropped-datagram line both depend on it.
    socklen_t len = sizeof me;
    getsockname(peer, reinterpret_cast<sockaddr*>(&me), &len);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(5, sendto(peer, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    // A single scan may end before the datagram arrives, so scans of 20 ms are repeated, each with
    // a new stop time, until TakeRequests has stored something.
    ASSERT_TRUE(WaitFor([] { return !received.empty(); },
                        [fd] {
                            timeval stop = StopIn(20);
                            conn_scan_socket_stv(fd, &stop, 0x790);
                        }));
    EXPECT_EQ("hello", received[0]);
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(me.sin_port, senders[0].sin_port);
    EXPECT_EQ(me.sin_addr.s_addr, senders[0].sin_addr.s_addr);

    // A datagram longer than the receive buffer is dropped with a line, never
    // handed up cut; the one after it arrives whole.
    {
        conn_testing::PrintCapture cap;
        // 20,000 bytes is over the 16,384 limit in the expected line, yet still below the largest
        // UDP payload over IPv4, so it leaves as one datagram.
        std::string big(20000, 'b');
        ASSERT_EQ(20000,
                  sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        ASSERT_EQ(5, sendto(peer, "after", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        // "hello" is already entry 0, so the wait ends at the second entry. A size of exactly 2
        // with "after" at index 1 then shows that the long datagram was not queued.
        ASSERT_TRUE(WaitFor([] { return received.size() >= 2; },
                            [fd] {
                                timeval stop = StopIn(20);
                                conn_scan_socket_stv(fd, &stop, 0x790);
                            }));
        EXPECT_EQ(2u, received.size());
        // Cutting the text to 16 characters keeps a failure message short if a piece of the long
        // datagram were to land here.
        EXPECT_EQ("after", received[1].substr(0, 16));
        EXPECT_NE(std::string::npos,
                  cap.Text().find("datagram of 20000 bytes from 127.0.0.1:" +
                                  std::to_string(ntohs(me.sin_port)) + " dropped, longer than 16384\n"))
            << cap.Text();
    }

    // A request made by the application has no sender: the address is zero.
    request* r = conn_add_data_to_queue(&q, "x", 1, fd, 1);
    ASSERT_NE(nullptr, r);
    // Takes the request off the queue; the result is ignored because r already points to it.
    // Without this step the queue would still hold a request that is freed below.
    conn_get_request_from_queue(&q);
    CONN_SOCKADDR any{};
    // The non-zero fill proves that the call writes the zero address itself; an untouched buffer
    // would fail the comparison.
    std::memset(&any, 0x5a, sizeof any);
    EXPECT_EQ(0, conn_udp_get_ipv6_addr(r, &any));
    CONN_SOCKADDR zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &any, sizeof any));
    EXPECT_EQ(1, conn_udp_get_addr(r, nullptr));
    EXPECT_EQ(1, conn_udp_get_addr(nullptr, &me));
    EXPECT_EQ(1, conn_udp_get_ipv6_addr(nullptr, &any));
    conn_free_request(r);

    close(peer);
    EXPECT_EQ(0, conn_close(fd));
}

TEST(Datagram, ConnectedConnectionSendsToItsRemote) {
    Started s;
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = Loopback(0);
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at));
    socklen_t len = sizeof at;
    getsockname(peer, reinterpret_cast<sockaddr*>(&at), &len);
    conn_queue q{};
    int fd = conn_create_udp_connection(nullptr, &at, nullptr, TakeRequests, &q);
    ASSERT_GE(fd, 0);
    // The bytes go out unframed: the peer must receive exactly these 4. Its 16-byte buffer leaves
    // room for any extra bytes to show in the count.
    ASSERT_EQ(0, conn_write(fd, "ping", 4));
    timeval stop = StopIn(20);
    conn_scan_socket_stv(fd, &stop, 0);
    // Waiting for readability with a 5 s bound keeps the blocking recv below from hanging when
    // nothing was sent.
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    char buf[16];
    EXPECT_EQ(4, recv(peer, buf, sizeof buf, 0));
    EXPECT_EQ(0, std::memcmp(buf, "ping", 4));
    close(peer);
    EXPECT_EQ(0, conn_close(fd));
}

TEST(Descriptor, ConnectFromSocketAddresses) {
    Started s;
    int port = 0;
    int listener = RawListen(port);
    sockaddr_in remote = Loopback(port);
    sockaddr_in local = Loopback(0);
    conn_queue q{};
    int fd = conn_connect_ex(0, &local, &remote, nullptr, nullptr, nullptr, &q);
    ASSERT_GE(fd, 0);
    int peer = AcceptWithin(listener);
    EXPECT_GE(peer, 0);
    EXPECT_EQ(1, conn_alive(fd));
    // The remote address is required: without it the call returns -1 instead of a descriptor.
    EXPECT_EQ(-1, conn_connect_ex(0, nullptr, nullptr, nullptr, nullptr, nullptr, &q));
    if (peer >= 0)
        close(peer);
    close(listener);
    EXPECT_EQ(0, conn_close(fd));
}

TEST(Descriptor, ScanUntilAStopTime) {
    Started s;
    int port = 0;
    int listener = RawListen(port);
    // Nobody accepts this connection. The system completes the handshake for a listening socket by
    // itself, so the connect can still succeed.
    int fd = conn_connect_to(0, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // A stop time already passed scans without waiting; nothing is there.
    timeval past{};
    gettimeofday(&past, nullptr);
    past.tv_sec -= 10;
    int64_t t0 = NowMs();
    // In these scans -2 means that the time ran out with nothing to report, while -1 below means
    // that the stop time was missing.
    EXPECT_EQ(-2, conn_scan_socket_stv(fd, &past, 1));
    EXPECT_EQ(-2, conn_multi_scan_stv(nullptr, &past, 1));
    // Covers both scans together. Code that took the stop time for a duration would wait far
    // beyond this bound.
    EXPECT_LT(NowMs() - t0, 2000);
    EXPECT_EQ(-1, conn_scan_socket_stv(fd, nullptr, 1));
    EXPECT_EQ(-1, conn_multi_scan_stv(nullptr, nullptr, 1));
    close(listener);
    conn_close(fd);
}

TEST(Descriptor, CallsKeptForOlderCallersFail) {
    Started s;
    int port = 0;
    int listener = RawListen(port);
    int fd = conn_connect_to(0, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // The descriptor is a live one, so this failure does not come from a bad argument; the same
    // call with -1 gives the same result.
    EXPECT_EQ(-1, conn_register_output_handler(fd, nullptr));
    EXPECT_EQ(-1, conn_unregister_output_handler(fd));
    EXPECT_EQ(-1, conn_register_output_handler(-1, nullptr));
    EXPECT_EQ(-1, kpl_configure(nullptr));
    EXPECT_EQ(-1, setup_protocol_from_xkvlist(fd, nullptr));
    close(listener);
    conn_close(fd);
}

TEST(Descriptor, PrintFilterNeedsAnInstance) {
    TKVList* rules = TKVListCreate();
    TKVListAddString(rules, "password", "hide");
    EXPECT_EQ(1000, ConnSetTKVListPrintFilter(nullptr, rules));
    EXPECT_EQ(nullptr, ConnGetTKVListPrintFilter());
    {
        Started s;
        EXPECT_EQ(0, ConnSetTKVListPrintFilter(nullptr, rules));
        EXPECT_NE(nullptr, ConnGetTKVListPrintFilter());
        // A null list removes the filter, and this happens before the list itself is freed at the
        // end of the test.
        EXPECT_EQ(0, ConnSetTKVListPrintFilter(nullptr, nullptr));
        EXPECT_EQ(nullptr, ConnGetTKVListPrintFilter());
    }
    TKVListFree(rules);
}

// What the port took from its queue but has not written yet is still output
// to go: the length, the status and the queue's bound all count it.
TEST(Descriptor, BatchTakenFromTheQueueCountsAsQueuedOutput) {
    Started s;
    int port = 0;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    // Accepted TCP sockets inherit this size, and it has to be set before listen to limit the
    // window offered to the client.
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at = Loopback(0);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at));
    listen(listener, 1);
    socklen_t len = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    port = ntohs(at.sin_port);
    // Static, so that the lambda can set it without a capture and still convert to a plain
    // function pointer. It is reset to -1, which no valid descriptor equals.
    static int connected;
    connected = -1;
    int fd = conn_connect_to(
        C2K_MODE_ASYNC, "127.0.0.1", port, [](int c) { connected = c; }, nullptr, &conn_tcp_protocol,
        nullptr);
    ASSERT_GE(fd, 0);
    int peer = AcceptWithin(listener);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor([fd] { return connected == fd; }, Pump));

    // One record far larger than the socket buffers: after a few passes
    // nothing is left in the queue, all of it sits in the batch.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string block(1024 * 1024, 'q');
    ASSERT_EQ(0, conn_write(fd, block.data(), static_cast<int>(block.size())));
    for (int i = 0; i < 5; ++i)
        Pump();
    int queued = conn_output_queue_length(fd);
    // The peer has read nothing yet, so the passes can only fill the kernel's buffers. Above 0 and
    // below 1,048,576 means that part was written and the rest still counts as queued.
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, static_cast<int>(block.size()));
    EXPECT_EQ(1, conn_output_queue_status(fd));
    // The bound leaves room for 100 bytes. With 900,000 queued it is 900,100: 101 more would
    // exceed it and are refused, 10 more fit. This works only if the batch is counted.
    conn_set_max_output_queue(queued + 100);
    const std::string over(101, 'o');
    EXPECT_EQ(-1, conn_write(fd, over.data(), static_cast<int>(over.size())));
    EXPECT_EQ(0, conn_write(fd, "0123456789", 10));
    // The bound is not tied to fd, so it is put back before the test goes on.
    conn_set_max_output_queue(0);

    // The peer reads it all; then nothing is queued.
    std::string got;
    const std::string last = "0123456789";
    // The block holds only 'q', so the ending cannot match before the last write has arrived.
    EXPECT_TRUE(WaitFor([&] { return got.size() >= block.size() && got.ends_with(last); },
                        [&] {
                            Pump();
                            char buf[65536];
                            // One thread both pumps the output and reads it. A blocking recv here
                            // would stop the pumping that the data depends on.
                            ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
                            if (r > 0)
                                got.append(buf, static_cast<size_t>(r));
                        }));
    // A plain truth check keeps a megabyte of text out of a failure message. It also shows that
    // the refused 'o' bytes were never sent.
    EXPECT_TRUE(got == block + last) << got.size() << " bytes";
    EXPECT_EQ(0, conn_output_queue_length(fd));
    EXPECT_EQ(0, conn_output_queue_status(fd));
    close(peer);
    close(listener);
    conn_close(fd);
}
