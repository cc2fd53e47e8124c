// The log printf engine: the usual conversions against the C library's
// printf, the engine's own conversions and rules, limits and failures.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cwchar>
#include <vector>

#include "log_testing.h"
#include "mgmt/log/TLogPrintf.h"

namespace {

// The text is what was written up to the end or the failure; the count is the engine's return
// value, which is negative after a failure even when some text was written.
struct Result {
    std::string text;
    int count;
};

// The engine wants a pointer to a va_list. Where va_list is an array type, a parameter of that
// type is really a pointer and its address has the wrong type, so a local copy is made. The text
// is measured by the output's position, not by a terminator, which keeps NUL bytes in it.
Result vformat(size_t room, const char* f, va_list ap) {
    // The buffer is one byte larger than the room the output is told of, so a terminator after the
    // last character would still land inside it.
    std::vector<char> buf(room + 1, '#');
    TLogMemoryOutput out(nullptr, buf.data(), static_cast<int>(room));
    va_list copy;
    va_copy(copy, ap);
    int n = out.vprintf(f, &copy);
    va_end(copy);
    return {std::string(buf.data(), static_cast<size_t>(out.ptr - buf.data())), n};
}

// For the tests that need a buffer too small for the text.
Result formatIn(size_t room, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    Result r = vformat(room, f, ap);
    va_end(ap);
    return r;
}

Result format(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    Result r = vformat(32768, f, ap);
    va_end(ap);
    return r;
}

// The wanted text is cut at 2047 characters. The longest one asked for, DBL_MAX with %.40f, takes
// about 350.
std::string libc(const char* f, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Formats are not literals here: the table is the point.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"

TEST(LogPrintf, IntegersMatchTheCLibrary) {
    const char* formats[] = {"%d",     "%5d",   "%-5d",   "%05d",  "%+d",   "% d", "%+05d", "%.3d",  "%8.3d",
                             "%-8.3d", "%i",    "%u",     "%x",    "%X",    "%#x", "%#X",   "%#08x", "%o",
                             "%.0d",   "%+.0d", "%08.3x", "%-+6d", "% 06d", "%*d", "%-*d",  "%.*d",  "[%3u]"};
    // INT_MIN has no positive counterpart in an int, so an engine that simply negates the value
    // would get it wrong.
    const int values[] = {0, 1, 7, 42, -42, 255, 65535, INT_MAX, INT_MIN, -1};
    for (const char* f : formats)
        for (int v : values) {
            SCOPED_TRACE(std::string(f) + " " + std::to_string(v));
            // A star takes an int of its own ahead of the value. Without a star the 6 must be left
            // out, or it would be printed as the value.
            bool star = std::strchr(f, '*') != nullptr;
            std::string want = star ? libc(f, 6, v) : libc(f, v);
            Result got = star ? format(f, 6, v) : format(f, v);
            EXPECT_EQ(want, got.text);
            EXPECT_EQ(static_cast<int>(want.size()), got.count);
        }
}

TEST(LogPrintf, LengthsMatchTheCLibrary) {
    EXPECT_EQ(libc("%ld|%lx", LONG_MAX, LONG_MIN), format("%ld|%lx", LONG_MAX, LONG_MIN).text);
    EXPECT_EQ(libc("%lld|%llx", LLONG_MIN, ULLONG_MAX), format("%lld|%llx", LLONG_MIN, ULLONG_MAX).text);
    EXPECT_EQ(libc("%lld", 1234567890123LL), format("%I64d", 1234567890123LL).text);
    EXPECT_EQ(libc("%Lu", 1ULL << 40), format("%Lu", 1ULL << 40).text);
    // The h length keeps the low 16 bits: 70000 becomes 4464, -1 becomes 65535 and 0x12345 becomes
    // 2345.
    EXPECT_EQ(libc("%hd|%hu|%hx", 70000, -1, 0x12345), format("%hd|%hu|%hx", 70000, -1, 0x12345).text);
}

TEST(LogPrintf, CharactersAndStringsMatchTheCLibrary) {
    for (const char* f : {"%c", "%3c", "%-3c|"})
        EXPECT_EQ(libc(f, 'q'), format(f, 'q').text) << f;
    for (const char* f : {"%s", "%10s", "%-10s|", "%.2s", "%10.2s", "%-6.1s|", "%.0s|"})
        for (const char* v : {"abc", "", "longer text"})
            EXPECT_EQ(libc(f, v), format(f, v).text) << f << " " << v;
}

TEST(LogPrintf, FloatingMatchesTheCLibrary) {
    // Exact ties must round to even as in the C library: 0.125 with %.2f gives 0.12. A carry can
    // also change the style: 999999.5 with %g rounds up to seven digits and so becomes 1e+06.
    const char* formats[] = {"%f",  "%.2f", "%10.3f", "%-10.3f|", "%+f",   "%010.2f", "% .1f",  "%e",
                             "%E",  "%.3e", "%g",     "%G",       "%.0g",  "%#.0f",   "%12.4g", "%.17g",
                             "%#g", "%.0e", "%+.3E",  "% 14.5G",  "%.40f", "%-12e|",  "%012g"};
    for (const char* f : formats)
        for (double v : std::initializer_list<double>{
                 0.0,        -0.0,      1.5,       -2.25,         2.5,       0.125,       1e10,
                 123456.789, -0.000123, 1e23,      6.02214076e23, 1e-300,    5e-324,      DBL_MAX,
                 0.1 + 0.2,  999999.5,  9.9999995, HUGE_VAL,      -HUGE_VAL, double(NAN), -double(NAN)})
            EXPECT_EQ(libc(f, v), format(f, v).text) << f << " " << v;
    EXPECT_EQ(libc("%Lf", 2.5L), format("%Lf", 2.5L).text);
    // A width smaller than the text must not cut it: 301 digits, the point and two decimals make
    // 304 characters.
    EXPECT_EQ(libc("%8.2f", 1e300).size(), format("%8.2f", 1e300).text.size());
}

TEST(LogPrintf, OwnRules) {
    // Here the engine is held to literal texts. Some differ from C: %#o of 0 gives "00", where C
    // gives "0". %c keeps the low byte, so 0x141 prints as 0x41, "A". The prefix counts towards
    // the width, as in "0x0000ff", and is left out for a value of 0.
    struct Case {
        const char* fmt;
        int value;
        const char* want;
    } cases[] = {
        {"%5d", 42, "   42"},     {"%-5d", 42, "42   "}, {"%05d", -42, "-0042"},  {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},     {"%#o", 255, "0377"},  {"%#o", 0, "00"},        {"%#08x", 255, "0x0000ff"},
        {"%#08x", 0, "00000000"}, {"%b", 5, "101"},      {"%.8b", 5, "00000101"}, {"%.0d", 0, ""},
        {"%+.0d", 0, "+"},        {"%c", 0x141, "A"},    {"%-05d", 3, "3    "},   {"%+ d", 3, "+3"},
        {"%.3d", -7, "-007"},     {"%#.0o", 0, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, format(c.fmt, c.value).text) << c.fmt;
    // Pointers are written as bare hexadecimal digits; the # flag adds no prefix.
    EXPECT_EQ("1f", format("%p", reinterpret_cast<void*>(0x1f)).text);
    EXPECT_EQ("0000001f", format("%08p", reinterpret_cast<void*>(0x1f)).text);
    EXPECT_EQ("1f", format("%#p", reinterpret_cast<void*>(0x1f)).text);
    EXPECT_EQ("10000000000", format("%llb", 1ULL << 10).text);
    EXPECT_EQ("(null)", format("%s", static_cast<const char*>(nullptr)).text);
    EXPECT_EQ("ab", format("%.2s", "abc").text);
    EXPECT_EQ("000ab", format("%05s", "ab").text);
    EXPECT_EQ("wide", format("%S", L"wide").text);
    EXPECT_EQ("  wi", format("%4.2S", L"wide").text);
}

TEST(LogPrintf, PercentNulAndEnds) {
    Result r = format("100%%");
    EXPECT_EQ("100%", r.text);
    EXPECT_EQ(4, r.count);
    // %@ writes a NUL byte, so the expected string needs its explicit length of 3.
    r = format("a%@b");
    EXPECT_EQ(std::string("a\0b", 3), r.text);
    EXPECT_EQ(3, r.count);
    // An unknown conversion, or a format that ends inside one, stops the formatting without an
    // error: the count is the 3 characters before it.
    for (const char* f : {"abc%y", "abc%", "abc%5", "abc%hhd"}) {
        r = format(f, 1);
        EXPECT_EQ("abc", r.text) << f;
        EXPECT_EQ(3, r.count) << f;
    }
    EXPECT_EQ(-1, format(nullptr).count);
}

TEST(LogPrintf, Dumps) {
    const unsigned char three[] = {0x01, 0x41, 0xFF};
    // %D takes a pointer and a number of elements.
    EXPECT_EQ("01 41 FF ", format("%D", three, 3).text);
    // The width is the number of elements on a line and # adds them as characters. The newline
    // stands between lines, so the last one has none.
    EXPECT_EQ("41 42 43 44 ABCD\n45 46 47 48 EFGH", format("%#4D", "ABCDEFGH", 8).text);
    unsigned char bytes[32];
    for (int i = 0; i < 32; i++)
        bytes[i] = static_cast<unsigned char>(i);
    // The 0 flag puts a six-digit hexadecimal offset before a line; with 16 bytes a line the
    // second starts at 000010.
    std::string two = format("%016D", bytes, 32).text;
    EXPECT_EQ(0u, two.find("000000: 00 01 "));
    EXPECT_NE(std::string::npos, two.find("\n000010: 10 11 "));
    // The precision is the element size in bytes. Elements print as values, so the text does not
    // depend on the machine's byte order.
    uint16_t words[2] = {0x1234, 0xABCD};
    EXPECT_EQ("1234 ABCD ", format("%.2D", words, 2).text);
    uint64_t big = 0x0123456789ABCDEFull;
    EXPECT_EQ("0123456789ABCDEF ", format("%.8D", &big, 1).text);
    // Unaligned elements are read byte-wise.
    unsigned char odd[9] = {0};
    std::memcpy(odd + 1, &big, 8);
    EXPECT_EQ("0123456789ABCDEF ", format("%.8D", odd + 1, 1).text);
    EXPECT_EQ("000000: 01 41 FF ", format("%0D", three, 3).text);
    EXPECT_EQ("", format("%D", static_cast<void*>(nullptr), 3).text);
    // 3 is no element size. A failure returns the negated count of characters finished before the
    // failing piece, here -2 for "ab"; when there are none it returns -1.
    Result bad = format("ab%.3D", three, 3);
    EXPECT_EQ(-2, bad.count);
    EXPECT_EQ("ab", bad.text);
}

TEST(LogPrintf, Times) {
    logtest::useUtc();
    logSetGetTime(&logtest::FakeClock::now);
    EXPECT_EQ("14:03:07", format("%T").text);
    EXPECT_EQ("14:03:07.123", format("%.3T").text);
    EXPECT_EQ("2024-05-01 14:03:07.123", format("%.3lT").text);
    // A precision of 7 is out of range for microseconds and gives no fraction at all.
    EXPECT_EQ("14:03:07", format("%.7T").text);
    // %T reads the clock and takes no argument, so the 5 belongs to %d.
    EXPECT_EQ("5 14:03:07", format("%d %T", 5).text);
    EXPECT_EQ("14:03:07.1|14:03:07.123000|14:03:07", format("%.1T|%.6T|%T").text);
    EXPECT_EQ("00:00:00", format("%t", static_cast<time_t>(0)).text);
    EXPECT_EQ("00:00:00.00", format("%.2t", static_cast<time_t>(0)).text);
    Result r = format("%.3T %s", "x");
    EXPECT_EQ("14:03:07.123 x", r.text);
    EXPECT_EQ(14, r.count);
    // The clock is set for the whole program; without this the tests that follow would go on
    // reading the fake one.
    logSetGetTime(nullptr);
}

// Hands the inner format and a pointer to its arguments to the outer format's %r, which takes
// these two.
Result nested(const char* outer, const char* inner, ...) {
    va_list ap;
    va_start(ap, inner);
    Result r = format(outer, inner, &ap);
    va_end(ap);
    return r;
}

TEST(LogPrintf, NestedFormats) {
    Result r = nested("<%r>", "%d-%s", 7, "x");
    EXPECT_EQ("<7-x>", r.text);
    EXPECT_EQ(5, r.count);
    EXPECT_EQ(-1, nested("%r", nullptr).count);
    const unsigned char b[1] = {1};
    // The inner failure comes out as the result of the outer call: -3 for the "abc" written before
    // it.
    EXPECT_EQ(-3, nested("%r", "abc%.3D", b, 1).count);
    EXPECT_EQ(-1, format("%r", "x", static_cast<va_list*>(nullptr)).count);
}

TEST(LogPrintf, FieldsAreCappedAndNothingRunsPastItsAreas) {
    EXPECT_EQ(10000u, format("%99999d", 1).text.size());
    EXPECT_EQ(10000u, format("%.99999d", 1).text.size());
    // A negative star width means left-adjusted. INT_MIN cannot be negated in an int, yet it must
    // end as a width capped at 10000 with the digit in front.
    EXPECT_EQ(10000u, format("%*d", INT_MIN, 1).text.size());
    EXPECT_EQ('1', format("%*d", INT_MIN, 1).text[0]);
    EXPECT_EQ(10000u, format("%.*x", 20000, 1).text.size());
    // A floating field has a smaller limit of its own, 1024 characters.
    EXPECT_EQ(1024u, format("%.5000f", 1.0).text.size());
    EXPECT_EQ(64u, format("%llb", ULLONG_MAX).text.size());
}

TEST(LogPrintf, AFullFixedBufferEndsTheFormatting) {
    // The part of the string that fits is kept, but the count covers what was complete before it:
    // "ab", so -2. The plain text below has nothing complete before it and gives -1.
    Result r = formatIn(5, "ab%s", "cdefgh");
    EXPECT_EQ("abcde", r.text);
    EXPECT_EQ(-2, r.count);
    r = formatIn(5, "abcdefgh");
    EXPECT_EQ("abcde", r.text);
    EXPECT_EQ(-1, r.count);
    // A text that fills the buffer exactly is not a failure.
    r = formatIn(5, "abcde");
    EXPECT_EQ(5, r.count);
    // Two bytes need six characters, "01 02 ", and there is room for four.
    r = formatIn(4, "%D", "\x01\x02", 2);
    EXPECT_LT(r.count, 0);
}

} // namespace
