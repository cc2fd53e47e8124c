// The agent simulator's event thread: listener, connections, heartbeat sink,
// answers, events, faults and the records.
#include "tsim/agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tsim {

namespace {

// Simulates the agent's side of a client connection on loopback: one event thread accepts TCP
// clients, cuts their bytes into frames, records and answers the messages, and collects UDP
// heartbeats. Calling threads share its state under one recursive mutex: they set the answers,
// send normal or deliberately malformed messages, and wait on a condition variable for records to
// appear. A pipe interrupts the thread's poll when another thread has changed what it should
// watch. Call start() before waiting for traffic, and stop() from a thread other than the event
// thread.
enum Kind { KInt, KText, KBlock };

// The wire type each attribute id has.
Kind KindOf(uint32_t id) {
    switch (id) {
    case aid::Password:
    case aid::AppName:
    case aid::CmdLine:
    case aid::CmdParams:
    case aid::Version:
    case aid::Workdir:
    case aid::OS_Error_string:
    case aid::ConfservHost:
    case aid::ConfservPort:
    case aid::StartScript:
    case aid::StopScript:
    case 35:
    case aid::VosticAppName:
    case aid::VosticHostName:
        return KText;
    case aid::ErrorParams:
    case aid::AppParams:
    case aid::HostParams:
    case aid::XKVData:
    case aid::CustomData:
        return KBlock;
    default:
        return KInt;
    }
}

// Both letter cases of text and block types pass, while an integer has just 'i'.
bool TypeIs(const Attr& a, Kind k) {
    switch (k) {
    case KInt:
        return a.type == 'i';
    case KText:
        return a.type == 's' || a.type == 'S';
    case KBlock:
        return a.type == 'b' || a.type == 'B';
    }
    // Reached only by a value outside the enum.
    return false;
}

// Adds the flag to those already set. The accept, recv and pipe loops below end when the call
// would block, so a blocking descriptor would hang the event thread while it has the lock.
void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Returns a descriptor the caller must close, or -1 with nothing left open. Port 0 lets the kernel
// choose.
int BoundSocket(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Allows the port to be bound again while old connections on it linger, and lets the probe and
    // the real socket in Bind hold one number together.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel, because after a bind to port 0 only it knows the number. If the query fails,
// the zeroed address gives 0.
uint16_t PortOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A stream socket bound to port 0 gives its port back when it stops
// listening, and another process could take it before the listener starts
// again: a listener is bound by the port's number, which it keeps while
// stopped, taken while a first socket (not listening) holds the port.
int Bind(int type, uint16_t port, uint16_t& bound) {
    // With port 0 the probe may get, say, 40001; the real socket then asks for 40001 by number,
    // and the probe is closed before listen. If the probe fails, the port stays 0 and the kernel
    // picks one for the real socket. UDP sockets need no probe.
    int probe = type == SOCK_STREAM && port == 0 ? BoundSocket(type, 0) : -1;
    if (probe >= 0)
        port = PortOf(probe);
    int fd = BoundSocket(type, port);
    if (probe >= 0)
        close(probe);
    if (fd < 0)
        return -1;
    if (type == SOCK_STREAM && listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    // Written only on success, so a failed call leaves the caller's port as it was.
    bound = PortOf(fd);
    SetNonBlocking(fd);
    return fd;
}

// What the registration messages must carry: for each attribute id, whether
// it is required.
struct Expect {
    uint32_t id;
    bool required;
};
const Expect kAppRegistration[] = {{aid::Password, false},  {aid::AppName, false},          {aid::AppID, true},
                                   {aid::PID, true},        {aid::AppType, true},           {aid::AutoRestart, true},
                                   {aid::CheckTimeInterval, true}, {aid::StartupTimeout, true}, {aid::ShutdownTimeout, true},
                                   {aid::RunMode, true},    {aid::AppLiveStatus, true},     {aid::CmdLine, false},
                                   {aid::CmdParams, false}, {aid::Version, false},          {aid::Workdir, false},
                                   {aid::AppParams, false}};
const Expect kRequesterRegistration[] = {
    {aid::Password, false}, {aid::AppName, false}, {aid::MultiLanguages, true}, {aid::IamNotVostic, false}};

// Compares both ways: table entries that are absent or mistyped, then attributes the table lacks.
// An empty result means nothing was found. The problems are only recorded and logged; Handle
// answers the registration all the same.
template <std::size_t N> std::vector<std::string> Check(const Msg& m, const Expect (&table)[N]) {
    std::vector<std::string> problems;
    for (const Expect& e : table) {
        const Attr* a = m.find(e.id);
        if (!a) {
            if (e.required)
                problems.push_back(std::string(attributeName(e.id)) + " missing");
            continue;
        }
        if (!TypeIs(*a, KindOf(e.id)))
            problems.push_back(std::string(attributeName(e.id)) + " has type '" + a->type + "'");
    }
    for (const Attr& a : m.attrs) {
        bool known = false;
        for (const Expect& e : table)
            known = known || e.id == a.id;
        if (!known)
            problems.push_back("unexpected attribute " + std::to_string(a.id));
    }
    // A value that is not a block is skipped here, since its bytes could not be unpacked as a
    // list.
    if (const Attr* params = m.find(aid::AppParams); params && (params->type == 'b' || params->type == 'B')) {
        std::vector<Kv> kv;
        std::string err;
        if (!unpackTkv(listBytes(*params), kv, err))
            problems.push_back("Attr_AppParams: " + err);
        else if (kv.size() != 1 || kv[0].key != "confserv" || kv[0].type != Kv::List)
            problems.push_back("Attr_AppParams is not one list \"confserv\"");
    }
    // Absence is fine, but a value that is present must be -1; 1, for example, is reported.
    if (auto nv = m.intOf(aid::IamNotVostic); nv && *nv != -1)
        problems.push_back("Attr_IamNotVostic is not -1");
    return problems;
}

} // namespace

// All state behind Agent. Apart from the atomic flag, what both the event thread and callers use
// is read and changed with mu held.
struct Agent::Impl {
    // The entry outlives its socket: after Close the fd is -1 and info.open is false, but info can
    // still be queried.
    struct Conn {
        ConnInfo info;
        int fd = -1;
        FrameReader reader;
        // Bytes the socket has not taken yet, in sending order.
        std::string out;
        bool stalled = false; // not read: what the client sends stays in the socket
    };
    struct Timed {
        Clock::time_point due;
        std::function<void()> fn;
    };

    // Recursive because hooks and timed functions run on the event thread with the lock held and
    // call Agent methods that lock again. The condition variable must be the _any kind, as the
    // plain one accepts only std::mutex.
    mutable std::recursive_mutex mu;
    std::condition_variable_any cv;
    int listenFd = -1;
    // A stopped listener's socket, shut down but still bound: connections to
    // the port are refused, and no other socket (another process's listener,
    // or a connect given the port as its own) can take it meanwhile.
    int heldFd = -1;
    int udpFd = -1;
    // Read end first, write end second; a byte written makes the event thread's poll return.
    int wake[2] = {-1, -1};
    uint16_t tcpPort = 0, udpPort = 0;
    std::thread thread;
    // Atomic because Loop tests it without the lock.
    std::atomic<bool> stopping{false};
    bool running = false;
    Clock::time_point started = Clock::now();

    // Nothing erases an entry, and a map keeps references valid on insertion, so a Conn& held
    // during a handler stays good.
    std::map<ConnId, Conn> conns;
    // Ids count up from 1 in order of acceptance and are not reused; waitForConnection relies on
    // this.
    ConnId nextConn = 1;
    std::vector<Received> recv;
    std::vector<HeartbeatReceived> hbs;
    // Incremented before use, so the first record of each sort has number 1.
    uint64_t seq = 0, hbSeq = 0;
    std::vector<Timed> timed;
    // settle() raises the first; Loop copies it to the second after a full pass. They are equal
    // when no one is waiting.
    uint64_t settleAsked = 0, settleDone = 0;

    RegistrationAnswer registration;
    OsCommandAnswer osAnswer;
    std::optional<std::vector<Kv>> processInfo =
        std::vector<Kv>{Kv::integer("pid", 0), Kv::str("status", "running")};
    // Application name, host name and socket number, in that order.
    std::optional<std::vector<std::string>> vostic;
    std::function<void(const std::string&)> logSink;
    std::function<void(Agent&, ConnId)> registrationHook;
    Agent* self = nullptr;

    // The result of the write is ignored on purpose: if the pipe is full, the bytes in it wake the
    // poll anyway. Before start() there is no pipe and nothing happens.
    void Wake() {
        char c = 1;
        if (wake[1] >= 0)
            (void)!write(wake[1], &c, 1);
    }

    // Calls the sink with mu held, so a sink that waits for another thread which needs the agent
    // would deadlock. Times are seconds since start(): 12.3456 s prints as 12.346, padded to nine
    // columns.
    void Log(const std::string& what) {
        if (!logSink)
            return;
        char head[32];
        double t = std::chrono::duration<double>(Clock::now() - started).count();
        std::snprintf(head, sizeof head, "+ %9.3f ", t);
        logSink(head + what);
    }

    // A closed connection gives null just like an unknown id, although its entry is still in the
    // map.
    Conn* Find(ConnId c) {
        auto it = conns.find(c);
        return it == conns.end() || !it->second.info.open ? nullptr : &it->second;
    }

    // Sends until the queue is empty or the socket takes no more. If 4 of 10 bytes go out, those 4
    // are erased and the other 6 wait for the next Flush.
    void Flush(Conn& c) {
        while (!c.out.empty()) {
            // MSG_NOSIGNAL turns a write to a gone peer into an error return; without it SIGPIPE
            // could end the whole process.
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            c.out.erase(0, static_cast<std::size_t>(n));
        }
    }

    // True means the bytes were queued on an open connection, not that the client has received
    // them.
    bool Write(ConnId id, std::string bytes, const std::string& what) {
        std::lock_guard<std::recursive_mutex> g(mu);
        Conn* c = Find(id);
        if (!c)
            return false;
        // Always goes through the queue, so new bytes cannot overtake older ones still waiting.
        c->out += bytes;
        Flush(*c);
        Log("C" + std::to_string(id) + " -> " + what);
        // If bytes are left, the event thread must rebuild its poll set to ask for POLLOUT.
        Wake();
        return true;
    }

    bool SendMsg(ConnId id, const Msg& m) { return Write(id, frame(pack(m)), describe(m)); }

    // A second call returns at once, which keeps it from closing a descriptor number the system
    // may have reused. The flush is one last try; bytes the socket refuses are not sent later.
    void Close(Conn& c, const char* why) {
        if (!c.info.open)
            return;
        Flush(c);
        // Shut down first: the event thread may be polling the socket, and a
        // plain close would leave it open until that poll returns.
        shutdown(c.fd, SHUT_RDWR);
        close(c.fd);
        c.fd = -1;
        Wake();
        c.info.open = false;
        Log("C" + std::to_string(c.info.id) + " closed (" + why + ")");
        // Wakes waitForClose, which looks for an entry with open false.
        cv.notify_all();
    }

    // The function runs on the event thread with mu held. The wake makes Loop work out its timeout
    // again; otherwise a 5 ms delay could last until a 100 ms poll ended.
    void After(int ms, std::function<void()> fn) {
        std::lock_guard<std::recursive_mutex> g(mu);
        timed.push_back({Clock::now() + Ms(ms), std::move(fn)});
        Wake();
    }

    // An appId of 0 leaves the attribute out, as does an unset version.
    Msg RegisteredMsg(uint32_t ident, int32_t appId, const std::optional<std::string>& version) {
        Msg m(mid::Registered);
        m.addInt(aid::ReferenceID, static_cast<int32_t>(ident));
        if (appId)
            m.addInt(aid::AppID, appId);
        if (version)
            m.addText(aid::Version, *version);
        return m;
    }

    void AnswerRegistration(ConnId id, bool application) {
        // Copied, so that a delayed answer keeps the settings in force when the registration
        // arrived.
        RegistrationAnswer a = registration;
        auto act = [this, id, a, application] {
            // Goes out before the answer, so the client sees an event while its registration is
            // still unanswered.
            if (a.earlyEvent)
                SendMsg(id, Msg(mid::CheckLife).addInt(aid::ReferenceID, 1));
            // The order of the conditions matters: the hook runs only after the answer has been
            // queued. With answers off, or the connection closed during the delay, it does not
            // run. The hook itself is looked up now, not when the request came.
            if (a.answer && SendMsg(id, RegisteredMsg(a.identification, application ? a.appId : 0, a.version)) &&
                registrationHook)
                registrationHook(*self, id);
        };
        // Without a delay the answer is queued inside Handle, before the next frame is handled.
        if (a.delayMs > 0)
            After(a.delayMs, act);
        else
            act();
    }

    // Records the message first, then answers it. The event thread holds mu throughout, so a
    // waiter that sees the record also finds any undelayed answer already queued.
    void Handle(Conn& c, std::string body) {
        Received r;
        r.seq = ++seq;
        r.when = Clock::now();
        r.conn = c.info.id;
        r.body = std::move(body);
        // The raw body stays in the record even when unpacking fails, so a test can inspect it.
        r.parsed = unpack(r.body, r.msg, r.error);
        ConnId id = c.info.id;
        if (!r.parsed) {
            // Logs no more than the first 32 bytes in hex; the record has them all.
            Log("C" + std::to_string(id) + " <- unreadable (" + r.error + ") 0x" + hex(r.body.substr(0, 32)));
        } else {
            const Msg& m = r.msg;
            if (m.id == mid::RegisterApplication)
                r.problems = Check(m, kAppRegistration);
            else if (m.id == mid::RegisterVosticRequester)
                r.problems = Check(m, kRequesterRegistration);
            std::string line = "C" + std::to_string(id) + " <- " + describe(m);
            for (const std::string& p : r.problems)
                line += " !" + p;
            Log(line);
        }
        // Stored as a copy, because the switch below still reads r, and a hook called from there
        // could reach recv.
        recv.push_back(r);
        cv.notify_all();
        // An unreadable message is recorded but gets no answer, and the connection stays open.
        if (!r.parsed)
            return;
        const Msg& m = r.msg;
        switch (m.id) {
        case mid::RegisterApplication:
            c.info.application = true;
            ++c.info.registrations;
            AnswerRegistration(id, true);
            break;
        case mid::RegisterVosticRequester:
            c.info.requester = true;
            // A missing attribute reads as 0, so only an explicit -1 sets the flag.
            c.info.nonVostic = m.intOf(aid::IamNotVostic).value_or(0) == -1;
            ++c.info.registrations;
            AnswerRegistration(id, false);
            break;
        case mid::ProcessInfo: {
            Msg a(mid::XResponse);
            // With no process info set, the response still goes out, just without its data block.
            if (processInfo)
                a.addBlock(aid::XKVData, packXkv(*processInfo));
            SendMsg(id, a);
            break;
        }
        case mid::ExecuteOSCommand: {
            Msg a(mid::Error);
            // Echoes the request's reference so the client can match the reply; 0 stands in when
            // the request had none.
            a.addInt(aid::ReferenceID, m.intOf(aid::ReferenceID).value_or(0));
            a.addInt(aid::ErrorCode, osAnswer.code);
            a.addInt(aid::PID, osAnswer.pid);
            a.addInt(aid::OS_Error_no, osAnswer.osError);
            if (osAnswer.text)
                a.addText(aid::OS_Error_string, *osAnswer.text);
            SendMsg(id, a);
            break;
        }
        case mid::VosticConnectionStatus:
            // Anything but exactly three strings is answered as no controller. The socket text
            // goes through atoi, so "17" gives 17 and text without a leading number gives 0.
            if (vostic && vostic->size() == 3)
                SendMsg(id, Msg(mid::HostUnderControl)
                                .addText(aid::VosticAppName, (*vostic)[0])
                                .addText(aid::VosticHostName, (*vostic)[1])
                                .addInt(aid::VosticSocket, std::atoi((*vostic)[2].c_str())));
            else
                SendMsg(id, Msg(mid::NoControllingVostic));
            break;
        // Other messages are recorded and logged without an answer.
        default:
            break;
        }
    }

    // Takes every pending connection and ends when accept fails, normally because none is left.
    void Accept() {
        for (;;) {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            int fd = accept(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
            if (fd < 0)
                return;
            SetNonBlocking(fd);
            int one = 1;
            // Sends small messages at once instead of holding them back to be merged, which would
            // blur the timing of answers.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn c;
            c.fd = fd;
            c.info.id = nextConn++;
            c.info.open = true;
            c.info.peerPort = ntohs(sa.sin_port);
            Log("C" + std::to_string(c.info.id) + " accepted from :" + std::to_string(c.info.peerPort));
            conns.emplace(c.info.id, std::move(c));
            cv.notify_all();
        }
    }

    // Reads until the socket would block. A result of 0 is the client's orderly close; any error
    // other than would-block closes this side too.
    void ReadConn(Conn& c) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0) {
                Close(c, "by the client");
                return;
            }
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    Close(c, "read error");
                return;
            }
            c.reader.feed(buf, static_cast<std::size_t>(n));
            std::string body;
            // One read may complete several frames or none; the reader keeps a partial frame for
            // the next read. The open test is repeated because handling a message can run a hook
            // that drops this connection.
            while (c.info.open && c.reader.next(body))
                Handle(c, std::move(body));
            // Once framing is lost, the start of the next message cannot be found, so the
            // connection is given up.
            if (c.reader.broken()) {
                Log("C" + std::to_string(c.info.id) + " framing broken: " + c.reader.problem());
                Close(c, "bad framing");
                return;
            }
            // After a close during handling the fd is -1 and must not be read again.
            if (!c.info.open)
                return;
        }
    }

    // Each recv yields one whole datagram, hence one record; a datagram that cannot be decoded is
    // recorded too, with its error.
    void ReadHeartbeats() {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(udpFd, buf, sizeof buf, 0);
            if (n < 0)
                return;
            HeartbeatReceived h;
            h.seq = ++hbSeq;
            h.when = Clock::now();
            h.size = static_cast<std::size_t>(n);
            h.ok = decodeHeartbeat(std::string_view(buf, h.size), h.hb, h.error);
            std::string line = "U <- heartbeat " + std::to_string(h.size) + " bytes";
            if (!h.ok) {
                line += " unreadable (" + h.error + ")";
            } else {
                line += " pid=" + std::to_string(h.hb.pid) + " records=" + std::to_string(h.hb.records.size());
                // Only the first four thread records go into the log line, followed by dots if
                // there are more; the stored heartbeat keeps them all.
                for (std::size_t k = 0; k < h.hb.records.size() && k < 4; ++k) {
                    const ThreadRecord& t = h.hb.records[k];
                    char r[128];
                    // A long logicID is cut in the log at the buffer's size.
                    std::snprintf(r, sizeof r, " ['%s' class=%u beats=%u flags=0x%X]", t.logicID.c_str(),
                                  t.threadClass, t.heartbeatCounter, t.flags);
                    line += r;
                }
                if (h.hb.records.size() > 4)
                    line += " ...";
            }
            Log(line);
            hbs.push_back(std::move(h));
            cv.notify_all();
        }
    }

    // Each pass builds the poll set under the lock, polls without it, then does all the work under
    // it again. The poll results are not examined: every socket is non-blocking and simply tried.
    void Loop() {
        while (!stopping.load()) {
            std::vector<pollfd> fds;
            std::vector<ConnId> ids;
            // An upper limit in milliseconds, lowered by timed functions and settle requests.
            int timeout = 100;
            {
                std::lock_guard<std::recursive_mutex> g(mu);
                fds.push_back({wake[0], POLLIN, 0});
                fds.push_back({udpFd, POLLIN, 0});
                if (listenFd >= 0)
                    fds.push_back({listenFd, POLLIN, 0});
                for (auto& [id, c] : conns)
                    if (c.info.open) {
                        // A stalled connection must not ask for POLLIN, or its unread data would
                        // end every poll at once. POLLOUT is asked for only with bytes queued,
                        // since an idle socket is nearly always writable.
                        short ev =
                            static_cast<short>((c.stalled ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT));
                        fds.push_back({c.fd, ev, 0});
                        // Ids are remembered instead of pointers or descriptors, because another
                        // thread may close the connection during the poll.
                        ids.push_back(id);
                    }
                auto now = Clock::now();
                for (const Timed& t : timed) {
                    // A function due in 30 ms gives a timeout of 30, one due in 250 ms leaves 100,
                    // and one overdue by 5 ms gives 0.
                    auto ms = std::chrono::duration_cast<Ms>(t.due - now).count();
                    if (ms < timeout)
                        timeout = ms < 0 ? 0 : static_cast<int>(ms);
                }
                if (settleAsked != settleDone)
                    timeout = 0;
            }
            // The lock is free here, which is when other threads get to send, change answers or
            // look at records.
            poll(fds.data(), fds.size(), timeout);
            std::lock_guard<std::recursive_mutex> g(mu);
            char drain[64];
            // Empties the pipe, since a byte left in it would make the next poll return at once.
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
            // Taken before any reading, so a request counted here is followed by a full round of
            // reads in this pass.
            uint64_t asked = settleAsked;
            // Tested again because the listener may have been stopped during the poll. A
            // connection accepted now is first read in the next pass, as ids was filled earlier.
            if (listenFd >= 0)
                Accept();
            // Drained every pass, so that a settle after a send finds it read.
            ReadHeartbeats();
            for (ConnId id : ids) {
                // Looked up afresh for each id: an earlier handler in this pass may have closed
                // it.
                Conn* c = Find(id);
                if (!c)
                    continue;
                Flush(*c);
                if (!c->stalled)
                    ReadConn(*c);
            }
            auto now = Clock::now();
            // Due functions are moved out before they run, because one may call After and add to
            // timed, which would invalidate the iterator. One rescheduled with 0 ms waits for the
            // next pass. Functions due together run in the order they were added, not by due time.
            std::vector<Timed> due;
            for (auto it = timed.begin(); it != timed.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(*it));
                    it = timed.erase(it);
                } else {
                    ++it;
                }
            }
            for (Timed& t : due)
                t.fn();
            // Reported last, so a settled caller also finds the functions due in this pass done.
            if (asked != settleDone) {
                settleDone = asked;
                cv.notify_all();
            }
        }
    }
};

