// The password cipher of the configuration-server protocol: AES-128 in ECB
// mode with PKCS#7 padding, cipher text as upper-case hexadecimal.
#ifndef KESTOVA_CFG_PACK_CFG_AES_CRYPTER_H
#define KESTOVA_CFG_PACK_CFG_AES_CRYPTER_H

#include <atomic>

#include "cfg/pack/cfglib_var.h"
#include "kestova/gservice.h"

class cfg_aes_crypter {
public:
    // The deployment's key: 32 hexadecimal characters. Anything else leaves
    // the cipher without a key: encrypt and decrypt then fail, and the first
    // failure says why (never showing the key).
    explicit cfg_aes_crypter(const char* key_text);
    ~cfg_aes_crypter();
    cfg_aes_crypter(const cfg_aes_crypter&) = delete;
    cfg_aes_crypter& operator=(const cfg_aes_crypter&) = delete;

    // The process's cipher, keyed from QORM_CFG_KEY at its first use.
    static const cfg_aes_crypter& instance();

    // `out` holds 2 * 16 * (n / 16 + 1) + 1 characters for n plain bytes
    // (at most 513); the empty text enciphers to the empty text.
    pack_result_t encrypt(const char* plain, char* out) const;
    // The same, except that the empty text enciphers to one padding block
    // (32 characters): the form of a password attribute of a message.
    pack_result_t encrypt_blocks(const char* plain, char* out) const;
    // `out` holds half the hexadecimal length plus one byte.
    pack_result_t decrypt(const char* hex, char* out) const;

    bool has_key() const { return keyed; }

    static constexpr int max_plain = 255;
    static constexpr int max_hex = 511;
    static constexpr int out_size(int n) { return 2 * 16 * (n / 16 + 1) + 1; }

private:
    bool usable() const;
    pack_result_t encipher(const char* plain, char* out, bool empty_block) const;

    char key_material[32];
    AESKeyInstance enc_key;
    AESKeyInstance dec_key;
    bool keyed = false;
    const char* why = nullptr;
    mutable std::atomic<bool> reported{false};
};

#endif
