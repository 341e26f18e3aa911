// The program-stream and VOB demultiplexers over streams ffmpeg writes and
// streams of our own program-stream packer, fed through a stream handle in
// pieces: each video frame is ffmpeg's packet of the same stream (its bytes
// cut from ffmpeg's "-c copy" output by ffprobe's packet sizes), kinds and
// times are ffprobe's, the audio joined is ffmpeg's, and the last frames come
// at SP_ParseEnd. Hand-made packs cover what no writer makes.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/formats/ps.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::ApiRun;
using Feed::FedFrame;
using Feed::feedApi;

struct Probed {
    std::vector<std::string> frames;
    // -1 where ffprobe has none.
    std::vector<long long> pts;
    std::vector<int> kinds;
};

std::string ffmpegData(const std::string& path, const std::string& stream)
{
    return Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:" + stream + " -c copy -f data -");
}

// ffmpeg's packets of the video stream, cut from its "-c copy" output by
// ffprobe's packets of that output (written as a raw stream of the format
// given, where each packet has a position of its own), with the kinds of
// their pictures, and the times of the stream's packets in the container.
Probed probeVideo(const std::string& path, const std::string& rawFormat, Orvik::Test::CTempDir& dir)
{
    Probed probed;
    const std::string es = ffmpegData(path, "v:0");
    const std::string raw = dir.path(rawFormat == "mpegvideo" ? "video.m2v" : "video." + rawFormat);
    Orvik::Test::writeFile(raw, es);
    std::istringstream lines(Orvik::Test::commandOutput(
        "ffprobe -v error -f " + rawFormat + " -show_entries packet=size -of csv=p=0 '" + raw + "'"));
    std::string line;
    size_t at = 0;
    while (std::getline(lines, line)) {
        const size_t size = static_cast<size_t>(atoll(line.c_str()));
        if (size == 0) {
            continue;
        }
        probed.frames.push_back(es.substr(at, size));
        at += size;
    }
    EXPECT_EQ(es.size(), at) << "ffprobe's packets are not ffmpeg's stream";
    std::istringstream times(Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + path + "'"));
    while (std::getline(times, line)) {
        if (!line.empty()) {
            probed.pts.push_back(isdigit(static_cast<unsigned char>(line[0])) ? atoll(line.c_str()) : -1);
        }
    }
    std::vector<StreamSvr::MpegTest::ProbedPacket> frames = StreamSvr::MpegTest::probe(raw, "v:0", "frame");
    std::stable_sort(frames.begin(), frames.end(),
        [](const StreamSvr::MpegTest::ProbedPacket& a, const StreamSvr::MpegTest::ProbedPacket& b) {
            return a.pos < b.pos;
        });
    for (const auto& frame : frames) {
        probed.kinds.push_back(frame.pictType == "I" ? SP_VIDEO_I : frame.pictType == "B" ? SP_VIDEO_B : SP_VIDEO_P);
    }
    return probed;
}

// Equal frame lists; a difference names the first frame that differs.
void expectFrames(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(expected[i] == actual[i]) << "frame " << i << ": " << actual[i].size() << " bytes, expected "
                                              << expected[i].size();
    }
}

std::string be16(int value)
{
    return std::string { static_cast<char>(value >> 8), static_cast<char>(value) };
}

// A pack holding only a program stream map of (stream id, stream type)
// entries; the CRC is not checked by readers and left zero.
std::string mapPack(const std::vector<std::pair<uint8_t, uint8_t>>& entries, const std::string& packHeader)
{
    std::string map;
    for (const auto& e : entries) {
        map += static_cast<char>(e.second);
        map += static_cast<char>(e.first);
        map += be16(0);
    }
    std::string body = std::string("\x80\x01", 2) + be16(0) + be16(static_cast<int>(map.size())) + map + std::string(4, '\0');
    return packHeader + std::string("\x00\x00\x01\xBC", 4) + be16(static_cast<int>(body.size())) + body;
}