// Opens no sockets; self is what the hook receives as its Agent.
Agent::Agent() : d(std::make_unique<Impl>()) {
    d->self = this;
}

Agent::~Agent() {
    stop();
}

// A second call while running does nothing. Port 0 takes a free port, which port() and
// heartbeatPort() then tell. Throws if a port cannot be bound.
void Agent::start(uint16_t tcpPort, uint16_t udpPort) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (d->running)
        return;
    d->listenFd = Bind(SOCK_STREAM, tcpPort, d->tcpPort);
    if (d->listenFd < 0)
        throw std::runtime_error("tsim: cannot listen on 127.0.0.1:" + std::to_string(tcpPort));
    d->udpFd = Bind(SOCK_DGRAM, udpPort, d->udpPort);
    if (d->udpFd < 0) {
        // The listener is given back before throwing, so the TCP port is not kept by an agent that
        // did not start.
        close(d->listenFd);
        d->listenFd = -1;
        throw std::runtime_error("tsim: cannot bind UDP 127.0.0.1:" + std::to_string(udpPort));
    }
    if (pipe(d->wake) != 0)
        throw std::runtime_error("tsim: no pipe");
    SetNonBlocking(d->wake[0]);
    SetNonBlocking(d->wake[1]);
    d->started = Clock::now();
    d->stopping = false;
    d->running = true;
    d->Log("listening 127.0.0.1:" + std::to_string(d->tcpPort) + ", heartbeats 127.0.0.1:" +
           std::to_string(d->udpPort));
    // The lock is still held here, so the new thread waits at its first lock until start() has
    // finished.
    d->thread = std::thread([this] {
        // Named, so that a profile of a process running the library beside
        // the agent tells their threads apart.
        pthread_setname_np(pthread_self(), "tsim");
        d->Loop();
    });
}

