// GCMessage: writes a packed attribute message straight into one growing
// buffer, attributes in the order they are added.
#ifndef KESTOVA_SERVICE_MSG_GCMESSAGE_H
#define KESTOVA_SERVICE_MSG_GCMESSAGE_H

#include <stdint.h>
#include <string.h>

#include "kestova/kvlist.h"

typedef uint32_t gc_id_t;

class GCRawMessage {
public:
    virtual ~GCRawMessage();

    // The put operations do not check room: call check_size first.
    void put(uint8_t value) { buffer[offset++] = value; }
    void put(const void* value, int size) {
        memcpy(buffer + offset, value, (size_t)size);
        offset += size;
    }
    // Most significant byte first, in one store.
    void put_int(uint32_t i) {
        unsigned char be[4] = {(unsigned char)(i >> 24), (unsigned char)(i >> 16), (unsigned char)(i >> 8),
                               (unsigned char)i};
        memcpy(buffer + offset, be, 4);
        offset += 4;
    }
    // Makes room for `size` more bytes; false when the buffer could not grow.
    bool check_size(int64_t size) { return offset + size <= bsize || realloc_buffer(size); }
    unsigned char* get_buffer() const { return buffer; }
    int get_size() const { return offset; }

protected:
    GCRawMessage(unsigned char* _buffer, int _size);
    GCRawMessage(const GCRawMessage&) = delete;
    GCRawMessage& operator=(const GCRawMessage&) = delete;

    bool realloc_buffer(int64_t size);

    unsigned char* buffer;
    unsigned char* usr_buffer;
    int offset;
    int bsize;
};

class GCMessage : public GCRawMessage {
public:
    // With caller storage the message is written there until it outgrows it;
    // without, an own buffer of _size bytes (1024 for 0) is allocated.
    explicit GCMessage(int msgId, unsigned char* _buffer = nullptr, int _size = 0);
    ~GCMessage() override;

    // Each adder returns the bytes written so far, or 0 when the buffer could
    // not grow (the message then stays as it was).
    int add_int_attrib(gc_id_t id, int value);
    int add_long_attrib(gc_id_t id, ulong64_t value);
    int add_string_attrib(gc_id_t id, const char* value);
    int add_string_attrib_with_length(gc_id_t id, const char* value, int size);
    int add_string_attrib_from_int(gc_id_t id, int value);
    int add_binary_attrib(gc_id_t id, const void* data, int i);
    // `bstr` opens with its 2-byte length, which counts those two bytes.
    int add_bstring_attrib(gc_id_t id, const unsigned char* bstr);
    int add_kvlist_attrib(gc_id_t id, TKVList* list);

private:
    bool begin(gc_id_t id, char letter, int64_t size);
    int end();
};

#endif
