// The built-in framing records and the maker of the framing layers that live
// beside the library instance.
#include "conn/ConnADDPProtocol.h"
#include "conn/ConnExternalProtocol.h"
#include "conn/ConnLib.h"
#include "conn/ConnSetupProtocol.h"
#include "conn/PortStack.h"

#include <new>

// Known only by their identity: every callback is empty.
protocol conn_simple_protocol = {};
protocol addp_protocol = {};
protocol kpl_protocol = {};
protocol setup_protocol = {};
protocol conn_tcp_protocol = {};
protocol conn_udp_protocol = {};

// Compares addresses, not contents, so a copy of a built-in record counts as an external framing.
// Null gives -1; MatchRecord turns that case into the simple framing before it gets here.
int conn_get_proto_by_ref(const protocol* p) {
    if (!p)
        return -1;
    if (p == &addp_protocol)
        return CONN_PROTO_ADDP;
    if (p == &kpl_protocol)
        return CONN_PROTO_KPL;
    if (p == &conn_simple_protocol)
        return CONN_PROTO_SIMPLE;
    if (p == &conn_tcp_protocol)
        return CONN_PROTO_TCP;
    if (p == &setup_protocol)
        return CONN_PROTO_SETUP;
    if (p == &conn_udp_protocol)
        return CONN_PROTO_UDP;
    return CONN_PROTO_EXT;
}

int conn_record_socket(const connection* c) {
    return c ? c->conn_socket : -1;
}
void* conn_record_private_data(const connection* c) {
    return c ? c->conn_protocol_private_data : nullptr;
}
void conn_record_set_private_data(connection* c, void* data) {
    if (c)
        c->conn_protocol_private_data = data;
}

namespace {
// Makes the layer without attaching it, and writes result just on success. An external framing
// needs its record (1014 without one), a failed allocation gives 1001, and ids without a case
// here, the simple framing among them, give 1000.
int MakeFraming(ConnectionPort* conn, int protoid, ConnProtocol** result, protocol* ext) {
    ConnProtocol* p = nullptr;
    switch (protoid) {
    case CONN_PROTO_ADDP:
        p = new (std::nothrow) ConnADDPProtocol(conn);
        break;
    case CONN_PROTO_SETUP:
        p = new (std::nothrow) ConnSetupProtocol(conn);
        break;
    case CONN_PROTO_EXT:
        if (!ext)
            return 1014;
        p = new (std::nothrow) ConnExternalProtocol(conn, ext);
        break;
    default:
        return 1000;
    }
    if (!p)
        return 1001;
    *result = p;
    return 0;
}
int MatchRecord(protocol* p) {
    // No record selects the simple framing.
    return p ? conn_get_proto_by_ref(p) : CONN_PROTO_SIMPLE;
}
} // namespace

// Hooks both functions into the stack builder. The first ConnLib constructor calls this, before
// that instance creates connections.
void ConnRegisterFramings() {
    ConnSetFramingMaker(MakeFraming);
    ConnSetProtocolMatcher(MatchRecord);
}
