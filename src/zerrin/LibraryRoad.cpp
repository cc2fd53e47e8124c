// The connection-library road: framing callbacks, the connect, exception and
// input callbacks of the Zerrin connections, and the shared input queue.
#include "zerrin/LibraryRoad.h"

#include "conn/ConnWriteFlush.h"
#include "settings/Locks.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using zerrin::log;

conn_queue socket_queue{};
std::atomic<bool> libraryRoadUp{false};

protocol yorProtocol = {yorProtoInit,
                        yorProtoDispose,
                        yorProtoPacketLength,
                        yorProtoProcessInput,
                        yorProtoProcessOutput,
                        nullptr,
                        nullptr,
                        nullptr,
                        0};

int yorProtoInit(connection*) {
    return 0;
}

int yorProtoDispose(connection*) {
    return 0;
}

namespace {

// The length field of the frame header at buf (unsigned, big-endian).
int lengthField(const unsigned char* buf) {
    return (buf[2] << 8) | buf[3];
}

} // namespace

int yorProtoPacketLength(connection*, const unsigned char* buf, int len) {
    if (!buf || len < 6)
        return 0;
    // The first frame, and the whole frames that follow it in what was read,
    // up to kUnitBound bytes: one unit (one record, one queue entry, one
    // hand-over) for all the answers of a read, where each frame was a unit
    // of its own. A first frame of 6 bytes (a header alone, or a length
    // below 2, read as a header alone) is a unit of its own, as ever; a
    // length below 2 later ends the unit before it.
    const int first = lengthField(buf);
    int total = (first < 2 ? 2 : first) + 4;
    if (total > len || total == 6)
        return total;
    while (len - total >= 6) {
        const int L = lengthField(buf + total);
        if (L < 2 || L + 4 > len - total || total + L + 4 > kUnitBound)
            break;
        total += L + 4;
    }
    return total;
}

int yorProtoProcessInput(connection*, const unsigned char* buf, int len, unsigned char** data_buf,
                         int* data_len) {
    *data_buf = const_cast<unsigned char*>(buf);
    *data_len = len;
    return 0;
}

int yorProtoProcessOutput(connection*, const unsigned char* buf, int len, unsigned char** new_buf,
                          int* new_len) {
    *new_buf = const_cast<unsigned char*>(buf);
    *new_len = len;
    return 0;
}

void connectedLocked(int fd);
void disconnectedLocked(int fd);

namespace {

thread_local bool tCallingWithThreadLock = false;

} // namespace

CallingWithThreadLock::CallingWithThreadLock() : previous(tCallingWithThreadLock) {
    tCallingWithThreadLock = true;
}

CallingWithThreadLock::~CallingWithThreadLock() {
    tCallingWithThreadLock = previous;
}

bool CallingWithThreadLock::active() {
    return tCallingWithThreadLock;
}

