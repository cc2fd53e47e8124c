// XKVList: pairs and lookups, lazy unpacking, both packed forms and updates.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kestova/kvlist.h"
#include "kv_testing.h"

using kvtest::bytes;
using kvtest::hex;

namespace {

// Frees the list at the end of the scope, also when an ASSERT leaves the test early. Null has to
// be fine for XKVListFree, as reads that are refused return it. Lists given away through
// XKVListAddListPtr stay plain pointers.
struct XList {
    XKVList* l;
    explicit XList(XKVList* list = XKVListCreate()) : l(list) {}
    ~XList() { XKVListFree(l); }
    operator XKVList*() const { return l; }
};

// XKVListPackedSize gives an upper bound that may exceed what is written, so the text is made from
// the n bytes reported by the pack and not from the whole buffer. A form that cannot hold the list
// gives "refused". The list itself keeps its current form.
std::string packed(XKVList* l, int fmt) {
    int size = XKVListPackedSize(l, fmt);
    if (size < 0)
        return "refused";
    std::vector<unsigned char> buf((size_t)size);
    int n = XKVListPackToBuffer(l, fmt, buf.data(), size);
    return n < 0 ? "refused" : hex(buf.data(), (size_t)n);
}

XKVList* example() {
    XKVList* l = XKVListCreate();
    XKVListAddInt(l, "a", 1);
    XKVListAddString(l, "b", "xy");
    XKVListAddPair(l, XKiVPairInt(7, -3));
    // The user type sits in bits 8 to 15 of type_flags, so 5 << 8 sets it to 5 and leaves the
    // value type and key kind below untouched.
    l->u.unp.tail->type_flags |= 5 << 8;
    XKVListAddEmpty(l, "e");
    return l;
}

// C5 60 opens and ED closes the compact form. Numbers come in groups of 7 bits, highest first, and
// 0x80 marks the last group, so 81 is 1. FF in front makes a number negative: FF 83 is -3. The
// byte 91 joins Int (01), integer key (10) and "a user type follows" (80), then come the user type
// 05 and the key 87 = 7. Texts carry their length and also a NUL.
const char* kExample = "C5 60 01 81 61 00 81 00 81 62 00 82 78 79 00 91 05 87 FF 83 04 81 65 00 ED";

TEST(KvXKVList, WorkedExampleOfTheCompactForm) {
    XList l(example());
    EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), kExample);
    auto b = bytes(kExample);
    XList back(XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_XKVLIST));
    EXPECT_EQ(XKVListGetNumOfPairs(back), 4);
    int r;
    EXPECT_EQ(XKVListGetIntValue(back, "a", &r), 1);
    EXPECT_STREQ(XKVListGetStringValue(back, "b", &r), "xy");
    XKVPair* seven = XKiVListGetPair(back, 7, &r);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(XKVListUType(seven), 5);
    EXPECT_EQ(XKVListIntValue(seven), -3);
    EXPECT_EQ(XKVListType(XKVListGetPair(back, "e", &r)), XKVTypeEmpty);
    EXPECT_EQ(packed(back, XKVL_FMT_XKVLIST), kExample);
}

TEST(KvXKVList, PairEncodingsOfEachValueType) {
    struct Case {
        const char* name;
        XKVPair* pair;
        const char* hex;
    } cases[] = {
        {"float", XKVPairFloat("f", 1.5), "C5 60 07 81 66 00 83 31 2E 35 00 ED"},
        {"unicode", XKVPairUnicode("u", L"hi"), "C5 60 05 81 75 00 84 00 68 00 69 ED"},
        {"long", XKVPairLong("n", 0x0102030405060708ull), "C5 60 06 81 6E 00 01 02 03 04 05 06 07 08 ED"},
        {"binary", XKVPairBinary("b", "\x01\xFF", 2), "C5 60 02 81 62 00 82 01 FF ED"},
        {"int key 127", XKiVPairEmpty(127), "C5 60 14 00 FF ED"},
        {"negative int key", XKiVPairInt(-1, 300), "C5 60 11 FF 81 02 AC ED"},
    };
    for (const Case& c : cases) {
        XList l;
        // A freshly made pair is in no list, so the list takes it over and frees it with its own.
        XKVListAddPair(l, c.pair);
        EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), c.hex) << c.name;
        auto b = bytes(c.hex);
        XList back(XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_XKVLIST));
        EXPECT_EQ(packed(back, XKVL_FMT_XKVLIST), c.hex) << c.name;
    }
}

TEST(KvXKVList, NestedListLengthFieldIsReservedFromTheSpaceLeft) {
    XList inner;
    XKVListAddInt(inner, "a", 1);
    XList l;
    // inner keeps its own guard, as XKVListAddList stores a copy.
    XKVListAddList(l, "l", inner);
    // The size bound leaves fewer than 127 bytes: a one-byte length field.
    EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), "C5 60 03 81 6C 00 88 C5 60 01 81 61 00 81 ED ED");
    // The writer must set aside the length field before it knows how long the nested list will be,
    // and it sizes the field by the space left. In 200 bytes, 194 are left after the key, so the
    // field gets two groups, and the length 8 is written as 00 88. Readers therefore have to
    // accept leading zero groups.
    unsigned char buf[200];
    int n = XKVListPackToBuffer(l, XKVL_FMT_XKVLIST, buf, sizeof buf);
    EXPECT_EQ(hex(buf, (size_t)n), "C5 60 03 81 6C 00 00 88 C5 60 01 81 61 00 81 ED ED");
    XList back(XKVListFromBuffer(buf, n, XKVL_FMT_XKVLIST));
    int r;
    XKVList* nested = XKVListGetListValue(back, "l", &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(XKVListGetIntValue(nested, "a", &r), 1);
}

TEST(KvXKVList, VlpSizesAtTheGroupBoundaries) {
    struct Case {
        // A group holds 7 bits, so sizes step at 2^14 and 2^28, but the first step comes at 127
        // and not 128, because a lone FF is taken. A negative number costs one byte more: -3 takes
        // 2. INT_MIN takes 6, since its magnitude 2^31 needs five groups and does not fit an int.
        int value;
        int bytes;
    } cases[] = {{0, 1},       {126, 1},     {127, 2}, {16383, 2},  {16384, 3}, {(1 << 28) - 1, 4},
                 {1 << 28, 5}, {INT_MAX, 5}, {-3, 2},  {INT_MIN, 6}};
    for (const Case& c : cases) {
        XList l;
        XKVListAddPair(l, XKiVPairEmpty(c.value));
        int n = XKVListPackedSize(l, XKVL_FMT_XKVLIST);
        // 3 bytes are C5 60 and ED, 1 is the type byte, and the rest is the key, as an Empty pair
        // has no value.
        EXPECT_EQ(n, 3 + 1 + c.bytes) << c.value;
        std::vector<unsigned char> buf((size_t)n);
        ASSERT_EQ(XKVListPackToBuffer(l, XKVL_FMT_XKVLIST, buf.data(), n), n);
        // With XKVL_FMT_BORROW the bytes are read at once, so the head of the list can be looked
        // at directly; without it the list would still be packed here.
        XList back(XKVListFromBuffer(buf.data(), n, XKVL_FMT_XKVLIST | XKVL_FMT_BORROW));
        ASSERT_NE(back.l, nullptr) << c.value;
        EXPECT_EQ(XKiVListKey(back.l->u.unp.head), c.value);
    }
    XList l;
    XKVListAddPair(l, XKiVPairEmpty(300));
    // 300 is 2 * 128 + 44, so the groups are 02 and 0x80 | 0x2C = AC.
    EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), "C5 60 14 02 AC ED");
}

