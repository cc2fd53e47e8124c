// AES block functions (the usual four-table form, tables built at compile
// time from the S-box), the key and mode layer and the GAES wrappers.
#include "service/base/aes.h"

#include <string.h>

#include <array>

namespace {

using Table = std::array<uint32_t, 256>;
using Bytes = std::array<uint8_t, 256>;

// The shift is done in int, and the cast drops what passes bit 7: 0x81 rotated by 1 gives 0x103,
// cut to 0x03.
constexpr uint8_t rotl8(uint8_t x, int s) {
    return (uint8_t)((x << s) | (x >> (8 - s)));
}

// Each pass multiplies p by 3 and divides q by 3, so q stays the inverse of p in the AES field.
// The first pass gives p = 0x03 and q = 0xF6, and s[3] becomes 0x7B. Since 3 generates all 255
// nonzero elements, the loop ends when p is 1 again; zero has no inverse and is filled in
// separately.
constexpr Bytes make_sbox() {
    Bytes s{};
    uint8_t p = 1, q = 1;
    // p runs over the multiplicative group by 3, q over the inverses by 1/3.
    do {
        p = (uint8_t)(p ^ (uint8_t)(p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        q = (uint8_t)(q ^ (q << 1));
        q = (uint8_t)(q ^ (q << 2));
        q = (uint8_t)(q ^ (q << 4));
        if (q & 0x80)
            q ^= 0x09;
        uint8_t x = (uint8_t)(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4));
        s[p] = (uint8_t)(x ^ 0x63);
    } while (p != 1);
    s[0] = 0x63;
    return s;
}

// Every entry gets filled because the S-box is a permutation of the 256 byte values.
constexpr Bytes make_inv(const Bytes& s) {
    Bytes r{};
    for (int i = 0; i < 256; i++)
        r[s[i]] = (uint8_t)i;
    return r;
}

// Doubles a in the AES field: when the top bit is shifted out, 0x1B is folded back in, so 0x80
// becomes 0x1B.
constexpr uint8_t xt(uint8_t a) {
    return (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}
// Multiplies by shift and add: a is doubled for each bit of b and added by XOR where the bit is
// set. For 0x80 times 3 that is 0x80 ^ 0x1B = 0x9B.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xt(a);
        b >>= 1;
    }
    return r;
}

constexpr uint32_t ror(uint32_t x, int s) {
    // Zero needs its own case, since a shift by 32 bits is undefined for a 32-bit value.
    return s == 0 ? x : (x >> s) | (x << (32 - s));
}

constexpr Bytes kS = make_sbox();
constexpr Bytes kSi = make_inv(kS);

// One lookup does SubBytes and a column's share of MixColumns. For i = 0 the S-box gives 0x63, so
// the word is 0xC66363A5; table 1 holds it rotated right by 8 bits, 0xA5C66363, for the next row.
constexpr std::array<Table, 4> make_te() {
    std::array<Table, 4> t{};
    for (int i = 0; i < 256; i++) {
        uint8_t s = kS[i];
        uint32_t w = ((uint32_t)gmul(s, 2) << 24) | ((uint32_t)s << 16) | ((uint32_t)s << 8) | gmul(s, 3);
        for (int k = 0; k < 4; k++)
            t[k][i] = ror(w, 8 * k);
    }
    return t;
}

// The same layout for decryption: inverse S-box first, then the InvMixColumns factors 14, 9, 13
// and 11. Because the S-box step is built in, the key setup has to cancel it when it wants
// InvMixColumns alone.
constexpr std::array<Table, 4> make_td() {
    std::array<Table, 4> t{};
    for (int i = 0; i < 256; i++) {
        uint8_t s = kSi[i];
        uint32_t w = ((uint32_t)gmul(s, 14) << 24) | ((uint32_t)gmul(s, 9) << 16) |
                     ((uint32_t)gmul(s, 13) << 8) | gmul(s, 11);
        for (int k = 0; k < 4; k++)
            t[k][i] = ror(w, 8 * k);
    }
    return t;
}

constexpr std::array<Table, 4> kTe = make_te();
constexpr std::array<Table, 4> kTd = make_td();
// Each constant doubles the one before in the top byte, and 0x80 wraps to 0x1B. Ten are enough: a
// 128-bit key goes up to i = 40, which is index 40 / 4 - 1 = 9.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

// Builds the word byte by byte, most significant first, so neither the host's byte order nor the
// alignment of p matters.
inline uint32_t get32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline uint32_t sub_word(uint32_t w) {
    return ((uint32_t)kS[w >> 24] << 24) | ((uint32_t)kS[(w >> 16) & 0xFF] << 16) |
           ((uint32_t)kS[(w >> 8) & 0xFF] << 8) | kS[w & 0xFF];
}

// Any other character gives -1, the terminating zero included; makeKey depends on that to reject
// key text that is too short.
inline int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each byte is read before it is written at the same index, so d may be the same buffer as a or b.
inline void xor16(uint8_t* d, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 16; i++)
        d[i] = (uint8_t)(a[i] ^ b[i]);
}

