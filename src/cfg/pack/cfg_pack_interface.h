// The abstract packer the record processors drive, and the three separator
// tables of the two text encodings.
#ifndef KESTOVA_CFG_PACK_CFG_PACK_INTERFACE_H
#define KESTOVA_CFG_PACK_CFG_PACK_INTERFACE_H

#include <stdint.h>

#include "cfg/pack/cfglib_var.h"
#include "kestova/gsafe.h"

// S0 ... S8 by position. The positional table skips 0x1A and ends with 0x16.
inline constexpr char STD_CFGLIB_SEPARATORS[10] = {0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0};
inline constexpr char STD_CFGLIBEX_SEPARATORS[10] = {0x17, 0x18, 0x19, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x16, 0};
inline constexpr char STD_CFGTEXT_SEPARATORS[10] = {'"', ',', '(', ')', '[', ']', '{', '}', '\'', 0};

// The slot order is the interface: processors call only these. `name` is a
// field name, a key, the top record's type name or NULL (a list element);
// `id` the attribute id, 0 for keys and elements, the object type at the top.
class cfg_pack_interface {
public:
    virtual ~cfg_pack_interface() = default;
    virtual uint32_t get_protocol_id() = 0;
    virtual pack_result_t pack_start(const char* name, uint32_t id, const cfglib_var& value) = 0;
    virtual pack_result_t pack_start_with_count(const char* name, uint32_t id, const cfglib_var& value,
                                                uint32_t count) = 0;
    virtual pack_result_t pack_property(const char* name, uint32_t id, const cfglib_var& value, bool encrypt) = 0;
    virtual pack_result_t pack_end(const char* name, uint32_t id, const cfglib_var& value) = 0;
    virtual pack_result_t pack_break() = 0;
    virtual char* skip_name(bool read) = 0;
    virtual void skip_space() = 0;
    virtual pack_result_t unpack_start(const char* name, uint32_t id, cfglib_var& value) = 0;
    virtual pack_result_t unpack_start_with_count(const char* name, uint32_t id, cfglib_var& value,
                                                  uint32_t& count) = 0;
    virtual pack_result_t unpack_property(const char* name, uint32_t id, cfglib_var& value, bool decrypt) = 0;
    virtual pack_result_t unpack_end(const char* name, uint32_t id, cfglib_var& value) = 0;
    virtual pack_result_t unpack_break() = 0;
    virtual char* str() = 0;
    virtual int str_size() = 0;
    virtual void reset() = 0;
    virtual void terminate() = 0;

    // One whole item: pack_start, then pack_property and pack_end unless the
    // start failed or was ignored. The result is the start's when it is not
    // PR_SUCCESS, else PR_FAILURE or PR_SUCCESS. A packer may write the item
    // in one call, with the same bytes the three calls give.
    virtual pack_result_t pack_item(const char* name, uint32_t id, const cfglib_var& value, bool encrypt) {
        pack_result_t r = pack_start(name, id, value);
        if (r != PR_SUCCESS)
            return r;
        if (pack_property(name, id, value, encrypt) == PR_FAILURE)
            return PR_FAILURE;
        return pack_end(name, id, value) == PR_FAILURE ? PR_FAILURE : PR_SUCCESS;
    }

    // One whole number item into the word of value.type (CPVT_INT, CPVT_LONG
    // or CPVT_ULONG): unpack_start, then unpack_property and unpack_end
    // unless the start failed or was ignored; the result as pack_item's. A
    // packer may read the item in one call, with the outcome of the three.
    virtual pack_result_t unpack_number_item(const char* name, uint32_t id, cfglib_var& value) {
        pack_result_t r = unpack_start(name, id, value);
        if (r != PR_SUCCESS)
            return r;
        if (unpack_property(name, id, value, false) == PR_FAILURE)
            return PR_FAILURE;
        return unpack_end(name, id, value) == PR_FAILURE ? PR_FAILURE : PR_SUCCESS;
    }

    // One whole text item, value.type CPVT_STRING: the same three calls. On
    // PR_SUCCESS value.value.strVal is a new text (StringCreate) the caller
    // owns, or NULL with value.type CPVT_UNKNOWN for an absent text; a text
    // that was not read (cut short) fails. A packer may read it in one call.
    virtual pack_result_t unpack_text_item(const char* name, uint32_t id, cfglib_var& value, bool decrypt) {
        pack_result_t r = unpack_start(name, id, value);
        if (r != PR_SUCCESS)
            return r;
        if (value.type == CPVT_UNKNOWN) {
            value.value.strVal = nullptr;
            return PR_SUCCESS;
        }
        if (unpack_property(name, id, value, decrypt) == PR_FAILURE || unpack_end(name, id, value) == PR_FAILURE ||
            !value.value.strVal)
            return PR_FAILURE;
        value.value.strVal = StringCreate(value.value.strVal);
        return PR_SUCCESS;
    }
};

#endif
