// The password cipher over OpenSSL: AES-128-ECB, PKCS#7 padding, upper-case hex.
#include "csim/wire.h"

#include <cstdlib>
#include <memory>
#include <openssl/evp.h>

namespace csim {

namespace {

// Turns passwords into hex cipher text and back through one routine, run, whose flag picks the
// direction. A Cipher holds 16 key bytes read from 32 hex characters, given directly or through
// the environment. If the key can't be used, the object still exists with an error text, and
// encrypt and decrypt return nullopt, so callers have to check the result.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One pass of the cipher; false on any OpenSSL error (a bad padding included).
bool run(const unsigned char* key, bool enc, std::string_view in, std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, enc ? 1 : 0) != 1)
        return false;
    // Padding adds 1 to 16 bytes, so 32 spare bytes always suffice; the real length is set after
    // the final step.
    out.assign(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
        return false;
    out.resize(static_cast<std::size_t>(n1 + n2));
    return true;
}

} // namespace

Cipher::Cipher(std::string_view hexKey) {
    std::string raw;
    if (hexKey.size() != 32 || !unhex(hexKey, raw)) {
        error_ = "the cipher key is not 32 hexadecimal characters";
        return;
    }
    for (int i = 0; i < 16; ++i)
        key_[i] = static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
    ok_ = true;
    error_.clear();
}

Cipher Cipher::fromEnvironment() {
    const char* k = std::getenv("QORM_CFG_KEY");
    if (!k) {
        Cipher c;
        c.error_ = "QORM_CFG_KEY is not set";
        return c;
    }
    Cipher c{std::string_view(k)};
    if (!c.ok_)
        c.error_ = "QORM_CFG_KEY is not 32 hexadecimal characters";
    return c;
}

// Padding always adds something: 5 bytes and an empty password both become one 16-byte block,
// hence 32 hex characters.
std::optional<std::string> Cipher::encrypt(std::string_view plain) const {
    std::string out;
    if (!ok_ || plain.size() > 255 || !run(key_, true, plain, out))
        return std::nullopt;
    std::string hex = hexLower(out);
    for (char& c : hex)
        if (c >= 'a')
            c = static_cast<char>(c - 'a' + 'A');
    return hex;
}

std::optional<std::string> Cipher::decrypt(std::string_view hex) const {
    std::string raw, out;
    // The mode works on whole blocks, so a partial one is refused before OpenSSL sees it.
    if (!ok_ || hex.empty() || hex.size() > 511 || !unhex(hex, raw) || raw.size() % 16 || !run(key_, false, raw, out))
        return std::nullopt;
    return out;
}

} // namespace csim