TEST(KvXKVList, MalformedCompactBytesAreRefusedAndTheListStaysPacked) {
    struct Case {
        const char* name;
        const char* hex;
    } cases[] = {
        {"bad header", "C5 61 ED"},
        {"cut inside a pair", "C5 60 01 81 61 00"},
        {"cut inside a nested pair", "C5 60 03 81 6C 00 84 C5 60 01 81"},
        {"six significant groups", "C5 60 14 01 01 01 01 01 81 ED"},
        {"FF alone", "C5 60 14 FF FF ED"},
        {"negative length", "C5 60 00 FF 81 61 00 ED"},
        {"length past the end", "C5 60 00 81 61 00 8F 78 00 ED"},
        {"key without NUL", "C5 60 04 81 61 62 ED"},
        {"value type 8", "C5 60 08 81 61 00 ED"},
        {"key kind 2", "C5 60 24 81 ED"},
        {"Int beyond 32 bits", "C5 60 11 81 0F 7F 7F 7F FF ED"},
        {"odd Unicode", "C5 60 05 81 75 00 81 00 ED"},
        {"bad nested list", "C5 60 03 81 6C 00 83 C5 61 ED ED"},
    };
    kvtest::PrintCapture quiet;
    for (const Case& c : cases) {
        auto b = bytes(c.hex);
        XList l(XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_XKVLIST));
        // Bad bytes do not show at creation, because the plain form only keeps them. The first
        // call that needs the pairs reads them and fails.
        ASSERT_NE(l.l, nullptr) << c.name;
        // 7 is a value the call does not give, so the -1 below must have been written by it. -1
        // means that the bytes are malformed, while 0 would mean that the key is not there.
        int r = 7;
        EXPECT_EQ(XKVListGetStringValue(l, "a", &r), nullptr) << c.name;
        EXPECT_EQ(r, -1) << c.name;
        // A failed read must leave the list as it was, still marked as packed. Adding and counting
        // then fail the same way and do not start from a half-read list.
        EXPECT_EQ(l.l->flags, XKVL_FMT_XKVLIST) << c.name;
        EXPECT_EQ(XKVListAddInt(l, "x", 1), -1) << c.name;
        EXPECT_EQ(XKVListGetNumOfPairs(l), -1) << c.name;
        // A borrowing read parses at once, so the same bytes are refused at creation.
        EXPECT_EQ(XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_XKVLIST | XKVL_FMT_BORROW), nullptr)
            << c.name;
    }
}

// An XKVList in the TKVList form is the bytes TKVList itself writes for the
// same pairs, long nested values included; a buffer one byte short is refused.
TEST(KvXKVList, TKVListFormIsTheBytesTKVListWrites) {
    std::string big(70000, 'z');
    TKVList* t = TKVListCreate();
    TKVListAddInt(t, "a", -2);
    TKVListAddString(t, "b", "xy");
    TKVListAddBinary(t, "c", "\x01\x02", 2);
    TKVList* tn = TKVListCreate();
    TKVListAddString(tn, "s", big.c_str());
    // Both nested lists are handed over to their parents, here and with XKVListAddListPtr below.
    // At over 70,000 bytes they need the four-byte length and a total of 0 in the outer header,
    // which puts the long forms into the comparison.
    TKVListInsertList(t, "n", tn);
    TKVListAddUnicode(t, "u", L"hi");
    XList x;
    XKVListAddInt(x, "a", -2);
    XKVListAddString(x, "b", "xy");
    XKVListAddBinary(x, "c", "\x01\x02", 2);
    XKVList* xn = XKVListCreate();
    XKVListAddString(xn, "s", big.c_str());
    XKVListAddListPtr(x, "n", xn);
    XKVListAddUnicode(x, "u", L"hi");
    int tlen = 0;
    unsigned char* tb = TKVListPack(t, &tlen);
    int size = XKVListPackedSize(x, XKVL_FMT_TKVLIST);
    // For this form the size must be exact and not just a bound, since the header carries the
    // total.
    ASSERT_EQ(size, tlen);
    std::vector<unsigned char> xb((size_t)size);
    ASSERT_EQ(XKVListPackToBuffer(x, XKVL_FMT_TKVLIST, xb.data(), size), tlen);
    EXPECT_EQ(memcmp(xb.data(), tb, (size_t)tlen), 0);
    EXPECT_EQ(XKVListPackToBuffer(x, XKVL_FMT_TKVLIST, xb.data(), size - 1), -1);
    EXPECT_EQ(XKVListGetNumOfPairs(x), 5) << "a failed pack keeps the pairs";
    free(tb);
    TKVListFree(t);
}

// The compact form ends well at its end byte or where the bytes end between
// pairs; the TKVList form, as an XKVList reads it, needs exactly its count.
TEST(KvXKVList, CompactFormEndsWellAtTheEndByteOrTheEndOfTheBytes) {
    struct Case {
        const char* hex;
        int fmt;
        int pairs; // -1: malformed
    } cases[] = {
        {"C5 60 ED", XKVL_FMT_XKVLIST, 0},
        {"C5 60", XKVL_FMT_XKVLIST, 0},
        {"C5 60 01 81 61 00 81", XKVL_FMT_XKVLIST, 1},
        {"C5 60 01 81 61 00 81 ED 77 77", XKVL_FMT_XKVLIST, 1},
        {"C5 60 03 81 6C 00 87 C5 60 01 81 61 00 81", XKVL_FMT_XKVLIST, 1},
        {"C5", XKVL_FMT_XKVLIST, -1},
        {"00 04 00 00", XKVL_FMT_TKVLIST, 0},
        {"00 04 00 01", XKVL_FMT_TKVLIST, -1},
        {"00 0E 00 02 01 00 01 61 00 04 00 00 00 01", XKVL_FMT_TKVLIST, -1},
        {"00 0F 00 01 01 00 01 61 00 04 00 00 00 01 00", XKVL_FMT_TKVLIST, -1},
    };
    kvtest::PrintCapture quiet;
    for (const auto& c : cases) {
        auto b = bytes(c.hex);
        // The same bytes go through both ways of reading. The lazy list reports trouble as a count
        // of -1, the borrowing one by being null, and the two must agree.
        XList lazy(XKVListFromBuffer(b.data(), (int)b.size(), c.fmt));
        EXPECT_EQ(XKVListGetNumOfPairs(lazy), c.pairs) << c.hex;
        XList now(XKVListFromBuffer(b.data(), (int)b.size(), c.fmt | XKVL_FMT_BORROW));
        EXPECT_EQ(now.l != nullptr, c.pairs >= 0) << c.hex;
        if (now.l) {
            EXPECT_EQ(XKVListGetNumOfPairs(now), c.pairs) << c.hex;
        }
    }
}

