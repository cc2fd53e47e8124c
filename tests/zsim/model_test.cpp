// The call model's answers per request type and the route script, driven by
// a raw client that writes the requests as the library does.
#include "zsim/simulator.h"

#include "raw_client.h"

#include <gtest/gtest.h>

using namespace zsim;
using namespace zsimtest;

namespace {

// Sends client requests to the simulator's call model and checks the frames that come back, along
// with the call state it keeps. Tests write with send() and take answers one at a time with
// next(), so each expected answer has to be read before the following one can be checked. Most end
// a stretch with expectNothingMore(), which catches surplus answers and shows that earlier
// requests were handled. State set through sim, such as route scripts or statistics, must be in
// place before the request that uses it.
struct ZsimModel : ::testing::Test {
    Simulator sim;
    ListenerId l0 = sim.addListener();
    RawClient c;
    std::string cid = callId("ivr1", 5, 12);

    void SetUp() override {
        sim.start();
        ASSERT_TRUE(c.connect(sim.port(l0)));
    }
    // An empty id stands for the fixture's cid; tests pass another id to speak for a different
    // call.
    void send(const std::string& element, const std::string& id = "") {
        ASSERT_TRUE(c.sendXml(clientXml(id.empty() ? cid : id, element)));
    }
    // The next frame's body; fails the test when none comes.
    std::string next() {
        // The check is non-fatal because gtest's fatal ones need a function returning void. An
        // empty string goes back instead, so the caller's own checks fail without an empty
        // optional being dereferenced.
        auto f = c.read();
        EXPECT_TRUE(f.has_value());
        return f ? f->body : "";
    }
    // Proves that nothing is queued for the client: a keep-alive is answered next.
    void expectNothingMore() {
        // Frames arrive in order, so a leftover answer would be read here in place of the type 1
        // reply. An answer held back by a script pause is not caught, since the keep-alive reply
        // overtakes it.
        c.sendBytes(header(0, 2));
        auto f = c.read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, 1u) << f->body;
    }
    // Returns the name of the element after the call id, or after the root tag when there is no
    // id. Both tags are 9 characters long, so p lands on the element's opening bracket. In
    // "</CallId><Cancel/>" p becomes 9, the name starts at 10 and the slash is at 16, so the
    // length is 16 - 9 - 1 = 6.
    static std::string type(const std::string& body) {
        std::size_t p = body.find("</CallId><");
        p = p == std::string::npos ? body.find("<QormMsg><") + 9 : p + 9;
        return body.substr(p + 1, body.find_first_of(" />", p + 1) - p - 1);
    }
};

// Tests send this first to create the call under cid. Its numbers 5, 800 and 555 are the ones that
// CallInfoResp must report back.
const char* kNewCall = "<NewCall CallControlMode=\"Network\" "
                       "Version=\"4.0\"><CalledNum>5</CalledNum><DNIS>800</DNIS><ANI>555</ANI>"
                       "</NewCall>";

} // namespace

TEST_F(ZsimModel, NewCallIsRingingAndCallInfoReportsIt) {
    send(kNewCall);
    send("<CallInfoReq ReportUUID=\"true\" ></CallInfoReq>");
    // The first frame read answers the second request, which shows that NewCall itself gets no
    // reply.
    std::string b = next();
    EXPECT_EQ(type(b), "CallInfoResp");
    EXPECT_EQ(attrOf(b, "ANI"), "555");
    EXPECT_EQ(attrOf(b, "DNIS"), "800");
    EXPECT_EQ(attrOf(b, "CalledNum"), "5");
    EXPECT_EQ(attrOf(b, "LastEvent"), "EventRinging");
    // attrOf gives "<absent>" for a missing attribute, so this asks for presence and leaves the
    // value open.
    EXPECT_NE(attrOf(b, "UUID"), "<absent>");
    EXPECT_EQ(attrOf(b, "ConnId").size(), 16u);
    EXPECT_EQ(sim.callIdForPort(5), cid);
    EXPECT_EQ(sim.call(cid)->state, "Ringing");
    // A status reported by the client updates the call without an answer. LastEvent is then the
    // event name with "Event" in front.
    send("<CallStatus Event=\"Established\"></CallStatus>");
    send("<CallInfoReq></CallInfoReq>");
    EXPECT_EQ(attrOf(next(), "LastEvent"), "EventEstablished");
    // Items set here win over the model's own values, as LastEvent shows, and can add attributes
    // such as OtherDN.
    sim.setCallInfoItems({{"LastEvent", "X"}, {"OtherDN", "300"}});
    send("<CallInfoReq></CallInfoReq>");
    b = next();
    EXPECT_EQ(attrOf(b, "LastEvent"), "X");
    EXPECT_EQ(attrOf(b, "OtherDN"), "300");
    send(
        "<EndCall EndCause=\"Normal\"><ExtnsEx><Node Name=\"QORMActiveRelease\" Type=\"Str\" Val=\"false\" />"
        "</ExtnsEx></EndCall>");
    // This is also the synchronising step: once the keep-alive is answered, the EndCall sent
    // before it has been handled. The call's record outlives the call, so its final state can
    // still be read.
    expectNothingMore();
    EXPECT_TRUE(sim.call(cid)->ended);
    EXPECT_EQ(sim.call(cid)->state, "Released");
}

