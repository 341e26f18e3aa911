// Recorders: the factory by type, the raw recorder on real files (and a full
// device), the MP4 recorder driving a stand-in converter through the
// component registry, and the recorders' registry under concurrent stops.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/tests/TestSupport.h"
#include "player/recorder/FileRecorder.h"
#include "player/recorder/MP4Recorder.h"
#include "player/recorder/RecorderFactory.h"
#include "player/recorder/tests/FakeStreamToFile.h"
#include "player/tests/LogCapture.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

using Orvik::Test::CTempDir;
using Orvik::Test::readFile;

// The literal's closing zero belongs to the array, so sizeof kBlock is 20: 4 bytes, 15 characters
// and the zero. The zero bytes at the front would show up code that treats a block as a C string.
const unsigned char kBlock[] = "\x00\x00\x01\xa5 recorded block";

TEST(RecorderFactory, MakesRecordersByType)
{
    struct Case {
        int type;
        bool file;
        bool mp4;
    };
    // A dynamic_cast of null gives null, so the unknown types 2 and -1 expect false in both
    // columns.
    for (const Case& c : {Case{0, true, false}, Case{1, false, true}, Case{2, false, false}, Case{-1, false, false}}) {
        std::unique_ptr<IRecorder> recorder(RecorderFactory::createRecorder(c.type));
        EXPECT_EQ(dynamic_cast<FileRecorder*>(recorder.get()) != nullptr, c.file) << c.type;
        EXPECT_EQ(dynamic_cast<MP4Recorder*>(recorder.get()) != nullptr, c.mp4) << c.type;
    }
}

