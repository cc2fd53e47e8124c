// TCP transport.
#include "conn/FDTCPPort.h"

#include "conn/FDQueue.h"
#include "conn/PortTrace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
void SetNoDelay(int sd) {
    int one = 1;
    ::setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetNonBlocking(int sd, bool on) {
    int fl = ::fcntl(sd, F_GETFL, 0);
    if (fl < 0)
        return;
    ::fcntl(sd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

const char* AddrText(const CONN_ADDRESS* a, char* buf, unsigned size) {
    return a ? ConnAddressToStringDebug(a, buf, size) : "(null)";
}

int ConnectTimeoutOf(int flags) {
    return (flags >> 10) & 0x1fffff;
}
} // namespace

FDTCPPort::~FDTCPPort() {
    // Out of the queue before the object goes, whatever another thread's
    // wait holds.
    if (bQueued)
        queue.RemoveNow(*this);
    CloseDescriptor();
}

int FDTCPPort::CreateSocket(int family, const CONN_SOCKADDR&, int) {
    int sd = ::CreateSocket(family);
    if (sd < 0)
        return 1000;
    CloseDescriptor();
    bFdLost = false;
    fd = sd;
    return 0;
}

int FDTCPPort::BindSocket(const CONN_SOCKADDR& local, int size) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), static_cast<socklen_t>(size)) != 0) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "bind(%d,%s)=%d\n", fd, "", errno);
        return 1005;
    }
    return 0;
}

int ListenSocket(int sd, CONN_ADDRESS& local, int backlog) {
    if (sd == -1)
        return -1;
    SetNoDelay(sd);
    SetNonBlocking(sd, true);
    int reuse = conn_get_reuse_addr() ? 1 : 0;
    ::setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    char text[128];
    if (::bind(sd, reinterpret_cast<const sockaddr*>(&local.addr.saddr),
               static_cast<socklen_t>(local.ca_size)) != 0) {
        int err = errno;
        PORT_TRACE_LIFE("cannot bind socket %d to the address %s, error - %s (%d)\n", sd,
                        AddrText(&local, text, sizeof text), ConnGetOsErrorName(err), err);
        return 1005;
    }
    if (::listen(sd, backlog ? backlog : 5) != 0) {
        int err = errno;
        PORT_TRACE_LIFE("listen fails, socket %d, address %s, error - %s (%d)\n", sd,
                        AddrText(&local, text, sizeof text), ConnGetOsErrorName(err), err);
        return 1003;
    }
    return 0;
}

int FDTCPPort::Listen(const CONN_ADDRESS& address, int backlog, int) {
    CONN_ADDRESS local{};
    int rc = ConnAddressGetSockAddrLocal(&address, &local);
    if (rc != 0) {
        PORT_TRACE_CALL("ConnAddressGetSockAddrLocal(&addr,&local)", rc);
        return rc;
    }
    char text[128];
    if (fd == -1) {
        // The layer above did not make a socket: make one of the address's family.
        int sd = ::CreateSocket(local.addr.saddr.sa_family);
        if (sd < 0) {
            PORT_TRACE_ERROR("listen(%s,%d) internal error, invalid socket\n",
                             AddrText(&local, text, sizeof text), local.addr.saddr.sa_family);
            return 1003;
        }
        fd = sd;
    }
    rc = ListenSocket(fd, local, backlog);
    if (rc != 0) {
        PORT_TRACE_ERROR("listen(%s,%d) fails, rc=%d\n", AddrText(&local, text, sizeof text),
                         local.addr.saddr.sa_family, rc);
        return rc;
    }
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "listen(%s,%d)=%d\n", AddrText(&local, text, sizeof text),
                    local.addr.saddr.sa_family, fd);
    rc = queue.Add(*this);
    if (rc != 0)
        return rc;
    SetEventMask(FD_READ_BIT | FD_ACCEPT_BIT);
    SetState(PORT_STATE_LISTEN);
    return 0;
}