// One CFB step over 128 bits; decrypt feeds the input (ciphertext) bits back.
void cfb1_block(AESKeyInstance* key, uint8_t iv[16], const uint8_t* in, uint8_t* out, bool decrypt) {
    uint8_t src[16], dst[16] = {}, block[16];
    // The input is copied and the result gathered in dst, so in and out may be one buffer. dst
    // must start at zero because its bits are ORed in.
    memcpy(src, in, 16);
    for (int k = 0; k < 128; k++) {
        // Both directions encrypt the shift register with key->ek, so a key made for decryption
        // serves as well. This costs one block encryption for each bit, 128 for every 16 bytes.
        rijndaelEncrypt(key->ek, key->Nr, iv, block);
        // Bits run from the most significant down: k = 10 is byte 1, bit 5.
        unsigned inbit = (src[k >> 3] >> (7 - (k & 7))) & 1u;
        unsigned outbit = inbit ^ (block[0] >> 7);
        dst[k >> 3] = (uint8_t)(dst[k >> 3] | (outbit << (7 - (k & 7))));
        unsigned fed = decrypt ? inbit : outbit;
        // Moves the register left by one bit. Going upward matters, because each byte takes the
        // top bit of its neighbour before that neighbour is shifted. The register is the caller's
        // iv, so the next block carries on from it.
        for (int t = 0; t < 15; t++)
            iv[t] = (uint8_t)((iv[t] << 1) | (iv[t + 1] >> 7));
        iv[15] = (uint8_t)((iv[15] << 1) | fed);
    }
    memcpy(out, dst, 16);
}

// The one cipher of the GAES wrappers: ECB, never changed, so shared freely.
AESCipherInstance cipherInstance;

} // namespace

// Expands a key of nk = 4, 6 or 8 words for 10, 12 or 14 rounds and returns the round count. It
// fills 4 * (nr + 1) words: 44, 52 or 60, the last being the whole of rk. keyBits is not checked
// here; makeKey does that.
int rijndaelKeySetupEnc(uint32_t rk[60], const uint8_t* key, int keyBits) {
    int nk = keyBits / 32, nr = nk + 6;
    for (int i = 0; i < nk; i++)
        rk[i] = get32(key + 4 * i);
    for (int i = nk; i < 4 * (nr + 1); i++) {
        uint32_t t = rk[i - 1];
        // The first word of each group of nk is rotated by a byte, put through the S-box and mixed
        // with a round constant. Keys of 256 bits get an extra S-box step in the middle of the
        // group.
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ kRcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        rk[i] = rk[i - nk] ^ t;
    }
    return nr;
}

// Round keys of the equivalent inverse cipher: reversed, with InvMixColumns
// applied to every round key but the first and last.
int rijndaelKeySetupDec(uint32_t rk[60], const uint8_t* key, int keyBits) {
    int nr = rijndaelKeySetupEnc(rk, key, keyBits);
    // Swaps whole round keys, four words at a time, keeping the word order within each. With 10
    // rounds the pairs are 0 and 40 up to 16 and 24, and the middle key at 20 stays where it is.
    for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; k++) {
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    for (int i = 4; i < 4 * nr; i++) {
        uint32_t w = rk[i];
        // Passing each byte through kS first cancels the inverse S-box inside kTd, which leaves
        // InvMixColumns alone.
        rk[i] = kTd[0][kS[w >> 24]] ^ kTd[1][kS[(w >> 16) & 0xFF]] ^ kTd[2][kS[(w >> 8) & 0xFF]] ^
                kTd[3][kS[w & 0xFF]];
    }
    return nr;
}

