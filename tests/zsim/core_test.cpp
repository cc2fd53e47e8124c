// Transport, login, keep-alive, recording, answer rules and pushes, seen from
// a raw socket client.
#include "zsim/simulator.h"

#include "raw_client.h"

#include <gtest/gtest.h>

#include <future>

using namespace zsim;
using namespace zsimtest;
using namespace std::chrono_literals;

namespace {

// Each test gets its own simulator with one listener, already running when the body begins. Rules,
// login answers and switches are therefore set on a live simulator.
struct ZsimCore : ::testing::Test {
    Simulator sim;
    // Initialised from sim, so it has to stay declared after it; members are built in the order of
    // declaration.
    ListenerId l0 = sim.addListener();
    void SetUp() override { sim.start(); }

    // Connects and logs in; returns the LoginResp body.
    std::string login(RawClient& c, const std::string& cid = callId("ivr1", 3000, 1),
                      const std::string& v = "4.0") {
        // Sends one login and reads exactly one frame, whatever that frame is. A frame left unread
        // by an earlier step would be returned in place of the login answer, so callers must drain
        // the connection first. If nothing arrives the result is an empty string and the test is
        // marked failed, but it goes on.
        EXPECT_TRUE(c.sendXml(loginReq(cid, v)));
        auto f = c.read();
        EXPECT_TRUE(f.has_value());
        return f ? f->body : "";
    }
};

} // namespace

TEST_F(ZsimCore, AnswersLoginWithDefaultsAndEchoesTheCallId) {
    RawClient c(sim.port(l0));
    std::string cid = callId("ivr1", 3000, 1);
    std::string body = login(c, cid);
    EXPECT_NE(body.find("<CallId>" + cid + "</CallId>"), std::string::npos);
    EXPECT_NE(body.find("<LoginResp "), std::string::npos);
    EXPECT_EQ(attrOf(body, "Result"), "Success");
    EXPECT_EQ(attrOf(body, "Status"), "OK");
    EXPECT_EQ(attrOf(body, "ZerrinVer"), "Zerrin: 8.1.000.12");
    auto conn = sim.waitForConnection(1, kWait);
    ASSERT_TRUE(conn);
    // The login state is polled instead of read once, because the simulator keeps it on its own
    // side and the client's having the answer does not by itself order the two.
    EXPECT_TRUE(sim.waitUntil([&] { return sim.connection(conn->id)->loggedIn; }, kWait));
    // The version is taken from the client's login request, not from the answer.
    EXPECT_EQ(sim.connection(conn->id)->dtd, "4.0");
}

TEST_F(ZsimCore, LoginAnswerCarriesEveryOption) {
    LoginAnswer a;
    a.zerrinVer = "Zerrin: 9.9";
    a.result = "Oops";
    a.status = "InitInProgress";
    // The load sharing option is built from the listener's real port, which is chosen at run time;
    // the expected text below uses the same port.
    a.options = {{"log_print_level", "debug"}, {"load_sharing_zerrins", sim.loadSharingList({l0})}};
    sim.setLogin(a);
    RawClient c(sim.port(l0));
    std::string body = login(c);
    EXPECT_EQ(attrOf(body, "ZerrinVer"), "Zerrin: 9.9");
    EXPECT_EQ(attrOf(body, "Result"), "Oops");
    EXPECT_EQ(attrOf(body, "Status"), "InitInProgress");
    EXPECT_NE(body.find("<ConfigOptions><Node Name='log_print_level' Type='Str' Val='debug'/><Node "
                        "Name='load_sharing_zerrins' Type='Str' Val='127.0.0.1:" +
                        std::to_string(sim.port(l0)) + "'/></ConfigOptions>"),
              std::string::npos)
        << body;
    // Attributes left out on purpose.
    a.result.reset();
    // An attribute with no value is left out of the answer altogether, which differs from sending
    // it empty. attrOf reports "<absent>" for that case.
    a.zerrinVer.reset();
    a.status.reset();
    sim.setLogin(a);
    // The second login uses the same connection, so the new answer must apply to clients that are
    // already connected.
    body = login(c);
    EXPECT_EQ(attrOf(body, "Result"), "<absent>");
    EXPECT_EQ(attrOf(body, "ZerrinVer"), "<absent>");
    EXPECT_EQ(attrOf(body, "Status"), "<absent>");
    // Neither "Oops" nor a missing Result counts as a successful login, so after two answered
    // attempts the connection is still not logged in.
    EXPECT_FALSE(sim.connections()[0].loggedIn);
}

