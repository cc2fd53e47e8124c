// Zero bytes in a machine word, for scans that take text a word at a time.
#ifndef KESTOVA_SERVICE_BASE_ZERO_BYTE_H
#define KESTOVA_SERVICE_BASE_ZERO_BYTE_H

#include <type_traits>

namespace gservice {

// A word with every byte b; w ^ every_byte(b) has a zero byte where w has b.
template <class Word> constexpr Word every_byte(unsigned char b) {
    static_assert(std::is_unsigned_v<Word>);
    return static_cast<Word>(~Word(0) / 0xFF * b);
}

// The high bit of every zero byte of w, and no other bit. No carry runs from
// one byte into the next, so each byte is judged on its own: the bits place
// every zero byte, and bytes masked off afterwards leave no mark on the others.
template <class Word> constexpr Word zero_bytes(Word w) {
    constexpr Word low7 = every_byte<Word>(0x7F);
    return static_cast<Word>(~(((w & low7) + low7) | w | low7));
}

template <class Word> constexpr bool has_zero_byte(Word w) {
    return zero_bytes(w) != 0;
}

} // namespace gservice

#endif
