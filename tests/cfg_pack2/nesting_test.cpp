// Key-value lists nested in a record text: both encodings take 32 levels and
// refuse the 33rd with the packing error and a trace line, on writing and on
// reading, and a text nested 40,000 deep fails the same way on a small stack.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kestova/cfgobjects.h"
#include "kestova/cfgpack.h"
#include "service/kv_testing.h"
#include "support/small_stack.h"

namespace {

// userProperties = {nest = {nest = ... {leafkey = leafvalue}}}, `levels` lists in all.
TKVList* nested_list(int levels) {
    TKVList* top = TKVListCreate();
    TKVList* at = top;
    for (int i = 1; i < levels; i++) {
        TKVList* inner = TKVListCreate();
        TKVListInsertList(at, "nest", inner);
        at = inner;
    }
    TKVListAddString(at, "leafkey", "leafvalue");
    return top;
}

int levels_of(TKVList* l) {
    int n = 0;
    for (; l; l = TKVListGetListValue(l, "nest", nullptr))
        n++;
    return n;
}

CfgSkill* skill(int levels) {
    auto* s = static_cast<CfgSkill*>(ConfAllocObject(CFGSkill, 0));
    s->DBID = 7;
    s->userProperties = nested_list(levels);
    return s;
}

struct Encoding {
    const char* name;
    char* (*pack)(void*, int, int);
    void* (*unpack)(const char*, int*, int*);
};
const Encoding kEncodings[] = {{"named", PackCfgObjectToStringEx, UnpackCfgObjectFromString},
                               {"positional", PackCfgObjectToStringNew, UnpackCfgObjectFromStringNew}};

std::string pack(const Encoding& e, int levels) {
    CfgSkill* s = skill(levels);
    char* text = e.pack(s, CFGSkill, 0);
    ConfFreeObject(CFGSkill, s, 0);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// The text of a record nested `levels` deep, spelt by repeating what one more
// level adds around the innermost pair of a text that the writer made.
std::string text_nested(const Encoding& e, int levels) {
    std::string t1 = pack(e, 1), t2 = pack(e, 2);
    size_t pre = 0;
    while (pre < t1.size() && t1[pre] == t2[pre])
        pre++;
    size_t suf = 0;
    while (suf < t1.size() - pre && t1[t1.size() - 1 - suf] == t2[t2.size() - 1 - suf])
        suf++;
    std::string inner = t1.substr(pre, t1.size() - pre - suf);
    std::string wrap = t2.substr(pre, t2.size() - pre - suf);
    size_t at = wrap.find(inner);
    std::string open = wrap.substr(0, at), close = wrap.substr(at + inner.size());
    std::string out = t1.substr(0, pre);
    for (int i = 1; i < levels; i++)
        out += open;
    out += inner;
    for (int i = 1; i < levels; i++)
        out += close;
    return out + t1.substr(t1.size() - suf);
}

void* unpack(const Encoding& e, const std::string& text) {
    int type = CFGSkill, delta = 0;
    return e.unpack(text.c_str(), &type, &delta);
}

TEST(CfgNesting, ThirtyTwoLevelsTravelInBothEncodings) {
    for (const Encoding& e : kEncodings) {
        std::string text = pack(e, 32);
        ASSERT_FALSE(text.empty()) << e.name;
        EXPECT_EQ(text, text_nested(e, 32)) << e.name;
        auto* back = static_cast<CfgSkill*>(unpack(e, text));
        ASSERT_NE(back, nullptr) << e.name;
        EXPECT_EQ(levels_of(back->userProperties), 32) << e.name;
        ConfFreeObject(CFGSkill, back, 0);
    }
}

TEST(CfgNesting, OneLevelOverTheBoundIsRefusedWritingAndReading) {
    for (const Encoding& e : kEncodings) {
        std::string over = text_nested(e, 33);
        bool ran = kstest::on_small_stack([&] {
            {
                kvtest::PrintCapture cap;
                CfgSkill* s = skill(33);
                EXPECT_EQ(e.pack(s, CFGSkill, 0), nullptr) << e.name;
                ConfFreeObject(CFGSkill, s, 0);
                EXPECT_EQ(cap.text(), "[CFGLIB]: key-value list 'nest' nested deeper than 32 levels: the record "
                                      "cannot be packed\n")
                    << e.name;
            }
            kvtest::PrintCapture cap;
            EXPECT_EQ(unpack(e, over), nullptr) << e.name;
            EXPECT_EQ(cap.text(),
                      "[CFGLIB]: key-value list 'nest' nested deeper than 32 levels: the record cannot be read\n")
                << e.name;
        });
        EXPECT_TRUE(ran);
    }
}

// 40,000 sections: about 160 KB of text, far more frames than the stack holds
// if the reader followed them.
TEST(CfgNesting, DeepTextFailsOnASmallStack) {
    for (const Encoding& e : kEncodings) {
        std::string deep = text_nested(e, 40000);
        bool ran = kstest::on_small_stack([&] {
            kvtest::PrintCapture cap;
            EXPECT_EQ(unpack(e, deep), nullptr) << e.name;
            EXPECT_NE(cap.text().find("nested deeper than 32 levels"), std::string::npos) << e.name;
        });
        EXPECT_TRUE(ran);
    }
}

} // namespace