// Pairs read from either form belong to the list they were read into: a
// removal through that list must find them, and a nested list's pairs
// belong to the nested list.
TEST(KvXKVList, PairsReadFromPackedBytesBelongToTheirList) {
    XList src;
    XKVListAddString(src, "s", "text");
    XKVListAddInt(src, "i", 5);
    XList inner;
    XKVListAddInt(inner, "n", 1);
    XKVListAddList(src, "l", inner);
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        int size = XKVListPackedSize(src, fmt);
        ASSERT_GT(size, 0);
        std::vector<unsigned char> buf((size_t)size);
        int n = XKVListPackToBuffer(src, fmt, buf.data(), size);
        // Each form is read both lazily and at once, since the owner of a pair has to be set on
        // both paths.
        for (int borrow : {0, XKVL_FMT_BORROW}) {
            XList back(XKVListFromBuffer(buf.data(), n, fmt | borrow));
            ASSERT_EQ(XKVListGetNumOfPairs(back), 3) << fmt << " " << borrow;
            XKVListInitScanLoop(back);
            // The scan compares the list field with back itself. XKVListRemovePair later relies on
            // it to accept the pair.
            for (XKVPair* p; (p = XKVListNextPair(back));)
                EXPECT_EQ(p->list, back.l) << fmt << " " << borrow;
            // The last argument takes the result code and may be null when the caller does not
            // need it.
            XKVList* nested = XKVListGetListValue(back, "l", nullptr);
            ASSERT_NE(nested, nullptr);
            XKVListInitScanLoop(nested);
            XKVPair* np = XKVListNextPair(nested);
            ASSERT_NE(np, nullptr);
            EXPECT_EQ(np->list, nested);
            XKVPair* s = XKVListGetPair(back, "s", nullptr);
            EXPECT_EQ(XKVListRemovePair(back, s), 1);
            EXPECT_EQ(XKVListGetNumOfPairs(back), 2);
        }
    }
}

// Wraps an empty list the given number of times under the key n. A wrap adds 9 bytes, 6 before the
// length, the two-byte length and ED, so 33 levels come to 300 bytes. Two groups hold lengths up
// to 16,383, and the first wrap writes the length 3 as 00 83.
std::vector<unsigned char> nested_bytes(int levels) {
    std::vector<unsigned char> b = bytes("C5 60 ED");
    for (int i = 0; i < levels; i++) {
        std::vector<unsigned char> outer = bytes("C5 60 03 81 6E 00");
        size_t n = b.size();
        outer.push_back((unsigned char)(n >> 7)); // a padded two-byte length
        outer.push_back((unsigned char)(0x80 | (n & 0x7F)));
        outer.insert(outer.end(), b.begin(), b.end());
        outer.push_back(0xED);
        b = outer;
    }
    return b;
}

// levels counts the wraps, so 32 means 32 nested lists below the outermost, and these are
// accepted. One more is refused as a whole; it is not cut down to the bound.
TEST(KvXKVList, NestingIsBoundedAt32Levels) {
    auto ok = nested_bytes(32);
    XList l(XKVListFromBuffer(ok.data(), (int)ok.size(), XKVL_FMT_XKVLIST | XKVL_FMT_BORROW));
    ASSERT_NE(l.l, nullptr);
    int depth = 0;
    int r;
    for (XKVList* x = l; (x = XKVListGetListValue(x, "n", &r)) != nullptr;)
        depth++;
    EXPECT_EQ(depth, 32);
    auto deep = nested_bytes(33);
    kvtest::PrintCapture quiet;
    EXPECT_EQ(XKVListFromBuffer(deep.data(), (int)deep.size(), XKVL_FMT_XKVLIST | XKVL_FMT_BORROW), nullptr);
}

TEST(KvXKVList, TKVListFormMapping) {
    XList l;
    XKVListAddInt(l, "a", 1);
    XKVListAddString(l, "b", "xy");
    // The nested list returned here belongs to l and can be filled after it is in place.
    XKVList* inner = XKVListCreateList(l, "l");
    XKVListAddInt(inner, "a", 1);
    XKVListAddUnicode(l, "u", L"hi");
    const char* tform = "00 34 00 04 01 00 01 61 00 04 00 00 00 01 00 00 01 62 00 02 78 79 03 00 01 6C 00 0E "
                        "00 0E 00 01 01 00 01 61 00 04 00 00 00 01 04 00 01 75 00 04 00 68 00 69";
    EXPECT_EQ(packed(l, XKVL_FMT_TKVLIST), tform);
    auto b = bytes(tform);
    XList back(XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_TKVLIST));
    int r;
    EXPECT_EQ(XKVListGetUnicodeValue(back, "u", &r), std::wstring(L"hi"));
    EXPECT_EQ(XKVListType(XKVListGetPair(back, "u", &r)), XKVTypeUnicode);
    XKVList* n = XKVListGetListValue(back, "l", &r);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->flags, XKVL_FMT_TKVLIST) << "nested lists are read on first use";
    EXPECT_EQ(XKVListGetIntValue(n, "a", &r), 1);
    // One String pair with an empty key and an empty value: 4 header bytes, the type, and two zero
    // lengths, 9 in all. An XKVList takes an empty key, though TKVListAddString refuses to add
    // one.
    auto tail = bytes("00 09 00 01 00 00 00 00 00");
    XList emptyKey(XKVListFromBuffer(tail.data(), (int)tail.size(), XKVL_FMT_TKVLIST));
    EXPECT_STREQ(XKVListGetStringValue(emptyKey, "", &r), "");
    EXPECT_EQ(r, 1);

    struct Case {
        const char* name;
        // The TKVList form has types for String, Int, Binary, List and Unicode, and text keys
        // alone. It has no place for the other value types, for an integer key or for a user type.
        XKVPair* pair;
    } refused[] = {{"Empty", XKVPairEmpty("e")},
                   {"Long", XKVPairLong("n", 1)},
                   {"Float", XKVPairFloat("f", 1)},
                   {"integer key", XKiVPairInt(1, 1)},
                   {"user type", XKVuPairInt("u", 3, 1)}};
    for (const Case& c : refused) {
        XList x;
        XKVListAddInt(x, "keep", 1);
        XKVListAddPair(x, c.pair);
        // One pair that does not fit refuses the whole list, and nothing is dropped to make the
        // rest pass. The count of 2 shows that the failed conversion left the list usable.
        EXPECT_EQ(XKVListPackedSize(x, XKVL_FMT_TKVLIST), -1) << c.name;
        EXPECT_EQ(XKVListGetPacked(x, XKVL_FMT_TKVLIST, nullptr), nullptr) << c.name;
        EXPECT_EQ(XKVListGetNumOfPairs(x), 2) << c.name;
    }
    struct Bad {
        const char* name;
        const char* hex;
    } bad[] = {{"total differs", "00 05 00 00"},
               {"extra bytes", "00 05 00 00 00"},
               {"type bits 4-6", "00 09 00 01 10 00 00 00 00"},
               {"Int of 2 bytes", "00 0B 00 01 01 00 00 00 02 00 01"},
               {"fewer pairs", "00 09 00 02 00 00 00 00 00"}};
    kvtest::PrintCapture quiet;
    for (const Bad& c : bad) {
        auto bb = bytes(c.hex);
        XList x(XKVListFromBuffer(bb.data(), (int)bb.size(), XKVL_FMT_TKVLIST));
        EXPECT_EQ(XKVListGetNumOfPairs(x), -1) << c.name;
    }
}

