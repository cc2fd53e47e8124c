// The formatting engine against glibc's snprintf, its documented differences,
// the format analyser, the print hook and the hex dump.
#include <gtest/gtest.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "kestova/gformat.h"
#include "kv_testing.h"

using kvtest::PrintCapture;

namespace {

// No format attribute: the engine's own letters ('b', and the ones that end
// a print) reach it without the compiler's checks.
std::string ours(const char* f, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, f);
    // A negative result means the text was cut or refused. It is reported with the format, and the
    // helper then returns an empty string.
    int n = vgsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    EXPECT_GE(n, 0) << f;
    // The string is built from the returned count rather than up to the terminator, so a wrong
    // count fails the comparison too.
    return std::string(buf, n < 0 ? 0 : (size_t)n);
}

// The reference side. vsnprintf returns the full length even when it cuts the text, and that
// length is used to build the string, so formats given to this helper must produce fewer than 2048
// characters.
std::string theirs(const char* f, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return std::string(buf, n < 0 ? 0 : (size_t)n);
}

// The arguments are expanded twice, once for each side, so they must have no side effects. The
// message shows them as written.
#define SAME(...) EXPECT_EQ(ours(__VA_ARGS__), theirs(__VA_ARGS__)) << #__VA_ARGS__

TEST(FormatEngine, IntegersMatchGlibc) {
    SAME("%d|%i|%u", 0, -1, 0u);
    // INT_MIN has no positive counterpart in an int, so an engine that simply negates it would go
    // wrong here.
    SAME("%d %d", INT_MIN, INT_MAX);
    SAME("%5d|%-5d|%05d|%+d|% d|%+ d", 42, 42, -42, 7, 7, 7);
    // Precision 0 prints nothing at all for the value 0, and any precision switches off the '0'
    // fill: %08.3d of 7 gives five spaces and 007.
    SAME("%.0d|%.3d|%8.3d|%-8.3d|%08.3d", 0, 7, -7, 7, 7);
    SAME("%x %X %#x %#X %#o %o", 255u, 255u, 255u, 255u, 255u, 8u);
    // The prefix counts towards the width, so %#08x of 255 is 0x0000ff, and the value 0 gets no
    // prefix.
    SAME("%#x %#08x %08x %-#8x|", 0u, 255u, 255u, 255u);
    // A negative width taken from the arguments means left-justified: -4 with 3 prints the digit
    // followed by three spaces.
    SAME("%*d|%-*d|%*d|%.*d", 4, 1, 3, 2, -4, 3, 3, 5);
    // The length letters narrow the value first: 65535 as %hd is -1, and 511 as %hhu is 255.
    SAME("%hd %hu %hhd %hhu", 65535, 65535, 255, 511);
    SAME("%ld %lu %lx", LONG_MIN, ULONG_MAX, (unsigned long)LONG_MAX);
    SAME("%lld %llu %llx %llX", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefull, 0xFEDCBA9876543210ull);
    SAME("%zu %zd %jd %ju %td", (size_t)123456789, (ssize_t)-5, (intmax_t)INT64_MIN, (uintmax_t)UINT64_MAX,
         (ptrdiff_t)-77);
    // This comparison needs a C library that knows %b itself.
    SAME("%b %10b %-6b|", 255u, 5u, 2u);
    SAME("%u %o %x", 4294967295u, 4294967295u, 4294967295u);
}

TEST(FormatEngine, TextCharsAndPercentMatchGlibc) {
    // The precision limits the text before the width pads it, so %5.1s of "xyz" is four spaces and
    // an x.
    SAME("%s|%.2s|%5s|%-5s|%.*s|%5.1s|", "hello", "hello", "ab", "ab", 3, "abcdef", "xyz");
    SAME("%c%c|%3c|%-3c|", 'o', 'k', 'x', 'y');
    SAME("100%% sure, %d%%", 5);
    SAME("%s", "");
    SAME("plain text with no directives");
    // The wide texts stay within ASCII, so their conversion does not depend on the locale.
    SAME("%ls|%5ls|%lc", L"wide", L"ab", (wint_t)L'z');
    SAME("%S", L"wide");
}

TEST(FormatEngine, FloatingPointMatchesGlibc) {
    SAME("%f %e %E %g %G", 3.14159, 31415.9, 0.000314159, 1e-10, 1e20);
    // 1.25 is an exact tie in binary and rounds to the even digit, +1.2; '#' keeps the point even
    // without decimals, so 3.0 gives "3.".
    SAME("%8.3f|%-8.2f|%08.2f|%+.1f|% .0f|%#.0f", 3.14159, 2.5, -2.5, 1.25, 2.0, 3.0);
    SAME("%.16g %a %A %F", 1.5, 1.0, 0.5, 12.0);
    SAME("%*.*f|%-*.*e", 10, 2, 3.14159, 12, 3, 2.71828);
    SAME("%Lf %.3Le", 1.5L, 123456.789L);
    SAME("%f %f %e", (double)INFINITY, (double)-INFINITY, (double)NAN);
    // Produces 301 digits, a point and 300 decimals, 602 characters in all, far more than a small
    // fixed scratch buffer would hold.
    SAME("%.300f", 1e300);
}

