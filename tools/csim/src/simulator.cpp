// The simulator's event loop: listening, connections, TLS, ADDP, writes in
// every mode, drops, the exchange log and the bounded waits.
#include "impl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>

namespace csim {

namespace {

// Takes the oldest entry of the calling thread's OpenSSL error queue and then empties the queue,
// so that a leftover entry is not reported as the cause of a later failure.
std::string sslError() {
    char b[256];
    unsigned long e = ERR_get_error();
    if (!e)
        return "unknown TLS error";
    ERR_error_string_n(e, b, sizeof b);
    ERR_clear_error();
    return b;
}

} // namespace

// Shows at most the first 64 bytes: a string of 100 bytes gives 128 hex digits followed by
// "...(100 bytes)", which keeps the log line short and the real size visible.
std::string hexBytes(std::string_view s) {
    std::string h = hexLower(s.substr(0, 64));
    return s.size() > 64 ? h + "...(" + std::to_string(s.size()) + " bytes)" : h;
}

// closeConn closes the socket itself and sets fd to -1, so the descriptor is closed here only for
// a connection that was still open.
Conn::~Conn() {
    if (ssl)
        SSL_free(ssl); // frees both memory buffers
    if (fd >= 0)
        ::close(fd);
}

// A copy, taken under the simulator's lock by connections() and connection(), so the caller can
// keep it after the lock is gone.
ConnInfo Conn::info() const {
    ConnInfo i;
    i.id = id;
    i.peerPort = peerPort;
    i.open = open;
    i.tls = tls;
    i.addp = addp;
    i.addpTimeoutMs = addpMs;
    i.registered = registered;
    i.session = session;
    i.protocol = protocol;
    i.user = user;
    i.app = app;
    return i;
}

// ---------------------------------------------------------------- construction

Simulator::Simulator(Options o, std::shared_ptr<World> world)
    : world_(world ? std::move(world) : std::make_shared<World>()), impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.self = this;
    m.o = std::move(o);
    // An empty name becomes S0, and an empty key makes the cipher come from the environment.
    m.name = m.o.name.empty() ? "S0" : m.o.name;
    m.cipher = m.o.cipherKey.empty() ? Cipher::fromEnvironment() : Cipher(m.o.cipherKey);
    m.modeAll = {};
    // The world puts its notices into this inbox; the loop polls the inbox's descriptor and
    // delivers them on the event thread.
    world_->attach(m.inbox);
}

// The event thread works on a reference to the Impl and uses the TLS context, so it must be joined
// before either is freed.
Simulator::~Simulator() {
    stop();
    if (impl_->ctx)
        SSL_CTX_free(impl_->ctx);
}

// Read without the lock: the name is set in the constructor, and configure() puts it back into the
// options after each change.
const std::string& Simulator::name() const {
    return impl_->name;
}