int FDTCPPort::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) {
    int family = 0;
    int rc = ConnGetSockAddrFamily(&remote, local, &family);
    if (rc != 0) {
        PORT_TRACE_CALL("ConnGetSockAddrFamily(&addr,local,&family)", rc);
        return rc;
    }
    CONN_ADDRESS localSock{};
    rc = ConnAddressGetSockAddrLocal(local, &localSock);
    if (rc != 0) {
        PORT_TRACE_CALL("ConnAddressGetSockAddrLocal(local,&si_addrlocal)", rc);
        return rc;
    }
    char text[128];
    if (fd == -1) {
        int sd = ::CreateSocket(localSock.addr.saddr.sa_family);
        if (sd < 0) {
            PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "socket(%s) fails - %d\n",
                            AddrText(&remote, text, sizeof text), errno);
            return 1000;
        }
        fd = sd;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&localSock.addr.saddr),
               static_cast<socklen_t>(localSock.ca_size)) != 0) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "bind(%d,%s)=%d\n", fd,
                        AddrText(&localSock, text, sizeof text), errno);
        return 1005;
    }
    CONN_ADDRESS name{};
    if (flags & 0x1) {
        SetNoDelay(fd);
        SetNonBlocking(fd, true);
        SetState(PORT_STATE_CONNECTING);
        // Names are looked up here, through the system; an instance that
        // resolves asynchronously answers later with control 15.
        rc = ConnAddressGetSockAddrEx(
            &remote, &name, static_cast<ADDR_RESOLUTION_MODE>(GET_RES_MODE_FROM_FLAGS(GetTopFlags())));
        if (rc != 0) {
            SetState(PORT_STATE_ERROR);
            return rc;
        }
        return ContinueConnect(name.addr.saddr, name.ca_size, false);
    }
    const int timeout = ConnectTimeoutOf(flags);
    if (timeout)
        SetNonBlocking(fd, true);
    rc = ConnAddressGetSockAddrEx(&remote, &name,
                                  static_cast<ADDR_RESOLUTION_MODE>(GET_RES_MODE_FROM_FLAGS(GetTopFlags())));
    if (rc != 0) {
        PORT_TRACE_CALL("ConnAddressGetSockAddrEx(&addr,&name,GET_RES_MODE_FROM_FLAGS(GetTopFlags()))", rc);
        return rc;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&name.addr.saddr),
                  static_cast<socklen_t>(name.ca_size)) != 0) {
        int err = errno;
        if (err != EINPROGRESS || !timeout) {
            PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "connect(%d,%s,%d)=%d\n", fd,
                            AddrText(&name, text, sizeof text), flags, err);
            return 1006;
        }
        rc = WaitSyncConnect(fd, timeout);
        if (rc == 1017) {
            PORT_TRACE_CALL("::WaitSyncConnect(fd,timeout)", rc);
            return rc;
        }
        // A connect that did not finish in time, or finished with an error,
        // is not a connection.
        if (rc != 0)
            return 1023;
        if (conn_get_socket_error(fd) != 0)
            return 1006;
    }
    if (timeout)
        SetNonBlocking(fd, false);
    SetState(PORT_STATE_CONNECTED);
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "connected(%d,%s,%d)\n", fd,
                    AddrText(&name, text, sizeof text), flags);
    rc = queue.Add(*this);
    if (rc != 0)
        return rc;
    port_mode = PORT_MODE_SYNC;
    SetEventMask(FD_READ_BIT);
    return 0;
}

int FDTCPPort::ContinueConnect(const CONN_SOCKADDR& address, int size, bool fromResolver) {
    char text[128];
    CONN_ADDRESS shown{};
    ConnInitSocketAddress(&shown, &address, size);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(size)) == 0 ||
        errno == EINPROGRESS) {
        int rc = queue.Add(*this);
        if (rc != 0) {
            SetState(PORT_STATE_ERROR);
            return rc;
        }
        SetEventMask(FD_READ_BIT | FD_WRITE_BIT | FD_CONNECT_BIT);
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "connecting(%d,%s)\n", fd,
                        AddrText(&shown, text, sizeof text));
        return 0;
    }
    int err = errno;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "connect(%d,%s)=%d\n", fd,
                    AddrText(&shown, text, sizeof text), err);
    if (fromResolver)
        RaiseException(1006, err, nullptr);
    SetState(PORT_STATE_ERROR);
    return 1006;
}

