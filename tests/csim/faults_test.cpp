// Rules and faults, write modes, drops and restores, two instances sharing
// one World, and the bench mode.
#include "server_helpers.h"
#include "support/ports.h"

#include <cerrno>

using namespace csim;
using namespace csimtest;

// Rules for one request id are used up in the order they were added. With three rules of limit(1)
// on 38, request 1 gets the error, request 2 gets silence, request 3 gets the late answer and
// request 4 the plain one.
TEST(CsimRules, ErrorNeverCloseResetDelayAndTimes) {
    Fixture f;
    f.sim.addRule(38, Rule::error(29, "read only").limit(1));
    f.sim.addRule(38, Rule::never().limit(1));
    f.sim.addRule(38, Rule().delay(50).limit(1)); // the normal answer, late
    RawClient c(f.sim.port());
    auto e = c.ask(TMsg(38).i(2, 1), 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->geti(0), 29);
    EXPECT_EQ(e->gets(45), "read only");
    c.send(TMsg(38).i(2, 2));
    EXPECT_FALSE(c.msg(kQuiet));
    // until() takes the first 39 it meets, so the id check that follows also shows that request 2
    // was not merely answered late.
    auto late = c.ask(TMsg(38).i(2, 3), 39);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->geti(2), 3);
    EXPECT_TRUE(c.ask(TMsg(38).i(2, 4), 39)); // the rules ran out

    // A custom rule is handed the request and the normal answer, and what it returns is sent in
    // its place. Here a 39 carrying 7 goes ahead of the untouched 44, so the two reads below
    // depend on that order.
    f.sim.addRule(43, Rule::custom([](const Exchange& req, std::vector<Message> normal) {
        normal.insert(normal.begin(), Reply(39).i(2, req.d.requestId).i(23, 7).message());
        return normal;
    }));
    c.send(TMsg(43).i(2, 5));
    EXPECT_EQ(c.msg()->geti(23), 7);
    EXPECT_EQ(c.msg()->id, 44u);

    f.sim.addRule(92, Rule::close());
    c.send(TMsg(92).i(2, 6));
    EXPECT_TRUE(c.closedWithin(kWait));
    f.sim.addRule(96, Rule::reset());
    // The close above ended the first connection, so the reset needs a client of its own.
    // ECONNRESET is what tells a reset from an orderly close, where recv() returns 0 without an
    // error.
    RawClient d(f.sim.port());
    d.send(TMsg(96).i(2, 7));
    EXPECT_TRUE(d.closedWithin(kWait));
    EXPECT_EQ(d.lastErrno(), ECONNRESET);
}

