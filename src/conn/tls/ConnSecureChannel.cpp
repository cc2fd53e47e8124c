// The TLS layer: client, server and upgrade handshakes through the module's
// channel, the synchronous wait, the handshake deadline and the certificate line.
#include "conn/tls/ConnSecureChannel.h"

#include "conn/ConnLibBase.h"
#include "conn/ConnProtocol.h"
#include "conn/ConnResolve.h"
#include "conn/ConnectionPort.h"
#include "conn/PortStack.h"
#include "conn/PortTrace.h"
#include "conn/tls/SecurityModule.h"
#include "kestova/gformat.h"

#include <atomic>
#include <cstring>
#include <new>

#define CONN_TRACE_LINE(...) PORT_TRACE_PORT(GetTopFlags(), PORT_TRACE_OPEN, __VA_ARGS__)

namespace {

constinit std::atomic<int> g_handshakeTimeout{30000};

// The cast from interface to owner holds only while iface is the first member of Callbacks.
ConnSecureChannel* Owner(ISecuredConnection* self) {
    return reinterpret_cast<ConnSecureChannel::Callbacks*>(self)->owner;
}

// The module's way back into the layer, matched by position: bytes for the wire go to Write,
// decrypted data to HandleSecureInput, and the outcome of the handshake to OnConnected or
// OnException.
const ISecuredConnectionVtbl kCallbacks = {
    [](ISecuredConnection* self, const void* data, uint32_t size) { return Owner(self)->Write(data, size); },
    [](ISecuredConnection* self, const void* data, uint32_t size, void* cookie) {
        return Owner(self)->HandleSecureInput(data, size, cookie);
    },
    [](ISecuredConnection* self, const CONN_SECURE_CONNECTION_INFO* info) {
        return Owner(self)->OnConnected(info);
    },
    [](ISecuredConnection* self, const SCHANNEL_ERROR_INFO* error) {
        return Owner(self)->OnException(error);
    },
};

// dest needs room for 301 bytes. A null name becomes an empty string and a longer one is cut to
// 300 characters.
void CopyHost(char* dest, const char* src) {
    std::strncpy(dest, src ? src : "", 300);
    dest[300] = '\0';
}

} // namespace

int ConnSecureChannel::HandshakeTimeout() {
    return g_handshakeTimeout.load();
}
void ConnSecureChannel::SetHandshakeTimeout(int ms) {
    g_handshakeTimeout = ms > 0 ? ms : 30000;
}

ConnSecureChannel::ConnSecureChannel() : callbacks{{&kCallbacks}, this} {}

// The timer goes first, then the channel before the configuration it was created from. The parent
// reference was taken by Clone, and m_data is still set when a client upgrade ended before its
// first message was sent.
ConnSecureChannel::~ConnSecureChannel() {
    StopDeadline();
    if (schannel)
        schannel->vtbl->Release(schannel);
    schannel = nullptr;
    FreeSecurityConfiguration(&config);
    if (m_sc_parent)
        m_sc_parent->vtbl->Release(m_sc_parent);
    m_sc_parent = nullptr;
    if (m_data)
        ConnFreeBuffer(m_data, static_cast<int>(m_size));
    m_data = nullptr;
}

ConnectionPort* ConnSecureChannel::Top() {
    ConnPort* p = this;
    while (p->prev)
        p = p->prev;
    return dynamic_cast<ConnectionPort*>(p);
}

int ConnSecureChannel::GetState() {
    int s = ConnPort::GetState();
    // m_sc_state is 1 during a server handshake, 2 during a client one, 3 once secured and 4 after
    // a failure or an early close. In state 2 a connected transport is still reported as
    // connecting, because Send would answer 1015.
    if (s == PORT_STATE_CONNECTED && m_sc_state == 2)
        return PORT_STATE_CONNECTING;
    return s;
}

