// File access objects over real files: seeks answer whether they reached
// their target, descriptors are not inherited, paths that cannot be opened
// give the null object, and the reference registry deletes an object with
// its last reference.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/core/FileManipulate.h"

namespace Orvik {
namespace StreamParser {
namespace {

std::string tempPath(const std::string& name)
{
    return ::testing::TempDir() + "filemanip-" + std::to_string(getpid()) + "-" + name;
}

std::string readAt(IFileManipulate& file, int64_t n)
{
    std::string bytes(static_cast<size_t>(n), '\0');
    int64_t got = file.Read(reinterpret_cast<uint8_t*>(&bytes[0]), n);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

TEST(FileManipulateTest, SeeksAnswerWhetherTheyReachedTheirTarget)
{
    const std::string path = tempPath("seek");
    Orvik::Test::writeFile(path, "0123456789abcdef");
    CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path.c_str(), IFileManipulate::modeRead);
    ASSERT_TRUE(file->IsOpen());
    EXPECT_EQ(path, file->GetFileName());
    EXPECT_EQ(16, file->GetLength());
    const struct {
        int64_t offset;
        int32_t origin;
        bool reached;
        // What reading 4 bytes then gives.
        const char* next;
    } cases[] = {
        { 10, 0, true, "abcd" },
        { 0, 0, true, "0123" },
        { 2, 1, true, "6789" },
        { -4, 2, true, "cdef" },
        { -20, 1, false, "" },
        { -1, 0, false, "" },
        { -17, 2, false, "" },
        // An unknown origin moves nothing and says so.
        { 3, 5, false, "" },
        { 3, -1, false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
        ASSERT_TRUE(file->Seek(4, 0));
        EXPECT_EQ(c.reached, file->Seek(c.offset, c.origin));
        if (c.reached) {
            EXPECT_EQ(c.next, readAt(*file.get(), 4));
        }
    }
    // Past the end is a position like any other; reading there gives 0.
    EXPECT_TRUE(file->Seek(100, 0));
    EXPECT_EQ("", readAt(*file.get(), 4));
    EXPECT_TRUE(file->Close());
    EXPECT_STREQ("", file->GetFileName());
    EXPECT_FALSE(file->Seek(0, 0));
    EXPECT_FALSE(file->Close());
    unlink(path.c_str());
}

// The file's descriptor closes on exec.
TEST(FileManipulateTest, DescriptorsAreNotInherited)
{
    const std::string path = tempPath("cloexec");
    Orvik::Test::writeFile(path, "x");
    for (int32_t mode : { 0, 1, 2, 3, 4 }) {
        SCOPED_TRACE(mode);
        CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path.c_str(), mode);
        ASSERT_TRUE(file->IsOpen());
        int found = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            char link[PATH_MAX] = {};
            if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1) > 0 && path == link) {
                ++found;
                EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
            }
        }
        EXPECT_EQ(1, found);
    }
    unlink(path.c_str());
}

TEST(FileManipulateTest, WhatCannotBeOpenedIsTheNullObject)
{
    const std::string missing = tempPath("missing");
    const struct {
        const char* path;
        int32_t mode;
    } cases[] = {
        { missing.c_str(), 0 },
        { missing.c_str(), 2 },
        { nullptr, 0 },
        { "vlt://user:secret@127.0.0.1:1/x", 0 },
        { "vlt://user:secret@127.0.0.1:1/x", 1 },
        { "/", 9 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "null");
        CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(c.path, c.mode);
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->IsOpen());
        EXPECT_STREQ("Null", file->GetFileName());
        EXPECT_EQ(1, file->GetLength());
        EXPECT_FALSE(file->Seek(0, 0));
    }
    EXPECT_NE(0, access(missing.c_str(), F_OK));
    CSPFile never;
    EXPECT_FALSE(never.Close());
    EXPECT_STREQ("", never.GetFileName());
}

class CCountedFile : public CNullFileManip {
public:
    explicit CCountedFile(int* deleted)
        : m_deleted(deleted)
    {
    }
    ~CCountedFile() override { ++*m_deleted; }

private:
    int* m_deleted;
};

TEST(FileManipulateTest, TheLastReferenceDeletesTheObject)
{
    int deleted = 0;
    {
        CSPSmartPtr<IFileManipulate> first(new CCountedFile(&deleted));
        {
            CSPSmartPtr<IFileManipulate> copy(first);
            CSPSmartPtr<IFileManipulate> assigned;
            assigned = copy;
            assigned = assigned;
        }
        EXPECT_EQ(0, deleted);
        CSPSmartPtr<IFileManipulate> other(new CCountedFile(&deleted));
        other = first;
        EXPECT_EQ(1, deleted);
    }
    EXPECT_EQ(2, deleted);
    // An object the registry does not know is left alone.
    CCountedFile unknown(&deleted);
    ReleaseFileManipulateRef(&unknown);
    EXPECT_EQ(2, deleted);
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