// Nr must be the count returned by the key setup. All of pt is loaded before ct is written, so
// both may be the same buffer.
void rijndaelEncrypt(const uint32_t rk[60], int Nr, const uint8_t pt[16], uint8_t ct[16]) {
    const Table &T0 = kTe[0], &T1 = kTe[1], &T2 = kTe[2], &T3 = kTe[3];
    uint32_t s0 = get32(pt) ^ rk[0], s1 = get32(pt + 4) ^ rk[1], s2 = get32(pt + 8) ^ rk[2],
             s3 = get32(pt + 12) ^ rk[3];
    // Runs Nr - 1 full rounds and leaves the last to fin. With 10 rounds that is nine passes, and
    // the last round uses words 40 to 43.
    for (int r = 1; r < Nr; r++) {
        rk += 4;
        // Taking each byte from a different column performs ShiftRows. The results go to t0 to t3
        // first because all four lines need the old state.
        uint32_t t0 = T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[s3 & 0xFF] ^ rk[0];
        uint32_t t1 = T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[s0 & 0xFF] ^ rk[1];
        uint32_t t2 = T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[s1 & 0xFF] ^ rk[2];
        uint32_t t3 = T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it uses plain S-box bytes in place of the tables.
    auto fin = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return ((uint32_t)kS[a >> 24] << 24) | ((uint32_t)kS[(b >> 16) & 0xFF] << 16) |
               ((uint32_t)kS[(c >> 8) & 0xFF] << 8) | kS[d & 0xFF];
    };
    put32(ct, fin(s0, s1, s2, s3) ^ rk[0]);
    put32(ct + 4, fin(s1, s2, s3, s0) ^ rk[1]);
    put32(ct + 8, fin(s2, s3, s0, s1) ^ rk[2]);
    put32(ct + 12, fin(s3, s0, s1, s2) ^ rk[3]);
}

