// Default forwarding of the layer operations, the event state table and the
// request check of every layer.
#include "conn/ConnPort.h"

#include "conn/ConnLibBase.h"
#include "conn/PortTrace.h"

#include <cstring>

// The number of layers alive: the constructor raises it and the destructor lowers it. Atomic, as
// layers may come and go on several threads.
std::atomic<int32_t> allocated_ports{0};

ConnPort::ConnPort() {
    ++allocated_ports;
    PORT_TRACE_LIFE("ConnPort(%p)\n", static_cast<void*>(this));
}

ConnPort::~ConnPort() {
    --allocated_ports;
    PORT_TRACE_LIFE("~ConnPort(%p)\n", static_cast<void*>(this));
}

// Only writes the trace line; the calling method picks its own error code. op must be a string
// literal, because it is joined to the format text at compile time.
#define PORT_BROKEN(op)                                                                                      \
    PORT_TRACE_ERROR(op ": Protocol stack built inproperly, break in '%s' port\n", GetName())

// next leads down towards the transport and prev up towards the connection. A lowest layer that
// has a handle must override this, or the whole stack reports -1.
int ConnPort::GetPortHandle() {
    if (next)
        return next->GetPortHandle();
    PORT_TRACE_LIFE("Port::GetPortHandle() - internal error\n");
    return -1;
}

// Asks upwards first. A top layer without an override falls back to the port handle, which is
// looked up down the chain.
int ConnPort::GetConnHandle() {
    return prev ? prev->GetConnHandle() : GetPortHandle();
}

// The answer comes from the lowest layer; this layer's own state counts only when nothing lies
// below it.
int ConnPort::GetState() {
    if (next)
        return next->GetState();
    if (GetPortHandle() == -1)
        PORT_TRACE_LIFE("Port::GetState(%d,invalid port,%p)\n", -1, static_cast<void*>(this));
    return state;
}

int ConnPort::GetTransport() {
    return next ? next->GetTransport() : 0;
}

const char* ConnPort::GetName() {
    return "unknown";
}

int ConnPort::CreateSocket(int family, const CONN_SOCKADDR& local, int size) {
    if (next)
        return next->CreateSocket(family, local, size);
    PORT_BROKEN("CreateSocket");
    return 1000;
}

int ConnPort::BindSocket(const CONN_SOCKADDR& local, int size) {
    if (next)
        return next->BindSocket(local, size);
    PORT_BROKEN("BindSocket");
    return 1000;
}

int ConnPort::Listen(const CONN_ADDRESS& address, int backlog, int flags) {
    if (next)
        return next->Listen(address, backlog, flags);
    PORT_BROKEN("Listen");
    return 1000;
}

int ConnPort::Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) {
    if (next)
        return next->Connect(remote, local, flags);
    PORT_BROKEN("Connect");
    return 1000;
}

int ConnPort::Connect2(const CONN_ADDRINFO& info, int flags) {
    if (next)
        return next->Connect2(info, flags);
    PORT_BROKEN("Connect2");
    return 1000;
}

int ConnPort::Create(int fd, int flags) {
    if (next)
        return next->Create(fd, flags);
    PORT_BROKEN("Create");
    return 1000;
}

int ConnPort::Close(int flags, int timeout) {
    if (next)
        return next->Close(flags, timeout);
    PORT_BROKEN("Close");
    return 1011;
}

// Commands sink to the lowest layer. What no override has handled by then ends here: the two
// queries below get a default answer, and anything else gives 1022.
int ConnPort::Control(int cmd, void* arg, int size) {
    if (next)
        return next->Control(cmd, arg, size);
    switch (cmd) {
    case PORT_GET_STATE:
        if (!arg || size < 4) {
            PORT_TRACE_CALL("_CHECK_IOCTL(int,arg,size)", 1014);
            return 1014;
        }
        *static_cast<int32_t*>(arg) = state;
        return 0;
    case PORT_GET_PROTOCOL:
        // Success here comes with a null protocol, so a caller must test the pointer as well as
        // the return code.
        if (!arg || size < static_cast<int>(sizeof(void*))) {
            PORT_TRACE_CALL("_CHECK_IOCTL(class ConnProtocol*,arg,size)", 1014);
            return 1014;
        }
        *static_cast<void**>(arg) = nullptr;
        return 0;
    default:
        PORT_TRACE_ERROR("Control: wrong control command '%d' port\n", cmd);
        return 1022;
    }
}

