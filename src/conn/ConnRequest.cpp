// Output records: owned buffers come from the library's 16 KB pool.
#include "conn/ConnRequest.h"

#include <cstring>

std::atomic<int32_t> requests_allocated{0};

time_t ConnRequestNow() {
    // Whole seconds: the coarse clock (no reading of the processor's counter)
    // is as good, and this is read on every send.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

ConnRequest::ConnRequest(int sz) : timeStamp(ConnRequestNow()) {
    ++requests_allocated;
    if (sz > 0) {
        buffer = static_cast<char*>(ConnAllocBuffer(sz));
        if (buffer) {
            bufferSize = sz;
            deleteOnComplette = 1;
        } else {
            allocFailed = true;
        }
    }
}

ConnRequest::ConnRequest(const void* data, int sz, int copy, void* ctx)
    : timeStamp(ConnRequestNow()), context(ctx) {
    ++requests_allocated;
    if (sz <= 0)
        return;
    if (copy) {
        buffer = static_cast<char*>(ConnAllocBuffer(sz));
        if (!buffer) {
            allocFailed = true;
            return;
        }
        std::memcpy(buffer, data, static_cast<size_t>(sz));
        deleteOnComplette = 1;
    } else {
        buffer = static_cast<char*>(const_cast<void*>(data));
    }
    size = bufferSize = sz;
}

ConnRequest::~ConnRequest() {
    --requests_allocated;
    if (deleteOnComplette && buffer)
        ConnFreeBuffer(buffer, bufferSize);
}
