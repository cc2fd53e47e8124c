// Event queues and the TCP transport under each provider, against raw
// sockets on loopback.
#include "engine_testing.h"

#include "conn/FDEPollQueue.h"
#include "conn/FDPort.h"
#include "conn/FDSelectQueue.h"
#include "conn/SelectHooks.h"
#include "conn/conn_testing.h"
#include "support/ports.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <netinet/tcp.h>
#include <thread>

using namespace engine_testing;

namespace {

class Queues : public ::testing::TestWithParam<int> {
protected:
    // Drops the test's reference of a connection after closing it.
    void Drop(ConnectionPort* c) {
        {
            PortLock lock(c);
            c->Close(0, 0);
        }
        c->Release("test");
    }
    // An accepting listener; the accepted connections report to rec.
    ConnectionPort* Listener(TestLib& lib, Recorder& rec, int& port) {
        ConnectionPort* l = NewConnection(lib, &rec);
        port = ListenLoopback(l);
        return l;
    }
    // The accepted connection of the latest accept.
    ConnectionPort* Accepted(TestLib& lib) {
        return lib.table.empty() ? nullptr : lib.table.rbegin()->second;
    }
    // A client connection made as the instance makes one: in the table under its descriptor.
    ConnectionPort* Client(TestLib& lib, Recorder& rec, int port, int flags) {
        ConnectionPort* c = NewConnection(lib, &rec);
        CONN_ADDRESS a = Loopback(port);
        {
            // As the instance connects: under the connection's lock, which a
            // loop thread registering the port takes too.
            PortLock lock(c);
            lastConnect = c->Connect(a, nullptr, flags);
        }
        c->conn_handle = c->GetOldHandle();
        if (c->conn_handle >= 0)
            lib.AddConnection(c);
        return c;
    }
    int lastConnect = 0;
};

std::string ProviderName(const ::testing::TestParamInfo<int>& info) {
    return info.param == CP_SELECT ? "Select" : info.param == CP_POLL ? "Poll" : "EPoll";
}

// Holds a lock in a thread of its own, as a driver thread holds a connection's
// lock or a second loop the queue's, from construction until Release or the
// end of the scope.
class HeldElsewhere {
public:
    explicit HeldElsewhere(ConnPort* port)
        : holder([this, port] {
              PortLock lock(port);
              Hold();
          }) {
        held.get_future().wait();
    }
    explicit HeldElsewhere(FDQueue& queue)
        : holder([this, &queue] {
              queue.Lock();
              Hold();
              queue.UnLock();
          }) {
        held.get_future().wait();
    }
    ~HeldElsewhere() { Release(); }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

    void Release() {
        if (!holder.joinable())
            return;
        release.set_value();
        holder.join();
    }

private:
    void Hold() {
        held.set_value();
        release.get_future().wait();
    }
    // Declared before the thread, which uses them from its first line.
    std::promise<void> held, release;
    std::thread holder;
};

} // namespace

TEST_P(Queues, AcceptReadEchoAndPeerClose) {
    TestLib lib(GetParam());
    ASSERT_EQ(0, lib.rc);
    Recorder rec;
    int port = 0;
    ConnectionPort* l = Listener(lib, rec, port);
    rec.onEvent = [&](CONN_EVENT* e) {
        if (e->event == CONN_EVENT_DATA) {
            ConnectionPort* c = lib.table[static_cast<int>(reinterpret_cast<intptr_t>(e->handle))];
            CBUFFER b{e->data, e->size};
            EXPECT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
        }
    };
    int sd = RawConnect(port);
    ASSERT_GE(sd, 0);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_ACCEPTED) == 1; }));
    ConnectionPort* a = Accepted(lib);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1, a->conn.conn_type);
    EXPECT_EQ(l->conn.conn_socket, a->conn.parent_socket);
    // Created comes first, then accepted with both addresses.
    EXPECT_EQ(CONN_EVENT_CREATED, rec.events[0].event);
    EXPECT_TRUE(rec.events[1].hasAddr);
    ASSERT_EQ(5, write(sd, "hello", 5));
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Data() == "hello"; }));
    lib.RunUntil([] { return false; }, 50);
    EXPECT_EQ("hello", ReadExactly(sd, 5));
    shutdown(sd, SHUT_WR);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_EXCEPTION) == 1; }));
    EXPECT_EQ(1009, rec.Find(CONN_EVENT_EXCEPTION)->perr);
    EXPECT_EQ(PORT_STATE_ERROR, a->GetState());
    close(sd);
    Drop(l);
}

TEST_P(Queues, AsyncConnectToARefusedPort) {
    TestLib lib(GetParam());
    Recorder rec;
    ConnectionPort* c = Client(lib, rec, kstest::dead_port(), 1);
    EXPECT_EQ(0, lastConnect);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_EXCEPTION) == 1; }));
    const Ev* e = rec.Find(CONN_EVENT_EXCEPTION);
    EXPECT_EQ(1006, e->perr);
    EXPECT_EQ(ECONNREFUSED, e->err);
    EXPECT_EQ(PORT_STATE_ERROR, c->GetState());
    EXPECT_EQ(2, ConnGetExceptionState().cause);
    Drop(c);
}

TEST_P(Queues, AsyncConnectReportsConnectedThenOutputEmpty) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_EQ(0, lastConnect);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_OUTPUT_EMPTY) == 1; }));
    EXPECT_EQ((std::vector<int>{CONN_EVENT_CONNECTED, CONN_EVENT_OUTPUT_EMPTY}), rec.Codes());
    EXPECT_TRUE(rec.events[0].hasAddr);
    CONN_ADDRESS remote{};
    c->GetAddress(nullptr, &remote);
    int rport = 0;
    ConnAddressGetPort(&remote, &rport);
    EXPECT_EQ(port, rport);
    Drop(c);
    close(ls);
}

