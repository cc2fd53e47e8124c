// Bounds-checked reader of the packed attribute message, shared by msg_unpack,
// msg_unpack0 and GCIMessage: no field is read past the bytes received.
#ifndef KESTOVA_SERVICE_MSG_WIRE_H
#define KESTOVA_SERVICE_MSG_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace kestova::msg {

inline uint32_t get_u32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t get_u16(const uint8_t* p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}
inline uint64_t get_u64(const uint8_t* p) {
    return (uint64_t)get_u32(p) << 32 | get_u32(p + 4);
}
inline uint8_t* put_u32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
    return p + 4;
}
inline uint8_t* put_u16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return p + 2;
}
inline uint8_t* put_u64(uint8_t* p, uint64_t v) {
    put_u32(p, (uint32_t)(v >> 32));
    return put_u32(p + 4, (uint32_t)v);
}

// Text and binary data up to these sizes take the short letters 's' and 'b'.
constexpr uint32_t kShortStringMax = 0xFFFF;
constexpr uint32_t kShortBinaryMax = 0xFFFD;
constexpr size_t kHeaderSize = 5;

struct WireAttr {
    uint32_t id = 0;
    char letter = 0;
    int32_t ival = 0;              // 'i'
    uint64_t lval = 0;             // 'l'
    const uint8_t* data = nullptr; // text or data bytes; for 'b' the 2 length bytes
    uint32_t len = 0;              // n for 's', 'S', 'B'; L (length bytes included) for 'b'
};

enum class WireStatus {
    Ok,
    End,        // no bytes left where an attribute would start
    Truncated,  // the attribute's fields run past the end
    BadString,  // 'S' length with its top bit set
    BadBinary,  // 'B' length with its top bit set
    BadBstring, // 'b' length below 2: it cannot count its own two bytes
    BadLetter,
};

class WireReader {
public:
    WireReader(const uint8_t* data, size_t size) : base(data), size(size), pos(kHeaderSize) {}

    size_t offset() const { return pos; }

    WireStatus next(WireAttr& a) {
        if (pos >= size)
            return WireStatus::End;
        if (size - pos < 5)
            return WireStatus::Truncated;
        a.id = get_u32(base + pos);
        a.letter = (char)base[pos + 4];
        pos += 5;
        switch (a.letter) {
        case 'i':
            if (!room(4))
                return WireStatus::Truncated;
            a.ival = (int32_t)get_u32(base + pos);
            pos += 4;
            return WireStatus::Ok;
        case 'l':
            if (!room(8))
                return WireStatus::Truncated;
            a.lval = get_u64(base + pos);
            pos += 8;
            return WireStatus::Ok;
        case 's':
            if (!room(2))
                return WireStatus::Truncated;
            a.len = get_u16(base + pos);
            pos += 2;
            return take(a);
        case 'S':
        case 'B':
            if (!room(4))
                return WireStatus::Truncated;
            a.len = get_u32(base + pos);
            if (a.len & 0x80000000u)
                return a.letter == 'S' ? WireStatus::BadString : WireStatus::BadBinary;
            pos += 4;
            return take(a);
        case 'b':
            if (!room(2))
                return WireStatus::Truncated;
            a.len = get_u16(base + pos);
            if (a.len < 2)
                return WireStatus::BadBstring;
            return take(a);
        default:
            return WireStatus::BadLetter;
        }
    }

private:
    bool room(size_t n) const { return size - pos >= n; }
    WireStatus take(WireAttr& a) {
        if (!room(a.len))
            return WireStatus::Truncated;
        a.data = base + pos;
        pos += a.len;
        return WireStatus::Ok;
    }

    const uint8_t* base;
    size_t size;
    size_t pos;
};

} // namespace kestova::msg

#endif
