// The test deployment's cipher key, in place before the first password is
// packed (the process cipher reads it at its first use).
#ifndef KESTOVA_TESTS_CFG_PACK_CIPHER_KEY_H
#define KESTOVA_TESTS_CFG_PACK_CIPHER_KEY_H

#include <stdlib.h>

namespace packtest {

inline constexpr const char* kTestKey = "2B7E151628AED2A6ABF7158809CF4F3C";
inline const bool key_installed = setenv("QORM_CFG_KEY", kTestKey, 1) == 0;

} // namespace packtest

#endif
