// GCIMessage: indexes a received packed attribute message in place, without
// copying any value, and answers typed lookups by attribute id.
#ifndef KESTOVA_SERVICE_MSG_GCIMESSAGE_H
#define KESTOVA_SERVICE_MSG_GCIMESSAGE_H

#include <stdarg.h>
#include <stdint.h>

#include "kestova/kvlist.h"
#include "kestova/message.h"
#include "service/msg/GCMessage.h"

typedef union {
    ulong64_t lval;
    const unsigned char* data; // into the packed bytes
} gc_attr_value_t;

typedef struct {
    int type; // a msg_attr_type_t value, or -1 for an empty slot
    gc_id_t id;
    int32_t size; // the integer of attr_int, n of strings and binaries, L of bstrings
    gc_attr_value_t value;
} gc_attr_t;

class GCIMessage {
public:
    // Parses at once; `d` must stay valid for the reader's life. `s` is the
    // number of bytes received: nothing beyond it is read. There is no
    // reading by count: a length of 0xFFFFFFFF is refused as no length.
    GCIMessage(const void* d, unsigned int s);
    virtual ~GCIMessage() = default;
    GCIMessage(const GCIMessage&) = delete;
    GCIMessage& operator=(const GCIMessage&) = delete;

    int is_error() const { return iserror; }
    int get_id() const { return msgid; }
    unsigned int get_size() const { return size; }
    const unsigned char* get_data() const { return data; }

    const gc_attr_t* get_attr(gc_id_t id) const;
    int is_present(gc_id_t id) const { return get_attr(id) ? 1 : 0; }

    // Results: 0 or a length on success; -1 absent, -2 wrong type, -3 bad
    // argument, -4 destination too small, -5 size mismatch.
    int get_attr_type(gc_id_t id, int* type);
    int get_int(gc_id_t id, int* value);
    int get_int(gc_id_t id, long* value);
    int get_long(gc_id_t id, ulong64_t* value);
    int get_string(gc_id_t id, char* str, int size);
    int get_bstring(gc_id_t id, const unsigned char** data);
    int get_binary(gc_id_t id, const unsigned char** data);
    int get_binary(gc_id_t id, void* dst, int dstsize);

    // Allocated with tmalloc; the caller frees them (a list with TKVListFree).
    char* dup_string(gc_id_t id, const char* dflt);
    unsigned char* dup_binary(gc_id_t id);
    TKVList* dup_kvlist(gc_id_t id);

protected:
    // Receives every report; the base writes it to standard error.
    virtual void error(va_list ap, const char* fmt);
    void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    int unpack(const unsigned char* buffer, unsigned int real_length);
    // The slot a new attribute goes in; null (reported) for a duplicate or no room.
    gc_attr_t* place(gc_id_t id, bool bytes);
    const gc_attr_t* lookup(gc_id_t id); // reports a missing attribute

    bool has(gc_id_t id) const { return (present[id >> 6] >> (id & 63)) & 1; }

    int msgid;
    // Which slots of `cache` hold an attribute: only those are ever read, so
    // a reader clears 32 bytes, not the tables.
    uint64_t present[4];
    gc_attr_t cache[256];
    gc_attr_t list[256]; // the first `count` are set
    int count;
    const unsigned char* data;
    unsigned int size;
    int iserror;
};

#endif
