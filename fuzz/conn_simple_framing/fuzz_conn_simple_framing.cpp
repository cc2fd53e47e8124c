// Feeds arbitrary bytes, cut into pieces whose sizes the input chooses, to the
// simple framing of one connection, and checks every message it completes.
#include "conn/ConnLibBase.h"
#include "conn/ConnSimpleProtocol.h"
#include "conn/ConnectionPort.h"

#include <cstdint>
#include <cstdlib>

namespace {
// Runs the framing of a single ConnectionPort inside the fuzzer process. FuzzLib answers the
// library's virtual calls with fixed codes, and Deliver empties the message queue when a queued
// event arrives. One FuzzLib serves all runs, while each run binds a new framing object to a new
// connection and releases that connection at the end.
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
            // An empty message may have a null data pointer; a negative length or a missing body
            // may not pass.
            if (r->req_length < 0 || (r->req_length > 0 && !r->req_data))
                std::abort();
            conn_request_free(r);
        }
    }
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzLib* lib = [] {
        conn_set_max_message_size(1 << 20);
        auto* l = new FuzzLib;
        l->AddRef("fuzz");
        return l;
    }();
    auto* conn = new ConnectionPort(*lib);
    conn->AddRef("fuzz");
    CONN_CREATE info{};
    conn->Init(&info, Deliver);
    auto* proto = new ConnSimpleProtocol(conn);
    conn->Bind(proto);
    conn->m_protocol = proto;
    size_t at = 0;
    while (at < size) {
        // The size byte is consumed, not fed: 0 gives 1, 63 gives 64, 64 gives 1 again. If it is
        // the last input byte, the piece is cut to 0 bytes.
        size_t piece = 1 + data[at] % 64;
        ++at;
        if (piece > size - at)
            piece = size - at;
        int rc = proto->HandleInput(data + at, static_cast<unsigned>(piece), nullptr, nullptr);
        if (proto->body && proto->bodySize > (1u << 20))
            std::abort();
        at += piece;
        // Feeding goes on after an error code, but 1002 must leave the parser in its broken state.
        if (rc == 1002 && proto->parseState != PARSE_BROKEN)
            std::abort();
    }
    conn->Release("fuzz");
    return 0;
}
