// The application-side connection.
#include "conn/ConnectionPort.h"

#include "conn/ConnClock.h"
#include "conn/ConnLibBase.h"
#include "conn/ConnSimpleProtocol.h"
#include "conn/FDQueue.h"
#include "conn/IOQueue.h"
#include "conn/PortStack.h"
#include "conn/PortTrace.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <new>

namespace {
constinit void* opened_callback = nullptr;
constinit conn_closed_callback_t closed_callback = nullptr;
using ProtocolMatcher = int (*)(protocol*);
constinit ProtocolMatcher protocol_matcher = nullptr;
// One record per thread: ConnGetExceptionState returns the last failure recorded on the calling
// thread, not the last one of a given connection.
thread_local ConnExceptionState exception_state{};

// A handle is the connection's number carried in a pointer type; it is never dereferenced, and
// HandleNumber turns it back.
CONN_HANDLE* HandleOf(int h) {
    return reinterpret_cast<CONN_HANDLE*>(static_cast<intptr_t>(h));
}
int HandleNumber(const void* p) {
    return static_cast<int>(reinterpret_cast<intptr_t>(p));
}

// The copy belongs to the caller, who frees it with delete[]. Null comes back both for null text
// and for failed memory, so a missing description or name is not treated as an error.
char* DupText(const char* s) {
    if (!s)
        return nullptr;
    size_t n = std::strlen(s) + 1;
    char* d = new (std::nothrow) char[n];
    if (d)
        std::memcpy(d, s, n);
    return d;
}

// Per-connection trace gate: the connection's flags with the open category.
#define CONN_TRACE_LINE(...) PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, __VA_ARGS__)
} // namespace

// An event raised while another thread delivers one of this connection's:
// it waits in order, with copies of what it points to (the bytes, the error
// record, the addresses), for that thread to deliver it after its own.
struct ConnectionPort::DeferredEvent {
    // Events form a singly linked list from deferredHead to deferredTail; the node owns bytes,
    // while addr is part of the node itself.
    DeferredEvent* next = nullptr;
    CONN_EVENT ev{};
    unsigned char* bytes = nullptr;
    CONN_ADDRESS addr[2]{};
};

ConnExceptionState ConnGetExceptionState() {
    return exception_state;
}
void ConnSetProtocolMatcher(int (*matcher)(protocol*)) {
    protocol_matcher = matcher;
}

void* conn_set_opened_callback(void* callback) {
    void* old = opened_callback;
    opened_callback = callback;
    if (conn_debug_api)
        conn_printf("Unimplemented call - conn_set_opened_callback\n");
    return old;
}

conn_closed_callback_t conn_set_closed_callback(conn_closed_callback_t callback) {
    conn_closed_callback_t old = closed_callback;
    closed_callback = callback;
    if (conn_debug_api)
        conn_printf("comlib: function %s is deprecated\n", "conn_set_closed_callback");
    return old;
}

const char* ConnPortStateToStr(int state) {
    static const char* const names[] = {"null",      "listen", "accepting", "connecting", "handshake",
                                        "connected", "error",  "closing",   "pending",    "closed"};
    return state >= 0 && state <= 9 ? names[state] : "unknown";
}

// The generation tells this connection from a later one under the same handle number; CreateTimer
// sends it along and Control 3015 compares it.
ConnectionPort::ConnectionPort(ConnLibBase& l) : lib(l), generation(ConnGetGeneration()) {
    conn.parent_socket = -1;
    conn.dns_req = -1;
    ++lib.counters.created;
}

ConnectionPort::ConnectionPort(ConnLibBase& l, ConnectionPort* listener) : ConnectionPort(l) {
    cookie = listener->cookie;
    arg = listener->arg;
    event_proc = listener->event_proc;
    // A queue the application supplied is shared with the accepted connection. The listener's own
    // member queue is not: it would end with the listener, so the new connection then uses its
    // own.
    conn.conn_input_queue =
        (listener->conn.conn_input_queue && listener->conn.conn_input_queue != &listener->queue)
            ? listener->conn.conn_input_queue
            : &queue;
    conn.conn_input_handler = listener->conn.conn_input_handler;
    conn.conn_new_handler = listener->conn.conn_new_handler;
    conn.conn_exception_handler = listener->conn.conn_exception_handler;
    conn.conn_request_handler = listener->conn.conn_request_handler;
    conn.parent_socket = listener->conn.conn_socket;
    conn.conn_type = CONN_SERVER_CLIENT;
    api_version = listener->api_version;
    // The legacy adapter reads the cookie as a connection record, so it must be this connection's
    // record and not the listener's copied above.
    if (api_version == 0)
        cookie = &conn;
    conn.server_description = DupText(listener->conn.server_description);
}

ConnectionPort::~ConnectionPort() {
    ++lib.counters.deleted;
    // Events still waiting are freed without being delivered.
    while (DeferredEvent* d = deferredHead) {
        deferredHead = d->next;
        delete[] d->bytes;
        delete d;
    }
    delete[] fqdn;
    delete[] conn.server_description;
    if (queue.q_head)
        conn_queue_clear_socket(&queue, conn.conn_socket);
}

long ConnectionPort::AddRef(const char* tag) {
    return Reference::AddRef(tag);
}

// The last reference runs Cleanup while the stack is still whole, then destroys the stack. The
// caller must not touch the port after its own Release.
long ConnectionPort::Release(const char* /*tag*/) {
    long n = refCount.Decrement();
    if (n == 0) {
        Cleanup();
        DestroyStack();
    }
    return n;
}

int ConnectionPort::Clone(ConnPort*& port) {
    port = new (std::nothrow) ConnectionPort(lib, this);
    return port ? 0 : 1001;
}

// Chooses between two interfaces: with a procedure the application gets events and its own cookie;
// without one, OldConnectionEventProc turns events into handler calls and finds the handlers
// through the cookie, which is therefore the record.
int ConnectionPort::Init(const CONN_CREATE* info, CONN_EVENT_PROC proc) {
    if (!info)
        return 1014;
    event_proc = proc;
    if (info->name) {
        delete[] conn.server_description;
        conn.server_description = DupText(info->name);
    }
    cookie = info->cookie;
    // Keeps the low 32 bits as a signed value, which MakeConnEvent widens with its sign:
    // 0xffffffff is stored as -1 and comes back as 0xffffffffffffffff.
    arg = static_cast<int32_t>(info->arg & 0xffffffffu);
    conn.conn_flags = info->flags;
    if (info->init_ex) {
        auto* h = static_cast<_CONN_HANDLERS*>(info->init_ex);
        conn.conn_input_queue = h->conn_input_queue ? h->conn_input_queue : &queue;
        conn.conn_new_handler = h->conn_new_handler;
        conn.conn_exception_handler = h->conn_exception_handler;
    } else {
        conn.conn_input_queue = &queue;
    }
    if (proc) {
        // Nonzero keeps HandleInput from queueing input as requests: the bytes then go straight to
        // the procedure as a data event.
        api_version = 512;
    } else {
        event_proc = OldConnectionEventProc;
        cookie = &conn;
    }
    return 0;
}