// Version 4.0 is refused because only 3.0 is on the list. The refusal is an ordinary answer and
// leaves the connection open: the second login goes over the same socket and succeeds.
TEST_F(ZsimCore, RefusesDtdVersionsNotAccepted) {
    LoginAnswer a;
    a.acceptedDtd = {"3.0"};
    sim.setLogin(a);
    RawClient c(sim.port(l0));
    EXPECT_EQ(attrOf(login(c, callId("ivr1", 3000, 1), "4.0"), "Result"), "InvalidProtocolVer");
    EXPECT_EQ(attrOf(login(c, callId("ivr1", 3000, 1), "3.0"), "Result"), "Success");
}

TEST_F(ZsimCore, LoginSequenceOnOneListenerAndRepeatedOrMissingAnswers) {
    LoginAnswer busy;
    busy.status = "InitInProgress";
    LoginAnswer twice;
    twice.copies = 2;
    LoginAnswer never;
    never.copies = 0;
    // Each login on this listener takes the next answer from the list: the first is told to wait,
    // the second gets its answer twice, and the third gets none because its count of copies is 0.
    sim.setLoginSequence(l0, {busy, twice, never});
    RawClient c(sim.port(l0));
    EXPECT_EQ(attrOf(login(c), "Status"), "InitInProgress");
    EXPECT_EQ(attrOf(login(c), "Status"), "OK");
    // login() took only the first of the two copies. The second has to be read here, or it would
    // be mistaken for the reply to the keep-alive further down.
    auto again = c.read();
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find("<LoginResp "), std::string::npos) << "the answer is repeated";
    // Unanswered: the keep-alive sent after the login is answered first and alone.
    c.sendXml(loginReq(callId("ivr1", 3000, 1)));
    // The silence cannot be observed directly without waiting, so a keep-alive is used as a
    // marker. If the login had been answered, that answer would arrive ahead of type 1.
    c.sendBytes(header(0, 2));
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1u);
    EXPECT_EQ(c.buffered(), "");
}

TEST_F(ZsimCore, DelayedLoginAnswerComesAfterLaterTraffic) {
    LoginAnswer slow;
    // The delay holds back only this answer and not the connection: the keep-alive sent behind the
    // login is answered first.
    slow.delayMs = 200;
    sim.setLogin(slow);
    RawClient c(sim.port(l0));
    // One write, so both are read together whatever the machine's load.
    c.sendBytes(frame(loginReq(callId("ivr1", 3000, 1))) + header(0, 2));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, 1u);
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_NE(second->body.find("LoginResp"), std::string::npos);
}

TEST_F(ZsimCore, KeepAlivesAreAnsweredUntilSwitchedOff) {
    RawClient c(sim.port(l0));
    c.sendBytes(header(0, 2));
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1u);
    // A keep-alive has no body, so its length covers only the version and application id bytes.
    EXPECT_EQ(f->length, 2u);
    EXPECT_EQ(f->version, 2u);
    sim.setAnswerKeepAlives(false);
    // The rule provides a marker: Ping is sent after the keep-alive, so if its answer is the first
    // frame to come back, the keep-alive was left unanswered.
    sim.addRule("Ping", Rule::reply("<Pong/>"));
    c.sendBytes(header(0, 2));
    c.sendXml(clientXml("x", "<Ping/>"));
    f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 3u) << "no keep-alive response came before the answer";
    // The simulator sends keep-alive requests on demand.
    auto conn = sim.waitForConnection(1, kWait);
    // Switching off the answers does not affect requests the simulator sends itself; this one goes
    // out as type 0 while answering is still off.
    ASSERT_TRUE(sim.sendKeepAliveRequest(conn->id));
    f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 0u);
}

