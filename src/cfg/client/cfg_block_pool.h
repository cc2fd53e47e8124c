// Blocks of one size for the many small objects of the caches (a cached
// object, a record of the request/record cache), carved from 32 KB slabs.
//
// A block costs its size and nothing more: the allocator's own blocks cost 8
// bytes of header and round up to 16, which for a 40-byte object is a fifth
// of it, and each is a call into the allocator. A slab goes back to the
// allocator when its last block is released (one empty slab is kept, so
// that a cache growing and shrinking by one does not take and give back a
// slab each time). The slabs come from the allocator, so its statistics
// count them. Blocks may be taken and released on any thread.
//
// Under AddressSanitizer a released block is poisoned and never handed out
// again (its slab still goes when all its blocks have), so that a use after
// release is caught as it would be with blocks of their own.
#ifndef KESTOVA_CFG_CLIENT_CFG_BLOCK_POOL_H
#define KESTOVA_CFG_CLIENT_CFG_BLOCK_POOL_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

class cfg_block_pool {
public:
    // Blocks of `size` bytes (rounded up to 8), aligned to 8.
    explicit cfg_block_pool(size_t size);
    ~cfg_block_pool();
    cfg_block_pool(const cfg_block_pool&) = delete;
    cfg_block_pool& operator=(const cfg_block_pool&) = delete;

    // Throws std::bad_alloc when no slab can be had, as operator new does.
    void* allocate();
    // A block this pool handed out.
    void release(void* block);
    size_t block_size() const { return size; }

    // The pool of blocks of that size, made at its first use and never
    // destroyed (a block may be released during the process's exit).
    template <size_t Size> static cfg_block_pool& of() {
        static cfg_block_pool* pool = new cfg_block_pool(Size);
        return *pool;
    }

    // A class's own operator new and delete: blocks of the class's size from
    // its pool, any other size (a derived class) from the heap.
    template <size_t Size> static void* allocate_for(size_t size) {
        return size == Size ? of<Size>().allocate() : ::operator new(size);
    }
    template <size_t Size> static void release_for(void* block, size_t size) {
        if (size == Size)
            of<Size>().release(block);
        else
            ::operator delete(block);
    }

private:
    struct slab;
    // Half the allocator's least mapping threshold: an aligned slab then comes
    // from the heap, not from a mapping of twice its size.
    static constexpr size_t kSlabSize = 32 * 1024;
    static constexpr size_t kSlabHead = 64;

    static slab* slab_of(void* block);
    slab* new_slab();
    void link(slab* s);
    void unlink(slab* s);

    // Held for a few instructions (a slab's allocation aside): a flag, not a
    // mutex, whose two atomic operations and calls cost a load of 100,000
    // objects a few percent.
    struct spin_lock {
        std::atomic<bool> held{false};
        void lock() {
            while (held.exchange(true, std::memory_order_acquire))
                while (held.load(std::memory_order_relaxed))
                    std::this_thread::yield();
        }
        void unlock() { held.store(false, std::memory_order_release); }
    };
    spin_lock lock;
    size_t size;
    uint32_t per_slab;
    slab* partial = nullptr; // slabs with room, a block to reuse or to carve
    slab* spare = nullptr;   // one empty slab, kept
};

#endif
