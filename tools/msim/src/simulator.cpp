// The simulator's event loop, registration, subscriptions, records and TLS.
#include "msim/simulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace msim {

namespace {

// An epoll tag holds the kind in its upper 32 bits and the id in its lower 32, so listener 3 is (1
// << 32) | 3. The wake tag 0 cannot collide, as the other kinds have a nonzero upper half.
constexpr uint64_t kTagWake = 0;
constexpr uint64_t kTagListener = 1ull << 32;
constexpr uint64_t kTagConn = 2ull << 32;

// Reports the oldest error in the calling thread's OpenSSL queue and clears the rest, so it has to
// be called before other OpenSSL calls disturb that queue.
std::string tlsError() {
    unsigned long e = ERR_get_error();
    if (!e)
        return "no detail";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// The flags must be equal, not merely overlap: a subscription with flags 5 does not take a message
// with flags 1, even if iKey agrees. Then each flagged key is compared. A missing string key
// counts as empty, as it does when handle() stores a subscription. Serves both publish and the 252
// unsubscribe.
bool keyMatches(const Subscription& s, const Message& m) {
    if (s.keyFlags != m.keyFlags)
        return false;
    if ((s.keyFlags & 1) && s.iKey != m.iKey)
        return false;
    if ((s.keyFlags & 2) && s.ulKey != m.ulKey)
        return false;
    return !(s.keyFlags & 4) || s.szKey == m.szKey.value_or("");
}

// Registration messages and those for whole types return early with the fields that matter to
// them. Types 203 and 252 go on to the general part, because their key is needed too. Payloads are
// shown by size, not content.
std::string describe(const Message& m) {
    std::string s = std::to_string(m.type);
    switch (m.type) {
    case 101:
        return s + " register port=" + std::to_string(m.iKey) + " host='" + printable(m.szKey.value_or("")) +
               "'";
    case 102:
        return s + ((m.keyFlags & 1) ? " version=" + std::to_string(m.iKey) : " no version");
    case 201:
    case 250:
        return s + (m.type == 201 ? " subscribe all" : " unsubscribe all");
    case 202:
    case 251:
        return s + (m.type == 202 ? " subscribe" : " unsubscribe") + " type=" + std::to_string(m.subscrType);
    default:
        break;
    }
    if (m.type == 203 || m.type == 252)
        s += std::string(m.type == 203 ? " subscribe" : " unsubscribe") +
             " type=" + std::to_string(m.subscrType);
    s += " prio=" + std::to_string(m.priority);
    if (m.keyFlags) {
        s += " key=" + std::to_string(m.keyFlags);
        if (m.keyFlags & 1)
            s += " i=" + std::to_string(m.iKey);
        if (m.keyFlags & 2)
            s += " ul=" + std::to_string(m.ulKey);
        if (m.szKey)
            s += " s='" + printable(*m.szKey, 60) + "'";
    }
    if (m.keyList)
        s += " keylist=" + std::to_string(m.keyList->size()) + "B";
    if (m.data)
        s += " data=" + std::to_string(m.data->size()) + "B";
    if (m.dataList)
        s += " datalist=" + std::to_string(m.dataList->size()) + "B";
    return s;
}

} // namespace

// State shared by the public calls and the loop thread, guarded by mu. Public calls change
// settings, queue output or set flags and then poke the loop; reading, writing and closing of
// connections is done on the loop thread, which gives up mu while it waits in epoll.
struct Simulator::Impl {
    struct Listener {
        // -1 while the listener is stopped.
        int fd = -1;
        // A stopped listener's socket, shut down and still bound: the port
        // refuses connections and no other socket takes it meanwhile.
        int held = -1;
        uint16_t port = 0;
        SSL_CTX* ctx = nullptr;
        Registration reg = Registration::Answer;
        // 0 means off. The first connection to reach the count sets it back to 0, so the fault
        // strikes once; stallAfter works the same way.
        uint64_t closeAfter = 0;
        bool reading = true;
        uint64_t stallAfter = 0;
        Ms stallFor{0};
    };
    struct Conn {
        ConnInfo info;
        int fd = -1;
        SSL* ssl = nullptr;
        bool peeked = false;
        bool handshakeWantsWrite = false;
        FrameReader reader;
        std::string out;
        // Bytes of out before this offset are already written. Both are reset once everything has
        // gone, so new output can be appended at any time.
        std::size_t outPos = 0;
        bool closeWhenFlushed = false;
        uint32_t events = 0; // the interest registered with epoll
        bool watched = false;
        bool stalled = false; // a stall-then-drop under way: no more reading
        // Has a meaning only while stalled is set.
        Clock::time_point dropAt;
    };

    // Recursive because calls nest: a waitUntil predicate runs with mu held and may call
    // connections(), which locks it again. That is also why cv is a condition_variable_any, as the
    // plain kind takes only a std::mutex.
    mutable std::recursive_mutex mu;
    std::condition_variable_any cv;
    int ep = -1;
    int wake = -1;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    Clock::time_point t0 = Clock::now();
    std::vector<Listener> listeners;
    std::map<ConnId, std::unique_ptr<Conn>> conns;
    // What is known of a connection outlives it here, so connections() and waitForClose can still
    // report it.
    std::map<ConnId, ConnInfo> closed;
    ConnId nextConn = 1;
    // Sent as the integer key of the 102 answer; when empty, the answer carries no key.
    std::optional<int32_t> version = 1;
    std::vector<Received> recv;
    std::deque<LogEntry> recs;
    std::size_t recordLimit = 0;
    // seq numbers records and other messages together, so the order between recs and recv can be
    // told.
    uint64_t recordTotal = 0, recordBad = 0, seq = 0;
    std::vector<Subscription> subs;
    std::function<void(const std::string&)> sink;
    uint32_t guidCounter = 0;

