// Writing the query packet and parsing received DNS datagrams.
#include "conn/dns/gdns_message.h"

#include "conn/dns/DnsReader.h"
#include "conn/dns/gdns_log.h"

namespace kestova::dns {

namespace {

// Turns a received datagram into a gdns_response and builds the packet for one question. Parsing
// runs a single reader over the message in wire order: header, first question, then the three
// record sections, so a failure ends it and leaves the response partly filled. Names are expanded
// into the records, but record data stays as pointers into the datagram, which must outlive the
// response. Building writes big-endian fields straight into the caller's buffer and sets aside
// room for the trailing type and class before the name is written.
bool read_records(DnsReader& rd, uint16_t count, std::vector<gdns_resource_record>& out) {
    // A record takes at least 11 bytes, so a count beyond what remains is
    // refused before anything is reserved for it.
    if ((size_t)count * 11 > rd.remaining())
        return false;
    out.reserve(count);
    for (uint16_t i = 0; i < count; i++) {
        gdns_resource_record rr{};
        if (!rd.name(rr.name, sizeof rr.name) || !rd.u16(rr.r_type) || !rd.u16(rr.r_class) ||
            !rd.u32(rr.r_ttl) || !rd.u16(rr.r_length) || !rd.take(rr.r_length, rr.data))
            return false;
        out.push_back(rr);
    }
    return true;
}

void print_section(const char* title, const std::vector<gdns_resource_record>& list) {
    gdns_debug("%s", title);
    int n = 0;
    for (const auto& rr : list) {
        gdns_debug("record %d\n", n++);
        gdns_debug("name:   %s\n", rr.name);
        gdns_debug("type:   %.4x\n", rr.r_type);
        gdns_debug("class:  %.4x\n", rr.r_class);
        gdns_debug("ttl:    %d\n", (int)rr.r_ttl);
        gdns_debug("length: %d\n", rr.r_length);
        gdns_dump("data", rr.data, rr.r_length);
    }
}

} // namespace

int gdns_parse(const uint8_t* msg, size_t size, gdns_response& r) {
    // Twelve bytes hold the six 16-bit header fields, so the reads below cannot run short and
    // their results are not checked.
    if (!msg || size < 12)
        return kParseRefused;
    DnsReader rd(msg, size);
    r.msg = msg;
    r.size = size;
    rd.u16(r.id);
    rd.u16(r.status);
    rd.u16(r.qdcount);
    rd.u16(r.ancount);
    rd.u16(r.nscount);
    rd.u16(r.arcount);
    if (r.qdcount == 0)
        return kParseRefused;
    if (!rd.name(r.query.q_name, sizeof r.query.q_name)) {
        gdns_error("gdns: cannot expand name");
        gdns_dump("header", msg, 12);
        gdns_dump("name", msg + 12, size - 12);
        return -1;
    }
    if (!rd.u16(r.query.q_type) || !rd.u16(r.query.q_class))
        return -1;
    // Further questions are not read: the records follow the first one, which
    // is all a server answering our single question sends.
    if (!read_records(rd, r.ancount, r.answer) || !read_records(rd, r.nscount, r.ns) ||
        !read_records(rd, r.arcount, r.addition))
        return -1;
    return 0;
}

void gdns_print_response(const gdns_response& r) {
    if (gdns_verbose_level() < 3)
        return;
    unsigned st = r.status;
    // A status of 0x8180 prints as rcode 0, RD 1 and RA 1.
    gdns_debug("Header: rcode=%d opcode=%d AA=%d TC=%d RD=%d RA=%d Z=%d\n", st & 15, (st >> 11) & 15,
               (st >> 10) & 1, (st >> 9) & 1, (st >> 8) & 1, (st >> 7) & 1, (st >> 4) & 7);
    gdns_debug("id:      %.4x\n", r.id);
    gdns_debug("status:  %.4x\n", r.status);
    gdns_debug("qdcount: %.4x\n", r.qdcount);
    gdns_debug("ancount: %.4x\n", r.ancount);
    gdns_debug("nscount: %.4x\n", r.nscount);
    gdns_debug("arcount: %.4x\n", r.arcount);
    gdns_debug("Query:\n");
    gdns_debug("q_name:  %s\n", r.query.q_name);
    gdns_debug("q_type:  %.4x\n", r.query.q_type);
    gdns_debug("q_class: %.4x\n", r.query.q_class);
    print_section("Answer", r.answer);
    print_section("Ns", r.ns);
    print_section("Addition", r.addition);
}

int gdns_make_query(uint16_t id, const char* name, int qtype, uint8_t* out, size_t room) {
    // Header, the one-byte root name, then type and class: 17 bytes is the smallest query.
    if (room < 12 + 1 + 4)
        return -8;
    size_t cap = room < (size_t)kQueryMax ? room : (size_t)kQueryMax;
    // 0x0100 is the recursion-desired bit; the 1 after it counts the single question.
    const uint16_t header[6] = {id, 0x0100, 1, 0, 0, 0};
    for (int i = 0; i < 6; i++) {
        out[2 * i] = (uint8_t)(header[i] >> 8);
        out[2 * i + 1] = (uint8_t)header[i];
    }
    // The 4 bytes held back keep the type and class writes below inside cap. A name of 5 wire
    // bytes gives a packet of 12 + 5 + 4 = 21.
    int n = dns_name_to_wire(name, out + 12, cap - 12 - 4);
    if (n < 0) {
        gdns_error("Invalid name");
        return -8;
    }
    size_t at = 12 + (size_t)n;
    out[at++] = (uint8_t)(qtype >> 8);
    out[at++] = (uint8_t)qtype;
    out[at++] = 0;
    out[at++] = 1;
    return (int)at;
}

} // namespace kestova::dns