int ConnSecureChannel::Configure(const CONN_SC_CONFIG& c) {
    if (!c.certificate && (conn_trace_flags & 0x2000))
        conn_printf("Security configuration: certificate location is not configured\n");
    return CopySecurityConfiguration(&c, &config);
}

int ConnSecureChannel::Control(int cmd, void* arg, int size) {
    if (cmd == CONN_SC_DEADLINE) {
        if (!arg || size < static_cast<int>(sizeof(CONN_EVENT)))
            return 1014;
        return OnDeadline(*static_cast<const CONN_EVENT*>(arg));
    }
    if (cmd != CONN_SC_CONFIGURE)
        return ConnPort::Control(cmd, arg, size);
    if (!arg || size < CONN_SC_CONFIG_MIN_SIZE) {
        PORT_TRACE_CALL("_CHECK_IOCTL(CONN_SC_CONFIG,arg,size)", 1014);
        return 1014;
    }
    return Configure(*static_cast<const CONN_SC_CONFIG*>(arg));
}

int ConnSecureChannel::Clone(ConnPort*& port) {
    auto* c = new (std::nothrow) ConnSecureChannel;
    if (!c)
        return 1001;
    if (CopySecurityConfiguration(&config, &c->config) != 0) {
        delete c;
        return 1001;
    }
    // The copy does not share the channel; it keeps a counted reference as parent, and its own
    // Init hands that to ISChannel_Create through config.parent.
    if (schannel) {
        schannel->vtbl->AddRef(schannel);
        c->m_sc_parent = schannel;
    }
    port = c;
    return 0;
}

// Creates the module's channel on first use; later calls return 0 at once, so the paths that need
// a channel may call it again. A create call that reports success but yields no channel becomes
// 2001.
int ConnSecureChannel::Init() {
    if (schannel)
        return 0;
    config.parent = m_sc_parent;
    int rc = ISChannel_Create(&callbacks.iface, &config, &schannel);
    if (rc >= 1000 || !schannel) {
        PORT_TRACE_ERROR("ISChannel_Create(this, &config, &schannel)= %d\n", rc);
        schannel = nullptr;
        return rc >= 1000 ? rc : 2001;
    }
    return 0;
}

// A handshake that does not finish in time fails the same way whichever side
// and whether anyone waits for it.
// The timer carries the connection's handle and generation, never the
// layer: it reaches the layer through the instance's table, under the
// connection's lock, and only while this layer's own timer is the one firing.
void ConnSecureChannel::StartDeadline() {
    // A running timer is kept, so a second call does not extend the time allowed.
    if (deadline)
        return;
    ConnectionPort* top = Top();
    if (!top)
        return;
    timerLib = &top->lib;
    CONN_CREATE info{};
    // An accepted connection learns its handle (its socket) only after this
    // layer has seen the event.
    info.cookie = reinterpret_cast<void*>(
        static_cast<intptr_t>(top->conn_handle >= 0 ? top->conn_handle : top->GetOldHandle()));
    info.arg = static_cast<uint64_t>(static_cast<uint32_t>(top->generation));
    info.name = const_cast<char*>("$tls");
    if (timerLib->CreateTimer(&info, DeadlineProc, HandshakeTimeout(), &deadline) != 0)
        deadline = nullptr;
}

void ConnSecureChannel::StopDeadline() {
    if (deadline && timerLib)
        timerLib->DeleteTimer(&deadline);
    deadline = nullptr;
}

// Runs with no layer at hand: the cookie is the connection handle, and IoCtl routes the event to
// Control, which passes it to OnDeadline.
int ConnSecureChannel::DeadlineProc(CONN_EVENT* ev) {
    if (ConnLibBase* lib = ConnLibBase::Current())
        lib->IoCtl(static_cast<int>(reinterpret_cast<intptr_t>(ev->cookie)), CONN_SC_DEADLINE, ev,
                   static_cast<int>(sizeof *ev));
    return 0;
}

