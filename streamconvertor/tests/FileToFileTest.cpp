// The "FileToFile" component: a VXAV recording converted on its worker into
// files ffprobe plays; progress, the idle worker after the end, stopping
// half-way, and start/stop/destroy from several threads.
#include "streamconvertor/FileToFile.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamconvertor/tests/ConvRig.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

// Makes a converter for a target keyword. An unknown keyword still yields an object, and the
// refusal comes from open(), as OpenRefusals expects. Keywords are used in upper and lower case
// alike.
Component::TComPtr<IFileToFile> createFileToFile(const char* target)
{
    initStreamConvertor();
    return Component::createComponentObject<IFileToFile>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN", target);
}

// Eight seconds at 25 frames a second, with a key frame at least every 25 frames; h264Clip()
// caches it, so the tests share one clip and its MD5 rows.
const Rig::SourceClip& sourceClip() { return Rig::h264Clip("320x240", 8); }

// A recording of the clip as the recorder keeps it: VXAV frames back to back.
const std::string& recording()
{
    // Built once, on first use; a static's initialisation is thread-safe, so the racing threads
    // may all call this. The directory is static as well, or the file would go away with the
    // lambda.
    static std::string path = [] {
        static Orvik::Test::CTempDir dir;
        const std::string made = dir.path("source.vav");
        Orvik::Test::writeFile(made, Rig::vxav(sourceClip().units, Rig::optionsFor("320x240")));
        return made;
    }();
    return path;
}

// Collects what the error function reports. It has no lock, so the codes are read only after
// stop() has returned.
struct ErrorSink {
    std::vector<int> codes;
    void onError(int code) { codes.push_back(code); }
};

// Pieces put at their places, as a file would hold them.
struct ImageSink {
    std::string image;
    void onPiece(ConvertorProperties& properties, IStreamConvertorData* data)
    {
        // An "offsettype" of 0 places the piece at "fileoffset"; otherwise it goes at the end. A
        // piece may thus overwrite earlier bytes: 8 bytes at 40 in a 100-byte image replace 40 to
        // 47 and leave the size alone.
        const size_t at = properties["offsettype"] == 0 ? size_t(properties["fileoffset"]) : image.size();
        const size_t length = size_t(data->getLength());
        // Grown first, so that replace() below swaps equal lengths and moves nothing behind the
        // piece.
        if (image.size() < at + length) {
            image.resize(at + length);
        }
        image.replace(at, length, reinterpret_cast<const char*>(data->getData()), length);
    }
};

int progressOf(IFileToFile& converter)
{
    // Stays -1 if getProgress() fails, a value no wait for 1 or 100 takes for success.
    int progress = -1;
    EXPECT_TRUE(converter.getProgress(&progress));
    return progress;
}

// Waits (60 s at most) for progress 100; the figures seen on the way.
std::vector<int> waitForEnd(IFileToFile& converter)
{
    std::vector<int> seen;
    // At the deadline, 120 seconds on, the figures so far are returned, so callers check that the
    // last one is 100. At least one reading is taken, which keeps back() valid.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        const int progress = progressOf(converter);
        // Only changes are kept. A figure that falls back is recorded too, and so shows up in the
        // caller's check of the order.
        if (seen.empty() || seen.back() != progress) {
            seen.push_back(progress);
        }
        if (progress == 100) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return seen;
}

