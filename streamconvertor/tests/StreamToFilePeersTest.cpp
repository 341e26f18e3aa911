// "StreamToFile" on VXAV streams of ffmpeg-made clips fed in random pieces:
// the files it writes are read back by ffprobe and ffmpeg and compared with
// the clips.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TempDir.h"
#include "base/tests/TestSupport.h"
#include "streamconvertor/StreamConvManager.h"
#include "streamconvertor/tests/ConvRig.h"
#include "streampackage/mp4/Mp4Packet.h"
#include "streampackage/tests/AudioSupport.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using Rig::ClipKind;
using Rig::MadeFrame;
using Rig::SourceClip;

uint32_t newSeed() { return std::random_device()(); }

struct TargetCase {
    const char* keyword;
    const char* extension;
};

struct ClipCase {
    int bFrames;
    // The writer times samples by the frame rate alone, so frames sent out of
    // display order play in the order they came.
    bool decodesClean;
};

// Every MP4 target keeps every video sample, its key flag and the audio, of
// a camera's stream and of one with B frames.
TEST(StreamToFilePeersTest, EveryMp4TargetKeepsTheClip)
{
    for (const ClipCase& clipCase : { ClipCase { 0, true }, ClipCase { 2, false } }) {
        SCOPED_TRACE("B frames " + std::to_string(clipCase.bFrames));
        const SourceClip& video = Rig::h264Clip("1280x720", 4, clipCase.bFrames);
        const SourceClip& sound = Rig::aacClip();
        const std::string stream
            = Rig::vxav(StreamParser::VxavTest::interleave(video.units, sound.units), Rig::optionsFor());
        const std::string videoFlags = Rig::packetFlags(video.path, "v:0");
        ASSERT_EQ(video.md5s.size(), videoFlags.size());
        Orvik::Test::CTempDir dir;
        const TargetCase targets[] = { { "MP4", ".mp4" }, { "mov", ".mov" }, { "mp4noseek", ".mp4" },
            { "MP464", ".mp4" }, { "mov64", ".mov" } };
        for (const TargetCase& target : targets) {
            const uint32_t seed = newSeed();
            SCOPED_TRACE(std::string(target.keyword) + " seed " + std::to_string(seed));
            const std::string path = dir.path(std::string("out-") + target.keyword + target.extension);
            Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile(target.keyword);
            ASSERT_NE(convertor.get(), nullptr);
            ASSERT_TRUE(convertor->open(path.c_str()));
            for (int code : Rig::feed(*convertor.get(), stream, seed)) {
                // Only pieces too short to tell the format are refused.
                EXPECT_EQ(streamConvertErrorParam, code);
            }
            ASSERT_TRUE(convertor->close());
            int64_t files = 0;
            EXPECT_TRUE(convertor->getParam("filecount", &files));
            EXPECT_EQ(1, files);
            EXPECT_EQ(video.md5s, Rig::videoMd5s(path));
            EXPECT_EQ(videoFlags, Rig::packetFlags(path, "v:0"));
            EXPECT_EQ(sound.md5s.size(), Rig::packetFlags(path, "a:0").size());
            EXPECT_EQ("1280,720", Rig::streamEntry(path, "v:0", "width,height"));
            if (clipCase.decodesClean) {
                EXPECT_EQ("", Rig::decodeErrors(path));
            }
        }
    }
}

// The file names a split makes, each read back.
struct SplitCase {
    const char* name;
    // Under the test's folder.
    const char* target;
    const char* first;
    const char* second;
};

// Two clips of different size joined: convert mode 1 starts a numbered file at
// the second clip's first key frame, next to the first, whatever dots the
// folders hold; each file holds its clip whole and plays.
TEST(StreamToFilePeersTest, SplitAtASizeChangeMakesTwoPlayableFiles)
{
    const SourceClip& large = Rig::h264Clip("640x360", 2);
    const SourceClip& small = Rig::h264Clip("320x240", 2);
    const std::string stream
        = Rig::vxav(large.units, Rig::optionsFor("640x360")) + Rig::vxav(small.units, Rig::optionsFor("320x240"));
    const SplitCase cases[] = {
        { "plain", "cam.mp4", "cam.mp4", "cam_1.mp4" },
        { "dotted folder", "rec.d/cam.mp4", "rec.d/cam.mp4", "rec.d/cam_1.mp4" },
        { "dotted folder, no extension", "a.b/cam", "a.b/cam", "a.b/cam_1" },
    };
    for (const SplitCase& c : cases) {
        const uint32_t seed = newSeed();
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
        Orvik::Test::CTempDir dir;
        std::filesystem::create_directories(std::filesystem::path(dir.path(c.target)).parent_path());
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        ASSERT_TRUE(convertor->open(dir.path(c.target).c_str()));
        EXPECT_TRUE(convertor->setParam("convertmode", int64_t { 1 }));
        Rig::feed(*convertor.get(), stream, seed);
        ASSERT_TRUE(convertor->close());
        int64_t files = 0;
        convertor->getParam("filecount", &files);
        EXPECT_EQ(2, files);
        EXPECT_EQ(large.md5s, Rig::videoMd5s(dir.path(c.first)));
        EXPECT_EQ(small.md5s, Rig::videoMd5s(dir.path(c.second)));
        EXPECT_EQ("640,360", Rig::streamEntry(dir.path(c.first), "v:0", "width,height"));
        EXPECT_EQ("320,240", Rig::streamEntry(dir.path(c.second), "v:0", "width,height"));
        EXPECT_EQ("", Rig::decodeErrors(dir.path(c.first)));
        EXPECT_EQ("", Rig::decodeErrors(dir.path(c.second)));
        size_t entries = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(dir.path("")); it != decltype(it)(); ++it) {
            entries += it->is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(2u, entries);
    }
}

