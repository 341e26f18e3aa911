// The RTP decoder against real senders: ffmpeg's RTP muxer and GStreamer's
// payloaders send a clip to a UDP socket of the test; the datagrams go
// through the decoder, whose frames must be the clip's access units (or
// decode to its pictures), with the clip's frame times, codec and size
// records, and whose RTP output must be the packets as they came.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TempDir.h"
#include "net/tests/ReactorSupport.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "streamsvr/transport/Transport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::CTempDir;
using Orvik::Test::readFile;
using RtpTest::capture;
using RtpTest::concatenated;
using RtpTest::ffmpegSender;
using RtpTest::filledIn;
using RtpTest::md5Column;
using RtpTest::recordOf;
using RtpTest::splitAdts;

struct Output {
    std::vector<std::string> frames;
    std::vector<int64_t> times;
    std::vector<int> types;
};

// The packets through a decoder of this destination.
Output decodeAll(const std::vector<std::string>& packets, RtpDecodeParam param, int dst)
{
    std::unique_ptr<CStreamParser> decoder(CStreamDec::New(packetTypeRtp, dst));
    decoder->SetParam(param);
    Output out;
    for (const std::string& packet : packets) {
        CMediaFrame frame(packet.size(), CMediaFrame::memoryPacket);
        memcpy(frame.getBuffer(), packet.data(), packet.size());
        if (decoder->Input(frame) != CStreamParser::inputOutputReady) {
            continue;
        }
        for (CMediaFrame got = decoder->Output(); got.valid(); got = decoder->Output()) {
            out.frames.emplace_back(reinterpret_cast<const char*>(got.getBuffer()), got.size());
            out.times.push_back(got.getTimestamp());
            out.types.push_back(got.getType());
        }
    }
    return out;
}

std::string framemd5(const std::string& inputOptions, const std::string& path)
{
    return commandOutput("ffmpeg -v error -nostdin " + inputOptions + " -i " + path + " -f framemd5 -");
}

