// Zerrin server simulator: listens on loopback, answers logins, keep-alives
// and requests by rules and a small call model, pushes server messages on
// demand, injects faults, and records every frame it receives.
//
// Typical use from a test:
//
//     zsim::Simulator sim;
//     zsim::ListenerId l = sim.addListener();          // kernel-picked port
//     sim.start();
//     uint16_t port = sim.port(l);
//     ... point the client at 127.0.0.1:port ...
//     auto req = sim.waitForRequest("NewCall", 10s);   // the recorded frame
//     sim.push(req->conn, zsim::msg::callStatus(req->msg.callId, "Established"));
//
// Threads: one event thread per simulator. Every public member may be called
// from any thread, also from inside a Handler (the lock is recursive), except
// the wait functions, which must not be called from a Handler. The simulator
// must not be destroyed from inside a Handler.
#pragma once

#include "zsim/frame.h"
#include "zsim/messages.h"
#include "zsim/xml.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zsim {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using ConnId = int;     // connection number, from 1, never reused within a simulator
using ListenerId = int; // listener number, from 0 in the order of addListener

// One frame received from a client.
struct Received {
    uint64_t seq = 0; // from 1, in arrival order over all connections
    Clock::time_point when;
    ListenerId listener = -1;
    ConnId conn = 0;
    uint16_t peerPort = 0; // the client's source port
    Frame frame;
    bool parsed = false; // data frame whose XML was read
    Message msg;
    std::string parseError;

    const std::string& type() const { return msg.type; }
};

// One chunk of bytes the simulator wrote.
struct Sent {
    Clock::time_point when;
    ConnId conn = 0;
    std::string bytes;
    std::string what; // message type, or the frame kind
};

struct ConnInfo {
    ConnId id = 0;
    ListenerId listener = -1;
    uint16_t peerPort = 0;
    bool open = false;
    bool loggedIn = false; // a LoginResp with Result Success and Status OK was sent
    int logins = 0;        // LoginReq frames received
    std::string dtd;       // Version of the last LoginReq
    std::string loginCallId;
    Clock::time_point accepted{}; // when the connection was accepted
};

// How one LoginReq is answered.
struct LoginAnswer {
    msg::Opt zerrinVer = std::string("Zerrin: 8.1.000.12");
    msg::Opt result = std::string("Success"); // nullopt leaves the attribute out
    msg::Opt status = std::string("OK");      // OK, NoSuchClient, InitInProgress, ...
    Pairs options;                            // ConfigOptions nodes, in order
    // DTD versions accepted; a LoginReq whose Version is not listed is answered
    // Result InvalidProtocolVer. Empty accepts every version.
    std::vector<std::string> acceptedDtd;
    int delayMs = 0;
    int copies = 1; // 0: never answered; 2 or more: the answer is repeated
};

// What happens to one request of a given type.
struct Rule;
using Handler = std::function<void(class Simulator&, const Received&)>;

struct Rule {
    enum class Kind { Reply, Fail, Never, Close, Custom };
    Kind kind = Kind::Reply;
    // Reply: message elements sent in order, each in its own data frame, with
    // placeholders filled from the request:
    //   ${ReqId}  request id (RequestId child or ReqId attribute)
    //   ${CallId} CallId text        ${Port} IVR port      ${Call} call number
    //   ${IVR}    IVR name           ${Type} request type  ${ServerPort} listener port
    //   ${attr:N} attribute N, escaped     ${text:N} text of child N, escaped
    std::vector<std::string> templates;
    bool withCallId = true; // the answer carries the request's CallId
    // Fail: a CallError with FailedReq (default: the request type, or
    // AgentControl with ReqId for agent requests) and QuodralibErrCode.
    std::string failedReq;
    std::string errCode = "Unknown";
    Handler handler; // Custom
    int delayMs = 0;
    int times = -1;     // requests this rule takes; -1 for all, then the next rule applies
    ListenerId on = -1; // only requests that came to this listener; -1 for any