// Convert mode 0 keeps one file through the size change.
TEST(StreamToFilePeersTest, ModeZeroKeepsOneFile)
{
    const SourceClip& large = Rig::h264Clip("640x360", 2);
    const SourceClip& small = Rig::h264Clip("320x240", 2);
    const std::string stream
        = Rig::vxav(large.units, Rig::optionsFor("640x360")) + Rig::vxav(small.units, Rig::optionsFor("320x240"));
    Orvik::Test::CTempDir dir;
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(dir.path("one.mp4").c_str()));
    Rig::feed(*convertor.get(), stream, newSeed());
    ASSERT_TRUE(convertor->close());
    int64_t files = 0;
    convertor->getParam("filecount", &files);
    EXPECT_EQ(1, files);
    EXPECT_EQ(large.md5s.size() + small.md5s.size(), Rig::videoMd5s(dir.path("one.mp4")).size());
    EXPECT_FALSE(std::filesystem::exists(dir.path("one_1.mp4")));
}

// Lowers the size a 32-bit MP4 file may reach, for one test.
class CFileLimit {
public:
    explicit CFileLimit(uint64_t bytes) { StreamPackage::CMp4Packet::setFileLimit(bytes); }
    ~CFileLimit() { StreamPackage::CMp4Packet::setFileLimit(~uint64_t { 0 }); }
    CFileLimit(const CFileLimit&) = delete;
    CFileLimit& operator=(const CFileLimit&) = delete;
};

// A recording that reaches the size a 32-bit MP4 can hold goes on in the
// next numbered file, named as a split names it, at a key frame: every
// picture and the sound are in one of the files, each plays and stays
// within the limit. The 64-bit types keep one file.
TEST(StreamToFilePeersTest, FileLimitGoesOnInTheNextFile)
{
    const SourceClip& video = Rig::h264Clip("320x240", 8);
    const std::vector<Rig::AccessUnit> sound = StreamParser::VxavTest::clipUnits(
        ClipKind::Alaw, StreamParser::VxavTest::elementaryClip(ClipKind::Alaw, 8));
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.audioCodec = StreamSvr::vxavAudioG711A;
    options.audioRateCode = StreamSvr::vxavRate8000;
    const std::string stream = Rig::vxav(StreamParser::VxavTest::interleave(video.units, sound), options);
    const uint64_t limit = stream.size() / 3;
    const CFileLimit lowered(limit);
    struct Case {
        const char* keyword;
        const char* extension;
        bool splits;
    };
    const Case cases[] = { { "MP4", ".mp4", true }, { "mov", ".mov", true }, { "mp4noseek", ".mp4", true },
        { "MP464", ".mp4", false }, { "mov64", ".mov", false } };
    for (const Case& c : cases) {
        const uint32_t seed = newSeed();
        SCOPED_TRACE(std::string(c.keyword) + " seed " + std::to_string(seed));
        Orvik::Test::CTempDir dir;
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile(c.keyword);
        ASSERT_TRUE(convertor->open(dir.path(std::string("cam") + c.extension).c_str()));
        for (int code : Rig::feed(*convertor.get(), stream, seed)) {
            // Only pieces too short to tell the format are refused.
            EXPECT_EQ(streamConvertErrorParam, code);
        }
        ASSERT_TRUE(convertor->close());
        int64_t files = 0;
        convertor->getParam("filecount", &files);
        if (c.splits) {
            EXPECT_GE(files, 3);
        } else {
            EXPECT_EQ(1, files);
        }
        std::vector<std::string> md5s;
        size_t soundPackets = 0;
        for (int64_t i = 0; i < files; ++i) {
            const std::string name = std::string("cam") + (i == 0 ? "" : "_" + std::to_string(i)) + c.extension;
            SCOPED_TRACE(name);
            const std::string path = dir.path(name);
            const std::vector<std::string> own = Rig::videoMd5s(path);
            EXPECT_FALSE(own.empty());
            md5s.insert(md5s.end(), own.begin(), own.end());
            soundPackets += Rig::packetFlags(path, "a:0").size();
            EXPECT_EQ("", Rig::decodeErrors(path));
            if (c.splits) {
                EXPECT_LE(static_cast<uint64_t>(Orvik::Test::fileSize(path)), limit);
            }
        }
        EXPECT_EQ(video.md5s, md5s);
        // 8 s of sound at 8 kHz in AAC frames of 1024 samples, each file's
        // last part short of a frame at most lost.
        EXPECT_GE(soundPackets + static_cast<size_t>(files), 62u);
    }
}