TEST(KvXKVList, FormatsConvertInPlace) {
    // The list starts out in the packed form, so it already has bytes although it has no pairs.
    // The first add unpacks it, as the flags below show.
    XList e(XKVListCreateEx(XKVL_FMT_XKVLIST, -1));
    EXPECT_EQ(XKVListIsEmpty(e), 0) << "it holds C5 60 ED";
    XKVListAddString(e, "k", "v");
    EXPECT_EQ(e.l->flags, XKVL_FMT_UNPACKED);
    XKVListAddUnicode(e, "u", L"0123456789");
    int n;
    // XKVListGetPacked changes the form of the list itself and returns its own buffer, which the
    // caller must not free. Reading a value afterwards unpacks the list again.
    unsigned char* p = XKVListGetPacked(e, XKVL_FMT_XKVLIST, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(e.l->flags, XKVL_FMT_XKVLIST);
    int r;
    EXPECT_EQ(XKVListGetUnicodeValue(e, "u", &r), std::wstring(L"0123456789"));
    // Going from one packed form to the other works through the pairs, so it succeeds only for
    // lists that both forms can hold.
    EXPECT_NE(XKVListGetPacked(e, XKVL_FMT_TKVLIST, &n), nullptr);
    XList copy(XKVListDupEx(e, XKVL_FMT_XKVLIST));
    EXPECT_EQ(copy.l->flags, XKVL_FMT_XKVLIST);
    EXPECT_STREQ(XKVListGetStringValue(copy, "k", &r), "v");
    EXPECT_EQ(XKVListCreateEx(0x123, -1), nullptr);
    EXPECT_EQ(XKVListFromBuffer(p, 3, XKVL_FMT_UNPACKED), nullptr);
    // The second argument asks for room beyond the empty list: 4 bytes are in use and 6 are
    // allocated.
    XList t(XKVListCreateEx(XKVL_FMT_TKVLIST, 2));
    EXPECT_EQ(hex(t.l->buf, (size_t)t.l->u.pkd.len), "00 04 00 00");
    EXPECT_EQ(t.l->u.pkd.size, 6);
}

TEST(KvXKVList, LookupsAndAccessorsByType) {
    XList l;
    XKVListAddString(l, "s", "42");
    // A null list is accepted and still makes a pair of type List; the count of 6 below includes
    // it.
    XKVListAddList(l, "lst", nullptr);
    XKVListAddInt(l, "i", -2);
    XKVListAddEmpty(l, "e");
    XKVListAddFloat(l, "f", -2.75);
    XKVListAddLong(l, "n", 0x100000002ull);
    int r;
    EXPECT_EQ(XKVListGetIntValue(l, "s", &r), 42);
    EXPECT_EQ(r, 1);
    // The value -1 is no proof of failure, since an Int may hold it. r tells the cases apart: 1 is
    // found, 0 is not there and -1 is there with a type that cannot be converted.
    EXPECT_EQ(XKVListGetIntValue(l, "lst", &r), -1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(XKVListGetIntValue(l, "none", &r), -1);
    EXPECT_EQ(r, 0);
    // An Int gives no text, yet r is 1, so callers must check the pointer as well as r. An Empty
    // pair gives an empty string.
    EXPECT_EQ(XKVListGetStringValue(l, "i", &r), nullptr);
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(XKVListGetStringValue(l, "e", &r), "");
    // Conversion to int cuts towards zero, -2.75 to -2, and keeps the low 32 bits of a Long,
    // 0x100000002 to 2. In the other direction an Int is sign-extended, so -2 fills all 64 bits.
    EXPECT_EQ(XKVListGetIntValue(l, "f", &r), -2);
    EXPECT_EQ(XKVListGetIntValue(l, "n", &r), 2);
    EXPECT_EQ(XKVListGetLongValue(l, "i", &r), (ulong64_t)-2);
    EXPECT_DOUBLE_EQ(XKVListGetFloatValue(l, "n", &r), 4294967298.0);
    int len = 0;
    EXPECT_EQ(XKVListGetBinaryValue(l, "s", &r, &len), nullptr);
    EXPECT_EQ(r, -1);
    // A Long can be read as Binary and gives its 8 bytes; a String cannot.
    EXPECT_NE(XKVListGetBinaryValue(l, "n", &r, &len), nullptr);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(XKVListGetListValue(l, "i", &r), nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(XKVListGetIntValue(nullptr, "i", &r), -1);
    EXPECT_EQ(r, 0);
    // Replacing does not add: an absent key gives 0 and leaves the list alone. For a key that is
    // there, the type may change while the pair keeps its position at the head.
    EXPECT_EQ(XKVListReplaceString(l, "absent", "x"), 0);
    EXPECT_EQ(XKVListReplaceInt(l, "s", 9), 1);
    EXPECT_EQ(XKVListType(l.l->u.unp.head), XKVTypeInt) << "replaced in place";
    EXPECT_EQ(XKVListGetNumOfPairs(l), 6);
    const wchar_t wide[] = {L'a', (wchar_t)0x10000, 0};
    EXPECT_EQ(XKVListAddUnicode(l, "w", wide), -1) << "no form holds characters above 0xFFFF";
    EXPECT_EQ(XKiVPairUnicode(1, wide), nullptr);
    EXPECT_EQ(XKVListGetNumOfPairs(l), 6);
}

TEST(KvXKVList, ScanRestartsAndSurvivesRemovalOfTheReturnedPair) {
    XList l;
    for (const char* k : {"a", "b", "c"})
        XKVListAddInt(l, k, 1);
    XKVListAddPair(l, XKiVPairInt(1, 1));
    XKVListAddInt(l, "b", 2);
    XKVListInitScanLoop(l);
    std::string seen;
    for (XKVPair* p; (p = XKVListNextPair(l)) != nullptr;) {
        // A pair with an integer key has no text key, so XKVListKey gives null and the scan
        // records it as #.
        seen += XKVListKey(p) ? XKVListKey(p) : "#";
        if (XKVListKey(p) && strcmp(XKVListKey(p), "b") == 0)
            XKVListRemovePair(l, p);
    }
    EXPECT_EQ(seen, "abc#b");
    // After the null that ended the scan, the next call begins again at the head without
    // XKVListInitScanLoop.
    EXPECT_STREQ(XKVListKey(XKVListNextPair(l)), "a");
    XKVListAddInt(l, "c", 3);
    // The result 1 stands for success and not for the number removed: both pairs c go, and a and
    // the integer key 1 are left.
    EXPECT_EQ(XKVListDeletePair(l, "c"), 1);
    EXPECT_EQ(XKVListGetNumOfPairs(l), 2);
    int r;
    XKVListGetPair(l, "a", &r);
    EXPECT_EQ(XKVListGetNextPair(l, "a", &r), nullptr);
    EXPECT_EQ(r, 0);
}

TEST(KvXKVList, PlacingPairsCopiesThoseOfAnotherList) {
    XList a, b;
    XKVListAddString(a, "k", "v");
    XKVPair* p = a.l->u.unp.head;
    // A pair can be in one list at a time. Adding one that already has a list therefore stores a
    // copy, and the first list keeps its own pair.
    EXPECT_EQ(XKVListAddPair(b, p), 1);
    EXPECT_NE(b.l->u.unp.head, p);
    EXPECT_EQ(a.l->u.unp.head, p);
    EXPECT_EQ(XKVPairFree(p), 0) << "still in a list";
    // A null reference pair means the front of the list here, as the check of the head below
    // shows.
    EXPECT_EQ(XKVListAddPairBefore(b, XKVPairInt("first", 1), nullptr), 1);
    EXPECT_EQ(XKVListAddPairAfter(b, XKVPairInt("last", 1), b.l->u.unp.tail), 1);
    XKVPair* refused = XKVPairInt("x", 1);
    // The reference pair must lie in the list that is added to. On refusal the new pair still
    // belongs to the caller, who has to free it.
    EXPECT_EQ(XKVListAddPairAfter(b, refused, p), -1) << "p is in another list";
    EXPECT_EQ(XKVPairFree(refused), 1) << "a refused pair stays the caller's";
    EXPECT_STREQ(XKVListKey(b.l->u.unp.head), "first");
    EXPECT_STREQ(XKVListKey(b.l->u.unp.tail), "last");
    XKVList* n1 = XKVListCreateList(b, "n");
    // The second call adds another pair n but returns the list of the first, so the list has five
    // pairs: first, k, last and two named n.
    XKVList* n2 = XKVListCreateList(b, "n");
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(XKVListGetNumOfPairs(b), 5);
    EXPECT_EQ(xmlcmp("person", "person"), 0);
    // The comparison ends at the space after the element name, so attributes do not count. A
    // longer name such as persons does not match.
    EXPECT_EQ(xmlcmp("person id=7", "person"), 0);
    EXPECT_NE(xmlcmp("persons", "person"), 0);
    EXPECT_EQ(xmlcmp("person:x", "person`:"), 0);
    int r;
    EXPECT_EQ(XKVListGetElem(b, "firs", &r), nullptr);
}

TEST(KvXKVList, UpdateModes) {
    // Each mode needs a fresh base, as XKVListUpdate changes its target. The base has a key that
    // the delta replaces (a), one that it lacks (b) and a nested list under a shared key (n),
    // while c exists in the delta alone.
    auto make = [] {
        XKVList* l = XKVListCreate();
        XKVListAddString(l, "a", "1");
        XKVListAddInt(l, "b", 3);
        XKVList* n = XKVListCreateList(l, "n");
        XKVListAddInt(n, "x", 1);
        return l;
    };
    XList delta;
    XKVListAddString(delta, "a", "2");
    XKVListAddString(delta, "c", "new");
    XKVList* dn = XKVListCreateList(delta, "n");
    XKVListAddInt(dn, "y", 2);
    struct Case {
        int mode;
        const char* text;
    } cases[] = {
        {0x000, "(\"a\"=\"2\",\"b\"=3,\"n\"=(\"y\"=2),\"c\"=\"new\")"},
        {0x100, "(\"a\"=\"2\",\"b\"=3,\"n\"=(\"y\"=2))"},
        {0x200, "(\"a\"=\"1\",\"b\"=3,\"n\"=(\"x\"=1),\"a\"=\"2\",\"c\"=\"new\",\"n\"=(\"y\"=2))"},
        {0x300, "(\"b\"=3)"},
        {0x400, "(\"a\"=\"1\",\"b\"=3,\"n\"=(\"x\"=1))"},
        {0x800000, "(\"a\"=\"2\",\"b\"=3,\"n\"=(\"x\"=1,\"y\"=2),\"c\"=\"new\")"},
    };
    for (const Case& c : cases) {
        XList l(make());
        EXPECT_EQ(XKVListUpdate(l, delta, c.mode), 1);
        char* s = XKVListToString(l);
        EXPECT_STREQ(s, c.text) << std::hex << c.mode;
        free(s);
    }
    XList self(make());
    // Appending a list to itself has to stop at the pairs it began with: 3 become 6.
    EXPECT_EQ(XKVListUpdate(self, self, 0x200), 1);
    EXPECT_EQ(XKVListGetNumOfPairs(self), 6);
    EXPECT_EQ(XKVListUpdate(self, nullptr, 0), 0);
    EXPECT_EQ(XKVListUpdate(nullptr, self, 0), -1);
}

} // namespace

// A caller may write into a pair's key or String value: both packed forms
// then carry the text as it now reads, and the packed size still covers it.
TEST(KvXKVList, TextsWrittenInPlaceAreTheTextsPacked) {
    for (bool read_back : {false, true}) {
        XList made;
        XKVListAddString(made, "a-long-key-of-twenty", "a value of some length");
        XKVListAddInt(made, "short", 5);
        // The copy has the same key as the pair before it. Writing into the first must leave the
        // copy alone, so the expected list has Short and then short.
        XKVListAddPair(made, XKVPairDup(XKVListGetPair(made, "short", nullptr)));
        XList back(nullptr);
        XKVList* l = made;
        if (read_back) {
            std::vector<unsigned char> b = bytes(packed(made, XKVL_FMT_XKVLIST).c_str());
            // The vector b ends with this block while back is used after it, so the pairs must
            // hold their own text once the borrowing read has returned.
            back.l = XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_XKVLIST | XKVL_FMT_BORROW);
            ASSERT_NE(back.l, nullptr);
            l = back;
        }
        XKVPair* s = XKVListGetPair(l, "a-long-key-of-twenty", nullptr);
        // "a-long-key" has 10 characters and "a value" has 7, so the NULs land right behind them.
        s->key.s[10] = 0;
        s->value.str[7] = 0;
        XKVPair* i = XKVListGetPair(l, "short", nullptr);
        i->key.s[0] = 'S';
        XList expect;
        XKVListAddString(expect, "a-long-key", "a value");
        XKVListAddInt(expect, "Short", 5);
        XKVListAddInt(expect, "short", 5);
        for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
            EXPECT_EQ(packed(l, fmt), packed(expect, fmt)) << read_back << " " << fmt;
            // The size may still count the texts as they were stored, so after a cut it is a bound
            // and not an exact value. It must not be smaller than what gets written.
            EXPECT_GE(XKVListPackedSize(l, fmt), XKVListPackedSize(expect, fmt));
        }
        XList copy(XKVListDup(l));
        EXPECT_EQ(packed(copy, XKVL_FMT_XKVLIST), packed(expect, XKVL_FMT_XKVLIST)) << read_back;
        int n = 0;
        // This comes last because it turns l into its packed form, after which the pair pointers s
        // and i can no longer be used.
        unsigned char* buf = XKVListGetPacked(l, XKVL_FMT_XKVLIST, &n);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(hex(buf, (size_t)n), packed(expect, XKVL_FMT_XKVLIST)) << read_back;
    }
}