TEST_F(ZsimModel, CallControlRequestsGetTheirCallStatusEvents) {
    struct Case {
        const char* element;
        std::vector<std::string> events;
    } cases[] = {
        {"<MakeCall OrigNum=\"5\" DestNum=\"901\"></MakeCall>", {"Dialing"}},
        {"<InitConf DestDN=\"300\"></InitConf>", {"Dialing"}},
        {"<CompleteConf></CompleteConf>", {"ConfPartyAdd"}},
        {"<CompleteXfer></CompleteXfer>", {"XferComplete"}},
        {"<OneStepConf DestDN=\"300\"></OneStepConf>", {"ConfPartyAdd"}},
        {"<OneStepXfer DestDN=\"300\"></OneStepXfer>", {"XferComplete"}},
        {"<RetrieveCall></RetrieveCall>", {"Retrieved"}},
        {"<DialOutInit RefID=\"R\" Version=\"4.0\"><CalledNum>5</CalledNum></DialOutInit>", {"Dialing"}},
    };
    send(kNewCall);
    // Each request is answered before the next is sent, so an extra event would surface as a
    // mismatch in the following row, or in the check after the loop for the last one.
    for (const auto& k : cases) {
        send(k.element);
        for (const auto& ev : k.events) {
            std::string b = next();
            EXPECT_EQ(type(b), "CallStatus") << k.element;
            EXPECT_EQ(attrOf(b, "Event"), ev) << k.element;
            EXPECT_NE(b.find("<CallId>" + cid + "</CallId>"), std::string::npos);
        }
    }
    expectNothingMore();
    // Events are settable per request type: an outbound call that gets answered.
    sim.setCallEvents("MakeCall", {"Dialing", "Ringing", "Established"});
    // The new id starts a second call with no NewCall before it.
    send("<MakeCall OrigNum=\"5\" DestNum=\"901\"></MakeCall>", callId("ivr1", 5, 13));
    for (const char* ev : {"Dialing", "Ringing", "Established"})
        EXPECT_EQ(attrOf(next(), "Event"), ev);
    // The last event in the list becomes the call's state.
    EXPECT_EQ(sim.call(callId("ivr1", 5, 13))->state, "Established");
    // Port 5 now leads to the newer call, although the first one was never ended.
    EXPECT_EQ(sim.callIdForPort(5), callId("ivr1", 5, 13));
}

TEST_F(ZsimModel, UserDataIsKeptPerCall) {
    send(kNewCall);
    send("<UDataSet Action=\"Replace\"><RequestId>7</RequestId><UDataEx><Node Name=\"lang\" Type=\"Str\" "
         "Val=\"en\" />"
         "<Node Name=\"acct\" Type=\"Str\" Val=\"42\" /></UDataEx></UDataSet>");
    std::string b = next();
    EXPECT_EQ(attrOf(b, "Result"), "Success");
    EXPECT_NE(b.find("<RequestId>7</RequestId>"), std::string::npos);
    // Two keys are stored but one is asked for. The expected text closes the block right after
    // acct, so a reply that also held lang would fail.
    send("<UDataGet Keys=\"acct\"><RequestId>8</RequestId></UDataGet>");
    b = next();
    EXPECT_NE(b.find("<RequestId>8</RequestId><UDataEx><Node Name='acct' Type='Str' Val='42'/></UDataEx>"),
              std::string::npos)
        << b;
    send("<UDataGet Keys=\"none\"><RequestId>9</RequestId></UDataGet>");
    EXPECT_EQ(attrOf(next(), "Result"), "NoMatch");
    send("<UDataDel Action=\"DeleteKey\" Key=\"lang\"><RequestId>10</RequestId></UDataDel>");
    // The reply to the delete has to be taken off here, or the next read would return it in place
    // of the UDataGetAll answer.
    next();
    send("<UDataGetAll ><RequestId>11</RequestId></UDataGetAll>");
    b = next();
    EXPECT_EQ(b.find("lang"), std::string::npos);
    EXPECT_NE(b.find("Name='acct'"), std::string::npos);
    send("<UDataDel Action=\"DeleteAll\"><RequestId>12</RequestId></UDataDel>");
    next();
    send("<UDataGetAll ><RequestId>13</RequestId></UDataGetAll>");
    // With all data deleted, the answer leaves out the block instead of sending an empty one.
    EXPECT_EQ(next().find("<UDataEx>"), std::string::npos);
}