namespace {
// The calling thread, by the address of a thread-local object.
thread_local char tThisThread;
} // namespace

// The reference comes before the wait for the lock, so the port cannot be destroyed while a thread
// waits for it or holds it. UnLock gives the reference back.
void ConnectionPort::Lock() {
    AddRef("Lock");
    lib.threadModel.Lock(connectionLock);
    Entered();
}

// Call it with the lock just taken. A thread that already holds the lock only raises depth;
// otherwise it becomes the holder at depth 1. Relaxed order is enough, since a thread only asks
// whether the holder is itself.
void ConnectionPort::Entered() {
    if (holder.load(std::memory_order_relaxed) == &tThisThread) {
        depth.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    holder.store(&tThisThread, std::memory_order_relaxed);
    depth.store(1, std::memory_order_relaxed);
}

// Settles the owed wake under the lock, but wakes the queues after letting go, so that a woken
// loop does not run straight into a lock still held.
void ConnectionPort::UnLock() {
    // fetch_sub returns the value before the subtraction, so 1 means that this is the outermost
    // release.
    const bool last = depth.fetch_sub(1, std::memory_order_relaxed) == 1;
    IOQueue* owed = nullptr;
    if (last) {
        holder.store(nullptr, std::memory_order_relaxed);
        owed = owedWake;
        // A sender that wrote its output itself within this hold (a write
        // and flush) owes the loop nothing.
        if (owed && owedWriter && !owedWriter->WantsWrite())
            owed = nullptr;
        owedWake = nullptr;
        owedWriter = nullptr;
    }
    lib.threadModel.UnLock(connectionLock);
    if (last) {
        // Pairs with the increment in TryLockOrAsk. Whichever comes second sees what was done
        // before the first: either this thread finds the request, or the asker's second try finds
        // the lock released. Without the pair a request could be stored and never answered.
        releaseOrder.fetch_add(1, std::memory_order_seq_cst);
        IOQueue* asked = nullptr;
        if (releaseWaiter.load(std::memory_order_relaxed))
            asked = releaseWaiter.exchange(nullptr);
        if (asked)
            asked->Wake();
        // A queue that both asked and is owed a wake is woken once.
        if (owed && owed != asked)
            owed->Wake();
    }
    // Last, because it may destroy the port; no member may be used after it.
    Release("UnLock");
}

// The lock, when it is free and no other thread is delivering an event of
// this connection (that thread has let go of the lock for the procedure only,
// and takes it again after).
bool ConnectionPort::TryLockFree() {
    if (!lib.threadModel.TryLock(connectionLock))
        return false;
    // The mutex may be free only because BeginDispatch released it for the procedure. Taking it
    // then would let a caller that was promised no running delivery work in the middle of one.
    if (dispatcher && dispatcher != &tThisThread) {
        lib.threadModel.UnLock(connectionLock);
        return false;
    }
    return true;
}

// The reference is taken before the try, as in Lock, and given back on failure; on success the
// matching UnLock drops it.
int ConnectionPort::TryLock() {
    AddRef("Lock");
    if (TryLockFree()) {
        Entered();
        return 1;
    }
    Release("Lock");
    return 0;
}

// Returns 1 with the lock held, or 0 with q registered to be woken by an outermost UnLock. There
// is one slot for the request, so a later asker replaces an earlier one.
int ConnectionPort::TryLockOrAsk(IOQueue& q) {
    AddRef("Lock");
    if (TryLockFree()) {
        Entered();
        return 1;
    }
    releaseWaiter.store(&q);
    releaseOrder.fetch_add(1, std::memory_order_seq_cst);
    // Released between the two tries: the holder may have missed the request.
    if (TryLockFree()) {
        // Withdraws the request, as the lock is now held and no wake is needed.
        releaseWaiter.store(nullptr);
        Entered();
        return 1;
    }
    Release("Lock");
    return 0;
}

bool ConnectionPort::HeldHere() const {
    return holder.load(std::memory_order_relaxed) == &tThisThread;
}

// Gives up the calling thread's holds for the time of the procedure, except those counted in
// queryHolds, and returns how many EndDispatch must take back. With depth 3 and one query hold,
// two are released, depth becomes 1 and the thread stays the holder.
int ConnectionPort::BeginDispatch() {
    // Zero means that nothing was released and the procedure runs with whatever locks the thread
    // has.
    if (!HeldHere() || tHeldPortsLocks > 0)
        return 0;
    int d = depth.load(std::memory_order_relaxed);
    int n = d - queryHolds;
    if (n <= 0)
        return 0;
    // Cleared before the unlocks: after the last one another thread may enter and write its own
    // address here.
    if (n == d)
        holder.store(nullptr, std::memory_order_relaxed);
    depth.store(d - n, std::memory_order_relaxed);
    // Unlocks the mutex directly and not through UnLock, so the references taken by Lock remain
    // and keep the port alive while the procedure runs.
    for (int i = 0; i < n; ++i)
        lib.threadModel.UnLock(connectionLock);
    return n;
}

// Takes back exactly what BeginDispatch released. If query holds kept this thread the holder, the
// count is added (1 + 2 = 3); otherwise the thread becomes the holder anew. Only after this may
// the connection's fields be used under the lock again.
void ConnectionPort::EndDispatch(int released) {
    if (released <= 0)
        return;
    for (int i = 0; i < released; ++i)
        lib.threadModel.Lock(connectionLock);
    if (HeldHere()) {
        depth.fetch_add(released, std::memory_order_relaxed);
    } else {
        holder.store(&tThisThread, std::memory_order_relaxed);
        depth.store(released, std::memory_order_relaxed);
    }
}

void ConnectionPort::AddQueryHold() {
    ++queryHolds;
}

// False when the thread is not the holder or no query hold is left, so the count cannot fall below
// zero.
bool ConnectionPort::DropQueryHold() {
    if (!HeldHere() || queryHolds <= 0)
        return false;
    --queryHolds;
    return true;
}

// Puts off a wake until the outermost UnLock, which drops it if the writer has no output left by
// then. False means that the thread does not hold the lock and nothing was noted. A later call
// within the same hold replaces the queue and the writer.
bool ConnectionPort::WakeAtRelease(IOQueue& q, const ConnPort* writer) {
    if (holder.load(std::memory_order_relaxed) != &tThisThread)
        return false;
    owedWake = &q;
    owedWriter = writer;
    return true;
}

bool ConnectionPort::TakesOutputEmpty() {
    // The descriptor interface's procedure passes the event over, unless the
    // connection has no record (then every event closes it).
    if (!event_proc || event_proc == DummyConnectionEventProc)
        return false;
    return event_proc != OldConnectionEventProc || !cookie;
}


// Index 0 is the local address and index 1 the remote one, throughout this class; either pointer
// may be null.
int ConnectionPort::GetAddress(CONN_ADDRESS* local, CONN_ADDRESS* remote) {
    if (local)
        *local = address[0];
    if (remote)
        *remote = address[1];
    return 0;
}

// Fills the event without copying: data and addr still belong to the caller and need to last only
// for the delivery. DeferEvent makes copies when the event must wait longer.
void ConnectionPort::MakeConnEvent(CONN_EVENT& ev, int event, const void* data, unsigned size,
                                   const CONN_ADDRESS* addr) {
    ev = CONN_EVENT{};
    ev.event = event;
    ev.handle = HandleOf(conn_handle);
    ev.timeStamp = ConnWallNow();
    ev.cookie = cookie;
    // Widened by way of a signed type, so that a negative arg keeps its value for the application.
    ev.arg = static_cast<uint64_t>(static_cast<int64_t>(arg));
    ev.id = 0;
    ev.address = addr;
    ev.data = data;
    ev.size = static_cast<int>(size);
}

void ConnectionPort::DeferEvent(const CONN_EVENT& ev) {
    auto* d = new (std::nothrow) DeferredEvent;
    if (!d) {
        PORT_TRACE_ERROR("connection %d: event %d lost, no memory to keep it\n", conn_handle, ev.event);
        return;
    }
    // A shallow copy first; the pointers that would not outlive the caller are replaced below.
    d->ev = ev;
    // Events 4 and 9 carry a pointer of their own meaning (the input queue, a
    // send's context; the size is a status); all others point to size bytes.
    if (ev.data && ev.size > 0 && ev.event != CONN_EVENT_QUEUED && ev.event != CONN_EVENT_SENT) {
        d->bytes = new (std::nothrow) unsigned char[static_cast<size_t>(ev.size)];
        if (!d->bytes) {
            PORT_TRACE_ERROR("connection %d: event %d lost, no memory to keep it\n", conn_handle, ev.event);
            delete d;
            return;
        }
        std::memcpy(d->bytes, ev.data, static_cast<size_t>(ev.size));
        d->ev.data = d->bytes;
    }
    if (ev.address) {
        // An accepted or connected event points to a pair, local then remote; any other event
        // points to a single address, and reading two there would run past it.
        int n = (ev.event == CONN_EVENT_ACCEPTED || ev.event == CONN_EVENT_CONNECTED) ? 2 : 1;
        std::memcpy(d->addr, ev.address, sizeof(CONN_ADDRESS) * static_cast<size_t>(n));
        d->ev.address = d->addr;
    }
    // Appended at the tail, so that the delivering thread meets the events in the order they were
    // raised.
    if (deferredTail)
        deferredTail->next = d;
    else
        deferredHead = d;
    deferredTail = d;
}

// Returns 0 once the event is delivered or left to the delivering thread, so 0 does not mean that
// the procedure has run. The procedure's own result is not passed on.
int ConnectionPort::DispatchConnEvent(CONN_EVENT& ev) {
    if (!event_proc)
        return 1000;
    // Events of one connection never run at once: one thread delivers them
    // all, in order, the others leave theirs to it and go on. The procedure
    // runs without the lock, so that other threads may use the connection
    // meanwhile (and the procedure may wait for them); the procedure may call
    // the library on this connection itself, and an event that raises is
    // delivered at once, inside it.
    if (dispatcher && dispatcher != &tThisThread) {
        DeferEvent(ev);
        return 0;
    }
    // False when the procedure, called from here, raised another event on this same thread. The
    // inner call delivers its own event and leaves the waiting list, and the release of the
    // dispatcher role, to the outermost call.
    const bool outer = dispatcher == nullptr;
    dispatcher = &tThisThread;
    auto deliver = [this](CONN_EVENT& e) {
        // Read anew for each event, because a procedure or a Close during an earlier delivery may
        // have replaced it.
        CONN_EVENT_PROC proc = event_proc;
        if (!proc)
            return;
        int released = BeginDispatch();
        {
            ProcedureScope inProcedure;
            proc(&e);
        }
        EndDispatch(released);
    };
    deliver(ev);
    if (outer) {
        while (DeferredEvent* d = deferredHead) {
            // Unlinked before delivery: the procedure runs without the lock, and other threads may
            // append to the list meanwhile. The tail is reset with the last node, or DeferEvent
            // would link a new event to a freed one.
            deferredHead = d->next;
            if (!deferredHead)
                deferredTail = nullptr;
            // A close with flags 0 meanwhile silenced the connection: the
            // do-nothing procedure takes what is left.
            deliver(d->ev);
            delete[] d->bytes;
            delete d;
        }
        // Given up only when the list is empty; until then other threads keep appending, which
        // preserves the order.
        dispatcher = nullptr;
        // Another thread ran Cleanup during a delivery and left the record alone, since the
        // procedure could still be using it. No delivery is under way now, so it is reset here.
        if (cleanupOwed) {
            cleanupOwed = false;
            ResetRecord();
        }
    }
    return 0;
}

// Without a procedure a created event counts as done, and any other returns 1000.
int ConnectionPort::DispatchEvent(int event, int id) {
    CONN_EVENT ev;
    MakeConnEvent(ev, event, nullptr, 0, nullptr);
    ev.id = id;
    if (!event_proc)
        return event == CONN_EVENT_CREATED ? 0 : 1000;
    // The first event: nobody else knows the connection yet, and it is
    // delivered with the lock held.
    ProcedureScope inProcedure;
    event_proc(&ev);
    return 0;
}

namespace {
// The calling thread's record of a failure, from the failure's own details.
void RecordException(const void* data, int size) {
    // Needs the two leading 32-bit values, 8 bytes; with less, the thread's earlier record stays
    // as it was.
    if (!data || size < static_cast<int>(2 * sizeof(int32_t)))
        return;
    PORT_ERROR_INFO info{};
    std::memcpy(&info, data, 2 * sizeof(int32_t));
    exception_state.kind = info.err;
    // Maps the error to a cause: 1007, raised when a name is not resolved, gives 2; 1023, raised
    // by the connect timer, gives 3; 1028 gives 1, as the send timeout event does in
    // OldConnectionEventProc; the rest give 0.
    switch (info.perr) {
    case 1006:
    case 1007:
        exception_state.cause = 2;
        break;
    case 1023:
        exception_state.cause = 3;
        break;
    case 1028:
        exception_state.cause = 1;
        break;
    default:
        exception_state.cause = 0;
        break;
    }
}
} // namespace

void ConnectionPort::MapConnError(const PORT_ERROR_INFO* info) {
    RecordException(info, info ? static_cast<int>(sizeof *info) : 0);
}

// Receives what the stack below raises. It first brings the record, addresses and counters up to
// date and then tells the application, so the procedure already sees the new state.
int ConnectionPort::HandleEvent(int event, void* data, unsigned size, const CONN_ADDRESS* addr) {
    char l[128], r[128];
    CONN_EVENT ev;
    switch (event) {
    case CONN_EVENT_CREATED:
        // The descriptor at creation also becomes conn_handle. Both numbers are set before the
        // connection enters the library's table and before the procedure hears of it.
        conn.conn_socket = GetOldHandle();
        conn_handle = conn.conn_socket;
        lib.AddConnection(this);
        DispatchEvent(CONN_EVENT_CREATED, 0);
        return 0;
    case CONN_EVENT_ACCEPTED: {
        ++lib.counters.accepted;
        conn.conn_socket = GetOldHandle();
        ConnProtocol* proto = nullptr;
        // An accepted connection may arrive with a protocol layer already beneath it; it is noted
        // here so that ChangeProtocol replaces it instead of adding a second one.
        if (next && next->Control(PORT_GET_PROTOCOL, &proto, sizeof proto) == 0)
            m_protocol = proto;
        if (m_protocol && !m_protocol->parent)
            m_protocol->parent = this;
        if (addr) {
            address[0] = addr[0];
            address[1] = addr[1];
        }
        CONN_TRACE_LINE("accepted(%d,%d,%d,l=%s,r=%s)\n", conn.parent_socket, conn_handle, GetOldHandle(),
                        ConnAddressToStringDebug(&address[0], l, sizeof l),
                        ConnAddressToStringDebug(&address[1], r, sizeof r));
        MakeConnEvent(ev, event, data, size, addr);
        return DispatchConnEvent(ev);
    }
    case CONN_EVENT_CONNECTED:
        ++lib.counters.connected;
        // Connected in time: the timer goes before the procedure runs, and DeleteTimer gets the
        // field's address rather than the bare pointer.
        if (m_timer)
            lib.DeleteTimer(&m_timer);
        if (addr) {
            address[0] = addr[0];
            address[1] = addr[1];
        }
        CONN_TRACE_LINE("connected(%d,%d,l=%s,r=%s)\n", conn.conn_socket, conn_handle,
                        ConnAddressToStringDebug(&address[0], l, sizeof l),
                        ConnAddressToStringDebug(&address[1], r, sizeof r));
        MakeConnEvent(ev, event, data, size, addr);
        return DispatchConnEvent(ev);
    case CONN_EVENT_EXCEPTION:
        ++lib.counters.exceptions;
        // Sets the record of the thread that raised the failure. If another thread delivers the
        // event, OldConnectionEventProc sets that thread's record as well.
        MapConnError(static_cast<const PORT_ERROR_INFO*>(data));
        MakeConnEvent(ev, event, data, size, addr);
        return DispatchConnEvent(ev);
    case CONN_EVENT_CLOSED:
        ++lib.counters.closed;
        CONN_TRACE_LINE("closed(%d,%d)\n", conn.conn_socket, conn_handle);
        // Called directly, with no deferral, even if another thread is delivering an event of this
        // connection.
        if (closed_callback) {
            ProcedureScope inProcedure;
            closed_callback(&conn);
        }
        // Without data the closing is counted and the callback told, but the application's
        // procedure gets no event.
        if (data) {
            MakeConnEvent(ev, event, data, size, addr);
            DispatchConnEvent(ev);
        }
        // Last: the table's reference may be the one that keeps this alive.
        if (lib.RemoveConnection(this) != 0 && (conn_trace_flags & 0x4000))
            conn_printf("ConnLib:Remove Internal error, port %d\n", conn_handle);
        return 0;
    // 100 and 101 only record the descriptor and addresses. The application is told at 102 or 103,
    // which reuse the addresses stored here and count the connection then.
    case 100:
    case 101:
        conn.conn_socket = GetOldHandle();
        if (addr) {
            address[0] = addr[0];
            address[1] = addr[1];
        }
        CONN_TRACE_LINE("%s(%d,%d,%d,l=%s,r=%s)\n", event == 100 ? "scaccepting" : "scconnecting",
                        conn.parent_socket, conn_handle, GetOldHandle(),
                        ConnAddressToStringDebug(&address[0], l, sizeof l),
                        ConnAddressToStringDebug(&address[1], r, sizeof r));
        return 0;
    case 102:
    case 103:
        if (event == 102)
            ++lib.counters.accepted;
        else
            ++lib.counters.connected;
        // Turned into the ordinary accepted or connected event, with the stored address pair in
        // place of the caller's arguments.
        MakeConnEvent(ev, event == 102 ? CONN_EVENT_ACCEPTED : CONN_EVENT_CONNECTED, nullptr, 0, address);
        return DispatchConnEvent(ev);
    default:
        // Other numbers from 100 to 399 stay inside the library: 150 returns 0 unseen, while 400
        // would go to the application.
        if (event >= 100 && event <= 399)
            return 0;
        MakeConnEvent(ev, event, data, size, addr);
        return DispatchConnEvent(ev);
    }
}

// With the legacy interface and an input queue, the bytes are copied and kept as a request until
// the application reads them. Otherwise, and for size 0, the procedure sees the caller's buffer
// directly, for the length of the call.
int ConnectionPort::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from,
                                PORT_SCAN_ARGS* args) {
    if (api_version == 0 && conn.conn_input_queue && size > 0) {
        void* copy = ConnDupBuffer(data, static_cast<int>(size));
        if (!copy)
            return 1001;
        // AddRequest takes over the copy even when it fails, so it must not be freed here.
        int rc = AddRequest(copy, size, from, args);
        if (rc != 0)
            return rc;
        return DispatchRequests(args);
    }
    CONN_EVENT ev;
    MakeConnEvent(ev, CONN_EVENT_DATA, data, size, from);
    return DispatchConnEvent(ev);
}

