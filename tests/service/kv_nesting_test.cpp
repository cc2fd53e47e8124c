// Lists of lists built by a caller: an add that would make a list hold itself
// is refused and adopts nothing, no list is written deeper than the readers
// take (so what is written reads back), and every walk returns on a small
// stack whatever depth the caller built.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kestova/kvlist.h"
#include "kv_testing.h"
#include "support/small_stack.h"

namespace {

// The deepest nesting every reader takes: the outermost list and 32 below it.
constexpr int kReadable = 33;

// Far deeper than any stack holds as recursion; KESTOVA_KV_DEEP sets it.
int very_deep() {
    // Text that is not a number reads as 0 through atoi and, like a negative value, falls back to
    // 50000.
    const char* env = std::getenv("KESTOVA_KV_DEEP");
    return env && atoi(env) > 0 ? atoi(env) : 50000;
}

// ---- TKVList

// A chain of `levels` lists, each the only List pair "n" of the one before,
// the last holding leaf = 1; built from the top, as a caller nests into a list
// it got from another one, so the adds never see the whole chain.
TKVList* t_chain(int levels, std::vector<TKVList*>* lists = nullptr) {
    // Inserting adopts the inner list, so freeing the top one releases the whole chain. When lists
    // is given it receives the levels outermost first: for three levels, index 0 is the top and
    // index 2 holds the leaf.
    TKVList* top = TKVListCreate();
    TKVList* at = top;
    if (lists)
        lists->push_back(top);
    for (int i = 1; i < levels; i++) {
        TKVList* inner = TKVListCreate();
        EXPECT_EQ(TKVListInsertList(at, "n", inner), KVResultSuccessful);
        at = inner;
        if (lists)
            lists->push_back(at);
    }
    TKVListAddInt(at, "leaf", 1);
    return top;
}

// Lists down the "n" pairs, the top one included; -1 when the leaf is missing.
int t_levels(TKVList* l) {
    // Follows "n" until a list has none, and that last list must hold the leaf. A chain of 3 gives
    // 3, a null list gives 0, and a chain cut short gives -1, so a lost tail cannot pass as a
    // shorter chain.
    int n = 0;
    for (; l; l = TKVListGetListValue(l, "n", nullptr)) {
        n++;
        if (!TKVListGetListValue(l, "n", nullptr) && !TKVListGetPair(l, "leaf", nullptr))
            return -1;
    }
    return n;
}

int discard(void*, const char*, ...) {
    return 0;
}

// Counts by following the links directly, without relying on the library's own lookups.
int t_pairs(const TKVList* l) {
    int n = 0;
    for (const TKVPair* p = l->list; p; p = p->kv_next)
        n++;
    return n;
}

// Adopting an ancestor would close a loop, which walks would follow without end and a free would
// release twice. Target and value index the chain: 0 is the outermost list, 2 the innermost.
TEST(KvNesting, TKVListRefusesToAdoptAListThatHoldsItsTarget) {
    // a -> b -> c; each case adds one of them under a List pair of another.
    struct Case {
        const char* name;
        int target;
        int value;
    } cases[] = {
        {"a list into itself", 0, 0},
        {"a list into the list it holds", 1, 0},
        {"a list into a list two levels down", 2, 0},
        {"a nested list into its own nested list", 2, 1},
        {"the innermost list into itself", 2, 2},
    };
    for (const Case& c : cases) {
        kvtest::PrintCapture lines;
        std::vector<TKVList*> l;
        TKVList* top = t_chain(3, &l);
        // Every list in the chain already has one pair, so the count is compared with its earlier
        // value, not with zero.
        int before = t_pairs(l[c.target]);
        EXPECT_EQ(TKVListInsertList(l[c.target], "k", l[c.value]), KVResultError) << c.name;
        EXPECT_EQ(t_pairs(l[c.target]), before) << c.name << ": nothing added";
        EXPECT_NE(lines.text().find("TKVListInsertList: key 'k': a list cannot go into itself"),
                  std::string::npos)
            << c.name << ": " << lines.text();
        // The chain is as it was: it packs, reads back and frees once.
        int n = 0;
        // Packing visits the whole chain, so a refused add that had still linked something would
        // show here or in the level count.
        unsigned char* p = TKVListPack(top, &n);
        ASSERT_NE(p, nullptr) << c.name;
        TKVList* back = TKVListUnpack(p, n);
        EXPECT_EQ(t_levels(back), 3) << c.name;
        TKVListFree(back);
        free(p);
        // The refused value was not adopted and is still owned by the chain, so this single free
        // covers it.
        TKVListFree(top);
    }
}

// Unlike adopting, adding a copy of an enclosing list makes no loop: the copy is taken from the
// list as it stands.
TEST(KvNesting, TKVListCopiesOfAListIntoItselfAreTaken) {
    TKVList* top = t_chain(2);
    TKVList* inner = TKVListGetListValue(top, "n", nullptr);
    EXPECT_EQ(TKVListAddList(top, "copy", top), KVResultSuccessful);
    // This copy of top already contains the "copy" pair added just above, so inner's copy has two
    // pairs while the earlier one has only "n". Success is 0 here, where TKVListAddList gives
    // KVResultSuccessful.
    EXPECT_EQ(add_kv_pair_to_kv_list(inner, "copy", KVTypeList, top, 0), 0);
    char* text = TKVListToString(top);
    EXPECT_STREQ(text, "(\"n\"=(\"leaf\"=1,\"copy\"=(\"n\"=(\"leaf\"=1),\"copy\"=(\"n\"=(\"leaf\"=1)))),"
                       "\"copy\"=(\"n\"=(\"leaf\"=1)))");
    free(text);
    TKVListFree(top);
}

// Tests both sides of the bound: 33 lists must survive packing and text unchanged, and 34 must be
// refused by every packer used here. Otherwise a list could be stored and then not be read back.
TEST(KvNesting, TKVListIsWrittenNoDeeperThanItIsRead) {
    kvtest::PrintCapture quiet;
    // At the readers' bound the list packs whole, reads back and goes to text
    // and back unchanged.
    TKVList* readable = t_chain(kReadable);
    int n = 0;
    unsigned char* p = TKVListPack(readable, &n);
    ASSERT_NE(p, nullptr);
    // The size worked out in advance must agree with the length actually written.
    EXPECT_EQ(TKVListPackedSize(readable), n);
    TKVList* back = TKVListUnpack(p, n);
    EXPECT_EQ(t_levels(back), kReadable);
    char* text = TKVListToString(readable);
    TKVList* reread = TKVListFromString(text);
    // Comparing text made before and after the reread avoids spelling out 33 levels.
    char* again = TKVListToString(reread);
    EXPECT_STREQ(text, again);
    free(again);
    free(text);
    TKVListFree(reread);
    TKVListFree(back);
    free(p);
    TKVListFree(readable);

    // One level more has no packed form in any packer.
    TKVList* deep = t_chain(kReadable + 1);
    // A marker value that no pack would report, so a length written despite the refusal would be
    // noticed.
    int len = -7;
    EXPECT_EQ(TKVListPack(deep, &len), nullptr);
    EXPECT_EQ(len, -7) << "no length for a refused pack";
    EXPECT_EQ(TKVListPackedSize(deep), -1);
    EXPECT_EQ(pack_kv_list(deep), nullptr);
    // Ample room for 34 short levels, so a refusal below is due to depth and not to space.
    std::vector<unsigned char> buf(1 << 16);
    // The two packers that fill a caller's buffer report refusal as 0 bytes, not as null or -1.
    EXPECT_EQ(pack_kv_list_to_buf(deep, buf.data(), (int)buf.size()), 0);
    EXPECT_EQ(pack_list(deep, buf.data()), 0);
    TKVListFree(deep);
}

TEST(KvNesting, TKVListAddsRefuseAListTooDeepToNest) {
    // Put under a pair, a list of the readers' depth would be one too deep.
    struct Case {
        const char* name;
        // The functions report success differently, 1 or 0, so each lambda turns its result into
        // taken or not taken.
        std::function<bool(TKVList* into, TKVList* value)> add; // true: taken
        // Tells who frees the value after a successful add: the list when true, the test when
        // false.
        bool adopts;
    } cases[] = {
        {"TKVListInsertList", [](TKVList* i, TKVList* v) { return TKVListInsertList(i, "k", v) == 1; }, true},
        {"TKVListAddList", [](TKVList* i, TKVList* v) { return TKVListAddList(i, "k", v) == 1; }, false},
        {"add_kv_pair_to_kv_list",
         [](TKVList* i, TKVList* v) { return add_kv_pair_to_kv_list(i, "k", KVTypeList, v, 0) == 0; }, false},
    };
    for (const Case& c : cases) {
        kvtest::PrintCapture lines;
        TKVList* into = TKVListCreate();
        // 33 levels are readable alone, but under a pair of another list they would become 34.
        TKVList* deep = t_chain(kReadable);
        EXPECT_FALSE(c.add(into, deep)) << c.name;
        EXPECT_EQ(into->list, nullptr) << c.name;
        EXPECT_NE(lines.text().find("lists nested deeper than 32 are refused"), std::string::npos) << c.name;
        // Refusal leaves the value with the caller, even for the function that normally adopts it.
        TKVListFree(deep);
        // One level less fits, and the list with it packs.
        TKVList* fits = t_chain(kReadable - 1);
        // 32 levels under one more list make 33, exactly the bound.
        EXPECT_TRUE(c.add(into, fits)) << c.name;
        unsigned char* p = TKVListPack(into, nullptr);
        EXPECT_NE(p, nullptr) << c.name;
        free(p);
        // A copied value is still the test's to free. An adopted one goes with into, and freeing
        // it here too would release it twice.
        if (!c.adopts)
            TKVListFree(fits);
        TKVListFree(into);
    }
}

// Runs each walk on a chain so deep that one call frame per level would overrun the stack. Packing
// must refuse such a chain, while text, printing, copying and freeing must still return.
TEST(KvNesting, TKVListWalksReturnOnASmallStackAtAnyDepth) {
    TKVList* deep = t_chain(very_deep());
    bool ran = kstest::on_small_stack([&] {
        kvtest::PrintCapture quiet;
        EXPECT_EQ(TKVListPack(deep, nullptr), nullptr);
        EXPECT_EQ(TKVListPackedSize(deep), -1);
        char* text = TKVListToString(deep);
        EXPECT_NE(text, nullptr);
        free(text);
        TKVListPrint(nullptr, deep, "deep");
        EXPECT_NE(TKVListPrint2(nullptr, discard, deep), 0);
        TKVList* copy = TKVListDup(deep);
        EXPECT_NE(copy, nullptr);
        TKVListFree(copy);
        TKVList* more = TKVListCreate();
        // Refused for depth, so more stays empty and deep is still the test's to free.
        EXPECT_EQ(TKVListInsertList(more, "k", deep), KVResultError);
        TKVListFree(more);
        // Freed inside the lambda on purpose, because freeing is itself a walk that must not
        // recurse per level.
        TKVListFree(deep);
    });
    // Without this check, a body that did not run to its end could pass unnoticed.
    EXPECT_TRUE(ran);
}

// ---- XKVList

// As t_chain, with XKVListCreateList.
XKVList* x_chain(int levels, std::vector<XKVList*>* lists = nullptr) {
    XKVList* top = XKVListCreate();
    XKVList* at = top;
    if (lists)
        lists->push_back(top);
    for (int i = 1; i < levels; i++) {
        // Creates the nested list inside at and returns it, so ownership is settled at once and
        // only the top list needs freeing.
        at = XKVListCreateList(at, "n");
        EXPECT_NE(at, nullptr);
        if (lists)
            lists->push_back(at);
    }
    XKVListAddInt(at, "leaf", 1);
    return top;
}

int x_levels(XKVList* l) {
    int n = 0;
    int r;
    for (; l; l = XKVListGetListValue(l, "n", &r)) {
        n++;
        // A list with neither "n" nor "leaf" has lost its tail and gives -1. If "n" is there but
        // its list cannot be read, the loop ends with a smaller count instead, so callers compare
        // with the exact depth.
        if (!XKVListGetPair(l, "n", &r) && !XKVListGetPair(l, "leaf", &r))
            return -1;
    }
    return n;
}

// A detached List pair that adopts `value`.
XKVPair* ptr_pair(XKVList* value) {
    return XKVPairListPtr("k", value);
}

// Gives back a detached List pair the list refused, without its value (the
// value belongs to the chain).
void drop_refused(XKVPair* p) {
    // Clearing the value first keeps XKVPairFree from releasing a list that the chain still owns.
    p->value.lst = nullptr;
    XKVPairFree(p);
}

// Every way of adopting a list must make the same check: by pointer, by a ready pair, before or
// after another pair, and in place of one.
TEST(KvNesting, XKVListRefusesToAdoptAListThatHoldsItsTarget) {
    // a -> b -> c; each case adopts one of them into another.
    struct Case {
        const char* name;
        int target;
        int value;
        // The lambdas that build a pair store it in refused before the add, so the test can
        // reclaim it afterwards. XKVListAddListPtr takes the list directly and leaves refused
        // null.
        std::function<int(XKVList* into, XKVList* value, XKVPair*& refused)> add;
    } cases[] = {
        {"XKVListAddListPtr into itself", 0, 0,
         [](XKVList* i, XKVList* v, XKVPair*&) { return XKVListAddListPtr(i, "k", v); }},
        {"XKVListAddListPtr into the list it holds", 1, 0,
         [](XKVList* i, XKVList* v, XKVPair*&) { return XKVListAddListPtr(i, "k", v); }},
        {"XKVListAddListPtr two levels down", 2, 0,
         [](XKVList* i, XKVList* v, XKVPair*&) { return XKVListAddListPtr(i, "k", v); }},
        {"XKVListAddListPtr of a nested list", 2, 1,
         [](XKVList* i, XKVList* v, XKVPair*&) { return XKVListAddListPtr(i, "k", v); }},
        {"XKVListAddPair", 1, 0,
         [](XKVList* i, XKVList* v, XKVPair*& p) { return XKVListAddPair(i, p = ptr_pair(v)); }},
        {"XKVListAddPair with an integer key", 2, 0,
         [](XKVList* i, XKVList* v, XKVPair*& p) { return XKVListAddPair(i, p = XKiVPairListPtr(7, v)); }},
        {"XKVListAddPairBefore", 2, 0,
         [](XKVList* i, XKVList* v, XKVPair*& p) {
             return XKVListAddPairBefore(i, p = ptr_pair(v), nullptr);
         }},
        {"XKVListAddPairAfter", 1, 1,
         [](XKVList* i, XKVList* v, XKVPair*& p) {
             return XKVListAddPairAfter(i, p = ptr_pair(v), i->u.unp.head);
         }},
        {"XKVListReplacePair", 1, 0,
         [](XKVList* i, XKVList* v, XKVPair*& p) {
             // The pair to be replaced must survive the refusal, which the unchanged count and the
             // text below confirm.
             return XKVListReplacePair(i, i->u.unp.head, p = ptr_pair(v));
         }},
    };
    for (const Case& c : cases) {
        kvtest::PrintCapture lines;
        std::vector<XKVList*> l;
        XKVList* top = x_chain(3, &l);
        int before = XKVListGetNumOfPairs(l[c.target]);
        XKVPair* refused = nullptr;
        EXPECT_EQ(c.add(l[c.target], l[c.value], refused), -1) << c.name;
        EXPECT_EQ(XKVListGetNumOfPairs(l[c.target]), before) << c.name << ": nothing added";
        EXPECT_NE(lines.text().find(": a list cannot go into itself or into a list it holds"),
                  std::string::npos)
            << c.name << ": " << lines.text();
        if (refused) {
            // A null owner shows that the refused pair was not linked, so dropping it leaves no
            // dangling link in the target.
            EXPECT_EQ(refused->list, nullptr) << c.name << ": the caller keeps the pair";
            drop_refused(refused);
        }
        // The chain is as it was: written, read back, freed once.
        char* text = XKVListToString(top);
        EXPECT_STREQ(text, "(\"n\"=(\"n\"=(\"leaf\"=1)))") << c.name;
        free(text);
        int n = 0;
        unsigned char* p = XKVListGetPacked(top, XKVL_FMT_XKVLIST, &n);
        ASSERT_NE(p, nullptr) << c.name;
        // The borrowed list reads from p, so it is freed before the list that p was made from.
        XKVList* back = XKVListFromBuffer(p, n, XKVL_FMT_XKVLIST | XKVL_FMT_BORROW);
        EXPECT_EQ(x_levels(back), 3) << c.name;
        XKVListFree(back);
        XKVListFree(top);
    }
}

// XKVListAddPair adopts a detached pair but copies one that belongs to another list, so handing it
// top's own first pair makes no loop.
TEST(KvNesting, XKVListCopiesOfAListIntoItselfAreTaken) {
    XKVList* top = x_chain(2);
    EXPECT_EQ(XKVListAddList(top, "copy", top), 1);
    XKVList* inner = XKVListGetListValue(top, "n", nullptr);
    // The head of top is the "n" pair that holds inner itself. It is copied before inner grows, so
    // the new nested "n" has only the leaf.
    EXPECT_EQ(XKVListAddPair(inner, top->u.unp.head), 1) << "a pair of another list is copied";
    char* text = XKVListToString(top);
    EXPECT_STREQ(text, "(\"n\"=(\"leaf\"=1,\"n\"=(\"leaf\"=1)),\"copy\"=(\"n\"=(\"leaf\"=1)))");
    free(text);
    XKVListFree(top);
}

// Repeats the bound for both packed formats, then for text, copies and updates, which each report
// a list past it in their own way.
TEST(KvNesting, XKVListIsWrittenNoDeeperThanItIsRead) {
    kvtest::PrintCapture quiet;
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        XKVList* readable = x_chain(kReadable);
        int size = XKVListPackedSize(readable, fmt);
        ASSERT_GT(size, 0) << fmt;
        // Sized exactly by XKVListPackedSize, so a prediction that is too small makes the pack
        // fail.
        std::vector<unsigned char> buf((size_t)size);
        int n = XKVListPackToBuffer(readable, fmt, buf.data(), size);
        ASSERT_GT(n, 0) << fmt;
        XKVList* back = XKVListFromBuffer(buf.data(), n, fmt | XKVL_FMT_BORROW);
        EXPECT_EQ(x_levels(back), kReadable) << fmt;
        XKVListFree(back);
        XKVListFree(readable);

        XKVList* deep = x_chain(kReadable + 1);
        EXPECT_EQ(XKVListPackedSize(deep, fmt), -1) << fmt;
        EXPECT_EQ(XKVListPackToBuffer(deep, fmt, buf.data(), size), -1) << fmt;
        EXPECT_EQ(XKVListGetPacked(deep, fmt, nullptr), nullptr) << fmt;
        // A refused pack must not leave the list half converted: it stays unpacked and all 34
        // levels can still be walked.
        EXPECT_EQ(deep->flags, XKVL_FMT_UNPACKED) << fmt << ": the list keeps its pairs";
        EXPECT_EQ(x_levels(deep), kReadable + 1) << fmt;
        EXPECT_EQ(XKVListDupEx(deep, fmt), nullptr) << fmt;
        XKVListFree(deep);
    }
    XKVList* readable = x_chain(kReadable);
    char* text = XKVListToString(readable);
    XKVList* reread = XKVListFromString(text);
    char* again = XKVListToString(reread);
    EXPECT_STREQ(text, again);
    free(again);
    free(text);
    XKVListFree(reread);
    XKVListFree(readable);
    XKVList* deep = x_chain(kReadable + 1);
    // Text conversion does not return null past the bound but a fixed marker text, which still has
    // to be freed.
    text = XKVListToString(deep);
    EXPECT_STREQ(text, "**Corrupted**");
    free(text);
    XKVList* copy = XKVListDup(deep);
    // The copy stops at 33 lists, and the last has neither "n" nor "leaf", hence -1. XKVListDupEx
    // above refuses the whole list instead.
    EXPECT_EQ(x_levels(copy), -1) << "the pair past the bound is left out of a copy";
    XKVListFree(copy);
    EXPECT_EQ(XKVListUpdate(deep, deep, 0x800000), 1) << "a copy of itself is within the bound";
    XKVList* other = x_chain(kReadable + 1);
    // A separate list of 34 levels is refused, although updating the same list from itself was
    // accepted.
    EXPECT_EQ(XKVListUpdate(deep, other, 0x800000), -1);
    XKVListFree(other);
    XKVListFree(deep);
}

