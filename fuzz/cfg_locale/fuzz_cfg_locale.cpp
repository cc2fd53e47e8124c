// A locale, or a server description that may carry one, read from arbitrary
// text. The first byte picks the encoding, the protocol and which of the
// two is read; a locale read is packed again and released. The text has no
// NUL behind it.
#include <stdint.h>

#include <string>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_schema_pack.h"
#include "cfg/records/cfg_server_schema.h"

namespace {

const uint32_t kProtocols[] = {99, 100, 362, 363, 300, 359, 379, 0};

template <class Packer> void read(std::string& text, uint32_t protocol, bool description) {
    Packer r(text.data(), text.size());
    r.set_protocol_id(protocol);
    cfg_locale* locale = nullptr;
    if (description) {
        cfg_server_schema* d = nullptr;
        (void)cfg_type_processor<cfg_server_schema>::unpack(r, nullptr, 0, d, false);
        locale = d->locale;
        delete d;
    } else {
        (void)cfg_type_processor<cfg_locale>::unpack(r, nullptr, 0, locale, false);
    }
    if (locale) {
        Packer w;
        w.set_protocol_id(protocol);
        (void)locale->pack(w);
        delete locale;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16)
        return 0;
    uint32_t protocol = kProtocols[data[0] & 7];
    bool description = data[0] & 8;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 0x10)
        read<cfg_new_packer>(text, protocol, description);
    else
        read<cfg_old_packer>(text, protocol, description);
    return 0;
}
