// The shared writers and the accumulator of both text encodings.
#include "cfg/pack/cfg_std_packer.h"

#include "kestova/kvlist.h"

namespace {

// Shared groundwork for text encodings: numbers and hex go straight to the stream, while strings
// are built in an accumulator that grows on demand. pack_string escapes into that accumulator, and
// accum_finish trims it and may encipher it; the result stays there and nothing reaches the
// stream. The hex readers scan from the stream's position and leave it on the stop character. Both
// constructors must allocate the accumulator first, because accum_clear writes its first byte
// unchecked.
constexpr size_t accum_margin = 255;

int nibble(char c) {
    // A character outside '0'-'9' counts as a lower-case letter, as peers write.
    if (c >= '0' && c <= '9')
        return c - '0';
    // Masking to four bits makes upper case work too: 'A' gives 65 - 97 + 10 = -22, whose low four
    // bits are 10, the same as 'a'.
    return ((unsigned char)c - 'a' + 10) & 0xF;
}

} // namespace

cfg_std_packer::cfg_std_packer(size_t start_size)
    : stream(start_size), crypter(&cfg_aes_crypter::instance()) {
    assure_accum_size(accum_margin);
    set_separators(STD_CFGLIB_SEPARATORS);
}

cfg_std_packer::cfg_std_packer(char* buffer, size_t length)
    : stream(buffer, length), crypter(&cfg_aes_crypter::instance()) {
    assure_accum_size(accum_margin);
    set_separators(STD_CFGLIB_SEPARATORS);
}

// Keeps the pointer, not a copy, so the table must outlive its use here, and it must hold at least
// nine bytes. A null table leaves the previous one in force.
void cfg_std_packer::set_separators(const char* table) {
    if (!table)
        return;
    separators = table;
    memset(separator_bytes, 0, sizeof separator_bytes);
    for (int i = 0; i < 9; i++)
        separator_bytes[(unsigned char)table[i]] = true;
}

cfg_std_packer::~cfg_std_packer() {
    if (str_accum) {
        // It may have held a password in clear.
        explicit_bzero(str_accum, str_accum_allocated_size);
        tfree(str_accum);
    }
}

// Each growth adds the margin to the request, so single pushes rarely reallocate: with 510 bytes
// held, a push at length 509 asks for 511 and gets 766. The old block is wiped before release,
// since it may hold clear text.
void cfg_std_packer::assure_accum_size(size_t n) {
    if (str_accum_allocated_size >= n)
        return;
    size_t grown = n + accum_margin;
    char* p = static_cast<char*>(tmalloc((int)grown));
    if (str_accum) {
        memcpy(p, str_accum, str_accum_length + 1);
        explicit_bzero(str_accum, str_accum_allocated_size);
        tfree(str_accum);
    } else {
        p[0] = '\0';
    }
    str_accum = p;
    str_accum_allocated_size = grown;
}

void cfg_std_packer::accum_clear() {
    str_accum_length = 0;
    str_accum[0] = '\0';
}

void cfg_std_packer::accum_push(char c) {
    assure_accum_size(str_accum_length + 2);
    str_accum[str_accum_length++] = c;
    str_accum[str_accum_length] = '\0';
}

// The text must not lie inside the accumulator, because growing it releases the old block before
// the copy.
void cfg_std_packer::accum_set(const char* text, size_t n) {
    assure_accum_size(n + 1);
    memcpy(str_accum, text, n);
    str_accum[n] = '\0';
    str_accum_length = n;
}

// Trailing spaces go before enciphering, so a text of spaces alone ends up empty and succeeds
// unenciphered.
pack_result_t cfg_std_packer::accum_finish(bool encrypt) {
    while (str_accum_length && str_accum[str_accum_length - 1] == ' ')
        str_accum[--str_accum_length] = '\0';
    if (!encrypt || !str_accum_length)
        return PR_SUCCESS;
    // The buffer below is sized for 127 characters. Escapes count: 64 quotes become 128 characters
    // and are refused.
    if (str_accum_length >= 128)
        return PR_FAILURE;
    char out[cfg_aes_crypter::out_size(127)];
    pack_result_t r = crypter->encrypt(str_accum, out);
    if (r != PR_SUCCESS)
        return PR_FAILURE;
    // Wiped first, so that no tail of the clear text remains behind a shorter result.
    explicit_bzero(str_accum, str_accum_length);
    accum_set(out, strlen(out));
    return PR_SUCCESS;
}

pack_result_t cfg_std_packer::accum_decrypt() {
    if (!str_accum_length)
        return PR_SUCCESS;
    if (str_accum_length > (size_t)cfg_aes_crypter::max_hex)
        return PR_FAILURE;
    // Two hex digits make one byte, plus the NUL; the length check above keeps the result within
    // this.
    char out[cfg_aes_crypter::max_hex / 2 + 1];
    if (crypter->decrypt(str_accum, out) != PR_SUCCESS)
        return PR_FAILURE;
    accum_set(out, strlen(out));
    explicit_bzero(out, sizeof out);
    return PR_SUCCESS;
}

