// The application-side connection: the top layer of every stack. It turns
// layer events into application events, queues whole messages for legacy
// users, and carries listen/rebind, connect time-outs, timers and controls.
#ifndef KESTOVA_CONN_CONNECTIONPORT_H
#define KESTOVA_CONN_CONNECTIONPORT_H

#include "conn/ConnPort.h"
#include "conn/ConnQueue.h"
#include "conn/Reference.h"

class ConnLibBase;
class ConnProtocol;
struct protocol;

enum conn_type : int {
    CONN_SERVER = 0,
    CONN_SERVER_CLIENT = 1,
    CONN_ASYNC_CLIENT = 2,
    CONN_SYNC_CLIENT = 3,
    CONN_EXTERNAL = 4,
};

typedef void (*conn_handler_t)(int socket);
typedef void (*conn_request_handler_t)(conn_queue* queue);

// The legacy connection record, fields in their order.
struct connection {
    int conn_socket;
    int conn_type;
    int conn_wait_connection;
    protocol* conn_protocol;
    void* conn_protocol_private_data;
    conn_queue* conn_input_queue;
    conn_queue* conn_output_queue;
    unsigned char* conn_input_buffer;
    int conn_input_buffer_length;
    conn_handler_t conn_input_handler;
    conn_handler_t conn_new_handler;
    conn_handler_t conn_exception_handler;
    conn_handler_t conn_connect_handler;
    conn_request_handler_t conn_request_handler;
    int conn_flags;
    conn_queue* conn_pending_queue;
    long conn_generation;
    unsigned long conn_bytes_received;
    unsigned long conn_bytes_sent;
    int parent_socket;
    char* server_description;
    int dns_req;
};

struct _CONN_HANDLERS {
    conn_queue* conn_input_queue;
    conn_handler_t conn_new_handler;
    conn_handler_t conn_exception_handler;
};

class ConnectionPort : public ConnPort, public Reference {
public:
    explicit ConnectionPort(ConnLibBase& lib);
    ConnectionPort(ConnLibBase& lib, ConnectionPort* listener);
    ~ConnectionPort() override;

    long AddRef(const char* tag) override;
    long Release(const char* tag) override;
    virtual int GetAddress(CONN_ADDRESS* local, CONN_ADDRESS* remote);
    virtual int AddRequest(void* buffer, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args);
    virtual int DispatchRequests(PORT_SCAN_ARGS* args);