TEST_F(ZsimModel, AccessNumbersStatisticsRegistryAndAgents) {
    send(kNewCall);
    sim.setAccessNumber("4711");
    send("<AccessNumGet DestDN=\"300\" Location=\"sw2\" XRouteType=\"Route\"></AccessNumGet>");
    std::string b = next();
    EXPECT_EQ(attrOf(b, "Action"), "Get");
    EXPECT_EQ(attrOf(b, "AccessNum"), "4711");
    send("<AccessNumCancel></AccessNumCancel>");
    b = next();
    EXPECT_EQ(attrOf(b, "Action"), "Cancel");
    // A cancel reply carries no number, even though one is still set in the simulator.
    EXPECT_EQ(attrOf(b, "AccessNum"), "<absent>");

    sim.setStat("S1", "17");
    send("<PeekStatReq ><RequestId>9</RequestId><StatName>S1</StatName></PeekStatReq>");
    b = next();
    EXPECT_EQ(attrOf(b, "ResultCode"), "Success");
    EXPECT_EQ(attrOf(b, "Value"), "17");
    EXPECT_NE(b.find("<RequestId>9</RequestId>"), std::string::npos);

    send("<DialOutRegistry Command=\"Add\" DN=\"100\"></DialOutRegistry>");
    EXPECT_EQ(attrOf(next(), "Result"), "Success");

    // Agent requests go out under an id of their own, built with 3000, while their PortNum stays
    // 5. The answers must name port 5.
    std::string login = callId("ivr1", 3000, 1);
    // The rows depend on their order, because agent state carries over from one to the next. The
    // query with ReqId 24 expects NotReady because the row before it set that.
    struct Case {
        const char* element;
        const char* status;
    } agents[] = {
        {"<AgentQuery ReqId=\"20\" PortNum=\"5\"></AgentQuery>", "LoggedOut"},
        {"<AgentLogin ReqId=\"21\" PortNum=\"5\" Queue=\"q\" AgentId=\"a\" Password=\"\"></AgentLogin>",
         "LoggedIn"},
        {"<AgentReady ReqId=\"22\" PortNum=\"5\" Queue=\"q\" WorkMode=\"w\"></AgentReady>", "Ready"},
        {"<AgentNotReady ReqId=\"23\" PortNum=\"5\" Queue=\"q\" WorkMode=\"w\"></AgentNotReady>", "NotReady"},
        {"<AgentQuery ReqId=\"24\" PortNum=\"5\"></AgentQuery>", "NotReady"},
        {"<AgentLogout ReqId=\"25\" PortNum=\"5\" Queue=\"q\"></AgentLogout>", "LoggedOut"},
    };
    // Counts in step with the ReqId values 20 to 25 in the table, so a row added or moved needs
    // its number adjusted.
    int id = 20;
    for (const auto& a : agents) {
        send(a.element, login);
        b = next();
        EXPECT_NE(b.find("<MonitorInfo ReqId='" + std::to_string(id++) + "'><Agent PortNum='5' Status='" +
                         a.status + "'/></MonitorInfo>"),
                  std::string::npos)
            << b;
    }
    // Requests that expect no answer.
    send("<LogMsg MsgType=\"Trace\" Msg=\"hello\"></LogMsg>");
    send("<CancelCompleted></CancelCompleted>");
    send("<Failure RefID=\"R\" FailureCause=\"Busy\"></Failure>");
    expectNothingMore();
}

TEST_F(ZsimModel, DefaultRouteAnswersAndExpectsConnected) {
    send(kNewCall);
    // No script was set, so the built-in one answers and then waits for Connected. Had that
    // message been unexpected, it would show up in scriptErrors().
    send("<RouteRequest RouteDN=\"700\"></RouteRequest>");
    std::string b = next();
    EXPECT_EQ(type(b), "RouteResponse");
    EXPECT_EQ(attrOf(b, "RouteType"), "Normal");
    send("<Connected></Connected>");
    expectNothingMore();
    EXPECT_TRUE(sim.scriptErrors().empty());
}