// Owns buffer from the call on: every failure frees it, and success hands it to the queue inside
// the request. The input queue of the record is preferred, with the member queue as fallback.
int ConnectionPort::AddRequest(void* buffer, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS*) {
    auto* r = new (std::nothrow) request_ex{};
    if (!r) {
        ConnFreeBuffer(buffer, static_cast<int>(size));
        return 1001;
    }
    if (from) {
        CONN_SOCKADDR sa{};
        int sz = 0;
        int rc = _ConnAddressGetSockAddrEx(
            from, sa, sz, static_cast<ADDR_RESOLUTION_MODE>(GET_RES_MODE_FROM_FLAGS(portFlags)));
        if (rc != 0) {
            ConnFreeBuffer(buffer, static_cast<int>(size));
            delete r;
            return rc;
        }
        r->addr = sa;
        r->addrsize = sz;
    }
    // The queue links the base part of the larger request_ex, which also carries the sender's
    // address when one was given.
    r->base.req_data = static_cast<unsigned char*>(buffer);
    r->base.req_length = static_cast<int>(size);
    r->base.req_socket = conn.conn_socket;
    r->base.req_timestamp = static_cast<unsigned long>(time(nullptr));
    conn.conn_bytes_received += size;
    conn_queue_append(conn.conn_input_queue ? conn.conn_input_queue : &queue, &r->base);
    return 0;
}

