// Message server simulator: listens on loopback with the simple framing,
// answers every registration (101) with 102, keeps the subscriptions
// (201-203, 250-252), pushes typed and keyed messages, decodes and stores
// every log record (1101), injects faults, and serves TLS on the listeners
// marked for it.
//
// Typical use from a test:
//
//     msim::Simulator sim;
//     msim::ListenerId l = sim.addListener();          // kernel-picked port
//     sim.start();
//     ... point the client at 127.0.0.1:sim.port(l) ...
//     auto reg = sim.waitForType(101, 10s);            // the registration, decoded
//     sim.waitForRecords(5000, 10s);
//     for (const msim::LogEntry& e : sim.records()) ... e.rec.id, e.rec.text ...
//
// Threads: one event thread per simulator. Every public member may be called
// from any thread; the wait functions block on the simulator's condition.
#pragma once

#include "msim/codec.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace msim {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using ConnId = int;     // connection number, from 1, never reused within a simulator
using ListenerId = int; // listener number, from 0 in the order of addListener

// One message received, other than a log record.
struct Received {
    uint64_t seq = 0; // from 1, in arrival order over all connections and records
    Clock::time_point when;
    ListenerId listener = -1;
    ConnId conn = 0;
    std::string body;     // the message as framed
    bool decoded = false; // the message decoded without a fault
    Message msg;
    std::string error; // why it did not decode
    uint32_t type() const { return msg.type; }
};

// One 1101 received: the message and the log record in its data.
struct LogEntry {
    uint64_t seq = 0;
    uint64_t order = 0; // from 1, among the records
    ListenerId listener = -1;
    ConnId conn = 0;
    Message msg;
    LogRecord rec;
    bool ok = false; // message and record both decoded
    std::string error;
};

struct Subscription {
    ConnId conn = 0;
    uint32_t kind = 0; // 201 all, 202 by type, 203 by type and key
    uint32_t type = 0;
    int32_t keyFlags = 0;
    int32_t iKey = 0;
    uint32_t ulKey = 0;
    std::string szKey;
};

struct ConnInfo {
    ConnId id = 0;
    ListenerId listener = -1;
    uint16_t peerPort = 0;
    bool open = false;
    bool tls = false;        // accepted on a TLS listener
    bool secured = false;    // its handshake completed
    int registrations = 0;   // 101 received
    int answers = 0;         // 102 sent
    uint64_t records = 0;    // 1101 received
    uint64_t discarded = 0;  // 1101 the client sent that a stall-then-drop, or a drop while
                             // not reading, left unread
    std::string closeReason; // "peer", "fault: ...", "tls: ..."
};

// How a listener treats a registration.
enum class Registration {
    Answer,         // 102 at once
    Close,          // the connection is closed before any 102
    Silent,         // no answer
    AnswerThenClose // 102 at once, then the connection is closed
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
    // The same with TLS (PEM certificate and key files); plaintext there is
    // refused and the connection closed. Throws when the files do not load.
    ListenerId addTlsListener(const std::string& certFile, const std::string& keyFile, uint16_t port = 0);
    uint16_t port(ListenerId l) const;
    std::string hostPort(ListenerId l) const; // "127.0.0.1:port"
    bool isTls(ListenerId l) const;
    void start();
    void stop();

    // --- registration ---
    // The protocol version in the key of every 102 (key flag 1); nullopt
    // answers with key flags 0. Default: 1.
    void setProtocolVersion(std::optional<int32_t> version);
    void setRegistration(ListenerId l, Registration r);

    // --- faults ---
    void stopListener(ListenerId l);  // connects are refused; its connections stay
    void startListener(ListenerId l); // listens again on the same port
    // The next connection of the listener to have received n records in all
    // is closed once it has (the n-th is stored); 0 cancels.
    void closeAfterRecords(ListenerId l, uint64_t n);
    // Stops (false) or resumes reading the listener's connections.
    void setReading(ListenerId l, bool on);
    // The next connection of the listener to have received n records in all
    // stops reading once it has (the n-th is stored), and `stall` later is
    // reset (RST), its unread bytes thrown away: the whole records among
    // them, and those read past the n-th, are counted as discarded, not
    // received (plain connections; on TLS only those read). 0 cancels.
    void stallThenDrop(ListenerId l, uint64_t n, Ms stall);
    uint64_t discardedRecords() const; // over every connection
    bool drop(ConnId c);               // close, after what is already queued has been written
    void dropAll(ListenerId l);

    // --- pushes (false when the connection is not open) ---
    bool push(ConnId c, const Message& m);
    // To every connection whose subscriptions take the message; returns how many.
    int publish(const Message& m);
    // To every open connection that registered (of a listener; -1: of all).
    int pushAll(const Message& m, ListenerId l = -1);
    bool pushBody(ConnId c, std::string_view body); // framed as it stands
    bool pushRaw(ConnId c, std::string_view bytes); // not framed

    // A message as the simulator sends it: a fresh id, the time, priority normal.
    Message message(uint32_t type) const;

    // --- what was received ---
    std::vector<Received> received() const;
    std::vector<Received> received(uint32_t type) const;
    std::vector<LogEntry> records() const;
    uint64_t recordCount() const; // every record, kept or not
    uint64_t recordErrors() const;
    std::vector<Subscription> subscriptions() const;
    std::vector<ConnInfo> connections() const;
    std::optional<ConnInfo> connection(ConnId c) const;
    uint64_t nextSeq() const;
    // Keeps only the newest n records in memory (0: all); counts go on.
    void setRecordLimit(std::size_t n);

    // --- waiting (bounded; nullopt / false on time-out) ---
    std::optional<Received> waitFor(const std::function<bool(const Received&)>& pred, Ms timeout,
                                    uint64_t fromSeq = 0);
    std::optional<Received> waitForType(uint32_t type, Ms timeout, uint64_t fromSeq = 0);
    bool waitForRecords(uint64_t n, Ms timeout);
    std::optional<ConnInfo> waitForConnection(int n, Ms timeout, ListenerId l = -1);
    bool waitForClose(ConnId c, Ms timeout);
    bool waitUntil(const std::function<bool()>& pred, Ms timeout);

    // --- exchange log ---
    // One readable line per message received or sent and per event.
    void setLogSink(std::function<void(const std::string&)> sink);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace msim
