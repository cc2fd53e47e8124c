// The in-place writer of packed attribute messages.
#include "service/msg/GCMessage.h"

#include <limits.h>
#include <stdlib.h>

#include "service/format/gsprintf.h"
#include "service/msg/msg_wire.h"

using namespace kestova::msg;

GCRawMessage::GCRawMessage(unsigned char* _buffer, int _size)
    : buffer(nullptr), usr_buffer(nullptr), offset(0), bsize(0) {
    // Caller storage must at least hold the header; smaller storage is not used.
    if (_buffer && _size >= (int)kHeaderSize) {
        buffer = usr_buffer = _buffer;
        bsize = _size;
        return;
    }
    // Rejected caller storage gives the default size, whatever size came with it. If the
    // allocation fails, bsize is 0 and the buffer null.
    if (_size <= 0 || _buffer)
        _size = 1024;
    else if (_size < (int)kHeaderSize)
        _size = (int)kHeaderSize;
    buffer = static_cast<unsigned char*>(malloc((size_t)_size));
    bsize = buffer ? _size : 0;
}

GCRawMessage::~GCRawMessage() {
    // Equal pointers mean the storage is the caller's, or that there is none. Once realloc_buffer
    // has moved the message out, they differ and the block is freed.
    if (buffer != usr_buffer)
        free(buffer);
}

// Makes room for `size` more bytes after `offset`. On failure the old buffer, its contents and
// bsize are unchanged.
bool GCRawMessage::realloc_buffer(int64_t size) {
    int64_t grown = bsize;
    while (offset + size > grown) {
        int64_t half = grown / 2;
        // Grows by half, plus the request when half is less than it: 1024 becomes 1536 for a
        // request of 100, but 3536 for 2000. This also gets a zero capacity moving. The 64-bit
        // sums can't overflow before the INT_MAX test.
        grown += half < size ? half + size : half;
    }
    if (grown > INT_MAX)
        return false;
    unsigned char* p;
    // Caller storage must not go to realloc, so its contents are copied to a new block. From then
    // on the caller's buffer no longer follows the message.
    if (buffer == usr_buffer) {
        p = static_cast<unsigned char*>(malloc((size_t)grown));
        if (p && buffer)
            memcpy(p, buffer, (size_t)bsize);
    } else {
        p = static_cast<unsigned char*>(realloc(buffer, (size_t)grown));
    }
    if (!p)
        return false;
    buffer = p;
    bsize = (int)grown;
    return true;
}

GCMessage::GCMessage(int msgId, unsigned char* _buffer, int _size) : GCRawMessage(_buffer, _size) {
    // Writes a zero attribute count, then the id. Without storage, offset stays 0 and begin()
    // refuses every attribute.
    if (bsize >= (int)kHeaderSize) {
        put(0);
        put_int((uint32_t)msgId);
    }
}

GCMessage::~GCMessage() = default;

// Reserves the whole attribute and writes its id and letter.
bool GCMessage::begin(gc_id_t id, char letter, int64_t size) {
    // Room for all of it is secured before the first byte goes out, so a refusal leaves no partial
    // attribute behind.
    if (offset < (int)kHeaderSize || size < 0 || !check_size(size))
        return false;
    put_int(id);
    put((uint8_t)letter);
    return true;
}

int GCMessage::end() {
    // Counted only once fully written. The returned offset is past the header, so it can't be
    // mistaken for the 0 of a failure.
    buffer[0]++;
    return offset;
}

int GCMessage::add_int_attrib(gc_id_t id, int value) {
    // 4 bytes of id, 1 of letter, 4 of value.
    if (!begin(id, 'i', 9))
        return 0;
    put_int((uint32_t)value);
    return end();
}

int GCMessage::add_long_attrib(gc_id_t id, ulong64_t value) {
    if (!begin(id, 'l', 13))
        return 0;
    // High half first: 0x0000000100000002 goes out as 1, then 2.
    put_int((uint32_t)(value >> 32));
    put_int((uint32_t)value);
    return end();
}

int GCMessage::add_string_attrib(gc_id_t id, const char* value) {
    if (!value)
        return 0;
    size_t n = strlen(value);
    return n > (size_t)INT_MAX ? 0 : add_string_attrib_with_length(id, value, (int)n);
}

int GCMessage::add_string_attrib_with_length(gc_id_t id, const char* value, int size) {
    if (!value || size < 0)
        return 0;
    bool shortForm = (uint32_t)size <= kShortStringMax;
    // The 9 covers id, letter and a 4-byte length. The short form needs only 7, so it reserves two
    // bytes more than it writes. The sum is 64-bit because a size near INT_MAX would overflow an
    // int.
    if (!begin(id, shortForm ? 's' : 'S', (int64_t)size + 9))
        return 0;
    if (shortForm) {
        // High byte first: a length of 300 is written as 1, 44.
        put((uint8_t)(size >> 8));
        put((uint8_t)size);
    } else {
        put_int((uint32_t)size);
    }
    put(value, size);
    return end();
}

int GCMessage::add_string_attrib_from_int(gc_id_t id, int value) {
    char text[16];
    int n = gsnprintf(text, sizeof text, "%d", value);
    return add_string_attrib_with_length(id, text, n);
}

int GCMessage::add_binary_attrib(gc_id_t id, const void* data, int i) {
    if ((!data && i > 0) || i < 0)
        return 0;
    bool shortForm = (uint32_t)i <= kShortBinaryMax;
    if (!begin(id, shortForm ? 'b' : 'B', (int64_t)i + 9))
        return 0;
    if (shortForm) {
        // The short length counts its own two bytes, so 10 bytes of data are written with length
        // 12. A string's length does not count them.
        put((uint8_t)((i + 2) >> 8));
        put((uint8_t)(i + 2));
    } else {
        put_int((uint32_t)i);
    }
    if (i > 0)
        put(data, i);
    return end();
}

int GCMessage::add_bstring_attrib(gc_id_t id, const unsigned char* bstr) {
    if (!bstr)
        return 0;
    // The leading total includes its own two bytes, so less than 2 is malformed and exactly 2 is
    // an empty value.
    uint16_t len = get_u16(bstr);
    if (len < 2)
        return 0;
    return add_binary_attrib(id, bstr + 2, len - 2);
}

int GCMessage::add_kvlist_attrib(gc_id_t id, TKVList* list) {
    if (!list)
        return 0;
    int len = 0;
    unsigned char* packed = TKVListPack(list, &len);
    if (!packed)
        return 0;
    int rc;
    // A short packed list's own 2-byte total is the 'b' length: writing the
    // bytes after it as binary gives the same bytes as msg_add_kvlist.
    if (len >= 2 && (uint32_t)len <= kShortStringMax)
        rc = add_binary_attrib(id, packed + 2, len - 2);
    else
        rc = add_binary_attrib(id, packed, len);
    // The bytes have been copied into the message by now, or refused; the packed block is released
    // either way.
    tfree(packed);
    return rc;
}