    static Rule reply(std::string tmpl) {
        Rule r;
        r.templates.push_back(std::move(tmpl));
        return r;
    }
    static Rule fail(std::string errCode = "Unknown", std::string failedReq = "") {
        Rule r;
        r.kind = Kind::Fail;
        r.errCode = std::move(errCode);
        r.failedReq = std::move(failedReq);
        return r;
    }
    static Rule never() {
        Rule r;
        r.kind = Kind::Never;
        return r;
    }
    // Closes the connection the request came on.
    static Rule close() {
        Rule r;
        r.kind = Kind::Close;
        return r;
    }
    static Rule custom(Handler h) {
        Rule r;
        r.kind = Kind::Custom;
        r.handler = std::move(h);
        return r;
    }
    Rule& then(std::string tmpl) {
        templates.push_back(std::move(tmpl));
        return *this;
    }
    Rule& delay(int ms) {
        delayMs = ms;
        return *this;
    }
    Rule& limit(int n) {
        times = n;
        return *this;
    }
    Rule& onListener(ListenerId l) {
        on = l;
        return *this;
    }
};

// The server side of a route sequence, run for each RouteRequest: send steps
// go out at once (after their delay), expect steps wait for the client.
class RouteScript {
public:
    struct Step {
        enum Kind { Treat, ExpectTreatStatus, Cancel, Respond, ExpectConnected, Pause } kind;
        std::string a;    // treatment type, expected status, route type
        std::string dest; // Respond
        Pairs nodes;      // treatment parameters, route nodes
        int ms = 0;       // Pause
    };
    RouteScript& treat(std::string type, Pairs params = {}) {
        steps.push_back({Step::Treat, std::move(type), "", std::move(params), 0});
        return *this;
    }
    // Status Started or Completed; empty accepts either.
    RouteScript& expectTreatStatus(std::string status = "Completed") {
        steps.push_back({Step::ExpectTreatStatus, std::move(status), "", {}, 0});
        return *this;
    }
    RouteScript& cancel() {
        steps.push_back({Step::Cancel, "", "", {}, 0});
        return *this;
    }
    RouteScript& respond(std::string routeType = "Normal", std::string dest = "", Pairs nodes = {}) {
        steps.push_back({Step::Respond, std::move(routeType), std::move(dest), std::move(nodes), 0});
        return *this;
    }
    RouteScript& expectConnected() {
        steps.push_back({Step::ExpectConnected, "", "", {}, 0});
        return *this;
    }
    RouteScript& pause(int ms) {
        steps.push_back({Step::Pause, "", "", {}, ms});
        return *this;
    }
    std::vector<Step> steps;
};

// How bytes are written: all at once, one byte per write, or in chunks, with
// a pause between writes (so the client cannot read them in one go).
struct WriteMode {
    std::size_t chunk = 0; // 0: everything in one write
    int gapMs = 0;
    static WriteMode together() { return {}; }
    static WriteMode byteByByte(int gapMs = 1) { return {1, gapMs}; }
    static WriteMode chunks(std::size_t n, int gapMs = 1) { return {n, gapMs}; }
};

