// CGHashEx: a keyed table whose bucket count follows a table of primes and a
// load factor, with an overridable hash function and node-release hook.
#ifndef KESTOVA_SERVICE_BASE_GHASHEXT_H
#define KESTOVA_SERVICE_BASE_GHASHEXT_H

#include <stdint.h>
#include <string.h>

#include <new>

#include "service/base/GHashT.h"

namespace gservice_detail {

// Must stay in ascending order with all 64 entries in use: the search takes the first one that
// fits, and the last index serves as the upper limit.
inline constexpr int32_t kHashPrimes[64] = {
    3,       5,       7,       11,      17,      23,      29,      37,       41,      53,      67,
    83,      103,     131,     163,     211,     257,     331,     409,      521,     647,     821,
    1031,    1291,    1627,    2053,    2591,    3251,    4099,    5167,     6521,    8209,    10331,
    13007,   16411,   20663,   26017,   32771,   41299,   52021,   65537,    82571,   104033,  131101,
    165161,  208067,  262147,  330287,  416147,  524309,  660563,  832291,   1048583, 1321139, 1664543,
    2097169, 2642257, 3329023, 4194319, 5284493, 6658049, 8388617, 10568993, 13316089};

// Buckets for n nodes at load factor f: the first prime at or above n / f.
inline int32_t hash_size_for(int32_t n, float f) {
    // 100 nodes at factor 1.0 give a target of 100 and so 103 buckets; at factor 0.5 the target is
    // 200 and the result 211. Zero tells the caller that no size can be given, and a target beyond
    // the table gets its last prime.
    if (n <= 0 || f <= 0.0f)
        return 0;
    int32_t target = (int32_t)((float)n / f);
    for (int32_t p : kHashPrimes)
        if (p >= target)
            return p;
    return kHashPrimes[63];
}

} // namespace gservice_detail

