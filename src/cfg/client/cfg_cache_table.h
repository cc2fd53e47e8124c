// The keyed table of the caches: entries by key (a DBID, a type, a pointer),
// walked in the order they were added.
//
// The entries lie in one array in the order they were added, each with the
// index of the next entry of its hash chain; the buckets are indices too. An
// entry is 16 bytes for a 32-bit key and a pointer (against 40 for a node of
// pointers), so a table of 100,000 objects costs about 21 bytes an entry.
// A removed entry is marked and skipped by the walk; the array is closed up
// when marked entries outnumber live ones. Positions: erase moves nothing,
// so a walk may remove the entry it stands on (or any other) and go on; a
// push_back may move every entry, so a position taken from the table is good
// until the next push_back.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_TABLE_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_TABLE_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

template <class TKey, class TValue> class cfg_cache_table {
    static_assert(std::is_trivially_copyable_v<TKey> && std::is_trivially_copyable_v<TValue>,
                  "entries are moved as bytes");

public:
    struct TNode {
        TKey Key;
        uint32_t chain; // the next entry of the bucket + 1, 0 at the end; kGone once removed
        TValue Value;
    };

    // The size is the room made at the first entry; the other two are kept
    // for the callers of the older table and have no effect.
    cfg_cache_table(int32_t size, float, float) : first_room(size < 4 ? 4u : (uint32_t)size) {}
    cfg_cache_table() : first_room(4) {}
    ~cfg_cache_table() {
        free(nodes);
        free(buckets);
    }
    cfg_cache_table(const cfg_cache_table&) = delete;
    cfg_cache_table& operator=(const cfg_cache_table&) = delete;

    // Null when the key is held already or no memory is left.
    TNode* push_back(const TKey& key, const TValue& value) {
        return find_node(key) ? nullptr : push_new(key, value);
    }

    // push_back of a key the caller knows is not held, without looking for
    // it (a look-up walks a chain of entries added long before, out of the
    // processor's cache); null when no memory is left.
    TNode* push_new(const TKey& key, const TValue& value) {
        if (used == room && !make_room())
            return nullptr;
        if (live + 1 > bucket_count * (bucket_count < kLargeBuckets ? 1u : 2u) &&
            !rehash(bucket_count ? bucket_count * 2 : 8))
            return nullptr;
        TNode* n = &nodes[used];
        uint32_t b = bucket(key);
        n->Key = key;
        n->Value = value;
        n->chain = buckets[b];
        buckets[b] = ++used;
        live++;
        return n;
    }

    TNode* find_node(const TKey& key) const {
        if (!bucket_count)
            return nullptr;
        for (uint32_t i = buckets[bucket(key)]; i; i = nodes[i - 1].chain)
            if (nodes[i - 1].Key == key)
                return &nodes[i - 1];
        return nullptr;
    }

    int erase(const TKey& key) {
        TNode* n = find_node(key);
        return n ? erase(n) : -1;
    }
    int erase(TNode* n) {
        if (!n || n < nodes || n >= nodes + used || n->chain == kGone)
            return -1;
        uint32_t index = (uint32_t)(n - nodes) + 1;
        uint32_t* p = &buckets[bucket(n->Key)];
        while (*p && *p != index)
            p = &nodes[*p - 1].chain;
        if (*p)
            *p = n->chain;
        n->chain = kGone;
        live--;
        return 0;
    }

    // Empties the table and gives its memory back.
    int clear() {
        free(nodes);
        free(buckets);
        nodes = nullptr;
        buckets = nullptr;
        used = room = live = bucket_count = head = 0;
        return 0;
    }

    int32_t count() const { return (int32_t)live; }
    TNode* get_first_node() const {
        TNode* n = next_live(nodes + head);
        head = n ? (uint32_t)(n - nodes) : used;
        return n;
    }
    TNode* get_next_node(const TNode* n) const { return n ? next_live(const_cast<TNode*>(n) + 1) : nullptr; }

private:
    static constexpr uint32_t kGone = 0xFFFFFFFFu;
    // From this many buckets on, a table keeps two entries to a bucket:
    // half the buckets, for chains little longer.
    static constexpr uint32_t kLargeBuckets = 4096;

    uint32_t bucket(const TKey& key) const {
        uint64_t h;
        if constexpr (std::is_pointer_v<TKey>)
            h = (uint64_t)(uintptr_t)key >> 4; // blocks of the allocator are 16-aligned
        else
            h = (uint64_t)(uint32_t)key;
        // The low bits with the higher ones folded in. DBIDs mostly run in
        // sequence: a run fills neighbouring buckets (one cache line holds
        // sixteen) where a scattering hash would miss the cache on nearly
        // every look-up of a large table, and where a large table keeps two
        // entries to a bucket, they are two neighbours (added one after the
        // other) rather than keys a whole table apart; the folding spreads
        // keys that differ only above the low bits.
        if (bucket_count >= kLargeBuckets)
            h >>= 1;
        h ^= h >> bucket_bits;
        h ^= h >> (2 * bucket_bits);
        return (uint32_t)h & (bucket_count - 1);
    }

    TNode* next_live(TNode* from) const {
        for (TNode* end = nodes + used; from && from < end; ++from)
            if (from->chain != kGone)
                return from;
        return nullptr;
    }

    // Room for at least one more entry: the marked ones dropped when they
    // are the greater part, else a larger array (by half while small, by a
    // quarter once large, so that a big table has little room to spare).
    bool make_room() {
        if (used - live >= 16 && used - live >= live)
            return close_up();
        uint32_t grow = room < 4096 ? (room / 2 > 4 ? room / 2 : 4) : room / 4;
        uint32_t want = room ? room + grow : first_room;
        if (want <= room || want > kGone / 2)
            return false;
        auto* bigger = static_cast<TNode*>(realloc(nodes, sizeof(TNode) * want));
        if (!bigger)
            return false;
        nodes = bigger;
        room = want;
        return true;
    }

    bool close_up() {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < used; i++)
            if (nodes[i].chain != kGone)
                memmove(&nodes[kept++], &nodes[i], sizeof(TNode));
        used = kept;
        head = 0;
        return rehash(bucket_count);
    }

    bool rehash(uint32_t count) {
        auto* fresh = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
        if (!fresh)
            return false;
        free(buckets);
        buckets = fresh;
        bucket_count = count;
        bucket_bits = 0;
        while ((1u << bucket_bits) < count)
            bucket_bits++;
        for (uint32_t i = 0; i < used; i++) {
            if (nodes[i].chain == kGone)
                continue;
            uint32_t b = bucket(nodes[i].Key);
            nodes[i].chain = buckets[b];
            buckets[b] = i + 1;
        }
        return true;
    }

    TNode* nodes = nullptr;
    uint32_t* buckets = nullptr;
    uint32_t used = 0; // entries in the array, removed ones included
    uint32_t room = 0;
    uint32_t live = 0;
    uint32_t bucket_count = 0; // a power of two
    uint32_t bucket_bits = 0;
    // Every entry before this index is removed, so that emptying a table
    // from its front does not walk its removed entries again each time.
    mutable uint32_t head = 0;
    uint32_t first_room;
};

#endif
