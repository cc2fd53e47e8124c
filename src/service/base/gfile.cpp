// File CRC (CR/LF skipped), reentrant directory reading and reentrant time.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "kestova/gservice.h"
#include "service/base/gcrc.h"
#include "service/base/zero_byte.h"

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

// Slicing-by-16 tables: T[0] is the byte-wise table, T[k] advances k more bytes.
constexpr CrcTables make_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 1; k < 16; k++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = make_tables();

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// True when any byte of the word is CR or LF.
inline bool has_crlf(uint64_t v) {
    using gservice::every_byte;
    using gservice::zero_bytes;
    return (zero_bytes(v ^ every_byte<uint64_t>(0x0A)) | zero_bytes(v ^ every_byte<uint64_t>(0x0D))) != 0;
}

inline uint32_t crc_byte(uint32_t c, uint8_t b) {
    if (b == 10 || b == 13)
        return c;
    return kCrc[0][(c ^ b) & 0xFF] ^ (c >> 8);
}

} // namespace

namespace gservice {

namespace {

inline uint32_t step8(uint32_t c, uint64_t w) {
    uint32_t lo = c ^ (uint32_t)w, hi = (uint32_t)(w >> 32);
    return kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
           kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^ kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
}

inline uint32_t step16(uint32_t c, uint64_t w0, uint64_t w1) {
    uint32_t a = c ^ (uint32_t)w0, b = (uint32_t)(w0 >> 32), d = (uint32_t)w1, e = (uint32_t)(w1 >> 32);
    return kCrc[15][a & 0xFF] ^ kCrc[14][(a >> 8) & 0xFF] ^ kCrc[13][(a >> 16) & 0xFF] ^ kCrc[12][a >> 24] ^
           kCrc[11][b & 0xFF] ^ kCrc[10][(b >> 8) & 0xFF] ^ kCrc[9][(b >> 16) & 0xFF] ^ kCrc[8][b >> 24] ^
           kCrc[7][d & 0xFF] ^ kCrc[6][(d >> 8) & 0xFF] ^ kCrc[5][(d >> 16) & 0xFF] ^ kCrc[4][d >> 24] ^
           kCrc[3][e & 0xFF] ^ kCrc[2][(e >> 8) & 0xFF] ^ kCrc[1][(e >> 16) & 0xFF] ^ kCrc[0][e >> 24];
}

// A word holding CR or LF: its other bytes are packed together (without
// branches) and run through the tables as one step of k bytes, k < 8.
inline uint32_t step_dirty(uint32_t c, uint64_t w) {
    uint64_t v = 0;
    unsigned k = 0;
    for (int i = 0; i < 8; i++) {
        uint64_t b = (w >> (8 * i)) & 0xFF;
        uint64_t keep = (b != 10) & (b != 13);
        v |= (b * keep) << (8 * k);
        k += (unsigned)keep;
    }
    if (k == 0)
        return c;
    uint64_t x = v ^ c;
    uint32_t r = k < 4 ? c >> (8 * k) : 0;
    for (unsigned i = 0; i < k; i++)
        r ^= kCrc[k - 1 - i][(x >> (8 * i)) & 0xFF];
    return r;
}

// Sixteen bytes at a time where no CR or LF occurs; a word that holds one is
// packed and taken as one shorter step.
uint32_t crc_tables(uint32_t c, const uint8_t* p, size_t len) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    while (len >= 16) {
        uint64_t w0 = load64(p), w1 = load64(p + 8);
        bool d0 = has_crlf(w0), d1 = has_crlf(w1);
        if (!d0 && !d1) {
            c = step16(c, w0, w1);
        } else {
            c = d0 ? step_dirty(c, w0) : step8(c, w0);
            c = d1 ? step_dirty(c, w1) : step8(c, w1);
        }
        p += 16;
        len -= 16;
    }
#endif
    while (len--)
        c = crc_byte(c, *p++);
    return c;
}

#if defined(__x86_64__) || defined(__i386__)
#define KESTOVA_CRC_CLMUL 1

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

// Carry-less multiplication folds 64, then 16 bytes at a time into a
// 128-bit remainder, reduced at the end (the usual folding constants of the
// reflected polynomial). `len` is at least 64 and a multiple of 16; the
// register goes in and out uncomplemented, as everywhere here.
CLMUL_TARGET inline __m128i load(const uint8_t* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

CLMUL_TARGET uint32_t crc_clmul(uint32_t crc, const uint8_t* buf, size_t len) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596ll, 0x0154442bd4ll);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009ell, 0x01751997d0ll);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124ll);
    const __m128i poly = _mm_set_epi64x(0x01f7011641ll, 0x01db710641ll);
    __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128((int)crc));
    __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
    buf += 64;
    len -= 64;
    while (len >= 64) {
        x1 = fold(x1, k1k2, load(buf));
        x2 = fold(x2, k1k2, load(buf + 16));
        x3 = fold(x3, k1k2, load(buf + 32));
        x4 = fold(x4, k1k2, load(buf + 48));
        buf += 64;
        len -= 64;
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    while (len >= 16) {
        x1 = fold(x1, k3k4, load(buf));
        buf += 16;
        len -= 16;
    }
    // 128 bits to 64, then 64 to 32 by Barrett reduction.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, low32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5k0, 0x00), t);
    t = _mm_and_si128(x1, low32);
    t = _mm_clmulepi64_si128(t, poly, 0x10);
    t = _mm_and_si128(t, low32);
    t = _mm_clmulepi64_si128(t, poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return (uint32_t)_mm_extract_epi32(x1, 1);
}

// Copies the bytes that count (all but CR and LF) to `out`; returns how many.
CLMUL_TARGET size_t compact(uint8_t* out, const uint8_t* p, size_t len) {
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    size_t k = 0, i = 0;
    for (; i + 16 <= len; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        if (m == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
            k += 16;
            continue;
        }
        for (int j = 0; j < 16; j++) {
            out[k] = p[i + j];
            k += (((unsigned)m >> j) & 1u) ^ 1u;
        }
    }
    for (; i < len; i++) {
        out[k] = p[i];
        k += p[i] != '\n' && p[i] != '\r';
    }
    return k;
}

// The counted bytes are gathered a block at a time and folded.
CLMUL_TARGET uint32_t crc_compact_clmul(uint32_t c, const uint8_t* p, size_t len) {
    constexpr size_t kBlock = 4096;
    alignas(16) uint8_t block[kBlock];
    while (len > 0) {
        size_t take = len < kBlock ? len : kBlock;
        size_t n = compact(block, p, take);
        p += take;
        len -= take;
        size_t bulk = n >= 64 ? n & ~(size_t)15 : 0;
        if (bulk)
            c = crc_clmul(c, block, bulk);
        c = crc_tables(c, block + bulk, n - bulk);
    }
    return c;
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

} // namespace

uint32_t crc32_skip_crlf(uint32_t c, const uint8_t* p, size_t len) {
#ifdef KESTOVA_CRC_CLMUL
    if (len >= 256 && have_clmul())
        return crc_compact_clmul(c, p, len);
#endif
    return crc_tables(c, p, len);
}

} // namespace gservice

