// Text forms of both lists, and the multi-line and XML printers of XKVList.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kestova/kvlist.h"
#include "kv_testing.h"

namespace {

// Turns lists into text and back and compares either the text or the packed bytes, so writer and
// reader are held to the same syntax. The first tests cover TKVList, the later ones mostly
// XKVList, whose syntax adds integer keys, user types after '@', empty values, 64-bit numbers and
// floats. Returned texts pass through take, which copies the string and frees the original. The
// multi-line and XML printers write to the global print hook instead, so those tests keep a
// PrintCapture alive while they print.
std::string take(char* s) {
    // A null result becomes a text that no test expects, so it shows up as a plain mismatch; free
    // accepts null.
    std::string out = s ? s : "(none)";
    free(s);
    return out;
}

TEST(KvText, TKVListWorkedExample) {
    TKVList* l = TKVListCreate();
    TKVListAddInt(l, "a", 1);
    TKVListAddString(l, "b", "x\"y");
    TKVListAddBinary(l, "c", "\x01\xFF", 2);
    TKVList* d = TKVListCreate();
    TKVListAddInt(d, "e", 2);
    TKVListInsertList(l, "d", d);
    TKVListAddUnicode(l, "u", L"h\u20AC");
    // The quote inside the string gets a backslash, bytes follow their count in brackets, and
    // U+20AC becomes a backslash with four hex digits.
    const std::string text = "(\"a\"=1,\"b\"=\"x\\\"y\",\"c\"=[2]01FF,\"d\"=(\"e\"=2),\"u\"=L\"h\\20AC\")";
    EXPECT_EQ(take(TKVListToString(l)), text);
    TKVList* back = TKVListFromString(text.c_str());
    EXPECT_EQ(take(TKVListToString(back)), text);
    int n1, n2;
    unsigned char* p1 = TKVListPack(l, &n1);
    unsigned char* p2 = TKVListPack(back, &n2);
    // Must stop the test on a mismatch, as memcmp below reads n1 bytes from both buffers.
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(memcmp(p1, p2, (size_t)n1), 0) << "text -> list -> packed gives the same bytes";
    free(p1);
    free(p2);
    TKVListFree(l);
    TKVListFree(back);
}

TEST(KvText, TKVListEdgeCases) {
    EXPECT_EQ(take(TKVListToString(nullptr)), "NULL");
    TKVList* l = TKVListCreate();
    EXPECT_EQ(take(TKVListToString(l)), "()");
    // INT_MIN has no positive counterpart in an int, so a writer that negates the value before
    // printing digits would fail here.
    TKVListAddInt(l, "m", INT_MIN);
    TKVListAddString(l, "q\\k", "back\\slash");
    EXPECT_EQ(take(TKVListToString(l)), "(\"m\"=-2147483648,\"q\\\\k\"=\"back\\\\slash\")");
    // The parenthesis and comma in "a)b,c" stand inside quotes and must neither close the list nor
    // start a new pair.
    TKVList* back = TKVListFromString("(\"q\\\\k\"=\"back\\\\slash\",\"p\"=\"a)b,c\")");
    EXPECT_STREQ(TKVListGetStringValue(back, "q\\k", nullptr), "back\\slash");
    EXPECT_STREQ(TKVListGetStringValue(back, "p", nullptr), "a)b,c");
    TKVListFree(back);
    TKVList* u = TKVListFromString("(\"u\"=L\"h\\20AC\")");
    // The length counts bytes, not characters: two 16-bit units take 4, with no terminator
    // included.
    EXPECT_EQ(TKVListBinaryLength(TKVListGetPair(u, "u", nullptr)), 4);
    EXPECT_EQ(std::wstring(TKVListGetUnicodeValue(u, "u", nullptr)), L"h\u20AC");
    TKVListFree(u);
    // A TKVList has string keys, so a pair with a bare number as its key is not taken and the list
    // stays empty.
    TKVList* num = TKVListFromString("(1=2)");
    EXPECT_EQ(num->list, nullptr);
    TKVListFree(num);
    // A key without '=' gets an empty string. The quoted ")" must not end the nested list, or d
    // would be lost.
    TKVList* bare = TKVListFromString("(a,b=-5,n=(c=\"x)y\",d=1))");
    EXPECT_STREQ(TKVListGetStringValue(bare, "a", nullptr), "");
    EXPECT_STREQ(TKVListGetStringValue(bare, "b", nullptr), "-5");
    TKVList* n = TKVListGetListValue(bare, "n", nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(TKVListGetStringValue(n, "c", nullptr), "x)y");
    EXPECT_EQ(TKVListGetIntValue(n, "d", nullptr), 1);
    TKVListFree(bare);
    TKVListFree(l);
    // Null text still gives a list, an empty one, which the caller has to free.
    TKVList* empty = TKVListFromString(nullptr);
    EXPECT_EQ(empty->list, nullptr);
    TKVListFree(empty);
}

// Packed pairs with empty keys, one of each type, the Unicode one holding
// U+0000, then one more pair: the text form keeps all of it, and reading
// the text back gives the same bytes.
TEST(KvText, EmptyKeysOfEveryTypeAndUnicodeNulRoundTrip) {
    // The header holds the total of 0x34 = 52 bytes and the count of 6 pairs. Each pair is a type
    // byte, a two-byte key length, the key, a two-byte value length and the value, high byte
    // first: 4 + 6 + 9 + 6 + 9 + 11 + 7 = 52.
    auto b = kvtest::bytes("00 34 00 06"
                           "00 00 00 00 01 78"
                           "01 00 00 00 04 00 00 00 07"
                           "02 00 00 00 01 FF"
                           "03 00 00 00 04 00 04 00 00"
                           "04 00 00 00 06 00 41 00 00 00 42"
                           "00 00 01 7A 00 01 79");
    TKVList* l = TKVListUnpack(b.data(), (int)b.size());
    ASSERT_NE(l, nullptr);
    // The B after \0000 is itself a hex digit, so the reader must take exactly four digits for an
    // escape and leave B as text.
    const std::string text = "(\"\"=\"x\",\"\"=7,\"\"=[1]FF,\"\"=(),\"\"=L\"A\\0000B\",\"z\"=\"y\")";
    EXPECT_EQ(take(TKVListToString(l)), text);
    TKVList* back = TKVListFromString(text.c_str());
    const TKVType types[] = {KVTypeString, KVTypeInt, KVTypeBinary, KVTypeList, KVTypeUnicode, KVTypeString};
    int i = 0;
    for (TKVPair* p = back->list; p; p = p->kv_next, i++) {
        // Keeps an overlong list from indexing past types; the check after the loop catches one
        // that is too short.
        ASSERT_LT(i, 6);
        EXPECT_EQ(TKVListType(p), types[i]) << "pair " << i;
        EXPECT_STREQ(TKVListKey(p), i == 5 ? "z" : "") << "pair " << i;
    }
    EXPECT_EQ(i, 6);
    int n = 0;
    unsigned char* again = TKVListPack(back, &n);
    EXPECT_EQ(kvtest::hex(again, (size_t)n), kvtest::hex(b.data(), b.size()));
    free(again);
    TKVListFree(back);
    TKVListFree(l);
}

// The count in brackets is only an upper limit. [1000000000]01 yields one byte, and a negative
// count yields none. In [3]0A1 the odd last digit becomes a high half, so the bytes are 0A 10.
// Characters that are not hex digits still take up places and count as zero, which makes zz01 the
// bytes 00 01.
TEST(KvText, BinaryLengthIsCappedByTheDigitsPresent) {
    struct Case {
        const char* text;
        int len;
        const char* bytes;
    } cases[] = {
        {"(\"b\"=[2]01FF)", 2, "01 FF"}, {"(\"b\"=[1000000000]01)", 1, "01"}, {"(\"b\"=[3]0A1)", 2, "0A 10"},
        {"(\"b\"=[-4]01)", 0, ""},       {"(\"b\"=[2]zz01)", 2, "00 01"},
    };
    for (const Case& c : cases) {
        TKVList* l = TKVListFromString(c.text);
        TKVPair* p = TKVListGetPair(l, "b", nullptr);
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(TKVListBinaryLength(p), c.len) << c.text;
        EXPECT_EQ(kvtest::hex(TKVListBinaryValue(p), (size_t)c.len), c.bytes) << c.text;
        TKVListFree(l);
    }
}

TEST(KvText, XKVListWorkedExampleAndReading) {
    XKVList* l = XKVListCreate();
    XKVListAddPair(l, XKiVPairInt(7, -3));
    // The user type sits in the bits above the low type byte, and the tail is the pair just added,
    // so this has to come before the next add.
    l->u.unp.tail->type_flags |= 5 << 8;
    XKVListAddEmpty(l, "e");
    XKVListAddLong(l, "n", 1);
    // An empty value leaves nothing after '=', and the 64-bit number is written as 0x with 16
    // digits, which tells it from an int.
    EXPECT_EQ(take(XKVListToString(l)), "(7@5=-3,\"e\"=,\"n\"=0x0000000000000001)");
    XKVListFree(l);

    // Blanks around keys, '@' and values are skipped, a bare number is an integer key, and a key
    // without '=' is an empty pair rather than an empty string as in TKVList.
    XKVList* r = XKVListFromString("(a, 7=1, e, \"q\" @3 = x )");
    // The walk below follows next three times without null checks, so the count must hold first.
    ASSERT_EQ(XKVListGetNumOfPairs(r), 4);
    XKVPair* p = r->u.unp.head;
    EXPECT_STREQ(XKVListKey(p), "a");
    EXPECT_EQ(XKVListType(p), XKVTypeEmpty);
    p = p->next;
    EXPECT_EQ(XKiVListKey(p), 7);
    EXPECT_EQ(XKVListType(p), XKVTypeInt);
    EXPECT_EQ(XKVListIntValue(p), 1);
    p = p->next;
    EXPECT_EQ(XKVListType(p), XKVTypeEmpty);
    p = p->next;
    EXPECT_STREQ(XKVListKey(p), "q");
    EXPECT_STREQ(XKVListStringValue(p), "x");
    EXPECT_EQ(XKVListUType(p), 3);
    XKVListFree(r);
    EXPECT_EQ(take(XKVListToString(nullptr)), "NULL");
    XKVList* e = XKVListCreate();
    EXPECT_EQ(take(XKVListToString(e)), "()");
    XKVListFree(e);
}

// '@' sets a user type only when digits follow it; whatever else stands
// there is passed over once and never read again as a key of its own.
TEST(KvText, UserTypeNeedsDigits) {
    // Only the low byte of the number is kept: 261 = 256 + 5 gives 5, and the twenty nines give
    // 255.
    struct Case {
        const char* text;
        const char* back; // the list written again
    } cases[] = {
        {"(7@-1=2)", "(7=2)"},
        {"(7@x=2,b=3)", "(7=2,\"b\"=3)"},
        {"(7@=2)", "(7=2)"},
        {"(\"k\"@ 5 =1)", "(\"k\"@5=1)"},
        {"(\"k\"@261=1)", "(\"k\"@5=1)"},
        {"(\"k\"@99999999999999999999=1)", "(\"k\"@255=1)"},
        {"(\"k\"@,b=1)", "(\"k\"=,\"b\"=1)"},
        {"(k@3=1)", "(\"k@3\"=1)"}, // '@' inside a bare word belongs to the key
    };
    for (const Case& c : cases) {
        XKVList* l = XKVListFromString(c.text);
        // Writing the whole list again also exposes stray pairs: if the x of 7@x were read as a
        // key, it would appear here.
        EXPECT_EQ(take(XKVListToString(l)), c.back) << c.text;
        XKVListFree(l);
    }
}

TEST(KvText, FloatsKeepTheirKind) {
    // 2.0 has to keep its ".0", or the text would read back as an int; in 1e+20 the exponent marks
    // the float.
    struct Case {
        double v;
        const char* text;
    } cases[] = {{2.0, "(\"f\"=2.0)"}, {1e+20, "(\"f\"=1e+20)"}, {1.5, "(\"f\"=1.5)"}, {0.1, "(\"f\"=0.1)"}};
    for (const Case& c : cases) {
        XKVList* l = XKVListCreate();
        XKVListAddFloat(l, "f", c.v);
        EXPECT_EQ(take(XKVListToString(l)), c.text);
        XKVList* back = XKVListFromString(c.text);
        int r;
        XKVPair* p = XKVListGetPair(back, "f", &r);
        EXPECT_EQ(XKVListType(p), XKVTypeFloat) << c.text;
        EXPECT_DOUBLE_EQ(XKVListFloatValue(p), c.v);
        XKVListFree(l);
        XKVListFree(back);
    }
}

// Every value type, text -> list -> packed -> list -> text, in both packed forms
// where the form can hold the type.
TEST(KvText, XKVListRoundTripsThroughBothPackedForms) {
    XKVList* l = XKVListCreate();
    XKVListAddString(l, "s", "a \"quoted\" (text), with = signs\\");
    XKVListAddInt(l, "i", 123456);
    // Starts with a zero byte, so the length must travel with the data and not come from a
    // terminator.
    XKVListAddBinary(l, "b", "\x00\x7F\x80\xFF", 4);
    // The new list is already attached to l; filling n changes l, and freeing l releases n.
    XKVList* n = XKVListCreateList(l, "l");
    XKVListAddString(n, "inner", "x)y");
    XKVListAddUnicode(l, "u", L"\u00e9\u20ac\"\\");
    XKVListAddPair(l, XKVuPairString("typed", 9, "v"));
    XKVListAddPair(l, XKiVPairInt(42, 7));
    XKVListAddEmpty(l, "e");
    // The top bit is set, so handling the number as signed or as 32 bits would change the text.
    XKVListAddLong(l, "n", 0xFEDCBA9876543210ull);
    XKVListAddFloat(l, "f", 0.25);
    std::string text = take(XKVListToString(l));
    XKVList* fromText = XKVListFromString(text.c_str());
    EXPECT_EQ(take(XKVListToString(fromText)), text);
    int len;
    // Packing converts the list itself: flags then names the packed format, and the next
    // XKVListToString reads the packed bytes.
    XKVListGetPacked(fromText, XKVL_FMT_XKVLIST, &len);
    ASSERT_EQ(fromText->flags, XKVL_FMT_XKVLIST);
    EXPECT_EQ(take(XKVListToString(fromText)), text);

    // Holds only the five value types that TKVList has too, under string keys and without user
    // types, so it can be packed in that format.
    XKVList* t = XKVListCreate();
    XKVListAddString(t, "s", "plain");
    XKVListAddInt(t, "i", 5);
    XKVListAddBinary(t, "b", "\x01", 1);
    // n still belongs to l, and both t and l are freed at the end, so t must hold a copy of its
    // own.
    XKVListAddList(t, "l", n);
    XKVListAddUnicode(t, "u", L"\u20ac");
    std::string ttext = take(XKVListToString(t));
    ASSERT_NE(XKVListGetPacked(t, XKVL_FMT_TKVLIST, &len), nullptr);
    TKVList* asT = TKVListUnpack(t->buf, len);
    ASSERT_NE(asT, nullptr);
    EXPECT_EQ(take(TKVListToString(asT)), ttext) << "both lists write the same text for their common types";
    EXPECT_EQ(take(XKVListToString(t)), ttext);
    TKVListFree(asT);
    XKVListFree(t);
    XKVListFree(fromText);
    XKVListFree(l);
}

TEST(KvText, CorruptedListsSaySo) {
    auto bad = kvtest::bytes("C5 61 ED");
    // The call gives back a list even for these bytes; the damage is reported only when the list
    // is written out.
    XKVList* l = XKVListFromBuffer(bad.data(), 3, XKVL_FMT_XKVLIST);
    kvtest::PrintCapture cap;
    EXPECT_EQ(take(XKVListToString(l)), "**Corrupted**");
    cap.clear();
    XKVListPrint(nullptr, l, "h");
    // rfind with position 0 matches at the start only, so this checks that the header is printed
    // before the corruption notice.
    EXPECT_EQ(cap.text().rfind("h = ", 0), 0u);
    EXPECT_NE(cap.text().find("**Corrupted[240000]**"), std::string::npos);
    XKVListFree(l);
}

TEST(KvText, MultiLinePrint) {
    XKVList* l = XKVListCreate();
    XKVListAddString(l, "s", "v");
    XKVListAddPair(l, XKiVPairInt(3, -1));
    l->u.unp.tail->type_flags |= 2 << 8;
    XKVList* n = XKVListCreateList(l, "n");
    XKVListAddBinary(n, "b", "\x0A\xFF", 2);
    XKVListAddEmpty(l, "e");
    XKVListAddUnicode(l, "u", L"a\\\u20ac");
    // Both 32-bit halves are nonzero and differ, so a dropped or swapped half would show in the 16
    // digits.
    XKVListAddLong(l, "g", 0x100000002ull);
    XKVListAddFloat(l, "f", 1.5);
    kvtest::PrintCapture cap;
    XKVListPrint(nullptr, l, "hdr");
    // This layout differs from XKVListToString: spaces stand around '=' and before '@', the 64-bit
    // number has no 0x, an empty value is spelled out, and Unicode escapes, the backslash
    // included, start with \x. Each nesting level adds two spaces.
    EXPECT_EQ(cap.text(), "hdr = (\n"
                          "  \"s\" = \"v\"\n"
                          "  3 @2 = -1\n"
                          "  \"n\" = (\n"
                          "    \"b\" = [2]0AFF\n"
                          "  )\n"
                          "  \"e\" = ..empty..\n"
                          "  \"u\" = L\"a\\x5C\\x20AC\"\n"
                          "  \"g\" = 0000000100000002\n"
                          "  \"f\" = 1.5\n"
                          ")\n");
    cap.clear();
    XKVListPrint(nullptr, nullptr, "x");
    EXPECT_EQ(cap.text(), "x = NULL\n");
    XKVListFree(l);
}

TEST(KvText, XmlPrintEscapesText) {
    kvtest::PrintCapture cap;
    XKVList* e = XKVListCreate();
    XKVListPrintXML(nullptr, e, "req");
    EXPECT_EQ(cap.text(), "<req/>\n");
    XKVListFree(e);
    cap.clear();
    XKVList* l = XKVListCreate();
    XKVListAddString(l, "s", "a<b & c>d");
    XKVListAddPair(l, XKVuPairInt("i", 4, 12));
    XKVListAddPair(l, XKiVPairEmpty(9));
    XKVList* n = XKVListCreateList(l, "n");
    XKVListAddUnicode(n, "u", L"<&>\u20ac");
    XKVListAddLong(l, "g", 1);
    XKVListPrintXML(nullptr, l, "req");
    // Plain strings get named entities for the markup characters, while Unicode values get numeric
    // references such as x3C. The user type becomes an attribute, an integer key is written after
    // '#', and an empty pair closes itself.
    EXPECT_EQ(cap.text(), "<req>\n"
                          "  <s>a&lt;b &amp; c&gt;d</s>\n"
                          "  <i _type=4>12</i>\n"
                          "  <#9/>\n"
                          "  <n>\n"
                          "    <u>&#x3C;&#x26;&#x3E;&#x20AC;</u>\n"
                          "  </n>\n"
                          "  <g>0x0000000000000001</g>\n"
                          "</req>\n");
    XKVListFree(l);
}

// Builds 100 nested lists, and both readers must return something that can be freed. Without a
// limit, the nesting of the text alone would decide how deep they go.
TEST(KvText, DeepTextNestingIsBounded) {
    std::string deep;
    for (int i = 0; i < 100; i++)
        deep += "(\"n\"=";
    deep += "1";
    for (int i = 0; i < 100; i++)
        deep += ")";
    // Has to exist before the reading starts, since the message about the depth is printed then;
    // it collects from both readers.
    kvtest::PrintCapture quiet;
    TKVList* t = TKVListFromString(deep.c_str());
    XKVList* x = XKVListFromString(deep.c_str());
    int depth = 0;
    // The condition steps into the nested list before the body counts it, and a level without a
    // list value gives null and ends the loop.
    for (TKVList* l = t; (l = TKVListGetListValue(l, "n", nullptr)) != nullptr;)
        depth++;
    EXPECT_LE(depth, 32);
    EXPECT_NE(quiet.text().find("nested deeper"), std::string::npos);
    TKVListFree(t);
    XKVListFree(x);
}

} // namespace
