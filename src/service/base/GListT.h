// CGList: a doubly linked list of values whose nodes come from a spool.
#ifndef KESTOVA_SERVICE_BASE_GLISTT_H
#define KESTOVA_SERVICE_BASE_GLISTT_H

#include <stdint.h>

#include "service/base/GHashT.h"

// Values may repeat, and lookup is a linear search from the head. Each node is in the data list or
// in the spool, and both use pNext and pPrev.
template <class TValue> class CGList {
public:
    struct TNode {
        TNode* pNext = nullptr;
        TNode* pPrev = nullptr;
        TValue Value{};
    };

    // The result of the first growth is not kept; if the spool is still empty, take() tries to
    // grow again when a node is asked for.
    explicit CGList(int32_t lSize = 100, int32_t lGrowBy = 100) : m_lGrowBy(lGrowBy) {
        if (lSize > GHASH_MAX_NODES)
            lSize = GHASH_MAX_NODES;
        m_lSize = lSize;
        grow(lSize);
    }
    ~CGList() { gservice_detail::free_blocks(m_pBlocks); }
    CGList(const CGList&) = delete;
    CGList& operator=(const CGList&) = delete;

    TNode* push_back(const TValue& value) {
        TNode* n = add_node();
        if (n)
            n->Value = value;
        return n;
    }

    // The node is linked at the tail with whatever Value it last held, so a direct caller must
    // assign one.
    TNode* add_node() {
        TNode* n = take();
        if (!n)
            return nullptr;
        link_after(m_pDataTail, n);
        return n;
    }

    // Inserts after the given node, or at the front for null.
    TNode* insert_after(TNode* after, const TValue& value) {
        // The node is taken before any link changes, so a failure leaves the list as it was. A
        // non-null after must be a live node of this list.
        TNode* n = take();
        if (!n)
            return nullptr;
        n->Value = value;
        link_after(after, n);
        return n;
    }

    TNode* find_node(const TValue& value) const {
        for (TNode* n = m_pDataHead; n; n = n->pNext)
            if (n->Value == value)
                return n;
        return nullptr;
    }
    int exist_node(const TValue& value) const { return find_node(value) ? 1 : 0; }

    // Removes only the first equal value; later duplicates stay.
    int erase(const TValue& value) {
        TNode* n = find_node(value);
        return n ? erase(n) : -1;
    }
    // Bridges the neighbours, or moves the head or tail when there is none on that side. It must
    // finish before append_spool resets the links, and a caller that is iterating must read the
    // next node beforehand.
    int erase(TNode* n) {
        if (!n)
            return -1;
        if (n->pPrev)
            n->pPrev->pNext = n->pNext;
        else
            m_pDataHead = n->pNext;
        if (n->pNext)
            n->pNext->pPrev = n->pPrev;
        else
            m_pDataTail = n->pPrev;
        append_spool(n);
        m_lNodeCount--;
        return 0;
    }

    int clear() {
        while (m_pDataHead)
            erase(m_pDataHead);
        return 0;
    }

    int32_t count() const { return m_lNodeCount; }
    TNode* get_first_node() const { return m_pDataHead; }
    TNode* get_last_node() const { return m_pDataTail; }
    TNode* get_next_node(const TNode* n) const { return n ? n->pNext : nullptr; }
    TNode* get_prev_node(const TNode* n) const { return n ? n->pPrev : nullptr; }
    bool spool_empty() const { return m_pSpoolHead == nullptr; }

    // The budget counts the initial size only, so the list as a whole grows
    // without limit (a step is refused only when initial size + step > 102,400).
    int grow(int32_t n) {
        if (n < 0 || m_lSize + n > GHASH_MAX_NODES)
            return -1;
        // A step of zero counts as success yet adds no nodes, which is why take() looks at the
        // spool head again after growing.
        if (n == 0)
            return 0;
        TNode* first = nullptr;
        int32_t made = gservice_detail::alloc_block(m_pBlocks, n, first);
        if (made <= 0)
            return -1;
        for (int32_t i = 0; i < made; i++)
            append_spool(&first[i]);
        return 0;
    }

private:
    TNode* take() {
        // The spool grows only when it is empty. Null means that growth failed or that the step
        // was zero.
        if (!m_pSpoolHead && (grow(m_lGrowBy) != 0 || !m_pSpoolHead))
            return nullptr;
        TNode* n = m_pSpoolHead;
        m_pSpoolHead = n->pNext;
        if (m_pSpoolHead)
            m_pSpoolHead->pPrev = nullptr;
        else
            m_pSpoolTail = nullptr;
        return n;
    }
    // A null after puts the node at the front. In an empty list both tests fall to their else
    // branch, so the node becomes head and tail at once; add_node relies on this when m_pDataTail
    // is null.
    void link_after(TNode* after, TNode* n) {
        n->pPrev = after;
        n->pNext = after ? after->pNext : m_pDataHead;
        if (n->pNext)
            n->pNext->pPrev = n;
        else
            m_pDataTail = n;
        if (after)
            after->pNext = n;
        else
            m_pDataHead = n;
        m_lNodeCount++;
    }
    void append_spool(TNode* n) {
        n->pNext = nullptr;
        n->pPrev = m_pSpoolTail;
        if (m_pSpoolTail)
            m_pSpoolTail->pNext = n;
        else
            m_pSpoolHead = n;
        m_pSpoolTail = n;
    }

    // Fixed by the constructor and not raised by grow(), so it is not the number of nodes
    // allocated.
    int32_t m_lSize = 0;
    int32_t m_lNodeCount = 0;
    int32_t m_lGrowBy;
    TNode* m_pDataHead = nullptr;
    TNode* m_pDataTail = nullptr;
    TNode* m_pSpoolHead = nullptr;
    TNode* m_pSpoolTail = nullptr;
    gservice_detail::NodeBlock<TNode>* m_pBlocks = nullptr;
};

#endif