// User and system CPU time of the process, in clock ticks.
long processTicks()
{
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the split starts after the last ')'. The next field is number 3, which is
    // why the count starts there; 14 and 15 are user and system time.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

TEST(FileToFileTest, RecordingBecomesAPlayableFile)
{
    const struct {
        const char* target;
        const char* name;
    } cases[] = { { "MP4", "out.mp4" }, { "avi", "out.avi" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path(c.name);
        Component::TComPtr<IFileToFile> converter = createFileToFile(c.target);
        ASSERT_NE(nullptr, converter.get());
        ASSERT_TRUE(converter->open(recording().c_str(), path.c_str()));
        ErrorSink errors;
        ASSERT_TRUE(converter->start(ConvertorErrorProc(&ErrorSink::onError, &errors)));
        const std::vector<int> seen = waitForEnd(*converter.get());
        ASSERT_EQ(100, seen.back());
        // Repeats were dropped while waiting, so a strict rise here means that progress never went
        // back.
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_LT(seen[i - 1], seen[i]);
        }
        EXPECT_TRUE(seen.size() < 2 || seen[seen.size() - 2] <= 99);
        // After the end the worker waits: the process takes no CPU to speak of.
        const long before = processTicks();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // At the usual 100 ticks a second, a worker spinning after the end would use about 100; 30
        // leaves room for other threads.
        EXPECT_LT(processTicks() - before, 30) << "ticks in one second after the end";
        ASSERT_TRUE(converter->stop());
        // The first stop() ends the conversion and succeeds even though all was converted; the
        // second finds nothing to end. Progress still reads 100 afterwards.
        EXPECT_FALSE(converter->stop()) << "no conversion left";
        EXPECT_EQ(100, progressOf(*converter.get()));
        EXPECT_TRUE(errors.codes.empty());
        // Compared as stream copies, so the H.264 access units must come through unchanged, in
        // order and complete.
        EXPECT_EQ(sourceClip().md5s, Rig::videoMd5s(path));
        EXPECT_EQ("", Rig::decodeErrors(path));
        int64_t count = -1;
        EXPECT_TRUE(converter->getParam("filecount", &count));
        // "filecount" is 1 after an MP4 conversion and 0 after an AVI one.
        EXPECT_EQ(std::string(c.target) == "MP4" ? 1 : 0, count);
    }
}

TEST(FileToFileTest, StopHalfWayFinishesTheFile)
{
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("half.mp4");
    Component::TComPtr<IFileToFile> converter = createFileToFile("mp4");
    ASSERT_TRUE(converter->open(recording().c_str(), path.c_str()));
    ASSERT_TRUE(converter->start(ConvertorErrorProc()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until something has been converted, so that the file has pictures to check. A
    // conversion that finishes before stop() passes as well, since the prefix may be the whole
    // clip.
    while (progressOf(*converter.get()) < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(converter->stop());
    // After stop() progress reads 100 even if the source was not read through: it means the
    // conversion is over, not that all of it was converted.
    EXPECT_EQ(100, progressOf(*converter.get()));
    // What was converted is a playable prefix of the source.
    const std::vector<std::string> md5s = Rig::videoMd5s(path);
    ASSERT_FALSE(md5s.empty());
    ASSERT_LE(md5s.size(), sourceClip().md5s.size());
    EXPECT_EQ(std::vector<std::string>(sourceClip().md5s.begin(), sourceClip().md5s.begin() + long(md5s.size())), md5s);
    EXPECT_EQ("", Rig::decodeErrors(path));
}

TEST(FileToFileTest, EmptySourceEndsAtOnce)
{
    Orvik::Test::CTempDir dir;
    const std::string empty = dir.path("empty.vav");
    Orvik::Test::writeFile(empty, "");
    Component::TComPtr<IFileToFile> converter = createFileToFile("MP4");
    ASSERT_TRUE(converter->open(empty.c_str(), dir.path("out.mp4").c_str()));
    ASSERT_TRUE(converter->start(ConvertorErrorProc()));
    // With no bytes to measure progress against, it must still reach 100, or the wait would run to
    // its deadline.
    EXPECT_EQ(100, waitForEnd(*converter.get()).back());
    EXPECT_TRUE(converter->stop());
}

TEST(FileToFileTest, OpenRefusals)
{
    Orvik::Test::CTempDir dir;
    const std::string target = dir.path("out.mp4");
    const struct {
        const char* keyword;
        const char* source;
        const char* target;
    } cases[] = {
        { "nonsense", recording().c_str(), target.c_str() },
        { "MP4", "/nonexistent/source.vav", target.c_str() },
        { "MP4", recording().c_str(), "/nonexistent/dir/out.mp4" },
        { "MP4", nullptr, target.c_str() },
        { "MP4", recording().c_str(), nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            std::string(c.keyword) + " " + (c.source ? c.source : "null") + " " + (c.target ? c.target : "null"));
        Component::TComPtr<IFileToFile> converter = createFileToFile(c.keyword);
        EXPECT_FALSE(converter->open(c.source, c.target));
        // A refused open() leaves no conversion behind, so there is nothing to stop.
        EXPECT_FALSE(converter->stop());
    }
    Component::TComPtr<IFileToFile> converter = createFileToFile("MP4");
    // An empty output function is refused at opening, even though the source is good.
    EXPECT_FALSE(converter->openCallback(recording().c_str(), ConvertorOutputProc()));
}

TEST(FileToFileTest, OutputFunctionGetsTheFile)
{
    Orvik::Test::CTempDir dir;
    Component::TComPtr<IFileToFile> converter = createFileToFile("MP4");
    ImageSink sink;
    ASSERT_TRUE(converter->openCallback(recording().c_str(), ConvertorOutputProc(&ImageSink::onPiece, &sink)));
    ASSERT_TRUE(converter->start(ConvertorErrorProc()));
    ASSERT_EQ(100, waitForEnd(*converter.get()).back());
    ASSERT_TRUE(converter->stop());
    const std::string path = dir.path("image.mp4");
    // The image is written out only after stop(), when all pieces have been put in place,
    // including those that go back over earlier bytes.
    Orvik::Test::writeFile(path, sink.image);
    EXPECT_EQ(sourceClip().md5s, Rig::videoMd5s(path));
}

// Start, stop and destroy at any point, from several threads at once.
TEST(FileToFileTest, StartStopDestroyRaces)
{
    Orvik::Test::CTempDir dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&dir, t] {
            for (int round = 0; round < 6; ++round) {
                Component::TComPtr<IFileToFile> converter = createFileToFile(round % 2 == 0 ? "MP4" : "AVI");
                // Thread and round make the name unique, such as "race2_3", so no two conversions
                // write the same file while all read the same recording.
                const std::string path = dir.path("race" + std::to_string(t) + "_" + std::to_string(round));
                ASSERT_TRUE(converter->open(recording().c_str(), path.c_str()));
                ASSERT_TRUE(converter->start(ConvertorErrorProc()));
                // Later rounds let the worker run longer, from no polls in round 0 to 250 in round
                // 5, so that stop and destruction meet it at different stages.
                for (int spin = 0; spin < round * 50; ++spin) {
                    int progress = 0;
                    converter->getProgress(&progress);
                    std::this_thread::yield();
                }
                // Rounds 2 and 5 skip stop(): one MP4 and one AVI conversion per thread go
                // straight to destruction.
                if (round % 3 != 2) {
                    EXPECT_TRUE(converter->stop());
                }
                // The rest are destroyed with the worker running.
            }
        });
    }
    // All threads are joined before the temporary directory, which they hold by reference, is
    // destroyed.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
