// The string interface: one object or delta record packed into a string of
// its own and read back, at a fixed protocol unless the caller gives one.
#include <atomic>
#include <memory>
#include <stdlib.h>
#include <string.h>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_record_pack.h"
#include "cfg/records/cfgobj_processor.h"
#include "cfg/pack/cfg_pack_code.h"
#include "kestova/cfgpack.h"

namespace {

// The pack code type of the process: control-character separators until a
// caller asks for the printable ones.
constinit std::atomic<int32_t> g_pack_code_type{CFGPackCode2};

// The printable table serves both encodings, while under the other code type each encoding has a
// table of its own. The choice is read afresh for each call, so a text has to be unpacked under
// the code type it was packed with.
const char* separators_for(bool positional) {
    if (g_pack_code_type.load(std::memory_order_relaxed) == CFGPackCode1)
        return STD_CFGTEXT_SEPARATORS;
    return positional ? STD_CFGLIBEX_SEPARATORS : STD_CFGLIB_SEPARATORS;
}

std::unique_ptr<cfg_std_packer> make_packer(bool positional) {
    if (positional)
        return std::make_unique<cfg_new_packer>(1024);
    return std::make_unique<cfg_old_packer>(1024);
}

std::unique_ptr<cfg_std_packer> make_reader(const char* str, bool positional) {
    // The packers read the caller's text in place and never write into it.
    char* text = const_cast<char*>(str);
    // The length comes from the terminator, so str must not be NULL here; the unpack entry tests
    // for that first.
    size_t n = strlen(str);
    if (positional)
        return std::make_unique<cfg_new_packer>(text, n);
    return std::make_unique<cfg_old_packer>(text, n);
}

char* PackCfgObjectToStringExInt(void* object, int object_type, int is_delta, int is_new) {
    std::unique_ptr<cfg_std_packer> packer = make_packer(is_new != 0);
    packer->set_separators(separators_for(is_new != 0));
    // Set before packing starts, because the password test compares this number while the pairs of
    // a key-value list are being written.
    packer->set_protocol_id(CFG_STRING_PACK_PROTOCOL);
    cfgobj_processor proc(is_delta ? COCT_DELTA : COCT_OBJECT, object_type, object);
    if (!proc.pack(*packer))
        return nullptr;
    const char* text = packer->str();
    if (!text)
        return nullptr;
    // The text belongs to the packer and goes with it on return, so the caller gets a malloc copy,
    // terminator included: a text of 3 characters takes 4 bytes.
    size_t n = strlen(text);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy)
        memcpy(copy, text, n + 1);
    return copy;
}

void* UnpackCfgObjectFromStringInt(const char* str, int* object_type, int* is_delta, int protocol,
                                   int is_new_packer) {
    if (!str)
        return nullptr;
    bool positional = is_new_packer != 0;
    std::unique_ptr<cfg_std_packer> packer = make_reader(str, positional);
    packer->set_separators(separators_for(positional));
    packer->set_protocol_id((uint32_t)protocol);
    // The leading name is looked up among object and delta types 1 to 44 to settle class and type.
    // The reset must follow this peek, since unpack reads the record from its start.
    cfgobj_processor proc(packer->skip_name(true));
    packer->reset();
    // Here the caller's arguments replace whatever the name lookup found. A NULL is_delta means an
    // object; a NULL object_type gives type 0, which unpack refuses.
    if (positional) {
        proc.object_class = is_delta && *is_delta ? COCT_DELTA : COCT_OBJECT;
        proc.object_type = object_type ? *object_type : 0;
    }
    if (!proc.unpack(*packer)) {
        // The engine leaves nothing behind on failure; a record is never
        // handed out half read.
        return nullptr;
    }
    // Reached only on success, so a failed read leaves the caller's variables alone. Success may
    // still return NULL, as for an absent record.
    if (object_type)
        *object_type = proc.object_type;
    if (is_delta)
        *is_delta = proc.object_class == COCT_DELTA ? 1 : 0;
    return proc.object_data;
}

} // namespace

extern "C" {

KS_API char* PackCfgObjectToStringEx(void* object, int object_type, int is_delta) {
    return PackCfgObjectToStringExInt(object, object_type, is_delta, 0);
}

KS_API char* PackCfgObjectToStringNew(void* object, int object_type, int is_delta) {
    return PackCfgObjectToStringExInt(object, object_type, is_delta, 1);
}

KS_API char* PackCfgObjectToString(void*, int, int) {
    return nullptr;
}

KS_API void* UnpackCfgObjectFromString(const char* str, int* object_type, int* is_delta) {
    return UnpackCfgObjectFromStringInt(str, object_type, is_delta, CFG_STRING_PACK_PROTOCOL, 0);
}

KS_API void* UnpackCfgObjectFromStringNew(const char* str, int* object_type, int* is_delta) {
    return UnpackCfgObjectFromStringInt(str, object_type, is_delta, CFG_STRING_PACK_PROTOCOL, 1);
}

// A nonzero format selects the positional encoding. The protocol decides whether "password" pairs
// are deciphered: 365 does, 364 does not.
KS_API void* UnpackCfgObjectFromString2(const char* str, int* object_type, int* is_delta, int protocol,
                                        int format) {
    return UnpackCfgObjectFromStringInt(str, object_type, is_delta, protocol, format);
}

KS_API int32_t ConfSetPackCodeType(CfgPackCodeType pack_code_type) {
    // Any value but CFGPackCode1 is stored as CFGPackCode2. Relaxed order suffices because the
    // atomic guards no other data.
    g_pack_code_type.store(pack_code_type == CFGPackCode1 ? CFGPackCode1 : CFGPackCode2,
                           std::memory_order_relaxed);
    return 1;
}

} // extern "C"

CfgPackCodeType cfg_get_pack_code_type() {
    return (CfgPackCodeType)g_pack_code_type.load(std::memory_order_relaxed);
}