    Impl() {
        ep = epoll_create1(EPOLL_CLOEXEC);
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (ep < 0 || wake < 0)
            throw std::runtime_error("msim: cannot create the event queue");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagWake;
        epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    }
    // The loop thread must have ended before this runs; ~Simulator sees to that by calling stop().
    ~Impl() {
        for (auto& [id, c] : conns)
            release(*c);
        for (Listener& l : listeners) {
            for (int fd : {l.fd, l.held})
                if (fd >= 0)
                    ::close(fd);
            // ctx is null for a plain listener, which SSL_CTX_free accepts.
            SSL_CTX_free(l.ctx);
        }
        ::close(wake);
        ::close(ep);
    }

    // The sink runs with mu held, on the loop thread or on that of a public call, so a slow sink
    // holds up the simulator.
    void log(const std::string& line) {
        if (sink)
            sink(line);
    }
    // The time is in seconds since the simulator was made: 1.5 s on listener 0, connection 3, peer
    // port 40000 gives "+    1.500 L0 C3 :40000 ".
    std::string prefix(const ConnInfo& i) const {
        char b[80];
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        std::snprintf(b, sizeof b, "+%9.3f L%d C%d :%u ", t, i.listener, i.id, unsigned(i.peerPort));
        return b;
    }
    void event(const ConnInfo& i, const std::string& what) {
        if (sink)
            log(prefix(i) + what);
    }
    // Wakes epoll_wait through the eventfd. Several pokes before the loop reads it add up to one
    // wake-up, which is enough because sweep() looks at every connection. A write can fail for a
    // full counter, but then the loop has a wake-up pending anyway.
    void poke() {
        uint64_t one = 1;
        ssize_t r = ::write(wake, &one, sizeof one);
        (void)r;
    }

