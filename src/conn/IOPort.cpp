// Send path, water marks, send contexts and the close sequence shared by the
// descriptor transports.
#include "conn/IOPort.h"

#include "conn/ConnLibBase.h"
#include "conn/PortTrace.h"

#include <cstdint>
#include <new>

namespace {
// Carries output from Send to a transport's write and on through the close. Send checks the state
// and the bound, queues the bytes and calls TrySend, whose base version only reports an error.
// FillBuffers moves queued records into a SENDCONTEXT, and FreeContext later reports their
// completion and recycles them. Bytes thus pass from outputQueue.queueSize to pendingSize, and
// Close looks at both to choose between closing at once and waiting for FinishClosing.
constexpr int kGatherMax = 16;
constexpr int kForceQueued = 512000;

// The timer's cookie holds the connection handle, not a port pointer; the check goes out through
// IoCtl by that handle, and Control answers PORT_CHECK_EXPIRATION.
int CheckExpirationTimer(CONN_EVENT* ev) {
    ConnLibBase* lib = ConnLibBase::Current();
    if (lib && ev)
        lib->IoCtl(static_cast<int>(reinterpret_cast<intptr_t>(ev->cookie)), PORT_CHECK_EXPIRATION, nullptr,
                   0);
    return 0;
}
} // namespace

IOPort::IOPort() : time_water_mark(conn_get_max_timeout()) {}

IOPort::~IOPort() {
    if (m_expirationTimer) {
        if (ConnLibBase* lib = GetLib())
            lib->DeleteTimer(&m_expirationTimer);
        m_expirationTimer = nullptr;
    }
    while (sendContextPool) {
        SENDCONTEXT* c = sendContextPool;
        sendContextPool = c->next;
        delete c;
    }
}

int IOPort::Control(int cmd, void* arg, int size) {
    switch (cmd) {
    case PORT_SET_LOW_WATER:
    case PORT_SET_HIGH_WATER:
    case PORT_GET_LOW_WATER:
    case PORT_GET_HIGH_WATER:
    case PORT_GET_QUEUE_SIZE: {
        if (!arg || size < 4) {
            PORT_TRACE_CALL("_CHECK_IOCTL(int,arg,size)", 1014);
            return 1014;
        }
        auto* v = static_cast<int32_t*>(arg);
        if (cmd == PORT_SET_LOW_WATER || cmd == PORT_SET_HIGH_WATER) {
            if (*v < 0) {
                PORT_TRACE_ERROR("Invalid argument '%s' value\n", "temp >= 0");
                return 1014;
            }
            (cmd == PORT_SET_LOW_WATER ? low_water_mark : high_water_mark) = *v;
        } else if (cmd == PORT_GET_LOW_WATER) {
            *v = low_water_mark;
        } else if (cmd == PORT_GET_HIGH_WATER) {
            *v = high_water_mark;
        } else {
            *v = GetQueueSize();
        }
        return 0;
    }
    case PORT_CHECK_EXPIRATION:
        // The timer is forgotten before the check, so that the next Send that finds the head
        // expired can arm a new one; while the pointer is set, Send creates none.
        m_expirationTimer = nullptr;
        CheckOutputExpiration();
        return 0;
    default:
        return ConnPort::Control(cmd, arg, size);
    }
}

void IOPort::CheckHighWaterMark(int before, int after) {
    // Fires only on the upward crossing: with a mark of 1000, going from 900 to 1100 notifies,
    // while 1100 to 1300 stays silent. A mark of 0 turns the event off.
    if (high_water_mark > 0 && before < high_water_mark && after >= high_water_mark)
        Notify(CONN_EVENT_HIGH_WATER, nullptr, after);
}

