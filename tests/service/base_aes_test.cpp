// AES: the FIPS-197 vectors, key set-up, modes, padding, the hex wrappers,
// and agreement with OpenSSL on random data (native build).
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "kv_testing.h"
#include "service/base/aes.h"

#ifdef KESTOVA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// Checks AES from the bottom up: raw key schedules and single blocks against published vectors,
// then key and cipher instances in ECB, CBC and CFB1, then padding, then the hex text wrappers,
// and last a comparison with OpenSSL where it is built in. A key instance carries a direction, and
// a cipher instance carries the mode and an IV that some calls change, so tests restore the IV or
// take a new instance between runs. Lengths are in bits for the block calls, in bytes for the
// padded ones and in hex digits for GAESDecryptHex.
std::string hex(const Bytes& b) {
    return kvtest::hex(b.data(), b.size());
}

// Clears the instance first so that no field starts out indeterminate. A failed makeKey is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// caller gets the instance back either way.
AESKeyInstance key_of(const char* hex_key, int bits, uint8_t dir) {
    AESKeyInstance k;
    memset(&k, 0, sizeof k);
    EXPECT_EQ(makeKey(&k, dir, bits, hex_key), AES_TRUE) << hex_key;
    return k;
}

TEST(BaseAes, Fips197Vectors) {
    struct Case {
        const char *key, *plain, *cipher;
        int bits, rounds;
    } cases[] = {
        {"2b3f4c92420bce57e3989dce43c2c7c5", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32", 128, 10},
        {"009e604a6e419cd6a010ed980eea3d8a", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a", 128, 10},
        {"009e604a6e419cd6a010ed980eea3d8a1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191", 192, 12},
        {"009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089", 256, 14},
    };
    for (const Case& c : cases) {
        Bytes key = kvtest::bytes(c.key), plain = kvtest::bytes(c.plain), cipher = kvtest::bytes(c.cipher);
        // Sized for the longest schedule: 14 rounds need 15 round keys of 4 words, which is 60.
        uint32_t rk[60];
        Bytes out(16);
        ASSERT_EQ(rijndaelKeySetupEnc(rk, key.data(), c.bits), c.rounds);
        rijndaelEncrypt(rk, c.rounds, plain.data(), out.data());
        EXPECT_EQ(hex(out), hex(cipher)) << c.key;
        // The decryption schedule overwrites the encryption one in rk, so the encryption check has
        // to be finished by now.
        ASSERT_EQ(rijndaelKeySetupDec(rk, key.data(), c.bits), c.rounds);
        rijndaelDecrypt(rk, c.rounds, cipher.data(), out.data());
        EXPECT_EQ(hex(out), hex(plain)) << c.key;
        // The same through the key and block layer, key text in upper case.
        std::string upper = c.key;
        for (auto& ch : upper)
            ch = (char)toupper(ch);
        AESKeyInstance enc = key_of(upper.c_str(), c.bits, AES_DIR_ENCRYPT);
        EXPECT_EQ(enc.Nr, c.rounds);
        // No mode is set: a new cipher instance works as ECB with no IV to prepare, which is why
        // its output can be compared with the raw block result.
        AESCipherInstance ecb;
        ASSERT_EQ(blockEncrypt(&ecb, &enc, plain.data(), 128, out.data()), 128);
        EXPECT_EQ(hex(out), hex(cipher));
    }
}

TEST(BaseAes, KeySetUpErrors) {
    AESKeyInstance k;
    memset(&k, 0, sizeof k);
    // The text must supply bits / 4 hex digits, 32 for 128 bits and 64 for 256, so the same 32
    // digits pass for one size and give -2 for the other. Whatever follows the needed digits is
    // ignored, as the EXTRA row shows. A bad direction gives -1.
    struct Case {
        int dir, bits;
        const char* text;
        int result;
    } cases[] = {
        {0, 128, "009e604a6e419cd6a010ed980eea3d8a", 1},
        {1, 128, "000102030405060708090A0B0C0D0E0F", 1},
        {2, 128, "009e604a6e419cd6a010ed980eea3d8a", -1},
        {0, 100, "009e604a6e419cd6a010ed980eea3d8a", -2},
        {0, 128, "000102030405060708090a0b0c0d0e0g", -2},
        {0, 128, "0001020304050607", -2}, // too short: the NUL is not a digit
        {0, 256, "009e604a6e419cd6a010ed980eea3d8a", -2},
        {0, 128, "009e604a6e419cd6a010ed980eea3d8aEXTRA", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(makeKey(&k, (uint8_t)c.dir, c.bits, c.text), c.result) << c.text << " " << c.bits;
    // A missing instance has its own code, -3, reported although the two-digit text would be too
    // short as well.
    EXPECT_EQ(makeKey(nullptr, 0, 128, "00"), -3);
    // Without text the instance's own key material is used again.
    ASSERT_EQ(makeKey(&k, 0, 128, "2b3f4c92420bce57e3989dce43c2c7c5"), 1);
    // Only the direction differs from the call before: the stored key material stays and the
    // schedule is set up for decryption.
    EXPECT_EQ(makeKey(&k, 1, 128, nullptr), 1);
    EXPECT_EQ(k.direction, 1);
    // makeKey refuses a direction of 2, while this wrapper turns its flag into 0 or 1 first, so 5
    // is stored as 1.
    EXPECT_EQ(GAESMakeKey(&k, 5, 128, "2b3f4c92420bce57e3989dce43c2c7c5"), 1);
    EXPECT_EQ(k.direction, 1) << "any non-zero isDecrypt means decrypt";
}

TEST(BaseAes, BlockModesAndState) {
    AESKeyInstance enc = key_of("2b3f4c92420bce57e3989dce43c2c7c5", 128, AES_DIR_ENCRYPT);
    AESKeyInstance dec = key_of("2b3f4c92420bce57e3989dce43c2c7c5", 128, AES_DIR_DECRYPT);
    Bytes in(64), out(64), back(64);
    for (int i = 0; i < 64; i++)
        in[i] = (unsigned char)(i * 7);
    AESCipherInstance c;
    // 200 bits are one whole block and 72 bits over, so one block is written and 128 is returned.
    EXPECT_EQ(blockEncrypt(&c, &enc, in.data(), 200, out.data()), 128) << "a partial block is ignored";
    // In ECB the key must fit the operation: either mismatch gives -5, the same code as a null
    // cipher instance or an unknown mode.
    EXPECT_EQ(blockEncrypt(&c, &dec, in.data(), 128, out.data()), -5);
    EXPECT_EQ(blockDecrypt(&c, &enc, in.data(), 128, out.data()), -5);
    EXPECT_EQ(blockEncrypt(nullptr, &enc, in.data(), 128, out.data()), -5);
    c.mode = 9;
    EXPECT_EQ(blockEncrypt(&c, &enc, in.data(), 128, out.data()), -5);

    // CBC: encryption leaves the IV, decryption leaves the last ciphertext block in it.
    c.mode = AES_MODE_CBC;
    // Distinct bytes make a changed IV visible: byte 5 must still be 5 after the encryption.
    for (int i = 0; i < 16; i++)
        c.IV[i] = (uint8_t)i;
    ASSERT_EQ(blockEncrypt(&c, &enc, in.data(), 512, out.data()), 512);
    EXPECT_EQ(c.IV[5], 5);
    // The same instance can decrypt straight away because encryption left the IV at its starting
    // value.
    ASSERT_EQ(blockDecrypt(&c, &dec, out.data(), 512, back.data()), 512);
    EXPECT_EQ(back, in);
    // 512 bits are four blocks, so the last ciphertext block starts at byte 48.
    EXPECT_EQ(memcmp(c.IV, out.data() + 48, 16), 0);

    // CFB1 accepts either key direction and advances the IV; one buffer may be
    // both input and output.
    AESCipherInstance e, d;
    // Two instances are needed here: both start from the same IV, but encryption moves e's on, and
    // decrypting with e would then begin from the wrong one.
    e.mode = d.mode = AES_MODE_CFB1;
    ASSERT_EQ(blockEncrypt(&e, &enc, in.data(), 512, out.data()), 512);
    EXPECT_NE(memcmp(e.IV, d.IV, 16), 0);
    Bytes inplace = out;
    // CFB runs the forward cipher in both directions by definition, so accepting a decryption key
    // here is a case of its own. The OpenSSL comparison below decrypts CFB1 with the encryption
    // key.
    ASSERT_EQ(blockDecrypt(&d, &dec, inplace.data(), 512, inplace.data()), 512);
    EXPECT_EQ(inplace, in);
}

TEST(BaseAes, Padding) {
    AESKeyInstance enc = key_of("009e604a6e419cd6a010ed980eea3d8a", 128, AES_DIR_ENCRYPT);
    AESKeyInstance dec = key_of("009e604a6e419cd6a010ed980eea3d8a", 128, AES_DIR_DECRYPT);
    for (uint8_t mode : {AES_MODE_ECB, AES_MODE_CBC}) {
        for (int len : {0, 1, 15, 16, 17, 31, 32, 100}) {
            AESCipherInstance c;
            c.mode = mode;
            c.IV[0] = 0x42;
            // Padding adds between 1 and 16 bytes, so len + 16 holds the output for each length.
            Bytes in(len), out(len + 16), back(len + 16);
            for (int i = 0; i < len; i++)
                in[i] = (unsigned char)(i + 1);
            int n = padEncrypt(&c, &enc, in.data(), len, out.data());
            // A whole block is added when the length is already a multiple of 16: 15 bytes become
            // 16, but 16 become 32, and an empty input becomes 16.
            EXPECT_EQ(n, (len / 16 + 1) * 16) << len;
            EXPECT_EQ(c.IV[0], 0x42);
            // Decrypts with the instance that encrypted, which works in CBC only because
            // padEncrypt put the IV back.
            EXPECT_EQ(padDecrypt(&c, &dec, out.data(), n, back.data()), len) << (int)mode << " " << len;
            // back was sized for the padded length, so it is cut to the plain length before
            // comparing.
            back.resize(len);
            EXPECT_EQ(back, in);
        }
    }
    AESCipherInstance c;
    Bytes block(16, 0), out(16), back(32);
    EXPECT_EQ(padEncrypt(&c, &dec, block.data(), 16, out.data()), -5);
    EXPECT_EQ(padDecrypt(&c, &enc, block.data(), 16, out.data()), -5);
    // 15 bytes are not a whole number of blocks, which is reported as bad data, -8, and not as a
    // bad state, -5.
    EXPECT_EQ(padDecrypt(&c, &dec, block.data(), 15, out.data()), -8);
    c.mode = AES_MODE_CFB1;
    EXPECT_EQ(padEncrypt(&c, &enc, block.data(), 16, out.data()), -5);

    // Last plain byte 0: accepted by ECB (nothing removed), refused by CBC.
    struct Case {
        // tail holds the last plain bytes, and result is the number of bytes kept or -8. In {4, 3,
        // 3, 3} the last byte asks for three bytes of 3 and finds them, so 16 - 3 = 13 remain and
        // the 4 is data. In {2, 3, 3} the third byte from the end is 2, so the padding is refused,
        // and 17 is more than a block can hold.
        uint8_t mode;
        std::vector<int> tail;
        int result;
    } cases[] = {
        {AES_MODE_ECB, {0}, 16},       {AES_MODE_CBC, {0}, -8},          {AES_MODE_ECB, {3, 3, 3}, 13},
        {AES_MODE_ECB, {2, 3, 3}, -8}, {AES_MODE_ECB, {4, 3, 3, 3}, 13}, {AES_MODE_ECB, {17}, -8},
        {AES_MODE_CBC, {1}, 15},       {AES_MODE_CBC, {16}, -8},
    };
    for (const Case& k : cases) {
        // The filler 9 matches none of the tails, so {16} in CBC claims a full block of padding
        // and finds nines in it.
        Bytes plain(16, 9);
        for (size_t i = 0; i < k.tail.size(); i++)
            plain[16 - k.tail.size() + i] = (unsigned char)k.tail[i];
        AESCipherInstance ecb;
        // Encrypts without padding, so that the hand-made tail reaches padDecrypt as it stands.
        blockEncrypt(&ecb, &enc, plain.data(), 128, out.data());
        AESCipherInstance d;
        d.mode = k.mode;
        // CBC with a zero IV decrypts one block exactly as ECB does.
        EXPECT_EQ(padDecrypt(&d, &dec, out.data(), 16, back.data()), k.result)
            << (int)k.mode << " " << k.tail[0];
    }
}

TEST(BaseAes, HexWrappers) {
    AESKeyInstance enc, dec;
    ASSERT_EQ(GAESMakeKey(enc, 0, 128, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"), 1);
    ASSERT_EQ(GAESMakeKey(dec, 1, 128, "0f1e2d3c4b5a69788796a5b4c3d2e1f0"), 1);
    std::vector<uint8_t> in(256);
    for (int i = 0; i < 256; i++)
        in[i] = (uint8_t)(255 - i);
    // The result is two digits for each padded byte: 100 bytes pad to 112 and give 224 digits. The
    // longest input taken is 255 bytes, which pads to 256 and gives 512; one byte more is refused
    // with -10.
    struct Case {
        int len, result;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {100, 224}, {255, 512}, {256, -10}};
    for (const Case& c : cases) {
        char text[520];
        // Filled with a non-digit so that strlen can equal n only if the wrapper wrote its own
        // terminating NUL.
        memset(text, 'x', sizeof text);
        int n = GAESEncryptHex(enc, in.data(), c.len, text);
        ASSERT_EQ(n, c.result) << c.len;
        if (n < 0)
            continue;
        EXPECT_EQ(strlen(text), (size_t)n);
        EXPECT_EQ(strspn(text, "0123456789ABCDEF"), (size_t)n);
        uint8_t out[300];
        // Filled with a non-zero value so that the NUL check after the plain text cannot pass by
        // chance.
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(GAESDecryptHex(dec, text, n, out), c.len);
        EXPECT_EQ(memcmp(out, in.data(), (size_t)c.len), 0);
        EXPECT_EQ(out[c.len], 0) << "a NUL follows the plain text";
    }
    uint8_t out[300];
    // 30 digits are 15 bytes, short of a block.
    EXPECT_EQ(GAESDecryptHex(dec, "000102030405060708090A0B0C0D0E", 30, out), -8);
    // Two digits beyond the 512 that the longest accepted input produces.
    std::string longtext(514, 'A');
    EXPECT_EQ(GAESDecryptHex(dec, longtext.c_str(), (int)longtext.size(), out), -10);
    // Text that is not upper-case hexadecimal gives wrong bytes, never a fault.
    const char* junk[] = {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "\x01\xff\x80~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
                          "abcdefabcdefabcdefabcdefabcdefab"};
    // Only an upper bound is checked: 32 digits decode to one block, and whether its last bytes
    // happen to look like padding, giving a length or an error, does not matter here.
    for (const char* j : junk)
        EXPECT_LE(GAESDecryptHex(dec, j, 32, out), 16);
    char text[64];
    // A decryption key is refused, and the output is left as an empty string so that the caller
    // holds no stale text.
    EXPECT_EQ(GAESEncryptHex(dec, in.data(), 4, text), -5);
    EXPECT_STREQ(text, "");
}

#ifdef KESTOVA_HAVE_OPENSSL
// Any mode other than ECB and CBC falls to CFB1, and any key size other than 128 and 192 to 256
// bits.
const EVP_CIPHER* evp_for(int bits, uint8_t mode) {
    switch (mode) {
    case AES_MODE_ECB:
        return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case AES_MODE_CBC:
        return bits == 128 ? EVP_aes_128_cbc() : bits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    default:
        return bits == 128 ? EVP_aes_128_cfb1() : bits == 192 ? EVP_aes_192_cfb1() : EVP_aes_256_cfb1();
    }
}

// The reference result: one whole message through OpenSSL, with the output cut to the bytes it
// reports. With pad off the input must be whole blocks in ECB and CBC; with it on, OpenSSL adds
// PKCS#7 padding.
Bytes evp(bool encrypt, int bits, uint8_t mode, const Bytes& key, const uint8_t* iv, const Bytes& in,
          bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, evp_for(bits, mode), nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    // The final step writes behind the n bytes already produced, and its own count m is added to
    // give the true length.
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize((size_t)(n + m));
    return out;
}

std::string hex_text(const Bytes& b) {
    std::string s;
    char t[3];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

TEST(BaseAes, AgreesWithOpenSslOnRandomData) {
    // The fixed seed makes each run use the same keys and data, so a failure can be repeated.
    std::mt19937 rng(2027);
    for (int bits : {128, 192, 256}) {
        for (int round = 0; round < 8; round++) {
            Bytes key(bits / 8);
            for (auto& b : key)
                b = (unsigned char)rng();
            std::string ktext = hex_text(key);
            AESKeyInstance enc = key_of(ktext.c_str(), bits, AES_DIR_ENCRYPT);
            AESKeyInstance dec = key_of(ktext.c_str(), bits, AES_DIR_DECRYPT);
            uint8_t iv[16];
            for (auto& b : iv)
                b = (uint8_t)rng();
            // whole gets 1 to 20 full blocks for the unpadded calls; any gets 0 to 39 bytes, so
            // empty and uneven lengths can reach the padded ones.
            size_t blocks = 1 + rng() % 20, odd = rng() % 40;
            Bytes whole(blocks * 16), any(odd);
            for (auto& b : whole)
                b = (unsigned char)rng();
            for (auto& b : any)
                b = (unsigned char)rng();

            for (uint8_t mode : {AES_MODE_ECB, AES_MODE_CBC, AES_MODE_CFB1}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, mode " << (int)mode);
                AESCipherInstance c;
                c.mode = mode;
                memcpy(c.IV, iv, 16);
                Bytes out(whole.size());
                ASSERT_EQ(blockEncrypt(&c, &enc, whole.data(), (int)whole.size() * 8, out.data()),
                          (int)whole.size() * 8);
                EXPECT_EQ(out, evp(true, bits, mode, key, iv, whole, false));
                AESCipherInstance d;
                d.mode = mode;
                memcpy(d.IV, iv, 16);
                Bytes back(whole.size());
                // CFB1 decrypts with the encryption key here; ECB and CBC need the decryption key.
                ASSERT_EQ(blockDecrypt(&d, mode == AES_MODE_CFB1 ? &enc : &dec, out.data(),
                                       (int)out.size() * 8, back.data()),
                          (int)out.size() * 8);
                EXPECT_EQ(back, whole);
                // Checks the other direction too: OpenSSL must read what blockEncrypt wrote.
                EXPECT_EQ(evp(false, bits, mode, key, iv, out, false), whole);
                if (mode == AES_MODE_CFB1)
                    continue;
                // Padded forms match OpenSSL's PKCS#7 padding.
                memcpy(c.IV, iv, 16);
                Bytes padded(any.size() + 16);
                int n = padEncrypt(&c, &enc, any.data(), (int)any.size(), padded.data());
                padded.resize((size_t)n);
                EXPECT_EQ(padded, evp(true, bits, mode, key, iv, any, true));
                // The unpadded decryption above moved d's IV on in CBC, so it has to be set again
                // before the padded text is read.
                memcpy(d.IV, iv, 16);
                Bytes plain(padded.size());
                ASSERT_EQ(padDecrypt(&d, &dec, padded.data(), n, plain.data()), (int)any.size());
                plain.resize(any.size());
                EXPECT_EQ(plain, any);
            }
        }
    }
}
#endif

} // namespace