// Tells whether the running scan asked about this connection. A filter set decides alone, by
// descriptor; the handle list is consulted only without one, by conn_handle. With neither, the
// answer is no.
bool ConnectionPort::ConnIsSet(PORT_SCAN_ARGS& args) {
    if (args.filter)
        return PortFdIsSet(conn.conn_socket, args.filter);
    if (args.handles) {
        for (int i = 0; i < args.nHandles; ++i)
            if (args.handles[i] == conn_handle)
                return true;
    }
    return false;
}

// Either tells the application about queued requests or only reports them to the scan that is
// running. An empty queue is no error and raises nothing.
int ConnectionPort::DispatchRequests(PORT_SCAN_ARGS* args) {
    conn_queue* q = conn.conn_input_queue ? conn.conn_input_queue : &queue;
    if (conn_queue_empty(q))
        return 0;
    // Reporting alone is enough when a legacy caller scans for this very connection without mode
    // 0x10, as it will read the queue itself. In all other cases a queued event is raised.
    if (api_version != 0 || !args || (args->mode & 0x10) || !ConnIsSet(*args)) {
        CONN_EVENT ev;
        MakeConnEvent(ev, CONN_EVENT_QUEUED, q, 0, nullptr);
        return DispatchConnEvent(ev);
    }
    // A descriptor of FD_SETSIZE or more would write outside the set, so it is left out there but
    // still counted in nRequests.
    if (args->pending && conn.conn_socket >= 0 && conn.conn_socket < FD_SETSIZE)
        FD_SET(conn.conn_socket, args->pending);
    ++args->nRequests;
    return 0;
}

