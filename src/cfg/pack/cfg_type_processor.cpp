// The number, string and key-value list processors.
#include "cfg/pack/cfg_type_processor.h"

#include <string.h>

#include <string>

#include "kestova/gformat.h"
#include "kestova/gsafe.h"
#include "service/kv/kv_internal.h"

using kestova::kv::kMaxDepth;

constexpr size_t kMaxKey = 255;

namespace {

// A key-value list item nested deeper than the service library's own readers
// allow fails its record, on writing and on reading alike: no record text can
// drive the recursion of the processors, nor of the walks over the lists they
// make (free, copy, compare, diff, merge), past this bound.
bool too_deep(int depth, const char* key, const char* what) {
    if (depth <= kMaxDepth)
        return false;
    comlib_printf(0, "[CFGLIB]: key-value list '%s' nested deeper than %d levels: the record cannot be %s\n",
                  key ? key : "", kMaxDepth, what);
    return true;
}

// A key both encodings carry whole: 1 to 255 characters (the named reader
// takes no longer name, and a list holds no empty key).
bool bad_key(const char* key, const char* what) {
    size_t n = key ? strnlen(key, kMaxKey + 1) : 0;
    if (n >= 1 && n <= kMaxKey)
        return false;
    comlib_printf(0, "[CFGLIB]: a key-value list key is empty or longer than %d characters: the record "
                     "cannot be %s\n",
                  (int)kMaxKey, what);
    return true;
}

template <class W>
bool pack_word(cfg_pack_interface& packer, const char* name, uint32_t id, const W* value, const cfglib_var& var) {
    if (!value)
        return false;
    return packer.pack_item(name, id, var, false) != PR_FAILURE;
}

template <class W>
bool unpack_word(cfg_pack_interface& packer, const char* name, uint32_t id, W*& value, cfglib_var_t kind) {
    cfglib_var var(kind, nullptr);
    pack_result_t r = packer.unpack_number_item(name, id, var);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    W read;
    if (kind == CPVT_ULONG)
        read = (W)var.value.ulVal;
    else if (kind == CPVT_LONG)
        read = (W)var.value.lVal;
    else
        read = (W)var.value.iVal;
    if (!value)
        value = static_cast<W*>(tmalloc((int)sizeof(W)));
    *value = read;
    return true;
}

} // namespace

bool cfg_type_processor<int>::pack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                   const int32_t* value, bool) {
    return pack_word(packer, name, id, value, cfglib_var::of_int(value ? *value : 0));
}

bool cfg_type_processor<int>::unpack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                     int32_t*& value, bool) {
    return unpack_word(packer, name, id, value, CPVT_INT);
}

bool cfg_type_processor<long>::pack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                    const int32_t* value, bool) {
    return pack_word(packer, name, id, value, cfglib_var::of_long(value ? *value : 0));
}

bool cfg_type_processor<long>::unpack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                      int32_t*& value, bool) {
    return unpack_word(packer, name, id, value, CPVT_LONG);
}

bool cfg_type_processor<unsigned long>::pack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                             const uint32_t* value, bool) {
    return pack_word(packer, name, id, value, cfglib_var::of_ulong(value ? *value : 0));
}

bool cfg_type_processor<unsigned long>::unpack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                               uint32_t*& value, bool) {
    return unpack_word(packer, name, id, value, CPVT_ULONG);
}

bool cfg_type_processor<char>::pack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                    const char* text, bool encrypt) {
    cfglib_var var(CPVT_STRING, const_cast<char*>(text));
    return packer.pack_item(name, id, var, encrypt) != PR_FAILURE;
}

bool cfg_type_processor<char>::unpack(cfg_pack_interface& packer, const char* name, uint32_t id, char*& text,
                                      bool decrypt) {
    cfglib_var var(CPVT_STRING, nullptr);
    pack_result_t r = packer.unpack_text_item(name, id, var, decrypt);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    // A new text, or NULL for an absent one.
    StringDelete(text);
    text = var.value.strVal;
    return true;
}

bool cfg_password_key(cfg_pack_interface& packer, const char* key) {
    return packer.get_protocol_id() > CFG_PASSWORD_PROTOCOL && key && strcmp(key, "password") == 0;
}

