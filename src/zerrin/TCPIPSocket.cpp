// One Zerrin connection over a raw non-blocking socket. The connection-library
// path is chosen by `using_common_lib`; its branches stay separate below.
#include "zerrin/TCPIPSocket.h"

#include "protocol/ProtocolLog.h"
#include "protocol/requests/LoginReqReqMsg.h"
#include "settings/Locks.h"
#include "tables/Statistics.h"
#include "kestova/conn_api.h"
#include "zerrin/LibraryRoad.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"
#include "zerrin/ZerrinSeams.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

using zerrin::log;

namespace {

constexpr int kSecondWaitMs = 1000;
// A frame whose peer stops draining is given up after this long without progress.
constexpr int kSendStallMs = 5000;
constexpr int kEmptyReadLimit = 100;

int pollOne(int fd, short events, int timeoutMs, short& revents) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR && timeoutMs == 0);
    revents = p.revents;
    return rc;
}

// Exceptional conditions: an error, an invalid descriptor, or a hang-up that
// leaves nothing to read (a hang-up with data is left to the read to find).
bool isExceptional(short revents, bool forRead) {
    if (revents & (POLLERR | POLLNVAL))
        return true;
    if (revents & POLLHUP)
        return !forRead || !(revents & POLLIN);
    return false;
}

uint32_t addrWord(const sockaddr_in& a) {
    return a.sin_addr.s_addr;
}

} // namespace

namespace {
thread_local bool tlReadsReleaseLock = false;
}

TCPIPSocket::TCPIPSocket() : szRecBuffer(kRecvSize) {}

void TCPIPSocket::setReadsReleaseLock(bool release) {
    tlReadsReleaseLock = release;
}

TCPIPSocket::~TCPIPSocket() {
    if (result)
        XKVListFree(result);
    // A connection dropped by the list leaves no descriptor behind; a
    // descriptor of the connection library goes back to it.
    if (fd >= 0) {
        if (libraryRoadUp.load()) {
            CallingWithThreadLock held;
            conn_close(fd);
        }
        fd = -1;
        sktZerrin = -1;
    }
    if (sktZerrin >= 0) {
        ::shutdown(sktZerrin, SHUT_RDWR);
        ::close(sktZerrin);
        sktZerrin = -1;
    }
}

void TCPIPSocket::setSocketName(const char* ivrName, SOCKET_PORT serverPort, const char* hostName) {
    port = serverPort;
    setHost(hostName);
    char buf[32];
    std::snprintf(buf, sizeof buf, "|%d|", static_cast<int>(serverPort));
    socketName = std::string(ivrName ? ivrName : "") + buf + host;
    log(flow, ksNO_PORT, 0, nullptr, "created socket name = %s", socketName.c_str());
}

void TCPIPSocket::setClientSidePort(const char* clientPort) {
    if (clientPort && *clientPort)
        pClientSidePort = clientPort;
}

void TCPIPSocket::display() {
    log(detail, ksNO_PORT, 0, "TCPIPSocket::display()",
        "Socket class variables, \n\tname = %s, \n\thost = %s, \n\tport = %d, \n\tsin_addr.s_addr = %d, "
        "\n\tsin_port = %d, \n\tSocket handle = %d",
        getSocketName(), getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
        static_cast<int>(sockAddr.sin_port), sktZerrin);
}

void TCPIPSocket::setTLS(const char* tls) {
    if (!tls || !*tls)
        return;
    pTLS = tls;
    // Once on, TLS stays on for the life of the connection.
    if (std::strncmp(tls, "1", std::strlen(tls)) == 0)
        bSecureConnection = true;
}

void TCPIPSocket::setCert(const char* path) {
    if (path && *path)
        pCertificate = path;
}

void TCPIPSocket::setCertKey(const char* path) {
    if (path && *path)
        pCertificateKey = path;
}

void TCPIPSocket::setTrustedCA(const char* path) {
    if (path && *path)
        pTrustedCA = path;
}

// ---------------------------------------------------------------- transport

void TCPIPSocket::resetReception() {
    pRecBuffer = 0;
    iNumBytesInBuf = 0;
    iResp = 0;
    iNumReads = 0;
    iLenXmlMsg = 0;
    bFoundHdr = false;
    bHeaderPartialFound = false;
    bStartNewMsg = true;
}

bool TCPIPSocket::sCreate() {
    if (zerrin::usingCommonLib()) {
        log(flow, ksNO_PORT, 0, nullptr, "Using commonlib - for socket object, host = %s, port = %d.",
            getHost(), static_cast<int>(port));
        return true;
    }
    if (sktZerrin >= 0)
        closeWithoutUsingCommonLibs();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        log(flow, ksNO_PORT, 0, nullptr, "could not create a socket object, host = %s, port = %d.", getHost(),
            static_cast<int>(port));
        return false;
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (gai != 0 || !res) {
        log(severe, ksNO_PORT, 0, nullptr,
            "the getaddrinfo() function, using host = %s, failed, returning false) (%s)", getHost(),
            gai_strerror(gai));
        ::close(s);
        return false;
    }
    sockAddr = *reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    sockAddr.sin_family = AF_INET;
    sockAddr.sin_port = htons(port);
    ::freeaddrinfo(res);
    {
        std::lock_guard<std::mutex> io(ioLock);
        sktZerrin = s;
    }

    int on = 1;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        log(severe, ksNO_PORT, 0, nullptr, "%s setsockopt failed setting nagle algorthm on, error = %d",
            getSocketName(), errno);
    int nb = 1;
    ::ioctl(s, FIONBIO, &nb);

    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
        log(severe, ksNO_PORT, 0, nullptr,
            "%s getsockopt failed attempting to retrieve the TCP/IP socket receive buffer size, error = %d",
            getSocketName(), errno);
    } else {
        log(debug, ksNO_PORT, 0, "TCPIPSocket::sCreate()",
            "%s TCP/IP socket default receive buffer size = %d", getSocketName(), size);
        size = kRecvSize;
        if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
            log(severe, ksNO_PORT, 0, nullptr,
                "%s setsockopt failed attempting to set the TCP/IP socket receive buffer size = %d",
                getSocketName(), kRecvSize);
        } else {
            len = sizeof size;
            if (::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0)
                log(severe, ksNO_PORT, 0, nullptr,
                    "%s getsockopt failed to retrieve the TCP/IP receive buffer size with error %d",
                    getSocketName(), errno);
            else
                log(debug, ksNO_PORT, 0, "TCPIPSocket::sCreate()",
                    "%s TCP/IP socket receive buffer set to size = %d", getSocketName(), size);
        }
    }

    resetReception();
    log(debug, ksNO_PORT, 0, "TCPIPSocket::sCreate()",
        "Created a socket object, host = %s, port = %d, sin_addr.s_addr = %d, sin_port = %d, Socket handle = "
        "%d",
        getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
        static_cast<int>(sockAddr.sin_port), sktZerrin);
    if (zerrin::logPrintLoginReq())
        log(flow, ksNO_PORT, 0, nullptr, "Created socket %s", getSocketName());
    return true;
}