// The bytes of the fmtp "config=" of a session description.
std::string configOf(const std::string& sdp)
{
    size_t at = sdp.find("config=");
    std::string bytes;
    for (at += 7; at != std::string::npos + 7 && at + 1 < sdp.size() && isxdigit(sdp[at]) && isxdigit(sdp[at + 1]);
         at += 2) {
        bytes += static_cast<char>(std::stoi(sdp.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

// How a case's output is held against its source.
enum class Compare {
    accessUnits, // H.264 and H.265: the Annex-B access units, byte for byte
    // The same beside parameter sets, which GStreamer repeats before every key slice.
    unitsBesideParameterSets,
    pictures,    // the frames, written one after the other, decode to the source's pictures
    adts,        // AAC: the raw frames behind the ADTS headers
    bytes,       // everything, concatenated
};

struct PeerCase {
    const char* name;
    std::string clipArgs;
    const char* extension;
    std::vector<std::string> sender; // CLIP and PORT are filled in
    int encodeType;
    uint32_t clock;
    Compare compare;
    const char* decodeFormat; // for Compare::pictures
    int64_t frameMs;          // 0: frame times not checked
    int vxavCodec;            // codec of the first key or audio frame's record
    std::string sourceBytes;  // for Compare::bytes and adts: ffmpeg arguments giving the source bytes
    int64_t bytesPerSecond;   // for Compare::bytes: frame times from the bytes before each frame
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class StreamDecRtpPeers : public ::testing::TestWithParam<PeerCase> { };

std::vector<std::string> gstSender(const std::string& elements)
{
    std::vector<std::string> argv = { "/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=CLIP", "!" };
    std::istringstream words(elements + " ! udpsink host=127.0.0.1 port=PORT");
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    return argv;
}

TEST_P(StreamDecRtpPeers, FramesOfTheSource)
{
    const PeerCase& c = GetParam();
    CTempDir dir("rtpdecpeer");
    std::string clip = Rig::clip(c.clipArgs, c.extension);
    std::string sdpPath = dir.path("sender.sdp");
    std::vector<std::string> packets = capture(filledIn(c.sender, clip, sdpPath), dir.path(""));
    ASSERT_GT(packets.size(), 3u) << readFile(dir.path("sender.err"));
    RtpDecodeParam param = {};
    param.encodeType = c.encodeType;
    param.payloadType = static_cast<uint8_t>(packets[0][1] & 0x7F);
    param.clockRate = c.clock;
    param.codec = static_cast<uint8_t>(c.vxavCodec); // as the session description gives it
    param.frameRateOrAudioTracks = 25;
    param.audioPairs[0][0] = 1;
    param.audioPairs[0][1] = static_cast<uint8_t>(sampleRateToCode(static_cast<int>(c.clock)));
    // MPEG-4: the decoder configuration from the description, as the transformat hands it over.
    std::string config = configOf(readFile(sdpPath));
    if (c.encodeType == encodeTypeMpeg4) {
        ASSERT_FALSE(config.empty());
        param.parameter1 = RtpTest::bytesOf(config);
        param.parameterLength1 = static_cast<uint16_t>(config.size());
    }

    Output raw = decodeAll(packets, param, packetTypeRawFrame);
    ASSERT_FALSE(raw.frames.empty());
    switch (c.compare) {
    case Compare::accessUnits:
    case Compare::unitsBesideParameterSets: {
        bool h265 = c.encodeType == encodeTypeH265;
        bool skipParameterSets = c.compare == Compare::unitsBesideParameterSets;
        // Byte for byte but for zero bytes behind a unit, which senders
        // may or may not keep with the unit before a three-byte start code.
        auto nalsOf = [h265, skipParameterSets](const std::string& frame) {
            std::vector<std::string> units;
            for (std::string unit : RtpTest::nalUnits(frame)) {
                int type = h265 ? unit[0] >> 1 & 0x3F : unit[0] & 0x1F;
                bool parameterSet = h265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
                if (!skipParameterSets || !parameterSet) {
                    unit.erase(unit.find_last_not_of('\0') + 1);
                    units.push_back(unit);
                }
            }
            return units;
        };
        std::vector<std::string> units = RtpTest::splitAnnexB(readFile(clip), h265);
        // The last frame has no successor to end it when it lacks a marker.
        ASSERT_GE(raw.frames.size() + 1, units.size());
        for (size_t i = 0; i < raw.frames.size(); ++i) {
            EXPECT_EQ(nalsOf(units[i]), nalsOf(raw.frames[i])) << "frame " << i;
        }
        break;
    }
    case Compare::pictures: {
        std::string ours = dir.path("ours.raw");
        Orvik::Test::writeFile(ours, concatenated(raw.frames));
        std::vector<std::string> expected = md5Column(framemd5("", clip));
        std::vector<std::string> decoded = md5Column(framemd5(std::string("-f ") + c.decodeFormat, ours));
        ASSERT_FALSE(decoded.empty());
        ASSERT_GE(decoded.size() + 1, expected.size());
        expected.resize(decoded.size());
        EXPECT_EQ(expected, decoded);
        break;
    }
    case Compare::adts: {
        // Our ADTS headers are our own: the raw frames behind them count.
        auto rawFrames = [](const std::string& adts) {
            std::vector<std::string> frames = splitAdts(adts);
            for (std::string& frame : frames) {
                frame.erase(0, 7);
            }
            return frames;
        };
        std::vector<std::string> expected
            = rawFrames(commandOutput("ffmpeg -v error -nostdin -i " + clip + " " + c.sourceBytes + " -"));
        std::vector<std::string> ours;
        for (size_t i = 0; i < raw.frames.size(); ++i) {
            // Each output is one access unit of 1024 samples, whole in its ADTS header.
            EXPECT_EQ(static_cast<int64_t>(i) * 1024 * 1000 / c.clock, raw.times[i]) << "frame " << i;
            std::vector<std::string> units = splitAdts(raw.frames[i]);
            ASSERT_EQ(1u, units.size()) << "frame " << i;
            EXPECT_EQ(raw.frames[i].size(), units[0].size()) << "frame " << i;
            ours.push_back(rawFrames(raw.frames[i])[0]);
        }
        ASSERT_FALSE(ours.empty());
        ASSERT_LE(ours.size(), expected.size());
        expected.resize(ours.size());
        EXPECT_TRUE(expected == ours);
        break;
    }
    case Compare::bytes: {
        std::string expected = commandOutput("ffmpeg -v error -nostdin -i " + clip + " " + c.sourceBytes + " -");
        std::string ours = concatenated(raw.frames);
        ASSERT_FALSE(ours.empty());
        ASSERT_LE(ours.size(), expected.size());
        EXPECT_TRUE(expected.compare(0, ours.size(), ours) == 0);
        int64_t before = 0;
        for (size_t i = 0; i < raw.frames.size(); ++i) {
            EXPECT_EQ(before * 1000 / c.bytesPerSecond, raw.times[i]) << "frame " << i;
            before += static_cast<int64_t>(raw.frames[i].size());
        }
        break;
    }
    }
    if (c.frameMs > 0) {
        for (size_t i = 0; i < raw.times.size(); ++i) {
            EXPECT_EQ(c.frameMs * static_cast<int64_t>(i), raw.times[i]) << "frame " << i;
        }
    }

    // VXAV frames: the payloads are the raw frames, the first one carries
    // the codec and, for video, the size that ffprobe gives.
    Output vxav = decodeAll(packets, param, packetTypePrivateFrame);
    ASSERT_EQ(raw.frames.size(), vxav.frames.size());
    for (size_t i = 0; i < vxav.frames.size(); ++i) {
        int payloadLength = 0;
        int offset = getVxavPayloadOffset(RtpTest::bytesOf(vxav.frames[i]),
                                          static_cast<int>(vxav.frames[i].size()), payloadLength);
        ASSERT_GT(offset, 0);
        EXPECT_TRUE(vxav.frames[i].substr(static_cast<size_t>(offset), static_cast<size_t>(payloadLength))
                    == raw.frames[i]);
    }
    const std::string& first = vxav.frames[0];
    bool audio = c.encodeType > 10;
    std::string codec = recordOf(first, audio ? vxavTagAudioFormat : vxavTagVideoCodec);
    ASSERT_EQ(4u, codec.size());
    EXPECT_EQ(c.vxavCodec, static_cast<uint8_t>(codec[2]));
    if (!audio) {
        std::string size = recordOf(first, vxavTagVideoFormatCompact);
        ASSERT_EQ(4u, size.size());
        std::string probed = commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                           "stream=width,height -of csv=p=0 " + clip);
        EXPECT_EQ(probed, std::to_string(static_cast<uint8_t>(size[2]) * 8) + ","
                              + std::to_string(static_cast<uint8_t>(size[3]) * 8) + "\n");
        EXPECT_EQ(25, static_cast<uint8_t>(codec[3])); // frame rate
    } else {
        // Channels and sample rate as ffprobe gives them.
        std::string probed = commandOutput("ffprobe -v error -select_streams a:0 -show_entries "
                                           "stream=channels,sample_rate -of csv=p=0 " + clip);
        int rate = 0;
        int channels = 0;
        ASSERT_EQ(2, sscanf(probed.c_str(), "%d,%d", &rate, &channels)) << probed;
        EXPECT_EQ(channels, static_cast<uint8_t>(codec[1]));
        EXPECT_EQ(sampleRateToCode(rate), static_cast<uint8_t>(codec[3]));
    }

    // RTP: the packets of every complete frame, unchanged and in order.
    Output rtp = decodeAll(packets, param, packetTypeRtp);
    ASSERT_FALSE(rtp.frames.empty());
    ASSERT_LE(rtp.frames.size(), packets.size());
    packets.resize(rtp.frames.size());
    EXPECT_TRUE(packets == rtp.frames);
}

const char* const video = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ";
const char* const tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 ";

INSTANTIATE_TEST_SUITE_P(Senders, StreamDecRtpPeers,
    ::testing::Values(
        PeerCase { "FfmpegH264", std::string(video) + "-c:v libx264 -bf 0 -g 10 -x264-params slices=4 -pix_fmt yuv420p",
                   "h264", ffmpegSender("-c copy -f rtp"), encodeTypeH264, 90000, Compare::accessUnits, "", 40,
                   vxavVideoH264, "", 0 },
        PeerCase { "FfmpegH265",
                   std::string(video) + "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=10 -pix_fmt yuv420p",
                   "hevc", ffmpegSender("-c copy -f rtp"), encodeTypeH265, 90000, Compare::accessUnits, "", 40,
                   vxavVideoH265, "", 0 },
        PeerCase { "FfmpegJpeg", std::string(video) + "-c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 4",
                   "mjpeg", ffmpegSender("-c copy -f rtp"), encodeTypeJpeg, 90000, Compare::pictures, "mjpeg", 40,
                   vxavVideoMjpeg, "", 0 },
        PeerCase { "FfmpegMpeg4", std::string(video) + "-c:v mpeg4 -g 10 -q:v 4", "m4v",
                   ffmpegSender("-c copy -f rtp"), encodeTypeMpeg4, 90000, Compare::pictures, "m4v", 40,
                   vxavVideoMpeg4, "", 0 },
        PeerCase { "FfmpegAac", std::string(tone) + "-c:a aac -ac 1", "m4a", ffmpegSender("-c copy -f rtp"),
                   encodeTypeAac, 48000, Compare::adts, "", 0, vxavAudioAac, "-c copy -f adts", 0 },
        PeerCase { "FfmpegMp2", std::string(tone) + "-c:a mp2 -ac 1 -b:a 64k", "mp2",
                   ffmpegSender("-c copy -f rtp"), encodeTypeMpa, 90000, Compare::bytes, "", 0,
                   vxavAudioMpa, "-c copy -f mp2", 8000 },
        PeerCase { "FfmpegPcma", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -c:a pcm_alaw -ac 1", "wav",
                   ffmpegSender("-c copy -f rtp"), encodeTypeAudio, 8000, Compare::bytes, "", 0, 0,
                   "-c copy -f alaw", 8000 },
        PeerCase { "FfmpegL16", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 1", "wav",
                   ffmpegSender("-c:a pcm_s16be -f rtp"), encodeTypeL16, 44100, Compare::bytes, "", 0, 0,
                   "-f s16le", 88200 },
        PeerCase { "GstreamerH264",
                   std::string(video) + "-c:v libx264 -bf 0 -g 10 -x264-params slices=4 -pix_fmt yuv420p", "h264",
                   gstSender("h264parse ! rtph264pay aggregate-mode=zero-latency config-interval=-1"),
                   encodeTypeH264, 90000, Compare::unitsBesideParameterSets, "", 0, vxavVideoH264, "", 0 },
        PeerCase { "GstreamerH265",
                   std::string(video) + "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=10 -pix_fmt yuv420p",
                   "hevc", gstSender("h265parse ! rtph265pay aggregate-mode=zero-latency config-interval=-1"),
                   encodeTypeH265, 90000, Compare::unitsBesideParameterSets, "", 0, vxavVideoH265, "", 0 }),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

// ffmpeg's AAC packer with its defaults (several access units a packet)
// and with packets smaller than a unit (units in fragments), under a
// seeded 2 % loss: every unit whose packets all came is delivered, alone
// and equal to the source's, at its place in time; no other is.
TEST(StreamDecRtpPeersAac, UnitsAndFragmentsUnderLoss)
{
    const struct {
        const char* name;
        const char* urlOptions;
    } senders[] = { { "several units a packet", "" }, { "fragmented units", "?pkt_size=200" } };
    std::string clip = Rig::clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -c:a aac -ac 1", "m4a");
    std::vector<std::string> source;
    for (std::string frame : splitAdts(commandOutput("ffmpeg -v error -nostdin -i " + clip + " -c copy -f adts -"))) {
        source.push_back(frame.erase(0, 7));
    }
    ASSERT_GT(source.size(), 2800u);
    for (const auto& sender : senders) {
        SCOPED_TRACE(sender.name);
        CTempDir dir("rtpdecaac");
        // As fast as it goes: the capture socket holds them all.
        std::vector<std::string> argv = filledIn(ffmpegSender("-c copy -f rtp", false), clip, "");
        argv.erase(std::find(argv.begin(), argv.end(), "-re"));
        argv.back() += sender.urlOptions;
        std::vector<std::string> sent = capture(argv, dir.path(""));
        ASSERT_GT(sent.size(), 100u) << readFile(dir.path("sender.err"));

        // The first packet comes, so that times count from the source's start.
        std::mt19937 random(35);
        std::bernoulli_distribution lose(0.02);
        std::vector<std::string> packets = { sent[0] };
        std::set<uint32_t> damaged; // time stamps of units with a packet lost
        bool several = false;
        bool fragments = false;
        for (size_t i = 0; i < sent.size(); ++i) {
            const uint8_t* p = RtpTest::bytesOf(sent[i]);
            size_t units = (p[12] << 8 | p[13]) / 16u;
            size_t size = static_cast<size_t>(p[14] << 5 | p[15] >> 3);
            several = several || units > 1;
            fragments = fragments || (units == 1 && size > sent[i].size() - 16);
            if (i > 0 && lose(random)) {
                damaged.insert(static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]));
            } else if (i > 0) {
                packets.push_back(sent[i]);
            }
        }
        EXPECT_TRUE(sender.urlOptions[0] != '\0' ? fragments : several);
        ASSERT_GT(damaged.size(), 2u) << sent.size() << " packets";
        // The units each time stamp group carries, in 1024-sample steps from the first.
        uint32_t first = static_cast<uint32_t>(sent[0][4] & 0xFF) << 24 | (sent[0][5] & 0xFF) << 16
            | (sent[0][6] & 0xFF) << 8 | (sent[0][7] & 0xFF);
        std::vector<size_t> whole;
        std::map<int64_t, size_t> indexAt;
        uint32_t previous = first - 1;
        for (const std::string& packet : sent) {
            const uint8_t* p = RtpTest::bytesOf(packet);
            uint32_t timestamp = static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
            if (timestamp == previous || damaged.count(timestamp) != 0) {
                continue;
            }
            previous = timestamp;
            size_t units = (p[12] << 8 | p[13]) / 16u;
            for (size_t unit = 0; unit < units; ++unit) {
                size_t index = (timestamp - first) / 1024 + unit;
                whole.push_back(index);
                indexAt[static_cast<int64_t>(index) * 1024 * 1000 / 48000] = index;
            }
        }
        ASSERT_LE(whole.back(), source.size());

        for (bool dropOnLoss : { false, true }) {
            SCOPED_TRACE(dropOnLoss ? "drop on loss" : "keep on loss");
            RtpDecodeParam param = {};
            param.encodeType = encodeTypeAac;
            param.payloadType = static_cast<uint8_t>(sent[0][1] & 0x7F);
            param.clockRate = 48000;
            param.dropOnLoss = dropOnLoss ? 1 : 0;
            param.audioPairs[0][0] = 1;
            param.audioPairs[0][1] = static_cast<uint8_t>(sampleRateToCode(48000));
            param.aacSizeLength = 13;
            param.aacIndexLength = 3;
            param.aacIndexDeltaLength = 3;
            Output raw = decodeAll(packets, param, packetTypeRawFrame);
            std::vector<size_t> delivered;
            for (size_t i = 0; i < raw.frames.size(); ++i) {
                std::vector<std::string> adts = splitAdts(raw.frames[i]);
                ASSERT_EQ(1u, adts.size()) << "frame " << i;
                ASSERT_EQ(raw.frames[i].size(), adts[0].size()) << "frame " << i;
                auto found = indexAt.find(raw.times[i]);
                ASSERT_NE(indexAt.end(), found) << "frame " << i << " at " << raw.times[i] << " ms";
                EXPECT_TRUE(raw.frames[i].substr(7) == source[found->second]) << "frame " << i;
                delivered.push_back(found->second);
            }
            EXPECT_EQ(whole, delivered);
        }
    }
}

// MPEG-2 transport stream in RTP from GStreamer's payloader and ffmpeg's
// muxer: the frames that the demultiplexer gives the stream itself.
TEST(StreamDecRtpPeersTs, TransportStreamSenders)
{
    const struct {
        const char* name;
        std::vector<std::string> sender;
    } senders[] = {
        { "rtpmp2tpay", gstSender("tsparse set-timestamps=true ! rtpmp2tpay") },
        { "ffmpeg rtp_mpegts", ffmpegSender("-c copy -f rtp_mpegts", false) },
    };
    std::string clip
        = Rig::clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p", "ts");
    MpegTest::Demuxed expected = MpegTest::demux(readFile(clip), -1);
    ASSERT_GT(expected.frames.size(), 10u);
    for (const auto& sender : senders) {
        SCOPED_TRACE(sender.name);
        CTempDir dir("rtpdects");
        std::vector<std::string> packets = capture(filledIn(sender.sender, clip, ""), dir.path(""));
        ASSERT_GT(packets.size(), 3u) << readFile(dir.path("sender.err"));
        RtpDecodeParam param = {};
        param.encodeType = encodeTypeMp2t;
        param.payloadType = static_cast<uint8_t>(packets[0][1] & 0x7F);
        param.clockRate = 90000;
        param.frameRateOrAudioTracks = 25;
        Output raw = decodeAll(packets, param, packetTypeRawFrame);
        // The frames that end in the last time-stamp group wait for a packet
        // that never comes.
        ASSERT_GE(raw.frames.size() + 2, expected.frames.size());
        ASSERT_LE(raw.frames.size(), expected.frames.size());
        for (size_t i = 0; i < raw.frames.size(); ++i) {
            EXPECT_TRUE(expected.frames[i].bytes == raw.frames[i]) << i;
        }
        Output vxav = decodeAll(packets, param, packetTypePrivateFrame);
        ASSERT_FALSE(vxav.frames.empty());
        std::string codec = recordOf(vxav.frames[0], vxavTagVideoCodec);
        ASSERT_EQ(4u, codec.size());
        EXPECT_EQ(vxavVideoH264, static_cast<uint8_t>(codec[2]));
    }
}


// ffmpeg's RTP sender with its defaults, x264 or x265 with four slices and
// B-frames from a transport stream (which keeps the presentation times),
// through the rig's relay dropping 2 % of the datagrams (seeded); decoded
// with drop-on-loss on and off. Every frame whose sequence number follows
// its predecessor's is the access unit sent (after a gap it may lack what
// came before its first slice); a damaged frame is dropped or comes after a
// gap; the frame times are the pictures' presentation times.
TEST(StreamDecRtpPeersLoss, FfmpegSenderThroughALossyRelay)
{
    const struct {
        const char* name;
        const char* encoder;
        bool h265;
    } cases[] = {
        { "H.264", "-c:v libx264 -x264-params slices=4", false },
        { "H.265", "-c:v libx265 -x265-params log-level=error:slices=4", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string clip = Rig::clip(std::string("-f lavfi -i testsrc2=size=640x360:rate=25 -t 4 ") + c.encoder
                + " -pix_fmt yuv420p", c.h265 ? "hevc.ts" : "h264.ts");
        // What ffmpeg sends: the stream copied, one access unit per picture in
        // decode order, and their presentation times.
        std::vector<std::string> units = RtpTest::splitAnnexB(
            commandOutput("ffmpeg -v error -nostdin -i " + clip + " -c copy -f " + (c.h265 ? "hevc" : "h264") + " -"),
            c.h265);
        std::vector<int64_t> pts;
        std::istringstream probed(
            commandOutput("ffprobe -v error -show_entries packet=pts -of csv=p=0 " + clip));
        for (std::string line; std::getline(probed, line);) {
            if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
                pts.push_back(std::stoll(line));
            }
        }
        ASSERT_EQ(units.size(), pts.size());
        ASSERT_GT(units.size(), 90u);
        ASSERT_FALSE(std::is_sorted(pts.begin(), pts.end())); // B-frames

        CTempDir dir("rtplossy");
        int relayPort = Rig::freePort(SOCK_DGRAM);
        std::string relay = "/usr/bin/python3 " + std::string(STREAMSVR_RIG_DIR) + "/udp_relay.py --port "
            + std::to_string(relayPort) + " --to PORT --rate 1e9 --burst 1e9 --loss 0.02 --delay 0.01 --quiet 3";
        std::string sender = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -re -i CLIP -c copy -f rtp "
                             "rtp://127.0.0.1:" + std::to_string(relayPort);
        // The sender starts once the relay listens.
        std::vector<std::string> packets = capture(
            filledIn({ "/bin/sh", "-c", relay + " | { read ready; " + sender + "; }" }, clip, ""), dir.path(""));
        ASSERT_GT(packets.size(), units.size()) << readFile(dir.path("sender.err"));

        auto nalsOf = [&c](const std::string& frame) {
            std::vector<std::string> nals = RtpTest::nalUnits(frame);
            for (std::string& unit : nals) {
                unit.erase(unit.find_last_not_of('\0') + 1);
            }
            return nals;
        };
        std::vector<std::vector<std::string>> sent;
        for (const std::string& unit : units) {
            sent.push_back(nalsOf(unit));
        }
        // The access unit sent, or its slices without the delimiter, SEI or
        // parameter sets in front of them: a jump in the sequence that ends
        // at a picture's first slice (nothing lost of the picture) may have
        // taken them, as well as whole frames before it.
        auto samePicture = [&c](const std::vector<std::string>& unit, const std::vector<std::string>& nals) {
            if (nals.empty() || nals.size() > unit.size()
                || !std::equal(nals.begin(), nals.end(), unit.end() - static_cast<std::ptrdiff_t>(nals.size()))) {
                return false;
            }
            return std::all_of(unit.begin(), unit.end() - static_cast<std::ptrdiff_t>(nals.size()),
                [&c](const std::string& nal) {
                    int type = c.h265 ? nal[0] >> 1 & 0x3F : nal[0] & 0x1F;
                    return c.h265 ? type >= 32 : type < 1 || type > 5;
                });
        };
        for (bool dropOnLoss : { false, true }) {
            SCOPED_TRACE(dropOnLoss ? "drop on loss" : "damaged frames kept");
            RtpDecodeParam param = {};
            param.encodeType = c.h265 ? encodeTypeH265 : encodeTypeH264;
            param.payloadType = static_cast<uint8_t>(packets[0][1] & 0x7F);
            param.clockRate = 90000;
            param.frameRateOrAudioTracks = 25;
            param.dropOnLoss = dropOnLoss ? 1 : 0;
            std::unique_ptr<CStreamParser> decoder(CStreamDec::New(packetTypeRtp, packetTypeRawFrame));
            decoder->SetParam(param);
            int whole = 0;
            int damaged = 0;
            int gaps = 0;
            int previousSequence = -1;
            int lastPicture = -1;
            bool offsetKnown = false;
            int64_t offset = 0; // frame time less the presentation time, in ms
            for (const std::string& bytes : packets) {
                CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
                memcpy(frame.getBuffer(), bytes.data(), bytes.size());
                if (decoder->Input(frame) != CStreamParser::inputOutputReady) {
                    continue;
                }
                for (CMediaFrame got = decoder->Output(); got.valid(); got = decoder->Output()) {
                    std::vector<std::string> nals
                        = nalsOf(std::string(reinterpret_cast<const char*>(got.getBuffer()), got.size()));
                    int picture = -1;
                    for (size_t j = static_cast<size_t>(lastPicture + 1); j < sent.size() && picture < 0; ++j) {
                        picture = samePicture(sent[j], nals) ? static_cast<int>(j) : -1;
                    }
                    bool afterGap = got.getSequence() != previousSequence + 1;
                    gaps += afterGap ? 1 : 0;
                    previousSequence = got.getSequence();
                    if (picture < 0) {
                        ++damaged;
                        EXPECT_TRUE(afterGap) << "a damaged frame without a gap before it, sequence "
                                              << got.getSequence();
                        continue;
                    }
                    ++whole;
                    lastPicture = picture;
                    int64_t here = got.getTimestamp() - pts[static_cast<size_t>(picture)] / 90;
                    if (!offsetKnown) {
                        offset = here;
                        offsetKnown = true;
                    }
                    EXPECT_EQ(offset, here) << "picture " << picture;
                }
            }
            std::printf("%s, drop on loss %d: %zu packets, %zu pictures sent, %d whole, %d damaged, %d gaps\n",
                c.name, dropOnLoss ? 1 : 0, packets.size(), units.size(), whole, damaged, gaps);
            EXPECT_GT(whole, static_cast<int>(units.size()) / 2);
            EXPECT_GT(gaps, 0); // the relay did drop some
            if (dropOnLoss) {
                EXPECT_EQ(0, damaged);
            }
        }
    }
}

// Kilobytes of a field of /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The datagrams of a UDP transport into a decoder, on the reactor's
// thread, as a session's receive road hands them over.
struct UdpDecoder {
    std::unique_ptr<CStreamParser> decoder;
    std::atomic<int> received { 0 };

    void onData(int channel, CMediaFrame& frame)
    {
        if (channel < 0 || !frame.valid()) {
            return;
        }
        if (decoder->Input(frame) == CStreamParser::inputOutputReady) {
            while (decoder->Output().valid()) {
            }
        }
        ++received;
    }
};

// Datagrams of one H.264 unit's fragments (payload bytes each: the start,
// then middle ones for ever, one time stamp, no marker) over UDP into a
// decoder: the peak memory grows by 20 MiB at most.
void measureRoad(size_t payload, int packets, const char* name)
{
    NetTest::startReactor();
    NetFramework::CSockDgram receiver;
    NetFramework::CSockAddrStorage bound;
    ASSERT_NO_FATAL_FAILURE(NetTest::openLoopbackDgram(receiver, bound));
    int size = 4 << 20;
    setsockopt(receiver.GetHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    NetFramework::CSockDgram sender;
    NetFramework::CSockAddrStorage senderAddress;
    ASSERT_NO_FATAL_FAILURE(NetTest::openLoopbackDgram(sender, senderAddress));

    UdpDecoder road;
    road.decoder.reset(CStreamDec::New(packetTypeRtp, packetTypePrivateFrame));
    RtpDecodeParam param = {};
    param.encodeType = encodeTypeH264;
    param.payloadType = 96;
    param.clockRate = 90000;
    param.frameRateOrAudioTracks = 25;
    road.decoder->SetParam(param);
    CTransport* transport = CTransport::create(CTransport::sockTypeUdp, receiver.Detach(), true);
    ASSERT_NE(transport, nullptr);
    transport->setDataProc(CTransport::DataProc(&UdpDecoder::onData, &road));
    transport->setParam(0); // the channel
    transport->startRecv();

    long before = statusKb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    std::string fragment(payload, 'f');
    fragment[0] = 0x7C;
    fragment[1] = static_cast<char>(0x85);
    const int batch = 500;
    for (int i = 0; i < packets; ++i) {
        std::string packet = RtpTest::rtpPacket(fragment, static_cast<uint16_t>(i), 90000, false);
        sender.Send(packet.data(), static_cast<int>(packet.size()), &bound);
        fragment[1] = 0x05;
        if (i % batch == batch - 1) {
            // Paced to the decoder, so that the socket does not drop them.
            ASSERT_TRUE(Orvik::Test::eventually([&] { return road.received >= i + 1 - batch; }, 60000));
        }
    }
    Orvik::Test::eventually([&] { return road.received >= packets; }, 10000);
    long peak = statusKb("VmHWM");
    transport->stopRecv();
    transport->close();
    EXPECT_GT(road.received, packets / 2);
    EXPECT_LE(peak - before, 20L << 10) << name << ": grew by " << (peak - before) / 1024 << " MiB";
    std::printf("%s: RSS %ld kB before, peak %ld kB, growth %ld kB\n", name, before, peak, peak - before);
}

// What a session holds under a frame that never ends and under a flood of
// tiny datagrams: the frame's bound and the receive buffers, however the
// datagrams are held.
TEST(StreamDecRtpMemory, EndlessFrameAndFloodOverUdp)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory and shadows it: resident memory tells nothing";
#endif
    struct Case {
        const char* name;
        size_t payload;
        int packets;
    } cases[] = {
        { "endless frame of 1400-byte fragments", 1400, 40000 },
        { "flood of 16-byte datagrams", 16, 100000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each in a process of its own, whose memory no earlier case has grown.
        Orvik::Test::runInFreshProcess([&c] { measureRoad(c.payload, c.packets, c.name); });
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
