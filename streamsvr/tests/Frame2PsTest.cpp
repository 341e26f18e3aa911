// The program-stream packer against ffprobe and a python reader of the
// program stream map.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/tests/MpegTestSupport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using MpegTest::SourceFrame;

// One clip with what the readers must find in its packed form. videoEncodeType goes to the packer,
// while videoCodec is the name ffprobe prints for it.
struct PsCase {
    const char* name;
    std::string videoClip;
    const char* videoCodec;
    int videoEncodeType;
    bool withAudio;
    const char* map; // the stream map entries, id=stream_type
};

// Clips without audio must list the video entry alone in their map. The large frames matter
// because the length field of a PES packet has 16 bits, so one frame cannot fit into a single PES
// packet.
std::vector<PsCase> psCases()
{
    return {
        { "h264AndAac", MpegTest::h264Clip(), "h264", encodeTypeH264, true, "e0=1b c1=0f" },
        { "h265",
          Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx265 -x265-params log-level=error -g 12 "
                    "-bf 0 -pix_fmt yuv420p",
                    "hevc"),
          "hevc", encodeTypeH265, false, "e0=24" },
        // Frames of about 1.4 MB.
        { "largeFrames",
          Rig::clip("-f lavfi -i testsrc2=size=1280x720:rate=25 -t 0.2 -vf noise=alls=60:allf=t -c:v libx264 -qp 0 -g 5 "
                    "-bf 0 -pix_fmt yuv420p",
                    "h264"),
          "h264", encodeTypeH264, false, "e0=1b" },
    };
}

// Counts the entries ffprobe gives for the frames of one stream, which shows that they decode and
// not only that the stream is listed.
size_t probedFrames(const std::string& path, const std::string& stream)
{
    return MpegTest::probe(path, stream, "frame").size();
}

TEST(Frame2PsTest, ReadByFfprobeAndTheMapReader)
{
    std::string audioClip = MpegTest::aacClip();
    for (const PsCase& c : psCases()) {
        SCOPED_TRACE(c.name);
        // 40 ms a frame matches the 25 frames per second of the clips.
        std::vector<SourceFrame> video = MpegTest::sourceFrames(c.videoClip, 40, false);
        std::vector<SourceFrame> audio;
        if (c.withAudio) {
            // An AAC frame holds 1024 samples, 21.33 ms at 48 kHz. The 1000.0 keeps the fraction;
            // whole numbers would give 21 and let audio drift from video.
            audio = MpegTest::sourceFrames(audioClip, 1024 * 1000.0 / 48000, true);
        }
        ASSERT_FALSE(video.empty());
        std::string ps = MpegTest::encode(packetTypePs, MpegTest::interleave(video, audio), c.videoEncodeType,
                                          c.withAudio ? encodeTypeAac : 0);
        ASSERT_FALSE(ps.empty());
        Orvik::Test::CTempDir dir("frame2ps");
        std::string path = dir.path("ours.mpg");
        Orvik::Test::writeFile(path, ps);

        // A find result of 0 means that the text begins with the codec name.
        EXPECT_EQ(0u, MpegTest::probeStream(path, "v:0").find(c.videoCodec));
        EXPECT_EQ(video.size(), probedFrames(path, "v:0"));
        if (c.withAudio) {
            EXPECT_EQ(0u, MpegTest::probeStream(path, "a:0").find("aac"));
            EXPECT_EQ(audio.size(), probedFrames(path, "a:0"));
        }

        std::istringstream lines(Orvik::Test::commandOutput("/usr/bin/python3 " + std::string(STREAMSVR_TESTS_DIR) +
                                                            "/ps_map_reader.py '" + path + "'"));
        std::set<std::string> maps;
        size_t count = 0;
        std::string line;
        // The reader's map lines come first, and the first "pes " line ends them. The set folds
        // equal lines into one, so a single differing map or bad checksum shows up, while count
        // keeps the number of maps.
        while (std::getline(lines, line) && line.compare(0, 4, "pes ") != 0) {
            maps.insert(line);
            ++count;
        }
        EXPECT_EQ(std::set<std::string>{ "map crc ok " + std::string(c.map) }, maps);
        // One pack with its map per frame.
        EXPECT_EQ(video.size() + audio.size(), count);
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
