// The simulator's event loop, call model and control interface.
#include "zsim/simulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <queue>
#include <set>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace zsim {

namespace {

// The upper 32 bits of an epoll tag give the kind of descriptor and the lower 32 the id within
// that kind. Listener 3 is tagged 0x100000003 and connection 3 is 0x200000003, so equal ids cannot
// be confused. The wake descriptor carries no id and is compared as a whole value.
constexpr uint64_t kTagWake = 0;
constexpr uint64_t kTagListener = 1ull << 32;
constexpr uint64_t kTagConn = 2ull << 32;

// Makes frame bytes readable on one log line: 0xFF becomes '|', other control bytes become "\x"
// and two hex digits, so byte 0x01 shows as \x01. Bytes from 0x80 to 0xFE pass through as they
// are. The limit counts input bytes, not output characters, and a cut text ends with the full
// size.
std::string printable(std::string_view s, std::size_t max = 2000) {
    std::string out;
    out.reserve(std::min(s.size(), max) + 8);
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < s.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0xFF) {
            out.push_back('|');
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (s.size() > max)
        out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

// Shows at most the first kHeaderSize bytes as spaced hex pairs, such as "00 01"; shorter input
// gives fewer pairs and empty input an empty string.
std::string hexHeader(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < kHeaderSize; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (i)
            out.push_back(' ');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Records in arrival order. With a limit, a full ring overwrites its oldest
// slot in place, so that slot's buffers (texts, nodes) serve the next record
// and a steady stream of frames allocates nothing.
template <class T> class Ring {
public:
    // The slot for a new record, last in order; the caller sets every field.
    T& next(std::size_t limit) {
        if (limit && v_.size() >= limit) {
            trim(limit);
            T& slot = v_[head_];
            // The slot just given out is now the newest, so the one after it becomes the oldest.
            // With three slots and head_ 2, slot 2 is reused and head_ wraps to 0.
            if (++head_ == v_.size())
                head_ = 0;
            return slot;
        }
        linearize();
        v_.emplace_back();
        return v_.back();
    }
    const T& back() const { return v_[(head_ + v_.size() - 1) % v_.size()]; }
    template <class F> void each(F&& f) const {
        for (std::size_t i = 0; i < v_.size(); ++i)
            f(v_[(head_ + i) % v_.size()]);
    }
    // The mutable form exists so that readers of the log can build a record's tree in place while
    // walking it.
    template <class F> void each(F&& f) {
        for (std::size_t i = 0; i < v_.size(); ++i)
            f(v_[(head_ + i) % v_.size()]);
    }
    std::vector<T> copy() const {
        std::vector<T> out;
        out.reserve(v_.size());
        each([&](const T& t) { out.push_back(t); });
        return out;
    }

private:
    // Turns the vector so that the oldest record sits at index 0. Held as [d, b, c] with head_ 1,
    // it becomes [b, c, d] with head_ 0. Appending and trimming both depend on this layout.
    void linearize() {
        if (head_ != 0) {
            std::rotate(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_), v_.end());
            head_ = 0;
        }
    }
    // A limit lowered below what is held drops the oldest records.
    void trim(std::size_t limit) {
        if (v_.size() <= limit)
            return;
        linearize();
        v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(v_.size() - limit));
    }

    std::vector<T> v_;
    std::size_t head_ = 0; // the oldest record
};

// An int64_t needs at most 20 characters with its sign, so 24 bytes are enough and the result code
// need not be looked at. to_chars writes no terminator, hence the explicit length.
void appendNumber(std::string& out, int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, static_cast<std::size_t>(r.ptr - b));
}

void setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

} // namespace

// All state of the simulator, guarded by mu. The loop thread reads frames, runs timers and writes
// answers; public methods change the same state from other threads under the same lock. Helpers
// here take no lock themselves, apart from loop(), so a caller must already hold it.
struct Simulator::Impl {
    struct Listener {
        uint16_t port = 0;
        int fd = -1;
        // A stopped listener's socket, shut down and still bound: the port
        // refuses connections and no other socket takes it meanwhile.
        int held = -1;
        bool reading = true;
        // A silent listener still accepts, logs and records, and still answers keep-alives. Data
        // requests get an answer only from rules whose `on` is this very listener.
        bool silent = false;
        bool ownLogin = false;
        std::vector<LoginAnswer> loginSeq;
        // Counts logins over all connections of the listener, not per connection, so a sequence of
        // answers carries on across reconnects. setLoginSequence starts it again at 0.
        int loginsSeen = 0;
    };
    // One accepted connection. The entry stays in conns after the socket closes, with open false
    // and fd -1, so its login data can still be asked for and waitForClose can see the change.
    struct Conn {
        ConnId id = 0;
        ListenerId l = -1;
        int fd = -1;
        uint16_t peerPort = 0;
        bool open = false;
        bool reading = true;
        bool loggedIn = false;
        int logins = 0;
        std::string dtd;
        std::string loginCallId;
        Clock::time_point accepted{};
        FrameReader reader;
        // Bytes queued for the socket; those before outPos are already sent. The buffer is emptied
        // only once the whole of it has gone out, or on close.
        std::string out;
        std::size_t outPos = 0;
        bool pollOut = false;
        // Set while the connection is due for a flush. It keeps the id from being queued again in
        // the `dirty` list while a flush is still owed.
        bool dirty = false;
        bool closeAfterFlush = false;
        // Paced writes still queued as timers; while there are any, later
        // pushes and closes go through the timer queue behind them.
        int pacedPending = 0;
        // When the gap after the last paced chunk ends. It means something only while pacedPending
        // is above 0.
        Clock::time_point pacedUntil{};
    };
    struct Timer {
        Clock::time_point at;
        uint64_t seq;
        std::function<void()> fn;
        // Orders timers by due time, then by the sequence number given on adding. With
        // std::greater in the priority queue the earliest timer is on top, and of two due at the
        // same instant the one added first.
        bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    // A route script being played for one call. pos is the step to do next, or the step being
    // waited for when the script has stopped at an expectation.
    struct RouteRun {
        std::vector<RouteScript::Step> steps;
        std::size_t pos = 0;
        ConnId conn = 0;
        std::string callId;
    };

    Simulator* self = nullptr;
    // Recursive because Handlers, login hooks and timer functions run on the loop thread with the
    // lock held and call public methods that take it again. The condition variable is the _any
    // kind, as the plain one accepts only a unique_lock of std::mutex.
    mutable std::recursive_mutex mu;
    std::condition_variable_any cv;
    int ep = -1;
    int wake = -1;
    std::thread thread;
    // Atomic because the loop tests it outside the lock, while `running` is read and written only
    // under mu.
    std::atomic<bool> stopping{false};
    bool running = false;
    Clock::time_point t0 = Clock::now();

    // A ListenerId is the index in this vector. Entries are added and not removed, so an id stays
    // valid even while its listener is stopped.
    std::vector<Listener> listeners;
    std::map<ConnId, Conn> conns;
    ConnId nextConn = 1;
    // Ids rather than pointers, and an id can stand here twice or belong to a connection already
    // flushed or closed; flushDirty sorts that out by the flags.
    std::vector<ConnId> dirty;

    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
    uint64_t timerSeq = 0;

    // A received frame and, for a data frame, its scan. The record's tree
    // (msg.element) is built from the scan only when something outside the
    // answer road looks at it: reply rules answer from the scan alone.
    struct Record {
        Received r;
        FlatXml flat;
        bool tree = true; // r.msg.element is up to date
    };
    Ring<Record> records;
    Ring<Sent> sentLog;
    // Reused by the read path: a frame's buffers, the reader that knows the
    // shapes of recent requests, and a decoding scratch.
    Frame inFrame;
    MessageScanner scanner;
    std::string lookup;
    // Shared by both logs, records and sentLog; 0 keeps everything.
    std::size_t recordLimit = 0;
    uint64_t seq = 1;

    LoginAnswer login;
    std::map<std::string, std::vector<Rule>> rules;
    // The rules of the request type looked up last, so that a stream of like
    // requests finds them without a search; forgotten on any change of rules.
    std::string rulesType;
    std::vector<Rule>* rulesHit = nullptr;
    // Tells a remembered "no rules for this type" (true with a null rulesHit) from "nothing looked
    // up yet". It must be set false on every change to `rules`, because a new entry would
    // otherwise stay hidden behind the remembered null and an erased one would leave rulesHit
    // dangling.
    bool rulesKnown = false;
    std::map<std::string, std::vector<std::string>> callEvents;
    Pairs callInfoItems;
    std::map<std::string, std::string> stats;
    std::string accessNumber;
    int accessCounter = 0;
    RouteScript defaultRoute;
    std::map<std::string, RouteScript> routes;
    bool answerKeepAlives = true;
    std::vector<std::string> scriptErrors;
    // Keyed by CallId. Ended calls stay here with ended set, so their final state can be queried.
    std::map<std::string, CallInfo> calls;
    std::map<int64_t, std::string> callByPort;
    std::map<std::string, std::string> agents;
    std::map<std::string, RouteRun> runs;
    int connIdCounter = 0;

