// The word-at-a-time zero-byte test: every zero byte is marked, and nothing
// else, whatever its neighbours (the common shortcut marks a 0x01 byte above
// a zero one, which a scan that masks bytes off would take for a match).
#include <gtest/gtest.h>

#include <cstdint>

#include "service/base/zero_byte.h"

namespace {

using gservice::every_byte;
using gservice::has_zero_byte;
using gservice::zero_bytes;

template <class Word> Word with_byte(Word w, unsigned k, unsigned char b) {
    w &= ~(Word(0xFF) << (8 * k));
    return w | (Word(b) << (8 * k));
}

template <class Word> void check_every_position() {
    constexpr unsigned kBytes = sizeof(Word);
    for (unsigned char fill : {0x01, 0x0A, 0x7F, 0x80, 0x81, 0xFE, 0xFF}) {
        const Word all = every_byte<Word>(fill);
        EXPECT_EQ(Word(0), zero_bytes(all)) << int(fill);
        EXPECT_FALSE(has_zero_byte(all)) << int(fill);
        for (unsigned k = 0; k < kBytes; ++k) {
            const Word one = with_byte(all, k, 0);
            EXPECT_EQ(Word(0x80) << (8 * k), zero_bytes(one)) << int(fill) << " at " << k;
            EXPECT_TRUE(has_zero_byte(one));
            for (unsigned j = k + 1; j < kBytes; ++j)
                EXPECT_EQ((Word(0x80) << (8 * k)) | (Word(0x80) << (8 * j)), zero_bytes(with_byte(one, j, 0)))
                    << int(fill) << " at " << k << " and " << j;
        }
    }
    EXPECT_EQ(every_byte<Word>(0x80), zero_bytes(Word(0)));
}

TEST(ZeroByte, EveryZeroByteAndNoOtherIsMarked) {
    check_every_position<uint32_t>();
    check_every_position<uint64_t>();
}

TEST(ZeroByte, FindsAByteValueThroughXor) {
    const uint64_t text = 0x3132330A34350D36ull; // "6\r54\n321", low byte first
    EXPECT_EQ(uint64_t(0x80) << 32, zero_bytes(text ^ every_byte<uint64_t>(0x0A)));
    EXPECT_EQ(uint64_t(0x80) << 8, zero_bytes(text ^ every_byte<uint64_t>(0x0D)));
    EXPECT_FALSE(has_zero_byte(text ^ every_byte<uint64_t>('x')));
}

} // namespace
