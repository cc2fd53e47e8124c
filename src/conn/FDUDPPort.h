// The "udp" transport: one datagram per read or write, with per-datagram
// destinations.
#ifndef KESTOVA_CONN_FDUDPPORT_H
#define KESTOVA_CONN_FDUDPPORT_H

#include "conn/FDPort.h"

class FDUDPPort : public FDPort {
public:
    explicit FDUDPPort(FDQueue& q) : FDPort(q) { SetFlag(PORT_FLAG_DATAGRAM); }
    ~FDUDPPort() override;

    int GetTransport() override { return 3; }
    const char* GetName() override { return "udp"; }
    int Listen(const CONN_ADDRESS& address, int backlog, int flags) override;
    int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) override;
    int Control(int cmd, void* arg, int size) override;
    int Clone(ConnPort*& port) override;
    int SyncSend(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) override;
    int ClosePort(int flags) override;
    int HandleRead(void* cookie) override;
    int HandleWrite(int flag) override;

    void ReleaseRequest(int status);

    ConnRequest* currentRequest = nullptr;
};

// A bound, non-blocking datagram socket for the local address (any address
// when null); -1 on failure.
int CreateSocket(const CONN_ADDRESS* local);

#endif
