// Name expansion and wire form, the query packet, and the parser's bounds.
#include <gtest/gtest.h>

#include "conn/dns/DnsReader.h"
#include "conn/dns/gdns_message.h"
#include "conn/dns/gdns_records.h"
#include "dns_testing.h"

using namespace kestova::dns;
using dnstest::Bytes;

namespace {

// One row of the expansion table. used counts the bytes the name takes at offset, so a pointer
// counts as two whatever it leads to; text is null where no output is compared.
struct ExpandCase {
    const char* what;
    Bytes msg;
    size_t offset;
    int used; // -1: refused
    const char* text;
};

// The zeros fill the place of the message header, so names start at offset 12 and pointer targets
// count from the start of the message.
Bytes header12() {
    return Bytes(12, 0);
}

// Takes b by value, so building mail from www leaves www as it was.
Bytes with(Bytes b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return b;
}

} // namespace

TEST(DnsExpand, NamesPointersAndMalformedForms) {
    Bytes www =
        with(header12(), {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0});
    // "mail" + pointer to "example.com" at 16, after the first name (ends at 29).
    Bytes mail = with(www, {4, 'm', 'a', 'i', 'l', 0xC0, 16});
    // A pointer to itself, and two pointers to each other.
    Bytes self = with(header12(), {0xC0, 12});
    Bytes pair = with(header12(), {1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12});
    // The target at 14 is a valid name, so it is the direction of the pointer that gets it
    // refused.
    Bytes forward = with(header12(), {0xC0, 14, 1, 'x', 0});
    Bytes past = with(header12(), {0xC0, 0xFF});
    Bytes cut = with(header12(), {5, 'a', 'b'});
    // The top two bits 01 mean neither a label length (00) nor a pointer (11).
    Bytes reserved = with(header12(), {0x40, 'a', 0});
    // A dot inside a label is escaped to tell it from a separator, and byte 1 is written as \001.
    // The name takes 4 + 3 + 1 = 8 bytes.
    Bytes escaped = with(header12(), {3, 'a', '.', 'b', 2, 'c', 0x01, 0});
    Bytes root = with(header12(), {0});
    Bytes half_pointer = with(header12(), {0xC0});

    // 128 labels of one byte: 256 wire bytes, one more than a name may have.
    Bytes longname = header12();
    // 127 labels of two bytes each and the closing zero make 255 bytes, the longest name allowed.
    for (int i = 0; i < 127; i++)
        longname.insert(longname.end(), {1, 'x'});
    longname.push_back(0);
    Bytes toolong = header12();
    for (int i = 0; i < 128; i++)
        toolong.insert(toolong.end(), {1, 'x'});
    toolong.push_back(0);

    // For the compressed suffix, used is 5 bytes for the label "mail" and 2 for the pointer, 7 in
    // all.
    const ExpandCase cases[] = {
        {"plain name", www, 12, 17, "www.example.com"},
        {"compressed suffix", mail, 29, 7, "mail.example.com"},
        {"pointer to itself", self, 12, -1, nullptr},
        {"pointer loop", pair, 12, -1, nullptr},
        {"forward pointer", forward, 12, -1, nullptr},
        {"pointer past the end", past, 12, -1, nullptr},
        {"label past the end", cut, 12, -1, nullptr},
        {"reserved label type", reserved, 12, -1, nullptr},
        {"escaped dot and control byte", escaped, 12, 8, "a\\.b.c\\001"},
        {"root", root, 12, 1, "."},
        {"pointer cut in half", half_pointer, 12, -1, nullptr},
        {"255 wire bytes", longname, 12, 255, nullptr},
        {"256 wire bytes", toolong, 12, -1, nullptr},
        {"offset past the end", www, 200, -1, nullptr},
    };
    for (const auto& c : cases) {
        // Holds 255 wire bytes even if each became a four-character escape, so no case here fails
        // for lack of room.
        char out[1100];
        int used = dns_expand(c.msg.data(), c.msg.size(), c.offset, out, sizeof out);
        EXPECT_EQ(used, c.used) << c.what;
        if (c.text && used >= 0) {
            EXPECT_STREQ(out, c.text) << c.what;
        }
    }
}

