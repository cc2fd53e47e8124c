// Simple length framing: receive state machine and the framed send.
#include "conn/ConnSimpleProtocol.h"

#include "conn/ConnectionPort.h"
#include "conn/PortTrace.h"

#include <cstring>
#include <new>

// Cuts a byte stream into messages and frames outgoing ones, each packet led by a 4-byte
// big-endian length. Receive loops over the input by parseState: ReadHeader chooses between body
// and control, ReadBody and ReadControl take what has arrived, and HandlePacket passes a completed
// body to AddRequest. A message above 16380 bytes is announced by an extension packet, which holds
// this mark and the total, and then travels as ordinary packets that the receiver joins in one
// body. Progress is kept in member counters, so a read may end in the middle of a header or body.
const char PACKET_EXTENSION_MARK[25] = "$PACKET EXTENSION V1.00$";

namespace {
// Generous for any message the system exchanges, far below what would let a
// peer exhaust memory with one header.
constinit uint32_t max_message_size = 64u * 1024u * 1024u;
} // namespace

uint32_t conn_get_max_message_size() {
    return max_message_size;
}
void conn_set_max_message_size(uint32_t bytes) {
    // Zero restores the default of 64 MiB instead of refusing every extension.
    max_message_size = bytes ? bytes : 64u * 1024u * 1024u;
}

ConnSimpleProtocol::~ConnSimpleProtocol() {
    FreeBody();
}

void ConnSimpleProtocol::FreeBody() {
    // The buffer is released with the size it was allocated with, so callers must clear bodySize
    // only after this call.
    if (body)
        ConnFreeBuffer(body, static_cast<int>(bodySize));
    body = nullptr;
}

int ConnSimpleProtocol::Clone(ConnPort*& port) {
    port = new (std::nothrow) ConnSimpleProtocol(nullptr);
    return port ? 0 : 1001;
}

int ConnSimpleProtocol::GetControlRequestSize(const unsigned char*, int) {
    return 0;
}

int ConnSimpleProtocol::HandleControlPacket(const unsigned char*, int) {
    return 1002;
}

int32_t ConnSimpleProtocol::GetRequestSize(const unsigned char* h, int) {
    return static_cast<int32_t>(conn_get_int32(h));
}

int ConnSimpleProtocol::HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from,
                                    PORT_SCAN_ARGS* args) {
    EnterInput();
    return LeaveInput(Receive(data, size, from, args));
}

int ConnSimpleProtocol::Receive(const void* data, unsigned size, const CONN_ADDRESS* from,
                                PORT_SCAN_ARGS* args) {
    auto* p = static_cast<const unsigned char*>(data);
    int left = static_cast<int>(size);
    // The second condition lets a broken connection answer 1002 even when it is given no bytes.
    while (left > 0 || parseState == PARSE_BROKEN) {
        int used;
        switch (parseState) {
        case PARSE_HEADER:
            used = ReadHeader(p, left);
            break;
        case PARSE_BODY:
            used = ReadBody(p, left, args);
            break;
        case PARSE_CONTROL:
            used = ReadControl(p, left);
            break;
        default:
            used = -1;
            break;
        }
        // Tested before the error check because a handler run by the step above may have replaced
        // this layer; parseState then no longer matters.
        if (Retired()) {
            // The procedure changed the framing: the rest is the new one's.
            return used < 0 ? 1002 : PassOn(p + used, static_cast<unsigned>(left - used), from, args);
        }
        // The broken state is final: later input falls into the default case above and fails
        // again, since the packet boundaries are lost.
        if (used < 0) {
            parseState = PARSE_BROKEN;
            return 1002;
        }
        p += used;
        left -= used;
    }
    return DispatchRequests(args);
}