    // ---- listeners ----
    static int boundSocket(uint16_t port) {
        // Returns a socket that is bound to loopback but not yet listening, or -1 with errno set.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        // Lets a port be bound again while old connections linger in TIME_WAIT. bindListener needs
        // it as well: Linux lets a second socket bind the port the probe holds only if both have
        // this option and neither is listening.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // close() may change errno, which the caller puts in its message.
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    static uint16_t portOf(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // A socket bound to port 0 gives its port back when it stops listening,
    // and another process may take it before the listener starts again. So
    // the listener is bound by the port's number (which it keeps while
    // stopped), taken while a first socket, not listening, holds the port.
    int bindListener(uint16_t port) {
        int probe = -1;
        // With a fixed port no probe is made. With port 0 the probe has the system choose a
        // number, and the real socket is then bound to that number.
        if (port == 0 && (probe = boundSocket(0)) >= 0)
            port = portOf(probe);
        int fd = port != 0 ? boundSocket(port) : -1;
        int e = errno;
        if (fd >= 0 && ::listen(fd, 64) != 0) {
            e = errno;
            ::close(fd);
            fd = -1;
        }
        // The probe is closed only after listen() was tried, so the port is held throughout.
        if (probe >= 0)
            ::close(probe);
        if (fd < 0)
            throw std::runtime_error("msim: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                     std::strerror(e));
        return fd;
    }
    // The registration is level-triggered, so a connection left waiting is reported again. The
    // listener's fd must be open.
    void watchListener(ListenerId l) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagListener | uint32_t(l);
        epoll_ctl(ep, EPOLL_CTL_ADD, listeners[l].fd, &ev);
    }
    // On success the listener owns ctx; when this throws, ctx stays with the caller. Listeners are
    // not removed from the vector, so an id, which is an index, stays valid.
    ListenerId add(uint16_t port, SSL_CTX* ctx) {
        Listener l;
        l.fd = bindListener(port);
        l.port = portOf(l.fd);
        l.ctx = ctx;
        listeners.push_back(l);
        ListenerId id = ListenerId(listeners.size() - 1);
        watchListener(id);
        return id;
    }
    // The check for ids that come from outside. The loop's own code mostly indexes directly, since
    // the id in a Conn was valid when it was accepted.
    Listener& listener(ListenerId l) {
        if (l < 0 || std::size_t(l) >= listeners.size())
            throw std::out_of_range("msim: no listener " + std::to_string(l));
        return listeners[std::size_t(l)];
    }

    void accept(ListenerId l) {
        Listener& li = listeners[std::size_t(l)];
        for (;;) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // The listening socket is non-blocking, so the loop takes what is waiting and leaves
            // when accept4 has nothing more.
            int fd = ::accept4(li.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int one = 1;
            // Small frames go out at once rather than waiting for earlier data to be acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->info.id = nextConn++;
            c->info.listener = l;
            c->info.peerPort = ntohs(peer.sin_port);
            c->info.open = true;
            c->info.tls = li.ctx != nullptr;
            // The Conn is on the heap, so this reference stays good after the pointer has moved
            // into the map.
            Conn& ref = *c;
            conns[ref.info.id] = std::move(c);
            event(ref.info, li.ctx ? "accepted (tls)" : "accepted");
            interest(ref);
        }
    }

    // ---- connections ----
    void interest(Conn& c) {
        // Works out the epoll interest from the connection's state, so it is to be called after
        // anything that changes that state. With reading off, a TLS connection is still read until
        // its handshake is done. A mask of 0 is fine: epoll reports EPOLLHUP and EPOLLERR
        // regardless.
        const Listener& l = listeners[std::size_t(c.info.listener)];
        uint32_t want = 0;
        // Stalled reads leave the peer's data (and its close) in the socket.
        if (!c.stalled && (l.reading || (c.info.tls && !c.info.secured)))
            want |= EPOLLIN | EPOLLRDHUP;
        // Asked for only while there is something to write. An idle socket is nearly always
        // writable, and the loop would spin.
        if (c.outPos < c.out.size() || c.handshakeWantsWrite)
            want |= EPOLLOUT;
        if (c.watched && want == c.events)
            return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = kTagConn | uint32_t(c.info.id);
        epoll_ctl(ep, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
        c.watched = true;
        c.events = want;
    }
    // Frees the TLS state before the socket it uses. No TLS close message is sent, so the peer
    // just sees the TCP connection end. The fields are cleared, which makes a second call
    // harmless.
    void release(Conn& c) {
        if (c.ssl)
            SSL_free(c.ssl);
        c.ssl = nullptr;
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
    }
    // Destroys the Conn, so a reference to it is dead afterwards; callers return at once, and
    // helpers pass this on by returning false. id is taken by value because callers pass
    // c.info.id, which goes away with the Conn.
    void close(ConnId id, const std::string& reason) {
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        Conn& c = *it->second;
        c.info.open = false;
        c.info.closeReason = reason;
        event(c.info, "closed: " + reason);
        release(c);
        // Copied before the erase. The connection's subscriptions go too, so publish cannot count
        // it any more.
        closed[id] = c.info;
        std::erase_if(subs, [&](const Subscription& s) { return s.conn == id; });
        conns.erase(it);
        cv.notify_all();
    }

    // false while the handshake is under way or when it failed (closed).
    bool handshake(Conn& c) {
        if (!c.ssl) {
            // A TLS client opens with a handshake record (22); anything else
            // is plaintext, which a TLS port refuses.
            unsigned char first = 0;
            // MSG_PEEK leaves the byte in the socket, where OpenSSL needs it as the start of the
            // handshake.
            ssize_t n = ::recv(c.fd, &first, 1, MSG_PEEK);
            if (n == 0) {
                close(c.info.id, "peer");
                return false;
            }
            if (n < 0)
                return false;
            if (first != 22) {
                close(c.info.id, "tls: plaintext refused");
                return false;
            }
            c.ssl = SSL_new(listeners[std::size_t(c.info.listener)].ctx);
            SSL_set_fd(c.ssl, c.fd);
            SSL_set_accept_state(c.ssl);
        }
        c.handshakeWantsWrite = false;
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call would make a mere "try again" look like a failure. The same is done before SSL_read
        // and SSL_write.
        ERR_clear_error();
        int r = SSL_do_handshake(c.ssl);
        if (r == 1) {
            c.info.secured = true;
            event(c.info, std::string("tls established ") + SSL_get_version(c.ssl));
            return true;
        }
        int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ)
            return false;
        if (e == SSL_ERROR_WANT_WRITE) {
            // Makes interest() ask for EPOLLOUT although out may be empty.
            c.handshakeWantsWrite = true;
            return false;
        }
        close(c.info.id, "tls: handshake failed: " + tlsError());
        return false;
    }

    // Writes what is queued; false when the connection went away.
    bool flush(Conn& c) {
        while (c.outPos < c.out.size()) {
            std::size_t left = c.out.size() - c.outPos;
            if (c.ssl) {
                ERR_clear_error();
                // SSL_write takes an int length, so a large queue is handed over in pieces of at
                // most 1 MiB.
                int n = SSL_write(c.ssl, c.out.data() + c.outPos, int(std::min<std::size_t>(left, 1 << 20)));
                if (n <= 0) {
                    int e = SSL_get_error(c.ssl, n);
                    // Not a failure: the rest stays queued from outPos on, and interest() asks for
                    // EPOLLOUT to carry on later.
                    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                        break;
                    close(c.info.id, "tls: write failed: " + tlsError());
                    return false;
                }
                c.outPos += std::size_t(n);
            } else {
                ssize_t n = ::send(c.fd, c.out.data() + c.outPos, left, MSG_NOSIGNAL);
                // MSG_NOSIGNAL turns a vanished peer into an error here instead of SIGPIPE. An
                // interrupted call is treated like a full socket: the remainder waits for the next
                // event.
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR)
                        break;
                    close(c.info.id, std::string("peer: ") + std::strerror(errno));
                    return false;
                }
                c.outPos += std::size_t(n);
            }
        }
        if (c.outPos == c.out.size()) {
            c.out.clear();
            c.outPos = 0;
            // A drop asked for by drop() or dropAll() takes effect only here, when all queued
            // output has been written.
            if (c.closeWhenFlushed) {
                // A server that closes takes in what reached it first; one
                // that reads nothing (stopped or stalled) throws it away,
                // its whole records counted as discarded.
                if (c.ssl || (!c.stalled && listener(c.info.listener).reading)) {
                    // Closing a socket that still holds unread data makes the kernel send a reset,
                    // which can cost the peer output it has not read yet. readAll may itself find
                    // that the peer has closed; then c is gone and there is nothing left to close.
                    if (!c.ssl && !readAll(c))
                        return false;
                } else {
                    countUnread(c);
                }
                close(c.info.id, "dropped");
                return false;
            }
        }
        return true;
    }

