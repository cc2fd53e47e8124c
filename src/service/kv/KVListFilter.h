// Print filters of key-value lists: how each printed value is shown, chosen
// per key through a wildcard trie of rules.
#ifndef KESTOVA_SERVICE_KV_KVLISTFILTER_H
#define KESTOVA_SERVICE_KV_KVLISTFILTER_H

#include "kestova/kvlist.h"
#include "service/kv/GCharTrieT.h"

namespace kestova::kv {

enum FilterType {
    kFilterCopy = 0,
    kFilterEncrypt = 1, // reserved: no name selects it
    kFilterSkip = 2,
    kFilterHide = 3,
    kFilterTruncate = 4,
    kFilterHideFirst = 5,
    kFilterHideLast = 6,
    kFilterUnhideFirst = 7,
    kFilterUnhideLast = 8,
    kFilterTag = 9,
};

constexpr int kMaxTag = 16;

// The C record with owned tags: copies duplicate them, a bare type clears them.
struct KVFilterParams : _filterTypeAndParameters {
    KVFilterParams() : _filterTypeAndParameters{0, 0, nullptr, nullptr} {}
    KVFilterParams(const KVFilterParams& o) : KVFilterParams() { *this = o; }
    KVFilterParams& operator=(const KVFilterParams& o);
    KVFilterParams& operator=(int type);
    ~KVFilterParams() { clear_tags(); }
    void set_tags(const char* prefix, const char* postfix);
    void clear_tags();
};

// Decodes a filter name; a refused name leaves `out` unchanged.
int DecodeType(const char* name, KVFilterParams& out);

class KVListFilterStorage : public CGCharTrie<KVFilterParams> {
public:
    ~KVListFilterStorage() override = default;
};

class KVListFilter {
public:
    explicit KVListFilter(const char* name);
    ~KVListFilter();
    KVListFilter(const KVListFilter&) = delete;
    KVListFilter& operator=(const KVListFilter&) = delete;

    int Init(const TKVList* options, const TKVList* data);
    int Find(const char* str, int size) const;
    int Find(const char* str) const;
    int Find(const char* str, int size, KVFilterParams* filt) const;
    int Find(const char* str, KVFilterParams* filt) const;
    void enableFiltering();
    void disableFiltering();
    bool isFilteringEnabled() const { return filteringEnablement; }
    int Encrypt(const char* str, int size, char** result);
    int Decrypt(const char* str, int size, char** result);

    // Makes every value print as hidden: the fallback of a refused configuration.
    void hideAll();

private:
    const KVFilterParams& lookup(const char* str, size_t size) const;

    char* m_name;
    KVFilterParams m_defaultFilterType;
    KVListFilterStorage* m_storage = nullptr;
    bool filteringEnablement = true;
};

// The process-wide filter "log-filter" that the printers consult, or null.
const KVListFilter* print_filter();

} // namespace kestova::kv

#endif
