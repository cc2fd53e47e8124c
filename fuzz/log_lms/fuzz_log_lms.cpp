// Message catalogue files: the reader and its checks on the bytes as they
// are, then the whole load (given a matching CRC line) over the built-in
// table, and look-ups in what was loaded. Every message the library logs
// itself is then formatted from what the load kept, with the arguments the
// library passes (texts on the heap, so a conversion that reads past one, as
// a dump given a text and a port would, is caught).
#include <stdarg.h>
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
#include "mgmt/log/TLogMemoryOutput.h"
#include "mgmt/log/TLogPrintf.h"

namespace {

// The file lives in memory; the loader opens it by its /proc name.
std::string scratch() {
    int fd = memfd_create("fuzz.lms", 0);
    if (fd < 0)
        abort();
    return "/proc/self/fd/" + std::to_string(fd);
}

// Formats a definition's text as the log server does, into a record's buffer.
void format(const TLogMsgFileEntry* e, ...) {
    if (!e || !e->szFormatStr)
        return;
    static char text[10001];
    TLogMemoryOutput out(nullptr, text, 9998);
    va_list ap;
    va_start(ap, e);
    TLogPrintf()._doprnt(e->szFormatStr, &ap, &out);
    va_end(ap);
}

// The library's own messages with the arguments it logs them with.
void formatOwnMessages(TLogMsgFormatsData& d) {
    // Each longer than a string keeps in itself: all of them on the heap.
    const std::string kind("Message server of the log"), name("primary message server"),
        host("host1.example.invalid"), file("/var/log/kestova/app.log"), why("the log closed before"),
        option("verbose option name"), value("all of the records");
    for (int id : {4500, 4503, 4504})
        format(logGetMsgData(d, id), kind.c_str(), name.c_str(), host.c_str(), 4000);
    format(logGetMsgData(d, 4502), kind.c_str(), name.c_str(), host.c_str(), 4000, why.c_str());
    for (int id : {2016, 2019})
        format(logGetMsgData(d, id), option.c_str(), file.c_str(), 28);
    format(logGetMsgData(d, 2020), 12, option.c_str(), why.c_str());
    for (int id : {4102, 4104, 4110, 4111, 20000})
        format(logGetMsgData(d, id), option.c_str(), value.c_str());
    for (int id : {4105, 4106, 4112, 4113, 4118, 4120, 9900, 20070, 20080, 20100, 20120, 20150})
        format(logGetMsgData(d, id), file.c_str());
    format(logGetMsgData(d, 4107), file.c_str(), 30);
    format(logGetMsgData(d, 20010), option.c_str(), value.c_str(), why.c_str());
    format(logGetMsgData(d, 30010), 65535, why.c_str());
    for (int id : {4100, 4109, 4116, 4117, 5060, 5063, 20020, 20030, 20040, 20050, 20060, 20140})
        format(logGetMsgData(d, id));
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
        formatOwnMessages(d);
    }
    logUnloadMsgFiles(d);
    return 0;
}
