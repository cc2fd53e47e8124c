// Configuration server simulator: listens on loopback, goes through the
// handshake variants (protocol exchange, TLS demanded or from the first byte,
// an old server, silence), registers and restores sessions, answers the 45
// requests from a scripted object database, pushes notifications on command,
// injects faults, drops and restores, and logs every frame readably.
//
// Typical use from a test:
//
//     csim::Simulator sim;                              // a World of its own
//     sim.world().put(dn);                              // a csim::Record
//     sim.start();                                      // 127.0.0.1, kernel-picked port
//     ... point the client at 127.0.0.1:sim.port() ...
//     auto reg = sim.waitForRequest(3, 5s);             // the client's registration
//     sim.objectChanged(delta);                         // a notification to subscribers
//     sim.drop(csim::DropMode::Reset);                  // the server goes away
//     sim.restore();
//
// Two instances that share one World are a primary and its backup:
//
//     auto w = std::make_shared<csim::World>();
//     csim::Simulator a({.name = "S0", .ownDbid = 1, .peerDbid = 2}, w);
//     csim::Simulator b({.name = "S1", .ownDbid = 2, .peerDbid = 1}, w);
//
// Threads: one event thread per instance. Every member may be called from
// any thread, also from a rule's handler (the lock is recursive), except the
// wait functions, which must not be called from a handler. Waits take a
// bound and return false or nullopt when it passes.
#pragma once

#include "csim/world.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace csim {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using ConnId = int; // connection number, from 1, never reused within an instance

enum class Handshake {
    Normal,    // 49 answered by 50 with the protocol
    DemandTls, // 50 with error 38 and the security parameters, then TLS on the same socket
    OldServer, // 49 answered by Error 3; the client goes on at protocol 363
    Silent,    // 49 never answered
};

enum class DropMode {
    Close,       // close every connection and stop listening (connects are refused)
    Reset,       // the same with a reset (RST)
    Blackhole,   // read nothing, write nothing, accept nothing; sockets stay open
    AddpSilence, // answer no ADDP packet and send no poll; data still flows
    Partition,   // as Blackhole, but what the server writes meanwhile is kept and
                 // sent at the restore (a network that heals: nothing is lost)
};

enum class Bench {
    Off,
    Twins, // beside each answer carrying records its JSON twin is kept (jsonTwins())
    Json,  // the answers carrying records travel as JSON texts in place of packed messages
};

// Bytes written all at once (chunk 0) or in chunks of this size, each in its
// own write, gapMs apart.
struct WriteMode {
    std::size_t chunk = 0;
    int gapMs = 0;
};

struct Options {
    std::string name = {};    // the instance's name in the log ("S0" when empty)
    uint16_t port = 0;        // 0: the kernel picks
    uint32_t protocol = 379;  // the server's protocol (records and passwords follow it)
    Handshake handshake = Handshake::Normal;
    bool tlsFromStart = false;      // the connection is TLS from its first byte
    std::string certFile = {}, keyFile = {}; // PEM files for TLS
    std::string securityParams = "tls=1"; // attribute 66 of the TLS demand
    std::string cipherKey = {};     // 32 hexadecimal characters; "": QORM_CFG_KEY
    uint32_t ownDbid = 1;           // attribute 34: the DBID of this server's application
    uint32_t peerDbid = 0;          // attribute 35: its backup's (0: none)
    int32_t serverEncoding = 0;     // attribute 71
    int32_t externalAuth = 0;       // attribute 36
    int32_t cryptPasswords = -1;    // attribute 48; -1: 1 from protocol 365, else 0
    std::string serverMessage = {}; // attribute 45 of the registration answer (left out when empty)
    uint32_t objectInfo2From = 360; // object requests are answered by 73 from this protocol, else by 17
    std::size_t recordsPerFrame = 100;
    bool totalCount = false;        // attribute 50 in 73 frames
    NoticeForm notices = NoticeForm::Auto;
    bool addpPoll = true;           // poll an ADDP client after its time-out; close it after two
    Bench bench = Bench::Off;
    std::size_t keepExchanges = 100000; // exchanges kept in memory (the oldest go first)
    std::function<void(const std::string&)> log = {}; // every log line, as it happens (event thread)
};

