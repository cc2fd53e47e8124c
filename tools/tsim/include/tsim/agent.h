// Tamber agent simulator: a TCP listener on 127.0.0.1 for the client's
// connections and a UDP sink for its heartbeats. It checks and answers
// registrations, answers process-information and OS-command requests
// (running nothing), sends the agent's events when told, injects faults,
// and records every request and heartbeat.
//
// Typical use from a test:
//
//     tsim::Agent agent;
//     agent.start();                                    // kernel-picked ports
//     ... open the client with agent.port() as its agent port ...
//     auto reg = agent.waitForRequest(tsim::mid::RegisterApplication, 5s);
//     agent.checkLife(reg->conn, 77);
//     auto live = agent.waitForRequest(tsim::mid::IamLive, 5s);
//     agent.initHeartbeats(reg->conn, 3);               // to the UDP sink
//     auto hb = agent.waitForHeartbeats(1, 5s);
//
// Threads: one event thread per agent. Every member may be called from any
// thread; the wait functions must not be called from a log sink.
#pragma once

#include "tsim/wire.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsim {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using ConnId = int; // from 1, never reused within an agent

// One message received from a client.
struct Received {
    uint64_t seq = 0; // from 1, in arrival order over all connections
    Clock::time_point when;
    ConnId conn = 0;
    std::string body; // the frame's body
    bool parsed = false;
    Msg msg;
    std::string error; // why it could not be parsed
    // What the registration check found wrong (empty: nothing).
    std::vector<std::string> problems;

    uint32_t type() const { return parsed ? msg.id : 0xFFFFFFFFu; }
};

struct HeartbeatReceived {
    uint64_t seq = 0; // from 1
    Clock::time_point when;
    std::size_t size = 0;
    bool ok = false;
    std::string error;
    Heartbeat hb;
};

struct ConnInfo {
    ConnId id = 0;
    bool open = false;
    bool application = false; // sent RequestRegisterApplication
    bool requester = false;   // sent RequestRegisterVosticRequester
    bool nonVostic = false;   // a requester with Attr_IamNotVostic -1
    int registrations = 0;
    uint16_t peerPort = 0;
};

// How a registration (of an application or a requester) is answered.
struct RegistrationAnswer {
    bool answer = true;
    uint32_t identification = kIdentification; // another value: a foreign agent
    int32_t appId = 0;                          // Attr_AppID of the answer; 0 leaves it out
    std::optional<std::string> version = std::string("8.1.300.00"); // Attr_Version; nullopt leaves it out
    int delayMs = 0;
    // Sends a CheckLife before the answer (an event before registration).
    bool earlyEvent = false;
};

// The answer to RequestExecuteOSCommand (nothing is run).
struct OsCommandAnswer {
    int32_t code = 0; // Attr_ErrorCode
    int32_t pid = 0;
    int32_t osError = 0;
    std::optional<std::string> text; // Attr_OS_Error_string
};

class Agent {
public:
    Agent();
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Binds 127.0.0.1 on the ports (0: the kernel picks) and starts the event
    // thread. Throws std::runtime_error when a port cannot be bound.
    void start(uint16_t tcpPort = 0, uint16_t udpPort = 0);
    void stop();
    uint16_t port() const;
    uint16_t heartbeatPort() const;

    // --- behaviour ---
    void setRegistration(const RegistrationAnswer& a);
    void setOsCommandAnswer(const OsCommandAnswer& a);
    // The XResponse of RequestProcessInfo; nullopt: an answer without data.
    void setProcessInfo(std::optional<std::vector<Kv>> info);
    // The answer to RequestVosticConnectionStatus: a controlling Vostic
    // (HostUnderControl) or none (NoControllingVostic).
    void setControllingVostic(std::optional<std::vector<std::string>> appHostSocket);

    // Runs fn on the event thread after ms.
    void after(int ms, std::function<void(Agent&)> fn);
    // Runs fn on the event thread each time a registration answer was sent.
    void onRegistration(std::function<void(Agent&, ConnId)> fn);

    // --- events to a connection (false when it is not open) ---
    bool send(ConnId c, const Msg& m);
    bool sendRaw(ConnId c, std::string bytes); // as given, no framing
    bool registered(ConnId c, uint32_t identification, int32_t appId = 0,
                    std::optional<std::string> version = std::nullopt);
    bool checkLife(ConnId c, int32_t ref);
    bool runMode(ConnId c, int32_t mode, int32_t ref);
    // port -1: the agent's own heartbeat sink.
    bool initHeartbeats(ConnId c, int32_t period, int32_t port = -1);
    bool suspend(ConnId c);
    bool custom(ConnId c, std::string data, int32_t ref);
    bool hostUnderControl(ConnId c, std::string app, std::string host, int32_t socket);
    bool noControllingVostic(ConnId c);
    // n events (AppLiveStatusChanged with reference ids 1 to n) in one write.
    bool flood(ConnId c, int n);

    // --- faults ---
    bool drop(ConnId c);
    // Stops reading the connection (on) or reads it again (off): what the
    // client sends meanwhile fills the socket buffers, and its close is seen
    // only once it is read again.
    bool stall(ConnId c, bool on);
    // A frame whose body is no packed message (an attribute cut short).
    bool unpackable(ConnId c);
    // A message whose attribute has the other kind of type than its id has
    // (an integer id as text, a text or block id as an integer).
    bool mistyped(ConnId c, uint32_t msgId, uint32_t attrId);
    // A CheckLife that also carries attributes 41, 42, 43, 99 and 1000.
    bool highIds(ConnId c, int32_t ref);
    // A message with 'b' attribute attrId (22 to 24: a key-value list; 29:
    // the compact list) whose inner lengths run past the attribute.
    bool longList(ConnId c, uint32_t msgId, uint32_t attrId);
    // Refuses connections (closes the listening socket) / listens again on the same port.
    void stopListener();
    void startListener();

    // --- records ---
    std::vector<Received> received() const;
    std::vector<Received> received(uint32_t type) const;
    std::vector<HeartbeatReceived> heartbeats() const;
    std::vector<ConnInfo> connections() const;
    std::optional<ConnInfo> connection(ConnId c) const;
    uint64_t nextSeq() const;
    uint64_t nextHeartbeatSeq() const;

    // --- waiting (bounded; nullopt / false on time-out) ---
    std::optional<Received> waitFor(const std::function<bool(const Received&)>& pred, Ms timeout,
                                    uint64_t fromSeq = 0);
    std::optional<Received> waitForRequest(uint32_t type, Ms timeout, uint64_t fromSeq = 0);
    // Until at least n connections were accepted; returns the n-th.
    std::optional<ConnInfo> waitForConnection(int n, Ms timeout);
    bool waitForClose(ConnId c, Ms timeout);
    // Until n heartbeats from fromSeq on arrived; returns them.
    std::vector<HeartbeatReceived> waitForHeartbeats(std::size_t n, Ms timeout, uint64_t fromSeq = 0);
    // Returns once everything that had reached the sockets when it was
    // called has been read and recorded.
    bool settle(Ms timeout);

    // --- log ---
    // One readable line per message received or sent, heartbeat and event.
    void setLogSink(std::function<void(const std::string&)> sink);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tsim