    std::function<void(const std::string&)> sink;
    // Time of the read being handled; frames of one read arrived together.
    Clock::time_point readTime{};
    bool inRead = false;
    std::vector<std::function<void(Simulator&, ConnId)>> loginHooks;

    static ConnInfo infoOf(const Conn& c);

    // Default events that follow each request when no rule answers it; setCallEvents replaces the
    // list of one type. NewCall has none, so it is taken without an answer until a list is set for
    // it.
    Impl() {
        callEvents["MakeCall"] = {"Dialing"};
        callEvents["InitConf"] = {"Dialing"};
        callEvents["DialOutInit"] = {"Dialing"};
        callEvents["CompleteConf"] = {"ConfPartyAdd"};
        callEvents["OneStepConf"] = {"ConfPartyAdd"};
        callEvents["CompleteXfer"] = {"XferComplete"};
        callEvents["OneStepXfer"] = {"XferComplete"};
        callEvents["RetrieveCall"] = {"Retrieved"};
        defaultRoute.respond("Normal").expectConnected();
    }

    // ---- log ----
    void log(const std::string& line) {
        if (!sink)
            return;
        char stamp[32];
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::snprintf(stamp, sizeof stamp, "+%9.3f ", s);
        sink(stamp + line);
    }
    std::string tag(const Conn& c) const {
        return "L" + std::to_string(c.l) + " C" + std::to_string(c.id) + " :" + std::to_string(c.peerPort);
    }

    // ---- timers ----
    void addTimer(int ms, std::function<void()> fn) { addTimerAt(Clock::now() + Ms(ms), std::move(fn)); }
    // Timers due at the same time run in the order they were added.
    void addTimerAt(Clock::time_point at, std::function<void()> fn) {
        timers.push(Timer{at, timerSeq++, std::move(fn)});
        wakeUp();
    }
    // Adding to the eventfd counter makes epoll_wait return, and the loop then works out its
    // timeout anew. Without it a timer added from another thread could wait for the old timeout,
    // up to about a second.
    void wakeUp() {
        uint64_t one = 1;
        if (wake >= 0) {
            ssize_t r = ::write(wake, &one, sizeof one);
            (void)r;
        }
    }
    void runTimers() {
        // The time is taken once, so a timer function that adds another timer for later does not
        // keep this loop going: the new one waits for the next round, after sockets have been
        // served.
        auto now = Clock::now();
        while (!timers.empty() && timers.top().at <= now) {
            // Copied and popped before the call, because the function may add timers, and that
            // reorders the queue under any reference to its top.
            auto fn = timers.top().fn;
            timers.pop();
            fn();
        }
    }
    int nextTimeoutMs() {
        if (timers.empty())
            return 1000;
        auto d = std::chrono::duration_cast<Ms>(timers.top().at - Clock::now()).count();
        if (d < 0)
            return 0;
        // The cast drops fractions of a millisecond, so one is added to avoid waking just before
        // the timer is due. A timer due in 2.7 ms counts as 2 and waits 3. Long waits are capped
        // at 1000 ms, as is the wait with no timer at all.
        return d > 1000 ? 1000 : static_cast<int>(d) + 1;
    }