// Needs two separate lock scopes. The event thread must get mu to finish its pass, so joining with
// the lock held would deadlock, and the event thread cannot join itself.
void Agent::stop() {
    {
        std::lock_guard<std::recursive_mutex> g(d->mu);
        if (!d->running)
            return;
        d->stopping = true;
        d->Wake();
    }
    d->thread.join();
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // Closes the sockets but keeps the entries, so connections and records can still be read after
    // the stop.
    for (auto& [id, c] : d->conns)
        d->Close(c, "agent stopped");
    for (int* fd : {&d->listenFd, &d->heldFd, &d->udpFd, &d->wake[0], &d->wake[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    d->running = false;
    d->cv.notify_all();
}

// 0 before the first start; the number stays the same while the listener is stopped.
uint16_t Agent::port() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->tcpPort;
}

uint16_t Agent::heartbeatPort() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->udpPort;
}

// Applies to registrations that arrive from now on; answers already delayed keep their earlier
// copy.
void Agent::setRegistration(const RegistrationAnswer& a) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->registration = a;
}

void Agent::setOsCommandAnswer(const OsCommandAnswer& a) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->osAnswer = a;
}

void Agent::setProcessInfo(std::optional<std::vector<Kv>> info) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->processInfo = std::move(info);
}

void Agent::setControllingVostic(std::optional<std::vector<std::string>> appHostSocket) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->vostic = std::move(appHostSocket);
}

