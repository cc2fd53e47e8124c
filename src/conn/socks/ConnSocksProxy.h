// The SOCKS5 layer: connects the transport to the proxy, performs the
// no-authentication method and CONNECT exchange for an IPv4 destination,
// then passes bytes through unchanged.
#ifndef KESTOVA_CONN_SOCKS_CONNSOCKSPROXY_H
#define KESTOVA_CONN_SOCKS_CONNSOCKSPROXY_H

#include "conn/ConnPort.h"

struct CONN_PROXY_CONFIG {
    bool use;
    CONN_ADDRESS proxyAddress;
};

class ConnSocksProxy : public ConnPort {
public:
    enum : int { CREATED = 0, CONFIGURED = 1, METHOD_SENT = 2, CONNECT_SENT = 3, CONNECTED = 4, FAILED = 5 };

    ConnSocksProxy() = default;

    const char* GetName() override { return "SockProxy"; }
    int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) override;
    int Connect2(const CONN_ADDRINFO& info, int flags) override;
    int Control(int cmd, void* arg, int size) override { return ConnPort::Control(cmd, arg, size); }
    int HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) override;
    int Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) override;
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) override;
    int Clone(ConnPort*& port) override;

    int Configure(const CONN_PROXY_CONFIG& config);
    int Write(const void* data, unsigned size);
    int HandleInput(const void* data, unsigned size, void* cookie);
    int OnConnected();
    int OnException();

    // The whole synchronous exchange is bounded by this many milliseconds.
    static int SyncTimeout();
    static void SetSyncTimeout(int ms);

    int proxyState = CREATED;
    int proxyFlags = 0;
    CONN_PROXY_CONFIG config{};
    CONN_ADDRESS addr[2]{};
    CONN_SOCKADDR targetAddress{};

private:
    int StartConnect(int flags);
    int SendHandshakeRequest();
    int SendConnectRequest();
    int SyncConnect();
    // A reply is taken only once all its bytes are in: TCP may split it.
    unsigned char reply[10]{};
    unsigned replyHave = 0;
};

int AttachProxy(ConnPort* upper, const CONN_PROXY_CONFIG& config, ConnPort** result);

#endif