    // ---- listeners and connections ----
    static int boundSocket(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // close() may change errno, and openListen builds its message from it.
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
    // and another process could take it before the listener starts again:
    // the listener is bound by the port's number, which it keeps while
    // stopped, taken while a first socket (not listening) holds the port.
    int openListen(uint16_t port) {
        int probe = -1;
        if (port == 0 && (probe = boundSocket(0)) >= 0)
            port = portOf(probe);
        int fd = port != 0 ? boundSocket(port) : -1;
        // Read at once, before another call can change errno. The text matters only when fd is -1,
        // whether the first socket or the second failed.
        std::string why = std::strerror(errno);
        if (fd >= 0 && ::listen(fd, 128) != 0) {
            why = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
        if (probe >= 0)
            ::close(probe);
        if (fd < 0)
            throw std::runtime_error("zsim: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
        setNonBlocking(fd);
        return fd;
    }
    void watchListener(ListenerId id) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTagListener | static_cast<uint32_t>(id);
        epoll_ctl(ep, EPOLL_CTL_ADD, listeners[id].fd, &ev);
    }
    // Takes connections until accept4 fails, which on a non-blocking socket normally means that
    // none is waiting. Should it stop for another reason, epoll reports the listener again while
    // connections are pending.
    void acceptAll(ListenerId id) {
        Listener& L = listeners[id];
        for (;;) {
            // An event fetched before the listener was stopped can still arrive here, when the
            // descriptor is already -1.
            if (L.fd < 0)
                return;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(L.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int one = 1;
            // Small frames and paced chunks go out when written instead of being held back to be
            // joined with later ones.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn c;
            c.id = nextConn++;
            c.l = id;
            c.fd = fd;
            c.peerPort = ntohs(peer.sin_port);
            c.open = true;
            c.accepted = Clock::now();
            // A connection accepted while its listener is not reading starts out not reading too.
            c.reading = L.reading;
            epoll_event ev{};
            ev.events = c.reading ? static_cast<uint32_t>(EPOLLIN) : 0u;
            ev.data.u64 = kTagConn | static_cast<uint32_t>(c.id);
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            log(tag(c) + " accepted on port " + std::to_string(L.port) + (c.reading ? "" : " (not reading)"));
            conns.emplace(c.id, std::move(c));
        }
    }
    // Rebuilds the whole interest set from the two flags, as a MOD replaces the old set. Change
    // `reading` or `pollOut` first, then call this, and only while the connection is open.
    void updatePoll(Conn& c) {
        epoll_event ev{};
        ev.events = (c.reading ? static_cast<uint32_t>(EPOLLIN) : 0u) |
                    (c.pollOut ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        ev.data.u64 = kTagConn | static_cast<uint32_t>(c.id);
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    }
    // Closes the socket and discards what was still queued; a second call does nothing. The entry
    // stays in conns, so this may be called while walking the map or holding a reference to the
    // connection. Callers must test c.open after anything that can lead here.
    void closeConn(Conn& c, const char* why) {
        if (!c.open)
            return;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        c.open = false;
        c.out.clear();
        c.outPos = 0;
        log(tag(c) + " closed: " + why);
        // A close can come from a control thread, so waiters are woken here and not only at the
        // end of a loop round.
        cv.notify_all();
    }
    // Finds open connections only. Timers keep an id and come through here when they fire, since
    // the connection may have closed in between.
    Conn* find(ConnId id) {
        auto it = conns.find(id);
        return it == conns.end() || !it->second.open ? nullptr : &it->second;
    }

    // ---- writing ----
    void recordSent(const Conn& c, std::string_view bytes, std::string_view what) {
        Sent& s = sentLog.next(recordLimit);
        // An answer given while a read is handled takes the time of that read, so a request and
        // its immediate answer bear the same time. Anything sent outside a read takes the current
        // time.
        s.when = inRead ? readTime : Clock::now();
        s.conn = c.id;
        s.bytes.assign(bytes);
        // Mostly the type the slot held before: then nothing to copy.
        if (std::string_view(s.what) != what)
            s.what.assign(what);
    }
    // Records, logs and schedules bytes already appended to c.out from `start`.
    void queued(Conn& c, std::size_t start, std::string_view what) {
        std::string_view bytes = std::string_view(c.out).substr(start);
        recordSent(c, bytes, what);
        if (sink) {
            if (bytes.size() >= kHeaderSize && what != "raw") {
                std::string_view body = bytes.substr(kHeaderSize);
                log(tag(c) + " -> " + std::string(what) + (body.empty() ? "" : " " + printable(body)));
            } else {
                log(tag(c) + " -> raw " + std::to_string(bytes.size()) + " bytes, starting " +
                    hexHeader(bytes));
            }
        }
        if (!c.dirty) {
            c.dirty = true;
            dirty.push_back(c.id);
        }
    }
    // Appends without writing to the socket; on a closed connection nothing is queued or recorded.
    // The loop writes the bytes at the end of its round through flushDirty, while control-side
    // pushes call flush themselves.
    void enqueue(Conn& c, std::string_view bytes, std::string_view what) {
        if (!c.open)
            return;
        std::size_t start = c.out.size();
        c.out.append(bytes);
        queued(c, start, what);
    }
    void sendFrame(Conn& c, std::string_view frame, std::string_view what) { enqueue(c, frame, what); }
    void sendMsg(Conn& c, const Msg& m) { enqueue(c, dataFrame(m.xml()), m.type()); }
    // Writes as much as the socket takes. A full socket leaves the rest in c.out and asks for
    // EPOLLOUT, and the loop comes back here when there is room. Only when everything is out is a
    // close requested through closeAfterFlush carried out, so bytes queued before it go first.
    void flush(Conn& c) {
        c.dirty = false;
        while (c.open && c.outPos < c.out.size()) {
            // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return,
            // where SIGPIPE would by default end the process.
            ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
            if (n > 0) {
                c.outPos += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!c.pollOut) {
                    c.pollOut = true;
                    updatePoll(c);
                }
                return;
            }
            if (n < 0 && errno == EINTR)
                continue;
            closeConn(c, "write failed");
            return;
        }
        c.out.clear();
        c.outPos = 0;
        if (c.pollOut) {
            c.pollOut = false;
            updatePoll(c);
        }
        if (c.closeAfterFlush)
            closeConn(c, "dropped");
    }
    void flushDirty() {
        for (ConnId id : dirty) {
            auto it = conns.find(id);
            // The flag is tested because a push may have flushed the connection since it was
            // listed; an id listed twice is likewise flushed once.
            if (it != conns.end() && it->second.open && it->second.dirty)
                flush(it->second);
        }
        dirty.clear();
    }

    // ---- reading ----
    void readConn(Conn& c) {
        constexpr std::size_t kRead = 65536;
        // At most 16 reads of 64 KiB, or 1 MiB, per turn, so that one busy peer does not hold up
        // the others and the timers. What is left is reported again, since the sockets are watched
        // level-triggered.
        for (int rounds = 0; rounds < 16 && c.open; ++rounds) {
            // Straight into the reassembler: no copy through a buffer here.
            ssize_t n = ::recv(c.fd, c.reader.room(kRead), kRead, 0);
            if (n > 0) {
                c.reader.commit(static_cast<std::size_t>(n));
                readTime = Clock::now();
                inRead = true;
                // One read can bring several frames, or only the end of one. `open` is tested
                // before each, because a Handler may close the connection while earlier frames are
                // being handled.
                while (c.open && c.reader.next(inFrame))
                    onFrame(c);
                inRead = false;
                // A short read means the socket is drained for now, which saves a further call
                // only to be told EAGAIN. If the peer has also closed, the next poll reports it.
                if (static_cast<std::size_t>(n) < kRead)
                    return;
                continue;
            }
            if (n == 0) {
                if (c.reader.pending())
                    log(tag(c) + " peer closed with " + std::to_string(c.reader.pending()) +
                        " bytes of an incomplete frame");
                closeConn(c, "peer closed");
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR)
                continue;
            closeConn(c, std::strerror(errno));
            return;
        }
    }

    static void swapFrames(Frame& a, Frame& b) {
        std::swap(a.type, b.type);
        std::swap(a.lengthField, b.lengthField);
        std::swap(a.version, b.version);
        std::swap(a.appId, b.appId);
        a.body.swap(b.body);
        std::swap(a.malformed, b.malformed);
        // Nearly always both empty: a string swap is dearer than the test.
        if (!a.problem.empty() || !b.problem.empty())
            a.problem.swap(b.problem);
    }
    // Takes inFrame into the next record slot (the slot's old frame becomes
    // inFrame, so buffers go round instead of being made anew).
    void onFrame(Conn& c) {
        Record& rec = records.next(recordLimit);
        Received& r = rec.r;
        r.seq = seq++;
        r.when = readTime;
        r.listener = c.l;
        r.conn = c.id;
        r.peerPort = c.peerPort;
        swapFrames(r.frame, inFrame);
        r.parseError.clear();
        r.parsed = false;
        if (r.frame.type == kDataFrame && !r.frame.malformed) {
            r.parsed = scanner.scan(r.frame.body, r.msg, rec.flat, r.parseError);
            // The slot may still hold the tree of an earlier frame; false marks it stale until
            // withTree replaces it. This is set for unreadable XML as well, and withTree then puts
            // an empty node there.
            rec.tree = false;
        } else {
            r.msg = Message();
            rec.tree = true;
        }
        if (sink) {
            if (r.frame.malformed)
                log(tag(c) + " <- malformed frame (" + r.frame.problem + ") header " +
                    hexHeader(rawHeader(r.frame.type, r.frame.lengthField, r.frame.version, r.frame.appId)));
            else if (r.frame.type != kDataFrame)
                log(tag(c) + " <- " + frameTypeName(r.frame.type));
            else if (!r.parsed)
                log(tag(c) + " <- unreadable XML (" + r.parseError + "): " + printable(r.frame.body));
            else
                log(tag(c) + " <- " + r.msg.type + " " + printable(r.frame.body));
        }
        if (r.frame.malformed)
            return;
        switch (r.frame.type) {
        case kKeepAliveRequest:
            if (answerKeepAlives)
                sendFrame(c, keepAliveResponse(), "KeepAliveResponse");
            return;
        case kDataFrame:
            if (r.parsed)
                onRequest(c, rec);
            return;
        default:
            return;
        }
    }

    // ---- behaviour ----
    // Builds the record's tree from its scan, if not done yet.
    static void withTree(Record& rec) {
        if (rec.tree)
            return;
        if (rec.r.parsed)
            buildElement(rec.r.frame.body, rec.flat, rec.r.msg.element);
        else
            rec.r.msg.element = XmlNode();
        rec.tree = true;
    }

    // A reply template split once into literal runs and placeholders; a
    // placeholder of no known name, or a "${" without "}", stays as written.
    struct Template {
        enum Key : uint8_t { Literal, ReqId, CallId, Port, Call, IVR, Type, ServerPort, Attr, Text };
        struct Piece {
            Key key = Literal;
            // Offsets into Template::text rather than views, so they stay right when the text's
            // buffer moves.
            uint32_t off = 0, len = 0; // the literal, or the name after "attr:" / "text:"
        };
        std::string text;
        std::vector<Piece> pieces;
    };
    // The templates of the rules answering now; a few, so mixed traffic
    // keeps finding them.
    static constexpr std::size_t kTemplates = 8;
    Template templates[kTemplates];
    std::size_t templatesUsed = 0, templateNext = 0;

    // Returns the split form of a template, compiling it only if none of the kept ones has the
    // same text. When all eight places are taken, they are overwritten in turn. The reference is
    // good until a later call reuses its place.
    const Template& compiled(std::string_view t) {
        for (std::size_t k = 0; k < templatesUsed; ++k)
            if (templates[k].text == t)
                return templates[k];
        Template& tp = templates[templateNext];
        templateNext = (templateNext + 1) % kTemplates;
        // templateNext is already moved on here. After the third template it is 3 and three places
        // are in use; after the eighth it wraps to 0, which stands for all eight, and the max
        // keeps it there.
        templatesUsed = std::max(templatesUsed, templateNext == 0 ? kTemplates : templateNext);
        tp.text.assign(t);
        tp.pieces.clear();
        // A literal that begins where the last one ended is joined to it. So "a${Nope}b", with an
        // unknown name, ends up as a single literal piece and not three.
        auto literal = [&](std::size_t off, std::size_t len) {
            if (len == 0)
                return;
            if (!tp.pieces.empty() && tp.pieces.back().key == Template::Literal &&
                tp.pieces.back().off + tp.pieces.back().len == off)
                tp.pieces.back().len += static_cast<uint32_t>(len);
            else
                tp.pieces.push_back({Template::Literal, static_cast<uint32_t>(off), static_cast<uint32_t>(len)});
        };
        std::size_t i = 0;
        while (i < t.size()) {
            std::size_t b = t.find(std::string_view("${"), i);
            if (b == std::string_view::npos) {
                literal(i, t.size() - i);
                break;
            }
            literal(i, b - i);
            std::size_t e = t.find('}', b);
            if (e == std::string_view::npos) {
                literal(b, t.size() - b);
                break;
            }
            std::string_view key = t.substr(b + 2, e - b - 2);
            static const std::pair<std::string_view, Template::Key> kKeys[] = {
                {"ReqId", Template::ReqId}, {"CallId", Template::CallId}, {"Port", Template::Port},
                {"Call", Template::Call},   {"IVR", Template::IVR},       {"Type", Template::Type},
                {"ServerPort", Template::ServerPort}};
            bool known = false;
            for (const auto& [name, k] : kKeys)
                if (key == name) {
                    tp.pieces.push_back({k, 0, 0});
                    known = true;
                }
            if (!known && (key.substr(0, 5) == "attr:" || key.substr(0, 5) == "text:")) {
                // The name starts 7 characters after the "$": two for "${" and five for "attr:" or
                // "text:". With "${attr:Event}" at offset 10 the key has 10 characters, so the
                // piece has offset 17 and length 5.
                tp.pieces.push_back({key[0] == 'a' ? Template::Attr : Template::Text, static_cast<uint32_t>(b + 7),
                                     static_cast<uint32_t>(key.size() - 5)});
                known = true;
            }
            if (!known)
                literal(b, e - b + 1);
            i = e + 1;
        }
        return tp;
    }

    // Appends the template to `out` with its placeholders filled, from the
    // request's scan when it has one, else from its tree.
    void fillInto(std::string& out, std::string_view text, const Received& r, const FlatXml* flat) {
        const Template& tp = compiled(text);
        std::string_view t = tp.text;
        const Message& m = r.msg;
        for (const Template::Piece& p : tp.pieces) {
            switch (p.key) {
            case Template::Literal:
                out.append(t.data() + p.off, p.len);
                break;
            case Template::ReqId:
                appendNumber(out, flat ? flat->requestId(r.frame.body) : m.requestId());
                break;
            case Template::CallId:
                out += m.callId;
                break;
            case Template::Port:
                appendNumber(out, m.port);
                break;
            case Template::Call:
                appendNumber(out, m.callNum);
                break;
            case Template::IVR:
                xmlEscapeInto(out, m.ivrName);
                break;
            case Template::Type:
                out += m.type;
                break;
            case Template::ServerPort:
                appendNumber(out, r.listener >= 0 ? listeners[r.listener].port : 0);
                break;
            case Template::Attr:
                if (flat) {
                    if (flat->attr(r.frame.body, t.substr(p.off, p.len), lookup))
                        xmlEscapeInto(out, lookup);
                } else if (const std::string* v = m.element.attr(t.substr(p.off, p.len))) {
                    xmlEscapeInto(out, *v);
                }
                break;
            case Template::Text:
                if (flat) {
                    if (flat->childText(r.frame.body, t.substr(p.off, p.len), lookup))
                        xmlEscapeInto(out, lookup);
                } else if (const XmlNode* ch = m.element.child(t.substr(p.off, p.len))) {
                    xmlEscapeInto(out, ch->text);
                }
                break;
            }
        }
    }

    // A null result means that no rules exist for the type, and it is remembered like a hit. The
    // pointer leads into the map, so it must not be kept across a change of rules.
    std::vector<Rule>* rulesFor(const std::string& type) {
        if (rulesKnown && rulesType == type)
            return rulesHit;
        auto it = rules.find(type);
        rulesHit = it == rules.end() ? nullptr : &it->second;
        rulesType.assign(type);
        rulesKnown = true;
        return rulesHit;
    }

    // Logins go to onLogin ahead of any rule. Otherwise the first rule, in the order added, that
    // applies to this listener and is not used up decides alone. Without one, the request goes to
    // the built-in model, unless the listener is silent.
    void onRequest(Conn& c, Record& rec) {
        const Received& r = rec.r;
        const std::string& type = r.msg.type;
        if (std::string_view(type) == "LoginReq") {
            withTree(rec);
            onLogin(c, r);
            return;
        }
        if (std::vector<Rule>* list = rulesFor(type)) {
            for (Rule& rule : *list) {
                // A silent listener takes only the rules that name it.
                bool mine = rule.on < 0 ? !listeners[c.l].silent : rule.on == c.l;
                // A rule with times 0 is used up and passed over, a negative count does not run
                // out. With times 2 the first two matching requests take the rule and the third
                // falls to the next rule or the model.
                if (rule.times == 0 || !mine)
                    continue;
                if (rule.times > 0)
                    --rule.times;
                if (rule.kind == Rule::Kind::Reply && rule.delayMs <= 0) {
                    // The answer road: filled from the scan, no tree built.
                    applyRule(c, rule, r, &rec.flat);
                    return;
                }
                withTree(rec);
                if (rule.delayMs > 0) {
                    ConnId id = c.id;
                    // The timer gets its own copies: by the time it fires the rule may be gone and
                    // the record's slot reused. The scan is not copied along, which is why the
                    // tree was built above and applyRule is called without `flat`.
                    addTimer(rule.delayMs, [this, id, copy = rule, r] {
                        if (Conn* cc = find(id))
                            applyRule(*cc, copy, r);
                        else
                            log("delayed answer to " + r.msg.type + " dropped: connection " +
                                std::to_string(id) + " is closed");
                    });
                } else if (rule.kind == Rule::Kind::Custom) {
                    // The handler may add rules, which moves this one.
                    Rule copy = rule;
                    applyRule(c, copy, r);
                } else {
                    applyRule(c, rule, r);
                }
                return;
            }
        }
        if (listeners[c.l].silent)
            return;
        withTree(rec);
        model(c, r);
    }

    // flat: the request's scan, when its tree is not built.
    void applyRule(Conn& c, const Rule& rule, const Received& r, const FlatXml* flat = nullptr) {
        switch (rule.kind) {
        case Rule::Kind::Reply:
            // Each answer is written straight into the output, header first.
            for (const std::string& t : rule.templates) {
                // Tested for each answer of the rule, so nothing is written into the buffer of a
                // connection that has closed.
                if (!c.open)
                    return;
                std::size_t start = c.out.size();
                // Room for the header, which is filled in last because it holds the body's length.
                // The body can then be written straight behind it, with no second buffer.
                c.out.append(kHeaderSize, '\0');
                envelopeHead(c.out, rule.withCallId && r.msg.hasCallId ? &r.msg.callId : nullptr);
                std::size_t el = c.out.size();
                fillInto(c.out, t, r, flat);
                // The answer's type for the log is the name of its first element, found by
                // skipping the "<" and reading up to a space, "/" or ">". For "<CallStatus
                // Event=..." that is CallStatus. The min keeps an empty template within the
                // buffer.
                std::size_t what = std::min(el + 1, c.out.size());
                std::size_t whatEnd = what;
                while (whatEnd < c.out.size() && c.out[whatEnd] != ' ' && c.out[whatEnd] != '/' &&
                       c.out[whatEnd] != '>')
                    ++whatEnd;
                std::size_t whatLen = whatEnd - what;
                c.out.append(std::string_view("</QormMsg>"));
                // The length field has two bytes, so a body above kMaxBody is cut at that size,
                // losing its end, closing tag included.
                if (c.out.size() - start - kHeaderSize > kMaxBody)
                    c.out.resize(start + kHeaderSize + kMaxBody);
                // The length field counts the body plus 2 and is written high byte first. A body
                // of 300 bytes gives 302, or 0x012E, so h[2] is 0x01 and h[3] is 0x2E.
                std::size_t field = c.out.size() - start - kHeaderSize + 2;
                // Taken only now, since the appends above may have moved the buffer.
                char* h = &c.out[start];
                h[0] = 0;
                h[1] = static_cast<char>(kDataFrame);
                h[2] = static_cast<char>(field >> 8);
                h[3] = static_cast<char>(field & 0xFF);
                h[4] = 2;
                h[5] = 0;
                queued(c, start, std::string_view(c.out).substr(what, whatLen));
            }
            return;
        case Rule::Kind::Fail: {
            // The failed request named in the error is the rule's own if set; else "AgentControl"
            // for a type with "Agent" anywhere in it, such as AgentReady; else the type itself.
            // The request id is added only for AgentControl and NotAllowed.
            bool agent = r.msg.type.find("Agent") != std::string::npos;
            std::string failed = !rule.failedReq.empty() ? rule.failedReq
                                 : agent                 ? "AgentControl"
                                                         : r.msg.type;
            std::optional<uint32_t> reqId;
            if (failed == "AgentControl" || failed == "NotAllowed")
                reqId = r.msg.requestId();
            sendMsg(c, msg::callError(r.msg.callId, failed, rule.errCode, reqId));
            return;
        }
        case Rule::Kind::Never:
            log(tag(c) + " " + r.msg.type + " left unanswered by rule");
            return;
        case Rule::Kind::Close:
            c.closeAfterFlush = true;
            // The connection is marked for flushing even with nothing queued, as it is flush that
            // does the closing. Answers queued earlier in the round still go out first.
            if (!c.dirty) {
                c.dirty = true;
                dirty.push_back(c.id);
            }
            return;
        case Rule::Kind::Custom:
            if (rule.handler)
                rule.handler(*self, r);
            return;
        }
    }

    // Chooses the answer, checks the protocol version, then sends at once or on a timer. The login
    // details on the connection are noted even when no answer is sent; loggedIn is set only after
    // a successful answer has been queued.
    void onLogin(Conn& c, const Received& r) {
        c.logins++;
        c.dtd = r.msg.attr("Version");
        c.loginCallId = r.msg.callId;
        Listener& L = listeners[c.l];
        int idx = L.loginsSeen++;
        LoginAnswer a = login;
        // Past the end of the sequence its last answer repeats: with two answers, the first login
        // gets answer 0, the second answer 1, and the third and later ones answer 1 again.
        if (L.ownLogin && !L.loginSeq.empty())
            a = L.loginSeq[std::min<std::size_t>(static_cast<std::size_t>(idx), L.loginSeq.size() - 1)];
        msg::Opt result = a.result;
        // An empty list accepts any version. Otherwise one that is not listed turns the result
        // into InvalidProtocolVer, so the login does not count as a success and the hooks do not
        // run.
        if (!a.acceptedDtd.empty()) {
            bool ok = false;
            for (const auto& v : a.acceptedDtd)
                ok = ok || v == c.dtd;
            if (!ok)
                result = std::string("InvalidProtocolVer");
        }
        Msg m = msg::loginResp(a.zerrinVer, result, a.status, a.options, r.msg.hasCallId ? r.msg.callId : "");
        // A missing Result counts as Success on the client side.
        bool success = (!result || *result == "Success") && a.status && *a.status == "OK";
        if (a.copies <= 0) {
            log(tag(c) + " LoginReq left unanswered");
            return;
        }
        ConnId id = c.id;
        int copies = a.copies;
        // Holds the id and not the connection, as it may run later from a timer, when the
        // connection can be closed.
        auto sendIt = [this, id, m, success, copies] {
            Conn* cc = find(id);
            if (!cc)
                return;
            for (int i = 0; i < copies; ++i)
                sendMsg(*cc, m);
            if (success) {
                cc->loggedIn = true;
                // Copied because a hook may itself add hooks, which could move the vector while it
                // is being walked.
                auto hooks = loginHooks;
                for (auto& h : hooks)
                    h(*self, id);
            }
        };
        if (a.delayMs > 0)
            addTimer(a.delayMs, sendIt);
        else
            sendIt();
    }

    // Finds the call or makes it on first mention, so a request for an unknown CallId is served
    // like one for a known call. The call follows its latest connection, but its port is the one
    // given when it was made.
    CallInfo& callFor(Conn& c, const Message& m) {
        auto it = calls.find(m.callId);
        if (it == calls.end()) {
            CallInfo ci;
            ci.callId = m.callId;
            ci.port = m.port;
            ci.conn = c.id;
            char buf[32];
            // Sixteen hex digits, zero-padded: the first call gets 000000006A000001, the next one
            // ends in 2.
            std::snprintf(buf, sizeof buf, "%016X", static_cast<unsigned>(++connIdCounter) + 0x6A000000u);
            ci.connId = buf;
            it = calls.emplace(m.callId, std::move(ci)).first;
            if (m.port >= 0)
                callByPort[m.port] = m.callId;
        }
        it->second.conn = c.id;
        return it->second;
    }

    void sendEvents(Conn& c, CallInfo& ci, const std::string& type) {
        auto it = callEvents.find(type);
        if (it == callEvents.end())
            return;
        for (const std::string& ev : it->second) {
            // The state follows each event as it is sent, so the call is left in the last one of
            // the list.
            ci.state = ev;
            sendMsg(c, msg::callStatus(ci.callId, ev));
        }
    }

    // Replaces the value of the first pair with this key, keeping its place, or adds a pair at the
    // end.
    static void setPair(Pairs& p, const std::string& k, const std::string& v) {
        for (auto& kv : p)
            if (kv.first == k) {
                kv.second = v;
                return;
            }
        p.emplace_back(k, v);
    }

    // The built-in answers, tried from top to bottom with the first match ending the request.
    // Order matters: DialOutInit stands before the general callEvents test, or it would not start
    // a new call, and the "Agent" prefix test comes after the exact names. A type that matches
    // nothing is logged and left unanswered.
    void model(Conn& c, const Received& r) {
        const Message& m = r.msg;
        const std::string& t = m.type;
        uint32_t rid = m.requestId();
        if (t == "NewCall" || t == "MakeCall") {
            // A fresh CallId: whatever was kept under it before is a new call now.
            calls.erase(m.callId);
            CallInfo& ci = callFor(c, m);
            if (t == "NewCall") {
                ci.state = "Ringing";
                ci.calledNum = m.childText("CalledNum");
                ci.dnis = m.childText("DNIS");
                ci.ani = m.childText("ANI");
            } else {
                ci.state = "Dialing";
                ci.ani = m.attr("OrigNum");
                ci.dnis = m.attr("DestNum");
            }
            sendEvents(c, ci, t);
            return;
        }
        if (t == "EndCall" || t == "DialOutError" || t == "Failure") {
            CallInfo& ci = callFor(c, m);
            ci.state = "Released";
            ci.ended = true;
            return;
        }
        if (t == "CallStatus") {
            CallInfo& ci = callFor(c, m);
            ci.state = m.attr("Event");
            return;
        }
        if (t == "DialOutInit") {
            calls.erase(m.callId);
            CallInfo& ci = callFor(c, m);
            ci.calledNum = m.childText("CalledNum");
            sendEvents(c, ci, t);
            return;
        }
        // Reached before the answers below, so setCallEvents for a type handled further down, such
        // as UDataSet, replaces its usual answer by events. With an empty list the request is
        // taken and nothing is sent.
        if (callEvents.count(t)) {
            CallInfo& ci = callFor(c, m);
            sendEvents(c, ci, t);
            return;
        }
        if (t == "UDataSet" || t == "UDataGet" || t == "UDataGetAll" || t == "UDataDel") {
            CallInfo& ci = callFor(c, m);
            if (t == "UDataSet") {
                for (const auto& [k, v] : m.nodes())
                    setPair(ci.udata, k, v);
                sendMsg(c, msg::udataResp(m.callId, "Success", {}, rid));
            } else if (t == "UDataGet") {
                std::string key = m.attr("Keys");
                for (const auto& kv : ci.udata)
                    if (kv.first == key) {
                        sendMsg(c, msg::udataResp(m.callId, "Success", {kv}, rid));
                        return;
                    }
                sendMsg(c, msg::udataResp(m.callId, "NoMatch", {}, rid));
            } else if (t == "UDataGetAll") {
                sendMsg(c, msg::udataResp(m.callId, "Success", ci.udata, rid));
            } else {
                if (m.attr("Action") == "DeleteKey") {
                    std::string key = m.attr("Key");
                    std::erase_if(ci.udata, [&](const auto& kv) { return kv.first == key; });
                } else {
                    // Anything but DeleteKey clears the whole user data of the call. Both ways
                    // answer Success, also when the key was not there.
                    ci.udata.clear();
                }
                sendMsg(c, msg::udataResp(m.callId, "Success", {}, rid));
            }
            return;
        }
        if (t == "CallInfoReq") {
            CallInfo& ci = callFor(c, m);
            Pairs items;
            if (!ci.ani.empty())
                items.emplace_back("ANI", ci.ani);
            if (!ci.dnis.empty())
                items.emplace_back("DNIS", ci.dnis);
            if (!ci.calledNum.empty())
                items.emplace_back("CalledNum", ci.calledNum);
            items.emplace_back("ConnId", ci.connId);
            if (!ci.state.empty())
                items.emplace_back("LastEvent", "Event" + ci.state);
            if (m.attr("ReportUUID") == "true")
                items.emplace_back("UUID", "UUID-" + ci.connId);
            // Configured items go in last, so one named like a built-in item replaces its value,
            // and other names are added at the end.
            for (const auto& [k, v] : callInfoItems)
                setPair(items, k, v);
            sendMsg(c, msg::callInfoResp(m.callId, items));
            return;
        }
        if (t == "RouteRequest") {
            callFor(c, m);
            auto it = routes.find(m.attr("RouteDN"));
            RouteRun run;
            // The run has its own copy of the steps, so changing a script affects only routes
            // requested afterwards. A request for a route not in `routes` gets the default script.
            run.steps = (it != routes.end() ? it->second : defaultRoute).steps;
            run.conn = c.id;
            run.callId = m.callId;
            runs[m.callId] = std::move(run);
            runRoute(m.callId);
            return;
        }
        if (t == "TreatStatus") {
            auto it = runs.find(m.callId);
            std::string st = m.attr("Status");
            if (it == runs.end()) {
                scriptErrors.push_back("TreatStatus " + st + " outside a route sequence");
                return;
            }
            RouteRun& run = it->second;
            // The step moves on only if the script waits for a treatment status here, and an empty
            // `a` accepts any status. Otherwise the position stays as it is, so the expected
            // status can still arrive.
            if (run.pos < run.steps.size() &&
                run.steps[run.pos].kind == RouteScript::Step::ExpectTreatStatus &&
                (run.steps[run.pos].a.empty() || run.steps[run.pos].a == st)) {
                run.pos++;
                runRoute(m.callId);
            } else if (st != "Started") {
                // Started comes whenever the driver takes a treatment; only an
                // unexpected Completed is a script fault.
                scriptErrors.push_back("unexpected TreatStatus " + st + " at step " +
                                       std::to_string(run.pos));
            }
            return;
        }
        if (t == "Connected") {
            auto it = runs.find(m.callId);
            if (it == runs.end())
                return;
            RouteRun& run = it->second;
            if (run.pos < run.steps.size() && run.steps[run.pos].kind == RouteScript::Step::ExpectConnected) {
                run.pos++;
                runRoute(m.callId);
            } else {
                scriptErrors.push_back("unexpected Connected at step " + std::to_string(run.pos));
                runs.erase(it);
            }
            return;
        }
        if (t == "AccessNumGet") {
            // Without a fixed number each request gets a new one: 8001, then 8002 and so on.
            std::string num = accessNumber.empty() ? std::to_string(8000 + ++accessCounter) : accessNumber;
            sendMsg(c, msg::accessNumResp(m.callId, "Get", "Success", num));
            return;
        }
        if (t == "AccessNumCancel") {
            sendMsg(c, msg::accessNumResp(m.callId, "Cancel", "Success", std::nullopt));
            return;
        }
        if (t == "PeekStatReq" || t == "GetStatReq") {
            std::string name = m.childText(t == "PeekStatReq" ? "StatName" : "StatType");
            auto it = stats.find(name);
            sendMsg(c, msg::statResp(m.callId, "Success", it != stats.end() ? it->second : "0", rid));
            return;
        }
        if (t.rfind("Agent", 0) == 0) {
            std::string portNum = m.attr("PortNum");
            // Creates the agent on first mention, as LoggedOut. An Agent request that is not one
            // of the four below changes nothing and is answered with the state as it stands.
            std::string& st = agents[portNum];
            if (st.empty())
                st = "LoggedOut";
            if (t == "AgentLogin")
                st = "LoggedIn";
            else if (t == "AgentLogout")
                st = "LoggedOut";
            else if (t == "AgentReady")
                st = "Ready";
            else if (t == "AgentNotReady")
                st = "NotReady";
            sendMsg(c, msg::monitorAgent(portNum, st, rid, m.hasCallId ? m.callId : ""));
            return;
        }
        if (t == "DialOutRegistry") {
            sendMsg(c, msg::dialOutRegistryResp(m.callId, "Success"));
            return;
        }
        if (t == "LogMsg" || t == "CancelCompleted" || t == "Version")
            return;
        log(tag(c) + " no rule and no model answer for " + t);
    }

    // Plays the script from its current step until it must wait or is finished. With Respond and
    // ExpectConnected, the first call sends the response and stops at step 1; Connected moves it
    // to step 2 and calls again, which finds no step left and removes the run. A closed connection
    // ends the run too.
    void runRoute(const std::string& callId) {
        auto it = runs.find(callId);
        if (it == runs.end())
            return;
        RouteRun& run = it->second;
        Conn* c = find(run.conn);
        if (!c) {
            runs.erase(it);
            return;
        }
        while (run.pos < run.steps.size()) {
            const RouteScript::Step& s = run.steps[run.pos];
            switch (s.kind) {
            case RouteScript::Step::Treat:
                sendMsg(*c, msg::treatCall(callId, s.a, s.nodes));
                break;
            case RouteScript::Step::Cancel:
                sendMsg(*c, msg::cancel(callId));
                break;
            case RouteScript::Step::Respond:
                sendMsg(*c, msg::routeResponse(callId, s.a, s.dest, s.nodes));
                break;
            case RouteScript::Step::Pause: {
                // Moved on before the timer is set, so the resumed script starts after the pause
                // and not at it again.
                run.pos++;
                std::string id = callId;
                addTimer(s.ms, [this, id] { runRoute(id); });
                return;
            }
            case RouteScript::Step::ExpectTreatStatus:
            case RouteScript::Step::ExpectConnected:
                return;
            }
            run.pos++;
        }
        runs.erase(it);
    }

    // ---- loop ----
    void loop() {
        epoll_event evs[64];
        while (!stopping.load()) {
            int timeout;
            {
                std::lock_guard<std::recursive_mutex> g(mu);
                timeout = nextTimeoutMs();
            }
            int n = epoll_wait(ep, evs, 64, timeout);
            std::lock_guard<std::recursive_mutex> g(mu);
            for (int i = 0; i < n; ++i) {
                uint64_t tagv = evs[i].data.u64;
                if (tagv == kTagWake) {
                    uint64_t v;
                    // Reading sets the counter back to 0; left unread, it would make every
                    // following wait return at once.
                    ssize_t rr = ::read(wake, &v, sizeof v);
                    (void)rr;
                } else if ((tagv & ~0xFFFFFFFFull) == kTagListener) {
                    acceptAll(static_cast<ListenerId>(tagv & 0xFFFFFFFF));
                } else {
                    auto it = conns.find(static_cast<ConnId>(tagv & 0xFFFFFFFF));
                    // An earlier event of the same batch, or a control thread, may have closed
                    // this connection after the event was fetched.
                    if (it == conns.end() || !it->second.open)
                        continue;
                    Conn& c = it->second;
                    if (evs[i].events & EPOLLOUT)
                        flush(c);
                    if (c.open && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                        readConn(c);
                    // epoll reports hang-ups and errors even when no events are asked for. A
                    // connection that is not reading would get the same report in each round, so
                    // it is closed.
                    if (c.open && !c.reading && (evs[i].events & (EPOLLHUP | EPOLLERR)))
                        closeConn(c, "hang-up");
                }
            }
            runTimers();
            // After the timers, so that answers they queue go out in the same round. The notify
            // below then wakes waiters, which see the records of this round.
            flushDirty();
            cv.notify_all();
        }
    }

    // A push from the control side: after any paced write still due, else now.
    void pushNow(Conn& c, std::string bytes, std::string what) {
        if (c.pacedPending > 0) {
            ConnId id = c.id;
            c.pacedPending++;
            addTimerAt(c.pacedUntil, [this, id, bytes = std::move(bytes), what = std::move(what)] {
                if (Conn* cc = find(id)) {
                    cc->pacedPending--;
                    enqueue(*cc, bytes, what);
                    flush(*cc);
                }
            });
            return;
        }
        enqueue(c, bytes, what);
        flush(c);
    }

    // Writes bytes paced by mode, on timers; a later paced write starts after
    // the last chunk of an earlier one, so the byte order holds.
    void paced(Conn& c, std::string bytes, WriteMode mode) {
        std::size_t chunk = mode.chunk ? mode.chunk : bytes.size();
        auto start = c.pacedPending > 0 ? std::max(Clock::now(), c.pacedUntil) : Clock::now();
        auto at = start;
        ConnId id = c.id;
        for (std::size_t off = 0; off < bytes.size(); off += chunk) {
            std::string part = bytes.substr(off, chunk);
            c.pacedPending++;
            addTimerAt(at, [this, id, part] {
                if (Conn* cc = find(id)) {
                    cc->pacedPending--;
                    enqueue(*cc, part, "raw");
                    flush(*cc);
                }
            });
            at += Ms(mode.gapMs);
        }
        c.pacedUntil = at;
    }
};

Simulator::Simulator() : d(std::make_unique<Impl>()) {
    d->self = this;
    d->ep = epoll_create1(EPOLL_CLOEXEC);
    d->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->ep < 0 || d->wake < 0)
        throw std::runtime_error("zsim: cannot create the event queue");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagWake;
    epoll_ctl(d->ep, EPOLL_CTL_ADD, d->wake, &ev);
}

// The thread has to end before the descriptors are closed, since it polls them. The join here is
// for a loop that was stopped from a Handler, where stop() returned without joining.
Simulator::~Simulator() {
    stop();
    if (d->thread.joinable() && std::this_thread::get_id() != d->thread.get_id())
        d->thread.join();
    std::lock_guard<std::recursive_mutex> g(d->mu);
    for (auto& [id, c] : d->conns)
        if (c.open)
            ::close(c.fd);
    for (auto& L : d->listeners)
        for (int fd : {L.fd, L.held})
            if (fd >= 0)
                ::close(fd);
    ::close(d->wake);
    ::close(d->ep);
}

ListenerId Simulator::addListener(uint16_t port) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Listener L;
    L.fd = d->openListen(port);
    L.port = Impl::portOf(L.fd);
    d->listeners.push_back(std::move(L));
    ListenerId id = static_cast<ListenerId>(d->listeners.size() - 1);
    d->watchListener(id);
    d->log("L" + std::to_string(id) + " listening on 127.0.0.1:" + std::to_string(d->listeners[id].port));
    return id;
}

// An unknown id gives 0; a stopped listener still reports its port, which it gets back on starting
// again.
uint16_t Simulator::port(ListenerId l) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return l >= 0 && static_cast<std::size_t>(l) < d->listeners.size() ? d->listeners[l].port : 0;
}

std::string Simulator::hostPort(ListenerId l) const {
    return "127.0.0.1:" + std::to_string(port(l));
}

std::string Simulator::loadSharingList(const std::vector<ListenerId>& ls) const {
    std::string out;
    for (ListenerId l : ls) {
        if (!out.empty())
            out += ',';
        out += hostPort(l);
    }
    return out;
}

void Simulator::start() {
    // A loop stopped from a Handler has ended or is ending: collect it first,
    // without the lock, which that loop may still need.
    std::thread old;
    {
        std::lock_guard<std::recursive_mutex> g(d->mu);
        if (d->running)
            return;
        if (d->thread.joinable() && std::this_thread::get_id() != d->thread.get_id())
            old = std::move(d->thread);
    }
    if (old.joinable())
        old.join();
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // Checked again because the lock was free during the join and another thread may have started
    // the loop. Called on the loop thread itself after a stop, this returns here, as that thread
    // is still joinable.
    if (d->running || d->thread.joinable())
        return;
    d->running = true;
    d->stopping = false;
    d->thread = std::thread([this] {
        // Named, so that a profile of a process running the library beside
        // the simulator tells their threads apart.
        pthread_setname_np(pthread_self(), "zsim");
        d->loop();
    });
}

void Simulator::stop() {
    {
        // The lock is released before the join below: the loop needs it to finish its round. A
        // call while not running returns at once, so a thread left over from a stop within a
        // Handler is collected by start() or the destructor.
        std::lock_guard<std::recursive_mutex> g(d->mu);
        if (!d->running)
            return;
        d->running = false;
        d->stopping = true;
        d->wakeUp();
    }
    // From a Handler the loop ends after the handler returns; the thread is
    // joined by a later stop() or the destructor.
    if (std::this_thread::get_id() == d->thread.get_id())
        return;
    if (d->thread.joinable())
        d->thread.join();
}

void Simulator::setLogin(const LoginAnswer& a) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->login = a;
}

void Simulator::setLogin(ListenerId l, const LoginAnswer& a) {
    setLoginSequence(l, {a});
}

// The last answer of the sequence repeats for further logins. An empty sequence puts the listener
// back on the common login answer. An unknown listener throws std::out_of_range.
void Simulator::setLoginSequence(ListenerId l, std::vector<LoginAnswer> seq) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto& L = d->listeners.at(static_cast<std::size_t>(l));
    L.ownLogin = !seq.empty();
    L.loginSeq = std::move(seq);
    L.loginsSeen = 0;
}

