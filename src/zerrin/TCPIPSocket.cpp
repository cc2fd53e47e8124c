// One Zerrin connection: identity, connect, login, close and liveness. The
// connection-library path is chosen by `using_common_lib`; its branches stay
// separate below. The send path is in TCPIPSocketSend.cpp, the read path and
// the reassembly of frames in TCPIPSocketRead.cpp.
#include "zerrin/TCPIPSocket.h"

#include "protocol/ProtocolLog.h"
#include "protocol/requests/LoginReqReqMsg.h"
#include "settings/Locks.h"
#include "tables/Statistics.h"
#include "kestova/conn_api.h"
#include "zerrin/LibraryRoad.h"
#include "zerrin/SocketIo.h"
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
using zerrin::io::addrWord;
using zerrin::io::threadId;

// The buffer gets its full 65000 bytes once, here. The largest body a frame can announce is 65533
// bytes, so one frame can need more than one read.
TCPIPSocket::TCPIPSocket() : szRecBuffer(kRecvSize) {}


// Runs when the last shared pointer goes, which can be later than the removal from the list if a
// caller still holds the connection. The parameter list in `result` belongs to this object and is
// freed here.
TCPIPSocket::~TCPIPSocket() {
    if (result)
        XKVListFree(result);
    // A connection dropped by the list leaves no descriptor behind; a
    // descriptor of the connection library goes back to it.
    if (fd >= 0) {
        // The descriptor is handed back only while the library road is up; otherwise it is just
        // forgotten.
        if (libraryRoadUp.load())
            closeLibraryConnection(fd);
        fd = -1;
        // On the library road sktZerrin holds the same number as fd. Clearing it here keeps the
        // raw branch below from closing that descriptor a second time.
        sktZerrin = -1;
    }
    if (sktZerrin >= 0) {
        ::shutdown(sktZerrin, SHUT_RDWR);
        ::close(sktZerrin);
        sktZerrin = -1;
    }
}

// Joins the three parts with bars: "ivr1", 9000 and "hostA" give "ivr1|9000|hostA". The host is
// stored first because the name is built from the member, where a null host has become an empty
// string.
void TCPIPSocket::setSocketName(const char* ivrName, SOCKET_PORT serverPort, const char* hostName) {
    port = serverPort;
    setHost(hostName);
    char buf[32];
    std::snprintf(buf, sizeof buf, "|%d|", static_cast<int>(serverPort));
    socketName = std::string(ivrName ? ivrName : "") + buf + host;
    log(flow, ksNO_PORT, 0, nullptr, "created socket name = %s", socketName.c_str());
}

// Null or empty text keeps the earlier port. The value reaches the connection parameters only when
// setTLSParms builds them, so a change after that waits for setTLSChangeRequired.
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
    // The empty check also protects the comparison below: with a length of 0, strncmp reports a
    // match and would turn TLS on. For non-empty text only exactly "1" matches; "0" and "10" are
    // stored but leave the flag as it was.
    if (!tls || !*tls)
        return;
    pTLS = tls;
    // Once on, TLS stays on for the life of the connection.
    if (std::strncmp(tls, "1", std::strlen(tls)) == 0)
        bSecureConnection = true;
}

// As with the key and the trusted CA below, an empty path never clears an earlier one. setTLSParms
// reads the three paths only for a secure connection.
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
    // Offset, count and header flags go back together, so that bytes left from one stream are not
    // taken for the beginning of the next one. The buffer itself stays allocated.
    pRecBuffer = 0;
    iNumBytesInBuf = 0;
    iResp = 0;
    iNumReads = 0;
    iLenXmlMsg = 0;
    bFoundHdr = false;
    bHeaderPartialFound = false;
    bStartNewMsg = true;
}

