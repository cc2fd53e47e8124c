// Exported helpers of the service library called by their C names: the raw
// padded cipher, a thread started with its extended form, semaphore posts by
// count, appending formats, copies and trims, list resets, and the list
// operations that replace or empty.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include "kestova/gformat.h"
#include "kestova/glist.h"
#include "kestova/gsafe.h"
#include "kestova/gservice.h"
#include "kestova/kvlist.h"
#include "kv_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// FIPS-197 C.1: this key turns 00112233445566778899AABBCCDDEEFF into
// 69C4E0D86A7B0430D8CDB78070B4C55A.
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";

// The second argument of GAESMakeKey sets the direction, 0 to encrypt and 1 to decrypt, and a key
// made for one is refused by the other. That is why two keys are built from the same text.
TEST(ExportedAes, PaddedEcbByTheCNames) {
    AESKeyInstance enc, dec;
    ASSERT_EQ(GAESMakeKey(&enc, 0, 128, kKey), 1);
    ASSERT_EQ(GAESMakeKey(&dec, 1, 128, kKey), 1);
    Bytes fips = kvtest::bytes("00112233445566778899AABBCCDDEEFF");
    Bytes out(32);
    ASSERT_EQ(GAESEncrypt(&enc, fips.data(), 16, out.data()), 32) << "a whole block gets a block of padding";
    // Only the first 16 bytes are compared with the published vector; the other 16 are the
    // encrypted padding block.
    EXPECT_EQ(kvtest::hex(out.data(), 16), "69 C4 E0 D8 6A 7B 04 30 D8 CD B7 80 70 B4 C5 5A");
    // The lengths sit around the block edge. Padding always adds at least one byte, so 15 bytes
    // become 16, 16 become 32, and 100 become (100 / 16 + 1) * 16 = 112.
    for (int len : {0, 1, 15, 16, 17, 100}) {
        // Padding adds at most 16 bytes, so len + 16 is enough room for either direction.
        Bytes in(len), enc_out(len + 16), back(len + 16);
        for (int i = 0; i < len; i++)
            in[i] = (uint8_t)(7 * i + 1);
        int n = GAESEncrypt(&enc, in.data(), len, enc_out.data());
        EXPECT_EQ(n, (len / 16 + 1) * 16) << len;
        EXPECT_EQ(GAESDecrypt(&dec, enc_out.data(), n, back.data()), len) << len;
        // Drops the spare room behind the decrypted bytes so that the whole vectors can be
        // compared.
        back.resize(len);
        EXPECT_EQ(back, in) << len;
    }
    // A missing key or one for the wrong direction gives -5; input that is not a multiple of 16
    // gives -8.
    struct Refusal {
        const char* name;
        AESKeyInstance* key;
        int len;
        bool decrypt;
        int result;
    } refusals[] = {
        {"decrypt with the encryption key", &enc, 32, true, -5},
        {"encrypt with the decryption key", &dec, 16, false, -5},
        {"not whole blocks", &dec, 31, true, -8},
        {"no key", nullptr, 16, false, -5},
    };
    for (const Refusal& r : refusals) {
        Bytes scratch(48);
        // The decrypt rows read the ciphertext made above. Its full 32 bytes are valid, so the
        // first row can be refused only because of the key.
        int got = r.decrypt ? GAESDecrypt(r.key, out.data(), r.len, scratch.data())
                            : GAESEncrypt(r.key, fips.data(), r.len, scratch.data());
        EXPECT_EQ(got, r.result) << r.name;
    }
    // Byte 31 lies in the second block, which holds nothing but padding. ECB decrypts each block
    // on its own, so the change garbles that block alone, and the padding check reports it as -8.
    Bytes flipped = out, back(32);
    flipped[31] ^= 0x01; // the padding no longer reads as padding
    EXPECT_EQ(GAESDecrypt(&dec, flipped.data(), 32, back.data()), -8);
}

