// The resolver's reader of received datagrams: the parser, every record
// decoder over what it parsed, and name expansion from any offset.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "conn/dns/DnsReader.h"
#include "conn/dns/gdns_message.h"
#include "conn/dns/gdns_records.h"
#include "kestova/gformat.h"

using namespace kestova::dns;

namespace {

int quiet(void*, int, const char*, va_list) {
    return 0;
}

void decode(const gdns_response& r, const std::vector<gdns_resource_record>& list) {
    for (const auto& rr : list) {
        gdns_free_a(alloc_a(rr));
        gdns_free_aaaa(alloc_aaaa(rr));
        gdns_free_srv(alloc_srv(r, rr));
        gdns_free_naptr(alloc_naptr(r, rr));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (comlib_set_print_func(nullptr, quiet), conn_enable_ipv6(), true);
    (void)init;
    if (size > 65536)
        return 0;
    // A copy of exactly `size` bytes, so a read past the end is caught.
    std::vector<uint8_t> msg(data, data + size);
    gdns_response r;
    if (gdns_parse(msg.data(), msg.size(), r) == 0) {
        decode(r, r.answer);
        decode(r, r.ns);
        decode(r, r.addition);
    }
    char out[256];
    for (size_t at = 12; at < size && at < 64; at++)
        dns_expand(msg.data(), msg.size(), at, out, sizeof out);
    return 0;
}
