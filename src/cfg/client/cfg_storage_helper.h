// The two fields of a stored object cache: a 10-byte number (signed decimal,
// left-aligned, NUL-padded) and a string (its length as a number, then the
// bytes). Writing is stateless; a reader follows one stream, knows its
// offset, and the bytes left when the stream can tell.
#ifndef KESTOVA_CFG_CLIENT_CFG_STORAGE_HELPER_H
#define KESTOVA_CFG_CLIENT_CFG_STORAGE_HELPER_H

#include <stddef.h>
#include <stdint.h>

#include <istream>
#include <ostream>
#include <vector>

#include "cfg/client/cfg_cache_types.h"

class cfg_storage_helper {
public:
    static constexpr size_t number_size = 10;
    // Nesting of folders in a stream the reader follows.
    static constexpr int max_depth = 64;

    // False when the value needs more than 10 characters (below
    // -999,999,999) or the stream fails.
    static bool write_number(cfg_ostream& stream, int32_t value);
    static bool write_string(cfg_ostream& stream, const char* str, int length);

    explicit cfg_storage_helper(cfg_istream& stream);

    // Exactly n bytes, else a failure.
    bool read_bytes(char* out, size_t n, const char* what);
    // One number field: an optional '-' and digits up to the first NUL (or
    // all ten), within 32 bits.
    bool read_number(int32_t& value, const char* what);
    // A number that counts bytes or entries: not negative, and, when the
    // stream's size is known, no more than the fields left could hold (each
    // entry takes at least `entry_size` bytes).
    bool read_count(int32_t& value, size_t entry_size, const char* what);
    // A string into the caller's buffer of `size` bytes (its length must be
    // below `size`), or, with `str` NULL, into a new buffer of length + 1
    // bytes the caller frees with delete[]. NUL-terminated; NULL on failure.
    char* read_string(char*& str, size_t size, const char* what);
    // A string's bytes into `buffer` (resized to length + 2, NUL after the
    // bytes); its length, or -1.
    int32_t read_block(std::vector<char>& buffer, const char* what);

    // Traces the damage with the offset reached; always false.
    bool fail(const char* what);

    cfg_istream& get_stream() const { return in; }
    uint64_t get_offset() const { return offset; }
    int depth = 0;

private:
    bool left_at_least(uint64_t n) const { return left < 0 || (uint64_t)left >= n; }

    cfg_istream& in;
    uint64_t offset = 0;
    int64_t left = -1; // bytes left, -1 when the stream cannot tell
};

#endif
