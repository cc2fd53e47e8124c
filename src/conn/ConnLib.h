// The library instance: the provider's event queue, the connection table,
// the timer queue with its clock thread, the statistics and the instance-wide
// settings. Every connection is made here and every per-connection operation
// of the handle interface comes through here.
#ifndef KESTOVA_CONN_CONNLIB_H
#define KESTOVA_CONN_CONNLIB_H

#include "conn/ConnLibBase.h"
#include "conn/ConnTable.h"
#include "conn/ConnTimerQueue.h"
#include "conn/ConnTimerThread.h"
#include "conn/ConnectionPort.h"
#include "conn/socks/ConnSocksProxy.h"
#include "kestova/secmodule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class ConnProtocol;

struct CONNLIB_STATISTICS {
    int64_t app_delayed, time_changed, timers_created, timers_deleted, invalid_timers, created, accepted,
        connected, exceptions, closed, deleted, errors;
};

// What a start-up record's parameters point to: the command line.
struct ConnStartupArgs {
    int argc;
    char** argv;
};

// Attaches a TLS channel configured with config (control 5000) below layer;
// the new layer is returned in *channel. The instance installs the TLS
// layer's own at start-up; without one a connection that asks for TLS fails
// with 1026.
typedef int (*ConnSecureChannelMaker)(ConnectionPort* conn, ConnPort* layer, const CONN_SC_CONFIG& config,
                                      ConnPort** channel);
void ConnSetSecureChannelMaker(ConnSecureChannelMaker maker);
// Attaches a SOCKS5 layer below layer towards the proxy; 1027 without one.
typedef int (*ConnProxyMaker)(ConnectionPort* conn, ConnPort* layer, const CONN_ADDRESS& proxy,
                              ConnPort** result);
void ConnSetProxyMaker(ConnProxyMaker maker);

class ConnLib : public ConnLibBase {
public:
    ConnLib(const CONN_CREATE* info, CONN_EVENT_PROC proc, ConnThreadModel& tm);
    ~ConnLib() override;

    // The instance's own Close, Poll and CreatePort below take handles and
    // connection records; the port and queue forms stay callable beside them.
    using ConnLibBase::Close;
    using ConnLibBase::CreatePort;
    using ConnLibBase::Poll;

    const char* GetName() override { return "connlib"; }
    int GetThreadModel() { return threadModel.GetThreadModel(); }
    int Init(const CONN_CREATE* info) override;

    int CreateServer(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* local, int backlog,
                     CONN_HANDLE** port);
    int ConnectEx(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* remote,
                  const CONN_ADDRESS* local, CONN_HANDLE** port);
    int CreateConnection(const CONN_CREATE* info, CONN_EVENT_PROC proc, int fd, int type, int flags,
                         CONN_HANDLE** handle);
    int CreateFile(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_HANDLE** port);

