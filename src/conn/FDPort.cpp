// The descriptor transport base: readiness dispatch, interest masks, the
// gathered write batch, and the "fd" transport's adopt and close.
#include "conn/FDPort.h"

#include "conn/ConnLibBase.h"
#include "conn/FDQueue.h"
#include "conn/PortTrace.h"
#include "kestova/conn_api.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Turns readiness found by the queue into port events: HandleFDEvent receives the ready bits and
// passes them to the read, write and exception handlers, which steer later waits through the
// interest masks. A descriptor enters the queue in Create and leaves it, at the latest, in the
// destructor. Output moves in batches: FillSendBuffers takes one, a gathered write sends some of
// it, and UpdateSendBuffers trims what went. A socket's identity and its pending error are kept
// beside its number, so that a reused number is not closed and an error read early is not lost.
static_assert(static_cast<int>(CONN_IOCTL_SOCKET_QUEUES) == static_cast<int>(PORT_GET_SOCKET_QUEUES),
              "the exported control is the port's");

namespace {
// A gathered write that never raises SIGPIPE on a socket whose peer is gone.
ssize_t GatherWrite(int sd, iovec* v, int n, int flags = 0) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(sd, &m, MSG_NOSIGNAL | flags);
    // sendmsg works on sockets alone. A pipe or another kind of descriptor answers ENOTSOCK, and
    // writev then sends the same vector.
    if (w < 0 && errno == ENOTSOCK)
        w = ::writev(sd, v, n);
    return w;
}
} // namespace

FDPort::FDPort(FDQueue& q) : queue(q) {}

FDPort::~FDPort() {
    // The posted list links ports by pointer, so this entry must go before the object's memory
    // does.
    queue.Unpost(*this);
    // Out of the queue before the object goes, whatever another thread's
    // wait holds.
    if (bQueued)
        queue.RemoveNow(*this);
    delete req;
    req = nullptr;
    if (ctx) {
        // An unfinished batch is freed with 1008, the code of a failed write; UpdateSendBuffers
        // frees a finished one with 0.
        SENDCONTEXT* c = ctx;
        ctx = nullptr;
        FreeContext(c, 1008);
    }
}

ConnLibBase* FDPort::GetLib() {
    return queue.GetInstance();
}

void FDPort::SetEventMask(int mask) {
    // fetch_or gives the mask as it was, so the queue is told only when a bit is new. With old 1
    // and mask 5 the union is 5 and the queue is called; with mask 1 nothing changed and it is
    // not.
    int old = eventMask.fetch_or(mask);
    if ((old | mask) != old)
        queue.OnEventMaskSet(*this, mask);
}

void FDPort::ClrEventMask(int mask) {
    int old = eventMask.fetch_and(~mask);
    if ((old & ~mask) != old)
        queue.OnEventMaskClr(*this, mask);
}

void FDPort::ClrScanMask(int mask) {
    // The queue waits on scanMask & eventMask, so it is told only when that intersection changes.
    // With scanMask 7 and eventMask 1, clearing 2 leaves the intersection at 1 and makes no call;
    // clearing 1 drops it to 0 and does.
    int old = scanMask.fetch_and(~mask);
    int em = eventMask.load();
    if (((old & ~mask) & em) != (old & em))
        queue.OnEventMaskClr(*this, mask);
}

int FDPort::Create(int newFd, int) {
    if (newFd == -1) {
        PORT_TRACE_ERROR("Invalid socket\n");
        return 1000;
    }
    if (ConnVerifyFileDescriptor(newFd) != 0)
        return 1024;
    // Set before Add, which reads the socket's device and inode through fd.
    fd = newFd;
    SetFlag(PORT_FLAG_EXTERNAL);
    int rc = queue.Add(*this);
    if (rc != 0) {
        // Forgotten on failure, so a later CloseDescriptor finds -1 and leaves the application's
        // descriptor open.
        fd = -1;
        fdDev = fdIno = 0;
        return rc;
    }
    // HandleFDEvent turns away a port that is neither connected nor closing, so the state is set
    // before read interest is asked for.
    SetState(PORT_STATE_CONNECTED);
    SetEventMask(FD_READ_BIT);
    return 0;
}

