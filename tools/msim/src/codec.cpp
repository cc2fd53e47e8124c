// The simulator's own readers and writers of the message-server wire.
#include "msim/codec.h"

#include <cstdint>
#include <cstring>

namespace msim {

namespace {

// Converts between wire bytes and structures in layers. frame and FrameReader deal with
// length-prefixed packets and with long messages split over several of them; the packed functions
// turn one message body into numbered, typed attributes; the list functions handle nested
// key-value lists carried inside attributes. decodeMessage and decodeLogRecord sit on top and pick
// fields out of the attributes through Fields, which remembers the first problem. Decoders return
// false with the reason in why, and may leave a partly filled result. FrameReader alone keeps
// state from one call to the next.
constexpr std::size_t kMaxPacket = 16383; // what a receiver takes in one packet
constexpr std::size_t kChunk = 16380;     // what a sender puts in one
constexpr char kMarker[] = "$PACKET EXTENSION V1.00$";
constexpr uint32_t kMaxLong = 64u << 20; // a long message the simulator still takes

uint32_t be32(const unsigned char* p) {
    // The casts matter: a byte is promoted to int, and one of 0x80 or more shifted left by 24
    // would reach the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t be16(const unsigned char* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
void put32(std::string& s, uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    s.append(b, 4);
}
// Writes the low 16 bits only, so callers must keep v at 65535 or below; 0x12345 would go out as
// 0x2345.
void put16(std::string& s, uint32_t v) {
    char b[2] = {char(v >> 8), char(v)};
    s.append(b, 2);
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

// Bounds-checked cursor over bytes.
class Cursor {
public:
    // Holds a view, not a copy, so the bytes must outlive the cursor. A read that does not fit
    // returns false and moves nothing, which keeps pos_ within the size and left() from wrapping.
    explicit Cursor(std::string_view b) : b_(b) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return b_.size() - pos_; }
    bool done() const { return pos_ >= b_.size(); }
    bool u8(uint8_t& v) {
        if (left() < 1)
            return false;
        v = uint8_t(b_[pos_++]);
        return true;
    }
    // The result is 32 bits wide so that a decoder can use one length variable for both the 16-bit
    // and the 32-bit forms.
    bool u16(uint32_t& v) {
        if (left() < 2)
            return false;
        v = be16(p());
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4)
            return false;
        v = be32(p());
        pos_ += 4;
        return true;
    }
    bool bytes(std::size_t n, std::string& out) {
        if (left() < n)
            return false;
        out.assign(b_.data() + pos_, n);
        pos_ += n;
        return true;
    }

private:
    const unsigned char* p() const { return reinterpret_cast<const unsigned char*>(b_.data()) + pos_; }
    std::string_view b_;
    std::size_t pos_ = 0;
};

// The result is false in every case, so a decoder can set the reason and leave in one return
// statement.
bool fail(std::string& why, std::string text) {
    why = std::move(text);
    return false;
}

} // namespace

// ---- framing --------------------------------------------------------------------

std::string frame(std::string_view body) {
    std::string out;
    // A body that fits goes out as one packet, its length and then its bytes. An empty body
    // becomes a bare zero length, which FrameReader skips without reporting a message.
    if (body.size() <= kChunk) {
        out.reserve(body.size() + 4);
        put32(out, uint32_t(body.size()));
        out.append(body);
        return out;
    }
    // A longer body is announced by a 28-byte packet, the 24 marker characters and the full size,
    // and then cut up. For 40000 bytes the chunks are 16380, 16380 and 7240, each with its own
    // length in front. The 32 reserved here is that first packet with its length.
    out.reserve(body.size() + 32 + 4 * (body.size() / kChunk + 1));
    put32(out, 28);
    out.append(kMarker, 24);
    put32(out, uint32_t(body.size()));
    for (std::size_t off = 0; off < body.size(); off += kChunk) {
        std::size_t n = std::min(kChunk, body.size() - off);
        put32(out, uint32_t(n));
        out.append(body.substr(off, n));
    }
    return out;
}

// Hands out one complete message per call, passing over packets that carry none. More leaves an
// incomplete packet in the buffer, to be looked at again when further bytes have arrived. After an
// Error the position of the next packet is unknown, so broken_ makes every later call fail too;
// only the first failure gives the actual reason.
FrameReader::Result FrameReader::next(std::string& body, std::string& why) {
    for (;;) {
        if (broken_) {
            why = "stream broken";
            return Result::Error;
        }
        // Drops the consumed front only when it is large and more than half of the buffer, so that
        // the bytes moved are fewer than those already consumed: at pos_ 70000 of 100000, 30000
        // move. It has to happen before h and packet are set, since they point into buf_.
        if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        std::size_t avail = buf_.size() - pos_;
        if (avail < 4)
            return Result::More;
        const auto* h = reinterpret_cast<const unsigned char*>(buf_.data()) + pos_;
        uint32_t len = be32(h);
        // A zero length is a packet without content: its 4 bytes are consumed and reading goes on.
        if (len == 0) {
            pos_ += 4;
            continue;
        }
        // Checked before waiting for the content, as a bad length might never be filled. The
        // letters 'p' and '2' read as the top of a length give at least 0x70320000, so such a
        // packet ends up here and gets its own message.
        if (len > kMaxPacket) {
            broken_ = true;
            why = h[0] == 'p' && h[1] == '2' ? "keep-alive packet on a simple framing"
                                             : "packet length " + num(len) + " above 16383";
            return Result::Error;
        }
        if (avail < 4 + len)
            return Result::More;
        std::string_view packet(buf_.data() + pos_ + 4, len);
        pos_ += 4 + len;
        // A header yields no message itself; it sets the size to collect. One that arrives while a
        // long message is still incomplete discards the chunks gathered so far and starts over.
        if (len == 28 && packet.substr(0, 24) == kMarker) {
            total_ = be32(reinterpret_cast<const unsigned char*>(packet.data()) + 24);
            // The limit comes before the reserve below, so an announced size cannot make the
            // reader allocate more than 64 MiB. Zero is refused because no chunk could ever
            // complete it.
            if (total_ == 0 || total_ > kMaxLong) {
                broken_ = true;
                why = "extension header announces " + num(total_) + " bytes";
                return Result::Error;
            }
            extension_ = true;
            long_.clear();
            long_.reserve(total_);
            continue;
        }
        if (!extension_) {
            body.assign(packet);
            return Result::Message;
        }
        // Chunks may be of any size a packet allows, but their sum must land exactly on the
        // announced total; one that would overshoot breaks the stream.
        if (long_.size() + packet.size() > total_) {
            broken_ = true;
            why = "chunks run past the announced " + num(total_) + " bytes";
            return Result::Error;
        }
        long_.append(packet);
        if (long_.size() == total_) {
            extension_ = false;
            // Swapping spares a copy of what may be many megabytes. The caller's old content ends
            // up in long_, hence the clear after it.
            body.swap(long_);
            long_.clear();
            return Result::Message;
        }
    }
}

// ---- packed attribute message ---------------------------------------------------

Attr Attr::integer(uint32_t id, int32_t v) {
    Attr a;
    a.id = id;
    a.letter = 'i';
    a.i = v;
    return a;
}
Attr Attr::text(uint32_t id, std::string s) {
    Attr a;
    a.id = id;
    // The length of 's' counts just the text, so 65535 still fits in its 16 bits. The letter is
    // chosen before the move, while s still has its size.
    a.letter = s.size() <= 65535 ? 's' : 'S';
    a.bytes = std::move(s);
    return a;
}
Attr Attr::binary(uint32_t id, std::string b) {
    Attr a;
    a.id = id;
    // The 16-bit length of 'b' includes its own two bytes, so the content can be 65533 bytes at
    // most before the 32-bit 'B' is needed.
    a.letter = b.size() <= 65533 ? 'b' : 'B';
    a.bytes = std::move(b);
    return a;
}
// A packed list opens with a 16-bit total that counts itself, which is just how the length of a
// 'b' attribute counts. The two are therefore the same bytes on the wire: a 10-byte list is stored
// here as 8 bytes, and encodePacked writes 8 + 2 = 10 in front again. A list too long for 16 bits
// goes whole into a 'B'.
Attr Attr::list(uint32_t id, const std::string& packedList) {
    Attr a;
    a.id = id;
    if (packedList.size() >= 2 && packedList.size() <= 65535) {
        a.letter = 'b';
        a.bytes = packedList.substr(2);
    } else {
        a.letter = 'B';
        a.bytes = packedList;
    }
    return a;
}
// Undoes what list() did: for 'b' the total is put back in front, so the result can go straight to
// decodeKvList. Other letters already hold the complete list.
std::string Attr::listBytes() const {
    if (letter != 'b')
        return bytes;
    std::string s;
    put16(s, uint32_t(bytes.size() + 2));
    return s + bytes;
}

// Returns the first attribute with the id, or null. The pointer goes into attrs and holds only
// while that vector is unchanged.
const Attr* Packed::find(uint32_t want) const {
    for (const Attr& a : attrs)
        if (a.id == want)
            return &a;
    return nullptr;
}

bool decodePacked(std::string_view bytes, Packed& out, std::string& why) {
    out = Packed{};
    Cursor c(bytes);
    uint8_t count = 0;
    if (!c.u8(count) || !c.u32(out.id))
        return fail(why, "message of " + num(bytes.size()) + " bytes is shorter than its header");
    // The count is kept for the caller but not compared with anything: the loop below runs until
    // the bytes are used up.
    out.count = count;
    while (!c.done()) {
        std::size_t at = c.pos();
        Attr a;
        uint8_t letter = 0;
        if (!c.u32(a.id) || !c.u8(letter))
            return fail(why, "attribute at offset " + num(at) + " cut short");
        a.letter = char(letter);
        uint32_t n = 0;
        bool ok;
        switch (a.letter) {
        case 'i':
            ok = c.u32(n);
            a.i = int32_t(n);
            break;
        case 'l': {
            uint32_t hi = 0, lo = 0;
            ok = c.u32(hi) && c.u32(lo);
            a.l = uint64_t(hi) << 32 | lo;
            break;
        }
        case 's':
            ok = c.u16(n) && c.bytes(n, a.bytes);
            break;
        case 'S':
        case 'B':
            if (!c.u32(n))
                return fail(why, "attribute " + num(a.id) + " cut short");
            // The top bit would make the length negative as a signed number, so it gets a message
            // of its own instead of being reported as an overrun.
            if (n & 0x80000000u)
                return fail(why, "attribute " + num(a.id) + " has a negative length");
            ok = c.bytes(n, a.bytes);
            break;
        case 'b':
            if (!c.u16(n))
                return fail(why, "attribute " + num(a.id) + " cut short");
            // The length includes its own two bytes. Without this check n - 2, being unsigned,
            // would wrap for a length of 1 to 4294967295.
            if (n < 2)
                return fail(why, "attribute " + num(a.id) + ": 'b' length " + num(n) + " below 2");
            ok = c.bytes(n - 2, a.bytes);
            break;
        default:
            return fail(why, "unknown type letter " + printable(std::string(1, a.letter)) + " at offset " +
                                 num(at + 4));
        }
        if (!ok)
            return fail(why, "attribute " + num(a.id) + " runs past the end of the message");
        out.attrs.push_back(std::move(a));
    }
    return true;
}

std::string encodePacked(const Packed& p) {
    std::string out;
    // 5 is the count byte and the id; 9 is an attribute's id, its letter and up to 4 bytes of
    // length or integer. An 'l' needs more, but this only sizes the reserve.
    std::size_t size = 5;
    for (const Attr& a : p.attrs)
        size += 9 + a.bytes.size();
    out.reserve(size);
    // One byte holds the count, so it is taken modulo 256: 300 attributes are written as 44.
    // decodePacked reads them all anyway, as it goes by the bytes.
    out.push_back(char(p.attrs.size() & 0xFF));
    put32(out, p.id);
    for (const Attr& a : p.attrs) {
        put32(out, a.id);
        out.push_back(a.letter);
        switch (a.letter) {
        case 'i':
            put32(out, uint32_t(a.i));
            break;
        case 'l':
            put32(out, uint32_t(a.l >> 32));
            put32(out, uint32_t(a.l));
            break;
        case 's':
            put16(out, uint32_t(a.bytes.size()));
            out += a.bytes;
            break;
        case 'b':
            put16(out, uint32_t(a.bytes.size() + 2));
            out += a.bytes;
            break;
        default: // 'S', 'B'
            put32(out, uint32_t(a.bytes.size()));
            out += a.bytes;
            break;
        }
    }
    return out;
}

// ---- packed key-value list --------------------------------------------------------

KvPair KvPair::str(std::string k, std::string v) {
    KvPair p;
    p.type = String;
    p.key = std::move(k);
    p.value = std::move(v);
    return p;
}
KvPair KvPair::num(std::string k, int32_t v) {
    KvPair p;
    p.type = Int;
    p.key = std::move(k);
    p.i = v;
    return p;
}
KvPair KvPair::sub(std::string k, std::vector<KvPair> l) {
    KvPair p;
    p.type = List;
    p.key = std::move(k);
    p.list = std::move(l);
    return p;
}

namespace {

// Reads one list, calling itself for nested ones. The outermost has depth 0, so 16 levels below it
// are accepted; the limit bounds the recursion, whose depth the input decides.
bool readList(std::string_view bytes, KvList& out, std::string& why, int depth) {
    if (depth > 16)
        return fail(why, "lists nested deeper than 16");
    Cursor c(bytes);
    uint32_t total = 0, count = 0;
    if (!c.u16(total) || !c.u16(count))
        return fail(why, "list of " + num(bytes.size()) + " bytes is shorter than its header");
    // A total of 0 stands for a size that does not fit in 16 bits, and is accepted only then. With
    // 10 bytes the total must be 10, and 0 fails; with 70000 bytes it must be 0.
    if (total == 0 ? bytes.size() <= 65535 : total != bytes.size())
        return fail(why, "list total " + num(total) + " but " + num(bytes.size()) + " bytes");
    out.clear();
    for (uint32_t k = 0; k < count; ++k) {
        KvPair p;
        uint8_t type = 0;
        uint32_t keyLen = 0, valueLen = 0;
        if (!c.u8(type) || !c.u16(keyLen) || !c.bytes(keyLen, p.key))
            return fail(why, "pair " + num(k) + " cut short");
        // The high bit of the type byte says that the value's length takes 32 bits instead of 16;
        // the low seven bits are the type itself.
        bool wide = type & 0x80;
        if (!(wide ? c.u32(valueLen) : c.u16(valueLen)))
            return fail(why, "pair " + num(k) + " cut short");
        std::string value;
        if (!c.bytes(valueLen, value))
            return fail(why, "value of pair '" + printable(p.key) + "' runs past the list");
        switch (type & 0x7F) {
        case KvPair::String:
        case KvPair::Binary:
            p.value = std::move(value);
            break;
        case KvPair::Unicode:
            if (valueLen % 2)
                return fail(why, "wide text of pair '" + printable(p.key) + "' of odd length");
            p.value = std::move(value);
            break;
        case KvPair::Int:
            // Must precede be32, which reads four bytes without looking at the size.
            if (valueLen != 4)
                return fail(why, "integer of pair '" + printable(p.key) + "' of " + num(valueLen) + " bytes");
            p.i = int32_t(be32(reinterpret_cast<const unsigned char*>(value.data())));
            break;
        case KvPair::List:
            // The nested list gets exactly the bytes of this value, so its own total and
            // trailing-byte checks apply to that span.
            if (!readList(value, p.list, why, depth + 1))
                return false;
            break;
        default:
            return fail(why, "pair '" + printable(p.key) + "' of type " + num(type & 0x7F));
        }
        p.type = KvPair::Type(type & 0x7F);
        out.push_back(std::move(p));
    }
    if (!c.done())
        return fail(why, num(c.left()) + " bytes after the last pair");
    return true;
}

// Appends the list with a total of 0 and fills the total in at the end, when the size is known.
// Each value is first built in its own string, because its length goes in front of it and decides
// whether the wide form is needed.
void writeList(const KvList& l, std::string& out) {
    std::size_t start = out.size();
    put16(out, 0);
    put16(out, uint32_t(l.size()));
    for (const KvPair& p : l) {
        std::string value;
        switch (p.type) {
        case KvPair::Int:
            put32(value, uint32_t(p.i));
            break;
        case KvPair::List:
            writeList(p.list, value);
            break;
        default:
            value = p.value;
            break;
        }
        bool wide = value.size() > 65535;
        out.push_back(char(p.type | (wide ? 0x80 : 0)));
        put16(out, uint32_t(p.key.size()));
        out += p.key;
        if (wide)
            put32(out, uint32_t(value.size()));
        else
            put16(out, uint32_t(value.size()));
        out += value;
    }
    std::size_t total = out.size() - start;
    // Above 65535 the 0 written at the start stays, which is the form readList expects for such a
    // size.
    if (total <= 65535) {
        out[start] = char(total >> 8);
        out[start + 1] = char(total);
    }
}

} // namespace

bool decodeKvList(std::string_view bytes, KvList& out, std::string& why) {
    return readList(bytes, out, why, 0);
}

std::string encodeKvList(const KvList& l) {
    std::string out;
    writeList(l, out);
    return out;
}

// Looks at this level only, not into nested lists; the first pair with the key wins, and null
// means there is none.
const KvPair* findKv(const KvList& l, std::string_view key) {
    for (const KvPair& p : l)
        if (p.key == key)
            return &p;
    return nullptr;
}

// ---- message-server message ---------------------------------------------------------

namespace {

// Typed lookups over a decoded message; the first problem is kept.
class Fields {
public:
    // Only the ids a reader looks at (below 32) may not repeat.
    Fields(const Packed& p, std::string& why) : p_(p), why_(why) {
        uint32_t seen = 0;
        for (const Attr& a : p.attrs) {
            // Ids from 32 up are skipped because the mask has 32 bits and a wider shift is
            // undefined. For id 5 the bit is 0x20, and finding it already set is the repeat.
            if (a.id >= 32)
                continue;
            if (seen & (1u << a.id))
                bad("attribute " + num(a.id) + " twice");
            seen |= 1u << a.id;
        }
    }
    bool ok() const { return ok_; }
    const Attr* get(uint32_t id) const { return p_.find(id); }
    // Absence is a problem only when the attribute is required, but a wrong type is one either
    // way. After a problem the caller goes on with a default value; ok() tells at the end whether
    // the whole can be used.
    std::optional<int32_t> integer(uint32_t id, bool required) {
        const Attr* a = get(id);
        if (!a) {
            if (required)
                bad("attribute " + num(id) + " missing");
            return std::nullopt;
        }
        if (!a->isInt()) {
            bad("attribute " + num(id) + " is '" + std::string(1, a->letter) + "', not an integer");
            return std::nullopt;
        }
        return a->i;
    }
    std::optional<std::string> text(uint32_t id, bool required, std::size_t max) {
        const Attr* a = get(id);
        if (!a) {
            if (required)
                bad("attribute " + num(id) + " missing");
            return std::nullopt;
        }
        if (!a->isText()) {
            bad("attribute " + num(id) + " is '" + std::string(1, a->letter) + "', not a text");
            return std::nullopt;
        }
        if (a->bytes.size() > max) {
            bad("attribute " + num(id) + " has " + num(a->bytes.size()) + " bytes, at most " + num(max) +
                " fit");
            return std::nullopt;
        }
        return a->bytes;
    }
    std::optional<std::string> binary(uint32_t id, bool required) {
        const Attr* a = get(id);
        if (!a) {
            if (required)
                bad("attribute " + num(id) + " missing");
            return std::nullopt;
        }
        if (!a->isBinary()) {
            bad("attribute " + num(id) + " is '" + std::string(1, a->letter) + "', not binary");
            return std::nullopt;
        }
        return a->bytes;
    }
    // Decodes the list just to check it and returns the packed bytes, not the pairs. get(id)
    // cannot be null here, since binary() has found the attribute.
    std::optional<std::string> list(uint32_t id) {
        auto b = binary(id, false);
        if (!b)
            return std::nullopt;
        std::string bytes = get(id)->listBytes();
        KvList l;
        std::string why;
        if (!decodeKvList(bytes, l, why)) {
            bad("attribute " + num(id) + ": " + why);
            return std::nullopt;
        }
        return bytes;
    }
    void bad(std::string text) {
        // Later problems often follow from the first, so only the first text is kept.
        if (ok_)
            why_ = std::move(text);
        ok_ = false;
    }

private:
    const Packed& p_;
    std::string& why_;
    bool ok_ = true;
};

} // namespace

bool decodeMessage(std::string_view body, Message& out, std::string& why) {
    out = Message{};
    Packed p;
    if (!decodePacked(body, p, why))
        return false;
    Fields f(p, why);
    out.type = p.id;
    out.guid1 = uint32_t(f.integer(0, true).value_or(0));
    out.guid2 = uint16_t(f.integer(1, true).value_or(0));
    out.guid3 = uint16_t(f.integer(2, true).value_or(0));
    if (auto g = f.binary(3, true)) {
        if (g->size() != 8)
            f.bad("attribute 3 has " + num(g->size()) + " bytes, not 8");
        else
            out.guid4 = *g;
    }
    // The type is carried twice, as the message id and as attribute 4, and the two must agree.
    if (auto t = f.integer(4, true); t && uint32_t(*t) != p.id)
        f.bad("attribute 4 (" + num(uint32_t(*t)) + ") is not the message id (" + num(p.id) + ")");
    out.priority = f.integer(5, true).value_or(0);
    out.origin = uint32_t(f.integer(6, true).value_or(0));
    out.keyFlags = f.integer(7, false).value_or(0);
    // Without a key the attribute must be left out, not sent as 0; encodeMessage does the same.
    if (f.get(7) && out.keyFlags == 0)
        f.bad("attribute 7 with key flags 0");
    // Each bit of the key flags must match the presence of its attribute. With flags 5, which is 1
    // + 4, attribute 8 is required and 9 is refused. Attribute 10 is the exception: it may be
    // missing although its flag is set, and szKey then stays unset.
    auto keyPart = [&](uint32_t id, int flag) {
        if ((out.keyFlags & flag) && !f.get(id) && id != 10)
            f.bad("key flag " + num(flag) + " without attribute " + num(id));
        if (!(out.keyFlags & flag) && f.get(id))
            f.bad("attribute " + num(id) + " without key flag " + num(flag));
    };
    keyPart(8, 1);
    keyPart(9, 2);
    keyPart(10, 4);
    out.iKey = f.integer(8, false).value_or(0);
    out.ulKey = uint32_t(f.integer(9, false).value_or(0));
    out.szKey = f.text(10, false, SIZE_MAX);
    out.keyList = f.list(11);
    out.timeGenerated = f.integer(12, true).value_or(0);
    out.timeReceived = f.integer(13, false);
    out.subscrType = uint32_t(f.integer(14, true).value_or(0));
    out.dataLength = f.integer(16, false);
    out.data = f.binary(15, false);
    // Data and its length come together or not at all, and must agree. The comparison is made in
    // 64 bits, so a negative length cannot match any size.
    if (out.dataLength && !out.data)
        f.bad("attribute 16 without 15");
    else if (out.data && !out.dataLength)
        f.bad("attribute 15 without 16");
    else if (out.data && int64_t(out.data->size()) != int64_t(*out.dataLength))
        f.bad("attribute 16 says " + num(uint32_t(*out.dataLength)) + " bytes, 15 has " +
              num(out.data->size()));
    out.dataList = f.list(17);
    return f.ok();
}

// Writes the attributes from the high ids down, though decodeMessage finds them by id and accepts
// any order. Key fields whose flag is not set are left out, since the decoder refuses them.
std::string encodeMessage(const Message& m) {
    Packed p;
    p.id = m.type;
    auto& a = p.attrs;
    if (m.dataList)
        a.push_back(Attr::list(17, *m.dataList));
    if (m.data) {
        a.push_back(Attr::binary(15, *m.data));
        // A dataLength set by the caller goes out as it stands, even if it differs from the data's
        // size; only an unset one is worked out.
        a.push_back(Attr::integer(16, m.dataLength.value_or(int32_t(m.data->size()))));
    }
    a.push_back(Attr::integer(14, int32_t(m.subscrType)));
    if (m.timeReceived)
        a.push_back(Attr::integer(13, *m.timeReceived));
    a.push_back(Attr::integer(12, m.timeGenerated));
    if (m.keyList)
        a.push_back(Attr::list(11, *m.keyList));
    if ((m.keyFlags & 4) && m.szKey)
        a.push_back(Attr::text(10, *m.szKey));
    if (m.keyFlags & 2)
        a.push_back(Attr::integer(9, int32_t(m.ulKey)));
    if (m.keyFlags & 1)
        a.push_back(Attr::integer(8, m.iKey));
    if (m.keyFlags)
        a.push_back(Attr::integer(7, m.keyFlags));
    a.push_back(Attr::integer(6, int32_t(m.origin)));
    a.push_back(Attr::integer(5, m.priority));
    a.push_back(Attr::integer(4, int32_t(m.type)));
    // decodeMessage insists on 8 bytes here, so a value of any other size is replaced by eight
    // zero bytes.
    a.push_back(Attr::binary(3, m.guid4.size() == 8 ? m.guid4 : std::string(8, '\0')));
    a.push_back(Attr::integer(2, m.guid3));
    a.push_back(Attr::integer(1, m.guid2));
    a.push_back(Attr::integer(0, int32_t(m.guid1)));
    return encodePacked(p);
}

// ---- packed log record -------------------------------------------------------------

bool decodeLogRecord(std::string_view bytes, LogRecord& out, std::string& why) {
    out = LogRecord{};
    Packed p;
    if (!decodePacked(bytes, p, why))
        return false;
    // A record uses the same packed form as a message but has 0 as its id.
    if (p.id != 0)
        return fail(why, "log record with message id " + num(p.id));
    Fields f(p, why);
    out.length = f.integer(0, true).value_or(0);
    out.timeGenerated = f.integer(1, true).value_or(0);
    out.timeWritten = f.integer(2, true).value_or(0);
    out.priority = f.integer(3, true).value_or(0);
    out.origin = f.integer(4, true).value_or(0);
    out.id = f.integer(5, true).value_or(0);
    out.category = f.integer(6, true).value_or(0);
    // An optional result but a required attribute: when it is missing, host stays unset and the
    // record is refused.
    out.host = f.text(7, true, 64);
    out.app = f.text(8, true, 255);
    out.text = f.text(9, true, 10000).value_or("");
    out.header = f.text(13, true, 481).value_or("");
    out.appDBID = f.integer(14, true).value_or(0);
    out.appType = f.integer(15, true).value_or(0);
    // 16 and 17 count only as integers; anything else is passed over.
    if (const Attr* a = f.get(16); a && a->isInt())
        out.usec = a->i;
    if (const Attr* a = f.get(17); a && a->isInt())
        out.dataFmt = a->i;
    // Attribute 10 decides whether there is data. Once it is present as an integer, 12 must follow
    // with exactly that many bytes; otherwise 12 is not looked at.
    if (const Attr* a = f.get(10); a && a->isInt()) {
        out.dataLen = a->i;
        out.data = f.binary(12, true);
        if (out.data && int64_t(out.data->size()) != int64_t(a->i))
            f.bad("datalen " + std::to_string(a->i) + " but " + num(out.data->size()) + " bytes of data");
    }
    return f.ok();
}

std::string encodeLogRecord(const LogRecord& r) {
    Packed p;
    auto& a = p.attrs;
    a.push_back(Attr::integer(0, r.length));
    a.push_back(Attr::integer(2, r.timeWritten));
    a.push_back(Attr::integer(4, r.origin));
    a.push_back(Attr::integer(6, r.category));
    // An unset host or app is left out, and decodeLogRecord then reports the attribute as missing.
    if (r.host)
        a.push_back(Attr::text(7, *r.host));
    if (r.app)
        a.push_back(Attr::text(8, *r.app));
    a.push_back(Attr::text(13, r.header));
    a.push_back(Attr::integer(1, r.timeGenerated));
    a.push_back(Attr::integer(3, r.priority));
    a.push_back(Attr::integer(5, r.id));
    a.push_back(Attr::integer(14, r.appDBID));
    a.push_back(Attr::integer(15, r.appType));
    a.push_back(Attr::integer(16, r.usec.value_or(0)));
    a.push_back(Attr::text(9, r.text));
    // Empty data is treated as none: format, length and data are all left out, so it decodes as
    // unset.
    if (r.data && !r.data->empty()) {
        a.push_back(Attr::integer(17, r.dataFmt.value_or(0)));
        a.push_back(Attr::integer(10, r.dataLen.value_or(int32_t(r.data->size()))));
        a.push_back(Attr::binary(12, *r.data));
    }
    return encodePacked(p);
}

std::string printable(std::string_view s, std::size_t max) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::min(s.size(), max) + 16);
    // max counts input bytes, not output characters; an escaped byte takes four characters, so the
    // text can be longer than max.
    for (std::size_t i = 0; i < s.size() && i < max; ++i) {
        // Plain char may be signed, and a byte of 0x80 or more would then be negative and give a
        // negative index into hex.
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The backslash is escaped too, so that a literal "\x0A" in the input cannot be mistaken
        // for an escaped line feed.
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
    if (s.size() > max)
        out += "...(" + num(s.size()) + " bytes)";
    return out;
}

} // namespace msim