TEST_F(ZsimModel, RouteScriptRunsTreatmentsCancelAndRoute) {
    // The script belongs to route point 700. It runs up to an expect step, stops there until the
    // matching message comes in, then goes on.
    sim.setRouteScript("700", RouteScript()
                                  .treat("CollectDigits", {{"MaxDigits", "4"}})
                                  .expectTreatStatus("Completed")
                                  .treat("PlayAnnouncement")
                                  .cancel()
                                  .respond("Default", "5001", {{"SWITCH", "sw1"}})
                                  .expectConnected());
    send(kNewCall);
    send("<RouteRequest RouteDN=\"700\"></RouteRequest>");
    std::string b = next();
    EXPECT_EQ(type(b), "TreatCall");
    EXPECT_EQ(attrOf(b, "Type"), "CollectDigits");
    EXPECT_NE(b.find("<Parameters><Node Name='MaxDigits' Type='Str' Val='4'/></Parameters>"),
              std::string::npos);
    // Started is what the library sends when the driver takes the treatment;
    // the script waits for Completed.
    send("<TreatStatus Status=\"Started\"></TreatStatus>");
    expectNothingMore();
    send("<TreatStatus Status=\"Completed\" CED=\"1234\"></TreatStatus>");
    // Completed releases three steps at once: the second treatment, the cancel and the route
    // arrive in a row with nothing sent in between.
    EXPECT_EQ(attrOf(next(), "Type"), "PlayAnnouncement");
    EXPECT_EQ(type(next()), "Cancel");
    b = next();
    EXPECT_EQ(type(b), "RouteResponse");
    EXPECT_NE(b.find("<Dest>5001</Dest>"), std::string::npos);
    // The script has no step for CancelCompleted. It is passed over without an error and does not
    // disturb the wait for Connected.
    send("<CancelCompleted></CancelCompleted>");
    send("<Connected></Connected>");
    expectNothingMore();
    EXPECT_TRUE(sim.scriptErrors().empty());
    // Another route point still gets the default script.
    send("<RouteRequest RouteDN=\"701\"></RouteRequest>");
    EXPECT_EQ(type(next()), "RouteResponse");
}

TEST_F(ZsimModel, RouteScriptReportsWhatItDidNotExpect) {
    // Set without a route point, the script also serves the request for 700.
    sim.setRouteScript(RouteScript().treat("CollectDigits").expectTreatStatus("Completed").respond("Normal"));
    send(kNewCall);
    send("<RouteRequest RouteDN=\"700\"></RouteRequest>");
    next();
    // The script is waiting for TreatStatus here, so Connected is the first error. The script does
    // not recover: the Completed that follows is reported as well, and the RouteResponse is never
    // sent.
    send("<Connected></Connected>");
    send("<TreatStatus Status=\"Completed\"></TreatStatus>");
    expectNothingMore();
    auto errs = sim.scriptErrors();
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_NE(errs[0].find("Connected"), std::string::npos);
    EXPECT_NE(errs[1].find("TreatStatus"), std::string::npos);
}

TEST_F(ZsimModel, RouteScriptPausesBetweenSteps) {
    sim.setRouteScript(RouteScript().pause(150).respond("Normal"));
    send(kNewCall);
    // Both frames leave in one write, so the keep-alive is right behind the route request while
    // the script is still pausing. Its reply coming first shows that a pause does not hold up the
    // connection.
    c.sendBytes(frame(clientXml(cid, "<RouteRequest RouteDN=\"700\"></RouteRequest>")) + header(0, 2));
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 1u) << "the keep-alive overtakes the paused route";
    EXPECT_EQ(type(next()), "RouteResponse");
}

TEST_F(ZsimModel, PushesOfferPauseAndFlowControlAtAnyTime) {
    send(kNewCall);
    // The fixture keeps no connection id, so it is taken from the recorded request.
    auto conn = sim.waitForRequest("NewCall", kWait);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(sim.push(conn->conn, msg::dialOut("100", "200", "30", "R1")));
    // The call id is looked up by port, as a test without the client's id would have to do. The
    // envelope check below confirms that it is the same call.
    ASSERT_TRUE(sim.push(conn->conn, msg::endCall(sim.callIdForPort(5), "ServerPaused")));
    ASSERT_TRUE(sim.push(conn->conn, msg::flowControl("On")));
    EXPECT_EQ(attrOf(next(), "RefID"), "R1");
    std::string b = next();
    EXPECT_EQ(attrOf(b, "EndCause"), "ServerPaused");
    EXPECT_NE(b.find("<CallId>" + cid + "</CallId>"), std::string::npos);
    EXPECT_EQ(attrOf(next(), "Status"), "On");
}
