// Frame reception on the raw path: reassembly across reads, header-only
// frames, the faults that drop a connection, and long bodies.
#include "support.h"

#include "settings/Clock.h"
#include "tables/Statistics.h"

namespace {

// Runs reception steps while the connection asks for them and returns the
// bodies completed.
std::vector<std::string> drain(TCPIPSocket& c) {
    std::vector<std::string> out;
    c.setReadAnotherMsg();
    while (c.isAnotherMsg()) {
        int rc = c.sRecv();
        if (rc > 6)
            out.emplace_back(c.getXmlMsg(), static_cast<size_t>(rc));
    }
    return out;
}

std::string body(char fill, size_t n) {
    std::string b = "<?xml";
    b.resize(n, fill);
    return b;
}

class ReceptionTest : public ZerrinTest {
protected:
    void SetUp() override {
        ZerrinTest::SetUp();
        peer = connectLoggedIn(listener, conn);
        ASSERT_GE(peer, 0);
    }
    // Writes the bytes and collects what the connection completes from them.
    std::vector<std::string> feed(const std::string& bytes) {
        writeAll(peer, bytes);
        EXPECT_TRUE(waitReadable(*conn));
        return drain(*conn);
    }

    Listener listener;
    TCPIPSocket* conn = nullptr;
    int peer = -1;
};

TEST_F(ReceptionTest, TwoFramesCutAtEveryOffsetGiveTheSameTwoFrames) {
    const std::string b1 = body('a', 120), b2 = body('b', 301);
    const std::string stream = dataFrame(b1) + dataFrame(b2);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        std::vector<std::string> got = feed(stream.substr(0, cut));
        std::vector<std::string> rest = feed(stream.substr(cut));
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(got[0], b1) << "cut at " << cut;
        EXPECT_EQ(got[1], b2) << "cut at " << cut;
        ASSERT_EQ(conn->getState(), LOGGEDIN);
    }
}

TEST_F(ReceptionTest, SeveralFramesInOneReadAreAllDelivered) {
    const std::string b1 = body('x', 100), b2 = body('y', 50);
    const std::string resp(header(1, 2));
    std::vector<std::string> got = feed(dataFrame(b1) + resp + dataFrame(b2) + resp);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], b1);
    EXPECT_EQ(got[1], b2);
    EXPECT_EQ(conn->getState(), LOGGEDIN);
}

// Bodies above 32,765 bytes need the length field read unsigned.
TEST_F(ReceptionTest, LongBodiesAreReadWhole) {
    for (size_t n : {32766u, 40000u, 65533u}) {
        const std::string b = body('L', n);
        const std::string frame = dataFrame(b);
        std::vector<std::string> got;
        // In pieces, as a busy peer would write them.
        for (size_t off = 0; off < frame.size(); off += 12000) {
            std::vector<std::string> part = feed(frame.substr(off, 12000));
            got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_EQ(got.size(), 1u) << n;
        EXPECT_EQ(got[0].size(), n);
        EXPECT_EQ(got[0], b);
        EXPECT_EQ(conn->getState(), LOGGEDIN);
    }
}

TEST_F(ReceptionTest, KeepAliveRequestIsAnsweredOnTheSameConnection) {
    const int64_t answered = stats.get(Statistics::KeepAliveRespSentToZR);
    const std::string b = body('k', 80);
    // A keep-alive request and a data frame sharing one read.
    std::vector<std::string> got = feed(header(0, 2) + dataFrame(b));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], b);
    EXPECT_EQ(readSome(peer, 6), header(1, 2));
    EXPECT_EQ(stats.get(Statistics::KeepAliveRespSentToZR), answered + 1);
    EXPECT_EQ(conn->getState(), LOGGEDIN);
    EXPECT_FALSE(conn->isNeedsKeepAlive());
}

TEST_F(ReceptionTest, KeepAliveResponseIsOnlyCounted) {
    const int64_t before = stats.get(Statistics::KeepAliveRespRecFromZR);
    EXPECT_TRUE(feed(header(1, 2)).empty());
    EXPECT_EQ(stats.get(Statistics::KeepAliveRespRecFromZR), before + 1);
    EXPECT_EQ(readSome(peer, 1, 50), "");
    EXPECT_EQ(conn->getState(), LOGGEDIN);
}

TEST_F(ReceptionTest, EmptyDataFrameIsSkippedAndReceptionGoesOn) {
    const std::string b = body('e', 40);
    std::vector<std::string> got = feed(header(3, 2) + dataFrame(b));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], b);
    EXPECT_EQ(conn->getState(), LOGGEDIN);
}

struct DroppingCase {
    const char* name;
    std::string bytes;
    bool socketClosed; // the connection closes its socket at once
};

class DroppingFrameTest : public ReceptionTest, public ::testing::WithParamInterface<DroppingCase> {};

TEST_P(DroppingFrameTest, ConnectionBecomesDisconnected) {
    const DroppingCase& c = GetParam();
    // Bytes after the bad header must not be read as frames of this session.
    std::vector<std::string> got = feed(c.bytes + dataFrame(body('z', 30)));
    EXPECT_EQ(conn->getState(), DISCONNECTED);
    if (c.socketClosed) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(conn->getSocketHandle(), -1);
        EXPECT_EQ(readSome(peer, 1), "") << "the peer sees the close";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, DroppingFrameTest,
                         ::testing::Values(DroppingCase{"ErrorFrame", header(2, 2), false},
                                           DroppingCase{"UnknownType", header(7, 2), true},
                                           DroppingCase{"LengthZero", header(3, 0), true},
                                           DroppingCase{"LengthOne", header(3, 1), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceptionTest, PeerCloseDisconnects) {
    ::shutdown(peer, SHUT_RDWR);
    ASSERT_TRUE(waitReadable(*conn));
    EXPECT_TRUE(drain(*conn).empty());
    EXPECT_EQ(conn->getState(), DISCONNECTED);
}

TEST_F(ReceptionTest, HundredEmptyReadsInARowDisconnect) {
    for (int i = 0; i < 99; ++i)
        EXPECT_EQ(conn->sRecv(), 0);
    EXPECT_EQ(conn->getState(), LOGGEDIN);
    EXPECT_EQ(conn->sRecv(), 0);
    EXPECT_EQ(conn->getState(), DISCONNECTED);
    EXPECT_EQ(TCPIPSocketTestPeer::emptyReads(*conn), 0);
}

TEST_F(ReceptionTest, ReadWithDataResetsTheEmptyReadCount) {
    for (int i = 0; i < 60; ++i)
        conn->sRecv();
    feed(dataFrame(body('r', 20)));
    for (int i = 0; i < 60; ++i)
        conn->sRecv();
    EXPECT_EQ(conn->getState(), LOGGEDIN);
}

TEST_F(ReceptionTest, ReconnectStartsReassemblyAfresh) {
    // Half a frame, then the connection is closed and created again.
    writeAll(peer, dataFrame(body('h', 200)).substr(0, 50));
    ASSERT_TRUE(waitReadable(*conn));
    drain(*conn);
    conn->sClose();
    ASSERT_TRUE(conn->sCreate());
    ASSERT_TRUE(TCPIPSocketTestPeer::connectOnly(*conn));
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    conn->setState(LOGGEDIN);
    const std::string b = body('n', 60);
    std::vector<std::string> got = feed(dataFrame(b));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], b);
}

} // namespace