void Simulator::addRule(const std::string& requestType, Rule r) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->rules[requestType].push_back(std::move(r));
    d->rulesKnown = false;
}

// An empty type clears the rules of every type.
void Simulator::clearRules(const std::string& requestType) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (requestType.empty())
        d->rules.clear();
    else
        d->rules.erase(requestType);
    d->rulesKnown = false;
}

void Simulator::setCallEvents(const std::string& requestType, std::vector<std::string> events) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->callEvents[requestType] = std::move(events);
}

void Simulator::setCallInfoItems(Pairs items) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->callInfoItems = std::move(items);
}

void Simulator::setStat(const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->stats[name] = value;
}

void Simulator::setAccessNumber(const std::string& number) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->accessNumber = number;
}

void Simulator::setRouteScript(RouteScript s) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->defaultRoute = std::move(s);
}

void Simulator::setRouteScript(const std::string& routeDN, RouteScript s) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->routes[routeDN] = std::move(s);
}

void Simulator::setSilent(ListenerId l, bool on) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->listeners.at(static_cast<std::size_t>(l)).silent = on;
}

void Simulator::setAnswerKeepAlives(bool on) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->answerKeepAlives = on;
}

std::vector<std::string> Simulator::scriptErrors() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->scriptErrors;
}

std::optional<CallInfo> Simulator::call(const std::string& callId) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->calls.find(callId);
    if (it == d->calls.end())
        return std::nullopt;
    return it->second;
}

