// AES-128 ECB and CBC on 16 KiB against OpenSSL's EVP with AES-NI off (the
// program re-runs itself with OPENSSL_ia32cap set before OpenSSL starts).
// Prints ratios (OpenSSL time / own time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "service/base/aes.h"

namespace {

constexpr size_t kSize = 16 * 1024;
// The same key in the form each side takes: hex text for makeKey, raw bytes for EVP. Change both
// together, since nothing here compares the two sides' outputs.
const char* kKeyText = "2b7e151628aed2a6abf7158809cf4f3c";
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
std::vector<uint8_t> gIn(kSize), gOut(kSize);

// The key is expanded once before the loop, as in evp, so an iteration times one pass over the
// buffer and no key setup.
void own(benchmark::State& state, uint8_t mode, bool decrypt) {
    AESKeyInstance key;
    makeKey(&key, decrypt ? AES_DIR_DECRYPT : AES_DIR_ENCRYPT, 128, kKeyText);
    AESCipherInstance c;
    c.mode = mode;
    for (auto _ : state) {
        // The length goes in as bits: 16384 bytes * 8 = 131072.
        int n = decrypt ? blockDecrypt(&c, &key, gIn.data(), (int)kSize * 8, gOut.data())
                        : blockEncrypt(&c, &key, gIn.data(), (int)kSize * 8, gOut.data());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

void evp(benchmark::State& state, const EVP_CIPHER* cipher, bool decrypt) {
    unsigned char iv[16] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, iv, decrypt ? 0 : 1);
    // With padding on, an EVP decryption holds back the last block for a final call. With it off,
    // each update delivers all 16384 bytes, which are exactly 1024 blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherUpdate(ctx, gOut.data(), &n, gIn.data(), (int)kSize);
        benchmark::DoNotOptimize(n);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

void BM_OwnEcbEncrypt(benchmark::State& s) {
    own(s, AES_MODE_ECB, false);
}
void BM_EvpEcbEncrypt(benchmark::State& s) {
    evp(s, EVP_aes_128_ecb(), false);
}
void BM_OwnEcbDecrypt(benchmark::State& s) {
    own(s, AES_MODE_ECB, true);
}
void BM_EvpEcbDecrypt(benchmark::State& s) {
    evp(s, EVP_aes_128_ecb(), true);
}
void BM_OwnCbcEncrypt(benchmark::State& s) {
    own(s, AES_MODE_CBC, false);
}
void BM_EvpCbcEncrypt(benchmark::State& s) {
    evp(s, EVP_aes_128_cbc(), false);
}
void BM_OwnCbcDecrypt(benchmark::State& s) {
    own(s, AES_MODE_CBC, true);
}
void BM_EvpCbcDecrypt(benchmark::State& s) {
    evp(s, EVP_aes_128_cbc(), true);
}

BENCHMARK(BM_OwnEcbEncrypt)->MinTime(0.3);
BENCHMARK(BM_EvpEcbEncrypt)->MinTime(0.3);
BENCHMARK(BM_OwnEcbDecrypt)->MinTime(0.3);
BENCHMARK(BM_EvpEcbDecrypt)->MinTime(0.3);
BENCHMARK(BM_OwnCbcEncrypt)->MinTime(0.3);
BENCHMARK(BM_EvpCbcEncrypt)->MinTime(0.3);
BENCHMARK(BM_OwnCbcDecrypt)->MinTime(0.3);
BENCHMARK(BM_EvpCbcDecrypt)->MinTime(0.3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Files each time under the bare function name, without the min_time suffix, because main
    // looks results up that way. The values are times per iteration in the benchmark's unit, which
    // cancels out in the ratio.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    // OpenSSL reads its capability mask when it starts, so set it and run
    // again: AES-NI and carry-less multiply off.
    if (!getenv("OPENSSL_ia32cap")) {
        // The leading ~ makes OpenSSL clear the named bits, 57 and 33, and keep the others as
        // detected. Having the variable set is also what stops the second start from running
        // itself again.
        setenv("OPENSSL_ia32cap", "~0x200000200000000", 1);
        // argv is handed on so that the benchmark flags survive the restart. execv returns only
        // when it fails, so the lines after it are the error path.
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    for (size_t i = 0; i < kSize; i++)
        gIn[i] = (uint8_t)(i * 131 + 7);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.seconds;
    printf("OPENSSL_ia32cap=%s\n", getenv("OPENSSL_ia32cap"));
    for (const char* m : {"EcbEncrypt", "EcbDecrypt", "CbcEncrypt", "CbcDecrypt"}) {
        // A filter on the command line can leave out one side, and then the pair prints nothing.
        // With EVP at 10 us and our own code at 20 us the ratio is 0.50.
        std::string o = std::string("BM_Own") + m, e = std::string("BM_Evp") + m;
        if (s.count(o) && s.count(e))
            printf("AES-128 %s of 16 KiB vs OpenSSL EVP without AES-NI: ratio %.2f (goal 0.50)\n", m,
                   s[e] / s[o]);
    }
    return 0;
}