    // Reads what the socket has and handles every whole message; false
    // when the connection went away.
    bool readAll(Conn& c) {
        char buf[65536];
        // Kept apart because c may be destroyed by drain() or close() while the id is still
        // needed.
        ConnId id = c.info.id;
        for (;;) {
            ssize_t n;
            if (c.ssl) {
                ERR_clear_error();
                // Read until OpenSSL wants more input. Data it has already decrypted is not seen
                // by epoll, so stopping early could leave a message waiting with no event to
                // announce it.
                n = SSL_read(c.ssl, buf, sizeof buf);
                if (n <= 0) {
                    int e = SSL_get_error(c.ssl, int(n));
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                        break;
                    close(id, e == SSL_ERROR_ZERO_RETURN ? "peer" : "tls: read failed: " + tlsError());
                    return false;
                }
            } else {
                n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n == 0) {
                    close(id, "peer");
                    return false;
                }
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR)
                        break;
                    close(id, std::string("peer: ") + std::strerror(errno));
                    return false;
                }
            }
            // A read may end in the middle of a frame; the reader keeps the part until the next
            // feed completes it.
            c.reader.feed(buf, std::size_t(n));
            if (!drain(id))
                return false;
            // From here on the data stays in the socket, to be counted by countUnread when the
            // stall ends.
            if (c.stalled)
                break;
        }
        return true;
    }

    // The type of a framed body (its packed message's id), 0 when too short.
    static uint32_t bodyType(const std::string& body) {
        if (body.size() < 5)
            return 0;
        // Bytes 1 to 4 are the type, highest byte first: 00 00 04 4D gives 4 * 256 + 77 = 1101.
        return uint32_t(uint8_t(body[1])) << 24 | uint32_t(uint8_t(body[2])) << 16 |
               uint32_t(uint8_t(body[3])) << 8 | uint8_t(body[4]);
    }

    // The end of a stall: the records in what was not read are counted, and
    // the connection is reset with them unread.
    void dropStalled(Conn& c) {
        // Counting comes first, since close() throws the unread data away and stores the final
        // count in closed.
        countUnread(c);
        // Lingering with a time of 0 makes close() send a reset instead of an orderly end.
        linger off{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close(c.info.id,
              "fault: reset after a stall, " + std::to_string(c.info.discarded) + " records unread");
    }

    // The whole records in what was read but not handled and in what waits
    // in the socket, counted as discarded (plain connections; on TLS only
    // those read).
    void countUnread(Conn& c) {
        // Works on a copy, which starts with whatever partial frame the reader holds, so that a
        // record split between reader and socket is counted once whole.
        FrameReader rest = c.reader;
        if (!c.ssl) {
            int avail = 0;
            if (ioctl(c.fd, FIONREAD, &avail) == 0 && avail > 0) {
                std::string bytes(std::size_t(avail), '\0');
                // Peeked, not taken. On TLS the bytes in the socket are encrypted and could not be
                // split into frames, so this step is left out there.
                ssize_t n = ::recv(c.fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
                if (n > 0)
                    rest.feed(bytes.data(), std::size_t(n));
            }
        }
        std::string body, why;
        // Stops at the first incomplete or broken frame: two and a half waiting records add 2.
        while (rest.next(body, why) == FrameReader::Result::Message)
            if (bodyType(body) == 1101)
                c.info.discarded++;
    }

    bool drain(ConnId id) {
        std::string body, why;
        for (;;) {
            // Looked up anew for each message, because handling the last one may have closed the
            // connection and destroyed the Conn.
            auto it = conns.find(id);
            if (it == conns.end())
                return false;
            Conn& c = *it->second;
            switch (c.reader.next(body, why)) {
            case FrameReader::Result::More:
                return true;
            case FrameReader::Result::Error:
                close(id, "fault: bad frame: " + why);
                return false;
            case FrameReader::Result::Message:
                // Past the stall's record nothing is handled: read, not taken.
                if (c.stalled) {
                    if (bodyType(body) == 1101)
                        c.info.discarded++;
                } else {
                    handle(c, body);
                }
                break;
            }
        }
    }

    // Only queues. Messages sent while handling input go out with the flush in service(); calls
    // from other threads poke the loop so that sweep() writes them.
    void send(Conn& c, const Message& m) {
        c.out += frame(encodeMessage(m));
        event(c.info, "-> " + describe(m));
    }

    Message make(uint32_t type) {
        Message m;
        m.type = type;
        // Counts up under mu, so messages made one after another get different guids.
        m.guid1 = ++guidCounter;
        m.guid2 = 0x6D73; // "ms"
        m.guid3 = 0x1000;
        m.timeGenerated = int32_t(std::time(nullptr));
        return m;
    }

    void handle(Conn& c, const std::string& body) {
        Message m;
        std::string why;
        bool ok = decodeMessage(body, m, why);
        // When decoding failed before the type was set, it is taken from the raw body, so a
        // damaged 1101 still goes to record() and counts as a bad record.
        if (!ok && m.type == 0 && body.size() >= 5)
            m.type = uint32_t(uint8_t(body[1])) << 24 | uint32_t(uint8_t(body[2])) << 16 |
                     uint32_t(uint8_t(body[3])) << 8 | uint8_t(body[4]);
        if (m.type == 1101) {
            record(c, m, ok, why);
            return;
        }
        // Kept even when it could not be decoded, with the raw body and the error; such a message
        // then has no further effect. Records (1101) do not come this way and are held in recs
        // instead.
        Received r;
        r.seq = ++seq;
        r.when = Clock::now();
        r.listener = c.info.listener;
        r.conn = c.info.id;
        r.body = body;
        r.decoded = ok;
        r.msg = m;
        r.error = why;
        event(c.info, ok ? "<- " + describe(m) : "<- bad message: " + why);
        recv.push_back(std::move(r));
        if (!ok)
            return;
        switch (m.type) {
        case 101:
            // Counted whatever the answer will be. pushAll sends only to connections where this is
            // above 0.
            c.info.registrations++;
            switch (Registration reg = listeners[std::size_t(c.info.listener)].reg) {
            case Registration::Answer:
            case Registration::AnswerThenClose: {
                Message a = make(102);
                if (version) {
                    a.keyFlags = 1;
                    a.iKey = *version;
                }
                send(c, a);
                c.info.answers++;
                if (reg == Registration::AnswerThenClose) {
                    // The answer is written before the close, as one
                    // exchange the client reads in one go.
                    if (flush(c))
                        close(c.info.id, "fault: closed after 102");
                    return;
                }
                break;
            }
            case Registration::Close:
                close(c.info.id, "fault: closed before 102");
                return;
            case Registration::Silent:
                break;
            }
            break;
        case 201:
        case 202:
        case 203: {
            Subscription s;
            s.conn = c.info.id;
            s.kind = m.type;
            // 201 covers all types, so it stores 0 and publish does not look at it. Repeating a
            // subscription adds a second entry, yet publish sends the message once and one
            // unsubscribe removes both.
            s.type = m.type == 201 ? 0 : m.subscrType;
            if (m.type == 203) {
                s.keyFlags = m.keyFlags;
                s.iKey = m.iKey;
                s.ulKey = m.ulKey;
                s.szKey = m.szKey.value_or("");
            }
            subs.push_back(s);
            break;
        }
        case 250:
        case 251:
        case 252: {
            // 250 ends 201, 251 ends 202 of its type, 252 ends 203 of its type and key.
            std::erase_if(subs, [&](const Subscription& s) {
                // Each unsubscribe type is 49 above its subscribe type: 250 - 49 = 201, 251 - 49 =
                // 202, 252 - 49 = 203.
                return s.conn == c.info.id && s.kind == m.type - 49 &&
                       (m.type == 250 || s.type == m.subscrType) && (m.type != 252 || keyMatches(s, m));
            });
            break;
        }
        default:
            break;
        }
    }

    // ok says whether the outer message was decoded. The record inside its data is decoded here,
    // and failure of either marks the entry as bad but still keeps it.
    void record(Conn& c, const Message& m, bool ok, std::string why) {
        LogEntry e;
        e.seq = ++seq;
        e.order = ++recordTotal;
        e.listener = c.info.listener;
        e.conn = c.info.id;
        e.msg = m;
        if (ok) {
            if (!m.data)
                why = "1101 without data";
            else
                ok = decodeLogRecord(*m.data, e.rec, why);
            // Covers the case without data, where ok is still true at this point.
            ok = ok && m.data;
        }
        e.ok = ok;
        if (!ok) {
            e.error = why;
            recordBad++;
        }
        // Bad records count too, also towards closeAfter and stallAfter.
        c.info.records++;
        if (sink)
            event(c.info, ok ? "<- 1101 #" + std::to_string(e.order) + " id=" + std::to_string(e.rec.id) +
                                   " app=" + std::to_string(e.rec.appDBID) +
                                   " prio=" + std::to_string(e.rec.priority) + " text='" +
                                   printable(e.rec.text, 120) + "'"
                             : "<- 1101 #" + std::to_string(e.order) + " bad: " + why);
        recs.push_back(std::move(e));
        // The oldest entries go first; recordTotal and the order numbers are not affected.
        if (recordLimit && recs.size() > recordLimit)
            recs.pop_front();
        Listener& l = listeners[std::size_t(c.info.listener)];
        // The count runs from the start of the connection. With closeAfter set to 3 on a
        // connection that already sent 10 records, the next one closes it.
        if (l.closeAfter && c.info.records >= l.closeAfter) {
            uint64_t n = l.closeAfter;
            // Cleared before the close so that the client's next connection is not hit as well; n
            // keeps the number for the message.
            l.closeAfter = 0;
            close(c.info.id, "fault: closed after " + std::to_string(n) + " records");
            return;
        }
        if (l.stallAfter && c.info.records >= l.stallAfter) {
            // The record that reaches the count is still kept. Those after it are only counted as
            // discarded, by drain() or countUnread(), until sweep() resets the connection at
            // dropAt.
            c.stalled = true;
            c.dropAt = Clock::now() + l.stallFor;
            event(c.info, "stalled after " + std::to_string(l.stallAfter) + " records, reset in " +
                              std::to_string(l.stallFor.count()) + " ms");
            l.stallAfter = 0;
        }
    }

    // The time left before the next stalled connection is dropped, at most `cap`.
    int untilNextDrop(int cap) const {
        auto now = Clock::now();
        int ms = cap;
        for (const auto& [id, c] : conns)
            if (c->stalled) {
                // The cast cuts off fractions, so 1 is added to wake just after the time instead
                // of spinning shortly before it: 50.7 ms left gives 51. A time already past is
                // raised to 0.
                auto left = std::chrono::duration_cast<Ms>(c->dropAt - now).count() + 1;
                ms = int(std::max<int64_t>(0, std::min<int64_t>(ms, left)));
            }
        return ms;
    }

    // Everything another thread asked for: output, interest, drops.
    void sweep() {
        // The ids are copied first because dropStalled and flush can erase from conns, which would
        // break a loop over the map.
        std::vector<ConnId> ids;
        for (auto& [id, c] : conns)
            ids.push_back(id);
        for (ConnId id : ids) {
            auto it = conns.find(id);
            if (it == conns.end())
                continue;
            Conn& c = *it->second;
            if (c.stalled && Clock::now() >= c.dropAt) {
                dropStalled(c);
                continue;
            }
            // Output pushed before the handshake is done stays queued; written now, it would go
            // out unencrypted.
            if (c.info.tls && !c.info.secured)
                continue;
            if (flush(c))
                interest(c);
        }
    }

    void service(ConnId id, uint32_t ev) {
        // An event can be for a connection closed earlier in the same batch. Ids only count up, so
        // its tag finds nothing rather than a newer connection.
        auto it = conns.find(id);
        if (it == conns.end())
            return;
        Conn& c = *it->second;
        if (c.info.tls && !c.info.secured) {
            if (!handshake(c)) {
                // A false from handshake means either still under way or closed. Only in the first
                // case is c still there.
                if (conns.count(id))
                    interest(c);
                return;
            }
        }
        if (!flush(c))
            return;
        const Listener& l = listeners[std::size_t(c.info.listener)];
        if (c.stalled) {
            // The peer gave up first: what it sent is thrown away all the same.
            if (ev & (EPOLLHUP | EPOLLERR))
                dropStalled(c);
            return;
        }
        // A hang-up is read like input while reading is on: data sent before the peer closed is
        // still handled, and readAll then closes at the end of the stream.
        if ((ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && l.reading) {
            if (!readAll(c))
                return;
        } else if (ev & (EPOLLHUP | EPOLLERR)) {
            // With reading off a hang-up cannot be found by reading, so the connection is closed
            // here.
            close(id, "peer");
            return;
        }
        // Sends the answers that handling the input has queued.
        if (conns.count(id) && flush(c))
            interest(c);
    }

    void loop() {
        // SSL writes go through write(2): a peer gone away must not stop the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Blocks the signal for this thread only; the rest of the process keeps its own handling.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        epoll_event evs[64];
        for (;;) {
            int wait;
            {
                std::lock_guard<std::recursive_mutex> g(mu);
                // Wakes at least every 200 ms, sooner when a stalled connection is due to be
                // dropped.
                wait = untilNextDrop(200);
            }
            // Waits without mu, so public calls can get in meanwhile. Whatever they changed is
            // seen after the lock below is taken.
            int n = epoll_wait(ep, evs, 64, wait);
            std::lock_guard<std::recursive_mutex> g(mu);
            if (stopping)
                return;
            // n is -1 when the wait was interrupted; the loop is then skipped and sweep() still
            // runs.
            for (int k = 0; k < n; ++k) {
                uint64_t tag = evs[k].data.u64;
                if (tag == kTagWake) {
                    uint64_t v;
                    // Reading sets the eventfd's counter back to 0; otherwise it would be reported
                    // again at once.
                    ssize_t r = ::read(wake, &v, sizeof v);
                    (void)r;
                } else if ((tag & ~0xFFFFFFFFull) == kTagListener) {
                    ListenerId l = ListenerId(tag & 0xFFFFFFFF);
                    // stopListener may have run between the wait and the lock, leaving an event
                    // for a listener that has no socket.
                    if (listeners[std::size_t(l)].fd >= 0)
                        accept(l);
                } else {
                    service(ConnId(tag & 0xFFFFFFFF), evs[k].events);
                }
            }
            // Done in every round, with or without events, as this is where drops, due stalls and
            // output from other threads are dealt with. Waiters are then told to look again.
            sweep();
            cv.notify_all();
        }
    }
};

Simulator::Simulator() : d(std::make_unique<Impl>()) {}

Simulator::~Simulator() {
    // Joins the loop thread before Impl and its sockets go away.
    stop();
}

ListenerId Simulator::addListener(uint16_t port) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->add(port, nullptr);
}

ListenerId Simulator::addTlsListener(const std::string& certFile, const std::string& keyFile, uint16_t port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw std::runtime_error("msim: no TLS context: " + tlsError());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Appending to out can move its buffer between two tries of one SSL_write; without the
    // moving-buffer mode OpenSSL refuses the retry. Partial writes let outPos advance while the
    // rest waits.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        // Taken before SSL_CTX_free, which may touch the error queue.
        std::string why = tlsError();
        SSL_CTX_free(ctx);
        throw std::runtime_error("msim: cannot load " + certFile + " / " + keyFile + ": " + why);
    }
    std::lock_guard<std::recursive_mutex> g(d->mu);
    try {
        return d->add(port, ctx);
    } catch (...) {
        // add() takes ownership only when it succeeds, so ctx is freed here.
        SSL_CTX_free(ctx);
        throw;
    }
}