TEST(CsimRules, DamagedAnswers) {
    Fixture f;
    for (int i = 0; i < 3; ++i)
        f.sim.world().put(dn(11 + i, "500" + std::to_string(i)));
    RawClient c(f.sim.port());

    // The unknown message is put in front of the normal answer, which still follows whole as 73
    // and 20.
    f.sim.addRule(10, Rule::damaged(Fault::UnknownMessage).limit(1));
    c.send(TMsg(10).i(2, 1).i(10, 2));
    auto u = c.msg();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->id, 250u);
    EXPECT_EQ(c.msg()->id, 73u);
    EXPECT_EQ(c.msg()->id, 20u);

    // The damage sits inside the packed records of attribute 9. The message around them still
    // unpacks, so ask() finds it, and it takes decodeRecords() to fail.
    f.sim.addRule(10, Rule::damaged(Fault::MalformedRecord).limit(1));
    auto m = c.ask(TMsg(10).i(2, 2).i(10, 2), 73);
    ASSERT_TRUE(m);
    std::vector<Record> rs;
    std::string err;
    CodecOptions o;
    EXPECT_FALSE(decodeRecords(m->gets(9), findTypeByName("CfgDN"), Enc::Positional, o, 3, rs, err));
    // Reads off the rest of this answer, so that the next request starts on an empty stream.
    ASSERT_TRUE(c.until(20));

    f.sim.world().with([](Database& db) { db.localeSets = "1033"; });
    f.sim.addRule(79, Rule::damaged(Fault::LongText).limit(1));
    EXPECT_EQ(c.ask(TMsg(79).i(2, 3), 80)->gets(44), std::string(255, 'x'));

    f.sim.addRule(11, Rule::damaged(Fault::MistypedAttr).limit(1));
    auto n = c.ask(TMsg(11).i(2, 4).i(10, 2), 18);
    ASSERT_TRUE(n);
    // The value is still 3 but travels as text. geti(16) would give its -999999 marker here, which
    // is why the letter and the text are checked.
    EXPECT_EQ(n->get(16)->type, 's');
    EXPECT_EQ(n->gets(16), "3");

    // The record attribute goes last, its length running 20 bytes past the end.
    f.sim.addRule(10, Rule::damaged(Fault::OverlongAttr).limit(1));
    c.send(TMsg(10).i(2, 6).i(10, 2));
    // msg() returns nullopt for a body that does not unpack and loses its bytes. next() keeps them
    // in raw, which the walk below needs.
    Got g = c.next(kWait);
    ASSERT_EQ(Got::Bad, g.kind);
    const std::string& b = g.raw;
    // Walks the attributes by hand from offset 5, past the count byte and the four-byte message
    // id. For each one p first skips the id and letter, then n is the size of the value with its
    // length field. The first value that passes the end leaves its excess in over and its
    // attribute id in last.
    size_t p = 5, over = 0;
    uint32_t last = 0;
    while (p + 5 <= b.size()) {
        last = rd32(b, p);
        char letter = b[p + 4];
        p += 5;
        size_t n = letter == 'i' ? 4 : letter == 's' ? 2 + rd16(b, p) : 4 + rd32(b, p);
        if (p + n > b.size()) {
            over = p + n - b.size();
            break;
        }
        p += n;
    }
    EXPECT_EQ(9u, last);
    EXPECT_EQ(20u, over);
    // The length in front of the frame is right although the one inside is not, so the reader
    // stays in step and finds the next message.
    EXPECT_EQ(c.msg()->id, 20u);

    // This rule has no limit and ends the connection, so it has to be the last one in the test.
    f.sim.addRule(10, Rule::damaged(Fault::Truncated));
    c.send(TMsg(10).i(2, 5).i(10, 2));
    EXPECT_EQ(c.msg()->id, 73u);
    EXPECT_FALSE(c.msg()); // half of the end-of-list message, then the close
    EXPECT_TRUE(f.sim.waitForClosed(1, kWait));
}

// The faults that leave an answer's request id unreadable or its values
// out, each on the first message of the answer only, and an answer after
// which the connection ends.
TEST(CsimRules, UnreadableRequestIdsAndMissingValues) {
    Fixture f;
    f.sim.world().put(dn(11, "5001"));
    RawClient c(f.sim.port());
    // One row of the table: the fault, the request that provokes it, and what the first message of
    // the answer must look like in raw bytes.
    struct Case {
        Fault fault;
        uint32_t request, reply;
        char id_letter;   // of attribute 2 ('-': not the first attribute)
        uint32_t first;   // the first attribute's id
        uint32_t missing; // an attribute left out (0: none)
    };
    const Case cases[] = {
        {Fault::RequestIdLetter, 10, 73, 'x', 2, 0},
        {Fault::DamagedBeforeId, 10, 73, '-', 9999, 0},
        {Fault::RequestIdText, 11, 18, 's', 2, 0},
        {Fault::MissingAttr, 11, 18, 'i', 2, 16},
        {Fault::MissingRecord, 10, 73, 'i', 2, 9},
    };
    int32_t rq = 1;
    for (const Case& k : cases) {
        // Taken before rq++ below, so a failure names the request id that was sent.
        SCOPED_TRACE(rq);
        f.sim.addRule(k.request, Rule::damaged(k.fault).limit(1));
        c.send(TMsg(k.request).i(2, rq++).i(10, 2));
        // Some of these messages cannot be unpacked, an id of type 'x' for one, so the checks read
        // the raw body and not the message.
        Got g = c.next(kWait);
        const std::string& b = g.raw;
        // Ten bytes reach as far as the first attribute's letter: count at 0, message id at 1 to
        // 4, attribute id at 5 to 8, letter at 9.
        ASSERT_GE(b.size(), 10u);
        EXPECT_EQ(k.reply, rd32(b, 1));
        EXPECT_EQ(k.first, rd32(b, 5));
        if (k.id_letter != '-') {
            EXPECT_EQ(k.id_letter, b[9]);
        }
        if (k.missing) {
            // A message that failed to unpack would be empty and get() would find nothing in it,
            // so this must hold before the absence means anything.
            ASSERT_EQ(Got::Msg, g.kind);
            EXPECT_EQ(nullptr, g.msg.get(k.missing));
        }
        if (k.request == 10) {
            EXPECT_EQ(c.msg()->id, 20u); // the rest of the answer is whole
        }
    }
    // The normal answer, then a reset.
    f.sim.addRule(38, Rule().then(Rule::ResetAfter).limit(1));
    auto mode = c.ask(TMsg(38).i(2, rq++), 39);
    EXPECT_TRUE(mode);
    EXPECT_TRUE(c.closedWithin(kWait));
    EXPECT_EQ(c.lastErrno(), ECONNRESET);
    RawClient d(f.sim.port());
    // The text form of a rule: an error answer, then a close, one time. The client was connected
    // before the rule was set.
    ASSERT_TRUE(f.sim.command("answer 38 error 29 then=close times=1"));
    EXPECT_TRUE(d.ask(TMsg(38).i(2, 1), 2));
    EXPECT_TRUE(d.closedWithin(kWait));
    // The reset a while after the answer: the answer alone first.
    RawClient e(f.sim.port());
    f.sim.addRule(38, Rule().then(Rule::ResetAfter, 100).limit(1));
    EXPECT_TRUE(e.ask(TMsg(38).i(2, 1), 39));
    // Only a time-out gives false here, as a reset would give true. So the connection is still
    // open 20 ms after the answer, well inside the 100 ms.
    EXPECT_FALSE(e.closedWithin(std::chrono::milliseconds(20)));
    EXPECT_TRUE(e.closedWithin(kWait));
    EXPECT_EQ(e.lastErrno(), ECONNRESET);
}

