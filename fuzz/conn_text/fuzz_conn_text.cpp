// Texts the connection library takes from configuration: property lists,
// command-line words, address texts and formats, and option lists.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "conn/ConnAddress.h"
#include "conn/ConnSettings.h"
#include "kestova/conn.h"
#include "kestova/gformat.h"

namespace {
// Takes one input through several parsers in turn. The property text and the argv words go into
// one shared parameter list, from which the port is then asked. The property and address parsers
// see the input only up to its first NUL, while the word split and the option unpacker see all of
// it. Library printing is routed to a function that discards it.
int quiet(void*, int, const char*, va_list) {
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), true);
    (void)init;
    if (size > 1 << 16)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string cstr = text.c_str(); // up to the first NUL

    XKVList* params = XKVListCreate();
    conn_cfg_parse_properties(cstr.c_str(), params);

    // The bytes as command-line words split at NULs.
    std::vector<std::string> words;
    size_t start = 0;
    // The index runs one past the end to close the last word: a, NUL, b gives two words, and empty
    // input gives one empty word.
    for (size_t i = 0; i <= text.size(); i++)
        if (i == text.size() || text[i] == 0) {
            words.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    // These pointers lead into the strings of words, which must stay unchanged in number and alive
    // while argv is used.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    conn_cfg_configure_properties((int)argv.size(), argv.data(), params);
    conn_cfg_get_arg_option((int)argv.size(), argv.data(), "-port", nullptr);
    conn_cfg_get_port(params);
    XKVListFree(params);

    in6_addr a6;
    conn_ipv6_aton(cstr.c_str(), &a6);
    CONN_ADDRESS a, out;
    char buf[300];
    if (ConnInitHostPortAddress(&a, cstr.c_str(), 80) == 0) {
        ConnAddressToString(&a, buf, sizeof buf);
        if (ConnAddressGetSockAddrLocal(&a, &out) == 0) {
            ConnAddressToString(&out, buf, sizeof buf);
            // The input is also the format here, so only text already accepted as an address gets
            // this far.
            ConnAddressPrint(&out, cstr.c_str(), buf, sizeof buf);
            ConnAddressGetHost(&out, buf, 41);
        }
    }

    TKVList* options = TKVListUnpack(data, (int)size);
    if (options) {
        conn_configure("fuzz", options, nullptr, nullptr);
        TKVListFree(options);
        // Keeps the options of one input from carrying over into the next run.
        conn_reset_settings();
    }
    return 0;
}