int ConnSecureChannel::OnDeadline(const CONN_EVENT& ev) {
    ConnectionPort* top = Top();
    if (!deadline || !top || static_cast<uint32_t>(ev.arg) != static_cast<uint32_t>(top->generation) ||
        static_cast<uint32_t>(ev.id) != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(deadline)))
        return 0; // another connection on the handle, or a timer this layer no longer has
    // The timer has fired; clearing the pointer keeps a later StopDeadline from calling
    // DeleteTimer on it.
    deadline = nullptr;
    if (m_sc_state != 1 && m_sc_state != 2)
        return 0;
    comlib_printf(0, "TLS handshake timed out after %d ms: socket %d, host '%s'\n", HandshakeTimeout(),
                  GetPortHandleDebug(), target_host);
    // An accepted connection that did not get secured in time is closed without an exception. A
    // client or an upgraded connection gets exception 1026 with code 1023.
    bool quiet = server && !upgrade;
    m_sc_state = 4;
    if (quiet)
        CloseConnection();
    else
        RaiseException(1026, 1023, nullptr);
    return 0;
}

void ConnSecureChannel::CloseConnection() {
    ConnPort* p = this;
    while (p->prev)
        p = p->prev;
    p->Close(0, 0);
}

int ConnSecureChannel::Listen(const CONN_ADDRESS& address, int backlog, int flags) {
    CONN_ADDRINFO info{};
    int rc = ConnGetAddressInfo(&address, 0, info, RES_IPV4_V6);
    if (rc >= 1000) {
        PORT_TRACE_CALL("ConnGetAddressInfo(&address,0,info,RES_IPV4_V6)", rc);
        return rc;
    }
    CopyHost(target_host, info.fqdn.name);
    rc = Init();
    if (rc != 0) {
        PORT_TRACE_CALL("Init()", rc);
        return rc;
    }
    PORT_TRACE_LIFE("listen(%s) - prepare credentials for %s\n", target_host, target_host);
    // Credentials are prepared before the port listens, so a failure there is returned while the
    // transport is not yet listening.
    rc = schannel->vtbl->Listen(schannel, GetPortHandleDebug(), target_host);
    if (rc >= 1000) {
        PORT_TRACE_CALL("schannel->Listen(GetPortHandleDebug(),target_host)", rc);
        return rc;
    }
    return ConnPort::Listen(address, backlog, flags);
}

// Flag 0x1 returns once the transport connect is under way, and HandleEvent starts the handshake
// on the connected event. Without it the call stays here until the handshake has succeeded, failed
// or timed out.
int ConnSecureChannel::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) {
    int rc = ConnAddressGetHost(&remote, target_host, sizeof target_host);
    if (rc >= 1000) {
        PORT_TRACE_CALL("ConnAddressGetHost(&remote,target_host,sizeof(target_host))", rc);
        return rc;
    }
    addr[1] = remote;
    m_sc_state = 2;
    rc = ConnPort::Connect(remote, local, flags);
    if (rc >= 1000 || (flags & 0x1))
        return rc;
    // A synchronous connect below has no connected event: wait for the handshake here.
    sync = true;
    rc = Init();
    if (rc != 0)
        return rc;
    return WaitSyncConnect();
}

int ConnSecureChannel::Connect2(const CONN_ADDRINFO& info, int flags) {
    CopyHost(target_host, info.fqdn.name);
    ConnInitSocketAddress(&addr[1], &info.saddr, info.sa_size);
    int rc = ConnPort::Connect2(info, flags);
    if (rc >= 1000)
        return rc;
    m_sc_state = 2;
    if (flags & 0x1)
        return 0;
    // With sync set, OnConnected raises no event and OnException only records state 4;
    // WaitSyncConnect reports both by its return value.
    sync = true;
    rc = Init();
    if (rc != 0)
        return rc;
    return WaitSyncConnect();
}

