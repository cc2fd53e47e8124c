// The library instance.
#include "conn/ConnLib.h"

#include "conn/ConnAddress.h"
#include "conn/ConnProtocol.h"
#include "conn/ConnResolve.h"
#include "conn/ConnResolverBridge.h"
#include "conn/ConnSettings.h"
#include "conn/PortStack.h"
#include "conn/Provider.h"
#include "conn/tls/ConnSecureChannel.h"
#include "conn/tls/SecurityModule.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {
// Holds one instance's connections, timers and event queue, and builds the layer stack of each new
// connection. CreateServer, ConnectEx and CreateConnection go through CreatePort; later calls turn
// a handle into a referenced connection with Find, usually locked through Found. The Poll
// functions share PollPass, which alternates timers and queue waits until there is work, time is
// up or ShutDown was called. Separate locks guard the table, the timer heap and the running of
// timer callbacks. Init must succeed before connections can be made, and Cleanup ends the
// instance's work.
constexpr int kResolverPumpMs = 20;
// Process-wide makers of the optional layers, filled by InstallLayers. While one is null, a
// connection that needs it is refused with 1026 (TLS) or 1027 (proxy).
constinit ConnSecureChannelMaker secure_maker = nullptr;
constinit ConnProxyMaker proxy_maker = nullptr;

const char* TransportOption(const CONN_CREATE* info, const char* option) {
    if (!info || !info->proto_params)
        return nullptr;
    return conn_cfg_get_transport_option(static_cast<XKVList*>(info->proto_params), option, nullptr);
}

// Returns false and leaves value untouched when the option is missing or malformed, so callers
// keep their defaults. Pairs with text are parsed; others are read as integers.
bool TransportIntOption(const CONN_CREATE* info, const char* option, int& value) {
    if (!info || !info->proto_params)
        return false;
    XKVList* t = XKVListGetListValue(static_cast<XKVList*>(info->proto_params), "transport", nullptr);
    if (!t)
        return false;
    int rc = 0;
    XKVPair* p = XKVListGetPair(t, option, &rc);
    if (!p)
        return false;
    if (const char* s = XKVListStringValue(p)) {
        char* end = nullptr;
        long v = strtol(s, &end, 10);
        // Requires the number to fill the whole text: "16" gives 16, while "16x" stops at x and is
        // refused.
        if (end == s || *end)
            return false;
        value = static_cast<int>(v);
        return true;
    }
    value = XKVListIntValue(p);
    return true;
}

// The transport for a connection (a caller's descriptor is chosen apart).
const char* ConnGetTransport(const CONN_CREATE* info, const CONN_ADDRESS* remote, const CONN_ADDRESS* local) {
    if (info && info->protoid == CONN_PROTO_UDP)
        return "udp";
    // The remote address decides if there is one; the local address matters for servers and for
    // clients without a remote.
    const CONN_ADDRESS* a = remote ? remote : local;
    if (!a)
        return "unknown";
    switch (a->ca_family) {
    case CONN_ADDR_SOCKADDR:
    case CONN_ADDR_PORT:
    case CONN_ADDR_HOSTPORT:
        return "tcp";
    case CONN_ADDR_PATH:
        return "pipe";
    default:
        return "unknown";
    }
}

// The TLS layer below `layer`, configured with the connection's options.
int MakeSecureChannel(ConnectionPort*, ConnPort* layer, const CONN_SC_CONFIG& config, ConnPort** channel) {
    ConnPort* tls = nullptr;
    int rc = AttachSecureChannel(layer, &tls);
    if (rc != 0)
        return rc;
    CONN_SC_CONFIG copy = config; // the channel keeps its own copy of the texts
    rc = tls->Control(CONN_SC_CONFIGURE, &copy, sizeof copy);
    if (rc != 0)
        return rc;
    *channel = tls;
    return 0;
}

// Wraps the bare address into a configuration with use switched on, which is the form AttachProxy
// takes.
int MakeProxy(ConnectionPort*, ConnPort* layer, const CONN_ADDRESS& proxy, ConnPort** result) {
    CONN_PROXY_CONFIG config{};
    config.use = true;
    config.proxyAddress = proxy;
    return AttachProxy(layer, config, result);
}

// The layers and the resolver the connection library carries, installed once
// for the process by the first instance.
void InstallLayers() {
    ConnSetSecureChannelMaker(MakeSecureChannel);
    ConnSetProxyMaker(MakeProxy);
    // A resolver the caller installed before the first instance is kept.
    if (!ConnGetAsyncResolver())
        ConnSetAsyncResolver(ConnDefaultAsyncResolver());
    ConnInstallResolverTransport();
}

} // namespace

void ConnSetSecureChannelMaker(ConnSecureChannelMaker maker) {
    secure_maker = maker;
}
void ConnSetProxyMaker(ConnProxyMaker maker) {
    proxy_maker = maker;
}

ConnLib::ConnLib(const CONN_CREATE* info, CONN_EVENT_PROC proc, ConnThreadModel& tm) : ConnLibBase(tm) {
    conn_adjust_rlimit();
    // A static initializer runs once per process even when two threads construct instances
    // together, so providers, framings and layers are registered by the first instance and skipped
    // by later ones.
    static bool registered = (RegisterBuiltinProviders(), ConnRegisterFramings(),
                              ConnSetErrorCounter(ConnLibBase::CountErrorOfCurrent), InstallLayers(), true);
    (void)registered;
    event_proc = proc;
    // Hands the timer heap the same lock that ProcessTimers holds while calling into it.
    timers.SetCallbackLock(&threadModel, &timerLock);
    if (info) {
        cookie = info->cookie;
        arg = info->arg;
    }
}

// The queue timer stops before the queue it works with goes away. After Cleanup the queue pointer
// is null and this part is skipped.
ConnLib::~ConnLib() {
    queueTimer.Stop();
    if (connQueue) {
        Bind(nullptr);
        connQueue->Release("queue");
        connQueue = nullptr;
    }
}

