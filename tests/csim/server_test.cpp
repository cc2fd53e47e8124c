// The simulator against a raw client: handshake variants, registration,
// restore, every request, filters, notifications, history and ADDP.
#include "server_helpers.h"

#include <algorithm>

using namespace csim;
using namespace csimtest;

// Runs a simulator in process and talks to it with a raw client whose frames are packed by hand,
// so that the ids, order and values of attributes can be checked. A test starts a Fixture,
// connects a RawClient to its port, goes through the protocol exchange and registration, and then
// sends requests. World3 does this on top of a small database for the request and notice tests.
// Results are checked from both ends: the frames the client reads, and the simulator's own record
// of exchanges, which is waited for because it is filled while the test runs.
TEST(CsimHandshake, ProtocolThenRegistration) {
    Fixture f;
    RawClient c(f.sim.port());
    auto p = c.ask(getServerProtocol(1), 50);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ids(), (std::vector<uint32_t>{2, 0, 1, 71}));
    EXPECT_EQ(p->geti(2), 1);
    EXPECT_EQ(p->geti(0), 0);
    EXPECT_EQ(p->gets(1), "CfgProtocol 5.1.3.79");

    auto r = c.ask(clientRegister(2), 19);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ids(), (std::vector<uint32_t>{2, 22, 1, 36, 41, 34, 35, 21, 48, 39, 70, 71}));
    EXPECT_EQ(r->geti(2), 2);
    EXPECT_GE(r->geti(22), 1);
    EXPECT_EQ(r->gets(41), "CfgProtocol 5.1.3.79");
    EXPECT_EQ(r->geti(34), 1);
    EXPECT_EQ(r->geti(35), 0);
    EXPECT_EQ(r->geti(48), 1); // passwords are enciphered at 379

    // The exchange log: every frame in order, the password only as enciphered.
    auto ex = f.sim.exchanges();
    std::vector<std::string> frames;
    for (const auto& e : ex)
        if (e.dir != Exchange::Event)
            frames.push_back((e.dir == Exchange::In ? "<- " : "-> ") + std::to_string(e.id()));
    EXPECT_EQ(frames, (std::vector<std::string>{"<- 49", "-> 50", "<- 3", "-> 19"}));
    std::string log;
    for (const auto& l : f.sim.logLines())
        log += l + "\n";
    EXPECT_NE(log.find("S0 C1 <- 3 CLIENTREGISTER REQUESTID=2 APPTYPE=4 APPNAME=\"app\" APPPASS=\"\" USERNAME=\"ann\" "
                       "USERPASS=enciphered PROTOCOL=\"CfgProtocol 5.1.3.54\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("!!"), std::string::npos) << log;
    EXPECT_EQ(log.find(pw("pw")), std::string::npos);
    auto info = f.sim.connection(1);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->registered);
    EXPECT_EQ(info->user, "ann");
}

TEST(CsimHandshake, AnOldServerAnswersError3AndTakesProtocol363) {
    Fixture f({.handshake = Handshake::OldServer});
    // The default options apply except for the ones named, here and in the tests below.
    RawClient c(f.sim.port());
    auto e = c.ask(getServerProtocol(1), 2);
    ASSERT_TRUE(e);
    // Reply 2 with error 3 is also what an unknown request id gets, so to the client the old
    // server simply does not know request 49.
    EXPECT_EQ(e->geti(0), 3);
    EXPECT_EQ(e->gets(45), errorText(3));
    // At 363 passwords travel in clear and neither 73 nor 72 is written.
    auto r = c.ask(clientRegister(2, 363), 19);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->gets(41), "CfgProtocol 5.1.3.63");
    // 0 stands for passwords in clear; at 379 the same attribute is 1.
    EXPECT_EQ(r->geti(48), 0);
    auto in = f.sim.waitForRequest(3, kWait);
    ASSERT_TRUE(in);
    EXPECT_NE(in->line.find("USERPASS=clear"), std::string::npos);
    EXPECT_NE(in->line.find("!! clear password on a plain socket (USERPASS)"), std::string::npos) << in->line;
}