TEST(FormatEngine, DocumentedDifferencesFromGlibc) {
    // Pointers: lower-case hex without a prefix; a null pointer is 0.
    EXPECT_EQ(ours("%p", (void*)255), "ff");
    EXPECT_EQ(ours("%p", (void*)nullptr), "0");
    EXPECT_EQ(ours("%08p|%.4p", (void*)255, (void*)1), "000000ff|0001");
    // '#' with 'o' always adds its '0'; 'b' takes no prefix.
    EXPECT_EQ(ours("%#o", 0u), "00");
    // The precision already makes 010 of the value 8, and the extra '0' still goes in front.
    EXPECT_EQ(ours("%#.3o", 8u), "0010");
    EXPECT_EQ(ours("%#b", 5u), "101");
    // '0' fill applies to texts and characters too.
    EXPECT_EQ(ours("%05s|%03c", "ab", 'x'), "000ab|00x");
    // A conversion outside the table is written as itself and ends the print.
    int n = 0;
    // The pointer is never written through: n stays 0, and the text after the unknown letter,
    // along with its argument, is left out.
    EXPECT_EQ(ours("a%nb%d", &n, 5), "an");
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ours("x%ky", 1), "xk");
    EXPECT_EQ(ours("%m tail"), "m");
    // Width never pads a percent sign.
    EXPECT_EQ(ours("%5%|"), "%|");
    // A directive cut by the end of the format writes nothing.
    EXPECT_EQ(ours("abc%"), "abc");
    EXPECT_EQ(ours("abc%-08"), "abc");
    // A floating-point directive longer than 255 characters formats to nothing.
    std::string longDir = "[%" + std::string(300, '0') + "5f]";
    // The brackets show that only the overlong directive vanishes; the text on both sides is still
    // written.
    EXPECT_EQ(ours(longDir.c_str(), 1.5), "[]");
}

// A text that fits returns its length, and a cut one returns minus the number of characters kept:
// 12345 in four bytes leaves "123" and gives -3. With room for the terminator alone the result is
// -1, so that a cut cannot be mistaken for an empty success.
TEST(FormatEngine, FixedBufferResults) {
    char b[4];
    EXPECT_EQ(gsnprintf(b, 4, "%s", "abc"), 3);
    EXPECT_EQ(gsnprintf(b, 4, "%d", 12345), -3);
    EXPECT_STREQ(b, "123");
    EXPECT_EQ(gsnprintf(b, 4, "%05d", 1), -3);
    EXPECT_STREQ(b, "000");
    EXPECT_EQ(gsnprintf(b, 1, "%s", "abc"), -1);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(gsnprintf(nullptr, 10, "%s", "abc"), -1);
    // With nothing to write, even a null buffer of size 0 is a success.
    EXPECT_EQ(gsnprintf(nullptr, 0, "%s", ""), 0);
    char big[8];
    EXPECT_EQ(gsnprintf(big, sizeof big, "%s|%s", "abcdef", "ghi"), -7);
    EXPECT_STREQ(big, "abcdef|");
    EXPECT_EQ(gsnprintf(big, sizeof big, "%.1f", 3.14159), 3);
    // The full text is 3.141590, eight characters, so the last 0 is lost and the result is -7.
    EXPECT_EQ(gsnprintf(big, sizeof big, "%f", 3.14159), -7);
    EXPECT_STREQ(big, "3.14159");
}

TEST(FormatEngine, GrowableBufferGrowsThroughEveryKindOfOutput) {
    GSTRBUF s;
    ASSERT_EQ(gstrinit(&s, nullptr, 16, 2), 0);
    EXPECT_EQ(s.size, 16);
    std::string expect;
    // Each round adds 5 + 1 + 3 + 8 + 1 = 18 characters, so even the first one outgrows the
    // initial 16 bytes, and growth may fall inside any of the four conversions.
    for (int i = 0; i < 200; i++) {
        int n = gssnprintf(&s, "%5d:%-3s%08.3f%c", i, "ab", i / 7.0, '|');
        char t[64];
        int m = snprintf(t, sizeof t, "%5d:%-3s%08.3f%c", i, "ab", i / 7.0, '|');
        EXPECT_EQ(n, m);
        expect += t;
    }
    EXPECT_EQ(std::string(s.str), expect);
    EXPECT_EQ(s.ptr - s.str, (long)expect.size());
    // rsize is the room left, so size minus rsize equals the text length. The reset makes the two
    // equal again.
    EXPECT_EQ(s.size - s.rsize, (int)expect.size());
    EXPECT_EQ(gstrreset(&s), 0);
    EXPECT_EQ(s.rsize, s.size);
    EXPECT_EQ(gstrfree(&s), 0);
    EXPECT_EQ(s.str, nullptr);
    EXPECT_EQ(gstrfree(nullptr), -1);
    EXPECT_EQ(gstrreset(nullptr), -1);
    EXPECT_EQ(gstrinit(nullptr, nullptr, 0, 1), -1);
    EXPECT_EQ(gssnprintf(nullptr, "x"), -1);

    char fixed[8];
    // With a growth step of 0 the buffer stays in the caller's array: expanding is refused and
    // appending cuts at seven characters.
    ASSERT_EQ(gstrinit(&s, fixed, sizeof fixed, 0), 0);
    EXPECT_EQ(gstrexpand(&s, 0), -1);
    EXPECT_EQ(gssnprintf(&s, "%s", "0123456789"), -7);
    EXPECT_STREQ(fixed, "0123456");
}

