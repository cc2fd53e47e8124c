// Bounded reader over one received DNS message: every read is checked against
// the message's end, and names are expanded with their compression pointers.
#ifndef KESTOVA_CONN_DNS_DNSREADER_H
#define KESTOVA_CONN_DNS_DNSREADER_H

#include <stddef.h>
#include <stdint.h>

namespace kestova::dns {

class DnsReader {
public:
    DnsReader(const uint8_t* msg, size_t size) : m_msg(msg), m_size(size) {}

    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    // Takes `n` bytes in place; false when fewer remain.
    bool take(size_t n, const uint8_t*& at);
    // Expands the name at the cursor into `out` (text form, at most
    // outsize - 1 characters) and moves past its wire form.
    bool name(char* out, size_t outsize);

    size_t offset() const { return m_pos; }
    size_t remaining() const { return m_size - m_pos; }

private:
    const uint8_t* m_msg;
    size_t m_size;
    size_t m_pos = 0;
};

// Expands the name at `offset` of `msg`; gives the number of bytes its wire
// form takes at `offset`, or -1 for a name that is malformed, loops, points
// past the message or does not fit in `outsize` (which counts the NUL).
int dns_expand(const uint8_t* msg, size_t size, size_t offset, char* out, size_t outsize);

// Writes a text name in wire form (labels, no compression); gives its length
// or -1 when it is malformed or longer than 255 bytes or `room`.
int dns_name_to_wire(const char* name, uint8_t* out, size_t room);

} // namespace kestova::dns

#endif
