// The named text encoding: name=value items, bracketed values, NIL for an
// absent value. Never enciphers.
#ifndef KESTOVA_CFG_PACK_CFG_OLD_PACKER_H
#define KESTOVA_CFG_PACK_CFG_OLD_PACKER_H

#include "cfg/pack/cfg_std_packer.h"

// Turns configuration values into named text and back, one item at a time, on top of the stream
// and accumulator of cfg_std_packer. Callers run start, property and end in that order for each
// item, and call terminate once the text is complete. Names and strings read back share one
// buffer, so each is valid only until the next read that uses it.
class cfg_old_packer : public cfg_std_packer {
public:
    explicit cfg_old_packer(size_t start_size = 1024) : cfg_std_packer(start_size) {}
    cfg_old_packer(char* buffer, size_t length) : cfg_std_packer(buffer, length) {}
    ~cfg_old_packer() override = default;

    pack_result_t pack_start(const char* name, uint32_t id, const cfglib_var& value) override;
    pack_result_t pack_start_with_count(const char* name, uint32_t id, const cfglib_var& value,
                                        uint32_t count) override;
    // The encrypt flag is ignored, as is decrypt on the reading side.
    pack_result_t pack_property(const char* name, uint32_t id, const cfglib_var& value, bool encrypt) override;
    pack_result_t pack_end(const char* name, uint32_t id, const cfglib_var& value) override;
    pack_result_t pack_break() override;
    // Returns null when no '=' follows; with read false the name is passed over without being
    // stored.
    char* skip_name(bool read) override;
    void skip_space() override;
    pack_result_t unpack_start(const char* name, uint32_t id, cfglib_var& value) override;
    pack_result_t unpack_start_with_count(const char* name, uint32_t id, cfglib_var& value,
                                          uint32_t& count) override;
    pack_result_t unpack_property(const char* name, uint32_t id, cfglib_var& value, bool decrypt) override;
    pack_result_t unpack_end(const char* name, uint32_t id, cfglib_var& value) override;
    pack_result_t unpack_break() override;
    void terminate() override;

    char* unpack_string(bool decrypt) override;
    // Expects the opening S(0) under the position; otherwise returns null with length 0.
    unsigned char* unpack_binary(size_t& length) override;
    char* unpack_cbinary(size_t& length) override;

private:
    pack_result_t write_name(const char* name);
    void write_opener(cfglib_var_t kind, bool counted);
    bool continues_with_nil() const;
};

// True when a key-value list holds a pair the encodings write (Unicode pairs
// are not written).
bool cfg_kv_has_written_pair(const TKVList* list);

#endif