struct PsCase {
    const char* name;
    // ffmpeg's arguments, or null for our packer.
    const char* ffmpegArgs;
    // Our packer's video encode type and whether AAC goes beside it.
    int packerVideo;
    bool packerAudio;
    // A map pack put in front of ffmpeg's file; empty: none.
    std::vector<std::pair<uint8_t, uint8_t>> map;
    int32_t presetType;
    // What detection finds.
    int32_t detectedType;
    int32_t videoEncode;
    int32_t audioEncode;
    // Times as ffprobe's. Not for MPEG-2: ffprobe fills in times from the
    // picture headers, and VOB pictures are timed by the last video PES.
    bool ownTimes;
    const char* rawFormat;
};

const char* const h264Vob = "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                            "-t 2 -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a mp2 -f vob";
const char* const mpeg2Vob = "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                             "-t 2 -c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f vob";

const PsCase psCases[] = {
    // ffmpeg writes no map: H.264 goes in stream 0xE2, MPEG audio in 0xC0.
    { "H264Mp2NoMap", h264Vob, 0, false, {}, SP_STREAM_PS, SP_STREAM_PS, SP_VIDEO_H264_ES, -1, true, "h264" },
    { "H264Mp2Map", h264Vob, 0, false, { { 0xE2, 0x1B }, { 0xC0, 0x03 } }, SP_STREAM_PS, SP_STREAM_PS,
        SP_VIDEO_H264_ES, SP_AUDIO_MPA, true, "h264" },
    { "Mpeg2Mp2Map", mpeg2Vob, 0, false, { { 0xE0, 0x02 }, { 0xC0, 0x04 } }, SP_STREAM_PS, SP_STREAM_PS,
        SP_VIDEO_MPEG2, SP_AUDIO_MPA, false, "mpegvideo" },
    { "H264AacPacker", nullptr, StreamSvr::encodeTypeH264, true, {}, SP_STREAM_PS, SP_STREAM_PS, SP_VIDEO_H264_ES,
        SP_AUDIO_AAC, true, "h264" },
    { "H265Packer", nullptr, StreamSvr::encodeTypeH265, false, {}, SP_STREAM_PS, SP_STREAM_PS, SP_VIDEO_H265, -1,
        true, "hevc" },
    { "Mpeg2Mp2Dvd",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
        "-c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f dvd",
        0, false, {}, SP_STREAM_VOB, SP_STREAM_VOB, SP_VIDEO_MPEG2, SP_AUDIO_MPA, false, "mpegvideo" },
};

void PrintTo(const PsCase& c, std::ostream* out)
{
    *out << c.name;
}