// The function runs on the event thread, not the caller's. One still pending at stop() stays in
// the list and is not run by it.
void Agent::after(int ms, std::function<void(Agent&)> fn) {
    d->After(ms, [this, fn = std::move(fn)] { fn(*this); });
}

// Called on the event thread after a registration answer is queued. It may send or drop, but must
// not wait for new traffic: the thread that would read it is the one waiting.
void Agent::onRegistration(std::function<void(Agent&, ConnId)> fn) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->registrationHook = std::move(fn);
}

bool Agent::send(ConnId c, const Msg& m) {
    return d->SendMsg(c, m);
}

// Adds no frame, so a test can send half a frame or pure noise.
bool Agent::sendRaw(ConnId c, std::string bytes) {
    // Made before the call, because bytes is moved in the same argument list and its size could
    // already be gone.
    std::string what = "raw " + std::to_string(bytes.size()) + " bytes";
    return d->Write(c, std::move(bytes), what);
}

// Sends the message unasked, whatever setRegistration says, and does not run the registration
// hook.
bool Agent::registered(ConnId c, uint32_t identification, int32_t appId, std::optional<std::string> version) {
    return send(c, d->RegisteredMsg(identification, appId, version));
}

bool Agent::checkLife(ConnId c, int32_t ref) {
    return send(c, Msg(mid::CheckLife).addInt(aid::ReferenceID, ref));
}

