// The in-place reader of packed attribute messages: ids up to 255 in a direct
// slot table, larger ids in an overflow list in arrival order.
#include "service/msg/GCIMessage.h"

#include <stdio.h>
#include <string.h>

#include "service/msg/msg_wire.h"

using namespace kestova::msg;

namespace {
// The "no length" value of the original interface, which read by count.
constexpr unsigned int kNoLength = 0xFFFFFFFFu;

// The attribute type of each wire letter.
struct LetterTypes {
    int8_t type[256];
    // Built at compile time. A letter not set below keeps -1, which is also the type value of an
    // empty slot.
    constexpr LetterTypes() : type() {
        for (int8_t& t : type)
            t = -1;
        type[(uint8_t)'i'] = attr_int;
        type[(uint8_t)'l'] = attr_long;
        type[(uint8_t)'s'] = attr_string;
        type[(uint8_t)'S'] = attr_string;
        type[(uint8_t)'b'] = attr_bstring;
        type[(uint8_t)'B'] = attr_binary;
    }
    // The index is unsigned so that a letter of 0x80 or above can't turn into a negative offset.
    int operator[](uint8_t letter) const { return type[letter]; }
};
constexpr LetterTypes kTypeOfLetter;
} // namespace

// Clears only the presence bits and the list count; the two attribute tables stay uninitialized,
// so nothing may read a slot without checking those first.
GCIMessage::GCIMessage(const void* d, unsigned int s)
    : msgid(0), present{0, 0, 0, 0}, count(0), data(static_cast<const unsigned char*>(d)), size(s),
      iserror(0) {
    // The result is dropped: a failed parse shows only through is_error(). Reports made here go to
    // this class's own error(va_list), since a derived override isn't reachable while the base is
    // being constructed.
    unpack(data, size);
}

void GCIMessage::error(va_list ap, const char* fmt) {
    vfprintf(stderr, fmt, ap);
}

void GCIMessage::error(const char* fmt, ...) {
    // Nothing clears this flag again, and failed lookups set it as well as parse failures. To
    // learn whether the parse went well, read is_error() before calling the getters.
    iserror = 1;
    va_list ap;
    va_start(ap, fmt);
    error(ap, fmt);
    va_end(ap);
}

// Marks the slot as taken before it is filled, so the caller must set its fields at once. The
// first attribute with an id wins. `bytes` only selects the wording of the duplicate report.
inline gc_attr_t* GCIMessage::place(gc_id_t id, bool bytes) {
    if (id <= 255) {
        if (!has(id)) {
            // One bit per id, 64 to a word: id 200 is bit 8 of word 3.
            present[id >> 6] |= uint64_t(1) << (id & 63);
            return &cache[id];
        }
        if (bytes)
            error("Duplicate attribute\n");
        else
            error("Duplicate attribute %d\n", (int)id);
        return nullptr;
    }
    // Larger ids are not checked for duplicates here; get_attr scans from the front, so the first
    // arrival wins for them too.
    if (count >= 256) {
        error("Can't unpack message, no space\n");
        return nullptr;
    }
    return &list[count++];
}