    int GetConnHandle() override { return conn_handle; }
    const char* GetName() override { return "conn"; }
    int CreateSocket(int family, const CONN_SOCKADDR& local, int size) override;
    int Listen(const CONN_ADDRESS& address, int backlog, int flags) override;
    int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) override;
    int Connect2(const CONN_ADDRINFO& info, int flags) override;
    int Create(int fd, int flags) override;
    int Close(int flags, int timeout) override;
    int Control(int cmd, void* arg, int size) override;
    int HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) override;
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) override;
    void Lock() override;
    void UnLock() override;
    int TryLock() override;
    int TryLockOrAsk(IOQueue& queue) override;
    bool WakeAtRelease(IOQueue& queue, const ConnPort* writer) override;
    bool TakesOutputEmpty() override;
    int Clone(ConnPort*& port) override;

    int Init(const CONN_CREATE* info, CONN_EVENT_PROC proc);
    // Counts a hold of connectionLock just taken by the calling thread.
    void Entered();
    // Whether the calling thread holds connectionLock.
    bool HeldHere() const;
    // Around the application's procedure: the calling thread lets go of
    // every hold of connectionLock it has, except those the application took
    // through QueryConnection, and takes them again afterwards.
    int BeginDispatch();
    void EndDispatch(int released);
    // A hold taken by QueryConnection, and its release by ReleaseConnection
    // (false, nothing changed, when the calling thread has none).
    void AddQueryHold();
    bool DropQueryHold();
    int GetOldHandle() { return next ? next->GetPortHandle() : -1; }
    int GetKey() { return conn_handle; }
    int TryListen();
    int BeginConnect(int flags, int req);
    int ContinueConnect(CONN_ADDRINFO_EX& info);
    int SetConnectTimeout(int flags);
    int HandleConnectTimeout();
    void Cleanup();
    void ResetRecord();
    bool ConnIsSet(PORT_SCAN_ARGS& args);
    void MakeConnEvent(CONN_EVENT& ev, int event, const void* data, unsigned size, const CONN_ADDRESS* addr);
    int DispatchConnEvent(CONN_EVENT& ev);
    int DispatchEvent(int event, int id);
    void DeferEvent(const CONN_EVENT& ev);
    bool TryLockFree();
    int InvokeInputHandler();
    int InvokeRequestHandler();
    void MapConnError(const PORT_ERROR_INFO* info);
    int CreateTimer(int timeout, int id, CONN_HTIMER** timer);
    // Framing by built-in id: 1 (plain TCP) removes the framing layer, 3 the
    // simple framing; the record form goes through the installed matcher.
    int SetProtocolById(int protoid);
    int SetProtocol(protocol* p);
    int ChangeProtocol(ConnProtocol* layer);
    int Print(int n, int test);

    ConnLibBase& lib;
    conn_queue queue{};
    connection conn{};
    void* cookie = nullptr;
    int32_t arg = 0;
    CONN_EVENT_PROC event_proc = nullptr;
    CONN_HTIMER* m_timer = nullptr;
    ConnCSLock connectionLock;
    // The queue that found connectionLock busy as it prepared a wait and
    // waits without this stack; the thread that lets connectionLock go wakes
    // it, once. Set and taken without a lock (it is no lock of the order):
    // the asker sets it and tries connectionLock again, the holder releases
    // connectionLock and then takes it, both with a read-modify-write of
    // releaseOrder between: whichever of the two comes second sees what the
    // other did before it (the request, or the free lock).
    std::atomic<IOQueue*> releaseWaiter{nullptr};
    std::atomic<unsigned> releaseOrder{0};
    // The thread that holds connectionLock and how often (only that thread
    // changes them; others only see that it is not theirs), and the queue a
    // send under the lock owes a wake, given as the holder lets it go.
    std::atomic<const void*> holder{nullptr};
    std::atomic<int> depth{0};
    IOQueue* owedWake = nullptr;
    const ConnPort* owedWriter = nullptr;
    // The thread that delivers this connection's events now (its procedure
    // runs without connectionLock), and the events other threads raised
    // meanwhile, which it delivers after, in order. Both under
    // connectionLock; while a thread delivers, TryLock counts the stack as
    // busy, so no event queue feeds it input from another thread meanwhile.
    struct DeferredEvent;
    const void* dispatcher = nullptr;
    DeferredEvent* deferredHead = nullptr;
    DeferredEvent* deferredTail = nullptr;
    // A close with flags 0 from another thread while this one's procedure
    // runs: the procedure still reads the connection record, so the record
    // is cleared by the delivering thread once its procedure has returned.
    bool cleanupOwed = false;
    // Holds of connectionLock taken through QueryConnection; they belong to
    // the thread that holds the lock (the lock is exclusive).
    int queryHolds = 0;
    long generation;
    char* fqdn = nullptr;
    CONN_ADDRESS address[2]{};
    int api_version = 0;
    int conn_handle = -1;
    // The next connection of the same chain in the instance's table (ConnTable).
    ConnectionPort* tableNext = nullptr;
    ConnProtocol* m_protocol = nullptr;
    int dns_req = -1;
    int conn_flags = 0;
    int m_backlog = 20;
};

int OldConnectionEventProc(CONN_EVENT* ev);
int DummyConnectionEventProc(CONN_EVENT* ev);
int ConnectionTimerProc(CONN_EVENT* ev);
int ConnectTimer(CONN_EVENT* ev);
void* conn_set_opened_callback(void* callback);
typedef void (*conn_closed_callback_t)(const void* record);
conn_closed_callback_t conn_set_closed_callback(conn_closed_callback_t callback);
const char* ConnPortStateToStr(int state);
// The matcher of framing records to built-in ids (installed by the
// descriptor interface); without one, a record gives 1000.
void ConnSetProtocolMatcher(int (*matcher)(protocol* p));

// The calling thread's last exception: the error kind and its cause (2
// connect or resolve, 3 time-out, 1 too slow, 0 other).
struct ConnExceptionState {
    int kind;
    int cause;
};
ConnExceptionState ConnGetExceptionState();

#endif