TEST_P(Queues, CloseSequence) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Enough to stay queued while the peer does not read.
    std::string big(4 * 1024 * 1024, 'z');
    CBUFFER b{big.data(), static_cast<int>(big.size())};
    {
        PortLock lock(c);
        ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
        ASSERT_EQ(2, c->Close(1, 0));
        EXPECT_EQ(PORT_STATE_CLOSING, c->next->state);
        EXPECT_EQ(1015, c->Close(1, 0));
    }
    std::thread reader([&] { EXPECT_EQ(big.size(), ReadExactly(peer, big.size(), 20000).size()); });
    bool closed = lib.RunUntil([&] { return rec.Count(CONN_EVENT_CLOSED) == 1; }, 20000);
    reader.join();
    EXPECT_TRUE(closed);
    // The close that completed later is reported with its marker.
    ASSERT_NE(nullptr, rec.Find(CONN_EVENT_CLOSED));
    EXPECT_NE(nullptr, rec.Find(CONN_EVENT_CLOSED)->rawData);
    c->Release("test");
    close(peer);

    // With nothing queued the close completes inside the call, unreported.
    Recorder rec2;
    ConnectionPort* d = Client(lib, rec2, port, 0);
    ASSERT_EQ(0, lastConnect);
    {
        PortLock lock(d);
        EXPECT_EQ(0, d->Close(1, 0));
        EXPECT_EQ(PORT_STATE_CLOSED, d->next->state);
    }
    EXPECT_EQ(0, rec2.Count(CONN_EVENT_CLOSED));
    d->Release("test");
    close(ls);
}

// Output flushed from the caller's thread is taken from the queue in one
// batch; what of it is not written yet still counts as queued, and a close
// waits for it.
TEST_P(Queues, CloseWaitsForABatchStillBeingWritten) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string big(4 * 1024 * 1024, 'w');
    CBUFFER b{big.data(), static_cast<int>(big.size())};
    {
        PortLock lock(c);
        ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
        ASSERT_EQ(0, c->Control(PORT_FLUSH_OUTPUT, nullptr, 0));
        int queued = -1;
        ASSERT_EQ(0, c->Control(PORT_GET_QUEUE_SIZE, &queued, sizeof queued));
        EXPECT_GT(queued, 0);
        EXPECT_LT(queued, static_cast<int>(big.size()));
        EXPECT_EQ(2, c->Close(1, 0));
    }
    std::thread reader([&] { EXPECT_EQ(big, ReadExactly(peer, big.size(), 20000)); });
    bool closed = lib.RunUntil([&] { return rec.Count(CONN_EVENT_CLOSED) == 1; }, 20000);
    reader.join();
    EXPECT_TRUE(closed);
    c->Release("test");
    close(peer);
    close(ls);
}

// A sender that produces more than the loop passes (here: no pass at all)
// still feeds its peer: past a backlog bound the queued output goes out
// from the sending call. When the peer stops reading, the output queues,
// and every byte arrives once, in order, when it reads again.
TEST_P(Queues, BulkOutputReachesThePeerBeforeTheLoopPasses) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string all(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<char>(i * 31 % 251);
    for (size_t at = 0; at < all.size(); at += 16384) {
        CBUFFER b{all.data() + at, 16384};
        PortLock lock(c);
        ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
    }
    char probe[4096];
    EXPECT_GT(recv(peer, probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK), 0);
    std::string got;
    got.reserve(all.size());
    char buf[65536];
    clock64_t end = NowMs() + 20000;
    while (got.size() < all.size() && NowMs() < end) {
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        lib.Pass(1);
    }
    EXPECT_TRUE(got == all) << got.size() << " of " << all.size() << " bytes, or not in order";
    EXPECT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_OUTPUT_EMPTY) > 0; }));
    {
        PortLock lock(c);
        c->Close(0, 0);
    }
    c->Release("test");
    close(peer);
    close(ls);
}

TEST_P(Queues, HighWaterIsReportedOncePerCrossing) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    int mark = 1000;
    EXPECT_EQ(1014, c->Control(PORT_SET_HIGH_WATER, &mark, 2));
    int bad = -1;
    EXPECT_EQ(1014, c->Control(PORT_SET_HIGH_WATER, &bad, sizeof bad));
    ASSERT_EQ(0, c->Control(PORT_SET_HIGH_WATER, &mark, sizeof mark));
    int got = 0;
    EXPECT_EQ(0, c->Control(PORT_GET_HIGH_WATER, &got, sizeof got));
    EXPECT_EQ(1000, got);
    std::string s(600, 'h');
    CBUFFER b{s.data(), 600};
    const int empties = rec.Count(CONN_EVENT_OUTPUT_EMPTY);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
    EXPECT_EQ(1, rec.Count(CONN_EVENT_HIGH_WATER));
    EXPECT_EQ(1200, rec.Find(CONN_EVENT_HIGH_WATER)->size);
    int queued = 0;
    EXPECT_EQ(0, c->Control(PORT_GET_QUEUE_SIZE, &queued, sizeof queued));
    EXPECT_EQ(1800, queued);
    // Drained, then crossing again reports again.
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_OUTPUT_EMPTY) > empties; }))
        << testing::PrintToString(rec.Codes());
    ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
    ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
    EXPECT_EQ(2, rec.Count(CONN_EVENT_HIGH_WATER));
    Drop(c);
    close(ls);
}

TEST_P(Queues, OutputBoundRefusesOncePastIt) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    int old = conn_get_max_output_queue();
    conn_set_max_output_queue(1500);
    conn_testing::PrintCapture cap;
    int flags = conn_trace_flags;
    conn_trace_flags |= 0x1000;
    std::string s(1000, 'b');
    CBUFFER b{s.data(), 1000};
    EXPECT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
    EXPECT_EQ(1013, c->Send(&b, 1, nullptr, nullptr));
    EXPECT_EQ(1013, c->Send(&b, 1, nullptr, nullptr));
    std::string text = cap.Text();
    size_t first = text.find("send refused");
    EXPECT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, text.find("send refused", first + 1));
    conn_trace_flags = flags;
    conn_set_max_output_queue(old);
    Drop(c);
    close(ls);
}

TEST_P(Queues, SendOnALayerNotConnectedQueuesNothing) {
    TestLib lib(GetParam());
    Recorder rec;
    ConnectionPort* c = NewConnection(lib, &rec);
    CBUFFER b{"x", 1};
    EXPECT_EQ(1015, c->Send(&b, 1, nullptr, nullptr));
    int queued = -1;
    EXPECT_EQ(0, c->Control(PORT_GET_QUEUE_SIZE, &queued, sizeof queued));
    EXPECT_EQ(0, queued);
    c->Release("test");
}