// An event that no layer handles ends at the top as 0, whereas input that reaches the top
// unhandled is an error, see HandleInput.
int ConnPort::HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) {
    return prev ? prev->HandleEvent(event, arg, size, address) : 0;
}

int ConnPort::Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) {
    if (next)
        return next->Send(buffers, count, context, to);
    PORT_BROKEN("Send");
    return 1008;
}

int ConnPort::Read(void* data, unsigned size, unsigned& read) {
    if (next)
        return next->Read(data, size, read);
    PORT_BROKEN("Recv");
    return 1009;
}

int ConnPort::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) {
    if (prev)
        return prev->HandleInput(data, size, from, args);
    PORT_BROKEN("HandleInput");
    return 1009;
}

int ConnPort::Poll(PORT_SCAN_ARGS& args) {
    return next ? next->Poll(args) : 1000;
}

// Sets both links at once, and a null lower clears both. Binding a different layer does not reset
// the old one's prev, so call Bind(nullptr) first when replacing.
int ConnPort::Bind(ConnPort* lower) {
    if (lower) {
        next = lower;
        lower->prev = this;
    } else if (next) {
        next->prev = nullptr;
        next = nullptr;
    }
    return 0;
}

// The lock belongs to whichever layer above overrides these methods. A layer with nothing above it
// locks nothing.
void ConnPort::Lock() {
    if (prev)
        prev->Lock();
}

void ConnPort::UnLock() {
    if (prev)
        prev->UnLock();
}

int ConnPort::TryLock() {
    return prev ? prev->TryLock() : 1;
}

int ConnPort::TryLockOrAsk(IOQueue& queue) {
    return prev ? prev->TryLockOrAsk(queue) : 1;
}

bool ConnPort::WakeAtRelease(IOQueue& queue, const ConnPort* writer) {
    return prev ? prev->WakeAtRelease(queue, writer) : false;
}

bool ConnPort::TakesOutputEmpty() {
    // A layer that does not handle events passes them up unchanged.
    return prev ? prev->TakesOutputEmpty() : false;
}

int ConnPort::Clone(ConnPort*& /*port*/) {
    return 1000;
}

// The layer's own state picks the row and the request number picks the bit. In CONNECTED, row 5,
// requests 2, 4 and 5 pass with 0, and request 1 gives 1015.
int ConnPort::VerifyRequest(int request) {
    // Allowed requests by state, one bit per request number.
    static constexpr uint32_t allowed[] = {
        (1u << 0) | (1u << 1) | (1u << 4) | (1u << 5), // UNKNOWN
        (1u << 0) | (1u << 4) | (1u << 5),             // LISTEN
        (1u << 4) | (1u << 5),                         // ACCEPTING
        (1u << 4) | (1u << 5),                         // CONNECTING
        0,                                             // HANDSHAKE
        (1u << 2) | (1u << 4) | (1u << 5),             // CONNECTED
        (1u << 4) | (1u << 5),                         // ERROR
        (1u << 4),                                     // CLOSING
        (1u << 4),                                     // CLOSE_PENDING
        0,                                             // CLOSED
    };
    // Read once, so the range check and the table index use the same value even if another thread
    // moves the state in between.
    int s = state;
    if (s < 0 || s > 9 || request < 0 || request > 31)
        return 1015;
    return (allowed[s] & (1u << request)) ? 0 : 1015;
}

