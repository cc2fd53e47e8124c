// The base of both text encodings: the stream, the separator table, the
// string accumulator, the protocol id, and the shared string/binary writers.
#ifndef KESTOVA_CFG_PACK_CFG_STD_PACKER_H
#define KESTOVA_CFG_PACK_CFG_STD_PACKER_H

#include <stddef.h>
#include <string.h>

#include "cfg/pack/cfg_aes_crypter.h"
#include "cfg/pack/cfg_pack_interface.h"
#include "cfg/pack/cfg_pack_stream.h"

class cfg_std_packer : public cfg_pack_interface {
public:
    explicit cfg_std_packer(size_t start_size);
    cfg_std_packer(char* buffer, size_t length);
    ~cfg_std_packer() override;

    uint32_t get_protocol_id() override { return protocol_id; }
    char* str() override { return stream.str(); }
    int str_size() override { return (int)stream.pcount(); }
    void reset() override { stream.reset(); }

    virtual pack_result_t pack_string(const char* text, bool encrypt);
    virtual pack_result_t pack_binary(const unsigned char* bytes, size_t length);
    virtual pack_result_t pack_cbinary(const char* text, size_t length);
    virtual char* unpack_string(bool decrypt);
    virtual unsigned char* unpack_binary(size_t& length);
    virtual char* unpack_cbinary(size_t& length);

    void set_buffer(char* buffer, size_t length) { stream.set_buffer(buffer, length); }
    void set_separators(const char* table);
    const char* get_separators() const { return separators; }
    void set_protocol_id(uint32_t n) { protocol_id = n; }
    void assure_accum_size(size_t n);

    static constexpr size_t max_name = 255;

protected:
    char S(int i) const { return separators[i]; }
    bool is_separator(char c) const { return separator_bytes[(unsigned char)c]; }
    bool holds_separator(const char* text) const {
        size_t n;
        return holds_separator(text, n);
    }
    // The same scan, giving the text's length as well (up to the first
    // separator when there is one).
    bool holds_separator(const char* text, size_t& length) const {
        const char* p = text;
        if (p)
            for (; *p; p++)
                if (is_separator(*p)) {
                    length = (size_t)(p - text);
                    return true;
                }
        length = (size_t)(p - text);
        return false;
    }

    // The value of a number or binary item, the same in both encodings;
    // other kinds write nothing.
    pack_result_t pack_scalar(const cfglib_var& value);
    // A number item's value read into the word of its kind.
    void unpack_number(cfglib_var& value);

    void accum_clear();
    void accum_push(char c);
    void accum_set(const char* text, size_t n);
    // Cuts trailing blanks, then enciphers the accumulator when asked.
    pack_result_t accum_finish(bool encrypt);
    pack_result_t accum_decrypt();

    // Lower-case hexadecimal pairs up to `stop` (or the end); NULL for no
    // digits, and `bad` for an odd count or a missing `stop`.
    unsigned char* read_hex(char stop, size_t& digits, bool& bad);
    // The bytes of the hexadecimal pairs up to `stop`; NULL (length 0) for
    // none or a bad text.
    unsigned char* hex_bytes(char stop, size_t& length);
    // A new text of the characters up to `stop`, hexadecimal letters in
    // upper case; NULL (length 0) for none or a missing `stop`.
    char* cbinary_text(char stop, size_t& length);

    cfg_pack_stream stream;
    const char* separators = STD_CFGLIB_SEPARATORS;
    bool separator_bytes[256] = {}; // the table in use as a set, for scans
    char* str_accum = nullptr;
    size_t str_accum_allocated_size = 0;
    size_t str_accum_length = 0;
    uint32_t protocol_id = 0;
    const cfg_aes_crypter* crypter; // the process's password cipher
};

#endif
