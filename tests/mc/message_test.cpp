// The message-server message: the library's bytes against the hand-written
// ones, what is written when, both readers (their faults and the mended
// bounds), allocation and detaching.
#include "mc_testing.h"
#include "mgmt/mc/MCMessagePack.h"
#include "msim/codec.h"

using namespace mctest;

namespace {

// Packs through MCMessagePack straight into a GCMessage, without the message_t that libraryBytes
// goes through. A result of zero or less becomes an empty string, so a failed pack shows up as a
// byte mismatch in the caller and the buffer is not read with a bad length.
std::string inPlace(TMCMessage* m) {
    GCMessage out(int(m->msgType));
    int n = MCMessagePack(m, out);
    return n > 0 ? std::string(reinterpret_cast<const char*>(out.get_buffer()), size_t(n)) : std::string();
}

// Gives the attribute ids in the order they stand in the bytes, not sorted, so a comparison checks
// order as well as presence. A failed decode is recorded as a test failure, but the function still
// returns whatever was decoded.
std::vector<uint32_t> wireIds(const std::string& bytes) {
    msim::Packed p;
    std::string why;
    EXPECT_TRUE(msim::decodePacked(bytes, p, why)) << why;
    std::vector<uint32_t> ids;
    for (const auto& a : p.attrs)
        ids.push_back(a.id);
    return ids;
}

// A message of the given attributes, packed by msim's writer.
std::string bytesOf(uint32_t type, std::vector<msim::Attr> attrs) {
    msim::Packed p;
    p.id = type;
    p.attrs = std::move(attrs);
    return msim::encodePacked(p);
}

// The attributes that the refusal and length tests start from. Ids 0 to 6 stand at the index equal
// to their id, which the case that replaces a[3] relies on; 12 and 14 follow at indexes 7 and 8.
// Keep that order when adding to the list.
std::vector<msim::Attr> required() {
    using msim::Attr;
    return {
        Attr::integer(0, 1), Attr::integer(1, 2), Attr::integer(2, 3), Attr::binary(3, std::string(8, 'g')),
        Attr::integer(4, 7), Attr::integer(5, 2), Attr::integer(6, 0), Attr::integer(12, 99),
        Attr::integer(14, 0)};
}

// A reader's return code with the message it filled. The message is handed over whatever rc says,
// so the caller frees it with mcFreeMessage after a refusal too.
struct Read {
    int rc;
    TMCMessage* m;
};
// Both readers over the same bytes.
Read viaAttributes(const std::string& bytes) {
    TMCMessage* mc = mcAllocMessage();
    message_t* m = msg_unpack(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    // -2 marks bytes that msg_unpack would not take, which keeps them apart from a refusal by the
    // conversion, -1. The tables expect 0 or -1, so their bytes must get past the unpacking.
    int rc = m ? msg2MCMessage(m, mc) : -2;
    // The attribute message goes before the caller looks at mc, so the checks on data and lists
    // also show that the conversion left nothing pointing into it.
    msg_delete(m);
    return {rc, mc};
}
Read viaReader(const std::string& bytes) {
    TMCMessage* mc = mcAllocMessage();
    return {MCMessageUnPack(mc, bytes.data(), bytes.size()), mc};
}

// Builds a list of a single binary pair. The value's size alone sets the encoded length, while
// pairs() gives 1 for it at any size.
TKVList* bigList(int bytes) {
    TKVList* l = TKVListCreate();
    std::string v(size_t(bytes), 'q');
    TKVListAddBinary(l, "blob", v.data(), bytes);
    return l;
}

} // namespace

TEST(McMessage, GoldenBytesBothWays) {
    for (auto make : {goldenRegister, goldenLogMessage}) {
        TMCMessage* m = make();
        const std::string& want = m->msgType == MCMSG_REGISTER ? golden::kRegister : golden::kLogMessage;
        EXPECT_EQ(libraryBytes(m), want) << m->msgType;
        EXPECT_EQ(inPlace(m), want) << m->msgType;
        // And read back by both readers.
        for (Read r : {viaAttributes(want), viaReader(want)}) {
            EXPECT_EQ(r.rc, 0);
            Seen s = seen(r.m);
            EXPECT_EQ(r.m->msgGUID.Data1, 0x01020304u);
            // fixedId fills Data4[k] with 9 + k, so the last byte is 9 + 7 = 16, or 0x10.
            EXPECT_EQ(r.m->msgGUID.Data4[7], 0x10);
            EXPECT_EQ(s.type, m->msgType);
            EXPECT_EQ(s.flags, m->msgKey.iFlags);
            EXPECT_EQ(s.iKey, m->msgKey.iKeyValue);
            EXPECT_EQ(s.ulKey, m->msgKey.ulKeyValue);
            EXPECT_EQ(r.m->timeGenerated, 0x5F000000);
            EXPECT_EQ(s.dataLength, m->lDataLength);
            mcFreeMessage(r.m);
        }
        mcFreeMessage(m);
    }
}

// Changes one thing at a time on a fresh message and compares the ids written. The expected ids
// are in wire order, which runs downwards except that 15 comes before 16.
TEST(McMessage, WhatIsWrittenWhen) {
    struct Case {
        const char* what;
        std::function<void(TMCMessage*)> set;
        std::vector<uint32_t> ids; // on the wire
    } cases[] = {
        {"flags 0 write no key, whatever the values",
         [](TMCMessage* m) { m->msgKey.iKeyValue = 9; },
         {14, 12, 6, 5, 4, 3, 2, 1, 0}},
        {"flags 4 without a text write 7 alone",
         [](TMCMessage* m) { m->msgKey.iFlags = 4; },
         {14, 12, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"flags 7 write the three values",
         [](TMCMessage* m) {
             m->msgKey.iFlags = 7;
             m->msgKey.szKeyValue = strdup("k");
         },
         {14, 12, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"a length without data writes neither 15 nor 16",
         [](TMCMessage* m) { m->lDataLength = 5; },
         {14, 12, 6, 5, 4, 3, 2, 1, 0}},
        {"data and both lists",
         [](TMCMessage* m) {
             // strdup allocates four bytes, but the length of 3 keeps the terminator out of the
             // message. The two lists are left empty: being present is enough for 11 and 17 to be
             // written.
             m->pvData = strdup("abc");
             m->lDataLength = 3;
             m->pkvlKey = TKVListCreate();
             m->pkvlData = TKVListCreate();
         },
         {17, 15, 16, 14, 12, 11, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        TMCMessage* m = mcAllocMessage();
        c.set(m);
        std::string bytes = libraryBytes(m);
        EXPECT_EQ(wireIds(bytes), c.ids) << c.what;
        // The ids were checked on the library's bytes; equality here extends that result to the
        // in-place packer.
        EXPECT_EQ(inPlace(m), bytes) << c.what;
        mcFreeMessage(m);
    }
}

TEST(McMessage, LongDataAndListsGoAsFourByteBinaries) {
    TMCMessage* m = mcAllocMessage();
    m->lDataLength = 70000;
    m->pvData = malloc(70000);
    memset(m->pvData, 'd', 70000);
    m->pkvlKey = bigList(70000);
    m->pkvlData = bigList(100);
    std::string bytes = libraryBytes(m);
    EXPECT_EQ(inPlace(m), bytes);
    msim::Packed p;
    std::string why;
    ASSERT_TRUE(msim::decodePacked(bytes, p, why)) << why;
    // 70,000 is more than the 65,535 a two-byte length can hold, so the data and the key list take
    // the letter 'B'. The data list, built around 100 bytes, stays with 'b'.
    EXPECT_EQ(p.find(15)->letter, 'B');
    EXPECT_EQ(p.find(15)->bytes.size(), 70000u);
    EXPECT_EQ(p.find(11)->letter, 'B');
    EXPECT_EQ(p.find(17)->letter, 'b');
    // Both readers take the long list (the attribute reader refused it before).
    for (Read r : {viaAttributes(bytes), viaReader(bytes)}) {
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.m->lDataLength, 70000);
        EXPECT_EQ(pairs(r.m->pkvlKey), 1);
        EXPECT_EQ(pairs(r.m->pkvlData), 1);
        mcFreeMessage(r.m);
    }
    mcFreeMessage(m);
}

TEST(McMessage, ReadersRefuseWhatTheyCannotTake) {
    using msim::Attr;
    // Appends to the required set, so a case differs from an accepted message only by its extra
    // attributes.
    auto plus = [](std::vector<Attr> extra) {
        auto a = required();
        a.insert(a.end(), extra.begin(), extra.end());
        return bytesOf(7, a);
    };
    auto without = [](uint32_t id) {
        auto a = required();
        std::erase_if(a, [id](const Attr& x) { return x.id == id; });
        return bytesOf(7, a);
    };
    struct Case {
        const char* what;
        std::string bytes;
        // The two readers do not agree on everything, hence two expected codes. A missing 12, or a
        // 16 without its 15, passes the attribute reader and is refused by the direct one; a text
        // under id 13 goes the other way round.
        int viaAttributes, viaReader;
    } cases[] = {
        {"all required", plus({}), 0, 0},
        {"10 as an integer", plus({Attr::integer(7, 4), Attr::integer(10, 5)}), -1, -1},
        {"3 of 7 bytes",
         bytesOf(7,
                 [] {
                     auto a = required();
                     a[3] = Attr::binary(3, std::string(7, 'g'));
                     return a;
                 }()),
         -1, -1},
        {"11 not a list", plus({Attr::binary(11, "z")}), -1, -1},
        {"11 an integer", plus({Attr::integer(11, 1)}), -1, -1},
        {"12 missing", without(12), 0, -1},
        {"16 without 15", plus({Attr::integer(16, 3)}), 0, -1},
        {"an integer id as text", plus({Attr::text(13, "x")}), -1, 0},
        {"ids above 17 are not ours", plus({Attr::text(99, "x")}), 0, 0},
    };
    for (const Case& c : cases) {
        Read a = viaAttributes(c.bytes), r = viaReader(c.bytes);
        EXPECT_EQ(a.rc, c.viaAttributes) << c.what;
        EXPECT_EQ(r.rc, c.viaReader) << c.what;
        mcFreeMessage(a.m);
        mcFreeMessage(r.m);
    }
    // A message cut short is refused before any conversion.
    std::string cut = plus({}).substr(0, 20);
    Read r = viaReader(cut);
    EXPECT_EQ(r.rc, -1);
    mcFreeMessage(r.m);
    EXPECT_EQ(-1, MCMessageUnPack(nullptr, cut.data(), cut.size()));
    EXPECT_EQ(-1, msg2MCMessage(nullptr, nullptr));
    EXPECT_EQ(-1, MCMessage2msg(nullptr, nullptr));
}

// A disagreement here costs the data, not the message: both readers still return 0, with a null
// pvData and a length of 0. With four bytes in 15, a 16 of 3, 5 or 0 drops them, as does leaving
// 16 out; only 4 keeps them.
TEST(McMessage, DataWhoseLengthDisagreesIsDropped) {
    using msim::Attr;
    struct Case {
        std::vector<Attr> data;
        long length;
        std::string bytes;
    } cases[] = {
        {{Attr::binary(15, "abcd"), Attr::integer(16, 4)}, 4, "abcd"},
        {{Attr::binary(15, "abcd"), Attr::integer(16, 3)}, 0, ""},
        {{Attr::binary(15, "abcd"), Attr::integer(16, 5)}, 0, ""},
        {{Attr::binary(15, "abcd"), Attr::integer(16, 0)}, 0, ""},
        {{Attr::binary(15, "abcd")}, 0, ""},
    };
    for (const Case& c : cases) {
        auto a = required();
        a.insert(a.end(), c.data.begin(), c.data.end());
        std::string bytes = bytesOf(7, a);
        for (Read r : {viaAttributes(bytes), viaReader(bytes)}) {
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.m->lDataLength, c.length);
            EXPECT_EQ(seen(r.m).data, c.bytes);
            EXPECT_EQ(r.m->pvData != nullptr, c.length > 0);
            mcFreeMessage(r.m);
        }
    }
}

TEST(McMessage, AllocationProtocolVersionAndDetaching) {
    TMCMessage* a = mcAllocMessage();
    TMCMessage* b = mcAllocMessage();
    EXPECT_EQ(a->msgPriority, MCMSG_PRIORITY_NORMAL);
    EXPECT_EQ(a->msgType, 0u);
    EXPECT_EQ(a->hmcServer, 0u);
    EXPECT_EQ(a->timeReceived, 0);
    EXPECT_LE(std::abs(a->timeGenerated - long(time(nullptr))), 2);
    EXPECT_FALSE(g_uuid_is_nil(&a->msgGUID));
    EXPECT_NE(g_uuid_compare(&a->msgGUID, &b->msgGUID), 0);

    struct Case {
        uint32_t type;
        int flags, value, version;
    } cases[] = {{102, 1, 65536, 65536}, {102, 0, 65536, 0}, {102, 5, 7, 7}, {101, 1, 9, 0}};
    // A version is given for type 102 with bit 1 set in the flags. Flags 5 are 4 + 1, so the value
    // 7 comes back; flags 0 give 0 although the value is 65536, and type 101 gives 0 even with the
    // bit set.
    for (const Case& c : cases) {
        a->msgType = c.type;
        a->msgKey.iFlags = c.flags;
        a->msgKey.iKeyValue = c.value;
        EXPECT_EQ(mcGetProtocolVersion(a), c.version);
    }
    EXPECT_EQ(mcGetProtocolVersion(nullptr), 0);

    // An arbitrary starting value: it must still be there after a detach that finds no data, which
    // shows that size is left alone in that case.
    long size = 77;
    EXPECT_EQ(MCMessageDetachData(a, &size), nullptr);
    EXPECT_EQ(size, 77);
    a->pvData = strdup("xyz");
    a->lDataLength = 3;
    // Detaching hands the buffer to the caller. The message's pointer and length are cleared, so
    // the later mcFreeMessage(a) does not free the same memory again, and the caller releases it
    // with MCMessageFreeData.
    void* d = MCMessageDetachData(a, &size);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(a->pvData, nullptr);
    EXPECT_EQ(a->lDataLength, 0);
    MCMessageFreeData(d);
    MCMessageFreeData(nullptr);
    EXPECT_EQ(MCMessageDetachKVList(a), nullptr);
    a->pkvlData = TKVListCreate();
    // The list changes hands in the same way as the data, and is released with
    // MCMessageFreeKVList.
    TKVList* l = MCMessageDetachKVList(a);
    EXPECT_NE(l, nullptr);
    EXPECT_EQ(a->pkvlData, nullptr);
    MCMessageFreeKVList(l);
    MCMessageFreeKVList(nullptr);
    EXPECT_EQ(0, mcFreeMessage(a));
    EXPECT_EQ(0, mcFreeMessage(b));
    EXPECT_EQ(0, mcFreeMessage(nullptr));
    EXPECT_EQ(-1, mcGenerateMessageGUID(nullptr));
}
