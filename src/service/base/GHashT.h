// CGHash: a keyed table with a node budget of 102,400, its nodes drawn from a
// spool allocated ahead of need; iteration follows insertion order.
#ifndef KESTOVA_SERVICE_BASE_GHASHT_H
#define KESTOVA_SERVICE_BASE_GHASHT_H

#include <stdint.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "service/format/gsprintf.h"

namespace gservice_detail {

// Bucket of a key: the remainder of key modulo size, a signed remainder taken
// as unsigned 32 bits and reduced again (so -1 in 100 buckets is bucket 95).
template <class K> inline uint32_t bucket_of(const K& key, int32_t size) {
    if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
        // An enum is not a signed type to this test, whatever its underlying type, so enum keys
        // take the unsigned branch: an enum value of -1 in 100 buckets lands in bucket 15, where
        // an int of -1 lands in 95.
        if constexpr (std::is_signed_v<K>) {
            long long r = (long long)key % (long long)size;
            return (uint32_t)r % (uint32_t)size;
        } else {
            return (uint32_t)((unsigned long long)key % (unsigned long long)size);
        }
    } else {
        // A key of class type has to supply operator% with an int, and its result must convert to
        // uint32_t. The second reduction keeps the index below size even when that result is
        // negative.
        return (uint32_t)(key % (int)size) % (uint32_t)size;
    }
}

// Nodes come in blocks, one allocation per growth step; blocks go back to the
// heap only with the container.
template <class TNode> struct NodeBlock {
    NodeBlock* next;
    TNode* nodes;
};

// Puts a new block at the front of the list and hands its node array back through first. The list
// and first change only after both allocations succeed, so a result of 0 leaves the caller's state
// as it was.
template <class TNode> inline int32_t alloc_block(NodeBlock<TNode>*& blocks, int32_t n, TNode*& first) {
    auto* b = new (std::nothrow) NodeBlock<TNode>;
    if (!b)
        return 0;
    b->nodes = new (std::nothrow) TNode[n];
    if (!b->nodes) {
        delete b;
        return 0;
    }
    b->next = blocks;
    blocks = b;
    first = b->nodes;
    return n;
}

template <class TNode> inline void free_blocks(NodeBlock<TNode>*& blocks) {
    while (blocks) {
        // The link has to be read before its block is deleted. The loop leaves blocks null.
        NodeBlock<TNode>* next = blocks->next;
        delete[] blocks->nodes;
        delete blocks;
        blocks = next;
    }
}

} // namespace gservice_detail

// CGList in GListT.h takes its limit from here too.
#define GHASH_MAX_NODES 102400

