// The value processors: one field of a record to one packer item and back,
// for 32-bit numbers, strings and key-value lists. Stateless; the trailing
// flag is the encipher flag for strings and ignored elsewhere. They are
// members of the records' processor family (cfg/records/cfg_processors.h),
// defined here with the packers.
#ifndef KESTOVA_CFG_PACK_CFG_TYPE_PROCESSOR_H
#define KESTOVA_CFG_PACK_CFG_TYPE_PROCESSOR_H

#include <stdint.h>

#include "cfg/pack/cfg_pack_interface.h"
#include "cfg/records/cfg_processors.h"

// Protocol numbers above this encipher passwords.
inline constexpr uint32_t CFG_PASSWORD_PROTOCOL = 364;

// True when a pair's string value is enciphered at this protocol.
bool cfg_password_key(cfg_pack_interface& packer, const char* key);

#endif