bool TCPIPSocket::sConnectToZerrin() {
    log(debug, ksNO_PORT, 0, "TCPIPSocket::sConnectToZerrin()", "Attempting to connect to socket %s",
        getSocketName());
    // The idle rating counts from the start of the attempt, not from load time.
    lastActivity = zerrin::nowMs();
    bKeepAliveSent = false;
    if (zerrin::usingCommonLib()) {
        bool ok = sConnectUsingCommonLibs();
        log(debug, ksNO_PORT, 0, "TCPIPSocket::sConnectToZerrin()", "After connect, fd = %d, for socket %s ",
            fd, getSocketName());
        return ok && fd >= 0;
    }
    if (!sConnectUsingNonCommonLibs())
        return false;
    socketState = CONNECTED;
    return sLoginToZerrin();
}

namespace {

unsigned long threadId() {
    return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF);
}

std::string listText(XKVList* list) {
    char* text = XKVListToString(list);
    std::string out = text ? text : "";
    if (text)
        tfree(text);
    return out;
}

} // namespace

void TCPIPSocket::setTLSParms() {
    const char* caller = "TCPIPSocket::setTLSParms()";
    if (isTLSSet && result) {
        log(debug, ksNO_PORT, 0, caller,
            "Socket connection parameters do not need to be changed, issuing conn_connect with connection "
            "parameters = %s",
            listText(result).c_str());
        return;
    }
    if (result)
        XKVListFree(result);
    result = XKVListCreate();
    log(debug, ksNO_PORT, 0, caller, "Building host/port connection parameter string");
    conn_cfg_add_inet_addr(result, host.c_str(), static_cast<int>(port));
    if (!pClientSidePort.empty() || bSecureConnection) {
        XKVList* transport = XKVListCreateList(result, "transport");
        if (!pClientSidePort.empty()) {
            log(debug, ksNO_PORT, 0, caller, "Building client side port connection parameter string");
            XKVListAddString(transport, "port", pClientSidePort.c_str());
        }
        if (bSecureConnection) {
            log(debug, ksNO_PORT, 0, caller, "Building TLS connection parameter string");
            // Once on, TLS stays on: the text given last may be "0".
            XKVListAddString(transport, "tls", "1");
            if (!pCertificate.empty())
                XKVListAddString(transport, "certificate", pCertificate.c_str());
            if (!pCertificateKey.empty())
                XKVListAddString(transport, "certificate-key", pCertificateKey.c_str());
            if (!pTrustedCA.empty())
                XKVListAddString(transport, "trusted-ca", pTrustedCA.c_str());
        }
    }
    isTLSSet = true;
    log(flow, ksNO_PORT, 0, nullptr,
        "Socket connection parameters updated, issuing conn_connect with connection parameters = %s",
        listText(result).c_str());
}

int TCPIPSocket::handleConnectError(int rc) {
    const char* name = nullptr;
    switch (rc) {
    case -24:
        name = "C2K_ERR_CANT_CREATE_SOCKET";
        break;
    case -23:
        name = "C2K_ERR_CANT_BIND_SOCKET";
        break;
    case -22:
        name = "C2K_ERR_CONNECT_FAILED";
        break;
    case -21:
        name = "C2K_ERR_UNKNOWN_HOST";
        break;
    case -20:
        name = "C2K_ERR_NO_RESOURCES";
        break;
    default:
        break;
    }
    if (name)
        log(severe, ksNO_PORT, 0, nullptr, "conn_connect failed with rc = %d, %s, couldn't connect to Zerrin socket",
            rc, name);
    else
        log(severe, ksNO_PORT, 0, nullptr, "conn_connect failed with rc = %d, couldn't connect to Zerrin socket",
            rc);
    return 1;
}

bool TCPIPSocket::sConnectUsingCommonLibs() {
    fd = -1;
    setTLSParms();
    int rc;
    {
        CallingWithThreadLock held;
        rc = conn_connect(C2K_MODE_ASYNC, result, connect_handler, exception_handler, &socket_queue);
    }
    if (rc < 0) {
        handleConnectError(rc);
        return false;
    }
    setConnectQueued(true);
    socketState = CONNECTINPROCESS;
    sktZerrin = rc;
    fd = rc;
    log(debug, ksNO_PORT, 0, "TCPIPSocket::sConnectUsingCommonLibs()", "conn_connect issued");
    const char* h = conn_cfg_get_host(result);
    log(zerrin::logPrintLoginReq() ? flow : debug, ksNO_PORT, 0, nullptr,
        "Socket connection description; fd = %d, host = %s, port = %d, mode = C2K_MODE_ASYNC, domain = "
        "C2K_DOMAIN_INET, protocol = C2K_PROTO_TCP, timeout = C2K_TIMEOUT(1000)",
        fd, h ? h : "", conn_cfg_get_port(result));
    return true;
}

bool TCPIPSocket::sConnectUsingNonCommonLibs() {
    // Never fall back to plain text when TLS was asked for (also after a login
    // response turned it on).
    if (bSecureConnection || zerrin::tlsRequested()) {
        log(severe, ksNO_PORT, 0, nullptr, zerrin::kTlsRefused, getSocketName());
        return false;
    }
    if (sktZerrin < 0) {
        log(flow, ksNO_PORT, 0, nullptr,
            "The socket, %s, is closed, did not attempt a select, must reconnect it", getSocketName());
        return false;
    }
    int rc = ::connect(sktZerrin, reinterpret_cast<const sockaddr*>(&sockAddr), sizeof sockAddr);
    return handleLastConnectError(rc, rc == 0 ? 0 : errno) == 0;
}

int TCPIPSocket::handleLastConnectError(int rc, int lastError) {
    if (rc == 0) {
        setConnectQueued(true);
        socketState = CONNECTINPROCESS;
        return 0;
    }
    const char* caller = "TCPIPSocket::handleLastConnectError()";
    log(debug, ksNO_PORT, 0, caller, "connect return code = %d, last error = %d, for socket %s", rc,
        lastError, getSocketName());
    switch (lastError) {
    case EAGAIN:
        log(debug, ksNO_PORT, 0, caller,
            "lastError = %d, WOULDBLOCK, not a problem for this non-blocking socket %s", lastError,
            getSocketName());
        return 0;
    case EISCONN:
        log(debug, ksNO_PORT, 0, caller, "lastError = %d, EISCONN, connected for socket %s", lastError,
            getSocketName());
        return 0;
    case EALREADY:
        log(debug, ksNO_PORT, 0, caller,
            "lastError = %d, EALREADY, connect is in progress for socket %s, try another connect", lastError,
            getSocketName());
        return 0;
    case EINPROGRESS:
        log(debug, ksNO_PORT, 0, caller,
            "lastError = %d, INPROGRESS, connect is in progress for socket %s, try another connect",
            lastError, getSocketName());
        return 0;
    default:
        log(debug, ksNO_PORT, 0, caller,
            "The attempt to connect to the socket, %s, failed, the error returned = %d, continue t check for "
            "socket "
            "connectivity",
            getSocketName(), lastError);
        return 1;
    }
}

