// UDP transport.
#include "conn/FDUDPPort.h"

#include "conn/FDQueue.h"
#include "conn/PortTrace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

// Carries datagrams between a UDP socket and the connection layer. Listen makes a bound,
// non-blocking socket, and Connect does so when the port has none; both then add the port to the
// event queue, ask for read events and enter the connected state at once, as UDP has no handshake
// to wait for. HandleRead passes incoming datagrams up with their source address, while
// HandleWrite sends one queued datagram per call and keeps it in currentRequest until its
// completion is reported. SyncSend goes round that queue and sends on the caller's thread.
int CreateSocket(const CONN_ADDRESS* local) {
    CONN_SOCKADDR sa{};
    int size = 0;
    int rc = _ConnAddressGetSockAddrLocal(local, sa, size);
    if (rc != 0) {
        PORT_TRACE_CALL("_ConnAddressGetSockAddrLocal(port,local,size)", rc);
        return -1;
    }
    int sd = ::socket(sa.sa_family, SOCK_DGRAM, 0);
    if (sd < 0) {
        PORT_TRACE_CALL("socket(udp) error", errno);
        return -1;
    }
    // Tested before the bind, so that a descriptor the process cannot use never takes the local
    // address.
    if (ConnVerifyFileDescriptor(sd) != 0) {
        PORT_TRACE_LIFE("socket(udp,%d) - cannot be used\n", sd);
        ::close(sd);
        return -1;
    }
    if (::bind(sd, reinterpret_cast<const sockaddr*>(&sa), static_cast<socklen_t>(size)) != 0) {
        PORT_TRACE_CALL("bind", errno);
        ::close(sd);
        return -1;
    }
    // HandleRead calls recvfrom without MSG_DONTWAIT, so it relies on this mode: if another loop
    // thread has already taken the datagram, a blocking socket would hold the thread until the
    // next one came.
    int fl = ::fcntl(sd, F_GETFL, 0);
    ::fcntl(sd, F_SETFL, fl | O_NONBLOCK);
    return sd;
}

FDUDPPort::~FDUDPPort() {
    // A request still held has its context reported with 1008 here, while the port is still whole,
    // so its sender is not left without a completion.
    ReleaseRequest(1008);
    // Out of the queue before the object goes, whatever another thread's
    // wait holds.
    if (bQueued)
        queue.RemoveNow(*this);
    CloseDescriptor();
}

int FDUDPPort::Listen(const CONN_ADDRESS& address, int, int flags) {
    char text[128];
    int sd = ::CreateSocket(&address);
    if (sd < 0) {
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "socket(udp,%s) fails %d\n",
                        ConnAddressToStringDebug(&address, text, sizeof text), errno);
        return 1003;
    }
    fd = sd;
    // The queue can refuse the port: the select queue, for one, takes no descriptor of 1,024 or
    // above. Mode, state and event mask are therefore set only after it has accepted. On a refusal
    // the descriptor stays with the port, and the destructor closes it.
    int rc = queue.Add(*this);
    if (rc != 0)
        return rc;
    SetEventMask(FD_READ_BIT);
    port_mode = (flags & 0x1) ? PORT_MODE_ASYNC : PORT_MODE_SYNC;
    SetState(PORT_STATE_CONNECTED);
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "listening(udp,%s)=%d\n",
                    ConnAddressToStringDebug(&address, text, sizeof text), fd);
    return 0;
}