// Picks the provider, creates the queue and reads the proxy settings. At start-up protoid names a
// provider, not a protocol. The command-line option wins over it; an unknown name is reported and
// protoid is used after all.
int ConnLib::Init(const CONN_CREATE* info) {
    int id = -1;
    int argc = 0;
    char** argv = nullptr;
    if (info && info->proto_params) {
        // At start-up the parameters are the command line.
        auto* args = static_cast<const ConnStartupArgs*>(info->proto_params);
        argc = args->argc;
        argv = args->argv;
    }
    if (const char* v = conn_cfg_get_arg_option(argc, argv, "-conn-provider", nullptr)) {
        static const struct {
            const char* name;
            int id;
        } names[] = {{"select", 1}, {"poll", 2}, {"queue", 3}, {"pollset", 6}, {"epoll", 7}};
        for (const auto& n : names)
            if (std::strcmp(v, n.name) == 0)
                id = n.id;
        if (id < 0)
            CONN_ERROR("Incorrect value '%s' for option -conn-provider\n", v);
    }
    if (id < 0) {
        id = info ? info->protoid : 0;
        if (id == CP_72_DEFAULT)
            id = 0;
    }
    int rc = CreateQueue(info, this, threadModel, connQueue, id);
    if (rc != 0) {
        CONN_TRACE_FAILED_INNER("CreateQueue(info,this,threadModel,connQueue,provider)", rc);
        // A failed creation may still leave a queue behind. Clearing the pointer keeps the
        // destructor from releasing it a second time.
        if (connQueue) {
            connQueue->Release("queue");
            connQueue = nullptr;
        }
        return rc;
    }
    queueTimer.Start();
    // The command line wins over the environment. Settings that do not parse, lack an address or
    // have a port outside 1 to 65535 leave the proxy off without failing Init.
    const char* proxy = conn_cfg_get_arg_option(argc, argv, "-conn-use-proxy", nullptr);
    if (!proxy)
        proxy = getenv("QORM_CONN_USE_PROXY");
    if (proxy) {
        XKVList* props = XKVListCreate();
        if (props && conn_cfg_parse_properties(proxy, props) == 0) {
            int port = conn_cfg_get_port(props);
            const char* host = XKVListGetStringValue(props, "address", nullptr);
            if (port >= 1 && port <= 65535 && host &&
                ConnInitHostPortAddress(&m_proxyConfig.proxyAddress, host, port) == 0)
                m_proxyConfig.use = true;
        }
        XKVListFree(props);
    }
    return 0;
}

// ---- connection table ------------------------------------------------------

int ConnLib::AddConnection(ConnectionPort* conn) {
    ConnModelLock lock(threadModel, connLock);
    // The table holds one reference for each connection in it.
    if (connections.Add(conn))
        conn->AddRef("table");
    return 0;
}

// The table's reference is released after connLock is let go, since it may be the last one and
// destroying a connection should not happen under that lock. A second removal finds nothing and
// returns 1024, so the reference is dropped once.
int ConnLib::RemoveConnection(ConnectionPort* conn) {
    bool found = false;
    {
        ConnModelLock lock(threadModel, connLock);
        found = connections.Remove(conn);
    }
    if (!found)
        return 1024;
    conn->Release("table");
    return 0;
}

// On success the caller owns a "find" reference and must release it; the connection is not locked.
// On failure conn is null and the result is 1024.
int ConnLib::Find(int handle, ConnectionPort*& conn) {
    conn = nullptr;
    if (handle < 0)
        return 1024;
    ConnModelLock lock(threadModel, connLock);
    // The entry added last answers for a number given out again (ConnTable):
    // the open that got it sets its handlers and writes with it.
    ConnectionPort* c = connections.Find(handle);
    if (!c)
        return 1024;
    // Taken while connLock is still held; otherwise another thread could remove and free the
    // connection between the lookup and this line.
    c->AddRef("find");
    conn = c;
    return 0;
}

int ConnLib::CloseConnection(int handle) {
    CONN_HANDLE* h = ConnHandleOf(handle);
    return Close(&h, 0, 0);
}

namespace {
// A found connection, locked for the scope of one operation.
class Found {
public:
    // Find has let go of connLock before the connection's lock is waited for, so a busy connection
    // does not block the table. Callers must check rc before using conn, which is null after a
    // failed lookup.
    Found(ConnLib& lib, CONN_HANDLE* h, const char* op) {
        rc = lib.Find(ConnHandleNumber(h), conn);
        if (rc != 0) {
            if (conn_trace_on(CONN_TRACE_LOOKUP))
                conn_printf("%s(handle=%d) error: %d,%s,%d\n", op, ConnHandleNumber(h), rc, __FILE__,
                            __LINE__);
            return;
        }
        conn->Lock();
    }
    ~Found() {
        if (conn) {
            // Unlock comes before the release, which may free the connection together with its
            // lock.
            conn->UnLock();
            conn->Release("find");
        }
    }
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    int rc = 0;
    ConnectionPort* conn = nullptr;
};
} // namespace

// ---- building stacks -------------------------------------------------------

int ConnLib::CheckAndCreateSecurityAndProxy(const CONN_CREATE* info, ConnectionPort* conn, ConnPort* layer,
                                            int type, ConnPort*& next) {
    // Without TLS or a proxy the transport goes directly under the given layer, so next has to
    // start there.
    next = layer;
    const char* tls = TransportOption(info, "tls");
    // The option must be exactly "1"; other values leave the connection without TLS.
    if (tls && std::strcmp(tls, "1") == 0) {
        // ConnectEx reads this flag later to keep the host name instead of taking the numeric
        // shortcut.
        conn->SetFlag(PORT_FLAG_SECURE);
        if (!secure_maker) {
            CONN_ERROR("TLS is asked for but no security layer is available\n");
            return 1026;
        }
        CONN_SC_CONFIG config;
        FillSecurityConfiguration(static_cast<XKVList*>(info->proto_params), &config, type);
        ConnPort* channel = nullptr;
        int rc = secure_maker(conn, next, config, &channel);
        // Freed before rc is looked at, so a failing maker does not leak the configuration.
        FreeSecurityConfiguration(&config);
        if (rc != 0)
            return rc;
        next = channel;
    }
    // Just outgoing connections use the proxy. It goes below the TLS layer, so from top to bottom
    // the order is connection, framing, TLS, proxy, transport, and the proxy carries the encrypted
    // stream.
    if (type == CONN_SERVER_CLIENT && m_proxyConfig.use) {
        if (!proxy_maker)
            return 1027;
        ConnPort* proxy = nullptr;
        int rc = proxy_maker(conn, next, m_proxyConfig.proxyAddress, &proxy);
        if (rc != 0)
            return rc;
        next = proxy;
    }
    return 0;
}