// Returns 0 at the end of the message and -1 on the first malformed attribute. Attributes placed
// before that point stay readable.
int GCIMessage::unpack(const unsigned char* buffer, unsigned int real_length) {
    if (!buffer || real_length == kNoLength) {
        error("unpack_message: no message length\n");
        return -1;
    }
    if (real_length < kHeaderSize) {
        error("unpack_message: message of %u bytes is shorter than its header\n", real_length);
        return -1;
    }
    // The id follows the one-byte attribute count at the start of the header, and is read only
    // once the length is known to cover it.
    msgid = (int)get_u32(buffer + 1);
    WireReader r(buffer, real_length);
    // Each attribute sets the fields of its letter, the only ones read.
    WireAttr w;
    for (;;) {
        switch (r.next(w)) {
        case WireStatus::End:
            return 0;
        case WireStatus::Ok:
            break;
        case WireStatus::BadString:
            error("unpack_message: bad string_attrib length %d\n", (int)w.len);
            return -1;
        case WireStatus::BadBinary:
            error("unpack_message: bad binary_attrib length %d\n", (int)w.len);
            return -1;
        case WireStatus::BadBstring:
            error("unpack_message: bad bstring_attrib length %d\n", (int)w.len);
            return -1;
        case WireStatus::BadLetter:
            error("unpack_message: bad attr_type 0x%x @%d\n", (unsigned)(uint8_t)w.letter, (int)r.offset());
            return -1;
        case WireStatus::Truncated:
            error("unpack_message: attribute at offset %d runs past the end of the message (%u bytes)\n",
                  (int)r.offset(), real_length);
            return -1;
        }
        // The letter is one of the five: the reader refused any other.
        const int type = kTypeOfLetter[(uint8_t)w.letter];
        // Written field by field into its place: a copy of a freshly built
        // record would read back what was just stored, in a different width.
        gc_attr_t* slot = place(w.id, type == attr_bstring || type == attr_binary);
        // A refused attribute is skipped, not fatal: the rest is still indexed and the result can
        // be 0, though place() has set the error flag.
        if (!slot)
            continue;
        slot->type = type;
        slot->id = w.id;
        // An integer is kept in `size`, with the value cleared. For the byte types `value.data`
        // points into the message, so it lives only as long as those bytes.
        if (type == attr_int) {
            slot->size = w.ival;
            slot->value.lval = 0;
        } else if (type == attr_long) {
            slot->size = 0;
            slot->value.lval = w.lval;
        } else {
            slot->size = (int32_t)w.len;
            slot->value.data = w.data;
        }
    }
}

// Silent on a missing id, unlike lookup(). Ids up to 255 cost one bit test; larger ones a linear
// scan.
const gc_attr_t* GCIMessage::get_attr(gc_id_t id) const {
    if (id <= 255)
        return has(id) ? &cache[id] : nullptr;
    for (int i = 0; i < count; i++)
        if (list[i].id == id)
            return &list[i];
    return nullptr;
}

inline const gc_attr_t* GCIMessage::lookup(gc_id_t id) {
    // Answers the common case without the second range check and call; other ids, and absent small
    // ones, go through get_attr.
    if (id <= 255 && has(id))
        return &cache[id];
    const gc_attr_t* a = get_attr(id);
    if (!a)
        error("attr not found %d\n", (int)id);
    return a;
}

int GCIMessage::get_attr_type(gc_id_t id, int* type) {
    if (!type) {
        error("invalid %s param %s, attr_id %d\n", "get_attr_type", "type", (int)id);
        return -3;
    }
    const gc_attr_t* a = lookup(id);
    if (!a)
        return -1;
    *type = a->type;
    return 0;
}

int GCIMessage::get_int(gc_id_t id, int* value) {
    if (!value) {
        error("invalid %s param %s, attr_id %d\n", "get_int", "value", (int)id);
        return -3;
    }
    const gc_attr_t* a = lookup(id);
    if (!a)
        return -1;
    // The stored type must match exactly: a long is not narrowed to an int, nor an int widened by
    // get_long.
    if (a->type != attr_int) {
        error("invalid attr %d type, expected %d, present %d\n", (int)id, (int)attr_int, a->type);
        return -2;
    }
    *value = a->size;
    return 0;
}

int GCIMessage::get_int(gc_id_t id, long* value) {
    if (!value) {
        error("invalid %s param %s, attr_id %d\n", "get_int", "value", (int)id);
        return -3;
    }
    // Goes through an int because long can be wider, and the conversion then keeps the sign. The
    // caller's value is untouched on failure.
    int v = 0;
    int rc = get_int(id, &v);
    if (rc == 0)
        *value = v;
    return rc;
}

int GCIMessage::get_long(gc_id_t id, ulong64_t* value) {
    if (!value) {
        error("invalid %s param %s, attr_id %d\n", "get_long", "value", (int)id);
        return -3;
    }
    const gc_attr_t* a = lookup(id);
    if (!a)
        return -1;
    if (a->type != attr_long) {
        error("invalid attr %d type, expected %d, present %d\n", (int)id, (int)attr_long, a->type);
        return -2;
    }
    *value = a->value.lval;
    return 0;
}

