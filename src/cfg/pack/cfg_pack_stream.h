// The growable text buffer under every packer: appends that grow by doubling,
// and a bounded decimal reader.
#ifndef KESTOVA_CFG_PACK_CFG_PACK_STREAM_H
#define KESTOVA_CFG_PACK_CFG_PACK_STREAM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

class cfg_pack_stream {
public:
    explicit cfg_pack_stream(size_t n);
    cfg_pack_stream(char* buffer, size_t length);
    ~cfg_pack_stream();
    cfg_pack_stream(const cfg_pack_stream&) = delete;
    cfg_pack_stream& operator=(const cfg_pack_stream&) = delete;

    // Over an outside buffer only; a length of 0 means the text's own length.
    void set_buffer(char* buffer, size_t length);

    cfg_pack_stream& operator<<(const char* text);
    cfg_pack_stream& operator<<(int32_t v);  // int and long: "%d"
    cfg_pack_stream& operator<<(uint32_t v); // the signed decimal of the same 32 bits
    cfg_pack_stream& operator<<(char c) {
        if (pptr && pptr < eptr && !buffer_allocated)
            *pptr++ = c; // the common case: room for one more
        else
            write(&c, 1);
        return *this;
    }
    cfg_pack_stream& operator<<(unsigned char c) { return *this << (char)c; }
    void write(const char* bytes, size_t n) {
        if (pptr && (size_t)(eptr - pptr) >= n) { // the common case: room for all of it
            memcpy(pptr, bytes, n);
            pptr += n;
        } else {
            write_grow(bytes, n);
        }
    }

    // The decimal at pptr as a signed 32-bit number (an unsigned value travels
    // in its signed form), then past every digit, '-' or '.'; never past eptr.
    cfg_pack_stream& operator>>(int32_t& v);
    cfg_pack_stream& operator>>(uint32_t& v);

    char* str() const { return base; }
    char* ptr() const { return pptr; }
    char* end() const { return eptr; }
    size_t pcount() const { return (size_t)(pptr - base); }
    void reset() { pptr = base; }
    void inc() {
        if (pptr < eptr)
            pptr++;
    }
    void dec() {
        if (pptr > base)
            pptr--;
    }
    // True at the end of the text: eptr, or a NUL (a written text ends in one).
    bool at_end() const { return !pptr || pptr >= eptr || *pptr == '\0'; }
    // The current character, NUL at the end.
    char peek() const { return at_end() ? '\0' : *pptr; }
    // Characters left before eptr.
    size_t left() const { return pptr ? (size_t)(eptr - pptr) : 0; }
    // Writes a NUL at pptr without moving it (there is always room).
    void put_nul();
    void set_ptr(char* p) { pptr = p; }
    size_t capacity() const { return allocated; }

private:
    void allocate(size_t n);
    void room(size_t k);
    void write_grow(const char* bytes, size_t n);

    char* base = nullptr;
    char* pptr = nullptr;
    char* eptr = nullptr;
    bool buffer_allocated = false;
    size_t allocated = 0;
};

#endif