namespace {

// csThread for a callback, unless this thread holds it already (a callback
// run inside a call this thread made with the lock held). The callback does
// not wait for it: the connection library holds the connection's own lock
// while it calls back, and a thread that holds csThread may be waiting for
// that lock inside conn_write. When csThread is busy the callback runs again
// from a timer of 1 ms, outside the connection's lock.
ThreadLock callbackLock() {
    if (CallingWithThreadLock::active())
        return std::unique_lock<LibraryMutex>(csThread, std::defer_lock);
    return std::unique_lock<LibraryMutex>(csThread, std::try_to_lock);
}

bool lockTaken(const ThreadLock& guard) {
    return guard.owns_lock() || CallingWithThreadLock::active();
}

// How many times this road closed each descriptor number. A callback that
// must wait for the lock notes the count and runs from a timer; by then the
// connection it was about may be closed and its number given to a new
// connection, which the callback must not touch. Never destroyed: a
// connection may still be closed while the process exits.
std::mutex closesLock;
std::unordered_map<int, uint32_t>& closes() {
    static auto* table = new std::unordered_map<int, uint32_t>();
    return *table;
}

uint32_t closesOf(int fd) {
    std::lock_guard<std::mutex> g(closesLock);
    auto it = closes().find(fd);
    return it == closes().end() ? 0 : it->second;
}

// Held by a batch written to the library with csThread released, and by
// every close of a library connection, so that the two never meet. A close
// from the library's own callbacks only tries it: the writer may be waiting
// inside conn_write for the connection's lock, which the library holds while
// it calls back. Busy, the callback runs again from a timer, as one that finds
// csThread busy does.
std::mutex libraryWriteLock;
// This thread is writing a batch with csThread released (no callback should
// run here; if one does, it does not close under the writer).
thread_local bool tWritingBatch = false;

void closeLibraryConnectionHeld(int fd) {
    {
        CallingWithThreadLock held;
        conn_close(fd);
    }
    // Counted once closed: a callback for this connection that comes during
    // the close is dropped, one for a later connection on the number is not.
    std::lock_guard<std::mutex> g(closesLock);
    ++closes()[fd];
}

struct Deferred {
    int fd;
    uint32_t closes;
    void (*locked)(int);
};

// The callbacks waiting on a timer; kept here, so that one still waiting
// when the library shuts down (its timer never runs) is not a leak.
std::unordered_set<Deferred*>& waiting() {
    static auto* set = new std::unordered_set<Deferred*>();
    return *set;
}

std::unique_ptr<Deferred> takeWaiting(void* arg) {
    auto* d = static_cast<Deferred*>(arg);
    std::lock_guard<std::mutex> g(closesLock);
    waiting().erase(d);
    return std::unique_ptr<Deferred>(d);
}

// Hands d to a timer of 1 ms; false when no timer can be made.
bool armRetry(std::unique_ptr<Deferred>& d);

void retry(void* arg) {
    std::unique_ptr<Deferred> d = takeWaiting(arg);
    auto guard = callbackLock();
    if (!lockTaken(guard)) {
        if (closesOf(d->fd) != d->closes)
            return;
        if (armRetry(d))
            return;
        guard = std::unique_lock<LibraryMutex>(csThread);
    }
    // Closes happen under csThread: checked with it held.
    if (closesOf(d->fd) != d->closes)
        return; // its connection was closed meanwhile
    d->locked(d->fd);
}

bool armRetry(std::unique_ptr<Deferred>& d) {
    {
        std::lock_guard<std::mutex> g(closesLock);
        waiting().insert(d.get());
    }
    if (conn_add_timer(1, retry, d.get()) != 0) {
        d.release();
        return true;
    }
    std::lock_guard<std::mutex> g(closesLock);
    waiting().erase(d.get());
    return false;
}

// Runs locked(fd) with csThread from a timer of 1 ms, unless the connection
// is closed before; false when no timer could be made.
bool laterOnTimer(void (*locked)(int), int fd) {
    auto d = std::make_unique<Deferred>(Deferred{fd, closesOf(fd), locked});
    return armRetry(d);
}

// As laterOnTimer, from a callback that does not hold csThread.
void later(void (*locked)(int), int fd) {
    if (laterOnTimer(locked, fd))
        return;
    // No timer: wait for the lock after all (rare: timers exhausted).
    std::lock_guard<LibraryMutex> guard(csThread);
    locked(fd);
}

// "%02d/%02d/%02d %02d:%02d:%02d.%03d " of the local time, for the callbacks' lines.
std::string timeText() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d.%03d ", t.tm_mon + 1, t.tm_mday,
                  t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

} // namespace

void closeLibraryConnection(int fd) {
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> w(libraryWriteLock);
    closeLibraryConnectionHeld(fd);
}

uint32_t libraryCloses(int fd) {
    return closesOf(fd);
}

int writeLibraryBatch(int fd, uint32_t closesSeen, const char* bytes, int length) {
    std::lock_guard<std::mutex> w(libraryWriteLock);
    if (fd < 0 || closesOf(fd) != closesSeen)
        return kClosedMeanwhile;
    struct Writing {
        Writing() { tWritingBatch = true; }
        ~Writing() { tWritingBatch = false; }
    } writing;
    return conn_write_flush(fd, bytes, length);
}

void connectedLocked(int fd) {
    try {
        int localPort = 0;
        conn_get_sock_name(fd, &localPort);
        char peerHost[256] = {};
        int peerPort = 0;
        conn_get_peer_name(fd, peerHost, &peerPort);
        TCPIPSocket* conn = sktList.getSocketForFd(fd);
        if (!conn)
            return;
        log(flow, ksNO_PORT, 0, "connect_handler()",
            "%s connection handler successfully connected to socket name = %s fd = %d, Kestova port = %d, "
            "Zerrin host = %s, Zerrin port = %d",
            timeText().c_str(), conn->getSocketName(), fd, localPort, peerHost, peerPort);
        conn_set_input_handler(fd, input_handler_kestova);
        conn_set_protocol(fd, &yorProtocol);
        conn->setConnectQueued(false);
        conn->setConnected(true);
        // The login goes out now, as the raw road sends it the moment its
        // connect completes: left to the next connection cycle, it would wait
        // for a driver thread's next request or watch, which may be seconds
        // away while every driver thread waits out a reply. The connection
        // library lets a callback write on its own connection.
        if (conn->sLoginToZerrin() && conn->getState() == CONNECTED)
            conn->setState(LOGININPROCESS);
    } catch (...) {
        // Nothing may leave a callback of the connection library.
    }
}