// Pairs read from packed bytes share blocks; removed, copied, replaced or
// freed with their list in any order, each reads whole until it goes.
TEST(KvXKVList, PairsReadFromBytesStayWholeUntilTheyGo) {
    XList src;
    for (int i = 0; i < 500; i++) {
        std::string k = "key-" + std::to_string(i);
        XKVListAddString(src, k.c_str(), ("value " + std::to_string(i)).c_str());
        XKVListAddPair(src, XKiVPairInt(i, -i));
    }
    std::string big(100000, 'B');
    XKVListAddString(src, "big", big.c_str());
    for (int fmt : {XKVL_FMT_XKVLIST, XKVL_FMT_TKVLIST}) {
        XList one(XKVListDup(src));
        XList other;
        int n = 0;
        if (fmt == XKVL_FMT_TKVLIST) {
            // The TKVList form has no integer keys.
            for (int i = 0; i < 500; i++)
                XKVListRemovePair(one, XKiVListGetPair(one, i, nullptr));
        }
        unsigned char* p = XKVListGetPacked(one, fmt, &n);
        ASSERT_NE(p, nullptr) << fmt;
        XKVList* l = XKVListFromBuffer(p, n, fmt);
        // 500 text keys, 500 integer keys and big make 1001, or 501 where the integer keys were
        // removed. Counting also forces the lazy list to read its pairs.
        ASSERT_EQ(XKVListGetNumOfPairs(l), fmt == XKVL_FMT_XKVLIST ? 1001 : 501);
        XKVPair* first = XKVListGetPair(l, "key-0", nullptr);
        XKVListAddPair(other, first); // copied: it belongs to l
        // One pair is removed and another replaced while their neighbours stay, so shared blocks
        // are partly given up before the list goes.
        XKVListRemovePair(l, XKVListGetPair(l, "key-1", nullptr));
        XKVListReplaceString(l, "key-2", "replaced");
        XKVListAddPair(other, XKVListGetPair(l, "big", nullptr));
        // The copies in other are read only after l is gone, so a copy that still pointed into
        // memory of l would fail.
        XKVListFree(l);
        EXPECT_STREQ(XKVListGetStringValue(other, "key-0", nullptr), "value 0");
        EXPECT_EQ(strlen(XKVListGetStringValue(other, "big", nullptr)), big.size());
    }
}