TEST(CsimWrites, SplitHeldAndPushedBytes) {
    Fixture f;
    RawClient c(f.sim.port());
    // connect() can succeed before the simulator has accepted the socket, and the calls below
    // address connection 1.
    ASSERT_TRUE(f.sim.waitForConnections(1, kWait));
    // 27 bytes: 4 for the length, 5 for count and message id, and 9 for each of the two integer
    // attributes.
    const std::string want = TMsg(39).i(2, 1).i(23, 0).frame();
    f.sim.setWriteMode({5, 100});
    c.send(TMsg(38).i(2, 1));
    std::string got = c.readSome(kWait);
    EXPECT_LT(got.size(), want.size()); // pieces 100 ms apart cannot all be in the first read
    int reads = 1;
    // readSome() returns an empty string on a time-out, so the cap on reads ends the loop if the
    // bytes stop coming.
    while (got.size() < want.size() && reads < 100) {
        got += c.readSome(kWait);
        ++reads;
    }
    EXPECT_EQ(got, want);

    // Held frames go out in one write.
    f.sim.setWriteMode({});
    ASSERT_TRUE(f.sim.hold(1));
    c.send(TMsg(38).i(2, 2));
    c.send(TMsg(38).i(2, 3));
    // Waits until the answer to request 3 is on record as sent. Without this the silence below
    // could just mean that the server had not got to it, and the flush could come too early.
    ASSERT_TRUE(f.sim.waitFor([](const Exchange& e) { return e.dir == Exchange::Out && e.d.requestId == 3; }, kWait));
    EXPECT_EQ(c.readSome(kQuiet), "");
    ASSERT_TRUE(f.sim.flush(1));
    // A single read has to return both frames, which shows that they were not written separately.
    std::string both = c.readSome(kWait);
    EXPECT_EQ(both, TMsg(39).i(2, 2).i(23, 0).frame() + TMsg(39).i(2, 3).i(23, 0).frame());

    // Anything at all, and any message.
    ASSERT_TRUE(f.sim.pushRaw(1, std::string("\x00\x00\x00\x07garbage", 11)));
    EXPECT_EQ(c.readSome(kWait), std::string("\x00\x00\x00\x07garbage", 11));
    ASSERT_TRUE(f.sim.push(1, Message(251).addText(2, "x")));
    EXPECT_EQ(c.msg()->id, 251u);
    EXPECT_FALSE(f.sim.push(99, Message(251)));
}

