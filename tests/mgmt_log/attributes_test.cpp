// Attribute sets: the packed block byte by byte, growth, limits, parsing of
// good and bad blocks, and the tag that catches dead sets.
#include <vector>

#include "log_testing.h"

namespace {

// Copies the block out, so a result can still be compared after the set has grown or been reset. p
// starts zeroed: if packing fails and leaves it untouched, the vector comes out empty.
std::vector<unsigned char> packed(LOG_ATTRIBUTES* set) {
    LOG_PACKED_ATTRIBUTES p{};
    EXPECT_EQ(0, logPackAttributes(set, &p));
    const auto* b = static_cast<const unsigned char*>(p.data);
    return std::vector<unsigned char>(b, b + p.size);
}

TEST(LogAttributes, PacksNameAndValueWithTheirLengths) {
    LOG_ATTRIBUTES* set = nullptr;
    ASSERT_EQ(0, logCreateAttributes(&set));
    EXPECT_EQ((std::vector<unsigned char>{0, 4, 0, 0}), packed(set));
    ASSERT_EQ(0, logAddAttribute(set, "ANI", "123"));
    // The first two bytes hold the total size and the next two the count, high byte first. An
    // attribute is a zero byte, then for name and value a two-byte length that includes the NUL,
    // followed by the text. Here 4 + 1 + (2 + 4) + (2 + 4) = 17 = 0x11.
    std::vector<unsigned char> want = {0x00, 0x11, 0x00, 0x01, 0x00, 0x00, 0x04, 'A', 'N',
                                       'I',  0,    0x00, 0x04, '1',  '2',  '3',  0};
    EXPECT_EQ(want, packed(set));
    ASSERT_EQ(0, logAddAttribute(set, "", ""));
    // An empty pair still costs 7 bytes, the zero byte and twice a length of 1 with its NUL: 17 +
    // 7 = 24.
    EXPECT_EQ(24u, packed(set).size());
    EXPECT_EQ(0, logResetAttributes(set));
    EXPECT_EQ((std::vector<unsigned char>{0, 4, 0, 0}), packed(set));
    EXPECT_EQ(0, logDeleteAttributes(set));
}

TEST(LogAttributes, RefusesWhatTheBlockCannotCarry) {
    LOG_ATTRIBUTES* set = nullptr;
    ASSERT_EQ(0, logCreateAttributes(&set));
    std::string n255(255, 'n'), n256(256, 'n');
    EXPECT_EQ(0, logAddAttribute(set, n255.c_str(), "v"));
    EXPECT_EQ(29, logAddAttribute(set, n256.c_str(), "v"));
    EXPECT_EQ(29, logAddAttribute(set, "n", n256.c_str()));
    EXPECT_EQ(29, logAddAttribute(set, nullptr, "v"));
    EXPECT_EQ(29, logAddAttribute(set, "n", nullptr));
    EXPECT_EQ(29, logCreateAttributes(nullptr));
    EXPECT_EQ(29, logPackAttributes(set, nullptr));
    // Byte 3 is the low byte of the count: the refused calls above must leave the one accepted
    // attribute alone.
    EXPECT_EQ(1, static_cast<int>(packed(set)[3]));
    // Growing keeps the bytes written; the block stops short of 65,536 bytes.
    std::vector<unsigned char> before = packed(set);
    std::string v255(255, 'v');
    int added = 1, r;
    // A pair of 255 and 255 characters takes 7 + 510 = 517 bytes. The block starts at 4 + 7 + 255
    // + 1 = 267, so 126 more pairs fit: 267 + 126 * 517 = 65409, and another would make 65926.
    while ((r = logAddAttribute(set, n255.c_str(), v255.c_str())) == 0)
        added++;
    EXPECT_EQ(29, r);
    std::vector<unsigned char> after = packed(set);
    EXPECT_LE(after.size(), 65535u);
    EXPECT_GT(after.size() + 517, 65535u);
    // The comparison skips the four header bytes, because size and count change with each added
    // attribute.
    EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4));
    LOG_ATTRIBUTES2* parsed = nullptr;
    ASSERT_EQ(0, logParseAttributes(after.data(), after.size(), &parsed));
    EXPECT_EQ(added, parsed->count);
    EXPECT_EQ(v255, parsed->attr[added - 1].value);
    logDeleteAttributes2(parsed);
    EXPECT_EQ(0, logDeleteAttributes(set));
}

