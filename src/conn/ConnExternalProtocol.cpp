// The application-supplied framing layer.
#include "conn/ConnExternalProtocol.h"

#include "conn/ConnLib.h"
#include "conn/ConnSettings.h"
#include "conn/ConnSimpleProtocol.h"
#include "conn/ConnectionPort.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Sits between the transport below and the application above: a record of callbacks cuts incoming
// bytes into packets and frames outgoing buffers. HandleInput runs Receive, which joins new bytes
// to the carried rest, delivers each complete packet upward and hands an incomplete tail to Keep.
// The carry-over buffer is shared by Receive, Keep and TooLong, with buffer_size counting its
// filled part. Init has to succeed before Dispose will call the record's dispose callback;
// connect, accept, listen, close and a change of framing drive that pair.
constexpr int kMinCarry = 256;
}

// Dispose is expected earlier, through the closed event or BeforeReplace. Here a missed one is
// just reported, and the carry-over buffer is freed.
ConnExternalProtocol::~ConnExternalProtocol() {
    if (initialized)
        CONN_ERROR("Internal error, external protocol is not disposed\n");
    std::free(temp_buffer);
}

// The copy shares the callback record but has no owner yet, no carried bytes and initialized at
// false, so it runs its own Init later.
int ConnExternalProtocol::Clone(ConnPort*& port) {
    port = new (std::nothrow) ConnExternalProtocol(nullptr, proto);
    return port ? 0 : 1001;
}

// Succeeds without doing anything when already initialized or when the record has no init
// callback. In the latter case initialized stays false, so Dispose will not call proto_dispose
// either.
int ConnExternalProtocol::Init() {
    if (initialized || !proto || !proto->proto_init)
        return 0;
    if (proto->proto_init(GetConnection()) != 0)
        return 1000;
    initialized = true;
    return 0;
}

// May be called repeatedly: the flag is cleared after the first run, so a closed event that
// follows BeforeReplace does not dispose twice.
int ConnExternalProtocol::Dispose() {
    if (conn_trace_on(CONN_TRACE_API))
        conn_printf("ext proto: dispose\n");
    if (!initialized) {
        if (conn_trace_on(CONN_TRACE_API))
            conn_printf("ext proto: dispose not initialized\n");
        return 0;
    }
    if (proto && proto->proto_dispose)
        proto->proto_dispose(GetConnection());
    else if (conn_trace_on(CONN_TRACE_API))
        conn_printf("ext proto: no dispose handler\n");
    initialized = false;
    return 0;
}

int ConnExternalProtocol::Listen(const CONN_ADDRESS& address, int backlog, int flags) {
    int rc = ConnProtocol::Listen(address, backlog, flags);
    // Codes below 1000 count as success, so a listener gets its framing state here rather than
    // from a connected event.
    if (rc < 1000)
        Init();
    return rc;
}

int ConnExternalProtocol::BeforeReplace() {
    if (initialized)
        Dispose();
    return 0;
}

int ConnExternalProtocol::AfterReplace() {
    connection* c = GetConnection();
    // A framing put onto an open connection has missed the connected event, so Init runs now. On a
    // client still connecting it is left to HandleEvent.
    if (GetState() == PORT_STATE_CONNECTED || (c && c->conn_type == CONN_SERVER))
        Init();
    return 0;
}

int ConnExternalProtocol::Configure(XKVList* params) {
    if (proto && proto->proto_configure)
        proto->proto_configure(GetConnection(), params);
    return 0;
}