// A listener that never had a connection holds its port only by itself.
TEST(CsimDrops, ADroppedListenerKeepsItsPortForTheRestore) {
    Fixture f;
    uint16_t port = f.sim.port();
    f.sim.drop(DropMode::Close);
    // The port refuses connections below and yet cannot be taken by someone else, so the restore
    // is sure to get it back.
    EXPECT_FALSE(kstest::port_free_for_another(port));
    RawClient refused;
    EXPECT_FALSE(refused.connect(port));
    f.sim.restore();
    EXPECT_EQ(f.sim.port(), port);
    RawClient c(port);
    EXPECT_GE(handshake(c), 1);
}

TEST(CsimDrops, CloseResetBlackholeAndRestore) {
    Fixture f;
    uint16_t port = f.sim.port();
    {
        RawClient c(port);
        ASSERT_GE(handshake(c), 1);
        f.sim.drop(DropMode::Close);
        EXPECT_TRUE(c.closedWithin(kWait));
        RawClient refused;
        EXPECT_FALSE(refused.connect(port));
        f.sim.restore();
        EXPECT_EQ(f.sim.port(), port);
        // The same client object can try again, since connect() begins by closing what it had.
        EXPECT_TRUE(refused.connect(port));
    }
    {
        RawClient c(port);
        ASSERT_TRUE(f.sim.waitForConnections(1, kWait));
        f.sim.drop(DropMode::Reset);
        EXPECT_TRUE(c.closedWithin(kWait));
        EXPECT_EQ(c.lastErrno(), ECONNRESET);
        f.sim.restore();
    }
    RawClient c(port);
    ASSERT_GE(handshake(c), 1);
    f.sim.drop(DropMode::Blackhole);
    // The connection stays open in a blackhole and the request waits unread, so it is answered
    // after the restore.
    c.send(TMsg(38).i(2, 9));
    EXPECT_FALSE(c.msg(kQuiet));
    f.sim.restore();
    auto late = c.msg(); // read once the hole is gone
    ASSERT_TRUE(late);
    EXPECT_EQ(late->geti(2), 9);

    // A blackhole throws away what the server writes; a partition keeps it
    // for the restore, after what was asked meanwhile is answered.
    f.sim.drop(DropMode::Blackhole);
    ASSERT_TRUE(f.sim.push(f.sim.lastConnection(), Message(251).addText(2, "lost")));
    f.sim.restore();
    f.sim.drop(DropMode::Partition);
    ASSERT_TRUE(f.sim.push(f.sim.lastConnection(), Message(251).addText(2, "kept")));
    c.send(TMsg(38).i(2, 10));
    EXPECT_FALSE(c.msg(kQuiet));
    f.sim.restore();
    // The first message read is "kept", which also proves that "lost" did not survive its restore.
    // The answer to request 10 comes second.
    auto kept = c.msg();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, 251u);
    EXPECT_EQ(kept->gets(2), "kept");
    auto answered = c.msg();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->geti(2), 10);
}

