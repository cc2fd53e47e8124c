/*
 * Tunnels a connection through a SOCKS5 proxy: the transport connects to the proxy while the real
 * destination waits in targetAddress. Two small requests go out and two replies are checked, with
 * proxyState moving from CONFIGURED through METHOD_SENT and CONNECT_SENT to CONNECTED or FAILED.
 * HandleInput drives the exchange in both modes. Flag 0x1 selects the asynchronous mode, started
 * by one connected event and reported by another; without it SyncConnect polls until the state
 * settles. Configure has to come before Connect or Connect2, and Send is refused until CONNECTED.
 */
#include "conn/socks/ConnSocksProxy.h"

#include "conn/ConnAddress.h"
#include "conn/ConnLibBase.h"
#include "conn/ConnResolve.h"
#include "conn/ConnectionPort.h"
#include "conn/PortTrace.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <new>

#define SOCKS_TRACE_LINE(...) PORT_TRACE_PORT(GetTopFlags(), PORT_TRACE_OPEN, __VA_ARGS__)

namespace {
constinit std::atomic<int> g_syncTimeout{30000};
constexpr unsigned char kMethodRequest[3] = {0x05, 0x01, 0x00};
} // namespace

int ConnSocksProxy::SyncTimeout() {
    return g_syncTimeout.load();
}
void ConnSocksProxy::SetSyncTimeout(int ms) {
    // Zero or a negative value restores 30000. SyncConnect reads the limit again on each pass, so
    // a change also reaches a wait already running.
    g_syncTimeout = ms > 0 ? ms : 30000;
}

int ConnSocksProxy::Configure(const CONN_PROXY_CONFIG& c) {
    config = c;
    proxyState = CONFIGURED;
    return 0;
}

int ConnSocksProxy::Clone(ConnPort*& port) {
    auto* p = new (std::nothrow) ConnSocksProxy;
    if (!p)
        return 1001;
    // The copy starts out CONNECTED with the asynchronous flag: it runs no exchange and passes
    // bytes straight through, and Connect on it returns 1000 until Configure is called.
    p->config = config;
    p->proxyState = CONNECTED;
    p->proxyFlags = 0x1;
    port = p;
    return 0;
}

// Requests of the layer itself go to ConnPort::Send directly, since this class's own Send answers
// 1015 until the exchange is over.
int ConnSocksProxy::Write(const void* data, unsigned size) {
    PORT_TRACE_LIFE("SOCKS(%d,%d): write %d\n", GetPortHandleDebug(), proxyState, static_cast<int>(size));
    CBUFFER b{data, static_cast<int>(size)};
    return ConnPort::Send(&b, 1, nullptr, nullptr);
}

int ConnSocksProxy::SendHandshakeRequest() {
    replyHave = 0;
    return Write(kMethodRequest, sizeof kMethodRequest);
}

int ConnSocksProxy::SendConnectRequest() {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&targetAddress);
    // Version 5, command CONNECT, a reserved zero and address type IPv4; the address fills bytes 4
    // to 7 and the port bytes 8 and 9, so port 443 ends the request with 0x01 0xBB.
    unsigned char req[10] = {0x05, 0x01, 0x00, 0x01};
    std::memcpy(req + 4, &sa->sin_addr.s_addr, 4); // already in network order
    std::memcpy(req + 8, &sa->sin_port, 2);
    replyHave = 0;
    return Write(req, sizeof req);
}

int ConnSocksProxy::StartConnect(int flags) {
    proxyFlags = flags;
    // Asynchronously nothing has been sent yet: METHOD_SENT is set ahead so that HandleEvent
    // recognises the connected event and sends the method request then.
    if (flags & 0x1) {
        proxyState = METHOD_SENT;
        return 0;
    }
    int rc = SyncConnect();
    if (rc != 0) {
        // A failed wait closes the connection from the top of the chain, and the caller gets 1006
        // whatever the cause, even for the 1023 of a timeout.
        ConnPort* top = this;
        while (top->prev)
            top = top->prev;
        top->Close(0, 0);
        return 1006;
    }
    return 0;
}