TEST_P(Queues, LargeSendWithContextCompletesOnceWhole) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    int peer = accept(ls, nullptr, nullptr);
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    int ctx = 0;
    CBUFFER b{big.data(), static_cast<int>(big.size())};
    ASSERT_EQ(0, c->Send(&b, 1, &ctx, nullptr));
    std::string got;
    std::thread reader([&] { got = ReadExactly(peer, big.size(), 20000); });
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_SENT) == 1; }, 20000));
    reader.join();
    EXPECT_TRUE(big == got);
    const Ev* sent = rec.Find(CONN_EVENT_SENT);
    EXPECT_EQ(&ctx, sent->rawData);
    EXPECT_EQ(0, sent->size);
    Drop(c);
    close(peer);
    close(ls);
}

TEST_P(Queues, ResetIsAnException) {
    TestLib lib(GetParam());
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 1);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    int peer = accept(ls, nullptr, nullptr);
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_EXCEPTION) == 1; }));
    const Ev* e = rec.Find(CONN_EVENT_EXCEPTION);
    EXPECT_TRUE(e->perr == 1006 || e->perr == 1009) << e->perr;
    EXPECT_EQ(ECONNRESET, e->err);
    // An errored port does not keep the loop busy: passes wait again.
    clock64_t t0 = NowMs();
    for (int i = 0; i < 3; ++i)
        lib.Pass(30);
    EXPECT_GE(NowMs() - t0, 60);
    Drop(c);
    close(ls);
}

TEST_P(Queues, PortClosedWhileTheQueueIsBusyEndsPendingThenClosed) {
    ConnMultiThreadModel& mt = static_cast<ConnMultiThreadModel&>(ConnMultiThreadModelInstance());
    TestLib lib(GetParam(), mt);
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = Client(lib, rec, port, 0);
    ASSERT_EQ(0, lastConnect);
    HeldElsewhere queueHeld(lib.Queue());
    {
        PortLock lock(c);
        EXPECT_EQ(2, c->Close(1, 0));
        EXPECT_EQ(PORT_STATE_CLOSE_PENDING, c->next->state);
    }
    queueHeld.Release();
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CLOSED) == 1; }));
    EXPECT_EQ(PORT_STATE_CLOSED, c->next->state);
    EXPECT_EQ(-1, c->next->GetPortHandle());
    c->Release("test");
    close(ls);
}

TEST_P(Queues, FilterIsServedOnlyBySelect) {
    TestLib lib(GetParam());
    fd_set set;
    FD_ZERO(&set);
    PORT_SCAN_ARGS args{};
    args.filter = &set;
    FD_EVENT ev{};
    int rc = lib.Queue().Get(ev, args);
    if (GetParam() == CP_SELECT)
        EXPECT_EQ(1, rc);
    else
        EXPECT_EQ(1030, rc);
    EXPECT_EQ(1000, lib.queue->SendEvent(1, nullptr, 0));
}

TEST_P(Queues, ExternalDescriptorIsReportedAndLeftOpen) {
    TestLib lib(GetParam());
    Recorder rec;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    ConnectionPort* c = NewConnection(lib, &rec, "fd");
    EXPECT_EQ(1000, c->Create(-1, 0));
    ASSERT_EQ(0, c->Create(sv[0], 0));
    c->conn_handle = sv[0];
    lib.AddConnection(c);
    ASSERT_EQ(1, write(sv[1], "x", 1));
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_QUEUED) + rec.Count(CONN_EVENT_DATA) >= 1; }));
    EXPECT_EQ(0, c->next->GetTransport());
    {
        PortLock lock(c);
        c->Close(1, 0);
    }
    // The application's descriptor still works.
    EXPECT_EQ(1, write(sv[0], "y", 1));
    char ch = 0;
    EXPECT_EQ(1, read(sv[1], &ch, 1));
    c->Release("test");
    close(sv[0]);
    close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(Providers, Queues, ::testing::Values(CP_SELECT, CP_POLL, CP_EPOLL), ProviderName);

TEST(PollQueue, DescriptorClosedBehindTheLibrarysBack) {
    for (int provider : {CP_POLL, CP_SELECT}) {
        TestLib lib(provider);
        Recorder rec;
        int port = 0;
        int ls = RawListen(port);
        ConnectionPort* c = NewConnection(lib, &rec);
        CONN_ADDRESS a = Loopback(port);
        ASSERT_EQ(0, c->Connect(a, nullptr, 0));
        int fd = c->GetOldHandle();
        close(fd);
        ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_EXCEPTION) == 1; })) << provider;
        EXPECT_EQ(1015, rec.Find(CONN_EVENT_EXCEPTION)->perr);
        EXPECT_EQ(EBADF, rec.Find(CONN_EVENT_EXCEPTION)->err);
        // Already closed: the port must not close another's descriptor later.
        static_cast<FDPort*>(c->next)->fd = -1;
        c->Release("test");
        close(ls);
    }
}

TEST(SelectQueue, RefusesDescriptorsASetCannotHold) {
    TestLib lib(CP_SELECT);
    Recorder rec;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int high = fcntl(sv[0], F_DUPFD, 1500);
    ASSERT_GE(high, 1024);
    ConnectionPort* c = NewConnection(lib, &rec, "fd");
    EXPECT_EQ(1015, c->Create(high, 0));
    EXPECT_EQ(PORT_STATE_UNKNOWN, c->next->state);
    c->Release("test");
    for (int fd : {sv[0], sv[1], high})
        close(fd);
}

TEST(SelectQueue, EmptyScanSleepsAndEnds) {
    TestLib lib(CP_SELECT);
    PORT_SCAN_ARGS args{};
    FD_EVENT ev{};
    clock64_t t0 = NowMs();
    args.timeout = 0;
    EXPECT_EQ(1, lib.Queue().Get(ev, args));
    EXPECT_GE(NowMs() - t0, 9);
    t0 = NowMs();
    args.timeout = 1000;
    EXPECT_EQ(1, lib.Queue().Get(ev, args));
    clock64_t took = NowMs() - t0;
    EXPECT_GE(took, 99);
    EXPECT_LT(took, 900);
}

