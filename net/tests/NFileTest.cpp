// Asynchronous files against the file on disk, with the file threads running
// (buffered) and through a device that refuses buffering (direct).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/tests/TestSupport.h"
#include "net/NetFramework/FileThreadPool.h"
#include "net/NetFramework/NFile.h"
#include "net/NetFramework/NetThread.h"

using namespace Orvik::NetFramework;
using Orvik::Test::eventually;

namespace {

const int64_t fourGiB = int64_t(1) << 32;

// Counts the file's messages to its owner.
class Owner : public CNetHandler {
public:
    std::atomic<int> counts[9] = {};
    int handle_message(int, int msg, int) override
    {
        if (msg >= 0 && msg < 9) {
            ++counts[msg];
        }
        return 0;
    }
    int handle_closed(CNetHandler*) override
    {
        delete this;
        return -1;
    }
};

// Holds the threads that pass it until it opens.
class Gate {
public:
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    int waiting()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_waiting;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

// How a test device differs from the default one.
struct DeviceFaults {
    bool failReads = false;
    bool failWrites = false;
    Gate* readGate = nullptr;
    Gate* writeGate = nullptr;
};

// The default device, telling when it is closed, optionally unbuffered,
// failing or held at a gate.
class TestDevice : public CDefaultStorDev {
public:
    TestDevice(std::atomic<bool>* closed, bool buffering, const DeviceFaults& faults)
        : m_closed(closed), m_buffering(buffering), m_faults(faults)
    {
    }
    void Close() override
    {
        // Told once the C library file is closed and its bytes are on disk;
        // the device is gone by then.
        std::atomic<bool>* closed = m_closed;
        CDefaultStorDev::Close();
        *closed = true;
    }
    int Read(char* buf, int len) override
    {
        if (m_faults.readGate != nullptr) {
            m_faults.readGate->pass();
        }
        return m_faults.failReads ? -1 : CDefaultStorDev::Read(buf, len);
    }
    int Write(const char* data, int len) override
    {
        if (m_faults.writeGate != nullptr) {
            m_faults.writeGate->pass();
        }
        return m_faults.failWrites ? -1 : CDefaultStorDev::Write(data, len);
    }
    bool SupportsBuffering() override { return m_buffering; }

private:
    std::atomic<bool>* m_closed;
    bool m_buffering;
    DeviceFaults m_faults;
};

std::string readDisk(const std::string& path, int64_t offset, size_t size)
{
    std::string bytes(size, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, &bytes[0], size, offset) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// The reactor with its file threads, an owner for the files and their folder.
class NFileFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(InitNetFramework(4, 1), 0); }

    void TearDown() override { m_owner->Close(); }

    bool buffered() const { return m_buffered; }

    // closed (m_closed when null) tells when the file's device is closed.
    CNFile* open(const std::string& path, const char* mode, const DeviceFaults& faults = DeviceFaults(),
                 std::atomic<bool>* closed = nullptr)
    {
        closed = closed != nullptr ? closed : &m_closed;
        *closed = false;
        CNFile* file =
            CNFile::Open(m_owner->GetID(), path.c_str(), mode, new TestDevice(closed, buffered(), faults));
        if (file != nullptr) {
            EXPECT_EQ(file->IsBuffered(), buffered());
        }
        return file;
    }

    void close(CNFile* file, std::atomic<bool>* closed = nullptr)
    {
        closed = closed != nullptr ? closed : &m_closed;
        file->Close();
        ASSERT_TRUE(eventually([closed] { return closed->load(); })) << "the file never closed";
    }

    // Writes everything, waiting for message 6 whenever a write is short.
    void writeAll(CNFile* file, const std::string& data, size_t piece)
    {
        size_t done = 0;
        while (done < data.size()) {
            int before = m_owner->counts[CNFile::msgWriterMayWrite];
            int n = file->Write(data.data() + done, static_cast<int>(std::min(piece, data.size() - done)));
            ASSERT_GE(n, 0);
            done += static_cast<size_t>(n);
            if (n == 0) {
                ASSERT_TRUE(eventually([&] { return m_owner->counts[CNFile::msgWriterMayWrite] > before; }));
            }
        }
    }