// Needs the schedule from rijndaelKeySetupDec; its reversed order lets this loop walk rk forward
// just as encryption does.
void rijndaelDecrypt(const uint32_t rk[60], int Nr, const uint8_t ct[16], uint8_t pt[16]) {
    const Table &T0 = kTd[0], &T1 = kTd[1], &T2 = kTd[2], &T3 = kTd[3];
    uint32_t s0 = get32(ct) ^ rk[0], s1 = get32(ct + 4) ^ rk[1], s2 = get32(ct + 8) ^ rk[2],
             s3 = get32(ct + 12) ^ rk[3];
    for (int r = 1; r < Nr; r++) {
        rk += 4;
        // The columns are taken in the opposite order to encryption (s0, s3, s2, s1), which undoes
        // ShiftRows.
        uint32_t t0 = T0[s0 >> 24] ^ T1[(s3 >> 16) & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[s1 & 0xFF] ^ rk[0];
        uint32_t t1 = T0[s1 >> 24] ^ T1[(s0 >> 16) & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[s2 & 0xFF] ^ rk[1];
        uint32_t t2 = T0[s2 >> 24] ^ T1[(s1 >> 16) & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[s3 & 0xFF] ^ rk[2];
        uint32_t t3 = T0[s3 >> 24] ^ T1[(s2 >> 16) & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto fin = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return ((uint32_t)kSi[a >> 24] << 24) | ((uint32_t)kSi[(b >> 16) & 0xFF] << 16) |
               ((uint32_t)kSi[(c >> 8) & 0xFF] << 8) | kSi[d & 0xFF];
    };
    put32(pt, fin(s0, s3, s2, s1) ^ rk[0]);
    put32(pt + 4, fin(s1, s0, s3, s2) ^ rk[1]);
    put32(pt + 8, fin(s2, s1, s0, s3) ^ rk[2]);
    put32(pt + 12, fin(s3, s2, s1, s0) ^ rk[3]);
}

// keyLen is in bits and the key is hexadecimal text of keyLen / 4 characters, 32 for a 128-bit
// key. Longer text is cut to that length.
int makeKey(AESKeyInstance* key, uint8_t direction, int keyLen, const char* keyMaterial) {
    if (!key)
        return AES_BAD_KEY_INSTANCE;
    if (direction > AES_DIR_DECRYPT)
        return AES_BAD_KEY_DIR;
    if (keyLen != 128 && keyLen != 192 && keyLen != 256)
        return AES_BAD_KEY_MAT;
    key->direction = direction;
    key->keyLen = keyLen;
    // With null text, the characters already stored in the instance are used. Otherwise the buffer
    // is cleared first, so that short text ends in zero bytes and fails the hexadecimal check
    // below.
    if (keyMaterial) {
        memset(key->keyMaterial, 0, sizeof key->keyMaterial);
        strncpy(key->keyMaterial, keyMaterial, (size_t)(keyLen / 4));
    }
    key->keyMaterial[sizeof key->keyMaterial - 1] = '\0';
    uint8_t bytes[32];
    for (int i = 0; i < keyLen / 8; i++) {
        int hi = hexval(key->keyMaterial[2 * i]);
        // A bad first digit forces lo to -1 as well, so the single test below catches both. On
        // that path direction and keyLen are already set, but ek and rk are untouched.
        int lo = hi < 0 ? -1 : hexval(key->keyMaterial[2 * i + 1]);
        if (lo < 0) {
            explicit_bzero(bytes, sizeof bytes);
            return AES_BAD_KEY_MAT;
        }
        bytes[i] = (uint8_t)(hi << 4 | lo);
    }
    // ek holds the encryption schedule for both directions because CFB1 needs it; rk holds the one
    // that fits the direction.
    key->Nr = rijndaelKeySetupEnc(key->ek, bytes, keyLen);
    if (direction == AES_DIR_DECRYPT)
        rijndaelKeySetupDec(key->rk, bytes, keyLen);
    else
        memcpy(key->rk, key->ek, sizeof key->rk);
    explicit_bzero(bytes, sizeof bytes);
    return AES_TRUE;
}

// inputLen and the result count bits, unlike the byte counts of padEncrypt. Only whole blocks are
// processed: 300 bits give two blocks and a result of 256.
int blockEncrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output) {
    if (!cipher || !key || key->direction != AES_DIR_ENCRYPT)
        return AES_BAD_CIPHER_STATE;
    if (!input || inputLen <= 0)
        return 0;
    int blocks = inputLen / 128;
    switch (cipher->mode) {
    case AES_MODE_ECB:
        for (int i = 0; i < blocks; i++)
            rijndaelEncrypt(key->rk, key->Nr, input + 16 * i, output + 16 * i);
        break;
    case AES_MODE_CBC: {
        uint8_t chain[16], block[16];
        // Chaining runs on a local copy, so CBC encryption leaves cipher->IV unchanged.
        memcpy(chain, cipher->IV, 16);
        for (int i = 0; i < blocks; i++) {
            xor16(block, input + 16 * i, chain);
            rijndaelEncrypt(key->rk, key->Nr, block, output + 16 * i);
            memcpy(chain, output + 16 * i, 16);
        }
        break;
    }
    case AES_MODE_CFB1:
        for (int i = 0; i < blocks; i++)
            cfb1_block(key, cipher->IV, input + 16 * i, output + 16 * i, false);
        break;
    default:
        return AES_BAD_CIPHER_STATE;
    }
    return 128 * blocks;
}

int blockDecrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output) {
    // CFB1 accepts a key of either direction because it uses only ek; the other modes need the
    // decryption schedule in rk.
    if (!cipher || !key || (cipher->mode != AES_MODE_CFB1 && key->direction != AES_DIR_DECRYPT))
        return AES_BAD_CIPHER_STATE;
    if (!input || inputLen <= 0)
        return 0;
    int blocks = inputLen / 128;
    switch (cipher->mode) {
    case AES_MODE_ECB:
        for (int i = 0; i < blocks; i++)
            rijndaelDecrypt(key->rk, key->Nr, input + 16 * i, output + 16 * i);
        break;
    case AES_MODE_CBC:
        for (int i = 0; i < blocks; i++) {
            uint8_t saved[16], block[16];
            memcpy(saved, input + 16 * i, 16); // input and output may be one buffer
            rijndaelDecrypt(key->rk, key->Nr, saved, block);
            xor16(output + 16 * i, block, cipher->IV);
            // The ciphertext block becomes the next chaining value, and cipher->IV keeps it after
            // the call.
            memcpy(cipher->IV, saved, 16);
        }
        break;
    case AES_MODE_CFB1:
        for (int i = 0; i < blocks; i++)
            cfb1_block(key, cipher->IV, input + 16 * i, output + 16 * i, true);
        break;
    default:
        return AES_BAD_CIPHER_STATE;
    }
    return 128 * blocks;
}

// Lengths are in bytes, and padding is always added, so output needs 16 * (inputOctets / 16 + 1)
// bytes: 20 bytes become 32, and 32 become 48.
int padEncrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputOctets,
               uint8_t* output) {
    if (!cipher || !key || key->direction != AES_DIR_ENCRYPT)
        return AES_BAD_CIPHER_STATE;
    if (cipher->mode != AES_MODE_ECB && cipher->mode != AES_MODE_CBC)
        return AES_BAD_CIPHER_STATE;
    if (inputOctets < 0 || !output || (!input && inputOctets > 0))
        return 0;
    int blocks = inputOctets / 16, rest = inputOctets % 16;
    uint8_t last[16];
    // The test also keeps a null input, allowed when the length is zero, away from memcpy.
    if (rest)
        memcpy(last, input + 16 * blocks, (size_t)rest);
    // Each padding byte holds the number of padding bytes: 20 bytes leave a rest of 4, so twelve
    // bytes of 12 follow. With no rest, the whole block is sixteen bytes of 16.
    memset(last + rest, 16 - rest, (size_t)(16 - rest));
    uint8_t chain[16], block[16];
    memcpy(chain, cipher->IV, 16);
    // The extra pass, i == blocks, encrypts the padded block built above.
    for (int i = 0; i <= blocks; i++) {
        const uint8_t* src = i < blocks ? input + 16 * i : last;
        if (cipher->mode == AES_MODE_CBC) {
            xor16(block, src, chain);
            src = block;
        }
        rijndaelEncrypt(key->rk, key->Nr, src, output + 16 * i);
        memcpy(chain, output + 16 * i, 16);
    }
    explicit_bzero(last, sizeof last);
    explicit_bzero(block, sizeof block);
    return 16 * (blocks + 1);
}

// Returns the data length without padding. Blocks before the last are already in output when the
// padding is checked, so on AES_BAD_DATA the caller must not use what is there.
int padDecrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputOctets,
               uint8_t* output) {
    if (!cipher || !key || key->direction != AES_DIR_DECRYPT)
        return AES_BAD_CIPHER_STATE;
    if (cipher->mode != AES_MODE_ECB && cipher->mode != AES_MODE_CBC)
        return AES_BAD_CIPHER_STATE;
    if (!input || inputOctets <= 0 || !output)
        return 0;
    if (inputOctets % 16 != 0)
        return AES_BAD_DATA;
    int blocks = inputOctets / 16;
    uint8_t block[16], saved[16];
    for (int i = 0; i < blocks - 1; i++) {
        // The ciphertext is kept aside because CBC needs it for the next block, and output may
        // overwrite input.
        memcpy(saved, input + 16 * i, 16);
        rijndaelDecrypt(key->rk, key->Nr, saved, block);
        if (cipher->mode == AES_MODE_CBC) {
            xor16(block, block, cipher->IV);
            memcpy(cipher->IV, saved, 16);
        }
        memcpy(output + 16 * i, block, 16);
    }
    memcpy(saved, input + 16 * (blocks - 1), 16);
    rijndaelDecrypt(key->rk, key->Nr, saved, block);
    if (cipher->mode == AES_MODE_CBC) {
        xor16(block, block, cipher->IV);
        memcpy(cipher->IV, saved, 16);
    }
    int p = block[15];
    // CBC demands a count from 1 to 16. ECB also takes 0, in which case the whole last block
    // counts as data.
    bool ok = cipher->mode == AES_MODE_CBC ? (p >= 1 && p <= 16) : p <= 16;
    // Checks that the last p bytes all equal p. A p above 16 has already cleared ok, so the
    // negative start index is never used.
    for (int i = 16 - p; ok && i < 16; i++)
        ok = block[i] == p;
    if (!ok) {
        explicit_bzero(block, sizeof block);
        return AES_BAD_DATA;
    }
    // Only the data part of the last block is written: 32 bytes with a p of 12 copy 4 here and
    // return 20.
    memcpy(output + 16 * (blocks - 1), block, (size_t)(16 - p));
    explicit_bzero(block, sizeof block);
    return inputOctets - p;
}

