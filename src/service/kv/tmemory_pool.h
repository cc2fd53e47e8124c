// The block pools behind the key-value lists and packed messages.
#ifndef KESTOVA_SERVICE_KV_TMEMORY_POOL_H
#define KESTOVA_SERVICE_KV_TMEMORY_POOL_H

#include <mutex>

#include "kestova/kvlist.h"

// Blocks of the message pools: the packed-message records must fit in them.
constexpr int kMessageBlockSize = 64;
constexpr int kAttributeBlockSize = 64;

struct tmp_block {
    tmp_block* next;
};

struct _tmemory_pool {
    const char* name;
    int block_size;
    int maximum;
    int total;
    int balance;
    int pooled;
    int size;
    tmp_block* pool;
    std::mutex mutex; // only ever tried, never waited for
};

// Whether the pools serve blocks now; read without a lock.
bool tmemory_pools_on();

#endif