TEST_F(ZsimCore, RecordsEveryFrameWithConnectionPeerPortAndTime) {
    RawClient a(sim.port(l0));
    RawClient b(sim.port(l0));
    // Taken before anything is sent, so no record can carry an earlier time.
    auto t0 = Clock::now();
    a.sendBytes(header(0, 2));
    a.sendBytes(header(2, 2));
    b.sendXml(clientXml(callId("ivr1", 5, 9), "<LogMsg MsgType=\"Trace\" Msg=\"hi\"></LogMsg>"));
    b.sendXml("not xml at all");
    b.sendBytes(header(3, 1));
    // Sending returns before the simulator has read the bytes, so the test waits until all five
    // frames are recorded before it looks at them.
    ASSERT_TRUE(sim.waitUntil([&] { return sim.received().size() == 5; }, kWait));
    auto rec = sim.received();
    std::map<uint16_t, int> perPeer;
    for (const auto& r : rec) {
        perPeer[r.peerPort]++;
        EXPECT_GE(r.when, t0);
        EXPECT_EQ(r.listener, l0);
    }
    // A frame is traced to its client by port: the peer port the simulator records is the client's
    // local port. Two frames came from a and three from b.
    EXPECT_EQ(perPeer[a.localPort()], 2);
    EXPECT_EQ(perPeer[b.localPort()], 3);
    // Numbers run on without gaps across both connections, so they give one common order for
    // everything received.
    for (std::size_t i = 1; i < rec.size(); ++i)
        EXPECT_EQ(rec[i].seq, rec[i - 1].seq + 1);
    auto logMsg = sim.received("LogMsg");
    ASSERT_EQ(logMsg.size(), 1u);
    EXPECT_EQ(logMsg[0].msg.port, 5);
    EXPECT_EQ(logMsg[0].msg.attr("Msg"), "hi");
    int bad = 0, malformed = 0;
    for (const auto& r : rec) {
        // The text that is not XML arrives in a sound frame and only fails to parse. The header
        // with length 1 is also of type 3 and unparsed, but it is malformed, so it must be left
        // out here and is counted on the next line. Each count ends at 1.
        bad += r.frame.type == 3 && !r.frame.malformed && !r.parsed;
        malformed += r.frame.malformed;
    }
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(malformed, 1);
}

TEST_F(ZsimCore, ReassemblesClientFramesSentByteByByte) {
    RawClient c(sim.port(l0));
    std::string bytes = frame(clientXml(callId("ivr1", 1, 2), "<LogMsg Msg=\"a\"></LogMsg>")) + header(0, 2);
    // Sent one byte at a time, so the simulator may see a header or a body in any number of pieces
    // and has to wait for the rest.
    for (char ch : bytes)
        ASSERT_TRUE(c.sendBytes(std::string(1, ch)));
    auto f = c.read();
    ASSERT_TRUE(f);
    // The first frame back is the keep-alive response, so the LogMsg before it was recorded but
    // not answered.
    EXPECT_EQ(f->type, 1u);
    auto r = sim.waitForRequest("LogMsg", kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.attr("Msg"), "a");
}