TEST(LogAttributes, ParsesWhatWasPacked) {
    LOG_ATTRIBUTES* set = nullptr;
    ASSERT_EQ(0, logCreateAttributes(&set));
    const char* pairs[][2] = {{"IID", "0"}, {"ANI", "5551234"}, {"OPER", "7\n"}, {"", ""}};
    for (auto& p : pairs)
        ASSERT_EQ(0, logAddAttribute(set, p[0], p[1]));
    std::vector<unsigned char> b = packed(set);
    LOG_ATTRIBUTES2* parsed = nullptr;
    ASSERT_EQ(0, logParseAttributes(b.data(), b.size(), &parsed));
    ASSERT_EQ(4, parsed->count);
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(pairs[i][0], parsed->attr[i].name);
        EXPECT_STREQ(pairs[i][1], parsed->attr[i].value);
    }
    EXPECT_EQ(0, logDeleteAttributes2(parsed));
    EXPECT_EQ(29, logDeleteAttributes2(nullptr));
    EXPECT_EQ(0, logDeleteAttributes(set));
}

TEST(LogAttributes, RefusesBadBlocks) {
    std::vector<unsigned char> good = {0x00, 0x11, 0x00, 0x01, 0x00, 0x00, 0x04, 'A', 'N',
                                       'I',  0,    0x00, 0x04, '1',  '2',  '3',  0};
    LOG_ATTRIBUTES2* parsed = nullptr;
    // The size is passed apart from the bytes so that the two can disagree. parsed is cleared
    // before the call, so the null check shows that a refused block hands out no set.
    auto bad = [&](std::vector<unsigned char> b, size_t size) {
        parsed = nullptr;
        EXPECT_EQ(29, logParseAttributes(b.data(), size, &parsed));
        EXPECT_EQ(nullptr, parsed);
    };
    bad(good, good.size() - 1); // size differs from the header
    // The header's size field is 3 and agrees with the argument, so the block has to be refused
    // for being shorter than a header.
    bad({0x00, 0x03, 0x00}, 3); // 3 bytes
    std::vector<unsigned char> b = good;
    // The value starts at offset 13, and a length of 5 would need 18 bytes where there are 17.
    b[12] = 0x05; // value runs past the end
    bad(b, b.size());
    b = good;
    b[4] = 1; // the leading byte is not 0
    bad(b, b.size());
    b = good;
    b[10] = 'x'; // the name's NUL is missing
    bad(b, b.size());
    b = good;
    b[3] = 200; // more attributes than bytes
    bad(b, b.size());
    b = good;
    b[6] = 0; // an empty length has no NUL
    bad(b, b.size());
    EXPECT_EQ(29, logParseAttributes(good.data(), good.size(), nullptr));
    // 17 is the size of the good block, which leaves the null pointer as the reason for the
    // refusal.
    EXPECT_EQ(29, logParseAttributes(nullptr, 17, &parsed));
}

TEST(LogAttributes, ADeletedSetIsRefused) {
    LOG_ATTRIBUTES* set = nullptr;
    ASSERT_EQ(0, logCreateAttributes(&set));
    // A freed set must not be read, so a zeroed one on the stack takes its place. Deleting it has
    // to be refused before any memory is released, since it did not come from the heap.
    LOG_ATTRIBUTES fake{0};
    LOG_PACKED_ATTRIBUTES p;
    EXPECT_EQ(29, logAddAttribute(&fake, "a", "b"));
    EXPECT_EQ(29, logResetAttributes(&fake));
    EXPECT_EQ(29, logPackAttributes(&fake, &p));
    EXPECT_EQ(29, logDeleteAttributes(&fake));
    EXPECT_EQ(29, logDeleteAttributes(nullptr));
    EXPECT_EQ(0, logDeleteAttributes(set));
}

} // namespace