std::string Simulator::callIdForPort(int64_t ivrPort) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->callByPort.find(ivrPort);
    return it == d->callByPort.end() ? std::string() : it->second;
}

std::string Simulator::agentState(const std::string& portNum) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->agents.find(portNum);
    return it == d->agents.end() ? std::string() : it->second;
}

// The function runs on the loop thread with the lock held, so it may call the simulator freely but
// holds up everything else while it runs. It does not run while the loop is stopped.
void Simulator::after(int ms, std::function<void(Simulator&)> fn) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->addTimer(ms, [this, fn = std::move(fn)] { fn(*this); });
}

void Simulator::onLogin(std::function<void(Simulator&, ConnId)> fn) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->loginHooks.push_back(std::move(fn));
}

bool Simulator::push(ConnId c, const Msg& m) {
    return pushXml(c, m.xml());
}

bool Simulator::pushXml(ConnId c, std::string_view xml) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* cc = d->find(c);
    if (!cc)
        return false;
    Message parsed;
    std::string err;
    // The parse only finds a name for the log. XML that cannot be read is sent all the same and
    // recorded as "Data".
    std::string what = parseMessage(xml, parsed, err) ? parsed.type : "Data";
    d->pushNow(*cc, dataFrame(xml), what);
    return true;
}

// True means that the connection was open and the bytes are queued or scheduled, not that the peer
// has them.
bool Simulator::pushRaw(ConnId c, std::string bytes, WriteMode mode) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* cc = d->find(c);
    if (!cc)
        return false;
    if (mode.chunk == 0 && mode.gapMs == 0) {
        d->pushNow(*cc, std::move(bytes), "raw");
    } else {
        d->paced(*cc, std::move(bytes), mode);
    }
    return true;
}