// Builds the stack from the top down and attaches the transport last. On success the caller holds
// the "create" reference and must release it; on failure it is released here and out stays null.
// No socket is opened yet.
int ConnLib::CreatePort(const CONN_CREATE* info, CONN_EVENT_PROC proc, const char* transport, int type,
                        ConnectionPort*& out) {
    out = nullptr;
    CONN_CHECK_NULL(info, "info");
    if (!connQueue)
        return 1000;
    auto* c = new (std::nothrow) ConnectionPort(*this);
    if (!c)
        return 1001;
    c->AddRef("create");
    int rc = c->Init(info, proc);
    ConnPort* top = c;
    int id = info->protoid;
    if (rc == 0) {
        // TCP gets no framing layer but may get TLS and a proxy; UDP gets none of these; a
        // descriptor protocol is accepted for external connections alone; the others put a framing
        // between the connection and the optional layers.
        switch (id) {
        case CONN_PROTO_TCP:
            rc = CheckAndCreateSecurityAndProxy(info, c, c, type, top);
            transport = "tcp";
            break;
        case CONN_PROTO_UDP:
            break;
        case CONN_PROTO_FD:
            if (type != CONN_EXTERNAL)
                rc = 1000;
            break;
        case CONN_PROTO_EXT:
        case CONN_PROTO_DEFAULT:
        case CONN_PROTO_SIMPLE:
        case CONN_PROTO_ADDP:
        case CONN_PROTO_SETUP: {
            ConnProtocol* p = nullptr;
            rc = AttachProtocol(c, id, &p,
                                id == CONN_PROTO_EXT ? static_cast<protocol*>(info->proto) : nullptr);
            if (rc == 0)
                rc = CheckAndCreateSecurityAndProxy(info, c, p, type, top);
            // These two framings take parameters. They are configured before the transport is
            // attached, so the settings are in place before data can arrive.
            if (rc == 0 && (id == CONN_PROTO_EXT || id == CONN_PROTO_ADDP) && info->proto_params)
                p->Configure(static_cast<XKVList*>(info->proto_params));
            break;
        }
        default:
            rc = 1000;
            break;
        }
    }
    if (rc == 0) {
        rc = AttachTransport(top, transport, *connQueue, nullptr);
        if (rc != 0)
            CONN_TRACE_FAILED_INNER("AttachTransport(next,transport,*connQueue,0)", rc);
    }
    if (rc != 0) {
        c->Release("create");
        return rc;
    }
    out = c;
    return 0;
}

void ConnLib::SetIpTos(ConnectionPort* conn, const CONN_CREATE* info) {
    int tos = 0;
    if (TransportIntOption(info, "ip-tos", tos))
        conn->Control(3024, &tos, sizeof tos);
}

// Port is written just on success, after the created event has run, so the event procedure may
// learn the handle before the caller does. Failures while opening or listening are reported as
// 1003 whatever their cause; errors from building the stack keep their own code.
int ConnLib::CreateServer(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* local,
                          int backlog, CONN_HANDLE** port) {
    CONN_CHECK_NULL(port, "port");
    CONN_CHECK_NULL(local, "local");
    CONN_CHECK_NULL(info, "info");
    CONN_ADDRESS bindAddr = *local;
    if (local->ca_family == CONN_ADDR_PORT) {
        // A bare port is narrowed to the configured address: port 8080 with an address option
        // becomes that host on 8080, resolved right away.
        if (const char* host = TransportOption(info, "address")) {
            CONN_ADDRESS hp{};
            int rc = ConnInitHostPortAddress(&hp, host, local->addr.addr_ex.port);
            if (rc == 0)
                rc = ConnAddressGetSockAddrEx(&hp, &bindAddr, RES_V4MAPPED);
            if (rc != 0)
                return rc;
        }
    }
    const char* transport = ConnGetTransport(info, nullptr, &bindAddr);
    ConnectionPort* c = nullptr;
    int rc = CreatePort(info, proc, transport, CONN_SERVER, c);
    if (rc != 0)
        return rc;
    int handle = -1;
    {
        PortLock lock(c);
        // For TCP the socket is made here, so the created event can come before Listen. For other
        // transports Listen comes first and the event follows when it returns 0.
        if (std::strcmp(transport, "tcp") == 0) {
            CONN_ADDRESS sa{};
            rc = ConnAddressGetSockAddrEx(&bindAddr, &sa, RES_V4MAPPED);
            int family = 0;
            if (rc == 0)
                rc = ConnGetSockAddrFamily(nullptr, &sa, &family);
            if (rc == 0)
                rc = c->CreateSocket(family, sa.addr.saddr, sa.ca_size);
            if (rc == 0) {
                c->HandleEvent(CONN_EVENT_CREATED, nullptr, 0, nullptr);
                rc = c->Listen(sa, backlog, info->flags);
            }
        } else {
            rc = c->Listen(bindAddr, backlog, info->flags);
            if (rc == 0)
                c->HandleEvent(CONN_EVENT_CREATED, nullptr, 0, nullptr);
        }
        if (rc >= 1000) {
            char text[300];
            if (conn_debug_open)
                conn_printf("Cannot open listening port %s\n",
                            ConnAddressToStringDebug(&bindAddr, text, sizeof text));
            c->Close(0, 0);
        } else {
            handle = c->conn_handle;
            char text[300];
            if (conn_debug_open)
                conn_printf("Port %d opened %s\n", handle,
                            ConnAddressToStringDebug(&bindAddr, text, sizeof text));
            SetIpTos(c, info);
        }
    }
    // The block above has ended, so the lock is let go before this release, which may free a
    // connection that failed to open.
    c->Release("create");
    if (rc >= 1000)
        return 1003;
    *port = ConnHandleOf(handle);
    return 0;
}