bool TCPIPSocket::sLoginToZerrin() {
    auto self = weak_from_this().lock();
    const uint32_t generation = socketGeneration;
    if (!sSelect(CHKT_SEND, true, true)) {
        // Closed and rebuilt by another thread during the wait: the new
        // connection is not ours to mark.
        if (generation != socketGeneration)
            return false;
        log(debug, ksNO_PORT, 0, "TCPIPSocket::sLoginToZerrin()",
            "Could not attempt to send a login to Zerrin, the select method failed indicating the socket, "
            "%s, is "
            "disconnected and the select method should be trying to reconnect it",
            getSocketName());
        socketState = DISCONNECTED;
        return false;
    }
    LoginReqReqMsg login(port, 0);
    const char* dtd = login.getDTDVersion();
    pDTDVersion = dtd ? dtd : "";
    bool sent = sSend(reinterpret_cast<const char*>(login.getMsgToSend()), static_cast<int>(login.length()));
    if (sent) {
        socketState = LOGININPROCESS;
        log(flow, ksNO_PORT, 0, nullptr,
            "Login request to Zerrin was successfully sent on socket, name = %s, host = %s, port = %d, DTD = "
            "%s, "
            "sin_addr.s_addr = %d, sin_port = %d, Socket handle = %d,",
            getSocketName(), getHost(), static_cast<int>(port), pDTDVersion.c_str(),
            static_cast<int>(addrWord(sockAddr)), static_cast<int>(sockAddr.sin_port), sktZerrin);
        stats.setLoginReq();
        return true;
    }
    if (zerrin::logPrintLoginReq())
        log(flow, ksNO_PORT, 0, nullptr,
            "The attempt to queue the Login request to Zerrin was unsuccessful, name = %s, host = %s, port = "
            "%d, "
            "DTD = %s, sin_addr.s_addr = %d, sin_port = %d, Socket handle = %d,",
            getSocketName(), getHost(), static_cast<int>(port), pDTDVersion.c_str(),
            static_cast<int>(addrWord(sockAddr)), static_cast<int>(sockAddr.sin_port), sktZerrin);
    return false;
}

bool TCPIPSocket::sClose() {
    int before = socketState;
    if (zerrin::usingCommonLib())
        closeUsingCommonLibs();
    else
        closeWithoutUsingCommonLibs();
    if (before != DISCONNECTED && zerrin::logPrintLoginReq())
        log(flow, ksNO_PORT, 0, nullptr, "Closed socket %s", getSocketName());
    socketState = DISCONNECTED;
    bKeepAliveSent = false;
    fd = -1;
    return true;
}

bool TCPIPSocket::closeUsingCommonLibs() {
    const char* caller = "TCPIPSocket::closeUsingCommonLibs()";
    log(debug, ksNO_PORT, 0, caller, "about to issue conn_close");
    log(debug, ksNO_PORT, 0, caller, "About to issue conn_close from thread id %d", static_cast<int>(threadId()));
    if (fd != -1) {
        CallingWithThreadLock held;
        conn_close(fd);
    }
    log(debug, ksNO_PORT, 0, caller, "conn_close issued");
    // The library road has no OS socket of its own.
    sktZerrin = -1;
    ++socketGeneration;
    return true;
}

bool TCPIPSocket::closeWithoutUsingCommonLibs() {
    if (sktZerrin >= 0) {
        std::lock_guard<std::mutex> io(ioLock);
        ::shutdown(sktZerrin, SHUT_RDWR);
        ::close(sktZerrin);
        sktZerrin = -1;
        ++socketGeneration;
    }
    resetReception();
    return true;
}

void TCPIPSocket::setConnected(bool connected) {
    if (connected)
        socketState = CONNECTED;
}

void TCPIPSocket::setConnectQueued(bool queued) {
    bConnectQueued = queued;
    log(debug, ksNO_PORT, 0, "TCPIPSocket::setConnectQueued()", "Setting bConnectQueued = %d",
        queued ? 1 : 0);
}

// ----------------------------------------------------------- send, readiness

bool TCPIPSocket::sSend(const char* frame, int length) {
    auto self = weak_from_this().lock();
    if (bSendInProgress) {
        // Another thread is part-way through a frame on this connection and
        // waits for the peer to drain; writing now would cut into its frame.
        log(flow, ksNO_PORT, 0, nullptr,
            "A frame is still being written on socket %s, this frame of %d bytes was not sent",
            getSocketName(), length);
        return false;
    }
    if (sendAtOnce(frame, length)) {
        stats.setSentMessages();
        return true;
    }
    const uint32_t generation = socketGeneration;
    if (!sSelect(CHKT_SEND, true, true)) {
        if (generation != socketGeneration)
            return false;
        log(debug, ksNO_PORT, 0, "TCPIPSocket::sSend()",
            "Could not attempt to send a message to Zerrin, the select method failed indicating the socket, "
            "%s, is "
            "disconnected",
            getSocketName());
        socketState = DISCONNECTED;
        return false;
    }
    if (length <= 0 || !frame)
        return true;
    bool ok = zerrin::usingCommonLib() ? sendUsingCommonLibs(frame, length)
                                       : sendWithoutUsingCommonLibs(frame, length);
    if (ok)
        stats.setSentMessages();
    return ok;
}