bool Simulator::sendKeepAliveRequest(ConnId c) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* cc = d->find(c);
    if (!cc)
        return false;
    d->pushNow(*cc, keepAliveRequest(), "KeepAliveRequest");
    return true;
}

bool Simulator::floodKeepAlives(ConnId c, int writes, int perWrite) {
    if (writes <= 0 || perWrite <= 0)
        return false;
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* cc = d->find(c);
    if (!cc)
        return false;
    std::string one;
    for (int i = 0; i < perWrite; ++i)
        one += keepAliveRequest();
    d->log(d->tag(*cc) + " -> keep-alive flood: " + std::to_string(writes) + " writes of " +
           std::to_string(perWrite));
    std::string all;
    all.reserve(one.size() * static_cast<std::size_t>(writes));
    for (int i = 0; i < writes; ++i)
        all += one;
    // One buffer cut at the size of one write, with no gap: 3 writes of 2 frames make 6 frames,
    // sent as three chunks of 2. The timers are due at the same instant but each flushes its own
    // chunk.
    d->paced(*cc, std::move(all), WriteMode::chunks(one.size(), 0));
    return true;
}

// Reaches only connections whose login succeeded; a negative listener id means those of every
// listener. Returns how many were open and addressed.
int Simulator::pushAll(ListenerId l, const Msg& m) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    int n = 0;
    std::string frame = dataFrame(m.xml());
    for (auto& [id, c] : d->conns) {
        if (!c.open || !c.loggedIn || (l >= 0 && c.l != l))
            continue;
        d->pushNow(c, frame, m.type());
        ++n;
    }
    return n;
}