bool Agent::runMode(ConnId c, int32_t mode, int32_t ref) {
    return send(c, Msg(mid::ChangeAppRunMode).addInt(aid::RunMode, mode).addInt(aid::ReferenceID, ref));
}

// A negative port stands for the agent's own heartbeat port; 0 is sent as it is.
bool Agent::initHeartbeats(ConnId c, int32_t period, int32_t port) {
    return send(c, Msg(mid::InitHeartbeats)
                       .addInt(aid::HeartbeatPeriod, period)
                       .addInt(aid::HeartbeatPort, port < 0 ? heartbeatPort() : port));
}

bool Agent::suspend(ConnId c) {
    return send(c, Msg(mid::SuspendApplication));
}

bool Agent::custom(ConnId c, std::string data, int32_t ref) {
    return send(c, Msg(mid::AppCustomCommand).addBlock(aid::CustomData, std::move(data)).addInt(aid::ReferenceID, ref));
}

bool Agent::hostUnderControl(ConnId c, std::string app, std::string host, int32_t socket) {
    return send(c, Msg(mid::HostUnderControl)
                       .addText(aid::VosticAppName, std::move(app))
                       .addText(aid::VosticHostName, std::move(host))
                       .addInt(aid::VosticSocket, socket));
}

bool Agent::noControllingVostic(ConnId c) {
    return send(c, Msg(mid::NoControllingVostic));
}