int FDUDPPort::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) {
    char text[128];
    if (conn_trace_flags & 0x2000)
        conn_printf("Connecting to '%s'\n", ConnAddressToStringDebug(&remote, text, sizeof text));
    if (fd == -1) {
        int sd = ::CreateSocket(local);
        if (sd < 0) {
            PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "socket(udp,%s,%d) fails %d\n",
                            ConnAddressToStringDebug(&remote, text, sizeof text), flags, errno);
            return 1000;
        }
        fd = sd;
    }
    CONN_ADDRESS name{};
    int rc = ConnAddressGetSockAddrEx(
        &remote, &name, static_cast<ADDR_RESOLUTION_MODE>(GET_RES_MODE_FROM_FLAGS(GetTopFlags())));
    if (rc != 0) {
        PORT_TRACE_CALL("ConnAddressGetSockAddrEx(&addr, &name, GET_RES_MODE_FROM_FLAGS(GetTopFlags()))", rc);
        return rc;
    }
    // For a datagram socket this only fixes the peer: later sends need no address, and datagrams
    // from other sources are not delivered. Bit 0 of the flags therefore changes nothing but the
    // port mode below.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&name.addr.saddr),
                  static_cast<socklen_t>(name.ca_size)) == 0 ||
        errno == EINPROGRESS) {
        rc = queue.Add(*this);
        if (rc != 0)
            return rc;
        port_mode = (flags & 0x1) ? PORT_MODE_ASYNC : PORT_MODE_SYNC;
        SetState(PORT_STATE_CONNECTED);
        SetEventMask(FD_READ_BIT);
        PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "connected(%d,udp,%s)\n", fd,
                        ConnAddressToStringDebug(&name, text, sizeof text));
        return 0;
    }
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "connect(udp,%s,%d) fails %d\n",
                    ConnAddressToStringDebug(&name, text, sizeof text), flags, errno);
    return 1006;
}

int FDUDPPort::Control(int cmd, void* arg, int size) {
    if (cmd == 17 || cmd == 18 || cmd == 19)
        return 1012;
    return FDPort::Control(cmd, arg, size);
}

int FDUDPPort::Clone(ConnPort*& port) {
    port = new (std::nothrow) FDUDPPort(queue);
    return port ? 0 : 1001;
}