    // Reads up to size bytes or the end, waiting for message 7 on a 0.
    std::string readAll(CNFile* file, size_t size, size_t piece, bool* eof)
    {
        std::string out;
        std::string buf(piece, '\0');
        *eof = false;
        while (out.size() < size && !*eof) {
            int before = m_owner->counts[CNFile::msgReaderMayRead];
            int n = file->Read(&buf[0], static_cast<int>(std::min(piece, size - out.size())), eof);
            if (n < 0) {
                ADD_FAILURE() << "read error at " << out.size();
                break;
            }
            out.append(buf, 0, static_cast<size_t>(n));
            if (n == 0 && !*eof) {
                EXPECT_TRUE(eventually([&] { return m_owner->counts[CNFile::msgReaderMayRead] > before; }));
                if (HasFailure()) {
                    break;
                }
            }
        }
        return out;
    }

    void writeOldFile(const std::string& path, const std::string& bytes)
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    Owner* m_owner = new Owner;
    std::atomic<bool> m_closed{false};
    Orvik::Test::CTempDir m_dir;
    std::mt19937 m_random{7};
    bool m_buffered = true;
};

// Each case buffered (file threads) and direct.
class NFileTest : public NFileFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { m_buffered = GetParam(); }
};

// Cases of the file threads' own work.
class BufferedNFile : public NFileFixture {};

TEST_P(NFileTest, WrittenBehindAndReadAheadByteForByte)
{
    std::string path = m_dir.path("data");
    std::string data = Orvik::Test::randomBytes(3 * CNFile::blockSize * 2 + 4321, m_random);
    CNFile* file = open(path, "w+b");
    ASSERT_NE(file, nullptr);
    // Pieces that straddle block ends.
    writeAll(file, data, 7001);
    close(file);
    EXPECT_TRUE(readDisk(path, 0, data.size() + 1) == data);

    file = open(path, "rb");
    ASSERT_NE(file, nullptr);
    bool eof = false;
    std::string back = readAll(file, data.size() + 100, 50000, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    close(file);
}

TEST_P(NFileTest, ReadAfterWriteSeesTheNewBytes)
{
    std::string path = m_dir.path("rw");
    std::string old = Orvik::Test::randomBytes(400000, m_random);
    std::string fresh = Orvik::Test::randomBytes(200000, m_random);
    writeOldFile(path, old);
    CNFile* file = open(path, "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Seek(100000, SEEK_SET), 0);
    writeAll(file, fresh, 65536);
    // Read back at once: what was written behind must not be read stale.
    ASSERT_EQ(file->Seek(0, SEEK_SET), 0);
    bool eof = false;
    std::string back = readAll(file, old.size(), 30000, &eof);
    std::string expected = old;
    expected.replace(100000, fresh.size(), fresh);
    EXPECT_TRUE(back == expected);
    close(file);
    EXPECT_TRUE(readDisk(path, 0, old.size()) == expected);
}

TEST_P(NFileTest, OffsetsBeyondFourGiBInASparseFile)
{
    std::string path = m_dir.path("sparse");
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, fourGiB + 2 * CNFile::blockSize), 0);
        ::close(fd);
    }
    const int64_t at = fourGiB + 12345;
    std::string data = Orvik::Test::randomBytes(300000, m_random);
    CNFile* file = open(path, "r+b");
    ASSERT_NE(file, nullptr);
    CNFileInfo info;
    ASSERT_EQ(file->GetStat(&info), 0);
    EXPECT_EQ(info.size, fourGiB + 2 * CNFile::blockSize);
    ASSERT_EQ(file->Seek(at, SEEK_SET), 0);
    writeAll(file, data, 100000);
    close(file);
    EXPECT_TRUE(readDisk(path, at, data.size()) == data);
    EXPECT_EQ(readDisk(path, 4096, 16), std::string(16, '\0')) << "nothing written below 4 GiB";

    file = open(path, "rb");
    ASSERT_NE(file, nullptr);
    int64_t end = at + static_cast<int64_t>(data.size());
    if (m_buffered) {
        // From the end: the real origin, not the start of the file.
        ASSERT_EQ(file->Seek(at - end, SEEK_END), 0);
    } else {
        // The device seeks from the start or the current position only.
        EXPECT_EQ(file->Seek(at - end, SEEK_END), -1);
        ASSERT_EQ(file->Seek(at, SEEK_SET), 0);
    }
    bool eof = false;
    std::string back = readAll(file, data.size(), 65536, &eof);
    EXPECT_TRUE(back == data);
    back = readAll(file, 10, 10, &eof);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(back.empty());
    close(file);
}

