// The password cipher against the openssl command line on the test key, and
// its refusals.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "cfg/pack/cfg_aes_crypter.h"
#include "cipher_key.h"

using packtest::kTestKey;

namespace {

// `openssl enc -aes-128-ecb` (PKCS#7 padding) of `plain`, as upper-case hex.
bool openssl_ecb(const std::string& plain, std::string& hex) {
    // A writable array is needed because mkstemp puts the chosen name in place of the X
    // characters.
    char path[] = "/tmp/cfgpack_plainXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    bool written = write(fd, plain.data(), plain.size()) == (ssize_t)plain.size();
    close(fd);
    // ECB takes no initialisation vector, so the key is the whole setup. Error output is dropped,
    // and failures show up through the exit status instead.
    std::string cmd =
        std::string("openssl enc -aes-128-ecb -K ") + kTestKey + " -in " + path + " 2>/dev/null";
    FILE* f = written ? popen(cmd.c_str(), "r") : nullptr;
    hex.clear();
    if (f) {
        static const char digits[] = "0123456789ABCDEF";
        int c;
        // The output is raw binary. Holding the result in an int keeps a byte 0xFF distinct from
        // EOF.
        while ((c = fgetc(f)) != EOF) {
            hex += digits[(c >> 4) & 0xF];
            hex += digits[c & 0xF];
        }
        // From here on the flag holds the exit status of the command. pclose waits for it to
        // finish, so the file is not removed while still being read.
        written = pclose(f) == 0;
    }
    unlink(path);
    return f && written && !hex.empty();
}

TEST(PasswordCipher, EqualsOpensslAes128EcbOnTheTestKey) {
    if (system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl command line not installed";
    const cfg_aes_crypter& c = cfg_aes_crypter::instance();
    ASSERT_TRUE(c.has_key());
    // The lengths sit around block edges, as padding always adds at least one byte: 15 characters
    // fill one block, 16 need two. The longest, 255, gives 256 bytes or 512 digits.
    for (const std::string& plain :
         {std::string("a"), std::string("secret"), std::string(15, 'p'), std::string(16, 'q'),
          std::string(31, 'r'), std::string(127, 's'), std::string(255, 't')}) {
        std::string want;
        ASSERT_TRUE(openssl_ecb(plain, want)) << plain.size();
        char out[cfg_aes_crypter::out_size(255)];
        ASSERT_EQ(c.encrypt(plain.c_str(), out), PR_SUCCESS);
        EXPECT_EQ(std::string(out), want) << plain.size();
        // Encryption accepts longer texts than decryption can take back, so the round trip is
        // limited to results within max_hex digits.
        if (want.size() <= (size_t)cfg_aes_crypter::max_hex) {
            char back[256];
            ASSERT_EQ(c.decrypt(out, back), PR_SUCCESS);
            EXPECT_EQ(std::string(back), plain);
        }
    }
}

TEST(PasswordCipher, EmptyTextAndLimits) {
    const cfg_aes_crypter& c = cfg_aes_crypter::instance();
    char out[cfg_aes_crypter::out_size(255)];
    // Empty text stays empty; ordinary PKCS#7 padding would have produced a full block of 32
    // digits.
    EXPECT_EQ(c.encrypt("", out), PR_SUCCESS);
    EXPECT_STREQ(out, "");
    // One character above the longest accepted length of 255.
    std::string long_text(256, 'x');
    EXPECT_EQ(c.encrypt(long_text.c_str(), out), PR_FAILURE);
    char plain[300];
    std::string long_hex(512, 'A');
    EXPECT_EQ(c.decrypt(long_hex.c_str(), plain), PR_FAILURE);

    ASSERT_EQ(c.encrypt("secret", out), PR_SUCCESS);
    // The first digit of a pair may come in lower case.
    std::string lower = out;
    lower[0] = (char)tolower(lower[0]);
    EXPECT_EQ(c.decrypt(lower.c_str(), plain), PR_SUCCESS);
    EXPECT_STREQ(plain, "secret");
    // Not a whole block, not hexadecimal, or bad padding: refused.
    EXPECT_EQ(c.decrypt(std::string(out).substr(0, 30).c_str(), plain), PR_FAILURE);
    std::string bad = out;
    bad[5] = 'G';
    EXPECT_EQ(c.decrypt(bad.c_str(), plain), PR_FAILURE);
    std::string flipped = out;
    // "secret" fills one block, so index 31 is its last digit. Changing any bit of an ECB block
    // scrambles the whole decrypted block, including the padding.
    flipped[31] = flipped[31] == '0' ? '1' : '0';
    EXPECT_EQ(c.decrypt(flipped.c_str(), plain), PR_FAILURE);
}

TEST(PasswordCipher, WithoutAValidKeyEverythingFails) {
    // A key must be exactly 32 hexadecimal digits. The cases are absent, empty, one digit short,
    // one character too long, and the right length with letters outside the range.
    for (const char* key : {(const char*)nullptr, "", "2B7E151628AED2A6ABF7158809CF4F3",
                            "2B7E151628AED2A6ABF7158809CF4F3CX", "ZZ7E151628AED2A6ABF7158809CF4F3C"}) {
        // A separate object is built, so the process-wide instance keeps its valid key for the
        // other tests.
        cfg_aes_crypter c(key);
        EXPECT_FALSE(c.has_key());
        char out[cfg_aes_crypter::out_size(16)];
        EXPECT_EQ(c.encrypt("secret", out), PR_FAILURE);
        // The buffer starts uninitialised, so this requires a failed encryption to write an empty
        // string itself.
        EXPECT_STREQ(out, "");
        char plain[64];
        EXPECT_EQ(c.decrypt("00112233445566778899AABBCCDDEEFF", plain), PR_FAILURE);
    }
}

} // namespace