namespace {

// The compact form of a text-keyed String or Int pair, built here byte by
// byte: lengths up to 16,383 and values from -16,383 to 16,383.
void put_vlp(std::vector<unsigned char>& out, int v) {
    if (v < 0) {
        out.push_back(0xFF);
        v = -v;
    }
    if (v > 126)
        out.push_back((unsigned char)(v >> 7));
    out.push_back((unsigned char)(0x80 | (v & 0x7F)));
}

// The length leaves out the NUL, although the NUL is written: an empty text becomes 80 00.
void put_text(std::vector<unsigned char>& out, const std::string& s) {
    put_vlp(out, (int)s.size());
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Letters repeat after 23 places, which is no multiple of a 4, 8, 16 or 32-byte step. A block
// copied to the wrong place therefore changes the text and is noticed.
std::string text_of(size_t n, char first) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(first + i % 23);
    return s;
}

// The lengths lie on and around 4, 8, 16 and 32, and 126 and 127 stand on the two sides of the
// point where a length grows to two bytes.
const size_t kTextLengths[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 126, 127, 200};

} // namespace

// Keys and String values of every length class the writer copies in its own
// way, with Int values on both sides of one VLP group: the bytes are those of
// the form and the size is exact while the texts are as they were stored.
TEST(KvXKVList, TextsOfEveryLengthPackAsTheFormSays) {
    for (size_t klen : kTextLengths) {
        XList l;
        std::vector<unsigned char> want = {0xC5, 0x60};
        std::string key = text_of(klen, 'a');
        for (size_t vlen : kTextLengths) {
            std::string value = text_of(vlen, 'A');
            // The same key is used for each pair, which is allowed, and it is empty in the first
            // round. The expected bytes are collected in the same order as the pairs are added.
            XKVListAddString(l, key.c_str(), value.c_str());
            want.push_back(XKVTypeString);
            put_text(want, key);
            put_text(want, value);
        }
        for (int v : {0, 126, 127, 300, -1, -127, 16383}) {
            XKVListAddInt(l, key.c_str(), v);
            want.push_back(XKVTypeInt);
            put_text(want, key);
            put_vlp(want, v);
        }
        // With the end byte in place the size can be compared for equality, because no text was
        // changed after it was stored.
        want.push_back(0xED);
        EXPECT_EQ(XKVListPackedSize(l, XKVL_FMT_XKVLIST), (int)want.size()) << klen;
        EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), hex(want.data(), want.size())) << klen;
    }
}

// A NUL written anywhere into a key or a String value of any length: the
// text packed ends there, and the size still covers what is written.
TEST(KvXKVList, TextsCutInPlaceAtAnyLengthPackCut) {
    for (size_t len : kTextLengths) {
        if (len == 0)
            continue;
        // The cut falls at the start, in the middle and on the last character. At length 1 all
        // three are offset 0, which just repeats the same check.
        for (size_t cut : {(size_t)0, len / 2, len - 1}) {
            for (bool in_key : {true, false}) {
                std::string key = text_of(len, 'a'), value = text_of(len, 'A');
                XList l;
                XKVListAddString(l, key.c_str(), value.c_str());
                XKVListAddInt(l, key.c_str(), 7);
                XKVPair* s = l.l->u.unp.head;
                XKVPair* i = s->next;
                (in_key ? s->key.s : s->value.str)[cut] = 0;
                // The two pairs keep their keys separately, so both have to be cut to match the
                // expected list, where they share the shortened key.
                if (in_key)
                    i->key.s[cut] = 0;
                XList want;
                std::string k = in_key ? key.substr(0, cut) : key;
                XKVListAddString(want, k.c_str(), in_key ? value.c_str() : value.substr(0, cut).c_str());
                XKVListAddInt(want, k.c_str(), 7);
                std::string what = std::to_string(len) + " cut at " + std::to_string(cut) + (in_key ? " key" : " value");
                EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), packed(want, XKVL_FMT_XKVLIST)) << what;
                EXPECT_GE(XKVListPackedSize(l, XKVL_FMT_XKVLIST), XKVListPackedSize(want, XKVL_FMT_XKVLIST)) << what;
            }
        }
    }
}

// Every buffer short of the size is refused, the last pair included, and
// nothing is written past its end (each buffer is a block of its own size).
TEST(KvXKVList, BuffersShortOfTheSizeAreRefused) {
    XList l;
    XKVListAddString(l, "option-name-1", "value text 11");
    XKVListAddInt(l, "option-name-2", -300);
    XKVListAddString(l, text_of(40, 'a').c_str(), text_of(17, 'A').c_str());
    XKVListAddInt(l, "k", 5);
    int size = XKVListPackedSize(l, XKVL_FMT_XKVLIST);
    ASSERT_GT(size, 0);
    for (int n = size; n >= 0; n--) {
        // A vector of exactly n bytes lets a memory checker notice a write past the end. For n = 0
        // one byte is allocated so that data() points at something, while the length passed on is
        // still 0.
        std::vector<unsigned char> buf((size_t)n + (n == 0));
        // One byte short leaves no room for ED, so even a buffer that holds the pairs must be
        // refused with -1 and not end early.
        EXPECT_EQ(XKVListPackToBuffer(l, XKVL_FMT_XKVLIST, buf.data(), n), n == size ? size : -1) << n;
    }
}

namespace {

// Common pairs (text keys, Int or inline String values) and pairs of every
// other kind whose size is exact too, so the size equals what is written.
XKVPair* common_pair(int i) {
    // Odd numbers give Ints and even ones Strings. The same i gives an equal pair on each call,
    // which the relinking test uses to build its expected list.
    std::string k = "key-" + std::to_string(i);
    return i % 2 ? XKVPairInt(k.c_str(), i * 100) : XKVPairString(k.c_str(), ("value " + std::to_string(i)).c_str());
}
// i is the position in the layout, so it selects the kind as well as the value: an o at position 2
// is a Binary, one at position 5 an integer-keyed String.
XKVPair* other_pair(int i) {
    switch (i % 4) {
    case 0:
        return XKVuPairInt("typed", 9, i);
    case 1:
        return XKiVPairString(i, "by number");
    case 2:
        return XKVPairBinary("bin", "\x00\x01", 2);
    default:
        return XKVPairLong("long", (ulong64_t)i);
    }
}

} // namespace