int FDTCPPort::Connect2(const CONN_ADDRINFO& info, int flags) {
    if (fd == -1) {
        PORT_TRACE_ERROR("Connect2: invalid socket\n");
        return 1000;
    }
    if (flags & 0x1) {
        SetNoDelay(fd);
        SetNonBlocking(fd, true);
        SetState(PORT_STATE_CONNECTING);
        return ContinueConnect(info.saddr, info.sa_size, false);
    }
    const int timeout = ConnectTimeoutOf(flags);
    if (timeout)
        SetNonBlocking(fd, true);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&info.saddr), static_cast<socklen_t>(info.sa_size)) !=
        0) {
        if (errno != EINPROGRESS || !timeout)
            return 1006;
        int rc = WaitSyncConnect(fd, timeout);
        if (rc == 1017)
            return rc;
        if (rc != 0)
            return 1023;
        if (conn_get_socket_error(fd) != 0)
            return 1006;
    }
    if (timeout)
        SetNonBlocking(fd, false);
    SetNoDelay(fd);
    SetState(PORT_STATE_CONNECTED);
    int rc = queue.Add(*this);
    if (rc != 0)
        return rc;
    port_mode = PORT_MODE_SYNC;
    SetEventMask(FD_READ_BIT);
    return 0;
}

int FDTCPPort::Control(int cmd, void* arg, int size) {
    switch (cmd) {
    case PORT_GET_SOCKET_ERROR:
        if (!arg || size < 4) {
            PORT_TRACE_CALL("_CHECK_IOCTL(int,arg,size)", 1014);
            return 1014;
        }
        *static_cast<int32_t*>(arg) = conn_get_socket_error(fd);
        return 0;
    case PORT_RESOLVED: {
        if (!arg || size < static_cast<int>(sizeof(CONN_ADDRESS))) {
            PORT_TRACE_CALL("_CHECK_IOCTL(CONN_ADDRESS,arg,size)", 1014);
            return 1014;
        }
        const auto* a = static_cast<const CONN_ADDRESS*>(arg);
        if (a->ca_family != 0)
            ContinueConnect(a->addr.saddr, a->ca_size, true);
        else
            RaiseException(1007, 0, nullptr);
        return 0;
    }
    case PORT_FLUSH_OUTPUT:
        if (port_mode != PORT_MODE_SYNC)
            WriteQueued();
        return 0;
    default:
        return FDPort::Control(cmd, arg, size);
    }
}

int FDTCPPort::Read(void* data, unsigned size, unsigned& n) {
    // Never waits, whatever the socket's mode: with several loop threads a
    // readiness one of them saw may have been read by another meanwhile, and
    // a blocking socket (a connection made synchronously) would then hold
    // this thread in recv until the peer writes again.
    ssize_t r = ::recv(fd, data, size, MSG_DONTWAIT);
    if (r > 0) {
        n = static_cast<unsigned>(r);
        return 0;
    }
    n = 0;
    int err = errno;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_READ, "read error %d, fderr=%d\n", static_cast<int>(r), err);
    if (r < 0 && (err == EINTR || err == EAGAIN))
        return 0;
    readError = r < 0 ? err : 0;
    return 1009;
}

int FDTCPPort::Clone(ConnPort*& port) {
    port = new (std::nothrow) FDTCPPort(queue);
    return port ? 0 : 1001;
}

int FDTCPPort::ShutDown(int flags) {
    if (flags & 0x2) {
        ClrScanMask(FD_READ_BIT);
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "ShutDown: %d,%d\n", fd, GetEventMask());
    }
    return 0;
}

int FDTCPPort::ClosePort(int) {
    // The number went with a socket closed under the port, and may be
    // another socket's now: nothing is left to close.
    if (bFdLost)
        return 0;
    if (fd == -1)
        return 1011;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "ClosePort: %d,%d\n", fd, GetEventMask());
    if (bQueued && queue.Remove(*this) == 2) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "ClosePort: pending %d,%d\n", fd, GetEventMask());
        SetState(PORT_STATE_CLOSE_PENDING);
        WakeForClose();
        return 2;
    }
    // A removal may find the number taken by another socket (bFdLost).
    CloseDescriptor();
    return 0;
}