// An image of pieces put at their offsets.
struct Container {
    std::string bytes;
    void put(const unsigned char* data, int length, int64_t offset)
    {
        if (bytes.size() < static_cast<size_t>(offset) + length) {
            bytes.resize(static_cast<size_t>(offset) + length);
        }
        bytes.replace(static_cast<size_t>(offset), length, reinterpret_cast<const char*>(data), length);
    }
};

class CCallbackSink {
public:
    void onPiece(ConvertorProperties& properties, IStreamConvertorData* data)
    {
        const int64_t offset = properties["fileoffset"];
        const unsigned char* bytes = data->getData();
        // Each container starts with its file-type box at offset 0.
        if (offset == 0 && data->getLength() >= 8 && memcmp(bytes + 4, "ftyp", 4) == 0) {
            containers.emplace_back();
        }
        ASSERT_FALSE(containers.empty());
        EXPECT_EQ(0, properties["offsettype"]);
        containers.back().put(bytes, data->getLength(), offset);
    }
    std::vector<Container> containers;
};

// A split of a conversion without a file hands the next container to the
// function as well, from offset 0, and creates no file anywhere.
TEST(StreamToFilePeersTest, CallbackSplitGoesToTheCallbackOnly)
{
    const SourceClip& large = Rig::h264Clip("640x360", 2);
    const SourceClip& small = Rig::h264Clip("320x240", 2);
    const std::string stream
        = Rig::vxav(large.units, Rig::optionsFor("640x360")) + Rig::vxav(small.units, Rig::optionsFor("320x240"));
    Orvik::Test::CTempDir dir;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path(""));
    CCallbackSink sink;
    {
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        ASSERT_TRUE(convertor->openCallback(ConvertorOutputProc(&CCallbackSink::onPiece, &sink)));
        convertor->setParam("convertmode", int64_t { 1 });
        Rig::feed(*convertor.get(), stream, newSeed());
        ASSERT_TRUE(convertor->close());
    }
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("")));
    ASSERT_EQ(2u, sink.containers.size());
    const SourceClip* clips[] = { &large, &small };
    for (size_t i = 0; i < 2; ++i) {
        const std::string path = dir.path("piece" + std::to_string(i) + ".mp4");
        Orvik::Test::writeFile(path, sink.containers[i].bytes);
        EXPECT_EQ(clips[i]->md5s, Rig::videoMd5s(path)) << i;
    }
}

// A stream whose frames carry no rate in their header: the rate comes from
// their timestamps.
TEST(StreamToFilePeersTest, FrameRateFromTimestampsWhenTheFramesHaveNone)
{
    std::vector<Rig::AccessUnit> units = Rig::h264Clip("320x240", 2).units;
    for (size_t i = 0; i < units.size(); ++i) {
        units[i].timeMs = 100.0 * static_cast<double>(i);
    }
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.frameRate = 0;
    Orvik::Test::CTempDir dir;
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(dir.path("ten.mp4").c_str()));
    Rig::feed(*convertor.get(), Rig::vxav(units, options), newSeed());
    ASSERT_TRUE(convertor->close());
    EXPECT_EQ("10/1", Rig::streamEntry(dir.path("ten.mp4"), "v:0", "avg_frame_rate"));
    EXPECT_EQ(units.size(), Rig::videoMd5s(dir.path("ten.mp4")).size());
}