TEST(FileRecorder, WritesTheBytesUnchanged)
{
    CTempDir dir;
    const std::string path = dir.path("rec.vav");
    // Content left from before shows that startRecord truncates instead of appending.
    Orvik::Test::writeFile(path, "old content that must go");
    FileRecorder recorder;
    // Starts at -1 so that the 0 checked below must come from recordData, which sets it even when
    // it refuses the block.
    int error = -1;
    EXPECT_FALSE(recorder.recordData(kBlock, sizeof kBlock, error)) << "no file yet";
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(recorder.startRecord(path.c_str()));
    EXPECT_TRUE(recorder.setEncryptKey(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    EXPECT_TRUE(recorder.recordData(kBlock, sizeof kBlock, error));
    EXPECT_TRUE(recorder.recordData(kBlock, 0, error)) << "an empty block writes nothing";
    EXPECT_TRUE(recorder.recordData(kBlock + 3, 5, error));
    EXPECT_TRUE(recorder.stopRecord());
    EXPECT_FALSE(recorder.stopRecord());
    // 20 bytes of the first block and 5 from its offset 3, so 25 in all: the key changed nothing
    // and the empty block added nothing.
    EXPECT_EQ(readFile(path), std::string(reinterpret_cast<const char*>(kBlock), sizeof kBlock) +
                                  std::string(reinterpret_cast<const char*>(kBlock) + 3, 5));
    // Opening for writing creates a missing file but not a missing folder.
    EXPECT_FALSE(recorder.startRecord(dir.path("missing/rec.vav").c_str()));
}

// /dev/full can be opened but refuses writes as if the disk had no space left.
TEST(FileRecorder, AFullDeviceFailsTheWrite)
{
    FileRecorder recorder;
    ASSERT_TRUE(recorder.startRecord("/dev/full"));
    // 1 << 20 is 1048576 bytes, far more than a usual stdio buffer, so fwrite has to reach the
    // device within the call. A small block could stay in the buffer and look written.
    const std::string big(1 << 20, 'x');
    int error = 0;
    EXPECT_FALSE(recorder.recordData(reinterpret_cast<const unsigned char*>(big.data()),
                                     static_cast<unsigned int>(big.size()), error));
    // The raw recorder reports a failed write through its result alone; error stays 0.
    EXPECT_EQ(error, 0);
}

// Each test gets its own factory, and with it an empty journal. The fake converters refer to that
// journal, so a test must destroy its recorders before the fixture goes.
class MP4RecorderTest : public ::testing::Test {
protected:
    CTempDir m_dir;
    CLogCapture m_log;
    CFakeStreamToFileFactory m_factory;
    ConvertorJournal& journal() { return m_factory.journal; }
};

TEST_F(MP4RecorderTest, DrivesTheConverterFromOpenToClose)
{
    const std::string path = m_dir.path("rec.mp4");
    const unsigned char key[] = "0123456789abcdef";
    {
        // The inner scope destroys the recorder before the journal is compared, so a second close
        // from the destructor would show there.
        MP4Recorder recorder;
        EXPECT_FALSE(recorder.setEncryptKey(key, 16)) << "no converter before the start";
        ASSERT_TRUE(recorder.startRecord(path.c_str()));
        EXPECT_EQ(MP4Recorder::recordingCount(), 1);
        EXPECT_FALSE(recorder.setEncryptKey(nullptr, 16));
        EXPECT_FALSE(recorder.setEncryptKey(key, 0));
        EXPECT_TRUE(recorder.setEncryptKey(key, 16));
        int error = -1;
        EXPECT_TRUE(recorder.recordData(kBlock, sizeof kBlock, error));
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(recorder.recordData(kBlock, 0, error)) << "an empty block is skipped";
        EXPECT_EQ(error, 0);
        // Null data is skipped like the empty block above; each logs one line, which makes the
        // count of 2 below.
        EXPECT_TRUE(recorder.recordData(nullptr, 4, error));
        EXPECT_TRUE(recorder.stopRecord());
        EXPECT_EQ(MP4Recorder::recordingCount(), 0);
        EXPECT_FALSE(recorder.stopRecord());
        EXPECT_FALSE(recorder.recordData(kBlock, sizeof kBlock, error)) << "stopped";
    }
    // The whole list is compared, so it also proves what did not reach the converter: the key
    // before the start, the two bad keys, the two skipped blocks and the block after the stop.
    const std::vector<std::string> expected{"create UNKNOWN MP4",
                                            "open " + path,
                                            "param encryptkey_aes 0123456789abcdef",
                                            "input " + std::to_string(sizeof kBlock),
                                            "close",
                                            "destroy"};
    EXPECT_EQ(journal().snapshot(), expected);
    ASSERT_EQ(journal().inputPointers.size(), 1u);
    EXPECT_NE(journal().inputPointers[0], kBlock) << "the converter gets a copy";
    EXPECT_EQ(readFile(path), std::string(reinterpret_cast<const char*>(kBlock), sizeof kBlock));
    EXPECT_EQ(m_log.count("input parameter is invalid.\r\n"), 2);
    EXPECT_EQ(m_log.count("Start End"), 1);
    EXPECT_EQ(m_log.count("0123456789abcdef"), 0) << "the key is never logged";
}

TEST_F(MP4RecorderTest, RefusalsStopTheStart)
{
    struct Case {
        const char* name;
        bool refuseCreate;
        bool refuseOpen;
        const char* log;
    };
    for (const Case& c : {Case{"no converter", true, false, "CreateComponentObject Failed!\n"},
                          Case{"file not opened", false, true, "Open File Failed!\n"}}) {
        {
            // The fake reads these flags under the same mutex. The scope ends before startRecord,
            // which would otherwise deadlock in the fake's create.
            std::lock_guard<std::mutex> lock(journal().mutex);
            journal().refuseCreate = c.refuseCreate;
            journal().refuseOpen = c.refuseOpen;
        }
        // The log keeps growing over both cases, so only the difference is checked.
        const int before = m_log.count(c.log);
        MP4Recorder recorder;
        EXPECT_FALSE(recorder.startRecord(m_dir.path("rec.mp4").c_str())) << c.name;
        EXPECT_EQ(m_log.count(c.log), before + 1) << c.name;
        EXPECT_EQ(MP4Recorder::recordingCount(), 0) << c.name;
        int error = -1;
        EXPECT_FALSE(recorder.recordData(kBlock, sizeof kBlock, error)) << c.name;
        // In the second case a converter was created, but its file did not open, so the recorder
        // was not listed and there is nothing to stop.
        EXPECT_FALSE(recorder.stopRecord()) << c.name;
    }
    // A folder that does not exist: the converter cannot open the file.
    {
        // The loop leaves refuseOpen set; with both flags cleared, the failure below comes from
        // the fake's own fopen.
        std::lock_guard<std::mutex> lock(journal().mutex);
        journal().refuseCreate = false;
        journal().refuseOpen = false;
    }
    MP4Recorder recorder;
    EXPECT_FALSE(recorder.startRecord(m_dir.path("missing/rec.mp4").c_str()));
    int error = -1;
    EXPECT_FALSE(recorder.recordData(kBlock, sizeof kBlock, error));
}

TEST_F(MP4RecorderTest, NoFactoryNoStart)
{
    // With no factory to ask, creation gives null. The test relies on the recorder's constructor
    // not registering another converter.
    m_factory.unregisterFor(StreamConvertor::IStreamToFile::iid());
    MP4Recorder recorder;
    EXPECT_FALSE(recorder.startRecord(m_dir.path("rec.mp4").c_str()));
    EXPECT_EQ(m_log.count("CreateComponentObject Failed!\n"), 1);
    // Restores the registration, which the factory's destructor takes back.
    m_factory.registerFor(StreamConvertor::IStreamToFile::iid());
}

// A block the converter could not write, or pictures of a codec the file
// cannot hold, end the recording; other refusals only show in the error
// code.
TEST_F(MP4RecorderTest, AWriteFailureAnswersFalse)
{
    struct Case {
        int code;
        bool result;
    };
    for (const Case& c : {Case{StreamConvertor::streamConvertErrorWrite, false},
                          Case{StreamConvertor::streamConvertErrorCodec, false},
                          Case{StreamConvertor::streamConvertErrorKeyMismatch, true}, Case{4, true}}) {
        MP4Recorder recorder;
        ASSERT_TRUE(recorder.startRecord(m_dir.path("rec.mp4").c_str()));
        {
            // Set after the start, and unlocked again before recordData, because the fake's
            // inputData takes this mutex.
            std::lock_guard<std::mutex> lock(journal().mutex);
            journal().refuseInputCode = c.code;
        }
        int error = 0;
        EXPECT_EQ(recorder.recordData(kBlock, sizeof kBlock, error), c.result) << c.code;
        // The code comes back in all four cases, through the last error the fake sets; only the
        // result tells whether the recording goes on.
        EXPECT_EQ(error, c.code);
        // Declared after recorder, so it is released before the recorder's destructor runs. That
        // destructor closes the converter, which notes the call under this same mutex, and holding
        // it longer would deadlock.
        std::lock_guard<std::mutex> lock(journal().mutex);
        journal().refuseInputCode = 0;
    }
}

TEST_F(MP4RecorderTest, DeletingARecordingRecorderClosesTheFile)
{
    auto* recorder = new MP4Recorder();
    ASSERT_TRUE(recorder->startRecord(m_dir.path("rec.mp4").c_str()));
    // No stopRecord before this: the destructor has to close the converter, release it and unlist
    // the recorder.
    delete recorder;
    EXPECT_EQ(journal().count("close"), 1);
    EXPECT_EQ(journal().count("destroy"), 1);
    EXPECT_EQ(MP4Recorder::recordingCount(), 0);
}

// Recorders of several cells convert one block at a time, and a stop never
// cuts a block or lets one through after it.
TEST_F(MP4RecorderTest, StopsRaceTheRecordingThreads)
{
    constexpr int kThreads = 4;
    // 200 rounds over 4 recorders stop and restart each of them 50 times.
    constexpr int kRounds = 200;
    std::atomic<bool> run{true};
    std::vector<std::unique_ptr<MP4Recorder>> recorders;
    for (int i = 0; i < kThreads; ++i) {
        recorders.emplace_back(new MP4Recorder());
        ASSERT_TRUE(recorders.back()->startRecord(m_dir.path("rec" + std::to_string(i) + ".mp4").c_str()));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (run) {
                int error = 0;
                // The result is ignored, since a block that falls between a stop and the next
                // start is refused by design.
                recorders[i]->recordData(kBlock, sizeof kBlock, error);
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        MP4Recorder& recorder = *recorders[round % kThreads];
        // Must succeed in each round: only this thread stops recorders, and the one chosen was
        // restarted before its turn comes again.
        EXPECT_TRUE(recorder.stopRecord());
        EXPECT_TRUE(recorder.startRecord(m_dir.path("rec" + std::to_string(round % kThreads) + ".mp4").c_str()));
    }
    // The threads have to be joined before the journal is read without its mutex and before the
    // recorders they use are destroyed.
    run = false;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(journal().inputsAfterClose, 0);
    // The fake raises its in-flight count under one lock and lowers it under another, so a second
    // block entering between the two would be counted here.
    EXPECT_EQ(journal().overlappingInputs, 0);
    // Each round ends with a restart, so all four are listed again.
    EXPECT_EQ(MP4Recorder::recordingCount(), kThreads);
    // Destroys them while still recording; their destructors empty the list.
    recorders.clear();
    EXPECT_EQ(MP4Recorder::recordingCount(), 0);
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