// The case's stream, written to path for ffprobe.
std::string makeStream(const PsCase& c, Orvik::Test::CTempDir& dir, std::string* path)
{
    std::string stream;
    if (c.ffmpegArgs != nullptr) {
        stream = Orvik::Test::readFile(StreamSvr::Rig::clip(c.ffmpegArgs, "vob"));
        if (!c.map.empty() && stream.size() > 14) {
            stream = mapPack(c.map, stream.substr(0, 14)) + stream;
        }
    } else {
        const bool h265 = c.packerVideo == StreamSvr::encodeTypeH265;
        const std::string clip = StreamSvr::Rig::clip(
            std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 ")
                + (h265 ? "-c:v libx265 -x265-params log-level=error:keyint=12:bframes=0 -pix_fmt yuv420p"
                        : "-c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p"),
            h265 ? "hevc" : "h264");
        std::vector<StreamSvr::MpegTest::SourceFrame> audio;
        if (c.packerAudio) {
            audio = StreamSvr::MpegTest::sourceFrames(StreamSvr::MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
        }
        stream = StreamSvr::MpegTest::encode(StreamSvr::packetTypePs,
            StreamSvr::MpegTest::interleave(StreamSvr::MpegTest::sourceFrames(clip, 40, false), audio), c.packerVideo,
            c.packerAudio ? StreamSvr::encodeTypeAac : 0);
    }
    *path = dir.path("stream.mpg");
    Orvik::Test::writeFile(*path, stream);
    return stream;
}

class PsStreamTest : public ::testing::TestWithParam<PsCase> {
};

TEST_P(PsStreamTest, PiecesGiveFfmpegsFramesWithFfprobesKindsAndTimes)
{
    const PsCase& c = GetParam();
    Orvik::Test::CTempDir dir("psstream");
    std::string path;
    const std::string stream = makeStream(c, dir, &path);
    ASSERT_FALSE(stream.empty());
    const Probed video = probeVideo(path, c.rawFormat, dir);
    ASSERT_FALSE(video.frames.empty());
    const bool withAudio = c.audioEncode != -1 || c.ffmpegArgs != nullptr;
    const std::string audio = withAudio ? ffmpegData(path, "a:0") : std::string();
    std::mt19937 random(7);
    const struct {
        int32_t type;
        size_t maxPiece;
    } runs[] = { { c.presetType, 0 }, { 0, 65536 }, { c.presetType, 4096 }, { c.presetType, 300 } };
    for (const auto& r : runs) {
        SCOPED_TRACE("type " + std::to_string(r.type) + ", pieces up to " + std::to_string(r.maxPiece));
        ApiRun run = feedApi(r.type, stream, random, r.maxPiece);
        std::vector<std::string> frames;
        std::vector<long long> times;
        std::vector<int> kinds;
        std::string audioJoined;
        size_t lastVideo = 0;
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const FedFrame& f = run.frames[i];
            EXPECT_EQ(c.detectedType, f.info.stream_type);
            if (f.info.frame_type == SP_FRAME_VIDEO) {
                frames.push_back(f.frame);
                times.push_back(f.info.timestamp);
                kinds.push_back(f.info.frame_sub_type);
                EXPECT_EQ(c.videoEncode, f.info.encode_type);
                EXPECT_EQ(320, f.info.width);
                EXPECT_EQ(240, f.info.height);
                lastVideo = i;
            } else {
                ASSERT_EQ(SP_FRAME_AUDIO, f.info.frame_type);
                audioJoined += f.body;
                EXPECT_EQ(c.audioEncode, f.info.encode_type);
            }
        }
        expectFrames(video.frames, frames);
        EXPECT_EQ(video.kinds, kinds);
        if (c.ownTimes) {
            for (size_t i = 0; i < times.size() && i < video.pts.size(); ++i) {
                if (video.pts[i] >= 0) {
                    EXPECT_EQ(video.pts[i] / 90, times[i]) << "frame " << i;
                }
            }
        }
        EXPECT_TRUE(audioJoined == audio) << "audio " << audioJoined.size() << " of " << audio.size() << " bytes";
        // The last picture waits for the end of the stream.
        ASSERT_GE(run.atEnd, 1u);
        EXPECT_GE(lastVideo, run.frames.size() - run.atEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, PsStreamTest, ::testing::ValuesIn(psCases),
    [](const ::testing::TestParamInfo<PsCase>& info) { return std::string(info.param.name); });

// A hand-made program stream: pack header, then the packets given.
struct HandPs {
    std::string bytes;

    HandPs& pack()
    {
        bytes += std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14);
        return *this;
    }
    HandPs& pes(uint8_t id, const std::string& payload, long long pts = -1)
    {
        std::string header = pts < 0 ? std::string("\x80\x00\x00", 3) : std::string("\x80\x80\x05", 3);
        if (pts >= 0) {
            header += static_cast<char>(0x21 | ((pts >> 29) & 0x0E));
            header += static_cast<char>(pts >> 22);
            header += static_cast<char>(0x01 | ((pts >> 14) & 0xFE));
            header += static_cast<char>(pts >> 7);
            header += static_cast<char>(0x01 | ((pts << 1) & 0xFE));
        }
        bytes += std::string("\x00\x00\x01", 3) + static_cast<char>(id)
            + be16(static_cast<int>(header.size() + payload.size())) + header + payload;
        return *this;
    }
    HandPs& raw(const std::string& more)
    {
        bytes += more;
        return *this;
    }
};

std::vector<FedFrame> feedHand(int32_t type, const std::string& stream, size_t maxPiece, size_t* atEnd = nullptr)
{
    std::mt19937 random(3);
    ApiRun run = feedApi(type, stream, random, maxPiece);
    if (atEnd != nullptr) {
        *atEnd = run.atEnd;
    }
    return run.frames;
}

// Odd streams: each gives exactly the pictures and sound put in.
TEST(PsStreamHandMadeTest, PicturesAcrossPesAndPacksAndTheLastAtTheEnd)
{
    const std::vector<StreamSvr::MpegTest::SourceFrame> clip
        = StreamSvr::MpegTest::sourceFrames(StreamSvr::MpegTest::h264Clip(), 40, false);
    ASSERT_GE(clip.size(), 3u);
    const std::string& a = clip[0].bytes;
    const std::string& b = clip[1].bytes;
    const std::string& c = clip[2].bytes;
    ASSERT_GT(a.size(), 2000u);
    ASSERT_GT(c.size(), 100u);
    HandPs ps;
    // a spans three PES in two packs; b and the start of c share one PES;
    // two audio PES in one pack.
    ps.pack().pes(0xE0, a.substr(0, 1000), 9000).pes(0xE0, a.substr(1000, 1000));
    ps.pack().pes(0xE0, a.substr(2000), -1).pes(0xC0, "sound1", 9000).pes(0xC0, "sound2", 10800);
    ps.pack().pes(0xE0, b + c.substr(0, 100), 12600).pes(0xBE, std::string(50, '\xFF'));
    ps.pack().pes(0xE0, c.substr(100), -1);
    // Whole, and a pack start code split 2 + 2 and everything else in
    // pieces down to single bytes.
    for (size_t maxPiece : { size_t(0), size_t(2), size_t(7), size_t(300) }) {
        SCOPED_TRACE(maxPiece);
        size_t atEnd = 0;
        std::vector<FedFrame> frames = feedHand(SP_STREAM_PS, ps.bytes, maxPiece, &atEnd);
        std::vector<std::string> pictures;
        std::vector<std::string> sound;
        std::vector<int> sequences;
        std::vector<int> times;
        for (const FedFrame& f : frames) {
            if (f.info.frame_type == SP_FRAME_VIDEO) {
                pictures.push_back(f.frame);
                times.push_back(f.info.timestamp);
                EXPECT_EQ(SP_VIDEO_H264_ES, f.info.encode_type);
            } else {
                sound.push_back(f.frame);
                sequences.push_back(f.info.sequence);
            }
        }
        expectFrames({ a, b, c }, pictures);
        // Each picture has the time of the PES it starts in, not the last one
        // seen, which is the next picture's.
        EXPECT_EQ((std::vector<int> { 100, 140, 140 }), times);
        EXPECT_EQ((std::vector<std::string> { "sound1", "sound2" }), sound);
        EXPECT_EQ((std::vector<int> { 1, 2 }), sequences);
        EXPECT_EQ(1u, atEnd);
    }
}

// The stream map names MPEG-2 video (0x02), so pictures that start codes
// alone leave undetected come typed; H.265 (0x24) is left to detection: its
// pictures before the first parameter set are dropped, the rest come typed.
TEST(PsStreamHandMadeTest, MappedCodecsReachTheAssembler)
{
    const std::string idr = std::string("\x00\x00\x00\x01\x26\x01\xAF", 7) + std::string(400, '\x11');
    const std::string vps = std::string("\x00\x00\x00\x01\x40\x01\x0C", 7) + std::string(20, '\x55');
    const std::string trail = std::string("\x00\x00\x00\x01\x02\x01\xD0", 7) + std::string(300, '\x22');
    const std::string mpeg2I
        = std::string("\x00\x00\x01\x00\x00\x0F\xFF\xF8", 8) + std::string("\x00\x00\x01\x01", 4) + std::string(400, '\x33');
    const std::string mpeg2P
        = std::string("\x00\x00\x01\x00\x00\x57\xFF\xF8", 8) + std::string("\x00\x00\x01\x01", 4) + std::string(300, '\x44');
    const struct {
        uint8_t streamType;
        std::vector<std::string> payloads;
        std::vector<std::string> pictures;
        int32_t encode;
    } cases[] = {
        { 0x24, { idr, vps + idr, trail }, { vps + idr, trail }, SP_VIDEO_H265 },
        { 0x02, { mpeg2I, mpeg2P }, { mpeg2I, mpeg2P }, SP_VIDEO_MPEG2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.streamType));
        HandPs ps;
        ps.raw(mapPack({ { 0xE0, c.streamType } }, std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14)));
        int pts = 3600;
        for (const std::string& payload : c.payloads) {
            ps.pack().pes(0xE0, payload, pts);
            pts += 3600;
        }
        std::vector<FedFrame> frames = feedHand(SP_STREAM_PS, ps.bytes, 0);
        std::vector<std::string> pictures;
        for (const FedFrame& f : frames) {
            pictures.push_back(f.frame);
            EXPECT_EQ(c.encode, f.info.encode_type);
        }
        EXPECT_TRUE(c.pictures == pictures) << pictures.size() << " pictures";
    }
}