// Settles the local binding, the remote address and the transport, then opens and starts the
// connect under the connection's lock. A successful return means the connect was started; with a
// pending lookup it has not even reached the socket. An address passed as an argument wins over
// the options.
int ConnLib::ConnectEx(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* remote,
                       const CONN_ADDRESS* local, CONN_HANDLE** port) {
    CONN_CHECK_NULL(info, "info");
    CONN_CHECK_NULL(port, "port");
    CONN_ADDRESS localAddr{};
    bool haveLocal = false;
    if (local) {
        localAddr = *local;
        haveLocal = true;
    } else {
        const char* host = TransportOption(info, "address");
        int lport = 0;
        bool hasPort = TransportIntOption(info, "port", lport);
        if (hasPort && (lport < 0 || lport > 65535)) {
            // Out of range: no local binding.
        } else if (host) {
            // Address and port options combine: an address without a port binds to port 0, which
            // lets the system choose, and a port without an address goes to the next branch.
            haveLocal = ConnInitHostPortAddress(&localAddr, host, hasPort ? lport : 0) == 0;
        } else if (hasPort) {
            haveLocal = ConnInitPortAddress(&localAddr, lport) == 0;
        }
    }
    CONN_ADDRESS remoteAddr{};
    bool haveRemote = false;
    if (remote) {
        remoteAddr = *remote;
        haveRemote = true;
    } else if (info->proto_params) {
        auto* params = static_cast<XKVList*>(info->proto_params);
        const char* host = conn_cfg_get_host(params);
        int rport = conn_cfg_get_port(params);
        int rc = ConnInitHostPortAddress(&remoteAddr, host, rport);
        if (rc != 0)
            return rc;
        haveRemote = true;
    } else {
        CONN_ERROR("Remote address is not specified\n");
    }
    const char* transport =
        ConnGetTransport(info, haveRemote ? &remoteAddr : nullptr, haveLocal ? &localAddr : nullptr);
    ConnectionPort* c = nullptr;
    int rc = CreatePort(info, proc, transport, CONN_SERVER_CLIENT, c);
    if (rc != 0) {
        CONN_TRACE_FAILED_INNER("CreatePort(info, proc, transport, CONN_SERVER_CLIENT, conn)", rc);
        return rc;
    }
    ADDR_RESOLUTION_MODE mode = RES_IPV4_V6;
    if (const char* v = TransportOption(info, "ip-version"); v && std::strcmp(v, "6,4") == 0)
        mode = RES_IPV6_V4;
    // The resolution mode is kept in the port flags from bit 16 upward, clear of the low flag
    // bits.
    c->SetFlag(static_cast<uint32_t>(mode) << 16);
    int handle = -1;
    bool pending = false;
    {
        PortLock lock(c);
        if (std::strcmp(transport, "tcp") == 0) {
            CONN_ADDRESS sa{};
            // Without a local binding the socket is bound to the any-address.
            if (haveLocal)
                rc = ConnAddressGetSockAddrEx(&localAddr, &sa, mode);
            else
                rc = ConnAddressGetSockAddrLocal(nullptr, &sa);
            int family = 0;
            if (rc == 0)
                family = sa.addr.saddr.sa_family;
            if (rc == 0)
                rc = c->CreateSocket(family, sa.addr.saddr, sa.ca_size);
            if (rc == 0) {
                // Raised before the connect starts, so the event procedure sees the created event
                // ahead of a connected or failed one.
                c->HandleEvent(CONN_EVENT_CREATED, nullptr, 0, nullptr);
                SetIpTos(c, info);
                handle = c->conn_handle;
                CONN_ADDRINFO ai{};
                if (!haveRemote) {
                    rc = 1014;
                } else {
                    // Numeric addresses never wait for a resolver; a TLS
                    // connection keeps the host name for its checks.
                    bool secure = (c->GetPortFlags() & PORT_FLAG_SECURE) != 0;
                    // Here 1007 just means "not resolved yet": any nonzero value sends a TLS
                    // connection on to GetAddrInfo with its name intact.
                    rc = secure ? 1007 : ConnGetAddressInfo(&remoteAddr, CONN_RESOLVE_NUMERIC, ai, mode);
                    if (rc != 0) {
                        int req = -1;
                        rc =
                            GetAddrInfo(ConnHandleOf(handle), &remoteAddr, ai, !(info->flags & 1), req, mode);
                        if (rc == 2) {
                            // The resolver's answer continues the connect (control 3020).
                            c->BeginConnect(info->flags, req);
                            c->SetConnectTimeout(info->flags);
                            pending = true;
                            rc = 0;
                        }
                    }
                }
                // Nothing to connect to yet. The request number went to BeginConnect and the
                // timeout is already running, so the steps below must not start either again.
                if (pending) {
                } else if (rc == 0) {
                    if (conn_debug_open) {
                        char text[128];
                        conn_printf("resolved(%d,%s:%u,%s)\n", handle, ai.fqdn.name,
                                    static_cast<unsigned>(ai.fqdn.port),
                                    ConnSockAddrToStringDebug(&ai.saddr, text, sizeof text));
                    }
                    rc = c->Connect2(ai, info->flags);
                }
                if (rc >= 1000)
                    c->Close(0, 0);
                else if (!pending)
                    c->SetConnectTimeout(info->flags);
            }
        } else {
            // Other transports connect by address without a lookup. Failures, a missing remote
            // address included, become 1006, and the created event follows a connect that did not
            // fail.
            rc = haveRemote ? c->Connect(remoteAddr, haveLocal ? &localAddr : nullptr, info->flags) : 1014;
            if (rc >= 1000) {
                rc = 1006;
            } else {
                c->HandleEvent(CONN_EVENT_CREATED, nullptr, 0, nullptr);
                SetIpTos(c, info);
                handle = c->conn_handle;
                c->SetConnectTimeout(info->flags);
            }
        }
    }
    c->Release("create");
    if (rc >= 1000)
        return rc;
    *port = ConnHandleOf(handle);
    return 0;
}

// Wraps a descriptor the caller already has. Type 1 selects the "fd" transport and other values
// the "file" one. A failing Create gives 1006, while errors from CreatePort keep their code.
int ConnLib::CreateConnection(const CONN_CREATE* info, CONN_EVENT_PROC proc, int fd, int type, int flags,
                              CONN_HANDLE** handle) {
    CONN_CHECK_NULL(handle, "handle");
    ConnectionPort* c = nullptr;
    int rc = CreatePort(info, proc, type == 1 ? "fd" : "file", CONN_EXTERNAL, c);
    if (rc != 0) {
        CONN_TRACE_FAILED_INNER("CreatePort(info, proc, ConnGetTransport(fd,type),CONN_EXTERNAL,conn)", rc);
        return rc;
    }
    int h = -1;
    {
        PortLock lock(c);
        rc = c->Create(fd, flags);
        if (rc >= 1000) {
            rc = 1006;
        } else {
            c->HandleEvent(CONN_EVENT_CREATED, nullptr, 0, nullptr);
            SetIpTos(c, info);
            h = c->conn_handle;
        }
    }
    c->Release("create");
    if (rc >= 1000)
        return rc;
    *handle = ConnHandleOf(h);
    return 0;
}