// Queues all messages in a single write, so nothing else gets between them. They carry references
// 1 to n, which lets the receiver check for loss or reordering: n = 3 gives 1, 2, 3. With n of 0
// or less nothing is queued, yet the result is still true for an open connection.
bool Agent::flood(ConnId c, int n) {
    std::string bytes;
    for (int k = 1; k <= n; ++k)
        bytes += frame(pack(Msg(mid::AppLiveStatusEvent).addInt(aid::ReferenceID, k).addInt(aid::AppLiveStatus, 6)));
    return d->Write(c, std::move(bytes), "flood of " + std::to_string(n) + " REventAppLiveStatusChanged");
}

bool Agent::drop(ConnId c) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* conn = d->Find(c);
    if (!conn)
        return false;
    d->Close(*conn, "dropped by the agent");
    return true;
}

// While stalled, the client's data fills the socket buffers until its own sends are held up, and
// its close goes unnoticed. Sending to the client still works.
bool Agent::stall(ConnId c, bool on) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    Impl::Conn* conn = d->Find(c);
    if (!conn)
        return false;
    conn->stalled = on;
    d->Log("C" + std::to_string(c) + (on ? " stalled (not read)" : " read again"));
    d->Wake();
    return true;
}

bool Agent::unpackable(ConnId c) {
    // One attribute announced, its integer cut after two bytes.
    std::string body("\x01\x00\x00\x00\x14\x00\x00\x00\x00\x69\x00\x01", 12);
    return d->Write(c, frame(body), "unpackable frame 0x" + hex(body));
}

