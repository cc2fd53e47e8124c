// The connection-library road of the connections: the Zerrin framing, the
// units the input callback hands over, connect, write, close and the
// callbacks, over the real connection library with its main loop on a
// thread of its own.
#include "support.h"

#include "kestova/conn_api.h"
#include "tables/Statistics.h"
#include "zerrin/LibraryRoad.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace {

struct PacketCase {
    std::string bytes;
    int expected;
};

TEST(YorFraming, PacketLengthComesFromTheUnsignedLengthField) {
    const PacketCase cases[] = {
        {"", 0},
        {std::string("\0\0\0\2\2", 5), 0}, // fewer than 6 bytes: wait for more
        {header(0, 2), 6},                 // header-only frame
        {header(2, 0), 6},                 // a length below 2 counts as 2
        {header(2, 1), 6},                 //
        {header(3, 10), 14},               // 6 + 8 bytes of body
        {header(3, 0x8000), 0x8000 + 4},   // read unsigned, unlike the raw road
        {header(3, 0xFFFF), 65539},        // the largest packet
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(yorProtoPacketLength(nullptr, reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                       static_cast<int>(c.bytes.size())),
                  c.expected);
    }
    // The whole frames after the first in the bytes given join its packet,
    // up to the unit bound; a frame whose length is below 2 stays alone.
    const std::string a = dataFrame("<A/>"), b = dataFrame("<Bb/>"), big = dataFrame(std::string(30000, 'x'));
    const PacketCase following[] = {
        {a + b, static_cast<int>(a.size() + b.size())},
        {a + b + a, static_cast<int>(2 * a.size() + b.size())},
        {a + b.substr(0, 7), static_cast<int>(a.size())},                  // the next one not whole yet
        {a + b.substr(0, 5), static_cast<int>(a.size())},                  // nor its header
        {a + header(3, 1) + b, static_cast<int>(a.size())},                // a length below 2 ends it
        {header(3, 1) + a, 6},                                             // and is a packet alone
        {header(0, 2) + a, 6},                                             // as is a header first
        {a + header(0, 2) + b, static_cast<int>(a.size() + 6 + b.size())}, // a header inside joins
        {big + big + big, static_cast<int>(2 * big.size())},               // up to 65,536 bytes
        {big + big + a, static_cast<int>(2 * big.size() + a.size())},
        {header(3, 0xFFFF) + std::string(0xFFFD, 'y') + a, 65539}, // the largest frame alone
    };
    for (const PacketCase& c : following) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(yorProtoPacketLength(nullptr, reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                       static_cast<int>(c.bytes.size())),
                  c.expected);
    }
    const unsigned char data[] = {1, 2, 3};
    unsigned char* out = nullptr;
    int n = 0;
    EXPECT_EQ(yorProtoProcessInput(nullptr, data, 3, &out, &n), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(yorProtoProcessOutput(nullptr, data, 2, &out, &n), 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(yorProtoInit(nullptr), 0);
    EXPECT_EQ(yorProtoDispose(nullptr), 0);
    EXPECT_EQ(yorProtocol.proto_packet_length, &yorProtoPacketLength);
    EXPECT_EQ(yorProtocol.proto_output_copy, nullptr);
}

struct UnitCase {
    const char* name;
    std::string unit;
    std::vector<std::string> queued;
};

class UnitTest : public ZerrinTest {};

TEST_F(UnitTest, EachFrameOfAUnitIsQueuedOnceWithoutItsHeader) {
    const std::string body8 = "<Abc/>xy";
    const UnitCase cases[] = {
        {"header only", header(0, 2), {header(0, 2)}},
        {"data frame of L = 10", dataFrame(body8), {body8}},
        {"two frames in one unit", dataFrame("<A/>") + dataFrame("<B/>"), {"<A/>", "<B/>"}},
        {"body past the end", header(3, 40) + "short", {}},
        {"length field below 2", header(3, 1) + "xxxx", {}},
    };
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketListTestPeer::reset(sktList);
        queueReceivedUnit(7, reinterpret_cast<const unsigned char*>(c.unit.data()),
                          static_cast<int>(c.unit.size()));
        std::vector<std::string> got;
        for (const auto& r : SocketListTestPeer::queued(sktList)) {
            EXPECT_EQ(r.first, 7);
            got.push_back(r.second);
        }
        EXPECT_EQ(got, c.queued);
    }
    SocketListTestPeer::reset(sktList);
}

