// The local configuration file reader (both formats), then the writer and a
// second read of what it wrote.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "service/format/gsprintf.h"
#include "service/text/LocalConf.h"

namespace {
// Makes a round trip through memory streams: the input is read into a list, the list is written to
// a growing buffer, and that text is read into a second list. Library printing is discarded.
int quiet(void*, int, const char*, va_list) {
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), true);
    (void)init;
    if (size == 0 || size > 1 << 20)
        return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in)
        return 0;
    kestova::conf::ConfList list;
    kestova::conf::read_stream(in, "fuzz", list);
    fclose(in);

    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    kestova::conf::write_stream(out, list);
    // The stream sets text and len on a flush or close, so closing must come before their use.
    fclose(out);
    if (len > 0 && !list.empty()) {
        FILE* again = fmemopen(text, len, "r");
        if (again) {
            kestova::conf::ConfList back;
            kestova::conf::read_stream(again, "fuzz", back);
            fclose(again);
        }
    }
    // The second reader works directly on this buffer, so it is freed last.
    free(text);
    return 0;
}
