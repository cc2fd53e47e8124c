// The null-safe text, word-list and number helpers.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "kestova/gsafe.h"

namespace {

// The source needs no terminator, but n bytes must be readable. The result comes from malloc, so
// the caller releases it with free or safe_delete().
char* dup_n(const char* s, size_t n) {
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p)
        return nullptr;
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

// Meant for calls where at least one text is null: null sorts before any text, and two nulls are
// equal.
int null_order(const char* s1, const char* s2) {
    if (!s1)
        return s2 ? -1 : 0;
    return 1;
}

// Digits of v in the radix, most significant first, with an optional sign.
void write_number(unsigned long long v, char* buf, unsigned radix, bool neg) {
    // Radix 2 is the longest case, 64 digits for a 64-bit value, which fits.
    char rev[72];
    int n = 0;
    // The test stands at the end so that 0 still yields one digit. Digits come out lowest first:
    // 26 in radix 16 stores 'a', then '1', and the loop below reverses them to "1a".
    do {
        unsigned d = (unsigned)(v % radix);
        rev[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= radix;
    } while (v != 0);
    if (neg)
        *buf++ = '-';
    while (n > 0)
        *buf++ = rev[--n];
    *buf = 0;
}

bool radix_ok(int radix) {
    return radix >= 2 && radix <= 16;
}

} // namespace

extern "C" {

size_t safe_strlen(const char* s) {
    return s ? strlen(s) : 0;
}

int safe_strcmp(const char* s1, const char* s2) {
    return s1 && s2 ? strcmp(s1, s2) : null_order(s1, s2);
}

int safe_stricmp(const char* s1, const char* s2) {
    return s1 && s2 ? strcasecmp(s1, s2) : null_order(s1, s2);
}

char* safe_strcpy(char* s1, const char* s2) {
    if (!s1)
        return nullptr;
    // A null source empties the target here, while the other copy and append helpers leave it as
    // it is. The memmove allows the two texts to overlap.
    if (!s2)
        *s1 = 0;
    else if (s1 != s2)
        memmove(s1, s2, strlen(s2) + 1);
    return s1;
}

char* safe_strncpy(char* s1, const char* s2, size_t size) {
    if (!s1)
        return nullptr;
    // The strncpy rules apply: a shorter source is padded with zeros up to size, and a source of
    // size or more characters leaves no terminator, so the caller must add one.
    if (s2 && size > 0)
        strncpy(s1, s2, size);
    return s1;
}

char* safe_strcat(char* s1, const char* s2) {
    if (!s1)
        return nullptr;
    // Appending a text to itself is skipped, because strcat would overwrite the terminator it is
    // looking for.
    if (s2 && s2 != s1)
        strcat(s1, s2);
    return s1;
}

char* safe_strncat(char* s1, const char* s2, size_t size) {
    if (!s1)
        return nullptr;
    // At most size characters are appended plus a terminator, so size is not the capacity of the
    // target.
    if (s2 && size > 0 && s2 != s1)
        strncat(s1, s2, size);
    return s1;
}

char* safe_strchr(const char* s, int c) {
    return s ? const_cast<char*>(strchr(s, c)) : nullptr;
}

// Compared character by character in upper case: the same answer as
// searching upper-cased copies, without the copies.
char* safe_stristr(const char* s, const char* sub_s) {
    if (!s || !sub_s)
        return nullptr;
    size_t n = strlen(sub_s);
    // The end of s is tried as a position too, so an empty sub_s matches at once and the result is
    // s itself.
    for (const char* p = s;; p++) {
        size_t i = 0;
        while (i < n && p[i] && toupper((unsigned char)p[i]) == toupper((unsigned char)sub_s[i]))
            i++;
        if (i == n)
            return const_cast<char*>(p);
        if (!*p)
            return nullptr;
    }
}

char* safe_strtoupper(char* s) {
    if (!s)
        return nullptr;
    // Only ASCII a to z change, whatever the locale, and the text is converted in place.
    for (char* p = s; *p; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 'a' + 'A');
    return s;
}

char* safe_strdup(const char* s) {
    return s ? dup_n(s, strlen(s)) : nullptr;
}

char* safe_strnew(const char* s) {
    return safe_strdup(s);
}

char* safe_strnnew(const char* s, size_t n) {
    if (!s)
        return nullptr;
    // strnlen stops at n, so s need not be terminated within its first n bytes.
    return dup_n(s, strnlen(s, n));
}

// Returns a new text and leaves s alone: "--a-b--" trimmed of '-' gives "a-b", and a text made of
// trim characters alone gives "".
char* safe_strtrim(const char* s, char trim) {
    if (!s)
        return nullptr;
    const char* b = s;
    while (*b && *b == trim)
        b++;
    const char* e = b + strlen(b);
    while (e > b && e[-1] == trim)
        e--;
    return dup_n(b, (size_t)(e - b));
}

// The caller's pointer is set to null after the free, so a second call on it does nothing.
void safe_delete(char** s) {
    if (!s || !*s)
        return;
    free(*s);
    *s = nullptr;
}

void* safe_memcpy(void* dest, const void* src, size_t length) {
    if (dest && src && length > 0)
        memmove(dest, src, length);
    return dest;
}

char* strend(const char* s) {
    return s ? const_cast<char*>(s + strlen(s)) : nullptr;
}

// Stores a malloc'd array of malloc'd words that ends with a copy of STR_WORDS_SENTINEL;
// str_deletewords() releases it. A null line or a failed array allocation leaves *words null.
void str_parse2words(const char* line, char*** words, char delimiter) {
    if (!words)
        return;
    *words = nullptr;
    if (!line)
        return;
    // One word more than there are delimiters: "a,,b" gives 3, the middle one empty, and an empty
    // line gives one empty word.
    size_t n = 1;
    for (const char* p = line; *p; p++)
        n += *p == delimiter;
    // The extra slot is for the sentinel.
    char** arr = static_cast<char**>(malloc((n + 1) * sizeof(char*)));
    if (!arr)
        return;
    size_t k = 0;
    const char* start = line;
    for (const char* p = line;; p++) {
        if (*p == delimiter || !*p) {
            arr[k++] = dup_n(start, (size_t)(p - start));
            start = p + 1;
            if (!*p)
                break;
        }
    }
    // The sentinel is a heap copy like the words, so str_deletewords() can free every entry the
    // same way.
    arr[k] = dup_n(STR_WORDS_SENTINEL, strlen(STR_WORDS_SENTINEL));
    *words = arr;
}

void str_deletewords(char*** words) {
    if (!words || !*words)
        return;
    char** arr = *words;
    for (size_t i = 0;; i++) {
        // Decided before the free, since the text can't be compared afterwards.
        bool last = !arr[i] || strcmp(arr[i], STR_WORDS_SENTINEL) == 0;
        free(arr[i]);
        if (last)
            break;
    }
    free(arr);
    *words = nullptr;
}

void str_dumpwords(const char* title, char** words) {
    if (title)
        printf("%s\n", title);
    if (!words)
        return;
    // Stops before the sentinel and numbers the words from 1.
    for (int i = 0; words[i] && strcmp(words[i], STR_WORDS_SENTINEL) != 0; i++)
        printf("word %d = '%s'\n", i + 1, words[i]);
}

// Compares part by part between the dots and returns exactly -1, 0 or 1; a null version sorts
// before any other.
int cmp_versions(const char* version1, const char* version2) {
    if (!version1 || !version2)
        return null_order(version1, version2);
    const char* a = version1;
    const char* b = version2;
    for (;;) {
        size_t la = strcspn(a, ".");
        size_t lb = strcspn(b, ".");
        // Parts compare as texts: "10" sorts before "9".
        size_t common = la < lb ? la : lb;
        int d = memcmp(a, b, common);
        // When one part is the beginning of the other, the shorter sorts first: "1" comes before
        // "10".
        if (d == 0 && la != lb)
            d = la < lb ? -1 : 1;
        if (d != 0)
            return d < 0 ? -1 : 1;
        a += la;
        b += lb;
        // All parts so far were equal, so the version that ends first is the lower one: "1.2"
        // against "1.2.0" gives -1.
        if (!*a || !*b) {
            if (!*a && !*b)
                return 0;
            return !*a ? -1 : 1;
        }
        // Both stand on a dot here; step over it to the next part.
        a++;
        b++;
    }
}

void safe_xtoa(unsigned long val, char* buf, unsigned radix, int is_neg) {
    if (!buf || radix < 2 || radix > 16)
        return;
    // With is_neg set, val holds the bits of a negative number, and the unsigned subtraction
    // recovers its magnitude: (unsigned long)-5 gives 5 and the text "-5".
    write_number(is_neg ? 0ul - val : val, buf, radix, is_neg != 0);
}

// Only radix 10 writes a sign; in the others a negative value shows its bit pattern, so -1 in
// radix 16 is "ffffffff". With a 32-bit int, radix 2 may need 33 bytes. A bad radix leaves buf
// unchanged.
char* safe_itoa(int val, char* buf, int radix) {
    if (!buf || !radix_ok(radix))
        return buf;
    if (radix == 10 && val < 0)
        write_number(0u - (unsigned)val, buf, 10, true);
    else
        write_number((unsigned)val, buf, (unsigned)radix, false);
    return buf;
}

char* safe_ltoa(long val, char* buf, int radix) {
    if (!buf || !radix_ok(radix))
        return buf;
    if (radix == 10 && val < 0)
        write_number(0ul - (unsigned long)val, buf, 10, true);
    else
        write_number((unsigned long)val, buf, (unsigned)radix, false);
    return buf;
}

char* safe_ultoa(unsigned long val, char* buf, int radix) {
    if (buf && radix_ok(radix))
        write_number(val, buf, (unsigned)radix, false);
    return buf;
}

unsigned long safe_strtoul(const char* nptr, int base) {
    if (!nptr || !*nptr)
        return 0;
    return strtoul(nptr, nullptr, base);
}

// Reads digits up to the first character that is not one, so "12ab" in base 10 gives 12. Letters
// count only in base 16.
unsigned long long safe_strtoull(const char* nptr, int base) {
    if (!nptr || !*nptr)
        return 0;
    const char* p = nptr;
    while (isspace((unsigned char)*p))
        p++;
    unsigned long long v = 0;
    for (;; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = (unsigned)(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = (unsigned)(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = (unsigned)(*p - 'A' + 10);
        else
            break;
        // In base 16 "1f" goes from 1 to 1 * 16 + 15 = 31. A value too large for the type wraps
        // around, and no error is reported.
        v = v * (unsigned)base + d;
    }
    return v;
}

long long safe_strtoll(const char* nptr, int base) {
    return (long long)safe_strtoull(nptr, base);
}

// Writes two upper-case digits per byte and a terminator, so _buff needs 2 * _datalen + 1 bytes.
// The result counts the input bytes, not the characters written.
int safe_bintohex(const void* _data, int _datalen, char* _buff) {
    if (!_data || !_buff)
        return 0;
    if (_datalen <= 0) {
        *_buff = 0;
        return 0;
    }
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* d = static_cast<const unsigned char*>(_data);
    for (int i = 0; i < _datalen; i++) {
        // High half first: the byte 0x4F becomes "4F".
        _buff[2 * i] = hex[d[i] >> 4];
        _buff[2 * i + 1] = hex[d[i] & 15];
    }
    _buff[2 * _datalen] = 0;
    return _datalen;
}

// Returns the number of characters printed, or -1 if there is nothing to dump or nowhere to write
// it.
int safe_hexdump(FILE* stream, const void* pData, unsigned long ulDataLen) {
    if (!stream || !pData || ulDataLen == 0)
        return -1;
    const unsigned char* d = static_cast<const unsigned char*>(pData);
    int written = 0;
    for (unsigned long at = 0; at < ulDataLen; at += 16) {
        written += fprintf(stream, "%08lx   ", at);
        // A short last row is filled up with 00 here and with blanks in the text column, so the
        // columns line up. Twenty bytes give two rows of 78 characters, and the result is 156.
        for (unsigned long i = 0; i < 16; i++)
            written += fprintf(stream, "%02x ", at + i < ulDataLen ? d[at + i] : 0);
        written += fprintf(stream, "  ");
        for (unsigned long i = 0; i < 16; i++) {
            int c = ' ';
            if (at + i < ulDataLen)
                c = isprint(d[at + i]) ? d[at + i] : '.';
            fputc(c, stream);
            written++;
        }
        fputc('\n', stream);
        written++;
    }
    return written;
}

} // extern "C"
