// The scan loop shared by the three queues, the steps of their Get and the
// checks made on each registered port before a wait.
#include "conn/FDQueue.h"

#include "conn/FDPort.h"
#include "conn/PortTrace.h"

#include <cerrno>

int FDQueue::Init(const CONN_CREATE*) {
    int rc = RegisterTransportFactories(portFactory);
    if (rc != 0)
        return rc;
    PORT_TRACE_PORT(portFlags, PORT_TRACE_QUEUE, "%s queue initialized\n", GetName());
    return 0;
}

int FDQueue::Close(int, int) {
    int rc = VerifyRequest(PORT_CLOSE);
    if (rc != 0) {
        PORT_TRACE_CALL("VerifyRequest(PORT_CLOSE)", rc);
        return rc;
    }
    SetState(PORT_STATE_CLOSED);
    return 0;
}

int FDQueue::SendEvent(int, const void*, int) {
    PORT_TRACE_PORT(portFlags, PORT_TRACE_WRITE, "Inter thread communication port is not initialized\n");
    return 1000;
}

int FDQueue::Poll(PORT_SCAN_ARGS& args) {
    int rc;
    for (;;) {
        FD_EVENT ev{};
        rc = Get(ev, args);
        if (rc != 0)
            break;
        if (ev.port) {
            ev.port->HandleFDEvent(ev.events, &args);
            ev.port->UnLock();
        }
    }
    return args.nRequests != 0 ? 0 : rc;
}

int FDQueue::Poll(FDPort& p, PORT_SCAN_ARGS& args) {
    int bits = 0;
    if (args.mode & 0x1)
        bits |= FD_READ_BIT;
    if ((args.mode & 0x2) && (p.GetEventMask() & FD_WRITE_BIT))
        bits |= FD_WRITE_BIT;
    int ready = 0;
    int rc = _ConnScanSocket(p.fd, bits, args.timeout, &ready);
    if (rc != 0)
        return rc;
    if (args.mode & 0x20)
        return 0;
    return p.HandleFDEvent(ready, &args);
}

int FDQueue::LockForEvents(const int& lastWaitCount, PORT_SCAN_ARGS& args) {
    Lock();
    if (lastWaitCount != 0)
        return 0;
    int rc = ReadEvents(args);
    if (rc != 0)
        UnLock();
    return rc;
}

int FDQueue::HandOut(FD_EVENT& event, FDPort& p, int bits, ReadInterest read) {
    if (read == ReadInterest::kClear && (bits & FD_READ_BIT))
        p.ClrEventMask(FD_READ_BIT);
    event.port = &p;
    event.events = bits;
    UnLock();
    return 0;
}

int FDQueue::EndOfEvents(int& next, int& count) {
    next = count = 0;
    UnLock();
    return 1;
}

int FDQueue::VerifyPortStateForScan(FDPort& p) {
    if (p.fd == -1) {
        PORT_TRACE_ERROR("Invalid socket %d in queue\n", p.fd);
        return 1012;
    }
    if (ConnVerifyFileDescriptor(p.fd) == 0) {
        int s = p.state;
        if (IsDown(s))
            return 1015;
        if (s != PORT_STATE_CLOSE_PENDING)
            return 0;
    }
    int rc = p.TryClosePort(true);
    return rc != 0 ? rc : 4;
}

void FDQueue::VerifyInvalidSockets(const char* format) {
    for (FDPort* p = portList.EnumItem(nullptr); p;) {
        FDPort* nx = portList.EnumItem(p);
        if (p->fd != -1 && !IsDown(p->state)) {
            int err = conn_get_socket_error(p->fd);
            if (err == -1)
                err = errno;
            if (err != 0) {
                PORT_TRACE_ERROR(format, p->fd, ConnGetOsErrorName(err), err);
                // portsLock is held: a busy port raises its error at the next wait.
                if (p->TryLock()) {
                    p->RaiseException(1015, err, nullptr);
                    p->UnLock();
                }
            }
        }
        p = nx;
    }
}