// One frame or event of the exchange log.
struct Exchange {
    enum Dir { In, Out, Event };
    uint64_t seq = 0; // from 1, over all connections of the instance
    Clock::time_point when;
    ConnId conn = 0;
    Dir dir = Event;
    Decoded d;        // In and Out: the message, its records, its issues
    std::string line; // the readable line (without time and names)
    bool tls = false; // the frame travelled over TLS
    uint32_t id() const { return d.msg.id; }
};

struct ConnInfo {
    ConnId id = 0;
    uint16_t peerPort = 0;
    bool open = false;
    bool tls = false;
    bool addp = false;       // the client set up ADDP
    uint32_t addpTimeoutMs = 0;
    bool registered = false; // 19 was sent
    uint32_t session = 0;
    uint32_t protocol = 0;   // the codec's protocol on this connection
    std::string user, app;
};

// What happens to a request of a given id instead of (or on top of) the
// normal answer.
enum class Fault {
    None,
    UnknownMessage,  // a message of unknown id (250) goes first
    MalformedRecord, // the first record attribute loses its second half
    LongText,        // every short text attribute becomes 255 bytes
    MistypedAttr,    // the first integer attribute after the request id travels as text
    Truncated,       // the last frame of the answer is cut in the middle (and the connection closed)
    OverlongAttr,    // the first record attribute goes last, its length 20 bytes past the message's end
    // The request id of the first message of the answer made unreadable:
    RequestIdLetter, // its type letter becomes 'x', a letter no reader knows
    DamagedBeforeId, // an attribute of the unknown letter 'x' goes before it
    RequestIdText,   // it travels as text (the frame itself parses)
    // Attributes of the first message of the answer left out:
    MissingAttr,   // the first integer attribute after the request id
    MissingRecord, // the first record attribute
    // The answer of the same request naming the rule's otherType in place of
    // its own: the records it carries, and the type it names, are of that
    // type (an object to add is stored as a new record of it).
    OtherType,
};

struct Rule {
    enum Kind { Error, Never, Close, Reset, Answer, Custom } kind = Answer;
    // What becomes of the connection once the answer is written (endMs
    // later: a peer that reads slowly sees the answer alone, then the end).
    enum End { Stay, CloseAfter, ResetAfter } end = Stay;
    int endMs = 0;
    uint32_t code = 0;       // Error
    std::string description; // Error ("" for the table's text)
    Fault fault = Fault::None; // Answer: the normal answer, damaged so
    int32_t otherType = 0;     // OtherType: the object type answered for
    // Custom: gets the request and the normal answer, returns what to send.
    std::function<std::vector<Message>(const Exchange& req, std::vector<Message> normal)> handler;
    int times = -1; // requests this rule takes; -1 for all
    int delayMs = 0;

    static Rule error(uint32_t code, std::string description = {}) {
        Rule r;
        r.kind = Error;
        r.code = code;
        r.description = std::move(description);
        return r;
    }
    static Rule never() { return kindOf(Never); }
    static Rule close() { return kindOf(Close); }
    static Rule reset() { return kindOf(Reset); }
    static Rule damaged(Fault f) {
        Rule r;
        r.fault = f;
        return r;
    }
    static Rule asType(int32_t type) {
        Rule r;
        r.fault = Fault::OtherType;
        r.otherType = type;
        return r;
    }
    static Rule custom(std::function<std::vector<Message>(const Exchange&, std::vector<Message>)> h) {
        Rule r;
        r.kind = Custom;
        r.handler = std::move(h);
        return r;
    }
    Rule& limit(int n) {
        times = n;
        return *this;
    }
    Rule& delay(int ms) {
        delayMs = ms;
        return *this;
    }
    Rule& then(End e, int ms = 0) {
        end = e;
        endMs = ms;
        return *this;
    }

private:
    static Rule kindOf(Kind k) {
        Rule r;
        r.kind = k;
        return r;
    }
};