int ConnSimpleProtocol::ReadHeader(const unsigned char* data, int size) {
    // Takes only what the header still lacks: with 3 bytes stored and 10 offered, one is taken and
    // the other 9 are left for the next state.
    int take = 4 - headerPtr;
    if (take > size)
        take = size;
    std::memcpy(header + headerPtr, data, static_cast<size_t>(take));
    headerPtr += take;
    if (headerPtr < 4)
        return take;
    int ctrl = GetControlRequestSize(header, 4);
    if (ctrl != 0) {
        if (ctrl > 0 && ctrl + 4 <= static_cast<int>(sizeof ctrlpacket)) {
            parseState = PARSE_CONTROL;
            packetSize = ctrl;
            // The header is already the start of the control packet, because header points at
            // ctrlpacket. ctrl therefore counts those 4 bytes, and reading goes on at offset 4.
            packetPtr = 4;
            return take;
        }
        PORT_TRACE_ERROR("conn:sp: invalid control protocol size,%d\n", ctrl);
        RaiseException(1002, 0, nullptr);
        return -1;
    }
    int32_t len = GetRequestSize(header, 4);
    // An empty packet is skipped and the next 4 bytes are read as a new header.
    if (len == 0) {
        headerPtr = 0;
        return take;
    }
    if (len < 0 || len > kMaxPacket) {
        if (header[0] == 'p' && header[1] == '2') {
            PORT_TRACE_ERROR("conn:sp: wrong protocol configured, addp detected\n");
        } else {
            PORT_TRACE_ERROR("conn:sp: wrong protocol\n");
            if (conn_trace_flags & 0x1000)
                conn_dump("header", header, 4);
        }
        RaiseException(1002, 0, nullptr);
        return -1;
    }
    parseState = PARSE_BODY;
    packetSize = len;
    packetPtr = 0;
    // A bodySize already set means an extension has allocated the body, so this packet is appended
    // at bodyPtr. For a total of 40000 the packets carry 16380, 16380 and 7240 bytes.
    if (bodySize == 0) {
        bodySize = static_cast<uint32_t>(len);
        bodyPtr = 0;
    }
    return take;
}

int ConnSimpleProtocol::ReadBody(const unsigned char* data, int size, PORT_SCAN_ARGS* args) {
    // The size comparison keeps out the parts of an extended message, whose bodySize is the whole
    // total, and the last condition leaves the extension packet itself to HandlePacket.
    if (!body && bodyPtr == 0 && packetPtr == 0 && bodySize == static_cast<uint32_t>(packetSize) &&
        size >= packetSize && parent && parent->api_version != 0 &&
        !(packetSize == kExtensionSize && std::memcmp(data, PACKET_EXTENSION_MARK, 24) == 0)) {
        // A whole plain message among the bytes read, for a procedure that
        // gets a message's bytes only for the call: handed up where it lies,
        // without the copy into a body of its own.
        const int n = packetSize;
        // The parser is reset before the call, so it already expects a header while the procedure
        // runs; n keeps the length to consume.
        headerPtr = 0;
        packetPtr = 0;
        packetSize = 0;
        bodySize = 0;
        parseState = PARSE_HEADER;
        if (parent->HandleInput(data, static_cast<unsigned>(n), nullptr, args) != 0) {
            if (conn_trace_flags & 0x2000000)
                conn_printf("Error handle request\n");
            return -1;
        }
        return n;
    }
    if (!body) {
        body = static_cast<unsigned char*>(ConnAllocBuffer(static_cast<int>(bodySize)));
        if (!body) {
            RaiseException(1001, 0, nullptr);
            return -1;
        }
    }
    int take = packetSize - packetPtr;
    if (take > size)
        take = size;
    // fit is what gets copied, take what gets consumed. With bodySize 20000, bodyPtr 16380 and
    // 5000 bytes offered, 3620 are copied, yet all 5000 count as read so that the next header is
    // found in the right place.
    int fit = take;
    if (static_cast<uint32_t>(bodyPtr) + static_cast<uint32_t>(take) > bodySize) {
        PORT_TRACE_ERROR("conn:sp: detected malformed message.  bodySize = %u, bodyPtr = %d, size = %d\n",
                         bodySize, bodyPtr, take);
        // The excess is consumed and dropped: nothing is written past the body.
        fit = static_cast<int>(bodySize) - bodyPtr;
    }
    std::memcpy(body + bodyPtr, data, static_cast<size_t>(fit));
    bodyPtr += fit;
    packetPtr += take;
    if (packetPtr == packetSize) {
        int rc = HandlePacket(args);
        if (rc != 0) {
            if (conn_trace_flags & 0x2000000)
                conn_printf("Error handle request\n");
            return -1;
        }
    }
    return take;
}

