// What a connection needs of the library instance that owns it: its queue
// chain, timers, connection table, control entry by handle and counters.
// The library instance derives from it; it sits at the top of the queue chain.
#ifndef KESTOVA_CONN_CONNLIBBASE_H
#define KESTOVA_CONN_CONNLIBBASE_H

#include "conn/IOQueue.h"

#include <atomic>
#include <cstdint>

class ConnectionPort;

// Counted by every connection on whichever thread runs it (the loop's, or a
// driver thread closing one), so each count is atomic.
struct ConnLibCounters {
    std::atomic<int64_t> created{0}, accepted{0}, connected{0}, exceptions{0}, closed{0}, deleted{0},
        errors{0};
};

class ConnLibBase : public IOQueue {
public:
    explicit ConnLibBase(ConnThreadModel& tm) : IOQueue(tm) {}
    ~ConnLibBase() override;

    ConnLibBase* GetInstance() override { return this; }
    const char* GetName() override { return "instance"; }

    virtual int CreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout,
                            CONN_HTIMER** result) = 0;
    virtual int DeleteTimer(CONN_HTIMER** handle) = 0;
    // A control command sent to the connection with this handle.
    virtual int IoCtl(int handle, int cmd, void* arg, int size) = 0;
    // The table of connections: adding takes a reference, removing drops it.
    virtual int AddConnection(ConnectionPort* conn) = 0;
    virtual int RemoveConnection(ConnectionPort* conn) = 0;
    // Closes the connection with this handle (the legacy adapter's last resort).
    virtual int CloseConnection(int handle) = 0;
    // The instance's part of a wait's last look, asked by the event queue
    // once it has raised its waiting flag (a request made after this look
    // finds the flag up and wakes the wait): true when the calling thread
    // must not sleep, for what its pass looked at before the wait has
    // changed since (the instance is leaving, a timer was set).
    virtual bool MustLookAgain() { return false; }

    // The instance of the calling thread, else the process-wide one.
    static ConnLibBase* Current();
    static void SetThreadInstance(ConnLibBase* lib);
    static void SetProcessInstance(ConnLibBase* lib);
    static void CountErrorOfCurrent();

    ConnLibCounters counters{};
};

#endif