int ConnectionPort::InvokeInputHandler() {
    if (!conn.conn_input_handler)
        return 1012;
    conn.conn_input_handler(conn.conn_socket);
    // The state is read after the handler because the handler may have closed the connection; 4
    // tells the caller that it is no longer connected.
    return GetState() == PORT_STATE_CONNECTED ? 0 : 4;
}

int ConnectionPort::InvokeRequestHandler() {
    if (!conn.conn_request_handler)
        return 1012;
    // With no queue or an empty one the handler is not called, yet the state is still reported.
    if (conn.conn_input_queue && !conn_queue_empty(conn.conn_input_queue))
        conn.conn_request_handler(conn.conn_input_queue);
    return GetState() == PORT_STATE_CONNECTED ? 0 : 4;
}

// Address, backlog and flags are stored before the attempt, because the rebind timer repeats
// TryListen without arguments.
int ConnectionPort::Listen(const CONN_ADDRESS& addr, int backlog, int flags) {
    address[0] = addr;
    conn.conn_type = CONN_SERVER;
    conn.parent_socket = -1;
    conn_flags = flags;
    m_backlog = backlog;
    int rc = TryListen();
    conn.conn_socket = GetOldHandle();
    return rc;
}

// One attempt to bind. On 1005 with transport 4 and a nonzero rebind delay, a timer is set and its
// creation result is returned, so success can mean that the bind is still to come.
int ConnectionPort::TryListen() {
    int rc = ConnPort::Listen(address[0], m_backlog, conn_flags);
    if (rc == 1005 && GetTransport() == 4) {
        int delay = ConnGetRebindDelay();
        if (delay != 0) {
            char text[128];
            conn_printf("WARNING: Unable to bind server to %s, rebind scheduled in %d seconds\n",
                        ConnAddressToStringDebug(&address[0], text, sizeof text), delay);
            // The timer holds the handle number, not a pointer, and the control command to run:
            // ConnectTimer passes 3023 to Control, which calls TryListen again. A delay of 5
            // seconds is given as 5000 ms.
            CONN_CREATE info{};
            info.name = const_cast<char*>("$listen");
            info.cookie = reinterpret_cast<void*>(static_cast<intptr_t>(conn_handle));
            info.arg = 3023;
            return lib.CreateTimer(&info, ConnectTimer, delay * 1000, &m_timer);
        }
        if (conn_debug_open)
            conn_printf("[CONNLIB]: rebind of port is disabled, return error\n");
        return 1005;
    }
    if (rc == 0)
        conn.conn_socket = GetOldHandle();
    return rc;
}

int ConnectionPort::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) {
    conn.parent_socket = -1;
    address[1] = remote;
    conn.conn_type = (flags & 0x1) ? CONN_ASYNC_CLIENT : CONN_SYNC_CLIENT;
    int rc = ConnPort::Connect(remote, local, flags);
    // Codes from 1000 up are failures; below that, including a connect still in progress, the
    // stack's descriptor goes into the record.
    if (rc < 1000)
        conn.conn_socket = GetOldHandle();
    return rc;
}

int ConnectionPort::Connect2(const CONN_ADDRINFO& info, int flags) {
    conn.parent_socket = -1;
    delete[] fqdn;
    // The port keeps its own copy of the name, after freeing the one from an earlier connect; the
    // destructor frees the last.
    fqdn = DupText(info.fqdn.name);
    ConnInitSocketAddress(&address[1], &info.saddr, info.sa_size);
    conn.conn_type = (flags & 0x1) ? CONN_ASYNC_CLIENT : CONN_SYNC_CLIENT;
    int rc = ConnPort::Connect2(info, flags);
    if (rc < 1000)
        conn.conn_socket = GetOldHandle();
    return rc;
}

int ConnectionPort::CreateSocket(int family, const CONN_SOCKADDR& local, int size) {
    ConnInitSocketAddress(&address[0], &local, size);
    return ConnPort::CreateSocket(family, local, size);
}