// Prepares the raw road: makes the socket, resolves the host, sets the options and stores the
// descriptor that sConnectUsingNonCommonLibs needs. On the library road there is nothing to
// prepare, since conn_connect supplies the descriptor.
bool TCPIPSocket::sCreate() {
    if (zerrin::usingCommonLib()) {
        log(flow, ksNO_PORT, 0, nullptr, "Using commonlib - for socket object, host = %s, port = %d.",
            getHost(), static_cast<int>(port));
        return true;
    }
    // A repeated call first closes the old descriptor, which would otherwise be lost when
    // sktZerrin is overwritten. That close also drops the queued output and raises
    // socketGeneration.
    if (sktZerrin >= 0)
        closeWithoutUsingCommonLibs();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        log(flow, ksNO_PORT, 0, nullptr, "could not create a socket object, host = %s, port = %d.", getHost(),
            static_cast<int>(port));
        return false;
    }

    // The hints restrict the lookup to IPv4, which is what makes the cast to sockaddr_in below
    // valid. Only the first address found is used.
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
        // The new descriptor is still only in the local `s`, so it had to be closed by hand above;
        // the destructor would not find it.
        return false;
    }
    sockAddr = *reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    sockAddr.sin_family = AF_INET;
    // The lookup was given no service name, so the port has to be filled in here, in network byte
    // order.
    sockAddr.sin_port = htons(port);
    ::freeaddrinfo(res);
    {
        std::lock_guard<std::mutex> io(ioLock);
        sktZerrin = s;
    }

    // The value 1 turns off the delaying of small segments, so a short frame does not wait for the
    // acknowledgement of earlier data. If this fails, it is logged and the socket is still used.
    int on = 1;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        log(severe, ksNO_PORT, 0, nullptr, "%s setsockopt failed setting nagle algorthm on, error = %d",
            getSocketName(), errno);
    // With a non-blocking socket, connect returns at once, usually with EINPROGRESS.
    // handleLastConnectError accepts that, and sLoginToZerrin does the waiting.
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
        // The size is set before connect because TCP settles its window scaling during the
        // handshake. Linux doubles the requested value within its system limit, so the size read
        // back can be 130000 for a request of 65000. No failure here makes sCreate fail.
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

// The two roads end at different points. The library road returns once conn_connect has been
// issued, with the state at CONNECTINPROCESS and no login sent. The raw road needs a successful
// sCreate first and sends the login within this same call.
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
    // Set even while the connect may still be in progress; the wait in sLoginToZerrin covers that.
    // The receive pass skips every state up to CONNECTED, so it does not read this connection
    // until the login has been sent.
    socketState = CONNECTED;
    return sLoginToZerrin();
}

namespace {

// Copies the library's text into a string and releases the original with tfree, so that a log call
// can use the result without freeing anything. A null text becomes an empty string.
std::string listText(XKVList* list) {
    char* text = XKVListToString(list);
    std::string out = text ? text : "";
    if (text)
        tfree(text);
    return out;
}

} // namespace

// Builds the parameter list for conn_connect and keeps it in `result`, so that later connects
// reuse it. It is rebuilt only when there is no list yet or setTLSChangeRequired has cleared
// isTLSSet.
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
    // The "transport" sub-list is added only if it will hold something. With client port "5001"
    // and TLS off, it contains just the port; with neither, the list has only the host and port.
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
    // Marks the list as built, whether or not it contains TLS settings.
    isTLSSet = true;
    log(flow, ksNO_PORT, 0, nullptr,
        "Socket connection parameters updated, issuing conn_connect with connection parameters = %s",
        listText(result).c_str());
}

// Only logs: a known code such as -22 is shown with its name, any other by number alone. It
// changes no state, and sConnectUsingCommonLibs returns false by itself afterwards.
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
    // Cleared first, so that a failed attempt leaves no earlier descriptor here for
    // sConnectToZerrin to take as success.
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
    // A result that is not negative is the descriptor, and both members receive it. Code that
    // gives it up must therefore clear both, as sClose and the destructor do.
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
    // Reached when sCreate was not called, failed, or was followed by a close. The method does not
    // create a socket itself.
    if (sktZerrin < 0) {
        log(flow, ksNO_PORT, 0, nullptr,
            "The socket, %s, is closed, did not attempt a select, must reconnect it", getSocketName());
        return false;
    }
    int rc = ::connect(sktZerrin, reinterpret_cast<const sockaddr*>(&sockAddr), sizeof sockAddr);
    // errno is passed on as an argument before any logging can change it, and only after a
    // failure, since a successful connect does not reset it.
    return handleLastConnectError(rc, rc == 0 ? 0 : errno) == 0;
}