TEST_P(NFileTest, ErrorsReachTheOwnerAsMessageEight)
{
    std::string path = m_dir.path("small");
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("abcd", f);
        fclose(f);
    }
    CNFile* file = open(path, "rb");
    ASSERT_NE(file, nullptr);
    bool eof = false;
    EXPECT_EQ(readAll(file, 10, 10, &eof), "abcd");
    EXPECT_TRUE(eof);
    EXPECT_EQ(file->Write("", 0), 0);
    EXPECT_TRUE(eventually([&] { return m_owner->counts[CNFile::msgIoError] == 1; }));
    EXPECT_EQ(file->Seek(0, 7), -1);
    close(file);

    DeviceFaults failing;
    failing.failReads = true;
    file = open(path, "rb", failing);
    ASSERT_NE(file, nullptr);
    char buf[4];
    file->Read(buf, sizeof(buf), &eof);
    EXPECT_TRUE(eventually([&] { return m_owner->counts[CNFile::msgIoError] == 2; }));
    close(file);
}

TEST_P(NFileTest, DeviceErrorsReadAsErrors)
{
    // Once message 8 has told of the failure, the call answers -1: a failed
    // read is not taken for the end of the file, nor a failed write for
    // buffers waiting to be written.
    const struct {
        const char* name;
        bool reads;
    } cases[] = {{"read", true}, {"write", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m_dir.path(std::string("failing-") + c.name);
        writeOldFile(path, "abcd");
        DeviceFaults faults;
        faults.failReads = c.reads;
        faults.failWrites = !c.reads;
        CNFile* file = open(path, "r+b", faults);
        ASSERT_NE(file, nullptr);
        int errors = m_owner->counts[CNFile::msgIoError];
        char buf[4];
        bool eof = false;
        auto call = [&] { return c.reads ? file->Read(buf, sizeof(buf), &eof) : file->Write("wxyz", 4); };
        int n = call();
        if (buffered()) {
            // The device is reached behind the call, by a fill or a flush.
            EXPECT_GE(n, 0);
            ASSERT_EQ(file->Seek(0, SEEK_SET), 0);
            ASSERT_TRUE(eventually([&] { return m_owner->counts[CNFile::msgIoError] > errors; }));
            n = call();
        }
        EXPECT_EQ(n, -1);
        EXPECT_FALSE(eof);
        EXPECT_TRUE(eventually([&] { return m_owner->counts[CNFile::msgIoError] > errors; }));
        close(file);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, NFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Buffered" : "Direct");
                         });

TEST_F(BufferedNFile, WriteOverAPendingFillIsNotReadBackOld)
{
    // A fill held at the device while bytes are written into its region: the
    // read that follows must not get the old bytes the fill brought in.
    const struct {
        const char* name;
        int64_t readAt;
        int64_t writeAt;
        size_t writeSize;
    } cases[] = {
        {"fill and write at one start", 0, 0, 1000},
        {"fill ahead of the write", CNFile::blockSize, 100000, 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m_dir.path(std::string("pending-") + std::to_string(c.readAt));
        std::string old = Orvik::Test::randomBytes(300000, m_random);
        std::string fresh = Orvik::Test::randomBytes(c.writeSize, m_random);
        writeOldFile(path, old);
        Gate fillGate;
        DeviceFaults faults;
        faults.readGate = &fillGate;
        CNFile* file = open(path, "r+b", faults);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->Seek(c.readAt, SEEK_SET), 0);
        int filled = m_owner->counts[CNFile::msgReaderMayRead];
        char byte;
        bool eof = false;
        ASSERT_EQ(file->Read(&byte, 1, &eof), 0);
        ASSERT_TRUE(eventually([&] { return fillGate.waiting() == 1; }));
        ASSERT_EQ(file->Seek(c.writeAt, SEEK_SET), 0);
        ASSERT_EQ(file->Write(fresh.data(), static_cast<int>(fresh.size())), static_cast<int>(fresh.size()));
        fillGate.open();
        ASSERT_TRUE(eventually([&] { return m_owner->counts[CNFile::msgReaderMayRead] > filled; }));

        std::string expected = old;
        expected.replace(static_cast<size_t>(c.writeAt), fresh.size(), fresh);
        ASSERT_EQ(file->Seek(c.readAt, SEEK_SET), 0);
        std::string back = readAll(file, old.size(), 30000, &eof);
        EXPECT_TRUE(back == expected.substr(static_cast<size_t>(c.readAt)));
        close(file);
        EXPECT_TRUE(readDisk(path, 0, old.size()) == expected);
    }
}

TEST_F(BufferedNFile, StopRunsTheJobsStillQueued)
{
    // Two file threads, both held writing other files, so that the flush and
    // the close of a closed file are still queued when the pool stops.
    FileThreadPool::Stop();
    ASSERT_EQ(FileThreadPool::Start(1), 0);
    Gate gate;
    DeviceFaults held;
    held.writeGate = &gate;
    std::string block(CNFile::blockSize, 'h');
    std::atomic<bool> heldClosed[2];
    CNFile* heldFiles[2];
    for (int i = 0; i < 2; ++i) {
        heldFiles[i] = open(m_dir.path("held" + std::to_string(i)), "w+b", held, &heldClosed[i]);
        ASSERT_NE(heldFiles[i], nullptr);
        // A full block goes to a flush at once.
        ASSERT_EQ(heldFiles[i]->Write(block.data(), CNFile::blockSize), CNFile::blockSize);
    }
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));

    std::string path = m_dir.path("closed");
    std::string data = Orvik::Test::randomBytes(1000, m_random);
    CNFile* file = open(path, "w+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    file->Close();
    EXPECT_EQ(FileThreadPool::QueuedJobs(file), 2);

    std::thread stopper(&FileThreadPool::Stop);
    ASSERT_TRUE(eventually([] { return !FileThreadPool::IsRunning(); }));
    // The held threads come back only after the pool has told them to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
    stopper.join();
    EXPECT_TRUE(m_closed.load()) << "the device is closed when Stop returns";
    EXPECT_TRUE(readDisk(path, 0, data.size() + 1) == data);

    ASSERT_EQ(FileThreadPool::Start(std::min(CNetThread::ProcessorCount(), 16)), 0);
    for (int i = 0; i < 2; ++i) {
        close(heldFiles[i], &heldClosed[i]);
    }
}

TEST(NFileOpen, MissingFileLogsAndGivesNull)
{
    Orvik::Test::CPrintCapture capture(Orvik::Infra::printLevelError);
    EXPECT_EQ(CNFile::Open(0, "/nonexistent/dir/file", "rb"), nullptr);
    EXPECT_TRUE(capture.contains("open file failed!"));
}

TEST(FileThreads, SecondQueueMessagesAreDeliveredByTheFileThreads)
{
    ASSERT_EQ(InitNetFramework(4, 1), 0);
    ASSERT_TRUE(FileThreadPool::IsRunning());
    Owner* dest = new Owner;
    Owner* source = new Owner;
    for (int i = 0; i < 3; ++i) {
        source->NotifyByFileThread(dest->GetID(), 5, 0);
    }
    EXPECT_TRUE(eventually([&] { return dest->counts[5] == 3; }));
    dest->Close();
    source->Close();
}

} // namespace