// Nodes are allocated in blocks and sit in one of two lists: the live list in insertion order or
// the spool of spare nodes. Live nodes are also chained in buckets through pHashNext. Adding moves
// a node from the spool to the live list and deleting moves it back, so node addresses stay valid
// while the table grows, and memory is released only by destroy().
template <class TKey, class TValue> class CGHashEx {
public:
    struct TNode {
        TKey Key{};
        TNode* pHashNext = nullptr;
        TNode* pListNext = nullptr;
        TNode* pListPrev = nullptr;
        TValue Value{};
    };

    // A failed create() is not reported here, so is_created() has to be asked. The table can then
    // be used without harm to memory, but adds return null.
    CGHashEx(int32_t lSize = 100, float fGrowByFactor = 0.5f, float fHashLoadFactor = 1.0f) {
        create(lSize, fGrowByFactor, fHashLoadFactor);
    }
    // A derived on_free_node() is no longer reached from here, so a class that overrides it has to
    // call destroy() in its own destructor.
    virtual ~CGHashEx() { destroy(); }
    CGHashEx(const CGHashEx&) = delete;
    CGHashEx& operator=(const CGHashEx&) = delete;

    // An override must give equal keys equal results for a given size. The range is free, as
    // bucket() reduces the value again.
    virtual int hash_function(const TKey& key, int size) {
        return (int)gservice_detail::bucket_of(key, (int32_t)size);
    }
    // Called while Key and Value are still intact, for a single deletion and for each live node in
    // clear().
    virtual void on_free_node(TNode*) {}

    int create(int32_t lSize, float fGrowByFactor, float fHashLoadFactor) {
        if (m_iIsCreated)
            return -1;
        // A factor that is not positive or not below the size is replaced by 1.0.
        m_fLoadFactor = (fHashLoadFactor > 0.0f && fHashLoadFactor < (float)lSize) ? fHashLoadFactor : 1.0f;
        m_lGrowBy = (int32_t)((float)lSize * fGrowByFactor);
        // Size 1 with factor 0.5 truncates to 0, which would stop growth; it is raised to 1.
        if (m_lGrowBy == 0)
            m_lGrowBy = 1;
        if (grow_spool(lSize) <= 0 || alloc_table() != 0) {
            release_all();
            return -1;
        }
        m_iIsCreated = 1;
        return 0;
    }

    void destroy() {
        if (!m_iIsCreated)
            return;
        // Has to run before release_all(), which frees the blocks without calling the hook.
        clear();
        release_all();
        m_iIsCreated = 0;
    }

    int is_created() const { return m_iIsCreated == 1; }

    TNode* push_back(const TKey& key, const TValue& value) {
        TNode* n = add_node(key);
        if (n)
            n->Value = value;
        return n;
    }

    // Null means that the key exists already, that memory ran out or that the table was not
    // created. Value is not set here: a reused node carries its former one until the caller
    // assigns it.
    TNode* add_node(const TKey& key) {
        if (!m_iIsCreated || find_node(key))
            return nullptr;
        if (!m_pSpoolHead) {
            if (grow_spool(m_lGrowBy) <= 0)
                return nullptr;
            // Done before the new node is linked: the resize rebuilds the chains from the live
            // list, and the bucket below has to use the new size.
            resize_table();
        }
        TNode* n = m_pSpoolHead;
        // Taken from the front while freed nodes go to the back, so the node that has been spare
        // longest is reused first.
        m_pSpoolHead = n->pListNext;
        if (!m_pSpoolHead)
            m_pSpoolTail = nullptr;
        n->Key = key;
        n->pListNext = nullptr;
        n->pListPrev = m_pDataTail;
        if (m_pDataTail)
            m_pDataTail->pListNext = n;
        else
            m_pDataHead = n;
        m_pDataTail = n;
        uint32_t b = bucket(key);
        n->pHashNext = m_pHashTable[b];
        m_pHashTable[b] = n;
        m_lNodeCount++;
        return n;
    }

    TNode* find_node(const TKey& key) {
        if (!m_iIsCreated)
            return nullptr;
        for (TNode* n = m_pHashTable[bucket(key)]; n; n = n->pHashNext)
            if (n->Key == key)
                return n;
        return nullptr;
    }
    int exist_node(const TKey& key) { return find_node(key) ? 1 : 0; }
    TNode* operator[](const TKey& key) { return find_node(key); }

    int erase(const TKey& key) {
        TNode* n = find_node(key);
        return n ? delete_node(n) : -1;
    }
    int erase(TNode* n) { return delete_node(n); }

    // The node must be a live one of this table, with its key unchanged since it was added, as the
    // key leads to its bucket. A loop that deletes has to fetch the next node beforehand, because
    // append_spool() clears pListNext.
    int delete_node(TNode* n) {
        if (!n || !m_iIsCreated)
            return -1;
        unlink_live(n);
        TNode** pp = &m_pHashTable[bucket(n->Key)];
        while (*pp && *pp != n)
            pp = &(*pp)->pHashNext;
        if (*pp)
            *pp = n->pHashNext;
        n->pHashNext = nullptr;
        // The node is out of list and bucket by now but not yet spare, so the hook cannot meet it
        // through a lookup or have it reused.
        on_free_node(n);
        append_spool(n);
        m_lNodeCount--;
        return 0;
    }

    int clear() {
        for (TNode* n = m_pDataHead; n; n = n->pListNext)
            on_free_node(n);
        if (m_pDataHead) {
            for (TNode* n = m_pDataHead; n; n = n->pListNext)
                n->pHashNext = nullptr;
            // Joins the whole live list to the end of the spool in one step. The nodes stay
            // allocated, so size() does not shrink.
            m_pDataHead->pListPrev = m_pSpoolTail;
            if (m_pSpoolTail)
                m_pSpoolTail->pListNext = m_pDataHead;
            else
                m_pSpoolHead = m_pDataHead;
            m_pSpoolTail = m_pDataTail;
            m_pDataHead = m_pDataTail = nullptr;
        }
        m_lNodeCount = 0;
        if (m_pHashTable)
            memset(m_pHashTable, 0, sizeof(TNode*) * (size_t)m_iHashTableSize);
        return 0;
    }

    int32_t count() const { return m_lNodeCount; }
    TNode* get_first_node() const { return m_pDataHead; }
    TNode* get_next_node(const TNode* n) const { return n ? n->pListNext : nullptr; }
    TNode* get_prev_node(const TNode* n) const { return n ? n->pListPrev : nullptr; }

    int32_t size() const { return m_lSize; }
    int bucket_count() const { return m_iHashTableSize; }
    int32_t grow_by() const { return m_lGrowBy; }
    float load_factor() const { return m_fLoadFactor; }

private:
    uint32_t bucket(const TKey& key) {
        // The cast and second modulo keep an override's result in range: with 103 buckets, -1
        // becomes 4294967295 and lands in bucket 62.
        return (uint32_t)hash_function(key, m_iHashTableSize) % (uint32_t)m_iHashTableSize;
    }

    int32_t grow_spool(int32_t n) {
        if (n <= 0)
            return 0;
        TNode* first = nullptr;
        int32_t made = gservice_detail::alloc_block(m_pBlocks, n, first);
        for (int32_t i = 0; i < made; i++)
            append_spool(&first[i]);
        // size() counts live and spare nodes together, and the bucket count is derived from it
        // rather than from count().
        m_lSize += made;
        return made;
    }

    int alloc_table() {
        if (m_pHashTable || m_lSize <= 0)
            return -1;
        int size = gservice_detail::hash_size_for(m_lSize, m_fLoadFactor);
        if (size == 0)
            return -1;
        m_pHashTable = new (std::nothrow) TNode*[(size_t)size]();
        if (!m_pHashTable)
            return -1;
        m_iHashTableSize = size;
        return 0;
    }

    // After a spool growth; a failed allocation keeps the old buckets.
    void resize_table() {
        // Growing from 100 to 150 nodes at factor 1.0 raises the buckets from 103 to 163. Small
        // growth often yields the same prime, and then nothing is rebuilt.
        int size = gservice_detail::hash_size_for(m_lSize, m_fLoadFactor);
        if (size == m_iHashTableSize || size == 0)
            return;
        auto* table = new (std::nothrow) TNode*[(size_t)size]();
        if (!table)
            return;
        delete[] m_pHashTable;
        m_pHashTable = table;
        // Must be set before the loop, since bucket() reads it. Each pHashNext is overwritten, so
        // the old chains need no clearing.
        m_iHashTableSize = size;
        for (TNode* n = m_pDataHead; n; n = n->pListNext) {
            uint32_t b = bucket(n->Key);
            n->pHashNext = m_pHashTable[b];
            m_pHashTable[b] = n;
        }
    }

    void release_all() {
        delete[] m_pHashTable;
        m_pHashTable = nullptr;
        m_iHashTableSize = 0;
        gservice_detail::free_blocks(m_pBlocks);
        // These pointed into the freed blocks; with them cleared, create() can be called again.
        m_pSpoolHead = m_pSpoolTail = m_pDataHead = m_pDataTail = nullptr;
        m_lSize = 0;
        m_lNodeCount = 0;
    }

    // Only mends the live list and leaves the node's own links as they were; append_spool() resets
    // them.
    void unlink_live(TNode* n) {
        if (n->pListPrev)
            n->pListPrev->pListNext = n->pListNext;
        else
            m_pDataHead = n->pListNext;
        if (n->pListNext)
            n->pListNext->pListPrev = n->pListPrev;
        else
            m_pDataTail = n->pListPrev;
    }
    void append_spool(TNode* n) {
        n->pListNext = nullptr;
        n->pListPrev = m_pSpoolTail;
        if (m_pSpoolTail)
            m_pSpoolTail->pListNext = n;
        else
            m_pSpoolHead = n;
        m_pSpoolTail = n;
    }

    TNode** m_pHashTable = nullptr;
    int m_iHashTableSize = 0;
    float m_fLoadFactor = 1.0f;
    int32_t m_lSize = 0;
    int32_t m_lNodeCount = 0;
    int32_t m_lGrowBy = 0;
    int m_iIsCreated = 0;
    TNode* m_pDataHead = nullptr;
    TNode* m_pDataTail = nullptr;
    TNode* m_pSpoolHead = nullptr;
    TNode* m_pSpoolTail = nullptr;
    gservice_detail::NodeBlock<TNode>* m_pBlocks = nullptr;
};

#endif