// Starts the handshake and then polls next until the callbacks move m_sc_state. Incoming bytes
// pass through HandleInput into the module, which calls OnConnected (state 3, result 0) or
// OnException (state 4, result 1006). Init must have created schannel. If the handshake finishes
// inside HandleConnect, the first check ends the loop without a poll.
int ConnSecureChannel::WaitSyncConnect() {
    const int sd = GetPortHandleDebug();
    CONN_TRACE_LINE("WaitSyncConnect(%d)\n", sd);
    int rc = schannel->vtbl->HandleConnect(schannel, sd, target_host);
    if (rc != 0) {
        PORT_TRACE_CALL("schannel->HandleConnect(GetPortHandleDebug(),target_host)", rc);
        sync = false;
        return rc;
    }
    const clock64_t start = g_clock64();
    for (;;) {
        if (m_sc_state == 3) {
            CONN_TRACE_LINE("WaitSyncConnect(%d) - connected\n", sd);
            rc = 0;
            break;
        }
        if (m_sc_state == 4) {
            CONN_TRACE_LINE("WaitSyncConnect(%d) - error\n", sd);
            rc = 1006;
            break;
        }
        // StartDeadline is not called on this path; the clock is checked between polls instead.
        // With a limit of 30000 the wait goes on at 30000 and ends at the first check that sees
        // 30001 or more.
        if (g_clock64() - start > HandshakeTimeout()) {
            CONN_TRACE_LINE("WaitSyncConnect(%d) - timeout\n", sd);
            m_sc_state = 4;
            rc = 1023;
            break;
        }
        PORT_SCAN_ARGS args{};
        args.mode = 1;
        args.timeout = 100;
        int prc = next ? next->Poll(args) : 1000;
        // Codes below 1000 only say how the scan ended.
        if (prc >= 1000 && prc != CONN_ERR_TIMEOUT) {
            CONN_TRACE_LINE("WaitSyncConnect(%d) - poll error %d\n", sd, prc);
            rc = prc;
            break;
        }
    }
    sync = false;
    return rc;
}

int ConnSecureChannel::HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) {
    switch (event) {
    case CONN_EVENT_CONNECTED: {
        if (address) {
            addr[0] = address[0];
            addr[1] = address[1];
        }
        int rc = Init();
        if (rc != 0) {
            PORT_TRACE_CALL("Init()", rc);
            return rc;
        }
        // Started before HandleConnect, because the handshake can complete inside that call and
        // OnConnected must find the timer to stop. Started afterwards, it would outlive the
        // handshake.
        StartDeadline();
        rc = schannel->vtbl->HandleConnect(schannel, GetPortHandleDebug(), target_host);
        if (rc != 0) {
            PORT_TRACE_CALL("schannel->HandleConnect(GetPortHandleDebug(),target_host)", rc);
            StopDeadline();
            m_sc_state = 4;
            RaiseException(1026, 1006, nullptr);
            return 1006;
        }
        // OnConnected has then already run, and a connecting event after it would come out of
        // order.
        if (m_sc_state == 3) // finished inside the call
            return 0;
        return ConnPort::HandleEvent(CONN_EVENT_SC_CONNECTING, arg, size, address);
    }
    case CONN_EVENT_ACCEPTED: {
        if (address) {
            addr[0] = address[0];
            addr[1] = address[1];
        }
        int rc = Init();
        if (rc != 0) {
            PORT_TRACE_CALL("Init()", rc);
            return rc;
        }
        rc = address ? ConnAddressGetHost(&address[1], target_host, sizeof target_host) : 1014;
        if (rc >= 1000) {
            PORT_TRACE_CALL("ConnAddressGetHost(caddr,target_host,sizeof(target_host))", rc);
            return rc;
        }
        rc = schannel->vtbl->HandleAccept(schannel, GetPortHandleDebug(), target_host);
        if (rc != 0) {
            PORT_TRACE_CALL("schannel->HandleAccept(GetPortHandleDebug(),target_host)", rc);
            m_sc_state = 4;
            CloseConnection();
            return 1004;
        }
        server = true;
        m_sc_state = 1;
        StartDeadline();
        return ConnPort::HandleEvent(CONN_EVENT_SC_ACCEPTING, arg, size, address);
    }
    case CONN_EVENT_EXCEPTION: {
        // Has to be read before the state is overwritten. A plain accepted connection that breaks
        // during its handshake is closed and the event goes no further; in other cases it is
        // passed up.
        bool quiet = m_sc_state == 1 && !upgrade;
        m_sc_state = 4;
        StopDeadline();
        if (quiet) {
            CloseConnection();
            return 0;
        }
        return ConnPort::HandleEvent(event, arg, size, address);
    }
    case CONN_EVENT_CLOSED:
        StopDeadline();
        // An established connection keeps state 3; an unfinished one goes to 4, which also ends a
        // running WaitSyncConnect with 1006.
        if (m_sc_state != 3)
            m_sc_state = 4;
        return ConnPort::HandleEvent(event, arg, size, address);
    default:
        return ConnPort::HandleEvent(event, arg, size, address);
    }
}

