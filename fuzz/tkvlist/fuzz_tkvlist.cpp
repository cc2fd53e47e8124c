// Every reader of outside TKVList bytes and text: the packed unpackers, the
// packed-data helpers, the print walk and the text parser.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kestova/kvlist.h"
#include "service/format/gsprintf.h"

namespace {

int quiet(void*, int, const char*, va_list) {
    return 0;
}
int sink(void*, const char*, ...) {
    return 0;
}

// The total-field readers trust the buffer to hold `total` bytes; give them
// exactly that many, so any read past it is caught.
const unsigned char* by_total(const uint8_t* data, size_t size, std::string& hold) {
    if (size < 2)
        return nullptr;
    size_t total = (size_t)data[0] << 8 | data[1];
    if (total < 2 || total > size)
        return nullptr;
    hold.assign(reinterpret_cast<const char*>(data), total);
    return reinterpret_cast<const unsigned char*>(hold.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), true);
    (void)init;
    if (size > 1 << 20)
        return 0;
    std::string copy(reinterpret_cast<const char*>(data), size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(copy.data());

    if (TKVList* l = TKVListUnpack(bytes, (int)size)) {
        // What was read packs and reads back to the same bytes.
        int n = 0;
        unsigned char* packed = TKVListPack(l, &n);
        TKVList* again = TKVListUnpack(packed, n);
        if (!again)
            abort();
        int m = 0;
        unsigned char* repacked = TKVListPack(again, &m);
        if (m != n || memcmp(packed, repacked, (size_t)n) != 0)
            abort();
        free(TKVListToString(l));
        TKVListPrint2(nullptr, sink, l);
        TKVListFree(TKVListDup(again));
        free(packed);
        free(repacked);
        TKVListFree(again);
        TKVListFree(l);
    }
    TKVListPrint2Packed(nullptr, sink, bytes, (int)size);

    std::string hold, hold2;
    if (const unsigned char* t = by_total(data, size, hold)) {
        TKVListFree(unpack_kv_list(t));
        free(kv_dup_packed_data(t));
        size_t half = hold.size() / 2;
        std::string second(hold.substr(half));
        const unsigned char* t2 =
            by_total(reinterpret_cast<const uint8_t*>(second.data()), second.size(), hold2);
        if (t2) {
            free(kv_merge_packed_data(t, t2));
            free(kv_update_packed_data(t, t2));
        }
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    TKVList* parsed = TKVListFromString(text.c_str());
    free(TKVListToString(parsed));
    TKVListFree(parsed);
    return 0;
}
