// The RealMedia demultiplexer over a file ffmpeg writes, fed through a
// stream handle in pieces: each video frame is ffmpeg's packet without the
// slice table ffmpeg's reader puts in front (one slice a frame, as ffmpeg
// writes them), key frames are ffprobe's, and the sound is ffmpeg's AC-3 in
// the byte order the file stores it ("dnet": byte pairs swapped).
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/rm.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;

// ffmpeg's reader puts a slice count and an 8-byte entry per slice in front.
enum { sliceTableBytes = 9 };

TEST(RmStreamTest, PiecesGiveFfmpegsFramesAndSound)
{
    const std::string path = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
        "-c:v rv20 -g 12 -c:a ac3 -f rm",
        "rm");
    const std::string file = Orvik::Test::readFile(path);
    ASSERT_FALSE(file.empty());
    const std::string video = Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:v -c copy -f data -");
    std::string sound = Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:a -c copy -f data -");
    for (size_t i = 0; i + 1 < sound.size(); i += 2) {
        std::swap(sound[i], sound[i + 1]);
    }
    std::vector<std::string> expected;
    std::vector<int> kinds;
    size_t at = 0;
    for (const auto& packet : StreamSvr::MpegTest::probe(path, "v:0", "packet")) {
        const std::string bytes = video.substr(at, static_cast<size_t>(packet.size));
        ASSERT_GT(bytes.size(), size_t(sliceTableBytes));
        ASSERT_EQ(0, bytes[0]) << "one slice a frame";
        expected.push_back(bytes.substr(sliceTableBytes));
        kinds.push_back(packet.key ? SP_VIDEO_I : SP_VIDEO_P);
        at += static_cast<size_t>(packet.size);
    }
    ASSERT_EQ(video.size(), at);
    std::mt19937 random(21);
    for (size_t maxPiece : { size_t(0), size_t(4096), size_t(200) }) {
        SCOPED_TRACE(maxPiece);
        Feed::ApiRun run = Feed::feedApi(SP_STREAM_RM, file, random, maxPiece);
        std::vector<std::string> frames;
        std::vector<int> ourKinds;
        std::string ourSound;
        for (const FedFrame& f : run.frames) {
            ASSERT_EQ(SP_STATUS_OK, f.info.parse_status);
            EXPECT_EQ(SP_STREAM_RM, f.info.stream_type);
            if (f.info.frame_type == SP_FRAME_VIDEO) {
                frames.push_back(f.frame);
                ourKinds.push_back(f.info.frame_sub_type);
                EXPECT_EQ(SP_VIDEO_RV20, f.info.encode_type);
                EXPECT_EQ(320, f.info.width);
                EXPECT_EQ(240, f.info.height);
                EXPECT_EQ(25, f.info.frame_rate);
            } else {
                ASSERT_EQ(SP_FRAME_AUDIO, f.info.frame_type);
                ourSound += f.frame;
                EXPECT_EQ(SP_AUDIO_AC3, f.info.encode_type);
                EXPECT_EQ(44100, f.info.sample_rate);
            }
        }
        ASSERT_EQ(expected.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(expected[i] == frames[i]) << "frame " << i;
        }
        EXPECT_EQ(kinds, ourKinds);
        EXPECT_TRUE(ourSound == sound) << ourSound.size() << " of " << sound.size() << " bytes";
    }
}

// A packet whose length is below its 12-byte header is skipped as damaged;
// the packets behind it are read.
TEST(RmStreamTest, PacketShorterThanItsHeaderIsSkipped)
{
    const std::string path = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
        "-c:v rv20 -g 12 -c:a ac3 -f rm",
        "rm");
    std::string file = Orvik::Test::readFile(path);
    const size_t data = file.find("DATA");
    ASSERT_NE(std::string::npos, data);
    // A packet header of length 0 goes in front of the first packet.
    file.insert(data + 18, std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    CRMStream demux;
    const std::vector<FedFrame> frames = Feed::feedWhole(demux, file);
    ASSERT_GT(frames.size(), 10u);
    EXPECT_EQ(SP_STATUS_NO_HEADER, frames[0].info.parse_status);
    size_t video = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(SP_STATUS_OK, frames[i].info.parse_status);
        video += frames[i].info.frame_type == SP_FRAME_VIDEO ? 1 : 0;
    }
    EXPECT_EQ(StreamSvr::MpegTest::probe(path, "v:0", "packet").size(), video);
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
