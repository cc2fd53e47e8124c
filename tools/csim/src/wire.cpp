// Packed attribute messages, packed key-value lists, framing and ADDP packets.
#include "csim/wire.h"

#include <cstring>

namespace csim {

// Turns messages and key-value lists into big-endian bytes and back, and cuts a byte stream into
// packets. On the way out, encodeKv packs a list into an attribute, encodeMessage lays the
// attributes out in a row and frameMessage adds the length prefix, splitting large bodies into
// chunks. On the way in, FrameReader::feed collects bytes, next returns one packet at a time, and
// decodeMessage and getKv undo the rest. The decoders check lengths before reading and report
// failure through false and a text in err. FrameReader keeps its position and a partly received
// message between calls.
void putBe16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

void putBe32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Needs two readable bytes at p, which the callers check first. The unsigned cast stops a byte
// such as 0xFF from being widened to a negative number, which would spoil the upper bits.
uint32_t getBe16(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 8) | u[1];
}

uint32_t getBe32(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

std::string hexLower(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Accepts both letter cases and combines two digits per byte: 4a gives 4 * 16 + 10 = 74. An odd
// length fails before out is touched, while a bad digit leaves out with the bytes converted so
// far.
bool unhex(std::string_view hex, std::string& out) {
    auto val = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int h = val(hex[i]), l = val(hex[i + 1]);
        if (h < 0 || l < 0)
            return false;
        out.push_back(static_cast<char>(h * 16 + l));
    }
    return true;
}

// ---------------------------------------------------------------- key-value lists

const KvPair* kvFind(const KvList& l, std::string_view key) {
    for (const auto& p : l)
        if (p.key == key)
            return &p;
    return nullptr;
}

namespace {

// Layout is a 2-byte total, a 2-byte pair count, then per pair a type byte, key length, key, value
// length and value. The total counts its own header: one integer pair with key ab takes 4 + 1 + 2
// + 2 + 2 + 4 = 15 bytes.
void encodeKvInto(const KvList& l, std::string& out) {
    std::size_t start = out.size();
    out.append(4, '\0');
    for (const auto& p : l) {
        std::string value;
        switch (p.type) {
        case kvInt:
            putBe32(value, static_cast<uint32_t>(p.i));
            break;
        case kvList:
            encodeKvInto(p.list, value);
            break;
        default:
            value = p.bytes;
        }
        // The top bit of the type byte tells the reader that the value length has four bytes
        // instead of two; 65535 still fits in two, 65536 does not.
        bool wide = value.size() > 65535;
        out.push_back(static_cast<char>(p.type | (wide ? 0x80 : 0)));
        putBe16(out, static_cast<uint32_t>(p.key.size()));
        out += p.key;
        if (wide)
            putBe32(out, static_cast<uint32_t>(value.size()));
        else
            putBe16(out, static_cast<uint32_t>(value.size()));
        out += value;
    }
    std::size_t total = out.size() - start;
    std::string head;
    // A total above 65535 does not fit the field and is written as 0; decodeKvAt expects just that
    // for such sizes.
    putBe16(head, total > 65535 ? 0 : static_cast<uint32_t>(total));
    putBe16(head, static_cast<uint32_t>(l.size() & 0xFFFF));
    out.replace(start, 4, head);
}

// Reads a list that must fill b exactly, header and pairs. On failure out may hold the pairs read
// up to that point, so callers go by the return value.
bool decodeKvAt(std::string_view b, KvList& out, std::string& err, int depth) {
    // Bounds the recursion, whose depth is set by the input; the outermost list has depth 0.
    if (depth > 64) {
        err = "key-value lists nested too deep";
        return false;
    }
    if (b.size() < 4) {
        err = "key-value list shorter than its 4-byte header";
        return false;
    }
    uint32_t total = getBe16(b.data()), count = getBe16(b.data() + 2);
    if (total != (b.size() > 65535 ? 0 : b.size())) {
        err = "key-value list total " + std::to_string(total) + " but " + std::to_string(b.size()) + " bytes";
        return false;
    }
    out.clear();
    std::size_t pos = 4;
    while (pos < b.size()) {
        if (b.size() - pos < 3) {
            err = "key-value pair header cut short";
            return false;
        }
        uint8_t t = static_cast<uint8_t>(b[pos]);
        uint32_t klen = getBe16(b.data() + pos + 1);
        pos += 3;
        if (b.size() - pos < klen) {
            err = "key-value pair key runs past the end";
            return false;
        }
        KvPair p;
        p.key.assign(b.data() + pos, klen);
        pos += klen;
        bool wide = t & 0x80;
        t &= 0x7F;
        std::size_t lw = wide ? 4 : 2;
        if (b.size() - pos < lw) {
            err = "key-value pair length cut short";
            return false;
        }
        uint32_t vlen = wide ? getBe32(b.data() + pos) : getBe16(b.data() + pos);
        pos += lw;
        if (b.size() - pos < vlen) {
            err = "key-value pair '" + p.key + "' value runs past the end";
            return false;
        }
        std::string_view v = b.substr(pos, vlen);
        pos += vlen;
        p.type = t;
        switch (t) {
        case kvInt:
            if (vlen != 4) {
                err = "integer pair '" + p.key + "' of " + std::to_string(vlen) + " bytes";
                return false;
            }
            p.i = static_cast<int32_t>(getBe32(v.data()));
            break;
        case kvList:
            // The nested list sees just its own value bytes, so its total has to match vlen and it
            // cannot read into the pair behind it.
            if (!decodeKvAt(v, p.list, err, depth + 1))
                return false;
            break;
        case kvString:
        case kvBinary:
            p.bytes.assign(v);
            break;
        case kvUnicode:
            if (vlen % 2) {
                err = "wide-text pair '" + p.key + "' of odd length";
                return false;
            }
            p.bytes.assign(v);
            break;
        default:
            err = "key-value pair '" + p.key + "' of unknown type " + std::to_string(t);
            return false;
        }
        out.push_back(std::move(p));
    }
    // The loop runs by bytes, so the count serves as a cross-check once the end is reached.
    if (out.size() != count) {
        err = "key-value list count " + std::to_string(count) + " but " + std::to_string(out.size()) + " pairs";
        return false;
    }
    return true;
}

} // namespace

std::string encodeKv(const KvList& l) {
    std::string out;
    encodeKvInto(l, out);
    return out;
}

bool decodeKv(std::string_view bytes, KvList& out, std::string& err) {
    return decodeKvAt(bytes, out, err, 0);
}

// ---------------------------------------------------------------- messages

Message& Message::addInt(uint32_t a, int32_t v) {
    // Appends without looking for an earlier attribute of the same id; find then still returns the
    // first. Returning *this lets add calls be chained.
    Attr x;
    x.id = a;
    x.type = 'i';
    x.i = v;
    attrs.push_back(std::move(x));
    return *this;
}

Message& Message::addText(uint32_t a, std::string_view v) {
    Attr x;
    x.id = a;
    x.type = v.size() > 65535 ? 'S' : 's';
    x.data.assign(v);
    attrs.push_back(std::move(x));
    return *this;
}

Message& Message::addBinary(uint32_t a, std::string_view v) {
    Attr x;
    x.id = a;
    // The limit is two lower than for text because the length field of b counts its own two bytes:
    // 65533 + 2 = 65535.
    x.type = v.size() > 65533 ? 'B' : 'b';
    x.data.assign(v);
    attrs.push_back(std::move(x));
    return *this;
}

Message& Message::addKv(uint32_t a, const KvList& l) {
    std::string packed = encodeKv(l);
    Attr x;
    x.id = a;
    if (packed.size() <= 65535) {
        // The list's own total is the 'b' length field; the data is what follows it.
        x.type = 'b';
        // A 15-byte list leaves 13 bytes here, and encodeMessage writes 13 + 2 = 15 in front,
        // which restores the two bytes cut off.
        x.data = packed.substr(2);
    } else {
        x.type = 'B';
        x.data = std::move(packed);
    }
    attrs.push_back(std::move(x));
    return *this;
}

const Attr* Message::find(uint32_t a) const {
    for (const auto& x : attrs)
        if (x.id == a)
            return &x;
    return nullptr;
}

Attr* Message::find(uint32_t a) {
    for (auto& x : attrs)
        if (x.id == a)
            return &x;
    return nullptr;
}

std::optional<int32_t> Message::getInt(uint32_t a) const {
    const Attr* x = find(a);
    if (!x || x->type != 'i')
        return std::nullopt;
    return x->i;
}

std::optional<std::string> Message::getText(uint32_t a) const {
    const Attr* x = find(a);
    if (!x || (x->type != 's' && x->type != 'S'))
        return std::nullopt;
    return x->data;
}

bool Message::getKv(uint32_t a, KvList& out, std::string& err) const {
    const Attr* x = find(a);
    if (!x) {
        err = "attribute " + std::to_string(a) + " absent";
        return false;
    }
    if (x->type == 'b') {
        // Puts back the total that addKv took off, or that decodeMessage read as the length field:
        // 13 data bytes give 15 again.
        std::string whole;
        putBe16(whole, static_cast<uint32_t>(x->data.size() + 2));
        whole += x->data;
        return decodeKv(whole, out, err);
    }
    if (x->type == 'B')
        return decodeKv(x->data, out, err);
    err = "attribute " + std::to_string(a) + " is '" + std::string(1, x->type) + "', not a binary list";
    return false;
}

bool Message::erase(uint32_t a) {
    for (auto it = attrs.begin(); it != attrs.end(); ++it)
        if (it->id == a) {
            attrs.erase(it);
            return true;
        }
    return false;
}

std::string encodeMessage(const Message& m) {
    std::string out;
    // One byte holds the count modulo 256, so 300 attributes give 44. decodeMessage reads to the
    // end of the bytes and does not depend on it.
    out.push_back(static_cast<char>(m.attrs.size() & 0xFF));
    putBe32(out, m.id);
    for (const auto& a : m.attrs) {
        putBe32(out, a.id);
        out.push_back(a.type);
        switch (a.type) {
        case 'i':
            putBe32(out, static_cast<uint32_t>(a.i));
            break;
        case 'l':
            putBe32(out, static_cast<uint32_t>(a.l >> 32));
            putBe32(out, static_cast<uint32_t>(a.l));
            break;
        case 's':
            // overrun raises the announced length without adding bytes: 5 bytes with an overrun of
            // 3 are announced as 8.
            putBe16(out, static_cast<uint32_t>(a.data.size() + a.overrun));
            out += a.data;
            break;
        case 'b':
            putBe16(out, static_cast<uint32_t>(a.data.size() + 2 + a.overrun));
            out += a.data;
            break;
        default: // 'S', 'B', and any letter a fault test chose: 4-byte length
            putBe32(out, static_cast<uint32_t>(a.data.size() + a.overrun));
            out += a.data;
        }
    }
    return out;
}

bool decodeMessage(std::string_view b, Message& out, std::string& err) {
    if (b.size() < 5) {
        err = "message shorter than its 5-byte header";
        return false;
    }
    out = Message(getBe32(b.data() + 1));
    out.countByte = static_cast<uint8_t>(b[0]);
    out.read = true;
    std::size_t pos = 5;
    while (pos < b.size()) {
        if (b.size() - pos < 5) {
            err = "attribute header cut short at byte " + std::to_string(pos);
            return false;
        }
        Attr a;
        a.id = getBe32(b.data() + pos);
        a.type = b[pos + 4];
        pos += 5;
        std::size_t left = b.size() - pos;
        // n is counted from pos, which has not moved past the length field yet, so the calls below
        // that cover data add the field's size to it.
        auto need = [&](std::size_t n) {
            if (left >= n)
                return true;
            err = "attribute " + std::to_string(a.id) + " ('" + std::string(1, a.type) + "') runs past the end";
            return false;
        };
        switch (a.type) {
        case 'i':
            if (!need(4))
                return false;
            a.i = static_cast<int32_t>(getBe32(b.data() + pos));
            pos += 4;
            break;
        case 'l':
            if (!need(8))
                return false;
            a.l = (uint64_t(getBe32(b.data() + pos)) << 32) | getBe32(b.data() + pos + 4);
            pos += 8;
            break;
        case 's':
        case 'b': {
            if (!need(2))
                return false;
            uint32_t n = getBe16(b.data() + pos);
            if (a.type == 'b') {
                // The field includes itself, so below 2 it is impossible and n - 2 would wrap to a
                // huge size.
                if (n < 2) {
                    err = "binary attribute " + std::to_string(a.id) + " with length field " + std::to_string(n);
                    return false;
                }
                if (!need(n))
                    return false;
                a.data.assign(b.data() + pos + 2, n - 2);
                pos += n;
            } else {
                if (!need(2 + std::size_t(n)))
                    return false;
                a.data.assign(b.data() + pos + 2, n);
                pos += 2 + n;
            }
            break;
        }
        case 'S':
        case 'B': {
            if (!need(4))
                return false;
            uint32_t n = getBe32(b.data() + pos);
            // With the top bit excluded, 4 + n further down stays within 32 bits.
            if (n & 0x80000000u) {
                err = "attribute " + std::to_string(a.id) + " with a negative length";
                return false;
            }
            if (!need(4 + std::size_t(n)))
                return false;
            a.data.assign(b.data() + pos + 4, n);
            pos += 4 + n;
            break;
        }
        // An unknown letter gives no size to skip by, so decoding cannot go on behind it.
        default:
            err = "attribute " + std::to_string(a.id) + " of unknown type 0x" + hexLower(std::string(1, a.type));
            return false;
        }
        out.attrs.push_back(std::move(a));
    }
    return true;
}

// ---------------------------------------------------------------- framing

std::string frameMessage(std::string_view body) {
    std::string out;
    if (body.size() <= kSendChunk) {
        putBe32(out, static_cast<uint32_t>(body.size()));
        out.append(body);
        return out;
    }
    out.reserve(body.size() + 32 + 4 * (body.size() / kSendChunk + 1));
    // 28 covers the marker and the 4-byte total; FrameReader reads that total at offset 24, so the
    // marker has to be 24 bytes long.
    putBe32(out, 28);
    out.append(kExtensionMarker);
    putBe32(out, static_cast<uint32_t>(body.size()));
    for (std::size_t off = 0; off < body.size(); off += kSendChunk) {
        std::size_t n = std::min(kSendChunk, body.size() - off);
        putBe32(out, static_cast<uint32_t>(n));
        out.append(body.substr(off, n));
    }
    return out;
}

std::string frame(const Message& m) {
    return frameMessage(encodeMessage(m));
}

// Six bytes without a length prefix; value is cut to its low 24 bits, so 0x01020304 travels as 02
// 03 04.
std::string addpPacket(char cmd, uint32_t value) {
    std::string out = "p2";
    out.push_back(cmd);
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
    return out;
}

void FrameReader::feed(const char* p, std::size_t n) {
    if (broken())
        return;
    // Consumed bytes are dropped here and not in next: at no cost when nothing is left over,
    // otherwise once more than 65536 have piled up, which keeps short feeds from shifting the tail
    // each time.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 65536) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    buf_.append(p, n);
}

// Call it repeatedly after feed until it returns false, which means either that more bytes are
// needed or that the stream is broken; broken() tells the two apart.
bool FrameReader::next(Packet& out) {
    while (!broken()) {
        std::size_t left = buf_.size() - pos_;
        if (left < 4)
            return false;
        const char* h = buf_.data() + pos_;
        // Read as a length, p2 would begin with 0x7032, over 1.8 billion bytes. These packets may
        // come between the chunks of a large message, since total_ and body_ are left alone.
        if (h[0] == 'p' && h[1] == '2') {
            if (left < 6)
                return false;
            out.kind = Packet::Addp;
            out.cmd = h[2];
            out.value = (uint32_t(uint8_t(h[3])) << 16) | (uint32_t(uint8_t(h[4])) << 8) | uint8_t(h[5]);
            out.body.clear();
            pos_ += 6;
            return true;
        }
        uint32_t len = getBe32(h);
        if (len > kMaxPacket) {
            error_ = "packet length " + std::to_string(len) + " out of range";
            return false;
        }
        if (left < 4 + std::size_t(len))
            return false;
        std::string_view body(h + 4, len);
        pos_ += 4 + len;
        if (len == 0)
            continue;
        // total_ has to be 0: inside a running extension, a 28-byte chunk starting with the marker
        // is content.
        if (total_ == 0 && len == 28 && body.substr(0, kExtensionMarker.size()) == kExtensionMarker) {
            uint32_t t = getBe32(body.data() + 24);
            // 0 is refused because total_ == 0 stands for no extension in progress.
            if (t == 0 || t > kMaxMessage) {
                error_ = "packet extension announcing " + std::to_string(t) + " bytes";
                return false;
            }
            total_ = t;
            body_.clear();
            body_.reserve(t);
            continue;
        }
        if (total_ == 0) {
            out.kind = Packet::Data;
            out.body.assign(body);
            return true;
        }
        // Keeps body_ from passing total_, without which the equality test below might not be met.
        if (body_.size() + body.size() > total_) {
            error_ = "extension chunk runs past the announced " + std::to_string(total_) + " bytes";
            return false;
        }
        body_.append(body);
        if (body_.size() == total_) {
            out.kind = Packet::Data;
            out.body = std::move(body_);
            body_.clear();
            total_ = 0;
            return true;
        }
    }
    return false;
}

} // namespace csim