uint16_t Simulator::port(ListenerId l) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->listener(l).port;
}

std::string Simulator::hostPort(ListenerId l) const {
    return "127.0.0.1:" + std::to_string(port(l));
}

bool Simulator::isTls(ListenerId l) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->listener(l).ctx != nullptr;
}

void Simulator::start() {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (d->running)
        return;
    d->running = true;
    // Cleared so that the simulator can be started again after stop().
    d->stopping = false;
    d->thread = std::thread([this] {
        // Named, so that a profile of a process running the library beside
        // the simulator tells their threads apart.
        pthread_setname_np(pthread_self(), "msim");
        d->loop();
    });
}

void Simulator::stop() {
    {
        std::lock_guard<std::recursive_mutex> g(d->mu);
        if (!d->running)
            return;
        // The lock is let go before the join: the loop thread needs mu to see this flag, and
        // joining with it held would never end. The poke spares the wait for the epoll timeout.
        d->stopping = true;
        d->poke();
    }
    d->thread.join();
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->running = false;
}

void Simulator::setProtocolVersion(std::optional<int32_t> version) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->version = version;
}

void Simulator::setRegistration(ListenerId l, Registration r) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->listener(l).reg = r;
}

void Simulator::stopListener(ListenerId l) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Listener& li = d->listener(l);
    if (li.fd < 0)
        return;
    // Taken out of epoll before the shutdown, as a shut-down socket would be reported as hung up
    // again and again. Connections already accepted are left alone.
    epoll_ctl(d->ep, EPOLL_CTL_DEL, li.fd, nullptr);
    ::shutdown(li.fd, SHUT_RDWR);
    if (li.held >= 0)
        ::close(li.held);
    li.held = li.fd;
    li.fd = -1;
}

