// The start-up spool: records logged before the application's own options
// arrive are kept packed and written again to the outputs configured then.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mgmt/log/CGSafeSpooledQueue.h"
#include "mgmt/log/LogPackedRecord.h"
#include "mgmt/log/TLogServer.h"

namespace {

constexpr int kSpoolRing = 1000;
constexpr int kSpoolFileRecords = 1000;
constexpr size_t kSeqSize = sizeof(uint64_t);

// Records the spool could not keep: reported once per loss, through the log.
void spoolLoss(void* cookie, const char* file, int err, unsigned long) {
    static_cast<TLogServer*>(cookie)->logLogMessage(2019, "spool", file, err);
}

} // namespace

void TLogServer::OpenStartupSpool() {
    DropStartupSpool();
    char base[256];
    CreateSpoolPrefix(base, sizeof base, "logstartup");
    auto* q = new (std::nothrow) TGLMStartupSpool(kSpoolFileRecords);
    if (!q)
        return;
    if (q->create(kSpoolRing, base, 3) != 0) {
        delete q;
        return;
    }
    q->set_loss_report(spoolLoss, this);
    pStartupSpool = q;
    spooled_ = 0;
}

void TLogServer::SpoolMessage(TLogMessage& record) {
    if (!pStartupSpool)
        return;
    unsigned char buf[kLogPackBuffer];
    GCMessage msg(0, buf, sizeof buf);
    int n = logPackLogMessage2(&record, msg);
    if (n <= 0)
        return;
    // Each record carries its number: records the spool had to give up
    // leave no gap in what the later outputs are owed.
    char* copy = static_cast<char*>(std::malloc(kSeqSize + static_cast<size_t>(n)));
    if (!copy)
        return;
    uint64_t seq = spooled_;
    std::memcpy(copy, &seq, kSeqSize);
    std::memcpy(copy + kSeqSize, msg.get_buffer(), static_cast<size_t>(n));
    TGSSQueuePackedData d;
    d.DataLength = n + static_cast<int>(kSeqSize);
    d.pData = copy;
    if (pStartupSpool->put(d) != 0)
        std::free(copy);
    else
        spooled_++;
}

void TLogServer::UnSpoolMessages() {
    CGSafeSpooledQueue* q = pStartupSpool;
    if (!q)
        return;
    // Detached first: what is written now is not spooled again.
    pStartupSpool = nullptr;
    while (q->get_count() > 0) {
        TGSSQueuePackedData d;
        if (q->get(&d) != 0)
            break;
        TLogMessage r;
        uint64_t seq = 0;
        if (d.DataLength > static_cast<int>(kSeqSize))
            std::memcpy(&seq, d.pData, kSeqSize);
        if (d.DataLength > static_cast<int>(kSeqSize) &&
            logUnPackLogMessage(&r, reinterpret_cast<unsigned char*>(d.pData) + kSeqSize,
                                static_cast<size_t>(d.DataLength) - kSeqSize) == 0) {
            r.priorityMask = logPriorityMask(r.priority);
            // Only to the outputs that joined after the record was logged:
            // the others have it.
            AddMessageHeader(r);
            for (TLogOutput* o = FirstOutput(); o; o = NextOutput(o))
                if ((r.priorityMask & o->priorityMask) && seq < o->spoolMark)
                    o->OutMessage(r);
            logNetFreeMessageData(&r);
        }
        std::free(d.pData);
    }
    // What could not be read back, under its cause.
    std::vector<CGSafeSpooledQueue::Loss> losses;
    q->take_losses(losses);
    q->destroy();
    delete q;
    for (const CGSafeSpooledQueue::Loss& l : losses)
        logLogMessage(2020, static_cast<int>(l.count), "start-up spool", l.cause.c_str());
}

void TLogServer::DropStartupSpool() {
    if (!pStartupSpool)
        return;
    pStartupSpool->destroy();
    delete pStartupSpool;
    pStartupSpool = nullptr;
}
