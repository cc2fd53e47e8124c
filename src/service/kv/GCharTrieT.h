// CGCharTrie: a character trie over key patterns with the wildcards '?' (one
// character) and '*' (a run of one or more), compressed into two arrays once
// all patterns are in.
#ifndef KESTOVA_SERVICE_KV_GCHARTRIET_H
#define KESTOVA_SERVICE_KV_GCHARTRIET_H

#include <stddef.h>
#include <string.h>

#include <functional>
#include <unordered_set>

template <class T> class CGCharTrie {
public:
    struct TNode {
        unsigned flags = 0; // bit 0: a key ends here; bit 1: a '*' node
        unsigned char lb = 255, rb = 0;
        char* Key = nullptr; // kept for the record layout; patterns are stored one node per character
        T Value{};
        TNode** pChs = nullptr;
    };
    enum { kWord = 1, kStar = 2 };

    CGCharTrie() = default;
    CGCharTrie(const CGCharTrie&) = delete;
    CGCharTrie& operator=(const CGCharTrie&) = delete;
    virtual ~CGCharTrie() { clear(); }

    // The word node of a new key, or null for a null or empty key, a key
    // already present, or a compressed trie.
    TNode* add(const char* key, const T& value) {
        if (!key || !*key || m_Compressed)
            return nullptr;
        if (!m_pRoot) {
            m_pRoot = new TNode;
            m_NumNodes = 1;
            m_Size += sizeof(TNode);
        }
        TNode* n = m_pRoot;
        const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
        for (; *k; k++) {
            TNode* c = child(n, *k);
            if (!c) {
                // Every pattern character gets its own node, so that '*' and '?'
                // keep their meaning wherever they stand in the pattern.
                c = new TNode;
                c->Value = value;
                if (*k == '*')
                    c->flags |= kStar;
                link(n, *k, c);
            }
            n = c;
        }
        if (n->flags & kWord)
            return nullptr;
        n->flags |= kWord;
        n->Value = value;
        return n;
    }

    // The word node matching the first `size` bytes of `key`. Exact children
    // are tried before '?', '?' before '*', and a '*' node swallowing more
    // before giving up, backtracking so that no pattern misses a key it matches.
    const TNode* find(const char* key, size_t size) const {
        if (!m_pRoot || !key)
            return nullptr;
        Search s{reinterpret_cast<const unsigned char*>(key), size, 0, {}};
        return match(s, m_pRoot, 0);
    }
    const TNode* find(const char* key) const { return key ? find(key, strlen(key)) : nullptr; }

    int compress() {
        if (m_Compressed || !m_pRoot)
            return 0;
        m_nRefs = min_nodes();
        m_Node = 0;
        m_Ref = 0;
        m_pNodes = new TNode[m_NumNodes];
        m_pRefs = new TNode*[m_nRefs ? m_nRefs : 1]();
        TNode* root = m_pRoot;
        m_pRoot = copy(root);
        destroy(root);
        m_Compressed = true;
        m_Size = m_NumNodes * sizeof(TNode) + m_nRefs * sizeof(TNode*);
        return 0;
    }

    void clear() {
        if (m_Compressed) {
            delete[] m_pNodes;
            delete[] m_pRefs;
            m_pNodes = nullptr;
            m_pRefs = nullptr;
        } else if (m_pRoot) {
            destroy(m_pRoot);
        }
        m_pRoot = nullptr;
        m_NumNodes = 0;
        m_Size = 0;
        m_Compressed = false;
    }

    size_t size() const { return m_Size; }
    size_t nodes() const { return m_NumNodes; }
    bool exists() const { return m_pRoot != nullptr; }
    bool ignore_case() const { return m_IsIgnoreCase; }
    size_t min_nodes() const { return m_pRoot ? ranges(m_pRoot) : 0; }

private:
    struct Dead {
        const TNode* node;
        size_t pos;
        int kind;
        bool operator==(const Dead& o) const { return node == o.node && pos == o.pos && kind == o.kind; }
    };
    struct DeadHash {
        size_t operator()(const Dead& d) const {
            return std::hash<const void*>()(d.node) ^ (d.pos * 2654435761u) ^ (size_t)d.kind;
        }
    };
    struct Search {
        const unsigned char* key;
        size_t n;
        mutable size_t steps = 0;
        mutable std::unordered_set<Dead, DeadHash> failed; // memo once a search grows long
    };

    TNode* child(const TNode* n, unsigned char c) const {
        if (!n->pChs || c < n->lb || c > n->rb)
            return nullptr;
        return m_Compressed ? n->pChs[c - n->lb] : n->pChs[c];
    }

    void link(TNode* n, unsigned char c, TNode* c_node) {
        if (!n->pChs) {
            n->pChs = new TNode*[256]();
            m_Size += 256 * sizeof(TNode*);
        }
        n->pChs[c] = c_node;
        if (c < n->lb)
            n->lb = c;
        if (c > n->rb)
            n->rb = c;
        m_NumNodes++;
        m_Size += sizeof(TNode);
    }

    // A dead end: `kind` 0 for every attempt of a node from a position on, 1 for
    // the attempts at one position.
    bool failed(const Search& s, const TNode* n, size_t i, int kind) const {
        return s.failed.count(Dead{n, i, kind}) != 0;
    }

    const TNode* match(const Search& s, const TNode* n, size_t i) const {
        // After the first thousands of steps, remember dead ends so that many
        // stars cannot make a lookup explode.
        bool memo = ++s.steps > 4096;
        size_t j = i;
        for (;; j++) {
            if (memo && failed(s, n, j, 0))
                break;
            if (!memo || !failed(s, n, j, 1)) {
                if (const TNode* r = attempt(s, n, j))
                    return r;
                if (memo)
                    s.failed.insert(Dead{n, j, 1});
            }
            // Only a '*' node swallows further characters.
            if (!(n->flags & kStar) || j >= s.n)
                break;
        }
        // Every start from i to j fails now, whichever of them a later walk uses.
        if (memo)
            for (size_t k = i; k <= j && k <= s.n; k++)
                s.failed.insert(Dead{n, k, 0});
        return nullptr;
    }

    const TNode* attempt(const Search& s, const TNode* n, size_t j) const {
        if (j == s.n)
            return (n->flags & kWord) ? n : nullptr;
        const TNode* exact = child(n, s.key[j]);
        if (const TNode* r = exact ? match(s, exact, j + 1) : nullptr)
            return r;
        const TNode* any = s.key[j] != '?' ? child(n, '?') : nullptr;
        if (const TNode* r = any ? match(s, any, j + 1) : nullptr)
            return r;
        const TNode* star = s.key[j] != '*' ? child(n, '*') : nullptr;
        return star ? match(s, star, j + 1) : nullptr;
    }

    size_t ranges(const TNode* n) const {
        size_t r = 0;
        if (n->pChs && n->lb <= n->rb) {
            r += (size_t)(n->rb - n->lb + 1);
            for (int c = n->lb; c <= n->rb; c++)
                if (TNode* k = m_Compressed ? n->pChs[c - n->lb] : n->pChs[c])
                    r += ranges(k);
        }
        return r;
    }

    TNode* copy(const TNode* n) {
        TNode* out = &m_pNodes[m_Node++];
        out->flags = n->flags;
        out->lb = n->lb;
        out->rb = n->rb;
        out->Value = n->Value;
        if (n->pChs && n->lb <= n->rb) {
            size_t width = (size_t)(n->rb - n->lb + 1);
            out->pChs = &m_pRefs[m_Ref];
            m_Ref += width;
            for (int c = n->lb; c <= n->rb; c++)
                if (n->pChs[c])
                    out->pChs[c - n->lb] = copy(n->pChs[c]);
        } else {
            out->pChs = nullptr;
        }
        return out;
    }

    void destroy(TNode* n) {
        if (n->pChs) {
            for (int c = 0; c < 256; c++)
                if (n->pChs[c])
                    destroy(n->pChs[c]);
            delete[] n->pChs;
        }
        delete n;
    }

    TNode* m_pRoot = nullptr;
    size_t m_NumNodes = 0;
    bool m_IsIgnoreCase = false;
    size_t m_Size = 0;
    bool m_Compressed = false;
    size_t m_nRefs = 0, m_Node = 0, m_Ref = 0;
    TNode* m_pNodes = nullptr;
    TNode** m_pRefs = nullptr;
};

#endif
