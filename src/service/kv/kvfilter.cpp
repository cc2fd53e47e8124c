// Print filters: filter names, the rule trie, and the process-wide "log-filter".
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "service/format/gsprintf.h"
#include "service/kv/KVListFilter.h"

namespace kestova::kv {

namespace {

// Decides how the value stored under a key may appear in print: whole, masked, tagged or left out.
// DecodeType() turns a rule's name into a KVFilterParams, KVListFilter::Init() collects such rules
// by key from a list, and lookup(), behind the Find() overloads, gives back a key's rule or the
// default. A filter is configured once and then read. The exported functions hand filters out as
// handles and also install the process-wide print filter, which setters change under a mutex and
// readers fetch with one atomic load.
constexpr int kBadArgument = KVLIST_FILTER_BAD_ARGUMENT;
constexpr int kMalformed = KVLIST_FILTER_MALFORMED;
constexpr int kNotSupported = KVLIST_FILTER_NOT_SUPPORTED;

const char* kDefaultPrefix = "<#";
const char* kDefaultPostfix = "#>";

bool starts(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A tag longer than kMaxTag is cut to its first kMaxTag bytes and still used; the cut is logged,
// not treated as an error.
std::string cut_tag(std::string tag, const char* which) {
    if (tag.size() > (size_t)kMaxTag) {
        tag.resize(kMaxTag);
        comlib_printf(
            0,
            "Length of the configured %s tag exceeded the maximal value %d symbols and was truncated "
            "to \"%s\"\n",
            which, kMaxTag, tag.c_str());
    }
    return tag;
}

// `rest` is what follows "tag" in the rule. Nothing there means both default tags, and anything
// that does not begin with '(' is refused. For "tag([,])" the comma splits "[" as prefix from "]"
// as postfix. A missing or ill-formed tag keeps its default, and the rule still decodes.
int decode_tag(const char* rest, KVFilterParams& out) {
    std::string prefix = kDefaultPrefix, postfix = kDefaultPostfix;
    if (*rest) {
        if (*rest != '(')
            return kBadArgument;
        const char* open = rest + 1;
        const char* comma = strchr(open, ',');
        const char* close = strchr(open, ')');
        // A comma counts only when it comes before the first ')', so "tag(x)" keeps both defaults.
        // Without any ')' the prefix is still taken and the postfix falls back to its default
        // below.
        if (comma && (!close || comma < close)) {
            std::string pre(open, comma);
            if (pre.empty()) {
            } else if (pre[0] == ' ') {
                comlib_printf(
                    0,
                    "Incorrect format of prefix tag: a tag should not begin with spacebars. Default tag "
                    "'%s' will be used.\n",
                    kDefaultPrefix);
            } else {
                prefix = cut_tag(pre, "prefix");
            }
            const char* post = comma + 1;
            const char* end = strchr(post, ')');
            if (!end) {
                comlib_printf(
                    0,
                    "Incorrect format of postfix tag: There isn't ')' symbol after tag. Default tag '%s' "
                    "will be used.\n",
                    kDefaultPostfix);
            } else if (end == post) {
            } else if (*post == ' ') {
                comlib_printf(
                    0,
                    "Incorrect format of postfix tag: a tag should not begin with spacebars. Default tag "
                    "'%s' will be used.\n",
                    kDefaultPostfix);
            } else {
                postfix = cut_tag(std::string(post, end), "postfix");
            }
        }
    }
    // Assigning the type drops any tags `out` held, so the tags have to be set after it.
    out = kFilterTag;
    out.set_tags(prefix.c_str(), postfix.c_str());
    return 0;
}

// Reads the rules that carry a parameter. "hide-first,4" gives kFilterHideFirst with filt_param1
// 4, and a bare "hide-first" gives 0. `out` is written only when the rule is accepted.
int parse(const char* name, KVFilterParams& out) {
    struct Named {
        const char* prefix;
        int type;
    } static const masks[] = {{"hide-first", kFilterHideFirst},
                              {"hide-last", kFilterHideLast},
                              {"unhide-first", kFilterUnhideFirst},
                              {"unhide-last", kFilterUnhideLast}};
    for (const Named& m : masks) {
        if (!starts(name, m.prefix))
            continue;
        const char* rest = name + strlen(m.prefix);
        long n = 0;
        if (*rest) {
            const char* digits = rest + 1;
            // After a comma, anything but decimal digits refuses the whole rule, so
            // "hide-first,4x" is not read as 4.
            if (*rest == ',')
                for (const char* p = digits; *p; p++)
                    if (*p < '0' || *p > '9')
                        return kBadArgument;
            n = strtol(digits, nullptr, 10);
            if (n < 0)
                n = 0;
            // Where long is wider than int, a count such as 99999999999 would change its value in
            // the cast below; it becomes INT_MAX instead. Together with the zero floor above, this
            // keeps the parameter in 0 to INT_MAX.
            if (n > INT_MAX)
                n = INT_MAX;
        }
        // Assigning a type resets filt_param1 to 0, so the count must be stored after it.
        out = m.type;
        out.filt_param1 = (int)n;
        return 0;
    }
    if (starts(name, "tag"))
        return decode_tag(name + 3, out);
    return kBadArgument;
}

} // namespace

// Makes copies of the tag strings, so the two objects never share one. The self test is needed
// because clear_tags() would free the strings about to be copied. A source without tags leaves
// both pointers null.
KVFilterParams& KVFilterParams::operator=(const KVFilterParams& o) {
    if (this == &o)
        return *this;
    clear_tags();
    filt_type = o.filt_type;
    filt_param1 = o.filt_param1;
    if (o.filt_char_param_1 || o.filt_char_param_2)
        set_tags(o.filt_char_param_1, o.filt_char_param_2);
    return *this;
}

// Turns the object into a plain rule of the given type: old tags are freed and the parameter goes
// back to 0, so nothing of the previous rule remains.
KVFilterParams& KVFilterParams::operator=(int type) {
    clear_tags();
    filt_type = type;
    filt_param1 = 0;
    return *this;
}

// The old tags are freed before the new ones are copied, so the arguments must not point at this
// object's own tags. A null argument is stored as an empty string, not as null.
void KVFilterParams::set_tags(const char* prefix, const char* postfix) {
    clear_tags();
    filt_char_param_1 = tstrdup(prefix ? prefix : "");
    filt_char_param_2 = tstrdup(postfix ? postfix : "");
}

void KVFilterParams::clear_tags() {
    free(filt_char_param_1);
    free(filt_char_param_2);
    // Nulling both pointers lets this run again on the same object without freeing a string twice.
    filt_char_param_1 = filt_char_param_2 = nullptr;
}

// Tries the four plain words first, then the forms with parameters. Returns 0 or kBadArgument; a
// null name is a bad argument, which Init() relies on for a pair without a value.
int DecodeType(const char* name, KVFilterParams& out) {
    if (!name)
        return kBadArgument;
    struct Word {
        const char* text;
        int type;
    } static const words[] = {
        {"copy", kFilterCopy}, {"hide", kFilterHide}, {"truncate", kFilterTruncate}, {"skip", kFilterSkip}};
    for (const Word& w : words) {
        // The whole name must match here, so "hide-first,2" is not taken for "hide" and goes on to
        // parse().
        if (tstrcasecmp(name, w.text) == 0) {
            out = w.type;
            return 0;
        }
    }
    // Decoding into a local keeps `out` as it was when the name is refused.
    KVFilterParams decoded;
    int r = parse(name, decoded);
    if (r == 0)
        out = decoded;
    return r;
}

KVListFilter::KVListFilter(const char* name) : m_name(tstrdup(name ? name : "")) {}

KVListFilter::~KVListFilter() {
    delete m_storage;
    free(m_name);
}

void KVListFilter::enableFiltering() {
    filteringEnablement = true;
    comlib_printf(0, "%s: Filtering is enabled.\n", m_name);
}

void KVListFilter::disableFiltering() {
    filteringEnablement = false;
    comlib_printf(0, "%s: Filtering is disabled.\n", m_name);
}

// Makes hide the answer for a key without a rule. Creating the storage also marks the filter as
// configured, so a later Init() on it is refused.
void KVListFilter::hideAll() {
    m_defaultFilterType = kFilterHide;
    filteringEnablement = true;
    if (!m_storage)
        m_storage = new KVListFilterStorage;
}

// Works once per filter: existing storage means it is already configured, and the call returns
// kNotSupported. `options` supplies the default type and the on/off switch, `data` one rule per
// pair, and a null `data` adds none. After kMalformed, rules read so far remain and the storage is
// not compressed; the callers here delete such a filter.
int KVListFilter::Init(const TKVList* options, const TKVList* data) {
    if (m_storage)
        return kNotSupported;
    m_storage = new KVListFilterStorage;

    bool validDefault = false;
    const char* def = TKVListGetStringValue(options, "default-filter-type", nullptr);
    if (def) {
        if (DecodeType(def, m_defaultFilterType) == 0) {
            validDefault = true;
            if (m_defaultFilterType.filt_type == kFilterTag)
                comlib_printf(0, "%s: default filter set at 'tag(%s,%s)' type\n", m_name,
                              m_defaultFilterType.filt_char_param_1, m_defaultFilterType.filt_char_param_2);
            else
                comlib_printf(0, "%s: default filter set at '%s' type\n", m_name, def);
        } else {
            // A default that cannot be read hides values rather than showing them.
            comlib_printf(0, "%s: incorrect default filter type '%s'\n", m_name, def);
            m_defaultFilterType = kFilterHide;
        }
    }

    // A missing option counts as "true". Text other than "true" or "false" leaves the switch as it
    // was.
    const char* filtering = TKVListGetStringValue(options, "filtering", nullptr);
    if (!filtering || strcmp(filtering, "true") == 0)
        enableFiltering();
    else if (strcmp(filtering, "false") == 0)
        disableFiltering();

    bool corrupted = false;
    for (const TKVPair* p = data ? data->list : nullptr; p; p = p->kv_next) {
        // A pair without a key ends the reading at once and makes the whole configuration
        // malformed, while a pair of the wrong type is merely logged and passed over.
        if (!p->key) {
            corrupted = true;
            break;
        }
        if (p->type != KVTypeString) {
            comlib_printf(0, "%s: filter has incorrect node type %d\n", m_name, (int)p->type);
            continue;
        }
        const char* value = p->_value._string_value;
        KVFilterParams rule;
        bool decoded = DecodeType(value, rule) == 0;
        if (!decoded) {
            // A rule that cannot be read must not leave its key in the clear:
            // it takes a masking default, or hide.
            if (validDefault && m_defaultFilterType.filt_type != kFilterCopy) {
                comlib_printf(0,
                              "%s: incorrect filter type '%s' for key '%s'. The default filter '%s' will be "
                              "used.\n",
                              m_name, value ? value : "", p->key, def);
                // With default "truncate", an unreadable rule truncates its key's value. With
                // default "copy", or no readable default, the branch below hides it, since copying
                // would show the value.
                rule = m_defaultFilterType;
            } else {
                comlib_printf(0, "%s: incorrect filter type '%s' for key '%s'.\n", m_name, value ? value : "",
                              p->key);
                rule = kFilterHide;
            }
        }
        // The success message is kept for rules that decoded. A replaced rule was reported above,
        // and its `value` may be null.
        if (!m_storage->add(p->key, rule))
            comlib_printf(0, "%s: cannot add key '%s' into filter\n", m_name, p->key);
        else if (decoded)
            comlib_printf(0, "%s: added key '%s' type '%s' (%d) into filter\n", m_name, p->key, value,
                          rule.filt_type);
    }
    if (corrupted) {
        comlib_printf(0, "%s: filter data corrupted\n", m_name);
        return kMalformed;
    }
    // Runs after the last add, when the set of rules is complete.
    m_storage->compress();
    return 0;
}

// The result refers into the storage or to the default member, so it must not be used after the
// filter is deleted. A null `str` gets the default.
const KVFilterParams& KVListFilter::lookup(const char* str, size_t size) const {
    if (m_storage && str) {
        if (const auto* n = m_storage->find(str, size))
            return n->Value;
    }
    return m_defaultFilterType;
}

// A negative `size` means `str` ends with a NUL and is measured here; otherwise exactly `size`
// bytes form the key, which needs no terminator.
int KVListFilter::Find(const char* str, int size) const {
    return lookup(str, str && size >= 0 ? (size_t)size : (str ? strlen(str) : 0)).filt_type;
}

int KVListFilter::Find(const char* str) const {
    return Find(str, -1);
}

// Also copies the rule into `filt` when given. The copy has its own tag strings and so outlives
// the filter.
int KVListFilter::Find(const char* str, int size, KVFilterParams* filt) const {
    const KVFilterParams& v = lookup(str, str && size >= 0 ? (size_t)size : (str ? strlen(str) : 0));
    if (filt)
        *filt = v;
    return v.filt_type;
}

int KVListFilter::Find(const char* str, KVFilterParams* filt) const {
    return Find(str, -1, filt);
}

int KVListFilter::Encrypt(const char*, int, char**) {
    return kNotSupported;
}
int KVListFilter::Decrypt(const char*, int, char**) {
    return kNotSupported;
}

namespace {
// Replaced only in the configuration step, before threads print with it.
std::atomic<KVListFilter*> g_print_filter{nullptr};
// Makes the test and the replacement in TKVListSetPrintFilter() one step between competing
// setters. Readers do not take it.
std::mutex g_print_filter_change;
} // namespace

// The acquire load pairs with the setter's exchange or store, so a reader sees the filter fully
// built. The pointer must not be kept across a reconfiguration, which deletes the old filter.
const KVListFilter* print_filter() {
    return g_print_filter.load(std::memory_order_acquire);
}

} // namespace kestova::kv

using namespace kestova::kv;

extern "C" {

int TKVListCreateFilter(const TKVList* options, const TKVList* data, const char* name,
                        KVLIST_FILTER* result) {
    if (!result)
        return KVLIST_FILTER_BAD_ARGUMENT;
    auto* f = new KVListFilter(name);
    if (f->Init(options, data) != 0) {
        delete f;
        *result = nullptr;
        // Whatever code Init() gave, the caller sees this one, together with a null handle.
        return KVLIST_FILTER_MALFORMED;
    }
    *result = f;
    return 0;
}

// Takes the address of the handle so that it can be nulled; a second call on the same variable
// then returns a bad argument and does not free twice.
int TKVListDeleteFilter(KVLIST_FILTER* hFilter) {
    if (!hFilter || !*hFilter)
        return KVLIST_FILTER_BAD_ARGUMENT;
    delete static_cast<KVListFilter*>(*hFilter);
    *hFilter = nullptr;
    return 0;
}

int TKVListUpdateFilter(KVLIST_FILTER, const TKVList*, const TKVList*) {
    return KVLIST_FILTER_NOT_SUPPORTED;
}

int TKVListGetFilterType(KVLIST_FILTER hFilter, const char* str, int size) {
    if (!hFilter || !str)
        return 0;
    return static_cast<KVListFilter*>(hFilter)->Find(str, size);
}

// Two null lists remove the filter. Otherwise a new filter is fully built aside and swapped in
// only once Init() accepts it, so a half-read configuration is never published.
int TKVListSetPrintFilter(const TKVList* options, const TKVList* data) {
    std::lock_guard<std::mutex> g(g_print_filter_change);
    if (!options && !data) {
        delete g_print_filter.exchange(nullptr);
        return 0;
    }
    auto* f = new KVListFilter("log-filter");
    if (f->Init(options, data) == 0) {
        // The exchange comes before the delete, so a load made from then on cannot return the
        // filter being freed.
        delete g_print_filter.exchange(f);
        return 0;
    }
    delete f;
    // A refused configuration never leaves values in the clear: the previous
    // filter stays, and without one every value is hidden.
    if (g_print_filter.load()) {
        comlib_printf(0, "log-filter: configuration refused, the previous filter stays in force\n");
    } else {
        auto* hide = new KVListFilter("log-filter");
        hide->hideAll();
        // A plain store loses nothing: the pointer was just found null, and the mutex keeps other
        // setters out.
        g_print_filter.store(hide);
        comlib_printf(0, "log-filter: configuration refused, every value is hidden\n");
    }
    // Both fallbacks return this nonzero value, so the caller learns of the refusal even though a
    // filter is in force.
    return 1000;
}

int TKVListGetPrintFilterType(const char* str, int size) {
    const KVListFilter* f = print_filter();
    return f && str ? f->Find(str, size) : 0;
}

// Without a filter or a key, `filt` receives the values of a freshly made KVFilterParams. The tags
// are duplicated because `v` ends with the call, and the copies become the caller's to free.
// Pointers already in `filt` are overwritten, not freed.
int TKVListGetPrintFilterWithParameters(const char* str, int size, KVListFilterWhithParameters* filt) {
    const KVListFilter* f = print_filter();
    KVFilterParams v;
    if (f && str)
        f->Find(str, size, &v);
    if (filt) {
        filt->filt_type = v.filt_type;
        filt->filt_param1 = v.filt_param1;
        filt->filt_char_param_1 = v.filt_char_param_1 ? tstrdup(v.filt_char_param_1) : nullptr;
        filt->filt_char_param_2 = v.filt_char_param_2 ? tstrdup(v.filt_char_param_2) : nullptr;
    }
    return v.filt_type;
}

} // extern "C"