int FDPort::Control(int cmd, void* arg, int size) {
    switch (cmd) {
    case PORT_GET_ZERO:
        if (!arg || size < 4) {
            PORT_TRACE_CALL("_CHECK_IOCTL(int,arg,size)", 1014);
            return 1014;
        }
        *static_cast<int32_t*>(arg) = 0;
        return 0;
    case PORT_UNREGISTER:
        // The caller may close the descriptor once this returns: the port
        // leaves the queue now, not at the loop's next look.
        return queue.RemoveNow(*this) == 0 ? 0 : 1016;
    case PORT_GET_SOCKET_QUEUES: {
        if (!arg || size < 8) {
            PORT_TRACE_CALL("_CHECK_IOCTL(int[2],arg,size)", 1014);
            return 1014;
        }
        if (fd == -1 || bFdLost)
            return 1012;
        int unacked = 0, unsent = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacked) != 0)
            return 1012;
        // The unsent count is optional: a failure here reports -1 and the call still succeeds. The
        // first count includes the second: with 5000 bytes unacknowledged, of which 3000 were not
        // sent yet, the result is 5000 and 3000.
        if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
            unsent = -1;
        auto* out = static_cast<int32_t*>(arg);
        out[0] = unacked;
        out[1] = unsent;
        return 0;
    }
    case PORT_GET_SOCKPORT: {
        if (!arg || size < 4) {
            PORT_TRACE_CALL("_CHECK_IOCTL(int,arg,size)", 1014);
            return 1014;
        }
        int port = 0;
        int rc = _ConnGetSockPort(fd, port);
        if (rc != 0) {
            PORT_TRACE_CALL("_ConnGetSockPort(fd,temp)", rc);
            return rc;
        }
        *static_cast<int32_t*>(arg) = port;
        return 0;
    }
    default:
        return IOPort::Control(cmd, arg, size);
    }
}

int FDPort::Read(void* data, unsigned size, unsigned& n) {
    ssize_t r = ::read(fd, data, size);
    if (r > 0) {
        n = static_cast<unsigned>(r);
        return 0;
    }
    n = 0;
    // An interrupted or empty read is success with n at 0. End of stream also leaves n at 0 but
    // returns 1009, so callers must tell them apart by the return code.
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    return 1009;
}

int FDPort::Poll(PORT_SCAN_ARGS& args) {
    return queue.Poll(*this, args);
}

int FDPort::WriteAll(CBUFFER* buffers, int count) {
    iovec v[16];
    int n = 0;
    for (int i = 0; i < count; ++i) {
        // Empty entries take no place in v, and a negative size would become a huge length once
        // cast to size_t.
        if (buffers[i].size <= 0)
            continue;
        v[n].iov_base = const_cast<void*>(buffers[i].data);
        v[n].iov_len = static_cast<size_t>(buffers[i].size);
        ++n;
    }
    iovec* cur = v;
    while (n > 0) {
        ssize_t w = GatherWrite(fd, cur, n);
        if (w < 0) {
            // An interrupted write took no bytes, so the same vector is sent again.
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // A socket left non-blocking: wait until it takes more.
                if (_ConnScanSocket(fd, FD_WRITE_BIT, -1, nullptr) == 0)
                    continue;
            }
            return 1008;
        }
        // A short write resumes inside an entry. With entries of 100 and 50 and 120 written, the
        // first is passed over, left becomes 20, and the second goes on at offset 20 with 30 bytes
        // to send.
        size_t left = static_cast<size_t>(w);
        while (n > 0 && left >= cur->iov_len) {
            left -= cur->iov_len;
            ++cur;
            --n;
        }
        if (n > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + left;
            cur->iov_len -= left;
        }
    }
    return 0;
}

int FDPort::SyncSend(CBUFFER* buffers, int count, void*, const CONN_ADDRESS*) {
    // WriteAll gathers into an array of 16, so a longer list is refused before any byte goes out.
    if (count > 16)
        return 1014;
    if (count < 0 || (!buffers && count > 0))
        return 1014;
    return WriteAll(buffers, count);
}

int FDPort::TrySend(int, int) {
    // Nothing is written here. The interest is set before the wake, so the wait prepared next
    // includes it.
    SetEventMask(FD_WRITE_BIT);
    // Output queued from another thread than the loop's leaves at its next
    // pass: a wait already begun is ended, once the stack is let go (until
    // then the loop could not take the port).
    if (!WakeAtRelease(queue, this))
        queue.Wake();
    return 0;
}

int FDPort::ClosePort(int) {
    if (bFdLost)
        return 0;
    PORT_TRACE_ERROR("Application error, conn_close used for external port %d\n", fd);
    if (queue.Remove(*this) == 2) {
        // Remove returned 2: the queue is busy. The state must be set before the wake, because the
        // queue's scan finishes the close of ports it finds in CLOSE_PENDING.
        SetState(PORT_STATE_CLOSE_PENDING);
        WakeForClose();
        return 2;
    }
    return 0;
}