// What the MP4 writer does not take: H.265 key frames are refused with 2;
// audio alone makes no track; audio other than AAC is left out; video before
// the first key frame is dropped.
TEST(StreamToFilePeersTest, WhatMp4DoesNotTake)
{
    struct Case {
        const char* name;
        std::string stream;
        int errorTwo;
        std::vector<std::string> video;
        // ffprobe's codec type of the audio track; empty: none.
        const char* audio;
    };
    Rig::MakerOptions h265 = Rig::optionsFor();
    h265.videoCodec = StreamSvr::vxavVideoH265;
    const std::vector<Rig::AccessUnit> hevc
        = StreamParser::VxavTest::clipUnits(ClipKind::H265, StreamParser::VxavTest::elementaryClip(ClipKind::H265, 2));
    size_t keys = 0;
    for (const Rig::AccessUnit& unit : hevc) {
        keys += unit.key ? 1 : 0;
    }
    ASSERT_GT(keys, 0u);
    const SourceClip& video = Rig::h264Clip("320x240", 2);
    Rig::MakerOptions alaw = Rig::optionsFor("320x240");
    alaw.audioCodec = StreamSvr::vxavAudioG711A;
    alaw.audioRateCode = StreamSvr::vxavRate8000;
    const std::vector<Rig::AccessUnit> alawUnits
        = StreamParser::VxavTest::clipUnits(ClipKind::Alaw, StreamParser::VxavTest::elementaryClip(ClipKind::Alaw, 2));
    // From the 10th frame on: P frames up to the second key frame at 25.
    const std::vector<Rig::AccessUnit> late(video.units.begin() + 10, video.units.end());
    ASSERT_TRUE(video.units[25].key);
    const Case cases[] = {
        { "h265", Rig::vxav(hevc, h265), static_cast<int>(keys), {}, "" },
        { "aac only", Rig::vxav(Rig::aacClip(2).units, Rig::optionsFor()), 0, {}, "" },
        { "h264 and a-law, re-encoded", Rig::vxav(StreamParser::VxavTest::interleave(video.units, alawUnits), alaw), 0,
            video.md5s, "audio" },
        { "starting with P frames", Rig::vxav(late, Rig::optionsFor("320x240")), 0,
            std::vector<std::string>(video.md5s.begin() + 25, video.md5s.end()), "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("none.mp4");
        CStreamConvManager* manager = CStreamConvManager::instance();
        ConversionContext* context = nullptr;
        ASSERT_EQ(0, manager->openFile(3, path.c_str(), &context, 0));
        std::vector<int> codes;
        manager->setErrorCallback(
            [](int code, void* user) { static_cast<std::vector<int>*>(user)->push_back(code); }, &codes, context);
        EXPECT_EQ(0,
            manager->inputData(
                context, reinterpret_cast<const uint8_t*>(c.stream.data()), static_cast<uint32_t>(c.stream.size())));
        EXPECT_EQ(0, manager->close(context));
        EXPECT_EQ(0, manager->release(context));
        EXPECT_EQ(std::vector<int>(static_cast<size_t>(c.errorTwo), 2), codes);
        EXPECT_EQ(c.video, Rig::videoMd5s(path));
        EXPECT_EQ(c.video.empty() ? "" : "video", Rig::streamEntry(path, "v", "codec_type"));
        EXPECT_EQ(c.audio, Rig::streamEntry(path, "a", "codec_type"));
    }
}

// The recorder of an H.265 camera learns that MP4 refuses its pictures:
// the input that holds a key frame answers false with 2, and the file has
// no track; H.264 input of the same recorder is taken.
TEST(StreamToFilePeersTest, RefusedVideoCodecIsTheRecordersResult)
{
    Rig::MakerOptions h265 = Rig::optionsFor();
    h265.videoCodec = StreamSvr::vxavVideoH265;
    const std::string hevc = Rig::vxav(
        StreamParser::VxavTest::clipUnits(ClipKind::H265, StreamParser::VxavTest::elementaryClip(ClipKind::H265, 2)),
        h265);
    const std::string avc = Rig::vxav(Rig::h264Clip("320x240", 2).units, Rig::optionsFor("320x240"));
    struct Case {
        const char* name;
        const std::string& stream;
        bool taken;
    };
    const Case cases[] = { { "h265", hevc, false }, { "h264", avc, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("cam.mp4");
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        ASSERT_TRUE(convertor->open(path.c_str()));
        Infra::setLastError(0);
        EXPECT_EQ(c.taken,
            convertor->inputData(
                reinterpret_cast<const unsigned char*>(c.stream.data()), static_cast<unsigned int>(c.stream.size())));
        EXPECT_EQ(c.taken ? 0 : streamConvertErrorCodec, Infra::getLastError());
        ASSERT_TRUE(convertor->close());
        EXPECT_EQ(c.taken ? "video" : "", Rig::streamEntry(path, "v", "codec_type"));
    }
}

// A raw H.264 stream's last picture ends only with the stream: closing the
// conversion writes it, into every target.
TEST(StreamToFilePeersTest, RawH264KeepsItsLastPicture)
{
    const SourceClip& video = Rig::h264Clip("320x240", 2);
    const std::string stream = Orvik::Test::readFile(video.path);
    const TargetCase targets[] = { { "MP4", ".mp4" }, { "avi", ".avi" }, { "flv", ".flv" }, { "vxps", ".ps" } };
    for (const TargetCase& target : targets) {
        const uint32_t seed = newSeed();
        SCOPED_TRACE(std::string(target.keyword) + " seed " + std::to_string(seed));
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path(std::string("raw") + target.extension);
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile(target.keyword);
        ASSERT_TRUE(convertor->open(path.c_str()));
        Rig::feed(*convertor.get(), stream, seed);
        ASSERT_TRUE(convertor->close());
        EXPECT_EQ(video.md5s, Rig::videoMd5s(path));
    }
}

// A camera's H.264 with G.711 (A-law, mu-law): the audio becomes an AAC track
// of the same rate and length that decodes to the source's tone.
TEST(StreamToFilePeersTest, G711BecomesAnAacTrack)
{
    const SourceClip& video = Rig::h264Clip("320x240", 10);
    const std::string alawPath = StreamParser::VxavTest::elementaryClip(ClipKind::Alaw, 10);
    const std::string mulawPath
        = StreamSvr::Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 10 -c:a pcm_mulaw -f mulaw", "ul");
    // The mu-law tone in 40 ms frames, as a camera sends them.
    const std::string mulaw = Orvik::Test::readFile(mulawPath);
    std::vector<Rig::AccessUnit> mulawUnits;
    for (size_t at = 0; at < mulaw.size(); at += 320) {
        mulawUnits.push_back({ mulaw.substr(at, 320), 'A', at / 8.0, true });
    }
    struct Case {
        const char* name;
        uint8_t codec;
        std::vector<Rig::AccessUnit> units;
        // The source file and what ffmpeg needs to read it.
        std::string path;
        const char* input;
    };
    const Case cases[] = {
        { "a-law", StreamSvr::vxavAudioG711A, StreamParser::VxavTest::clipUnits(ClipKind::Alaw, alawPath), alawPath,
            "" },
        { "mu-law", StreamSvr::vxavAudioG711U, mulawUnits, mulawPath, "-f mulaw -ar 8000 -ac 1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig::MakerOptions options = Rig::optionsFor("320x240");
        options.audioCodec = c.codec;
        options.audioRateCode = StreamSvr::vxavRate8000;
        const std::string stream = Rig::vxav(StreamParser::VxavTest::interleave(video.units, c.units), options);
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("cam.mp4");
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        ASSERT_TRUE(convertor->open(path.c_str()));
        const uint32_t seed = newSeed();
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (int code : Rig::feed(*convertor.get(), stream, seed)) {
            // Only pieces too short to tell the format are refused.
            EXPECT_EQ(streamConvertErrorParam, code);
        }
        ASSERT_TRUE(convertor->close());
        EXPECT_EQ(video.md5s, Rig::videoMd5s(path));
        EXPECT_EQ("", Rig::decodeErrors(path));
        EXPECT_EQ("aac", Rig::streamEntry(path, "a", "codec_name"));
        EXPECT_EQ("8000", Rig::streamEntry(path, "a", "sample_rate"));
        EXPECT_EQ("1", Rig::streamEntry(path, "a", "channels"));
        const double videoSeconds = std::stod(Rig::streamEntry(path, "v", "duration"));
        const double audioSeconds = std::stod(Rig::streamEntry(path, "a", "duration"));
        EXPECT_NEAR(videoSeconds, audioSeconds, 1024.0 / 8000) << videoSeconds << " " << audioSeconds;
        RecordProperty(std::string(c.name) + "_video_seconds", std::to_string(videoSeconds));
        RecordProperty(std::string(c.name) + "_audio_seconds", std::to_string(audioSeconds));
        const std::vector<int16_t> source = Orvik::Test::Audio::decoded(c.path, c.input);
        const std::vector<int16_t> track = Orvik::Test::Audio::decoded(path);
        const double snr = Orvik::Test::Audio::alignedSnr(source, track, 0, 2100, 1600);
        EXPECT_GE(snr, 20);
        RecordProperty(std::string(c.name) + "_snr_db", std::to_string(snr));
    }
}

// A live recording starts wherever the camera's stream is: a flash and its
// beep play together in the file, whether the first key frame comes 400 ms
// after the start or at once, whatever the length of the camera's sound
// frames and whether it sends each as it starts or once it is complete.
TEST(StreamToFilePeersTest, RecordingStartedBetweenKeyFramesKeepsSoundWithPictures)
{
    const Rig::FlashBeepClip camera = Rig::flashBeepClip();
    struct Case {
        const char* name;
        // Where the recording starts in the camera's stream; its first key
        // frame is at 1000 ms.
        double startMs;
        double soundFrameMs;
        bool sentWhenComplete;
    };
    const Case cases[] = {
        { "400 ms before a key frame, 40 ms sound frames", 600, 40, false },
        { "400 ms before a key frame, 64 ms sound frames", 600, 64, false },
        { "400 ms before a key frame, 64 ms sound frames sent when complete", 600, 64, true },
        { "at a key frame", 1000, 40, false },
    };
    for (const Case& c : cases) {
        const uint32_t seed = newSeed();
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
        const std::string stream
            = Rig::vxav(Rig::flashBeepUnits(camera, c.startMs, c.soundFrameMs, c.sentWhenComplete), Rig::flashBeepOptions());
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("live.mp4");
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        ASSERT_TRUE(convertor->open(path.c_str()));
        Rig::feed(*convertor.get(), stream, seed);
        ASSERT_TRUE(convertor->close());
        Rig::expectSoundWithPictures(path, 3, 0.48);
    }
}

// A split at a size change: the sound the encoder holds at that key frame
// ends the first file, and the second starts its sound with its first
// picture.
TEST(StreamToFilePeersTest, SplitFilesKeepSoundWithPictures)
{
    const std::string stream
        = Rig::vxav(Rig::flashBeepUnits(Rig::flashBeepClip("320x240"), 600, 40, false), Rig::flashBeepOptions("320x240"))
        + Rig::vxav(
            Rig::flashBeepUnits(Rig::flashBeepClip("640x360"), 0, 40, false, 4000), Rig::flashBeepOptions("640x360"));
    Orvik::Test::CTempDir dir;
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(dir.path("cam.mp4").c_str()));
    EXPECT_TRUE(convertor->setParam("convertmode", int64_t { 1 }));
    Rig::feed(*convertor.get(), stream, newSeed());
    ASSERT_TRUE(convertor->close());
    int64_t files = 0;
    convertor->getParam("filecount", &files);
    ASSERT_EQ(2, files);
    for (const char* name : { "cam.mp4", "cam_1.mp4" }) {
        SCOPED_TRACE(name);
        Rig::expectSoundWithPictures(dir.path(name), 3, 0.48);
    }
}

// FLV declares stereo at 44 kHz for every AAC stream: the track takes its
// channels and rate from the stream's own configuration, so mono sound
// stays mono (not left only).
TEST(StreamToFilePeersTest, AacTrackHasTheChannelsOfItsConfiguration)
{
    struct Case {
        const char* name;
        const char* channels;
        const char* rate;
    };
    const Case cases[] = { { "mono", "1", "16000" }, { "stereo", "2", "22050" } };
    for (const Case& c : cases) {
        const uint32_t seed = newSeed();
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
        const std::string sound = std::string("sine=f=440:r=") + c.rate;
        const std::string flv = StreamSvr::Rig::clip("-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i " + sound
                + " -t 2 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ac " + c.channels + " -f flv",
            "flv");
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("flv.mp4");
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        ASSERT_TRUE(convertor->open(path.c_str()));
        Rig::feed(*convertor.get(), Orvik::Test::readFile(flv), seed);
        ASSERT_TRUE(convertor->close());
        EXPECT_EQ("aac", Rig::streamEntry(path, "a", "codec_name"));
        EXPECT_EQ(c.channels, Rig::streamEntry(path, "a", "channels"));
        EXPECT_EQ(c.rate, Rig::streamEntry(path, "a", "sample_rate"));
        EXPECT_EQ("", Rig::decodeErrors(path));
    }
}

// Sound too short for the encoder's look-ahead comes out only with the flush
// at the end, in the format of the frames it came from.
TEST(StreamToFilePeersTest, ShortSoundComesWithTheFlush)
{
    const SourceClip& video = Rig::h264Clip("320x240", 2);
    std::vector<Rig::AccessUnit> alawUnits = StreamParser::VxavTest::clipUnits(
        ClipKind::Alaw, StreamParser::VxavTest::elementaryClip(ClipKind::Alaw, 2));
    // 1100 samples: one AAC frame, held back by the encoder until the end.
    ASSERT_GE(alawUnits[0].bytes.size(), 1100u);
    alawUnits.resize(1);
    alawUnits[0].bytes.resize(1100);
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.audioCodec = StreamSvr::vxavAudioG711A;
    options.audioRateCode = StreamSvr::vxavRate8000;
    const std::string stream = Rig::vxav(StreamParser::VxavTest::interleave(video.units, alawUnits), options);
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("short.mp4");
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(path.c_str()));
    Rig::feed(*convertor.get(), stream, newSeed());
    ASSERT_TRUE(convertor->close());
    EXPECT_EQ("", Rig::decodeErrors(path));
    EXPECT_EQ("8000", Rig::streamEntry(path, "a", "sample_rate"));
    EXPECT_EQ("1", Rig::streamEntry(path, "a", "channels"));
    // The encoder's priming frame, which the edit list skips, and the frame.
    EXPECT_EQ(2u, Rig::packetFlags(path, "a:0").size());
}

// Frames of a whole second of 48 kHz stereo PCM each complete about 47 AAC
// frames per call; every one of them reaches the track.
TEST(StreamToFilePeersTest, LongPcmFramesKeepEveryAacFrame)
{
    const SourceClip& video = Rig::h264Clip("320x240", 4);
    const std::string pcm = Orvik::Test::readFile(
        StreamSvr::Rig::clip("-f lavfi -i sine=f=440:r=48000 -t 4 -ac 2 -f s16le", "raw"));
    ASSERT_EQ(4u * 48000 * 4, pcm.size());
    std::vector<Rig::AccessUnit> sound;
    for (size_t second = 0; second < 4; ++second) {
        sound.push_back({ pcm.substr(second * 192000, 192000), 'A', 1000.0 * second, true });
    }
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.audioCodec = StreamSvr::vxavAudioPcm16;
    options.audioRateCode = StreamSvr::vxavRate48000;
    options.audioChannels = 2;
    const std::string stream = Rig::vxav(StreamParser::VxavTest::interleave(video.units, sound), options);
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("cam.mp4");
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(path.c_str()));
    Rig::feed(*convertor.get(), stream, newSeed());
    ASSERT_TRUE(convertor->close());
    EXPECT_EQ("", Rig::decodeErrors(path));
    EXPECT_EQ("48000", Rig::streamEntry(path, "a", "sample_rate"));
    EXPECT_EQ("2", Rig::streamEntry(path, "a", "channels"));
    // 187.5 frames of samples; the one short frame is dropped, the
    // encoder's look-ahead frame comes with the flush and its priming frame
    // is written for the edit list to skip.
    EXPECT_EQ(188u, Rig::packetFlags(path, "a:0").size());
    const std::vector<int16_t> back = Orvik::Test::Audio::decoded(path);
    const std::vector<int16_t> source = Orvik::Test::Audio::samplesOf(pcm);
    for (int channel = 0; channel < 2; ++channel) {
        EXPECT_GE(Orvik::Test::Audio::alignedSnr(Orvik::Test::Audio::channelOf(source, 2, channel),
                      Orvik::Test::Audio::channelOf(back, 2, channel), 0, 2100, 9600),
            20);
    }
}