// Sends each buffer as a datagram of its own, so three buffers give three datagrams, not one
// gathered message. A failure at the second returns 1008 with the first already sent and the third
// never tried. A count of 0 sends nothing and succeeds.
int FDUDPPort::SyncSend(CBUFFER* buffers, int count, void*, const CONN_ADDRESS* to) {
    if (count < 0 || (!buffers && count > 0))
        return 1014;
    CONN_SOCKADDR sa{};
    int size = 0;
    // Without an address, size stays 0 and sendto gets a null destination, which works only on a
    // socket that has been connected to a peer. An address of family 1 is copied as it is; the
    // others are resolved first.
    if (to) {
        if (to->ca_family == 1) {
            std::memcpy(&sa, &to->addr.saddr, sizeof sa);
            size = to->ca_size;
        } else {
            int rc = _ConnAddressGetSockAddrEx(
                to, sa, size, static_cast<ADDR_RESOLUTION_MODE>(GET_RES_MODE_FROM_FLAGS(GetTopFlags())));
            if (rc != 0) {
                PORT_TRACE_CALL(
                    "_ConnAddressGetSockAddrEx(addr, temp,addrsize,GET_RES_MODE_FROM_FLAGS(GetTopFlags()))",
                    rc);
                return rc;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        ssize_t w =
            ::sendto(fd, buffers[i].data, static_cast<size_t>(buffers[i].size), MSG_NOSIGNAL,
                     size ? reinterpret_cast<const sockaddr*>(&sa) : nullptr, static_cast<socklen_t>(size));
        if (w < 0) {
            PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "sendto(%d)=%d\n", fd, errno);
            return 1008;
        }
    }
    return 0;
}

int FDUDPPort::ClosePort(int) {
    // The number went with a socket closed under the port, and may be
    // another socket's now: nothing is left to close.
    if (bFdLost)
        return 0;
    if (fd == -1)
        return 1011;
    // A result of 2 means the removal is not finished: the descriptor must stay open, and the
    // caller gets the 2 to know that the close is still pending.
    if (bQueued && queue.Remove(*this) == 2) {
        SetState(PORT_STATE_CLOSE_PENDING);
        WakeForClose();
        return 2;
    }
    // A removal may find the number taken by another socket (bFdLost).
    CloseDescriptor();
    return 0;
}

int FDUDPPort::HandleRead(void* cookie) {
    char buffer[16384];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // With MSG_TRUNC the datagram's own length comes back, also when it did
    // not fit: a longer one is dropped, never handed up cut.
    ssize_t r = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    int rc = 0;
    // A datagram of 16,384 bytes still fits and is delivered; one of 20,000 gives r = 20000 and is
    // dropped. The drop is no error of the port, so rc stays 0.
    if (r > static_cast<ssize_t>(sizeof buffer)) {
        CONN_ADDRESS source{};
        ConnInitSocketAddress(&source, &from, static_cast<int>(len));
        char text[128];
        PORT_TRACE_ERROR("udp(%d): datagram of %ld bytes from %s dropped, longer than %d\n", fd,
                         static_cast<long>(r), ConnAddressToStringDebug(&source, text, sizeof text),
                         static_cast<int>(sizeof buffer));
    } else if (r < 0) {
        int err = errno;
        if (err != EINTR && err != EAGAIN) {
            PORT_TRACE_PORT(portFlags, PORT_TRACE_READ, "recvfrom(%d): %d\n", fd, err);
            RaiseException(1009, conn_get_socket_error(fd) > 0 ? conn_get_socket_error(fd) : err, nullptr);
            rc = 1009;
        }
    } else {
        // A length of 0 also comes here: for UDP it is an empty datagram, not the end of a stream
        // as in the TCP port, and it goes up with size 0.
        CONN_ADDRESS source{};
        ConnInitSocketAddress(&source, &from, static_cast<int>(len));
        Notify(CONN_EVENT_DATA, buffer, static_cast<int>(r), &source, cookie);
    }
    // The callbacks above may have closed the port. If not, reading goes on even after an error,
    // since one failed receive does not end a datagram socket.
    if (fd != -1)
        SetEventMask(FD_READ_BIT);
    return rc;
}

void FDUDPPort::ReleaseRequest(int status) {
    if (!currentRequest)
        return;
    if (currentRequest->context)
        HandleEvent(CONN_EVENT_SENT, currentRequest->context, static_cast<unsigned>(status), nullptr);
    delete currentRequest;
    currentRequest = nullptr;
}

// Makes one attempt at one datagram per call. The write interest stays on after a send, so with
// three queued, three calls send and a fourth finds the queue empty and clears it. A flag of 0
// skips the expiry check and raises no exception; a failure then shows only in the result.
int FDUDPPort::HandleWrite(int flag) {
    if (flag) {
        int rc = CheckOutputExpiration();
        if (rc >= 1000) {
            PORT_TRACE_CALL("CheckOutputExpiration()", rc);
            return rc;
        }
        // The expiry check can leave the port without a descriptor, and then there is nothing to
        // send on.
        if (fd == -1)
            return 0;
    }
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "UDP: HandleWrite %d\n", fd);
    currentRequest = outputQueue.Get();
    if (!currentRequest) {
        ClrEventMask(FD_WRITE_BIT);
        return 0;
    }
    const bool hasAddr = currentRequest->addrsize > 0;
    ssize_t w = ::sendto(fd, currentRequest->buffer, static_cast<size_t>(currentRequest->size), MSG_NOSIGNAL,
                         hasAddr ? reinterpret_cast<const sockaddr*>(&currentRequest->addr) : nullptr,
                         hasAddr ? static_cast<socklen_t>(currentRequest->addrsize) : 0);
    if (w < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN) {
            ReleaseRequest(1008);
            return 0;
        }
        PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "sendto(%d)=%d\n", fd, err);
        CONN_ADDRESS dest{};
        if (hasAddr)
            ConnInitSocketAddress(&dest, &currentRequest->addr, currentRequest->addrsize);
        if (flag)
            RaiseException(1008, err, hasAddr ? &dest : nullptr);
        ReleaseRequest(1008);
        return 1008;
    }
    ReleaseRequest(0);
    return 0;
}