// Puts the file transport directly under the connection, with no framing, TLS or proxy, so
// CreatePort is not used. The name travels as a pipe address and Listen opens it. Unlike the other
// creators it insists on a procedure.
int ConnLib::CreateFile(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_HANDLE** port) {
    CONN_CHECK_NULL(info, "info");
    CONN_CHECK_NULL(info->name, "info->name");
    CONN_CHECK_NULL(proc, "proc");
    CONN_CHECK_NULL(port, "port");
    if (!connQueue)
        return 1000;
    auto* c = new (std::nothrow) ConnectionPort(*this);
    if (!c)
        return 1001;
    c->AddRef("create");
    c->Init(info, proc);
    int rc = AttachTransport(c, "file", *connQueue, nullptr);
    int h = -1;
    if (rc == 0) {
        PortLock lock(c);
        CONN_ADDRESS a{};
        rc = ConnInitPipeAddress(&a, info->name, 0);
        if (rc == 0)
            rc = c->Listen(a, 0, info->flags);
        if (rc >= 1000) {
            CONN_ERROR("Cannot create file %s\n", info->name);
            rc = 1006;
        } else {
            c->HandleEvent(CONN_EVENT_CREATED, nullptr, 0, nullptr);
            h = c->conn_handle;
        }
    }
    c->Release("create");
    if (rc != 0)
        return rc;
    *port = ConnHandleOf(h);
    return 0;
}

// ---- per-connection operations ----------------------------------------------

int ConnLib::IoCtl(int handle, int cmd, void* a, int size) {
    // Commands answered by the instance come first because they need no connection. 3018 belongs
    // to both: with handle -1 it prints the whole instance, otherwise it goes on to the
    // connection.
    switch (cmd) {
    case 3019:
        // Without an installed resolver every lookup stays synchronous.
        return ConnGetAsyncResolver() ? InitDNS() : 0;
    case 3021:
        ++counters.errors;
        return 0;
    case 3022: {
        // The caller's block must hold the complete statistics; a larger one is accepted and just
        // its front is written.
        if (!a || size < static_cast<int>(sizeof(CONNLIB_STATISTICS)))
            return 1014;
        CONNLIB_STATISTICS s = Statistics();
        std::memcpy(a, &s, sizeof s);
        return 0;
    }
    case 3018:
        if (handle == -1) {
            Print();
            return 0;
        }
        break;
    default:
        break;
    }
    // Kept apart from the general path because its result outlives the call's lock and reference.
    if (cmd == 3011)
        return FindRecord(handle, a, size);
    Found f(*this, ConnHandleOf(handle), "IoCtl");
    if (f.rc != 0)
        return f.rc;
    return f.conn->Control(cmd, a, size);
}

int ConnLib::FindRecord(int handle, void* a, int size) {
    // The record goes to a caller that holds nothing of the connection: it
    // lives as long as the connection is open (the table holds it). One
    // closed meanwhile (out of the table, under its lock) gives nothing, and
    // this call's release may then be the last one, which frees it.
    ConnectionPort* c = nullptr;
    int rc = Find(handle, c);
    if (rc != 0)
        return rc;
    c->Lock();
    rc = c->Control(3011, a, size);
    ConnectionPort* listed = nullptr;
    // Looks the handle up again while the connection is locked. This takes connLock inside the
    // connection's lock, so code holding connLock must not go on to wait for a connection.
    if (rc == 0 && Find(handle, listed) == 0) {
        // The number may meanwhile belong to a newer connection; its record must not be mistaken
        // for the one that was read.
        if (listed != c)
            rc = 1024;
        listed->Release("find");
    } else if (rc == 0) {
        rc = 1024;
    }
    if (rc == 1024)
        *static_cast<connection**>(a) = nullptr;
    c->UnLock();
    c->Release("find");
    return rc;
}

// Like IoCtl on a connection, but returns 2 instead of waiting when the connection is locked
// elsewhere. The commands that IoCtl answers for the instance are not handled here.
int ConnLib::TryIoCtl(int handle, int cmd, void* a, int size) {
    ConnectionPort* c = nullptr;
    int rc = Find(handle, c);
    if (rc != 0)
        return rc;
    if (!c->TryLock()) {
        c->Release("find");
        return 2;
    }
    rc = c->Control(cmd, a, size);
    c->UnLock();
    c->Release("find");
    return rc;
}

int ConnLib::Write(CONN_HANDLE* handle, const void* data, unsigned size, const CONN_ADDRESS* to, bool flush) {
    CONN_CHECK_NULL(data, "data");
    Found f(*this, handle, "Write");
    if (f.rc != 0)
        return f.rc;
    if (conn_debug_write)
        conn_printf("conn::write(%d,len=%d)\n", ConnHandleNumber(handle), static_cast<int>(size));
    CBUFFER b{data, static_cast<int>(size)};
    const int rc = f.conn->Send(&b, 1, nullptr, to);
    // Flushing is tried when the data was accepted, codes between 1 and 999 included. The flush's
    // own result is dropped, so the caller sees what Send returned.
    if (flush && rc < 1000)
        f.conn->Control(PORT_FLUSH_OUTPUT, nullptr, 0);
    return rc;
}

// Looks in the table without locking the connection, so it does not wait for a busy one. The
// answer can be outdated as soon as it is returned.
int ConnLib::IsValid(CONN_HANDLE* handle) {
    ConnectionPort* c = nullptr;
    int rc = Find(ConnHandleNumber(handle), c);
    if (c)
        c->Release("find");
    return rc;
}

int ConnLib::Close(CONN_HANDLE** handle, int flags, int timeout) {
    CONN_CHECK_NULL(handle, "handle");
    int rc;
    {
        Found f(*this, *handle, "Close");
        if (f.rc != 0)
            return f.rc;
        rc = f.conn->Close(flags, timeout);
    }
    // The caller's handle is cleared after a finished close and after result 2 without flags. With
    // flags and result 2 it is kept, so the caller can still refer to the connection.
    if (rc == 0 || (rc == 2 && flags == 0))
        *handle = CONN_NO_HANDLE;
    return rc;
}

int ConnLib::GetAddress(CONN_HANDLE* handle, CONN_ADDRESS* local, CONN_ADDRESS* remote) {
    Found f(*this, handle, "GetAddress");
    if (f.rc != 0)
        return f.rc;
    return f.conn->GetAddress(local, remote);
}

// Stores the low 32 bits of id with the cookie; QueryConnection compares against them later.
int ConnLib::SetupConnection(CONN_HANDLE* handle, uint64_t id, void* ck) {
    Found f(*this, handle, "SetupConnection");
    if (f.rc != 0)
        return f.rc;
    f.conn->arg = static_cast<int32_t>(id & 0xffffffffu);
    f.conn->cookie = ck;
    return 0;
}