// A node is either in the live list or in the spool, and both lists use the same pListNext and
// pListPrev links, so it must leave one before it joins the other. Growth adds blocks and relinks
// buckets but moves no node, so node pointers stay valid until the container goes; an erased node
// can come back under another key.
template <class TKey, class TValue, int32_t InitSize = 100, int32_t GrowBy = 100> class CGHash {
public:
    struct TNode {
        TKey Key{};
        TNode* pHashNext = nullptr;
        TNode* pListNext = nullptr;
        TNode* pListPrev = nullptr;
        TValue Value{};
    };

    // A size of zero or less becomes 100, and one above the limit is cut to it. If the first
    // growth fails, m_iIsInitialized stays 0, and add, find and erase then refuse to work.
    explicit CGHash(int32_t lSize = InitSize, int32_t lGrowBy = GrowBy) : m_l_GrowBy(lGrowBy) {
        if (lSize <= 0)
            lSize = 100;
        if (lSize > GHASH_MAX_NODES)
            lSize = GHASH_MAX_NODES;
        m_iIsInitialized = grow(lSize) > 0 ? 1 : 0;
    }
    ~CGHash() {
        delete[] m_pHashTable;
        gservice_detail::free_blocks(m_pBlocks);
    }
    CGHash(const CGHash&) = delete;
    CGHash& operator=(const CGHash&) = delete;

    // A key already present gives null and keeps its old value, so this does not overwrite.
    TNode* push_back(const TKey& key, const TValue& value) {
        TNode* n = add_node(key);
        if (n)
            n->Value = value;
        return n;
    }

    // Sets the key but not the value: a node reused from the spool still holds the Value from its
    // earlier use, so a direct caller must assign it.
    TNode* add_node(const TKey& key) {
        if (!m_iIsInitialized || find_node(key))
            return nullptr;
        if (!m_pSpoolHead && grow(m_l_GrowBy) <= 0)
            return nullptr;
        TNode* n = m_pSpoolHead;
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
        // The bucket is worked out only here because grow() above may have changed m_lBuckets; an
        // index taken earlier could point into the wrong chain.
        uint32_t b = gservice_detail::bucket_of(key, m_lBuckets);
        n->pHashNext = m_pHashTable[b];
        m_pHashTable[b] = n;
        m_lNodeCount++;
        return n;
    }

    TNode* find_node(const TKey& key) const {
        if (!m_iIsInitialized)
            return nullptr;
        for (TNode* n = m_pHashTable[gservice_detail::bucket_of(key, m_lBuckets)]; n; n = n->pHashNext)
            if (n->Key == key)
                return n;
        return nullptr;
    }
    int exist_node(const TKey& key) const { return find_node(key) ? 1 : 0; }
    TNode* operator[](const TKey& key) const { return find_node(key); }

    int erase(const TKey& key) {
        TNode* n = find_node(key);
        return n ? erase(n) : -1;
    }

    // The node must be live in this container, which is not checked. Afterwards its pListNext is
    // null, so a loop that erases as it goes has to fetch the next node first.
    int erase(TNode* n) {
        if (!n || !m_iIsInitialized)
            return -1;
        // Unlinking comes first because append_spool overwrites both list links. Neither step
        // touches Key or pHashNext, which the chain search below still needs.
        unlink_live(n);
        append_spool(n);
        // Walking the address of each link lets the first node of a chain be removed in the same
        // way as a later one.
        TNode** pp = &m_pHashTable[gservice_detail::bucket_of(n->Key, m_lBuckets)];
        while (*pp && *pp != n)
            pp = &(*pp)->pHashNext;
        if (*pp)
            *pp = n->pHashNext;
        n->pHashNext = nullptr;
        m_lNodeCount--;
        return 0;
    }

    // Returns the live nodes to the spool without freeing memory, so size() and bucket_count()
    // stay the same. Keys and values remain in the nodes until they are reused.
    int clear() {
        while (m_pDataHead) {
            TNode* n = m_pDataHead;
            unlink_live(n);
            n->pHashNext = nullptr;
            append_spool(n);
        }
        m_lNodeCount = 0;
        if (m_pHashTable)
            memset(m_pHashTable, 0, sizeof(TNode*) * (size_t)m_lBuckets);
        return 0;
    }

    int32_t count() const { return m_lNodeCount; }
    TNode* get_first_node() const { return m_pDataHead; }
    TNode* get_next_node(const TNode* n) const { return n ? n->pListNext : nullptr; }
    TNode* get_prev_node(const TNode* n) const { return n ? n->pListPrev : nullptr; }
    int is_initialized() const { return m_iIsInitialized; }

    // Nodes allocated in all (live plus spool) and the bucket count.
    int32_t size() const { return m_lSize; }
    int32_t bucket_count() const { return m_lBuckets; }
    uint32_t bucket_index(const TKey& key) const { return gservice_detail::bucket_of(key, m_lBuckets); }

    // Grows the spool by n nodes: the number made, or -1. Buckets grow by at
    // least half again so that small steps do not rehash every node each time;
    // when the larger bucket array cannot be had, the old one stays in use.
    int32_t grow(int32_t n) {
        if (n < 0 || n == 0)
            return -1;
        // A step that does not fit is refused whole: with 102,350 nodes, a step of 100 adds
        // nothing, although 50 would fit. The message is printed once per container.
        if (m_lSize + n > GHASH_MAX_NODES) {
            if (!m_iCapReported) {
                m_iCapReported = 1;
                comlib_printf(0, "CGHash: node limit %d reached, %d nodes refused\n", GHASH_MAX_NODES, n);
            }
            return -1;
        }
        if (m_lSize + n > m_lBuckets) {
            // With 100 buckets and 100 nodes, a step of 100 computes 150, which is too few, and so
            // takes 200. With 450 buckets and 400 nodes, the same step takes 675.
            int32_t want = m_lBuckets + m_lBuckets / 2;
            if (want < m_lSize + n)
                want = m_lSize + n;
            if (want > GHASH_MAX_NODES)
                want = GHASH_MAX_NODES;
            if (!rehash(want) && !m_pHashTable)
                return -1;
        }
        TNode* first = nullptr;
        int32_t made = gservice_detail::alloc_block(m_pBlocks, n, first);
        if (made <= 0)
            return -1;
        for (int32_t i = 0; i < made; i++)
            append_spool(&first[i]);
        m_lSize += made;
        return made;
    }

private:
    // The old table is deleted only once the new one exists. Walking the live list refiles each
    // node under the new bucket count and overwrites its old pHashNext; spool nodes belong to no
    // bucket.
    bool rehash(int32_t buckets) {
        auto* table = new (std::nothrow) TNode*[(size_t)buckets]();
        if (!table)
            return false;
        delete[] m_pHashTable;
        m_pHashTable = table;
        m_lBuckets = buckets;
        for (TNode* n = m_pDataHead; n; n = n->pListNext) {
            uint32_t b = gservice_detail::bucket_of(n->Key, m_lBuckets);
            n->pHashNext = m_pHashTable[b];
            m_pHashTable[b] = n;
        }
        return true;
    }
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
    int32_t m_lSize = 0;
    int32_t m_lNodeCount = 0;
    // A step of zero or less makes grow() fail, so the table then holds no more than its initial
    // nodes.
    int32_t m_l_GrowBy;
    int m_iIsInitialized = 0;
    TNode* m_pDataHead = nullptr;
    TNode* m_pDataTail = nullptr;
    TNode* m_pSpoolHead = nullptr;
    TNode* m_pSpoolTail = nullptr;
    int32_t m_lBuckets = 0;
    int m_iCapReported = 0;
    gservice_detail::NodeBlock<TNode>* m_pBlocks = nullptr;
};

#endif
