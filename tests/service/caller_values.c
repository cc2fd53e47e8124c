/* A caller written in C may pass any value of an enumeration's type: these
   calls are made from C, as such a caller makes them. */
#include <stdint.h>

#include "kestova/gformat.h"
#include "kestova/kvlist.h"

int c_add_kv_pair_to_kv_list(TKVList* list, const char* key, int32_t type, const void* val, int len) {
    return add_kv_pair_to_kv_list(list, key, (TKVType)type, val, len);
}

const char* c_getcargtype(int32_t spec) {
    return getcargtype((FMTSPEC)spec);
}