TEST(CsimHandshake, ASilentServerNeverAnswersTheProtocolExchange) {
    Fixture f({.handshake = Handshake::Silent});
    RawClient c(f.sim.port());
    // Sent without ask(), as no reply is due. The wait for request 49 below shows that the frame
    // did arrive and was left unanswered.
    c.send(getServerProtocol(1));
    EXPECT_FALSE(c.msg(kQuiet));
    ASSERT_TRUE(f.sim.waitForRequest(49, kWait));
    auto r = c.ask(clientRegister(2), 19); // the connection stays usable
    EXPECT_TRUE(r);
}

TEST(CsimHandshake, TlsDemandedThenOnTheSameSocket) {
    const Certs& certs = Certs::get();
    ASSERT_FALSE(certs.cert.empty()) << "openssl could not make a certificate";
    Fixture f({.handshake = Handshake::DemandTls, .certFile = certs.cert, .keyFile = certs.key,
               .securityParams = "tls=1;cert-verify=0"});
    RawClient c(f.sim.port());
    auto p = c.ask(getServerProtocol(1), 50);
    ASSERT_TRUE(p);
    // The demand is still a 50, with 66 added to the attributes of the plain answer; the code 38
    // in attribute 0 tells the client to switch to TLS.
    EXPECT_EQ(p->ids(), (std::vector<uint32_t>{2, 0, 1, 66, 71}));
    EXPECT_EQ(p->geti(0), 38);
    EXPECT_EQ(p->gets(66), "tls=1;cert-verify=0");
    // TLS starts on the socket that carried the exchange, so the server must see nothing else in
    // clear after its 50. The registration that follows goes through TLS.
    ASSERT_TRUE(c.startTls());
    auto r = c.ask(clientRegister(2), 19);
    ASSERT_TRUE(r);
    auto in = f.sim.waitForRequest(3, kWait);
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->tls);
    EXPECT_NE(in->line.find("USERPASS=enciphered"), std::string::npos);
    // Still connection 1: the switch to TLS changes the state of the connection and does not open
    // a new one.
    EXPECT_TRUE(f.sim.connection(1)->tls);
}

TEST(CsimHandshake, TlsFromTheFirstByte) {
    const Certs& certs = Certs::get();
    ASSERT_FALSE(certs.cert.empty());
    Fixture f({.tlsFromStart = true, .certFile = certs.cert, .keyFile = certs.key});
    RawClient c(f.sim.port());
    // With tlsFromStart the handshake has to be the first thing on the socket, before request 49.
    ASSERT_TRUE(c.startTls());
    EXPECT_GE(handshake(c), 1);
    // A password in clear over TLS is not flagged: the socket is not plain.
    f.sim.configure([](Options& o) { o.protocol = 364; });
    RawClient d(f.sim.port());
    ASSERT_TRUE(d.startTls());
    ASSERT_TRUE(d.ask(clientRegister(5, 364), 19));
    // Connections are numbered from 1 as they come, so d is 2, and its registration is the only
    // frame it sends.
    auto in = f.sim.waitFor([](const Exchange& e) { return e.dir == Exchange::In && e.conn == 2; }, kWait);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->line.find("!!"), std::string::npos) << in->line;
}

TEST(CsimHandshake, RefusedLoginAndChangedPassword) {
    Fixture f;
    // Gives the world a password for ann, so that a wrong one can be told from the right one.
    f.sim.world().setUser("ann", "pw");
    RawClient c(f.sim.port());
    auto e = c.ask(clientRegister(1, 379, "ann", "wrong"), 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ids(), (std::vector<uint32_t>{2, 0, 45}));
    EXPECT_EQ(e->geti(0), 4);
    EXPECT_EQ(e->gets(45), "Invalid logon information specified. Check your User name and Password and try again.");
    // A refused login leaves the connection open: the same socket registers with the right
    // password.
    EXPECT_TRUE(c.ask(clientRegister(2, 379, "ann", "pw"), 19));
    // 103 carries a new password, which is the one from then on.
    TMsg r2(103);
    r2.i(2, 3).i(13, 4).s(5, "app").s(6, "").s(3, "ann").s(4, pw("pw")).s(1, "CfgProtocol 5.1.3.54")
        .s(41, "CfgProtocol 5.1.3.79").s(46, pw("new")).i(73, 0);
    EXPECT_TRUE(c.ask(r2, 19));
    // The old password must fail before the new one is tried, which shows that 46 replaced it and
    // was not added beside it.
    EXPECT_EQ(c.ask(clientRegister(4, 379, "ann", "pw"), 2)->geti(0), 4);
    EXPECT_TRUE(c.ask(clientRegister(5, 379, "ann", "new"), 19));
}