// Starts a connect whose address is still being resolved: the flags are kept for Connect2, and the
// request number lets ContinueConnect recognise its answer.
int ConnectionPort::BeginConnect(int flags, int req) {
    conn_flags = flags;
    dns_req = req;
    // The stack is connecting from now on: a failed answer or the connect
    // timer must find it so, or their exception would be dropped as raised on
    // a port that has not started anything.
    ConnPort* bottom = this;
    while (bottom->next)
        bottom = bottom->next;
    bottom->SetState(PORT_STATE_CONNECTING);
    return 0;
}

int ConnectionPort::ContinueConnect(CONN_ADDRINFO_EX& info) {
    // An answer to another request is ignored. Clearing the number next means that a repeated
    // answer for the same request is ignored too.
    if (info.req != dns_req)
        return 0;
    dns_req = -1;
    if (info.result != 0) {
        CONN_TRACE_LINE("cannot-resolve(%d)\n", conn.conn_socket);
        // A failed lookup takes the same path as a failed connect, so the application learns of it
        // through an exception event.
        return RaiseException(1007, 0, nullptr);
    }
    char text[128];
    CONN_TRACE_LINE("resolved(%d,%s:%u,%s)\n", conn.conn_socket, info.fqdn.name,
                    static_cast<unsigned>(info.fqdn.port),
                    ConnSockAddrToStringDebug(&info.saddr, text, sizeof text));
    CONN_ADDRINFO ai{};
    ai.fqdn = info.fqdn;
    ai.sa_size = info.sa_size;
    ai.saddr = info.saddr;
    return Connect2(ai, conn_flags);
}

int ConnectionPort::SetConnectTimeout(int flags) {
    // Bits 10 to 30 hold the timeout in milliseconds, at most 2097151. Flags of 5120001 are (5000
    // << 10) | 1, an asynchronous connect with a 5000 ms limit. Without bit 0x1, or with zero, no
    // timer is made.
    int ms = (flags >> 10) & 0x1fffff;
    if (!(flags & 0x1) || ms == 0)
        return 0;
    CONN_CREATE info{};
    info.name = const_cast<char*>("$connect");
    info.cookie = reinterpret_cast<void*>(static_cast<intptr_t>(conn_handle));
    info.arg = 3010;
    return lib.CreateTimer(&info, ConnectTimer, ms, &m_timer);
}

int ConnectionPort::HandleConnectTimeout() {
    // The timer has fired, so the field is cleared before the exception; otherwise the cleanup
    // that may follow would pass the fired timer to DeleteTimer.
    m_timer = nullptr;
    // A timer that fires after the connect has finished or failed raises nothing.
    if (GetState() == PORT_STATE_CONNECTING)
        RaiseException(1023, 0, nullptr);
    return 0;
}

// Takes on a descriptor opened elsewhere. The type CONN_EXTERNAL is what later allows
// PORT_UNREGISTER.
int ConnectionPort::Create(int fd, int flags) {
    conn.parent_socket = -1;
    int rc = ConnPort::Create(fd, flags);
    if (rc < 1000) {
        conn.conn_type = CONN_EXTERNAL;
        conn.conn_socket = fd;
        // The legacy adapter reads its cookie as the legacy record: an
        // application's own procedure and cookie stay as they are.
        if (api_version == 0) {
            event_proc = OldConnectionEventProc;
            cookie = &conn;
        }
    }
    return rc;
}

// Cuts the connection off from the application: its queued input is dropped and its procedure
// becomes the do-nothing one. Used by Close with flags 0 and by the last Release.
void ConnectionPort::Cleanup() {
    // The caller's queue may go once the close returns: cleared now.
    if (conn.conn_input_queue)
        conn_queue_clear_socket(conn.conn_input_queue, conn.conn_socket);
    // AddRequest falls back to the member queue when the record names none, so requests can lie
    // there as well. If both are the same queue, it has just been cleared.
    if (conn.conn_input_queue != &queue)
        conn_queue_clear_socket(&queue, conn.conn_socket);
    if (dispatcher && dispatcher != &tThisThread) {
        // Silenced at once: what the delivering thread has left goes to the
        // do-nothing procedure.
        event_proc = DummyConnectionEventProc;
        // The delivering thread may be inside a procedure that uses the record as its cookie, so
        // wiping it is left to that thread in DispatchConnEvent.
        cleanupOwed = true;
        return;
    }
    ResetRecord();
}

// Wipes the handlers, queue and description, but keeps the type and descriptor: the destructor
// still clears its queue by descriptor, and Control still checks the type. The description is
// freed before the wipe, which leaves a null pointer for the destructor.
void ConnectionPort::ResetRecord() {
    delete[] conn.server_description;
    int type = conn.conn_type;
    int socket = conn.conn_socket;
    conn = connection{};
    conn.conn_type = type;
    conn.conn_socket = socket;
    conn.parent_socket = -1;
    if (m_timer)
        lib.DeleteTimer(&m_timer);
    event_proc = DummyConnectionEventProc;
}

int ConnectionPort::Close(int flags, int timeout) {
    CONN_TRACE_LINE("connection::close(%d,%d,%d)\n", conn.conn_socket, flags, timeout);
    // Silenced before the stack closes, so that events raised by the closing itself do not reach
    // the application.
    if (flags == 0)
        Cleanup();
    int rc = ConnPort::Close(flags, timeout);
    // Result 2 means that the close is still in progress; any other result leaves the port closed.
    SetState(rc == 2 ? PORT_STATE_CLOSING : PORT_STATE_CLOSED);
    return rc;
}

int ConnectionPort::CreateTimer(int timeout, int id, CONN_HTIMER** timer) {
    CONN_CREATE info{};
    info.name = const_cast<char*>("$local");
    info.protoid = id;
    info.cookie = reinterpret_cast<void*>(static_cast<intptr_t>(conn_handle));
    // Control 3015 compares this with the generation of the connection then found under the
    // handle, so a timer of a closed connection does not fire on a newer one with the same number.
    info.arg = static_cast<uint64_t>(generation);
    return lib.CreateTimer(&info, ConnectionTimerProc, timeout, timer);
}

// Puts layer directly below the connection: in place of the current protocol, above whatever else
// is there, or as the only part of the stack. On a nonzero return layer is not in use and still
// belongs to the caller.
int ConnectionPort::ChangeProtocol(ConnProtocol* layer) {
    if (!layer)
        return 1014;
    if (m_protocol && next == m_protocol) {
        ConnProtocol* old = m_protocol;
        // The order matters: the old layer is prepared while still linked, then swapped out, and
        // retired only when the stack no longer refers to it.
        old->BeforeReplace();
        int rc = ReplacePort(old, layer);
        if (rc != 0)
            return rc;
        old->Retire();
    } else if (next) {
        int rc = InsertPort(this, layer);
        if (rc != 0)
            return rc;
    } else {
        Bind(layer);
    }
    layer->parent = this;
    m_protocol = layer;
    // Runs last, when the layer is linked and has its parent, so it may use both neighbours.
    layer->AfterReplace();
    return 0;
}

