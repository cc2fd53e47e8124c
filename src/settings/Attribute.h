// One attribute of the last parsed message (name and value), and the text store
// in which the parse-result lists keep their copies of names and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

// Zero-terminated copies of texts, valid until the next clear. The lists are
// emptied at the start of every parse and filled again with texts of much the
// same size, so the store keeps its block across clears: a steady stream of
// messages costs no allocation. A copy never moves: a block that fills up is
// kept aside, not reallocated, until the next clear.
class TextStore {
public:
    TextStore() = default;
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;

    const char* copy(std::string_view s) {
        if (iCap - iUsed <= s.size())
            grow(s.size() + 1);
        char* p = pBlock.get() + iUsed;
        if (!s.empty())
            memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        iUsed += s.size() + 1;
        return p;
    }

    void clear() {
        if (!pFull.empty()) {
            // One block large enough for all of the parse just ended, so that
            // the next one of that size fits without growing.
            const size_t total = iFullUsed + iUsed;
            pFull.clear();
            if (total > iCap) {
                pBlock.reset();
                pBlock = std::make_unique<char[]>(total);
                iCap = total;
            }
        }
        iUsed = 0;
        iFullUsed = 0;
    }

private:
    static constexpr size_t kFirstBlock = 1024;

    void grow(size_t need) {
        if (pBlock) {
            iFullUsed += iUsed;
            pFull.push_back(std::move(pBlock));
        }
        size_t cap = iCap * 2 > kFirstBlock ? iCap * 2 : kFirstBlock;
        if (cap < need)
            cap = need;
        pBlock = std::make_unique<char[]>(cap);
        iCap = cap;
        iUsed = 0;
    }

    std::unique_ptr<char[]> pBlock;
    size_t iCap = 0;
    size_t iUsed = 0;
    // Filled blocks of the current parse, released at the next clear.
    std::vector<std::unique_ptr<char[]>> pFull;
    size_t iFullUsed = 0;
};

class Attribute {
public:
    // Copies name and value into the store.
    Attribute(std::string_view name, std::string_view value, TextStore& store)
        : pValue(store.copy(value)), pName(store.copy(name)),
          iNameLength(static_cast<uint32_t>(name.size())) {}
    const char* getName() const { return pName; }
    const char* getValue() const { return pValue; }
    std::string_view name() const { return {pName, iNameLength}; }

private:
    const char* pValue;
    const char* pName;
    uint32_t iNameLength;
};