void Simulator::startListener(ListenerId l) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Listener& li = d->listener(l);
    if (li.fd >= 0)
        return;
    // The stopped socket still holds the port: it listens again.
    if (li.held >= 0 && ::listen(li.held, 64) == 0) {
        // Now held is -1 and fd the open socket; one of the two at most owns it, so ~Impl closes
        // it once.
        li.fd = std::exchange(li.held, -1);
    } else {
        if (li.held >= 0)
            ::close(std::exchange(li.held, -1));
        // The fallback binds a new socket to the port's old number, so clients find the listener
        // where it was. Throws if the port cannot be had.
        li.fd = d->bindListener(li.port);
    }
    // Needed in both cases, since stopListener removed the socket from epoll and a new one was
    // never in it.
    d->watchListener(l);
}

void Simulator::closeAfterRecords(ListenerId l, uint64_t n) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->listener(l).closeAfter = n;
}

// Once a connection has sent n records it is no longer read, and after the stall time it is reset.
// A count of 0 switches this off.
void Simulator::stallThenDrop(ListenerId l, uint64_t n, Ms stall) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Listener& li = d->listener(l);
    li.stallAfter = n;
    li.stallFor = stall;
}

uint64_t Simulator::discardedRecords() const {
    uint64_t n = 0;
    // connections() includes closed ones, so records lost on connections already reset are in the
    // sum.
    for (const ConnInfo& i : connections())
        n += i.discarded;
    return n;
}

