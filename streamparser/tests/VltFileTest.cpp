// Storage-library files over the test's stand-in library, which serves the
// files of a folder and answers as the test scripts it: storage URLs split
// into their parts, reads that wait for data in pauses and for a bounded
// time, failures that close the file and are not logged, a length
// measured once, and an IFV file indexed and read back through a storage
// URL. No log line ever holds the password.
#include "streamparser/files/VLTFile.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/tests/PrintCapture.h"
#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/SPModule.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/IfvFileMaker.h"
#include "streamparser/tests/VltAdapterDouble.h"

namespace Orvik {
namespace StreamParser {
namespace {

const char password[] = "pw:Secret@8271";

TEST(VltUrlTest, SplitIntoItsParts)
{
    const struct {
        const char* text;
        bool wellFormed;
        const char* user;
        const char* password;
        const char* host;
        int32_t port;
        const char* path;
    } cases[] = {
        { "vlt://u:p@h:80/x", true, "u", "p", "h", 80, "x" },
        { "vlt://u:p@h:80/", true, "u", "p", "h", 80, "" },
        { "vlt://viewer:pw:Secret@8271@10.0.0.5:9000/rec/a.ifv", true, "viewer", password, "10.0.0.5", 9000,
            "rec/a.ifv" },
        { "vlt://u:p@h:80ab/x", true, "u", "p", "h", 80, "x" },
        { "vlt://u:p@h:port/x", true, "u", "p", "h", 0, "x" },
        { "vlt://u:p@h:99999999999/x", true, "u", "p", "h", 2147483647, "x" },
        { "vlt://u@h:80/x", false, "", "", "", 0, "" },
        { "vlt://u:p@h/x", false, "", "", "", 0, "" },
        { "vlt://u:p@h:80", false, "", "", "", 0, "" },
        { "vlt://:p@h:80/x", false, "", "", "", 0, "" },
        { "vlt://u:@h:80/x", false, "", "", "", 0, "" },
        { "vlt://u:p@:80/x", false, "", "", "", 0, "" },
        { "vlt://u:p@h:/x", false, "", "", "", 0, "" },
        { "VLT://u:p@h:80/x", false, "", "", "", 0, "" },
        { "/u:p@h:80/x", false, "", "", "", 0, "" },
        { nullptr, false, "", "", "", 0, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "null");
        VLT_URL url;
        url.port = -7;
        ASSERT_EQ(c.wellFormed, ParseVLTUrl(c.text, &url));
        if (!c.wellFormed) {
            EXPECT_EQ(-7, url.port);
            EXPECT_EQ("", url.host);
            continue;
        }
        EXPECT_EQ(c.user, url.user);
        EXPECT_EQ(c.password, url.password);
        EXPECT_EQ(c.host, url.host);
        EXPECT_EQ(c.port, url.port);
        EXPECT_EQ(c.path, url.path);
    }
}

class VltFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_content.resize(20000);
        for (size_t i = 0; i < m_content.size(); ++i) {
            m_content[i] = static_cast<char>(i * 7 + i / 251);
        }
        Orvik::Test::writeFile(m_dir.path("clip.bin"), m_content);
        script(VLT_DOUBLE_SCRIPT {});
    }
    void TearDown() override { SetLoaderModule(nullptr); }

    void script(VLT_DOUBLE_SCRIPT s)
    {
        m_root = m_dir.path("");
        s.root = m_root.c_str();
        vltDoubleScript(&s);
    }
    static VLT_DOUBLE_COUNTS counts()
    {
        VLT_DOUBLE_COUNTS c;
        vltDoubleCounts(&c);
        return c;
    }
    std::string url(const std::string& path) const
    {
        return "vlt://viewer:" + std::string(password) + "@127.0.0.1:9000/" + path;
    }
    static VLT_CONNECT_PARAM connection()
    {
        VLT_CONNECT_PARAM param;
        memset(&param, 0, sizeof(param));
        param.host = "127.0.0.1";
        param.port = 9000;
        param.user = "viewer";
        param.password = password;
        return param;
    }
    std::string read(IFileManipulate& file, int64_t n)
    {
        std::string bytes(static_cast<size_t>(n), '\0');
        const int64_t got = file.Read(reinterpret_cast<uint8_t*>(&bytes[0]), n);
        bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return bytes;
    }

