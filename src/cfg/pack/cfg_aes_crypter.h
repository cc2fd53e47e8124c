// The password cipher of the configuration-server protocol: AES-128 in ECB
// mode with PKCS#7 padding, cipher text as upper-case hexadecimal.
#ifndef KESTOVA_CFG_PACK_CFG_AES_CRYPTER_H
#define KESTOVA_CFG_PACK_CFG_AES_CRYPTER_H

#include <string>

#include "cfg/pack/cfglib_var.h"
#include "kestova/gservice.h"

// Where the deployment's key is set: the local configuration's option, and
// the environment variable that overrides it.
inline constexpr const char* kCipherKeySection = "cfglib";
inline constexpr const char* kCipherKeyOption = "password-key";
inline constexpr const char* kCipherKeyVariable = "QORM_CFG_KEY";

class cfg_aes_crypter {
public:
    // The deployment's key: 32 hexadecimal characters; `source` names where it
    // was set, for the reason given when it is unusable. Anything else leaves
    // the cipher without a key: encrypt and decrypt then fail (never showing
    // the key), and the failing thread is marked (see take_missing_key).
    explicit cfg_aes_crypter(const char* key_text, const char* source = "the cipher key");
    ~cfg_aes_crypter();
    cfg_aes_crypter(const cfg_aes_crypter&) = delete;
    cfg_aes_crypter& operator=(const cfg_aes_crypter&) = delete;

    // The process's cipher, keyed at its first use, which comes before the
    // first password is packed or read: from QORM_CFG_KEY when it is set,
    // else from the option password-key of the section [cfglib] of the local
    // configuration ("quodra.conf"). Its key never changes afterwards.
    static const cfg_aes_crypter& instance();

    // Why the cipher has no key, or null when it has one.
    const char* missing_key_reason() const { return keyed ? nullptr : why; }
    // Whether a cipher without a key refused this thread a password since the
    // last call, and why; clears the mark. The record that failed for it says
    // so in its own log line.
    static const char* take_missing_key();
    // Why the cipher last refused this thread a password since clear_refusal
    // (no key, a password too long, a text that does not decipher with this
    // key), or null. A message that fails for it names the reason.
    static const char* refusal();
    static void clear_refusal();
    // Notes the refusal of a password of n bytes, longer than max_plain.
    static void refuse_length(size_t n);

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

    std::string why_text;
    std::string undeciphered; // the refusal of a text this key does not decipher
    char key_material[32];
    AESKeyInstance enc_key;
    AESKeyInstance dec_key;
    bool keyed = false;
    const char* why = nullptr;
};

#endif
