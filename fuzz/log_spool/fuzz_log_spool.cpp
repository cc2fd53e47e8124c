// Spool files read back: the record reader over the bytes as they are, then
// a queue whose own spool file is replaced by the bytes. Whatever the file
// holds, the queue hands out its records in order, never blocks while it
// counts records, and ends empty, what it could not read back counted under
// a cause that names the file; each record read is unpacked as the log's
// start-up spool does.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mgmt/log/CGSafeSpooledQueue.h"
#include "mgmt/log/LogPackedRecord.h"

namespace {

// The queue's files go to a directory of the run's own, removed at exit
// (the queue removes its files itself).
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char dir[] = "/tmp/kestova_fuzz_spool_XXXXXX";
        if (!mkdtemp(dir))
            abort();
        path = dir;
    }
    ~ScratchDir() { rmdir(path.c_str()); }
};

TGSSQueuePackedData record(int i) {
    TGSSQueuePackedData d;
    d.DataLength = 4;
    d.pData = static_cast<char*>(malloc(4));
    memcpy(d.pData, &i, 4);
    return d;
}

void unpack(const TGSSQueuePackedData& d) {
    TLogMessage r;
    if (logUnPackLogMessage(&r, reinterpret_cast<unsigned char*>(d.pData),
                            static_cast<size_t>(d.DataLength)) == 0)
        logNetFreeMessageData(&r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ScratchDir scratch;
    const std::string& dir = scratch.path;
    static FILE* const sink = fopen("/dev/null", "w");
    FILE* const saved = stderr;
    struct Restore {
        FILE* s;
        ~Restore() { stderr = s; }
    } restore{saved};
    stderr = sink;
    if (size > 1 << 18)
        return 0;

    // The reader alone.
    if (size > 0) {
        FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        if (!fp)
            abort();
        CGSafeSpooledQueue reader(4);
        TGSSQueuePackedData d;
        while (reader.load_next_record(&d, fp, 0) == 0) {
            if (d.DataLength < 1 || d.DataLength > CGSafeSpooledQueue::kMaxRecord || !d.pData)
                abort();
            unpack(d);
            free(d.pData);
        }
        fclose(fp);
    }

    // A queue of a small ring and files of 4 records: the first records in
    // the ring, the next four in the file that the bytes replace, the last
    // held in memory.
    CGSafeSpooledQueue q(4);
    if (q.create(3, (dir + "/q").c_str(), CGSafeSpooledQueue::kOwnsData | 1) != 0)
        abort();
    for (int i = 0; i < 8; i++)
        if (q.put(record(i)) != 0)
            abort();
    if (q.store_file_num() != 1)
        abort();
    const int first = 8 - 4 - q.put_buffer_count(); // of the file's records
    std::string file = q.spool_file_name(0);
    FILE* fp = fopen(file.c_str(), "wb");
    if (!fp)
        abort();
    fwrite(data, 1, size, fp);
    fclose(fp);
    std::vector<int> got;
    while (q.get_count() > 0) {
        TGSSQueuePackedData d;
        if (q.get(&d) != 0)
            abort();
        int n = -1;
        if (d.DataLength == 4)
            memcpy(&n, d.pData, 4);
        got.push_back(n);
        unpack(d);
        free(d.pData);
    }
    // The ring's records first, the file's (at most the four it was written
    // with), then those held in memory, in order.
    const int tail = 8 - first - 4;
    if (got.size() < static_cast<size_t>(first + tail) || got.size() > static_cast<size_t>(first + 4 + tail))
        abort();
    for (int i = 0; i < first; i++)
        if (got[static_cast<size_t>(i)] != i)
            abort();
    for (int i = 0; i < tail; i++)
        if (got[got.size() - static_cast<size_t>(tail - i)] != first + 4 + i)
            abort();
    // What the file did not give back is lost under a cause that names it,
    // and the losses add up to the records missing.
    std::vector<CGSafeSpooledQueue::Loss> losses;
    const unsigned long lost = q.take_losses(losses);
    unsigned long counted = 0;
    for (const CGSafeSpooledQueue::Loss& l : losses) {
        if (l.count == 0 || l.cause.find("'" + file + "'") == std::string::npos)
            abort();
        counted += l.count;
    }
    if (counted != lost || got.size() + lost != 8)
        abort();
    q.destroy();
    if (access(file.c_str(), F_OK) == 0)
        abort();
    return 0;
}