int FDTCPPort::HandleFDEvent(int ev, void* cookie) {
    if (ev & FD_EXCEPT_BIT) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "port(%d) handle exception %d\n", fd, ev);
        ClrEventMask(FD_READ_BIT | FD_WRITE_BIT);
        RaiseException(1006, TakeSocketError(), nullptr);
        return 1006;
    }
    if (state == PORT_STATE_CONNECTING && (ev & (FD_READ_BIT | FD_WRITE_BIT | FD_CONNECT_BIT))) {
        int err = TakeSocketError();
        if (err == 0) {
            PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "port(%d) handle connect %d\n", fd, ev);
            return HandleConnect();
        }
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "port(%d) cannot connect %d\n", fd, ev);
        ClrEventMask(FD_READ_BIT | FD_WRITE_BIT);
        RaiseException(1006, err, nullptr);
        return 1006;
    }
    if (state == PORT_STATE_LISTEN && (ev & (FD_READ_BIT | FD_ACCEPT_BIT))) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "port(%d) handle accept %d\n", fd, ev);
        return HandleAccept();
    }
    return FDPort::HandleFDEvent(ev, cookie);
}

int FDTCPPort::HandleConnect() {
    CONN_ADDRESS pair[2];
    ReadSocketAddresses(fd, pair);
    int rc = Notify(CONN_EVENT_CONNECTED, nullptr, 0, pair);
    if (rc != 0) {
        PORT_TRACE_CALL("Notify(CONN_EVENT_CONNECTED,0,0,addr)", rc);
        return rc;
    }
    SetEventMask(FD_READ_BIT);
    queue.OnEventConnected(*this);
    return 0;
}

int FDTCPPort::HandleAccept() {
    int sd = ::accept(fd, nullptr, nullptr);
    SetEventMask(FD_READ_BIT | FD_ACCEPT_BIT);
    if (sd < 0) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "could not accept connection %d,%d\n", fd, errno);
        return 1004;
    }
    if (ConnVerifyFileDescriptor(sd) != 0) {
        ::close(sd);
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "could not accept connection %d,%d\n", fd, errno);
        return 1004;
    }
    SetNoDelay(sd);
    SetNonBlocking(sd, true);
    auto* port = new (std::nothrow) FDTCPPort(queue);
    if (!port) {
        ::close(sd);
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "failed to create accepted socket\n");
        return 1001;
    }
    port->fd = sd;
    if (queue.Add(*port) != 0) {
        delete port;
        return 1004;
    }
    port->SetState(PORT_STATE_ACCEPTING);
    if (ForwardAccept(port) != 0) {
        delete port;
        return 1004;
    }
    CONN_ADDRESS pair[2];
    ReadSocketAddresses(sd, pair);
    PortLock lock(port);
    if (port->Notify(CONN_EVENT_ACCEPTED, nullptr, 0, pair) == 0 && port->fd != -1 &&
        port->state == PORT_STATE_CONNECTED)
        port->SetEventMask(FD_READ_BIT);
    return 0;
}

int FDTCPPort::HandleRead(void* cookie) {
    char buffer[16384];
    unsigned n = 0;
    int rc = Read(buffer, sizeof buffer, n);
    if (rc == 1009) {
        // errno is another call's by now (an orderly close sets none).
        int err = readError;
        PORT_TRACE_PORT(portFlags, PORT_TRACE_READ, "Read error: %d\n", err);
        RaiseException(1009, err, nullptr);
        return 1009;
    }
    if (n > 0)
        Notify(CONN_EVENT_DATA, buffer, static_cast<int>(n), nullptr, cookie);
    if (fd != -1 && (state == PORT_STATE_CONNECTED || state == PORT_STATE_CLOSING))
        SetEventMask(FD_READ_BIT);
    return 0;
}

int FDTCPPort::Write(void* data, unsigned size, unsigned& written) {
    ssize_t w = ::send(fd, data, size, MSG_NOSIGNAL);
    if (w < 0) {
        written = 0;
        return (errno == EINTR || errno == EAGAIN) ? 0 : 1008;
    }
    written = static_cast<unsigned>(w);
    return 0;
}

