// The message server simulator's readers on arbitrary client bytes: the
// framing, fed in pieces whose sizes come from the input, then every whole
// message through the message, log-record and key-value list readers. What
// a reader takes, its writer writes back to bytes that read the same.
#include "msim/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check_body(const std::string& body) {
    std::string why;
    msim::Packed p;
    if (msim::decodePacked(body, p, why)) {
        msim::Packed again;
        if (!msim::decodePacked(msim::encodePacked(p), again, why) || again.attrs.size() != p.attrs.size())
            std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    msim::Message m;
    if (msim::decodeMessage(body, m, why)) {
        msim::Message again;
        if (!msim::decodeMessage(msim::encodeMessage(m), again, why) || again.type != m.type ||
            again.data != m.data)
            std::abort();
        if (m.type == 1101 && m.data) {
            msim::LogRecord r;
            if (msim::decodeLogRecord(*m.data, r, why)) {
                msim::LogRecord back;
                if (!msim::decodeLogRecord(msim::encodeLogRecord(r), back, why) || back.text != r.text ||
                    back.header != r.header || back.id != r.id)
                    std::abort();
            }
        }
    }
    // The body as a packed key-value list, as a list attribute carries one.
    msim::KvList l;
    if (msim::decodeKvList(body, l, why)) {
        msim::KvList again;
        if (!msim::decodeKvList(msim::encodeKvList(l), again, why) || again.size() != l.size())
            std::abort();
    }
    msim::LogRecord r;
    msim::decodeLogRecord(body, r, why);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::size_t step = data[0] % 23 + 1;
    const char* p = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    // Each piece's bytes also go through the readers as a whole body.
    check_body(std::string(p, left));
    msim::FrameReader r;
    std::string body, why;
    while (left > 0) {
        std::size_t n = left < step ? left : step;
        r.feed(p, n);
        p += n;
        left -= n;
        for (;;) {
            auto res = r.next(body, why);
            if (res == msim::FrameReader::Result::Message)
                check_body(body);
            else if (res == msim::FrameReader::Result::Error && why.empty())
                std::abort();
            if (res != msim::FrameReader::Result::Message)
                break;
        }
    }
    return 0;
}
