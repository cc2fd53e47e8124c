// Fault injection: odd frames, paced and truncated writes, resets,
// half-closes, listeners that refuse, restart or never read.
#include "zsim/simulator.h"
#include "support/ports.h"

#include "raw_client.h"

#include <gtest/gtest.h>

using namespace zsim;
using namespace zsimtest;

namespace {

// Puts a running simulator through transport faults and watches the result from a raw socket
// client. The fixture opens one listener and connects one client, so a test can start by pushing
// to conn or sending from c. Faults are set off through sim, then checked on both sides: the bytes
// or close that c sees, and the requests, closes or writes that sim recorded. The member order
// matters, because the initializer of l0 calls sim, which must already exist.
struct ZsimFaults : ::testing::Test {
    Simulator sim;
    ListenerId l0 = sim.addListener();
    RawClient c;
    ConnId conn = 0;

    void SetUp() override {
        sim.start();
        ASSERT_TRUE(c.connect(sim.port(l0)));
        // The number is a running count of connections that includes the fixture's own and closed
        // ones. Tests that connect a second or third client therefore wait for 2 or 3, even after
        // the first is gone.
        auto ci = sim.waitForConnection(1, kWait);
        ASSERT_TRUE(ci);
        conn = ci->id;
    }
};

} // namespace

// The length field counts the body plus 2, so 0x8000 goes with 32766 body bytes and 0xFFFF with
// 65533. Lengths 0 and 1 are below that minimum and must still go out unchanged, since pushRaw
// sends the bytes as given.
TEST_F(ZsimFaults, SendsHeadersWithAnyTypeAndLengthField) {
    struct Case {
        unsigned type, length;
        std::string body;
    } cases[] = {
        {7, 2, ""},
        {0xFFFF, 2, ""},
        {3, 0, ""},
        {3, 1, ""},
        {3, 2, ""},
        {3, 0x8000, std::string(0x8000 - 2, 'x')},
        {3, 0xFFFF, std::string(65533, 'y')},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(sim.pushRaw(
            conn, rawHeader(static_cast<uint16_t>(k.type), static_cast<uint16_t>(k.length)) + k.body));
        // The header takes 6 bytes ahead of the body. Waiting for the full count first keeps the
        // comparison from seeing half a frame.
        ASSERT_TRUE(c.fill(6 + k.body.size()));
        EXPECT_EQ(c.buffered(), header(k.type, k.length) + k.body);
        c.read(); // takes the frame off the buffer
    }
}

TEST_F(ZsimFaults, BodiesAtTheSignedAndUnsignedLimits) {
    // With the 2 added, these give length fields of 32767, 32768 and 65535: the largest signed
    // 16-bit value, the one just past it, and the largest unsigned one.
    const std::size_t sizes[] = {32765, 32766, 65533};
    for (std::size_t size : sizes) {
        std::string xml = padTo(msg::udataResp("c", "Success", {}, 1u), size);
        ASSERT_EQ(xml.size(), size);
        ASSERT_TRUE(sim.pushXml(conn, xml));
    }
    // All three frames were queued before the first read, so this also checks that they stay
    // separate and in order. Finding the closing tag shows that the tail of the body arrived.
    for (std::size_t size : sizes) {
        auto f = c.read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->body.size(), size);
        EXPECT_EQ(f->length, size + 2);
        EXPECT_NE(f->body.find("</QormMsg>"), std::string::npos);
    }
}

TEST_F(ZsimFaults, SeveralFramesInOneWriteAndByteByByte) {
    std::string three = dataFrame(msg::flowControl("On").xml()) + keepAliveRequest() +
                        dataFrame(msg::flowControl("Off").xml());
    ASSERT_TRUE(sim.pushRaw(conn, three));
    ASSERT_TRUE(sim.pushRaw(conn, three, WriteMode::byteByByte(1)));
    ASSERT_TRUE(sim.pushRaw(conn, three, WriteMode::chunks(7, 1)));
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(attrOf(c.read()->body, "Status"), "On");
        EXPECT_EQ(c.read()->type, 0u);
        EXPECT_EQ(attrOf(c.read()->body, "Status"), "Off");
    }
    // The simulator's own record shows how the bytes went out.
    std::size_t ones = 0, sevens = 0, whole = 0;
    // Each comparison adds 0 or 1, so the loop counts recorded writes by size and by content.
    for (const auto& s : sim.sent()) {
        ones += s.bytes.size() == 1;
        sevens += s.bytes.size() == 7;
        whole += s.bytes == three;
    }
    EXPECT_EQ(whole, 1u);
    // This is a lower bound because the run in chunks of 7 can end in a single byte. For 50 bytes,
    // the bytewise run gives 50 ones, and the chunked run gives 7 sevens plus one more single
    // byte.
    EXPECT_GE(ones, three.size());
    EXPECT_EQ(sevens, three.size() / 7);
}

TEST_F(ZsimFaults, TruncatedFrameThenClose) {
    std::string f = dataFrame(msg::flowControl("On").xml());
    // Twenty bytes are the 6-byte header and 14 bytes of body, so the client is left with a frame
    // that cannot be completed.
    ASSERT_TRUE(sim.pushRaw(conn, f.substr(0, 20), WriteMode::byteByByte(1)));
    ASSERT_TRUE(sim.drop(conn));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(c.buffered(), f.substr(0, 20)) << "the paced bytes went out before the close";
    EXPECT_TRUE(sim.waitForClose(conn, kWait));
    // Waiting for the close first matters: the push must fail because the connection is known to
    // be gone.
    EXPECT_FALSE(sim.push(conn, msg::flowControl("On")));
}

