// The simulator against a raw socket client: registration and its faults,
// subscriptions and pushes, records, stalled reads, refused connects, bad
// frames, TLS and the exchange log.
#include "golden.h"
#include "support/ports.h"
#include "msim/simulator.h"
#include "raw_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <mutex>

using namespace msim;
using namespace msimtest;

namespace {

// Drives a Simulator over loopback sockets with RawClient and compares what the client receives
// with what the simulator reports as received, recorded, discarded or closed. The fixture adds one
// plain listener before SetUp starts the simulator, and the helpers build subscriptions and log
// messages and decode answers. The simulator works alongside the test, so tests wait through read,
// waitClosed or a waitFor call before they look at its counters. Connections are listed in the
// order they came in.
struct MsimServer : ::testing::Test {
    Simulator sim;
    // Has to stand after sim, since members are initialised in the order of declaration and this
    // one already calls into it.
    ListenerId l = sim.addListener();
    void SetUp() override { sim.start(); }
    uint16_t port() { return sim.port(l); }
};

// type is the number of the subscribing or unsubscribing message itself, about the message type it
// concerns. With flags and iKey set, as in 203 about 7001 with key 5, it is narrowed to messages
// with that key.
std::string subscription(uint32_t type, uint32_t about, int flags = 0, int iKey = 0) {
    Message m;
    m.type = type;
    m.priority = 1;
    m.subscrType = about;
    m.keyFlags = flags;
    m.iKey = iKey;
    return encodeMessage(m);
}

// A missing body or a failed decode is recorded as a test failure, and the caller still gets a
// Message, so a test goes on without touching an empty optional.
Message decoded(const std::optional<std::string>& body) {
    Message m;
    std::string why;
    EXPECT_TRUE(body.has_value());
    if (body) {
        EXPECT_TRUE(decodeMessage(*body, m, why)) << why;
    }
    return m;
}

// The golden log message with another id and text.
std::string logMessage(int id, const std::string& text) {
    // Decodes the golden record, changes it and encodes it again, so the fields not named here
    // keep their golden values.
    LogRecord r;
    std::string why;
    decodeLogRecord(golden::kLogRecord, r, why);
    r.id = id;
    r.text = text;
    Message m;
    decodeMessage(golden::kLogMessage, m, why);
    // The message repeats the record's id in its key, as the golden one does with 4500.
    m.ulKey = uint32_t(id);
    m.data = encodeLogRecord(r);
    // The new text changes the size of the encoded record, so the length has to be taken again.
    m.dataLength = int32_t(m.data->size());
    return encodeMessage(m);
}

} // namespace

TEST_F(MsimServer, RegistrationIsAnsweredWithTheProtocolVersion) {
    struct Case {
        std::optional<int32_t> version;
        // Flag 1 says that iKey holds a version. With no version set, both the flag and the key
        // are expected to be 0.
        int flags;
    } cases[] = {{1, 1}, {65536, 1}, {65535, 1}, {std::nullopt, 0}};
    for (const Case& c : cases) {
        // The version is changed while the simulator runs and applies to the registration that
        // follows.
        sim.setProtocolVersion(c.version);
        RawClient cl(port());
        ASSERT_TRUE(cl.sendMessage(golden::kRegister));
        Message a = decoded(cl.read());
        EXPECT_EQ(a.type, 102u);
        EXPECT_EQ(a.keyFlags, c.flags);
        EXPECT_EQ(a.iKey, c.version.value_or(0));
    }
    // One registration per case, each on its own connection, kept both decoded and as the bytes
    // that came in.
    auto regs = sim.received(101);
    ASSERT_EQ(regs.size(), 4u);
    EXPECT_TRUE(regs[0].decoded);
    EXPECT_EQ(regs[0].msg.iKey, 7001);
    EXPECT_EQ(regs[0].msg.szKey.value_or(""), "127.0.0.1");
    EXPECT_EQ(regs[0].body, golden::kRegister);
}

