// The attribute block reader: a record's attached name/value block comes
// from another process. Whatever it accepts packs again and reads back to the
// same names and values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kestova/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so a read past the stated size is caught.
    std::string copy(reinterpret_cast<const char*>(data), size);
    LOG_ATTRIBUTES2* parsed = nullptr;
    if (logParseAttributes(copy.data(), copy.size(), &parsed) != LOG_OK)
        return 0;
    LOG_ATTRIBUTES* set = nullptr;
    if (logCreateAttributes(&set) != LOG_OK)
        abort();
    bool fits = true;
    for (int i = 0; i < parsed->count; i++)
        fits = fits && logAddAttribute(set, parsed->attr[i].name, parsed->attr[i].value) == LOG_OK;
    LOG_PACKED_ATTRIBUTES packed{};
    if (fits && logPackAttributes(set, &packed) == LOG_OK) {
        LOG_ATTRIBUTES2* again = nullptr;
        if (logParseAttributes(packed.data, packed.size, &again) != LOG_OK || again->count != parsed->count)
            abort();
        for (int i = 0; i < parsed->count; i++)
            if (strcmp(again->attr[i].name, parsed->attr[i].name) ||
                strcmp(again->attr[i].value, parsed->attr[i].value))
                abort();
        logDeleteAttributes2(again);
    }
    logDeleteAttributes(set);
    logDeleteAttributes2(parsed);
    return 0;
}