void Simulator::setReading(ListenerId l, bool on) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // Existing connections get their new epoll interest right here. When reading is turned on,
    // data already waiting is reported at once, as the events are level-triggered.
    d->listener(l).reading = on;
    for (auto& [id, c] : d->conns)
        if (c->info.listener == l && c->fd >= 0)
            d->interest(*c);
    d->poke();
}

bool Simulator::drop(ConnId c) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->conns.find(c);
    if (it == d->conns.end())
        return false;
    // Only marks the connection; the loop thread closes it after the queued output is written. A
    // true result means it was found, not that it is closed yet.
    it->second->closeWhenFlushed = true;
    d->poke();
    return true;
}

void Simulator::dropAll(ListenerId l) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    for (auto& [id, c] : d->conns)
        if (c->info.listener == l)
            c->closeWhenFlushed = true;
    d->poke();
}

// Adds no framing, so a test can send broken or partial frames. pushBody frames a body without
// encoding it, and push does both.
bool Simulator::pushRaw(ConnId c, std::string_view bytes) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->conns.find(c);
    if (it == d->conns.end())
        return false;
    it->second->out.append(bytes);
    d->event(it->second->info, "-> " + std::to_string(bytes.size()) + " raw bytes");
    d->poke();
    return true;
}

bool Simulator::pushBody(ConnId c, std::string_view body) {
    return pushRaw(c, frame(body));
}