TEST_F(MsimServer, RegistrationFaults) {
    sim.setRegistration(l, Registration::Close);
    RawClient a(port());
    ASSERT_TRUE(a.sendMessage(golden::kRegister));
    EXPECT_TRUE(a.waitClosed());

    // The new mode applies to the connection opened next; the first has already been closed by its
    // fault.
    sim.setRegistration(l, Registration::Silent);
    RawClient b(port());
    ASSERT_TRUE(b.sendMessage(golden::kRegister));
    // Silence cannot be waited for, so a second message follows the registration. Messages of one
    // connection are handled in order: once the 201 is in, the registration has been dealt with
    // and a missing answer is final.
    ASSERT_TRUE(b.sendMessage(subscription(201, 0)));
    ASSERT_TRUE(sim.waitForType(201, kWait));
    auto conns = sim.connections();
    ASSERT_EQ(conns.size(), 2u);
    // The first connection was closed by the fault and the second is still open, though neither
    // got an answer.
    EXPECT_EQ(conns[0].closeReason, "fault: closed before 102");
    EXPECT_EQ(conns[0].answers, 0);
    EXPECT_TRUE(conns[1].open);
    EXPECT_EQ(conns[1].registrations, 1);
    EXPECT_EQ(conns[1].answers, 0);
}

TEST_F(MsimServer, SubscriptionsDecideWhatIsPublished) {
    RawClient cl(port());
    cl.sendMessage(golden::kRegister);
    ASSERT_TRUE(cl.read());
    cl.sendMessage(subscription(202, 7000));
    // Flag 1 with key 5 asks for 7001 messages with that key, while the 202 above takes 7000
    // without a key.
    cl.sendMessage(subscription(203, 7001, 1, 5));
    // Waiting for the later message is enough, as the 202 went ahead of it on the same connection.
    ASSERT_TRUE(sim.waitForType(203, kWait));
    auto subs = sim.subscriptions();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].kind, 202u);
    EXPECT_EQ(subs[0].type, 7000u);
    EXPECT_EQ(subs[1].kind, 203u);
    EXPECT_EQ(subs[1].keyFlags, 1);
    EXPECT_EQ(subs[1].iKey, 5);

    Message m = sim.message(7001);
    m.keyFlags = 1;
    m.iKey = 6;
    // publish returns how many connections the message went to. Key 6 matches no subscription and
    // gives 0; key 5 below gives 1.
    EXPECT_EQ(sim.publish(m), 0);
    m.iKey = 5;
    m.data = "five";
    EXPECT_EQ(sim.publish(m), 1);
    Message got = decoded(cl.read());
    EXPECT_EQ(got.type, 7001u);
    EXPECT_EQ(got.data.value_or(""), "five");
    EXPECT_EQ(sim.publish(sim.message(7000)), 1);
    EXPECT_EQ(decoded(cl.read()).type, 7000u);

    // Taken before the next messages are sent, so that the wait below looks at what arrives from
    // here on.
    uint64_t from = sim.nextSeq();
    cl.sendMessage(subscription(251, 7000));
    cl.sendMessage(subscription(252, 7001, 1, 5));
    ASSERT_TRUE(sim.waitForType(252, kWait, from));
    // 251 ends what 202 began and 252 what 203 began. Both have been handled, since the 252 was
    // sent last.
    EXPECT_TRUE(sim.subscriptions().empty());
    EXPECT_EQ(sim.publish(sim.message(7000)), 0);
}

TEST_F(MsimServer, PushesReachTheClientAsWritten) {
    RawClient cl(port());
    cl.sendMessage(golden::kRegister);
    ASSERT_TRUE(cl.read());
    // Gives the id by which push addresses this one connection, whatever it has subscribed to.
    auto conn = sim.waitForConnection(1, kWait);
    ASSERT_TRUE(conn);
    // A data list of 70,000 bytes goes as 'B' in the long framing.
    Message big = sim.message(205);
    KvPair blob;
    blob.type = KvPair::Binary;
    blob.key = "blob";
    // Far above the 16,380 bytes of a single packet, so read() has to join several of them.
    blob.value.assign(70000, 'b');
    big.dataList = encodeKvList({blob});
    ASSERT_TRUE(sim.push(conn->id, big));
    auto body = cl.read();
    ASSERT_TRUE(body);
    Packed p;
    std::string why;
    ASSERT_TRUE(decodePacked(*body, p, why)) << why;
    EXPECT_EQ(p.id, 205u);
    ASSERT_TRUE(p.find(17));
    EXPECT_EQ(p.find(17)->letter, 'B');
    // Bodies and raw bytes go out as they stand.
    ASSERT_TRUE(sim.pushBody(conn->id, "\x01\x00\x00\x00\x07xyz"));
    EXPECT_EQ(cl.read().value_or(""), "\x01\x00\x00\x00\x07xyz");
    // pushRaw adds no length of its own, so the test frames the bytes itself for read() to find a
    // packet.
    ASSERT_TRUE(sim.pushRaw(conn->id, golden::framed("raw")));
    EXPECT_EQ(cl.read().value_or(""), "raw");
    // This client never subscribed to anything, yet pushAll reaches it and counts it.
    EXPECT_EQ(sim.pushAll(sim.message(9)), 1);
    EXPECT_EQ(decoded(cl.read()).type, 9u);
}

