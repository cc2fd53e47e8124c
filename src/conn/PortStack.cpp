// Stack assembly: layers are linked only through Bind and the two links.
#include "conn/PortStack.h"

#include "conn/ConnSimpleProtocol.h"
#include "conn/ConnectionPort.h"
#include "conn/IOQueue.h"
#include "conn/PortTrace.h"

#include <new>

// Builds and edits the chain of layers that ports form through prev and next. The Attach functions
// take or create a lower layer and Bind it under an upper one, while InsertPort, ReplacePort and
// RemovePort change the links of an existing chain. Where a Bind result is tested, 1000 or more
// counts as failure, and a layer created here is then deleted.
int AttachPort(ConnPort* upper, ConnPort* lower) {
    if (!upper) {
        PORT_TRACE_NULL_ARG("prev");
        return 1014;
    }
    if (!lower) {
        PORT_TRACE_NULL_ARG("next");
        return 1014;
    }
    return upper->Bind(lower);
}

int AttachTransport(ConnPort* upper, const char* name, IOQueue& queue, ConnPort** result) {
    if (!upper) {
        PORT_TRACE_NULL_ARG("prev");
        return 1014;
    }
    ConnPort* port = nullptr;
    int rc = queue.CreatePort(name, name, port);
    if (rc != 0) {
        PORT_TRACE_CALL("queue.CreatePort(args,args,port)", rc);
        return rc;
    }
    if (!port)
        return 1014;
    rc = upper->Bind(port);
    if (rc >= 1000) {
        // The port was created here and the Bind failed, so it is deleted at this point; *result
        // is written only on success.
        delete port;
        PORT_TRACE_CALL("prev->Bind(port)", rc);
        return rc;
    }
    if (result)
        *result = port;
    return 0;
}

namespace {
// Constant initialization makes this null before constructors of static objects run, so a maker
// installed during start-up is not overwritten.
constinit FramingMaker framing_maker = nullptr;
} // namespace

void ConnSetFramingMaker(FramingMaker maker) {
    framing_maker = maker;
}

int CreateProtoById(ConnectionPort* conn, int protoid, ConnProtocol** result, protocol* ext) {
    if (!result) {
        PORT_TRACE_NULL_ARG("result");
        return 1014;
    }
    switch (protoid) {
    case CONN_PROTO_DEFAULT:
    case CONN_PROTO_SIMPLE: {
        auto* p = new (std::nothrow) ConnSimpleProtocol(conn);
        if (!p)
            return 1001;
        *result = p;
        return 0;
    }
    case CONN_PROTO_KPL:
        return 1002;
    // This id needs ext, so null is refused before the maker is asked; with no maker installed the
    // answer is 1000.
    case CONN_PROTO_EXT:
        if (!ext) {
            PORT_TRACE_NULL_ARG("ext");
            return 1014;
        }
        return framing_maker ? framing_maker(conn, protoid, result, ext) : 1000;
    case CONN_PROTO_ADDP:
    case CONN_PROTO_SETUP:
        // Keep-alive, detection and application framings live with the
        // library instance, which installs their maker.
        return framing_maker ? framing_maker(conn, protoid, result, ext) : 1000;
    default:
        return 1014;
    }
}

int AttachProtocol(ConnectionPort* conn, int protoid, ConnProtocol** result, protocol* ext) {
    ConnProtocol* proto = nullptr;
    int rc = CreateProtoById(conn, protoid, &proto, ext);
    if (rc != 0) {
        PORT_TRACE_CALL("CreateProtoById(conn,protoid,&proto,ext)", rc);
        return rc;
    }
    rc = conn->Bind(proto);
    if (rc >= 1000) {
        delete proto;
        PORT_TRACE_CALL("conn->Bind(proto)", rc);
        return rc;
    }
    // Set only once Bind has succeeded, so the connection is not left pointing at a protocol
    // deleted on the failure path above.
    conn->m_protocol = proto;
    if (result)
        *result = proto;
    return 0;
}

int InsertPort(ConnPort* after, ConnPort* newPort) {
    if (!after) {
        PORT_TRACE_NULL_ARG("after");
        return 1014;
    }
    if (!newPort) {
        PORT_TRACE_NULL_ARG("newPort");
        return 1014;
    }
    // The lower neighbour is saved before Bind puts newPort in its place; the last two assignments
    // then join newPort to it, turning after-lower into after-newPort-lower. There must already be
    // a layer below, or the call is refused.
    ConnPort* lower = after->next;
    if (!lower)
        return 1014;
    int rc = after->Bind(newPort);
    if (rc >= 1000) {
        PORT_TRACE_CALL("after->Bind(newPort)", rc);
        return rc;
    }
    lower->prev = newPort;
    newPort->next = lower;
    return 0;
}

int ReplacePort(ConnPort* port, ConnPort* newPort) {
    if (!port) {
        PORT_TRACE_NULL_ARG("port");
        return 1014;
    }
    if (!newPort) {
        PORT_TRACE_NULL_ARG("newPort");
        return 1014;
    }
    if (port->next)
        port->next->prev = newPort;
    if (port->prev)
        port->prev->next = newPort;
    // The neighbours are copied from port before its own links are cleared. Either may be null, so
    // the top or bottom layer can be replaced too. port is unlinked but not deleted.
    newPort->next = port->next;
    newPort->prev = port->prev;
    port->next = port->prev = nullptr;
    return 0;
}

int RemovePort(ConnPort* port) {
    if (!port) {
        PORT_TRACE_NULL_ARG("port");
        return 1014;
    }
    // Removal joins the two neighbours to each other, so both must exist, and the top and bottom
    // layers are refused. The port itself is not deleted.
    if (!port->prev || !port->next)
        return 1014;
    port->prev->next = port->next;
    port->next->prev = port->prev;
    return 0;
}