int ConnSocksProxy::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) {
    if (proxyState != CONFIGURED)
        return 1000;
    int temp = 0;
    int rc =
        _ConnAddressGetSockAddrEx(&remote, targetAddress, temp,
                                  static_cast<ADDR_RESOLUTION_MODE>(GET_RES_MODE_FROM_FLAGS(GetTopFlags())));
    if (rc >= 1000) {
        PORT_TRACE_CALL(
            "_ConnAddressGetSockAddrEx(&remote,targetAddress,temp,GET_RES_MODE_FROM_FLAGS(GetTopFlags()))",
            rc);
        return rc;
    }
    // The CONNECT request has room for a four-byte address, so a destination of another family is
    // refused before the proxy is contacted.
    if (targetAddress.sa_family != AF_INET)
        return 1012;
    rc = ConnPort::Connect(config.proxyAddress, local, flags);
    if (rc >= 1000) {
        PORT_TRACE_CALL("Port::Connect(config.proxyAddress,local,flags)", rc);
        return rc;
    }
    return StartConnect(flags);
}

int ConnSocksProxy::Connect2(const CONN_ADDRINFO& info, int flags) {
    if (proxyState != CONFIGURED)
        return 1000;
    if (info.saddr.sa_family != AF_INET)
        return 1012;
    targetAddress = info.saddr;
    CONN_ADDRINFO proxy{};
    int rc = ConnGetAddressInfo(&config.proxyAddress, 0, proxy, RES_IPV4_V6);
    if (rc >= 1000) {
        PORT_TRACE_CALL("ConnGetAddressInfo(&config.proxyAddress, 0, addrInfo, RES_IPV4_V6)", rc);
        return rc;
    }
    rc = ConnPort::Connect2(proxy, flags);
    if (rc >= 1000) {
        PORT_TRACE_CALL("Port::Connect2(addrInfo,flags)", rc);
        return rc;
    }
    return StartConnect(flags);
}

int ConnSocksProxy::SyncConnect() {
    int rc = SendHandshakeRequest();
    if (rc >= 1000) {
        PORT_TRACE_CALL("SendHandshakeRequest()", rc);
        return rc;
    }
    proxyState = METHOD_SENT;
    const int sd = GetPortHandleDebug();
    SOCKS_TRACE_LINE("SOCKS: SyncConnect(%d)\n", sd);
    ConnLibBase* lib = ConnLibBase::Current();
    const clock64_t start = g_clock64();
    for (;;) {
        // The loop itself reads nothing: HandleInput and HandleEvent change proxyState while Poll
        // runs, and the outcome is seen at the start of the next pass.
        if (proxyState == CONNECTED)
            return 0;
        if (proxyState == FAILED)
            return 1006;
        // Unlike an endless wait on a silent proxy, the exchange has an end.
        if (g_clock64() - start > SyncTimeout()) {
            SOCKS_TRACE_LINE("WaitSyncConnect(%d) - timeout\n", sd);
            proxyState = FAILED;
            return 1023;
        }
        PORT_SCAN_ARGS args{};
        args.mode = 0;
        args.timeout = 1000;
        int prc = lib ? static_cast<ConnPort*>(lib)->Poll(args) : 1000;
        // Codes below 1000 only say how the pass ended.
        if (prc >= 1000 && prc != CONN_ERR_TIMEOUT) {
            SOCKS_TRACE_LINE("WaitSyncConnect(%d) - poll error %d\n", sd, prc);
            return prc;
        }
    }
}

int ConnSocksProxy::HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) {
    PORT_TRACE_LIFE("SOCKS(%d,%d): handle event %d\n", GetPortHandleDebug(), proxyState, event);
    // The transport has reached the proxy, not the destination, so the event stops here;
    // OnConnected raises it again after the exchange, with the addresses saved below.
    if (event == CONN_EVENT_CONNECTED && proxyState == METHOD_SENT) {
        int rc = SendHandshakeRequest();
        if (rc >= 1000) {
            PORT_TRACE_CALL("HandleConnected()", rc);
            return rc;
        }
        if (address) {
            addr[0] = address[0];
            addr[1] = address[1];
        }
        return 0;
    }
    // In synchronous mode the exception is turned into a state for SyncConnect to find. The
    // comparison relies on the enum order, in which FAILED lies above CONNECTED.
    if (event == CONN_EVENT_EXCEPTION && !(proxyFlags & 0x1) && proxyState < CONNECTED) {
        proxyState = FAILED;
        return 0;
    }
    // The output events of the layer's own requests are not the application's.
    if (proxyState < CONNECTED &&
        (event == CONN_EVENT_OUTPUT_EMPTY || event == CONN_EVENT_SENT || event == CONN_EVENT_WRITABLE))
        return 0;
    return ConnPort::HandleEvent(event, arg, size, addr[0].ca_family ? addr : address);
}