TEST_F(MsimServer, RecordsAreDecodedAndKeptInOrder) {
    RawClient cl(port());
    cl.sendMessage(golden::kRegister);
    ASSERT_TRUE(cl.read());
    cl.sendMessage(golden::kLogMessage);
    cl.sendMessage(logMessage(4503, "Connected"));
    std::string broken = golden::kLogMessage;
    // The sum is 21, counted in the message body. The error below says offset 9 because it counts
    // from the start of the record, which begins at 12.
    broken[5 + 4 + 1 + 2 + 5 + 4] = 'x'; // the record's first letter
    cl.sendMessage(broken);
    // Still below 16,380 bytes once encoded, so this record travels in a single packet.
    cl.sendMessage(logMessage(4504, std::string(10000, 'l')));
    ASSERT_TRUE(sim.waitForRecords(4, kWait));
    auto recs = sim.records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_TRUE(recs[0].ok);
    // order counts records from 1.
    EXPECT_EQ(recs[0].order, 1u);
    EXPECT_EQ(recs[0].rec.id, 4500);
    EXPECT_EQ(recs[0].rec.appDBID, 101);
    EXPECT_EQ(recs[0].rec.priority, 4);
    EXPECT_EQ(recs[0].rec.header, " Std 04500 ");
    EXPECT_EQ(recs[0].rec.text, "Connecting");
    EXPECT_EQ(recs[0].msg.ulKey, 4500u);
    EXPECT_EQ(recs[1].rec.id, 4503);
    // A record that cannot be decoded keeps its place in the list and counts as a record, with ok
    // false and the reason in error.
    EXPECT_FALSE(recs[2].ok);
    EXPECT_EQ(recs[2].error, "unknown type letter x at offset 9");
    EXPECT_TRUE(recs[3].ok);
    EXPECT_EQ(recs[3].rec.text.size(), 10000u);
    EXPECT_EQ(sim.recordErrors(), 1u);
    EXPECT_LT(recs[0].seq, recs[1].seq);
    // Records do not go into the other messages.
    EXPECT_EQ(sim.received().size(), 1u);

    // Lowering the limit drops the oldest records at once. Of four, the third and fourth stay and
    // keep their order numbers, while recordCount still tells how many ever came in.
    sim.setRecordLimit(2);
    EXPECT_EQ(sim.records().size(), 2u);
    EXPECT_EQ(sim.records()[0].order, 3u);
    EXPECT_EQ(sim.recordCount(), 4u);
}

TEST_F(MsimServer, ClosesAfterTheAskedNumberOfRecords) {
    sim.closeAfterRecords(l, 2);
    RawClient cl(port());
    cl.sendMessage(golden::kRegister);
    ASSERT_TRUE(cl.read());
    std::string three = golden::framed(golden::kLogMessage);
    // Three records leave in one write, so the third is already on its way when the second
    // triggers the close. It must not be counted.
    cl.sendBytes(three + three + three);
    EXPECT_TRUE(cl.waitClosed());
    EXPECT_EQ(sim.recordCount(), 2u);
    EXPECT_EQ(sim.connections()[0].closeReason, "fault: closed after 2 records");
    // Once: the next connection keeps going.
    RawClient again(port());
    again.sendBytes(three + three + three);
    // Two records from the first connection and three from this one make five, so the fault did
    // not strike again.
    EXPECT_TRUE(sim.waitForRecords(5, kWait));
}

