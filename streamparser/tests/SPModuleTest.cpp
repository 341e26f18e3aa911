// Loading side-by-side libraries: the name rule, the module directory of
// the program and of an address inside it, and names that do not fit.
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "streamparser/StreamParserApi.h"
#include "streamparser/core/SPModule.h"

namespace Orvik {
namespace StreamParser {
namespace {

std::string programDirectory()
{
    char path[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string program(path, length > 0 ? static_cast<size_t>(length) : 0);
    return program.substr(0, program.rfind('/') + 1);
}

TEST(SPModule, DirectoryOfTheProgramAndOfAnAddressInIt)
{
    char buffer[1024];
    ASSERT_EQ(0, GetModuleDirectory(nullptr, buffer, sizeof(buffer)));
    EXPECT_EQ(programDirectory(), buffer);
    ASSERT_EQ(0, GetModuleDirectory(reinterpret_cast<void*>(&programDirectory), buffer, sizeof(buffer)));
    EXPECT_EQ(programDirectory(), buffer);
    // Too small a buffer holds nothing.
    EXPECT_EQ(-1, GetModuleDirectory(nullptr, buffer, 4));
    EXPECT_EQ('\0', buffer[0]);
}

TEST(SPModule, OnlyLibraryNamesLoad)
{
    const char* refused[] = { nullptr, "", ".s", "libc.so.6", "/nonexistent/libnone.so" };
    for (const char* name : refused) {
        EXPECT_EQ(nullptr, LoadDll(name)) << (name != nullptr ? name : "null");
    }
    EXPECT_EQ(nullptr, LoadDllFromModuleDir("libnone.so"));
    EXPECT_EQ(nullptr, LoadDllFromModuleDir(std::string(1100, 'a').append(".so").c_str()));
    SP_INIT_PARAM param = { 0, reinterpret_cast<void*>(&programDirectory) };
    EXPECT_EQ(0, SP_Init(&param));
    EXPECT_EQ(nullptr, LoadDllFromModuleDir("libnone.so"));
    EXPECT_FALSE(FreeDll(nullptr));
    EXPECT_EQ(nullptr, GetDllFunction(nullptr, "SP_Init"));
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
