// Framing-layer base: the link to the owning connection and its controls.
#include "conn/ConnProtocol.h"

#include "conn/ConnectionPort.h"
#include "conn/PortTrace.h"

// Joins a framing layer to the connection that owns it. Messages cut from the byte stream go up
// through AddRequest, and bytes left over when the framing changes go through PassOn. The owner's
// event procedure can replace the layer while its input call is still running, so Retire and
// LeaveInput share a depth count and a flag that put off the deletion until the outermost call
// ends. The integer helpers read and write 32-bit values in network byte order.
int ConnProtocol::Control(int cmd, void* arg, int size) {
    if (cmd == PORT_RECONFIGURE) {
        if (!arg || size < static_cast<int>(sizeof(void*))) {
            PORT_TRACE_CALL("_CHECK_IOCTL(XKVList*,arg,size)", 1014);
            return 1014;
        }
        return Configure(*static_cast<XKVList**>(arg));
    }
    if (cmd == PORT_GET_PROTOCOL) {
        if (!arg || size < static_cast<int>(sizeof(void*))) {
            PORT_TRACE_CALL("_CHECK_IOCTL(ConnProtocol*,arg,size)", 1014);
            return 1014;
        }
        *static_cast<ConnProtocol**>(arg) = this;
        return 0;
    }
    return ConnPort::Control(cmd, arg, size);
}

connection* ConnProtocol::GetConnection() {
    return parent ? &parent->conn : nullptr;
}

int ConnProtocol::AddRequest(void* data, unsigned size, const CONN_ADDRESS* address, PORT_SCAN_ARGS* args) {
    if (!parent) {
        PORT_TRACE_ERROR("Protocol: AddRequest - no link to connection");
        // The buffer passed to this call on entry, so it is freed on this failure path too.
        ConnFreeBuffer(data, static_cast<int>(size));
        return 1012;
    }
    if (parent->api_version != 0) {
        // A connection with an event procedure of its own gets each message
        // as a data event, whatever framing cut it; only legacy connections
        // keep an input queue.
        int rc = parent->HandleInput(data, size, address, args);
        // HandleInput only borrows the bytes, so they are freed here whatever it returned. The
        // legacy path below hands the buffer on instead.
        ConnFreeBuffer(data, static_cast<int>(size));
        return rc;
    }
    return parent->AddRequest(data, size, address, args);
}

// With no input call running the layer is deleted at once, so the caller must not touch it
// afterwards.
void ConnProtocol::Retire() {
    if (inputDepth > 0)
        retired = true;
    else
        delete this;
}

// Pairs with EnterInput. Retired at depth 2, the layer survives the first return (depth 1) and is
// deleted at the second (depth 0). The result travels as a parameter, so it outlives the object.
int ConnProtocol::LeaveInput(int rc) {
    if (--inputDepth == 0 && retired)
        delete this;
    return rc;
}

int ConnProtocol::PassOn(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) {
    if (size == 0 || !parent)
        return 0;
    // Reads a member, so it must run before LeaveInput. If this layer is still the current one,
    // the bytes go straight up rather than back into itself.
    ConnProtocol* now = parent->m_protocol;
    if (now && now != this)
        return now->HandleInput(data, size, from, args);
    return parent->HandleInput(data, size, from, args);
}

int ConnProtocol::DispatchRequests(PORT_SCAN_ARGS* args) {
    if (!parent) {
        PORT_TRACE_ERROR("Protocol: DispatchRequests - no link to connection");
        return 1012;
    }
    return parent->DispatchRequests(args);
}

uint32_t conn_get_int32(const void* p) {
    auto* b = static_cast<const unsigned char*>(p);
    // Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
    // Bytes 0, 0, 1, 2 give 258.
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

const unsigned char* ntoh32ptr(const unsigned char* p, uint32_t& value) {
    value = conn_get_int32(p);
    // Returning the position after the four bytes lets calls be chained over consecutive fields.
    return p + 4;
}

unsigned char* hton32ptr(uint32_t value, unsigned char* p) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
    return p + 4;
}

unsigned char* _hton32ptr(uint32_t value, unsigned char* p) {
    return hton32ptr(value, p);
}
