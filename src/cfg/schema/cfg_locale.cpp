/*
 * Keeps each locale's enumerations in a table of owned pointers keyed by enumeration id, and the
 * locales themselves in a list owned by one process-wide manager. Reads go from enumeration to
 * pair and give null or 0 when either is missing. Change notifications enter through
 * update_locale, which picks a locale with get_locale and then adds, rewrites or removes a single
 * pair in it. Pointers handed out by the lookups stay owned here, and a later removal can free
 * what they point to.
 */
#include "cfg/schema/cfg_locale.h"

cfg_locale::cfg_locale(uint32_t id) : locale_id(id) {}

cfg_locale::~cfg_locale() {
    // Frees the value but leaves the node in place, so stepping on from n afterwards is still
    // valid.
    for (auto* n = enums.get_first_node(); n; n = enums.get_next_node(n))
        delete n->Value;
}

bool cfg_locale::add_enumerator(cfglib_enumerator* e) {
    if (!e)
        return false;
    // On refusal e is already freed here, so a caller must not touch it after a false return.
    if (!enums.push_back(e->id, e)) {
        delete e;
        return false;
    }
    return true;
}

const cfglib_enumerator* cfg_locale::get_enumerator(uint32_t id) const {
    const auto* n = enums.find_node(id);
    return n ? n->Value : nullptr;
}

const cfglib_enumerator* cfg_locale::get_enumerator(enumerator_table::TNode*& cursor) const {
    // Once the walk has passed the last entry the cursor is null again, so one more call starts
    // over from the first.
    cursor = cursor ? enums.get_next_node(cursor) : enums.get_first_node();
    return cursor ? cursor->Value : nullptr;
}

cfglib_enumerator* cfg_locale::get_enumerator(uint32_t id) {
    auto* n = enums.find_node(id);
    return n ? n->Value : nullptr;
}

const cfglib_enumerator* cfg_locale::begin_enumerator(enumerator_table::TNode*& cursor) const {
    cursor = enums.get_first_node();
    return cursor ? cursor->Value : nullptr;
}

const cfglib_enumerator* cfg_locale::next_enumerator(enumerator_table::TNode*& cursor) const {
    cursor = enums.get_next_node(cursor);
    return cursor ? cursor->Value : nullptr;
}

const cfglib_enumpair* cfg_locale::get_pair(uint32_t enumerator_id, uint32_t pair_id) const {
    const cfglib_enumerator* e = get_enumerator(enumerator_id);
    return e ? e->get_pair(pair_id) : nullptr;
}

const char* cfg_locale::get_pair_name(uint32_t enumerator_id, uint32_t pair_id) const {
    const cfglib_enumpair* p = get_pair(enumerator_id, pair_id);
    return p ? static_cast<const char*>(p->name) : nullptr;
}

namespace {

// The flags an old server's locale leaves out, by value id.
constexpr uint32_t kAppFlag4[] = {1,  2,  3,  6,  8,  9,  10, 11, 12, 15, 21, 23, 26, 28, 29, 31, 32, 33,
                                  34, 35, 36, 37, 38, 40, 41, 42, 43, 45, 46, 48, 50, 54, 55, 58, 59, 60,
                                  61, 62, 63, 64, 65, 66, 67, 68, 69, 74, 77, 78, 79, 80, 81, 82, 83, 84,
                                  85, 86, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 101, 102};
// Ids 26, 29 and 32 stand in both application lists, while 27 stands in this one alone.
constexpr uint32_t kAppFlag1[] = {26, 27, 29, 32};
constexpr uint32_t kDnFlag8[] = {3, 4, 5, 6, 19, 21, 22, 31};
constexpr uint32_t kAppTypes = 6;
constexpr uint32_t kDnTypes = 5;

template <size_t N> bool listed(const uint32_t (&ids)[N], uint32_t id) {
    for (uint32_t v : ids)
        if (v == id)
            return true;
    return false;
}

} // namespace