// Joins the buffers so the module gets one block per call: pieces of 10 and 20 bytes go out as one
// Send of 30. Buffers with a size of zero or less are skipped. The context and the address are not
// used.
int ConnSecureChannel::Send(CBUFFER* buffers, int count, void* /*context*/, const CONN_ADDRESS* /*to*/) {
    if (m_sc_state != 3)
        return 1015;
    PORT_TRACE_LIFE("CSC(%d): send(%d)\n", GetPortHandleDebug(), count);
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += buffers[i].size > 0 ? static_cast<size_t>(buffers[i].size) : 0;
    // One buffer needs no joining: the module reads it where it is.
    bool single = count == 1 && buffers[0].size > 0;
    char local[16384];
    char* joined = local;
    bool pooled = !single && total > sizeof local;
    if (pooled) {
        joined = static_cast<char*>(ConnAllocBuffer(static_cast<int>(total)));
        if (!joined)
            return 1001;
    }
    size_t used = 0;
    for (int i = 0; i < count && !single; ++i)
        if (buffers[i].size > 0) {
            std::memcpy(joined + used, buffers[i].data, static_cast<size_t>(buffers[i].size));
            used += static_cast<size_t>(buffers[i].size);
        }
    const void* data = single ? buffers[0].data : joined;
    int rc = schannel->vtbl->Send(schannel, data, static_cast<uint32_t>(total));
    // The joined block, pooled or on the stack, is gone once this method returns, so the module
    // has to be done with it when Send comes back.
    if (pooled)
        ConnFreeBuffer(joined, static_cast<int>(total));
    if (rc >= 1000) {
        PORT_TRACE_ERROR("scres= %d\n", rc);
        return rc;
    }
    return 0;
}

int ConnSecureChannel::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* /*from*/,
                                   PORT_SCAN_ARGS* args) {
    if (!schannel)
        return 2001;
    // args travels through the module as the cookie, and HandleSecureInput casts it back to the
    // same type.
    return schannel->vtbl->HandleInput(schannel, data, size, args);
}

int ConnSecureChannel::Write(const void* data, unsigned size) {
    CBUFFER b{data, static_cast<int>(size)};
    // The base Send is named explicitly: this class's Send would refuse handshake bytes before
    // state 3 and afterwards feed encrypted data to the module again.
    return ConnPort::Send(&b, 1, nullptr, nullptr);
}

int ConnSecureChannel::HandleSecureInput(const void* data, unsigned size, void* cookie) {
    return ConnPort::HandleInput(data, size, nullptr, static_cast<PORT_SCAN_ARGS*>(cookie));
}

