// Sound against pictures in every container the converters write, measured
// from outside: a camera that flashes and beeps at the same instants is
// recorded, and ffmpeg's decode of each file gives the time of every flash
// and of every beep. Each beep must play within 20 ms of its flash, whatever
// the sound's codec and rate, wherever the recording starts and wherever the
// bursts fall against the key frames.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamconvertor/FileToFile.h"
#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/tests/ConvRig.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using Rig::BeepSound;

// How a container is written and read back.
enum class Road { StreamToFile, Manager, FileToFile, Pieces, Encrypted };

struct Target {
    const char* keyword; // StreamToFile and FileToFile
    int type;            // the manager's conversion type
    const char* name;
    const char* input; // what ffmpeg needs to read it
    bool aac;          // the container keeps AAC sound
    Road road;
};

const Target targets[] = {
    { "MP4", 3, "cam.mp4", "", true, Road::StreamToFile },
    { "mov", 17, "cam.mov", "", true, Road::StreamToFile },
    { "mp4noseek", 10, "noseek.mp4", "", true, Road::StreamToFile },
    { "MP464", 18, "cam64.mp4", "", true, Road::StreamToFile },
    { "mov64", 19, "cam64.mov", "", true, Road::StreamToFile },
    { "vxps", 21, "cam.ps", "-f mpeg", false, Road::StreamToFile },
    { "avi", 13, "cam.avi", "", false, Road::StreamToFile },
    { "asf", 7, "cam.asf", "", false, Road::StreamToFile },
    { "flv", 6, "cam.flv", "", false, Road::StreamToFile },
    { "ts", 0, "cam.ts", "-f mpegts", false, Road::Manager },
    { "ps", 1, "std.ps", "-f mpeg", false, Road::Manager },
    { "MP4", 3, "file.mp4", "", true, Road::FileToFile },
    { "MP4", 3, "pieces.mp4", "", true, Road::Pieces },
    { "MP4", 3, "encrypted.mp4", "", true, Road::Encrypted },
};

const char regionKey[] = "clip-region-key!";

StreamSvr::FrameEncryptConfig regionConfig()
{
    StreamSvr::FrameEncryptConfig config = {};
    config.mode = 2;
    config.offset = 16;
    config.length = 170;
    memcpy(config.key, regionKey, 16);
    return config;
}

// Pieces put at their places, as a file would hold them.
struct Image {
    std::string bytes;
    void onPiece(ConvertorProperties& properties, IStreamConvertorData* data)
    {
        const size_t at = properties["offsettype"] == 0 ? size_t(properties["fileoffset"]) : bytes.size();
        const size_t length = size_t(data->getLength());
        if (bytes.size() < at + length) {
            bytes.resize(at + length);
        }
        bytes.replace(at, length, reinterpret_cast<const char*>(data->getData()), length);
    }
};

void writeThroughStreamToFile(const Target& target, const std::string& stream, const std::string& path, bool key)
{
    initStreamConvertor();
    Component::TComPtr<IStreamToFile> convertor = Component::createComponentObject<IStreamToFile>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN", target.keyword);
    ASSERT_NE(nullptr, convertor.get());
    ASSERT_TRUE(convertor->open(path.c_str()));
    if (key) {
        ASSERT_TRUE(convertor->setParam("encryptkey_aes", reinterpret_cast<const unsigned char*>(regionKey), 16));
    }
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rig::feed(*convertor.get(), stream, seed);
    ASSERT_TRUE(convertor->close());
}

void writeThroughManager(const Target& target, const std::string& stream, const std::string& path)
{
    CStreamConvManager* manager = CStreamConvManager::instance();
    ConversionContext* context = nullptr;
    ASSERT_EQ(0, manager->openFile(target.type, path.c_str(), &context, 0));
    manager->inputData(context, reinterpret_cast<const uint8_t*>(stream.data()), uint32_t(stream.size()));
    EXPECT_EQ(0, manager->close(context));
    EXPECT_EQ(0, manager->release(context));
}