namespace {

int boundSocket(uint16_t p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The address reuse lets bind() hold one port with two sockets for a moment, as long as
    // neither listens, and lets a restarted listener take a port that still has old connections in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // close() may overwrite errno, and the caller builds its error message from it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

// A socket bound to port 0 gives its port back when it stops listening, and
// another process could take it before the listener listens again: the
// listener is bound by the port's number, which it keeps while dropped,
// taken while a first socket (not listening) holds the port.
void Simulator::Impl::bind(uint16_t p) {
    int probe = p == 0 ? boundSocket(0) : -1;
    if (probe >= 0)
        p = portOf(probe);
    int fd = p != 0 ? boundSocket(p) : -1;
    // Saved before the probe is closed. When the probe itself failed, no second socket was tried
    // and this is still the probe's errno.
    int e = errno;
    if (fd >= 0 && ::listen(fd, 64) != 0) {
        e = errno;
        ::close(fd);
        fd = -1;
    }
    if (probe >= 0)
        ::close(probe);
    if (fd < 0)
        throw std::runtime_error("csim: cannot listen on 127.0.0.1:" + std::to_string(p) + ": " + std::strerror(e));
    listenFd = fd;
    port = portOf(fd);
    listening = true;
}

void Simulator::Impl::closeListener(bool keepPort) {
    // The event thread may be polling it: shut it down first, which refuses
    // connects at once, whenever the last reference goes. Kept open, it
    // keeps the port for the listener's return.
    if (listenFd >= 0) {
        ::shutdown(listenFd, SHUT_RDWR);
        if (!keepPort) {
            ::close(listenFd);
            listenFd = -1;
        }
        wake();
    }
    // Tells the loop to leave the descriptor out of its next poll, and restore() that the listener
    // has to come back.
    listening = false;
}

void Simulator::Impl::listenAgain() {
    // A socket kept by closeListener(true) is still bound, so listening on it again is enough. If
    // that fails, a new socket is bound to the same port number, and bind() throws when the port
    // cannot be had.
    if (listenFd >= 0 && ::listen(listenFd, 64) == 0) {
        listening = true;
        return;
    }
    if (listenFd >= 0)
        ::close(listenFd);
    listenFd = -1;
    bind(port);
}

void Simulator::start() {
    Impl& m = *impl_;
    std::lock_guard<std::recursive_mutex> g(m.mu);
    if (m.running)
        return;
    // The context is built once and kept over stop() and a new start(), so certificate files
    // changed between the two are not read again.
    if ((m.o.tlsFromStart || m.o.handshake == Handshake::DemandTls) && !m.ctx) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, m.o.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, m.o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::string e = sslError();
            if (ctx)
                SSL_CTX_free(ctx);
            throw std::runtime_error("csim: TLS certificate " + m.o.certFile + " or key " + m.o.keyFile + ": " + e);
        }
        m.ctx = ctx;
    }
    // Bound before the thread starts: a failure is thrown to the caller with running still false,
    // and the port is known when start() returns. With a configured port of 0, each start picks a
    // new port.
    m.bind(m.o.port);
    m.running = true;
    m.stopping = false;
    m.started = Clock::now();
    m.thread = std::thread([&m] {
        // Named, so that a profile of a process running the library beside
        // the simulator tells their threads apart.
        pthread_setname_np(pthread_self(), "csim");
        m.loop();
    });
}

// Must not be called from the event thread, for example from a timer's function, because it joins
// that thread. A second call finds running false and returns.
void Simulator::stop() {
    Impl& m = *impl_;
    {
        // The lock is held in this inner block only; the loop needs it to leave poll and see the
        // flag, so joining with the lock held would never end.
        std::lock_guard<std::recursive_mutex> g(m.mu);
        if (!m.running)
            return;
        m.stopping = true;
        m.wake();
    }
    m.thread.join();
    std::lock_guard<std::recursive_mutex> g(m.mu);
    m.running = false;
    // With the thread gone nothing polls these sockets any more; closeConn still logs each close
    // and marks the session closed in the world.
    for (auto& [id, c] : m.conns)
        if (c->open)
            m.closeConn(*c, false, "simulator stopped");
    m.closeListener();
    m.cv.notify_all();
}

uint16_t Simulator::port() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->port;
}

std::string Simulator::hostPort() const {
    return "127.0.0.1:" + std::to_string(port());
}

// The function runs under the lock, so the event thread never sees half a change. The name is put
// back because log lines and name() use the fixed one.
void Simulator::configure(const std::function<void(Options&)>& f) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    f(impl_->o);
    impl_->o.name = impl_->name;
}

Options Simulator::options() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->o;
}

Record Simulator::serverApplication(const std::string& appName, uint32_t hostDbid) const {
    // Works on a copy of the options; the port is asked for separately, so it is the port really
    // bound, also when the options say 0.
    Options o = options();
    Record r = Record::object(9);
    r.set("DBID", std::to_string(o.ownDbid));
    r.set("name", appName);
    r.set("isServer", "1");
    r.set("serverInfo.hostDBID", std::to_string(hostDbid));
    r.set("serverInfo.port", std::to_string(port()));
    r.set("serverInfo.backupServerDBID", std::to_string(o.peerDbid));
    r.set("redundancyType", o.peerDbid ? "2" : "0");
    r.set("state", "1");
    return r;
}

// ---------------------------------------------------------------- the loop

Conn* Simulator::Impl::conn(ConnId id) {
    // Closed connections stay in the map, and this lookup treats them as missing. Callers that get
    // a pointer can therefore write to it at once.
    auto it = conns.find(id);
    return it == conns.end() || !it->second->open ? nullptr : it->second.get();
}