void disconnectedLocked(int fd) {
    try {
        TCPIPSocket* conn = sktList.getSocketForFd(fd);
        if (!conn)
            return;
        // A batch being written to the library with csThread released keeps
        // the close waiting: this runs again a millisecond later. The writer
        // may be this very thread (a callback inside its write): then it
        // cannot be waited for.
        std::unique_lock<std::mutex> w(libraryWriteLock, std::defer_lock);
        if (tWritingBatch || !w.try_lock()) {
            if (laterOnTimer(disconnectedLocked, fd) || tWritingBatch)
                return;
            // No timer (rare: timers exhausted): the writer is waited for.
            w.lock();
        }
        int cause = 0;
        if (int* c = conn_get_exception_cause())
            cause = *c;
        int localPort = 0;
        conn_get_sock_name(fd, &localPort);
        // What the requests queued on it will not be written now.
        conn->dropOutput();
        closeLibraryConnectionHeld(fd);
        // The descriptor number may go to another connection now: the
        // reconnect's close must not close it again.
        conn->setFd(-1);
        conn->setState(DISCONNECTED);
        conn->setConnectQueued(false);
        log(debug, ksNO_PORT, 0, "exception_handler()",
            "%s Socket with socket name = %s, fd = %d, Kestova port = %d is disconnected from Zerrin\n",
            timeText().c_str(), conn->getSocketName(), fd, localPort);
        log(detail, ksNO_PORT, 0, "exception_handler()", "Exception cause reported for fd = %d: %d", fd,
            cause);
    } catch (...) {
    }
}

void connect_handler(int fd) {
    auto guard = callbackLock();
    if (!lockTaken(guard))
        return later(connectedLocked, fd);
    connectedLocked(fd);
}

void exception_handler(int fd) {
    auto guard = callbackLock();
    if (!lockTaken(guard))
        return later(disconnectedLocked, fd);
    disconnectedLocked(fd);
}

void queueReceivedUnit(int fd, const unsigned char* data, int length) {
    SocketList::ResponseBatch batch;
    cutReceivedUnit(fd, data, length, batch);
    sktList.addResponseMsgsToList(batch);
}

void cutReceivedUnit(int fd, const unsigned char* data, int length, SocketList::ResponseBatch& batch,
                     SocketList::ResponseBatch* spares) {
    if (!data || length <= 0)
        return;
    auto add = [&](const unsigned char* p, int n) {
        const char* text = reinterpret_cast<const char*>(p);
        if (spares && !spares->empty()) {
            std::unique_ptr<ResponseMsgsToProcess> record = std::move(spares->back());
            spares->pop_back();
            record->assign(fd, text, n);
            batch.push_back(std::move(record));
            return;
        }
        batch.push_back(std::make_unique<ResponseMsgsToProcess>(fd, text, n));
    };
    if (length == 6) {
        add(data, 6);
        return;
    }
    int offset = 0;
    while (length - offset >= 6) {
        int L = lengthField(data + offset);
        if (L < 2)
            break;
        int body = L - 2;
        if (offset + 6 + body > length)
            break;
        if (body > 0)
            add(data + offset + 6, body);
        else
            // A header-only frame inside a larger unit is still a frame of its own.
            add(data + offset, 6);
        offset += 6 + body;
    }
}

void input_handler_kestova(int) {
    // Every unit waiting in the shared queue is taken, and each is charged to
    // the connection it arrived on (the queue serves all connections). Their
    // messages enter the received queue together, with one wake of its
    // waiters: a lock and a wake for each message met the waiters' own
    // taking of them at every turn. The records are the ones the driver's
    // threads have dispatched, filled again here (spares).
    thread_local SocketList::ResponseBatch batch;
    thread_local SocketList::ResponseBatch spares;
    for (;;) {
        request* r = conn_get_request_from_queue(&socket_queue);
        if (!r)
            break;
        try {
            cutReceivedUnit(conn_request_socket(r), conn_request_data(r), conn_request_length(r), batch,
                            &spares);
        } catch (...) {
        }
        stats.setSocketRead();
        conn_free_request(r);
    }
    try {
        sktList.addResponseMsgsToList(batch, &spares);
    } catch (...) {
        batch.clear();
    }
}
