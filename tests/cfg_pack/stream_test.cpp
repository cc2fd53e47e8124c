// The pack stream and the shared string and binary writers.
#include <gtest/gtest.h>

#include "pack_testing.h"

namespace {

TEST(PackStream, UnsignedTravelsSignedAndReadsBack) {
    cfg_pack_stream s(1024);
    s << (uint32_t)4294967295u << ',' << (uint32_t)2147483648u << ',' << (int32_t)-5;
    s.put_nul();
    EXPECT_STREQ(s.str(), "-1,-2147483648,-5");
    cfg_pack_stream r(s.str(), 0);
    uint32_t a = 0, b = 0;
    int32_t c = 0;
    r >> a;
    r.inc();
    r >> b;
    r.inc();
    r >> c;
    EXPECT_EQ(a, 4294967295u);
    EXPECT_EQ(b, 2147483648u);
    EXPECT_EQ(c, -5);
}

TEST(PackStream, ReadingStopsAtTheFirstForeignCharacterAndAtTheEnd) {
    char text[] = "12.5x";
    cfg_pack_stream r(text, 0);
    int32_t v = 0;
    r >> v;
    EXPECT_EQ(v, 12);
    EXPECT_EQ(*r.ptr(), 'x');
    // A buffer without a NUL: the reader keeps inside its length.
    char digits[] = {'4', '2', '7', '7'};
    cfg_pack_stream bounded(digits, 2);
    bounded >> v;
    EXPECT_EQ(v, 42);
    EXPECT_EQ(bounded.ptr(), digits + 2);
    // Beyond 32 bits the value saturates, the same on both targets.
    char huge[] = "99999999999999999999";
    cfg_pack_stream h(huge, 0);
    h >> v;
    EXPECT_EQ(v, INT32_MAX);
}

// Numbers are written in place when they fit; one that crosses the end of a
// caller's buffer keeps its leading digits, and a growable stream grows for it.
TEST(PackStream, NumbersAtTheEndOfTheRoom) {
    char buffer[6];
    cfg_pack_stream fixed(buffer, sizeof buffer);
    fixed << (int32_t)-12 << (int32_t)34567;
    EXPECT_EQ(std::string(buffer, fixed.pcount()), "-12345");
    cfg_pack_stream grown(4);
    grown << (int32_t)7 << (int32_t)INT32_MIN << ',' << (uint32_t)4000000000u;
    grown.put_nul();
    EXPECT_STREQ(grown.str(), "7-2147483648,-294967296");
}

TEST(PackStream, GrowsToTwiceTheNeed) {
    cfg_pack_stream s(1024);
    std::string big(1500, 'x');
    s << big.c_str();
    EXPECT_EQ(s.capacity(), 3000u);
    EXPECT_EQ(s.pcount(), 1500u);
    s.put_nul();
    EXPECT_EQ(std::string(s.str()), big);
    // A stream built without a buffer makes one at the first append.
    cfg_pack_stream empty(0);
    empty << "abc";
    empty.put_nul();
    EXPECT_STREQ(empty.str(), "abc");
}

TEST(StdPacker, StringPreparationAndSeparatorTable) {
    cfg_old_packer p;
    cfglib_var v(CPVT_STRING, const_cast<char*>("a\\b"));
    p.set_separators(nullptr);
    EXPECT_EQ(p.get_separators(), STD_CFGLIB_SEPARATORS);
    p.set_separators(STD_CFGTEXT_SEPARATORS);
    p.pack_start(nullptr, 0, v);
    p.pack_property(nullptr, 0, v, false);
    p.pack_end(nullptr, 0, v);
    p.terminate();
    EXPECT_STREQ(p.str(), "'a\\\\b'");
    cfg_new_packer n;
    EXPECT_EQ(n.get_separators(), STD_CFGLIBEX_SEPARATORS);
}

} // namespace