// An orderly close: bytes already queued go out first, and if the socket is full the close waits
// until they have. reset() is the abrupt counterpart.
bool Simulator::drop(ConnId c) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* cc = d->find(c);
    if (!cc)
        return false;
    if (cc->pacedPending > 0) {
        // Paced writes still due: close after the last of them.
        cc->pacedPending++;
        d->addTimerAt(cc->pacedUntil, [this, c] {
            if (Impl::Conn* x = d->find(c)) {
                x->pacedPending--;
                x->closeAfterFlush = true;
                d->flush(*x);
            }
        });
        return true;
    }
    cc->closeAfterFlush = true;
    d->flush(*cc);
    return true;
}

bool Simulator::reset(ConnId c) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* cc = d->find(c);
    if (!cc)
        return false;
    // Lingering with a timeout of 0 makes close() discard unsent data and send a reset instead of
    // an orderly end.
    linger lg{1, 0};
    setsockopt(cc->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    d->closeConn(*cc, "reset");
    return true;
}

bool Simulator::halfClose(ConnId c) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* cc = d->find(c);
    if (!cc)
        return false;
    d->flush(*cc);
    ::shutdown(cc->fd, SHUT_WR);
    d->log(d->tag(*cc) + " sending side shut down");
    return true;
}

void Simulator::dropAll(ListenerId l) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    for (auto& [id, c] : d->conns)
        if (c.open && c.l == l)
            d->closeConn(c, "dropped with its listener");
}

