// The simulator's inside: connections, the event loop's state, the log.
#pragma once

#include "csim/simulator.h"
#include "internal.h"

#include <deque>
#include <map>
#include <openssl/ssl.h>

namespace csim {

struct Conn {
    ConnId id = 0;
    int fd = -1;
    uint16_t peerPort = 0;
    bool open = true;
    FrameReader reader;

    // TLS through memory buffers, so that split writes and drops work alike on both kinds of socket.
    SSL* ssl = nullptr;
    BIO* rbio = nullptr; // what came from the socket, for OpenSSL to read
    BIO* wbio = nullptr; // what OpenSSL wrote, for the socket
    bool tls = false;    // the TLS handshake is done
    std::string beforeTls; // plain bytes queued while the TLS handshake runs

    std::string out;                // bytes for the socket
    std::deque<std::string> pieces; // plain pieces of a split write, each in its own write
    Clock::time_point nextPiece;
    WriteMode mode;
    bool held = false;
    std::string heldBytes;
    bool closeWhenWritten = false;
    bool resetWhenWritten = false;
    bool blackhole = false, addpSilent = false;
    bool partitioned = false;   // blackholed, its writes kept in partitionBytes
    std::string partitionBytes; // for the restore

    uint32_t protocol = 379;
    bool registered = false;
    uint32_t session = 0;
    std::string user, app;

    bool addp = false;
    uint32_t addpMs = 0;
    Clock::time_point lastInput, pollSent;
    bool pollOut = false;
    uint32_t pollId = 0;
    Clock::time_point xoffUntil;

    ~Conn();
    ConnInfo info() const;
};

struct Simulator::Impl {
    Simulator* self = nullptr;
    Options o;
    std::string name;
    Cipher cipher;
    SSL_CTX* ctx = nullptr;
    std::shared_ptr<World::Inbox> inbox = std::make_shared<World::Inbox>();

    mutable std::recursive_mutex mu;
    std::condition_variable_any cv;
    std::thread thread;
    bool running = false, stopping = false;

    int listenFd = -1;
    uint16_t port = 0;
    bool listening = false;
    bool blackholeAll = false, addpSilentAll = false;
    WriteMode modeAll;

    std::map<ConnId, std::unique_ptr<Conn>> conns;
    ConnId nextConn = 1;
    std::map<uint32_t, std::vector<Rule>> rules;
    std::multimap<Clock::time_point, std::function<void()>> timers;

    Clock::time_point started = Clock::now();
    std::deque<Exchange> log;
    std::vector<std::string> lines;
    std::vector<std::string> twins;
    uint64_t seq = 0;

    // Event loop (simulator.cpp).
    void loop();
    void wake() const { inbox->wake(); }
    void bind(uint16_t p);
    void closeListener(bool keepPort = false);
    void listenAgain();
    void accept();
    void readConn(Conn& c);
    void onBytes(Conn& c, const char* p, std::size_t n);
    void onPacket(Conn& c, const Packet& pk);
    void onAddp(Conn& c, char cmd, uint32_t v);
    void sendAddp(Conn& c, char cmd, uint32_t v);
    void startTls(Conn& c);
    void flushTls(Conn& c);
    void emit(Conn& c, const std::string& plain);
    void writeOut(Conn& c);
    void closeConn(Conn& c, bool reset, const std::string& why);
    void runTimers();
    Clock::time_point nextDue() const;
    Conn* conn(ConnId id);

    // Sending and the log.
    void sendBytes(Conn& c, std::string plain, const std::string& what);
    void send(Conn& c, const Message& m);
    void note(ConnId c, const std::string& what); // an event line
    void remember(Exchange e);
    void after(int ms, std::function<void()> fn);

    // Requests and notices (answers.cpp).
    struct Out {
        std::vector<Message> msgs;
        bool close = false;    // close once they are written
        bool reset = false;    // with close: a reset (RST), not a shutdown
        int closeMs = 0;       // with close: this long after they are written
        bool tlsAfter = false; // TLS starts once they are written
    };
    void onMessage(Conn& c, const std::string& body);
    Out answer(Conn& c, const Exchange& req);
    Out objectFrames(Conn& c, int32_t rq, int type, const std::vector<Stored>& found, bool folders);
    Message registered(Conn& c, int32_t rq);
    void sendOut(Conn& c, Out out, Fault f);
    void deliver(const Notice& n);
    Message build(const Notice& n, const Conn& c, int32_t requestId, bool fromHistory) const;
    uint32_t publish(Notice& n); // fills in its event number and time stamp
    uint32_t publishOther(Message m, int audience);
    bool audienceOf(const Notice& n, const Conn& c) const;
};

std::string hexBytes(std::string_view s); // for raw pushes in the log

} // namespace csim