// Returns 0 when the connection is up or still being made, and 1 when the attempt failed.
// EINPROGRESS gives 0, so the login step follows and waits; ECONNREFUSED reaches the default case
// and gives 1, which makes sConnectToZerrin return false. The failure case neither closes the
// socket nor changes the state.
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
    // Keeps the object alive through the waits below, during which another thread may remove it
    // from the list. For an object that no shared pointer owns, this yields null instead of
    // throwing.
    auto self = weak_from_this().lock();
    // Remembered to recognise a close during the wait. If it was 4 here and is 5 afterwards, the
    // state now belongs to a newer connection and is left alone.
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
    // Stored before the send, so that getDTDVersion and both log lines below show the version of
    // this login even if sending fails.
    pDTDVersion = dtd ? dtd : "";
    // Uses sSend rather than sQueue, so the result tells whether the frame was written. Only then
    // does the state advance and the login count rise; after a failure the state is not advanced
    // here, and closing is left to the caller.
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

// Closes by the road in use, then resets the state. fd is cleared last because
// closeUsingCommonLibs still needs it to hand the descriptor back. On a connection already closed,
// the descriptor steps are skipped and the result is still true.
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
    dropOutput();
    if (fd != -1)
        closeLibraryConnection(fd);
    log(debug, ksNO_PORT, 0, caller, "conn_close issued");
    // The library road has no OS socket of its own.
    sktZerrin = -1;
    // Raised on every call, even when there was no descriptor to give back, unlike on the raw
    // road.
    ++socketGeneration;
    return true;
}

bool TCPIPSocket::closeWithoutUsingCommonLibs() {
    // The requests of queued frames are failed first, before ioLock and writeLock are taken.
    dropOutput();
    if (sktZerrin >= 0) {
        // Both locks come before the shutdown, so the close waits for a read or write already
        // under way instead of cutting it short. The order, ioLock and then writeLock, must stay
        // as it is to avoid a deadlock.
        std::lock_guard<std::mutex> io(ioLock);
        std::lock_guard<std::mutex> write(writeLock);
        ::shutdown(sktZerrin, SHUT_RDWR);
        ::close(sktZerrin);
        sktZerrin = -1;
        // Raised only when a descriptor was really closed. This is the change that sLoginToZerrin
        // looks for after its wait.
        ++socketGeneration;
    }
    resetReception();
    return true;
}

void TCPIPSocket::setConnected(bool connected) {
    // False is ignored, so this cannot mark a connection as down; sClose or setState does that.
    // True overwrites whatever state was there, including LOGGEDIN.
    if (connected)
        socketState = CONNECTED;
}

void TCPIPSocket::setConnectQueued(bool queued) {
    bConnectQueued = queued;
    log(debug, ksNO_PORT, 0, "TCPIPSocket::setConnectQueued()", "Setting bConnectQueued = %d",
        queued ? 1 : 0);
}

// ------------------------------------------------------------------ liveness

void TCPIPSocket::setActivity() {
    setActivity(zerrin::nowMs());
}

void TCPIPSocket::setActivity(int64_t nowMs) {
    lastActivity = nowMs;
    // A keep-alive sent before this activity no longer counts as outstanding, so a later idle
    // spell starts afresh.
    bKeepAliveSent = false;
}