// The records the driver's side has dispatched come back to the loop's side
// and carry the next messages: each whole and ended by a zero byte, whatever
// the record held before (a longer message, two frames, a header alone).
TEST_F(UnitTest, DispatchedRecordsCarryTheNextMessagesWhole) {
    const std::string longBody = "<Long>" + std::string(300, 'L') + "</Long>";
    const UnitCase rounds[] = {
        {"a long message", dataFrame(longBody), {longBody}},
        {"two short ones", dataFrame("<B/>") + dataFrame("<Cc/>"), {"<B/>", "<Cc/>"}},
        {"a header alone", header(0, 2), {header(0, 2)}},
        {"three again",
         dataFrame("<D/>") + dataFrame("<E/>") + dataFrame(longBody),
         {"<D/>", "<E/>", longBody}},
        {"one", dataFrame("<F/>"), {"<F/>"}},
    };
    SocketList::ResponseBatch batch, spares;
    // A short message in a record that once held the long one: a record used
    // again, not one made for it.
    int shortInLong = 0;
    for (const UnitCase& c : rounds) {
        SCOPED_TRACE(c.name);
        cutReceivedUnit(7, reinterpret_cast<const unsigned char*>(c.unit.data()),
                        static_cast<int>(c.unit.size()), batch, &spares);
        sktList.addResponseMsgsToList(batch, &spares);
        EXPECT_TRUE(batch.empty());
        std::vector<std::string> got;
        for (const auto& r : SocketListTestPeer::queued(sktList))
            got.push_back(r.second);
        EXPECT_EQ(got, c.queued);
        for (ResponseMsgsToProcess* r : SocketListTestPeer::queuedRecords(sktList)) {
            EXPECT_EQ(r->getXmlMsg()[r->getLen()], '\0');
            shortInLong += r->getLen() < 10 && r->capacity() > longBody.size();
        }
        // No connection has descriptor 7: each message is logged and dropped.
        EXPECT_EQ(sktList.processRespMsgs(), static_cast<int>(c.queued.size()));
    }
    EXPECT_GE(shortInLong, 1) << "dispatched records are used again";
    SocketListTestPeer::reset(sktList);
}

// However large a burst, the records kept for the next messages hold no
// more than 64 KB together, and a record grown past 2 KB is freed, not kept;
// the spares given back to the loop's side leave the count.
TEST_F(UnitTest, KeptRecordsStayWithinTheirBoundInBytes) {
    const struct {
        const char* name;
        size_t body;
        int count;
    } bursts[] = {
        {"many short answers", 40, 600},
        {"answers of 1.5 KB", 1500, 120},
        {"answers of 3 KB", 3000, 40},
        {"short ones after the long", 40, 600},
    };
    SocketList::ResponseBatch batch, spares;
    for (const auto& b : bursts) {
        SCOPED_TRACE(b.name);
        std::string unit;
        for (int i = 0; i < b.count; ++i)
            unit += dataFrame("<A>" + std::string(b.body, 'x') + "</A>");
        cutReceivedUnit(7, reinterpret_cast<const unsigned char*>(unit.data()), static_cast<int>(unit.size()),
                        batch, &spares);
        sktList.addResponseMsgsToList(batch, &spares);
        EXPECT_EQ(sktList.processRespMsgs(), b.count);
        size_t counted = 0;
        size_t total = 0;
        for (size_t c : SocketListTestPeer::spareCapacities(sktList, counted)) {
            EXPECT_LE(c, 2048u);
            total += c;
        }
        EXPECT_EQ(total, counted);
        EXPECT_LE(total, 65536u);
        if (b.body < 2048) {
            EXPECT_GT(total, 0u) << "dispatched records are kept";
        }
    }
    SocketListTestPeer::reset(sktList);
}

