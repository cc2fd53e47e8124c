// The exported string unpack functions over arbitrary text. The first byte
// picks the function, the separators and (for the two-protocol form) the
// protocol and format; the second the object type and the delta flag. A
// record read is packed again and released.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kestova/cfgobjects.h"
#include "kestova/cfgpack.h"

namespace {

const int kProtocols[] = {0, 300, 303, 304, 353, 354, 359, 360, 364, 365, 369, 370, 372, 376, 377, 379};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keyed = (setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1), true);
    (void)keyed;
    if (size < 2 || size > 1 << 16)
        return 0;
    uint8_t how = data[0];
    int type = (data[1] & 0x3F) % 46; // 0 and 45 are outside the types on purpose
    int is_delta = data[1] >> 7;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    ConfSetPackCodeType(how & 0x80 ? CFGPackCode1 : CFGPackCode2);
    void* r = nullptr;
    switch (how & 3) {
    case 0:
        r = UnpackCfgObjectFromString(text.c_str(), &type, &is_delta);
        break;
    case 1:
        r = UnpackCfgObjectFromStringNew(text.c_str(), &type, &is_delta);
        break;
    default:
        r = UnpackCfgObjectFromString2(text.c_str(), &type, &is_delta, kProtocols[(how >> 2) & 0x0F], how & 1);
        break;
    }
    if (r) {
        char* again = (how & 0x40) ? PackCfgObjectToStringNew(r, type, is_delta)
                                   : PackCfgObjectToStringEx(r, type, is_delta);
        free(again);
        ConfFreeObject(type, r, is_delta);
    }
    return 0;
}