TEST(CsimHandshake, RestoreKeepsTheSessionAndRefusesAnUnknownOne) {
    Fixture f;
    // Declared outside the block, because leaving the block destroys the client and so closes its
    // connection, while the session number is needed afterwards.
    int32_t session;
    {
        RawClient c(f.sim.port());
        session = handshake(c);
        ASSERT_GE(session, 1);
    }
    // The server must have noticed the close first, so that the restore meets a session whose
    // connection is gone.
    ASSERT_TRUE(f.sim.waitForClosed(1, kWait));
    RawClient d(f.sim.port());
    auto r = d.ask(restoreSession(1, session), 19);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->geti(22), session);
    // A number 100 higher has not been given out here. The refusal comes as an error reply on a
    // connection that is already registered.
    auto e = d.ask(restoreSession(2, session + 100), 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->geti(0), 27);
}

// ---------------------------------------------------------------- requests

namespace {

// A fixture with a small database and a registered client c. DNs 11 to 15 have numbers 5001 to
// 5005; the first two are in folder 12, the others in 34. IVR 20 has the ports 21 and 22, and
// application 30 has 31 as its backup.
struct World3 : Fixture {
    RawClient c;
    // Kept because objects() has to decode records by the protocol the server writes.
    uint32_t protocol;
    World3(Options o = {}) : Fixture(o), protocol(o.protocol) {
        for (int i = 0; i < 5; ++i)
            sim.world().put(dn(11 + i, std::to_string(5001 + i)), i < 2 ? 12 : 34, "\\DNs\\d" + std::to_string(i));
        Record ivr = Record::object(33);
        ivr.set("DBID", "20");
        ivr.set("name", "ivr1");
        sim.world().put(ivr);
        for (int i = 0; i < 2; ++i) {
            Record port = Record::object(32);
            port.set("DBID", std::to_string(21 + i));
            port.set("portNumber", std::to_string(i + 1));
            port.set("IVRDBID", "20");
            // Port 21 points to DN 12 and port 22 to DN 14, so a filter by IVR picks two DNs that
            // are not neighbours.
            port.set("DNDBID", std::to_string(12 + 2 * i));
            sim.world().put(port);
        }
        Record app = Record::object(9);
        app.set("DBID", "30");
        app.set("name", "backupOfApp");
        app.set("serverInfo.backupServerDBID", "31");
        sim.world().put(app);
        // Connects only after the database is filled, so that the client's requests find it
        // complete.
        c.connect(sim.port());
        // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_GE(handshake(c), 1);
    }
    // The DBIDs an object request brings, frame by frame.
    std::vector<std::vector<uint32_t>> objects(int type, const Kv* filter, const char* typeName,
                                               std::vector<TMsg>* frames = nullptr) {
        TMsg q(10);
        q.i(2, 50).i(10, type);
        if (filter)
            q.kv(15, *filter);
        c.send(q);
        std::vector<std::vector<uint32_t>> out;
        for (;;) {
            auto m = c.msg();
            // On a time-out gives a DBID that no record has, so the comparison fails instead of
            // passing for an empty answer.
            if (!m)
                return {{999}};
            EXPECT_EQ(m->geti(2), 50);
            // 20 ends an answer, even one without records; only the frames before it carry data.
            if (m->id == 20)
                return out;
            if (frames)
                frames->push_back(*m);
            std::vector<uint32_t> ids;
            // 73 holds positional records; the other data frame, 17, holds named ones.
            for (const auto& r : recordsOf(*m, 9, typeName, m->id == 73 ? Enc::Positional : Enc::Named, protocol))
                ids.push_back(r.dbid());
            out.push_back(ids);
        }
    }
};

using Frames = std::vector<std::vector<uint32_t>>;

} // namespace