// Packed bytes a caller adds are copied as they are when written: they must
// still read back from the depth they end up at.
TEST(KvNesting, XKVListPackedListsAddedAreWrittenOnlyWhereTheyReadBack) {
    kvtest::PrintCapture quiet;
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        // Under top, 32 packed levels become 33 and read back, while 33 become 34. The packed
        // value is valid by itself in both cases; only the place it ends up in decides.
        for (int levels : {kReadable - 1, kReadable}) {
            XKVList* source = x_chain(levels);
            int n = 0;
            unsigned char* p = XKVListGetPacked(source, fmt, &n);
            ASSERT_NE(p, nullptr);
            XKVList* top = XKVListCreate();
            // Read without the borrow flag, since source is freed next while top is still in use.
            ASSERT_EQ(XKVListAddListPtr(top, "n", XKVListFromBuffer(p, n, fmt)), 1);
            XKVListFree(source);
            int size = XKVListPackedSize(top, fmt);
            unsigned char* out = XKVListGetPacked(top, fmt, &n);
            // The size query must refuse as well, or a caller would prepare a buffer for a pack
            // that cannot succeed.
            if (levels == kReadable) {
                EXPECT_EQ(size, -1) << fmt;
                EXPECT_EQ(out, nullptr) << fmt;
            } else {
                ASSERT_NE(out, nullptr) << fmt;
                XKVList* back = XKVListFromBuffer(out, n, fmt | XKVL_FMT_BORROW);
                EXPECT_EQ(x_levels(back), kReadable) << fmt;
                XKVListFree(back);
            }
            XKVListFree(top);
        }
    }
}

