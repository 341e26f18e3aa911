// Other makers' private stream formats. No outside program writes them:
// maker_streams.py wraps ffmpeg-made H.264 and MPEG-4 frames (and AAC
// frames as sound) in each format, and the frames the demultiplexer hands
// out must be the units fed, in order, typed by the codec found. Headers
// whose lengths leave no body, and the NAL collection, are tables of
// hand-made cases.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/LogicData.h"
#include "streamparser/core/SPBuffer.h"
#include "streamparser/formats/dali.h"
#include "streamparser/formats/othermaker.h"
#include "streamparser/formats/registry.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;
using StreamSvr::MpegTest::SourceFrame;

struct Unit {
    char kind;
    std::string bytes;
};

std::vector<Unit> clipUnits(const std::string& clip, bool withSound)
{
    std::vector<Unit> units;
    for (const SourceFrame& f : StreamSvr::MpegTest::sourceFrames(clip, 40, false)) {
        units.push_back({ static_cast<char>(f.type), f.bytes });
    }
    if (withSound) {
        std::vector<SourceFrame> sound
            = StreamSvr::MpegTest::sourceFrames(StreamSvr::MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
        // One sound frame after each of the first pictures.
        std::vector<Unit> mixed;
        for (size_t i = 0; i < units.size(); ++i) {
            mixed.push_back(units[i]);
            if (i < sound.size() && i < 20) {
                mixed.push_back({ 'A', sound[i].bytes });
            }
        }
        units.swap(mixed);
    }
    return units;
}

std::string makeStream(const std::string& format, const std::vector<Unit>& units, Orvik::Test::CTempDir& dir)
{
    std::string command = "/usr/bin/python3 " + std::string(STREAMPARSER_TESTS_DIR) + "/maker_streams.py " + format + " '"
        + dir.path(format + ".bin") + "'";
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string path = dir.path(format + std::to_string(i) + ".unit");
        Orvik::Test::writeFile(path, units[i].bytes);
        command += std::string(" ") + units[i].kind + ":'" + path + "'";
    }
    Orvik::Test::commandOutput(command);
    return Orvik::Test::readFile(dir.path(format + ".bin"));
}

struct MakerCase {
    const char* format;
    int32_t type;
    // The units carry sound frames beside the pictures.
    bool sound;
    // The format carries H.264 only.
    bool h264Only;
    // The encode type it gives H.264 (0: SP_VIDEO_H264).
    int32_t h264Encode;
};

const MakerCase makerCases[] = {
    { "sanli", SP_STREAM_SANLI, false, false, 0 },
    { "dvr", SP_STREAM_DVR, false, false, 0 },
    { "pu8000", SP_STREAM_PU8000, true, false, 0 },
    { "mdvrx", SP_STREAM_MDVRX, false, false, 0 },
    { "lvff", SP_STREAM_LVFF, false, false, 0 },
    { "tdwy", SP_STREAM_TDWY, false, false, 0 },
    { "langchi", SP_STREAM_LANGCHI, false, false, 0 },
    { "huanghe", SP_STREAM_HUANGHE, false, false, 0 },
    { "hengyi", SP_STREAM_HENGYI, true, false, 0 },
    { "zwsj", SP_STREAM_ZWSJ, false, false, 0 },
    { "dali", SP_STREAM_DALI, false, false, 0 },
    { "h3c", SP_STREAM_H3C, true, true, 0 },
    { "kaer", SP_STREAM_KAER, true, true, SP_VIDEO_H264_ES },
};

void PrintTo(const MakerCase& c, std::ostream* out)
{
    *out << c.format;
}

class MakerStreamTest : public ::testing::TestWithParam<MakerCase> {
};