// Init comes before the base class sees a connected or accepted event, so the record is ready when
// that event travels on. A failed Init closes the connection and returns 1000 without passing the
// event on. Closing runs Dispose first, then passes the event.
int ConnExternalProtocol::HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) {
    switch (event) {
    case CONN_EVENT_CONNECTED:
    case 103:
    case CONN_EVENT_ACCEPTED:
    case 102:
        if (Init() != 0) {
            int sd = GetPortHandle();
            if (event == CONN_EVENT_CONNECTED || event == 103)
                CONN_ERROR("ext proto: %d cannot init outbound connection\n", sd);
            else
                CONN_ERROR("ext proto: %d cannot init inbound connection\n", sd);
            ConnLibBase* lib = ConnLibBase::Current();
            if (lib && parent)
                lib->CloseConnection(parent->conn_handle);
            return 1000;
        }
        break;
    case CONN_EVENT_CLOSED:
        Dispose();
        break;
    default:
        break;
    }
    return ConnProtocol::HandleEvent(event, arg, size, address);
}

// Raises the code on the connection and also returns it, so callers can write return Fail(code).
// Send returns its codes without raising them.
int ConnExternalProtocol::Fail(int code) {
    RaiseException(code, 0, nullptr);
    return code;
}

// Keeps the incomplete rest for the next input. The carry-over buffer grows
// geometrically with the bytes that arrive, whatever length the framing
// announced, so a packet trickling in byte by byte costs a handful of
// allocations, and a header that claims a huge packet allocates nothing.
int ConnExternalProtocol::Keep(const unsigned char* rest, int count) {
    if (count > temp_buffer_size) {
        // With no buffer, 100 bytes get 256; from 256, a rest of 300 gets 512 and one of 600 gets
        // exactly 600. Doubling that would pass the message limit falls back to the exact count.
        long grown = temp_buffer_size > 0 ? static_cast<long>(temp_buffer_size) * 2 : kMinCarry;
        if (grown < count)
            grown = count;
        if (grown > static_cast<long>(conn_get_max_message_size()))
            grown = count;
        auto* nb = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(grown)));
        if (!nb)
            return Fail(1001);
        if (count > 0)
            std::memmove(nb, rest, static_cast<size_t>(count));
        // The old buffer goes after the copy succeeded, so a failed allocation leaves it and its
        // size untouched.
        std::free(temp_buffer);
        temp_buffer = nb;
        temp_buffer_size = static_cast<int>(grown);
    } else if (count > 0 && rest != temp_buffer) {
        // The rest may lie further along in this same buffer, after packets already delivered, so
        // the ranges can overlap and memmove is required.
        std::memmove(temp_buffer, rest, static_cast<size_t>(count));
    }
    buffer_size = count;
    return 0;
}

int ConnExternalProtocol::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from,
                                      PORT_SCAN_ARGS* args) {
    // The wrapper gives Receive's many return paths one common exit through LeaveInput.
    EnterInput();
    return LeaveInput(Receive(data, size, from, args));
}

int ConnExternalProtocol::TooLong(long length) {
    CONN_ERROR("ext proto: %d: a packet of %ld bytes is over the limit of %u\n", GetPortHandle(), length,
               conn_get_max_message_size());
    // Drops the carried bytes so that later input is not appended to the refused packet; the
    // buffer itself stays allocated.
    buffer_size = 0;
    return Fail(1002);
}