int ConnSocksProxy::Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) {
    if (proxyState != CONNECTED)
        return 1015;
    return ConnPort::Send(buffers, count, context, to);
}

int ConnSocksProxy::HandleInput(const void* data, unsigned size, void* cookie) {
    return HandleInput(data, size, nullptr, static_cast<PORT_SCAN_ARGS*>(cookie));
}

int ConnSocksProxy::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from,
                                PORT_SCAN_ARGS* args) {
    PORT_TRACE_LIFE("SOCKS(%d,%d): handle input %d\n", GetPortHandleDebug(), proxyState,
                    static_cast<int>(size));
    if (proxyState == CONNECTED)
        return ConnPort::HandleInput(data, size, from, args);
    if (proxyState != METHOD_SENT && proxyState != CONNECT_SENT)
        return 1000;
    auto* bytes = static_cast<const unsigned char*>(data);
    // One call may carry part of a reply, or more than one. If 4 bytes of the 10-byte connect
    // reply come first and 9 more follow, the second call takes 6, completes the reply and leaves
    // 3 for the layer above.
    while (size > 0 && (proxyState == METHOD_SENT || proxyState == CONNECT_SENT)) {
        const unsigned want = proxyState == METHOD_SENT ? 2 : 10;
        unsigned take = want - replyHave < size ? want - replyHave : size;
        std::memcpy(reply + replyHave, bytes, take);
        replyHave += take;
        bytes += take;
        size -= take;
        if (replyHave < want)
            return 0; // the rest of the reply is still on its way
        replyHave = 0;
        if (proxyState == METHOD_SENT) {
            // Byte 1 is the method the proxy picked; anything but 0 (no authentication) does not
            // match the one method offered.
            if (reply[0] != 0x05 || reply[1] != 0x00) {
                SOCKS_TRACE_LINE("SOCKS(%d,%d): Incorrect handshake response\n", GetPortHandleDebug(),
                                 proxyState);
                return OnException();
            }
            int rc = SendConnectRequest();
            if (rc >= 1000) {
                PORT_TRACE_CALL("SendConnectRequest()", rc);
                return rc;
            }
            proxyState = CONNECT_SENT;
            continue;
        }
        if (reply[0] != 0x05 || reply[1] != 0x00) {
            SOCKS_TRACE_LINE("SOCKS(%d,%d): Incorrect connect response\n", GetPortHandleDebug(), proxyState);
            return OnException();
        }
        int rc = OnConnected();
        if (rc >= 1000)
            return rc;
    }
    // Bytes the destination sent right behind the reply belong to the connection.
    if (size > 0 && proxyState == CONNECTED)
        return ConnPort::HandleInput(bytes, size, from, args);
    return 0;
}

int ConnSocksProxy::OnConnected() {
    // Set before the event is raised, so a handler may already send from inside it.
    proxyState = CONNECTED;
    SOCKS_TRACE_LINE("SOCKS(%d,%d): connected\n", GetPortHandleDebug(), proxyState);
    if (!(proxyFlags & 0x1))
        return 0;
    PORT_TRACE_LIFE("SOCKS(%d,%d): client connected\n", GetPortHandleDebug(), proxyState);
    return ConnPort::HandleEvent(CONN_EVENT_CONNECTED, nullptr, 0, addr[0].ca_family ? addr : nullptr);
}

int ConnSocksProxy::OnException() {
    // The asynchronous caller learns of the refusal by an exception, the synchronous one from the
    // FAILED state that ends SyncConnect with 1006.
    if (proxyFlags & 0x1) {
        proxyState = FAILED;
        return RaiseException(1027, 1010, nullptr);
    }
    proxyState = FAILED;
    return 0;
}

int AttachProxy(ConnPort* upper, const CONN_PROXY_CONFIG& config, ConnPort** result) {
    if (!upper) {
        PORT_TRACE_NULL_ARG("prev");
        return 1014;
    }
    auto* proxy = new (std::nothrow) ConnSocksProxy;
    if (!proxy)
        return 1001;
    int rc = upper->Bind(proxy);
    if (rc >= 1000) {
        PORT_TRACE_CALL("prev->Bind(proxy)", rc);
        delete proxy;
        return rc;
    }
    rc = proxy->Configure(config);
    if (rc >= 1000) {
        PORT_TRACE_CALL("proxy->Configure(config)", rc);
        // Unbound before the delete, so that upper keeps no pointer to a freed layer.
        upper->Bind(nullptr);
        delete proxy;
        return rc;
    }
    if (result)
        *result = proxy;
    return 0;
}