    Orvik::Test::CTempDir m_dir { "vltfile" };
    std::string m_root;
    std::string m_content;
};

TEST_F(VltFileTest, OpensForReadingOnlyAndMeasuresTheLengthOnce)
{
    CVLTFile file(connection());
    VLT_DOUBLE_COUNTS c = counts();
    EXPECT_EQ(1, c.creates);
    EXPECT_STREQ("127.0.0.1", c.host);
    EXPECT_EQ(9000, c.port);
    EXPECT_STREQ("viewer", c.user);
    EXPECT_STREQ(password, c.password);

    const int32_t calls = counts().calls;
    EXPECT_FALSE(file.Open(url("clip.bin").c_str(), IFileManipulate::modeWrite));
    EXPECT_EQ(calls, counts().calls);
    EXPECT_FALSE(file.Open(url("missing.bin").c_str(), IFileManipulate::modeRead));
    ASSERT_TRUE(file.Open(url("clip.bin").c_str(), IFileManipulate::modeRead));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(url("clip.bin"), file.GetFileName());
    EXPECT_EQ(0, file.Write(reinterpret_cast<const uint8_t*>("x"), 1));

    const int32_t tells = counts().tells;
    EXPECT_EQ(20000, file.GetLength());
    EXPECT_EQ(20000, file.GetLength());
    EXPECT_EQ(tells + 2, counts().tells);
    // The length measure leaves the position where it was.
    EXPECT_EQ(m_content.substr(0, 100), read(file, 100));
    ASSERT_TRUE(file.Seek(19990, 0));
    // The end of the file ends a read short.
    EXPECT_EQ(m_content.substr(19990), read(file, 100));
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(0, file.Read(reinterpret_cast<uint8_t*>(&m_content[0]), 1));
    EXPECT_FALSE(file.Seek(0, 0));

    // Through the factory: only reading gives a storage file.
    CSPSmartPtr<IFileManipulate> opened = CreateFileManipulate(url("clip.bin").c_str(), IFileManipulate::modeRead);
    EXPECT_TRUE(opened->IsOpen());
    EXPECT_EQ(20000, opened->GetLength());
    CSPSmartPtr<IFileManipulate> written = CreateFileManipulate(url("clip.bin").c_str(), IFileManipulate::modeWrite);
    EXPECT_FALSE(written->IsOpen());
    EXPECT_STREQ("Null", written->GetFileName());
}

TEST_F(VltFileTest, ReadsWaitForDataInPausesThenStopOrFail)
{
    const struct {
        const char* name;
        VLT_DOUBLE_SCRIPT script;
        int32_t waitMs;
        // Bytes a read of 4096 gives, the "nothing yet" answers it met, and
        // whether the file is still open after it.
        size_t bytes;
        int32_t zeros;
        bool open;
    } cases[] = {
        { "TwoPausesThenData", { nullptr, 2, 0, 0, 0 }, 10000, 4096, 2, true },
        { "PiecesBetweenPauses", { nullptr, 0, 2, 1000, 0 }, 10000, 4096, 4, true },
        { "FailureAfterTwoPieces", { nullptr, 0, 0, 1000, 2 }, 10000, 2000, 0, false },
        // The wait is bounded: what was gathered is answered.
        { "NothingEver", { nullptr, -1, 0, 0, 0 }, 50, 0, -1, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture log;
        CVLTFile file(connection());
        ASSERT_TRUE(file.Open(url("clip.bin").c_str(), IFileManipulate::modeRead));
        script(c.script);
        file.SetReadWait(c.waitMs);
        EXPECT_TRUE(m_content.substr(0, c.bytes) == read(file, 4096));
        if (c.zeros >= 0) {
            EXPECT_EQ(c.zeros, counts().zeroAnswers);
        } else {
            EXPECT_GE(counts().zeroAnswers, 1);
        }
        EXPECT_EQ(c.open, file.IsOpen());
        // Failures are told by the answers alone.
        EXPECT_EQ("", log.text());
    }
}

TEST_F(VltFileTest, WithoutTheLibraryEverythingFails)
{
    // A module whose folder holds no storage library: the C++ runtime's.
    SetLoaderModule(reinterpret_cast<void*>(&std::terminate));
    CVLTFile file(connection());
    EXPECT_EQ(0, counts().creates);
    EXPECT_FALSE(file.Open(url("clip.bin").c_str(), IFileManipulate::modeRead));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(-1, file.GetLength());
    EXPECT_EQ(0, read(file, 10).size());
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(0, counts().opens);
}

struct Ended {
    std::atomic<bool> done { false };
};

int32_t onIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    if (frame == nullptr && index == nullptr) {
        static_cast<Ended*>(user)->done = true;
    }
    return 0;
}

// An IFV file served in pieces with pauses between them is indexed and read
// back as a local one; the log of the whole run never shows the password.
TEST_F(VltFileTest, IfvFileIndexedThroughAStorageUrl)
{
    std::vector<IfvTest::Frame> frames;
    for (size_t i = 0; i < 300; ++i) {
        IfvTest::Frame f;
        f.bytes = std::string("\x00\x00\x00\x01\x41", 5) + std::string(100 + i * 13, static_cast<char>(i));
        f.key = i % 25 == 0;
        f.time = static_cast<uint32_t>(i * 400);
        frames.push_back(f);
    }
    // No parser for the codec: the entries' kinds type the frames.
    IfvTest::Layout layout;
    layout.fourcc = "XVID";
    const IfvTest::Made made = IfvTest::make(frames, layout);
    Orvik::Test::writeFile(m_dir.path("rec.ifv"), made.bytes);
    PrintCapture log;
    script({ nullptr, 0, 3, 1500, 0 });
    Ended ended;
    SP_HANDLE handle = SP_OpenFileAuto(url("rec.ifv").c_str(), onIndex, &ended);
    ASSERT_NE(0, handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended.done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(ended.done);
    EXPECT_EQ(0, SP_GetLastError(handle));
    int32_t count = 0;
    ASSERT_EQ(0, SP_GetIndexCount(handle, -1, &count));
    ASSERT_EQ(300, count);
    ASSERT_EQ(0, SP_GetIndexCount(handle, 0x01, &count));
    EXPECT_EQ(12, count);
    for (int32_t i = 0; i < 300; i += 7) {
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, i, &index, &info));
        ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &index, &info));
        EXPECT_TRUE(frames[static_cast<size_t>(i)].bytes == Feed::bytesAt(info.frame, info.frame_length)) << i;
    }
    SP_Close(handle);
    EXPECT_GT(counts().zeroAnswers, 10);
    EXPECT_EQ(0, SP_OpenFileAuto(url("missing.ifv").c_str(), onIndex, &ended));
    EXPECT_FALSE(log.contains("Secret")) << log.text();
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