void Simulator::setReading(ListenerId l, bool on) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->listeners.at(static_cast<std::size_t>(l)).reading = on;
    // The flag on the listener covers connections to come, this loop those already open. Unread
    // data stays in the socket, so the peer's writes stall once the buffers are full.
    for (auto& [id, c] : d->conns)
        if (c.open && c.l == l && c.reading != on) {
            c.reading = on;
            d->updatePoll(c);
        }
}

// Connections already accepted stay open; dropAll closes those. Stopping a stopped listener does
// nothing.
void Simulator::stopListener(ListenerId l) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto& L = d->listeners.at(static_cast<std::size_t>(l));
    if (L.fd < 0)
        return;
    epoll_ctl(d->ep, EPOLL_CTL_DEL, L.fd, nullptr);
    ::shutdown(L.fd, SHUT_RDWR);
    if (L.held >= 0)
        ::close(L.held);
    L.held = L.fd;
    L.fd = -1;
    d->log("L" + std::to_string(l) + " stopped listening on port " + std::to_string(L.port));
}

void Simulator::startListener(ListenerId l) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto& L = d->listeners.at(static_cast<std::size_t>(l));
    if (L.fd >= 0)
        return;
    // The stopped socket still holds the port: it listens again.
    if (L.held >= 0 && ::listen(L.held, 128) == 0) {
        // Swaps the descriptors back, so that a listener holds either a listening socket or a held
        // one, not both.
        L.fd = std::exchange(L.held, -1);
    } else {
        if (L.held >= 0)
            ::close(std::exchange(L.held, -1));
        L.fd = d->openListen(L.port);
    }
    // Stopping took the socket out of epoll, so it has to be added again whichever way it was
    // reopened.
    d->watchListener(l);
    d->log("L" + std::to_string(l) + " listening again on port " + std::to_string(L.port));
}

void Simulator::restart(ListenerId l) {
    // Held over the three steps, which take it again themselves, so the loop accepts nothing
    // between them. The listener stops before its connections drop, so a client that reconnects at
    // once meets either a refusal or the restarted listener.
    std::lock_guard<std::recursive_mutex> g(d->mu);
    stopListener(l);
    dropAll(l);
    startListener(l);
}

std::vector<Received> Simulator::received() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    std::vector<Received> out;
    // Trees are built inside the stored records although the method is const, because d is a
    // pointer. A later call finds them ready.
    d->records.each([&](Impl::Record& rec) {
        Impl::withTree(rec);
        out.push_back(rec.r);
    });
    return out;
}

std::vector<Received> Simulator::received(const std::string& type) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    std::vector<Received> out;
    d->records.each([&](Impl::Record& rec) {
        if (rec.r.parsed && rec.r.msg.type == type) {
            Impl::withTree(rec);
            out.push_back(rec.r);
        }
    });
    return out;
}

std::vector<Sent> Simulator::sent() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->sentLog.copy();
}

ConnInfo Simulator::Impl::infoOf(const Conn& c) {
    ConnInfo i;
    i.id = c.id;
    i.listener = c.l;
    i.peerPort = c.peerPort;
    i.open = c.open;
    i.loggedIn = c.loggedIn;
    i.logins = c.logins;
    i.dtd = c.dtd;
    i.loginCallId = c.loginCallId;
    i.accepted = c.accepted;
    return i;
}

std::vector<ConnInfo> Simulator::connections() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    std::vector<ConnInfo> out;
    for (const auto& [id, c] : d->conns)
        out.push_back(Impl::infoOf(c));
    return out;
}

std::optional<ConnInfo> Simulator::connection(ConnId c) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->conns.find(c);
    if (it == d->conns.end())
        return std::nullopt;
    return Impl::infoOf(it->second);
}

// The number the next frame will get. Taken before an action and passed to waitFor as fromSeq, it
// keeps frames from before that action out of the search.
uint64_t Simulator::nextSeq() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->seq;
}

// Takes effect when the next record is added to each log, which is also when surplus old ones are
// dropped. 0 means no limit.
void Simulator::setRecordLimit(std::size_t n) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->recordLimit = n;
}

// Returns the oldest record from fromSeq on that satisfies pred, or nothing when the time is up.
// Records already there count, so a frame that came before the call is found. pred runs under the
// lock and sees the same records again on each wake-up, so it should have no side effects. Under a
// record limit a frame can be overwritten before it is seen.
std::optional<Received> Simulator::waitFor(const std::function<bool(const Received&)>& pred, Ms timeout,
                                           uint64_t fromSeq) {
    std::unique_lock<std::recursive_mutex> lk(d->mu);
    std::optional<Received> found;
    auto test = [&] {
        d->records.each([&](Impl::Record& rec) {
            if (found || rec.r.seq < fromSeq)
                return;
            Impl::withTree(rec);
            if (pred(rec.r))
                found = rec.r;
        });
        return found.has_value();
    };
    // The wait gives up one level of the recursive lock. It has to be the caller's only hold, or
    // the loop could not go on and bring the awaited frame.
    d->cv.wait_for(lk, timeout, test);
    return found;
}

std::optional<Received> Simulator::waitForRequest(const std::string& type, Ms timeout, uint64_t fromSeq) {
    return waitFor([&](const Received& r) { return r.parsed && r.msg.type == type; }, timeout, fromSeq);
}

// n counts from 1 in order of acceptance and includes connections closed since; a negative l
// counts over all listeners. Asking for n = 2 on listener 1 gives the second connection that
// listener ever accepted.
std::optional<ConnInfo> Simulator::waitForConnection(int n, Ms timeout, ListenerId l) {
    std::unique_lock<std::recursive_mutex> lk(d->mu);
    std::optional<ConnInfo> found;
    d->cv.wait_for(lk, timeout, [&] {
        int k = 0;
        for (const auto& [id, c] : d->conns)
            if ((l < 0 || c.l == l) && ++k == n) {
                found = Impl::infoOf(c);
                return true;
            }
        return false;
    });
    return found;
}

bool Simulator::waitForClose(ConnId c, Ms timeout) {
    std::unique_lock<std::recursive_mutex> lk(d->mu);
    return d->cv.wait_for(lk, timeout, [&] {
        auto it = d->conns.find(c);
        // An id that does not exist counts as not closed, so waiting for it lasts the whole
        // timeout.
        return it != d->conns.end() && !it->second.open;
    });
}

// pred runs with the lock held and is tested at the start, at each notify and at the end of the
// time. State that changes outside the simulator is noticed only at the loop's next round, within
// about a second when idle.
bool Simulator::waitUntil(const std::function<bool()>& pred, Ms timeout) {
    std::unique_lock<std::recursive_mutex> lk(d->mu);
    return d->cv.wait_for(lk, timeout, pred);
}

void Simulator::setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->sink = std::move(sink);
}

// The size with an empty Pad attribute is measured first, so its name and quotes are counted. If
// that gives 180 bytes and 200 are wanted, 20 letters are added, and 'x' needs no escaping, so
// each adds one byte. A message too large for this comes back unpadded. The size is that of the
// XML, without the frame header.
std::string padTo(const Msg& m, std::size_t size) {
    Msg probe = m;
    probe.attr("Pad", "");
    std::size_t base = probe.xml().size();
    if (base > size)
        return m.xml();
    Msg padded = m;
    padded.attr("Pad", std::string(size - base, 'x'));
    return padded.xml();
}

} // namespace zsim