int ConnLib::QueryConnection(CONN_HANDLE* handle, uint64_t id, void** ck) {
    CONN_CHECK_NULL(ck, "cookie");
    CONN_CHECK_VALUE(id != 0, "id!=0");
    // Found is not used here: its destructor would unlock at the end of the call, while a
    // successful query must leave the connection locked.
    ConnectionPort* c = nullptr;
    int rc = Find(ConnHandleNumber(handle), c);
    if (rc != 0)
        return rc;
    c->Lock();
    // The id guards against a handle number that now belongs to another connection. A mismatch
    // undoes the lock and the reference.
    if (static_cast<uint64_t>(static_cast<int64_t>(c->arg)) != id) {
        c->UnLock();
        c->Release("find");
        return 1024;
    }
    *ck = c->cookie;
    // The lock (and the reference it holds) stays until ReleaseConnection.
    c->AddQueryHold();
    // Gives back just the lookup's reference; the hold added above keeps the connection alive for
    // the caller.
    c->Release("find");
    return 0;
}

int ConnLib::ReleaseConnection(CONN_HANDLE* handle, int fl) {
    CONN_CHECK_VALUE(fl == 0, "flags==0");
    ConnectionPort* c = nullptr;
    int rc = Find(ConnHandleNumber(handle), c);
    if (rc != 0)
        return rc;
    // Only a hold this thread took with QueryConnection is given back: any
    // other call would let go of a lock (and a reference) held by someone else.
    if (!c->DropQueryHold()) {
        if (conn_trace_on(CONN_TRACE_LOOKUP))
            conn_printf("ReleaseConnection(%d) error: not queried by this thread\n",
                        ConnHandleNumber(handle));
        c->Release("find");
        return 1015;
    }
    // Undoes the Lock made in QueryConnection. The lookup's reference goes after it, so the
    // connection still exists while it is unlocked.
    c->UnLock();
    c->Release("find");
    return 0;
}

// The configuration is filled in for the client side and freed after the upgrade whatever its
// result.
int ConnLib::UpgradeSecurity(CONN_HANDLE* handle, XKVList* params, int fl, const void* data, unsigned size) {
    Found f(*this, handle, "UpgradeSecurity");
    if (f.rc != 0)
        return f.rc;
    if (params && conn_debug_security)
        conn_printf("upgrade security\n");
    CONN_SC_CONFIG config;
    FillSecurityConfiguration(params, &config, CONN_SERVER_CLIENT);
    int rc = ConnUpgradeConnection(f.conn, config, fl, data, size);
    FreeSecurityConfiguration(&config);
    return rc;
}

// ---- timers ------------------------------------------------------------------

int ConnLib::CreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout, CONN_HTIMER** result) {
    int rc;
    {
        // This scope ends before the wake below, so a woken pass does not run straight into a held
        // timerLock.
        ConnModelLock lock(threadModel, timerLock);
        rc = timers.CreateTimer(info, proc, timeout, result);
        if (rc == 0)
            ++timers_created;
    }
    // A pass that looked at the timers before this one was set waits no
    // longer than it: one waiting is woken, one about to wait sees the count
    // moved at its last look.
    if (rc == 0) {
        timersSet.fetch_add(1);
        if (connQueue)
            connQueue->Wake();
    }
    return rc;
}

// No wake is needed as in CreateTimer: with one timer fewer, a waiting pass at worst ends its wait
// earlier than necessary. Failed deletions are counted as invalid timers.
int ConnLib::DeleteTimer(CONN_HTIMER** handle) {
    ConnModelLock lock(threadModel, timerLock);
    int rc = timers.DeleteTimer(handle);
    if (rc == 0)
        ++timers_deleted;
    else
        ++invalid_timers;
    return rc;
}

int ConnLib::CreateConnectionTimer(CONN_HANDLE* handle, int timeout, int id, CONN_HTIMER** timer) {
    Found f(*this, handle, "CreateTimer");
    if (f.rc != 0)
        return f.rc;
    return f.conn->CreateTimer(timeout, id, timer);
}

// Returns 1 when another thread is running the callbacks; next is then left untouched, so callers
// must check the result before using it. Both outputs may be null. Two locks are taken in a fixed
// order: timerRunLock for the run, then timerLock for the heap.
int ConnLib::ProcessTimers(int* next, int* processed) {
    if (processed)
        *processed = 0;
    // The callbacks of one instance run one at a time. A pass that finds
    // another thread running them leaves the firing to it: it never waits
    // for that thread, which may itself wait for a connection this one
    // holds. Its wait then knows nothing of the timers: the running thread,
    // once done, counts the timers changed and wakes the queue, so that the
    // pass looks again (its request is raised before its last try, and the
    // runner looks for it after letting go).
    if (!threadModel.TryLock(timerRunLock)) {
        timersTurnedAway.store(true);
        if (!threadModel.TryLock(timerRunLock))
            return 1;
    }
    int n = 0, p = 0, rc;
    {
        ConnModelLock lock(threadModel, timerLock);
        rc = timers.Process(p, n);
    }
    threadModel.UnLock(timerRunLock);
    // The plain load avoids a write in the usual case, and the exchange lets one thread answer the
    // request. It has to follow the unlock: a thread turned away before that point has already
    // raised the flag.
    if (timersTurnedAway.load() && timersTurnedAway.exchange(false)) {
        timersSet.fetch_add(1);
        if (connQueue)
            connQueue->Wake();
    }
    if (next)
        *next = n;
    if (processed)
        *processed = p;
    return rc;
}

int ConnLib::GetTimeout(int& timeout) {
    ConnModelLock lock(threadModel, timerLock);
    return timers.GetTimeout(timeout);
}

// Skips the work and returns 0 when callbacks are already running, without asking for another
// look, since PollPass tries again after a later idle wait.
int ConnLib::ProcessBackgroundTimers() {
    if (!threadModel.TryLock(timerRunLock))
        return 0;
    int rc;
    {
        ConnModelLock lock(threadModel, timerLock);
        rc = timers.ProcessBackgroundTimers(conn_get_max_bgtimer_timeout());
    }
    threadModel.UnLock(timerRunLock);
    return rc;
}

// ---- main-loop pass ------------------------------------------------------------

namespace {
// What the calling thread's pass looked at before its wait: the instance and
// its count of timers set. A pass run inside a procedure of another keeps
// its own look and gives the outer one back as it ends.
struct PassLook {
    const ConnLib* lib = nullptr;
    uint64_t timersSet = 0;
};
thread_local PassLook tPassLook;

class PassLookScope {
public:
    // Saves the outer pass's look and restores it on every way out of PollPass. At the outermost
    // level that brings lib back to null, which is how Cleanup knows that no pass is running on
    // the thread.
    PassLookScope() : outer(tPassLook) {}
    ~PassLookScope() { tPassLook = outer; }
    PassLookScope(const PassLookScope&) = delete;
    PassLookScope& operator=(const PassLookScope&) = delete;

private:
    PassLook outer;
};
} // namespace