void FDPort::CloseDescriptor() {
    if (fd != -1 && !bFdLost) {
        // An fdIno of 0 means no identity was recorded, so there is nothing to compare and the
        // descriptor is closed.
        if (fdIno != 0 && !FDQueue::SameSocket(*this))
            PORT_TRACE_ERROR("Socket %d was closed under its port and the number is another socket's now: "
                             "the port leaves it open\n",
                             fd);
        else
            ::close(fd);
    }
    fd = -1;
    fdDev = fdIno = 0;
}

void FDPort::LoseDescriptor() {
    // Set before the close begins: from here ClosePort returns at once and CloseDescriptor closes
    // nothing, whatever path the close takes.
    bFdLost = true;
    fd = -1;
    if (state == PORT_STATE_CLOSED)
        return;
    // Closed from any state but an error's or a close already asked for: the
    // close ends with the connection's closed event, which the state table
    // takes from a closing port.
    if (state != PORT_STATE_CLOSING && state != PORT_STATE_CLOSE_PENDING && state != PORT_STATE_ERROR)
        SetState(PORT_STATE_CLOSING);
    close_flags = 0;
    TryClosePort(true);
}

void FDPort::WakeForClose() {
    // The queue is busy in another thread (waiting, mostly): it finishes the
    // close at its next scan, which this starts once the stack is let go.
    if (!WakeAtRelease(queue, nullptr))
        queue.Wake();
}

int FDPort::HandleFDEvent(int ev, void* cookie) {
    PortLock lock(this);
    // The port may have changed state between the queue's look and this call.
    if (state != PORT_STATE_CONNECTED && state != PORT_STATE_CLOSING)
        return 1000;
    if (ev & FD_READ_BIT)
        HandleRead(cookie);
    // The state is tested again before each later handler, since the notification made by the one
    // before may have closed the port.
    if ((ev & FD_WRITE_BIT) && (state == PORT_STATE_CONNECTED || state == PORT_STATE_CLOSING))
        HandleWrite(1);
    if ((ev & FD_EXCEPT_BIT) && (state == PORT_STATE_CONNECTED || state == PORT_STATE_CLOSING))
        RaiseException(1006, errno, nullptr);
    return 0;
}

int FDPort::HandleRead(void* cookie) {
    // The application reads its own descriptor.
    Notify(CONN_EVENT_DATA, nullptr, 0, nullptr, cookie);
    // A queue that hands out a read with ReadInterest::kClear has dropped this interest; setting
    // it again lets data left unread be reported on a later pass.
    SetEventMask(FD_READ_BIT);
    return 0;
}

int FDPort::HandleWrite(int) {
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "Handle write %d, %d,%d\n", fd, nTotalBytes, nIob);
    // Writability is reported once per request for it; level-triggered
    // readiness would otherwise report it on every pass.
    ClrEventMask(FD_WRITE_BIT);
    // Comes after the clear, so a TrySend made inside the notification keeps its new write
    // interest.
    return Notify(CONN_EVENT_WRITABLE, nullptr, 0);
}

int FDPort::Enable(bool on) {
    if (on)
        SetEventMask(FD_READ_BIT);
    else
        ClrEventMask(FD_READ_BIT);
    return 0;
}

int FDPort::GetFDError() {
    return errno;
}

int FDPort::Write(void* data, unsigned size, unsigned& written) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0) {
        written = 0;
        // A write that cannot proceed now counts as success with nothing written; the caller keeps
        // its data and tries again.
        return (errno == EINTR || errno == EAGAIN) ? 0 : 1008;
    }
    written = static_cast<unsigned>(w);
    return 0;
}

int FDPort::Write(IOBUFFER* b, int count, unsigned& written) {
    iovec v[16];
    // At most 16 entries are offered in one call. The caller must go by written, not by the count
    // it passed.
    int n = count > 16 ? 16 : count;
    for (int i = 0; i < n; ++i) {
        v[i].iov_base = b[i].data;
        v[i].iov_len = b[i].size;
    }
    ssize_t w = GatherWrite(fd, v, n);
    if (w < 0) {
        written = 0;
        return (errno == EINTR || errno == EAGAIN) ? 0 : 1008;
    }
    written = static_cast<unsigned>(w);
    return 0;
}

int FDPort::WriteNoWait(IOBUFFER* b, int count, unsigned& written) {
    iovec v[16];
    int n = count > 16 ? 16 : count;
    for (int i = 0; i < n; ++i) {
        v[i].iov_base = b[i].data;
        v[i].iov_len = b[i].size;
    }
    // MSG_DONTWAIT applies to this call alone and leaves the descriptor's mode as it is; a full
    // socket then gives 0 with nothing written.
    ssize_t w = GatherWrite(fd, v, n, MSG_DONTWAIT);
    if (w < 0) {
        written = 0;
        return (errno == EINTR || errno == EAGAIN) ? 0 : 1008;
    }
    written = static_cast<unsigned>(w);
    return 0;
}

