// ShortText: texts held in place up to 14 characters and in a block beyond,
// through every way a text is set, copied and moved.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "settings/ShortText.h"

namespace {

TEST(ShortTextTest, HoldsEveryLengthThroughCopiesAndMoves) {
    const std::vector<std::string> texts = {
        "", "a", std::string(13, 'b'), std::string(14, 'c'), std::string(15, 'd'), std::string(200, 'e')};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t.size());
        ShortText s(t.c_str());
        EXPECT_EQ(s.c_str(), t);
        EXPECT_EQ(s.size(), t.size());
        EXPECT_EQ(s.empty(), t.empty());

        ShortText copy(s);
        EXPECT_EQ(copy.c_str(), t);
        EXPECT_NE(copy.c_str(), s.c_str()) << "a copy shares its source's text";
        ShortText moved(std::move(copy));
        EXPECT_EQ(moved.c_str(), t);
        EXPECT_STREQ(copy.c_str(), "") << "a moved-from text is empty";

        // Every length over every other: in place to a block and back.
        for (const std::string& u : texts) {
            ShortText a(t.c_str());
            a = u.c_str();
            EXPECT_EQ(a.c_str(), u);
            EXPECT_EQ(a.size(), u.size());
            ShortText b(u.c_str());
            a = b;
            EXPECT_EQ(a.c_str(), u);
            ShortText c(t.c_str());
            c = std::move(b);
            EXPECT_EQ(c.c_str(), u);
            EXPECT_EQ(b.size(), 0u);
        }
    }
}

TEST(ShortTextTest, ATextSetFromItselfOrNullStaysSound) {
    for (size_t n : {3, 14, 40}) {
        const std::string t(n, 'x');
        ShortText s(t.c_str());
        s = s.c_str(); // its own storage
        EXPECT_EQ(s.c_str(), t);
        s.assign(s.c_str() + 1, n - 1); // a part of it
        EXPECT_EQ(s.c_str(), t.substr(1));
        ShortText& same = s;
        s = same;
        EXPECT_EQ(s.c_str(), t.substr(1));
        s = static_cast<const char*>(nullptr);
        EXPECT_STREQ(s.c_str(), "");
        EXPECT_TRUE(s.empty());
    }
    // A text with a NUL inside ends there, as a C text does.
    ShortText s("ab\0cd");
    EXPECT_EQ(s.size(), 2u);
}

} // namespace