void Simulator::Impl::after(int ms, std::function<void()> fn) {
    // The key is the due time, so the first entry is the next to run. The wake makes a loop
    // already waiting in poll work out a new, shorter wait.
    timers.emplace(Clock::now() + Ms(ms), std::move(fn));
    wake();
}

// The earliest moment at which runTimers has something to do, at most one second away. Queued
// pieces count only while the output queue is empty; otherwise the socket becoming writable is
// what moves things on.
Clock::time_point Simulator::Impl::nextDue() const {
    Clock::time_point due = Clock::now() + Ms(1000);
    if (!timers.empty())
        due = std::min(due, timers.begin()->first);
    for (const auto& [id, c] : conns) {
        if (!c->open)
            continue;
        if (!c->pieces.empty() && c->out.empty())
            due = std::min(due, c->nextPiece);
        if (c->addp && c->addpMs && o.addpPoll && !c->addpSilent && !c->blackhole)
            due = std::min(due, (c->pollOut ? c->pollSent : std::max(c->lastInput, c->xoffUntil)) + Ms(c->addpMs));
    }
    return due;
}

// The lock is held for the whole turn except during poll, so callbacks, rules and message handling
// run with it, and other threads get in while the loop waits.
void Simulator::Impl::loop() {
    std::unique_lock<std::recursive_mutex> lk(mu);
    std::vector<pollfd> fds;
    std::vector<ConnId> ids;
    while (!stopping) {
        fds.clear();
        ids.clear();
        fds.push_back({inbox->fd, POLLIN, 0});
        // ids runs parallel to fds: 0 stands for the inbox, -1 for the listener, other values are
        // connection ids.
        ids.push_back(0);
        // While all is blackholed the listener is not polled: the kernel still completes connects
        // up to the backlog, but they are not accepted and get no answer until restore().
        if (listening && !blackholeAll) {
            fds.push_back({listenFd, POLLIN, 0});
            ids.push_back(-1);
        }
        for (auto& [id, c] : conns) {
            // A blackholed connection is polled only to get rid of output queued earlier. Its
            // input is left in the kernel and is read after restore().
            if (!c->open || (c->blackhole && c->out.empty()))
                continue;
            short ev = c->blackhole ? 0 : POLLIN;
            if (!c->out.empty())
                ev |= POLLOUT;
            fds.push_back({c->fd, ev, 0});
            ids.push_back(id);
        }
        // The cast drops fractions of a millisecond, so 2.7 ms becomes 2; the added 1 keeps poll
        // from returning just before the due time and spinning.
        auto wait = std::chrono::duration_cast<Ms>(nextDue() - Clock::now()).count();
        lk.unlock();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000)));
        lk.lock();
        if (stopping)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            if (ids[i] == 0) {
                for (const Notice& n : inbox->take())
                    deliver(n);
            } else if (ids[i] == -1) {
                // A blackhole set while the loop waited accepts nothing.
                if (listening && !blackholeAll)
                    accept();
            } else if (Conn* c = conn(ids[i])) {
                // The id is looked up again because another thread, or an earlier entry of this
                // round, may have closed the connection. Writing may close it as well, hence the
                // second test of open before reading.
                if (fds[i].revents & POLLOUT)
                    writeOut(*c);
                if (c->open && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !c->blackhole)
                    readConn(*c);
            }
        }
        runTimers();
        // Waiters test their condition again after each turn, so a change that writes no log entry
        // is noticed too, within about a second at the latest.
        cv.notify_all();
    }
}