extern "C" {

// Any nonzero isDecrypt selects decryption. The key then works in one direction only, since the
// padding calls check it.
int GAESMakeKey(AESKeyInstance* key, int isDecrypt, int keyLen, const char* keyText) {
    return makeKey(key, isDecrypt ? AES_DIR_DECRYPT : AES_DIR_ENCRYPT, keyLen, keyText);
}

int GAESEncrypt(AESKeyInstance* key, const uint8_t* input, int len, uint8_t* output) {
    return padEncrypt(&cipherInstance, key, input, len, output);
}

int GAESDecrypt(AESKeyInstance* key, const uint8_t* input, int len, uint8_t* output) {
    return padDecrypt(&cipherInstance, key, input, len, output);
}

int GAESEncryptHex(AESKeyInstance* key, const uint8_t* input, int len, char* text) {
    static const char digits[] = "0123456789ABCDEF";
    // 255 bytes pad to 256, exactly the size of work; 256 would pad to 272.
    if (len > 255)
        return AES_TOO_LONG;
    if (!text)
        return 0;
    uint8_t work[256];
    int n = padEncrypt(&cipherInstance, key, input, len, work);
    if (n < 1) {
        // When nothing was encrypted the text is made empty, so a caller that ignores the result
        // still has a terminated string.
        text[0] = '\0';
        return n;
    }
    for (int i = 0; i < n; i++) {
        text[2 * i] = digits[work[i] >> 4];
        text[2 * i + 1] = digits[work[i] & 0xF];
    }
    // text needs 2 * n + 1 characters: 5 bytes of input become 16, hence 32 digits and the
    // terminator, and the longest input needs 513.
    text[2 * n] = '\0';
    return 2 * n;
}

int GAESDecryptHex(AESKeyInstance* key, const char* text, int text_len, uint8_t* output) {
    if (!text || text_len < 0)
        return 0;
    // Up to 256 bytes: the most GAESEncryptHex writes (255 bytes and their pad
    // block), so everything it encrypts decrypts again.
    int n = text_len / 2;
    // n counts whole pairs, so a last odd character is ignored.
    if (n > 256)
        return AES_TOO_LONG;
    uint8_t work[256];
    // Upper-case hexadecimal, as GAESEncryptHex writes it; other characters
    // give wrong bytes (and then bad padding), never a read out of bounds.
    auto val = [](char c) { return (unsigned char)c > 64 ? (unsigned char)c - 55 : (unsigned char)c - 48; };
    for (int i = 0; i < n; i++)
        work[i] = (uint8_t)(val(text[2 * i]) << 4 | (val(text[2 * i + 1]) & 0xF));
    int r = padDecrypt(&cipherInstance, key, work, n, output);
    // The terminator goes after the data, so output needs room for r + 1 bytes. A negative r is
    // never used as an index.
    if (r >= 0 && output)
        output[r] = '\0';
    explicit_bzero(work, sizeof work);
    return r;
}

} // extern "C"
