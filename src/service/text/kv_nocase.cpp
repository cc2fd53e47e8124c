// TKVList lookups that compare keys without regard to case ('_' and '-'
// differ here, unlike tstrcasecmp), and the boolean words of option values.
#include <string.h>
#include <strings.h>

#include <string>

#include "kestova/gsafe.h"

namespace {

const TKVPair* find(const TKVList* list, const char* key, TKVType type, TKVResult* result) {
    if (!list || !key) {
        if (result)
            *result = KVResultError;
        return nullptr;
    }
    for (const TKVPair* p = list->list; p; p = p->kv_next) {
        if (p->type == type && p->key && strcasecmp(p->key, key) == 0) {
            if (result)
                *result = KVResultSuccessful;
            return p;
        }
    }
    if (result)
        *result = KVResultNotFound;
    return nullptr;
}

} // namespace

extern "C" {

char* TKVListGetStringValueU(const TKVList* udata, const char* key, TKVResult* result) {
    const TKVPair* p = find(udata, key, KVTypeString, result);
    return p ? p->_value._string_value : nullptr;
}

int TKVListGetIntValueU(const TKVList* udata, const char* key, TKVResult* result) {
    const TKVPair* p = find(udata, key, KVTypeInt, result);
    return p ? p->_value._int_value : 0;
}

TKVList* TKVListGetListValueU(const TKVList* udata, const char* key, TKVResult* result) {
    const TKVPair* p = find(udata, key, KVTypeList, result);
    return p ? p->_value._list_value : nullptr;
}

int TKVListGetBooleanU(const char* value) {
    if (!value)
        return -1;
    const char* b = value;
    while (*b == ' ')
        b++;
    const char* e = b + strlen(b);
    while (e > b && e[-1] == ' ')
        e--;
    std::string word(b, (size_t)(e - b));
    // Besides the English words, one three-byte and one four-byte word of a
    // legacy code page.
    static const char* const yes[] = {"true", "t", "on", "yes", "y", "1", "\x89\x88\x8F"};
    static const char* const no[] = {"false", "f", "off", "no", "n", "0", "\x89\x9F\x80\x8F"};
    for (const char* w : yes)
        if (strcasecmp(word.c_str(), w) == 0)
            return 0;
    for (const char* w : no)
        if (strcasecmp(word.c_str(), w) == 0)
            return 1;
    return -1;
}

} // extern "C"
