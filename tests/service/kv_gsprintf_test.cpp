// The formatting engine core: conversions, padding, cut texts and growth.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "service/format/gsprintf.h"

namespace {

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = vgsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    // A cut text returns a negative count, so output too long for 256 bytes fails here.
    EXPECT_GE(n, 0) << f;
    return buf;
}

// Not checked by the compiler, so null and empty formats reach the engine.
int vgsnprintf_of(char* b, int size, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = vgsnprintf(b, size, f, ap);
    va_end(ap);
    return n;
}

TEST(KvGsprintf, IntegerConversionsAndFlags) {
    EXPECT_EQ(fmt("%x", 255), "ff");
    EXPECT_EQ(fmt("%X", 255), "FF");
    EXPECT_EQ(fmt("%#X", 255), "0XFF");
    EXPECT_EQ(fmt("%#x", 255), "0xff");
    EXPECT_EQ(fmt("%#o", 255), "0377");
    // The octal prefix is added even to zero, giving two digits, while zero in hexadecimal gets no
    // prefix.
    EXPECT_EQ(fmt("%#o", 0), "00");
    EXPECT_EQ(fmt("%#x", 0), "0");
    // Zeros go between the sign and the digits, and the width of 5 includes the sign.
    EXPECT_EQ(fmt("%05d", -42), "-0042");
    EXPECT_EQ(fmt("%-5d|", 42), "42   |");
    EXPECT_EQ(fmt("%+d", 0), "+0");
    EXPECT_EQ(fmt("%.0d", 0), "");
    EXPECT_EQ(fmt("%.3d", 7), "007");
    EXPECT_EQ(fmt("%#08x", 255), "0x0000ff");
    EXPECT_EQ(fmt("%08x", 255), "000000ff");
    EXPECT_EQ(fmt("%d", (int)0x80000000u), "-2147483648");
    EXPECT_EQ(fmt("%u", 4294967295u), "4294967295");
    EXPECT_EQ(fmt("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |");
    EXPECT_EQ(fmt("%hd", 65535), "-1");
}

TEST(KvGsprintf, TextCharAndFloat) {
    char b[16];
    // Goes round the checked helper, since a constant null for %s could draw a compiler warning.
    vgsnprintf_of(b, sizeof b, "%s", (const char*)nullptr);
    EXPECT_STREQ(b, "(null)");
    EXPECT_EQ(fmt("%.2s", "hello"), "he");
    EXPECT_EQ(fmt("%5s", "ab"), "   ab");
    EXPECT_EQ(fmt("%.*s", 3, "abcdef"), "abc");
    EXPECT_EQ(fmt("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(fmt("%.16g", 1.5), "1.5");
    EXPECT_EQ(fmt("%8.3f|", 3.14159), "   3.142|");
    EXPECT_EQ(fmt("100%% sure"), "100% sure");
}

TEST(KvGsprintf, FixedBufferCutsAndReportsKeptCount) {
    char b[4];
    EXPECT_EQ(gsnprintf(b, 4, "abc"), 3);
    EXPECT_STREQ(b, "abc");
    // Four characters and a terminator need five bytes, so three are kept and the count comes back
    // negative.
    EXPECT_EQ(gsnprintf(b, 4, "abcd"), -3);
    EXPECT_STREQ(b, "abc");
    // Only the terminator fits. Nothing is kept, yet the result is -1, so it still differs from an
    // empty text's 0.
    EXPECT_EQ(gsnprintf(b, 1, "abc"), -1);
    EXPECT_STREQ(b, "");
    const char* empty = "";
    EXPECT_EQ(vgsnprintf_of(b, 0, empty), 0);
    EXPECT_EQ(gsnprintf(b, 4, nullptr), -1);
}

TEST(KvGsprintf, GrowableBufferAppendsAndMovesToHeap) {
    char local[1024];
    GSTRBUF s;
    ASSERT_EQ(gstrinit(&s, local, sizeof local, 1), 0);
    EXPECT_EQ(gssnprintf(&s, "a"), 1);
    EXPECT_EQ(gssnprintf(&s, "b"), 1);
    EXPECT_STREQ(s.str, "ab");
    // Two of the 1024 bytes are used; the terminator's byte still counts as room.
    EXPECT_EQ(s.rsize, 1022);
    // The next text starts at the beginning again, so "ab" must not appear before it.
    gstrreset(&s);
    std::string big(1500, 'x');
    EXPECT_EQ(gssnprintf(&s, "%s", big.c_str()), 1500);
    EXPECT_NE(s.str, local);
    EXPECT_EQ(s.size, 2536);
    EXPECT_EQ(std::string(s.str), big);
    // The local buffer was filled to its last byte before the move and has no terminator, hence
    // the explicit length.
    EXPECT_EQ(std::string(local, 1024), big.substr(0, 1024));
    EXPECT_EQ(gstrfree(&s), 0);
    EXPECT_EQ(gstrinit(&s, nullptr, 0, 0), -1);
}

} // namespace
