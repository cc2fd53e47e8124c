// The TLS layer of a connection stack. It does no cryptography itself: it
// drives one channel of the security module, handing it the bytes from
// below and writing the records the channel makes.
#ifndef KESTOVA_CONN_TLS_CONNSECURECHANNEL_H
#define KESTOVA_CONN_TLS_CONNSECURECHANNEL_H

#include "conn/ConnPort.h"
#include "kestova/secmodule.h"

class ConnLibBase;
class ConnectionPort;

enum : int {
    CONN_SC_CONFIGURE = 5000,
    // The handshake deadline's timer fired (the timer's event as argument).
    CONN_SC_DEADLINE = 5001,
    // Layer events of the handshake, consumed by the top layer.
    CONN_EVENT_SC_ACCEPTING = 100,
    CONN_EVENT_SC_CONNECTING = 101,
    CONN_EVENT_SC_ACCEPTED = 102,
    CONN_EVENT_SC_CONNECTED = 103,
};

// The smallest configuration record control 5000 takes (its 32-bit size).
constexpr int CONN_SC_CONFIG_MIN_SIZE = 120;

class ConnSecureChannel : public ConnPort {
public:
    ConnSecureChannel();
    ~ConnSecureChannel() override;

    const char* GetName() override { return "SChannel"; }
    int GetState() override;
    int Listen(const CONN_ADDRESS& address, int backlog, int flags) override;
    int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) override;
    int Connect2(const CONN_ADDRINFO& info, int flags) override;
    int Control(int cmd, void* arg, int size) override;
    int HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) override;
    int Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) override;
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) override;
    int Clone(ConnPort*& port) override;

    int Configure(const CONN_SC_CONFIG& config);
    // Starts TLS on an open connection; a client's first message goes out as
    // the first secured data.
    int HandleUpgrade(const CONN_SC_CONFIG& config, int serverFlag, const void* data, unsigned size,
                      const CONN_ADDRESS* remote, const char* host);

    // The callbacks the module's channel calls.
    int Write(const void* data, unsigned size);
    int HandleSecureInput(const void* data, unsigned size, void* cookie);
    int OnConnected(const CONN_SECURE_CONNECTION_INFO* info);
    int OnException(const SCHANNEL_ERROR_INFO* error);

    int Init();
    int WaitSyncConnect();
    void LogCertInfo(const CONN_SECURE_CONNECTION_INFO* info);

    // The handshake deadline of every handshake, synchronous or not: 30,000 ms.
    static int HandshakeTimeout();
    static void SetHandshakeTimeout(int ms);

    struct Callbacks {
        ISecuredConnection iface; // first: the module reaches the record through it
        ConnSecureChannel* owner;
    };

    bool server = false;
    bool sync = false;
    int m_sc_state = 0;
    bool upgrade = false;
    CONN_SC_CONFIG config{};
    ISChannel* schannel = nullptr;
    ISChannel* m_sc_parent = nullptr;
    void* m_data = nullptr;
    unsigned m_size = 0;
    char target_host[301]{};

private:
    ConnectionPort* Top();
    void StartDeadline();
    void StopDeadline();
    static int DeadlineProc(CONN_EVENT* ev);
    int OnDeadline(const CONN_EVENT& ev);
    void CloseConnection();

    Callbacks callbacks;
    CONN_ADDRESS addr[2]{};
    ConnLibBase* timerLib = nullptr;
    CONN_HTIMER* deadline = nullptr;
};

// Stack helpers: a TLS layer attached below upper, and one inserted into a
// running connection below its framing layer (or below the connection).
int AttachSecureChannel(ConnPort* upper, ConnPort** result);
int UpgradeSecurity(ConnPort* port, ConnSecureChannel** result);
// The connection's security upgrade: refused when the connection already has
// TLS (1000) or is not connected (1015); a plain first message is sent when
// flags and data are given; then a channel is inserted and its upgrade started.
int ConnUpgradeConnection(ConnectionPort* conn, const CONN_SC_CONFIG& config, int flags, const void* data,
                          unsigned size);

#endif