TEST(ExportedThreads, StartExRunsTheEntryAndPostCountReleasesThatMany) {
    TGSemaphore s;
    ASSERT_EQ(g_sem_init(&s, "unused", 0, 1), 0);
    struct Arg {
        TGSemaphore* s;
        int seen;
    } arg{&s, 0};
    TGThreadDescriptor id = 0;
    // Far too small to run a thread on, which fits its role as an argument that is only accepted.
    char stack[64];
    // The stack, its size and the priority are accepted and not used.
    ASSERT_EQ(g_thread_start_ex(
                  [](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      a->seen = 42;
                      // Adds three posts in one call. The thread uses the caller's locals here, so
                      // they must stay alive until the join.
                      g_sem_post_count(a->s, 3);
                      return nullptr;
                  },
                  &arg, &id, stack, sizeof stack, 99),
              0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(g_thread_join(id), 0);
    EXPECT_EQ(arg.seen, 42);
    int value = -1;
    sem_getvalue(&s, &value);
    EXPECT_EQ(value, 3);
    // A count of 0 is a success that leaves the value at 3, not an error.
    EXPECT_EQ(g_sem_post_count(&s, 0), 0);
    sem_getvalue(&s, &value);
    EXPECT_EQ(value, 3);
    // Try-waits are used so that a wrong count fails at once instead of blocking. Three succeed
    // and the fourth must be refused.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sem_trywait(&s), 0);
    EXPECT_NE(sem_trywait(&s), 0);
    EXPECT_EQ(g_sem_destroy(&s), 0);
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments from the third on against the format in the second.
int append(GSTRBUF* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int append(GSTRBUF* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vgssnprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

// Appending through the va_list form: a growable buffer takes everything, a
// fixed one keeps what fits and says how much.
TEST(ExportedFormat, VgssnprintfAppends) {
    GSTRBUF grow;
    // Starts with a size of 4, well below the 15 characters of the final text, so the buffer has
    // to grow. Each append returns its own length, 11 and then 4, not the running total.
    ASSERT_EQ(gstrinit(&grow, nullptr, 4, 1), 0);
    EXPECT_EQ(append(&grow, "%s=%d", "count", 12345), 11);
    EXPECT_EQ(append(&grow, ",%c%x", 'h', 255), 4);
    EXPECT_STREQ(grow.str, "count=12345,hff");
    gstrfree(&grow);

    char storage[8];
    GSTRBUF fixed;
    // Eight bytes hold seven characters and the terminator. After "abc" there is room for four
    // more, so "defg" is kept and the cut shows as a negative result.
    ASSERT_EQ(gstrinit(&fixed, storage, sizeof storage, 0), 0);
    EXPECT_EQ(append(&fixed, "abc"), 3);
    EXPECT_LT(append(&fixed, "%s", "defghij"), 0) << "cut: 4 of 7 characters kept";
    EXPECT_STREQ(storage, "abcdefg");
    gstrfree(&fixed);
}

TEST(ExportedText, CopiesTrimsAndListReset) {
    char* copy = safe_strnew("text");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "text");
    // The copy is heap memory that belongs to the caller.
    free(copy);
    EXPECT_EQ(safe_strnew(nullptr), nullptr);

    // Only spaces and tabs at the right end are removed; leading blanks and a trailing newline
    // stay.
    struct Trim {
        const char* in;
        const char* out;
    } trims[] = {{"a b \t ", "a b"}, {"  lead", "  lead"}, {" \t", ""}, {"", ""}, {"x\n", "x\n"}};
    for (const Trim& t : trims) {
        // The trim works in place, so each literal is first copied into writable storage.
        std::string s = t.in;
        EXPECT_STREQ(StringTrimRight(s.data()), t.out) << '"' << t.in << '"';
    }
    EXPECT_EQ(StringTrimRight(nullptr), nullptr);

    // InitList only marks the list empty: the nodes it held are not touched.
    PLIST l = ListCreate();
    int a = 1, b = 2;
    PNODE na = ListAddTail(l, &a);
    ListAddTail(l, &b);
    // Saves the head, tail and count before InitList clears them; without this copy the two nodes
    // could no longer be reached through the list.
    LIST held = *l;
    InitList(l);
    EXPECT_EQ(l->pNodeHead, nullptr);
    EXPECT_EQ(l->pNodeTail, nullptr);
    EXPECT_EQ(l->nObjectsCount, 0u);
    EXPECT_EQ(na->pObject, &a);
    EXPECT_EQ(na->pNodeNext, held.pNodeTail);
    *l = held; // give the nodes back so they are freed with the list
    ListDelete(l);
    InitList(nullptr);
}

TEST(ExportedKvLists, ReplaceEmptyCopyAndFree) {
    XKVList* x = XKVListCreate();
    XKVListAddInt(x, "a", 1);
    XKVListAddInt(x, "b", 2);
    XKVListAddInt(x, "c", 3);
    int r;
    // Points at a pair held by x. The row that replaces it comes last because the refusal rows
    // still need it.
    XKVPair* b = XKVListGetPair(x, "b", &r);
    XKVList* other = XKVListCreate();
    struct Case {
        const char* name;
        XKVList* list;
        XKVPair* old_pair;
        XKVPair* fresh;
        int result;
        const char* after;
    } cases[] = {
        {"no old pair", x, nullptr, nullptr, 0, "(\"a\"=1,\"b\"=2,\"c\"=3)"},
        {"null list", nullptr, b, nullptr, -1, "(\"a\"=1,\"b\"=2,\"c\"=3)"},
        {"pair of another list", other, b, nullptr, -1, "(\"a\"=1,\"b\"=2,\"c\"=3)"},
        {"in place", x, b, XKVPairString("B", "two"), 1, "(\"a\"=1,\"B\"=\"two\",\"c\"=3)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XKVListReplacePair(c.list, c.old_pair, c.fresh), c.result) << c.name;
        // x is printed after every row, including those that pass another list, because a refused
        // call must leave it unchanged.
        char* text = XKVListToString(x);
        EXPECT_STREQ(text, c.after) << c.name;
        free(text);
    }
    EXPECT_EQ(XKVListDeleteAll(x), 1);
    EXPECT_EQ(XKVListGetNumOfPairs(x), 0);
    EXPECT_EQ(XKVListNextPair(x), nullptr) << "the cursor went with the pairs";
    // An emptied list must still accept new pairs.
    XKVListAddInt(x, "again", 1);
    EXPECT_EQ(XKVListGetNumOfPairs(x), 1);
    // Null gives 0 here, while TKVListDeleteAll below answers null with -1.
    EXPECT_EQ(XKVListDeleteAll(nullptr), 0);
    // A packed list is emptied by dropping its bytes.
    XKVListGetPacked(x, XKVL_FMT_XKVLIST, nullptr);
    EXPECT_EQ(XKVListDeleteAll(x), 1);
    EXPECT_EQ(XKVListIsEmpty(x), 1);
    XKVListFree(x);
    XKVListFree(other);

    TKVList* t = TKVListCreate();
    TKVListAddString(t, "s", "v");
    TKVList* inner = TKVListCreate();
    TKVListAddInt(inner, "i", 7);
    // From here on inner belongs to t, so it is not freed separately and must not be used once t
    // has been emptied.
    TKVListInsertList(t, "l", inner);
    TKVList* copy = dup_kv_list(t);
    ASSERT_NE(copy, nullptr);
    char* a = TKVListToString(t);
    char* c = TKVListToString(copy);
    EXPECT_STREQ(a, c);
    EXPECT_STREQ(c, "(\"s\"=\"v\",\"l\"=(\"i\"=7))");
    free(a);
    free(c);
    EXPECT_NE(TKVListGetListValue(copy, "l", nullptr), inner) << "a deep copy";
    EXPECT_EQ(dup_kv_list(nullptr), nullptr);
    // Emptying t while copy is still alive, then freeing both, also relies on the two sharing no
    // pairs.
    EXPECT_EQ(TKVListDeleteAll(t), 1);
    EXPECT_EQ(t->list, nullptr);
    EXPECT_EQ(TKVListGetPair(t, "s", nullptr), nullptr);
    EXPECT_EQ(TKVListAddInt(t, "after", 1), KVResultSuccessful);
    EXPECT_EQ(TKVListDeleteAll(nullptr), -1);
    EXPECT_EQ(kv_list_free(t), 0);
    EXPECT_EQ(kv_list_free(copy), 0);
    EXPECT_EQ(kv_list_free(nullptr), -1);
}

} // namespace