// Escaping precedes enciphering, so the backslashes are enciphered too: it's becomes it\'s, five
// characters. A null text leaves the accumulator empty and succeeds.
pack_result_t cfg_std_packer::pack_string(const char* text, bool encrypt) {
    accum_clear();
    if (!text)
        return PR_SUCCESS;
    for (const char* p = text; *p; p++) {
        if (*p == '\'' || *p == '\\')
            accum_push('\\');
        accum_push(*p);
    }
    return accum_finish(encrypt);
}

pack_result_t cfg_std_packer::pack_binary(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    if (!bytes)
        return PR_SUCCESS;
    for (size_t i = 0; i < length; i++) {
        stream << digits[bytes[i] >> 4];
        stream << digits[bytes[i] & 0xF];
    }
    return PR_SUCCESS;
}

pack_result_t cfg_std_packer::pack_cbinary(const char* text, size_t length) {
    static const char digits[] = "0123456789abcdef";
    if (!text)
        return PR_SUCCESS;
    // Digits lie below 0x40 and letters above it; setting 0x20 folds case, so "3F" is written as
    // "3f".
    auto value = [](char c) {
        return (unsigned char)c > 0x40 ? ((c | 0x20) - 'a' + 10) & 0xF : (c - '0') & 0xF;
    };
    for (size_t i = 0; i + 1 < length; i += 2) { // an odd last digit has no pair
        int b = value(text[i]) << 4 | value(text[i + 1]);
        stream << digits[b >> 4];
        stream << digits[b & 0xF];
    }
    return PR_SUCCESS;
}

char* cfg_std_packer::unpack_string(bool) {
    return nullptr;
}

unsigned char* cfg_std_packer::unpack_binary(size_t& length) {
    length = 0;
    return nullptr;
}

char* cfg_std_packer::unpack_cbinary(size_t& length) {
    length = 0;
    return nullptr;
}

// Null has two meanings, told apart by the bad flag: set for a missing closer or an odd digit
// count, clear for an empty value. The caller owns the returned block.
unsigned char* cfg_std_packer::read_hex(char stop, size_t& digits, bool& bad) {
    digits = 0;
    bad = false;
    char* start = stream.ptr();
    while (!stream.at_end() && *stream.ptr() != stop)
        stream.inc();
    digits = (size_t)(stream.ptr() - start);
    if (stream.at_end() || digits % 2) {
        // The text ended before the closer, or a digit is missing its pair.
        bad = true;
        return nullptr;
    }
    if (!digits)
        return nullptr;
    auto* bytes = static_cast<unsigned char*>(tmalloc((int)(digits / 2 ? digits / 2 : 1)));
    for (size_t i = 0; i < digits / 2; i++)
        bytes[i] = (unsigned char)(nibble(start[2 * i]) << 4 | nibble(start[2 * i + 1]));
    return bytes;
}

// Drops that distinction: malformed and empty input both give null with length 0. Six digits give
// length 3.
unsigned char* cfg_std_packer::hex_bytes(char stop, size_t& length) {
    length = 0;
    bool bad = false;
    size_t digits = 0;
    unsigned char* bytes = read_hex(stop, digits, bad);
    if (bad)
        return nullptr;
    length = digits / 2;
    return bytes;
}

// Keeps the digits as text in upper case, so the length counts characters, not bytes, and an odd
// count is accepted.
char* cfg_std_packer::cbinary_text(char stop, size_t& length) {
    length = 0;
    char* start = stream.ptr();
    while (!stream.at_end() && stream.peek() != stop)
        stream.inc();
    size_t n = (size_t)(stream.ptr() - start);
    if (!n || stream.at_end())
        return nullptr;
    auto* text = static_cast<char*>(tmalloc((int)n + 1));
    for (size_t i = 0; i < n; i++)
        text[i] = start[i] >= 'a' && start[i] <= 'f' ? (char)(start[i] - 32) : start[i];
    text[n] = '\0';
    length = n;
    return text;
}

// Types without a case write nothing and still report success.
pack_result_t cfg_std_packer::pack_scalar(const cfglib_var& value) {
    switch (value.type) {
    case CPVT_INT:
        stream << value.value.iVal;
        break;
    case CPVT_LONG:
        stream << value.value.lVal;
        break;
    case CPVT_ULONG:
        stream << value.value.ulVal;
        break;
    case CPVT_BINARY:
        return pack_binary(value.value.bVal, value.size);
    case CPVT_CBINARY:
        return pack_cbinary(value.value.strVal, value.size);
    default:
        break;
    }
    return PR_SUCCESS;
}

// The caller sets the type beforehand, as it selects the member to fill; other types leave both
// value and stream position untouched.
void cfg_std_packer::unpack_number(cfglib_var& value) {
    switch (value.type) {
    case CPVT_INT:
        stream >> value.value.iVal;
        break;
    case CPVT_LONG:
        stream >> value.value.lVal;
        break;
    case CPVT_ULONG:
        stream >> value.value.ulVal;
        break;
    default:
        break;
    }
}
