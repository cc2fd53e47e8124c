// The simulated agent with a raw client: registration checks and answers,
// the answered requests, events and faults, and the heartbeat sink.
#include "tsim/agent.h"
#include "support/ports.h"
#include "tsim/raw_client.h"

#include <unistd.h>

namespace {

using namespace tsim;
using std::chrono_literals::operator""ms;

// A complete registration that the agent's check accepts without problems. Tests derive faulty
// ones from it, and one of them removes an attribute by index, so the order of the attributes
// matters.
Msg Registration() {
    return Msg(mid::RegisterApplication)
        .addText(aid::Password, "pw")
        .addText(aid::AppName, "app")
        .addInt(aid::AppID, 7)
        .addInt(aid::PID, 4242)
        .addInt(aid::AppType, 9)
        .addInt(aid::AutoRestart, 1)
        .addInt(aid::CheckTimeInterval, 30)
        .addInt(aid::StartupTimeout, 90)
        .addInt(aid::ShutdownTimeout, 60)
        .addInt(aid::RunMode, 0)
        .addInt(aid::AppLiveStatus, 6)
        .addList(aid::AppParams, {Kv::sub("confserv", {Kv::str("host", "h"), Kv::str("port", "1")})});
}

// Runs a fresh agent for each test, so connection numbers start at 1. The agent is declared before
// logLock and log and is therefore destroyed after them; stop() in TearDown() has to come first,
// or the sink could write to members that are gone.
class TsimAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before start(), so the first lines are caught too. The lock is needed because the
        // test thread reads the log while the agent may be adding to it.
        agent.setLogSink([this](const std::string& l) {
            std::lock_guard<std::mutex> g(logLock);
            log.push_back(l);
        });
        agent.start();
    }
    void TearDown() override { agent.stop(); }
    // Builds a copy under the lock, one entry per line, so callers can search it while the agent
    // goes on logging.
    std::string Log() {
        std::lock_guard<std::mutex> g(logLock);
        std::string all;
        for (const std::string& l : log)
            all += l + "\n";
        return all;
    }
    Agent agent;
    std::mutex logLock;
    std::vector<std::string> log;
};

TEST_F(TsimAgentTest, ChecksAndAnswersARegistration) {
    RegistrationAnswer a;
    a.appId = 4711;
    a.version = "8.1.300.00";
    agent.setRegistration(a);
    RawClient c(agent.port());
    ASSERT_TRUE(c.connected());
    c.send(Registration());
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, mid::Registered);
    // intOf() yields a signed number, hence the cast before comparing it with the unsigned
    // constant.
    EXPECT_EQ(static_cast<uint32_t>(*answer->intOf(aid::ReferenceID)), kIdentification);
    EXPECT_EQ(answer->intOf(aid::AppID), 4711);
    EXPECT_EQ(answer->textOf(aid::Version), "8.1.300.00");
    auto r = agent.waitForRequest(mid::RegisterApplication, kWait);
    ASSERT_TRUE(r);
    // The streamed problems[0] is evaluated only if the expectation fails, and then the list has
    // an entry.
    EXPECT_TRUE(r->problems.empty()) << r->problems[0];
    EXPECT_TRUE(agent.connection(r->conn)->application);
    // The log never shows the password.
    EXPECT_EQ(Log().find("pw'"), std::string::npos) << Log();
    // The attribute itself must still be logged with its value masked, so leaving the line out
    // altogether would not pass.
    EXPECT_NE(Log().find("[3 '*****']"), std::string::npos) << Log();

    // What the check finds wrong.
    Msg bad = Registration();
    // Index 3 relies on Registration() adding PID fourth, after Password, AppName and AppID.
    bad.attrs.erase(bad.attrs.begin() + 3); // the process id
    for (Attr& x : bad.attrs)
        if (x.id == aid::RunMode) {
            // The id stays while type and content change, so the check reports a wrong type and
            // not a missing attribute.
            x.type = 's';
            x.bytes = "0";
        }
    bad.addInt(99, 1);
    RawClient d(agent.port());
    // Taken before sending, so that waitForRequest() skips the registration already received from
    // the first client.
    uint64_t from = agent.nextSeq();
    d.send(bad);
    r = agent.waitForRequest(mid::RegisterApplication, kWait, from);
    ASSERT_TRUE(r);
    // Compares the whole list, so the order of the problems counts and an extra one fails the
    // test.
    EXPECT_EQ(r->problems,
              (std::vector<std::string>{"Attr_PID missing", "Attr_RunMode has type 's'", "unexpected attribute 99"}));
}