struct _g_dir_t {
    DIR* dir;
    struct dirent* entry;
    size_t entry_size;
};

extern "C" {

uint32_t fget_crc(const char* name, size_t skip_bytes) {
    if (!name)
        return 0xFFFFFFFFu;
    FILE* f = fopen(name, "rb");
    if (!f)
        return 0xFFFFFFFFu;
    static constexpr size_t kChunk = 64 * 1024;
    auto* buf = static_cast<uint8_t*>(malloc(kChunk));
    if (!buf) {
        fclose(f);
        return 0xFFFFFFFFu;
    }
    if (skip_bytes > 0 && fseeko(f, (off_t)skip_bytes, SEEK_SET) != 0) {
        // Not seekable: read past the bytes instead.
        size_t left = skip_bytes;
        while (left > 0) {
            size_t n = fread(buf, 1, left < kChunk ? left : kChunk, f);
            if (n == 0)
                break;
            left -= n;
        }
    }
    uint32_t reg = 0xFFFFFFFFu;
    size_t n;
    while ((n = fread(buf, 1, kChunk, f)) > 0)
        reg = gservice::crc32_skip_crlf(reg, buf, n);
    free(buf);
    fclose(f);
    return reg == 0xFFFFFFFFu ? 0xFFFFFFFFu : ~reg;
}

g_dir_t* g_opendir(const char* path) {
    if (!path)
        return nullptr;
    auto* h = static_cast<g_dir_t*>(calloc(1, sizeof(g_dir_t)));
    if (!h)
        return nullptr;
    h->dir = opendir(path);
    if (!h->dir) {
        free(h);
        return nullptr;
    }
    long n = pathconf("/", _PC_NAME_MAX);
    if (n <= 0)
        n = 1024;
    size_t size = n > 256 ? (size_t)n + 268 : (size_t)n;
    if (size < 268)
        size = 268;
    if (size < sizeof(struct dirent))
        size = sizeof(struct dirent);
    h->entry = static_cast<struct dirent*>(calloc(1, size));
    if (!h->entry) {
        closedir(h->dir);
        free(h);
        return nullptr;
    }
    h->entry_size = size;
    return h;
}

// readdir on a stream of its own is safe across threads. The 64-bit form is
// read (the plain one fails with EOVERFLOW in 32-bit processes on file systems
// with large inode numbers) and copied into the handle's entry, which stays
// valid until the next read.
struct dirent* g_readdir(g_dir_t* h) {
    if (!h)
        return nullptr;
    struct dirent64* e = readdir64(h->dir);
    if (!e)
        return nullptr;
    struct dirent* out = h->entry;
    out->d_ino = (decltype(out->d_ino))e->d_ino;
    out->d_off = (decltype(out->d_off))e->d_off;
    out->d_type = e->d_type;
    size_t room = h->entry_size - offsetof(struct dirent, d_name);
    size_t len = strnlen(e->d_name, room - 1);
    memcpy(out->d_name, e->d_name, len);
    out->d_name[len] = '\0';
    out->d_reclen = (unsigned short)(offsetof(struct dirent, d_name) + len + 1);
    return out;
}

void g_rewinddir(g_dir_t* h) {
    if (h)
        rewinddir(h->dir);
}

int g_closedir(g_dir_t* h) {
    if (!h)
        return -1;
    free(h->entry);
    int rc = closedir(h->dir);
    free(h);
    return rc;
}

struct tm* g_gmtime(const time_t* t, struct tm* out) {
    return (t && out) ? gmtime_r(t, out) : nullptr;
}
struct tm* g_localtime(const time_t* t, struct tm* out) {
    return (t && out) ? localtime_r(t, out) : nullptr;
}

g_ltime_t g_ltime(g_ltime_t* out) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    g_ltime_t ms = (g_ltime_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    if (out)
        *out = ms;
    return ms;
}

} // extern "C"
