// The configuration server simulator's readers on arbitrary client bytes:
// framing with the packet extension and ADDP packets, fed in pieces whose
// sizes come from the input; every message checked against the tables with
// its records and lists read; and the record, list and text readers on the
// same bytes taken as a record text of a type the input picks.
#include "csim/messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const csim::Cipher& cipher() {
    static const csim::Cipher c("2B7E151628AED2A6ABF7158809CF4F3C");
    return c;
}

// What a reader accepts, the writers must write again, and reading that
// must give the same text once more.
void records(std::string_view text, const csim::TypeDesc* t, csim::Enc e, uint32_t protocol) {
    csim::CodecOptions o;
    o.protocol = protocol;
    o.cipher = &cipher();
    std::vector<csim::Record> rs;
    std::string err;
    if (!csim::decodeRecords(text, t, e, o, 0, rs, err)) {
        if (err.empty())
            std::abort();
        return;
    }
    for (const auto& r : rs) {
        std::string again, err2;
        if (!csim::encodeRecord(r, e, o, again, err2))
            continue; // a password the cipher cannot take back (over 255 bytes)
        // The writers may tidy what they read (a trailing blank, a number
        // read from a string item); once written, a text reads back to itself.
        std::size_t at = 0;
        csim::Record back;
        std::string third;
        if (!csim::decodeRecord(again, at, t, e, o, back, err2) || at != again.size() ||
            !csim::encodeRecord(back, e, o, third, err2) || third != again)
            std::abort();
        (void)r.describe();
    }
    (void)csim::recordsJson(rs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const std::size_t step = data[0] % 23 + 1;
    const uint32_t protocols[] = {300, 303, 353, 359, 360, 364, 365, 369, 376, 379};
    const uint32_t protocol = protocols[data[1] % 10];
    const char* p = reinterpret_cast<const char*>(data + 2);
    const std::size_t n = size - 2;

    csim::FrameReader r;
    csim::Packet pk;
    csim::DecodeOptions o;
    o.protocol = protocol;
    o.cipher = &cipher();
    for (std::size_t off = 0; off < n; off += step) {
        r.feed(p + off, std::min(step, n - off));
        while (r.next(pk)) {
            if (pk.kind != csim::Packet::Data)
                continue;
            csim::Decoded d = csim::decode(pk.body, o);
            (void)csim::describe(d);
            (void)csim::jsonTwin(d);
            csim::Message m;
            std::string err;
            if (csim::decodeMessage(pk.body, m, err)) {
                // The packed form is what was read, but for the count byte.
                std::string again = csim::encodeMessage(m);
                if (again.substr(1) != pk.body.substr(1))
                    std::abort();
            }
        }
    }
    if (r.broken() && r.error().empty())
        std::abort();

    // The same bytes as a record text, a packed list and a list text.
    static const std::vector<const csim::TypeDesc*> types = [] {
        std::vector<const csim::TypeDesc*> v;
        for (int t : {1, 2, 3, 9, 10, 32, 33})
            for (csim::Class c : {csim::Class::Object, csim::Class::Delta})
                v.push_back(csim::findType(c, t));
        v.push_back(csim::findType(csim::Class::Brief, 3));
        for (int s : {1033, 1035, 1042})
            v.push_back(csim::findType(csim::Class::Struct, s));
        return v;
    }();
    std::string_view text(p, n);
    const csim::TypeDesc* t = types[data[0] % types.size()];
    records(text, t, data[1] & 0x80 ? csim::Enc::Positional : csim::Enc::Named, protocol);
    csim::KvList l;
    std::string err;
    if (csim::decodeKv(text, l, err)) {
        csim::KvList back;
        if (!csim::decodeKv(csim::encodeKv(l), back, err) || !(back == l))
            std::abort();
    }
    csim::CodecOptions co;
    co.protocol = protocol;
    (void)csim::decodeKvText(text, co, l, err);
    (void)csim::printable(text, csim::Enc::Positional);
    return 0;
}