int ConnSimpleProtocol::HandlePacket(PORT_SCAN_ARGS* args) {
    headerPtr = 0;
    packetPtr = 0;
    packetSize = 0;
    parseState = PARSE_HEADER;
    // Only 24 bytes are compared, leaving out the array's terminating zero; the last 4 of the 28
    // hold the total.
    if (bodySize == kExtensionSize && bodyPtr == kExtensionSize &&
        std::memcmp(body, PACKET_EXTENSION_MARK, 24) == 0) {
        uint32_t total = conn_get_int32(body + 24);
        FreeBody();
        bodySize = 0;
        bodyPtr = 0;
        if (total == 0 || total > max_message_size) {
            // A peer never chooses a huge allocation; a total of 0 would leave
            // a body of another size than the one recorded.
            PORT_TRACE_ERROR("conn:sp: extension of %u bytes refused, the limit is %u\n", total,
                             max_message_size);
            RaiseException(1002, 0, nullptr);
            return 1002;
        }
        body = static_cast<unsigned char*>(ConnAllocBuffer(static_cast<int>(total)));
        if (!body) {
            RaiseException(1001, 0, nullptr);
            return 1001;
        }
        // The body is now allocated but empty, with bodyPtr at 0, and the parser waits for a
        // header. The packets that follow fill it until bodyPtr reaches this total.
        bodySize = total;
        return 0;
    }
    // Part of an extended message: the body stays and the next packet continues it.
    if (static_cast<uint32_t>(bodyPtr) < bodySize)
        return 0;
    // The members are cleared before the hand-over, so neither the destructor nor the next packet
    // touches a buffer this layer has given away.
    unsigned char* msg = body;
    uint32_t n = bodySize;
    body = nullptr;
    bodySize = 0;
    bodyPtr = 0;
    return AddRequest(msg, n, nullptr, args);
}

int ConnSimpleProtocol::ReadControl(const unsigned char* data, int size) {
    int take = packetSize - packetPtr;
    if (take > size)
        take = size;
    std::memcpy(ctrlpacket + packetPtr, data, static_cast<size_t>(take));
    packetPtr += take;
    if (packetPtr == packetSize) {
        if (HandleControlPacket(ctrlpacket, packetSize) != 0) {
            if (conn_trace_flags & 0x2000000)
                conn_printf("Error handle control request\n");
            return -1;
        }
        // The counters are reset only after the handler has returned, since the next header
        // overwrites the start of ctrlpacket.
        parseState = PARSE_HEADER;
        headerPtr = 0;
        packetPtr = 0;
    }
    return take;
}

int ConnSimpleProtocol::Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) {
    if (!buffers) {
        PORT_TRACE_NULL_ARG("buffer");
        return 1014;
    }
    if (context) {
        // Bytes sent around the framing would break the peer's stream.
        PORT_TRACE_ERROR("conn:sp: a send with a completion context cannot be framed\n");
        return 1014;
    }
    // Eight buffers and the length header fill the 9 entries of the short path's list.
    if (count > 8 || count < 0)
        return 1014;
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (buffers[i].size < 0)
            return 1014;
        total += static_cast<uint64_t>(buffers[i].size);
    }
    if (total > 0x7fffffffu)
        return 1014;
    // Up to 16380 bytes go out as a single packet in one call, with the caller's buffers passed on
    // uncopied.
    if (total <= kSendChunk) {
        unsigned char h[4];
        hton32ptr(static_cast<uint32_t>(total), h);
        CBUFFER list[9];
        list[0] = {h, 4};
        for (int i = 0; i < count; ++i)
            list[i + 1] = buffers[i];
        return ConnPort::Send(list, count + 1, nullptr, to);
    }
    unsigned char ext[32];
    // The extension is itself a packet of length 28: 4 bytes of length, 24 of mark and 4 of total
    // make the 32 bytes sent.
    hton32ptr(kExtensionSize, ext);
    std::memcpy(ext + 4, PACKET_EXTENSION_MARK, 24);
    hton32ptr(static_cast<uint32_t>(total), ext + 28);
    // Chunk headers live until their entries went down; at most 7 per call.
    unsigned char heads[8][4];
    CBUFFER list[15];
    int n = 0, nh = 0;
    list[n++] = {ext, 32};
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        auto* p = static_cast<const unsigned char*>(buffers[i].data);
        int left = buffers[i].size;
        while (left > 0) {
            // Chunks do not cross buffer borders: buffers of 100 and 40000 bytes give packets of
            // 100, 16380, 16380 and 7240. An empty buffer adds none.
            int chunk = left > kSendChunk ? kSendChunk : left;
            hton32ptr(static_cast<uint32_t>(chunk), heads[nh]);
            list[n++] = {heads[nh++], 4};
            list[n++] = {p, chunk};
            p += chunk;
            left -= chunk;
            // Each chunk adds two entries. The first batch starts with the extension and is sent
            // at 15 entries, later ones at 14, both after 7 chunks, so neither list nor heads
            // overflows.
            if (n > 13) {
                rc = ConnPort::Send(list, n, nullptr, to);
                if (rc >= 1000) {
                    PORT_TRACE_CALL("Port::Send(temp,bufCount,0,addr)", rc);
                    return rc;
                }
                n = nh = 0;
            }
        }
    }
    // Sends what the last batch left over; n is 0 when the final chunk had just filled one.
    if (n > 0)
        rc = ConnPort::Send(list, n, nullptr, to);
    return rc;
}