// Covers direct adds and functions that first build a pair around the list, so a refusal may come
// at either step.
TEST(KvNesting, XKVListAddsRefuseAListTooDeepToNest) {
    struct Case {
        const char* name;
        std::function<bool(XKVList* into, XKVList* value)> add; // true: taken
        bool adopts;
    } cases[] = {
        {"XKVListAddListPtr", [](XKVList* i, XKVList* v) { return XKVListAddListPtr(i, "k", v) == 1; }, true},
        {"XKVListAddList", [](XKVList* i, XKVList* v) { return XKVListAddList(i, "k", v) == 1; }, false},
        {"XKVPairListPtr",
         [](XKVList* i, XKVList* v) {
             // A null pair means the list was already refused while building it, so it counts as
             // not taken and is not passed on.
             XKVPair* p = XKVPairListPtr("k", v);
             return p && XKVListAddPair(i, p) == 1;
         },
         true},
        {"XKiVPairList",
         [](XKVList* i, XKVList* v) {
             // This builder copies the list, so the test still owns v after a successful add.
             XKVPair* p = XKiVPairList(7, v);
             return p && XKVListAddPair(i, p) == 1;
         },
         false},
        {"XKVuPairList",
         [](XKVList* i, XKVList* v) {
             XKVPair* p = XKVuPairList("k", 3, v);
             return p && XKVListAddPair(i, p) == 1;
         },
         false},
    };
    for (const Case& c : cases) {
        kvtest::PrintCapture lines;
        XKVList* into = XKVListCreate();
        XKVList* deep = x_chain(kReadable);
        EXPECT_FALSE(c.add(into, deep)) << c.name;
        // The pair count confirms that no empty or partial pair was left behind.
        EXPECT_EQ(XKVListGetNumOfPairs(into), 0) << c.name;
        EXPECT_NE(lines.text().find("lists nested deeper than 32 are refused"), std::string::npos) << c.name;
        XKVListFree(deep);
        // One level fewer than the bound leaves room for the list that will hold it.
        XKVList* fits = x_chain(kReadable - 1);
        EXPECT_TRUE(c.add(into, fits)) << c.name;
        EXPECT_NE(XKVListGetPacked(into, XKVL_FMT_XKVLIST, nullptr), nullptr) << c.name;
        if (!c.adopts)
            XKVListFree(fits);
        XKVListFree(into);
    }
}