// The size is the same sum wherever the pairs of other kinds sit, at the
// head, in the middle, at the tail or nowhere, and it is what is written.
TEST(KvXKVList, SizeIsExactWhereverOtherPairsSit) {
    // c stands for a common pair and o for one of another kind. The empty layout gives the bare C5
    // 60 ED.
    const char* layouts[] = {"cccccc", "occccc", "ccocc", "ccccco", "ococoo", "o", "c", ""};
    for (const char* layout : layouts) {
        XList l;
        std::vector<unsigned char> want = {0xC5, 0x60};
        int i = 0;
        for (const char* c = layout; *c; c++, i++) {
            XKVPair* p = *c == 'c' ? common_pair(i) : other_pair(i);
            XList one;
            // The pair is copied because p itself goes into l below, and one frees what it holds
            // at the end of the round.
            XKVListAddPair(one, XKVPairDup(p));
            std::vector<unsigned char> b = bytes(packed(one, XKVL_FMT_XKVLIST).c_str());
            // Packed alone, a pair stands between the two header bytes and ED. Taking those off
            // leaves just its own bytes, and joining them gives the expected form of the whole
            // list.
            want.insert(want.end(), b.begin() + 2, b.end() - 1);
            XKVListAddPair(l, p);
        }
        want.push_back(0xED);
        EXPECT_EQ(XKVListPackedSize(l, XKVL_FMT_XKVLIST), (int)want.size()) << layout;
        EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), hex(want.data(), want.size())) << layout;
    }
}

// A caller may relink pairs through the public record: what is packed, and
// what is counted, are the pairs reached from the head, whatever the links
// back and the tail say.
TEST(KvXKVList, SizeFollowsTheLinksFromTheHead) {
    enum Change { kIntact, kBackLinkCut, kBackLinkToHead, kSkippedForward, kAppendedForward, kLastUnlinked };
    for (Change change : {kIntact, kBackLinkCut, kBackLinkToHead, kSkippedForward, kAppendedForward, kLastUnlinked}) {
        XList l;
        // Keeps a pointer to each pair, whatever the links say later. Without it, p[4] could not
        // be found again after it is skipped.
        std::vector<XKVPair*> p;
        for (int i = 0; i < 6; i++) {
            XKVListAddPair(l, common_pair(i));
            p.push_back(l.l->u.unp.tail);
        }
        // Built for each change but linked in by hand in one case only. It is not added to l
        // through a call, so the test frees it itself.
        XKVPair* extra = common_pair(6);
        std::vector<int> reached = {0, 1, 2, 3, 4, 5};
        switch (change) {
        case kIntact:
            break;
        case kBackLinkCut:
            p[3]->prev = nullptr;
            break;
        case kBackLinkToHead:
            p[4]->prev = p[0];
            break;
        case kSkippedForward:
            p[3]->next = p[5]; // p[4] still links back to p[3] and on to p[5]
            reached = {0, 1, 2, 3, 5};
            break;
        case kAppendedForward:
            p[5]->next = extra; // the tail is not moved on
            extra->prev = p[5];
            reached = {0, 1, 2, 3, 4, 5, 6};
            break;
        case kLastUnlinked:
            p[4]->next = nullptr; // the tail still names p[5]
            reached = {0, 1, 2, 3, 4};
            break;
        }
        XList want;
        // The expected list is made from new pairs with the same numbers, so its links are
        // regular.
        for (int i : reached)
            XKVListAddPair(want, common_pair(i));
        EXPECT_EQ(XKVListPackedSize(l, XKVL_FMT_XKVLIST), XKVListPackedSize(want, XKVL_FMT_XKVLIST)) << change;
        EXPECT_EQ(packed(l, XKVL_FMT_XKVLIST), packed(want, XKVL_FMT_XKVLIST)) << change;
        // Put the links back so that the list frees what it holds.
        for (size_t i = 0; i < p.size(); i++) {
            // The links are rebuilt from the vector, with null at both ends. This has to happen
            // before l is destroyed, and before extra is freed below, or p[5] could still point to
            // it.
            p[i]->prev = i ? p[i - 1] : nullptr;
            p[i]->next = i + 1 < p.size() ? p[i + 1] : nullptr;
        }
        XKVPairFree(extra);
    }
}

// Text-keyed Strings and Ints of every length class, with Int values at each
// VLP group boundary and both signs, read back from the compact form: each
// pair is the one written, in order, and the bytes written back are those read.
TEST(KvXKVList, CommonPairsOfEveryLengthReadBack) {
    // The values lie on both sides of the steps from one to two groups (126, 127), two to three
    // (16383, 16384) and three to four (2097151, 2097152). The two int limits need five groups.
    const int values[] = {0,     126,     127,         300,         16383,   16384, 2097151,
                          2097152, -1,    -300,        -16384,      INT_MAX, INT_MIN};
    for (size_t klen : kTextLengths) {
        std::string key = text_of(klen, 'a');
        XList l;
        for (size_t vlen : kTextLengths)
            XKVListAddString(l, key.c_str(), text_of(vlen, 'A').c_str());
        for (int v : values)
            XKVListAddInt(l, key.c_str(), v);
        int n;
        // The buffer belongs to l, which stays alive to the end of the round, so buf can still be
        // compared after back was read from it.
        unsigned char* buf = XKVListGetPacked(l, XKVL_FMT_XKVLIST, &n);
        ASSERT_NE(buf, nullptr) << klen;
        XKVList* back = XKVListFromBuffer(buf, n, XKVL_FMT_XKVLIST | XKVL_FMT_BORROW);
        ASSERT_NE(back, nullptr) << klen;
        // The pairs are followed by their links from the head and not looked up, because they
        // share one key and the order is part of what is checked.
        XKVPair* p = back->u.unp.head;
        for (size_t vlen : kTextLengths) {
            ASSERT_NE(p, nullptr) << klen << " " << vlen;
            EXPECT_EQ(p->type_flags & 0xF, XKVTypeString);
            EXPECT_EQ(std::string(XKVListKey(p)), key);
            EXPECT_EQ(std::string(p->value.str), text_of(vlen, 'A')) << klen << " " << vlen;
            EXPECT_EQ(p->list, back);
            p = p->next;
        }
        for (int v : values) {
            ASSERT_NE(p, nullptr) << klen << " " << v;
            EXPECT_EQ(p->type_flags & 0xF, XKVTypeInt);
            EXPECT_EQ(std::string(XKVListKey(p)), key);
            EXPECT_EQ(p->value.i, v) << klen;
            p = p->next;
        }
        EXPECT_EQ(p, nullptr);
        // INT_MIN was added last, so the tail must hold it, which checks the tail apart from the
        // walk above.
        EXPECT_EQ(back->u.unp.tail->value.i, INT_MIN);
        EXPECT_EQ(packed(back, XKVL_FMT_XKVLIST), hex(buf, (size_t)n)) << klen;
        XKVListFree(back);
    }
}

// Numbers cut short at the end of the bytes, where fewer bytes are left than
// the longest number read without a call: refused, as inside the bytes.
TEST(KvXKVList, NumbersCutAtTheEndOfTheBytesAreRefused) {
    kvtest::PrintCapture quiet;
    // A group without 0x80 promises another one, so 01 at the end is unfinished, and FF alone is a
    // sign with no magnitude. The last two strings break off in the length of a value and in the
    // length of a key.
    for (const char* h : {"C5 60 01 81 61 00 01", "C5 60 01 81 61 00 01 01", "C5 60 01 81 61 00 FF",
                          "C5 60 00 81 61 00 01", "C5 60 00 01"}) {
        auto b = bytes(h);
        EXPECT_EQ(XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_XKVLIST | XKVL_FMT_BORROW), nullptr) << h;
    }
    // Ended by the bytes, not by ED: still read.
    auto b = bytes("C5 60 01 81 61 00 02 AC");
    XList l(XKVListFromBuffer(b.data(), (int)b.size(), XKVL_FMT_XKVLIST | XKVL_FMT_BORROW));
    ASSERT_NE(l.l, nullptr);
    int r;
    EXPECT_EQ(XKVListGetIntValue(l, "a", &r), 300);
}

