// The maker's own formats (the program-stream variant, the old frame
// format with its sub-formats) and the Hik private format. No outside
// program writes them: maker_own_streams.py wraps ffmpeg-made H.264 and
// MPEG-4 frames (and AAC frames as sound) in each, and the frames handed
// out must be the units fed, in order and of their kind. Each format's odd
// cases are tables of hand-made streams.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/core/LogicData.h"
#include "streamparser/formats/hikprivate.h"
#include "streamparser/formats/newstream.h"
#include "streamparser/formats/registry.h"
#include "streamparser/formats/vxold.h"
#include "streamparser/formats/vxps.h"
#include "streamparser/tests/DemuxFeeder.h"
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

std::vector<Unit> clipUnits(const std::string& clip, bool soundFirst)
{
    std::vector<Unit> pictures;
    for (const SourceFrame& f : StreamSvr::MpegTest::sourceFrames(clip, 40, false)) {
        pictures.push_back({ static_cast<char>(f.type), f.bytes });
    }
    const std::vector<SourceFrame> sound
        = StreamSvr::MpegTest::sourceFrames(StreamSvr::MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
    std::vector<Unit> units;
    if (soundFirst) {
        units.push_back({ 'A', sound[30].bytes });
        units.push_back({ 'A', sound[31].bytes });
    }
    for (size_t i = 0; i < pictures.size(); ++i) {
        units.push_back(pictures[i]);
        if (i < 20) {
            units.push_back({ 'A', sound[i].bytes });
        }
    }
    return units;
}

std::string makeStream(const std::string& format, const std::vector<Unit>& units, Orvik::Test::CTempDir& dir)
{
    std::string command = "/usr/bin/python3 " + std::string(STREAMPARSER_TESTS_DIR) + "/maker_own_streams.py " + format
        + " '" + dir.path(format + ".bin") + "'";
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string path = dir.path(format + std::to_string(i) + ".unit");
        Orvik::Test::writeFile(path, units[i].bytes);
        command += std::string(" ") + units[i].kind + ":'" + path + "'";
    }
    Orvik::Test::commandOutput(command);
    return Orvik::Test::readFile(dir.path(format + ".bin"));
}

struct OwnCase {
    const char* format;
    // The type the demultiplexer is made for, and the type the old-format
    // reader settles on (0: none).
    int32_t type;
    int32_t innerType;
    int32_t videoStreamType;
    bool h264;
    // The encode types of H.264 and MPEG-4 pictures.
    int32_t h264Encode;
    int32_t mpeg4Encode;
    int32_t sampleRate;
    // The block format hands its last picture on only when more data
    // follows.
    bool lastHeld;
};

const OwnCase ownCases[] = {
    { "vxps", SP_STREAM_VXPS, 0, SP_STREAM_VXPS, true, SP_VIDEO_H264, SP_VIDEO_MPEG4, 48000, false },
    { "new4", SP_STREAM_VXOLD, 4, 4, true, SP_VIDEO_H264_ES, SP_VIDEO_MPEG4, 48000, false },
    { "new192", SP_STREAM_VXOLD, 4, 4, true, SP_VIDEO_H264_ES, SP_VIDEO_MPEG4, 48000, false },
    { "new193", SP_STREAM_VXOLD, 4, 4, true, SP_VIDEO_H264_ES, SP_VIDEO_MPEG4, 48000, false },
    { "vxpt", SP_STREAM_VXOLD, 3, 3, false, 0, SP_VIDEO_MPEG4, 48000, false },
    { "hb", SP_STREAM_VXOLD, 5, 5, false, 0, SP_VIDEO_MPEG4, 48000, true },
    { "hikprivate", SP_STREAM_HIK_PRIVATE, 0, SP_STREAM_HIK_PRIVATE, true, SP_VIDEO_MAKER, SP_VIDEO_MAKER, 0, false },
};

void PrintTo(const OwnCase& c, std::ostream* out)
{
    *out << c.format;
}

class MakerOwnStreamTest : public ::testing::TestWithParam<OwnCase> {
};

