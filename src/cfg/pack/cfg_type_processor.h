// The value processors: one field of a record to one packer item and back,
// for 32-bit numbers, strings and key-value lists. Stateless; the trailing
// flag is the encipher flag for strings and ignored elsewhere.
#ifndef KESTOVA_CFG_PACK_CFG_TYPE_PROCESSOR_H
#define KESTOVA_CFG_PACK_CFG_TYPE_PROCESSOR_H

#include <stdint.h>

#include "cfg/pack/cfg_pack_interface.h"

// Protocol numbers above this encipher passwords.
inline constexpr uint32_t CFG_PASSWORD_PROTOCOL = 364;

template <class T> struct cfg_type_processor;

// int, enumerations and flags: signed 32-bit words.
template <> struct cfg_type_processor<int> {
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const int32_t* value,
                     bool flag);
    // A NULL target receives a new word; otherwise the value lands in it.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, int32_t*& value, bool flag);
};

// The wire's "long": signed 32-bit on both targets.
template <> struct cfg_type_processor<long> {
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const int32_t* value,
                     bool flag);
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, int32_t*& value, bool flag);
};

// The wire's "unsigned long": unsigned 32-bit on both targets, written as the
// signed decimal of the same bits (4294967295 travels as -1).
template <> struct cfg_type_processor<unsigned long> {
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const uint32_t* value,
                     bool flag);
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, uint32_t*& value,
                       bool flag);
};

template <> struct cfg_type_processor<char> {
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, const char* text,
                     bool encrypt);
    // The text read replaces the target's (which is released); an absent
    // string leaves NULL.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, char*& text, bool decrypt);
};

template <> struct cfg_type_processor<kv_list> {
    static bool pack(cfg_pack_interface& packer, const char* name, uint32_t id, TKVList* list, bool flag);
    // The pairs read are appended to the target list (a new one when it is
    // NULL); after a failure the target is as it was.
    static bool unpack(cfg_pack_interface& packer, const char* name, uint32_t id, TKVList*& list, bool flag);
};

// True when a pair's string value is enciphered at this protocol.
bool cfg_password_key(cfg_pack_interface& packer, const char* key);

#endif
