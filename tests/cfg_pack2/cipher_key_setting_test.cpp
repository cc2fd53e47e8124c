// The password cipher's key as a deployment setting: the option password-key
// of the section [cfglib] of quodra.conf, QORM_CFG_KEY overriding it, and the
// one log line of the first record refused for want of a key. The process's
// cipher is keyed once, so each case runs in a fresh process of its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cfg/pack/cfg_aes_crypter.h"
#include "../cfg_pack/cipher_key.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgpack.h"
#include "kestova/gsafe.h"
#include "service/kv_testing.h"

namespace {

constexpr const char* kOtherKey = "000102030405060708090A0B0C0D0E0F";

std::string g_home;

// A folder for QUODRA_HOME holding `conf` as its quodra.conf; removed when
// the process of the case ends.
std::string home_with(const char* conf) {
    char dir[] = "/tmp/cfgkeyXXXXXX";
    if (!mkdtemp(dir))
        return "";
    g_home = dir;
    FILE* f = fopen((g_home + "/quodra.conf").c_str(), "w");
    if (f) {
        fputs(conf, f);
        fclose(f);
    }
    return g_home;
}

void remove_home() {
    if (g_home.empty())
        return;
    unlink((g_home + "/quodra.conf").c_str());
    rmdir(g_home.c_str());
}

CfgApplication* application(const char* password) {
    auto* a = static_cast<CfgApplication*>(ConfAllocObject(CFGApplication, 0));
    a->DBID = 3;
    a->name = StringCreate("ivr_driver");
    a->password = StringCreate(password);
    return a;
}

// The positional text of the application, or "" when the pack fails.
std::string packed_application(const char* password) {
    CfgApplication* a = application(password);
    char* text = PackCfgObjectToStringNew(a, CFGApplication, 0);
    ConfFreeObject(CFGApplication, a, 0);
    std::string out = text ? text : "";
    free(text);
    return out;
}

std::string enciphered(const char* key, const char* plain) {
    cfg_aes_crypter c(key);
    char out[cfg_aes_crypter::out_size(64)];
    return c.encrypt(plain, out) == PR_SUCCESS ? out : "";
}

// Runs `body` in a fresh process whose environment it sets up itself; the
// process exits 0 when `body` returns true.
template <class F> void in_fresh_process(F body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [&body] {
        bool ok = body();
        remove_home();
        return ok;
    };
    EXPECT_EXIT(exit(run() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(CipherKeySetting, KeyComesFromTheLocalConfiguration) {
    in_fresh_process([] {
        unsetenv(kCipherKeyVariable);
        std::string conf = std::string("[cfglib]\npassword-key = ") + packtest::kTestKey + "\n";
        setenv("QUODRA_HOME", home_with(conf.c_str()).c_str(), 1);
        std::string text = packed_application("secret");
        std::string want = enciphered(packtest::kTestKey, "secret");
        if (want.empty() || text.find(want) == std::string::npos)
            return false;
        int type = CFGApplication, delta = 0;
        auto* back = static_cast<CfgApplication*>(UnpackCfgObjectFromStringNew(text.c_str(), &type, &delta));
        bool ok = back && back->password && std::string(back->password) == "secret";
        if (back)
            ConfFreeObject(CFGApplication, back, 0);
        return ok;
    });
}

TEST(CipherKeySetting, EnvironmentVariableOverridesTheFile) {
    in_fresh_process([] {
        std::string conf = std::string("[cfglib]\npassword-key=") + kOtherKey + "\n";
        setenv("QUODRA_HOME", home_with(conf.c_str()).c_str(), 1);
        setenv(kCipherKeyVariable, packtest::kTestKey, 1);
        std::string text = packed_application("secret");
        return text.find(enciphered(packtest::kTestKey, "secret")) != std::string::npos &&
               text.find(enciphered(kOtherKey, "secret")) == std::string::npos;
    });
}

// Without a key the first refused record says which and why, once; the
// reason never shows a key.
TEST(CipherKeySetting, FirstRecordRefusedForWantOfAKeySaysSo) {
    struct Case {
        const char* name;
        const char* conf;
        const char* reason;
    } cases[] = {
        {"no key", "[cfglib]\nother=1\n",
         "no cipher key is set (password-key in the [cfglib] section of quodra.conf, or QORM_CFG_KEY)"},
        {"not hexadecimal", "[cfglib]\npassword-key=2B7E151628AED2A6ABF7158809CF4FZZ\n",
         "the cipher key of quodra.conf is not 32 hexadecimal characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_fresh_process([&c] {
            unsetenv(kCipherKeyVariable);
            setenv("QUODRA_HOME", home_with(c.conf).c_str(), 1);
            kvtest::PrintCapture cap;
            if (!packed_application("secret").empty() || !packed_application("again").empty())
                return false;
            // A record without a password still travels.
            if (packed_application("").empty())
                return false;
            std::string want = std::string("[CFGLIB]: a CfgApplication record cannot be packed: its password "
                                           "needs the cipher key, and ") +
                               c.reason + "\n";
            if (cap.text() != want)
                fprintf(stderr, "said: %s", cap.text().c_str());
            return cap.text() == want;
        });
    }
}

} // namespace
