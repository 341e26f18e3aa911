/*
 * Checks how a module version record is built from its name, revision text and compiler-style date
 * text, how it is printed, and how the process-wide build date is set. The parsing tests run
 * tables of good, odd, short and null texts through the constructor and read the public fields
 * back. Bad text yields fixed fallback values rather than an error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/Infra3/ModuleVersion.h"
#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Infra;

TEST(ModuleVersionTest, RevisionTexts)
{
    // Text around the digits is ignored, so "12abc" gives 12 and "Rev:77" gives 77. Text without
    // digits, empty text and null give 0.
    const struct {
        const char* text;
        int revision;
    } cases[] = {
        { "$Rev: 1234 $", 1234 }, { "1234", 1234 }, { "$Rev$", 0 }, { "$Version$", 0 },
        { "", 0 },               { nullptr, 0 },   { "12abc", 12 }, { "Rev:77", 77 },
    };
    for (const auto& c : cases) {
        CModuleVersion version("Module", 1, 2, 3, c.text, "Jul 28 2016");
        EXPECT_EQ(version.m_revision, c.revision) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(ModuleVersionTest, DateTexts)
{
    // Month names match by exact case, and an unknown one gives 13 while day and year are still
    // read. Parts cut off by short text stay 0: "Jul 28" has no year, "Ju" has nothing usable.
    const struct {
        const char* text;
        int year;
        int month;
        int day;
    } cases[] = {
        { "Jul 28 2016", 2016, 7, 28 }, { "Jan  1 2000", 2000, 1, 1 }, { "Dec 31 2037", 2037, 12, 31 },
        { "jul 28 2016", 2016, 13, 28 }, { "Foo 28 2016", 2016, 13, 28 }, { "Jul 28", 0, 7, 28 },
        { "Ju", 0, 13, 0 },              { nullptr, 0, 13, 0 },
    };
    for (const auto& c : cases) {
        CModuleVersion version("Module", 1, 2, 3, "$Rev$", c.text);
        std::string label = c.text != nullptr ? c.text : "(null)";
        EXPECT_EQ(version.m_year, c.year) << label;
        EXPECT_EQ(version.m_month, c.month) << label;
        EXPECT_EQ(version.m_day, c.day) << label;
    }
}

TEST(ModuleVersionTest, NameIsCutTo31Characters)
{
    std::string longName(40, 'n');
    CModuleVersion version(longName.c_str(), 1, 0, 0, "$Rev$", "Jul 28 2016");
    EXPECT_EQ(std::string(version.m_name), longName.substr(0, 31));
}

TEST(ModuleVersionTest, BannerRightAlignsMonthAndDay)
{
    PrintCapture capture;
    CModuleVersion("StreamApp", 1, 0, 0, "$Rev: 23572 $", "Jul  8 2016").print();
    EXPECT_TRUE(capture.contains("[*] StreamApp 1.0.0.23572 Built in 2016/ 7/ 8 [*]\n")) << capture.text();
}

TEST(ModuleVersionTest, BuildDateKeepsTheTimeOfDay)
{
    // The build date is shared by the whole process, so the default of 2000-01-01 can be relied on
    // only where nothing has set it before.
    Orvik::Test::runInFreshProcess([] {
        CTime before = getBuildDate();
        EXPECT_EQ(before.year, 2000);
        EXPECT_EQ(before.month, 1);
        EXPECT_EQ(before.day, 1);
        setBuildDate("Apr 19 2016");
        CTime after = getBuildDate();
        EXPECT_EQ(after.year, 2016);
        EXPECT_EQ(after.month, 4);
        EXPECT_EQ(after.day, 19);
        EXPECT_EQ(after.hour, 0);
        EXPECT_EQ(after.minute, 0);
        EXPECT_EQ(after.second, 0);
    });
}