// Ends a wait about to begin when the instance is leaving or a timer was set since the pass
// looked. If the pass saw a count of 7 and CreateTimer raised it to 8, the wait is given up. The
// count is compared just for this thread's pass on this instance.
bool ConnLib::MustLookAgain() {
    if (Leaving())
        return true;
    return tPassLook.lib == this && timersSet.load() != tPassLook.timersSet;
}

// Returns 0 when requests were handled, 5 when the time ran out, 1025 when the instance is
// leaving, and other codes as the target gave them. Without wait one round is made, even if a
// timer cut it short; with wait the rounds go on until the deadline.
int ConnLib::PollPass(ConnPort* target, PORT_SCAN_ARGS& args, int* nRequests, bool wait) {
    if (args.timeout < 0)
        args.timeout = 100;
    clock64_t end = g_clock64() + args.timeout;
    int scanTimeout = args.timeout;
    PassLookScope lookScope;
    for (;;) {
        // Taken before the look at the leaving flag and the timers: a request
        // made after it is seen at the wait's last look (MustLookAgain), or
        // wakes the wait.
        tPassLook = PassLook{this, timersSet.load()};
        if (Leaving())
            return 1025;
        // Mode bit 0x80 includes the timers. With a timeout of 100 ms and a timer due in 30, the
        // queue waits 30; then the timer runs below and, with wait set, about 70 ms remain for the
        // next round.
        if (args.mode & 0x80) {
            int next = 0, processed = 0;
            if (ProcessTimers(&next, &processed) == 0 && next < scanTimeout)
                scanTimeout = next;
        }
        // Asked again because a timer callback may just have called ShutDown.
        if (Leaving())
            return 1025;
        // A resolver on the instance has its socket in the event queue and
        // its timers on the instance's heap. One opened on its own pump (its
        // state was made off the instance's threads) is not in the
        // provider's set: it is run between short waits.
        bool pumped = gdns >= 0 && ConnPumpAsyncResolver();
        // Caps one wait at 20 ms so that the separate resolver is served often; a requested 100 ms
        // is then spent in several rounds if wait is set.
        if (pumped && scanTimeout > kResolverPumpMs)
            scanTimeout = kResolverPumpMs;
        args.timeout = scanTimeout;
        // The lock hooks run around the queue's own wait, once (the queue
        // calls them): a second pair here would release the caller's lock
        // twice.
        int rc = target->Poll(args);
        // Serves answers that came in during the wait before the result is acted on.
        if (pumped)
            ConnPumpAsyncResolver();
        if (rc == 0) {
            if (nRequests)
                *nRequests = args.nRequests;
            return 0;
        }
        if (rc == 5) {
            if (args.mode & 0x80) {
                if (Leaving())
                    return 1025;
                int next = 0, processed = 0;
                ProcessTimers(&next, &processed);
                bool pending;
                {
                    ConnModelLock lock(threadModel, timerLock);
                    pending = timers.BackgroundCount() > 0;
                }
                // Background timers get their turn when the queue was idle and no ordinary timer
                // fired, so they do not delay more urgent work.
                if (processed == 0 && pending)
                    ProcessBackgroundTimers();
            }
        } else if (rc != 1) {
            // Results other than 0, 5 and 1 end the pass. Result 1 skips the timer work and goes
            // to the deadline check like an ordinary timeout.
            return rc;
        }
        clock64_t now = g_clock64();
        if (!wait || now >= end)
            return 5;
        // Computed from the fixed deadline, not from the last wait, so time spent in callbacks
        // counts too. This also undoes the shortening by a timer or the resolver.
        scanTimeout = static_cast<int>(end - now);
    }
}

int ConnLib::Poll(int mode, int timeout, int* nRequests) {
    return Poll(static_cast<fd_set*>(nullptr), mode, timeout, nRequests);
}

int ConnLib::Poll(fd_set* ports, int mode, int timeout, int* nRequests) {
    if (!connQueue) {
        CONN_ERROR("Connection library initialization error, no queue\n");
        return 1000;
    }
    fd_set pending;
    FD_ZERO(&pending);
    PORT_SCAN_ARGS args{};
    args.mode = mode;
    args.timeout = timeout;
    args.filter = ports;
    args.pending = ports ? &pending : nullptr;
    int rc = PollPass(connQueue, args, nRequests, false);
    // The set is both filter and result: it is overwritten when requests were handled and left as
    // the caller's filter otherwise.
    if (rc == 0 && ports)
        *ports = pending;
    return rc;
}

int ConnLib::Poll(CONN_HANDLE* handle, int mode, int timeout, int* nRequests) {
    ConnectionPort* c = nullptr;
    int rc = Find(ConnHandleNumber(handle), c);
    if (rc != 0) {
        if (conn_trace_on(CONN_TRACE_LOOKUP))
            conn_printf("Poll(%d,%d,%d) error: %d,%s,%d\n", ConnHandleNumber(handle), mode, timeout, rc,
                        __FILE__, __LINE__);
        return rc;
    }
    // Needs both bits of 0x42 and bit 0x1 clear: modes 0x42 and 0xC2 come here, while 0x43 takes
    // the full pass.
    if ((mode & 0x42) == 0x42 && !(mode & 0x1)) {
        // Write and flush: the connection's queued output is written on the
        // caller's thread under the connection's lock, and nothing else runs
        // (a full scan from a driver thread would run the callbacks of the
        // connection there, and wait behind the main loop's own scan).
        c->Lock();
        c->Control(PORT_FLUSH_OUTPUT, nullptr, 0);
        c->UnLock();
        c->Release("find");
        if (nRequests)
            *nRequests = 0;
        return 0;
    }
    int h = ConnHandleNumber(handle);
    PORT_SCAN_ARGS args{};
    args.mode = mode;
    args.timeout = timeout;
    args.nHandles = 1;
    args.handles = &h;
    // Waits through early wake-ups, unlike the set form. The reference from Find keeps the
    // connection object alive meanwhile, but it is not locked, so callbacks can work on it.
    rc = PollPass(connQueue, args, nRequests, true);
    c->Release("find");
    return rc;
}

int ConnLib::ShutDown() {
    // Set before the wake, so a pass that wakes up finds the flag. Passes then return 1025, while
    // connections stay open until Cleanup.
    timeToLeave.store(1);
    {
        ConnModelLock lock(threadModel, timerLock);
        timers.ShutDown();
    }
    // A pass waiting in another thread sees the request now, not at the end
    // of its wait.
    if (connQueue)
        connQueue->Wake();
    return 0;
}