TEST(EPollQueue, FailedRegistrationIsAnError) {
    TestLib lib(CP_EPOLL);
    Recorder rec;
    // A regular file cannot be watched by epoll.
    char path[] = "/tmp/conn_engine_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ConnectionPort* c = NewConnection(lib, &rec, "fd");
    EXPECT_EQ(1013, c->Create(fd, 0));
    EXPECT_NE(PORT_STATE_CONNECTED, c->next->state);
    c->Release("test");
    close(fd);
}

TEST(Providers, IdsAndNames) {
    TestLib probe(CP_POLL);
    const std::vector<std::pair<int, const char*>> names = {{CP_DEFAULT, "EPoll"}, {CP_EPOLL, "EPoll"},
                                                            {CP_SELECT, "Select"}, {CP_POLL, "Poll"},
                                                            {CP_QUEUE, "DevPoll"}, {9, "Select"}};
    for (const auto& [id, name] : names)
        EXPECT_STREQ(name, GetProviderNameById(id));
    IOQueue* q = nullptr;
    EXPECT_EQ(1000, CreateQueue(nullptr, nullptr, ConnSingleThreadModelInstance(), q, CP_QUEUE));
    EXPECT_EQ(nullptr, q);
    Provider* p = nullptr;
    ASSERT_EQ(0, GetProviderFactoryRegistrar().Find("Poll", p));
    EXPECT_EQ(1000, RegisterProvider(p, false));
    EXPECT_STREQ("epoll", dynamic_cast<FDQueue*>(TestLib(CP_DEFAULT).queue)->GetName());
}

TEST(Transports, ControlsAndRegistry) {
    TestLib lib(CP_POLL);
    Recorder rec;
    ConnectionPort* l = NewConnection(lib, &rec);
    int port = ListenLoopback(l);
    EXPECT_GT(port, 0);
    int v = 0;
    EXPECT_EQ(1022, l->Control(17, &v, sizeof v));
    EXPECT_EQ(0, l->Control(PORT_GET_ZERO, &v, sizeof v));
    EXPECT_EQ(1014, l->Control(PORT_GET_SOCKPORT, &v, 2));
    ConnectionPort* u = NewConnection(lib, &rec, "udp");
    EXPECT_EQ(1012, u->Control(17, &v, sizeof v));
    EXPECT_EQ(3, u->GetTransport());
    EXPECT_EQ(4, l->GetTransport());
    PortFactory* tcp = nullptr;
    ASSERT_EQ(0, lib.queue->portFactory.Find("tcp", tcp));
    EXPECT_EQ(1000, lib.queue->portFactory.Register(tcp));
    PortFactory* again = nullptr;
    ASSERT_EQ(0, lib.queue->portFactory.Find("tcp", again));
    EXPECT_EQ(tcp, again);
    EXPECT_EQ(1014, lib.queue->portFactory.Register(nullptr));
    EXPECT_EQ(1000, lib.queue->portFactory.Find("TCP", again));
    ConnPort* none = nullptr;
    EXPECT_EQ(1000, lib.queue->CreatePort("nosuch", "", none));
    {
        PortLock lock(l);
        l->Close(0, 0);
    }
    l->Release("test");
    u->Release("test");
}

TEST(Transports, EmptyDatagramCarriesItsSender) {
    TestLib lib(CP_EPOLL);
    Recorder rec;
    ConnectionPort* u = NewConnection(lib, &rec, "udp");
    CONN_ADDRESS a = Loopback(0);
    ASSERT_EQ(0, u->Listen(a, 0, 1));
    u->conn_handle = u->GetOldHandle();
    lib.AddConnection(u);
    int port = 0;
    ASSERT_EQ(0, u->Control(PORT_GET_SOCKPORT, &port, sizeof port));
    int sd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, sendto(sd, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_DATA) == 1; }));
    EXPECT_EQ(0, rec.Find(CONN_EVENT_DATA)->size);
    EXPECT_TRUE(rec.Find(CONN_EVENT_DATA)->hasAddr);
    // Datagrams to a destination go out one per buffer.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(sd, reinterpret_cast<sockaddr*>(&me), &len);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CONN_ADDRESS dest{};
    ConnInitSocketAddress(&dest, &me, sizeof me);
    CBUFFER bufs[] = {{"ab", 2}, {"cde", 3}};
    ASSERT_EQ(0, u->Send(bufs, 2, nullptr, &dest));
    lib.RunUntil([] { return false; }, 100);
    char buf[16];
    EXPECT_EQ(2, recv(sd, buf, sizeof buf, MSG_DONTWAIT));
    EXPECT_EQ(3, recv(sd, buf, sizeof buf, MSG_DONTWAIT));
    close(sd);
    {
        PortLock lock(u);
        u->Close(0, 0);
    }
    u->Release("test");
}

namespace {
// A listener whose accepted connections cannot be made.
struct NoCloneConnection : ConnectionPort {
    using ConnectionPort::ConnectionPort;
    int Clone(ConnPort*&) override { return 1001; }
};
} // namespace

TEST(Transports, AcceptThatCannotBeCompletedKeepsListening) {
    TestLib lib(CP_EPOLL);
    Recorder rec;
    auto* l = new NoCloneConnection(lib);
    l->AddRef("test");
    CONN_CREATE info{};
    info.cookie = &rec;
    l->Init(&info, Recorder::Proc);
    ASSERT_EQ(0, AttachTransport(l, "tcp", *lib.queue, nullptr));
    int port = ListenLoopback(l);
    int sd = RawConnect(port);
    ASSERT_GE(sd, 0);
    lib.RunUntil([] { return false; }, 100);
    EXPECT_TRUE(lib.table.empty());
    // The accepted socket was closed: the peer sees the end.
    char ch;
    pollfd p{sd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    EXPECT_EQ(0, read(sd, &ch, 1));
    close(sd);
    EXPECT_EQ(PORT_STATE_LISTEN, l->GetState());
    {
        PortLock lock(l);
        l->Close(0, 0);
    }
    l->Release("test");
}

TEST(Transports, AcceptedDescriptorBeyondTheFileLimitIsClosed) {
    TestLib lib(CP_EPOLL);
    Recorder rec;
    ConnectionPort* l = NewConnection(lib, &rec);
    int port = ListenLoopback(l);
    int old = conn_max_files;
    conn_max_files = l->GetOldHandle() + 1;
    int sd = RawConnect(port);
    lib.RunUntil([] { return false; }, 100);
    EXPECT_TRUE(lib.table.empty());
    char ch;
    pollfd p{sd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    EXPECT_EQ(0, read(sd, &ch, 1));
    close(sd);
    conn_max_files = old;
    // Still listening: the next client is accepted.
    int sd2 = RawConnect(port);
    EXPECT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_ACCEPTED) == 1; }));
    close(sd2);
    {
        PortLock lock(l);
        l->Close(0, 0);
    }
    l->Release("test");
}