TEST(CsimRequests, ObjectRequestsFilterTheDatabase) {
    World3 w;
    EXPECT_EQ(w.objects(2, nullptr, "CfgDN"), (Frames{{11, 12, 13, 14, 15}}));
    Kv byDbid;
    byDbid.i("dbid", 13);
    EXPECT_EQ(w.objects(2, &byDbid, "CfgDN"), (Frames{{13}}));
    Kv byName;
    byName.s("name", "ivr1");
    EXPECT_EQ(w.objects(33, &byName, "CfgIVR"), (Frames{{20}}));
    Kv byBackup;
    // Matches serverInfo.backupServerDBID, a field inside a nested structure of application 30.
    byBackup.i("backup_server_dbid", 31);
    EXPECT_EQ(w.objects(9, &byBackup, "CfgApplication"), (Frames{{30}}));
    // The same key works differently by type: ports are matched by their own IVRDBID, while DNs
    // are reached through the ports, 20 to 21 and 22 to 12 and 14.
    Kv byIvr;
    byIvr.i("ivr_dbid", 20);
    EXPECT_EQ(w.objects(32, &byIvr, "CfgIVRPort"), (Frames{{21, 22}}));
    EXPECT_EQ(w.objects(2, &byIvr, "CfgDN"), (Frames{{12, 14}})); // the DNs of the IVR's ports
    Kv nothing;
    nothing.i("dbid", 99);
    EXPECT_EQ(w.objects(2, &nothing, "CfgDN"), Frames{});
    Kv unknown;
    unknown.i("dbid", 11).s("object_path", "x");
    EXPECT_EQ(w.objects(2, &unknown, "CfgDN"), (Frames{{11}})); // a key it does not evaluate narrows nothing
    EXPECT_TRUE(w.sim.waitFor([](const Exchange& e) { return e.line == "filter key \"object_path\" not evaluated"; },
                              kWait));
    EXPECT_EQ(w.objects(5, nullptr, "CfgDN"), Frames{}); // a type without records: just the end

    // Folders on request, object paths always.
    Kv folders;
    // Switch 7 is the default of dn(), so all five DNs match. read_folder_dbid does not narrow the
    // result; it asks for attribute 63.
    folders.i("switch_dbid", 7).i("read_folder_dbid", 1);
    std::vector<TMsg> frames;
    EXPECT_EQ(w.objects(2, &folders, "CfgDN", &frames), (Frames{{11, 12, 13, 14, 15}}));
    ASSERT_EQ(frames.size(), 1u);
    // One value per record, in record order, joined by the byte 08. The literal is split because a
    // \x escape takes in every hex digit after it, so "\x0812" would be one escape.
    EXPECT_EQ(frames[0].gets(63), "12\x08" "12\x08" "34\x08" "34\x08" "34");
    // Twelve characters: seven of the first path, the separator, and the four that begin the
    // second path.
    EXPECT_EQ(frames[0].gets(51).substr(0, 12), "\\DNs\\d0\x08\\DNs");
    frames.clear();
    w.objects(2, &byDbid, "CfgDN", &frames);
    EXPECT_FALSE(frames.at(0).has(63));
}

TEST(CsimRequests, FramesPerAnswerFollowTheProtocol) {
    // Five records at two a frame come as 2, 2 and 1.
    World3 w({.recordsPerFrame = 2, .totalCount = true});
    std::vector<TMsg> frames;
    EXPECT_EQ(w.objects(2, nullptr, "CfgDN", &frames), (Frames{{11, 12}, {13, 14}, {15}}));
    EXPECT_EQ(frames[0].geti(16), 2);
    // Attribute 50 counts what is still to come, this frame included: 5 at the first frame and 1
    // at the third. Attribute 16 counts the records of the frame alone.
    EXPECT_EQ(frames[0].geti(50), 5);
    EXPECT_EQ(frames[2].geti(50), 1);

    // Below 360 every record has its own 17, named.
    World3 old({.protocol = 359});
    frames.clear();
    EXPECT_EQ(old.objects(2, nullptr, "CfgDN", &frames), (Frames{{11}, {12}, {13}, {14}, {15}}));
    EXPECT_EQ(frames[0].id, 17u);
    // In this older form 16 is the total of the answer, 5, although the frame holds one record.
    EXPECT_EQ(frames[0].geti(16), 5);
}