void Simulator::Impl::runTimers() {
    auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
        // Moved out and erased before the call: the function may add timers, or send bytes and so
        // enter runTimers again, which would otherwise run the same entry twice.
        auto fn = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        fn();
    }
    for (auto& [id, cp] : conns) {
        Conn& c = *cp;
        if (!c.open)
            continue;
        // A piece goes out only once the one before it has left the queue, so that two pieces are
        // not merged into one send.
        while (!c.pieces.empty() && c.out.empty() && c.nextPiece <= now) {
            std::string p = std::move(c.pieces.front());
            c.pieces.pop_front();
            emit(c, p);
            // With a gap, one piece leaves per gap; with a gap of 0 the loop goes on and sends all
            // pieces in a row, each with its own send.
            c.nextPiece = now + Ms(c.mode.gapMs);
            if (c.mode.gapMs > 0)
                break;
        }
        if (c.open && c.closeWhenWritten && c.out.empty() && c.pieces.empty()) {
            closeConn(c, c.resetWhenWritten, "after the last write");
            continue;
        }
        // A timeout of 0 turns polling off, and a client that sent 'X' is neither polled nor timed
        // out until its pause is over.
        if (!c.addp || !c.addpMs || !o.addpPoll || c.addpSilent || c.blackhole || !c.open || now < c.xoffUntil)
            continue;
        // With a timeout of 5000 ms, a client silent for 5 s is polled, and closed if nothing at
        // all arrives in the 5 s after that.
        if (c.pollOut && now >= c.pollSent + Ms(c.addpMs)) {
            closeConn(c, false, "ADDP: no answer to poll " + std::to_string(c.pollId) + " within " +
                                    std::to_string(c.addpMs) + " ms");
        } else if (!c.pollOut && now >= c.lastInput + Ms(c.addpMs)) {
            sendAddp(c, 'P', ++c.pollId);
            c.pollOut = true;
            c.pollSent = now;
        }
    }
}

void Simulator::Impl::accept() {
    // Takes all pending connects until accept4 fails, normally because none is left.
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Conn>();
        c->id = nextConn++;
        c->fd = fd;
        c->peerPort = ntohs(a.sin_port);
        c->protocol = o.protocol;
        // New connections take over the settings made for all, so a write mode or ADDP silence set
        // earlier also holds for a client that reconnects.
        c->mode = modeAll;
        c->addpSilent = addpSilentAll;
        c->lastInput = Clock::now();
        Conn& r = *c;
        conns[c->id] = std::move(c);
        note(r.id, "connected from :" + std::to_string(r.peerPort));
        if (o.tlsFromStart)
            startTls(r);
    }
}

void Simulator::Impl::readConn(Conn& c) {
    char buf[65536];
    // Reads at most 16 times 64 KiB, or 1 MiB, per turn, so that one busy client does not starve
    // the others. poll reports the rest again on the next turn.
    for (int rounds = 0; rounds < 16 && c.open; ++rounds) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.lastInput = Clock::now();
            // Input of any kind answers an outstanding poll, not just the ADDP 'p' packet.
            c.pollOut = false;
            if (c.ssl) {
                BIO_write(c.rbio, buf, static_cast<int>(n));
                flushTls(c);
            } else {
                onBytes(c, buf, static_cast<std::size_t>(n));
            }
            continue;
        }
        if (n == 0)
            closeConn(c, false, "closed by the client");
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            closeConn(c, false, std::string("read error: ") + std::strerror(errno));
        return;
    }
}

void Simulator::Impl::onBytes(Conn& c, const char* p, std::size_t n) {
    c.reader.feed(p, n);
    // One read may hold several packets or part of one; the reader keeps the rest for the next
    // call. Handling a packet may close the connection, so open is tested before each.
    Packet pk;
    while (c.open && c.reader.next(pk))
        onPacket(c, pk);
    if (c.open && c.reader.broken())
        closeConn(c, false, "framing broken: " + c.reader.error());
}

void Simulator::Impl::onPacket(Conn& c, const Packet& pk) {
    if (pk.kind == Packet::Addp)
        onAddp(c, pk.cmd, pk.value);
    else
        onMessage(c, pk.body);
}

// ---------------------------------------------------------------- TLS

void Simulator::Impl::startTls(Conn& c) {
    c.ssl = SSL_new(ctx);
    c.rbio = BIO_new(BIO_s_mem());
    c.wbio = BIO_new(BIO_s_mem());
    // From here the SSL object owns both memory buffers; rbio and wbio are kept only to push in
    // received bytes and take out the ones to send.
    SSL_set_bio(c.ssl, c.rbio, c.wbio);
    SSL_set_accept_state(c.ssl);
    note(c.id, "TLS handshake awaited");
}