// Meant for the top layer. Each layer drops its upward link before going down, so nothing below
// can call into a layer being torn down, and the lowest is deleted first. The layers must come
// from new, and no pointer to them may be used afterwards.
void ConnPort::DestroyStack() {
    prev = nullptr;
    if (next)
        next->DestroyStack();
    next = nullptr;
    delete this;
}

int ConnPort::FinishClosing(int /*event*/) {
    return 0;
}

// Builds the accepted connection's stack from the bottom up: each listening layer clones itself,
// sets the clone on the accepted lower layer and hands the clone to the layer above, which does
// the same. On failure only the clone is deleted; lower stays with the caller.
int ConnPort::HandleAccept(ConnPort* lower) {
    ConnPort* clone = nullptr;
    int rc = Clone(clone);
    if (rc >= 1000 || !clone) {
        PORT_TRACE_CALL("Clone(port)", rc);
        // A Clone that reports success but yields no layer becomes 1001, so the caller does not
        // take it for an accept.
        return rc >= 1000 ? rc : 1001;
    }
    clone->Bind(lower);
    rc = ForwardAccept(clone);
    if (rc != 0) {
        // The clone is detached from the accepted transport and not used again.
        clone->Bind(nullptr);
        delete clone;
    }
    return rc;
}

// Without a layer above the accept is complete. Any refusal from above is turned into 1004, and
// port is first cut loose from the layer beneath it.
int ConnPort::ForwardAccept(ConnPort* port) {
    if (!prev)
        return 0;
    if (prev->HandleAccept(port) == 0)
        return 0;
    port->Bind(nullptr);
    return 1004;
}

void ConnPort::SetState(int newState) {
    // States only move forward, also when two threads set one at once.
    int32_t cur = state.load();
    // A failed exchange reloads cur, so the order is tested again against what another thread has
    // just set. Setting the same state again is allowed; going back, say from ERROR to CONNECTED,
    // is only traced.
    while (newState >= cur) {
        if (state.compare_exchange_weak(cur, newState))
            return;
    }
    PORT_TRACE_LIFE("Port::SetState(%d,state=%d,newState=%d,%p) - internal error\n", GetPortHandleDebug(),
                    static_cast<int>(cur), newState, static_cast<void*>(this));
}

// Walks up to the top layer, whose flags stand for the whole stack.
uint32_t ConnPort::GetTopFlags() {
    ConnPort* p = this;
    while (p->prev)
        p = p->prev;
    return p->portFlags;
}

int ConnPort::GetConnHandleDebug() {
    return GetConnHandle();
}

int ConnPort::GetPortHandleDebug() {
    return GetPortHandle();
}

// The state is set before the event goes up, so handlers already see the port closed. The
// handlers' result is dropped, and this object is not touched after the event.
int ConnPort::PortClosed(int event, void* arg, int size) {
    state = PORT_STATE_CLOSED;
    HandleEvent(event, arg, static_cast<unsigned>(size), nullptr);
    return 0;
}

