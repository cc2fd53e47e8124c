// The first byte chooses the layer: even, the detection layer of a server
// connection (which replaces itself by the keep-alive framing); odd, the
// application framing over a record that reads a 6-byte header with a 2-byte
// length at offset 2. The rest is fed in pieces whose sizes the input chooses.
#include "conn/ConnExternalProtocol.h"
#include "conn/ConnLibBase.h"
#include "conn/ConnSetupProtocol.h"
#include "conn/ConnectionPort.h"

#include <cstdint>
#include <cstdlib>

namespace {
class FuzzLib : public ConnLibBase {
public:
    FuzzLib() : ConnLibBase(ConnSingleThreadModelInstance()) {}
    int Init(const CONN_CREATE*) override { return 0; }
    int CreateTimer(const CONN_CREATE*, CONN_EVENT_PROC, int, CONN_HTIMER**) override { return 1020; }
    int DeleteTimer(CONN_HTIMER** h) override {
        *h = nullptr;
        return 1019;
    }
    int IoCtl(int, int, void*, int) override { return 1024; }
    int AddConnection(ConnectionPort*) override { return 0; }
    int RemoveConnection(ConnectionPort*) override { return 0; }
    int CloseConnection(int) override { return 0; }
};

int Deliver(CONN_EVENT* e) {
    if (e->event == CONN_EVENT_QUEUED) {
        auto* q = static_cast<conn_queue*>(const_cast<void*>(e->data));
        while (request* r = conn_queue_take(q)) {
            if (r->req_length < 0 || (r->req_length > 0 && !r->req_data))
                std::abort();
            conn_request_free(r);
        }
    }
    return 0;
}

int PacketLength(connection*, const unsigned char* d, int n) {
    if (n < 6)
        return 0;
    int len = (d[2] << 8) | d[3];
    if (len < 2)
        return -1;
    return 4 + len;
}
int ProcessInput(connection*, const unsigned char* d, int len, unsigned char** out, int* outLen) {
    if (len < 6)
        std::abort();
    *out = const_cast<unsigned char*>(d + 6);
    *outLen = len - 6;
    return 0;
}
protocol record = {nullptr, nullptr, PacketLength, ProcessInput, nullptr, nullptr, nullptr, nullptr, 6};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzLib* lib = [] {
        auto* l = new FuzzLib;
        l->AddRef("fuzz");
        return l;
    }();
    if (size == 0)
        return 0;
    auto* conn = new ConnectionPort(*lib);
    conn->AddRef("fuzz");
    CONN_CREATE info{};
    conn->Init(&info, Deliver);
    ConnProtocol* proto;
    if (data[0] & 1)
        proto = new ConnExternalProtocol(conn, &record);
    else
        proto = new ConnSetupProtocol(conn);
    conn->Bind(proto);
    conn->m_protocol = proto;
    size_t at = 1;
    while (at < size) {
        size_t piece = 1 + data[at] % 64;
        ++at;
        if (piece > size - at)
            piece = size - at;
        // The detection layer may have replaced itself: feed the current framing.
        int rc = conn->m_protocol->HandleInput(data + at, static_cast<unsigned>(piece), nullptr, nullptr);
        at += piece;
        if (rc >= 1000)
            break;
    }
    conn->Release("fuzz");
    return 0;
}