TEST_F(TsimAgentTest, ForeignIdentificationsEarlyEventsAndSilence) {
    RegistrationAnswer a;
    // Takes the place of kIdentification in the answer's ReferenceID, as the second read below
    // shows.
    a.identification = 99;
    a.earlyEvent = true;
    agent.setRegistration(a);
    RawClient c(agent.port());
    c.send(Registration());
    // With earlyEvent set, the CheckLife event arrives ahead of the registration answer.
    EXPECT_EQ(c.read()->id, mid::CheckLife);
    EXPECT_EQ(c.read()->intOf(aid::ReferenceID), 99);
    // An agent that never answers.
    agent.setRegistration(RegistrationAnswer{false});
    RawClient d(agent.port());
    uint64_t from = agent.nextSeq();
    d.send(Registration());
    ASSERT_TRUE(agent.waitForRequest(mid::RegisterApplication, kWait, from));
    // Silence is judged from the log once the agent has settled. Waiting for it with d.read()
    // would cost the full ten seconds of kWait.
    ASSERT_TRUE(agent.settle(kWait));
    EXPECT_EQ(Log().find("C2 -> "), std::string::npos) << Log();
}

TEST_F(TsimAgentTest, AnswersRequestsWithoutRunningAnything) {
    // These canned values come back below: 8 as ErrorCode, 555 as PID and the text as
    // OS_Error_string. The ReferenceID 5 is taken from the request.
    agent.setOsCommandAnswer({8, 555, 2, std::string("No such file")});
    agent.setProcessInfo(std::vector<Kv>{Kv::str("state", "up")});
    agent.setControllingVostic(std::vector<std::string>{"va", "vh", "7001"});
    RawClient c(agent.port());
    c.send(Msg(mid::ExecuteOSCommand).addText(aid::CmdLine, "rm -rf /").addInt(aid::ReferenceID, 5));
    auto e = c.read();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, mid::Error);
    EXPECT_EQ(e->intOf(aid::ReferenceID), 5);
    EXPECT_EQ(e->intOf(aid::ErrorCode), 8);
    EXPECT_EQ(e->intOf(aid::PID), 555);
    EXPECT_EQ(e->textOf(aid::OS_Error_string), "No such file");
    c.send(Msg(mid::ProcessInfo).addInt(aid::AppID, 7).addInt(aid::GiveMeThreadsInfo, 1));
    auto x = c.read();
    ASSERT_TRUE(x);
    EXPECT_EQ(x->id, mid::XResponse);
    std::vector<Kv> info;
    std::string err;
    // The process info travels as one packed block inside the attribute, so it needs a second
    // unpacking after the message's own.
    ASSERT_TRUE(unpackXkv(*x->blockOf(aid::XKVData), info, err)) << err;
    EXPECT_EQ(describe(info), "{state='up'}");
    c.send(Msg(mid::VosticConnectionStatus));
    auto v = c.read();
    EXPECT_EQ(v->id, mid::HostUnderControl);
    EXPECT_EQ(v->intOf(aid::VosticSocket), 7001);
    // Clearing the canned values changes the answers in two ways: the status request now gets
    // NoControllingVostic, while ProcessInfo is still answered but without an XKVData block.
    agent.setControllingVostic(std::nullopt);
    agent.setProcessInfo(std::nullopt);
    c.send(Msg(mid::VosticConnectionStatus));
    EXPECT_EQ(c.read()->id, mid::NoControllingVostic);
    c.send(Msg(mid::ProcessInfo));
    EXPECT_FALSE(c.read()->find(aid::XKVData));
}

TEST_F(TsimAgentTest, SendsEventsAndFaultsAsAsked) {
    RawClient c(agent.port());
    // connect() can succeed before the agent has accepted, so the test waits until connection 1 is
    // known before it sends on it.
    auto conn = agent.waitForConnection(1, kWait);
    ASSERT_TRUE(conn);
    // Each case pairs a send call with the exact frame body expected. Comparing raw bytes, not
    // decoded messages, keeps a mistake shared by the packing and unpacking code from going
    // unnoticed, and lets the deliberately malformed messages be checked as well.
    const struct {
        std::function<bool()> send;
        const char* hex;
    } cases[] = {
        {[&] { return agent.checkLife(1, 77); }, "01 00000014 00000000 69 0000004D"},
        {[&] { return agent.runMode(1, 2, 78); }, "02 0000000C 00000008 69 00000002 00000000 69 0000004E"},
        {[&] { return agent.initHeartbeats(1, 3, 5555); }, "02 00000028 00000024 69 00000003 00000025 69 000015B3"},
        {[&] { return agent.suspend(1); }, "00 00000020"},
        {[&] { return agent.custom(1, "go", 79); }, "02 00000022 00000022 62 0004 676F 00000000 69 0000004F"},
        {[&] { return agent.noControllingVostic(1); }, "00 0000002A"},
        {[&] { return agent.unpackable(1); }, "01 00000014 00000000 69 0001"},
        {[&] { return agent.mistyped(1, 20, 0); }, "01 00000014 00000000 73 0002 3132"},
        {[&] { return agent.mistyped(1, 41, 38); }, "02 00000029 00000000 69 00000005 00000026 69 0000000C"},
        {[&] { return agent.longList(1, 25, 23); },
         "02 00000019 00000000 69 00000005 00000017 62 000D 0001 00 0001 6B 0400 616263"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.hex);
        ASSERT_TRUE(k.send());
        auto body = c.readBody();
        ASSERT_TRUE(body);
        // Both sides go through hex(), so the spacing in the table does not matter and a mismatch
        // prints readably.
        EXPECT_EQ(hex(*body), hex(Bytes(k.hex)));
    }
    ASSERT_TRUE(agent.highIds(1, 8));
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->find(41) && m->find(42) && m->find(43) && m->find(99) && m->find(1000));
    ASSERT_TRUE(agent.flood(1, 45));
    // Reference IDs must run from 1 to 45 in sequence, which shows that no message was lost,
    // doubled or reordered.
    for (int k = 1; k <= 45; ++k)
        EXPECT_EQ(c.read()->intOf(aid::ReferenceID), k);
    ASSERT_TRUE(agent.drop(1));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_FALSE(agent.checkLife(1, 1)); // not open any more
    EXPECT_TRUE(agent.waitForClose(1, kWait));
}