TEST(CsimRequests, EveryRequestIsAnswered) {
    World3 w;
    // Names DN 11 by type and DBID; the requests that point to an object carry it in attribute 17,
    // 18 or 19.
    Record cfgId = Record::named("CfgID");
    cfgId.set("DBID", "11");
    cfgId.set("type", "2");
    const std::string id = encodeRecord(cfgId, Enc::Named);
    Record acl = Record::named("CfgACL");
    acl.set("objectID.DBID", "11");
    acl.set("objectID.type", "2");
    const std::string aclText = encodeRecord(acl, Enc::Named);
    const std::string delta = encodeRecord(dnDelta(11, "6001"), Enc::Positional);
    // A DBID of 0 leaves the choice of number to the server.
    Record added = dn(0, "7001");
    const std::string addText = encodeRecord(added, Enc::Positional);
    // Request 71 asks for this file by name, so it has to be there before the loop.
    w.sim.world().with([](Database& db) { db.schemaFiles["cfg.xsd"] = "<xsd/>"; });
    // A request and the id of the reply that completes it. The cases share one world and run in
    // order: 8 sets the number of DN 11 to 6001 before 56 looks that number up, and the
    // subscriptions made by 6 and 78 are ended by 5 and 77 before the changes start.
    struct Case {
        TMsg req;
        uint32_t reply;
    } cases[] = {
        {TMsg(49).i(2, 0).i(65, 0).s(5, "app").s(41, "CfgProtocol 5.1.3.79"), 50},
        {TMsg(69).i(2, 0).s(3, "ann").s(4, pw("pw")).s(72, ""), 70},
        {TMsg(81).i(2, 0).s(3, "ann").s(4, pw("pw")).s(46, pw("pw2")), 82},
        {TMsg(6).i(2, 0).i(10, 2).i(11, 0), 13},
        {TMsg(5).i(2, 0).i(10, 2).i(11, 0), 12},
        {TMsg(78).i(2, 0).kv(43, Kv().i("object_type", 2)), 13},
        {TMsg(77).i(2, 0).kv(43, Kv().i("object_type", 2)), 12},
        {TMsg(7).i(2, 0).i(10, 2).s(9, addText), 74},
        {TMsg(8).i(2, 0).i(10, 2).s(9, delta), 75},
        {TMsg(45).i(2, 0).i(10, 2).s(9, encodeRecord(dn(0, "7002"), Enc::Positional)).i(28, 12), 74},
        {TMsg(9).i(2, 0).i(10, 2).i(12, 15), 16},
        {TMsg(10).i(2, 0).i(10, 2), 20},
        {TMsg(83).i(2, 0).i(10, 2).s(49, "/CfgDN"), 20},
        {TMsg(11).i(2, 0).i(10, 2), 18},
        {TMsg(28).i(2, 0).i(10, 3), 20},
        {TMsg(56).i(2, 0).i(10, 2).i(12, 11).kv(15, Kv().s("dn_number", "6001")), 57},
        {TMsg(24).i(2, 0).s(17, id), 25},
        {TMsg(26).i(2, 0).i(20, 0).i(14, 0).s(24, aclText), 27},
        {TMsg(30).i(2, 0).s(18, id), 31},
        {TMsg(32).i(2, 0).s(18, id).s(19, id), 33},
        {TMsg(34).i(2, 0).s(17, id), 20},
        {TMsg(47).i(2, 0).s(17, id).s(19, id), 48},
        {TMsg(36).i(2, 0).i(23, 1), 37},
        {TMsg(38).i(2, 0), 39},
        {TMsg(41).i(2, 0).i(21, 0).i(22, 1).i(52, 0), 42},
        {TMsg(43).i(2, 0), 44},
        {TMsg(58).i(2, 0).i(31, 1033), 59},
        {TMsg(79).i(2, 0), 80},
        {TMsg(84).i(2, 0).i(53, 1).i(31, 1033).i(54, 5).i(55, 1).s(56, "Red").i(57, 0), 85},
        {TMsg(51).i(2, 0), 53},
        {TMsg(52).i(2, 0), 54},
        {TMsg(62).i(2, 0), 64},
        {TMsg(63).i(2, 0), 65},
        {TMsg(86).i(2, 0), 88},
        {TMsg(87).i(2, 0), 89},
        {TMsg(67).i(2, 0), 68},
        {TMsg(71).i(2, 0).s(37, "cfg.xsd"), 72},
        {TMsg(90).i(2, 0).s(58, "<Update/>"), 91},
        {TMsg(92).i(2, 0), 93},
        {TMsg(94).i(2, 0), 20},
        {TMsg(96).i(2, 0), 97},
        {TMsg(98).i(2, 0).i(16, 1).s(64, "route"), 99},
        {TMsg(40).i(2, 0).i(13, 4).s(5, "app").s(6, "").s(3, "ann").s(4, pw("pw")).s(1, "CfgProtocol 5.1.3.54")
             .s(41, "CfgProtocol 5.1.3.79").i(22, 1),
         19},
        {TMsg(103).i(2, 0).i(13, 4).s(5, "app").s(6, "").s(3, "ann").s(4, pw("pw")).s(1, "CfgProtocol 5.1.3.54")
             .s(41, "CfgProtocol 5.1.3.79").s(46, pw("pw")).i(73, 0),
         19},
        {clientRegister(0), 19},
    };
    std::vector<uint16_t> seen;
    int32_t rq = 100;
    for (auto& tc : cases) {
        // Attribute 2 comes first in every request here, so a[0] is the request number. The 0 in
        // the table gives way to 101, 102 and so on, by which the reply and the log entry are
        // found.
        tc.req.a[0].i = ++rq;
        // For answers in several frames, such as that to 10, ask() reads past the data to the
        // closing 20.
        auto r = w.c.ask(tc.req, tc.reply);
        ASSERT_TRUE(r) << "request " << tc.req.id;
        EXPECT_EQ(r->geti(2), rq) << "request " << tc.req.id;
        seen.push_back(static_cast<uint16_t>(tc.req.id));
        auto in = w.sim.waitFor([&](const Exchange& e) { return e.dir == Exchange::In && e.d.requestId == rq; }, kWait);
        ASSERT_TRUE(in);
        // The simulator's reader must have found nothing to object to in the request, besides
        // giving the expected reply.
        EXPECT_TRUE(in->d.issues.empty()) << in->line;
    }
    std::sort(seen.begin(), seen.end());
    std::vector<uint16_t> all = requestIds();
    std::sort(all.begin(), all.end());
    // Compares sorted lists, not sets: a request id without a case fails, and so does one with
    // two.
    EXPECT_EQ(seen, all);

    // What the changing requests did.
    EXPECT_EQ(w.sim.world().get(2, 11)->str("number"), "6001");
    // Request 9 deleted DN 15.
    EXPECT_FALSE(w.sim.world().get(2, 15));
    EXPECT_EQ(w.sim.world().get(2, 100)->str("number"), "7001"); // a DBID of 0 gets the next free one
    EXPECT_EQ(w.sim.world().with([](Database& db) { return db.routeTable; }), "route");
    // And an unknown request id.
    auto e = w.c.ask(TMsg(250).i(2, 7), 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->geti(2), 7);
    EXPECT_EQ(e->geti(0), 3);
    // Changes of objects that do not exist.
    EXPECT_EQ(w.c.ask(TMsg(8).i(2, 8).i(10, 2).s(9, encodeRecord(dnDelta(99, "1"), Enc::Positional)), 2)->geti(0), 10);
    EXPECT_EQ(w.c.ask(TMsg(9).i(2, 9).i(10, 2).i(12, 99), 2)->geti(0), 10);
    // DBID 11 is taken, which gives error 12, while text that cannot be decoded gives 14.
    EXPECT_EQ(w.c.ask(TMsg(7).i(2, 10).i(10, 2).s(9, encodeRecord(dn(11, "x"), Enc::Positional)), 2)->geti(0), 12);
    EXPECT_EQ(w.c.ask(TMsg(7).i(2, 11).i(10, 2).s(9, "garbage"), 2)->geti(0), 14);
}

