// The access-control list reader of both encodings over arbitrary text: the
// count from the text must never size or overrun a block. The first byte
// picks the encoding and the table; a list that reads writes and reads back
// to the same entries.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_record_pack.h"

namespace {

std::unique_ptr<cfg_std_packer> packer(bool positional, const char* table) {
    std::unique_ptr<cfg_std_packer> p;
    if (positional)
        p = std::make_unique<cfg_new_packer>(nullptr, 0);
    else
        p = std::make_unique<cfg_old_packer>(nullptr, 0);
    p->set_separators(table);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16)
        return 0;
    bool positional = data[0] & 1;
    const char* table =
        data[0] & 2 ? STD_CFGTEXT_SEPARATORS : (positional ? STD_CFGLIBEX_SEPARATORS : STD_CFGLIB_SEPARATORS);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto r = packer(positional, table);
    r->set_buffer(text.data(), text.size());
    CfgACL* acl = nullptr;
    if (cfg_type_processor<_CfgACL>::unpack(*r, nullptr, 0, acl, false) && acl) {
        std::unique_ptr<cfg_std_packer> w;
        if (positional)
            w = std::make_unique<cfg_new_packer>();
        else
            w = std::make_unique<cfg_old_packer>();
        w->set_separators(table);
        if (!cfg_type_processor<_CfgACL>::pack(*w, nullptr, 1035, acl, false))
            abort();
        w->terminate();
        std::string again = w->str();
        if (!positional)
            again += table[1];
        auto r2 = packer(positional, table);
        r2->set_buffer(again.data(), again.size());
        CfgACL* back = nullptr;
        if (!cfg_type_processor<_CfgACL>::unpack(*r2, nullptr, 0, back, false) || !back ||
            back->count != acl->count || memcmp(back, acl, 16 + 16 * (size_t)acl->count) != 0)
            abort();
        tfree(back);
    }
    tfree(acl);
    return 0;
}
