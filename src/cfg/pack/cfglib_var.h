// The tagged value that carries one item to a packer, the kinds of value and
// the result codes of every packer operation.
#ifndef KESTOVA_CFG_PACK_CFGLIB_VAR_H
#define KESTOVA_CFG_PACK_CFGLIB_VAR_H

#include <stddef.h>
#include <stdint.h>

#include "cfg/pack/pack_list.h"
#include "kestova/kvlist.h"

typedef enum __pack_result_t { PR_SUCCESS = 0, PR_FAILURE = 1, PR_IGNORE = 2 } pack_result_t;

typedef enum __cfglib_var_t {
    CPVT_UNKNOWN = 0,
    CPVT_STRING = 1,
    CPVT_INT = 2,
    CPVT_LONG = 3,
    CPVT_ULONG = 4,
    CPVT_LIST = 5,
    CPVT_KVLIST = 6,
    CPVT_STRUCT = 7,
    CPVT_BINARY = 8,
    CPVT_CBINARY = 9
} cfglib_var_t;

// Wire "long" and "unsigned long" are 32 bits on both targets, so the three
// number kinds hold int32_t / uint32_t words. A cfglib_var never owns what it
// points to.
struct cfglib_var {
    union {
        int32_t iVal;
        int32_t lVal;
        uint32_t ulVal;
        void* ptrVal;
        char* strVal;
        unsigned char* bVal;
        LIST* LVal;
        TKVList* TKVLVal;
    } value;
    cfglib_var_t type;
    size_t size;

    cfglib_var() : type(CPVT_UNKNOWN), size(0) { value.ptrVal = nullptr; }
    cfglib_var(cfglib_var_t kind, void* p) : type(kind), size(0) { value.ptrVal = p; }
    explicit cfglib_var(char* text) : cfglib_var(CPVT_STRING, text) {}
    explicit cfglib_var(LIST* list) : cfglib_var(CPVT_LIST, list) {}
    explicit cfglib_var(TKVList* list) : cfglib_var(CPVT_KVLIST, list) {}
    cfglib_var(unsigned char* bytes, size_t length) : cfglib_var(CPVT_BINARY, bytes) { size = length; }

    // int32_t stands for int and long alike, so the number kinds are named.
    static cfglib_var of_int(int32_t v) {
        cfglib_var r(CPVT_INT, nullptr);
        r.value.iVal = v;
        return r;
    }
    static cfglib_var of_long(int32_t v) {
        cfglib_var r(CPVT_LONG, nullptr);
        r.value.lVal = v;
        return r;
    }
    static cfglib_var of_ulong(uint32_t v) {
        cfglib_var r(CPVT_ULONG, nullptr);
        r.value.ulVal = v;
        return r;
    }
};

// True for a value the encodings write in their absent form: a NULL string,
// list, key-value list or structure, and a list without elements.
inline bool cfg_value_absent(const cfglib_var& value) {
    switch (value.type) {
    case CPVT_STRING:
    case CPVT_KVLIST:
    case CPVT_STRUCT:
        return value.value.ptrVal == nullptr;
    case CPVT_LIST:
        return value.value.LVal == nullptr || value.value.LVal->nObjectsCount == 0;
    default:
        return false;
    }
}

// Stands in for a LIST header (same three words) where a container that is
// not a LIST must look present and non-empty to pack_start.
struct fake_list_t {
    void* fake_field_1 = nullptr;
    void* fake_field_2 = nullptr;
    unsigned int count = 1;
};

#endif