int ConnLib::Cleanup() {
    // Inside a procedure, or a pass, of this thread: the frames below it use
    // the instance, its connections and its timers once it returns.
    if (tProcedureDepth > 0 || tPassLook.lib) {
        CONN_ERROR("ConnCleanup: refused inside an event procedure or a pass of the instance; it is called "
                   "once the procedure has returned\n");
        return 1015;
    }
    conn_printf("ConnCleanup: %s\n", commonlib_get_version_info());
    // The resolver's socket and timers belong to the instance: they go
    // before the connections are listed and closed.
    CloseDNS();
    Print();
    // Stopped while the queue still exists, since the queue is closed and released further down.
    queueTimer.Stop();
    // Closing takes each connection out of the table; collect them first so
    // the walk never holds a link of the table that changes under it.
    std::vector<ConnectionPort*> all;
    {
        ConnModelLock lock(threadModel, connLock);
        all.reserve(connections.Size());
        connections.ForEach([&](ConnectionPort* c) {
            // An extra reference, because Close may take the connection out of the table and drop
            // the table's own.
            c->AddRef("cleanup");
            all.push_back(c);
        });
    }
    for (ConnectionPort* c : all) {
        {
            PortLock lock(c);
            c->Close(0, 0);
        }
        // Covers connections that Close left in the table. For one already removed it returns 1024
        // and changes nothing, so the result is ignored.
        RemoveConnection(c);
        c->Release("cleanup");
    }
    ConnCleanupResolver();
    if (connQueue) {
        // The queue is closed while still bound, then unbound and released. The null pointer
        // afterwards makes Poll and the creators return 1000 and spares the destructor a second
        // release.
        connQueue->Close(5000, 0);
        Bind(nullptr);
        connQueue->Release("queue");
        connQueue = nullptr;
    }
    return 0;
}

CONNLIB_STATISTICS ConnLib::Statistics() {
    // Filled by position, so this list has to follow the field order of CONNLIB_STATISTICS; a new
    // counter must be added at the same place in both.
    return CONNLIB_STATISTICS{app_delayed,         time_changed,     timers_created,    timers_deleted,
                              invalid_timers,      counters.created, counters.accepted, counters.connected,
                              counters.exceptions, counters.closed,  counters.deleted,  counters.errors};
}

void ConnLib::Print() {
    {
        // The table stays locked through the walk, so no entry can leave while it is printed. The
        // counters follow after the lock is let go.
        ConnModelLock lock(threadModel, connLock);
        int n = 0;
        connections.ForEach([&](ConnectionPort* c) { c->Print(n++, 0); });
    }
    CONNLIB_STATISTICS s = Statistics();
    conn_printf("Timers created \t%d\n", static_cast<int>(s.timers_created));
    conn_printf("Timers deleted \t%d\n", static_cast<int>(s.timers_deleted));
    conn_printf("Invalid timers \t%d\n", static_cast<int>(s.invalid_timers));
    conn_printf("Conn created   \t%d\n", static_cast<int>(s.created));
    conn_printf("Conn accepted  \t%d\n", static_cast<int>(s.accepted));
    conn_printf("Conn connected \t%d\n", static_cast<int>(s.connected));
    conn_printf("Conn exceptions\t%d\n", static_cast<int>(s.exceptions));
    conn_printf("Conn closed    \t%d\n", static_cast<int>(s.closed));
    conn_printf("Conn deleted   \t%d\n", static_cast<int>(s.deleted));
    // Connection objects created but not yet deleted: 12 created and 10 deleted print 2.
    conn_printf("Conn balance   \t%d\n", static_cast<int>(s.created - s.deleted));
    conn_printf("Errors         \t%d\n", static_cast<int>(s.errors));
}

// ---- instance events ------------------------------------------------------------

void ConnLib::DispatchTimerEvent(int event, int64_t value) {
    if (!event_proc)
        return;
    CONN_EVENT ev{};
    ev.event = event;
    // For these two events the time stamp field carries a span in milliseconds, the delay or the
    // clock change, not a point in time.
    ev.timeStamp = value;
    ev.cookie = cookie;
    ev.arg = arg;
    // Marks the thread as being inside a procedure for the length of the call, so that a
    // ConnCleanup from within it is refused.
    ProcedureScope inProcedure;
    event_proc(&ev);
}

void ConnLib::OnTimer(TIMER_MSG* msg) {
    // The limit itself does not count: a delay of 5000 ms is ignored and 5001 is reported. Delay
    // and clock change are independent, so one message can raise both events.
    if (msg->delayed > 5000) {
        ++app_delayed;
        if (conn_debug_timers)
            conn_printf("application delayed on %d ms\n", static_cast<int>(msg->delayed));
        DispatchTimerEvent(104, msg->delayed);
    }
    if (msg->changed != 0) {
        ++time_changed;
        if (conn_debug_timers)
            conn_printf("time changed for %d ms\n", static_cast<int>(msg->changed));
        DispatchTimerEvent(13, msg->changed);
    }
    // The message goes back to the queue timer here and must not be read afterwards. Timer
    // callbacks run later, so a slow one does not hold on to it.
    queueTimer.ReturnMessage(msg);
    ProcessTimers(nullptr, nullptr);
}

int ConnLib::HandleEvent(int event, void* data, unsigned size, const CONN_ADDRESS* addr) {
    switch (event) {
    case 105: {
        auto* q = static_cast<_CONN_ADDRESS_QUERY*>(data);
        if (q) {
            // A connection closed while its name was being looked up makes this fail. The result
            // is not used, because the query has to be completed either way.
            IoCtl(ConnHandleNumber(q->handle), PORT_RESOLVED, &q->addr, sizeof q->addr);
            CompleteQueryAddress(q);
        }
        return 0;
    }
    case 11:
        // Lets a caller inside the queue learn through an event that the instance is leaving.
        return Leaving() ? 1025 : 0;
    case 12:
        if (data && size >= sizeof(TIMER_MSG))
            OnTimer(static_cast<TIMER_MSG*>(data));
        return 0;
    default:
        if (event_proc) {
            CONN_EVENT ev{};
            ev.event = event;
            // Other events go to the instance's own procedure with the wall-clock time and the
            // instance's cookie and arg; without a procedure they are dropped and still give 0.
            ev.timeStamp = g_ctime64(nullptr);
            ev.cookie = cookie;
            ev.arg = arg;
            ev.address = addr;
            ev.data = data;
            ev.size = static_cast<int>(size);
            ProcedureScope inProcedure;
            event_proc(&ev);
        }
        return 0;
    }
}
