// Pools of 16 KB buffers: the process-wide free list behind ConnAllocBuffer
// (in kestova/conn.h) and the bounded block pool.
#pragma once

#include "conn/ConnThread.h"

constexpr int CONN_BUFFER_SIZE = 16384;
constexpr int CONN_BUFFER_POOL_MAX = 1000;

// Buffers on the process-wide free list (for tests and statistics).
int ConnBufferPoolSize();

// At most 64 blocks of 16 KB; once all are made, a block is handed out only
// while at least two are free.
class ConnLimitedPool {
public:
    explicit ConnLimitedPool(ConnThreadModel& model);
    ~ConnLimitedPool();
    ConnLimitedPool(const ConnLimitedPool&) = delete;
    ConnLimitedPool& operator=(const ConnLimitedPool&) = delete;

    void* Alloc();
    void Free(void* block);
    void Clean();

    int BlocksMade() const { return poolSize; }
    int BlocksFree() const { return blocksInPool; }

private:
    struct Block {
        Block* next;
    };
    ConnThreadModel& threadModel;
    ConnCriticalSection poolLock;
    Block* pool = nullptr;
    int poolSize = 0;
    int blocksInPool = 0;
};