int ConnectionPort::SetProtocolById(int protoid) {
    switch (protoid) {
    case CONN_PROTO_TCP:
        // Plain TCP means no protocol layer: the current one is taken out, and with none present
        // there is nothing to do.
        if (m_protocol) {
            ConnProtocol* old = m_protocol;
            old->BeforeReplace();
            if (RemovePort(old) == 0) {
                // The links are cut before Retire, so that the retired layer no longer points into
                // a stack it has left.
                old->prev = old->next = nullptr;
                m_protocol = nullptr;
                old->Retire();
            }
        }
        return 0;
    case CONN_PROTO_SIMPLE: {
        auto* layer = new (std::nothrow) ConnSimpleProtocol(this);
        if (!layer)
            return 1001;
        int rc = ChangeProtocol(layer);
        if (rc != 0)
            delete layer;
        return rc;
    }
    case CONN_PROTO_KPL:
        return 1014;
    default:
        return 1000;
    }
}

// The registered matcher turns the application's protocol into an id; without a matcher the answer
// is 1000. Three ids need p itself to build their layer, and the rest go to SetProtocolById.
int ConnectionPort::SetProtocol(protocol* p) {
    if (!protocol_matcher)
        return 1000;
    int id = protocol_matcher(p);
    if (id == CONN_PROTO_EXT || id == CONN_PROTO_ADDP || id == CONN_PROTO_SETUP) {
        ConnProtocol* layer = nullptr;
        int rc = CreateProtoById(this, id, &layer, p);
        if (rc != 0)
            return rc;
        rc = ChangeProtocol(layer);
        if (rc != 0)
            delete layer;
        return rc;
    }
    return SetProtocolById(id);
}

int ConnectionPort::Print(int n, int) {
    char line[1024];
    char l[128], r[128];
    int len = snprintf(line, sizeof line, "%d) fd=%d ", n, conn.conn_socket);
    auto add = [&](const char* fmt, auto... v) {
        // snprintf returns the length it wanted, so len can pass the buffer's size: at 1000, a
        // piece of 100 characters makes it 1100. The test then skips later pieces, as the
        // remaining size would wrap around to a huge value.
        if (len < static_cast<int>(sizeof line))
            len += snprintf(line + len, sizeof line - static_cast<size_t>(len), fmt, v...);
    };
    const char* st = ConnPortStateToStr(GetState());
    switch (conn.conn_type) {
    case CONN_SERVER_CLIENT:
    case CONN_ASYNC_CLIENT:
    case CONN_SYNC_CLIENT: {
        const char* fmt = conn.conn_type == CONN_SERVER_CLIENT  ? "A IN: l=%s, r=%s, RX=%lu, TX=%lu, %s "
                          : conn.conn_type == CONN_ASYNC_CLIENT ? "A OUT: l=%s, r=%s, RX=%lu, TX=%lu, %s "
                                                                : "S OUT: l=%s, r=%s, RX=%lu, TX=%lu, %s ";
        add(fmt, ConnAddressToStringDebug(&address[0], l, sizeof l),
            ConnAddressToStringDebug(&address[1], r, sizeof r), conn.conn_bytes_received,
            conn.conn_bytes_sent, st);
        break;
    }
    case CONN_EXTERNAL:
        add("%s", "EXT ");
        break;
    case CONN_SERVER: {
        add("SERVER: %s %s ", ConnAddressToStringDebug(&address[0], l, sizeof l), st);
        if (conn.server_description) {
            const char* d = conn.server_description;
            int k = 0;
            // Only the first line of the description is shown, cut at 62 characters, so that the
            // listing keeps one line per connection.
            while (d[k] && d[k] != '\n' && k < 62)
                ++k;
            add("%.*s", k, d);
        }
        break;
    }
    default:
        add("%s", "**UNKNOWN** ");
        break;
    }
    // Shows how the flags differ from the value 1: flags 1 print nothing, 0 prints ~1 and 5 prints
    // ~4.
    if ((conn.conn_flags ^ 1) != 0)
        add(" ~%x", static_cast<unsigned>(conn.conn_flags ^ 1));
    char marks[7];
    // One mark per feature, a dash where it is absent; a capital Q means that requests are
    // waiting. A filled queue with an input and a request handler gives Qi---r.
    marks[0] = !conn.conn_input_queue ? '-' : (conn_queue_empty(conn.conn_input_queue) ? 'q' : 'Q');
    marks[1] = conn.conn_input_handler ? 'i' : '-';
    marks[2] = conn.conn_new_handler ? 'n' : '-';
    marks[3] = conn.conn_exception_handler ? 'x' : '-';
    marks[4] = conn.conn_connect_handler ? 'c' : '-';
    marks[5] = conn.conn_request_handler ? 'r' : '-';
    marks[6] = 0;
    add("%s\n", marks);
    conn_printf("%s", line);
    return 0;
}

namespace {
// Guards commands that read or write through arg: it must be non-null and at least as large as T.
// The caller returns 1014 on false.
template <class T> bool ArgOk(void* arg, int size, const char* type) {
    if (!arg || size < static_cast<int>(sizeof(T))) {
        if (conn_trace_flags & 0x2000)
            conn_printf("_CHECK_IOCTL(%s,arg,size)= %d\n", type, 1014);
        return false;
    }
    return true;
}
} // namespace