TEST_P(MakerOwnStreamTest, FramesAreTheUnitsFed)
{
    const OwnCase& c = GetParam();
    const struct {
        const char* clip;
        const char* extension;
        bool h264;
    } codecs[] = {
        { "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p", "h264", true },
        { "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -g 12 -bf 0 -f m4v", "m4v", false },
    };
    Orvik::Test::CTempDir dir("makerown");
    for (const auto& codec : codecs) {
        SCOPED_TRACE(codec.extension);
        if (codec.h264 && !c.h264) {
            continue;
        }
        // The old-format reader first reads sound by itself.
        const std::vector<Unit> units
            = clipUnits(StreamSvr::Rig::clip(codec.clip, codec.extension), c.type == SP_STREAM_VXOLD);
        const std::string stream = makeStream(c.format, units, dir);
        ASSERT_FALSE(stream.empty());
        std::mt19937 random(17);
        for (size_t maxPiece : { size_t(0), size_t(4096), size_t(100) }) {
            SCOPED_TRACE(maxPiece);
            std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(c.type));
            ASSERT_NE(nullptr, demux);
            ASSERT_EQ(0, demux->Init());
            const std::vector<FedFrame> frames = Feed::feedPieces(*demux, stream, random, maxPiece);
            if (c.innerType != 0) {
                EXPECT_EQ(c.innerType, demux->GetStreamType());
            }
            std::vector<const FedFrame*> pictures;
            std::vector<std::string> sound;
            for (const FedFrame& f : frames) {
                ASSERT_EQ(SP_STATUS_OK, f.info.parse_status) << "frame " << (&f - frames.data());
                if (f.info.frame_type == SP_FRAME_VIDEO) {
                    pictures.push_back(&f);
                } else if (f.info.frame_type == SP_FRAME_AUDIO) {
                    EXPECT_EQ(c.sampleRate, f.info.sample_rate);
                    sound.push_back(f.body);
                }
            }
            size_t video = 0;
            size_t audio = 0;
            size_t expectedPictures = 0;
            for (const Unit& unit : units) {
                expectedPictures += unit.kind != 'A';
            }
            if (c.lastHeld) {
                --expectedPictures;
            }
            for (const Unit& unit : units) {
                if (unit.kind == 'A') {
                    ASSERT_LT(audio, sound.size());
                    EXPECT_TRUE(unit.bytes == sound[audio]) << "sound " << audio << " body " << sound[audio].size() << " unit " << unit.bytes.size();
                    ++audio;
                    continue;
                }
                if (video == expectedPictures) {
                    continue;
                }
                ASSERT_LT(video, pictures.size());
                const SP_FRAME_INFO& info = pictures[video]->info;
                const std::string& body = pictures[video]->body;
                ++video;
                // A Hik block whose payload has no 4-byte start code goes
                // out with its header.
                const bool withHeader = c.type == SP_STREAM_HIK_PRIVATE && unit.bytes.compare(0, 4, std::string("\0\0\0\1", 4)) != 0;
                EXPECT_TRUE((withHeader ? body.substr(20) : body) == unit.bytes) << "picture " << video << " body " << body.size() << " unit " << unit.bytes.size();
                EXPECT_EQ(c.videoStreamType, info.stream_type);
                EXPECT_EQ(codec.h264 ? c.h264Encode : c.mpeg4Encode, info.encode_type) << "picture " << video;
                EXPECT_EQ(unit.kind == 'I' ? SP_VIDEO_I : SP_VIDEO_P, info.frame_sub_type) << "picture " << video;
                EXPECT_EQ(320, info.width);
                EXPECT_EQ(240, info.height);
                // The old MPEG-4 format reads a rate byte from the user data,
                // which ffmpeg fills with its name.
                if (c.innerType != 3) {
                    EXPECT_EQ(25, info.frame_rate);
                }
                if (c.innerType != 5) {
                    EXPECT_EQ(static_cast<int32_t>(video), info.sequence);
                }
            }
            EXPECT_EQ(expectedPictures, pictures.size());
            EXPECT_EQ(audio, sound.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MakerOwnStreamTest, ::testing::ValuesIn(ownCases),
    [](const ::testing::TestParamInfo<OwnCase>& info) { return std::string(info.param.format); });

} // namespace
} // namespace StreamParser
} // namespace Orvik
