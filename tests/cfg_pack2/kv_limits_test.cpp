// Key-value lists in a record text, in both encodings: 32 levels of nesting
// travel and the 33rd is refused with the packing error and a trace line, on
// writing and on reading, and a text nested 40,000 deep fails the same way on
// a small stack; keys of 1 to 255 characters travel, others fail the record.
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
    TKVListFree(s->userProperties); // the record comes with an empty list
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

void* unpack_quiet(const Encoding& e, const std::string& text, std::string* said = nullptr) {
    kvtest::PrintCapture cap;
    void* r = unpack(e, text);
    if (said)
        *said = cap.text();
    return r;
}

TEST(CfgKvKeys, KeysOfOneTo255CharactersOnly) {
    const std::string k255(255, 'K'), k300(300, 'K');
    for (const Encoding& e : kEncodings) {
        auto* s = static_cast<CfgSkill*>(ConfAllocObject(CFGSkill, 0)); // with an empty list
        TKVListAddString(s->userProperties, k255.c_str(), "v");
        TKVListAddInt(s->userProperties, "b", 2);
        char* text = e.pack(s, CFGSkill, 0);
        ASSERT_NE(text, nullptr) << e.name;
        std::string good = text;
        free(text);
        auto* back = static_cast<CfgSkill*>(unpack_quiet(e, good));
        ASSERT_NE(back, nullptr) << e.name;
        TKVResult r;
        EXPECT_STREQ(TKVListGetStringValue(back->userProperties, k255.c_str(), &r), "v") << e.name;
        EXPECT_EQ(TKVListGetIntValue(back->userProperties, "b", &r), 2) << e.name;
        ConfFreeObject(CFGSkill, back, 0);

        // A longer key: the writer refuses it, and a text holding one, or an
        // item without a name, fails the record instead of losing the pair.
        TKVListAddString(s->userProperties, k300.c_str(), "v");
        {
            kvtest::PrintCapture cap;
            EXPECT_EQ(e.pack(s, CFGSkill, 0), nullptr) << e.name;
            EXPECT_EQ(cap.text(), "[CFGLIB]: a key-value list key is empty or longer than 255 characters: the "
                                  "record cannot be packed\n")
                << e.name;
        }
        ConfFreeObject(CFGSkill, s, 0);
        size_t at = good.find(k255);
        for (const std::string& key : {k300, std::string()}) {
            std::string bad = good;
            bad.replace(at, k255.size(), key);
            std::string said;
            EXPECT_EQ(unpack_quiet(e, bad, &said), nullptr) << e.name << " key of " << key.size();
            EXPECT_EQ(said, "[CFGLIB]: a key-value list key is empty or longer than 255 characters: the record "
                            "cannot be read\n")
                << e.name << " key of " << key.size();
        }
    }
}

} // namespace
