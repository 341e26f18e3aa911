/*
 * Checks flex_string against std::string around the point where its characters move out of the
 * object. Text of up to 31 characters lies in the object itself and longer text elsewhere, so the
 * tests cross that limit by construction, appending and assigning.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "base/Infra3/FlexString.h"

typedef Orvik::Infra::flex_string Text;

namespace {

// Whether the text lies inside the string object itself.
bool heldInline(const Text& s)
{
    // Compares the address of the characters with the bytes the object occupies; the end is
    // exclusive.
    const char* object = reinterpret_cast<const char*>(&s);
    return s.c_str() >= object && s.c_str() < object + sizeof(s);
}

} // namespace

TEST(FlexString, UpToThirtyOneCharactersStayInline)
{
    // 31 and 32 are the two sides of the limit.
    struct Case {
        size_t length;
        bool inlineStored;
    } cases[] = {{0, true}, {1, true}, {31, true}, {32, false}, {1000, false}};
    for (const Case& c : cases) {
        std::string text(c.length, 'q');
        Text s(text.c_str());
        EXPECT_EQ(s.size(), c.length);
        EXPECT_EQ(heldInline(s), c.inlineStored) << c.length;
        EXPECT_EQ(std::string(s.c_str()), text);
        EXPECT_EQ(s.c_str()[c.length], '\0');
    }
}

TEST(FlexString, AppendAcrossTheInlineLimit)
{
    Text s("0123456789");
    std::string expected = "0123456789";
    // The lengths run 10, 18, 26, 34, so the third round crosses the limit.
    for (int i = 0; i < 10; ++i) {
        s += "abcdefgh";
        expected += "abcdefgh";
        ASSERT_EQ(std::string(s.c_str()), expected);
    }
    s += 'z';
    EXPECT_EQ(s[s.size() - 1], 'z');
    // Source and target share one buffer, which may have to grow during the copy. 91 characters
    // become 182.
    s.append(s); // appending itself
    EXPECT_EQ(s.size(), 2 * (expected.size() + 1));
    // The count limits the copy to "ta".
    s.append("tail", 2);
    EXPECT_EQ(std::string(s.c_str() + s.size() - 2), "ta");
}

TEST(FlexString, CopyAssignFindAndCompare)
{
    Text longText(std::string(40, 'x').c_str());
    Text copy = longText;
    EXPECT_EQ(copy, longText);
    copy[0] = 'y';
    EXPECT_NE(copy, longText) << "a copy has its own characters";
    Text shortText("abc");
    Text assigned;
    assigned = shortText;
    EXPECT_EQ(assigned, "abc");
    assigned = longText;
    EXPECT_EQ(assigned, longText);
    // Going from 40 characters back to 3 returns the text to the object.
    assigned = "abc";
    EXPECT_TRUE(heldInline(assigned));
    EXPECT_EQ(assigned.find('c'), 2u);
    EXPECT_EQ(assigned.find('q'), Text::npos);
    EXPECT_LT(assigned.compare("abd"), 0);

    std::map<Text, int> ordered{{"b", 2}, {"a", 1}, {"ab", 3}};
    std::string keys;
    for (const auto& kv : ordered) {
        keys += kv.first.c_str();
        keys += ",";
    }
    EXPECT_EQ(keys, "a,ab,b,");
}
