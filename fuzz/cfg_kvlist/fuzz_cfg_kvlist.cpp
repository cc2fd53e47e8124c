// The key-value list reader of both text encodings. The first byte picks the
// encoding, the separator table and the protocol (passwords deciphered above
// 364). A list that reads is written and read again; the writer's
// normalising (trailing blanks, dropped empty keys) settles after one pass,
// so the second and third readings must agree.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_type_processor.h"

namespace {

struct Mode {
    bool positional;
    const char* table;
    uint32_t protocol;
};

std::unique_ptr<cfg_std_packer> reader(const Mode& m, std::string& text) {
    std::unique_ptr<cfg_std_packer> p;
    if (m.positional)
        p = std::make_unique<cfg_new_packer>(nullptr, 0);
    else
        p = std::make_unique<cfg_old_packer>(nullptr, 0);
    p->set_separators(m.table);
    p->set_protocol_id(m.protocol);
    p->set_buffer(text.data(), text.size());
    return p;
}

bool read(const Mode& m, std::string text, TKVList*& list) {
    list = nullptr;
    if (text.empty())
        return false;
    auto p = reader(m, text);
    return cfg_type_processor<kv_list>::unpack(*p, "p", 0, list, false);
}

// Writes the list; false when the writer refuses it.
bool write(const Mode& m, TKVList* list, std::string& text) {
    std::unique_ptr<cfg_std_packer> w;
    if (m.positional)
        w = std::make_unique<cfg_new_packer>(256);
    else
        w = std::make_unique<cfg_old_packer>(256);
    w->set_separators(m.table);
    w->set_protocol_id(m.protocol);
    if (!cfg_type_processor<kv_list>::pack(*w, "p", 0, list, false))
        return false;
    text.assign(w->str(), (size_t)w->str_size());
    return true;
}

std::string show(TKVList* l) {
    char* s = TKVListToString(l);
    std::string r = s ? s : "";
    free(s);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keyed = (setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1), true);
    (void)keyed;
    if (size < 1 || size > 1 << 16)
        return 0;
    Mode m;
    m.positional = data[0] & 1;
    m.table = data[0] & 2 ? STD_CFGTEXT_SEPARATORS
                          : (m.positional ? STD_CFGLIBEX_SEPARATORS : STD_CFGLIB_SEPARATORS);
    m.protocol = data[0] & 4 ? 365 : 364;
    // The text has no NUL behind it: the reader must keep inside its length.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    TKVList* first = nullptr;
    if (read(m, text, first) && first) {
        std::string once, twice;
        TKVList* second = nullptr;
        TKVList* third = nullptr;
        if (write(m, first, once)) {
            if (!read(m, once, second))
                abort();
            if (!write(m, second, twice) || !read(m, twice, third) || show(second) != show(third))
                abort();
        }
        TKVListFree(second);
        TKVListFree(third);
    }
    TKVListFree(first);
    return 0;
}
