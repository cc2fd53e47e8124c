// The one writer of the TKVList packed form (the reader is inline in the header).
#include "service/kv/tkv_form.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "service/format/gsprintf.h"

namespace kestova::kv {

TkvWriter::TkvWriter(size_t initial) : cap_(initial < 16 ? 16 : initial), grows_(true) {
    buf_ = static_cast<uint8_t*>(kv_alloc(cap_));
}

TkvWriter::~TkvWriter() {
    if (grows_)
        free(buf_);
}

// Gives up ownership: with `grows_` cleared the destructor frees nothing. The writer has no buffer
// left, so nothing more may be written through it.
uint8_t* TkvWriter::release() {
    uint8_t* b = buf_;
    buf_ = nullptr;
    grows_ = false;
    return b;
}

uint8_t* TkvWriter::grow(size_t n) {
    if (!ok_)
        return nullptr;
    if (!grows_ || n > (size_t)INT_MAX - pos_) {
        ok_ = false;
        return nullptr;
    }
    // Doubles, or takes what is needed plus 256 when doubling falls short. With 16 bytes and the
    // position at 10, 20 more give 32, while 40 more give 306.
    size_t want = cap_ * 2 > pos_ + n ? cap_ * 2 : pos_ + n + 256;
    if (want > (size_t)INT_MAX)
        want = (size_t)INT_MAX;
    auto* grown = static_cast<uint8_t*>(realloc(buf_, want));
    if (!grown) {
        comlib_printf(0, "tmalloc: out of memory\n");
        abort();
    }
    // The block may have moved, so pointers taken before are dead. Places that must outlast a
    // write, such as the mark of `nested_begin`, are kept as offsets.
    buf_ = grown;
    cap_ = want;
    return buf_ + pos_;
}

void TkvWriter::pair_unicode(const char* key, size_t klen, const wchar_t* w, size_t chars) {
    if (chars > (size_t)INT_MAX / 2) {
        ok_ = false;
        return;
    }
    uint8_t* o = pair(KVTypeUnicode, key, klen, 2 * chars);
    if (!o)
        return;
    // Each character keeps its low 16 bits only.
    for (size_t i = 0; i < chars; i++)
        o = put16(o, (uint32_t)w[i] & 0xFFFF);
}

size_t TkvWriter::nested_begin(const char* key, size_t klen) {
    size_t mark = pos_;
    if (too_deep(++depth_))
        ok_ = false;
    else if (head(KVTypeList, key, klen, 2))
        pos_ += 2; // the short length; patched by nested_end
    return mark;
}

uint32_t TkvWriter::nested_end(size_t mark) {
    depth_--;
    if (!ok_)
        return 0;
    // Finds the length field again from the key length in the bytes: with the mark at 0 and a
    // 3-byte key, the field is at 6 and the value starts at 8.
    size_t klen = (size_t)buf_[mark + 1] << 8 | buf_[mark + 2];
    size_t lenfield = mark + 3 + klen;
    size_t vstart = lenfield + 2;
    size_t vlen = pos_ - vstart;
    if (vlen <= kTkvShortMax) {
        put16(buf_ + lenfield, (uint32_t)vlen);
        return (uint32_t)vlen;
    }
    if (vlen > (size_t)INT_MAX || !room(2))
        return 0;
    // The value must move before the length is written, since the two extra length bytes take the
    // place of its first two.
    memmove(buf_ + vstart + 2, buf_ + vstart, vlen);
    pos_ += 2;
    buf_[mark] |= kTkvLongLength;
    put32(buf_ + lenfield, (uint32_t)vlen);
    return (uint32_t)vlen;
}

} // namespace kestova::kv
