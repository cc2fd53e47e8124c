// Plain records and numbers shared by the layers of a connection stack: layer
// states, event codes, readiness bits, buffer descriptions and scan arguments.
#ifndef KESTOVA_CONN_PORTTYPES_H
#define KESTOVA_CONN_PORTTYPES_H

#include "conn/EngineBase.h"

#include <cstdint>
#include <sys/select.h>

enum PORT_STATE : int32_t {
    PORT_STATE_UNKNOWN = 0,
    PORT_STATE_LISTEN = 1,
    PORT_STATE_ACCEPTING = 2,
    PORT_STATE_CONNECTING = 3,
    PORT_STATE_HANDSHAKE = 4,
    PORT_STATE_CONNECTED = 5,
    PORT_STATE_ERROR = 6,
    PORT_STATE_CLOSING = 7,
    PORT_STATE_CLOSE_PENDING = 8,
    PORT_STATE_CLOSED = 9,
};

// Event codes shared by every layer and handed to applications.
enum : int {
    CONN_EVENT_CREATED = 0,
    CONN_EVENT_ACCEPTED = 1,
    CONN_EVENT_CONNECTED = 2,
    CONN_EVENT_DATA = 3,
    CONN_EVENT_QUEUED = 4,
    CONN_EVENT_OUTPUT_EMPTY = 5,
    CONN_EVENT_HIGH_WATER = 7,
    CONN_EVENT_EXCEPTION = 8,
    CONN_EVENT_SENT = 9,
    CONN_EVENT_CLOSED = 10,
    CONN_EVENT_SEND_TIMEOUT = 16,
    CONN_EVENT_UPGRADED = 17,
    CONN_EVENT_WRITABLE = 18,
};

// The only request number anyone checks.
enum : int { PORT_CLOSE = 5 };

// Control commands of the layers and transports.
enum : int {
    PORT_SET_LOW_WATER = 4,
    PORT_GET_LOW_WATER = 5,
    PORT_SET_HIGH_WATER = 6,
    PORT_GET_HIGH_WATER = 7,
    PORT_GET_QUEUE_SIZE = 10,
    PORT_GET_STATE = 11,
    PORT_GET_ZERO = 12,
    PORT_GET_SOCKET_ERROR = 13,
    PORT_UNREGISTER = 14,
    PORT_RESOLVED = 15,
    PORT_CHECK_EXPIRATION = 21,
    // Write what the transport has queued now, on the caller's thread, with no callback.
    PORT_FLUSH_OUTPUT = 22,
    PORT_GET_SOCKPORT = 20,
    // The socket's unacknowledged and unsent bytes (CONN_IOCTL_SOCKET_QUEUES).
    PORT_GET_SOCKET_QUEUES = 23,
    PORT_RECONFIGURE = 2001,
    PORT_GET_PROTOCOL = 2005,
};

// Port flag bits.
enum : uint32_t {
    PORT_FLAG_DATAGRAM = 0x1,
    PORT_FLAG_EXTERNAL = 0x8,
    PORT_FLAG_SECURE = 0x200,
    PORT_TRACE_OPEN = 0x82000000u,
    PORT_TRACE_READ = 0x84000000u,
    PORT_TRACE_WRITE = 0x80000000u,
    PORT_TRACE_QUEUE = 0x88000000u,
    PORT_TRACE_NOTIFY = 0x90000000u,
};

// Readiness bits of eventMask, scanMask and FD_EVENT.
enum : int {
    FD_READ_BIT = 0x1,
    FD_WRITE_BIT = 0x2,
    FD_CONNECT_BIT = 0x4,
    FD_ACCEPT_BIT = 0x8,
    FD_EXCEPT_BIT = 0x20,
};

inline int GET_RES_MODE_FROM_FLAGS(uint32_t flags) {
    return static_cast<int>((flags >> 16) & 0xF);
}

struct PORT_ERROR_INFO {
    int32_t perr;
    int32_t err;
    const CONN_ADDRESS* addr;
};

// One buffer of a send request.
struct CBUFFER {
    const void* data;
    int size;
};

// One element of a gathered write.
struct IOBUFFER {
    uint32_t size;
    void* data;
    uint32_t flags;
};

struct PORT_SCAN_ARGS {
    int mode;
    int timeout;
    int nRequests;
    fd_set* filter;
    fd_set* pending;
    int nHandles;
    int* handles;
};

// A descriptor set only holds numbers below FD_SETSIZE; anything above is
// simply not a member.
inline bool PortFdIsSet(int fd, const fd_set* set) {
    return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, set);
}

class FDPort;
struct FD_EVENT {
    FDPort* port;
    int events;
};

#endif