// Runs OpenSSL over what came in: the handshake, then the plain bytes; and
// moves what it wrote to the socket's queue.
void Simulator::Impl::flushTls(Conn& c) {
    if (!c.tls) {
        int r = SSL_do_handshake(c.ssl);
        if (r == 1) {
            c.tls = true;
            note(c.id, std::string("TLS established (") + SSL_get_version(c.ssl) + ")");
        } else {
            int e = SSL_get_error(c.ssl, r);
            // WANT_READ means that the handshake needs more bytes from the client: the code below
            // then sends what OpenSSL has written so far, and the next read continues.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                std::string why = "TLS handshake failed: " + sslError();
                char out[4096];
                int k;
                // OpenSSL has usually left an alert in the write buffer; it is sent before the
                // close so that the client learns why.
                while ((k = BIO_read(c.wbio, out, sizeof out)) > 0)
                    c.out.append(out, static_cast<std::size_t>(k));
                writeOut(c);
                closeConn(c, false, why);
                return;
            }
        }
    }
    if (c.tls) {
        char buf[16384];
        int k;
        // One read may complete the handshake and carry application data as well, so reading
        // follows in the same call. onBytes may close the connection, which ends the loop.
        while (c.open && (k = SSL_read(c.ssl, buf, sizeof buf)) > 0)
            onBytes(c, buf, static_cast<std::size_t>(k));
        if (!c.open)
            return;
        // Bytes emitted while the handshake ran were put aside, as they could not be encrypted
        // yet.
        if (!c.beforeTls.empty())
            emit(c, std::exchange(c.beforeTls, {}));
    }
    char out[16384];
    int k;
    while ((k = BIO_read(c.wbio, out, sizeof out)) > 0)
        c.out.append(out, static_cast<std::size_t>(k));
    writeOut(c);
}

// ---------------------------------------------------------------- writing

void Simulator::Impl::emit(Conn& c, const std::string& plain) {
    if (!c.open || plain.empty())
        return;
    if (c.ssl && !c.tls) {
        c.beforeTls += plain;
        return;
    }
    if (c.ssl) {
        // A memory buffer grows as needed, so the write does not have to wait for the socket; a
        // result of 0 or less is treated as a real failure.
        if (SSL_write(c.ssl, plain.data(), static_cast<int>(plain.size())) <= 0) {
            closeConn(c, false, "TLS write failed: " + sslError());
            return;
        }
        char out[16384];
        int k;
        while ((k = BIO_read(c.wbio, out, sizeof out)) > 0)
            c.out.append(out, static_cast<std::size_t>(k));
    } else {
        c.out += plain;
    }
    writeOut(c);
}

void Simulator::Impl::writeOut(Conn& c) {
    while (c.open && !c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // A short send leaves the tail in the queue. When the socket is full the function
            // returns, and the loop polls for POLLOUT as long as the queue is not empty.
            c.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        closeConn(c, false, std::string("write error: ") + std::strerror(errno));
        return;
    }
    if (c.open && c.closeWhenWritten && c.out.empty() && c.pieces.empty())
        closeConn(c, c.resetWhenWritten, "after the last write");
}

void Simulator::Impl::sendBytes(Conn& c, std::string plain, const std::string& what) {
    if (!c.open)
        return;
    // Tested before blackhole, because a partition sets both flags: a blackhole loses the bytes, a
    // partition keeps them for restore().
    if (c.partitioned) {
        note(c.id, "kept until the restore: " + what);
        c.partitionBytes += plain;
        return;
    }
    if (c.blackhole) {
        note(c.id, "blackholed: " + what);
        return;
    }
    if (c.held) {
        c.heldBytes += plain;
        return;
    }
    // The direct way is open only when no pieces wait; otherwise these bytes would overtake them.
    if (c.mode.chunk == 0 && c.pieces.empty()) {
        emit(c, plain);
        return;
    }
    // With a chunk of 3, seven bytes become pieces of 3, 3 and 1. Without a chunk, the bytes join
    // the waiting pieces as one piece.
    std::size_t step = c.mode.chunk ? c.mode.chunk : plain.size();
    for (std::size_t b = 0; b < plain.size(); b += step)
        c.pieces.push_back(plain.substr(b, step));
    // Pieces after a pause start now, while a gap still running from an earlier piece is kept.
    if (c.pieces.size() && c.nextPiece < Clock::now())
        c.nextPiece = Clock::now();
    runTimers();
    wake();
}

