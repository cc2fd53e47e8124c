// The delta convention's primitive diffs: scalars, texts, key-value lists,
// join, pair count and the null test, each checked against the receiver.
#include <gtest/gtest.h>

#include "delta_testing.h"

namespace {

using namespace delta_testing;
using kestova::cfg::delta::diff_kv;
using kestova::cfg::delta::diff_scalar;
using kestova::cfg::delta::diff_text;

// The list's text form without quotes, pairs separated by ", ".
std::string text(TKVList* l) {
    // The caller owns the returned text, hence the tfree below. The expected strings in the tests
    // show that a null list is written as NULL and an empty one as (), so the two can be told
    // apart.
    char* s = TKVListToString(l);
    std::string out;
    for (const char* c = s; c && *c; ++c) {
        if (*c == '"')
            continue;
        out += *c;
        if (*c == ',')
            out += ' ';
    }
    tfree(s);
    return out;
}

// A key-value list from a compact form: "a=1" int, "a:x" string,
// "s={...}" section, pairs separated by ", ".
TKVList* kv(const std::string& src);

// Reads pairs from index i until a closing brace or the end of the text, and returns the index
// where it stopped. It calls itself for sections, so the returned index is that of the section's
// own brace. Every key needs an = or : sign after it, and a value after = that opens no section
// must be a number, since std::stoi throws on other text.
size_t parse_into(TKVList* l, const std::string& s, size_t i) {
    while (i < s.size() && s[i] != '}') {
        size_t j = i;
        while (j < s.size() && s[j] != '=' && s[j] != ':')
            ++j;
        std::string key = s.substr(i, j - i);
        // For "s={x=1, y=2}" j is 1 here. The nested call starts at index 3, just past the opening
        // brace, and returns 11, the index of the closing one.
        if (s[j] == '=' && s[j + 1] == '{') {
            TKVList* nested = TKVListCreate();
            j = parse_into(nested, s, j + 2);
            TKVListInsertList(l, key.c_str(), nested);
            ++j; // '}'
        } else {
            // A value runs up to the next comma or closing brace, so a string value can hold
            // neither. It may be empty.
            size_t k = j + 1;
            while (k < s.size() && s[k] != ',' && s[k] != '}')
                ++k;
            std::string v = s.substr(j + 1, k - j - 1);
            if (s[j] == '=')
                TKVListAddInt(l, key.c_str(), std::stoi(v));
            else
                TKVListAddString(l, key.c_str(), v.c_str());
            j = k;
        }
        // Skips the comma and the one space after it. Without that space the first letter of the
        // next key would be lost.
        if (j < s.size() && s[j] == ',')
            j += 2;
        i = j;
    }
    return i;
}

// An empty text gives an empty list, not a null one. The caller releases the result with free_kv.
TKVList* kv(const std::string& src) {
    TKVList* l = TKVListCreate();
    parse_into(l, src, 0);
    return l;
}

// A delta of 0 has to mean "no change", so a change to 0 needs another form: the old value is
// sent. For 5 -> 0 the delta is 5, and a receiver that already holds 5 takes it as 0. For 0 -> 7
// the delta is 7, which differs from the held 0 and is stored as it is.
TEST(ScalarDiff, ZeroIsWrittenAsTheOldValueAndTheReceiverTurnsItBack) {
    struct Case {
        uint32_t old_value, new_value;
        int result;
        uint32_t delta;
    } cases[] = {{5, 0, 1, 5}, {0, 7, 1, 7}, {7, 7, 0, 0}, {4294967295u, 1, 1, 1}};
    for (const Case& c : cases) {
        // Starts at 0 so that the unchanged case, 7 -> 7, is expected to end with 0 and leaves the
        // held value alone.
        uint32_t d = 0;
        EXPECT_EQ(diff_scalar(&c.old_value, &c.new_value, &d), c.result)
            << c.old_value << "->" << c.new_value;
        EXPECT_EQ(d, c.delta);
        uint32_t held = c.old_value;
        update_scalar(&held, &d);
        EXPECT_EQ(held, c.new_value);
    }
    uint32_t a = 1, d = 0;
    // A missing input value counts as no change. A missing output is tried with equal values,
    // where there is nothing to write.
    EXPECT_EQ(diff_scalar(nullptr, &a, &d), 0);
    EXPECT_EQ(diff_scalar(&a, &a, nullptr), 0);
}

// A null delta means no change, and an empty one means that the text was removed: "abc" to null
// gives "". Going from null to "" is no change, so no delta is made.
TEST(TextDiff, AbsentAndEmptyAreOneAndChangesCarryACopy) {
    struct Case {
        const char *old_text, *new_text;
        int result;
        const char* delta;
    } cases[] = {
        {"abc", nullptr, 1, ""}, {nullptr, "", 0, nullptr}, {"abc", "abd", 1, "abd"}, {"", "x", 1, "x"}};
    for (const Case& c : cases) {
        // diff_text sets this pointer through a reference, so it is reset for each case to keep an
        // earlier result from being seen again.
        char* d = nullptr;
        EXPECT_EQ(diff_text(c.old_text, c.new_text, d), c.result);
        if (c.delta) {
            ASSERT_NE(d, nullptr);
            EXPECT_STREQ(d, c.delta);
            // Compares addresses, not characters: the delta must be a separate block, because
            // StringDelete below releases it while new_text is a literal.
            EXPECT_NE(d, c.new_text);
        } else {
            EXPECT_EQ(d, nullptr);
        }
        StringDelete(d);
    }
}

// Old list, new list, then the texts of added, changed and deleted.
struct KvCase {
    // In the last three columns NULL stands for a list that was not created and () for one that
    // exists but is empty.
    const char *old_list, *new_list;
    int result;
    const char *added, *changed, *deleted;
};

TEST(KvDiff, PairRulesAndTheReceiverGivesTheNewList) {
    // In the section case x is equal and appears nowhere, y goes from 2 to 3 and lands in changed,
    // and z is new and lands in added, each under its section s. A pair whose type changes, "a:1"
    // to "a=1", counts as changed. An empty deleted list means that everything went, while (s=())
    // removes one whole section. Order makes no difference.
    const KvCase cases[] = {
        {"", "a=1", 1, "(a=1)", "NULL", "NULL"},
        {"a=1, b:x", "", 1, "NULL", "NULL", "()"},
        {"a=1", "a=0", 1, "NULL", "(a=1)", "NULL"},
        {"a:1", "a=1", 1, "NULL", "(a=1)", "NULL"},
        {"s={x=1, y=2}", "s={x=1, y=3, z=4}", 1, "(s=(z=4))", "(s=(y=3))", "NULL"},
        {"s={x=1}, t=2", "t=2", 1, "NULL", "NULL", "(s=())"},
        {"s={x=1}", "", 1, "NULL", "NULL", "()"},
        {"a=1", "a=1, a=2", 0, "NULL", "NULL", "NULL"},
        {"a=1, b:x", "b:x, a=1", 0, "NULL", "NULL", "NULL"},
    };
    for (const KvCase& c : cases) {
        TKVList* o = kv(c.old_list);
        TKVList* n = kv(c.new_list);
        TKVList *a = nullptr, *ch = nullptr, *d = nullptr;
        EXPECT_EQ(diff_kv(o, n, a, ch, d), c.result) << c.old_list << " -> " << c.new_list;
        EXPECT_EQ(text(a), c.added) << c.old_list << " -> " << c.new_list;
        EXPECT_EQ(text(ch), c.changed) << c.old_list << " -> " << c.new_list;
        EXPECT_EQ(text(d), c.deleted) << c.old_list << " -> " << c.new_list;
        // Except where a key repeats, the receiver reaches the new list.
        if (std::string(c.new_list) != "a=1, a=2") {
            // update_kv changes its first list in place, so the delta is applied to a duplicate
            // and o stays as built.
            TKVList* held = TKVListDup(o);
            update_kv(held, a, ch, d);
            EXPECT_EQ(compare_kv(held, n), 0) << c.old_list << " -> " << c.new_list << ": " << text(held);
            free_kv(held);
        }
        // The delta lists are still the test's to release after update_kv has used them. Those
        // that were not created are null, which free_kv is given as well.
        for (TKVList* l : {o, n, a, ch, d})
            free_kv(l);
    }
}

// The new list still has the pair s, so the deleted list names s instead of being the empty list
// that means "everything". The delta is the same as for a section that was removed, so a receiver
// can't tell the two apart.
TEST(KvDiff, SectionEmptiedIsDeletedAndVanishesOnApply) {
    TKVList* o = kv("s={x=1}");
    TKVList* n = kv("s={}");
    TKVList *a = nullptr, *ch = nullptr, *d = nullptr;
    EXPECT_EQ(diff_kv(o, n, a, ch, d), 1);
    EXPECT_EQ(text(d), "(s=())");
    update_kv(o, a, ch, d);
    EXPECT_EQ(text(o), "()"); // the convention has no empty section: s is gone
    for (TKVList* l : {o, n, a, ch, d})
        free_kv(l);
}

// The values differ, yet none of the three lists is created, so a change between two Unicode
// values does not reach the receiver.
TEST(KvDiff, UnicodePairsNeverCompare) {
    TKVList* o = TKVListCreate();
    TKVList* n = TKVListCreate();
    TKVListAddUnicode(o, "u", L"ab");
    TKVListAddUnicode(n, "u", L"cd");
    TKVList *a = nullptr, *ch = nullptr, *d = nullptr;
    diff_kv(o, n, a, ch, d);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(d, nullptr);
    free_kv(o);
    free_kv(n);
}

TEST(KvHelpers, JoinCountAndNullTest) {
    TKVList* dst = kv("s={a=1}");
    TKVList* src = kv("s={b=2}, c=3");
    // Sections with the same key are merged pair by pair, so b joins a inside s, and c is added at
    // the top level. The source list remains separate and is released on its own below.
    delta::join_kv_list(dst, src);
    EXPECT_EQ(text(dst), "(s=(a=1, b=2), c=3)");
    TKVList* one = kv("a=1");
    TKVList* two = kv("a=2");
    // On a clash the destination wins: a stays 1 and the 2 is dropped.
    delta::join_kv_list(one, two);
    EXPECT_EQ(text(one), "(a=1)");
    delta::join_kv_list(one, nullptr);
    EXPECT_EQ(delta::get_tv_list_length(nullptr), 0);
    // Counts top-level pairs only: s and c make 2, although s itself holds two more.
    EXPECT_EQ(delta::get_tv_list_length(dst), 2);
    for (TKVList* l : {dst, src, one, two})
        free_kv(l);

    // The null test skips the key the record declares, on either target.
    const RecordDesc& sw = *find_record(COCT_OBJECT, 1);
    auto* r = static_cast<CfgSwitch*>(SpecialAlloc(sizeof(CfgSwitch)));
    // The null test looks at the record's contents, so every byte is cleared before single fields
    // are set.
    std::memset(r, 0, sizeof *r);
    r->DBID = 77;
    EXPECT_TRUE(delta::record_is_null(sw, r));
    EXPECT_EQ(delta::is_null_structure(reinterpret_cast<char*>(r), sizeof *r), 1);
    // One non-zero field besides the key is enough to make the record not null for both functions.
    r->type = 3;
    EXPECT_FALSE(delta::record_is_null(sw, r));
    EXPECT_EQ(delta::is_null_structure(reinterpret_cast<char*>(r), sizeof *r), 0);
    SpecialFree(r);
}

} // namespace
