// Message catalogue files: the reader and its checks on the bytes as they
// are, then the whole load (given a matching CRC line) over the built-in
// table, and look-ups in what was loaded.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "kestova/gservice.h"
#include "kestova/log.h"
#include "mgmt/log/LmsParser.h"
#include "mgmt/log/LogCatalogue.h"

namespace {

// The file lives in memory; the loader opens it by its /proc name.
std::string scratch() {
    int fd = memfd_create("fuzz.lms", 0);
    if (fd < 0)
        abort();
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch();
    // The reader reports to stderr: point that stream, only while reading, at
    // a sink (the fuzzer and the sanitizers report through their own).
    static FILE* const sink = fopen("/dev/null", "w");
    FILE* const saved = stderr;
    struct Restore {
        FILE* s;
        ~Restore() { stderr = s; }
    } restore{saved};
    stderr = sink;
    if (size > 1 << 16)
        return 0;
    std::string body(reinterpret_cast<const char*>(data), size);

    if (!body.empty()) {
        FILE* fp = fmemopen(const_cast<char*>(body.data()), body.size(), "rb");
        if (!fp)
            abort();
        LmsParser p(fp, "fuzz.lms", 1, size & 1);
        fclose(fp);
    }

    // The same bytes as a file whose CRC line matches.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fputs("00000000\n", f);
    fwrite(body.data(), 1, body.size(), f);
    fclose(f);
    char crc[10];
    snprintf(crc, sizeof crc, "%08X\n", fget_crc(path.c_str(), 9));
    f = fopen(path.c_str(), "r+b");
    fwrite(crc, 1, 9, f);
    fclose(f);

    TLogMsgFormatsData d;
    if (logLoadMessages(d, CommonLmsMessages, CommonLmsMessagesSize, 0) != LOG_OK)
        abort();
    int r = logLoadMsgFile(d, path.c_str(), "1.0.001");
    if (r == LOG_OK) {
        for (int id : {1, 4502, 5060, 9900, 20000, 30010})
            if (TLogMsgFileEntry* e = logGetMsgData(d, id))
                if (!e->szFormatStr)
                    abort();
        logIsMsgFileLoadRequired(d, "fuzz.lms");
    }
    logUnloadMsgFiles(d);
    return 0;
}