StreamSvr::FrameEncryptConfig regionConfig(const char* key)
{
    StreamSvr::FrameEncryptConfig config = {};
    config.mode = 2;
    config.offset = 16;
    config.length = 170;
    memcpy(config.key, key, 16);
    return config;
}

const char keyCheckConstant[] = "kc01";

// The 0xB3 record a device adds for its key: CRC-32 (by python's zlib) of
// the key's upper-case MD5 text, the constant and the two tail bytes.
std::string keyCheckRecord(const std::string& key)
{
    const std::string hex = Orvik::Test::commandOutput("python3 -c \"import hashlib,zlib,sys; t=hashlib.md5(b'" + key
        + "').hexdigest().upper().encode()+b'" + keyCheckConstant
        + "'+bytes([0x5a,0xa5]); sys.stdout.write('%08x' % zlib.crc32(t))\"");
    const uint32_t crc = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    std::string record("\xB3\x08\0\0\x5a\xa5\0\0", 8);
    StreamParser::VxavTest::putLe16(record, 2, static_cast<uint16_t>(crc));
    StreamParser::VxavTest::putLe16(record, 6, static_cast<uint16_t>(crc >> 16));
    return record;
}

// Errors through the manager's error function with the user value.
struct ErrorLog {
    std::vector<int> codes;
    std::vector<void*> users;
    static void onError(int code, void* user)
    {
        static_cast<ErrorLog*>(user)->codes.push_back(code);
        static_cast<ErrorLog*>(user)->users.push_back(user);
    }
};

