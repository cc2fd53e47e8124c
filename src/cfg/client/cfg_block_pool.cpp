// The slabs of the caches' block pools.
#include "cfg/client/cfg_block_pool.h"

#include <stdlib.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KESTOVA_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTOVA_POOL_ASAN 1
#endif
#endif
#ifdef KESTOVA_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

// The head sits at the start of its slab, and the blocks follow from kSlabHead on. Its fields
// change under the pool's lock once the slab is in use.
struct cfg_block_pool::slab {
    slab* next;
    slab* prev;
    void* free_list; // released blocks, each holding the next one's address
    uint32_t live;   // blocks handed out and not released
    uint32_t carved; // blocks carved so far, from the front
    bool listed;     // in the partial list
};

static_assert(sizeof(void*) * 4 + 16 <= 64, "the slab head fits its room");

cfg_block_pool::slab* cfg_block_pool::slab_of(void* block) {
    // Slabs are aligned to their own size, a power of two, so clearing the low bits of a block's
    // address gives its head: 0x48068 becomes 0x48000. No block needs a header for this.
    return reinterpret_cast<slab*>((uintptr_t)block & ~(uintptr_t)(kSlabSize - 1));
}

cfg_block_pool::cfg_block_pool(size_t block) : size((block + 7) & ~(size_t)7) {
    // A released block stores the free list's link in its own first bytes, so it must hold a
    // pointer.
    if (size < sizeof(void*))
        size = sizeof(void*);
    // For 40-byte blocks this is (32768 - 64) / 40 = 817, the remainder staying unused.
    per_slab = (uint32_t)((kSlabSize - kSlabHead) / size);
}

cfg_block_pool::~cfg_block_pool() {
    // Slabs still in use stay with their blocks; empty ones go (under
    // AddressSanitizer a slab not yet carved whole stays listed when empty).
    for (slab* s = partial; s;) {
        // Read before the slab is freed, as the link lives inside it.
        slab* next = s->next;
        if (s->live == 0)
            free(s);
        s = next;
    }
    free(spare);
}

cfg_block_pool::slab* cfg_block_pool::new_slab() {
    // The spare was reset when release() put it aside, so it can be carved from the front like a
    // new slab.
    if (spare) {
        slab* s = spare;
        spare = nullptr;
        return s;
    }
    auto* s = static_cast<slab*>(aligned_alloc(kSlabSize, kSlabSize));
    if (!s)
        return nullptr;
    s->next = s->prev = nullptr;
    s->free_list = nullptr;
    s->live = s->carved = 0;
    s->listed = false;
#ifdef KESTOVA_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(s) + kSlabHead, kSlabSize - kSlabHead);
#endif
    return s;
}

// Puts the slab at the front, where allocate() looks first. The caller holds the lock, as for
// unlink().
void cfg_block_pool::link(slab* s) {
    s->prev = nullptr;
    s->next = partial;
    if (partial)
        partial->prev = s;
    partial = s;
    s->listed = true;
}

void cfg_block_pool::unlink(slab* s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        partial = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->next = s->prev = nullptr;
    s->listed = false;
}

void* cfg_block_pool::allocate() {
    std::lock_guard<spin_lock> g(lock);
    slab* s = partial;
    if (!s) {
        s = new_slab();
        if (!s)
            throw std::bad_alloc();
        link(s);
    }
    void* b;
    // Released blocks are reused before new ones are carved, which leaves the untouched end of the
    // slab alone for longer.
    if (s->free_list) {
        b = s->free_list;
#ifdef KESTOVA_POOL_ASAN
        ASAN_UNPOISON_MEMORY_REGION(b, size);
#endif
        s->free_list = *static_cast<void**>(b);
    } else {
        b = reinterpret_cast<char*>(s) + kSlabHead + (size_t)s->carved * size;
        s->carved++;
#ifdef KESTOVA_POOL_ASAN
        ASAN_UNPOISON_MEMORY_REGION(b, size);
#endif
    }
    s->live++;
    // Taking full slabs out keeps the rule that any listed slab can serve a block, so allocate()
    // need not search beyond the first.
    if (!s->free_list && s->carved == per_slab)
        unlink(s); // full: nothing to reuse, nothing left to carve
    return b;
}

void cfg_block_pool::release(void* block) {
    if (!block)
        return;
    slab* s = slab_of(block);
    std::lock_guard<spin_lock> g(lock);
    s->live--;
#ifdef KESTOVA_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(block, size);
    if (s->live == 0 && s->carved == per_slab) {
        if (s->listed)
            unlink(s);
        free(s);
    }
#else
    *static_cast<void**>(block) = s->free_list;
    s->free_list = block;
    // A slab that was full has left the list; with this block free it can serve again.
    if (!s->listed)
        link(s);
    if (s->live == 0) {
        unlink(s);
        if (spare) {
            free(s);
        } else {
            // No block is out, so the free list is dropped and carving restarts at the front.
            s->free_list = nullptr;
            s->carved = 0;
            spare = s;
        }
    }
#endif
}