namespace {

bool pack_kv(cfg_pack_interface& packer, const char* name, uint32_t id, TKVList* list, int depth) {
    if (too_deep(depth, name, "packed"))
        return false;
    cfglib_var var(list);
    pack_result_t r = packer.pack_start(name, id, var);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    // Walked by links rather than the list's scan position, so a list being
    // scanned elsewhere keeps its place.
    for (TKVPair* pair = list ? list->list : nullptr; pair; pair = pair->kv_next) {
        if (bad_key(pair->key, "packed"))
            return false;
        bool ok = true;
        switch (pair->type) {
        case KVTypeString:
            ok = cfg_type_processor<char>::pack(packer, pair->key, 0, pair->_value._string_value,
                                                cfg_password_key(packer, pair->key));
            break;
        case KVTypeInt:
            ok = cfg_type_processor<int>::pack(packer, pair->key, 0, &pair->_value._int_value, false);
            break;
        case KVTypeBinary: {
            cfglib_var bin(pair->_value._binary_value, (size_t)(pair->length > 0 ? pair->length : 0));
            ok = packer.pack_start(pair->key, 0, bin) != PR_FAILURE &&
                 packer.pack_property(pair->key, 0, bin, false) != PR_FAILURE &&
                 packer.pack_end(pair->key, 0, bin) != PR_FAILURE;
            break;
        }
        case KVTypeList:
            ok = pack_kv(packer, pair->key, 0, pair->_value._list_value, depth + 1);
            break;
        default:
            break; // Unicode pairs do not travel
        }
        if (!ok)
            return false;
    }
    return packer.pack_end(name, id, var) != PR_FAILURE;
}

bool unpack_kv(cfg_pack_interface& packer, const char* name, uint32_t id, TKVList*& list, int depth);

// Reads the pairs of an opened key-value list item, at `depth`, into `list`.
bool read_pairs(cfg_pack_interface& packer, TKVList* list, int depth) {
    for (;;) {
        cfglib_var element;
        if (packer.unpack_start(nullptr, 0, element) == PR_FAILURE)
            return false;
        if (element.type == CPVT_UNKNOWN)
            return true;
        // The key lives in the packer's accumulator until its next read; a
        // growable copy keeps a key of any length whole.
        std::string key(element.value.strVal ? element.value.strVal : "");
        element.value.ptrVal = nullptr;
        // A key that cannot be stored fails the list rather than vanish from it.
        if (bad_key(key.c_str(), "read"))
            return false;
        switch (element.type) {
        case CPVT_INT: {
            int32_t number = 0;
            int32_t* target = &number;
            if (!cfg_type_processor<int>::unpack(packer, nullptr, 0, target, false))
                return false;
            TKVListAddInt(list, key.c_str(), number);
            break;
        }
        case CPVT_STRING: {
            char* text = nullptr;
            bool decrypt = cfg_password_key(packer, key.c_str());
            if (!cfg_type_processor<char>::unpack(packer, nullptr, 0, text, decrypt) || !text) {
                StringDelete(text);
                return false;
            }
            TKVListAddString(list, key.c_str(), text);
            if (decrypt)
                explicit_bzero(text, strlen(text));
            StringDelete(text);
            break;
        }
        case CPVT_KVLIST: {
            TKVList* nested = nullptr;
            if (too_deep(depth + 1, key.c_str(), "read") || !unpack_kv(packer, nullptr, 0, nested, depth + 1))
                return false; // a failed read leaves `nested` NULL
            if (TKVListInsertList(list, key.c_str(), nested) != KVResultSuccessful)
                TKVListFree(nested);
            break;
        }
        case CPVT_BINARY: {
            if (packer.unpack_property(nullptr, 0, element, false) == PR_FAILURE ||
                packer.unpack_end(nullptr, 0, element) == PR_FAILURE) {
                tfree(element.value.bVal);
                return false;
            }
            if (element.value.bVal)
                TKVListAddBinary(list, key.c_str(), element.value.bVal, (int)element.size);
            else
                TKVListAddBinary(list, key.c_str(), "", 0);
            tfree(element.value.bVal);
            break;
        }
        default:
            // A structure or a list is not a pair; skipping it is not
            // possible without knowing its shape, so the list is refused.
            return false;
        }
    }
}

bool unpack_kv(cfg_pack_interface& packer, const char* name, uint32_t id, TKVList*& list, int depth) {
    cfglib_var var(CPVT_KVLIST, nullptr);
    pack_result_t r = packer.unpack_start(name, id, var);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    if (var.type == CPVT_UNKNOWN)
        return packer.unpack_end(name, id, var) != PR_FAILURE;
    // Read whole, closer included, before the target changes.
    TKVList* read = TKVListCreate();
    if (!read_pairs(packer, read, depth) || packer.unpack_end(name, id, var) == PR_FAILURE) {
        TKVListFree(read);
        return false;
    }
    if (!list) {
        list = read;
        return true;
    }
    // Appended at the tail of what the list held.
    while (TKVPair* pair = read->list) {
        TKVListUnlinkPair(read, pair);
        pair->kv_prev = list->tail;
        if (list->tail)
            list->tail->kv_next = pair;
        else
            list->list = pair;
        list->tail = pair;
    }
    TKVListFree(read);
    return true;
}

} // namespace

// The field's own list is level 1; each list inside it one level more.
bool cfg_type_processor<kv_list>::pack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                       TKVList* list, bool) {
    return pack_kv(packer, name, id, list, 1);
}

bool cfg_type_processor<kv_list>::unpack(cfg_pack_interface& packer, const char* name, uint32_t id,
                                         TKVList*& list, bool) {
    return unpack_kv(packer, name, id, list, 1);
}