// The connection library with its main loop on its own thread, for the
// tests of one suite.
class LibraryRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(conn_startup_ex(0, nullptr, CP_POLL, 1), 0);
        libraryRoadUp.store(true);
        stop.store(false); // the suite may run again in the same process (--gtest_repeat)
        loop = std::thread([] {
            while (!stop.load())
                conn_main_loop();
        });
    }
    static void TearDownTestSuite() {
        {
            std::lock_guard<LibraryMutex> g(csThread);
            SocketListTestPeer::reset(sktList);
        }
        stop.store(true);
        conn_shutdown();
        loop.join();
        libraryRoadUp.store(false);
        conn_cleanup();
        conn_free_queue(&socket_queue);
    }
    void SetUp() override {
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.init();
        cfg.setUsingCommonLib("true");
        cfg.setIVRName("ivr1");
        cfg.setConnectionLevel(65);
        // One name per process: the test programs run side by side in one
        // directory, and each removes its own file when a test ends.
        cfg.setLogFileName(("library_road_test_log_" + std::to_string(getpid())).c_str());
        cfg.setLogPrintLevel("debug");
        logr.setConfig(true);
        SocketListTestPeer::reset(sktList);
    }
    void TearDown() override {
        std::lock_guard<LibraryMutex> g(csThread);
        SocketListTestPeer::reset(sktList);
        std::string name = logr.getLogFileName() ? logr.getLogFileName() : "";
        cfg.setLogPrintLevel("none");
        logr.setConfig(false);
        if (!name.empty())
            std::remove(name.c_str());
    }

    // Polls cond under csThread until it holds or the bound passes.
    static bool within(const std::function<bool()>& cond, int ms = kWaitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<LibraryMutex> g(csThread);
                if (cond())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // A connection of the list connected through the library: the connect
    // callback sends the login at once (state LOGININPROCESS), which the peer
    // reads here; returns the accepted peer.
    int connect(Listener& l, TCPIPSocket*& conn) {
        {
            std::lock_guard<LibraryMutex> g(csThread);
            conn = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
            if (!conn || !conn->sConnectToZerrin())
                return -1;
            EXPECT_EQ(conn->getState(), CONNECTINPROCESS);
        }
        int peer = l.accept();
        TCPIPSocket* c = conn;
        EXPECT_TRUE(within([&] { return c->getState() == LOGININPROCESS; }))
            << "the connect callback did not log in";
        const std::string head = readSome(peer, 6);
        EXPECT_EQ(head.size(), 6u) << "no login frame";
        if (head.size() == 6) {
            const size_t length =
                (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
            const std::string body = readSome(peer, length > 2 ? length - 2 : 0);
            EXPECT_NE(body.find("LoginReq"), std::string::npos) << body;
        }
        return peer;
    }

    // The same, and the connection taken as logged in.
    int connectLoggedIn(Listener& l, TCPIPSocket*& conn) {
        const int peer = connect(l, conn);
        if (peer >= 0) {
            std::lock_guard<LibraryMutex> g(csThread);
            conn->setState(LOGGEDIN);
        }
        return peer;
    }

    static std::string logText() {
        std::ifstream f(logr.getLogFileName() ? logr.getLogFileName() : "");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    static std::thread loop;
    static std::atomic<bool> stop;
};
std::thread LibraryRoadTest::loop;
std::atomic<bool> LibraryRoadTest::stop{false};

TEST_F(LibraryRoadTest, SendIsWrittenAtOnceWithItsOwnHeader) {
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connect(l, c);
    ASSERT_GE(peer, 0);
    const std::string frame = dataFrame("<QormMsg><Ping/></QormMsg>");
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(c->sSend(frame.data(), static_cast<int>(frame.size())));
        EXPECT_TRUE(c->sSelect(CHKT_READ, true, true)) << "the library road needs no readiness check";
    }
    EXPECT_EQ(readSome(peer, frame.size()), frame);
}

// Units of two connections arrive together: each is charged to the
// connection it came on, so a keep-alive request is answered on its own
// server and only there.
TEST_F(LibraryRoadTest, UnitsOfTwoConnectionsAreChargedToTheirOwn) {
    Listener la, lb;
    TCPIPSocket *a = nullptr, *b = nullptr;
    int pa = connect(la, a);
    int pb = connect(lb, b);
    ASSERT_GE(pa, 0);
    ASSERT_GE(pb, 0);
    {
        std::lock_guard<LibraryMutex> g(csThread);
        a->setState(LOGGEDIN);
        b->setState(LOGGEDIN);
    }
    const int64_t reads = stats.getSocketRead();
    writeAll(pb, header(0, 2));
    writeAll(pa, dataFrame("<unknown message a>"));
    writeAll(pb, dataFrame("<unknown message b>"));
    EXPECT_TRUE(within([&] { return SocketListTestPeer::queued(sktList).size() == 3; }));
    EXPECT_GE(stats.getSocketRead(), reads + 3);
    {
        std::lock_guard<LibraryMutex> g(csThread);
        auto q = SocketListTestPeer::queued(sktList);
        ASSERT_EQ(q.size(), 3u);
        int fdA = a->getFd(), fdB = b->getFd();
        for (const auto& r : q)
            EXPECT_EQ(r.first, r.second.find(" a>") != std::string::npos ? fdA : fdB) << r.second;
        sktList.processRespMsgs();
    }
    EXPECT_EQ(readSome(pb, 6), header(1, 2)) << "the keep-alive request was not answered on its server";
    EXPECT_EQ(readSome(pa, 6, 300), "") << "the other server got an answer";
}

// A frame whose body is shorter than a header is handled within its own
// bytes (AddressSanitizer saw the queued body read as a whole header).
TEST_F(LibraryRoadTest, ABodyShorterThanAHeaderIsReadWithinItsBytes) {
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connectLoggedIn(l, c);
    ASSERT_GE(peer, 0);
    for (const char* body : {"x", "<A/>"}) {
        SCOPED_TRACE(body);
        writeAll(peer, dataFrame(body));
        EXPECT_TRUE(within([&] { return SocketListTestPeer::queued(sktList).size() == 1; }));
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_EQ(sktList.processRespMsgs(), 1);
        EXPECT_EQ(c->getLenXmlMsg(), static_cast<int>(std::strlen(body)));
    }
}

// Whatever the peer's writes hold together or cut apart, each frame reaches
// the received queue once, whole and in order, through the library's
// packets (several frames of one read go as one).
TEST_F(LibraryRoadTest, FramesReadTogetherOrCutApartArriveEachWholeInOrder) {
    const std::string a = dataFrame("<A/>"), b = dataFrame("<Bb/>"), c3 = dataFrame("<Ccc/>");
    std::string many;
    std::vector<std::string> manyBodies;
    for (int k = 0; k < 300; ++k) {
        std::string body = "<M n=\"" + std::to_string(k) + "\">" + std::string(400, 'm') + "</M>";
        many += dataFrame(body);
        manyBodies.push_back(body);
    }
    const struct {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> queued;
    } cases[] = {
        {"three in one write", {a + b + c3}, {"<A/>", "<Bb/>", "<Ccc/>"}},
        {"a header alone among them", {a + header(0, 2) + b}, {"<A/>", header(0, 2), "<Bb/>"}},
        {"a length below 2 among them", {a + header(3, 1) + b}, {"<A/>", header(3, 1), "<Bb/>"}},
        {"one cut inside its body", {a + b.substr(0, 8), b.substr(8) + c3}, {"<A/>", "<Bb/>", "<Ccc/>"}},
        {"one cut inside its header", {a + b.substr(0, 3), b.substr(3) + c3}, {"<A/>", "<Bb/>", "<Ccc/>"}},
        {"more than a unit's bound", {many}, manyBodies},
    };
    Listener l;
    TCPIPSocket* conn = nullptr;
    int peer = connectLoggedIn(l, conn);
    ASSERT_GE(peer, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& w : c.writes) {
            writeAll(peer, w);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(within([&] { return SocketListTestPeer::queued(sktList).size() >= c.queued.size(); }));
        std::lock_guard<LibraryMutex> g(csThread);
        std::vector<std::string> got;
        for (const auto& r : SocketListTestPeer::queued(sktList)) {
            EXPECT_EQ(r.first, conn->getFd());
            got.push_back(r.second);
        }
        EXPECT_EQ(got, c.queued);
        sktList.processRespMsgs();
    }
}

// Queued frames go to the library in one hand-over made with csThread let go
// (a waiting caller's flush): another thread takes the lock meanwhile, the
// frames arrive whole and in order. A hand-over whose connection was closed
// since the writer noted it writes nothing.
TEST_F(LibraryRoadTest, AQueuedBatchIsHandedOverWithTheLockLetGo) {
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connect(l, c);
    ASSERT_GE(peer, 0);
    std::string expected;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        // Frames queue only while no debug line is written.
        cfg.setLogPrintLevel("flow");
        logr.setConfig(true);
        c->setState(LOGGEDIN);
        TCPIPSocket::setIdleAfterUs(10'000'000);
        for (int i = 0; i < 3; ++i) {
            const std::string frame = dataFrame("<QormMsg><F n=\"" + std::to_string(i) + "\"/></QormMsg>");
            expected += frame;
            ASSERT_TRUE(c->sQueue(frame.data(), static_cast<int>(frame.size()), 0));
        }
        // The first write of the connection is never queued; the rest are.
        ASSERT_TRUE(c->hasOutput());
    }
    const std::string first = expected.substr(0, dataFrame("<QormMsg><F n=\"0\"/></QormMsg>").size());
    EXPECT_EQ(readSome(peer, first.size()), first);
    // A second thread tries csThread all along: it gets it only while a
    // hand-over lets the lock go, which each round of frames gives it a
    // chance to see (the window is short: rounds are repeated until it did,
    // for up to 5 s, while a third thread drains the peer so that every
    // round's frames are taken at once).
    std::atomic<bool> tookIt{false}, done{false}, probing{false}, draining{true};
    std::string drained;
    std::mutex drainedLock;
    std::thread reader([&] {
        while (draining.load()) {
            std::string got = readSome(peer, 1 << 16, 20);
            std::lock_guard<std::mutex> g(drainedLock);
            drained += got;
        }
    });
    // Held throughout but for what the hand-overs let go.
    std::unique_lock<LibraryMutex> held(csThread);
    std::thread prober([&] {
        probing = true;
        while (!done.load())
            if (csThread.try_lock()) {
                tookIt = true;
                csThread.unlock();
            }
    });
    while (!probing.load())
        std::this_thread::yield();
    std::string written;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int round = 0; round < 20000 && !tookIt.load() && std::chrono::steady_clock::now() < until;
         ++round) {
        std::string more;
        for (int i = 0; i < 3; ++i) {
            const std::string frame =
                dataFrame("<QormMsg><R n=\"" + std::to_string(round * 3 + i) + "\"/></QormMsg>");
            more += frame;
            ASSERT_TRUE(c->sQueue(frame.data(), static_cast<int>(frame.size()), 0));
        }
        TCPIPSocket::setWritesReleaseLock(true);
        EXPECT_TRUE(c->flushOutput());
        TCPIPSocket::setWritesReleaseLock(false);
        EXPECT_FALSE(c->hasOutput());
        written += more;
    }
    TCPIPSocket::setIdleAfterUs(100);
    // Read before the test lets the lock go itself.
    const bool sawItFree = tookIt.load();
    held.unlock();
    done = true;
    prober.join();
    EXPECT_TRUE(sawItFree) << "no hand-over let csThread go";
    const std::string rest = expected.substr(first.size()) + written;
    const auto readBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(drainedLock);
            if (drained.size() >= rest.size())
                break;
        }
        if (std::chrono::steady_clock::now() > readBy)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    draining = false;
    reader.join();
    EXPECT_EQ(drained, rest);

    int fd = -1;
    uint32_t closes = 0;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        fd = c->getFd();
        closes = libraryCloses(fd);
    }
    const std::string late = dataFrame("<QormMsg><Late/></QormMsg>");
    EXPECT_EQ(writeLibraryBatch(fd, closes + 1, late.data(), static_cast<int>(late.size())),
              kClosedMeanwhile);
    EXPECT_EQ(readSome(peer, late.size(), 300), "") << "a batch for a closed connection was written";
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(c->sClose());
    }
    EXPECT_EQ(libraryCloses(fd), closes + 1) << "a close did not count";
}

