// Records whose key-value lists a caller nested far deeper than any reader
// takes: copy, compare, diff, update, merge, text form and free all return on
// a small stack, the walks stopping at the readers' 32 levels.
#include <gtest/gtest.h>

#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"
#include "service/kv_testing.h"
#include "support/small_stack.h"

namespace {

constexpr int kDeep = 40000;

// {nest = {nest = ... {leaf = value}}}, built from the top so that no step
// walks what is below it.
TKVList* deep_list(int levels, const char* value) {
    TKVList* top = TKVListCreate();
    TKVList* at = top;
    for (int i = 1; i < levels; i++) {
        TKVList* inner = TKVListCreate();
        TKVListInsertList(at, "nest", inner);
        at = inner;
    }
    TKVListAddString(at, "leaf", value);
    return top;
}

int levels_of(TKVList* l) {
    int n = 0;
    for (; l; l = TKVListGetListValue(l, "nest", nullptr))
        n++;
    return n;
}

CfgSkill* deep_skill(const char* value) {
    auto* s = static_cast<CfgSkill*>(ConfAllocObject(CFGSkill, 0));
    s->DBID = 7;
    TKVListFree(s->userProperties); // the record comes with an empty list
    s->userProperties = deep_list(kDeep, value);
    return s;
}

TEST(CfgDeepLists, EveryWalkReturnsOnASmallStack) {
    CfgSkill* a = deep_skill("one");
    CfgSkill* b = deep_skill("two");
    auto* delta = static_cast<CfgDeltaSkill*>(ConfAllocObject(CFGSkill, 1));
    auto* other = static_cast<CfgDeltaSkill*>(ConfAllocObject(CFGSkill, 1));
    TKVListFree(delta->changedUserProperties); // the record comes with an empty list
    delta->changedUserProperties = deep_list(kDeep, "three");
    TKVListFree(other->changedUserProperties); // the record comes with an empty list
    other->changedUserProperties = deep_list(kDeep, "four");
    bool ran = kstest::on_small_stack([&] {
        kvtest::PrintCapture quiet;
        auto* copy = static_cast<CfgSkill*>(ConfCopyObject(CFGSkill, a, 0));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(levels_of(copy->userProperties), 33) << "the 33rd list is copied empty";
        EXPECT_NE(ConfCompareObject(CFGSkill, a, b), 0);
        void* diff = nullptr;
        ConfDiffObject(CFGSkill, a, b, &diff);
        if (diff)
            ConfFreeObject(CFGSkill, diff, 1);
        ConfUpdateObject(CFGSkill, copy, delta);
        ConfMergeDelta(CFGSkill, delta, other);
        ConfCompareDelta(CFGSkill, delta, other);
        char* text = TKVListToString(a->userProperties);
        ASSERT_NE(text, nullptr);
        tfree(text);
        ConfFreeObject(CFGSkill, copy, 0);
        ConfFreeObject(CFGSkill, a, 0);
        ConfFreeObject(CFGSkill, b, 0);
        ConfFreeObject(CFGSkill, delta, 1);
        ConfFreeObject(CFGSkill, other, 1);
    });
    EXPECT_TRUE(ran);
}

// Within the bound nothing is cut: a copy of 32 levels keeps its leaf, and
// comparing the two walks each level once (it once took minutes).
TEST(CfgDeepLists, ThirtyTwoLevelsAreWalkedWhole) {
    auto* s = static_cast<CfgSkill*>(ConfAllocObject(CFGSkill, 0));
    TKVListFree(s->userProperties); // the record comes with an empty list
    s->userProperties = deep_list(32, "kept");
    auto* copy = static_cast<CfgSkill*>(ConfCopyObject(CFGSkill, s, 0));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(levels_of(copy->userProperties), 32);
    EXPECT_EQ(ConfCompareObject(CFGSkill, s, copy), 0);
    char* a = TKVListToString(s->userProperties);
    char* b = TKVListToString(copy->userProperties);
    EXPECT_STREQ(a, b);
    EXPECT_NE(std::string(a).find("\"leaf\"=\"kept\""), std::string::npos);
    tfree(a);
    tfree(b);
    ConfFreeObject(CFGSkill, s, 0);
    ConfFreeObject(CFGSkill, copy, 0);
}

} // namespace
