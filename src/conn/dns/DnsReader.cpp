// Bounded reads and name expansion over a received DNS message.
#include "conn/dns/DnsReader.h"

#include <string.h>

namespace kestova::dns {

// Decodes received DNS messages and encodes names for sending. DnsReader keeps a cursor that never
// passes the end of the message, and a read that fails leaves it where it was. Its name method
// relies on dns_expand, which follows compression pointers through the whole message but reports
// only the bytes used at the starting offset. dns_name_to_wire goes the other way and understands
// the same backslash escapes that dns_expand writes.
bool DnsReader::u8(uint8_t& v) {
    if (remaining() < 1)
        return false;
    v = m_msg[m_pos++];
    return true;
}

bool DnsReader::u16(uint16_t& v) {
    if (remaining() < 2)
        return false;
    // Network order, high byte first: 01 2C gives 300.
    v = (uint16_t)(m_msg[m_pos] << 8 | m_msg[m_pos + 1]);
    m_pos += 2;
    return true;
}

bool DnsReader::u32(uint32_t& v) {
    if (remaining() < 4)
        return false;
    // Widened before shifting, because a top byte of 0x80 or more would not fit a signed int after
    // a shift by 24.
    v = (uint32_t)m_msg[m_pos] << 24 | (uint32_t)m_msg[m_pos + 1] << 16 | (uint32_t)m_msg[m_pos + 2] << 8 |
        m_msg[m_pos + 3];
    m_pos += 4;
    return true;
}

bool DnsReader::take(size_t n, const uint8_t*& at) {
    if (remaining() < n)
        return false;
    // Points into the message itself, so it is valid only as long as that buffer.
    at = m_msg + m_pos;
    m_pos += n;
    return true;
}

bool DnsReader::name(char* out, size_t outsize) {
    int used = dns_expand(m_msg, m_size, m_pos, out, outsize);
    if (used < 0)
        return false;
    m_pos += (size_t)used;
    return true;
}

namespace {

// Characters the text form escapes with a backslash.
bool special(uint8_t c) {
    return c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == '@' || c == '$';
}

} // namespace

int dns_expand(const uint8_t* msg, size_t size, size_t offset, char* out, size_t outsize) {
    if (!msg || !out || outsize == 0 || offset >= size)
        return -1;
    size_t pos = offset;
    size_t o = 0;
    int consumed = -1; // bytes at `offset`, known at the first pointer or the end
    size_t wire = 0;   // length of the uncompressed wire form, at most 255
    // Each pointer must lead before the one taken last (the first before
    // itself), so a chain cannot loop; the bound on hops is a second guard.
    int hops = 0;
    bool jumped = false;
    size_t limit = pos;
    for (;;) {
        if (pos >= size)
            return -1;
        uint8_t len = msg[pos];
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= size)
                return -1;
            // The low 14 bits are an offset from the start of the message: C0 0C leads to 12.
            size_t to = (size_t)(len & 0x3F) << 8 | msg[pos + 1];
            // Only the first pointer ends the name at the original offset; later ones lie
            // elsewhere in the message.
            if (consumed < 0)
                consumed = (int)(pos + 2 - offset);
            if (to >= limit || ++hops > 127)
                return -1;
            pos = to;
            limit = to;
            jumped = true;
            continue;
        }
        if (len & 0xC0)
            return -1; // the two reserved label types
        if (len == 0) {
            if (consumed < 0)
                consumed = (int)(pos + 1 - offset);
            wire += 1;
            break;
        }
        if (pos + 1 + len > size)
            return -1;
        // Counts wire bytes rather than text, since escapes lengthen the text up to fourfold.
        wire += 1u + len;
        if (wire > 254)
            return -1; // with the root byte the name would pass 255
        if (o > 0) {
            if (o + 1 >= outsize)
                return -1;
            out[o++] = '.';
        }
        for (size_t i = 0; i < len; i++) {
            uint8_t c = msg[pos + 1 + i];
            char buf[5];
            size_t n;
            if (special(c)) {
                buf[0] = '\\';
                buf[1] = (char)c;
                n = 2;
            } else if (c <= 0x20 || c >= 0x7F) {
                // Three decimal digits, not octal: byte 10 becomes \010 and byte 200 becomes \200.
                buf[0] = '\\';
                buf[1] = (char)('0' + c / 100);
                buf[2] = (char)('0' + c / 10 % 10);
                buf[3] = (char)('0' + c % 10);
                n = 4;
            } else {
                buf[0] = (char)c;
                n = 1;
            }
            // Keeps one byte free for the NUL.
            if (o + n >= outsize)
                return -1;
            memcpy(out + o, buf, n);
            o += n;
        }
        pos += 1u + len;
        // Before any jump the limit follows the cursor, so a first pointer may refer to anything
        // before itself, even earlier labels of this name.
        if (!jumped)
            limit = pos;
    }
    // No label was written, so this is the root name, shown as a single dot.
    if (o == 0) {
        if (outsize < 2)
            return -1;
        out[o++] = '.';
    }
    out[o] = 0;
    return consumed;
}

int dns_name_to_wire(const char* name, uint8_t* out, size_t room) {
    if (!name || !out || !*name)
        return -1;
    if (name[0] == '.' && name[1] == 0) {
        if (room < 1)
            return -1;
        out[0] = 0;
        return 1;
    }
    size_t o = 0;
    const char* p = name;
    while (*p) {
        // Leaves a gap for the length byte, filled in once the label has been read: "ab.c" becomes
        // 2 a b 1 c 0, six bytes.
        size_t lenat = o++;
        size_t len = 0;
        while (*p && *p != '.') {
            uint8_t c = (uint8_t)*p++;
            // Escapes are resolved inside the label loop, so an escaped dot becomes a label byte
            // and does not end the label.
            if (c == '\\') {
                if (*p >= '0' && *p <= '9') {
                    if (!(p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9'))
                        return -1;
                    int v = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
                    if (v > 255)
                        return -1;
                    c = (uint8_t)v;
                    p += 3;
                } else if (*p) {
                    c = (uint8_t)*p++;
                } else {
                    return -1;
                }
            }
            // Labels hold at most 63 bytes, and stopping at index 254 leaves the root byte as the
            // 255th.
            if (++len > 63 || o >= room || o >= 254)
                return -1;
            out[o++] = c;
        }
        if (len == 0)
            return -1; // an empty label: "a..b" or a leading dot
        if (lenat >= room)
            return -1;
        out[lenat] = (uint8_t)len;
        // A single trailing dot is skipped here and simply ends the name.
        if (*p == '.')
            p++;
    }
    if (o >= room || o + 1 > 255)
        return -1;
    out[o++] = 0;
    return (int)o;
}

} // namespace kestova::dns
