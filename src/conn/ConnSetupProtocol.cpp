// Framing detection on a server connection.
#include "conn/ConnSetupProtocol.h"

#include "conn/ConnADDPProtocol.h"
#include "conn/ConnSettings.h"
#include "conn/ConnectionPort.h"
#include "conn/PortStack.h"

#include <cstdio>
#include <cstring>
#include <new>

// Chooses the framing of a connection from its first four bytes. HandleInput gathers them in
// header, conn_detect_protocol turns them into an id, and for the simple and addp ids a
// ConnADDPProtocol takes this layer's place, is fed the same four bytes again and then the rest of
// the read. A hello request is answered with text and leaves this layer in place, while an id
// without a case here raises exception 1002. After a replacement the object has deleted itself, so
// it must not be touched once HandleInput returns.
int conn_detect_protocol(const unsigned char* h, int length) {
    if (!h || length < 2)
        return -1;
    if (h[0] == 0)
        return CONN_PROTO_SIMPLE;
    if (h[0] != 'p')
        return -1;
    switch (h[1]) {
    case '1':
        return CONN_PROTO_KPL;
    case '2':
        return CONN_PROTO_ADDP;
    case 'H':
        return CONN_PROTO_HELLO;
    case 's':
        return CONN_PROTO_STAT;
    default:
        return -1;
    }
}

int ConnSetupProtocol::Clone(ConnPort*& port) {
    port = new (std::nothrow) ConnSetupProtocol(nullptr);
    return port ? 0 : 1001;
}

int ConnSetupProtocol::SayHello() {
    char text[1024];
    const char* description =
        parent && parent->conn.server_description ? parent->conn.server_description : "?";
    // A long description is cut to fit.
    int n = std::snprintf(text, sizeof text, "%s\n%s\n-\n%s\n\n", commonlib_get_version_info(), "addp",
                          description);
    if (n < 0)
        return 1012;
    // snprintf returns the length the whole text would need, so 1500 becomes 1023 here: the
    // characters actually stored, without the terminating zero.
    if (n >= static_cast<int>(sizeof text))
        n = static_cast<int>(sizeof text) - 1;
    CBUFFER b{text, n};
    return ConnPort::Send(&b, 1, nullptr, nullptr);
}

int ConnSetupProtocol::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from,
                                   PORT_SCAN_ARGS* args) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    unsigned used = 0;
    // The four bytes may come in several reads: after three of them the call returns 0 and
    // headerPtr keeps the place for the next one.
    while (headerPtr < 4 && used < size)
        header[headerPtr++] = bytes[used++];
    if (headerPtr < 4)
        return 0;
    int id = conn_detect_protocol(header, 4);
    switch (id) {
    case CONN_PROTO_SIMPLE:
    case CONN_PROTO_ADDP: {
        ConnectionPort* owner = parent;
        auto* layer = new (std::nothrow) ConnADDPProtocol(owner);
        if (!layer || !owner) {
            delete layer;
            RaiseException(1002, 0, nullptr);
            return 1002;
        }
        ReplacePort(this, layer);
        owner->m_protocol = layer;
        unsigned char first[4];
        std::memcpy(first, header, 4);
        // From here on this layer is out of the stack; it is deleted last.
        int rc = layer->HandleInput(first, 4, from, args);
        // Results from 1000 up are failures, so the remaining bytes follow only when the layer
        // accepted the header.
        if (rc < 1000 && used < size)
            rc = layer->HandleInput(bytes + used, size - used, from, args);
        delete this;
        return rc;
    }
    case CONN_PROTO_HELLO:
        SayHello();
        return 0;
    case CONN_PROTO_STAT:
        return 0;
    case -1:
        conn_dump("wrong protocol", header, 4);
        RaiseException(1002, 0, nullptr);
        return 1002;
    default:
        RaiseException(1002, 0, nullptr);
        return 1002;
    }
}