int ConnExternalProtocol::Receive(const void* data, unsigned size, const CONN_ADDRESS* from,
                                  PORT_SCAN_ARGS* args) {
    if (!proto || !proto->proto_packet_length || !proto->proto_process_input)
        return Fail(1002);
    const long cap = static_cast<long>(conn_get_max_message_size());
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    long count = size;
    if (temp_buffer && buffer_size > 0) {
        // Carried bytes go in front of the new ones. With 200 carried in a 256-byte buffer and 100
        // arriving, the total of 300 grows the buffer to 512 and the loop reads from there instead
        // of from data.
        long total = static_cast<long>(buffer_size) + static_cast<long>(size);
        if (total > cap)
            return TooLong(total);
        if (total > temp_buffer_size) {
            long grown = static_cast<long>(temp_buffer_size) * 2;
            if (grown < total || grown > cap)
                grown = total;
            auto* nb = static_cast<unsigned char*>(std::realloc(temp_buffer, static_cast<size_t>(grown)));
            if (!nb)
                return Fail(1001);
            temp_buffer = nb;
            temp_buffer_size = static_cast<int>(grown);
        }
        if (size > 0)
            std::memcpy(temp_buffer + buffer_size, data, size);
        buffer_size = static_cast<int>(total);
        bytes = temp_buffer;
        count = total;
    }
    connection* c = GetConnection();
    while (count > 0) {
        int n = static_cast<int>(count);
        // The callback's answer has three meanings: negative is a framing error, zero means the
        // length is not known yet, and a positive value is the whole packet's length. Ten bytes
        // holding packets of 4 give two deliveries and a rest of 2 for Keep.
        int L = proto->proto_packet_length(c, bytes, n);
        if (L < 0)
            return Fail(1002);
        // Checked before completeness, so a header announcing too much is refused at once instead
        // of after collecting bytes up to the limit.
        if (L > cap)
            return TooLong(L);
        if (L == 0 || L > n)
            return Keep(bytes, n);
        unsigned char* payload = nullptr;
        int payloadLength = 0;
        if (proto->proto_process_input(c, bytes, L, &payload, &payloadLength) < 0 || payloadLength < 0 ||
            (payloadLength > 0 && !payload))
            return Fail(1002);
        int rc = ConnPort::HandleInput(payload, static_cast<unsigned>(payloadLength), nullptr, args);
        bytes += L;
        count -= L;
        if (Retired()) {
            // The procedure changed the framing: the rest is the new one's.
            buffer_size = 0;
            // The buffer is not freed here because bytes may still point into it while PassOn
            // reads the remainder.
            return rc >= 1000 ? rc : PassOn(bytes, static_cast<unsigned>(count), from, args);
        }
        if (rc >= 1000) {
            CONN_TRACE_FAILED_INNER("Port::HandleInput(packet,length,0,args)", rc);
            return rc;
        }
    }
    // Everything was consumed, so an idle connection holds no carry-over memory.
    buffer_size = 0;
    std::free(temp_buffer);
    temp_buffer = nullptr;
    temp_buffer_size = 0;
    return 0;
}

int ConnExternalProtocol::Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) {
    // A send with a context bypasses the framing and goes down unchanged.
    if (context)
        return ConnProtocol::Send(buffers, count, context, to);
    connection* c = GetConnection();
    // Buffers are framed and sent one by one, so a failure at the third leaves the first two
    // already sent.
    for (int i = 0; i < count; ++i) {
        const auto* data = static_cast<const unsigned char*>(buffers[i].data);
        int rc;
        if (proto && proto->proto_process_output) {
            unsigned char* out = nullptr;
            int outLength = 0;
            // The callback supplies the output memory; it is not freed here, unlike the buffer
            // allocated in the length-and-copy branch.
            if (proto->proto_process_output(c, data, buffers[i].size, &out, &outLength) < 0 || outLength < 0)
                return 1002;
            CBUFFER b{out, outLength};
            rc = ConnProtocol::Send(&b, 1, nullptr, to);
        } else if (proto && proto->proto_output_length && proto->proto_output_copy) {
            int length = proto->proto_output_length(c, data, buffers[i].size);
            if (length < 0)
                return 1002;
            // Sized to the framed form: no fixed local buffer to overrun.
            auto* out =
                static_cast<unsigned char*>(std::malloc(length > 0 ? static_cast<size_t>(length) : 1));
            if (!out)
                return 1001;
            if (proto->proto_output_copy(c, data, buffers[i].size, out, 0, length) < 0) {
                std::free(out);
                return 1002;
            }
            CBUFFER b{out, length};
            rc = ConnProtocol::Send(&b, 1, nullptr, to);
            // The framed copy lives just for the Send call, so the layers below must not keep the
            // pointer.
            std::free(out);
        } else {
            // A framing that cannot frame output is an error, never a silent skip.
            CONN_ERROR("ext proto: no output handler\n");
            return 1002;
        }
        if (rc >= 1000) {
            CONN_TRACE_FAILED_INNER("ConnProtocol::Send(&temp,1,0,addr)", rc);
            return rc;
        }
    }
    return 0;
}