// A backlog of this many bytes is written from the sender's own call (see
// TrySend); a smaller one waits for the loop's pass as before.
constexpr int kWriteNowBytes = 64 * 1024;

int FDTCPPort::TrySend(int flag, int force) {
    if (port_mode != PORT_MODE_SYNC && fd != -1 && state == PORT_STATE_CONNECTED) {
        if (posted.load()) {
            // The loop's next pass writes it, with what was queued before.
            // Output comes in bursts on this connection: its next idle sends
            // wait for the loop as well, so that a burst goes out together.
            burst = kBurstSends;
            if (GetQueueSize() >= writeMark + kWriteNowBytes) {
                WriteNow();
                writeMark = GetQueueSize();
            }
            return 0;
        }
        // An idle socket: nothing of a batch left, no interest in writability
        // given, no completion to report (a send's context is reported by the
        // loop). The kernel is not asked for the socket's writability:
        // - a sender on another thread than the scan's, in the
        //   multi-threaded model, writes it now itself (the loop has the rest
        //   of the round trip to do), unless output comes in bursts here;
        // - otherwise (inside the scan, between the passes of a single
        //   thread, a burst) the port is posted: the scan writes it before it
        //   waits again (inside the scan, at the end of the handler that gave
        //   it), with whatever is given meanwhile, in one write. A sender on
        //   another thread wakes a waiting loop for it as it lets the
        //   connection go.
        // What the socket does not take waits for its writability from the
        // loop; the output-empty report, where anything above takes it, comes
        // from the loop's next pass.
        if (nTotalBytes == 0 && !(GetEventMask() & FD_WRITE_BIT) && outputQueue.contexts == 0) {
            if (burst > 0) {
                --burst;
            } else if (!queue.DispatchingHere() &&
                       queue.threadModel.GetThreadModel() == CONN_THREAD_MODEL_MT && WriteNow()) {
                writeMark = 0;
                if (TakesOutputEmpty())
                    queue.Post(*this);
                return 0;
            }
            queue.Post(*this);
            return 0;
        }
    }
    int rc = FDPort::TrySend(flag, force);
    // A sender producing faster than the loop passes (a bulk transfer, a
    // sender on the loop's own thread that passes only when it is done)
    // would otherwise leave its peer idle until then: past the bound, what
    // is queued goes out now, so the peer works while the sender produces.
    if (port_mode != PORT_MODE_SYNC && GetQueueSize() >= writeMark + kWriteNowBytes) {
        WriteQueued();
        writeMark = GetQueueSize();
    }
    return rc;
}

bool FDTCPPort::WriteNow() {
    if (fd == -1 || state != PORT_STATE_CONNECTED || FillSendBuffers() == 0)
        return nTotalBytes == 0 && outputQueue.Empty();
    unsigned n = 0;
    // A failure is left to the loop: its write pass meets it again and
    // raises the exception there, with the connection's callbacks.
    if (WriteNoWait(iob, nIob, n) == 0 && n > 0)
        UpdateSendBuffers(n);
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "sent now: %d,%d,%d,%d\n", fd, nIob, n, nTotalBytes);
    return nTotalBytes == 0 && outputQueue.Empty();
}

void FDTCPPort::WriteQueued() {
    // All out: the loop's write pass would only take the write interest back
    // (or the port off the posted ones) and report the empty output. Where
    // nothing above acts on that report, both go now, and the loop has
    // nothing left to do for this port.
    if (WriteNow() && !TakesOutputEmpty()) {
        ClrEventMask(FD_WRITE_BIT);
        if (posted.load())
            queue.Unpost(*this);
    }
}