bool Simulator::push(ConnId c, const Message& m) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->conns.find(c);
    if (it == d->conns.end())
        return false;
    d->send(*it->second, m);
    d->poke();
    return true;
}

int Simulator::publish(const Message& m) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    int n = 0;
    for (auto& [id, c] : d->conns) {
        // A connection with several matching subscriptions still gets the message once. The result
        // counts connections, not subscriptions.
        bool take = false;
        for (const Subscription& s : d->subs)
            if (s.conn == id && (s.kind == 201 || (s.kind == 202 && s.type == m.type) ||
                                 (s.kind == 203 && s.type == m.type && keyMatches(s, m))))
                take = true;
        if (take) {
            d->send(*c, m);
            n++;
        }
    }
    d->poke();
    return n;
}

// A negative l means every listener. Subscriptions play no part, but the connection must have sent
// a 101.
int Simulator::pushAll(const Message& m, ListenerId l) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    int n = 0;
    for (auto& [id, c] : d->conns)
        if ((l < 0 || c->info.listener == l) && c->info.registrations > 0) {
            d->send(*c, m);
            n++;
        }
    d->poke();
    return n;
}

// Uses up a guid on each call, even though the method is const.
Message Simulator::message(uint32_t type) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->make(type);
}

std::vector<Received> Simulator::received() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->recv;
}

std::vector<Received> Simulator::received(uint32_t type) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    std::vector<Received> out;
    for (const Received& r : d->recv)
        if (r.msg.type == type)
            out.push_back(r);
    return out;
}

std::vector<LogEntry> Simulator::records() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // At most the newest recordLimit entries when a limit is set; recordCount() still gives the
    // full number, bad ones included.
    return {d->recs.begin(), d->recs.end()};
}

uint64_t Simulator::recordCount() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->recordTotal;
}

uint64_t Simulator::recordErrors() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->recordBad;
}

std::vector<Subscription> Simulator::subscriptions() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->subs;
}

std::vector<ConnInfo> Simulator::connections() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // Starts with the closed ones and adds the open ones. The map sorts them by id, which is the
    // order in which they were accepted.
    std::map<ConnId, ConnInfo> all = d->closed;
    for (auto& [id, c] : d->conns)
        all[id] = c->info;
    std::vector<ConnInfo> out;
    for (auto& [id, i] : all)
        out.push_back(i);
    return out;
}

std::optional<ConnInfo> Simulator::connection(ConnId c) const {
    for (const ConnInfo& i : connections())
        if (i.id == c)
            return i;
    return std::nullopt;
}

// Take this before an action and pass it as fromSeq to waitFor, so that older messages do not
// match: after seq 7 it gives 8.
uint64_t Simulator::nextSeq() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->seq + 1;
}

// Trims what is already stored as well. 0 means no limit and removes nothing.
void Simulator::setRecordLimit(std::size_t n) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->recordLimit = n;
    while (n && d->recs.size() > n)
        d->recs.pop_front();
}

// pred runs with mu held and is tried before the first wait, so a condition that already holds
// returns at once. The loop wakes waiters after each round. The caller must not hold mu already,
// because the wait gives up one level of the lock only and the loop would stay shut out.
bool Simulator::waitUntil(const std::function<bool()>& pred, Ms timeout) {
    std::unique_lock<std::recursive_mutex> g(d->mu);
    return d->cv.wait_for(g, timeout, pred);
}

std::optional<Received> Simulator::waitFor(const std::function<bool(const Received&)>& pred, Ms timeout,
                                           uint64_t fromSeq) {
    std::optional<Received> found;
    waitUntil(
        [&] {
            for (const Received& r : d->recv)
                if (r.seq >= fromSeq && pred(r)) {
                    // Copied under the lock, as recv may grow and move once waitUntil returns. The
                    // oldest match wins.
                    found = r;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<Received> Simulator::waitForType(uint32_t type, Ms timeout, uint64_t fromSeq) {
    return waitFor([type](const Received& r) { return r.msg.type == type; }, timeout, fromSeq);
}

bool Simulator::waitForRecords(uint64_t n, Ms timeout) {
    // Counts from the start of the simulator, including bad records and those the limit has
    // dropped.
    return waitUntil([&] { return d->recordTotal >= n; }, timeout);
}

std::optional<ConnInfo> Simulator::waitForConnection(int n, Ms timeout, ListenerId l) {
    std::optional<ConnInfo> found;
    waitUntil(
        [&] {
            int k = 0;
            for (const ConnInfo& i : connections())
                if ((l < 0 || i.listener == l) && ++k == n) {
                    found = i;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

bool Simulator::waitForClose(ConnId c, Ms timeout) {
    // Returns at once for a connection already closed. An id that was never given out waits for
    // the full timeout.
    return waitUntil([&] { return d->closed.count(c) > 0; }, timeout);
}

// An empty function turns logging off.
void Simulator::setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->sink = std::move(sink);
}

} // namespace msim