// Encrypted regions and the key check of a device stream: the right key
// gives the clear file; a wrong one, while the constant is configured, gives
// 14 per video frame and no frame; with no constant nothing is checked.
TEST(StreamToFilePeersTest, KeyCheckAndEncryptedRegions)
{
    const SourceClip& video = Rig::h264Clip("320x240", 2);
    const char rightKey[] = "clip-region-key!";
    Rig::MakerOptions options = Rig::optionsFor("320x240");
    options.encrypt = true;
    options.encryptConfig = regionConfig(rightKey);
    options.videoRecords = keyCheckRecord(rightKey);
    // The caller's bytes, which decryption must leave as they are.
    std::string stream = Rig::vxav(video.units, options);
    const std::string sent = stream;
    ASSERT_NE(stream, Rig::vxav(video.units, Rig::optionsFor("320x240")));
    struct Case {
        const char* name;
        bool constantSet;
        const char* key;
        bool clear; // the file equals the clip
        size_t frames; // video frames in the file
        int mismatches; // 14s reported
    };
    const size_t all = video.md5s.size();
    const Case cases[] = {
        { "right key", true, rightKey, true, all, 0 },
        { "wrong key", true, "some-other-key!!", false, 0, static_cast<int>(all) },
        { "wrong key, no constant", false, "some-other-key!!", false, all, 0 },
        { "right key, no constant", false, rightKey, true, all, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setStreamKeyCheck(c.constantSet ? keyCheckConstant : "", c.constantSet ? 4 : 0));
        Orvik::Test::CTempDir dir;
        const std::string path = dir.path("key.mp4");
        CStreamConvManager* manager = CStreamConvManager::instance();
        ConversionContext* context = nullptr;
        ASSERT_EQ(0, manager->openFile(3, path.c_str(), &context, 0));
        ErrorLog log;
        manager->setErrorCallback(ErrorLog::onError, &log, context);
        EXPECT_EQ(0, manager->setDecryptKey(context, 1, reinterpret_cast<const uint8_t*>(c.key), 16));
        std::mt19937 random(newSeed());
        std::vector<int> results;
        for (size_t at = 0; at < stream.size();) {
            const size_t length = std::min<size_t>(random() % 65536 + 1, stream.size() - at);
            results.push_back(manager->inputData(
                context, reinterpret_cast<const uint8_t*>(stream.data() + at), static_cast<uint32_t>(length)));
            at += length;
        }
        ASSERT_EQ(sent, stream);
        manager->close(context);
        manager->release(context);
        EXPECT_EQ(std::vector<int>(static_cast<size_t>(c.mismatches), 14), log.codes);
        EXPECT_EQ(std::vector<void*>(static_cast<size_t>(c.mismatches), &log), log.users);
        EXPECT_EQ(c.mismatches > 0, std::count(results.begin(), results.end(), 14) > 0);
        const std::vector<std::string> md5s = Rig::videoMd5s(path);
        EXPECT_EQ(c.frames, md5s.size());
        if (c.clear) {
            EXPECT_EQ(video.md5s, md5s);
        }
    }
    setStreamKeyCheck("", 0);
}

