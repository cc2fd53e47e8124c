// Attribute sets: name/value pairs built straight into their packed block, and
// the parser of such a block.
#include <cstdlib>
#include <cstring>

#include "kestova/log.h"

namespace {

// Builds a set of name/value pairs in the same bytes that are later handed out packed, and reads
// such bytes back. The block starts with a 2-byte total size and a 2-byte count; each attribute is
// a 0 byte, then name and value, each with a 2-byte length that counts its NUL. Adding only
// appends; logPackAttributes fills in the header, so it must follow the last addition.
constexpr int kTag = 0x11192002;
constexpr size_t kInitialBlock = 1024;
constexpr size_t kMaxText = 255;
// The header carries the size in 16 bits: a larger block could not be read back.
constexpr size_t kMaxBlock = 65535;
// The smallest attribute: the 0 byte, two lengths, two NULs.
constexpr size_t kMinAttribute = 7;

struct TLogAttributes : LOG_ATTRIBUTES {
    int count;
    char* data;
    // The next free byte. It stays between data + 4 and data + size, and its distance from data is
    // the number of bytes used.
    char* ptr;
    size_t size;
};

// Tells a set by its tag before the cast to the larger struct; a null or untagged pointer gives
// null, which callers report as LOG_ERR_PARAM.
TLogAttributes* live(LOG_ATTRIBUTES* set) {
    return set && set->dummy == kTag ? static_cast<TLogAttributes*>(set) : nullptr;
}

// High byte first, whatever the machine's own order: 300 is stored as 1, 44.
void put16(char* p, size_t v) {
    p[0] = static_cast<char>((v >> 8) & 0xFF);
    p[1] = static_cast<char>(v & 0xFF);
}

size_t get16(const unsigned char* p) {
    return (static_cast<size_t>(p[0]) << 8) | p[1];
}

} // namespace

int logCreateAttributes(LOG_ATTRIBUTES** data) {
    if (!data)
        return LOG_ERR_PARAM;
    auto* set = static_cast<TLogAttributes*>(std::malloc(sizeof(TLogAttributes)));
    char* block = static_cast<char*>(std::malloc(kInitialBlock));
    // Both allocations are tested together; free accepts the null one.
    if (!set || !block) {
        std::free(set);
        std::free(block);
        return LOG_ERR_MEMORY;
    }
    set->dummy = kTag;
    set->count = 0;
    set->data = block;
    // The first 4 bytes are kept for the header.
    set->ptr = block + 4;
    set->size = kInitialBlock;
    *data = set;
    return LOG_OK;
}

int logAddAttribute(LOG_ATTRIBUTES* data, const char* name, const char* value) {
    TLogAttributes* set = live(data);
    if (!set || !name || !value)
        return LOG_ERR_PARAM;
    size_t nl = std::strlen(name), vl = std::strlen(value);
    if (nl > kMaxText || vl > kMaxText)
        return LOG_ERR_PARAM;
    size_t used = static_cast<size_t>(set->ptr - set->data);
    // For "ab" and "1" this is 5 + 3 + 2 = 10 bytes: the 0 byte, two lengths and both texts with
    // their NULs.
    size_t need = 5 + nl + 1 + vl + 1;
    if (used + need > kMaxBlock)
        return LOG_ERR_PARAM;
    if (used + need > set->size) {
        // Half the old size again plus both texts, which covers the 5 other bytes too: 1024 grows
        // to 1024 + 3 + 2 + 512 = 1541 for "ab" and "1". If malloc fails, the set is unchanged.
        size_t grown = set->size + (nl + 1) + (vl + 1) + set->size / 2;
        char* block = static_cast<char*>(std::malloc(grown));
        if (!block)
            return LOG_ERR_MEMORY;
        std::memcpy(block, set->data, used);
        std::free(set->data);
        set->data = block;
        set->ptr = block + used;
        set->size = grown;
    }
    char* p = set->ptr;
    *p++ = 0;
    put16(p, nl + 1);
    std::memcpy(p + 2, name, nl + 1);
    p += 2 + nl + 1;
    put16(p, vl + 1);
    std::memcpy(p + 2, value, vl + 1);
    p += 2 + vl + 1;
    set->ptr = p;
    set->count++;
    return LOG_OK;
}

int logResetAttributes(LOG_ATTRIBUTES* data) {
    TLogAttributes* set = live(data);
    if (!set)
        return LOG_ERR_PARAM;
    set->count = 0;
    // The block keeps its grown size for reuse.
    set->ptr = set->data + 4;
    return LOG_OK;
}

int logDeleteAttributes(LOG_ATTRIBUTES* data) {
    TLogAttributes* set = live(data);
    if (!set)
        return LOG_ERR_PARAM;
    std::free(set->data);
    set->dummy = 0;
    std::free(set);
    return LOG_OK;
}

int logPackAttributes(LOG_ATTRIBUTES* data, LOG_PACKED_ATTRIBUTES* result) {
    TLogAttributes* set = live(data);
    if (!set || !result)
        return LOG_ERR_PARAM;
    size_t total = static_cast<size_t>(set->ptr - set->data);
    put16(set->data, total);
    put16(set->data + 2, static_cast<size_t>(set->count));
    // Not a copy: the result points into the set, and a later addition, reset or deletion makes it
    // stale.
    result->data = set->data;
    result->size = total;
    return LOG_OK;
}

int logParseAttributes(const void* data, size_t size, LOG_ATTRIBUTES2** result) {
    if (!data || size <= 3 || !result)
        return LOG_ERR_PARAM;
    const auto* b = static_cast<const unsigned char*>(data);
    if (get16(b) != size)
        return LOG_ERR_PARAM;
    size_t count = get16(b + 2);
    // Bounds the allocation below by the real input: 14 bytes can hold at most (14 - 4) / 7 = 1
    // attribute.
    if (count > (size - 4) / kMinAttribute)
        return LOG_ERR_PARAM;
    // Every text must end with its NUL inside its stated length.
    auto text = [&](size_t& pos, const char** out) {
        if (pos + 2 > size)
            return false;
        size_t len = get16(b + pos);
        pos += 2;
        // memchr must find the first NUL at the last byte, so a text with a NUL inside it is
        // refused too.
        if (len == 0 || len > size - pos || b[pos + len - 1] != 0 ||
            std::memchr(b + pos, 0, len) != b + pos + len - 1)
            return false;
        *out = reinterpret_cast<const char*>(b + pos);
        pos += len;
        return true;
    };
    // LOG_ATTRIBUTES2 already has room for one attribute, hence count - 1.
    size_t bytes = sizeof(LOG_ATTRIBUTES2) + (count ? count - 1 : 0) * sizeof(LOG_ATTRIBUTE);
    auto* parsed = static_cast<LOG_ATTRIBUTES2*>(std::malloc(bytes));
    if (!parsed)
        return LOG_ERR_MEMORY;
    size_t pos = 4;
    for (size_t i = 0; i < count; i++) {
        // The ++pos steps over the 0 byte. Names and values point into the caller's data, which
        // must outlive the result.
        if (pos >= size || b[pos] != 0 || !text(++pos, &parsed->attr[i].name) ||
            !text(pos, &parsed->attr[i].value)) {
            std::free(parsed);
            return LOG_ERR_PARAM;
        }
    }
    parsed->count = static_cast<int>(count);
    *result = parsed;
    return LOG_OK;
}

int logDeleteAttributes2(LOG_ATTRIBUTES2* attr) {
    if (!attr)
        return LOG_ERR_PARAM;
    std::free(attr);
    return LOG_OK;
}