TEST_F(MsimServer, AStallThenADropThrowsAwayAndCountsWhatWasNotRead) {
    sim.stallThenDrop(l, 2, Ms(300));
    RawClient cl(port());
    cl.sendMessage(golden::kRegister);
    ASSERT_TRUE(cl.read());
    std::string one = golden::framed(golden::kLogMessage);
    ASSERT_TRUE(cl.sendBytes(one + one));
    // The stall begins with the second record. Sending more before that point could let the extra
    // records be read instead of left waiting.
    ASSERT_TRUE(sim.waitForRecords(2, kWait));
    // Stalled now: three whole records and half of a fourth wait unread.
    ASSERT_TRUE(cl.sendBytes(one + one + one + one.substr(0, one.size() / 2)));
    EXPECT_TRUE(cl.waitClosed());
    EXPECT_EQ(sim.recordCount(), 2u);
    // Half a record does not count, so three and not four were thrown away, and none of them went
    // into recordCount.
    EXPECT_EQ(sim.discardedRecords(), 3u);
    ConnInfo c = sim.connections()[0];
    EXPECT_EQ(c.discarded, 3u);
    EXPECT_EQ(c.closeReason, "fault: reset after a stall, 3 records unread");
    // Once: the next connection is read.
    RawClient again(port());
    again.sendBytes(one);
    // Two read before and one now; the three discarded ones stay out of the sum.
    EXPECT_TRUE(sim.waitForRecords(3, kWait));
}

// A dropped connection leaves no record unaccounted: one that reads takes in
// what had reached it before it closes; one that reads nothing counts the
// records it throws away.
TEST_F(MsimServer, ADropAccountsForWhatTheClientSent) {
    std::string one = golden::framed(golden::kLogMessage);
    RawClient cl(port());
    cl.sendMessage(golden::kRegister);
    ASSERT_TRUE(cl.read());
    // Reading stops, so the three records pile up in the server's socket.
    sim.setReading(l, false);
    ASSERT_TRUE(cl.sendBytes(one + one + one));
    sim.setReading(l, true);
    // Reading has just been allowed again, so the drop has to take in the waiting records first:
    // three recorded and none discarded.
    sim.dropAll(l);
    EXPECT_TRUE(cl.waitClosed());
    EXPECT_EQ(sim.recordCount(), 3u);
    EXPECT_EQ(sim.discardedRecords(), 0u);

    RawClient stopped(port());
    // The connection must have been accepted before reading stops, so that the drop finds it.
    ASSERT_TRUE(sim.waitForConnection(2, kWait));
    sim.setReading(l, false);
    ASSERT_TRUE(stopped.sendBytes(one + one));
    // On loopback the bytes are in the server's socket once sent.
    sim.dropAll(l);
    EXPECT_TRUE(stopped.waitClosed());
    EXPECT_EQ(sim.recordCount(), 3u);
    // Reading was off at the drop, so both records are counted as discarded on this connection and
    // the record count stays at three.
    EXPECT_EQ(sim.connections()[1].discarded, 2u);
}

TEST_F(MsimServer, StoppedListenerRefusesAndStartsAgainOnItsPort) {
    uint16_t p = port();
    sim.stopListener(l);
    RawClient refused;
    EXPECT_FALSE(refused.connect(p));
    // The port stays taken while the listener is stopped, so no other program can claim it and a
    // restart gets the same number back.
    EXPECT_FALSE(kstest::port_free_for_another(p)) << "a stopped listener keeps its port";
    sim.startListener(l);
    EXPECT_EQ(sim.port(l), p);
    RawClient cl(p);
    cl.sendMessage(golden::kRegister);
    EXPECT_EQ(decoded(cl.read()).type, 102u);
}

TEST_F(MsimServer, StalledReadsHoldTheClientBack) {
    sim.setReading(l, false);
    RawClient cl(port());
    ASSERT_TRUE(sim.waitForConnection(1, kWait));
    int flags = fcntl(cl.fd(), F_GETFL);
    // With the server not reading, a blocking send would hang once the buffers are full; this way
    // it fails with EAGAIN, which is what the loop looks for.
    fcntl(cl.fd(), F_SETFL, flags | O_NONBLOCK);
    std::string chunk = golden::framed(golden::kLogMessage);
    std::string many;
    for (int k = 0; k < 200; ++k)
        many += chunk;
    // The socket buffers fill up: a write is refused within the bound.
    bool blocked = false;
    std::size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + kWait;
    while (!blocked && std::chrono::steady_clock::now() < end) {
        ssize_t n = ::send(cl.fd(), many.data(), many.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN)
            blocked = true;
        else if (n > 0)
            sent += std::size_t(n);
    }
    EXPECT_TRUE(blocked);
    // Reading was stopped before the client connected, so nothing can have been recorded yet.
    EXPECT_EQ(sim.recordCount(), 0u);
    fcntl(cl.fd(), F_SETFL, flags);
    sim.setReading(l, true);
    // The division rounds down, because the last write may have ended inside a record, and a
    // partial record is never counted.
    uint64_t whole = sent / chunk.size();
    EXPECT_TRUE(sim.waitForRecords(whole, kWait)) << sim.recordCount() << " of " << whole;
}