TEST_F(ZsimCore, ReplyRuleFillsTheTemplateFromTheRequest) {
    // The placeholders are filled from the request: ReqId from its RequestId, attr:Keys from its
    // attribute, Port and Call from its CallId. With port 4 and call 77 the value becomes 'p4c77'.
    sim.addRule("UDataGet", Rule::reply("<UDataResp Result='Success'><RequestId>${ReqId}</RequestId><UDataEx>"
                                        "<Node Name='${attr:Keys}' Type='Str' Val='p${Port}c${Call}'/>"
                                        "</UDataEx></UDataResp>"));
    RawClient c(sim.port(l0));
    std::string cid = callId("ivr1", 4, 77);
    c.sendXml(clientXml(cid, "<UDataGet Keys=\"a&amp;b\"><RequestId>31</RequestId></UDataGet>"));
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_NE(f->body.find("<CallId>" + cid + "</CallId>"), std::string::npos);
    EXPECT_NE(f->body.find("<RequestId>31</RequestId>"), std::string::npos);
    // The key is decoded to "a&b" when the request is read and escaped again when it is put into
    // the template; inserted as it was decoded, it would break the answer's XML.
    EXPECT_NE(f->body.find("<Node Name='a&amp;b' Type='Str' Val='p4c77'/>"), std::string::npos) << f->body;
}

// Templates are split once and kept: placeholders of no known name and an
// unclosed "${" stay as written, and alternating templates keep their own text.
TEST_F(ZsimCore, ReplyTemplatesKeepWhatIsNoPlaceholder) {
    // In '$${ReqId}}' only the middle part is a placeholder: the first '$' and the last '}' stay,
    // giving '$31}'. An attr: with no name after it yields nothing, while the unknown name stays
    // as written. The second reply, added with then, is sent for the same request.
    sim.addRule("UDataGet", Rule::reply("<R a='${Nope}' b='$${ReqId}}' c='${Type}${ServerPort}' d='${attr:}'/>")
                                .then("<S e='${ReqId'/>"));
    sim.addRule("UDataSet", Rule::reply("<T f='${ReqId}${Call}'/>"));
    RawClient c(sim.port(l0));
    const std::string port = std::to_string(sim.port(l0));
    // Each round brings three frames back, two for UDataGet and one for UDataSet. The second round
    // uses each template again after another one has been in use. '3277' is the id 32 directly
    // followed by the call number 77.
    for (int round = 0; round < 2; ++round) {
        c.sendXml(clientXml(callId("ivr1", 4, 77), "<UDataGet Keys=\"k\"><RequestId>31</RequestId></UDataGet>"));
        c.sendXml(clientXml(callId("ivr1", 4, 77), "<UDataSet><RequestId>32</RequestId></UDataSet>"));
        const std::string want[] = {"<R a='${Nope}' b='$31}' c='UDataGet" + port + "' d=''/>", "<S e='${ReqId'/>",
                                    "<T f='3277'/>"};
        for (const auto& w : want) {
            auto f = c.read();
            ASSERT_TRUE(f);
            EXPECT_NE(f->body.find(w), std::string::npos) << f->body;
        }
    }
}

// A reply rule answers from the scan of the frame, without its tree; what the
// records show afterwards is still the whole message.
TEST_F(ZsimCore, RequestsAnsweredByAReplyRuleKeepTheirWholeMessageInTheRecords) {
    // Covers the sources a template can draw on: a child's text, an attribute, the id and the name
    // from the CallId. A missing attribute and a missing child both give empty text, so Miss ends
    // up as ''.
    sim.addRule("UDataGet", Rule::reply("<UDataResp Result='${text:Note}' Key='${attr:Keys}' Id='${ReqId}' "
                                        "Ivr='${IVR}' Miss='${attr:None}${text:None}'/>"));
    RawClient c(sim.port(l0));
    const std::string cid = callId("iv&amp;r", 4, 77);
    // The note's text is in two pieces around a comment. It is joined and decoded to "x<y" for the
    // records and escaped again to "x&lt;y" in the answer.
    const std::string req = clientXml(cid, "<UDataGet Keys=\"a&apos;b\"><Note>x&lt;<!-- c -->y</Note>"
                                           "<RequestId>31</RequestId><UDataEx><Node Name=\"k\" Val=\"v\"/>"
                                           "</UDataEx></UDataGet>");
    // The same frame twice in one write: the second reuses the scan of the first.
    ASSERT_TRUE(c.sendBytes(frame(req) + frame(req)));
    for (int i = 0; i < 2; ++i) {
        auto f = c.read();
        ASSERT_TRUE(f);
        EXPECT_NE(f->body.find("<UDataResp Result='x&lt;y' Key='a&apos;b' Id='31' Ivr='iv&amp;r' Miss=''/>"),
                  std::string::npos)
            << f->body;
    }
    // Asks for the nested nodes, which the template never touched, to show that the record yields
    // the whole message even though the answer did not need it.
    auto seen = sim.waitFor([](const Received& r) { return r.msg.nodes() == Pairs{{"k", "v"}}; }, kWait);
    ASSERT_TRUE(seen);
    auto got = sim.received("UDataGet");
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r.msg.callId, "iv&r\xFF" "4\xFF" "77");
        EXPECT_EQ(r.msg.attr("Keys"), "a'b");
        EXPECT_EQ(r.msg.childText("Note"), "x<y");
        EXPECT_EQ(r.msg.requestId(), 31u);
        // Asserted before indexing: the children are Note, RequestId and UDataEx, in the order
        // they were sent.
        ASSERT_EQ(r.msg.element.children.size(), 3u);
        EXPECT_EQ(r.msg.element.children[2].children[0].name, "Node");
    }
}