void Simulator::Impl::closeConn(Conn& c, bool reset, const std::string& why) {
    if (!c.open)
        return;
    if (reset) {
        // Lingering with a time of 0 makes close() drop unsent data and send a reset in place of
        // an orderly end.
        linger l{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        ::shutdown(c.fd, SHUT_RDWR); // at once, even while the event thread polls it
    }
    ::close(c.fd);
    wake();
    // The entry stays in the map and its SSL object stays alive: this function can be reached from
    // within flushTls, which goes on using the buffers, and waitForClosed() needs to find the
    // connection.
    c.fd = -1;
    c.open = false;
    c.out.clear();
    c.pieces.clear();
    if (c.session)
        self->world_->with([&](Database& d) {
            auto it = d.sessions.find(c.session);
            if (it != d.sessions.end())
                it->second.open = false;
        });
    note(c.id, (reset ? "reset: " : "closed: ") + why);
    cv.notify_all();
}

// ---------------------------------------------------------------- ADDP

void Simulator::Impl::sendAddp(Conn& c, char cmd, uint32_t v) {
    note(c.id, std::string("-> ADDP '") + cmd + "' " + std::to_string(v));
    sendBytes(c, addpPacket(cmd, v), "ADDP");
}

void Simulator::Impl::onAddp(Conn& c, char cmd, uint32_t v) {
    note(c.id, std::string("<- ADDP '") + cmd + "' " + std::to_string(v));
    // Silence drops the client's packets after logging them; runTimers sends no polls of its own
    // then either.
    if (c.addpSilent)
        return;
    switch (cmd) {
    case 'I':
        c.addp = true;
        // Only the low 23 bits count, at most 8388607 ms or about 2 hours 20 minutes. A value of 0
        // leaves ADDP on but stops the polls.
        c.addpMs = v & 0x7FFFFF;
        sendAddp(c, 'i', static_cast<uint32_t>(c.fd) & 0xFFFFFF);
        break;
    case 'R': {
        // The answer carries the timeout that was in force before: after 'I' with 5000, an 'R'
        // with 8000 is answered with 5000.
        uint32_t old = c.addpMs;
        c.addpMs = v & 0x7FFFFF;
        sendAddp(c, 'r', old);
        break;
    }
    case 'P':
        sendAddp(c, 'p', v);
        break;
    case 'V':
        sendAddp(c, 'v', 512);
        break;
    case 'X':
        c.xoffUntil = v ? Clock::now() + std::chrono::seconds(v) : Clock::now();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- the log

void Simulator::Impl::remember(Exchange e) {
    // Numbers grow by one per entry and are not reused, so a caller can take lastSeq(), act, and
    // then wait for entries after that number.
    e.seq = ++seq;
    char head[64];
    double t = std::chrono::duration<double>(e.when - started).count();
    std::snprintf(head, sizeof head, "+ %8.3f %s C%d ", t, name.c_str(), e.conn);
    const char* dir = e.dir == Exchange::In ? "<- " : e.dir == Exchange::Out ? "-> " : "== ";
    std::string line = head + std::string(dir) + (e.tls ? "[tls] " : "") + e.line;
    lines.push_back(line);
    if (lines.size() > o.keepExchanges)
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 4));
    if (o.log)
        o.log(line);
    log.push_back(std::move(e));
    while (log.size() > o.keepExchanges)
        log.pop_front();
    cv.notify_all();
}

void Simulator::Impl::note(ConnId c, const std::string& what) {
    Exchange e;
    e.when = Clock::now();
    e.conn = c;
    e.dir = Exchange::Event;
    e.line = what;
    remember(std::move(e));
}

void Simulator::Impl::send(Conn& c, const Message& m) {
    Exchange e;
    e.when = Clock::now();
    e.conn = c.id;
    e.dir = Exchange::Out;
    e.tls = c.tls;
    DecodeOptions dopt;
    dopt.protocol = c.protocol;
    dopt.cipher = &cipher;
    e.d = decode(m, dopt);
    e.line = describe(e.d);
    std::string bytes;
    // Only messages with records of type 9 or 61 get a JSON twin. In Json mode the twin is sent in
    // place of the message; in the other mode it is kept for jsonTwins() and the message goes out
    // as usual.
    if (o.bench != Bench::Off && (e.d.recordsOf(9) || e.d.recordsOf(61))) {
        std::string j = jsonTwin(e.d);
        if (o.bench == Bench::Json) {
            bytes = frameMessage(j);
            e.line = "JSON " + std::to_string(j.size()) + " bytes for " + e.line;
        } else {
            twins.push_back(std::move(j));
        }
    }
    if (bytes.empty())
        bytes = frame(m);
    // Logged before the bytes are handed on, so the exchange appears even when the connection is
    // held, partitioned or blackholed.
    remember(std::move(e));
    sendBytes(c, std::move(bytes), std::to_string(m.id));
}

// ---------------------------------------------------------------- public controls

void Simulator::after(int ms, std::function<void(Simulator&)> fn) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // The function runs on the event thread with the lock held. The captured pointer stays valid
    // because the destructor joins that thread first.
    impl_->after(ms, [this, fn = std::move(fn)] { fn(*this); });
}