bool TCPIPSocket::sendUsingCommonLibs(const char* frame, int length) {
    const char* caller = "TCPIPSocket::sendUsingCommonLibs()";
    try {
        std::vector<char> pBufWrite(static_cast<size_t>(length) + 1, '\0');
        std::memcpy(pBufWrite.data(), frame, static_cast<size_t>(length));
        // The text itself is logged by logSentMessage below, under its masking
        // rules (a password or user data is never written here in the clear).
        log(debug, ksNO_PORT, 0, caller, "sSend saved %d bytes of data into pBufWrite", length);
        log(debug, ksNO_PORT, 0, caller, "About to issue conn_write");
        log(debug, ksNO_PORT, 0, caller, "About to issue conn_write from thread id %d",
            static_cast<int>(threadId()));
        // The write-and-flush scan writes what the socket takes at once, on
        // this thread, and runs no callback of the connection here.
        int rc = -1;
        if (fd >= 0) {
            CallingWithThreadLock held;
            rc = conn_write(fd, pBufWrite.data(), length);
            if (rc >= 0)
                conn_scan_socket(fd, 0, 0x42);
        }
        log(debug, ksNO_PORT, 0, caller, "Returned from conn_write + conn_scan_socket write+flush ");
        if (rc < 0) {
            handleSocketError(rc);
            return false;
        }
        logSentMessage(frame, length);
        log(debug, ksNO_PORT, 0, caller, "%s Sent %d bytes of data", getSocketName(), length);
        log(detail, ksNO_PORT, 0, caller, "%s Completed send loop", getSocketName());
        return true;
    } catch (...) {
        log(flow, ksNO_PORT, 0, nullptr, "conn_write exception, about to set socket state to DISCONNECTED");
        socketState = DISCONNECTED;
        return false;
    }
}

void TCPIPSocket::handleSocketError(int rc) {
    const char* caller = "TCPIPSocket::handleSocketError()";
    int code = 0;
    if (conn_thread_data* d = conn_get_errno())
        code = d->m_conn_errno;
    if (code < 0) {
        const char* text = "unknown error";
        switch (code) {
        case -9:
            text = "connection is locked by another thread";
            break;
        case -8:
            text = "session protocol error";
            break;
        case -7:
            text = "unknown error";
            break;
        case -6:
            text = "socket closed";
            break;
        case -5:
            text = "output queue was corrupted";
            break;
        case -4:
            text = "output queue was not set";
            break;
        case -3:
            text = "incorrect connection type";
            break;
        case -2:
            text = "incorrect file descriptor used";
            break;
        default:
            break;
        }
        log(debug, ksNO_PORT, 0, caller, "Return code = %d, for socket, %s, %s, error code = %d", rc,
            getSocketName(), text, code);
    } else {
        log(debug, ksNO_PORT, 0, caller, "Return code = %d, system errno, %d, returned for socket, %s", rc, code,
            getSocketName());
    }
}