TEST_F(MsimServer, BadFramesAndBadMessages) {
    RawClient a(port());
    // Four bytes announce 16,384, one above the largest packet allowed. The simulator closes on
    // the length alone, without waiting for a body.
    a.sendBytes(len32(16384));
    EXPECT_TRUE(a.waitClosed());
    RawClient b(port());
    // The length 10 is given because the literal contains zero bytes and would otherwise end at
    // the first. Byte 4 is 0x65, which is type 101, and the bad letter stands at offset 9.
    b.sendMessage(std::string("\x01\x00\x00\x00\x65\x00\x00\x00\x01x", 10));
    b.sendMessage(golden::kRegister);
    // An undecodable message does not cost the connection: the registration after it is still
    // answered.
    EXPECT_EQ(decoded(b.read()).type, 102u);
    auto got = sim.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].decoded);
    // The type stands ahead of the bad field, so it is known although the rest could not be
    // decoded.
    EXPECT_EQ(got[0].msg.type, 101u);
    EXPECT_EQ(got[0].error, "unknown type letter x at offset 9");
    EXPECT_EQ(sim.connections()[0].closeReason, "fault: bad frame: packet length 16384 above 16383");
}

TEST(MsimTls, ServesTlsAndRefusesPlaintext) {
    // Declared before the simulator, so the certificate files are removed after it is gone.
    SelfSigned cert;
    ASSERT_TRUE(cert.ok);
    Simulator sim;
    ListenerId t = sim.addTlsListener(cert.cert, cert.key);
    EXPECT_TRUE(sim.isTls(t));
    sim.start();
    RawClient tls(sim.port(t));
    ASSERT_TRUE(tls.startTls());
    tls.sendMessage(golden::kRegister);
    EXPECT_EQ(decoded(tls.read()).type, 102u);
    tls.sendMessage(golden::kLogMessage);
    ASSERT_TRUE(sim.waitForRecords(1, kWait));
    EXPECT_TRUE(sim.records()[0].ok);

    RawClient plain(sim.port(t));
    plain.sendMessage(golden::kRegister);
    // Bytes that do not begin a TLS handshake get the connection closed, and the registration in
    // them is not taken in, as the count of 101 messages below shows.
    EXPECT_TRUE(plain.waitClosed());
    auto conns = sim.connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_TRUE(conns[0].secured);
    EXPECT_FALSE(conns[1].secured);
    EXPECT_EQ(conns[1].closeReason, "tls: plaintext refused");
    EXPECT_EQ(sim.received(101).size(), 1u);
    // A certificate file that does not exist is reported when the listener is added, not at the
    // first handshake.
    EXPECT_THROW(sim.addTlsListener(cert.dir + "/none.pem", cert.key), std::runtime_error);
}

TEST_F(MsimServer, ExchangeLogHasALinePerMessageAndEvent) {
    std::mutex m;
    std::vector<std::string> lines;
    sim.setLogSink([&](const std::string& s) {
        // Guards the list, which the simulator fills while the test thread runs.
        std::lock_guard<std::mutex> g(m);
        lines.push_back(s);
    });
    RawClient cl(port());
    cl.sendMessage(golden::kRegister);
    ASSERT_TRUE(cl.read());
    cl.sendMessage(golden::kLogMessage);
    ASSERT_TRUE(sim.waitForRecords(1, kWait));
    cl.close();
    // The closing line is written after the client has gone, so the test waits for it before it
    // counts: one line each for the accept, the registration, the answer, the record and the
    // close.
    ASSERT_TRUE(sim.waitForClose(1, kWait));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(lines.size(), 5u);
    const char* want[] = {"accepted", "<- 101 register port=7001 host='127.0.0.1'", "-> 102 version=1",
                          "<- 1101 #1 id=4500 app=101 prio=4 text='Connecting'", "closed: peer"};
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k].substr(0, 1), "+");
        EXPECT_NE(lines[k].find(" L0 C1 :"), std::string::npos) << lines[k];
        // Just the end of the line is compared, since what stands before it, such as the time,
        // differs from run to run.
        EXPECT_EQ(lines[k].substr(lines[k].size() - std::strlen(want[k])), want[k]) << lines[k];
    }
}
