// The TKVList packed form: its one reader and its one writer. TKVList, the
// XKVList packer and the printers all go through these, so the bytes they
// accept and the bytes they write cannot drift apart.
#ifndef KESTOVA_SERVICE_KV_TKV_FORM_H
#define KESTOVA_SERVICE_KV_TKV_FORM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "service/kv/kv_internal.h"

namespace kestova::kv {

constexpr uint32_t kTkvLongLength = 0x80; // type-byte bit: the value length takes 4 bytes
constexpr uint32_t kTkvShortMax = 0xFFFF;

// One pair as it lies in the packed bytes; key and value point into them.
struct TkvRawPair {
    uint32_t type; // the low 7 bits of the type byte
    uint32_t type_byte;
    const uint8_t* key;
    uint32_t klen;
    const uint8_t* val;
    uint32_t vlen;
};

// Reads a packed list pair by pair, never past its end. What a caller does
// with unknown types, the total field or bytes left over is its own rule.
class TkvReader {
public:
    enum Step { kPair, kEnd, kMalformed };

    // `len` must be at least 4 (the header).
    TkvReader(const uint8_t* buf, size_t len)
        : r_{buf + 4, buf + len}, total_((uint32_t)buf[0] << 8 | buf[1]),
          count_((uint32_t)buf[2] << 8 | buf[3]) {}

    uint32_t total() const { return total_; }
    uint32_t count() const { return count_; }
    uint32_t read() const { return read_; }
    size_t left() const { return r_.left(); }

    // kEnd after `count` pairs, or when the bytes end cleanly between pairs
    // before that; kMalformed when a field runs past the end, an Int value is
    // not 4 bytes or a Unicode value has an odd byte count.
    Step next(TkvRawPair& out) {
        if (read_ >= count_ || r_.left() == 0)
            return kEnd;
        uint32_t t, vlen;
        if (!r_.u8(t) || !r_.u16(out.klen) || !r_.take(out.klen, out.key))
            return kMalformed;
        if (!((t & kTkvLongLength) ? r_.u32(vlen) : r_.u16(vlen)) || vlen > 0x7FFFFFFF ||
            !r_.take(vlen, out.val))
            return kMalformed;
        out.type_byte = t;
        out.type = t & 0x7F;
        out.vlen = vlen;
        if ((out.type == KVTypeInt && vlen != 4) || (out.type == KVTypeUnicode && vlen % 2))
            return kMalformed;
        read_++;
        return kPair;
    }

private:
    ByteReader r_;
    uint32_t total_;
    uint32_t count_;
    uint32_t read_ = 0;
};

inline int32_t tkv_int_of(const uint8_t* v) {
    return (int32_t)((uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3]);
}

// Writes a packed list: into a caller's buffer, refusing what does not fit,
// or into a buffer of its own that grows. A value longer than 65,535 bytes
// takes the 4-byte length; a nested list, whose length is known only once it
// is written, moves itself 2 bytes on when it turns out that long.
class TkvWriter {
public:
    TkvWriter(uint8_t* out, size_t cap) : buf_(out), cap_(cap), grows_(false) {}
    explicit TkvWriter(size_t initial);
    ~TkvWriter();
    TkvWriter(const TkvWriter&) = delete;
    TkvWriter& operator=(const TkvWriter&) = delete;

    bool ok() const { return ok_; }
    size_t size() const { return pos_; }
    // The grown buffer, handed to the caller (tmalloc'd, freed with free).
    uint8_t* release();

    // Room for `n` bytes copied as they are (a list already in this form).
    uint8_t* raw(size_t n) {
        uint8_t* o = room(n);
        if (o)
            pos_ += n;
        return o;
    }

    // A list: its header, then pairs, then list_end with the number written.
    size_t list_begin() {
        size_t start = pos_;
        if (room(4))
            pos_ += 4;
        return start;
    }
    void list_end(size_t start, uint32_t count) {
        if (!ok_)
            return;
        size_t total = pos_ - start;
        put16(buf_ + start, total > kTkvShortMax ? 0 : (uint32_t)total);
        put16(buf_ + start + 2, count & 0xFFFF);
    }

    // A pair whose value length is known: returns where its `vlen` value
    // bytes go, or null (nothing more is written) when they do not fit.
    uint8_t* pair(uint32_t type, const char* key, size_t klen, size_t vlen) {
        if (klen > kTkvShortMax || vlen > (size_t)0x7FFFFFFF) {
            ok_ = false; // no length field can say it
            return nullptr;
        }
        bool wide = vlen > kTkvShortMax;
        size_t n = 3 + klen + (wide ? 4 : 2) + vlen;
        uint8_t* o = room(n); // one check for the whole pair
        if (!o)
            return nullptr;
        *o++ = (uint8_t)(type | (wide ? kTkvLongLength : 0));
        o = put16(o, (uint32_t)klen);
        copy_bytes(o, key, klen);
        o += klen;
        o = wide ? put32(o, (uint32_t)vlen) : put16(o, (uint32_t)vlen);
        pos_ += n;
        return o;
    }
    void pair_int(const char* key, size_t klen, int32_t value) {
        if (uint8_t* o = pair(KVTypeInt, key, klen, 4))
            put32(o, (uint32_t)value);
    }
    void pair_unicode(const char* key, size_t klen, const wchar_t* w, size_t chars);

    // A pair holding a nested list: write the list between the two calls.
    // nested_end returns the nested list's packed length. A list nested
    // deeper than kMaxDepth fails the writer: no reader would take it.
    size_t nested_begin(const char* key, size_t klen);
    uint32_t nested_end(size_t mark);
    // How many nested lists are open: the depth of the list being written.
    int depth() const { return depth_; }

private:
    // Room for n more bytes at the position; null (and the writer failed)
    // when a caller's buffer is full.
    uint8_t* room(size_t n) {
        if (ok_ && cap_ - pos_ >= n)
            return buf_ + pos_;
        return grow(n);
    }
    uint8_t* grow(size_t n);
    uint8_t* head(uint32_t type, const char* key, size_t klen, size_t lenfield) {
        if (klen > kTkvShortMax) {
            ok_ = false; // a 2-byte key length cannot say it
            return nullptr;
        }
        uint8_t* o = room(3 + klen + lenfield);
        if (!o)
            return nullptr;
        *o++ = (uint8_t)type;
        o = put16(o, (uint32_t)klen);
        if (klen)
            memcpy(o, key, klen);
        pos_ += 3 + klen;
        return o + klen;
    }

    uint8_t* buf_;
    size_t cap_;
    size_t pos_ = 0;
    bool grows_;
    bool ok_ = true;
    int depth_ = 0;
};

} // namespace kestova::kv

#endif
