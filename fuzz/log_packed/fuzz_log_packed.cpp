// Packed log records as a peer or a spool file hands them over: the reader
// rebuilds a record or refuses it; a rebuilt record packs again into bytes
// that read back to the same record.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mgmt/log/LogPackedRecord.h"

namespace {

bool same(const TLogMessage& a, const TLogMessage& b) {
    return a.ID == b.ID && a.priority == b.priority && a.category == b.category && a.origin == b.origin &&
           a.timeGenerated == b.timeGenerated && a.usec == b.usec && a.datalen == b.datalen &&
           strcmp(a.text, b.text) == 0 && strcmp(a.hostname, b.hostname) == 0 &&
           strcmp(a.appname, b.appname) == 0 &&
           (a.datalen <= 0 || memcmp(a.data, b.data, static_cast<size_t>(a.datalen)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader's complaints go to standard error: to a sink while reading.
    static FILE* const sink = fopen("/dev/null", "w");
    FILE* const saved = stderr;
    struct Restore {
        FILE* s;
        ~Restore() { stderr = s; }
    } restore{saved};
    stderr = sink;

    TLogMessage r;
    if (logUnPackLogMessage(&r, data, size) != 0)
        return 0;
    if (!r.hostname || !r.appname || strlen(r.text) >= sizeof r.text || (r.datalen > 0 && !r.data))
        abort();
    unsigned char buf[kLogPackBuffer];
    GCMessage msg(0, buf, sizeof buf);
    int n = logPackLogMessage2(&r, msg);
    if (n <= 0)
        abort();
    TLogMessage again;
    if (logUnPackLogMessage(&again, msg.get_buffer(), static_cast<size_t>(n)) != 0 || !same(r, again))
        abort();
    logNetFreeMessageData(&again);
    logNetFreeMessageData(&r);
    return 0;
}