    int CreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout,
                    CONN_HTIMER** result) override;
    int DeleteTimer(CONN_HTIMER** handle) override;
    int CreateConnectionTimer(CONN_HANDLE* handle, int timeout, int id, CONN_HTIMER** timer);
    int ProcessTimers(int* next, int* processed);
    int GetTimeout(int& timeout);
    int ProcessBackgroundTimers();

    // With flush, what the socket takes of the connection's output is then
    // written on the caller's thread, in the same hold of the connection's
    // lock: the loop is woken only when output is left for it.
    int Write(CONN_HANDLE* handle, const void* data, unsigned size, const CONN_ADDRESS* to,
              bool flush = false);
    int IsValid(CONN_HANDLE* handle);
    int IoCtl(int handle, int cmd, void* arg, int size) override;
    // As IoCtl, but 2 at once when another thread holds the connection's lock.
    int TryIoCtl(int handle, int cmd, void* arg, int size);
    int Close(CONN_HANDLE** handle, int flags, int timeout);
    int GetAddress(CONN_HANDLE* handle, CONN_ADDRESS* local, CONN_ADDRESS* remote);
    int QueryConnection(CONN_HANDLE* handle, uint64_t id, void** cookie);
    int SetupConnection(CONN_HANDLE* handle, uint64_t id, void* cookie);
    int ReleaseConnection(CONN_HANDLE* handle, int flags);
    int UpgradeSecurity(CONN_HANDLE* handle, XKVList* params, int flags, const void* data, unsigned size);

    int Poll(int mode, int timeout, int* nRequests);
    int Poll(fd_set* ports, int mode, int timeout, int* nRequests);
    int Poll(CONN_HANDLE* handle, int mode, int timeout, int* nRequests);

    // Asynchronous name resolution while connecting (through the installed resolver).
    int GetAddrInfo(CONN_HANDLE* handle, const CONN_ADDRESS* addr, CONN_ADDRINFO& result, int sync, int& req,
                    ADDR_RESOLUTION_MODE mode);
    int InitDNS();
    void CloseDNS();

    int ShutDown();
    int Cleanup();
    void Print();

    int HandleEvent(int event, void* data, unsigned size, const CONN_ADDRESS* addr) override;

    int AddConnection(ConnectionPort* conn) override;
    int RemoveConnection(ConnectionPort* conn) override;
    int CloseConnection(int handle) override;
    // 0 with one reference added to the connection, 1024 when none has the handle.
    int Find(int handle, ConnectionPort*& conn);

    bool Leaving() const { return timeToLeave.load() != 0; }
    bool MustLookAgain() override;
    CONNLIB_STATISTICS Statistics();
    IOQueue* Queue() { return connQueue; }
    const CONN_PROXY_CONFIG& Proxy() const { return m_proxyConfig; }

    void* cookie = nullptr;
    uint64_t arg = 0;
    CONN_EVENT_PROC event_proc = nullptr;
    int gdns = -1;

private:
    int CreatePort(const CONN_CREATE* info, CONN_EVENT_PROC proc, const char* transport, int type,
                   ConnectionPort*& conn);
    int CheckAndCreateSecurityAndProxy(const CONN_CREATE* info, ConnectionPort* conn, ConnPort* layer,
                                       int type, ConnPort*& next);
    int PollPass(ConnPort* target, PORT_SCAN_ARGS& args, int* nRequests, bool wait);
    // Control 3011 (the legacy record, without a hold for the caller).
    int FindRecord(int handle, void* arg, int size);
    void OnTimer(TIMER_MSG* msg);
    void DispatchTimerEvent(int event, int64_t value);
    void SetIpTos(ConnectionPort* conn, const CONN_CREATE* info);

    IOQueue* connQueue = nullptr;
    ConnTimerQueue timers;
    ConnCriticalSection timerLock;
    // Held (only ever tried) by the thread that runs the timer callbacks.
    ConnCriticalSection timerRunLock;
    ConnCriticalSection connLock;
    ConnTable connections;
    std::atomic<int> timeToLeave{0};
    // Counts the timers set: a pass that looked at the timers before another
    // thread set one sees the count moved at its wait's last look.
    std::atomic<uint64_t> timersSet{0};
    // A pass found the timers being run by another thread (ProcessTimers).
    std::atomic<bool> timersTurnedAway{false};
    int unhandledRequests = 0;
    int flags = 0;
    int64_t app_delayed = 0, time_changed = 0, timers_created = 0, timers_deleted = 0, invalid_timers = 0;
    ConnTimerThread queueTimer;
    CONN_PROXY_CONFIG m_proxyConfig{};
};

// The instance of the calling thread, else the process-wide one, else null
// after the "not initialized" line.
ConnLib* ConnLibInstance();
// The thread's own instance only.
ConnLib* ConnLibThreadInstance();
int ConnSetInstance(ConnLib* lib);

inline int ConnHandleNumber(const CONN_HANDLE* h) {
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}
inline CONN_HANDLE* ConnHandleOf(int n) {
    return reinterpret_cast<CONN_HANDLE*>(static_cast<intptr_t>(n));
}

// Installs the makers of the keep-alive, detection and application framings.
void ConnRegisterFramings();

#endif
