// One piece of output waiting in a layer's output queue.
#ifndef KESTOVA_CONN_CONNREQUEST_H
#define KESTOVA_CONN_CONNREQUEST_H

#include "conn/EngineBase.h"
#include "service/base/linklistex.h"

#include <atomic>
#include <cstdint>
#include <ctime>

class ConnRequest : public LINKITEM {
public:
    // An owning record with an empty buffer of size bytes.
    explicit ConnRequest(int size);
    // A record for the data: a copy it owns (copy 1) or the caller's bytes.
    ConnRequest(const void* data, int size, int copy, void* context);
    ~ConnRequest();
    ConnRequest(const ConnRequest&) = delete;
    ConnRequest& operator=(const ConnRequest&) = delete;

    // False when an owning record could not get its buffer.
    bool Valid() const { return !allocFailed; }

    time_t timeStamp;
    char* buffer = nullptr;
    int size = 0;
    int bufferSize = 0;
    void* context = nullptr;
    int deleteOnComplette = 0;
    CONN_SOCKADDR addr{};
    int addrsize = 0;
    bool allocFailed = false;
};

// Records made minus records destroyed.
extern std::atomic<int32_t> requests_allocated;

// Seconds of the monotonic clock, the time base of output ageing.
time_t ConnRequestNow();

#endif