void Simulator::addRule(uint32_t id, Rule r) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    impl_->rules[id].push_back(std::move(r));
}

void Simulator::clearRules(uint32_t id) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // An id of 0 means the rules of all messages.
    if (id)
        impl_->rules.erase(id);
    else
        impl_->rules.clear();
}

// False means an unknown or closed connection. True does not mean that the client got the message:
// it may be held, cut into pieces, kept or blackholed.
bool Simulator::push(ConnId id, const Message& m) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Conn* c = impl_->conn(id);
    if (!c)
        return false;
    impl_->send(*c, m);
    impl_->wake();
    return true;
}

bool Simulator::pushRaw(ConnId id, std::string bytes) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Conn* c = impl_->conn(id);
    if (!c)
        return false;
    impl_->note(id, "-> raw " + hexBytes(bytes));
    impl_->sendBytes(*c, std::move(bytes), "raw");
    impl_->wake();
    return true;
}

void Simulator::setWriteMode(WriteMode m) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    // Remembered for connections still to come, and set on those that exist.
    impl_->modeAll = m;
    for (auto& [id, c] : impl_->conns)
        c->mode = m;
}

bool Simulator::setWriteMode(ConnId id, WriteMode m) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Conn* c = impl_->conn(id);
    if (c)
        c->mode = m;
    return c != nullptr;
}

bool Simulator::hold(ConnId id) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Conn* c = impl_->conn(id);
    if (c)
        c->held = true;
    return c != nullptr;
}

bool Simulator::flush(ConnId id) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Conn* c = impl_->conn(id);
    if (!c)
        return false;
    // Cleared before sending, or sendBytes would put the bytes straight back into the held ones.
    c->held = false;
    impl_->note(id, "flush " + std::to_string(c->heldBytes.size()) + " held bytes in one write");
    // The plain mode is set just for this call, so that a chunk size does not cut up the held
    // bytes.
    WriteMode keep = c->mode;
    c->mode = {};
    impl_->sendBytes(*c, std::exchange(c->heldBytes, {}), "held");
    c->mode = keep;
    impl_->wake();
    return true;
}

bool Simulator::drop(ConnId id, DropMode mode) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Conn* c = impl_->conn(id);
    if (!c)
        return false;
    switch (mode) {
    case DropMode::Close: impl_->closeConn(*c, false, "dropped"); break;
    case DropMode::Reset: impl_->closeConn(*c, true, "dropped"); break;
    case DropMode::Blackhole:
        c->blackhole = true;
        impl_->note(id, "blackhole");
        break;
    case DropMode::AddpSilence:
        c->addpSilent = true;
        impl_->note(id, "ADDP silence");
        break;
    case DropMode::Partition:
        // The blackhole flag stops reading, the partition flag makes sendBytes keep the output.
        c->blackhole = c->partitioned = true;
        impl_->note(id, "partition");
        break;
    }
    impl_->wake();
    return true;
}