int ConnSecureChannel::OnConnected(const CONN_SECURE_CONNECTION_INFO* info) {
    // Set first, since the first message below comes back down through Send, which accepts data
    // only in state 3.
    m_sc_state = 3;
    StopDeadline();
    LogCertInfo(info);
    void* data = const_cast<CONN_SECURE_CONNECTION_INFO*>(info);
    const unsigned size = sizeof(CONN_SECURE_CONNECTION_INFO);
    if (server)
        return ConnPort::HandleEvent(upgrade ? int{CONN_EVENT_UPGRADED} : int{CONN_EVENT_SC_ACCEPTED}, data,
                                     size, nullptr);
    if (m_data) {
        // The first message of a client upgrade: the first secured data,
        // through the whole connection so framing applies.
        void* first = m_data;
        unsigned firstSize = m_size;
        // Ownership moves to first before the send, so neither a nested call nor the destructor
        // can release the buffer a second time.
        m_data = nullptr;
        m_size = 0;
        ConnPort* top = this;
        while (top->prev)
            top = top->prev;
        CBUFFER b{first, static_cast<int>(firstSize)};
        int rc = top->Send(&b, 1, nullptr, nullptr);
        ConnFreeBuffer(first, static_cast<int>(firstSize));
        if (rc >= 1000)
            PORT_TRACE_CALL("ConnWrite(first message)", rc);
    }
    if (sync)
        return 0;
    return ConnPort::HandleEvent(upgrade ? int{CONN_EVENT_UPGRADED} : int{CONN_EVENT_SC_CONNECTED}, data,
                                 size, nullptr);
}

int ConnSecureChannel::OnException(const SCHANNEL_ERROR_INFO* /*error*/) {
    StopDeadline();
    if (sync) {
        m_sc_state = 4;
        return 0;
    }
    return RaiseException(1026, 1010, nullptr);
}

// Starts TLS on a connection that is already up, so no connected or accepted event will do it. The
// configuration is copied before Init, which creates the channel from it. A given host wins over
// the name from remote; with neither, the call returns 1014.
int ConnSecureChannel::HandleUpgrade(const CONN_SC_CONFIG& c, int serverFlag, const void* data, unsigned size,
                                     const CONN_ADDRESS* remote, const char* host) {
    if (conn_trace_flags & 0x2000)
        conn_printf("upgrade: %s,%s,%s\n", c.certificate ? c.certificate : "null",
                    c.certificate_key ? c.certificate_key : "null", c.trusted_ca ? c.trusted_ca : "null");
    int rc = Configure(c);
    if (rc != 0)
        return rc;
    rc = Init();
    if (rc != 0)
        return rc;
    if (remote)
        addr[1] = *remote;
    if (host && host[0]) {
        CopyHost(target_host, host);
    } else {
        rc = remote ? ConnAddressGetHost(remote, target_host, sizeof target_host) : 1014;
        if (rc >= 1000) {
            PORT_TRACE_CALL("ConnAddressGetHost(remote,target_host,sizeof(target_host))", rc);
            return rc;
        }
    }
    // Set before the handshake starts, because OnConnected can run inside HandleConnect and picks
    // CONN_EVENT_UPGRADED by this flag.
    upgrade = true;
    if (serverFlag) {
        rc = schannel->vtbl->HandleAccept(schannel, GetPortHandleDebug(), target_host);
        if (rc != 0) {
            PORT_TRACE_CALL("schannel->HandleAccept(GetPortHandleDebug(),target_host)", rc);
            return rc;
        }
        m_sc_state = 1;
        server = true;
        StartDeadline();
        return 0;
    }
    if (data && size) {
        m_data = ConnAllocBuffer(static_cast<int>(size));
        if (!m_data)
            return 1001;
        std::memcpy(m_data, data, size);
        m_size = size;
    }
    // State and timer come before HandleConnect; setting state 2 afterwards could overwrite the 3
    // of a handshake that finished inside the call.
    m_sc_state = 2;
    StartDeadline();
    rc = schannel->vtbl->HandleConnect(schannel, GetPortHandleDebug(), target_host);
    if (rc != 0) {
        PORT_TRACE_CALL("schannel->HandleConnect(GetPortHandleDebug(),target_host)", rc);
        StopDeadline();
        m_sc_state = 4;
        return rc;
    }
    return 0;
}