TEST_P(MakerStreamTest, FramesAreTheUnitsFedTypedByTheirCodec)
{
    const MakerCase& c = GetParam();
    const struct {
        const char* clip;
        const char* extension;
        int32_t encode;
    } codecs[] = {
        { "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p", "h264",
            SP_VIDEO_H264 },
        { "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -g 12 -bf 0 -f m4v", "m4v", SP_VIDEO_MPEG4 },
    };
    Orvik::Test::CTempDir dir("makerstream");
    for (const auto& codec : codecs) {
        SCOPED_TRACE(codec.extension);
        if (c.h264Only && codec.encode != SP_VIDEO_H264) {
            continue;
        }
        const int32_t encode = codec.encode == SP_VIDEO_H264 && c.h264Encode != 0 ? c.h264Encode : codec.encode;
        const std::vector<Unit> units = clipUnits(StreamSvr::Rig::clip(codec.clip, codec.extension), c.sound);
        const std::string stream = makeStream(c.format, units, dir);
        ASSERT_FALSE(stream.empty());
        std::mt19937 random(13);
        for (size_t maxPiece : { size_t(0), size_t(4096), size_t(100) }) {
            SCOPED_TRACE(maxPiece);
            Feed::ApiRun run = Feed::feedApi(c.type, stream, random, maxPiece);
            std::vector<std::string> pictures;
            std::vector<std::string> sound;
            for (const FedFrame& f : run.frames) {
                ASSERT_EQ(SP_STATUS_OK, f.info.parse_status);
                EXPECT_EQ(c.type, f.info.stream_type);
                if (f.info.frame_type == SP_FRAME_VIDEO) {
                    pictures.push_back(f.body);
                    EXPECT_EQ(encode, f.info.encode_type) << "picture " << pictures.size() << " kind " << f.info.frame_sub_type;
                    if (codec.encode == SP_VIDEO_H264) {
                        EXPECT_EQ(320, f.info.width);
                        EXPECT_EQ(240, f.info.height);
                    }
                } else if (f.info.frame_type == SP_FRAME_AUDIO) {
                    sound.push_back(f.body);
                }
            }
            size_t video = 0;
            size_t audio = 0;
            for (const Unit& unit : units) {
                if (unit.kind == 'A') {
                    ASSERT_LT(audio, sound.size());
                    EXPECT_TRUE(unit.bytes == sound[audio++]) << "sound " << audio;
                } else {
                    ASSERT_LT(video, pictures.size());
                    EXPECT_TRUE(unit.bytes == pictures[video++]) << "picture " << video;
                }
            }
            EXPECT_EQ(video, pictures.size());
            EXPECT_EQ(audio, sound.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MakerStreamTest, ::testing::ValuesIn(makerCases),
    [](const ::testing::TestParamInfo<MakerCase>& info) { return std::string(info.param.format); });

std::string le32(uint32_t v)
{
    return std::string { static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
        static_cast<char>(v >> 24) };
}

std::vector<FedFrame> feedWhole(int32_t type, const std::string& stream)
{
    std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(type));
    return demux != nullptr ? Feed::feedWhole(*demux, stream) : std::vector<FedFrame>();
}

// Length fields shorter than the header part they cover: the frame is
// damaged (status 2), its body never negative, and the frame behind it
// comes out whole.
TEST(MakerStreamHandMadeTest, LengthsShorterThanTheirHeaderGiveDamagedFrames)
{
    const std::string payload = std::string("\x00\x00\x00\x01\x09\x10", 6) + std::string(200, '\x55');
    const struct {
        const char* name;
        int32_t type;
        std::string damaged;
        std::string good;
    } cases[] = {
        // Mdvrx: the next start word 120 bytes on, inside the 168-byte key
        // header.
        { "mdvrx", SP_STREAM_MDVRX, std::string("00dc", 4) + std::string(116, '\0'),
            std::string("01dc", 4) + std::string(60, '\0') + payload + "03wb" + std::string(200, '\0') },
        { "huanghe", SP_STREAM_HUANGHE, std::string("\x00\x00\x01\x0b", 4) + le32(20) + std::string(36, '\0'),
            std::string("\x00\x00\x01\x0b", 4) + le32(uint32_t(payload.size()) + 32) + std::string(36, '\0') + payload
                + std::string("\x00\x00\x01\x0b", 4) },
        { "lvff", SP_STREAM_LVFF, std::string("00dc", 4) + le32(4) + std::string(8, '\0'),
            std::string("00dc", 4) + le32(uint32_t(payload.size()) + 8) + std::string(8, '\0') + payload
                + std::string("00dc", 4) },
        { "hengyi", SP_STREAM_HENGYI, std::string("\x00\x00\x01\xc7\x01", 5) + std::string(9, '\0') + le32(2)
                + std::string(4, '\0'),
            std::string("\x00\x00\x01\xc7\x01", 5) + std::string(9, '\0') + le32(uint32_t(payload.size()) + 4)
                + std::string(4, '\0') + payload + std::string("\x00\x00\x01\xc7", 4) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<FedFrame> frames = feedWhole(c.type, c.damaged + c.good);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(SP_STATUS_NO_HEADER, frames.front().info.parse_status);
        bool found = false;
        for (const FedFrame& f : frames) {
            EXPECT_GE(f.info.body_length, 0);
            found = found || (f.info.parse_status == SP_STATUS_OK && f.body == payload);
        }
        EXPECT_TRUE(found) << "the good frame is lost";
    }
}

// Units in the length-prefixed layout: SPS of 16 bytes, then a unit whose
// length stands in the 2 bytes before its start code.
TEST(MakerStreamHandMadeTest, CollectH264NalsTakesWholeUnitsAndStopsAtBadOnes)
{
    const std::string sps = std::string("\x00\x00\x00\x01\x67", 5) + std::string(11, '\x42');
    const std::string pps = std::string("\x00\x00\x00\x01\x68\xCE\x3C\x80", 8);
    const std::string slice = std::string("\x00\x00\x00\x01\x65\x88", 6) + std::string(30, '\x11');
    // The 4 bytes before a PPS or IDR start code hold its length (low
    // byte first) and 2 bytes of padding.
    auto prefixed = [](const std::string& unit) {
        return std::string { static_cast<char>(unit.size()), static_cast<char>(unit.size() >> 8), 0, 0 } + unit;
    };
    const struct {
        const char* name;
        std::string data;
        std::string expected;
    } cases[] = {
        { "Whole", sps + std::string(3, '\x7F') + prefixed(pps) + prefixed(slice), sps + pps + slice },
        // A start code at the very start has no length bytes before it.
        { "LengthBeforeTheData", pps + prefixed(slice), "" },
        // A unit longer than the data, and one of length 0.
        { "PastTheEnd", sps + prefixed(slice).substr(0, 20), sps },
        { "LengthZero", sps + std::string("\0\0\0\0", 4) + pps + prefixed(slice), sps },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSPBuffer buffer;
        ASSERT_EQ(0, CollectH264Nals(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<int>(c.data.size()),
                         &buffer));
        EXPECT_EQ(c.expected, std::string(reinterpret_cast<const char*>(buffer.data()), buffer.used()));
    }
    CSPBuffer buffer;
    EXPECT_EQ(-1, CollectH264Nals(nullptr, 4, &buffer));
}

// A Dali tag split between two inputs is read whole: the MPEG-4 frames
// behind "DALIMP4" have 16-byte headers.
TEST(MakerStreamHandMadeTest, DaliTagSplitBetweenInputsIsWaitedFor)
{
    const std::string payload = std::string("\x00\x00\x01\xB6\x10", 5) + std::string(251, '\x37');
    std::string frame = std::string("\x55\xAA\xAA\x55", 4) + std::string(9, '\0') + '\x01' + '\x01' + '\x00' + payload;
    const std::string stream = "DALIMP4" + frame + frame + std::string("\x55\xAA\xAA\x55", 4);
    CDaliStream demux;
    CLogicData input;
    input.Init(0);
    Feed::CFrameCollector collector;
    std::string first = stream.substr(0, 5);
    std::string rest = stream.substr(5);
    input.SetInputData(reinterpret_cast<uint8_t*>(&first[0]), static_cast<int>(first.size()));
    demux.ParseData(&input, &collector);
    input.SetInputData(reinterpret_cast<uint8_t*>(&rest[0]), static_cast<int>(rest.size()));
    demux.ParseData(&input, &collector);
    ASSERT_EQ(2u, collector.frames.size());
    for (const FedFrame& f : collector.frames) {
        EXPECT_EQ(SP_STATUS_OK, f.info.parse_status);
        EXPECT_EQ(SP_VIDEO_MPEG4, f.info.encode_type);
        EXPECT_EQ(272, f.info.frame_length);
        EXPECT_TRUE(payload == f.body);
    }
}

// Kaer packets shorter than the 16 bytes a packet start is told by: the
// frame they start is described without reading past its bytes.
TEST(MakerStreamHandMadeTest, KaerPacketsShorterThanTheirHead)
{
    auto packet = [](int number, const std::string& payload, char kind = 0) {
        return std::string { static_cast<char>(number), static_cast<char>(number >> 8), 0, 0, 0, 0, 0, 0, 4, kind,
                   static_cast<char>(payload.size()), 0 }
            + payload;
    };
    // A video payload of 2 bytes whose start code is to be left out: the
    // start code the packet is found by runs into the next packet's frame
    // number (00 01), and the frame holds 14 bytes.
    const std::string tiny = std::string("\x00\x00", 2);
    const std::string next = std::string("\x00\x00\x00\x01\x09\x10", 6);
    const std::string stream = packet(1, tiny, '\x80') + packet(0x100, next) + packet(3, next) + packet(4, next);
    const std::vector<FedFrame> frames = feedWhole(SP_STREAM_KAER, stream);
    for (const FedFrame& f : frames) {
        EXPECT_GE(f.info.frame_length, 0);
        EXPECT_EQ(size_t(f.info.frame_length), f.frame.size());
    }
    EXPECT_FALSE(frames.empty());
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