bool TCPIPSocket::isSocketOpen() {
    int err = 0;
    socklen_t len = sizeof err;
    if (sktZerrin < 0 || ::getsockopt(sktZerrin, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        log(debug, ksNO_PORT, 0, "TCPIPSocket::isSocketOpen()", "getsockopt says the socket is closed");
        log(flow, ksNO_PORT, 0, nullptr, "GetSockOpt says to set socket quiesced");
        socketState = DISCONNECTED;
        return false;
    }
    log(detail, ksNO_PORT, 0, "TCPIPSocket::isSocketOpen()", "getsockopt says the socket is connected");
    return true;
}

void TCPIPSocket::handleSendError(int error) {
    log(debug, ksNO_PORT, 0, "TCPIPSocket::handleSendError()",
        "The attempt to send data on socket, %s, returned with error code %d ", getSocketName(), error);
    socketState = DISCONNECTED;
}

bool TCPIPSocket::waitWritable(int timeoutMs) {
    const int fdWaited = sktZerrin;
    const uint32_t generation = socketGeneration;
    short revents = 0;
    int rc;
    bSendInProgress = true;
    {
        LockReleased unlocked;
        rc = pollOne(fdWaited, POLLOUT, timeoutMs, revents);
    }
    bSendInProgress = false;
    // Closed (and perhaps reopened) by another thread while we waited.
    if (generation != socketGeneration || sktZerrin != fdWaited)
        return false;
    return rc > 0 && (revents & POLLOUT) && !isExceptional(revents, false);
}

// The common case of the raw road, a frame the socket takes whole at once,
// without the readiness poll and the pending-error read before it: a socket
// with an error refuses the write itself, and a write refused for any reason
// (nothing of the frame left) goes the whole way of the steps below, with
// their logs, as if it had not been tried. Only while no debug or detail line
// would be written: those steps log each of their checks.
bool TCPIPSocket::sendAtOnce(const char* frame, int length) {
    if (length <= 0 || !frame || sktZerrin < 0 || zerrin::usingCommonLib() || zerrin::logs(debug) ||
        zerrin::logs(detail))
        return false;
    ssize_t rc;
    do
        rc = ::send(sktZerrin, frame, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    logSentMessage(frame, length);
    if (rc == length)
        return true;
    // Part of it went: the rest as the send loop writes every later piece.
    return sendWithoutUsingCommonLibs(frame, length, static_cast<int>(rc));
}

bool TCPIPSocket::sendWithoutUsingCommonLibs(const char* frame, int length, int alreadySent) {
    const char* caller = "TCPIPSocket::sendWithoutUsingCommonLibs()";
    log(debug, ksNO_PORT, 0, caller, "about to send %d bytes of data", length);
    try {
        int sent = alreadySent;
        bool logged = alreadySent > 0;
        int64_t stallStart = zerrin::nowMs();
        const uint32_t generation = socketGeneration;
        while (sent < length) {
            if (generation != socketGeneration || !isSocketOpen())
                return false;
            log(detail, ksNO_PORT, 0, caller,
                "About to send %d bytes of data on socket and increment amount sent", length - sent);
            ssize_t rc = ::send(sktZerrin, frame + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (rc < 0) {
                int e = errno;
                if (e == EINTR)
                    continue;
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    // The peer is slow to drain: wait (lock released) rather
                    // than drop a healthy connection, but not for ever.
                    int64_t waited = zerrin::nowMs() - stallStart;
                    if (waited < kSendStallMs && waitWritable(static_cast<int>(kSendStallMs - waited)))
                        continue;
                    if (generation != socketGeneration)
                        return false; // rebuilt meanwhile: not this frame's connection any more
                    log(flow, ksNO_PORT, 0, nullptr,
                        "The socket, %s, did not become writable within %d ms, %d of %d bytes sent",
                        getSocketName(), kSendStallMs, sent, length);
                }
                handleSendError(e);
                return false;
            }
            if (!logged) {
                logSentMessage(frame, length);
                logged = true;
            }
            sent += static_cast<int>(rc);
            stallStart = zerrin::nowMs();
            log(debug, ksNO_PORT, 0, caller, "%s Sent %d of %d bytes of data", getSocketName(), sent, length);
        }
        log(detail, ksNO_PORT, 0, caller, "%s Completed send loop", getSocketName());
        return true;
    } catch (...) {
        log(flow, ksNO_PORT, 0, nullptr, "Send exception, about to set socket quiesced");
        socketState = DISCONNECTED;
        return false;
    }
}

bool TCPIPSocket::sendKeepAliveFrame(bool request) {
    YORHeader h;
    const unsigned char* bytes = request ? h.getRequest() : h.getResponse();
    unsigned char frame[6];
    std::memcpy(frame, bytes, sizeof frame);
    return sSend(reinterpret_cast<const char*>(frame), 6);
}

bool TCPIPSocket::sSelect(CHECKTYPE check, bool bAPI, bool bReconnectSocket) {
    if (zerrin::usingCommonLib())
        return true;
    auto self = weak_from_this().lock();
    const char* caller = "TCPIPSocket::sSelect()";
    auto failure = [&]() {
        if (bReconnectSocket) {
            if (zerrin::logPrintLoginReq())
                log(debug, ksNO_PORT, 0, caller, "Select says socket, %s, is disconnected, reconnect it",
                    getSocketName());
            socketState = DISCONNECTED;
        }
        return false;
    };
    if (sktZerrin < 0) {
        log(flow, ksNO_PORT, 0, nullptr,
            "The socket, %s, is closed, did not attempt a select, must reconnect it", getSocketName());
        return failure();
    }
    short events;
    if (check == CHKT_READ)
        events = POLLIN;
    else if (check == CHKT_SEND)
        events = POLLOUT;
    else {
        log(flow, ksNO_PORT, 0, nullptr,
            "For socket, %s, an invalid request was made, this is an Kestova program error, cannot determine "
            "whether "
            "the select is for a read or write",
            getSocketName());
        return false;
    }
    const bool forRead = check == CHKT_READ;
    short revents = 0;
    int rc = pollOne(sktZerrin, events, 0, revents);
    if (rc < 0) {
        log(debug, ksNO_PORT, 0, caller, "The socket, %s, select failed with < 0, must reconnect it",
            getSocketName());
        return failure();
    }
    if (rc > 0) {
        if (isExceptional(revents, forRead)) {
            log(debug, ksNO_PORT, 0, caller, "For socket, %s, The select returned Except for the > 0 case",
                getSocketName());
            return failure();
        }
        return true;
    }

    // Nothing ready at once: at most one second more, without the library lock.
    const int fdWaited = sktZerrin;
    const uint32_t generation = socketGeneration;
    if (forRead) {
        log(detail, ksNO_PORT, 0, caller,
            "For socket, %s, The select timed out while checking for read readiness", getSocketName());
        if (bAPI) {
            log(detail, ksNO_PORT, 0, caller,
                "For socket, %s, The select timed out while checking for read readiness, but this call was "
                "made from "
                "the API thread, will not attempt another select",
                getSocketName());
            return false;
        }
        if (sktList.size() > 1) {
            log(detail, ksNO_PORT, 0, caller,
                "For socket, %s, The select timed out while checking for read readiness, but we're in "
                "load-sharing "
                "mode, will not attempt another select",
                getSocketName());
            return false;
        }
        log(detail, ksNO_PORT, 0, caller,
            "For socket, %s, The select has timed out while checking for read readiness, will attempt "
            "another select",
            getSocketName());
        {
            LockReleased unlocked;
            rc = pollOne(fdWaited, POLLIN, kSecondWaitMs, revents);
        }
        if (generation != socketGeneration || sktZerrin != fdWaited)
            return false;
        if (rc > 0 && isExceptional(revents, true)) {
            log(flow, ksNO_PORT, 0, nullptr,
                "For socket, %s, The select after a 2nd attempt returned Except when checking for reading, "
                "returning "
                "false",
                getSocketName());
            return false;
        }
        if (rc > 0)
            return true;
        log(detail, ksNO_PORT, 0, caller, "The socket, %s, is not readable, bypassing this read attempt",
            getSocketName());
        return false;
    }

    log(debug, ksNO_PORT, 0, caller,
        "For socket, %s, the select timed out while checking for write readiness, will attempt another "
        "select",
        getSocketName());
    {
        LockReleased unlocked;
        rc = pollOne(fdWaited, POLLOUT, kSecondWaitMs, revents);
    }
    if (generation != socketGeneration || sktZerrin != fdWaited)
        return false;
    if (rc > 0 && isExceptional(revents, false)) {
        log(debug, ksNO_PORT, 0, caller,
            "For socket, %s, The select after a 2nd attempt returned Except when checking for writing, "
            "returning false",
            getSocketName());
        return false;
    }
    if (rc > 0)
        return true;
    log(debug, ksNO_PORT, 0, caller,
        "For socket, %s, The select after a 2nd attempt did not return > 0 when checking for writing, "
        "returning false",
        getSocketName());
    return false;
}

// ------------------------------------------------------------------ liveness

void TCPIPSocket::setActivity() {
    lastActivity = zerrin::nowMs();
    bKeepAliveSent = false;
}

int TCPIPSocket::isActive() {
    // Only a logged-in connection carries keep-alives; any other is not idle.
    if (socketState != LOGGEDIN)
        return 0;
    const int64_t t = static_cast<int64_t>(zerrinEngine().getSocketActivityTimer());
    const double idle = static_cast<double>(zerrin::nowMs() - lastActivity) / 1000.0;
    if (idle >= static_cast<double>((3 * t) / 1000))
        return 2;
    if (idle >= static_cast<double>(t / 1000))
        return 1;
    return 0;
}

void TCPIPSocket::setLoginStartTime() {
    loginStartTime = zerrin::nowMs();
}

bool TCPIPSocket::isTimeToRecycle() {
    const char* caller = "TCPIPSocket::isTimeToRecycle()";
    const int64_t now = zerrin::nowMs();
    const int64_t diffMs = ((now - loginStartTime) / 1000) * 1000;
    const int64_t recycle = static_cast<int64_t>(zerrin::originalTimeoutMs());
    log(debug, ksNO_PORT, 0, caller, "time now = %lld", static_cast<long long>(now));
    log(debug, ksNO_PORT, 0, caller, "time loginStartTime = %lld", static_cast<long long>(loginStartTime));
    log(debug, ksNO_PORT, 0, caller, "time recycleTime = %lld", static_cast<long long>(recycle));
    log(debug, ksNO_PORT, 0, caller, "time difftime = %lld", static_cast<long long>(diffMs));
    return diffMs >= recycle;
}

void TCPIPSocket::setSentKeepAlive(bool sent) {
    bKeepAliveSent = sent;
    if (sent)
        bNeedsKeepAlive = false;
}

const char* TCPIPSocket::getStateString() {
    static const char* const names[] = {"DISCONNECTED",   "CONNECTINPROCESS", "CONNECTED",
                                        "LOGININPROCESS", "ANOTHERLOGINREQ",  "LOGGEDIN"};
    stateString = (socketState >= 0 && socketState <= 5) ? names[socketState] : "UNKNOWN";
    return stateString.c_str();
}

void TCPIPSocket::setPrimary(bool primary) {
    if (!bPrimary && primary)
        log(debug, ksNO_PORT, 0, "TCPIPSocket::setPrimary()", "Set Primary %s:%d", getHost(),
            static_cast<int>(port));
    bPrimary = primary;
    if (TCPIPSocket* peer = sktList.getSocketForHA(this))
        peer->setBackup(!primary);
}

void TCPIPSocket::setCallid(const char* callid) {
    log(debug, ksNO_PORT, 0, "TCPIPSocket::setCallid()", "socket setcallid %s", callid ? callid : "(null)");
    if (callid)
        pCallid = callid;
}

void TCPIPSocket::setZerrinVer(const char* version) {
    if (version)
        pZerrinVer = version;
}

// ------------------------------------------------------------------ sent log

ksPORT TCPIPSocket::getVRUPort(const std::string& text) {
    size_t at = text.find("<CallId>");
    if (at == std::string::npos)
        return ksPort;
    at += 8;
    size_t end = text.find('<', at);
    std::string callid = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t first = callid.find('\xFF');
    if (first == std::string::npos)
        return ksPort;
    size_t second = callid.find('\xFF', first + 1);
    std::string piece =
        callid.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    ksPort = static_cast<ksPORT>(std::strtoul(piece.c_str(), nullptr, 10));
    return ksPort;
}

void TCPIPSocket::logSentMessage(const char* frame, int length) {
    if (!frame || length < 0)
        return;
    // Every line below is of one of these severities.
    if (!zerrin::logs(xml) && !zerrin::logs(debug) && !zerrin::logs(zerrint))
        return;
    const std::string raw =
        length > 6 ? std::string(frame + 6, static_cast<size_t>(length - 6)) : std::string();
    const ksPORT vruPort = length > 6 ? getVRUPort(raw) : ksNO_PORT;
    const char* name = getSocketName();
    const bool send = zerrin::logPrintSend();
    auto has = [&](const char* word) { return raw.find(word) != std::string::npos; };
    auto quote = [&](LogSeverity sev, ksPORT p, ksRQ rq) {
        log(sev, p, rq, nullptr, "Sent     on socket <%s> XML message <%s>", name,
            quoteFrame(raw.data(), raw.size()).c_str());
    };
    YORHeader h;
    unsigned char hdr[6] = {};
    std::memcpy(hdr, frame, length < 6 ? static_cast<size_t>(length) : 6u);
    h.setYorHeader(hdr);

    if (send && has("UDataSet") && !zerrin::logPrintUData()) {
        log(xml, vruPort, 0, nullptr,
            "Sent     on socket <%s> XML message <UDataAdd message with user data not logged per "
            "configuration value "
            "of log_print_udata = %s>",
            name, zerrin::logPrintUDataText().c_str());
    } else if (send && has("AgentLogin") && !zerrin::logPrintAgentLogin()) {
        log(xml, vruPort, 0, nullptr,
            "Sent     on socket <%s> XML message <Agent Login message with password not logged per "
            "configuration "
            "value of log_print_agent_login = %s>",
            name, zerrin::logPrintAgentLoginText().c_str());
    } else if (send && has("LoginReq") && !zerrin::logPrintLoginReq()) {
        quote(debug, vruPort, 0);
    } else if (send && (has("CancelCompleted") || has("Connected"))) {
        quote(xml, vruPort, ksNO_PORT);
    } else if (send && has("Agent")) {
        quote(xml, ksNO_PORT, ksNO_PORT);
    } else if (length == 6 && h.isKeepAliveRequest()) {
        if (zerrin::logPrintHB())
            log(zerrint, vruPort, 0, nullptr, "Sent     on socket <%s> KeepAlive Request", name);
    } else if (length == 6 && h.isKeepAliveResponse()) {
        if (zerrin::logPrintHB())
            log(zerrint, vruPort, 0, nullptr, "Sent     on socket <%s> KeepAlive Response", name);
    } else if (send) {
        quote(xml, vruPort, 0);
    }
    log(debug, vruPort, 0, "TCPIPSocket::logSentMessage()", "%d bytes of data on socket was sent", length);
}

// ----------------------------------------------------------------- reception
//
// One step consumes at most one header or one stretch of body from the
// buffer; bytes left over stay for the next step, so one read may carry several
// frames and a frame may span many reads.

void TCPIPSocket::setStartNewMessage() {
    bFoundHdr = false;
    bHeaderPartialFound = false;
    std::memset(pHeader, 0, sizeof pHeader);
    iLenXmlMsg = 0;
    log(detail, ksNO_PORT, 0, "TCPIPSocket::setStartNewMessage()",
        "The buffer, pHeader, which holds the XML message header has been zeroed out and the variable, "
        "iLenXmlMsg, "
        "which holds the length of the message being processed has been reset to 0");
}

void TCPIPSocket::initializeRead() {
    bNeedToReadThisSocket = false;
    if (bStartNewMsg)
        setStartNewMessage();
    log(detail, ksNO_PORT, 0, "TCPIPSocket::sRecv()",
        "%s Entered sRecv, the socket read method with the following values for variables, bStartNewMsg = "
        "%d, "
        "iResp = %d, iLenXmlMsg = %d, iNumReads = %d, iNumBytesInBuf = %d, bReadIntoBuffer = %d, bFoundHdr = "
        "%d, "
        "bHeaderPartialFound = %d",
        getSocketName(), bStartNewMsg ? 1 : 0, iResp, iLenXmlMsg, iNumReads, iNumBytesInBuf,
        bReadIntoBuffer ? 1 : 0, bFoundHdr ? 1 : 0, bHeaderPartialFound ? 1 : 0);
    bStartNewMsg = false;
}

bool TCPIPSocket::getDataToProcess() {
    if (iNumBytesInBuf > 0) {
        bReadIntoBuffer = false;
        log(debug, ksNO_PORT, 0, "TCPIPSocket::sRecv()",
            "%s The internal buffer has %d bytes left in it, continue processing this data before reading in "
            "more "
            "data off the socket",
            getSocketName(), iNumBytesInBuf);
        return true;
    }
    if (!sRecvReadMoreData())
        return false;
    bReadIntoBuffer = true;
    setActivity();
    return true;
}

bool TCPIPSocket::sRecvReadMoreData() {
    if (zerrin::usingCommonLib())
        return false; // the connection library delivers whole frames itself
    return sRecvWithoutUsingCommonLibs();
}

bool TCPIPSocket::sRecvWithoutUsingCommonLibs() {
    const char* caller = "TCPIPSocket::sRecvWithoutUsingCommonLibs()";
    if (iNumReads > 0)
        log(flow, ksNO_PORT, 0, nullptr,
            "About to attempt to read next message with previous %d reads finding no data", iNumReads);
    log(detail, ksNO_PORT, 0, caller, "%s Polling for next message requesting size = %d", getSocketName(),
        kRecvSize);
    if (sktZerrin < 0) {
        iNumBytesInBuf = 0;
        return false;
    }
    ssize_t rc;
    int err;
    if (tlReadsReleaseLock) {
        const int fdRead = sktZerrin;
        const uint32_t generation = socketGeneration;
        bool same;
        {
            // Declared in this order, ioLock is let go before csThread is
            // taken again.
            LockReleasedSpinning unlocked;
            std::lock_guard<std::mutex> io(ioLock);
            same = generation == socketGeneration;
            rc = same ? ::recv(fdRead, szRecBuffer.data(), szRecBuffer.size(), MSG_DONTWAIT) : -1;
            err = rc < 0 ? errno : 0;
        }
        if (!same || generation != socketGeneration) {
            // Closed by another thread meanwhile: whatever was read belonged
            // to the connection that is gone.
            iNumBytesInBuf = 0;
            pRecBuffer = 0;
            return false;
        }
    } else {
        rc = ::recv(sktZerrin, szRecBuffer.data(), szRecBuffer.size(), MSG_DONTWAIT);
        err = rc < 0 ? errno : 0;
    }
    pRecBuffer = 0;
    if (rc > 0) {
        iNumBytesInBuf = static_cast<int>(rc);
        stats.setSocketRead();
        iNumReads = 0;
        return true;
    }
    iNumBytesInBuf = 0;
    if (rc == 0) {
        log(flow, ksNO_PORT, 0, nullptr,
            "%s returned zero length while attempting to read, it has been gracefully closed.",
            getSocketName());
        log(flow, ksNO_PORT, 0, nullptr, "Recv failed, about to set socket quiesced");
        socketState = DISCONNECTED;
        iNumReads = 0;
        iResp = 0;
        bStartNewMsg = true;
        return false;
    }
    log(detail, ksNO_PORT, 0, caller, "Socket, %s, received error, %d, trying to read, amount read < 0",
        getSocketName(), err);
    log(detail, ksNO_PORT, 0, caller, "iLenXmlMsg=%d, iResp=%d, iNumReads=%d", iLenXmlMsg, iResp, iNumReads);
    ++iNumReads;
    stats.setNumReadNoData();
    if (iNumReads >= kEmptyReadLimit) {
        log(debug, ksNO_PORT, 0, caller,
            "Entire msg not received yet, continue to try for 100 attempts, iLenXmlMsg=%d, iResp=%d, "
            "attempts=%d",
            iLenXmlMsg, iResp, iNumReads);
        log(detail, ksNO_PORT, 0, caller,
            "Nothing on socket to read after 100 attempts, name = %s, host = %s, port = %d, sin_addr.s_addr "
            "= %d, "
            "sin_port = %d, Socket handle = %d,",
            getSocketName(), getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
            static_cast<int>(sockAddr.sin_port), sktZerrin);
        iResp = 0;
        bStartNewMsg = true;
        log(flow, ksNO_PORT, 0, nullptr,
            "Nothing on socket to read after %d attempts, about to set socket disconnected ", iNumReads);
        socketState = DISCONNECTED;
        iNumReads = 0;
    }
    log(debug, ksNO_PORT, 0, caller,
        "%s The attempt to read off the socket resulted in no data avialable from the socket at this time",
        getSocketName());
    if (iResp != 0 && iLenXmlMsg != 0)
        log(debug, ksNO_PORT, 0, caller,
            "Even though there was no data on the socket at this time, there are %d bytes of partial data "
            "that have "
            "been read for this message of length %d",
            iResp, iLenXmlMsg);
    log(debug, ksNO_PORT, 0, caller,
        "%s This read attempt is completed, wait to be called again to determine if more data is available "
        "on this "
        "socket",
        getSocketName());
    return false;
}

void TCPIPSocket::copyHeaderData() {
    int take = 6 - iResp;
    if (take > iNumBytesInBuf)
        take = iNumBytesInBuf;
    std::memcpy(pHeader + iResp, szRecBuffer.data() + pRecBuffer, static_cast<size_t>(take));
    pRecBuffer += static_cast<size_t>(take);
    iNumBytesInBuf -= take;
    iResp += take;
    if (iResp == 6)
        log(debug, ksNO_PORT, 0, "TCPIPSocket::copyHeaderData()",
            "%s This data contains a full header which was copied into the internal buffer, there are %d "
            "bytes left "
            "in the internal buffer",
            getSocketName(), iNumBytesInBuf);
    else
        log(debug, ksNO_PORT, 0, "TCPIPSocket::copyHeaderData()",
            "%s This data contains a partial header of %d bytes, which were copied into the internal buffer, "
            "more "
            "data must be read in from the socket to complete this partial header",
            getSocketName(), iResp);
}

// A header the stream cannot have produced means the two ends no longer agree
// where frames begin: resynchronising on the next byte would read body bytes
// as headers, so the connection is closed and the reconnect starts it afresh.
void TCPIPSocket::protocolError(const char* what) {
    log(flow, ksNO_PORT, 0, nullptr,
        "%s on socket, name = %s, host = %s, port = %d, sin_addr.s_addr = %d, sin_port = %d, Socket handle = "
        "%d, "
        "header <%02x %02x %02x %02x %02x %02x>, closing the socket and will attempt to reopen it",
        what, getSocketName(), getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
        static_cast<int>(sockAddr.sin_port), sktZerrin, pHeader[0], pHeader[1], pHeader[2], pHeader[3],
        pHeader[4], pHeader[5]);
    sClose();
    bNeedToReadThisSocket = false;
}

int TCPIPSocket::processThisDataBeforeHeaderIsFound() {
    copyHeaderData();
    if (iResp < 6) {
        log(debug, ksNO_PORT, 0, "TCPIPSocket::partialHeaderFound()",
            "%s Only a partial header was received, %d more bytes of TCP/IP data are needed to process the "
            "entire "
            "yor header, attempt to read more data",
            getSocketName(), 6 - iResp);
        bHeaderPartialFound = true;
        return 0;
    }
    iResp = 0;
    yorHeader.setYorHeader(pHeader);
    if (processHeaderOnlyMessages() == 6)
        return 6;
    if (!yorHeader.isDataMsg()) {
        protocolError("Received an unrecognizable msg");
        return 0;
    }
    log(debug, ksNO_PORT, 0, "TCPIPSocket::checkForUnknownTypeMessage()", "%s Received a data msg",
        getSocketName());
    // The length field is unsigned: bodies of up to 65,533 bytes are legal.
    const unsigned field = (static_cast<unsigned>(pHeader[2]) << 8) | pHeader[3];
    if (field < 2) {
        protocolError("Received a data header whose length field is below 2");
        return 0;
    }
    bFoundHdr = true;
    iLenXmlMsg = static_cast<int>(field) - 2;
    if (iLenXmlMsg == 0) {
        log(debug, ksNO_PORT, 0, "TCPIPSocket::foundZeroLengthMessage()",
            "Received a zero length data message, discarding this XML message header");
        bStartNewMsg = true;
        leftoverMeansReadAgain();
        return 0;
    }
    log(debug, ksNO_PORT, 0, "TCPIPSocket::processThisDataBeforeHeaderIsFound()",
        "%s Received a valid XML data message, allocate %d bytes to hold the body of the xml msg and attempt "
        "to read "
        "in the rest of the message, bStartNewMsg = %d",
        getSocketName(), iLenXmlMsg, bStartNewMsg ? 1 : 0);
    pXmlMsg.assign(static_cast<size_t>(iLenXmlMsg) + 2, '\0');
    leftoverMeansReadAgain();
    return 6;
}

int TCPIPSocket::processThisDataAfterHeaderFound() {
    const char* caller = "TCPIPSocket::processThisDataAfterHeaderFound()";
    const int need = iLenXmlMsg - iResp;
    if (iNumBytesInBuf < need) {
        log(debug, ksNO_PORT, 0, caller,
            "%s Copying %d bytes from the internal buffer to add to the %d bytes already copied to partially "
            "complete "
            "the body of the xml msg and then read more data from TCP/IP",
            getSocketName(), iNumBytesInBuf, iResp);
        std::memcpy(pXmlMsg.data() + iResp, szRecBuffer.data() + pRecBuffer,
                    static_cast<size_t>(iNumBytesInBuf));
        iResp += iNumBytesInBuf;
        pRecBuffer += static_cast<size_t>(iNumBytesInBuf);
        iNumBytesInBuf = 0;
    } else {
        log(debug, ksNO_PORT, 0, caller,
            "%s Copying %d bytes from the internal buffer to add to the %d bytes already copied to complete "
            "the body "
            "of the xml msg",
            getSocketName(), need, iResp);
        std::memcpy(pXmlMsg.data() + iResp, szRecBuffer.data() + pRecBuffer, static_cast<size_t>(need));
        pRecBuffer += static_cast<size_t>(need);
        iNumBytesInBuf -= need;
        iResp = iLenXmlMsg;
    }
    if (iResp != iLenXmlMsg)
        return iResp;
    log(debug, ksNO_PORT, 0, caller,
        "%s Full XML message available, %d bytes to process, %d bytes left in internal buffer",
        getSocketName(), iLenXmlMsg, iNumBytesInBuf);
    bStartNewMsg = true;
    iResp = 0;
    leftoverMeansReadAgain();
    return iLenXmlMsg;
}

int TCPIPSocket::processThisData() {
    return bFoundHdr ? processThisDataAfterHeaderFound() : processThisDataBeforeHeaderIsFound();
}

int TCPIPSocket::sRecv() {
    try {
        initializeRead();
        if (!getDataToProcess())
            return 0;
        const bool bodyStep = bFoundHdr;
        const int rc = processThisData();
        if (!bodyStep)
            return rc; // 0 or 6: a header step never completes a body
        if (rc == iLenXmlMsg && bStartNewMsg) {
            log(debug, ksNO_PORT, 0, "TCPIPSocket::sRecv()", "%s Returning iLenXmlMsg %d", getSocketName(),
                iLenXmlMsg);
            stats.setReceivedMessages();
            return iLenXmlMsg;
        }
        // Body still incomplete: the caller tries one more read at once.
        bNeedToReadThisSocket = true;
        return 6;
    } catch (...) {
        log(severe, ksNO_PORT, 0, nullptr, "Caught exception in TCPIPSocket sRecv");
        return 0;
    }
}

void TCPIPSocket::setXmlMsg(const char* text, int length) {
    if (length < 0)
        length = 0;
    pXmlMsg.assign(static_cast<size_t>(length) + 1, '\0');
    if (text && length > 0)
        std::memcpy(pXmlMsg.data(), text, static_cast<size_t>(length));
}

void TCPIPSocket::setYorHeader(const unsigned char* bytes) {
    unsigned char copy[6] = {};
    if (bytes)
        std::memcpy(copy, bytes, sizeof copy);
    yorHeader.setYorHeader(copy);
}

int TCPIPSocket::processHeaderOnlyMessages() {
    const char* caller = "TCPIPSocket::processHeaderOnlyMessages()";
    yorHeader.verifyHdr(0);
    log(debug, ksNO_PORT, 0, caller,
        "%s The entire yor header, <%s>, is available, determine the type of xml message it is",
        getSocketName(), yorHeader.getYorHdrString());
    if (yorHeader.isYorErrorMsg()) {
        stats.setYorError();
        log(debug, ksNO_PORT, 0, caller,
            "Received a Vumo error msg on socket, name = %s, host = %s, port = %d, sin_addr.s_addr = %d, "
            "sin_port = "
            "%d, Socket handle = %d,",
            getSocketName(), getHost(), static_cast<int>(port), static_cast<int>(addrWord(sockAddr)),
            static_cast<int>(sockAddr.sin_port), sktZerrin);
        log(flow, ksNO_PORT, 0, nullptr,
            "%s Received a Vumo error message from Zerrin, closing the socket and will attempt to reopen it",
            getSocketName());
        socketState = DISCONNECTED;
        bStartNewMsg = true;
        leftoverMeansReadAgain();
        return 6;
    }
    if (yorHeader.isKeepAliveRequest()) {
        stats.setKeepAliveReqRecFromZR();
        log(debug, ksNO_PORT, 0, caller, "%s Received a KeepAlive request msg", getSocketName());
        if (zerrin::logPrintHB())
            log(zerrinf, ksNO_PORT, 0, nullptr, "Received on socket <%s> KeepAlive Request. on fd = %d",
                getSocketName(), sktZerrin);
        auto self = weak_from_this().lock();
        bNeedsKeepAlive = true;
        zerrinEngine().sendKeepAlive(port, getHost(), false);
        bNeedsKeepAlive = false;
        leftoverMeansReadAgain();
        bStartNewMsg = true;
        return 6;
    }
    if (yorHeader.isKeepAliveResponse()) {
        stats.setKeepAliveRespRecFromZR();
        log(debug, ksNO_PORT, 0, caller, "%s Received a KeepAlive response msg", getSocketName());
        if (zerrin::logPrintHB())
            log(zerrinf, ksNO_PORT, 0, nullptr, "Received on socket <%s> KeepAlive Response",
                getSocketName());
        leftoverMeansReadAgain();
        bStartNewMsg = true;
        return 6;
    }
    return 0;
}