TEST_F(ZsimCore, RulesFailDelayLimitAndNeverAnswer) {
    // The rules are tried in the order they were added, and one that has reached its limit is
    // passed over. The first request therefore fails, the second is swallowed and the third gets
    // the late answer.
    sim.addRule("UDataSet", Rule::fail("ErrX").limit(1));
    sim.addRule("UDataSet", Rule::never().limit(1));
    sim.addRule("UDataSet", Rule::reply("<UDataResp Result='Late'/>").delay(150));
    RawClient c(sim.port(l0));
    std::string req = clientXml(callId("ivr1", 4, 77), "<UDataSet Action=\"Replace\"><RequestId>5</RequestId>"
                                                       "</UDataSet>");
    c.sendXml(req);
    auto f = c.read();
    ASSERT_TRUE(f);
    // The failure names the type of the request it belongs to and carries the error code given to
    // the rule.
    EXPECT_EQ(attrOf(f->body, "FailedReq"), "UDataSet");
    EXPECT_EQ(attrOf(f->body, "QuodralibErrCode"), "ErrX");
    // Never answered, answered late, and a keep-alive that overtakes the late
    // answer; in one write so that they are read together.
    c.sendBytes(frame(req) + frame(req) + header(0, 2));
    f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1u);
    f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(attrOf(f->body, "Result"), "Late");
    // Nothing is left over: of the two requests in the last write only one was answered.
    EXPECT_EQ(c.buffered(), "");
}

TEST_F(ZsimCore, FailingAnAgentRequestNamesAgentControlAndTheReqId) {
    // The same kind of rule gives a different answer here: agent requests are reported under the
    // common name AgentControl and not under their own type, and the id comes from the ReqId
    // attribute and not from a RequestId child.
    sim.addRule("AgentLogin", Rule::fail("NoAgent"));
    RawClient c(sim.port(l0));
    c.sendXml(clientXml(callId("ivr1", 3000, 1),
                        "<AgentLogin ReqId=\"12\" PortNum=\"5\" Queue=\"q\" AgentId=\"a\" "
                        "Password=\"\"></AgentLogin>"));
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(attrOf(f->body, "FailedReq"), "AgentControl");
    EXPECT_EQ(attrOf(f->body, "ReqId"), "12");
}

TEST_F(ZsimCore, CustomRuleCanPushFromTheEventThread) {
    // The handler runs while the request is being processed, so a push made from inside it must
    // not wait for that processing to end. The rule sends nothing of its own; the only answer is
    // what the handler pushes.
    sim.addRule("Hello", Rule::custom([](Simulator& s, const Received& r) {
                    s.push(r.conn, Msg("World").attr("From", std::to_string(r.peerPort)));
                }));
    RawClient c(sim.port(l0));
    c.sendXml(clientXml("x", "<Hello/>"));
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(attrOf(f->body, "From"), std::to_string(c.localPort()));
}