// A VOB pack shorter than 2048 bytes is skipped; the packs behind it are
// read.
TEST(PsStreamHandMadeTest, VobPackOfAnotherLengthIsSkipped)
{
    const std::string vob = Orvik::Test::readFile(StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
        "-c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f dvd",
        "vob"));
    ASSERT_GT(vob.size(), 20 * 2048u);
    auto count = [](const std::vector<FedFrame>& frames, int32_t kind) {
        return std::count_if(frames.begin(), frames.end(), [kind](const FedFrame& f) { return f.info.frame_type == kind; });
    };
    const std::vector<FedFrame> whole = feedHand(SP_STREAM_VOB, vob, 4096);
    // The tenth pack loses its last 100 bytes.
    const std::string cut = vob.substr(0, 10 * 2048 - 100) + vob.substr(10 * 2048);
    const std::vector<FedFrame> damaged = feedHand(SP_STREAM_VOB, cut, 4096);
    const long audio = count(whole, SP_FRAME_AUDIO);
    const long video = count(whole, SP_FRAME_VIDEO);
    ASSERT_GT(video, 40);
    // One pack of sound or picture is gone; a damaged picture may merge.
    EXPECT_GE(count(damaged, SP_FRAME_AUDIO) + count(damaged, SP_FRAME_VIDEO), audio + video - 2);
    EXPECT_TRUE(whole.back().frame == damaged.back().frame);
}

