// The process-wide free list of 16 KB buffers and the bounded block pool.
#include "conn/ConnBuffer.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The list needs no nodes of its own: each free buffer stores the pointer to the next. bufferLock
// guards both the head and the count.
struct PoolState {
    ConnCriticalSection bufferLock;
    void* buffer_pool = nullptr; // linked through each buffer's first word
    int buffer_pool_size = 0;
};

PoolState& pool() {
    return ConnImmortal<PoolState>();
}

} // namespace

void* ConnAllocBuffer(int size) {
    if (size < 0)
        return nullptr;
    if (size == CONN_BUFFER_SIZE) {
        PoolState& p = pool();
        ConnLock l(p.bufferLock);
        if (p.buffer_pool) {
            void* b = p.buffer_pool;
            memcpy(&p.buffer_pool, b, sizeof(void*));
            p.buffer_pool_size--;
            return b;
        }
    }
    // Asks for one byte when size is 0, because malloc(0) may return null and that would look like
    // a failure.
    return malloc(size > 0 ? (size_t)size : 1);
}

// size must be the one used for allocation: a smaller block passed as CONN_BUFFER_SIZE would later
// be handed out as a full buffer.
void ConnFreeBuffer(void* buffer, int size) {
    if (!buffer)
        return;
    if (size == CONN_BUFFER_SIZE) {
        PoolState& p = pool();
        ConnLock l(p.bufferLock);
        if (p.buffer_pool_size < CONN_BUFFER_POOL_MAX) {
            memcpy(buffer, &p.buffer_pool, sizeof(void*));
            p.buffer_pool = buffer;
            p.buffer_pool_size++;
            return;
        }
    }
    free(buffer);
}

void* ConnDupBuffer(const void* data, int size) {
    if (size < 0 || (!data && size > 0))
        return nullptr;
    void* b = ConnAllocBuffer(size);
    if (b && size > 0)
        memcpy(b, data, (size_t)size);
    return b;
}

void CleanupBufferPool(void) {
    PoolState& p = pool();
    ConnLock l(p.bufferLock);
    while (p.buffer_pool) {
        void* b = p.buffer_pool;
        memcpy(&p.buffer_pool, b, sizeof(void*));
        free(b);
    }
    p.buffer_pool_size = 0;
}

int ConnBufferPoolSize() {
    PoolState& p = pool();
    ConnLock l(p.bufferLock);
    return p.buffer_pool_size;
}

namespace {
constexpr int kLimitedPoolBlocks = 64;
}

ConnLimitedPool::ConnLimitedPool(ConnThreadModel& model) : threadModel(model) {}

ConnLimitedPool::~ConnLimitedPool() {
    Clean();
}

void* ConnLimitedPool::Alloc() {
    ConnModelLock l(threadModel, poolLock);
    // poolSize counts blocks made, including those in use, so reusing a free block leaves it
    // unchanged.
    if (poolSize < kLimitedPoolBlocks) {
        if (pool) {
            Block* b = pool;
            pool = b->next;
            blocksInPool--;
            return b;
        }
        void* b = malloc(CONN_BUFFER_SIZE);
        if (b)
            poolSize++;
        return b;
    }
    // All blocks made: keep one in reserve.
    if (blocksInPool < 2)
        return nullptr;
    // With two blocks free one is handed out; with one left, callers get null until another comes
    // back.
    Block* b = pool;
    pool = b->next;
    blocksInPool--;
    return b;
}

void ConnLimitedPool::Free(void* block) {
    if (!block)
        return;
    ConnModelLock l(threadModel, poolLock);
    Block* b = static_cast<Block*>(block);
    b->next = pool;
    pool = b;
    blocksInPool++;
}

// Releases only blocks on the free list. With 10 made and 3 in use, 7 are freed and poolSize stays
// at 3.
void ConnLimitedPool::Clean() {
    ConnModelLock l(threadModel, poolLock);
    while (pool) {
        Block* b = pool;
        pool = b->next;
        free(b);
        blocksInPool--;
        poolSize--;
    }
}