TEST_F(ZsimFaults, DropWaitsForPacedBytesAlreadyDue) {
    // Chunks without a gap are all due at once but still queued: a drop right
    // after them must not cut them off, nor a push overtake them.
    std::string f = dataFrame(msg::flowControl("On").xml());
    ASSERT_TRUE(sim.pushRaw(conn, f, WriteMode::chunks(1, 0)));
    // The keep-alive request is the push that could overtake. It has to land behind the last
    // one-byte chunk and still go out before the close.
    ASSERT_TRUE(sim.sendKeepAliveRequest(conn));
    ASSERT_TRUE(sim.drop(conn));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(c.buffered(), f + keepAliveRequest());
}

TEST_F(ZsimFaults, ResetAndHalfClose) {
    ASSERT_TRUE(sim.reset(conn));
    EXPECT_EQ(c.recvError(), ECONNRESET);

    // The reset used up the fixture's client, so the half-close needs a connection of its own.
    RawClient d(sim.port(l0));
    auto ci = sim.waitForConnection(2, kWait);
    ASSERT_TRUE(ci);
    ASSERT_TRUE(sim.push(ci->id, msg::flowControl("On")));
    // The message pushed before the half-close must still be delivered, with end of stream after
    // it.
    ASSERT_TRUE(sim.halfClose(ci->id));
    EXPECT_EQ(attrOf(d.read()->body, "Status"), "On");
    EXPECT_TRUE(d.waitClosed()) << "end of stream after the half-close";
    // The simulator still reads what the client sends.
    d.sendXml(clientXml("x", "<LogMsg Msg=\"after\"></LogMsg>"));
    auto r = sim.waitForRequest("LogMsg", kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->conn, ci->id);
}

TEST_F(ZsimFaults, AcceptButNeverRead) {
    // Reading is switched per listener, and the switch covers connections that are already open as
    // well as later ones.
    sim.setReading(l0, false);
    RawClient mute(sim.port(l0));
    auto ci = sim.waitForConnection(2, kWait);
    ASSERT_TRUE(ci);
    mute.sendXml(clientXml("x", "<LogMsg Msg=\"lost\"></LogMsg>"));
    // The first connection was accepted while reading was on, and is now off too.
    c.sendXml(clientXml("x", "<LogMsg Msg=\"lost too\"></LogMsg>"));
    // A second listener, added while the simulator runs, keeps reading. Its message is sent last,
    // so once it has arrived, a count of 1 shows that the two on l0 were left unread.
    ListenerId l1 = sim.addListener();
    RawClient other(sim.port(l1));
    other.sendXml(clientXml("x", "<LogMsg Msg=\"read\"></LogMsg>"));
    auto r = sim.waitForRequest("LogMsg", kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.attr("Msg"), "read");
    EXPECT_EQ(sim.received().size(), 1u);
    sim.setReading(l0, true);
    // The held messages were waiting, not discarded: the one from l1 plus the two from l0 make 3.
    EXPECT_TRUE(sim.waitUntil([&] { return sim.received("LogMsg").size() == 3; }, kWait));
}

TEST_F(ZsimFaults, RefuseRestartAndDropConnections) {
    // The port is taken once and reused, so the later connects also check that the listener comes
    // back on the same number.
    uint16_t port = sim.port(l0);
    sim.stopListener(l0);
    RawClient refused;
    EXPECT_FALSE(refused.connect(port));
    EXPECT_TRUE(sim.connection(conn)->open) << "open connections survive";
    sim.startListener(l0);
    RawClient again;
    EXPECT_TRUE(again.connect(port));
    ASSERT_TRUE(sim.waitForConnection(2, kWait));

    // Unlike stopListener, restart closes the open connections, here both c and again, and then
    // accepts new ones.
    sim.restart(l0);
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(again.waitClosed());
    RawClient after;
    EXPECT_TRUE(after.connect(port));
    auto third = sim.waitForConnection(3, kWait);
    ASSERT_TRUE(third);
    EXPECT_TRUE(sim.drop(third->id));
    EXPECT_TRUE(after.waitClosed());
}

// A listener that never had a connection holds its port only by itself.
TEST_F(ZsimFaults, AStoppedListenerKeepsItsPortForItsReturn) {
    ListenerId l1 = sim.addListener();
    uint16_t port = sim.port(l1);
    sim.stopListener(l1);
    // Two things must hold while the listener is stopped: no other socket can take the port, and
    // connecting to it is refused.
    EXPECT_FALSE(kstest::port_free_for_another(port));
    RawClient refused;
    EXPECT_FALSE(refused.connect(port));
    sim.startListener(l1);
    RawClient again;
    EXPECT_TRUE(again.connect(port));
}

TEST_F(ZsimFaults, CloseRuleDropsTheConnectionOnARequest) {
    // The rule is tied to the request type and has to be in place before the client sends.
    sim.addRule("UDataSet", Rule::close());
    c.sendXml(clientXml("x", "<UDataSet Action=\"Replace\"><RequestId>1</RequestId></UDataSet>"));
    EXPECT_TRUE(c.waitClosed());
}

// The header announces length 100, which means 98 body bytes, but 5 follow before the client
// closes. The second client sends type 0 with an empty body, a keep-alive request, and the type 1
// reply shows that the simulator still serves.
TEST_F(ZsimFaults, ClientFaultsAreRecordedNotFatal) {
    // A truncated frame then close, then a fresh client works as before.
    c.sendBytes(header(3, 100) + "<?xml");
    c.close();
    EXPECT_TRUE(sim.waitForClose(conn, kWait));
    RawClient d(sim.port(l0));
    d.sendBytes(header(0, 2));
    auto f = d.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1u);
}