// Checks an event from the transport against the state, moves the state on, and passes the event
// up. Combinations that no case takes break out of the switch and are counted as errors with 1015.
int ConnPort::Notify(int event, void* arg, int size, const CONN_ADDRESS* address, void* cookie) {
    const unsigned usize = static_cast<unsigned>(size);
    switch (state) {
    case PORT_STATE_UNKNOWN:
        // Nothing has been opened yet, so the failure is dropped without telling the layers above.
        if (event == CONN_EVENT_EXCEPTION)
            return 0;
        break;
    case PORT_STATE_ACCEPTING:
        if (event == CONN_EVENT_ACCEPTED) {
            // The state moves first, so that handlers of the two events can already make the
            // requests VerifyRequest allows only when connected. The result of CREATED is ignored;
            // that of ACCEPTED is returned.
            SetState(PORT_STATE_CONNECTED);
            HandleEvent(CONN_EVENT_CREATED, nullptr, 0, nullptr);
            return HandleEvent(CONN_EVENT_ACCEPTED, arg, usize, address);
        }
        if (event == CONN_EVENT_EXCEPTION) {
            SetState(PORT_STATE_ERROR);
            return HandleEvent(event, arg, usize, address);
        }
        break;
    case PORT_STATE_CONNECTING:
        if (event == CONN_EVENT_CONNECTED) {
            SetState(PORT_STATE_CONNECTED);
            return HandleEvent(event, arg, usize, address);
        }
        if (event == CONN_EVENT_EXCEPTION) {
            SetState(PORT_STATE_ERROR);
            return HandleEvent(event, arg, usize, address);
        }
        break;
    case PORT_STATE_CONNECTED:
        switch (event) {
        case CONN_EVENT_DATA:
            // For data events cookie must be null or point to a PORT_SCAN_ARGS; the other events
            // do not use it.
            return HandleInput(arg, usize, address, static_cast<PORT_SCAN_ARGS*>(cookie));
        case CONN_EVENT_OUTPUT_EMPTY:
        case 6:
        case CONN_EVENT_HIGH_WATER:
        case CONN_EVENT_SEND_TIMEOUT:
        case CONN_EVENT_WRITABLE:
            return HandleEvent(event, arg, usize, address);
        case CONN_EVENT_EXCEPTION:
            // On a datagram port an error may concern a single packet, so the port stays connected
            // and only reports it. A stream port moves to ERROR, where just CLOSED is still
            // accepted.
            if (!(portFlags & PORT_FLAG_DATAGRAM))
                SetState(PORT_STATE_ERROR);
            return HandleEvent(event, arg, usize, address);
        default:
            break;
        }
        break;
    case PORT_STATE_ERROR:
        if (event == CONN_EVENT_CLOSED)
            return PortClosed(event, arg, size);
        break;
    case PORT_STATE_CLOSING:
        switch (event) {
        case CONN_EVENT_DATA:
            // Input that arrives during closing is still delivered upwards.
            return HandleInput(arg, usize, address, static_cast<PORT_SCAN_ARGS*>(cookie));
        case CONN_EVENT_OUTPUT_EMPTY:
        case CONN_EVENT_EXCEPTION:
            // Drained output and a failure both mean that nothing more will be sent, so either one
            // lets the layer finish closing. FinishClosing does nothing unless overridden.
            return FinishClosing(event);
        case 6:
        case CONN_EVENT_SEND_TIMEOUT:
            return 0;
        case CONN_EVENT_CLOSED:
            return PortClosed(event, arg, size);
        default:
            break;
        }
        break;
    case PORT_STATE_CLOSE_PENDING:
        if (event == CONN_EVENT_CLOSED)
            return PortClosed(event, arg, size);
        // Late events are expected between the close request and CLOSED, so they are dropped
        // without being counted as errors.
        return 0;
    default:
        break;
    }
    ConnLibBase::CountErrorOfCurrent();
    PORT_TRACE_PORT(portFlags, PORT_TRACE_NOTIFY, "Invalid notification %d, port state %d\n", event, static_cast<int>(state));
    return 1015;
}

// Goes down to the lowest layer first, so that the event then climbs through the whole stack. A
// port already in ERROR or CLOSED stays silent, which keeps one failure from being reported twice.
int ConnPort::RaiseException(int perr, int err, const CONN_ADDRESS* address) {
    if (next)
        return next->RaiseException(perr, err, address);
    if (state == PORT_STATE_ERROR || state == PORT_STATE_CLOSED)
        return 0;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "raise_exception(%s %d,%d,%s,%d,%s)\n", GetName(),
                    GetPortHandle(), perr, ConnGetErrorName(perr), err, ConnGetOsErrorName(err));
    // Lives on this stack frame, so a handler must copy what it wants to keep. The address travels
    // inside the record; the address argument of Notify stays null.
    PORT_ERROR_INFO info{perr, err, address};
    return Notify(CONN_EVENT_EXCEPTION, &info, 12, nullptr, nullptr);
}