void ConnSecureChannel::LogCertInfo(const CONN_SECURE_CONNECTION_INFO* info) {
    char peer[300];
    ConnAddressToStringDebug(&addr[1], peer, sizeof peer);
    char what[340];
    // A peer text of up to 299 characters, a handle of up to 11 and the dash make 311, which fits
    // in 340.
    gsnprintf(what, sizeof what, "%d-%s", GetPortHandleDebug(), peer);
    const CONN_CERT_INFO* r = info ? info->rCertInfo : nullptr;
    comlib_printf(8103, "Secure connection is established. type '%s', info '%s', issuer '%s', subject '%s'\n",
                  server ? "server" : "client", what, r && r->issuer ? r->issuer : "unknown issuer",
                  r && r->subject ? r->subject : "unknown subject");
    const CONN_CERT_INFO* l = info ? info->lCertInfo : nullptr;
    if (l)
        CONN_TRACE_LINE("Local certificate issuer '%s', subject '%s'\n",
                        l->issuer ? l->issuer : "unknown issuer",
                        l->subject ? l->subject : "unknown subject");
}

// Puts a new layer below upper without configuring it; the module's channel is created later, by
// Init.
int AttachSecureChannel(ConnPort* upper, ConnPort** result) {
    if (!upper) {
        PORT_TRACE_NULL_ARG("prev");
        return 1014;
    }
    auto* channel = new (std::nothrow) ConnSecureChannel;
    if (!channel)
        return 1001;
    upper->Bind(channel);
    if (result)
        *result = channel;
    return 0;
}

int UpgradeSecurity(ConnPort* port, ConnSecureChannel** result) {
    auto* channel = new (std::nothrow) ConnSecureChannel;
    if (!channel)
        return 1001;
    int rc = InsertPort(port, channel);
    if (rc != 0) {
        delete channel;
        return rc;
    }
    if (result)
        *result = channel;
    return 0;
}

// Turns a plain connection into a secured one; nonzero flags mean the server side. Server data is
// sent at once, unencrypted, before the TLS layer is inserted. Client data is held back and
// becomes the first secured message. With 20 bytes and flags 1, HandleUpgrade gets null and 0;
// with flags 0 it gets the 20 bytes.
int ConnUpgradeConnection(ConnectionPort* conn, const CONN_SC_CONFIG& config, int flags, const void* data,
                          unsigned size) {
    if (!conn)
        return 1014;
    if (conn->GetPortFlags() & PORT_FLAG_SECURE)
        return 1000;
    if (conn->GetState() != PORT_STATE_CONNECTED)
        return 1015;
    if (flags && data && size) {
        CBUFFER b{data, static_cast<int>(size)};
        int rc = conn->Send(&b, 1, nullptr, nullptr);
        if (rc >= 1000)
            return rc;
    }
    // The layer goes in below the protocol when there is one, so message framing happens above TLS
    // and is encrypted with the data.
    ConnPort* above = conn->m_protocol ? static_cast<ConnPort*>(conn->m_protocol) : conn;
    ConnSecureChannel* channel = nullptr;
    int rc = UpgradeSecurity(above, &channel);
    if (rc != 0)
        return rc;
    // Set before the handshake begins; from now on another upgrade call returns 1000.
    conn->SetFlag(PORT_FLAG_SECURE);
    return channel->HandleUpgrade(config, flags, flags ? nullptr : data, flags ? 0 : size, &conn->address[1],
                                  conn->fqdn);
}
