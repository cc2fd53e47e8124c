// Queuing of output records, coalescing of copied writes and their ageing.
#include "conn/OutputQueue.h"

#include <cstring>
#include <new>

namespace {
// Holds output as a list of ConnRequest records, with queueSize and contexts kept in step as Put
// adds and Get removes. Copied writes without a context fill the tail record before a new one is
// made; writes with a context or an address get records of their own. Recycle takes back written
// records and keeps one buffer for the next copied write.
constexpr int kCoalesceSize = 16384;
// Generous: far above any backlog a healthy peer leaves, small enough that a
// stalled peer cannot make the process grow without end.
constinit int max_output_queue = 64 * 1024 * 1024;
} // namespace

int conn_get_max_output_queue() {
    return max_output_queue;
}
void conn_set_max_output_queue(int bytes) {
    max_output_queue = bytes > 0 ? bytes : 64 * 1024 * 1024;
}

OutputQueue::~OutputQueue() {
    delete spare;
}

void OutputQueue::Recycle(ConnRequest* r) {
    // Only a record of exactly the coalescing size is kept, so a larger one made for a big write
    // does not hold its memory.
    if (!spare && r->deleteOnComplette && !r->context && r->addrsize == 0 && r->bufferSize == kCoalesceSize) {
        r->size = 0;
        spare = r;
        return;
    }
    delete r;
}

int OutputQueue::Put(const void* data, int size, int copy, void* context) {
    if (size < 0)
        return 1014;
    if (context || !copy) {
        auto* r = new (std::nothrow) ConnRequest(data, size, copy, context);
        if (!r || !r->Valid()) {
            delete r;
            return 1001;
        }
        AppendItem(r);
        queueSize += size;
        if (context)
            ++contexts;
        return 0;
    }
    const char* src = static_cast<const char*>(data);
    int left = size;
    ConnRequest* last = PeekTail();
    // A tail with a context or an address takes no more bytes, since they would join another
    // send's completion or datagram. With 16000 of 16384 bytes used, a 1000-byte write puts 384
    // here and 616 in a new record.
    if (last && last->deleteOnComplette && !last->context && last->addrsize == 0) {
        int room = last->bufferSize - last->size;
        int take = room < left ? room : left;
        if (take > 0) {
            std::memcpy(last->buffer + last->size, src, static_cast<size_t>(take));
            last->size += take;
            src += take;
            left -= take;
        }
    }
    if (left > 0) {
        ConnRequest* r = nullptr;
        if (spare && left <= kCoalesceSize) {
            r = spare;
            spare = nullptr;
            // Without a fresh stamp the reused record would look as old as its earlier use, and
            // IsExpired could report a time-out too soon.
            r->timeStamp = ConnRequestNow();
        } else {
            r = new (std::nothrow) ConnRequest(left > kCoalesceSize ? left : kCoalesceSize);
        }
        if (!r || !r->Valid()) {
            delete r;
            // What went into the tail stays queued and counted.
            queueSize += size - left;
            return 1001;
        }
        std::memcpy(r->buffer, src, static_cast<size_t>(left));
        r->size = left;
        AppendItem(r);
    }
    queueSize += size;
    return 0;
}

int OutputQueue::Put(CBUFFER* buffers, int count, void* context) {
    for (int i = 0; i < count; ++i) {
        // Only the last buffer carries the context, so the whole send completes with one event,
        // after its earlier records.
        int rc =
            Put(buffers[i].data, buffers[i].size, context == nullptr, i == count - 1 ? context : nullptr);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int OutputQueue::Put(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) {
    if (to && to->ca_family != 1)
        return 1012;
    for (int i = 0; i < count; ++i) {
        // Each buffer becomes a record of its own and is not merged, which keeps datagram
        // boundaries; here the context goes on every record.
        auto* r =
            new (std::nothrow) ConnRequest(buffers[i].data, buffers[i].size, context == nullptr, context);
        if (!r || !r->Valid()) {
            delete r;
            return 1001;
        }
        if (to) {
            // A size that is zero, negative or larger than the field is replaced by the field's
            // own size, so the copy does not overrun r->addr.
            int n = to->ca_size > 0 && to->ca_size <= static_cast<int>(sizeof(r->addr))
                        ? to->ca_size
                        : static_cast<int>(sizeof(r->addr));
            std::memcpy(&r->addr, &to->addr.saddr, static_cast<size_t>(n));
            r->addrsize = n;
        }
        AppendItem(r);
        queueSize += buffers[i].size;
        if (context)
            ++contexts;
    }
    return 0;
}

bool OutputQueue::IsExpired(int seconds) const {
    const ConnRequest* head = PeekItem();
    // The head has waited longest, so it alone decides. With a limit of 30, an age of 30 is not
    // expired and 31 is.
    return head && ConnRequestNow() - head->timeStamp > seconds;
}

ConnRequest* OutputQueue::Get() {
    ConnRequest* r = GetItem();
    if (r) {
        queueSize -= r->size;
        if (r->context)
            --contexts;
    }
    return r;
}