void writeThroughFileToFile(const Target& target, const std::string& stream, const std::string& path)
{
    const std::string source = path + ".vav";
    Orvik::Test::writeFile(source, stream);
    initStreamConvertor();
    Component::TComPtr<IFileToFile> converter = Component::createComponentObject<IFileToFile>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN", target.keyword);
    ASSERT_NE(nullptr, converter.get());
    ASSERT_TRUE(converter->open(source.c_str(), path.c_str()));
    ASSERT_TRUE(converter->start(ConvertorErrorProc()));
    int progress = 0;
    while (converter->getProgress(&progress) && progress != 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(converter->stop());
}

void writeInPieces(const Target& target, const std::string& stream, const std::string& path)
{
    initStreamConvertor();
    Component::TComPtr<IStreamToFile> convertor = Component::createComponentObject<IStreamToFile>(
        Component::localClassId, Component::emptyServerInfo, "UNKNOWN", target.keyword);
    ASSERT_NE(nullptr, convertor.get());
    Image image;
    ASSERT_TRUE(convertor->openCallback(ConvertorOutputProc(&Image::onPiece, &image)));
    Rig::feed(*convertor.get(), stream, std::random_device()());
    ASSERT_TRUE(convertor->close());
    Orvik::Test::writeFile(path, image.bytes);
}

// sound, burst phase in pictures, where the recording starts (ms), each
// sound frame sent once complete (else as it starts), the length of the
// sound frames where the codec leaves it free (ms)
typedef std::tuple<BeepSound, int, double, bool, double> SoundCase;

class SoundWithPicturesPeersTest : public testing::TestWithParam<SoundCase> {};

TEST_P(SoundWithPicturesPeersTest, EveryBurstPlaysWithItsPicture)
{
    const BeepSound sound = std::get<0>(GetParam());
    const Rig::FlashBeepClip camera = Rig::flashBeepClip("320x240", sound, std::get<1>(GetParam()));
    const bool sentWhenComplete = std::get<3>(GetParam());
    const std::vector<Rig::AccessUnit> units
        = Rig::flashBeepUnits(camera, std::get<2>(GetParam()), std::get<4>(GetParam()), sentWhenComplete);
    const std::string stream = Rig::vxav(units, Rig::flashBeepOptions("320x240", sound));
    Rig::MakerOptions encrypted = Rig::flashBeepOptions("320x240", sound);
    encrypted.encrypt = true;
    encrypted.encryptConfig = regionConfig();
    const std::string encryptedStream = Rig::vxav(units, encrypted);
    ASSERT_NE(stream, encryptedStream);
    for (const Target& target : targets) {
        if (Rig::isAac(sound) && !target.aac) {
            continue;
        }
        SCOPED_TRACE(target.name);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path(target.name);
        switch (target.road) {
        case Road::StreamToFile:
            writeThroughStreamToFile(target, stream, path, false);
            break;
        case Road::Manager:
            writeThroughManager(target, stream, path);
            break;
        case Road::FileToFile:
            writeThroughFileToFile(target, stream, path);
            break;
        case Road::Pieces:
            writeInPieces(target, stream, path);
            break;
        case Road::Encrypted:
            writeThroughStreamToFile(target, encryptedStream, path, true);
            break;
        }
        // The file begins at the first key frame, 1 s into the clip: three
        // bursts follow.
        Rig::expectSoundWithPictures(path, 3, -1, target.input);
    }
}

std::string caseName(const testing::TestParamInfo<SoundCase>& info)
{
    return std::string(Rig::nameOf(std::get<0>(info.param)))
        + (std::get<1>(info.param) == 0 ? "_BurstsAtKeyFrames" : "_BurstsBetweenKeyFrames")
        + (std::get<2>(info.param) < 1000 ? "_BegunMidGop" : "_BegunAtAKeyFrame")
        + (std::get<3>(info.param) ? "_SentWhenComplete" : "_SentAsItStarts")
        + (std::get<4>(info.param) == 40 ? "" : "_FramesAcrossPictures");
}

// An encoder hands out an AAC frame once its samples are in: cameras send
// AAC when complete, G.711 and PCM either way.
INSTANTIATE_TEST_SUITE_P(Sounds, SoundWithPicturesPeersTest,
    testing::Combine(testing::Values(BeepSound::Alaw8000, BeepSound::Pcm16000), testing::Values(0, 12),
        testing::Values(600.0, 1000.0), testing::Bool(), testing::Values(40.0)),
    caseName);
// Sound frames of 32 ms begin between pictures: the first one after the
// first picture began before it (its lead is cut off) or after it (silence
// goes ahead of it).
INSTANTIATE_TEST_SUITE_P(SoundFrames, SoundWithPicturesPeersTest,
    testing::Combine(testing::Values(BeepSound::Alaw8000, BeepSound::Pcm16000), testing::Values(12),
        testing::Values(600.0), testing::Bool(), testing::Values(32.0)),
    caseName);
INSTANTIATE_TEST_SUITE_P(Aac, SoundWithPicturesPeersTest,
    testing::Combine(testing::Values(BeepSound::Aac16000, BeepSound::Aac48000), testing::Values(0, 12),
        testing::Values(600.0, 1000.0), testing::Values(true), testing::Values(40.0)),
    caseName);

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