TEST(Transports, SynchronousConnects) {
    TestLib lib(CP_POLL);
    Recorder rec;
    // Refused at once.
    {
        ConnectionPort* c = NewConnection(lib, &rec);
        int port = 0;
        int sd = RawListen(port);
        close(sd);
        CONN_ADDRESS a = Loopback(port);
        EXPECT_EQ(1006, c->Connect(a, nullptr, 0));
        c->Release("test");
        // The same with a bound: an error is an error, never a connection.
        ConnectionPort* d = NewConnection(lib, &rec);
        EXPECT_EQ(1006, d->Connect(a, nullptr, 500 << 10));
        EXPECT_NE(PORT_STATE_CONNECTED, d->next->state);
        d->Release("test");
    }
    // A bounded connect that does not finish in time is not a connection.
    {
        int port = 0;
        int ls = RawListen(port, 0);
        std::vector<int> fillers;
        for (int i = 0; i < 8; ++i) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fillers.push_back(f);
        }
        ConnectionPort* c = NewConnection(lib, &rec);
        CONN_ADDRESS a = Loopback(port);
        clock64_t t0 = NowMs();
        EXPECT_EQ(1023, c->Connect(a, nullptr, 200 << 10));
        EXPECT_GE(NowMs() - t0, 150);
        EXPECT_NE(PORT_STATE_CONNECTED, c->next->state);
        c->Release("test");
        for (int f : fillers)
            close(f);
        close(ls);
    }
    // A synchronous connection writes every byte at once.
    {
        int port = 0;
        int ls = RawListen(port);
        ConnectionPort* c = NewConnection(lib, &rec);
        CONN_ADDRESS a = Loopback(port);
        ASSERT_EQ(0, c->Connect(a, nullptr, 1000 << 10));
        int peer = accept(ls, nullptr, nullptr);
        std::string big(2 * 1024 * 1024, 's');
        std::string got;
        std::thread reader([&] { got = ReadExactly(peer, big.size(), 20000); });
        CBUFFER b[] = {{big.data(), 1024 * 1024}, {big.data() + 1024 * 1024, 1024 * 1024}};
        EXPECT_EQ(0, c->Send(b, 2, nullptr, nullptr));
        reader.join();
        EXPECT_EQ(big.size(), got.size());
        CBUFFER many[17];
        for (auto& m : many)
            m = {"x", 1};
        EXPECT_EQ(1014, c->Send(many, 17, nullptr, nullptr));
        {
            PortLock lock(c);
            c->Close(0, 0);
        }
        c->Release("test");
        close(peer);
        close(ls);
    }
}

TEST(SelectWrappers, PrintFdSet) {
    conn_testing::PrintCapture cap;
    fd_set s;
    FD_ZERO(&s);
    FD_SET(1, &s);
    FD_SET(3, &s);
    conn_print_fd_set(10, &s, "r");
    conn_print_fd_set(10, nullptr, "w");
    EXPECT_EQ("r:(N=10,1,3)\nw=NULL\n", cap.Text());
}

TEST(SelectWrappers, HooksRunAroundTheWait) {
    static int pre, post;
    pre = post = 0; // the test may run again in the same process (--gtest_repeat)
    conn_set_select_hooks(
        [](int n, fd_set*, fd_set*, fd_set*, timeval*) {
            ++pre;
            return n;
        },
        [](int, fd_set*, fd_set*, fd_set*) { ++post; });
    timeval tv{0, 1000};
    EXPECT_EQ(0, conn_hooked_select(0, nullptr, nullptr, nullptr, &tv));
    conn_set_select_hooks(nullptr, nullptr);
    EXPECT_EQ(1, pre);
    EXPECT_EQ(1, post);
}

// The scan holds the queue's lock while it waits and chooses a ready port; a
// thread holding a connection's lock may need the queue's lock (a new
// connection is added, an interest changes). The scan passes a busy port over
// instead of waiting for it, and serves it once it is free.
TEST_P(Queues, BusyPortIsPassedOverAndServedWhenFree) {
    ConnMultiThreadModel& mt = static_cast<ConnMultiThreadModel&>(ConnMultiThreadModelInstance());
    TestLib lib(GetParam(), mt);
    ASSERT_EQ(0, lib.rc);
    Recorder rec, recB;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* a = Client(lib, rec, port, 0);
    ASSERT_EQ(0, lastConnect);
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::promise<void> bDone;
    std::future<void> bDoneF = bDone.get_future();
    ConnectionPort* b = nullptr;
    {
        HeldElsewhere aHeld(a);
        ASSERT_EQ(5, write(peer, "hello", 5));
        std::thread scan([&] {
            while (!stop) {
                PORT_SCAN_ARGS args{};
                args.timeout = 5;
                lib.Queue().Poll(args);
                ++passes;
            }
        });
        // Let the scan find the busy port ready a few times (a scan that
        // waits for the port makes no pass at all).
        for (int i = 0; i < 1000 && passes < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(passes.load(), 5);
        std::thread connect([&] {
            b = Client(lib, recB, port, 0);
            bDone.set_value();
        });
        bool added = bDoneF.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!added) {
            ADD_FAILURE() << "a connection made while another's lock is held waits for ever";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        connect.join();
        EXPECT_EQ(0, lastConnect);
        EXPECT_EQ("", rec.Data());
        stop = true;
        scan.join();
    }
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Data() == "hello"; }));
    close(peer);
    int peerB = accept(ls, nullptr, nullptr);
    if (peerB >= 0)
        close(peerB);
    Drop(a);
    Drop(b);
    close(ls);
}

