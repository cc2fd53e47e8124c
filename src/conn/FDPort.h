// The descriptor transport base, and the "fd" transport itself: a
// descriptor the application owns, whose readiness is reported upward.
#ifndef KESTOVA_CONN_FDPORT_H
#define KESTOVA_CONN_FDPORT_H

#include "conn/IOPort.h"

#include <atomic>
#include <cstdint>

class FDQueue;

class FDPort : public IOPort {
public:
    explicit FDPort(FDQueue& q);
    ~FDPort() override;

    int GetPortHandle() override { return fd; }
    int GetTransport() override { return 0; }
    const char* GetName() override { return "fd"; }
    int Create(int fd, int flags) override;
    int Control(int cmd, void* arg, int size) override;
    int Read(void* data, unsigned size, unsigned& read) override;
    int Poll(PORT_SCAN_ARGS& args) override;
    int SyncSend(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) override;
    int TrySend(int flag, int force) override;
    int ClosePort(int flags) override;
    ConnLibBase* GetLib() override;
    // What waits in the queue and what of the batch taken from it is not
    // written yet: output still to go, for the caller and for the bound.
    int GetQueueSize() override { return outputQueue.queueSize + nTotalBytes; }

    virtual int HandleFDEvent(int events, void* cookie);
    virtual int HandleRead(void* cookie);
    virtual int HandleWrite(int flag);
    virtual int HandleConnect() { return 0; }
    virtual int Enable(bool on);
    virtual int Accept(ConnPort*) { return 1000; }
    virtual int GetFDError();
    virtual int Write(void* data, unsigned size, unsigned& written);
    virtual int Write(IOBUFFER* iob, int count, unsigned& written);
    // The gathered write that never blocks, whatever the descriptor's mode.
    int WriteNoWait(IOBUFFER* iob, int count, unsigned& written);

    void SetEvents(int bits) { events |= bits; }
    void ClrEvents() { events = 0; }
    int GetEvents() const { return events; }
    int GetEventMask() const { return scanMask & eventMask; }
    bool WantsWrite() const override { return (GetEventMask() & FD_WRITE_BIT) != 0 || posted.load(); }
    void SetEventMask(int mask);
    void ClrEventMask(int mask);
    void ClrScanMask(int mask);
    // Takes a new batch from the output queue unless one is being written.
    int FillSendBuffers();
    // Accounts n bytes of the batch as written.
    void UpdateSendBuffers(unsigned n);
    // Writes every byte of the buffers on a blocking or non-blocking socket.
    int WriteAll(CBUFFER* buffers, int count);
    // A close the queue postponed (CLOSE_PENDING): wakes its wait.
    void WakeForClose();
    // The queue found this port's socket closed under it and its number given
    // to another socket: with the port's lock held, the port forgets the
    // number (no read, write or close of it ever reaches the other socket)
    // and finishes its close, as a close of the library's.
    void LoseDescriptor();
    // Closes the port's socket and forgets its number. A number that went with
    // a socket closed under the port (bFdLost), or that names another socket
    // than the one the port registered (closed behind the library's back and
    // taken by a socket the queue has not met yet, a deferred entry or the
    // application's own), is left alone: only the port's own socket is closed.
    void CloseDescriptor();

    // Guarded by the queue's portsLock (the select queue's pending bits).
    int events = 0;
    FDQueue& queue;
    int fd = -1;
    // The interest masks change under the port's stack lock (a driver thread's
    // send asks for write) and are read by the queue as it prepares a wait,
    // which holds only portsLock: atomics, so neither side needs the other's lock.
    std::atomic<int> scanMask{FD_READ_BIT | FD_WRITE_BIT | FD_EXCEPT_BIT};
    std::atomic<int> eventMask{0};
    int nTotalBytes = 0;
    int nIob = 0;
    IOBUFFER iob[16] = {};
    SENDCONTEXT* ctx = nullptr;
    ConnRequest* req = nullptr;
    int hash = -1;
    // In the queue's list of registered ports.
    bool bQueued = false;
    // Found ready while another thread held it: the next wait (poll and select queues)
    // leaves it out until that thread lets it go. Guarded by portsLock.
    bool bWaitRelease = false;
    // Handed out by the queue's scan and not let go yet: the thread that
    // delivers it holds its lock (set under portsLock, cleared before the
    // lock is let go). Another loop thread's wait counts it busy.
    std::atomic<bool> delivering{false};
    // Out of the epoll set while another thread holds it (FDEPollQueue::SitOut).
    // Under portsLock.
    bool bSatOut = false;
    // The interest the epoll queue last gave the kernel; -1 when the
    // descriptor is out of the epoll set. Under the port's stack lock.
    int epollMask = -1;
    // Among the queue's posted ports (FDQueue::Post); the link under the
    // queue's postLock, the flag also read without it.
    std::atomic<bool> posted{false};
    FDPort* postedNext = nullptr;
    // Waiting to enter the queue (FDQueue::Add found it busy); under postLock.
    bool addPending = false;
    FDPort* addNext = nullptr;
    // The socket the port registered (device and inode, taken as it entered
    // the queue), which tells it from a later socket given the same number.
    uint64_t fdDev = 0;
    uint64_t fdIno = 0;
    // Another socket came to the queue with this port's number while the port
    // was registered: its own socket was closed under it. The queue hands it
    // nothing more and takes it out at its next look. Under portsLock.
    std::atomic<bool> bSuperseded{false};
    // The number went with the socket closed under the port (LoseDescriptor):
    // the port never closes it. Under the port's stack lock.
    bool bFdLost = false;
    // The socket's pending error, read (and so cleared in the socket) by a
    // look that could not raise it then: the failure raised later carries it.
    std::atomic<int> keptError{0};

public:
    // The socket's pending error, the kept one first: a connect's refusal
    // is read from the socket once, whoever reads it.
    int TakeSocketError();
    // The same, reading the socket only; what it finds is kept.
    int PeekSocketError();
};

int CreateSocket(int family);
int ListenSocket(int sd, CONN_ADDRESS& local, int backlog);
int conn_get_socket_error(int fd);
int WaitSyncConnect(int fd, int timeout);
int _ConnGetAddressFamily(const CONN_SOCKADDR* sa);
// A port's pending readiness bits; each returns the new value.
int SetQueueMask(FDPort& port, int mask);
int ClrQueueMask(FDPort& port, int mask);
int ClrQueueMask(FDPort& port);
int GetQueueMask(FDPort& port);
// Reads the local and peer addresses of a connected socket into pair[0], pair[1].
void ReadSocketAddresses(int fd, CONN_ADDRESS pair[2]);

#endif