bool Agent::mistyped(ConnId c, uint32_t msgId, uint32_t attrId) {
    Msg m(msgId);
    // The reference is left out when it is the attribute under test, so that it does not occur
    // twice.
    if (attrId != aid::ReferenceID)
        m.addInt(aid::ReferenceID, 5);
    // Picks the wrong type on purpose: an integer attribute gets the text "12", a text or block
    // one the integer 12.
    if (KindOf(attrId) == KInt)
        m.addText(attrId, "12");
    else
        m.addInt(attrId, 12);
    return send(c, m);
}

// Puts ids 99 and 1000 and others with plain values into an otherwise ordinary life check.
bool Agent::highIds(ConnId c, int32_t ref) {
    return send(c, Msg(mid::CheckLife)
                       .addInt(aid::ReferenceID, ref)
                       .addInt(aid::IamNotVostic, 1)
                       .addInt(aid::GiveMeThreadsInfo, 1)
                       .addInt(aid::MultiLanguages, 1)
                       .addInt(99, 1)
                       .addText(1000, "x"));
}

bool Agent::longList(ConnId c, uint32_t msgId, uint32_t attrId) {
    // The lengths are given explicitly because the literals contain zero bytes. "abc" is a literal
    // of its own, since its letters are hex digits and would otherwise be read as part of the
    // escape before it.
    std::string block;
    if (attrId == aid::XKVData) {
        // Key "k", then a text value whose length (1024) runs past the block.
        block = std::string("\xC5\x60\x00\x81\x6B\x00\x08\x80", 8) + "abc";
    } else {
        // The list is the block with its length field as the total (13);
        // the count agrees, the pair's value length (1024) does not.
        block = std::string("\x00\x01\x00\x00\x01\x6B\x04\x00", 8) + "abc";
    }
    Msg m(msgId);
    m.addInt(aid::ReferenceID, 5);
    m.addBlock(attrId, block);
    return send(c, m);
}

// Accepted connections go on as before; only new ones are refused. Calling it again does nothing.
void Agent::stopListener() {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (d->listenFd >= 0) {
        // A listening socket stops listening at its shutdown, even while
        // the event thread's poll still holds it.
        shutdown(d->listenFd, SHUT_RDWR);
        if (d->heldFd >= 0)
            close(d->heldFd);
        // Kept open, not closed, so the port stays reserved until startListener or stop.
        d->heldFd = d->listenFd;
        d->listenFd = -1;
        d->Wake();
        d->Log("listener stopped");
    }
}