// ---------------------------------------------------------------- notifications

TEST(CsimNotices, GoToSubscribersInTheFormOfTheProtocol) {
    World3 w;
    // Registered but not subscribed: it must see the notices meant for everyone and none about
    // objects.
    RawClient other(w.sim.port());
    ASSERT_GE(handshake(other), 1);
    ASSERT_TRUE(w.c.ask(TMsg(6).i(2, 3).i(10, 2).i(11, 0), 13));

    uint32_t ev = w.sim.objectChanged(dnDelta(11, "6001"));
    ASSERT_GT(ev, 0u);
    auto m = w.c.msg();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 75u);
    // No attribute 2, because a notice answers no request. Attribute 21 holds the event number
    // that objectChanged returned.
    EXPECT_EQ(m->ids(), (std::vector<uint32_t>{10, 9, 21, 26}));
    EXPECT_EQ(m->geti(21), static_cast<int32_t>(ev));
    auto ds = recordsOf(*m, 9, "CfgDeltaDN", Enc::Positional);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].str("deltaDN.number"), "6001");
    // The call changes the world as well as telling the subscribers.
    EXPECT_EQ(w.sim.world().get(2, 11)->str("number"), "6001");

    // Event numbers go up by one, whatever the kind of change.
    EXPECT_EQ(w.sim.objectAdded(dn(40, "8001"), 12), ev + 1);
    m = w.c.msg();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 74u);
    EXPECT_EQ(m->geti(28), 12);
    // The form is chosen per call: Ex sends a deletion as 102, and Old sends a change as 15 with
    // its record named instead of positional.
    w.sim.objectDeleted(2, 40, NoticeForm::Ex);
    EXPECT_EQ(w.c.msg()->id, 102u);
    w.sim.objectChanged(dnDelta(11, "6002"), NoticeForm::Old);
    m = w.c.msg();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 15u);
    EXPECT_EQ(recordsOf(*m, 9, "CfgDeltaDN", Enc::Named).at(0).str("deltaDN.number"), "6002");
    // Another type is not sent to a subscriber of DNs; nothing reaches the one that did not subscribe.
    Record ivr = Record::object(33);
    ivr.set("DBID", "60");
    w.sim.objectAdded(ivr);
    EXPECT_FALSE(w.c.msg(kQuiet));
    EXPECT_FALSE(other.msg(kQuiet));

    // The database and client notices reach every registered connection.
    w.sim.dbDisconnected();
    w.sim.clientInfo("hello");
    for (RawClient* c : {&w.c, &other}) {
        EXPECT_EQ(c->msg()->id, 21u);
        auto ci = c->msg();
        ASSERT_TRUE(ci);
        EXPECT_EQ(ci->id, 76u);
        EXPECT_EQ(ci->gets(42), "hello");
    }
    w.sim.disconnectClients(28);
    for (RawClient* c : {&w.c, &other}) {
        auto d = c->msg();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->id, 4u);
        // The number passed in is handed on as the reason in attribute 0, and the socket closes
        // after the message.
        EXPECT_EQ(d->geti(0), 28);
        EXPECT_TRUE(c->closedWithin(kWait));
    }
}