class Simulator {
public:
    explicit Simulator(Options o = {}, std::shared_ptr<World> world = nullptr);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds 127.0.0.1 and starts the event thread. Throws std::runtime_error
    // when the port cannot be bound or the TLS files cannot be read.
    void start();
    void stop();
    uint16_t port() const;
    std::string hostPort() const; // "127.0.0.1:port"
    const std::string& name() const;
    World& world() { return *world_; }
    const std::shared_ptr<World>& worldPtr() const { return world_; }
    // Changes an option of a running instance (handshake, protocol, notices, ...).
    void configure(const std::function<void(Options&)>& f);
    Options options() const;
    // This server's application object: DBID ownDbid, server information with
    // this port, host DBID and the peer as backup.
    Record serverApplication(const std::string& appName, uint32_t hostDbid = 0) const;

    // --- answers ---
    // Rules of a request id are tried in the order added; one whose times ran
    // out is skipped. Without a rule the request gets its normal answer.
    void addRule(uint32_t requestId, Rule r);
    void clearRules(uint32_t requestId = 0); // 0: every id

    // --- notifications (to every instance of the World; return the event number) ---
    // The object goes into the database (or replaces its old version), then out.
    uint32_t objectAdded(const Record& object, uint32_t folder = 0, NoticeForm f = NoticeForm::Auto);
    // The delta is applied to the database, then sent; 0 when it names no object.
    uint32_t objectChanged(const Record& delta, NoticeForm f = NoticeForm::Auto);
    uint32_t objectDeleted(int type, uint32_t dbid, NoticeForm f = NoticeForm::Auto);
    uint32_t dbDisconnected();                  // 21
    uint32_t dbConnected();                     // 22
    uint32_t clientInfo(const std::string& data); // 76
    // 85: operation, LCID, enumerator, pair id, pair name, pair flag; to readers of locales.
    uint32_t localeChanged(int32_t oper, int32_t lcid, int32_t enumId, int32_t pairId, const std::string& name,
                           int32_t flag);
    // 4 with the error code to every registered connection of this instance, then they close.
    void disconnectClients(int32_t code);

    // --- pushes and faults (false when the connection is not open) ---
    bool push(ConnId c, const Message& m); // framed as it stands
    bool pushRaw(ConnId c, std::string bytes);
    void setWriteMode(WriteMode m); // every connection, open and future
    bool setWriteMode(ConnId c, WriteMode m);
    // Frames written to a held connection stay queued until flush writes them in one go.
    bool hold(ConnId c);
    bool flush(ConnId c);

    // --- drops ---
    void drop(DropMode m);            // the whole instance
    bool drop(ConnId c, DropMode m);  // one connection (Close and Reset end it)
    // Listens again on the same port and lifts blackholes and ADDP silence.
    void restore();

    // --- what happened ---
    std::vector<Exchange> exchanges(uint64_t afterSeq = 0) const;
    uint64_t lastSeq() const;
    std::vector<std::string> logLines() const; // "+ t.ttt S0 C1 <- ..." lines
    std::vector<ConnInfo> connections() const;
    std::optional<ConnInfo> connection(ConnId c) const;
    ConnId lastConnection() const; // 0 when none came yet
    std::vector<std::string> jsonTwins(std::size_t from = 0) const; // Bench::Twins, from the from-th on

    // --- waits (bounded; not from a handler) ---
    std::optional<Exchange> waitForRequest(uint32_t msgId, Ms timeout, uint64_t afterSeq = 0);
    std::optional<Exchange> waitFor(const std::function<bool(const Exchange&)>& pred, Ms timeout,
                                    uint64_t afterSeq = 0);
    // Any condition on the instance, checked under its lock after every event.
    bool waitUntil(const std::function<bool()>& pred, Ms timeout);
    bool waitForConnections(int open, Ms timeout);
    bool waitForClosed(ConnId c, Ms timeout);

    // Runs fn on the event thread after ms milliseconds.
    void after(int ms, std::function<void(Simulator&)> fn);

    // --- scripted control ---
    // Runs one line of the scenario language (see the README) on this instance;
    // false with a reason for a line it cannot run.
    bool command(std::string_view line, std::string* err = nullptr);

private:
    struct Impl;
    std::shared_ptr<World> world_;
    std::unique_ptr<Impl> impl_;
};

} // namespace csim