TEST(KvNesting, XKVListWalksReturnOnASmallStackAtAnyDepth) {
    // Two separate chains, so that the update has a deep source as well as a deep target.
    XKVList* deep = x_chain(very_deep());
    XKVList* delta = x_chain(very_deep());
    bool ran = kstest::on_small_stack([&] {
        kvtest::PrintCapture quiet;
        // Each format is packed separately, so both must give up on depth without recursing
        // through it.
        for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
            EXPECT_EQ(XKVListPackedSize(deep, fmt), -1);
            EXPECT_EQ(XKVListGetPacked(deep, fmt, nullptr), nullptr);
        }
        char* text = XKVListToString(deep);
        EXPECT_STREQ(text, "**Corrupted**");
        free(text);
        XKVListPrint(nullptr, deep, "deep");
        XKVListPrintXML(nullptr, deep, "deep");
        XKVList* copy = XKVListDup(deep);
        // A copy is still made at this depth, but as seen above it leaves out what lies past the
        // bound.
        EXPECT_NE(copy, nullptr);
        XKVListFree(copy);
        // Must refuse and return with both chains still whole enough to be freed below.
        EXPECT_EQ(XKVListUpdate(deep, delta, 0x800000), -1);
        XKVList* more = XKVListCreate();
        EXPECT_EQ(XKVListAddListPtr(more, "k", deep), -1);
        XKVListFree(more);
        // Neither refused call took ownership, so both chains are freed here, on the small stack,
        // where one frame per level would not fit.
        XKVListFree(delta);
        XKVListFree(deep);
    });
    EXPECT_TRUE(ran);
}

} // namespace