TEST(CsimNotices, AChangeByOneClientIsItsReplyAndTheOthersNotice) {
    World3 w;
    RawClient b(w.sim.port());
    ASSERT_GE(handshake(b), 1);
    // This client subscribes by 78 with a key list and the other by 6; a notice has to reach
    // either kind of subscriber.
    ASSERT_TRUE(b.ask(TMsg(78).i(2, 3).kv(43, Kv().i("object_type", 2)), 13));
    ASSERT_TRUE(w.c.ask(TMsg(6).i(2, 3).i(10, 2).i(11, 0), 13));
    auto r = w.c.ask(TMsg(8).i(2, 44).i(10, 2).s(9, encodeRecord(dnDelta(12, "9999"), Enc::Positional)), 75);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->geti(2), 44);
    auto n = b.msg();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->id, 75u);
    EXPECT_FALSE(n->has(2));
    // Reply and notice carry the same event number, as they tell of one change.
    EXPECT_EQ(n->geti(21), r->geti(21));
    EXPECT_FALSE(w.c.msg(kQuiet)); // the one that asked does not get it twice
}

TEST(CsimNotices, HistoryIsReplayedAfterARestoreAndCanExpire) {
    World3 w;
    int32_t session = 0;
    {
        // This client is gone at the end of the block, so the three changes below happen while
        // nobody is connected for its session.
        RawClient c(w.sim.port());
        session = handshake(c);
        ASSERT_TRUE(c.ask(TMsg(6).i(2, 3).i(10, 2).i(11, 0), 13));
    }
    uint32_t first = w.sim.objectChanged(dnDelta(11, "1"));
    w.sim.objectChanged(dnDelta(12, "2"));
    w.sim.objectChanged(dnDelta(13, "3"));
    RawClient c(w.sim.port());
    ASSERT_TRUE(c.ask(restoreSession(1, session), 19));
    // 21 names the last event the client knows. Replay starts after it, so the change to "1" is
    // left out and "2" and "3" are sent.
    c.send(TMsg(41).i(2, 9).i(21, static_cast<int32_t>(first)).i(22, session).i(52, 0));
    std::vector<std::string> numbers;
    for (;;) {
        auto m = c.msg();
        // Ends the test on a time-out; otherwise the loop would wait for a 42 that does not come.
        ASSERT_TRUE(m);
        if (m->id == 42)
            break;
        EXPECT_EQ(m->id, 75u);
        // Marks a replayed notice; a live one has no attribute 52.
        EXPECT_EQ(m->geti(52), 1);
        numbers.push_back(recordsOf(*m, 9, "CfgDeltaDN", Enc::Positional).at(0).str("deltaDN.number"));
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"2", "3"}));
    w.sim.world().with([](Database& db) { db.expireHistory(); });
    // The same request as before, now refused with 27, since the events after first are no longer
    // kept.
    auto e = c.ask(TMsg(41).i(2, 10).i(21, static_cast<int32_t>(first)).i(22, session).i(52, 0), 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->geti(0), 27);
}

