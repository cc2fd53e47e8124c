// A reader of one text encoding over arbitrary text (the named encoding, or
// the positional one when CFG_FUZZ_POSITIONAL is set): lists of every
// primitive element form, key-value lists and, by the first byte's choice,
// records of every structure type. The first byte also picks the separator
// table and the protocol. The text has no NUL behind it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "cfg/pack/cfg_list_processor.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg_fuzz_records.h"

namespace {

#ifdef CFG_FUZZ_POSITIONAL
using packer_t = cfg_new_packer;
constexpr const char* kDefaultTable = STD_CFGLIBEX_SEPARATORS;
#else
using packer_t = cfg_old_packer;
constexpr const char* kDefaultTable = STD_CFGLIB_SEPARATORS;
#endif

const uint32_t kProtocols[] = {300, 303, 304, 353, 354, 359, 360, 364, 365, 369, 370, 372, 373, 376, 379, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keyed = (setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1), true);
    (void)keyed;
    if (size < 2 || size > 1 << 16)
        return 0;
    const char* table = data[0] & 0x80 ? STD_CFGTEXT_SEPARATORS : kDefaultTable;
    uint32_t protocol = kProtocols[data[0] & 0x0F];
    unsigned what = data[1];
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    if (text.empty())
        return 0;
    packer_t p(nullptr, 0);
    p.set_separators(table);
    p.set_protocol_id(protocol);
    p.set_buffer(text.data(), text.size());
    // Several items one after another, as replies carry them.
    for (int i = 0; i < 4; i++) {
        bool ok = false;
        switch ((what >> (2 * i)) & 3) {
        case 0: {
            LIST* l = nullptr;
            ok = cfg_list_processor<unsigned long>::unpack(p, nullptr, 0, l);
            cfg_list_release(l, cfg_ulong_element);
            break;
        }
        case 1: {
            LIST* l = nullptr;
            ok = cfg_list_processor<char>::unpack(p, nullptr, 0, l);
            cfg_list_release(l, cfg_string_element);
            break;
        }
        case 2: {
            TKVList* l = nullptr;
            ok = cfg_type_processor<kv_list>::unpack(p, nullptr, 0, l, false);
            TKVListFree(l);
            break;
        }
        default:
            ok = cfg_fuzz_read_record(p, what >> 2);
            break;
        }
        if (!ok)
            break;
    }
#ifdef CFG_FUZZ_POSITIONAL
    p.unpack_format(text.c_str());
#endif
    return 0;
}