TEST_F(LibraryRoadTest, PeerCloseDisconnectsAndForgetsTheDescriptor) {
    Listener l;
    TCPIPSocket* c = nullptr;
    int peer = connect(l, c);
    ASSERT_GE(peer, 0);
    ::close(peer);
    l.peers.clear();
    EXPECT_TRUE(within([&] { return c->getState() == DISCONNECTED && c->getFd() == -1; }));
    const std::string text = logText();
    const size_t at =
        text.find(" Socket with socket name = ivr1|" + std::to_string(l.port) + "|127.0.0.1, fd = ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("is disconnected from Zerrin\n", at), std::string::npos) << text;
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_TRUE(c->sClose());
    EXPECT_EQ(c->getState(), DISCONNECTED);
}

// The report of a connection gone that had to wait for the lock is dropped
// once that connection is closed: its number may be a new connection's by
// then, which the report must not disconnect.
TEST_F(LibraryRoadTest, AWaitingReportOfAClosedConnectionLeavesTheNextOnItsNumberAlone) {
    Listener l;
    TCPIPSocket* a = nullptr;
    int peer = connect(l, a);
    ASSERT_GE(peer, 0);
    TCPIPSocket* b = nullptr;
    int oldFd = -1;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        ::close(peer); // the report comes while this thread holds the lock
        l.peers.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        oldFd = a->getFd();
        EXPECT_TRUE(a->sClose());
        // The library lets the number go at its loop's next pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        b = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(b->sConnectToZerrin());
    }
    if (b->getFd() != oldFd)
        GTEST_SKIP() << "the new connection did not get the closed one's number (" << oldFd << ", "
                     << b->getFd() << ")";
    ASSERT_GE(l.accept(), 0);
    EXPECT_TRUE(within([&] { return b->getState() == LOGININPROCESS; })) << "no connect callback";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_EQ(b->getState(), LOGININPROCESS) << "the old connection's report reached the new one";
    EXPECT_EQ(b->getFd(), oldFd);
}

TEST_F(LibraryRoadTest, TlsParametersAreBuiltOnceAndKeptOn) {
    Listener l;
    std::lock_guard<LibraryMutex> g(csThread);
    TCPIPSocket* c = sktList.create("ivr1", l.port, "127.0.0.1", nullptr);
    ASSERT_NE(c, nullptr);
    c->setClientSidePort("0");
    c->setTLS("1");
    c->setTrustedCA("/nonexistent/ca.pem");
    c->setTLS("0"); // stays on
    ASSERT_TRUE(c->sConnectToZerrin());
    const std::string text = logText();
    const size_t at = text.find("Socket connection parameters updated, issuing conn_connect with connection "
                                "parameters = ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("transport"), std::string::npos) << line;
    EXPECT_NE(line.find("tls"), std::string::npos) << line;
    EXPECT_NE(line.find("/nonexistent/ca.pem"), std::string::npos) << line;
    EXPECT_EQ(line.find("certificate-key"), std::string::npos) << "an unset key was added: " << line;
    c->sClose();
    ASSERT_TRUE(c->sConnectToZerrin());
    EXPECT_NE(logText().find("Socket connection parameters do not need to be changed"), std::string::npos);
    c->sClose();
}

} // namespace