void Simulator::drop(DropMode mode) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Impl& m = *impl_;
    // The listener goes first, so a client that reconnects as soon as it is dropped is refused.
    // Its port is kept for restore().
    if (mode == DropMode::Close || mode == DropMode::Reset)
        m.closeListener(true);
    if (mode == DropMode::Blackhole || mode == DropMode::Partition)
        m.blackholeAll = true;
    if (mode == DropMode::AddpSilence)
        m.addpSilentAll = true;
    m.note(0, std::string("drop ") +
                  (mode == DropMode::Close       ? "close"
                   : mode == DropMode::Reset     ? "reset"
                   : mode == DropMode::Blackhole ? "blackhole"
                   : mode == DropMode::Partition ? "partition"
                                                 : "addp-silence"));
    // The ids are collected first, so that the dropping does not happen while the map is being
    // walked.
    std::vector<ConnId> ids;
    for (auto& [id, c] : m.conns)
        if (c->open)
            ids.push_back(id);
    for (ConnId id : ids)
        drop(id, mode);
}

void Simulator::restore() {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Impl& m = *impl_;
    m.blackholeAll = m.addpSilentAll = false;
    for (auto& [id, c] : m.conns) {
        c->blackhole = c->addpSilent = false;
        // Both flags must be off before sending, or the bytes would be kept or lost again. The
        // bytes kept for a connection that closed meanwhile are not sent.
        if (std::exchange(c->partitioned, false) && c->open) {
            m.note(id, "partition healed: " + std::to_string(c->partitionBytes.size()) + " kept bytes sent");
            m.sendBytes(*c, std::exchange(c->partitionBytes, {}), "kept");
        }
    }
    if (m.running && !m.listening)
        m.listenAgain();
    m.note(0, "restored on :" + std::to_string(m.port));
    m.wake();
}

// ---------------------------------------------------------------- what happened

std::vector<Exchange> Simulator::exchanges(uint64_t after) const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    std::vector<Exchange> out;
    for (const auto& e : impl_->log)
        if (e.seq > after)
            out.push_back(e);
    return out;
}

uint64_t Simulator::lastSeq() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->seq;
}

std::vector<std::string> Simulator::logLines() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->lines;
}

std::vector<ConnInfo> Simulator::connections() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    std::vector<ConnInfo> out;
    for (const auto& [id, c] : impl_->conns)
        out.push_back(c->info());
    return out;
}

// Unlike push() or drop(), this also finds closed connections, with open set to false.
std::optional<ConnInfo> Simulator::connection(ConnId id) const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    auto it = impl_->conns.find(id);
    return it == impl_->conns.end() ? std::nullopt : std::optional<ConnInfo>(it->second->info());
}

ConnId Simulator::lastConnection() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->nextConn - 1;
}

std::vector<std::string> Simulator::jsonTwins(std::size_t from) const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    const auto& t = impl_->twins;
    // A start beyond the end gives an empty list.
    return std::vector<std::string>(t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end());
}

std::optional<Exchange> Simulator::waitFor(const std::function<bool(const Exchange&)>& pred, Ms timeout,
                                           uint64_t after) {
    // Must not be called from the event thread: it would block the loop that produces the entries
    // it waits for.
    std::unique_lock<std::recursive_mutex> lk(impl_->mu);
    std::optional<Exchange> found;
    impl_->cv.wait_for(lk, timeout, [&] {
        // Searches the whole kept log at each wake, so an entry that came before the call is found
        // as well, unless the log has already dropped it. The match is copied while the lock is
        // held.
        for (const auto& e : impl_->log)
            if (e.seq > after && pred(e)) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<Exchange> Simulator::waitForRequest(uint32_t id, Ms timeout, uint64_t after) {
    return waitFor([id](const Exchange& e) { return e.dir == Exchange::In && e.d.msg.id == id; }, timeout, after);
}

bool Simulator::waitUntil(const std::function<bool()>& pred, Ms timeout) {
    std::unique_lock<std::recursive_mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, pred);
}

bool Simulator::waitForConnections(int n, Ms timeout) {
    return waitUntil(
        [&] {
            // Counts accepted sockets that are open, also those whose TLS handshake has not
            // finished.
            int open = 0;
            for (const auto& [id, c] : impl_->conns)
                open += c->open;
            return open >= n;
        },
        timeout);
}

bool Simulator::waitForClosed(ConnId id, Ms timeout) {
    return waitUntil(
        [&] {
            auto it = impl_->conns.find(id);
            // An id that was never given out does not count as closed, so waiting for it runs into
            // the timeout.
            return it != impl_->conns.end() && !it->second->open;
        },
        timeout);
}

} // namespace csim