TEST(DnsExpand, OutputIsBoundedByItsBuffer) {
    Bytes www =
        with(header12(), {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0});
    char out[16];
    EXPECT_EQ(dns_expand(www.data(), www.size(), 12, out, 15), -1); // 15 characters need 16 bytes
    // The result 17 is the wire length read from the message, not the number of characters
    // written.
    EXPECT_EQ(dns_expand(www.data(), www.size(), 12, out, 16), 17);
    EXPECT_STREQ(out, "www.example.com");
}

TEST(DnsWire, TextNamesToLabels) {
    struct Case {
        const char* name;
        int len;
        Bytes wire;
    } cases[] = {
        {"www.example.com", 17, dnstest::name_bytes("www.example.com")},
        {"host.", 6, dnstest::name_bytes("host")},
        {".", 1, {0}},
        {"a\\.b", 5, {3, 'a', '.', 'b', 0}},
        {"a\\001", 4, {2, 'a', 1, 0}},
        {"a..b", -1, {}},
        {".a", -1, {}},
        {"", -1, {}},
        {"a\\", -1, {}},
        {"a\\999", -1, {}},
        {"0123456789012345678901234567890123456789012345678901234567890123.x", -1, {}}, // 64-byte label
    };
    for (const auto& c : cases) {
        uint8_t out[300];
        int n = dns_name_to_wire(c.name, out, sizeof out);
        EXPECT_EQ(n, c.len) << c.name;
        if (n > 0) {
            EXPECT_EQ(Bytes(out, out + n), c.wire) << c.name;
        }
    }
    std::string big;
    for (int i = 0; i < 50; i++)
        big += "abcd.";
    big += "abcde"; // 50 * 5 + 6 + 1 = 257 wire bytes
    uint8_t out[300];
    // The buffer could hold all 257 bytes, so the refusal comes from the 255-byte limit on names.
    EXPECT_EQ(dns_name_to_wire(big.c_str(), out, sizeof out), -1);
}

TEST(DnsQuery, PacketHasHeaderNameTypeAndClass) {
    uint8_t packet[kQueryMax];
    int n = gdns_make_query(0xBEEF, "alpha.test", 33, packet, sizeof packet);
    // The id in network order, flags 0x0100 for recursion desired, one question and no records.
    // The name, type and class follow.
    Bytes expect = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    Bytes name = dnstest::name_bytes("alpha.test");
    expect.insert(expect.end(), name.begin(), name.end());
    expect.insert(expect.end(), {0, 33, 0, 1});
    ASSERT_EQ(n, (int)expect.size());
    EXPECT_EQ(Bytes(packet, packet + n), expect);
    EXPECT_EQ(gdns_make_query(1, "a..b", 1, packet, sizeof packet), -8);
}

