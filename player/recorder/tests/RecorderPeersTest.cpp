// The MP4 recorder on the real "StreamToFile" converter: VXAV streams of
// ffmpeg-made clips recorded block by block, the files read back by ffprobe
// and ffmpeg; a full disk ends the recording with the frames before it kept.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "player/recorder/MP4Recorder.h"
#include "streamconvertor/tests/ConvRig.h"

namespace Orvik {
namespace Player {
namespace Test {
namespace {

namespace Rig = StreamConvertor::Rig;

// Blocks of 1 byte to 64 KiB; false at the first block the recorder ends on.
bool recordAll(MP4Recorder& recorder, const std::string& stream, std::vector<int>& errors)
{
    std::mt19937 random(std::random_device {}());
    for (size_t at = 0; at < stream.size();) {
        const size_t length = std::min<size_t>(random() % 65536 + 1, stream.size() - at);
        int error = 0;
        const bool going = recorder.recordData(
            reinterpret_cast<const unsigned char*>(stream.data() + at), static_cast<unsigned int>(length), error);
        if (error != 0) {
            errors.push_back(error);
        }
        if (!going) {
            return false;
        }
        at += length;
    }
    return true;
}

// Plain and region-encrypted streams with the stream's key: the file holds
// the clip's clear frames and plays.
TEST(MP4RecorderPeersTest, RecordsTheClipWhole)
{
    const Rig::SourceClip& video = Rig::h264Clip("640x360", 2);
    const Rig::SourceClip& sound = Rig::aacClip(2);
    const std::vector<Rig::AccessUnit> units = StreamParser::VxavTest::interleave(video.units, sound.units);
    const char key[] = "recorder-key-16!";
    for (bool encrypted : { false, true }) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        Rig::MakerOptions options = Rig::optionsFor("640x360");
        options.encrypt = encrypted;
        options.encryptConfig.mode = 2;
        options.encryptConfig.offset = 16;
        options.encryptConfig.length = 170;
        memcpy(options.encryptConfig.key, key, 16);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("rec.mp4");
        MP4Recorder recorder;
        ASSERT_TRUE(recorder.startRecord(path.c_str()));
        if (encrypted) {
            ASSERT_TRUE(recorder.setEncryptKey(reinterpret_cast<const unsigned char*>(key), 16));
        }
        std::vector<int> errors;
        EXPECT_TRUE(recordAll(recorder, Rig::vxav(units, options), errors));
        for (int error : errors) {
            EXPECT_EQ(StreamConvertor::streamConvertErrorParam, error) << "only pieces too short to tell the format";
        }
        EXPECT_TRUE(recorder.stopRecord());
        EXPECT_EQ(video.md5s, Rig::videoMd5s(path));
        EXPECT_EQ(Rig::packetFlags(video.path, "v:0"), Rig::packetFlags(path, "v:0"));
        EXPECT_EQ(sound.md5s.size(), Rig::packetFlags(path, "a:0").size());
        EXPECT_EQ("", Rig::decodeErrors(path));
    }
}

// The block that does not fit ends the recording with 7; stopping then
// leaves a file whose earlier frames play.
TEST(MP4RecorderPeersTest, AFullDiskEndsTheRecording)
{
    const Rig::SourceClip& video = Rig::h264Clip();
    const std::string stream = Rig::vxav(video.units, Rig::optionsFor());
    Orvik::Test::CTempDir dir;
    const std::string mountPoint = dir.path("small");
    std::filesystem::create_directories(mountPoint);
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    Orvik::Test::runInFreshProcess([&] {
        ASSERT_NO_FATAL_FAILURE(Orvik::Test::mountSmallDisk(mountPoint, "1m"));
        const std::string path = mountPoint + "/rec.mp4";
        MP4Recorder recorder;
        ASSERT_TRUE(recorder.startRecord(path.c_str()));
        std::vector<int> errors;
        EXPECT_FALSE(recordAll(recorder, stream, errors));
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(StreamConvertor::streamConvertErrorWrite, errors.back());
        EXPECT_TRUE(recorder.stopRecord());
        const std::vector<std::string> md5s = Rig::videoMd5s(path);
        ASSERT_GT(md5s.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(video.md5s.begin(), video.md5s.begin() + 10),
            std::vector<std::string>(md5s.begin(), md5s.begin() + 10));
    });
}

} // namespace
} // namespace Test
} // namespace Player
} // namespace Orvik