// Rates idleness, so a higher result means a quieter connection: 0 is not idle, 1 is idle for the
// activity timer, 2 is idle for three times as long. Both limits are cut to whole seconds. With a
// timer of 2500 ms they are 2 and 7 seconds, so 2.4 seconds idle gives 1 and 7 seconds gives 2.
int TCPIPSocket::isActive() {
    // Only a logged-in connection carries keep-alives; any other is not idle.
    if (socketState != LOGGEDIN)
        return 0;
    const int64_t t = static_cast<int64_t>(zerrinEngine().getSocketActivityTimer());
    const double idle = static_cast<double>(zerrin::nowMs() - lastActivity) / 1000.0;
    // The longer limit is tested first, because an idle time that passes it passes the shorter one
    // too.
    if (idle >= static_cast<double>((3 * t) / 1000))
        return 2;
    if (idle >= static_cast<double>(t / 1000))
        return 1;
    return 0;
}

// Starts the period that isTimeToRecycle measures. Until the first call the start is 0, and the
// measured time is then the whole clock reading.
void TCPIPSocket::setLoginStartTime() {
    loginStartTime = zerrin::nowMs();
}

bool TCPIPSocket::isTimeToRecycle() {
    const char* caller = "TCPIPSocket::isTimeToRecycle()";
    const int64_t now = zerrin::nowMs();
    // Elapsed time is rounded down to whole seconds. With a recycle time of 5500 ms, 5999 ms
    // counts as 5000 and is too early; the answer turns true at 6000 ms.
    const int64_t diffMs = ((now - loginStartTime) / 1000) * 1000;
    const int64_t recycle = static_cast<int64_t>(zerrin::originalTimeoutMs());
    log(debug, ksNO_PORT, 0, caller, "time now = %lld", static_cast<long long>(now));
    log(debug, ksNO_PORT, 0, caller, "time loginStartTime = %lld", static_cast<long long>(loginStartTime));
    log(debug, ksNO_PORT, 0, caller, "time recycleTime = %lld", static_cast<long long>(recycle));
    log(debug, ksNO_PORT, 0, caller, "time difftime = %lld", static_cast<long long>(diffMs));
    return diffMs >= recycle;
}

// Sending a keep-alive also settles the need for one. Passing false clears only the sent mark and
// leaves a pending need in place.
void TCPIPSocket::setSentKeepAlive(bool sent) {
    bKeepAliveSent = sent;
    if (sent)
        bNeedsKeepAlive = false;
}

const char* TCPIPSocket::getStateString() {
    // Indexed by the SocketState value, so the order must follow that enum. setState accepts any
    // integer, hence the range check below. The returned pointer refers to stateString, which the
    // next call on this connection rewrites, so a caller that keeps the text must copy it.
    static const char* const names[] = {"DISCONNECTED",   "CONNECTINPROCESS", "CONNECTED",
                                        "LOGININPROCESS", "ANOTHERLOGINREQ",  "LOGGEDIN"};
    stateString = (socketState >= 0 && socketState <= 5) ? names[socketState] : "UNKNOWN";
    return stateString.c_str();
}

// Keeps the two connections of a pair opposite: making one primary clears the flag on its peer,
// and clearing one makes the peer primary. Without a peer only this flag changes.
void TCPIPSocket::setPrimary(bool primary) {
    if (!bPrimary && primary)
        log(debug, ksNO_PORT, 0, "TCPIPSocket::setPrimary()", "Set Primary %s:%d", getHost(),
            static_cast<int>(port));
    bPrimary = primary;
    // setBackup stores its argument directly as the peer's primary flag, hence the negation. It
    // does not call back to this connection; using setPrimary here would make the two call each
    // other without end.
    if (TCPIPSocket* peer = sktList.getSocketForHA(this))
        peer->setBackup(!primary);
}

void TCPIPSocket::setCallid(const char* callid) {
    log(debug, ksNO_PORT, 0, "TCPIPSocket::setCallid()", "socket setcallid %s", callid ? callid : "(null)");
    // Null keeps the earlier value, but an empty string is stored, and getCallid then returns
    // null. setZerrinVer and getZerrinVer work the same way.
    if (callid)
        pCallid = callid;
}

void TCPIPSocket::setZerrinVer(const char* version) {
    if (version)
        pZerrinVer = version;
}
