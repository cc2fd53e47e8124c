// The scanner's bounded block searches, every implementation this build has,
// against a byte loop: every buffer size up to a few blocks, every start, the
// match at every place or nowhere. Each buffer is its own heap block of
// exactly its size, so that AddressSanitizer sees any read outside it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/ByteScan.h"

namespace {
const char* byteLoop(const char* p, const char* end, bytescan::Set s) {
    for (; p < end; ++p)
        if (s.has(static_cast<unsigned char>(*p)))
            return p;
    return end;
}

template <class I> void checkEverySizeAndStart(const char* name) {
    SCOPED_TRACE(name);
    const bytescan::Set sets[] = {bytescan::set('\''), bytescan::set('=', '&'), bytescan::set('<', '>', '/'),
                                  bytescan::set('\xFF')};
    for (size_t size = 0; size <= 3 * 16 + 3; ++size) {
        std::unique_ptr<char[]> buf(new char[size ? size : 1]);
        const char* const begin = buf.get();
        const char* const end = begin + size;
        // No match; then one match at each place; then a match of every set
        // byte at each place, with the earliest one to be found.
        for (int at = -1; at < static_cast<int>(size); ++at) {
            for (size_t i = 0; i < size; ++i)
                buf[i] = static_cast<char>('a' + i % 26);
            for (const bytescan::Set& s : sets) {
                if (at >= 0) {
                    buf[static_cast<size_t>(at)] = static_cast<char>(s.a);
                    if (static_cast<size_t>(at) + 2 < size)
                        buf[static_cast<size_t>(at) + 2] = static_cast<char>(s.c);
                }
                for (const char* p = begin; p <= end; ++p) {
                    const char* want = byteLoop(p, end, s);
                    const char* got = bytescan::findIn<I>(begin, p, end, s);
                    ASSERT_EQ(got - begin, want - begin)
                        << "size " << size << " start " << (p - begin) << " match " << at;
                }
            }
        }
    }
}
} // namespace

TEST(ByteScan, EveryImplementationFindsTheFirstMatchWithinItsBounds) {
    checkEverySizeAndStart<bytescan::Bytes>("bytes");
#if defined(KESTOVA_BYTESCAN_WORDS)
    checkEverySizeAndStart<bytescan::Words>("words");
#endif
#if defined(KESTOVA_BYTESCAN_SSE2)
    checkEverySizeAndStart<bytescan::Sse2>("sse2");
#endif
}

TEST(ByteScan, HighBytesAndZeroBytesAreOrdinaryText) {
    // Bytes with the high bit set, or zero, next to the byte looked for: the
    // word form must not take a carry or a borrow for a match.
    const std::string text =
        std::string("\x80\x01\x00\xFF\x7F\x27\x26\x28", 8) + std::string(20, '\x00') + "'";
    for (size_t start = 0; start <= text.size(); ++start) {
        const char* b = text.data();
        const char* e = b + text.size();
        const char* want = byteLoop(b + start, e, bytescan::set('\''));
        EXPECT_EQ(bytescan::find(b, b + start, e, bytescan::set('\'')), want) << start;
        EXPECT_EQ(bytescan::findIn<bytescan::Bytes>(b, b + start, e, bytescan::set('\'')), want) << start;
#if defined(KESTOVA_BYTESCAN_WORDS)
        EXPECT_EQ(bytescan::findIn<bytescan::Words>(b, b + start, e, bytescan::set('\'')), want) << start;
#endif
    }
}
