// Chunks that the readers of packed lists carve their pairs from, so that
// reading a list costs a few allocations rather than one per pair.
//
// A pair carved from a chunk stays a pair of its own: it can be unlinked,
// handed to a caller and freed after its list, on any thread. So a chunk
// counts its live pairs and goes when the last of them goes. To keep the
// count off the reading path, a chunk starts with a large bias; the reader
// counts the pairs it hands out in a plain variable and, once done with the
// chunk, takes the bias back less that number in one step. Each freed pair
// takes one; whichever step brings the count to zero frees the chunk.
#ifndef KESTOVA_SERVICE_KV_ARENA_H
#define KESTOVA_SERVICE_KV_ARENA_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "kestova/kvlist.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTOVA_KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTOVA_KV_ASAN 1
#endif
#endif
#ifdef KESTOVA_KV_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kestova::kv {

struct KvChunk {
    std::atomic<intptr_t> refs;
};

// Far above the pairs any chunk can hold, and within a 32-bit count.
constexpr intptr_t kChunkBias = (intptr_t)1 << 28;
constexpr size_t kChunkHead = 16; // keeps what follows aligned as malloc's blocks are
constexpr size_t kChunkMin = 512;
constexpr size_t kChunkMax = 64 * 1024; // below the allocator's mapping threshold
// Under AddressSanitizer the bytes between blocks and past the last one stay
// poisoned, so a read past a pair's end is caught as with blocks of their own.
#ifdef KESTOVA_KV_ASAN
constexpr size_t kChunkGap = 8;
#else
constexpr size_t kChunkGap = 0;
#endif

// Gives back `n` references; the last one frees the chunk.
inline void kv_chunk_release(KvChunk* c, intptr_t n) {
    if (c->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
        c->~KvChunk();
        free(c); // the allocator clears what was poisoned in it
    }
}

// Releases pair by pair, but in one step for each run of pairs that share a
// chunk, as a list's pairs mostly do.
class KvChunkReleaser {
public:
    KvChunkReleaser() = default;
    KvChunkReleaser(const KvChunkReleaser&) = delete;
    KvChunkReleaser& operator=(const KvChunkReleaser&) = delete;
    ~KvChunkReleaser() { flush(); }
    void add(KvChunk* c) {
        if (c != chunk_) {
            flush();
            chunk_ = c;
        }
        n_++;
    }
    void flush() {
        if (chunk_)
            kv_chunk_release(chunk_, n_);
        chunk_ = nullptr;
        n_ = 0;
    }

private:
    KvChunk* chunk_ = nullptr;
    intptr_t n_ = 0;
};

// The carving side, owned by one reader for the time it reads.
class KvArena {
public:
    // `hint`: the bytes the reader expects to need in all.
    explicit KvArena(size_t hint) : next_(hint < kChunkMin ? kChunkMin : hint) {}
    KvArena(const KvArena&) = delete;
    KvArena& operator=(const KvArena&) = delete;
    ~KvArena() { retire(); }

    // An 8-aligned block of `n` bytes and the chunk it lies in; null when
    // `n` is too large for a chunk (the caller then allocates on its own).
    void* alloc(size_t n, KvChunk*& owner) {
        size_t want = n;
        n = ((n + 7) & ~(size_t)7) + kChunkGap;
        if ((size_t)(end_ - pos_) < n && !refill(n))
            return nullptr;
        void* b = pos_;
        pos_ += n;
#ifdef KESTOVA_KV_ASAN
        ASAN_UNPOISON_MEMORY_REGION(b, want);
#else
        (void)want;
#endif
        handed_++;
        owner = chunk_;
        return b;
    }

    // Done with the current chunk: it now lives as long as its pairs.
    void retire() {
        if (chunk_)
            kv_chunk_release(chunk_, kChunkBias - handed_);
        chunk_ = nullptr;
        pos_ = end_ = nullptr;
        handed_ = 0;
    }

private:
    bool refill(size_t n) {
        if (n > kChunkMax / 4)
            return false;
        retire();
        size_t size = next_ + kChunkHead;
        if (size > kChunkMax)
            size = kChunkMax;
        if (size < n + kChunkHead)
            size = n + kChunkHead;
        // Later chunks grow, so an estimate that fell short costs few of them.
        next_ = next_ * 2 > kChunkMax ? kChunkMax : next_ * 2;
        auto* raw = static_cast<char*>(tmalloc((int)size));
        chunk_ = new (raw) KvChunk;
        chunk_->refs.store(kChunkBias, std::memory_order_relaxed);
        pos_ = raw + kChunkHead;
        end_ = raw + size;
#ifdef KESTOVA_KV_ASAN
        ASAN_POISON_MEMORY_REGION(pos_, (size_t)(end_ - pos_));
#endif
        return true;
    }

    KvChunk* chunk_ = nullptr;
    char* pos_ = nullptr;
    char* end_ = nullptr;
    intptr_t handed_ = 0;
    size_t next_;
};

} // namespace kestova::kv

#endif