// Carries out commands by number, many sent by this file's own timers through the library's IoCtl;
// unknown ones go on to the base class. Handlers and queues travel in the pointer argument itself,
// so size is not checked for them.
int ConnectionPort::Control(int cmd, void* a, int size) {
    switch (cmd) {
    case PORT_UNREGISTER: {
        if (conn.conn_type != CONN_EXTERNAL)
            return 1016;
        if (ConnPort::Control(PORT_UNREGISTER, nullptr, 0) != 0)
            return 1016;
        // Leaves the library's table only after the base class has agreed to let the descriptor
        // go.
        lib.RemoveConnection(this);
        return 0;
    }
    case 3001:
        if (!ArgOk<int32_t>(a, size, "int"))
            return 1014;
        *static_cast<int32_t*>(a) = conn.parent_socket;
        return 0;
    case 3002:
        return SetProtocol(static_cast<protocol*>(a));
    case 3003: {
        auto* nq = static_cast<conn_queue*>(a);
        // Requests already waiting for this descriptor move to the new queue, so no input is lost
        // by the change. With null they stay where they are, and later input arrives as data
        // events.
        if (nq && conn.conn_input_queue)
            conn_queue_move(conn.conn_input_queue, nq, conn.conn_socket);
        conn.conn_input_queue = nq;
        return 0;
    }
    case 3004:
        conn.conn_request_handler = reinterpret_cast<conn_request_handler_t>(a);
        return 0;
    case 3005:
        conn.conn_input_handler = reinterpret_cast<conn_handler_t>(a);
        return 0;
    case 3006:
        conn.conn_exception_handler = reinterpret_cast<conn_handler_t>(a);
        return 0;
    case 3007:
        return 1012;
    case 3008: {
        if (!ArgOk<int32_t>(a, size, "int"))
            return 1014;
        // Answers whether input is queued, as 1 or 0 rather than a byte count. While connecting
        // the answer is 0, and any other state gives 1009.
        int s = GetState();
        if (s == PORT_STATE_CONNECTED) {
            *static_cast<int32_t*>(a) =
                conn.conn_input_queue && conn_queue_has_socket(conn.conn_input_queue, conn.conn_socket) ? 1
                                                                                                        : 0;
            return 0;
        }
        if (s == PORT_STATE_CONNECTING) {
            *static_cast<int32_t*>(a) = 0;
            return 0;
        }
        CONN_TRACE_LINE("GET_NREAD: Error port state %d\n", s);
        return 1009;
    }
    case 3009:
        conn.conn_new_handler = reinterpret_cast<conn_handler_t>(a);
        return 0;
    case 3010:
        return HandleConnectTimeout();
    case 3011:
    case 3012:
        if (!ArgOk<connection*>(a, size, "connection*"))
            return 1014;
        *static_cast<connection**>(a) = &conn;
        // The record lies inside this port, so the reference keeps the returned pointer valid; the
        // caller must give it back with command 3013.
        if (cmd == 3012)
            AddRef("find_and_lock");
        return 0;
    case 3013:
        Release("find_and_lock");
        return 0;
    case 3014:
    case 3015: {
        if (!ArgOk<CONN_EVENT>(a, size, "CONN_EVENT"))
            return 1014;
        // Works on a copy, as the cookie, arg and handle are replaced by this connection's own
        // before delivery; the caller's event stays unchanged.
        CONN_EVENT ev = *static_cast<CONN_EVENT*>(a);
        // For 3015 arg still holds the generation put there by CreateTimer. If it differs, the
        // timer belonged to an earlier connection and is dropped with 0.
        if (cmd == 3015 && static_cast<uint32_t>(ev.arg) != static_cast<uint32_t>(generation))
            return 0;
        ev.cookie = cookie;
        ev.arg = static_cast<uint64_t>(static_cast<int64_t>(arg));
        ev.handle = HandleOf(conn_handle);
        return DispatchConnEvent(ev);
    }
    case 3017:
        return 0;
    case 3020:
        if (!ArgOk<CONN_ADDRINFO_EX>(a, size, "CONN_ADDRINFO_EX"))
            return 1014;
        return ContinueConnect(*static_cast<CONN_ADDRINFO_EX*>(a));
    case 3023:
        // The rebind timer has fired, so its pointer is cleared before TryListen, which may store
        // a new timer in the same field.
        m_timer = nullptr;
        TryListen();
        return 0;
    case 3024: {
        if (!a || size < 1)
            return 1014;
        int tos = 0;
        // Accepts one to four bytes, with the rest left zero; on a little-endian machine the
        // single byte 0x10 becomes 16.
        std::memcpy(&tos, a, static_cast<size_t>(size < 4 ? size : 4));
        int t = GetTransport();
        if (t != 4 && t != 3)
            return 1022;
        int sd = GetOldHandle();
        if (sd < 0 || setsockopt(sd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
            return 1022;
        return 0;
    }
    default:
        return ConnPort::Control(cmd, a, size);
    }
}

int DummyConnectionEventProc(CONN_EVENT*) {
    return 0;
}

// Translates events into the legacy handlers, with the connection record as cookie. Handlers take
// only the descriptor, so they fetch the details through the library.
int OldConnectionEventProc(CONN_EVENT* ev) {
    auto* c = static_cast<connection*>(ev->cookie);
    // Without a record there is no handler to tell, so the connection is closed by its handle
    // number.
    if (!c) {
        if (ConnLibBase* lib = ConnLibBase::Current())
            lib->CloseConnection(HandleNumber(ev->handle));
        return 1012;
    }
    switch (ev->event) {
    case CONN_EVENT_DATA:
        if (c->conn_input_handler)
            c->conn_input_handler(c->conn_socket);
        break;
    case CONN_EVENT_QUEUED:
        if (c->conn_input_handler)
            c->conn_input_handler(c->conn_socket);
        // The queue is looked at after the input handler has run, since that handler may already
        // have read everything.
        if (c->conn_input_queue && !conn_queue_empty(c->conn_input_queue) && c->conn_request_handler)
            c->conn_request_handler(c->conn_input_queue);
        break;
    case CONN_EVENT_EXCEPTION:
        // The thread that delivers it may not be the one that raised it (an
        // event raised while another thread delivers is left to that one):
        // the record the handler reads is made from this failure's own.
        RecordException(ev->data, ev->size);
        if (c->conn_exception_handler)
            c->conn_exception_handler(c->conn_socket);
        else if (c->conn_input_handler)
            c->conn_input_handler(c->conn_socket);
        break;
    case CONN_EVENT_SEND_TIMEOUT:
        // This event sets the cause directly and leaves kind as it was; the result 1028 is the
        // code that RecordException maps to the same cause.
        exception_state.cause = 1;
        if (c->conn_exception_handler)
            c->conn_exception_handler(c->conn_socket);
        return 1028;
    case CONN_EVENT_ACCEPTED:
    case CONN_EVENT_CONNECTED:
    case CONN_EVENT_WRITABLE:
        if (c->conn_new_handler)
            c->conn_new_handler(c->conn_socket);
        break;
    default:
        break;
    }
    return 0;
}

// Passes the tick on by handle number through the library, not by a stored pointer, so a
// connection that has gone is not touched. It copies the event, as only the event number needs
// changing.
int ConnectionTimerProc(CONN_EVENT* ev) {
    ConnLibBase* lib = ConnLibBase::Current();
    if (!lib || !ev)
        return 0;
    CONN_EVENT copy = *ev;
    copy.event = CONN_EVENT_TIMER;
    return lib->IoCtl(HandleNumber(ev->cookie), 3015, &copy, sizeof copy);
}

int ConnectTimer(CONN_EVENT* ev) {
    ConnLibBase* lib = ConnLibBase::Current();
    if (lib && ev)
        lib->IoCtl(HandleNumber(ev->cookie), static_cast<int>(ev->arg), nullptr, 0);
    // The timer's arg is the command to run: 3010 for an expired connect, 3023 for a repeated
    // bind. Both clear m_timer in Control's path before doing anything else.
    return 0;
}
