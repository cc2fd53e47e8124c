// The conversion checker that decides which catalogue formats the printf
// engine may be given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "mgmt/log/LmsParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    // The checker gets a C string, so it sees the input only up to its first zero byte.
    std::string fmt(reinterpret_cast<const char*>(data), size);
    static LOGFMTINFO info;
    int r = parse_format(fmt.c_str(), &info);
    if (r != 0 && r != -1)
        abort();
    // A refused format (-1) goes through the same checks, so the count and the entries below it
    // must be in range then too.
    if (info.count < 0 || info.count > 255)
        abort();
    for (int i = 0; i < info.count; i++) {
        const LOGPRINTFORMAT& s = info.spec[i];
        if (s.args < 0 || s.args > 3 || !memchr(s.fmt, 0, sizeof s.fmt))
            abort();
        // The range is half open: LSP_UNKNOWN passes, LSP_MAX does not.
        for (int k = 0; k < s.args; k++)
            if (s.argt[k] < LSP_UNKNOWN || s.argt[k] >= LSP_MAX)
                abort();
    }
    return 0;
}
