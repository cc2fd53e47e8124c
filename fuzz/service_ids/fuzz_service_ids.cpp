// Feeds arbitrary text to the id parsers and the hex decryption wrapper; a
// parsed id must print back to a text that parses to the same id.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kestova/gservice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    g_uuid_t u;
    if (g_uuid_from_string(&u, text.c_str()) == G_UUIDRES_OK) {
        char out[37];
        g_uuid_to_string(&u, out);
        g_uuid_t again;
        if (g_uuid_from_string(&again, out) != G_UUIDRES_OK || g_uuid_compare(&u, &again) != 0)
            abort();
    }

    g_uniqid_t id;
    if (g_uniqid_from_string(text.c_str(), &id) == 0) {
        char out[33];
        if (g_uniqid_to_string(&id, out, sizeof out) != 0 || strcmp(text.c_str(), out) != 0)
            abort();
    }

    static AESKeyInstance key;
    static bool made = GAESMakeKey(&key, 1, 128, "000102030405060708090a0b0c0d0e0f") == 1;
    if (made) {
        uint8_t plain[300];
        int n = GAESDecryptHex(&key, text.c_str(), (int)text.size(), plain);
        if (n > (int)(text.size() / 2))
            abort();
    }
    return 0;
}