// A port whose close waited for a busy queue is closed while the next wait is
// prepared; the ports registered after it still go into that wait.
TEST_P(Queues, PendingCloseDuringPreparationKeepsTheLaterPorts) {
    ConnMultiThreadModel& mt = static_cast<ConnMultiThreadModel&>(ConnMultiThreadModelInstance());
    TestLib lib(GetParam(), mt);
    ASSERT_EQ(0, lib.rc);
    Recorder recA, recB;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* a = Client(lib, recA, port, 0);
    ASSERT_EQ(0, lastConnect);
    int peerA = accept(ls, nullptr, nullptr);
    ConnectionPort* b = Client(lib, recB, port, 0);
    ASSERT_EQ(0, lastConnect);
    int peerB = accept(ls, nullptr, nullptr);
    ASSERT_GE(peerA, 0);
    ASSERT_GE(peerB, 0);
    HeldElsewhere queueHeld(lib.Queue());
    {
        PortLock lock(a);
        EXPECT_EQ(2, a->Close(1, 0));
    }
    queueHeld.Release();
    ASSERT_EQ(5, write(peerB, "hello", 5));
    PORT_SCAN_ARGS args{};
    args.timeout = 2000;
    lib.Queue().Poll(args);
    EXPECT_EQ(PORT_STATE_CLOSED, a->next->state);
    ASSERT_TRUE(lib.RunUntil([&] { return recB.Data() == "hello"; }));
    a->Release("test");
    Drop(b);
    close(peerA);
    close(peerB);
    close(ls);
}