TEST_F(ZsimCore, PushesArbitraryXmlToOneOrAllLoggedInConnections) {
    // Added while the simulator is already running; the new listener must accept clients without a
    // restart.
    ListenerId l1 = sim.addListener();
    // The third client connects to the second listener but never logs in. It is there to show that
    // pushes to all pass it by.
    RawClient a(sim.port(l0)), b(sim.port(l1)), idle(sim.port(l1));
    login(a);
    login(b);
    auto ca = sim.waitForConnection(1, kWait, l0);
    ASSERT_TRUE(ca);
    ASSERT_TRUE(sim.pushXml(ca->id, "<anything at='all'/>"));
    auto f = a.read();
    ASSERT_TRUE(f);
    // pushXml sends the text as it stands: no declaration, root or CallId is put around it.
    EXPECT_EQ(f->body, "<anything at='all'/>");
    // Waits for both logins to be registered, since the number of connections reached below
    // depends on it.
    ASSERT_TRUE(sim.waitUntil(
        [&] {
            int n = 0;
            for (auto& ci : sim.connections())
                n += ci.loggedIn;
            return n == 2;
        },
        kWait));
    // -1 stands for all listeners, and the result is the number of connections reached. It is 2
    // and not 3 because the idle client is not logged in.
    EXPECT_EQ(sim.pushAll(-1, msg::flowControl("On")), 2);
    for (RawClient* c : {&a, &b}) {
        f = c->read();
        ASSERT_TRUE(f);
        EXPECT_EQ(attrOf(f->body, "Status"), "On");
    }
    // Limited to the second listener, which has two clients but only one that is logged in.
    EXPECT_EQ(sim.pushAll(l1, msg::flowControl("Off")), 1);
    EXPECT_EQ(attrOf(b.read()->body, "Status"), "Off");
}

TEST(ZsimTransport, ListensOnAGivenPortAndSeveralListeners) {
    Simulator probe;
    // A listener has its port as soon as it is added, before start. The probe obtains a port this
    // way and gives it up again, so that the real simulator can ask for that number.
    uint16_t free = probe.port(probe.addListener());
    probe.stopListener(0);
    Simulator sim;
    ListenerId a = sim.addListener(free);
    ListenerId b = sim.addListener();
    sim.start();
    EXPECT_EQ(sim.port(a), free);
    EXPECT_NE(sim.port(b), free);
    EXPECT_EQ(sim.loadSharingList({a, b}),
              "127.0.0.1:" + std::to_string(free) + ",127.0.0.1:" + std::to_string(sim.port(b)));
    RawClient c1(sim.port(a)), c2(sim.port(b));
    EXPECT_TRUE(sim.waitForConnection(1, kWait, b));
    // A port that is in use is reported by an exception when the listener is added, not later at
    // start.
    EXPECT_THROW(sim.addListener(sim.port(b)), std::runtime_error);
}

TEST(ZsimTransport, StopsFromAHandlerAndStartsAgain) {
    Simulator sim;
    ListenerId l = sim.addListener();
    std::promise<void> stopped;
    sim.addRule("Stop", Rule::custom([&](Simulator& s, const Received&) {
                    // stop is called from within the handler, so it must not wait for the handler
                    // to finish. The promise is set only after stop has returned, which tells the
                    // test that it did not hang.
                    s.stop();
                    stopped.set_value();
                }));
    sim.start();
    RawClient c(sim.port(l));
    c.sendXml(clientXml("x", "<Stop/>"));
    ASSERT_EQ(stopped.get_future().wait_for(kWait), std::future_status::ready);
    sim.start();
    // The client does not connect again: its connection has outlived the stop, and the restarted
    // simulator serves it.
    c.sendBytes(header(0, 2));
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1u);
}

