// The output waiting to be written by a transport: a first-in first-out list
// of ConnRequest records with its byte count; small copied writes coalesce
// into 16 KB records.
#ifndef KESTOVA_CONN_OUTPUTQUEUE_H
#define KESTOVA_CONN_OUTPUTQUEUE_H

#include "conn/ConnRequest.h"
#include "conn/PortTypes.h"

class OutputQueue : public LINKLISTEX<ConnRequest> {
public:
    OutputQueue() = default;
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    int Put(const void* data, int size, int copy, void* context);
    int Put(CBUFFER* buffers, int count, void* context);
    int Put(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to);
    bool IsExpired(int seconds) const;
    // Takes the head record and counts its bytes out.
    ConnRequest* Get();
    // Takes a record that was written back: a coalescing record is kept for
    // the next copied write (one kept at most), any other is destroyed.
    void Recycle(ConnRequest* r);
    bool Empty() const { return PeekItem() == nullptr; }
    // The newest record, left in place.
    ConnRequest* PeekTail() {
        if (tail == static_cast<_LINKLIST*>(this))
            return nullptr;
        return static_cast<ConnRequest*>(static_cast<LINKITEM*>(tail));
    }

    int queueSize = 0;
    // Records that carry a send's context: their completion is an event.
    int contexts = 0;

private:
    // A coalescing record written and kept, with its buffer, for reuse.
    ConnRequest* spare = nullptr;
};

// The largest number of bytes one output queue may hold; a send that would
// pass it is refused (1013).
int conn_get_max_output_queue();
void conn_set_max_output_queue(int bytes);

#endif