// The state the call model keeps per CallId.
struct CallInfo {
    std::string callId;
    ConnId conn = 0;
    int64_t port = -1;
    std::string state; // Ringing, Dialing, Established, Released, ... (last event)
    std::string ani, dnis, calledNum, connId;
    Pairs udata;
    bool ended = false;
};

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // --- transport ---
    // Binds 127.0.0.1 on the port (0: the kernel picks) and listens. Throws
    // std::runtime_error when the port cannot be bound.
    ListenerId addListener(uint16_t port = 0);
    uint16_t port(ListenerId l) const;
    std::string hostPort(ListenerId l) const; // "127.0.0.1:port"
    // "127.0.0.1:p1,127.0.0.1:p2": a load_sharing_zerrins value naming listeners.
    std::string loadSharingList(const std::vector<ListenerId>& ls) const;
    void start();
    void stop();

    // --- login ---
    void setLogin(const LoginAnswer& a); // every listener
    void setLogin(ListenerId l, const LoginAnswer& a);
    // The n-th LoginReq on a listener gets the n-th answer; the last repeats.
    void setLoginSequence(ListenerId l, std::vector<LoginAnswer> seq);

    // --- behaviour ---
    // Rules of a request type are tried in the order added; a rule whose times
    // ran out is skipped. Without a rule the call model answers.
    void addRule(const std::string& requestType, Rule r);
    void clearRules(const std::string& requestType = "");
    // Call events the model sends (as CallStatus) after a request of the type.
    // Defaults: MakeCall, InitConf, DialOutInit: Dialing; CompleteConf,
    // OneStepConf: ConfPartyAdd; CompleteXfer, OneStepXfer: XferComplete;
    // RetrieveCall: Retrieved; NewCall: none.
    void setCallEvents(const std::string& requestType, std::vector<std::string> events);
    // Items added to (or replacing) the model's CallInfoResp attributes.
    void setCallInfoItems(Pairs items);
    void setStat(const std::string& name, const std::string& value);
    void setAccessNumber(const std::string& number);
    void setRouteScript(RouteScript s); // for every RouteDN
    void setRouteScript(const std::string& routeDN, RouteScript s);
    void setAnswerKeepAlives(bool on);
    // A silent listener answers logins and keep-alives and what rules naming
    // it say, but the call model stays quiet there (a hot-standby backup).
    void setSilent(ListenerId l, bool on);
    // Script mismatches (a TreatStatus or Connected that the script did not expect).
    std::vector<std::string> scriptErrors() const;
    std::optional<CallInfo> call(const std::string& callId) const;
    // CallId of the newest call on an IVR port, or "".
    std::string callIdForPort(int64_t ivrPort) const;
    std::string agentState(const std::string& portNum) const;

    // Runs fn on the event thread after ms (pushes at a chosen time).
    void after(int ms, std::function<void(Simulator&)> fn);
    // Runs fn on the event thread each time a successful LoginResp was sent.
    void onLogin(std::function<void(Simulator&, ConnId)> fn);

    // --- pushes (false when the connection is not open) ---
    bool push(ConnId c, const Msg& m);
    bool pushXml(ConnId c, std::string_view xml);
    bool pushRaw(ConnId c, std::string bytes, WriteMode mode = {});
    bool sendKeepAliveRequest(ConnId c);
    // A keep-alive flood: `writes` writes of `perWrite` keep-alive requests
    // each, one write per event-loop turn, as fast as the socket takes them.
    bool floodKeepAlives(ConnId c, int writes, int perWrite);
    // To every open, logged-in connection of a listener (-1: of all); returns how many.
    int pushAll(ListenerId l, const Msg& m);

    // --- faults ---
    bool drop(ConnId c);      // close, after what is already queued has been written
    bool reset(ConnId c);     // close with a reset (RST)
    bool halfClose(ConnId c); // shutdown of the sending side; reading goes on
    void dropAll(ListenerId l);
    // Accept connections but never read from them (false), or read again.
    void setReading(ListenerId l, bool on);
    // Closes the listening socket, so connects are refused; its connections stay.
    void stopListener(ListenerId l);
    // Listens again on the same port.
    void startListener(ListenerId l);
    // Drops every connection of the listener and listens again on the same port.
    void restart(ListenerId l);

    // --- what was received and sent ---
    std::vector<Received> received() const;
    std::vector<Received> received(const std::string& type) const;
    std::vector<Sent> sent() const;
    std::vector<ConnInfo> connections() const;
    std::optional<ConnInfo> connection(ConnId c) const;
    uint64_t nextSeq() const; // the seq the next received frame will get
    // Keeps at most n records of each kind (oldest dropped); 0: no limit.
    // With a limit, requests answered by Reply rules allocate nothing once
    // the records are full: the oldest record's buffers take the next frame.
    void setRecordLimit(std::size_t n);

    // --- waiting (bounded; nullopt / false on time-out) ---
    std::optional<Received> waitFor(const std::function<bool(const Received&)>& pred, Ms timeout,
                                    uint64_t fromSeq = 0);
    std::optional<Received> waitForRequest(const std::string& type, Ms timeout, uint64_t fromSeq = 0);
    // Waits until at least n connections were accepted; returns the n-th.
    std::optional<ConnInfo> waitForConnection(int n, Ms timeout, ListenerId l = -1);
    bool waitForClose(ConnId c, Ms timeout);
    bool waitUntil(const std::function<bool()>& pred, Ms timeout);

    // --- log ---
    // Receives one readable line per frame received or sent and per event.
    void setLogSink(std::function<void(const std::string&)> sink);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// A data-frame body of exactly `size` bytes holding the message, padded with
// a filler attribute; when the message alone is longer it is returned as is.
std::string padTo(const Msg& m, std::size_t size);

} // namespace zsim
