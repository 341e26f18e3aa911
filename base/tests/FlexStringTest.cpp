#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "base/Infra3/FlexString.h"

using Orvik::Infra::flex_string;

TEST(FlexString, ShortTextsStayInlineLongOnesGrow)
{
    struct Case {
        size_t length;
        bool inlineStored;
    } cases[] = {{0, true}, {1, true}, {31, true}, {32, false}, {1000, false}};
    for (const Case& c : cases) {
        std::string text(c.length, 'q');
        flex_string s(text.c_str());
        EXPECT_EQ(s.size(), c.length);
        EXPECT_EQ(s.isInline(), c.inlineStored) << c.length;
        EXPECT_EQ(std::string(s.c_str()), text);
        EXPECT_EQ(s.c_str()[c.length], '\0');
    }
}

TEST(FlexString, AppendAcrossTheInlineLimit)
{
    flex_string s("0123456789");
    std::string expected = "0123456789";
    for (int i = 0; i < 10; ++i) {
        s += "abcdefgh";
        expected += "abcdefgh";
        ASSERT_EQ(std::string(s.c_str()), expected);
    }
    s += 'z';
    EXPECT_EQ(s[s.size() - 1], 'z');
    s.append(s); // appending itself
    EXPECT_EQ(s.size(), 2 * (expected.size() + 1));
}

TEST(FlexString, CopyMoveAndCompare)
{
    flex_string longText(std::string(40, 'x'));
    flex_string copy = longText;
    EXPECT_EQ(copy, longText);
    flex_string moved = std::move(copy);
    EXPECT_EQ(moved, longText);
    EXPECT_TRUE(copy.empty());
    flex_string shortText("abc");
    flex_string movedShort = std::move(shortText);
    EXPECT_EQ(movedShort, "abc");
    moved = movedShort;
    EXPECT_EQ(moved, "abc");
    EXPECT_EQ(moved.find('c'), 2u);
    EXPECT_EQ(moved.find('q'), flex_string::npos);

    std::map<flex_string, int> ordered{{"b", 2}, {"a", 1}, {"ab", 3}};
    std::string keys;
    for (const auto& kv : ordered) {
        keys += kv.first.c_str();
        keys += ",";
    }
    EXPECT_EQ(keys, "a,ab,b,");
    flex_string fromNull(static_cast<const char*>(nullptr));
    EXPECT_TRUE(fromNull.empty());
}
