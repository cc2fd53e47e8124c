// Print filters: names, the wildcard rule trie, and the process-wide filter
// with both printers' lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kestova/kvlist.h"
#include "kv_testing.h"
#include "service/kv/GCharTrieT.h"
#include "service/kv/KVListFilter.h"

using namespace kestova::kv;

namespace {

// Runs each filter name through DecodeType and compares every decoded part. Plain names ignore
// case, as "HIDE" shows, but "Hide-First,2" is refused. A missing count reads as 0, and trailing
// text such as "3x" refuses the name.
TEST(KvFilter, FilterNames) {
    struct Case {
        const char* name;
        int result;
        int type;
        int n;
        // A null prefix means the case is not a tag, and the decoded first text must then be null
        // too.
        const char* prefix;
        const char* postfix;
    } cases[] = {
        {"copy", 0, 0, 0, nullptr, nullptr},
        {"HIDE", 0, 3, 0, nullptr, nullptr},
        {"Skip", 0, 2, 0, nullptr, nullptr},
        {"truncate", 0, 4, 0, nullptr, nullptr},
        {"hide-first,3", 0, 5, 3, nullptr, nullptr},
        {"hide-last,10", 0, 6, 10, nullptr, nullptr},
        {"unhide-first", 0, 7, 0, nullptr, nullptr},
        {"unhide-last,4", 0, 8, 4, nullptr, nullptr},
        {"hide-first,3x", KVLIST_FILTER_BAD_ARGUMENT, 0, 0, nullptr, nullptr},
        {"Hide-First,2", KVLIST_FILTER_BAD_ARGUMENT, 0, 0, nullptr, nullptr},
        {"tagged", KVLIST_FILTER_BAD_ARGUMENT, 0, 0, nullptr, nullptr},
        {"encrypt", KVLIST_FILTER_BAD_ARGUMENT, 0, 0, nullptr, nullptr},
        {"tag", 0, 9, 0, "<#", "#>"},
        {"tag()", 0, 9, 0, "<#", "#>"},
        {"tag(abc)", 0, 9, 0, "<#", "#>"},
        {"tag(<b>,</b>)", 0, 9, 0, "<b>", "</b>"},
        {"tag( x,y)", 0, 9, 0, "<#", "y"},
        {"tag(x, y)", 0, 9, 0, "x", "#>"},
        {"tag(x,y", 0, 9, 0, "x", "#>"},
        {"tag(,)", 0, 9, 0, "<#", "#>"},
        {"tag(12345678901234567890,z)", 0, 9, 0, "1234567890123456", "z"},
    };
    // One capture spans the whole table, so the messages are searched for afterwards instead of
    // being compared as a whole.
    kvtest::PrintCapture cap;
    for (const Case& c : cases) {
        KVFilterParams p;
        // Seeded with a known type, so that a refused name which still wrote to p would show.
        p = kFilterTruncate;
        EXPECT_EQ(DecodeType(c.name, p), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(p.filt_type, kFilterTruncate) << "a refused name changes nothing: " << c.name;
            continue;
        }
        EXPECT_EQ(p.filt_type, c.type) << c.name;
        EXPECT_EQ(p.filt_param1, c.n) << c.name;
        if (c.prefix) {
            EXPECT_STREQ(p.filt_char_param_1, c.prefix) << c.name;
            EXPECT_STREQ(p.filt_char_param_2, c.postfix) << c.name;
        } else {
            EXPECT_EQ(p.filt_char_param_1, nullptr) << c.name;
        }
    }
    // Comes from "tag( x,y)". Only the faulty half falls back to its default: the postfix stays
    // "y".
    EXPECT_NE(
        cap.text().find("Incorrect format of prefix tag: a tag should not begin with spacebars. Default tag "
                        "'<#' will be used.\n"),
        std::string::npos);
    // Comes from "tag(x,y", where the prefix "x" is kept and the unclosed postfix becomes "#>".
    EXPECT_NE(
        cap.text().find("Incorrect format of postfix tag: There isn't ')' symbol after tag. Default tag '#>' "
                        "will be used.\n"),
        std::string::npos);
    // The 20-character prefix is cut to its first 16, and the name is still accepted.
    EXPECT_NE(
        cap.text().find("Length of the configured prefix tag exceeded the maximal value 16 symbols and was "
                        "truncated to \"1234567890123456\"\n"),
        std::string::npos);
    KVFilterParams p;
    EXPECT_EQ(DecodeType(nullptr, p), KVLIST_FILTER_BAD_ARGUMENT);
}

TEST(KvFilter, TrieWildcardsBacktrack) {
    CGCharTrie<int> t;
    EXPECT_NE(t.add("password", 1), nullptr);
    EXPECT_NE(t.add("card*", 2), nullptr);
    EXPECT_NE(t.add("acc??", 3), nullptr);
    EXPECT_NE(t.add("ca?d_x", 4), nullptr);
    EXPECT_NE(t.add("a*b?c", 5), nullptr) << "stars and question marks in one pattern";
    // A pattern already present is refused, and its first value stays: the lookup of "password"
    // below still gives 1.
    EXPECT_EQ(t.add("password", 9), nullptr);
    EXPECT_EQ(t.add("", 9), nullptr);
    // Compressing closes the trie to new rules, so the add after it returns null.
    EXPECT_EQ(t.compress(), 0);
    EXPECT_EQ(t.add("late", 9), nullptr);
    struct Case {
        const char* key;
        int value; // 0: no rule
    } cases[] = {
        {"password", 1}, {"passwor", 0}, {"card_number", 2}, {"card", 0},   {"acc12", 3}, {"accX", 0},
        {"acc123", 0},   {"card_x", 2},  {"cazd_x", 4},      {"axxbyc", 5}, {"abyc", 0},  {"ab1bzc", 5},
        // "card_x" prefers the exact 'r' of card* over ca?d_x; "cazd_x" needs the '?'.
    };
    for (const Case& c : cases) {
        const auto* n = t.find(c.key);
        EXPECT_EQ(n ? n->Value : 0, c.value) << c.key;
    }
    // Four bytes of the key are "card", which leaves nothing for the star to take.
    EXPECT_EQ(t.find("card_number", 4), nullptr) << "only the first four bytes";
    EXPECT_GT(t.size(), 0u);
}

// Guards against a search that tries every way of splitting the key among nine stars. There is no
// timer: such a search would show as a test that does not finish.
TEST(KvFilter, ManyStarsStayFast) {
    CGCharTrie<int> t;
    t.add("*a*a*a*a*a*a*a*a*b", 1);
    // With no 'b' at the end no split can match, which is the worst case, since a search may stop
    // only after ruling out all of them.
    std::string key(2000, 'a');
    EXPECT_EQ(t.find(key.c_str()), nullptr);
    key += 'b';
    ASSERT_NE(t.find(key.c_str()), nullptr);
}

// Owns an options list, empty until a test fills it, and three rules: one exact, one with a star,
// one with question marks. Both lists are freed when the object leaves scope.
struct FilterLists {
    TKVList* options = TKVListCreate();
    TKVList* data = TKVListCreate();
    FilterLists() {
        TKVListAddString(data, "password", "hide");
        TKVListAddString(data, "card*", "unhide-last,4");
        TKVListAddString(data, "acc??", "skip");
    }
    ~FilterLists() {
        TKVListFree(options);
        TKVListFree(data);
    }
};

// Shows that a bad rule is reported and skipped without failing Init: the second "password" and
// the integer pair each cost one line, and the result is still 0.
TEST(KvFilter, InitMessagesAndRuleOrder) {
    FilterLists l;
    TKVListAddString(l.data, "password", "copy");
    TKVListAddInt(l.data, "n", 1);
    TKVListAddString(l.options, "default-filter-type", "tag(<,>)");
    kvtest::PrintCapture cap;
    KVListFilter f("flt");
    EXPECT_EQ(f.Init(l.options, l.data), 0);
    // A filter is initialized once. The second call must also print nothing, as the exact
    // comparison below covers both calls.
    EXPECT_EQ(f.Init(l.options, l.data), KVLIST_FILTER_NOT_SUPPORTED);
    // The whole text is compared, so the order counts: the default, the enabled line, then the
    // rules as listed. The backslash in "acc?\?" keeps the question marks and the quote after them
    // from being read as a trigraph.
    EXPECT_EQ(cap.text(), "flt: default filter set at 'tag(<,>)' type\n"
                          "flt: Filtering is enabled.\n"
                          "flt: added key 'password' type 'hide' (3) into filter\n"
                          "flt: added key 'card*' type 'unhide-last,4' (8) into filter\n"
                          "flt: added key 'acc?\?' type 'skip' (2) into filter\n"
                          "flt: cannot add key 'password' into filter\n"
                          "flt: filter has incorrect node type 1\n");
    // The first rule for a key wins; the later "copy" does not loosen it.
    EXPECT_EQ(f.Find("password"), kFilterHide);
    EXPECT_EQ(f.Find("other"), kFilterTag);
    EXPECT_EQ(f.Encrypt("x", 1, nullptr), KVLIST_FILTER_NOT_SUPPORTED);
}

// A mistake in the configuration must hide values, not show them: an unknown type for a key hides
// that key, and an unknown default hides every key without a rule. Creation itself still succeeds.
TEST(KvFilter, UnreadableConfigurationFailsClosed) {
    FilterLists l;
    TKVListAddString(l.data, "pin", "hidden-please");
    TKVListAddString(l.options, "default-filter-type", "bogus");
    kvtest::PrintCapture cap;
    KVLIST_FILTER h = nullptr;
    ASSERT_EQ(TKVListCreateFilter(l.options, l.data, "f", &h), 0);
    EXPECT_NE(cap.text().find("f: incorrect default filter type 'bogus'\n"), std::string::npos);
    EXPECT_NE(cap.text().find("f: incorrect filter type 'hidden-please' for key 'pin'.\n"),
              std::string::npos);
    EXPECT_EQ(TKVListGetFilterType(h, "pin", -1), kFilterHide);
    EXPECT_EQ(TKVListGetFilterType(h, "anything", -1), kFilterHide);
    // A null key answers 0 and does not fall to the hiding default.
    EXPECT_EQ(TKVListGetFilterType(h, nullptr, -1), 0);
    EXPECT_EQ(TKVListUpdateFilter(h, l.options, l.data), KVLIST_FILTER_NOT_SUPPORTED);
    // Delete takes the handle's address and clears it, so a second delete is refused instead of
    // reaching a freed filter.
    EXPECT_EQ(TKVListDeleteFilter(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(TKVListDeleteFilter(&h), KVLIST_FILTER_BAD_ARGUMENT);
    EXPECT_EQ(TKVListCreateFilter(nullptr, nullptr, "f", nullptr), KVLIST_FILTER_BAD_ARGUMENT);
}

// A rule list whose pair has lost its key is corrupted data.
struct CorruptedRules {
    TKVList* data = TKVListCreate();
    char* saved;
    CorruptedRules() {
        TKVListAddString(data, "x", "copy");
        // The pair no longer holds its key, so the pointer is kept here and put back before the
        // list is freed.
        saved = data->list->key;
        data->list->key = nullptr;
    }
    ~CorruptedRules() {
        data->list->key = saved;
        TKVListFree(data);
    }
};

// Walks the process filter through its states: a refused first filter hides everything, a good one
// replaces that, a refused later one leaves the good one in force, and two nulls remove it.
TEST(KvFilter, RefusedProcessFilterKeepsThePreviousOrHidesAll) {
    kvtest::PrintCapture cap;
    {
        CorruptedRules bad;
        EXPECT_EQ(TKVListSetPrintFilter(nullptr, bad.data), 1000);
        EXPECT_EQ(TKVListGetPrintFilterType("anything", -1), kFilterHide) << "no previous filter: hide all";
    }
    FilterLists good;
    ASSERT_EQ(TKVListSetPrintFilter(good.options, good.data), 0);
    {
        CorruptedRules bad;
        EXPECT_EQ(TKVListSetPrintFilter(nullptr, bad.data), 1000);
    }
    EXPECT_NE(cap.text().find("log-filter: filter data corrupted\n"), std::string::npos);
    EXPECT_EQ(TKVListGetPrintFilterType("password", -1), kFilterHide) << "the previous filter stays";
    // "card_9" has no rule of its own and is reached through "card*".
    EXPECT_EQ(TKVListGetPrintFilterType("card_9", -1), kFilterUnhideLast);
    KVListFilterWhithParameters p;
    EXPECT_EQ(TKVListGetPrintFilterWithParameters("card_9", -1, &p), kFilterUnhideLast);
    // The 4 of "unhide-last,4" comes back with the type.
    EXPECT_EQ(p.filt_param1, 4);
    // Also leaves no filter behind for other tests, since the filter belongs to the process.
    EXPECT_EQ(TKVListSetPrintFilter(nullptr, nullptr), 0);
    EXPECT_EQ(TKVListGetPrintFilterType("password", -1), 0);
}

std::string print2(TKVList* l) {
    std::string out;
    TKVListPrint2(&out, kvtest::append_proc, l);
    return out;
}

// With a null print procedure the lines go where PrintCapture collects them, unlike print2, which
// passes its own collector.
std::string print1(TKVList* l) {
    kvtest::PrintCapture cap;
    TKVListPrint(nullptr, l, nullptr);
    return cap.text();
}

// Prints the same lists through both printers, as their layouts differ while the rules must agree
// on what is shown.
TEST(KvFilter, BothPrintersApplyTheRuleTable) {
    FilterLists f;
    {
        // Swallows the lines about added rules, and ends before the first print1 call opens its
        // own capture.
        kvtest::PrintCapture quiet;
        ASSERT_EQ(TKVListSetPrintFilter(f.options, f.data), 0);
    }
    struct Case {
        const char* key;
        const char* value;
        const char* line2; // TKVListPrint2
        const char* line1; // TKVListPrint
    } cases[] = {
        {"password", "secret", "\t\t'password'\t'****'\n", "  key password [String] value: '****'\n"},
        {"card_number", "1234567812345678", "\t\t'card_number'\t'************5678'\n",
         "  key card_number [String] value: \"************5678\"\n"},
        {"acc12", "x", "", ""},
        {"accX", "v", "\t\t'accX'\t'v'\n", "  key accX [String] value: \"v\"\n"},
        {"card", "c", "\t\t'card'\t'c'\n", "  key card [String] value: \"c\"\n"},
    };
    // Sixteen digits under "unhide-last,4" become 12 stars and "5678". A skipped key gives no line
    // at all, not an empty value. "accX" and "card" match no rule and print in full.
    for (const Case& c : cases) {
        TKVList* l = TKVListCreate();
        TKVListAddString(l, c.key, c.value);
        EXPECT_EQ(print2(l), c.line2) << c.key;
        EXPECT_EQ(print1(l), c.line1) << c.key;
        TKVListFree(l);
    }
    TKVList* l = TKVListCreate();
    // A number is masked as its decimal text: five digits with the last four shown give "*8765".
    TKVListAddInt(l, "card_pin", 98765);
    TKVListAddBinary(l, "card_raw", "\x01\x02\x03\x04\x05\x06", 6);
    TKVListAddInt(l, "password", 1);
    // Both printers mask a Binary value by one rule, over the whole value.
    EXPECT_EQ(print2(l), "\t\t'card_pin'\t'*8765'\n"
                         "\t\t'card_raw'\tbin: ** ** 03 04.. (len=6)\n"
                         "\t\t'password'\t'****'\n");
    EXPECT_EQ(print1(l), "  key card_pin [Integer] value: *8765\n"
                         "  key card_raw [Memory] value:\n\t\t**** **** 0x03 0x04 0x05 0x06 \n"
                         "  key password [Integer] value: '****'\n");
    TKVListFree(l);
    // Showing fewer bytes never shows one the rule hides.
    TKVList* cut = TKVListCreate();
    TKVListAddBinary(cut, "card_raw", "\x01\x02\x03\x04\x05\x06", 6);
    // Counting from the four bytes shown would hide 4 - 4 = 0 of them and reveal the first two.
    // The old limit is put back below, as it is shared.
    int was = kv_list_set_max_bin_printable(4);
    EXPECT_EQ(print1(cut), "  key card_raw [Memory] value:\n\t\t**** **** 0x03 0x04 ... (6 bytes total)\n");
    kv_list_set_max_bin_printable(was);
    // Two bytes are fewer than the four the rule leaves visible, so nothing is masked.
    TKVList* two = TKVListCreate();
    TKVListAddBinary(two, "card_raw", "\x01\x02", 2);
    EXPECT_EQ(print2(two), "\t\t'card_raw'\tbin: 01 02\n");
    EXPECT_EQ(print1(two), "  key card_raw [Memory] value:\n\t\t0x01 0x02 \n");
    TKVListFree(two);
    TKVListFree(cut);
    // Switching filtering off changes only what is printed; a question about a key's type is still
    // answered from the rules.
    TKVList* off = TKVListCreate();
    TKVListAddString(off, "filtering", "false");
    kvtest::PrintCapture quiet;
    ASSERT_EQ(TKVListSetPrintFilter(off, f.data), 0);
    TKVList* p = TKVListCreate();
    TKVListAddString(p, "password", "secret");
    EXPECT_EQ(print2(p), "\t\t'password'\t'secret'\n");
    EXPECT_EQ(TKVListGetPrintFilterType("password", -1), kFilterHide) << "the rules still answer";
    TKVListFree(p);
    TKVListFree(off);
    // Drops the process-wide filter so later tests print unfiltered.
    TKVListSetPrintFilter(nullptr, nullptr);
}

} // namespace