// The payloads of a pack header, a map and two video PES packets, in order.
TEST(PsStreamHandMadeTest, ExtractPsPayloadsJoinsThePayloads)
{
    HandPs ps;
    ps.raw(mapPack({ { 0xE0, 0x1B } }, std::string("\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14)));
    ps.pes(0xE0, "first", 3600).pes(0xE0, "second");
    CSPBuffer buffer;
    ASSERT_EQ(0, ExtractPsPayloads(reinterpret_cast<const uint8_t*>(ps.bytes.data()), static_cast<int>(ps.bytes.size()),
                     &buffer));
    EXPECT_EQ("firstsecond", std::string(reinterpret_cast<const char*>(buffer.data()), buffer.used()));
    // A packet whose length runs past the block gives what is there.
    std::string cut = ps.bytes.substr(0, ps.bytes.size() - 3);
    CSPBuffer partial;
    ASSERT_EQ(0, ExtractPsPayloads(reinterpret_cast<const uint8_t*>(cut.data()), static_cast<int>(cut.size()), &partial));
    EXPECT_EQ("firstsec", std::string(reinterpret_cast<const char*>(partial.data()), partial.used()));
    EXPECT_EQ(-1, ExtractPsPayloads(reinterpret_cast<const uint8_t*>(cut.data()), 6, &partial));
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