int FDTCPPort::HandleWrite(int flag) {
    if (flag) {
        int rc = CheckOutputExpiration();
        if (rc >= 1000) {
            PORT_TRACE_CALL("CheckOutputExpiration()", rc);
            return rc;
        }
        if (fd == -1)
            return 0;
    }
    if (FillSendBuffers() == 0) {
        ClrEventMask(FD_WRITE_BIT);
        Notify(CONN_EVENT_OUTPUT_EMPTY, nullptr, 0);
        return 0;
    }
    unsigned n = 0;
    int rc = FDPort::Write(iob, nIob, n);
    if (rc != 0) {
        int err = errno;
        PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "Send: %d,%d,%d,%d\n", fd, err, nIob, nTotalBytes);
        if (flag)
            RaiseException(1008, err, nullptr);
        return 1008;
    }
    UpdateSendBuffers(n);
    writeMark = GetQueueSize();
    if (nTotalBytes > 0 || !outputQueue.Empty()) {
        SetEventMask(FD_WRITE_BIT);
    } else {
        ClrEventMask(FD_WRITE_BIT);
        Notify(CONN_EVENT_OUTPUT_EMPTY, nullptr, 0);
    }
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "sent: %d,%d,%d,%d\n", fd, nIob, n, nTotalBytes);
    return 0;
}

// ---- local-socket transport -------------------------------------------------------------

namespace {
// The socket address of a path address; false for another kind or a path too
// long for it.
bool PathSockAddr(const CONN_ADDRESS& a, sockaddr_un& out) {
    if (a.ca_family != CONN_ADDR_PATH)
        return false;
    size_t n = strnlen(a.addr.addr_ex.name, sizeof a.addr.addr_ex.name);
    if (n == 0 || n >= sizeof out.sun_path)
        return false;
    out = sockaddr_un{};
    out.sun_family = AF_UNIX;
    std::memcpy(out.sun_path, a.addr.addr_ex.name, n);
    return true;
}

int LocalSocket() {
    int sd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sd >= 0 && ConnVerifyFileDescriptor(sd) != 0) {
        ::close(sd);
        return -1;
    }
    return sd;
}
} // namespace

int FDPipePort::Listen(const CONN_ADDRESS& address, int backlog, int) {
    sockaddr_un sa;
    if (!PathSockAddr(address, sa))
        return 1014;
    if (fd == -1 && (fd = LocalSocket()) < 0) {
        PORT_TRACE_ERROR("listen(%s) internal error, invalid socket\n", address.addr.addr_ex.name);
        return 1003;
    }
    SetNonBlocking(fd, true);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        PORT_TRACE_LIFE("cannot bind socket %d to the address %s, error - %s (%d)\n", fd, sa.sun_path,
                        ConnGetOsErrorName(err), err);
        return 1005;
    }
    if (::listen(fd, backlog ? backlog : 5) != 0) {
        int err = errno;
        PORT_TRACE_LIFE("listen fails, socket %d, address %s, error - %s (%d)\n", fd, sa.sun_path,
                        ConnGetOsErrorName(err), err);
        return 1003;
    }
    int rc = queue.Add(*this);
    if (rc != 0)
        return rc;
    SetEventMask(FD_READ_BIT | FD_ACCEPT_BIT);
    SetState(PORT_STATE_LISTEN);
    return 0;
}

int FDPipePort::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS*, int flags) {
    sockaddr_un sa;
    if (!PathSockAddr(remote, sa))
        return 1014;
    if (fd == -1 && (fd = LocalSocket()) < 0)
        return 1000;
    const bool async = flags & 0x1;
    SetNonBlocking(fd, async);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
        !(async && (errno == EINPROGRESS || errno == EAGAIN))) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "connect(%d,%s,%d)=%d\n", fd, sa.sun_path, flags, errno);
        return 1006;
    }
    int rc = queue.Add(*this);
    if (rc != 0)
        return rc;
    if (async) {
        // Reported connected by the stream transport once writable.
        SetState(PORT_STATE_CONNECTING);
        SetEventMask(FD_READ_BIT | FD_WRITE_BIT | FD_CONNECT_BIT);
        return 0;
    }
    SetState(PORT_STATE_CONNECTED);
    port_mode = PORT_MODE_SYNC;
    SetEventMask(FD_READ_BIT);
    return 0;
}

int FDPipePort::Clone(ConnPort*& port) {
    port = new (std::nothrow) FDPipePort(queue);
    return port ? 0 : 1001;
}