int IOPort::Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) {
    if (GetState() != PORT_STATE_CONNECTED)
        return 1015;
    if (port_mode == PORT_MODE_SYNC)
        return SyncSend(buffers, count, context, to);
    if (!buffers && count > 0)
        return 1014;
    const int before = outputQueue.queueSize;
    const int unsent = GetQueueSize();
    int64_t adding = 0;
    for (int i = 0; i < count; ++i)
        adding += buffers[i].size > 0 ? buffers[i].size : 0;
    // The sum is 64-bit, so large buffers do not overflow it, and filling the bound exactly is
    // allowed. With a bound of 67108864 and 67100000 bytes unsent, 8864 more are accepted and 8865
    // are refused.
    if (unsent + adding > conn_get_max_output_queue()) {
        if (!overBound) {
            overBound = true;
            PORT_TRACE_ERROR("port %d: output queue bound %d bytes reached, %d bytes queued, send refused\n",
                             GetPortHandle(), conn_get_max_output_queue(), unsent);
        }
        return 1013;
    }
    overBound = false;
    int rc;
    if (!to) {
        rc = outputQueue.Put(buffers, count, context);
    } else {
        CONN_ADDRESS sock{};
        // The address is resolved before anything is queued, so a failed resolution returns with
        // the queue unchanged.
        rc = ConnAddressGetSockAddrEx(
            to, &sock, static_cast<ADDR_RESOLUTION_MODE>(GET_RES_MODE_FROM_FLAGS(GetTopFlags())));
        if (rc != 0)
            return rc;
        rc = outputQueue.Put(buffers, count, context, &sock);
    }
    if (rc != 0)
        return rc;
    CheckHighWaterMark(before, outputQueue.queueSize);
    if (!m_expirationTimer && outputQueue.IsExpired(time_water_mark)) {
        if (ConnLibBase* lib = GetLib()) {
            CONN_CREATE info{};
            info.name = const_cast<char*>("$expiration");
            info.cookie = reinterpret_cast<void*>(static_cast<intptr_t>(GetConnHandle()));
            lib->CreateTimer(&info, CheckExpirationTimer, 10, &m_expirationTimer);
        }
    }
    return TrySend(0, 0);
}

int IOPort::CheckOutputExpiration() {
    if (outputQueue.IsExpired(time_water_mark))
        return Notify(CONN_EVENT_SEND_TIMEOUT, nullptr, 0);
    return 0;
}

int IOPort::TrySend(int, int) {
    PORT_TRACE_ERROR("Internal error - method TrySend is not implemented\n");
    return 1008;
}

int IOPort::ShutDown(int) {
    return 0;
}

SENDCONTEXT* IOPort::NewSendContext() {
    return new (std::nothrow) SENDCONTEXT{};
}

void IOPort::InitSendContext(SENDCONTEXT* ctx) {
    *ctx = SENDCONTEXT{};
}

// Reuses a pooled context first; otherwise makes one if forced or if fewer than two exist.
// poolSize counts contexts in use as well as pooled ones, so an unforced caller gets null once two
// batches are out.
SENDCONTEXT* IOPort::AllocContext(int force) {
    SENDCONTEXT* ctx = nullptr;
    if (sendContextPool) {
        ctx = sendContextPool;
        sendContextPool = ctx->next;
    } else if (force || poolSize < 2) {
        ctx = NewSendContext();
        if (!ctx)
            return nullptr;
        ++poolSize;
    } else {
        return nullptr;
    }
    InitSendContext(ctx);
    return ctx;
}

bool IOPort::IsCanBeForced(int force) const {
    return (force || outputQueue.queueSize > kForceQueued - 1) && pendingSize < kForceQueued;
}

