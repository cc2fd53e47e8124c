// The positional text encoding: items framed by S0 and S1 with one type
// byte, no names on record fields, enciphered passwords; and the format set.
#ifndef KESTOVA_CFG_PACK_CFG_NEW_PACKER_H
#define KESTOVA_CFG_PACK_CFG_NEW_PACKER_H

#include "cfg/pack/cfg_std_packer.h"
#include "service/base/GHashT.h"

class cfg_new_packer : public cfg_std_packer {
public:
    explicit cfg_new_packer(size_t start_size = 1024);
    cfg_new_packer(char* buffer, size_t length);
    ~cfg_new_packer() override = default;

    // Final: pack_item writes an item with these three directly.
    pack_result_t pack_start(const char* name, uint32_t id, const cfglib_var& value) final;
    pack_result_t pack_start_with_count(const char* name, uint32_t id, const cfglib_var& value,
                                        uint32_t count) override;
    pack_result_t pack_property(const char* name, uint32_t id, const cfglib_var& value, bool encrypt) final;
    pack_result_t pack_end(const char* name, uint32_t id, const cfglib_var& value) final;
    pack_result_t pack_item(const char* name, uint32_t id, const cfglib_var& value, bool encrypt) override;
    pack_result_t pack_break() override { return PR_SUCCESS; }
    char* skip_name(bool read) override;
    void skip_space() override {}
    pack_result_t unpack_start(const char* name, uint32_t id, cfglib_var& value) override;
    pack_result_t unpack_start_with_count(const char*, uint32_t, cfglib_var&, uint32_t&) override {
        return PR_SUCCESS;
    }
    pack_result_t unpack_property(const char* name, uint32_t id, cfglib_var& value, bool decrypt) override;
    pack_result_t unpack_end(const char* name, uint32_t id, cfglib_var& value) override;
    pack_result_t unpack_number_item(const char* name, uint32_t id, cfglib_var& value) override;
    pack_result_t unpack_text_item(const char* name, uint32_t id, cfglib_var& value, bool decrypt) override;
    pack_result_t unpack_break() override { return PR_SUCCESS; }
    void terminate() override { stream.put_nul(); }

    pack_result_t pack_string(const char* text, bool encrypt) override;
    char* unpack_string(bool decrypt) override;
    unsigned char* unpack_binary(size_t& length) override;
    char* unpack_cbinary(size_t& length) override;

    // The format set: numbers from the format text of some replies, each
    // kept once, in the order of first insertion.
    pack_result_t unpack_format(const char* text);
    pack_result_t pack_format(cfg_pack_stream& out);
    void add_format_value(uint32_t n);
    void reset_format() { format.clear(); }
    const CGHash<uint32_t, int32_t, 1, 50>& get_format() const { return format; }

private:
    pack_result_t start_item(const char* name, uint32_t id, const cfglib_var& value);
    pack_result_t value_item(const cfglib_var& value, bool encrypt);
    char type_byte(cfglib_var_t kind) const;
    // Positions the binary readers after a probe's S0, name and type byte.
    void enter_binary();

    CGHash<uint32_t, int32_t, 1, 50> format;
};

#endif