TEST_F(TsimAgentTest, ListenerStopsAndStartsOnTheSamePort) {
    uint16_t port = agent.port();
    agent.stopListener();
    EXPECT_FALSE(RawClient(port).connected());
    // Refusing connections is not enough: if the stopped listener gave up its port, another
    // process could take it before startListener() runs.
    EXPECT_FALSE(kstest::port_free_for_another(port)) << "a stopped listener keeps its port";
    agent.startListener();
    EXPECT_EQ(agent.port(), port);
    EXPECT_TRUE(RawClient(port).connected());
}

TEST_F(TsimAgentTest, AStalledConnectionIsReadOnlyOnceItIsResumed) {
    RawClient c(agent.port());
    ASSERT_TRUE(agent.waitForConnection(1, kWait));
    ASSERT_TRUE(agent.stall(1, true));
    c.send(Msg(mid::IamLive).addInt(aid::ReferenceID, 4));
    // Once the agent has settled, an empty request list means the message is still waiting unread.
    // After the stall is lifted, the same message with ReferenceID 4 must come through.
    ASSERT_TRUE(agent.settle(kWait));
    EXPECT_TRUE(agent.received().empty());
    ASSERT_TRUE(agent.stall(1, false));
    auto r = agent.waitForRequest(mid::IamLive, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.intOf(aid::ReferenceID), 4);
    EXPECT_NE(Log().find("C1 stalled (not read)"), std::string::npos);
    // Only one client has connected, so connection 2 does not exist and the call reports failure.
    EXPECT_FALSE(agent.stall(2, true));
}

TEST_F(TsimAgentTest, TheSinkDecodesEachDatagram) {
    // The record is 80 bytes, with 12 bytes before it and 36 after, giving the 128 bytes that the
    // log line reports. The 'w' at offset 16 comes back as the logicID.
    std::string record(80, '\0');
    record[0] = 1;
    record[16] = 'w';
    std::string good = Bytes("05 00000000 00000004 62 0052") + record +
                       Bytes("00000003 69 00000001 00000002 69 00000000 00000001 69 00000000 00000000 69 00000007");
    SendDatagram(agent.heartbeatPort(), good);
    // Cutting at 100 bytes keeps the whole record but only 8 bytes of what follows. The sink still
    // records the datagram, with ok false and its real size, so it counts towards the two awaited.
    SendDatagram(agent.heartbeatPort(), good.substr(0, 100));
    auto got = agent.waitForHeartbeats(2, kWait);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].hb.pid, 7u);
    EXPECT_EQ(got[0].hb.records[0].logicID, "w");
    EXPECT_FALSE(got[1].ok);
    EXPECT_EQ(got[1].size, 100u);
    EXPECT_NE(Log().find("U <- heartbeat 128 bytes pid=7 records=1 ['w' class=0 beats=0 flags=0x0]"),
              std::string::npos)
        << Log();
}

TEST_F(TsimAgentTest, TimedActionsRunOnTheEventThread) {
    RawClient c(agent.port());
    // The timed action sends on connection 1, and checkLife() fails on a connection that is not
    // open.
    ASSERT_TRUE(agent.waitForConnection(1, kWait));
    agent.after(20, [](Agent& a) { a.checkLife(1, 5); });
    EXPECT_EQ(c.read()->intOf(aid::ReferenceID), 5);
    int seen = 0;
    agent.onRegistration([&](Agent& a, ConnId id) {
        ++seen;
        // The suspend message is read after Registered, so the callback's own sends follow the
        // registration answer on the wire.
        a.suspend(id);
    });
    c.send(Registration());
    EXPECT_EQ(c.read()->id, mid::Registered);
    EXPECT_EQ(c.read()->id, mid::SuspendApplication);
    EXPECT_EQ(seen, 1);
}

} // namespace
