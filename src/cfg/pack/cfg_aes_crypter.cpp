// The password cipher over the service library's AES, keyed by the deployment.
#include "cfg/pack/cfg_aes_crypter.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestova/gformat.h"
#include "service/text/LocalConf.h"

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

cfg_aes_crypter::cfg_aes_crypter(const char* key_text, const char* source) {
    // Cleared before any early return, so an object left without a key holds zeros and not stray
    // memory.
    memset(key_material, 0, sizeof key_material);
    memset(&enc_key, 0, sizeof enc_key);
    memset(&dec_key, 0, sizeof dec_key);
    if (!key_text || !*key_text) {
        why_text = std::string("no cipher key is set (") + kCipherKeyOption + " in the [" + kCipherKeySection +
                   "] section of quodra.conf, or " + kCipherKeyVariable + ")";
        why = why_text.c_str();
        return;
    }
    // Reading stops at 33 characters: enough to tell a text that is too long from one of exactly
    // 32 without scanning the rest.
    size_t n = strnlen(key_text, 33);
    bool hex = n == 32;
    for (size_t i = 0; hex && i < n; i++)
        hex = is_hex(key_text[i]);
    if (!hex) {
        why_text = std::string("the cipher key of ") + source + " is not 32 hexadecimal characters";
        why = why_text.c_str();
        return;
    }
    // Built in advance and kept as a member, because refuse stores only a pointer to it when a
    // decrypt fails.
    undeciphered = std::string("an enciphered password does not decipher with the cipher key of ") + source +
                   ": the server's key differs, or the text was damaged";
    memcpy(key_material, key_text, 32);
    char text[33];
    memcpy(text, key_text, 32);
    text[32] = '\0';
    // The 32 digits make 128 bits. Encryption and decryption need separate key schedules, and the
    // object counts as keyed only if both were made.
    keyed = GAESMakeKey(&enc_key, 0, 128, text) > 0 && GAESMakeKey(&dec_key, 1, 128, text) > 0;
    explicit_bzero(text, sizeof text);
    if (!keyed) {
        why_text = std::string("the AES service refused the cipher key of ") + source;
        why = why_text.c_str();
    }
}

cfg_aes_crypter::~cfg_aes_crypter() {
    // A plain memset on an object about to vanish may be optimized away; explicit_bzero is not.
    explicit_bzero(key_material, sizeof key_material);
    explicit_bzero(&enc_key, sizeof enc_key);
    explicit_bzero(&dec_key, sizeof dec_key);
}

namespace {

// Kept per thread, so a failure in one thread does not replace the reason another is about to
// read.
thread_local const char* t_missing_key = nullptr;
thread_local const char* t_refusal = nullptr;
thread_local char t_length_refusal[96];

// Stores the pointer and not the text, so the reason must outlive the call: a constant, a member
// of the crypter or the thread's own buffer.
void refuse(const char* why) {
    t_refusal = why;
}

const char kNotHex[] = "an enciphered password is not whole blocks of hexadecimal text";

// The key text and where it was set; the text is wiped once the cipher holds it.
struct DeploymentKey {
    std::string text;
    const char* source = "";
    DeploymentKey() {
        const char* env = getenv(kCipherKeyVariable);
        // The environment variable wins over the configuration file, and an empty one counts as
        // unset. If neither is set, the text stays empty and the constructor records that no key
        // is set.
        if (env && *env) {
            text = env;
            source = kCipherKeyVariable;
        } else if (auto v = kestova::conf::setting_option(kCipherKeySection, kCipherKeyOption)) {
            text = std::move(*v);
            source = "quodra.conf";
        }
    }
    ~DeploymentKey() { explicit_bzero(text.data(), text.size()); }
};

} // namespace

const cfg_aes_crypter& cfg_aes_crypter::instance() {
    // Runs once, at the first call, so a key set later is not picked up. The object is constructed
    // directly in the static variable, which matters because why points into its own why_text. The
    // key text is wiped as the lambda ends.
    static const cfg_aes_crypter crypter = [] {
        DeploymentKey key;
        return cfg_aes_crypter(key.text.c_str(), key.source);
    }();
    return crypter;
}