int FDPort::FillSendBuffers() {
    // A batch in progress is kept, because taking another would overwrite iob and the only pointer
    // to its context.
    if (nTotalBytes > 0)
        return nTotalBytes;
    int n = 0;
    ctx = FillBuffers(iob, n, 0);
    if (!ctx) {
        nIob = 0;
        nTotalBytes = 0;
        return 0;
    }
    nIob = n;
    nTotalBytes = ctx->nTotalBytes;
    return nTotalBytes;
}

void FDPort::UpdateSendBuffers(unsigned n) {
    if (static_cast<int>(n) >= nTotalBytes) {
        SENDCONTEXT* c = ctx;
        // The batch is cleared before its context is freed, so code reached from FreeContext finds
        // none in progress.
        ctx = nullptr;
        nTotalBytes = 0;
        nIob = 0;
        if (c)
            FreeContext(c, 0);
        return;
    }
    // With entries of 100, 50 and 70 and n at 120, the total falls from 220 to 100, the first
    // entry is passed over, and the second keeps 30 bytes from offset 20. The rest then moves down
    // to iob[0] and nIob becomes 2.
    nTotalBytes -= static_cast<int>(n);
    int first = 0;
    while (first < nIob && n >= iob[first].size) {
        n -= iob[first].size;
        ++first;
    }
    if (first < nIob) {
        iob[first].data = static_cast<char*>(iob[first].data) + n;
        iob[first].size -= n;
    }
    for (int i = first; i < nIob; ++i)
        iob[i - first] = iob[i];
    nIob -= first;
}

// Socket functions of the transports.

int CreateSocket(int family) {
    int sd = ::socket(family, SOCK_STREAM, 0);
    if (sd < 0) {
        PORT_TRACE_CALL("socket(family)", errno);
        return -1;
    }
    if (ConnVerifyFileDescriptor(sd) != 0) {
        ::close(sd);
        PORT_TRACE_LIFE("socket(tcp,%d) - cannot be used\n", sd);
        return -1;
    }
    return sd;
}

int FDPort::TakeSocketError() {
    // The exchange hands a kept error to one caller only, even when two threads ask at once.
    int kept = keptError.exchange(0);
    return kept != 0 ? kept : conn_get_socket_error(fd);
}

int FDPort::PeekSocketError() {
    int kept = keptError.load();
    if (kept != 0)
        return kept;
    int err = conn_get_socket_error(fd);
    // Reading SO_ERROR clears it in the socket, so a real error must be stored. If another thread
    // stored one first, the exchange fails, puts that value in none, and the earlier error is
    // returned.
    if (err > 0) {
        int none = 0;
        if (!keptError.compare_exchange_strong(none, err))
            err = none;
    }
    return err;
}

int conn_get_socket_error(int sd) {
    int err = 0;
    socklen_t len = sizeof err;
    // On -1 errno still holds the reason, which VerifyInvalidSockets reads.
    if (::getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    if (err == EINTR || err == EAGAIN)
        return 0;
    return err;
}

int WaitSyncConnect(int sd, int timeout) {
    // A non-blocking connect makes the socket writable when it ends, refused or not.
    int rc = _ConnScanSocket(sd, FD_WRITE_BIT, timeout, nullptr);
    return rc;
}

int _ConnGetAddressFamily(const CONN_SOCKADDR* sa) {
    return sa ? sa->sa_family : 0;
}

void ReadSocketAddresses(int sd, CONN_ADDRESS pair[2]) {
    // An address that cannot be read, such as the peer of an unconnected socket, stays all zero.
    std::memset(pair, 0, 2 * sizeof(CONN_ADDRESS));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(sd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        ConnInitSocketAddress(&pair[0], &ss, static_cast<int>(len));
    // getsockname stored the local address's length here; the full size is restored so the peer's
    // address is not cut short.
    len = sizeof ss;
    if (::getpeername(sd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        ConnInitSocketAddress(&pair[1], &ss, static_cast<int>(len));
}

int SetQueueMask(FDPort& port, int mask) {
    // These bits are readiness found and not yet handed out, apart from the interest held in
    // eventMask.
    return port.events |= mask;
}
int ClrQueueMask(FDPort& port, int mask) {
    return port.events &= ~mask;
}
int ClrQueueMask(FDPort& port) {
    return port.events = 0;
}
int GetQueueMask(FDPort& port) {
    return port.events;
}