// One frame whose key check fails in a chunk of many: it alone is dropped,
// the frames queued behind it in the same chunk are converted.
TEST(StreamToFilePeersTest, KeyMismatchDropsOnlyItsFrame)
{
    const SourceClip& video = Rig::h264Clip("320x240", 2);
    const char key[] = "clip-region-key!";
    Rig::MakerOptions good = Rig::optionsFor("320x240");
    good.videoRecords = keyCheckRecord(key);
    Rig::MakerOptions bad = good;
    bad.videoRecords = keyCheckRecord("some-other-key!!");
    std::vector<MadeFrame> frames = StreamParser::VxavTest::makeFrames(video.units, good);
    const size_t dropped = 7;
    frames[dropped] = StreamParser::VxavTest::makeFrames(video.units, bad)[dropped];
    const std::string stream = StreamParser::VxavTest::joinFrames(frames);
    ASSERT_TRUE(setStreamKeyCheck(keyCheckConstant, 4));
    Orvik::Test::CTempDir dir;
    const std::string path = dir.path("one-dropped.mp4");
    Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
    ASSERT_TRUE(convertor->open(path.c_str()));
    ASSERT_TRUE(convertor->setParam("encryptkey_aes", reinterpret_cast<const unsigned char*>(key), 16));
    EXPECT_FALSE(convertor->inputData(
        reinterpret_cast<const unsigned char*>(stream.data()), static_cast<unsigned int>(stream.size())));
    EXPECT_EQ(14, Infra::getLastError());
    ASSERT_TRUE(convertor->close());
    setStreamKeyCheck("", 0);
    EXPECT_EQ(Rig::without(video.md5s, dropped), Rig::videoMd5s(path));
}

