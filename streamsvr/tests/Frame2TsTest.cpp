// The transport-stream packer against ffmpeg and ffprobe: our TS of frames
// cut from ffmpeg-made clips must read back as the clips did.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Ts.h"
#include "streamsvr/media/streamparser/MpegMux.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using MpegTest::SourceFrame;

// The md5 column of ffmpeg's decoded framemd5 of one stream.
std::vector<std::string> decodedMd5s(const std::string& path, const std::string& stream)
{
    return RtpTest::md5Column(
        Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:" + stream + " -f framemd5 -"));
}

// What ffmpeg reports at debug level of a damaged transport stream.
const char* const tsFaults[] = { "Continuity check failed", "PES packet size mismatch", "corrupt" };

// H.264 with AAC, and AAC alone (which must see PAT and PMT as well).
TEST(Frame2TsTest, ReadByFfmpeg)
{
    std::vector<SourceFrame> video = MpegTest::sourceFrames(MpegTest::h264Clip(), 40, false);
    std::vector<SourceFrame> audio = MpegTest::sourceFrames(MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    const std::vector<SourceFrame> none;
    struct Case {
        const char* name;
        const std::vector<SourceFrame>& video;
        int videoEncodeType;
    } cases[] = { { "h264AndAac", video, encodeTypeH264 }, { "aacAlone", none, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ts = MpegTest::encode(packetTypeTs, MpegTest::interleave(c.video, audio), c.videoEncodeType,
                                          encodeTypeAac);
        ASSERT_FALSE(ts.empty());
        ASSERT_EQ(0u, ts.size() % tsPacketSize);
        Orvik::Test::CTempDir dir("frame2ts");
        std::string path = dir.path("ours.ts");
        Orvik::Test::writeFile(path, ts);

        EXPECT_EQ(c.video.empty() ? "" : "h264,320,240,progressive", MpegTest::probeStream(path, "v:0"));
        EXPECT_EQ(0u, MpegTest::probeStream(path, "a:0").find("aac"));
        // Found through PAT and PMT, not by probing PES alone.
        std::string program = Orvik::Test::commandOutput(
            "ffprobe -v error -show_entries program=program_num:program_stream=codec_name -of compact=p=0 '" + path +
            "'");
        std::replace(program.begin(), program.end(), '\n', '|');
        EXPECT_EQ(0u, program.find(c.video.empty() ? "program_num=1|codec_name=aac|"
                                                   : "program_num=1|codec_name=h264|codec_name=aac|"))
            << program;
        for (const auto& stream : { std::make_pair("v:0", c.video.size()), std::make_pair("a:0", audio.size()) }) {
            std::string pts = Orvik::Test::commandOutput("ffprobe -v error -select_streams " +
                                                         std::string(stream.first) +
                                                         " -show_entries frame=pts -of csv=p=0 '" + path + "'");
            std::istringstream lines(pts);
            size_t frames = 0;
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.empty()) {
                    EXPECT_NE(std::string::npos, line.find_first_of("0123456789")) << line;
                    ++frames;
                }
            }
            EXPECT_EQ(stream.second, frames) << stream.first;
        }
        std::string debug = Orvik::Test::commandOutput("ffmpeg -loglevel debug -i '" + path + "' -f null - 2>&1");
        for (const char* fault : tsFaults) {
            EXPECT_EQ(std::string::npos, debug.find(fault)) << fault;
        }
        if (!c.video.empty()) {
            std::vector<std::string> videoMd5s = decodedMd5s(MpegTest::h264Clip(), "v:0");
            EXPECT_EQ(video.size(), videoMd5s.size());
            EXPECT_EQ(videoMd5s, decodedMd5s(path, "v:0"));
        }
        std::vector<std::string> audioMd5s = decodedMd5s(MpegTest::aacClip(), "a:0");
        EXPECT_FALSE(audioMd5s.empty());
        EXPECT_EQ(audioMd5s, decodedMd5s(path, "a:0"));
    }
}

// The same through TS over RTP: our packets on UDP, read by ffmpeg with an
// MP2T description, give both streams with a PTS on every frame, no
// continuity or PES error, and the source's pictures and sound.
TEST(Frame2TsTest, OverRtpReadByFfmpeg)
{
    std::vector<SourceFrame> video = MpegTest::sourceFrames(MpegTest::h264Clip(), 40, false);
    std::vector<SourceFrame> audio = MpegTest::sourceFrames(MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    std::vector<std::string> packets = MpegTest::encodePackets(
        packetTypeTsOverRtp, MpegTest::interleave(video, audio), encodeTypeH264, encodeTypeAac);
    ASSERT_FALSE(packets.empty());
    for (const std::string& packet : packets) {
        ASSERT_EQ(0u, (packet.size() - 12) % tsPacketSize);
        ASSERT_EQ(33, packet[1] & 0x7F);
    }
    Orvik::Test::CTempDir dir("tsoverrtp");
    std::string videoMd5 = dir.path("video.md5");
    std::string audioMd5 = dir.path("audio.md5");
    std::string copied = dir.path("packets.crc");
    RtpTest::CFfmpegRtpReceiver ffmpeg({ { "video", 0, 33, "MP2T/90000", "" } }, "debug",
        { "-map", "0:v", "-f", "framemd5", videoMd5, "-map", "0:a", "-f", "framemd5", audioMd5, "-map", "0:v", "-map",
            "0:a", "-c", "copy", "-f", "framecrc", copied });
    ASSERT_TRUE(ffmpeg.listening()) << ffmpeg.errors();
    RtpTest::sendRtp(ffmpeg.port(0), packets, 0x5EED);
    ffmpeg.wait();
    std::string log = ffmpeg.errors();
    for (const char* fault : tsFaults) {
        EXPECT_EQ(std::string::npos, log.find(fault)) << fault;
    }
    // The copied packets, "stream, dts, pts, duration, size, crc": video then audio.
    size_t frames[2] = { 0, 0 };
    for (const std::vector<std::string>& fields : Orvik::Test::frameMd5Rows(Orvik::Test::readFile(copied))) {
        ASSERT_GE(fields.size(), 3u);
        EXPECT_GE(atoll(fields[2].c_str()), 0) << fields[0] << "," << fields[1] << "," << fields[2];
        ++frames[fields[0] == "0" ? 0 : 1];
    }
    EXPECT_EQ(video.size(), frames[0]);
    EXPECT_EQ(audio.size(), frames[1]);
    std::vector<std::string> expectedVideo = decodedMd5s(MpegTest::h264Clip(), "v:0");
    EXPECT_EQ(video.size(), expectedVideo.size());
    EXPECT_EQ(expectedVideo, RtpTest::md5Column(Orvik::Test::readFile(videoMd5)));
    std::vector<std::string> expectedAudio = decodedMd5s(MpegTest::aacClip(), "a:0");
    EXPECT_FALSE(expectedAudio.empty());
    EXPECT_EQ(expectedAudio, RtpTest::md5Column(Orvik::Test::readFile(audioMd5)));
}

// PAT and PMT lead every tenth frame and every H.264 key frame; an access
// unit delimiter leads every H.264 frame that has none.
TEST(Frame2TsTest, TablesAndDelimiters)
{
    std::vector<SourceFrame> video = MpegTest::sourceFrames(MpegTest::h264Clip(), 40, false);
    CFrame2Ts packer;
    packer.setStreams(muxCodeH264, -1, 1);
    for (size_t i = 0; i < video.size(); ++i) {
        const SourceFrame& frame = video[i];
        ASSERT_EQ(0, packer.PutFrame(reinterpret_cast<const uint8_t*>(frame.bytes.data()),
                                     static_cast<int>(frame.bytes.size()), encodeTypeH264, frame.timeMs, frame.type));
        std::vector<uint8_t> first(tsPacketSize);
        packer.GetPacket(first.data());
        bool tables = first[1] == 0x40 && first[2] == 0; // PAT
        EXPECT_EQ((i + 1) % 10 == 0 || frame.type == 'I', tables) << i;
        if (tables) {
            packer.NextPacket();
            packer.NextPacket();
            packer.GetPacket(first.data());
        }
        std::string pes(first.begin() + 4 + 1 + first[4], first.end());
        EXPECT_EQ(std::string("\0\0\1\xE0", 4), pes.substr(0, 4));
        EXPECT_EQ(std::string("\0\0\0\1\x09\xF0", 6), pes.substr(pesHeaderSize, 6)) << i;
    }
    const uint8_t raw[] = { 0x21, 0x10, 0x04 };
    EXPECT_EQ(-1, packer.PutFrame(raw, sizeof(raw), encodeTypeAac, 0, 'A'));
}

// What the packer holds after a frame.
std::string packed(CFrame2Ts& packer)
{
    std::string out;
    for (int size = packer.GetPacketSize(); size > 0; size = packer.GetPacketSize()) {
        std::string piece(static_cast<size_t>(size), '\0');
        packer.GetPacket(reinterpret_cast<uint8_t*>(&piece[0]));
        out += piece;
        packer.NextPacket();
    }
    return out;
}

// Guards against a recording's raw AAC leaving the transport stream silent:
// raw AAC frames get the ADTS header of the track's configuration: the
// transport stream's audio frames are the ADTS clip's, headers included.
// Frames with a header of their own keep it, whichever MPEG version it names.
TEST(Frame2TsTest, RawAacGetsAnAdtsHeader)
{
    std::vector<SourceFrame> audio = MpegTest::sourceFrames(MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
    ASSERT_FALSE(audio.empty());
    const uint8_t* adts = reinterpret_cast<const uint8_t*>(audio[0].bytes.data());
    int objectType = (adts[2] >> 6) + 1;
    int rateIndex = adts[2] >> 2 & 0x0F;
    int channels = (adts[2] & 1) << 2 | adts[3] >> 6;
    CFrame2Ts packer;
    packer.setStreams(-1, muxCodeAac, 7);
    packer.setAacConfig(objectType, rateIndex, channels);
    std::string ts;
    for (const SourceFrame& frame : audio) {
        std::string raw = frame.bytes.substr(7);
        ASSERT_EQ(0, packer.PutFrame(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<int>(raw.size()),
                                     encodeTypeAac, frame.timeMs, 'A'));
        ts += packed(packer);
    }
    Orvik::Test::CTempDir dir("frame2tsaac");
    std::string path = dir.path("ours.ts");
    Orvik::Test::writeFile(path, ts);
    auto copied = [](const std::string& file) {
        return RtpTest::md5Column(
            Orvik::Test::commandOutput("ffmpeg -v error -i '" + file + "' -map 0:a -c copy -f framemd5 -"));
    };
    std::vector<std::string> expected = copied(MpegTest::aacClip());
    EXPECT_EQ(audio.size(), expected.size());
    EXPECT_EQ(expected, copied(path));

    // An MPEG-2 header (ID 1) with CRC: the frame goes out as it stands.
    std::string own = audio[1].bytes;
    own[1] = static_cast<char>(0xF8);
    ASSERT_EQ(0, packer.PutFrame(reinterpret_cast<const uint8_t*>(own.data()), static_cast<int>(own.size()),
                                 encodeTypeAac, 0, 'A'));
    std::string pes = packed(packer).substr(4 + 1 + 7); // the first packet's header and PCR field
    EXPECT_EQ(own.substr(0, 176 - pesHeaderSize), pes.substr(pesHeaderSize, 176 - pesHeaderSize));

    // Configurations ADTS cannot carry, and a frame too long for its length field.
    const std::string raw = audio[1].bytes.substr(7);
    const struct {
        const char* name;
        int objectType, rateIndex, channels;
        size_t length;
    } refused[] = {
        { "no configuration", 0, 3, 1, raw.size() },
        { "object type 5", 5, 3, 1, raw.size() },
        { "rate index 13", 2, 13, 1, raw.size() },
        { "channels in a program config element", 2, 3, 0, raw.size() },
        { "8185 bytes", 2, 3, 1, 8185 },
    };
    for (const auto& c : refused) {
        packer.setAacConfig(c.objectType, c.rateIndex, c.channels);
        std::string frame = raw;
        frame.resize(c.length, '\0');
        EXPECT_EQ(-1, packer.PutFrame(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(frame.size()),
                                      encodeTypeAac, 0, 'A'))
            << c.name;
    }
    packer.setAacConfig(2, 3, 1);
    std::string longest = raw;
    longest.resize(8184, '\0');
    EXPECT_EQ(0, packer.PutFrame(reinterpret_cast<const uint8_t*>(longest.data()), static_cast<int>(longest.size()),
                                 encodeTypeAac, 0, 'A'));
}

// Frames far above 512 KiB are packed whole.
TEST(Frame2TsTest, LargeFrames)
{
    std::string source = Rig::clip("-f lavfi -i testsrc2=size=1280x720:rate=25 -t 0.2 -vf noise=alls=60:allf=t "
                                   "-c:v libx264 -qp 0 -g 5 -bf 0 -pix_fmt yuv420p",
                                   "h264");
    std::vector<SourceFrame> video = MpegTest::sourceFrames(source, 40, false);
    ASSERT_FALSE(video.empty());
    ASSERT_GT(video[0].bytes.size(), 1024u * 1024);
    std::string ts = MpegTest::encode(packetTypeTs, video, encodeTypeH264, 0);
    ASSERT_FALSE(ts.empty());
    Orvik::Test::CTempDir dir("frame2ts");
    std::string path = dir.path("ours.ts");
    Orvik::Test::writeFile(path, ts);
    std::vector<MpegTest::ProbedPacket> packets = MpegTest::probe(path, "v:0", "packet");
    ASSERT_EQ(video.size(), packets.size());
    for (size_t i = 0; i < video.size(); ++i) {
        // Our delimiter leads each frame.
        EXPECT_EQ(static_cast<long long>(video[i].bytes.size() + 6), packets[i].size) << i;
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
