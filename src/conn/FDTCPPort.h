// The "tcp" transport: listen, accept, connect (blocking, bounded or
// asynchronous), stream reads and gathered writes.
#ifndef KESTOVA_CONN_FDTCPPORT_H
#define KESTOVA_CONN_FDTCPPORT_H

#include "conn/FDPort.h"

class FDTCPPort : public FDPort {
public:
    explicit FDTCPPort(FDQueue& q) : FDPort(q) {}
    ~FDTCPPort() override;

    using ConnPort::HandleAccept;
    int GetTransport() override { return 4; }
    const char* GetName() override { return "tcp"; }
    int CreateSocket(int family, const CONN_SOCKADDR& local, int size) override;
    int BindSocket(const CONN_SOCKADDR& local, int size) override;
    int Listen(const CONN_ADDRESS& address, int backlog, int flags) override;
    int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) override;
    int Connect2(const CONN_ADDRINFO& info, int flags) override;
    int Control(int cmd, void* arg, int size) override;
    int Read(void* data, unsigned size, unsigned& read) override;
    int Clone(ConnPort*& port) override;
    int ClosePort(int flags) override;
    int ShutDown(int flags) override;
    int HandleFDEvent(int events, void* cookie) override;
    int HandleRead(void* cookie) override;
    int HandleWrite(int flag) override;
    int HandleConnect() override;
    int TrySend(int flag, int force) override;
    int Write(void* data, unsigned size, unsigned& written) override;
    using FDPort::Write;

    int HandleAccept();
    int ContinueConnect(const CONN_SOCKADDR& address, int size, bool fromResolver);
    // Writes what is queued, on the caller's thread and under the
    // connection's lock, without any callback. The write interest stays: the
    // loop writes what is left, and reports the queue empty (or a failure)
    // with the connection's callbacks, on its own thread.
    void WriteQueued();
    // Writes what is queued now, as WriteQueued, leaving the interest as it
    // is; true when nothing is left to write.
    bool WriteNow();

private:
    // The system's error number of the last failed read; 0 for an orderly
    // close by the peer, which sets none.
    int readError = 0;
    // The output queued when it was last written (from the sender's call or
    // by the loop): a sender's call writes again once as much again is
    // queued, so a socket that is full costs one failed write per bound of
    // output rather than one per call.
    int writeMark = 0;
    // Idle sends still to post rather than write at once: a send that found
    // the port posted sets it (see TrySend). Under the stack lock.
    static constexpr int kBurstSends = 64;
    int burst = 0;
};

// The "pipe" transport: the stream transport over a local (UNIX-domain)
// socket named by a path address; connect and listen take the path, the
// rest is the stream transport's.
class FDPipePort : public FDTCPPort {
public:
    explicit FDPipePort(FDQueue& q) : FDTCPPort(q) {}

    int GetTransport() override { return 5; }
    const char* GetName() override { return "pipe"; }
    int Listen(const CONN_ADDRESS& address, int backlog, int flags) override;
    int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) override;
    int Clone(ConnPort*& port) override;
};

#endif