// A port whose lock a driver thread holds while the loop prepares its wait
// (a write in progress) must still end that wait when its data arrives: the
// loop waits here without a time-out, so a port left out of the wait would
// never be served.
TEST(PollQueue, PortBusyWhileTheWaitIsPreparedIsServedWithoutATimeout) {
    ConnMultiThreadModel& mt = static_cast<ConnMultiThreadModel&>(ConnMultiThreadModelInstance());
    TestLib lib(CP_POLL, mt);
    ASSERT_EQ(0, lib.rc);
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = NewConnection(lib, &rec);
    CONN_ADDRESS addr = Loopback(port);
    ASSERT_EQ(0, c->Connect(addr, nullptr, 0));
    c->conn_handle = c->GetOldHandle();
    lib.AddConnection(c);
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::atomic<bool> scanning{false}, got{false}, stop{false};
    HeldElsewhere cHeld(c);
    std::thread scan([&] {
        scanning = true;
        while (!stop && rec.Data() != "hello") {
            PORT_SCAN_ARGS args{};
            args.timeout = -1;
            lib.Queue().Poll(args);
        }
        got = rec.Data() == "hello";
    });
    while (!scanning)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop is preparing its waits while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cHeld.Release();
    ASSERT_EQ(5, write(peer, "hello", 5));
    for (int i = 0; i < 5000 && !got; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!got) {
        ADD_FAILURE() << "data for a port busy while the wait was prepared is never read";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    stop = true;
    scan.join();
    close(peer);
    {
        PortLock lock(c);
        c->Close(0, 0);
    }
    c->Release("test");
    close(ls);
}

namespace {

// An event queue that only counts the wakes it is given.
class CountingQueue : public IOQueue {
public:
    CountingQueue() : IOQueue(ConnMultiThreadModelInstance()) {}
    int Init(const CONN_CREATE*) override { return 0; }
    void Wake() override { ++wakes; }
    std::atomic<int> wakes{0};
};

ConnPort* Bottom(ConnPort* p) {
    while (p->next)
        p = p->next;
    return p;
}

} // namespace

// A queue preparing its wait asks a busy stack (through its transport, as
// the queues do) to be woken; the holder wakes it as it lets the stack go,
// once, and a stack taken at once leaves no request behind.
TEST(PortRelease, TheHolderWakesTheAskingQueueOnceAsItLetsGo) {
    ConnMultiThreadModel& mt = static_cast<ConnMultiThreadModel&>(ConnMultiThreadModelInstance());
    TestLib lib(CP_POLL, mt);
    ASSERT_EQ(0, lib.rc);
    ConnectionPort* c = NewConnection(lib, nullptr);
    ConnPort* transport = Bottom(c);
    CountingQueue q;

    ASSERT_EQ(1, transport->TryLockOrAsk(q));
    transport->UnLock();
    EXPECT_EQ(0, q.wakes.load());

    {
        HeldElsewhere held(c);
        EXPECT_EQ(0, transport->TryLockOrAsk(q));
        EXPECT_EQ(0, transport->TryLockOrAsk(q));
        EXPECT_EQ(0, q.wakes.load());
        held.Release();
        EXPECT_EQ(1, q.wakes.load());
    }
    // The request went with that wake.
    { PortLock lock(c); }
    EXPECT_EQ(1, q.wakes.load());
    {
        PortLock lock(c);
        ASSERT_EQ(1, transport->TryLockOrAsk(q));
        transport->UnLock();
    }
    EXPECT_EQ(0, c->releaseWaiter.load() != nullptr);
    EXPECT_EQ(1, q.wakes.load());
    c->Release("test");
}

// A send's wake of the loop waits for the thread that holds the stack to let
// it go (the loop could not take the port before), and is given at the
// outermost release only; a thread that does not hold the stack wakes at once.
// A writer whose output went out within the hold (write and flush) owes none.
TEST(PortRelease, AWakeOwedUnderTheLockIsGivenAtTheOutermostRelease) {
    ConnMultiThreadModel& mt = static_cast<ConnMultiThreadModel&>(ConnMultiThreadModelInstance());
    TestLib lib(CP_POLL, mt);
    ASSERT_EQ(0, lib.rc);
    ConnectionPort* c = NewConnection(lib, nullptr);
    ConnPort* transport = Bottom(c);
    auto* writer = dynamic_cast<FDPort*>(transport);
    ASSERT_NE(nullptr, writer);
    CountingQueue q;
    EXPECT_FALSE(transport->WakeAtRelease(q, nullptr));
    {
        PortLock outer(c);
        {
            PortLock inner(c);
            EXPECT_TRUE(transport->WakeAtRelease(q, nullptr));
        }
        EXPECT_EQ(0, q.wakes.load());
    }
    EXPECT_EQ(1, q.wakes.load());
    { PortLock again(c); }
    EXPECT_EQ(1, q.wakes.load());
    {
        HeldElsewhere held(c);
        EXPECT_FALSE(transport->WakeAtRelease(q, nullptr));
    }
    EXPECT_EQ(1, q.wakes.load());
    struct Case {
        bool wantsWriteAtRelease;
        int wakes;
    } cases[] = {{true, 2}, {false, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.wantsWriteAtRelease);
        {
            PortLock hold(c);
            writer->SetEventMask(FD_WRITE_BIT);
            EXPECT_TRUE(transport->WakeAtRelease(q, writer));
            if (!k.wantsWriteAtRelease)
                writer->ClrEventMask(FD_WRITE_BIT);
        }
        EXPECT_EQ(k.wakes, q.wakes.load());
    }
    c->Release("test");
}

// Whether the empty-output report reaches anything, by event procedure.
TEST(PortRelease, OutputEmptyIsTakenWhereAProcedureSeesIt) {
    TestLib lib(CP_POLL);
    ASSERT_EQ(0, lib.rc);
    Recorder rec;
    const struct {
        const char* name;
        CONN_EVENT_PROC proc;
        bool withCookie;
        bool takes;
    } cases[] = {
        {"none", nullptr, true, false},
        {"dummy", DummyConnectionEventProc, true, false},
        {"descriptor interface", OldConnectionEventProc, true, false},
        // Without its record every event closes the connection.
        {"descriptor interface, no record", OldConnectionEventProc, false, true},
        {"application", Recorder::Proc, true, true},
    };
    for (const auto& k : cases) {
        ConnectionPort* c = NewConnection(lib, &rec, "tcp", 3);
        c->event_proc = k.proc;
        c->cookie = k.withCookie ? static_cast<void*>(&rec) : nullptr;
        EXPECT_EQ(k.takes, Bottom(c)->TakesOutputEmpty()) << k.name;
        c->Release("test");
    }
}

// Output on an idle socket asks nothing of the kernel for its writability.
// Given between the passes of one thread, it is posted and the next pass
// writes it before it waits. Given by a thread other than the loop's in the
// multi-threaded model, it is written within the call; a send that follows
// while the loop has not yet reported the first one's empty output waits for
// the loop, which writes it (a burst goes out together). Where something sees
// the empty-output report (an application), the loop reports it, on its own
// thread; where nothing does (the descriptor interface), nothing is left for
// the loop.
TEST_P(Queues, OutputOnAnIdleSocketAsksNothingOfTheKernel) {
    const struct {
        const char* name;
        bool application;
        int protoid;
        bool loopWaits;
    } cases[] = {
        {"descriptor interface, between passes", false, -1, false},
        {"descriptor interface, framed, between passes", false, 3, false},
        {"application, between passes", true, -1, false},
        {"descriptor interface, the loop waiting", false, -1, true},
        {"application, framed, the loop waiting", true, 3, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TestLib lib(GetParam(),
                    k.loopWaits ? ConnMultiThreadModelInstance() : ConnSingleThreadModelInstance());
        ASSERT_EQ(0, lib.rc);
        Recorder rec;
        std::atomic<int> empties{0};
        std::atomic<bool> reportedOnSender{false};
        const auto sender = std::this_thread::get_id();
        rec.onEvent = [&](CONN_EVENT* e) {
            if (e->event == CONN_EVENT_OUTPUT_EMPTY) {
                ++empties;
                if (std::this_thread::get_id() == sender)
                    reportedOnSender = true;
            }
        };
        int port = 0;
        int ls = RawListen(port);
        ConnectionPort* c = NewConnection(lib, k.application ? &rec : nullptr, "tcp", k.protoid);
        CONN_ADDRESS a = Loopback(port);
        ASSERT_EQ(0, c->Connect(a, nullptr, 1));
        c->conn_handle = c->GetOldHandle();
        lib.AddConnection(c);
        auto* transport = dynamic_cast<FDPort*>(Bottom(c));
        ASSERT_NE(nullptr, transport);
        // Connected, and the connect's own writability handled.
        ASSERT_TRUE(lib.RunUntil([&] {
            return transport->GetState() == PORT_STATE_CONNECTED &&
                   !(transport->GetEventMask() & FD_WRITE_BIT) && !transport->posted.load();
        }));
        const int before = empties.load();
        reportedOnSender = false;
        int peer = accept(ls, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        std::atomic<bool> stop{false};
        std::thread loop;
        if (k.loopWaits) {
            loop = std::thread([&] {
                while (!stop.load())
                    lib.Pass(30000);
            });
            while (!lib.Queue().waiting.load())
                std::this_thread::yield();
        }
        const std::string want = k.protoid < 0 ? std::string("ping") : Frame("ping");
        {
            PortLock lock(c);
            CBUFFER b{"ping", 4};
            ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
            int queued = -1;
            ASSERT_EQ(0, c->Control(PORT_GET_QUEUE_SIZE, &queued, sizeof queued));
            EXPECT_EQ(k.loopWaits ? 0 : static_cast<int>(want.size()), queued);
            EXPECT_EQ(0, transport->GetEventMask() & FD_WRITE_BIT);
            EXPECT_EQ(k.application || !k.loopWaits, transport->posted.load());
            if (k.loopWaits && k.application) {
                // The report is not given yet: the next send waits for the loop.
                ASSERT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
                ASSERT_EQ(0, c->Control(PORT_GET_QUEUE_SIZE, &queued, sizeof queued));
                EXPECT_EQ(static_cast<int>(want.size()), queued);
            }
        }
        if (!k.loopWaits)
            lib.Pass(0);
        EXPECT_EQ(want, ReadExactly(peer, want.size()));
        if (k.loopWaits && k.application) {
            EXPECT_EQ(want, ReadExactly(peer, want.size()));
        }
        if (k.application) {
            for (clock64_t end = NowMs() + 5000; empties.load() == before && NowMs() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_LE(before + 1, empties.load());
        }
        EXPECT_FALSE(reportedOnSender.load() && k.loopWaits);
        stop = true;
        if (loop.joinable()) {
            lib.Queue().Wake();
            loop.join();
        }
        EXPECT_FALSE(transport->posted.load());
        EXPECT_EQ(0, transport->GetEventMask() & FD_WRITE_BIT);
        Drop(c);
        close(peer);
        close(ls);
    }
}

// Output given inside the loop's scan (from an event procedure) waits for
// the end of the handler and goes out then, all of it and in order, before
// the scan waits again; one empty-output report follows it. A socket that
// takes only part of it keeps the rest for its writability.
TEST_P(Queues, OutputGivenInsideTheScanLeavesAtTheEndOfTheHandler) {
    TestLib lib(GetParam());
    ASSERT_EQ(0, lib.rc);
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = NewConnection(lib, &rec, "tcp", 3);
    CONN_ADDRESS a = Loopback(port);
    ASSERT_EQ(0, c->Connect(a, nullptr, 1));
    c->conn_handle = c->GetOldHandle();
    lib.AddConnection(c);
    auto* transport = dynamic_cast<FDPort*>(Bottom(c));
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_CONNECTED) == 1; }));
    ASSERT_TRUE(lib.RunUntil(
        [&] { return !transport->posted.load() && !(transport->GetEventMask() & FD_WRITE_BIT); }));
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Each message received is answered with three, and a large one that the
    // socket cannot take at once (the peer does not read yet).
    const std::string big(4 * 1024 * 1024, 'b');
    int queuedAtEnd = -1;
    rec.onEvent = [&](CONN_EVENT* e) {
        if (e->event != CONN_EVENT_DATA)
            return;
        for (const char* t : {"one", "two", "three"}) {
            CBUFFER b{t, static_cast<int>(std::strlen(t))};
            EXPECT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
        }
        int queued = -1;
        c->Control(PORT_GET_QUEUE_SIZE, &queued, sizeof queued);
        queuedAtEnd = queued;
        if (std::string(static_cast<const char*>(e->data), static_cast<size_t>(e->size)) == "big") {
            CBUFFER b{big.data(), static_cast<int>(big.size())};
            EXPECT_EQ(0, c->Send(&b, 1, nullptr, nullptr));
        }
    };
    const int empties = rec.Count(CONN_EVENT_OUTPUT_EMPTY);
    const std::string small = Frame("small");
    ASSERT_EQ(static_cast<ssize_t>(small.size()), write(peer, small.data(), small.size()));
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_OUTPUT_EMPTY) == empties + 1; }));
    // Nothing had left while the procedure ran.
    EXPECT_EQ(3 + 3 + 5 + 12, queuedAtEnd);
    EXPECT_EQ(Frame("one") + Frame("two") + Frame("three"), ReadExactly(peer, 23));
    EXPECT_EQ(0, transport->GetEventMask() & FD_WRITE_BIT);

    const std::string askBig = Frame("big");
    ASSERT_EQ(static_cast<ssize_t>(askBig.size()), write(peer, askBig.data(), askBig.size()));
    ASSERT_TRUE(lib.RunUntil([&] { return (transport->GetEventMask() & FD_WRITE_BIT) != 0; }));
    EXPECT_EQ(empties + 1, rec.Count(CONN_EVENT_OUTPUT_EMPTY));
    std::string all;
    clock64_t end = NowMs() + 10000;
    // The three frames, then the long message: its 32-byte extension header
    // and chunks of at most 16,380 bytes, each behind a 4-byte length.
    const size_t chunks = (big.size() + 16379) / 16380;
    const size_t want = 23 + 32 + big.size() + 4 * chunks;
    while (all.size() < want && NowMs() < end) {
        lib.Pass(1);
        char buf[65536];
        ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0)
            all.append(buf, static_cast<size_t>(r));
    }
    ASSERT_EQ(want, all.size());
    EXPECT_EQ(Frame("one") + Frame("two") + Frame("three"), all.substr(0, 23));
    EXPECT_TRUE(lib.RunUntil([&] { return rec.Count(CONN_EVENT_OUTPUT_EMPTY) == empties + 2; }));
    Drop(c);
    close(peer);
    close(ls);
}