TEST(CsimPair, TwoInstancesShareDatabaseSessionsAndHistory) {
    auto w = std::make_shared<World>();
    // The two fixtures mirror each other's own and peer ids and hold the same World, so what one
    // stores the other can read, as the port check below shows.
    Fixture a({.name = "S0", .ownDbid = 1, .peerDbid = 2}, w);
    Fixture b({.name = "S1", .ownDbid = 2, .peerDbid = 1}, w);
    a.sim.world().put(a.sim.serverApplication("confserv"));
    b.sim.world().put(b.sim.serverApplication("confserv_backup"));
    EXPECT_EQ(b.sim.world().get(9, 1)->str("serverInfo.port"), std::to_string(a.sim.port()));

    RawClient onA(a.sim.port());
    ASSERT_TRUE(onA.ask(getServerProtocol(), 50));
    auto reg = onA.ask(clientRegister(2), 19);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->geti(34), 1);
    EXPECT_EQ(reg->geti(35), 2);
    int32_t session = reg->geti(22);
    ASSERT_TRUE(onA.ask(TMsg(6).i(2, 3).i(10, 2).i(11, 0), 13));
    a.sim.world().put(dn(11, "5001"));
    // The number returned marks this change in the shared history. It is sent to the backup later
    // as the point to resume from.
    uint32_t before = a.sim.objectChanged(dnDelta(11, "5002"));
    EXPECT_EQ(onA.msg()->id, 75u);

    // The primary goes away; the client restores its session on the backup,
    // which names itself as primary now.
    a.sim.drop(DropMode::Reset);
    a.sim.objectChanged(dnDelta(11, "5003")); // missed by the client
    RawClient onB(b.sim.port());
    auto r = onB.ask(restoreSession(1, session), 19);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->geti(22), session);
    EXPECT_EQ(r->geti(34), 2);
    EXPECT_EQ(r->geti(35), 1);
    auto info = onB.ask(TMsg(67).i(2, 2), 68);
    EXPECT_EQ(info->geti(34), 2);
    // Asks for what came after the marked change. The answer is the 5003 change alone, then 42 as
    // the end: 5002 is the mark itself and is not repeated.
    onB.send(TMsg(41).i(2, 3).i(21, static_cast<int32_t>(before)).i(22, session).i(52, 0));
    auto missed = onB.msg();
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->id, 75u);
    EXPECT_EQ(recordsOf(*missed, 9, "CfgDeltaDN", Enc::Positional).at(0).str("deltaDN.number"), "5003");
    EXPECT_EQ(onB.msg()->id, 42u);

    // A change made through the backup reaches the subscribers of both.
    a.sim.restore();
    // The reset ended the first connection to this instance, so the same session is restored over
    // a new one.
    RawClient again(a.sim.port());
    ASSERT_TRUE(again.ask(restoreSession(1, session), 19));
    b.sim.objectChanged(dnDelta(11, "5004"));
    EXPECT_EQ(onB.msg()->id, 75u);
    auto viaA = again.msg();
    ASSERT_TRUE(viaA);
    EXPECT_EQ(recordsOf(*viaA, 9, "CfgDeltaDN", Enc::Positional).at(0).str("deltaDN.number"), "5004");
    EXPECT_EQ(a.sim.world().get(2, 11)->str("number"), "5004");
}

TEST(CsimBench, JsonTwinsBesideOrInPlaceOfTheAnswers) {
    Fixture twins({.bench = Bench::Twins});
    twins.sim.world().put(dn(11, "5001"));
    RawClient c(twins.sim.port());
    ASSERT_TRUE(c.ask(TMsg(10).i(2, 1).i(10, 2), 20));
    auto t = twins.sim.jsonTwins();
    // The answer had two messages, 73 and 20, but just the 73 has a twin.
    ASSERT_EQ(t.size(), 1u);
    // rfind() with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(t[0].rfind("{\"message\":73,\"requestId\":1,\"objectType\":2,\"records\":[{\"DBID\":11,", 0), 0u) << t[0];

    Fixture json({.bench = Bench::Json});
    json.sim.world().put(dn(11, "5001"));
    RawClient d(json.sim.port());
    d.send(TMsg(10).i(2, 1).i(10, 2));
    Got g = d.next();
    // unpack() takes '{' as the count, the next eight characters as two ids, and then meets a
    // quotation mark where a type letter belongs.
    ASSERT_EQ(g.kind, Got::Bad); // a JSON text is no packed message
    EXPECT_EQ(g.raw.rfind("{\"message\":73,", 0), 0u);
    EXPECT_EQ(d.msg()->id, 20u);
}

TEST(CsimWaits, AreBoundedAndSeeEveryExchange) {
    Fixture f;
    auto t0 = Clock::now();
    EXPECT_FALSE(f.sim.waitForRequest(3, Ms(50)));
    EXPECT_FALSE(f.sim.waitForConnections(1, Ms(50)));
    // Two waits of 50 ms against a limit of ten seconds: loose enough for a slow machine, yet it
    // catches a wait that ignores its bound.
    EXPECT_LT(Clock::now() - t0, kWait);
    RawClient c(f.sim.port());
    uint64_t mark = f.sim.lastSeq();
    ASSERT_GE(handshake(c), 1);
    // The handshake is over by now, so the wait has to find a request already on record. The mark
    // limits the search to what came after it.
    auto reg = f.sim.waitForRequest(3, kWait, mark);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->d.getText(3), "ann");
    EXPECT_EQ(reg->d.secret(4)->plain, "pw");
    // The exchange with the given number is itself left out, so passing the last one found looks
    // for the next.
    EXPECT_FALSE(f.sim.waitForRequest(3, Ms(50), reg->seq));
    EXPECT_EQ(f.sim.lastConnection(), 1);
}
