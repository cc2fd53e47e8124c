// Map from a 32-bit id to a record, for the request, port and call-id tables:
// open addressing (Robin Hood linear probing) over a flat index, records in a pool
// with stable addresses. Ids the library hands out are consecutive, so their
// index entries sit side by side and a look-up touches little memory however
// many records there are. The pool is made of chunks of about 4 KB, a power of
// two records each: no room is lost between records (a deque's 512-byte blocks
// leave a tail each and hold two port records), and a slot is found with a
// shift and a mask.
#ifndef KESTOVA_TABLES_IDMAP_H
#define KESTOVA_TABLES_IDMAP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

template <typename V> class IdMap {
public:
    V* find(uint32_t key) {
        const size_t i = position(key);
        return i == kNotFound ? nullptr : &*at(vIndex[i].slot);
    }
    const V* find(uint32_t key) const { return const_cast<IdMap*>(this)->find(key); }
    bool contains(uint32_t key) const { return find(key) != nullptr; }
    size_t size() const { return iSize; }
    bool empty() const { return iSize == 0; }

    // Constructs the record of a key that is not in the map.
    template <typename... Args> V& emplace(uint32_t key, Args&&... args) {
        if ((iSize + 1) * 2 > vIndex.size())
            grow();
        uint32_t slot;
        if (!vFree.empty()) {
            slot = vFree.back();
            vFree.pop_back();
        } else {
            if (iSlots == vChunks.size() * kChunkSlots)
                vChunks.push_back(std::make_unique<Slot[]>(kChunkSlots));
            slot = iSlots++;
        }
        Slot& s = at(slot);
        s.emplace(std::forward<Args>(args)...);
        place({key, slot});
        ++iSize;
        return *s;
    }

    bool erase(uint32_t key) {
        size_t i = position(key);
        if (i == kNotFound)
            return false;
        const uint32_t slot = vIndex[i].slot;
        // Backward shift: the entries after the hole move up one place until one
        // sits at its home, so no probe sequence breaks and no tombstones build up.
        for (size_t j = (i + 1) & mask(); vIndex[j].slot != kEmpty && distance(j, vIndex[j].key) > 0;
             j = (j + 1) & mask()) {
            vIndex[i] = vIndex[j];
            i = j;
        }
        vIndex[i].slot = kEmpty;
        at(slot).reset();
        vFree.push_back(slot);
        --iSize;
        // A burst (every agent's query at start-up) would otherwise leave the
        // pool and the index at its size for good; a small table keeps them.
        if (iSize == 0 && iSlots > kIdleKeep)
            release();
        return true;
    }

    void clear() {
        vIndex.clear();
        vChunks.clear();
        vFree.clear();
        iSlots = 0;
        iSize = 0;
    }

    // Records the pool keeps when the map empties; more are given back.
    static constexpr size_t kIdleKeep = 64;

    // Every record, in no particular order; fn must not change the map.
    template <typename Fn> void forEach(Fn fn) {
        for (Entry& e : vIndex)
            if (e.slot != kEmpty)
                fn(e.key, *at(e.slot));
    }

private:
    using Slot = std::optional<V>;
    static constexpr size_t chunkSlots() {
        size_t n = 4;
        while (n * 2 * sizeof(Slot) <= 4096)
            n *= 2;
        return n;
    }
    static constexpr size_t kChunkSlots = chunkSlots();
    static constexpr unsigned chunkShift() {
        unsigned s = 0;
        while ((size_t{1} << s) < kChunkSlots)
            ++s;
        return s;
    }
    static constexpr unsigned kChunkShift = chunkShift();

    Slot& at(uint32_t slot) { return vChunks[slot >> kChunkShift][slot & (kChunkSlots - 1)]; }

    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    static constexpr size_t kNotFound = static_cast<size_t>(-1);
    struct Entry {
        uint32_t key;
        uint32_t slot;
    };

    size_t mask() const { return vIndex.size() - 1; }
    // A run of consecutive keys maps onto one run of places (permuted only
    // within aligned blocks of 4,096), so the ids the library hands out never
    // collide with each other; the shift still spreads keys that differ only in
    // their high bits.
    size_t home(uint32_t key) const { return (key ^ (key >> 12)) & mask(); }

    // How far the entry at place i sits from its home.
    size_t distance(size_t i, uint32_t key) const { return (i - home(key)) & mask(); }

    // Robin Hood probing: an entry never passes one that sits closer to its own
    // home, so every cluster is ordered by home and a search stops early.
    size_t position(uint32_t key) const {
        if (vIndex.empty())
            return kNotFound;
        for (size_t i = home(key), d = 0;; i = (i + 1) & mask(), ++d) {
            const Entry& e = vIndex[i];
            if (e.slot == kEmpty || distance(i, e.key) < d)
                return kNotFound;
            if (e.key == key)
                return i;
        }
    }

    void place(Entry cur) {
        for (size_t i = home(cur.key), d = 0;; i = (i + 1) & mask(), ++d) {
            Entry& e = vIndex[i];
            if (e.slot == kEmpty) {
                e = cur;
                return;
            }
            const size_t ed = distance(i, e.key);
            if (ed < d) {
                std::swap(cur, e);
                d = ed;
            }
        }
    }

    void release() {
        std::vector<Entry>().swap(vIndex);
        std::vector<std::unique_ptr<Slot[]>>().swap(vChunks);
        std::vector<uint32_t>().swap(vFree);
        iSlots = 0;
    }

    void grow() {
        std::vector<Entry> old = std::move(vIndex);
        vIndex.assign(old.empty() ? 16 : old.size() * 2, Entry{0, kEmpty});
        for (const Entry& e : old)
            if (e.slot != kEmpty)
                place(e);
    }

    std::vector<Entry> vIndex;
    std::vector<std::unique_ptr<Slot[]>> vChunks;
    // Slots handed out so far (live or on the free list).
    uint32_t iSlots = 0;
    std::vector<uint32_t> vFree;
    size_t iSize = 0;
};

#endif