// A connected port whose lock a driver thread holds while the wait is
// prepared stays in the wait with its interest: its data ends the wait at
// once, not after the holder lets it go. Found ready while still busy, it
// sits the next wait out (its readiness would end every wait until then), and
// is served once it is let go.
TEST(PollQueue, BusyConnectedPortStaysInTheWaitAndSitsOutOnceFoundReady) {
    ConnMultiThreadModel& mt = static_cast<ConnMultiThreadModel&>(ConnMultiThreadModelInstance());
    TestLib lib(CP_POLL, mt);
    ASSERT_EQ(0, lib.rc);
    Recorder rec;
    int port = 0;
    int ls = RawListen(port);
    ConnectionPort* c = NewConnection(lib, &rec);
    CONN_ADDRESS addr = Loopback(port);
    ASSERT_EQ(0, c->Connect(addr, nullptr, 0));
    c->conn_handle = c->GetOldHandle();
    lib.AddConnection(c);
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    auto* transport = dynamic_cast<FDPort*>(Bottom(c));
    ASSERT_NE(nullptr, transport);
    {
        HeldElsewhere held(c);
        ASSERT_EQ(5, write(peer, "hello", 5));
        PORT_SCAN_ARGS args{};
        args.timeout = 20000;
        const clock64_t start = NowMs();
        // Ready but not to be had: the pass ends without a port handed out.
        EXPECT_EQ(1, lib.Queue().Poll(args));
        EXPECT_LT(NowMs() - start, 10000);
        EXPECT_TRUE(transport->bWaitRelease);
        EXPECT_EQ("", rec.Data());
    }
    ASSERT_TRUE(lib.RunUntil([&] { return rec.Data() == "hello"; }));
    EXPECT_FALSE(transport->bWaitRelease);
    close(peer);
    {
        PortLock lock(c);
        c->Close(0, 0);
    }
    c->Release("test");
    close(ls);
}
