// Every reader of outside XKVList bytes and text: both packed forms read at
// once and lazily, the operations that unpack, and the text parser.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kestova/kvlist.h"
#include "service/format/gsprintf.h"

namespace {

int quiet(void*, int, const char*, va_list) {
    return 0;
}

void exercise(XKVList* l) {
    free(XKVListToString(l));
    XKVListGetNumOfPairs(l);
    int r;
    XKVListGetStringValue(l, "a", &r);
    XKiVListGetIntValue(l, 1, &r);
    XKVListPrint(nullptr, l, "f");
    XKVListPrintXML(nullptr, l, "f");
    XKVList* d = XKVListDup(l);
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        // Bytes already in the form are copied as they are, read or not.
        bool copied = d->flags == fmt;
        int size = XKVListPackedSize(d, fmt);
        if (size >= 0) {
            std::vector<unsigned char> buf((size_t)size + 1);
            int n = XKVListPackToBuffer(d, fmt, buf.data(), size);
            if (n < 0 || n > size)
                abort(); // the size is an upper bound of what is written
            XKVList* back = XKVListFromBuffer(buf.data(), n, fmt | XKVL_FMT_BORROW);
            if (!back && !copied)
                abort(); // what was written reads back
            XKVListFree(back);
        }
    }
    XKVListUpdate(d, l, 0x800000);
    XKVListGetPacked(d, XKVL_FMT_XKVLIST, nullptr);
    XKVListFree(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), true);
    (void)init;
    if (size > 1 << 20)
        return 0;
    std::vector<unsigned char> copy(data, data + size);
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        XKVList* lazy = XKVListFromBuffer(copy.data(), (int)size, fmt);
        exercise(lazy);
        XKVListFree(lazy);
        XKVList* now = XKVListFromBuffer(copy.data(), (int)size, fmt | XKVL_FMT_BORROW);
        if (now)
            exercise(now);
        XKVListFree(now);
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    XKVList* parsed = XKVListFromString(text.c_str());
    exercise(parsed);
    XKVListFree(parsed);
    return 0;
}