// Hands out the reason once: a second call gives null until usable fails again in this thread. In
// contrast, refusal keeps its answer until clear_refusal or a newer refusal.
const char* cfg_aes_crypter::take_missing_key() {
    const char* why = t_missing_key;
    t_missing_key = nullptr;
    return why;
}

const char* cfg_aes_crypter::refusal() {
    return t_refusal;
}

void cfg_aes_crypter::clear_refusal() {
    t_refusal = nullptr;
}

void cfg_aes_crypter::refuse_length(size_t n) {
    snprintf(t_length_refusal, sizeof t_length_refusal,
             "a password of %zu bytes is longer than the %d bytes the cipher takes", n, max_plain);
    t_refusal = t_length_refusal;
}

// Callers check the text first, so empty or malformed input is settled without a key and does not
// report a missing one.
bool cfg_aes_crypter::usable() const {
    if (keyed)
        return true;
    t_missing_key = why;
    refuse(why);
    return false;
}

pack_result_t cfg_aes_crypter::encrypt(const char* plain, char* out) const {
    return encipher(plain, out, false);
}

pack_result_t cfg_aes_crypter::encrypt_blocks(const char* plain, char* out) const {
    // Differs from encrypt only for an empty text, which goes through the cipher here instead of
    // giving an empty result.
    return encipher(plain, out, true);
}

pack_result_t cfg_aes_crypter::encipher(const char* plain, char* out, bool empty_block) const {
    if (!out)
        return PR_FAILURE;
    out[0] = '\0';
    if (!plain)
        return PR_FAILURE;
    // The scan ends one past the limit, which is enough to detect an overlong text; its full
    // length is measured only for the message.
    size_t n = strnlen(plain, max_plain + 1);
    if (n == 0 && !empty_block)
        return PR_SUCCESS;
    if (n > (size_t)max_plain) {
        refuse_length(strlen(plain));
        return PR_FAILURE;
    }
    if (!usable())
        return PR_FAILURE;
    // The method is const and the instance is shared, so the service works on a local copy of the
    // key schedule, wiped straight after use.
    AESKeyInstance key = enc_key;
    int r = GAESEncryptHex(&key, reinterpret_cast<const uint8_t*>(plain), (int)n, out);
    explicit_bzero(&key, sizeof key);
    if (r < 0) {
        out[0] = '\0';
        return PR_FAILURE;
    }
    return PR_SUCCESS;
}

pack_result_t cfg_aes_crypter::decrypt(const char* hex, char* out) const {
    if (!out)
        return PR_FAILURE;
    out[0] = '\0';
    if (!hex)
        return PR_FAILURE;
    size_t n = strnlen(hex, max_hex + 1);
    if (n == 0)
        return PR_SUCCESS;
    // One AES block is 16 bytes or 32 hexadecimal digits, so 64 digits pass as two blocks and 48
    // are refused.
    if (n > (size_t)max_hex || n % 32 != 0) {
        refuse(kNotHex);
        return PR_FAILURE;
    }
    char upper[max_hex + 1];
    for (size_t i = 0; i < n; i++) {
        if (!is_hex(hex[i])) {
            refuse(kNotHex);
            return PR_FAILURE;
        }
        // In ASCII a lower-case letter lies 32 above its capital: 'a' is 97 and 'A' is 65. Digits
        // lie below 'a' and stay as they are.
        upper[i] = hex[i] >= 'a' ? (char)(hex[i] - 32) : hex[i];
    }
    upper[n] = '\0';
    if (!usable())
        return PR_FAILURE;
    AESKeyInstance key = dec_key;
    int r = GAESDecryptHex(&key, upper, (int)n, reinterpret_cast<uint8_t*>(out));
    explicit_bzero(&key, sizeof key);
    explicit_bzero(upper, sizeof upper);
    if (r < 0) {
        out[0] = '\0';
        refuse(undeciphered.c_str());
        return PR_FAILURE;
    }
    // A plain text holding a NUL would be cut silently: refuse it.
    if (strlen(out) != (size_t)r) {
        // Clearing only the first byte would leave the rest of the deciphered text in the caller's
        // buffer, so all r bytes are wiped.
        explicit_bzero(out, (size_t)r);
        out[0] = '\0';
        refuse(undeciphered.c_str());
        return PR_FAILURE;
    }
    return PR_SUCCESS;
}