TEST(ZsimTransport, RulesPerListenerAndASilentBackup) {
    Simulator sim;
    ListenerId primary = sim.addListener(), backup = sim.addListener();
    // The rule is bound to the backup only, so the same request gets different answers on the two
    // listeners.
    sim.addRule("UDataGet", Rule::reply("<UDataResp Result='FromBackup'/>").onListener(backup));
    // Silence turns off the call model's answers on this listener, not its rules: the rule above
    // still replies.
    sim.setSilent(backup, true);
    sim.start();
    RawClient p(sim.port(primary)), b(sim.port(backup));
    std::string get =
        clientXml(callId("ivr1", 5, 9), "<UDataGet Keys=\"k\"><RequestId>3</RequestId></UDataGet>");
    std::string info = clientXml(callId("ivr1", 5, 9), "<CallInfoReq></CallInfoReq>");
    p.sendXml(get);
    EXPECT_EQ(attrOf(p.read()->body, "Result"), "NoMatch") << "the primary's call model answers";
    b.sendXml(get);
    EXPECT_EQ(attrOf(b.read()->body, "Result"), "FromBackup");
    // The silent backup still logs in and answers keep-alives, but not the model's requests.
    b.sendBytes(frame(info) + frame(loginReq(callId("ivr1", 3000, 1))) + header(0, 2));
    EXPECT_NE(b.read()->body.find("<LoginResp "), std::string::npos);
    EXPECT_EQ(b.read()->type, 1u);
    p.sendXml(info);
    // The same request is answered on the primary, so it was the silence and not the request that
    // kept the backup quiet.
    EXPECT_NE(p.read()->body.find("<CallInfoResp "), std::string::npos);
}

// With a record limit the oldest records make room, in order; a rule's answer
// written straight into the output is the same frame a pushed message is.
TEST_F(ZsimCore, RecordLimitKeepsTheNewestInOrderAndRepliesKeepTheirFrame) {
    sim.setRecordLimit(3);
    sim.addRule("UDataGet", Rule::reply("<UDataResp Result='Success'><RequestId>${ReqId}</RequestId>"
                                        "</UDataResp>"));
    RawClient c(sim.port(l0));
    const std::string cid = callId("ivr1", 5, 12);
    // Waiting for each answer before sending the next request fixes the order of the records.
    for (int i = 1; i <= 7; ++i) {
        ASSERT_TRUE(c.sendXml(clientXml(cid, "<UDataGet Keys=\"lang\"><RequestId>" + std::to_string(i) +
                                                 "</RequestId></UDataGet>")));
        auto f = c.read();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->type, 3u);
        // The length field counts the version and id bytes as well, hence the 2 on top of the
        // body.
        EXPECT_EQ(f->length, f->body.size() + 2);
        EXPECT_EQ(f->body,
                  "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\">"
                  "<QormMsg><CallId>" +
                      cid + "</CallId><UDataResp Result='Success'><RequestId>" + std::to_string(i) +
                      "</RequestId></UDataResp></QormMsg>");
    }
    auto got = sim.received();
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // Seven requests with a limit of three leave numbers 5, 6 and 7, oldest first.
        EXPECT_EQ(got[k].msg.requestId(), 5u + k);
        // Dropping old records does not renumber the others. Each record is one below its
        // successor, and the last is one below the next number to be given out; the condition
        // keeps k from reaching got[3].
        EXPECT_EQ(got[k].seq + 1, k + 1 < 3 ? got[k + 1].seq : sim.nextSeq());
    }
    auto out = sim.sent();
    // The limit applies to sent messages as well: seven answers went out and three are kept.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.back().what, "UDataResp");
    // Lowered while three records are held. After one more request only 7 and 8 remain, so the
    // store must drop more than one record to get down to the new limit.
    sim.setRecordLimit(2);
    ASSERT_TRUE(c.sendXml(clientXml(cid, "<UDataGet Keys=\"x\"><RequestId>8</RequestId></UDataGet>")));
    ASSERT_TRUE(c.read().has_value());
    got = sim.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg.requestId(), 7u);
    EXPECT_EQ(got[1].msg.requestId(), 8u);
}