int GCIMessage::get_string(gc_id_t id, char* str, int size) {
    if (!str || size == 0) {
        error("invalid %s param %s, attr_id %d\n", "get_string", "str or size", (int)id);
        return -3;
    }
    const gc_attr_t* a = lookup(id);
    if (!a)
        return -1;
    if (a->type != attr_string) {
        error("invalid attr %d type, expected %d, present %d\n", (int)id, (int)attr_string, a->type);
        return -2;
    }
    uint32_t n = (uint32_t)a->size;
    // The NUL needs a byte of its own: a text of 5 bytes is refused with size 5 and fits with size
    // 6. Nothing is cut short to fit.
    if ((unsigned)size <= n) {
        error("string attr %d too long, expected %d present %d\n", (int)id, (int)n, size);
        return -4;
    }
    // An empty text writes nothing, not even the NUL: the caller's buffer
    // keeps what it held (callers preset their default there).
    if (n == 0)
        return 0;
    memcpy(str, a->value.data, n);
    str[n] = 0;
    return (int)n;
}

// Hands out a pointer into the message, not a copy. The bytes and the returned length include the
// 2-byte length prefix, which get_binary leaves out.
int GCIMessage::get_bstring(gc_id_t id, const unsigned char** out) {
    if (!out) {
        error("invalid %s param %s, attr_id %d\n", "get_bstring", "data", (int)id);
        return -3;
    }
    const gc_attr_t* a = lookup(id);
    if (!a)
        return -1;
    if (a->type != attr_bstring) {
        error("invalid attr %d type, expected %d, present %d\n", (int)id, (int)attr_bstring, a->type);
        return -2;
    }
    *out = a->value.data;
    return a->size;
}

int GCIMessage::get_binary(gc_id_t id, const unsigned char** out) {
    if (!out) {
        error("invalid %s param %s, attr_id %d\n", "get_binary", "data", (int)id);
        return -3;
    }
    const gc_attr_t* a = lookup(id);
    if (!a)
        return -1;
    if (a->type == attr_binary) {
        *out = a->value.data;
        return a->size;
    }
    // add_binary_attrib sends short data in the bstring form, so both types must be accepted here.
    // The stored size counts the 2-byte prefix: 10 bytes of data are stored as 12, and this
    // returns 10.
    if (a->type == attr_bstring) {
        *out = a->value.data + 2;
        return a->size - 2;
    }
    error("invalid attr %d type, expected %d, present %d\n", (int)id, (int)attr_bstring, a->type);
    return -2;
}

int GCIMessage::get_binary(gc_id_t id, void* dst, int dstsize) {
    const unsigned char* p = nullptr;
    int n = get_binary(id, &p);
    // Every failure of the inner call becomes -5, as does an empty value. Data longer than asked
    // for is accepted: with 10 bytes present and dstsize 4, the first 4 are copied and the result
    // is 0.
    if (n <= 0 || n < dstsize || dstsize < 0 || (!dst && dstsize > 0)) {
        error("data attr %d size mismatch, expected %d present %d\n", (int)id, dstsize, n);
        return -5;
    }
    memcpy(dst, p, (size_t)dstsize);
    return 0;
}

// Uses get_attr, so an absent or wrongly typed attribute gives a copy of the default without
// setting the error flag. A present but empty string gives an empty copy, not the default.
char* GCIMessage::dup_string(gc_id_t id, const char* dflt) {
    const gc_attr_t* a = get_attr(id);
    if (!a || a->type != attr_string)
        return dflt ? tstrdup(dflt) : nullptr;
    auto* s = static_cast<char*>(tmalloc(a->size + 1));
    memcpy(s, a->value.data, (size_t)a->size);
    s[a->size] = 0;
    return s;
}

unsigned char* GCIMessage::dup_binary(gc_id_t id) {
    const unsigned char* p = nullptr;
    int n = get_binary(id, &p);
    // Absent, wrongly typed and empty all give null, but only the first two are reported, by
    // get_binary.
    if (n <= 0)
        return nullptr;
    return static_cast<unsigned char*>(tmemdup(p, n));
}

TKVList* GCIMessage::dup_kvlist(gc_id_t id) {
    const gc_attr_t* a = get_attr(id);
    if (!a || !a->value.data)
        return nullptr;
    // The prefix is passed along here, because a short packed list starts with its own 2-byte
    // total, which add_kvlist_attrib let serve as the attribute's length.
    if (a->type == attr_bstring)
        return TKVListUnpack(a->value.data, a->size);
    if (a->type == attr_binary)
        return TKVListUnpack(a->value.data, a->size);
    return nullptr;
}
