// AES (FIPS-197) with 128/192/256-bit keys in ECB, CBC and 1-bit CFB, padded
// ECB/CBC, over table-driven block functions. AESKeyInstance is public
// (kestova/gservice.h); the cipher state and block API stay inside.
#ifndef KESTOVA_SERVICE_BASE_AES_H
#define KESTOVA_SERVICE_BASE_AES_H

#include <stdint.h>

#include "kestova/gservice.h"

// Declares the AES interface at two levels. An AESKeyInstance filled by makeKey for one direction
// goes, with an AESCipherInstance carrying the mode and IV, into the block and padded calls, while
// the rijndael functions below them work on a bare round-key array and single 16-byte blocks.
#define AES_DIR_ENCRYPT 0
#define AES_DIR_DECRYPT 1
#define AES_MODE_ECB 1
#define AES_MODE_CBC 2
#define AES_MODE_CFB1 3

#define AES_TRUE 1
#define AES_BAD_KEY_DIR (-1)
#define AES_BAD_KEY_MAT (-2)
#define AES_BAD_KEY_INSTANCE (-3)
#define AES_BAD_CIPHER_STATE (-5)
#define AES_BAD_DATA (-8)
#define AES_TOO_LONG (-10)

struct AESCipherInstance {
    uint8_t mode = AES_MODE_ECB;
    uint8_t IV[16] = {};
};

int makeKey(AESKeyInstance* key, uint8_t direction, int keyLen, const char* keyMaterial);
int blockEncrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output);
int blockDecrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputLen,
                 uint8_t* output);
int padEncrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputOctets,
               uint8_t* output);
int padDecrypt(AESCipherInstance* cipher, AESKeyInstance* key, const uint8_t* input, int inputOctets,
               uint8_t* output);

// Sixty words fit the largest schedule: AES-256 runs 14 rounds and needs 4 * (14 + 1) = 60, while
// a 128-bit key needs 44. As a parameter, rk[60] is only a pointer, so the compiler does not
// enforce the size.
int rijndaelKeySetupEnc(uint32_t rk[60], const uint8_t* cipherKey, int keyBits);
int rijndaelKeySetupDec(uint32_t rk[60], const uint8_t* cipherKey, int keyBits);
void rijndaelEncrypt(const uint32_t rk[60], int Nr, const uint8_t pt[16], uint8_t ct[16]);
void rijndaelDecrypt(const uint32_t rk[60], int Nr, const uint8_t ct[16], uint8_t pt[16]);

#endif
