/*
 * Exercises CFile and CLfsFile on real files in a temporary folder: open modes, position and
 * length tracking, seeking, loading, 64-bit offsets and path operations. The results are checked
 * from two sides, through the object and by looking at the path, so a test flushes or closes the
 * file before it reads the contents back. CountingFileSystem can be registered for a folder, which
 * sends the calls for paths below it through a counter to the default file system. The death tests
 * pin down the calls that must end the process.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/Infra3/File.h"
#include "base/tests/TestSupport.h"

using namespace Orvik::Infra;
using Orvik::Test::CTempDir;
using Orvik::Test::fileSize;
using Orvik::Test::readFile;
using Orvik::Test::writeFile;

namespace {

// The open-file flags the kernel reports for the descriptor on path.
long descriptorFlags(const std::string& path)
{
    // Each entry here is a link to what the descriptor has open. The kernel gives the resolved
    // absolute name, so path must be in that form to match.
    DIR* dir = opendir("/proc/self/fd");
    // Stays -1 when no open descriptor leads to path, which the caller checks with ASSERT_GE
    // before testing bits.
    long flags = -1;
    while (struct dirent* entry = readdir(dir)) {
        char link[512] = {};
        std::string fd = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator. Reading one byte less than the zero-filled buffer keeps the
        // last zero in place for the comparison below.
        ssize_t n = readlink(fd.c_str(), link, sizeof(link) - 1);
        // "." and ".." are not links, so readlink fails on them and they are skipped here as well.
        if (n <= 0 || path != link) {
            continue;
        }
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                // fdinfo prints the flags in octal, hence base 8; they can then be compared with
                // the O_ constants.
                flags = strtol(octal.c_str(), nullptr, 8);
            }
        }
    }
    closedir(dir);
    return flags;
}

// Passes everything to the default file system and counts the stream calls.
class CountingFileSystem : public IFileSystem {
public:
    FILE* fopen(const char* p, const char* m) override { return real()->fopen(p, m); }
    int fclose(FILE* s) override { return real()->fclose(s); }
    size_t fread(void* b, size_t s, size_t c, FILE* f) override { return real()->fread(b, s, c, f); }
    size_t fwrite(const void* d, size_t s, size_t c, FILE* f) override { return real()->fwrite(d, s, c, f); }
    int fflush(FILE* s) override { return real()->fflush(s); }
    int fseek(FILE* s, int32_t o, int w) override
    {
        // Counted before forwarding, so a seek that the real stream refuses counts too.
        ++seeks;
        return real()->fseek(s, o, w);
    }
    int32_t ftell(FILE* s) override { return real()->ftell(s); }
    char* fgets(char* b, int n, FILE* s) override { return real()->fgets(b, n, s); }
    int fputs(const char* t, FILE* s) override { return real()->fputs(t, s); }
    int rename(const char* a, const char* b) override { return real()->rename(a, b); }
    int remove(const char* p) override { return real()->remove(p); }
    long findfirst(const char* p, FileInfo& i) override { return real()->findfirst(p, i); }
    int findnext(long h, FileInfo& i) override { return real()->findnext(h, i); }
    int findclose(long h) override { return real()->findclose(h); }
    int mkdir(const char* p) override { return real()->mkdir(p); }
    int rmdir(const char* p) override { return real()->rmdir(p); }
    int statfs(const char* d, uint64_t& a, uint64_t& b, uint64_t& c) override { return real()->statfs(d, a, b, c); }
    int access(const char* p, int m) override { return real()->access(p, m); }
    int stat(const char* p, FileInfo& i) override { return real()->stat(p, i); }
    // Not forwarded: the sum is a result the test can predict, 2 and 3 giving 5, and it shows that
    // both arguments arrived. No byte is moved.
    int64_t transfer(int, int a, int b) override { return a + b; }

    int seeks = 0;

private:
    static IFileSystem* real() { return FileDefaultOpt::instance(); }
};

} // namespace

// Each row opens its own file with one set of flags, then checks the state right after the open,
// the flags of the descriptor, and what a read and a write do. Rows that must not open stop after
// the first checks.
TEST(File, OpenFlagsOnRealFiles)
{
    CTempDir dir;
    const std::string old = "0123456789";
    struct Case {
        const char* what;
        unsigned int flags;
        bool existing;
        bool opens;
        // -1 stands for a file that does not exist, so a refused open must not have created one.
        off_t sizeAfterOpen;
        int64_t length;
        int64_t position;
        bool readsByte; // reading one byte right after the open succeeds
        bool canWrite;
        // Null in the rows that do not open; the loop leaves those before the comparison.
        const char* contentAfterWrite; // after writing "ab" at the position
        int accessMode;
        bool closeOnExec;
    } cases[] = {
        // An append stream reports position 0 until its first write, which goes to the end.
        {"read", fileRead, true, true, 10, 10, 0, true, false, "0123456789", O_RDONLY, false},
        {"read missing", fileRead, false, false, -1, 0, 0, false, false, nullptr, 0, false},
        {"write truncates", fileWrite, true, true, 0, 0, 0, false, true, "ab", O_WRONLY, false},
        {"write creates", fileWrite, false, true, 0, 0, 0, false, true, "ab", O_WRONLY, false},
        {"append", fileWrite | fileKeep, true, true, 10, 10, 0, false, true, "0123456789ab", O_WRONLY, false},
        {"read-write keeps", fileReadWrite, true, true, 10, 10, 0, true, true, "ab23456789", O_RDWR, false},
        {"read-write missing", fileReadWrite, false, false, -1, 0, 0, false, false, nullptr, 0, false},
        {"read-write creates", fileReadWrite | fileCreate, true, true, 0, 0, 0, false, true, "ab", O_RDWR, false},
        {"read-append", fileReadWrite | fileCreate | fileKeep, true, true, 10, 10, 0, true, true, "0123456789ab",
         O_RDWR, false},
        {"no inherit", fileRead | fileNoInherit, true, true, 10, 10, 0, true, false, "0123456789", O_RDONLY, true},
        {"no inherit write", fileWrite | fileNoInherit, true, true, 0, 0, 0, false, true, "ab", O_WRONLY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row's name makes the path unique, so a row without an existing file really starts
        // with none.
        std::string path = dir.path(std::string("flags-") + c.what);
        if (c.existing) {
            writeFile(path, old);
        }
        CLfsFile file;
        ASSERT_EQ(file.open(path.c_str(), c.flags), c.opens);
        EXPECT_EQ(file.isOpen(), c.opens);
        EXPECT_EQ(fileSize(path), c.sizeAfterOpen);
        if (!c.opens) {
            continue;
        }
        EXPECT_EQ(file.getLength(), c.length);
        EXPECT_EQ(file.getPosition(), c.position);
        // Has to run while the file is open, because the entry in /proc goes away with the
        // descriptor.
        long flags = descriptorFlags(path);
        ASSERT_GE(flags, 0);
        // The access mode is a value within a mask, not a set of bits: O_RDONLY is 0, so it can
        // only be tested by comparing the masked part.
        EXPECT_EQ(flags & O_ACCMODE, c.accessMode);
        EXPECT_EQ((flags & O_CLOEXEC) != 0, c.closeOnExec);
        EXPECT_EQ((flags & O_APPEND) != 0, (c.flags & fileKeep) != 0);

        char byte;
        EXPECT_EQ(file.read(&byte, 1) == 1, c.readsByte);
        // Undoes the step of the one-byte read, and C streams opened for update need a positioning
        // call between a read and a write. With "read-write keeps", "ab" then replaces "01" and
        // leaves "ab23456789"; an append stream still writes at the end.
        file.seek(0, 0);
        int64_t written = file.write("ab", 2);
        EXPECT_EQ(written == 2, c.canWrite);
        // Closing pushes buffered bytes out, so the contents can be compared through the path.
        file.close();
        EXPECT_EQ(readFile(path), c.contentAfterWrite);
        EXPECT_FALSE(file.isOpen());
    }
}

// The results without an open file differ by method: -1 for read, write and transfer, 0 for seek,
// position, length and puts, null for gets. flush and close have nothing to report and must simply
// return.
TEST(File, ClosedFileResults)
{
    CFile file;
    char buffer[8];
    EXPECT_EQ(file.read(buffer, 8), -1);
    EXPECT_EQ(file.write("x", 1), -1);
    EXPECT_EQ(file.transfer(1, 2), -1);
    EXPECT_EQ(file.seek(5, 0), 0);
    EXPECT_EQ(file.getPosition(), 0);
    EXPECT_EQ(file.getLength(), 0);
    EXPECT_EQ(file.puts("x"), 0);
    EXPECT_EQ(file.gets(buffer, 8), nullptr);
    EXPECT_FALSE(file.isOpen());
    file.flush();
    file.close();
}

TEST(File, WriteTracksPositionAndLength)
{
    CTempDir dir;
    std::string path = dir.path("tracked");
    CFile file;
    ASSERT_TRUE(file.open(path.c_str(), fileReadWrite | fileCreate));
    std::string hundred(100, 'x');
    EXPECT_EQ(file.write(hundred.data(), 100), 100);
    EXPECT_EQ(file.getPosition(), 100);
    EXPECT_EQ(file.getLength(), 100);
    EXPECT_EQ(file.seek(10, 0), 10);
    // 10 + 2 = 12 lies inside the 100 bytes, so only the position moves.
    EXPECT_EQ(file.write("yy", 2), 2);
    EXPECT_EQ(file.getPosition(), 12);
    EXPECT_EQ(file.getLength(), 100) << "overwriting inside keeps the length";
    // Whence 2 counts from the end: 100 - 2 = 98. The five characters of the next puts then end at
    // 103, which is past the old end and makes the length grow as well.
    EXPECT_EQ(file.seek(-2, 2), 98);
    EXPECT_GE(file.puts("line\n"), 0);
    EXPECT_EQ(file.getPosition(), 103);
    EXPECT_EQ(file.getLength(), 103);
    // The size is next read through the path, which does not see bytes still held in the stream's
    // buffer.
    file.flush();
    EXPECT_EQ(fileSize(path), 103);

    // Also the positioning call that a stream needs when it turns from writing to reading.
    EXPECT_EQ(file.seek(98, 0), 98);
    char line[16];
    ASSERT_NE(file.gets(line, sizeof(line)), nullptr);
    EXPECT_STREQ(line, "line\n");
    EXPECT_EQ(file.getPosition(), 103);
}

// Seeking to the current position is answered without the stream. A seek relative to the end goes
// to the stream even when the position already is the end.
TEST(File, SeekSkipsTheStreamOnlyWhenStayingPut)
{
    CTempDir dir;
    CountingFileSystem counting;
    // The registration covers paths under the folder; a path outside still gets the default file
    // system.
    registerFileSystem(dir.root().c_str(), &counting);
    EXPECT_EQ(getFileSystem(dir.path("x").c_str()), &counting);
    EXPECT_EQ(getFileSystem("/elsewhere/x"), FileDefaultOpt::instance());

    std::string path = dir.path("seek");
    writeFile(path, "0123456789");
    CFile file;
    ASSERT_TRUE(file.open(path.c_str(), fileRead));
    // The rows build on each other: each starts at the position the one before left. From 4, a
    // move by 0 and a seek to 4 cost no call; from 10, going back 3 gives 7, and the failing seek
    // to -1 leaves 7.
    struct Case {
        int32_t offset;
        int whence;
        int32_t result;
        int32_t position;
        int streamCalls;
    } cases[] = {
        {4, 0, 4, 4, 1},   {0, 1, 4, 4, 0},   {4, 0, 4, 4, 0},  {0, 2, 10, 10, 1},
        {0, 2, 10, 10, 1}, {-3, 1, 7, 7, 1},  {-1, 0, 0, 7, 1}, // a failed seek answers 0 and stays
    };
    for (const Case& c : cases) {
        // The counter runs on over the rows, so only the difference belongs to this seek.
        int before = counting.seeks;
        EXPECT_EQ(file.seek(c.offset, c.whence), c.result) << c.offset << "," << c.whence;
        EXPECT_EQ(file.getPosition(), c.position);
        EXPECT_EQ(counting.seeks - before, c.streamCalls) << c.offset << "," << c.whence;
    }

    // The file system's transfer passes through; a positive count advances position and length.
    EXPECT_EQ(file.transfer(2, 3), 5);
    // 7 + 5 = 12 for the position and 10 + 5 = 15 for the length: the count is added to both,
    // although the position was not at the end.
    EXPECT_EQ(file.getPosition(), 12);
    EXPECT_EQ(file.getLength(), 15);
    file.close();

    // Null takes the registration back. This comes after the close and before counting, a local
    // object, goes out of scope.
    registerFileSystem(dir.root().c_str(), nullptr);
    EXPECT_EQ(getFileSystem(dir.path("x").c_str()), FileDefaultOpt::instance());
    ASSERT_TRUE(file.open(path.c_str(), fileRead));
    EXPECT_EQ(file.transfer(2, 3), -1) << "the default file system has no transfer";
}

// An empty file gives null just like a missing one, so the result alone does not tell them apart.
// A successful load leaves the file open until unload, which also makes the next load possible.
TEST(File, Load)
{
    CTempDir dir;
    std::string empty = dir.path("empty");
    std::string ten = dir.path("ten");
    writeFile(empty, "");
    writeFile(ten, "abcdefghij");

    CFile file;
    EXPECT_EQ(file.load(empty.c_str()), nullptr);
    EXPECT_EQ(file.load(dir.path("missing").c_str()), nullptr);
    CLfsFile large;
    const unsigned char* bytes = large.load(ten.c_str());
    ASSERT_NE(bytes, nullptr);
    // The length is given explicitly, so the check does not rely on a terminator after the loaded
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 10), "abcdefghij");
    EXPECT_EQ(large.getLength(), 10);
    EXPECT_TRUE(large.isOpen());
    large.unload();
    EXPECT_FALSE(large.isOpen());
    ASSERT_NE(large.load(ten.c_str()), nullptr) << "loads again after unload";
}

TEST(FileDeathTest, BrokenInvariants)
{
    // This style starts the test program again for each death statement and repeats the test up to
    // that point, so the child process makes its own folder and file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CTempDir dir;
    std::string ten = dir.path("ten");
    writeFile(ten, "abcdefghij");
    // A second load without an unload in between must end the process; the text is matched against
    // what it prints to standard error.
    EXPECT_DEATH(
        {
            CFile file;
            file.load(ten.c_str());
            file.load(ten.c_str());
        },
        "!m_internal->m_buffer");
    EXPECT_DEATH(
        {
            CFile file;
            file.open(ten.c_str(), 3);
        },
        "len > 0");
    // Called on the default file system directly, so the check on mode belongs to it and not to
    // CFile.
    EXPECT_DEATH(FileDefaultOpt::instance()->fopen(ten.c_str(), nullptr), "mode != NULL");
}

TEST(File, LargeFileReadPastTheEnd)
{
    CTempDir dir;
    std::string path = dir.path("short");
    writeFile(path, "12345");
    CLfsFile file;
    ASSERT_TRUE(file.open(path.c_str(), fileRead));
    char buffer[64];
    PrintCapture capture(2);
    // Asking for 64 bytes of a 5-byte file is a short read, not a failure: it returns 5 and
    // reports the remaining 64 - 5 = 59.
    EXPECT_EQ(file.read(buffer, 64), 5);
    EXPECT_EQ(file.getPosition(), 5);
    EXPECT_TRUE(capture.contains("fread get error,total 64 has read 5,expected 59 return 0"));
    // 2 to the power 31 is one more than a signed 32-bit int can hold, so the length is refused
    // with a message and a null result.
    EXPECT_EQ(file.gets(buffer, int64_t(1) << 31), nullptr);
    EXPECT_TRUE(capture.contains("Bytes need to be seeked has been over the ORVIK_MAX_INT_VALUE."));
}

TEST(File, SixtyFourBitOffsets)
{
    CTempDir dir;
    std::string path = dir.path("sparse");
    // The value is 5368709127. Cut to 32 bits it would be 1073741831, still a valid offset, so a
    // narrowing anywhere shows up as a wrong number rather than an error.
    const int64_t far = (int64_t(5) << 30) + 7; // past 4 GiB, a sparse file
    CLfsFile file;
    ASSERT_TRUE(file.open(path.c_str(), fileReadWrite | fileCreate));
    EXPECT_EQ(file.seek(far, 0), far);
    // The seek alone does not lengthen the file; this one byte at far makes the length far + 1.
    EXPECT_EQ(file.write("z", 1), 1);
    EXPECT_EQ(file.getPosition(), far + 1);
    EXPECT_EQ(file.getLength(), far + 1);
    file.close();
    EXPECT_EQ(fileSize(path), far + 1);

    ASSERT_TRUE(file.open(path.c_str(), fileRead));
    EXPECT_EQ(file.getLength(), far + 1);
    // One back from the end is (far + 1) - 1 = far, the place of the 'z'.
    EXPECT_EQ(file.seek(-1, 2), far);
    char byte = 0;
    EXPECT_EQ(file.read(&byte, 1), 1);
    EXPECT_EQ(byte, 'z');
}

TEST(File, PathOperations)
{
    CTempDir dir;
    std::string folder = dir.path("sub");
    EXPECT_TRUE(CFile::makeDirectory(folder.c_str()));
    // Making a folder that already exists counts as a failure.
    EXPECT_FALSE(CFile::makeDirectory(folder.c_str()));
    EXPECT_TRUE(CFile::access(folder.c_str(), 0));

    for (const char* name : {"a.log", "b.log", "c.txt"}) {
        // The name doubles as the content, so both .log files are 5 bytes long, which the search
        // below expects as info.size.
        writeFile(folder + "/" + name, name);
    }
    FileInfo info;
    IFileSystem* fs = getFileSystem(folder.c_str());
    // A set, because a folder search promises no order.
    std::set<std::string> found;
    long handle = fs->findfirst((folder + "/*.log").c_str(), info);
    ASSERT_GE(handle, 0);
    // findfirst has already filled info with the first match, so the body runs before findnext is
    // asked. A negative result ends the search, and the handle still has to be closed.
    do {
        found.insert(info.name);
        EXPECT_EQ(info.size, 5u);
        EXPECT_TRUE(S_ISREG(info.attributes));
    } while (fs->findnext(handle, info) >= 0);
    EXPECT_EQ(fs->findclose(handle), 0);
    EXPECT_EQ(found, (std::set<std::string>{"a.log", "b.log"}));
    EXPECT_LT(fs->findfirst((folder + "/*.none").c_str(), info), 0);
    EXPECT_LT(fs->findfirst((dir.path("missing") + "/*").c_str(), info), 0);

    std::string a = folder + "/a.log";
    ASSERT_TRUE(CLfsFile::stat(a.c_str(), info));
    // stat puts the path as given into name, while the search above delivers the bare file name.
    EXPECT_EQ(std::string(info.name), a);
    EXPECT_EQ(info.size, 5u);
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(info.modifyTime, static_cast<uint64_t>(st.st_mtime));
    EXPECT_EQ(info.attributes, static_cast<uint16_t>(st.st_mode));

    std::string moved = folder + "/moved.log";
    EXPECT_TRUE(CFile::rename(a.c_str(), moved.c_str()));
    EXPECT_FALSE(CFile::access(a.c_str(), 0));
    // Mode 4 asks for read permission; mode 0 only asks whether the path exists.
    EXPECT_TRUE(CFile::access(moved.c_str(), 4));
    EXPECT_FALSE(CFile::removeDirectory(folder.c_str())) << "not empty";
    for (const char* name : {"moved.log", "b.log", "c.txt"}) {
        EXPECT_TRUE(CFile::remove((folder + "/" + name).c_str()));
    }
    EXPECT_TRUE(CFile::removeDirectory(folder.c_str()));
    EXPECT_FALSE(CFile::stat(folder.c_str(), info));

    uint64_t userFree = 0;
    uint64_t total = 0;
    uint64_t totalFree = 0;
    ASSERT_TRUE(CFile::statFS(dir.root().c_str(), userFree, total, totalFree));
    EXPECT_GT(total, 0u);
    // A file system may hold back blocks from ordinary users, so userFree can be smaller than
    // totalFree.
    EXPECT_LE(userFree, totalFree);
    EXPECT_LE(totalFree, total);
    EXPECT_FALSE(CFile::statFS(dir.path("missing").c_str(), userFree, total, totalFree));
}