TEST(DnsParse, ReadsSectionsAndRefusesWhatDoesNotFit) {
    dnstest::Answer a;
    a.id = 0x1234;
    a.qname = "alpha.test";
    a.answers = {dnstest::cname_record("alpha.test", "beta.test"),
                 dnstest::a_record("beta.test", 10, 0, 0, 7, 60)};
    a.authority = {dnstest::a_record("ns.test", 10, 0, 0, 1)};
    a.additional = {dnstest::a_record("extra.test", 10, 0, 0, 2)};
    Bytes msg = dnstest::build(a);
    gdns_response r;
    ASSERT_EQ(gdns_parse(msg.data(), msg.size(), r), 0);
    EXPECT_EQ(r.id, 0x1234);
    // 0x8180 marks a response with recursion desired and available and response code 0.
    EXPECT_EQ(r.status, 0x8180);
    EXPECT_STREQ(r.query.q_name, "alpha.test");
    ASSERT_EQ(r.answer.size(), 2u);
    EXPECT_EQ(r.answer[1].r_type, 1);
    EXPECT_EQ(r.answer[1].r_ttl, 60u);
    EXPECT_EQ(r.answer[1].r_length, 4);
    EXPECT_EQ(r.answer[1].data[3], 7);
    EXPECT_EQ(r.ns.size(), 1u);
    ASSERT_EQ(r.addition.size(), 1u);
    EXPECT_STREQ(r.addition[0].name, "extra.test");

    // Every cut of the message is refused, never read past.
    for (size_t n = 0; n < msg.size(); n++) {
        // The cut gets a buffer of its own, so a read past n cannot quietly find the rest of msg.
        Bytes part(msg.begin(), msg.begin() + (long)n);
        gdns_response cut;
        EXPECT_NE(gdns_parse(part.data(), part.size(), cut), 0) << n;
    }

    Bytes eleven(11, 0);
    EXPECT_EQ(gdns_parse(eleven.data(), eleven.size(), r), kParseRefused);
    Bytes noquestion = msg;
    // Byte 5 is the low half of the question count, so the message now claims to have no question.
    noquestion[5] = 0;
    EXPECT_EQ(gdns_parse(noquestion.data(), noquestion.size(), r), kParseRefused);
    // Counts beyond the data.
    Bytes many = msg;
    many[6] = 0xFF;
    many[7] = 0xFF;
    EXPECT_EQ(gdns_parse(many.data(), many.size(), r), -1);
    // A record whose data length runs past the message.
    Bytes longdata = msg;
    // The message ends with the low length byte of the last record and its four address bytes. The
    // length goes from 4 to 64 with 4 bytes left.
    longdata[longdata.size() - 5] = 0x40;
    EXPECT_EQ(gdns_parse(longdata.data(), longdata.size(), r), -1);
}

TEST(DnsDecoders, ServiceAndNamingAuthorityRecords) {
    dnstest::Answer a;
    a.qname = "_sip._udp.test";
    a.qtype = 33;
    a.answers = {dnstest::srv_record("_sip._udp.test", 10, 20, 5060, "alpha.test"),
                 dnstest::naptr_record("test", 100, 10, "U", "", "!^.*$!sip:x@test!", ".")};
    Bytes msg = dnstest::build(a);
    gdns_response r;
    ASSERT_EQ(gdns_parse(msg.data(), msg.size(), r), 0);
    rd_srv* s = alloc_srv(r, r.answer[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->priority, 10);
    EXPECT_EQ(s->weight, 20);
    EXPECT_EQ(s->port, 5060);
    EXPECT_STREQ(s->target, "alpha.test");
    gdns_free_srv(s);
    rd_naptr* n = alloc_naptr(r, r.answer[1]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->order, 100);
    EXPECT_EQ(n->preference, 10);
    EXPECT_STREQ(n->flags, "U");
    EXPECT_EQ(n->service, nullptr); // an empty character-string is kept as null
    EXPECT_STREQ(n->regexp, "!^.*$!sip:x@test!");
    EXPECT_STREQ(n->replacement, ".");
    gdns_free_naptr(n);

    // Records whose fields run past their own data give nothing.
    for (size_t len : {0, 5, 6, 8}) {
        // Priority, weight and port take six bytes, so 0 and 5 cut them short, 6 leaves no target
        // and 8 ends inside its first label.
        gdns_resource_record rr = r.answer[0];
        rr.r_length = (uint16_t)len;
        EXPECT_EQ(alloc_srv(r, rr), nullptr) << len;
    }
    // Of 26 data bytes, 3 ends inside the preference, 5 inside the flags string, 7 before the
    // regexp and 25 just before the replacement.
    for (size_t len : {3, 5, 7, 25}) {
        gdns_resource_record rr = r.answer[1];
        rr.r_length = (uint16_t)len;
        EXPECT_EQ(alloc_naptr(r, rr), nullptr) << len;
    }
    gdns_resource_record three = r.answer[0];
    // An IPv4 address needs four bytes.
    three.r_length = 3;
    EXPECT_EQ(alloc_a(three), nullptr);
}