void Agent::startListener() {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (d->listenFd >= 0)
        return;
    // The stopped socket still holds the port: it listens again.
    if (d->heldFd >= 0 && listen(d->heldFd, 16) == 0) {
        // The descriptor is the same one, so it is still bound and non-blocking.
        d->listenFd = d->heldFd;
        d->heldFd = -1;
    } else {
        // Fallback when there is no held socket or it will not listen: it is closed first, so that
        // its hold on the port does not hinder the new bind to the same number.
        uint16_t bound = 0;
        if (d->heldFd >= 0) {
            close(d->heldFd);
            d->heldFd = -1;
        }
        d->listenFd = Bind(SOCK_STREAM, d->tcpPort, bound);
    }
    // Failure is told only through the log; listenFd stays -1, and a later call may try again.
    d->Log(d->listenFd >= 0 ? "listener started" : "listener could not be started");
    d->Wake();
}

// Returns a copy, so the caller can go through it while the event thread adds records.
std::vector<Received> Agent::received() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->recv;
}

std::vector<Received> Agent::received(uint32_t type) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    std::vector<Received> out;
    for (const Received& r : d->recv)
        if (r.type() == type)
            out.push_back(r);
    return out;
}

std::vector<HeartbeatReceived> Agent::heartbeats() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->hbs;
}

// Includes closed connections, in the order they were accepted.
std::vector<ConnInfo> Agent::connections() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    std::vector<ConnInfo> out;
    for (const auto& [id, c] : d->conns)
        out.push_back(c.info);
    return out;
}

// Empty only for an id not accepted so far; for a closed one info.open is false.
std::optional<ConnInfo> Agent::connection(ConnId c) const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->conns.find(c);
    if (it == d->conns.end())
        return std::nullopt;
    return it->second.info;
}

// Take this before an action and pass it as fromSeq to ignore older messages: after 7 records it
// returns 8.
uint64_t Agent::nextSeq() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->seq + 1;
}

uint64_t Agent::nextHeartbeatSeq() const {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->hbSeq + 1;
}

std::optional<Received> Agent::waitFor(const std::function<bool(const Received&)>& pred, Ms timeout,
                                       uint64_t fromSeq) {
    // The wait gives up one level of the recursive lock, so the caller must not already hold it,
    // or the event thread could not add a record.
    std::unique_lock<std::recursive_mutex> g(d->mu);
    std::optional<Received> found;
    // Tests the existing records at once and then after each notification, scanning from the
    // oldest, so the earliest match wins. pred runs under the lock and may see the same record
    // several times.
    d->cv.wait_for(g, timeout, [&] {
        for (const Received& r : d->recv)
            if (r.seq >= fromSeq && pred(r)) {
                // Copied, because recv may move its elements once the lock is released.
                found = r;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<Received> Agent::waitForRequest(uint32_t type, Ms timeout, uint64_t fromSeq) {
    return waitFor([type](const Received& r) { return r.type() == type; }, timeout, fromSeq);
}

// n is the connection's id, so 2 means the second one accepted. A connection that has already
// closed satisfies the wait too.
std::optional<ConnInfo> Agent::waitForConnection(int n, Ms timeout) {
    std::unique_lock<std::recursive_mutex> g(d->mu);
    std::optional<ConnInfo> found;
    d->cv.wait_for(g, timeout, [&] {
        auto it = d->conns.find(n);
        if (it == d->conns.end())
            return false;
        found = it->second.info;
        return true;
    });
    return found;
}

// Returns at once for a connection already closed. An id not accepted yet is waited for, and gives
// false at the timeout.
bool Agent::waitForClose(ConnId c, Ms timeout) {
    std::unique_lock<std::recursive_mutex> g(d->mu);
    return d->cv.wait_for(g, timeout, [&] {
        auto it = d->conns.find(c);
        return it != d->conns.end() && !it->second.info.open;
    });
}

// May return fewer than n after a timeout, or more if several arrived together; the caller must
// check the size.
std::vector<HeartbeatReceived> Agent::waitForHeartbeats(std::size_t n, Ms timeout, uint64_t fromSeq) {
    std::unique_lock<std::recursive_mutex> g(d->mu);
    auto pick = [&] {
        std::vector<HeartbeatReceived> out;
        for (const HeartbeatReceived& h : d->hbs)
            if (h.seq >= fromSeq)
                out.push_back(h);
        return out;
    };
    d->cv.wait_for(g, timeout, [&] { return pick().size() >= n; });
    return pick();
}

// Waits until the event thread has made a full pass begun after this call's request. If
// settleAsked goes from 3 to 4, the wait ends when settleDone is 4 or more, so one pass can serve
// several callers. From the event thread itself it could only time out.
bool Agent::settle(Ms timeout) {
    std::unique_lock<std::recursive_mutex> g(d->mu);
    if (!d->running)
        return false;
    uint64_t want = ++d->settleAsked;
    d->Wake();
    return d->cv.wait_for(g, timeout, [&] { return d->settleDone >= want; });
}

// The sink runs on whichever thread logs, with the lock held; an empty function turns logging off.
void Agent::setLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->logSink = std::move(sink);
}

} // namespace tsim
