// The common base of every layer of a connection stack: links, state, the
// forwarding defaults of each operation and the event state machine.
#ifndef KESTOVA_CONN_CONNPORT_H
#define KESTOVA_CONN_CONNPORT_H

#include "conn/PortTypes.h"
#include "service/base/linklistex.h"

#include <atomic>
#include <cstdint>

class IOQueue;

class ConnPort : public LINKITEM {
public:
    ConnPort();
    virtual ~ConnPort();
    ConnPort(const ConnPort&) = delete;
    ConnPort& operator=(const ConnPort&) = delete;

    virtual int GetPortHandle();
    virtual int GetConnHandle();
    virtual int GetState();
    virtual int GetTransport();
    virtual const char* GetName();
    virtual int CreateSocket(int family, const CONN_SOCKADDR& local, int size);
    virtual int BindSocket(const CONN_SOCKADDR& local, int size);
    virtual int Listen(const CONN_ADDRESS& address, int backlog, int flags);
    virtual int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags);
    virtual int Connect2(const CONN_ADDRINFO& info, int flags);
    virtual int Create(int fd, int flags);
    virtual int Close(int flags, int timeout);
    virtual int Control(int cmd, void* arg, int size);
    virtual int HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address);
    virtual int Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to);
    virtual int Read(void* data, unsigned size, unsigned& read);
    virtual int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args);
    virtual int Poll(PORT_SCAN_ARGS& args);
    virtual int Bind(ConnPort* lower);
    virtual void Lock();
    virtual void UnLock();
    // Takes the stack lock only when no other thread holds it; 1 when taken
    // (then UnLock releases it), 0 when the stack is busy.
    virtual int TryLock();
    // TryLock for an event queue preparing its wait: when the stack is busy,
    // the thread that holds it wakes the queue once as it lets it go.
    virtual int TryLockOrAsk(IOQueue& queue);
    // Where the calling thread holds the stack, the wake of the queue waits
    // until it lets the stack go (true); else the caller wakes it now. The
    // wake is for the writer's output: none is given if, by then, the writer
    // no longer wants the socket's writability (its output went out meanwhile,
    // on the holder's thread).
    virtual bool WakeAtRelease(IOQueue& queue, const ConnPort* writer);
    // Whether the loop still has output of this port to write.
    virtual bool WantsWrite() const { return true; }
    // Whether an output-empty event from below does anything on its way up
    // (a layer that acts on it, or an application procedure that sees it).
    virtual bool TakesOutputEmpty();
    virtual int Clone(ConnPort*& port);
    virtual int VerifyRequest(int request);
    virtual void DestroyStack();
    virtual int FinishClosing(int event);
    virtual int HandleAccept(ConnPort* lower);
    virtual int ForwardAccept(ConnPort* port);

    int Notify(int event, void* arg, int size, const CONN_ADDRESS* address = nullptr, void* cookie = nullptr);
    int RaiseException(int perr, int err, const CONN_ADDRESS* address);
    int PortClosed(int event, void* arg, int size);
    void SetState(int newState);
    uint32_t GetPortFlags() const { return portFlags; }
    uint32_t SetFlag(uint32_t bits) { return portFlags |= bits; }
    uint32_t GetTopFlags();
    int GetConnHandleDebug();
    int GetPortHandleDebug();
    void PrintStatistics() {}

    ConnPort* prev = nullptr;
    ConnPort* next = nullptr;
    // Changed under the stack lock, but read by the event queue as it hands
    // ports out (it holds only its own lock then): atomic.
    std::atomic<int32_t> state{PORT_STATE_UNKNOWN};
    uint32_t portFlags = 0;
};

// Diagnostics only: layers made minus layers destroyed.
extern std::atomic<int32_t> allocated_ports;

// Locks a layer's stack (its top layer's lock) for a scope.
class PortLock {
public:
    explicit PortLock(ConnPort* p) : port(p) { port->Lock(); }
    ~PortLock() { port->UnLock(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    ConnPort* port;
};

#endif