uint32_t cfg_locale::get_pair_flag(uint32_t enumerator_id, uint32_t pair_id) const {
    // A new locale starts at version 99, so the built-in lists answer until set_locale_version
    // gives it another version.
    if (locale_version != 99) {
        const cfglib_enumpair* p = get_pair(enumerator_id, pair_id);
        return p ? p->style : 0;
    }
    uint32_t flags = 0;
    // The two lists are tested independently and their bits add up: value 26 gives 4 | 1 = 5,
    // value 27 gives 1, value 28 gives 4 and value 5 gives 0.
    if (enumerator_id == kAppTypes) {
        if (listed(kAppFlag4, pair_id))
            flags |= 4;
        if (listed(kAppFlag1, pair_id))
            flags |= 1;
    } else if (enumerator_id == kDnTypes) {
        if (listed(kDnFlag8, pair_id))
            flags |= 8;
    }
    return flags;
}

void cfg_locale::remove_pair(uint32_t enumerator_id, uint32_t pair_id) {
    auto* n = enums.find_node(enumerator_id);
    if (!n)
        return;
    // Taken out of the node first, because n must not be read once it has been erased.
    cfglib_enumerator* e = n->Value;
    e->enum_pairs.erase(pair_id);
    // Tests the count rather than whether a pair was erased, so an enumeration that was already
    // empty goes too, even when pair_id was not in it.
    if (e->enum_pairs.count() == 0) {
        enums.erase(n);
        delete e;
    }
}

cfg_locale_manager::~cfg_locale_manager() {
    for (auto* n = locales.get_first_node(); n; n = locales.get_next_node(n))
        delete n->Value;
}

cfg_locale_manager& cfg_locale_manager::instance() {
    // Kept until the process ends, as the schema is.
    static cfg_locale_manager* manager = new cfg_locale_manager();
    return *manager;
}

cfg_locale* cfg_locale_manager::get_locale(uint32_t id) const {
    auto* first = locales.get_first_node();
    if (!first)
        return nullptr;
    // With a single locale of id 3, get_locale(7) still gives that one, and remove_locale(7)
    // therefore destroys it.
    if (id == 0 || locales.count() == 1)
        return first->Value;
    for (auto* n = first; n; n = locales.get_next_node(n))
        if (n->Value->get_locale_id() == id)
            return n->Value;
    return nullptr;
}

bool cfg_locale_manager::set_locale(cfg_locale* locale) {
    // A null is turned away before it reaches the list; after false the caller still owns the
    // locale.
    return locale && locales.push_back(locale);
}

void cfg_locale_manager::remove_locale(uint32_t id) {
    cfg_locale* locale = get_locale(id);
    if (!locale)
        return;
    locales.erase(locale);
    delete locale;
}

void cfg_locale_manager::update_locale(uint32_t id, int32_t action, uint32_t enumerator_id, uint32_t pair_id,
                                       const char* pair_name, uint32_t pair_flags) {
    // Id 0 with any other action goes on, and get_locale then gives the first locale.
    if (id == 0 && action == 0)
        return;
    cfg_locale* locale = get_locale(id);
    if (!locale)
        return;
    if (action == 3) {
        locale->remove_pair(enumerator_id, pair_id);
        return;
    }
    cfglib_enumerator* e = locale->get_enumerator(enumerator_id);
    if (!e) {
        // An unknown enumeration is created for an addition alone, and without a name, since the
        // notification brings just the pair's name.
        if (action != 1)
            return;
        e = new cfglib_enumerator(enumerator_id, nullptr);
        // After a refusal e has been deleted by add_enumerator, so the pair must not be added to
        // it.
        if (!locale->add_enumerator(e))
            return;
    }
    auto* n = e->enum_pairs.find_node(pair_id);
    if (!n) {
        // The + is used for its effect of adding the pair to the enumeration; its result is
        // dropped.
        if (action == 1)
            *e + cfglib_enumpair(pair_id, pair_name, pair_flags);
        return;
    }
    // Reached for action 1 as well: adding a value that exists overwrites its name and flags
    // instead of making a second pair.
    n->Value.name = pair_name;
    n->Value.style = pair_flags;
}

cfg_locale* cfg_locale_manager::begin_locale(locale_list::TNode*& cursor) const {
    cursor = locales.get_first_node();
    return cursor ? cursor->Value : nullptr;
}

cfg_locale* cfg_locale_manager::next_locale(locale_list::TNode*& cursor) const {
    cursor = locales.get_next_node(cursor);
    return cursor ? cursor->Value : nullptr;
}