SENDCONTEXT* IOPort::FillBuffers(IOBUFFER* iob, int& n, int force) {
    n = 0;
    if (outputQueue.queueSize >= kForceQueued)
        force = 1;
    SENDCONTEXT* ctx = AllocContext(force);
    if (!ctx)
        return nullptr;
    while (n < kGatherMax) {
        ConnRequest* r = outputQueue.Get();
        if (!r)
            break;
        // Each record goes to the front of the chain, while iob keeps queue order. The caller's
        // iob needs room for 16 entries.
        r->link = ctx->req;
        ctx->req = r;
        iob[n].size = static_cast<uint32_t>(r->size);
        iob[n].data = r->buffer;
        iob[n].flags = 0;
        ++n;
        ctx->nTotalBytes += r->size;
    }
    if (n == 0) {
        // With nothing queued, the context goes back through the usual path; having no records and
        // zero bytes, it raises no event and leaves pendingSize as it was.
        FreeContext(ctx, 0);
        return nullptr;
    }
    pendingSize += ctx->nTotalBytes;
    return ctx;
}

void IOPort::FreeContext(SENDCONTEXT* ctx, int status) {
    // The chain is newest first; completions go out oldest first.
    ConnRequest* rev = nullptr;
    for (ConnRequest* r = ctx->req; r;) {
        auto* nx = static_cast<ConnRequest*>(r->link);
        r->link = rev;
        rev = r;
        r = nx;
    }
    ctx->req = nullptr;
    while (rev) {
        auto* nx = static_cast<ConnRequest*>(rev->link);
        if (rev->context)
            HandleEvent(CONN_EVENT_SENT, rev->context, static_cast<unsigned>(status), nullptr);
        outputQueue.Recycle(rev);
        rev = nx;
    }
    pendingSize -= ctx->nTotalBytes;
    // Up to two contexts are kept for reuse. After a forced third, poolSize is 3 here, so the
    // first one freed is deleted and the count returns to 2.
    if (poolSize < 3) {
        ctx->next = sendContextPool;
        sendContextPool = ctx;
    } else {
        delete ctx;
        --poolSize;
    }
}

// Records that never reached a write still owe their sender a completion, which carries status
// 1025 here.
void IOPort::CleanOutputQueue() {
    while (ConnRequest* r = outputQueue.Get()) {
        if (r->context)
            HandleEvent(CONN_EVENT_SENT, r->context, 1025, nullptr);
        delete r;
    }
}

int IOPort::Close(int flags, int timeout) {
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "ioport::close(%d,%d,%d)\n", GetPortHandle(), flags, timeout);
    int rc = VerifyRequest(PORT_CLOSE);
    if (rc != 0) {
        PORT_TRACE_CALL("VerifyRequest(PORT_CLOSE)", rc);
        return rc;
    }
    if (state == PORT_STATE_CONNECTED) {
        // Leaving the connected state first makes Send answer 1015 from here on, so the output
        // still to be drained does not grow.
        SetState(PORT_STATE_CLOSING);
        if (flags != 0) {
            close_flags = flags;
            // A batch taken from the queue and not all written yet is output
            // still to go, as much as what waits in the queue.
            if ((GetQueueSize() > 0 || pendingSize > 0) && ShutDown(flags) == 0) {
                PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "ioport::close(%d,%d,%d) - pending \n",
                                GetPortHandle(), flags, GetQueueSize());
                // 2 means the close is pending; FinishClosing completes it later with the
                // close_flags saved above.
                return 2;
            }
        }
    } else {
        SetState(PORT_STATE_CLOSING);
        close_flags = 0;
    }
    return TryClosePort(false);
}

int IOPort::TryClosePort(bool flag) {
    int rc = ClosePort(close_flags);
    if (rc == 0) {
        // Only the address of marker matters: CLOSED carries it when the close came through
        // FinishClosing and null when Close finished directly, so a receiver can tell them apart.
        // The queue is emptied first, so failed completions go out before CLOSED.
        static char marker;
        CleanOutputQueue();
        Notify(CONN_EVENT_CLOSED, flag ? &marker : nullptr, 0);
    }
    return rc;
}

int IOPort::FinishClosing(int event) {
    PORT_TRACE_PORT(portFlags, PORT_TRACE_OPEN, "port %d - finish close, event %d\n", GetPortHandle(), event);
    return TryClosePort(true);
}