// Eight recordings at once, each on its own thread.
TEST(StreamToFilePeersTest, ParallelConversions)
{
    const SourceClip& video = Rig::h264Clip("320x240", 2);
    const std::string stream = Rig::vxav(video.units, Rig::optionsFor("320x240"));
    Orvik::Test::CTempDir dir;
    std::vector<std::thread> threads;
    std::vector<int> closed(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
            if (convertor.get() != nullptr && convertor->open(dir.path(std::to_string(i) + ".mp4").c_str())) {
                Rig::feed(*convertor.get(), stream, static_cast<uint32_t>(i), 4096);
                closed[static_cast<size_t>(i)] = convertor->close() ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(1, closed[static_cast<size_t>(i)]);
        EXPECT_EQ(video.md5s, Rig::videoMd5s(dir.path(std::to_string(i) + ".mp4"))) << i;
    }
}

// A target on a full disk: the block that does not fit is refused with 7
// (the recorder then stops), and the frames before it stay playable once
// the file is closed.
TEST(StreamToFilePeersTest, FullDiskReportsTheWriteFailure)
{
    const SourceClip& video = Rig::h264Clip();
    const std::vector<MadeFrame> frames = StreamParser::VxavTest::makeFrames(video.units, Rig::optionsFor());
    const std::string stream = StreamParser::VxavTest::joinFrames(frames);
    Orvik::Test::CTempDir dir;
    const std::string mountPoint = dir.path("small");
    std::filesystem::create_directories(mountPoint);
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small disk";
    }
    Orvik::Test::runInFreshProcess([&] {
        ASSERT_NO_FATAL_FAILURE(Orvik::Test::mountSmallDisk(mountPoint, "1m"));
        const std::string path = mountPoint + "/full.mp4";
        Component::TComPtr<IStreamToFile> convertor = Rig::createStreamToFile();
        ASSERT_TRUE(convertor->open(path.c_str()));
        std::mt19937 random(newSeed());
        size_t accepted = 0; // bytes of the pieces before the refused one
        bool failed = false;
        while (accepted < stream.size() && !failed) {
            const size_t length = std::min<size_t>(random() % 65536 + 1, stream.size() - accepted);
            if (!convertor->inputData(reinterpret_cast<const unsigned char*>(stream.data() + accepted),
                    static_cast<unsigned int>(length))) {
                failed = Infra::getLastError() == streamConvertErrorWrite;
            }
            accepted += failed ? 0 : length;
        }
        ASSERT_TRUE(failed);
        ASSERT_TRUE(convertor->close());
        size_t whole = 0; // frames complete before the refused piece
        for (size_t end = 0; whole < frames.size() && end + frames[whole].bytes.size() <= accepted; ++whole) {
            end += frames[whole].bytes.size();
        }
        ASSERT_GT(whole, 10u);
        ASSERT_LT(whole, video.md5s.size());
        const std::vector<std::string> md5s = Rig::videoMd5s(path);
        ASSERT_GE(md5s.size(), whole);
        EXPECT_EQ(std::vector<std::string>(video.md5s.begin(), video.md5s.begin() + static_cast<long>(whole)),
            std::vector<std::string>(md5s.begin(), md5s.begin() + static_cast<long>(whole)));
    });
}

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