// A '*' counts as an int argument of its own, ahead of the value it applies to, so %*.*f lists
// int, int, double. A doubled percent sign lists nothing. An unknown letter is recorded as
// SP_UNKNOWN and ends the analysis, so the %d after %n is not listed.
TEST(FormatAnalyser, ArgumentKinds) {
    struct Case {
        const char* fmt;
        std::vector<FMTSPEC> kinds;
    } cases[] = {
        {"%d %s %*.*f %lu", {SP_INT, SP_PCHAR, SP_INT, SP_INT, SP_DOUBLE, SP_ULONG}},
        {"%ld %lld %llu %jd %zu %hd %c", {SP_LONG, SP_LLONG, SP_ULLONG, SP_LLONG, SP_ULONG, SP_INT, SP_INT}},
        {"%x %X %o %b %u %p", {SP_UINT, SP_UINT, SP_UINT, SP_UINT, SP_UINT, SP_ULONG}},
        {"%S %ls %Lf %e %G", {SP_PWCHAR, SP_PWCHAR, SP_LDOUBLE, SP_DOUBLE, SP_DOUBLE}},
        {"100%% %d", {SP_INT}},
        {"%d %n %d", {SP_INT, SP_UNKNOWN}},
        {"%-*d", {SP_INT, SP_INT}},
        {"%.*s", {SP_INT, SP_PCHAR}},
        {"tail %", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        FMTINFO fi;
        int n = parse_printf(&fi, c.fmt);
        // Stops the test on a mismatch, because the loop below indexes the expected kinds up to n.
        ASSERT_EQ(n, (int)c.kinds.size());
        EXPECT_EQ(fi.count, n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(fi.spec[i], c.kinds[(size_t)i]) << i;
    }
    std::string many;
    for (int i = 0; i < 300; i++)
        many += "%d";
    FMTINFO fi;
    // 300 directives are given but the count stops at 255.
    EXPECT_EQ(parse_printf(&fi, many.c_str()), 255);
    EXPECT_EQ(parse_printf(nullptr, "%d"), 0);
}

TEST(FormatAnalyser, KindNames) {
    EXPECT_STREQ(getcargtype(SP_UNKNOWN), "unknown");
    EXPECT_STREQ(getcargtype(SP_PCHAR), "const char*");
    EXPECT_STREQ(getcargtype(SP_ULONG), "unsigned long");
    EXPECT_STREQ(getcargtype(SP_PWCHAR), "const wchar_t*");
    EXPECT_STREQ(getcargtype(SP_LLONG), "long long");
    // Values beyond either end of the enumeration get the same text as SP_UNKNOWN.
    EXPECT_STREQ(getcargtype((FMTSPEC)99), "unknown");
    EXPECT_STREQ(getcargtype((FMTSPEC)-1), "unknown");
}

TEST(PrintHook, InstalledSilencedAndDefault) {
    {
        PrintCapture cap;
        EXPECT_GT(comlib_printf(0, "value %d\n", 5), 0);
        // The stream is null, yet the text still arrives, because the installed hook receives it.
        comlib_fprintf(nullptr, "via %s\n", "fprintf");
        EXPECT_EQ(cap.text(), "value 5\nvia fprintf\n");
    }
    // A null function silences printing, and the print then reports 0 characters.
    comlib_set_print_func(nullptr, nullptr);
    EXPECT_EQ(comlib_printf(3, "silenced %d\n", 1), 0);
}

TEST(PrintHook, HexDump) {
    PrintCapture cap;
    unsigned char data[64] = {};
    // Fills 20 letters from A to T, then the values 0 to 19; the remaining 24 bytes stay 0.
    for (int i = 0; i < 40; i++)
        data[i] = (unsigned char)(i < 20 ? 'A' + i : i - 20);
    // Twenty bytes make one full row of 16 and one of 4, whose hex part is padded so that the text
    // column lines up.
    comlib_dump(data, 20);
    EXPECT_EQ(cap.text(), "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n"
                          "51 52 53 54                                     QRST\n");
    cap.clear();
    // Asks for 40 bytes from offset 20, which still lies inside the array. The 32 shown are the 20
    // small values and 12 of the zeros.
    comlib_dump(data + 20, 40);
    // At most 32 bytes, and bytes below 0x20 show as dots.
    EXPECT_EQ(cap.text(), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ................\n"
                          "10 11 12 13 00 00 00 00 00 00 00 00 00 00 00 00 ................\n");
    cap.clear();
    comlib_dump(nullptr, 5);
    EXPECT_EQ(cap.text(), "");
}

} // namespace