// Every integer-key and user-type constructor: the public type_flags holds
// only the value type, the key kind and the user type (the library keeps its
// own state elsewhere), on the pairs as made and as read back from the
// compact form; then the integer-key lookups on both.
TEST(KvXKVList, IntegerKeyAndUserTypeConstructors) {
    // inner has its own guard, so the List constructors must copy it. The ListPtr form takes its
    // argument over, which is why it is given a duplicate.
    XList inner;
    XKVListAddInt(inner, "x", 1);
    struct Case {
        // In the expected flags the low four bits are the value type, 0x10 marks an integer key
        // and bits 8 to 15 hold the user type. XKVuPairFloat with user type 6 thus gives 0x600 |
        // 0x07 = 0x607.
        const char* name;
        XKVPair* pair;
        int flags;
    } cases[] = {
        {"XKiVPairString", XKiVPairString(1, "s"), 0x10},
        {"XKiVPairInt", XKiVPairInt(2, -3), 0x11},
        {"XKiVPairInt again", XKiVPairInt(2, 5), 0x11},
        {"XKiVPairBinary", XKiVPairBinary(3, "\x01\x02", 2), 0x12},
        {"XKiVPairList", XKiVPairList(4, inner), 0x13},
        {"XKiVPairListPtr", XKiVPairListPtr(5, XKVListDup(inner)), 0x13},
        {"XKiVPairEmpty", XKiVPairEmpty(6), 0x14},
        {"XKiVPairUnicode", XKiVPairUnicode(7, L"w"), 0x15},
        {"XKiVPairLong", XKiVPairLong(8, 0x123456789ull), 0x16},
        {"XKiVPairFloat", XKiVPairFloat(9, 2.5), 0x17},
        {"XKVuPairString", XKVuPairString("2", 0x105, "text key"), 0x500}, // the low 8 bits
        {"XKVuPairInt", XKVuPairInt("ui", 9, 4), 0x901},
        {"XKVuPairBinary", XKVuPairBinary("ub", 1, "\xFF", 1), 0x102},
        {"XKVuPairList", XKVuPairList("ul", 2, inner), 0x203},
        {"XKVuPairEmpty", XKVuPairEmpty("ue", 3), 0x304},
        {"XKVuPairUnicode", XKVuPairUnicode("uw", 4, L"w"), 0x405},
        {"XKVuPairLong", XKVuPairLong("un", 255, 1), 0xFF06},
        {"XKVuPairFloat", XKVuPairFloat("uf", 6, -1.5), 0x607},
    };
    XList l;
    for (const Case& c : cases) {
        ASSERT_NE(c.pair, nullptr) << c.name;
        EXPECT_EQ(c.pair->type_flags, c.flags) << c.name;
        XKVListAddPair(l, c.pair);
    }
    int len = 0;
    unsigned char* packed_bytes = XKVListGetPacked(l, XKVL_FMT_XKVLIST, &len);
    ASSERT_NE(packed_bytes, nullptr);
    // The bytes are copied because the buffer belongs to l, and l is unpacked again by the lookups
    // further down.
    std::vector<unsigned char> compact(packed_bytes, packed_bytes + len);
    XList back(XKVListFromBuffer(compact.data(), len, XKVL_FMT_XKVLIST));
    // The count makes back read its pairs. Until then it is packed, and its head could not be used
    // in the next statement.
    ASSERT_EQ(XKVListGetNumOfPairs(back), (int)(sizeof cases / sizeof cases[0]));
    XKVPair* p = back.l->u.unp.head;
    for (const Case& c : cases) {
        EXPECT_EQ(p->type_flags, c.flags) << c.name << " read back";
        p = p->next;
    }

    for (XKVList* list : {l.l, back.l}) {
        int r = 9;
        EXPECT_STREQ(XKiVListGetStringValue(list, 1, &r), "s");
        EXPECT_EQ(r, 1);
        EXPECT_EQ(XKiVListGetIntValue(list, 2, &r), -3) << "the integer key 2, not the text key \"2\"";
        // A String converts even if it has no digits: the value is 0 and r is 1. The Binary below
        // cannot be converted and gives -1 in both, while the unknown key 99 gives -1 with r = 0.
        EXPECT_EQ(XKiVListGetIntValue(list, 1, &r), 0) << "atoi of s";
        EXPECT_EQ(r, 1);
        EXPECT_EQ(XKiVListGetIntValue(list, 3, &r), -1);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(XKiVListGetIntValue(list, 99, &r), -1);
        EXPECT_EQ(r, 0);
        int blen = 0;
        const void* bin = XKiVListGetBinaryValue(list, 3, &r, &blen);
        ASSERT_NE(bin, nullptr);
        EXPECT_EQ(blen, 2);
        EXPECT_EQ(memcmp(bin, "\x01\x02", 2), 0);
        EXPECT_EQ(XKiVListGetBinaryValue(list, 1, &r, &blen), nullptr) << "a String gives none";
        EXPECT_EQ(r, -1);
        XKVList* nested = XKiVListGetListValue(list, 4, &r);
        ASSERT_NE(nested, nullptr);
        EXPECT_EQ(XKVListGetIntValue(nested, "x", &r), 1);
        EXPECT_NE(XKiVListGetListValue(list, 5, &r), nullptr);
        EXPECT_EQ(XKiVListGetListValue(list, 6, &r), nullptr);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(XKiVListGetLongValue(list, 8, &r), 0x123456789ull);
        // An Int read as a Long is sign-extended, so -3 compares equal to the 64-bit pattern of
        // -3.
        EXPECT_EQ(XKiVListGetLongValue(list, 2, &r), (ulong64_t)-3);
        EXPECT_DOUBLE_EQ(XKiVListGetFloatValue(list, 9, &r), 2.5);
        EXPECT_EQ(XKVListType(XKiVListGetPair(list, 6, &r)), XKVTypeEmpty);
        EXPECT_EQ(XKVListUnicodeValue(XKiVListGetPair(list, 7, &r)), std::wstring(L"w"));
        // The scan by id: both pairs of id 2, then none.
        XKVPair* first = XKiVListGetPair(list, 2, &r);
        ASSERT_NE(first, nullptr);
        // The search goes on behind the last match, so the call depends on the XKiVListGetPair
        // before it.
        XKVPair* second = XKiVListGetNextPair(list, 2, &r);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(XKVListIntValue(second), 5);
        EXPECT_EQ(XKiVListGetNextPair(list, 2, &r), nullptr);
        EXPECT_EQ(r, 0);
        // User-typed text keys are found by text, with their user type.
        XKVPair* typed = XKVListGetPair(list, "un", &r);
        EXPECT_EQ(XKVListUType(typed), 255);
        EXPECT_EQ(XKVListKType(typed), 0);
        EXPECT_EQ(XKVListKType(first), 1);
        EXPECT_EQ(XKiVListKey(first), 2);
        // A text key gives -1 here, but -1 can also be a real integer key. XKVListKType has to be
        // asked to tell the two apart.
        EXPECT_EQ(XKiVListKey(typed), -1);
    }
    // With a null list r is set to 0, the same as for a key that is not there, so it is not
    // reported as malformed.
    int r = 9;
    EXPECT_EQ(XKiVListGetPair(nullptr, 1, &r), nullptr);
    EXPECT_EQ(r, 0);
}