// ---------------------------------------------------------------- ADDP

TEST(CsimAddp, AnswersPollsAndClosesASilentClient) {
    Fixture f;
    RawClient c(f.sim.port());
    // Opens ADDP with a time-out of 300 ms. Replies use the small letter of the command they
    // answer.
    c.addp('I', 300);
    Got g = c.next();
    ASSERT_EQ(g.kind, Got::Addp);
    EXPECT_EQ(g.cmd, 'i');
    c.addp('P', 7);
    g = c.next();
    ASSERT_EQ(g.kind, Got::Addp);
    EXPECT_EQ(g.cmd, 'p');
    // The answer to a poll returns the number that the poll carried.
    EXPECT_EQ(g.value, 7u);
    c.addp('V', 1);
    EXPECT_EQ(c.next().value, 512u);
    EXPECT_TRUE(f.sim.connection(1)->addp);
    EXPECT_EQ(f.sim.connection(1)->addpTimeoutMs, 300u);
    // Silent now: the server polls after its time-out and closes after another.
    g = c.next();
    ASSERT_EQ(g.kind, Got::Addp);
    EXPECT_EQ(g.cmd, 'P');
    EXPECT_EQ(g.value, 1u);
    EXPECT_TRUE(c.closedWithin(kWait));
    // The log must give the reason for the close and name the poll that went unanswered.
    EXPECT_TRUE(f.sim.waitFor([](const Exchange& e) { return e.line.find("ADDP: no answer to poll 1") != std::string::npos; },
                              kWait));
}

TEST(CsimAddp, SilenceAnswersNoPacketButStillData) {
    // Without polls of its own the server stays quiet and does not close the connection, so
    // nothing but an answer could arrive during the wait.
    Fixture f({.addpPoll = false});
    RawClient c(f.sim.port());
    f.sim.drop(DropMode::AddpSilence);
    c.addp('I', 5000);
    c.addp('P', 1);
    EXPECT_EQ(c.next(kQuiet).kind, Got::None);
    EXPECT_TRUE(c.ask(getServerProtocol(), 50));
    f.sim.restore();
    c.addp('P', 2);
    // The first packet after restore() is the answer to poll 2: those sent during the silence were
    // dropped and not held back for later.
    EXPECT_EQ(c.next().cmd, 'p');
}
