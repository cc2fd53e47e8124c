// The readers of packed attribute messages: msg_unpack by count, msg_unpack0
// by length and the in-place GCIMessage, each given exactly the fuzzer's
// bytes, then every value read back and the message packed again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kestova/message.h"
#include "service/format/gsprintf.h"
#include "service/msg/GCIMessage.h"

namespace {

int quiet(void*, int, const char*, va_list) {
    return 0;
}

volatile unsigned g_sink;

// Reads every byte, so that a value reaching past its message is caught.
void read_all(const unsigned char* d, int n) {
    unsigned sum = 0;
    for (int i = 0; i < n; i++)
        sum += d[i];
    g_sink = sum;
}

class QuietReader : public GCIMessage {
public:
    QuietReader(const void* d, unsigned s) : GCIMessage(d, s) {}

protected:
    void error(va_list, const char*) override {}
};

void touch(const message_t* m) {
    for (const attrib_t* a = m->msg_attr_list; a; a = a->attr_next) {
        if (a->attr_type == attr_bstring || a->attr_type == attr_binary) {
            int n = msg_get_binary_length(a);
            const unsigned char* d = msg_get_binary_value(a);
            read_all(d, n);
            TKVList* l = msg_get_kvlist_value(a);
            if (l)
                TKVListFree(l);
        } else if (a->attr_type == attr_string) {
            read_all((const unsigned char*)a->attr_value._attr_string_value,
                     strlen(a->attr_value._attr_string_value) + 1);
        }
    }
}

// Packing what was read gives exactly the size announced, and that packed
// form is read again.
void repack(const message_t* m) {
    int size = msg_get_packed_size(m);
    std::vector<unsigned char> out((size_t)size);
    int n = msg_pack(m, out.data(), size);
    if (n != size)
        abort();
    message_t* again = msg_unpack0(out.data(), n);
    if (!again || msg_get_packed_size(again) != size)
        abort();
    message_t* copy = msg_copy(again);
    if (!copy || msg_get_packed_size(copy) != size)
        abort();
    msg_delete(copy);
    msg_delete(again);
}

void read_in_place(const uint8_t* data, size_t size) {
    QuietReader r(data, (unsigned)size);
    for (gc_id_t id = 0; id < 256; id++) {
        if (!r.is_present(id))
            continue;
        int type = -1;
        r.get_attr_type(id, &type);
        char text[64];
        r.get_string(id, text, sizeof text);
        unsigned char bin[16];
        r.get_binary(id, bin, sizeof bin);
        free(r.dup_string(id, "x"));
        free(r.dup_binary(id));
        TKVList* l = r.dup_kvlist(id);
        if (l)
            TKVListFree(l);
        const unsigned char* p = nullptr;
        int n = r.get_binary(id, &p);
        read_all(p, n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), true);
    (void)init;
    if (size > 1 << 20)
        return 0;
    // An exact-size copy, so that any read past the received bytes is caught.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* d = copy.empty() ? nullptr : copy.data();
    if (message_t* m = msg_unpack(d, (int)size)) {
        touch(m);
        repack(m);
        msg_delete(m);
    }
    if (message_t* m = msg_unpack0(d, (int)size)) {
        touch(m);
        repack(m);
        msg_delete(m);
    }
    if (d)
        read_in_place(d, size);
    return 0;
}
