// RTP payloads against real peers: our packets, sent on UDP with a session
// description of ours, decode in ffmpeg to the frames of the source; the
// packets of GStreamer's payloaders and of ffmpeg's AAC packer come back
// from our assemblers as the source's access units.
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/RtpAssemblers.h"
#include "streamsvr/tests/RtpDecodeSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Orvik::Test::commandOutput;
using Orvik::Test::CTempDir;
using Orvik::Test::readFile;
using RtpTest::aacConfigOf;
using RtpTest::bytesOf;
using RtpTest::concatenated;
using RtpTest::md5Column;
using RtpTest::nalUnits;
using RtpTest::splitAdts;
using RtpTest::splitAnnexB;
using RtpTest::udpSocket;
using RtpTest::withStartCodes;

using Splitter = std::function<std::vector<std::string>(const std::string&)>;

// Cuts where an end marker FF D9 is directly followed by a start marker FF D8. Entropy-coded JPEG
// data cannot hold that pair, because an FF there is followed by 00 or a restart marker. The last
// picture has no successor and is added after the loop, so an empty stream gives one empty frame.
std::vector<std::string> splitJpeg(const std::string& stream)
{
    std::vector<std::string> frames;
    size_t begin = 0;
    for (size_t at = stream.find("\xFF\xD9\xFF\xD8", 0); at != std::string::npos;
         at = stream.find("\xFF\xD9\xFF\xD8", at + 2)) {
        // The end marker stays with the picture it closes: for a first picture of 100 bytes the
        // pair is found at 98, bytes 0 to 99 are taken and the next picture begins at 100.
        frames.push_back(stream.substr(begin, at + 2 - begin));
        begin = at + 2;
    }
    frames.push_back(stream.substr(begin));
    return frames;
}

// MPEG-1 layer II frames.
std::vector<std::string> splitMpa(const std::string& stream)
{
    static const int kbps[15] = { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 };
    static const int rates[3] = { 44100, 48000, 32000 };
    std::vector<std::string> frames;
    const uint8_t* bytes = bytesOf(stream);
    for (size_t at = 0; at + 4 <= stream.size();) {
        int bitrate = kbps[bytes[at + 2] >> 4 & 0x0F];
        // The sample rate index has two bits, so the min keeps the reserved value 3 inside the
        // table of three.
        int rate = rates[std::min(2, bytes[at + 2] >> 2 & 3)];
        // A layer II frame holds 1152 samples, hence 1152 / 8 = 144, plus one byte when the
        // padding bit is set. At 64 kbit/s and 48000 Hz this is 144 * 64000 / 48000 = 192 bytes.
        size_t length = static_cast<size_t>(144 * bitrate * 1000 / rate + (bytes[at + 2] >> 1 & 1));
        // Bit rate index 0 gives no length to step by, so splitting ends there and the frames
        // found so far are returned.
        if (bitrate == 0 || length < 4) {
            break;
        }
        frames.push_back(stream.substr(at, length));
        at += length;
    }
    return frames;
}

// A splitter for raw samples, which have no frame headers to follow; the last piece may be
// shorter. The size must not be 0, or the loop would not advance. It is captured by value because
// the returned function outlives this call.
Splitter chunks(size_t size)
{
    return [size](const std::string& stream) {
        std::vector<std::string> frames;
        for (size_t at = 0; at < stream.size(); at += size) {
            frames.push_back(stream.substr(at, size));
        }
        return frames;
    };
}

// One codec's row in the decode test: how ffmpeg makes the source clip, how the session
// description announces it, and how the stream is split, timed and packed.
struct DecodeCase {
    const char* name;
    std::string clipArgs;
    const char* extension;
    int encodeType;
    const char* media;
    // Goes into both the description and the packer, as ffmpeg matches packets to the media
    // section by it. 26 and 14 are the static numbers of JPEG and MPEG audio, while 96 and 97 are
    // dynamic and rely on the rtpmap.
    int payloadType;
    // The packer's clock; it has to agree with the rate written in rtpmap.
    uint32_t clock;
    std::string rtpmap;
    std::string fmtp;
    Splitter split;
    // Frame i is packed with the time i * frameMs. An AAC frame of 1024 samples at 48000 Hz lasts
    // 21.33 ms and is given as 21; the comparison reads only checksums, so the rounding does not
    // show in it.
    uint64_t frameMs;
    int frameType;
    // Bytes (s16le) instead of framemd5 where the peers' frames differ in size.
    bool comparePcm;
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class RtpPayloadDecode : public ::testing::TestWithParam<DecodeCase> { };

// Our packets on UDP with our description decode in ffmpeg to the frames of
// the source.
TEST_P(RtpPayloadDecode, FfmpegDecodesOurPacketsToTheSource)
{
    // A copy, since the AAC case appends its config to fmtp below.
    DecodeCase c = GetParam();
    std::string source = Rig::clip(c.clipArgs, c.extension);
    std::string stream = readFile(source);
    ASSERT_FALSE(stream.empty());
    std::vector<std::string> frames = c.split(stream);
    if (c.encodeType == encodeTypeH264) {
        // NAL units on both sides of the payload limit: filler data of 1440 and 1441 bytes.
        const size_t fillers[][2] = { { 2, 1440 }, { 3, 1441 } };
        // The size includes the NAL header byte. Type 12 is filler data: FF bytes closed by the
        // stop bit 0x80. A decoder discards it, so the pictures still have to match those of the
        // source file, which has no such units.
        for (const auto& at : fillers) {
            std::string filler(at[1], '\xFF');
            filler[0] = 12;
            filler.back() = '\x80';
            frames[at[0]] += withStartCodes({ filler });
        }
    }
    if (c.encodeType == encodeTypeAac) {
        // The fmtp text ends in "config=", so the value must come last. For AAC LC (object type 2)
        // at 48000 Hz (index 3) in mono it is 2 << 11 | 3 << 7 | 1 << 3, written as 1188.
        c.fmtp += aacConfigOf(stream);
    }
    // Port 0 is only a placeholder: listening() picks the real ports and writes the description,
    // so port(0) is meaningful only after it.
    RtpTest::CFfmpegRtpReceiver ffmpeg(
        { { c.media, 0, c.payloadType, c.rtpmap, c.fmtp } }, c.comparePcm ? "s16le" : "framemd5");
    // Nothing may be sent before this holds, because datagrams to an unbound port are lost.
    ASSERT_TRUE(ffmpeg.listening()) << ffmpeg.errors();

    CFrame2Rtp packer;
    // 0x5EED is repeated in the sendRtp call, whose BYE must name the stream ffmpeg has been
    // receiving.
    packer.setRtpParam(0x5EED, static_cast<uint8_t>(c.payloadType), 1000, 12345, c.clock);
    std::vector<std::string> packets;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<std::string> framePackets
            = RtpTest::packFrame(packer, frames[i], c.encodeType, i * c.frameMs, c.frameType);
        ASSERT_FALSE(framePackets.empty()) << "frame " << i;
        for (const std::string& packet : framePackets) {
            // The bound is 1476 bytes in total, of which 12 are the fixed RTP header.
            ASSERT_LE(packet.size(), 12u + 1440u + 24u);
        }
        packets.insert(packets.end(), framePackets.begin(), framePackets.end());
    }
    RtpTest::sendRtp(ffmpeg.port(0), packets, 0x5EED);
    // Blocks until ffmpeg has exited, so it has to follow sendRtp and its BYE; the output file is
    // complete only then.
    std::string theirs = ffmpeg.decoded();
    if (c.comparePcm) {
        // The source is headerless PCM, so ffmpeg must be told its format, rate and channel count.
        // Sizes are compared first for a readable failure, and the contents through EXPECT_TRUE so
        // that a mismatch does not print whole buffers.
        std::string expected
            = commandOutput("ffmpeg -v error -nostdin -f s16le -ar 44100 -ac 1 -i " + source + " -f s16le -");
        EXPECT_EQ(expected.size(), theirs.size()) << ffmpeg.errors();
        EXPECT_TRUE(expected == theirs);
        return;
    }
    std::vector<std::string> expected
        = md5Column(commandOutput("ffmpeg -v error -nostdin -i " + source + " -f framemd5 -"));
    // Without this check a failed ffmpeg run on both sides would compare two empty lists as equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, md5Column(theirs)) << ffmpeg.errors();
}

// Both strings end in a space because the cases append their encoder options directly. One second
// at 25 pictures per second gives 25 frames.
const char* const video = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ";
const char* const tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 ";

// B-frames are off so that decoding order equals display order and the times i * frameMs rise with
// the pictures. The JPEG case asks for default Huffman tables because the RTP payload carries none
// and the receiver assumes the standard ones. The L16 pieces of 882 bytes are 441 mono samples,
// which is 10 ms at 44100 Hz.
INSTANTIATE_TEST_SUITE_P(Codecs, RtpPayloadDecode,
    ::testing::Values(DecodeCase { "H264FourSlices",
                          std::string(video) + "-c:v libx264 -bf 0 -g 10 -x264-params slices=4 -pix_fmt yuv420p",
                          "h264", encodeTypeH264, "video", 96, 90000, "H264/90000", "packetization-mode=1",
                          [](const std::string& s) { return splitAnnexB(s, false); }, 40, 'P', false },
        DecodeCase { "H265",
            std::string(video) + "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=10 -pix_fmt yuv420p",
            "hevc", encodeTypeH265, "video", 96, 90000, "H265/90000", "",
            [](const std::string& s) { return splitAnnexB(s, true); }, 40, 'P', false },
        DecodeCase { "Jpeg", std::string(video) + "-c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 4", "mjpeg",
            encodeTypeJpeg, "video", 26, 90000, "JPEG/90000", "", splitJpeg, 40, 'J', false },
        DecodeCase { "Aac", std::string(tone) + "-c:a aac -ac 1", "aac", encodeTypeAac, "audio", 97, 48000,
            "MPEG4-GENERIC/48000/1", RtpTest::aacHbrFmtp, splitAdts, 21, 'A', false },
        DecodeCase { "Mp2", std::string(tone) + "-c:a mp2 -ac 1 -b:a 64k", "mp2", encodeTypeMpa, "audio", 14, 90000,
            "MPA/90000", "", splitMpa, 24, 'A', false },
        DecodeCase { "L16", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -f s16le -ac 1", "pcm",
            encodeTypeL16, "audio", 97, 44100, "L16/44100/1", "", chunks(882), 10, 'A', true }),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The RTP packets of a GStreamer pipeline that reads the file and ends in
// the given payloader (framed by rtpstreampay into a file).
std::vector<std::string> gstreamerPackets(const std::string& source, const std::string& elements)
{
    CTempDir dir("gstpay");
    std::string out = dir.path("packets");
    // The command's output is dropped here; a pipeline that produces nothing shows up as an empty
    // packet list, which the callers assert against.
    commandOutput("gst-launch-1.0 -q filesrc location=" + source + " ! " + elements
        + " ! rtpstreampay ! filesink location=" + out + " 2>&1");
    std::string stream = readFile(out);
    std::vector<std::string> packets;
    const uint8_t* bytes = bytesOf(stream);
    for (size_t at = 0; at + 2 <= stream.size();) {
        // Each packet follows a 16-bit big-endian length: 05 DC means 1500 bytes, taken from at +
        // 2, and the next length is read 1502 bytes on.
        size_t length = static_cast<size_t>(bytes[at] << 8 | bytes[at + 1]);
        packets.push_back(stream.substr(at + 2, length));
        at += 2 + length;
    }
    return packets;
}

// Reads the big-endian time stamp in bytes 4 to 7 of the RTP header; the packet must be at least
// that long.
uint32_t timestampOf(const std::string& packet)
{
    const uint8_t* at = bytesOf(packet) + 4;
    return static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
}

// Packets grouped into frames: a frame ends with the marker bit or where
// the time stamp changes.
std::vector<std::vector<std::string>> framesOf(const std::vector<std::string>& packets)
{
    // One frame is open from the start, so an empty packet list gives a single empty frame; the
    // tests check for packets before they get here.
    std::vector<std::vector<std::string>> frames(1);
    for (size_t i = 0; i < packets.size(); ++i) {
        frames.back().push_back(packets[i]);
        bool marker = (packets[i][1] & 0x80) != 0;
        // A new frame is opened only when another packet follows, otherwise a marker on the last
        // packet would leave an empty frame at the end. Without markers, time stamps 0, 0, 3600
        // put two packets in the first frame and one in the second.
        if (i + 1 < packets.size() && (marker || timestampOf(packets[i + 1]) != timestampOf(packets[i]))) {
            frames.emplace_back();
        }
    }
    return frames;
}

using Assemble = std::function<int(RtpPacketNode*, int)>;

// Each frame assembled; frames that give none (parameter sets alone) are
// left out.
std::vector<std::string> assembleFrames(const std::vector<std::string>& packets, const Assemble& assemble)
{
    std::vector<std::string> outputs;
    for (const std::vector<std::string>& frame : framesOf(packets)) {
        std::string out;
        int result = RtpTest::assemblePackets(frame, true, assemble, out);
        // A negative result, such as the -100 for a packet the list did not take, fails the test
        // but lets the remaining frames run. ASSERT_GE cannot be used in a function that returns a
        // value.
        EXPECT_GE(result, 0);
        if (result == rtpFrameReady) {
            outputs.push_back(out);
        }
    }
    return outputs;
}

// NAL units without parameter sets: the assembler puts the stored ones in
// front of key frames that come without.
std::vector<std::string> unitsBesideParameterSets(const std::string& annexB, bool h265)
{
    std::vector<std::string> units;
    for (const std::string& nal : nalUnits(annexB)) {
        // H.265 keeps the type in the six bits above the lowest one, H.264 in the low five: 0x40
        // gives 32 (VPS) and 0x67 gives 7 (SPS). The next line drops 32 to 34, or 7 and 8.
        int type = h265 ? nal[0] >> 1 & 0x3F : nal[0] & 0x1F;
        if (h265 ? type < 32 || type > 34 : type != 7 && type != 8) {
            units.push_back(nal);
        }
    }
    return units;
}

// A GStreamer video case. The elements go between filesrc and rtpstreampay, and aggregateType is
// the NAL type that marks an aggregation packet: 24 for STAP-A in H.264, 48 for AP in H.265.
struct VideoPayloaderCase {
    const char* name;
    std::string clipArgs;
    const char* extension;
    const char* elements;
    bool h265;
    int aggregateType;
};

// Aggregates, fragments and single units of GStreamer's payloaders give the
// source's access units, every key frame with its parameter sets.
TEST(RtpPayloadPeers, GstreamerVideoPayloadersGiveTheAccessUnits)
{
    // config-interval=-1 makes the payloader send the parameter sets with every IDR picture, and
    // the zero-latency mode lets it bundle small units into aggregates.
    const VideoPayloaderCase cases[] = {
        { "H.264", std::string(video) + "-c:v libx264 -bf 0 -g 10 -x264-params slices=4 -pix_fmt yuv420p", "h264",
            "h264parse ! rtph264pay aggregate-mode=zero-latency config-interval=-1", false, 24 },
        { "H.265",
            std::string(video) + "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=10 -pix_fmt yuv420p",
            "hevc", "h265parse ! rtph265pay aggregate-mode=zero-latency config-interval=-1", true, 48 },
    };
    for (const VideoPayloaderCase& c : cases) {
        std::string source = Rig::clip(c.clipArgs, c.extension);
        std::vector<std::string> packets = gstreamerPackets(source, c.elements);
        ASSERT_FALSE(packets.empty()) << c.name;
        bool aggregated = false;
        for (const std::string& packet : packets) {
            // The payload's first byte is at 12 because these packets are read as having no CSRC
            // list or header extension. If no packet had the aggregate type, the comparisons below
            // would pass without testing aggregates.
            int type = c.h265 ? packet[12] >> 1 & 0x3F : packet[12] & 0x1F;
            aggregated = aggregated || type == c.aggregateType;
        }
        EXPECT_TRUE(aggregated) << c.name << ": no aggregation packet to test";
        // Fresh for each clip and handed to the assembler for all its frames; the picture size is
        // read from it after the loop, so one codec cannot satisfy the check for the other.
        RtpCodecInfo info = {};
        bool h265 = c.h265;
        std::vector<std::string> frames = assembleFrames(packets, [&info, h265](RtpPacketNode* first, int count) {
            return h265 ? rtpAssembleH265(first, count, info) : rtpAssembleH264(first, count, info, false);
        });
        std::vector<std::string> expected = splitAnnexB(readFile(source), h265);
        // Has to stop the test on a mismatch, since the loop indexes expected by the frame number.
        ASSERT_EQ(expected.size(), frames.size()) << c.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(unitsBesideParameterSets(expected[i], h265), unitsBesideParameterSets(frames[i], h265))
                << c.name << " frame " << i;
            std::vector<std::string> units = nalUnits(frames[i]);
            int type = h265 ? units[0][0] >> 1 & 0x3F : units[0][0] & 0x1F;
            // The clips are encoded with a key frame interval of 10, which puts key frames at 0,
            // 10 and 20. There the first unit must be the VPS (32) or, for H.264, the SPS (7).
            if (i % 10 == 0) {
                EXPECT_EQ(h265 ? 32 : 7, type) << c.name << " key frame " << i << " begins with its parameter sets";
            }
        }
        EXPECT_EQ(320, info.width) << c.name;
        EXPECT_EQ(240, info.height) << c.name;
    }
}

// A GStreamer audio case. With a null expectedFormat the source file itself is the expected
// result; otherwise ffmpeg converts the source to that raw format first.
struct AudioPayloaderCase {
    const char* name;
    std::string clipArgs;
    const char* extension;
    const char* elements;
    Assemble assemble;
    // The source's bytes as the payload carries them.
    const char* expectedFormat;
};

// GStreamer's audio payloaders give the source's frames byte for byte: ADTS
// frames, MPEG audio frames, and L16 samples in network order.
TEST(RtpPayloadPeers, GstreamerAudioPayloadersGiveTheSourceBytes)
{
    // Captured by reference in the MPEG audio case and checked after the loop, so it must outlive
    // the case table.
    RtpMpaInfo mpa = {};
    const AudioPayloaderCase cases[] = {
        { "AAC", std::string(tone) + "-c:a aac -ac 1", "aac", "aacparse ! rtpmp4gpay",
            [](RtpPacketNode* first, int count) {
                return rtpAssembleAac(first, count, RtpAacFormat { 48000, 1 }, nullptr);
            },
            nullptr },
        { "MPEG audio", std::string(tone) + "-c:a mp2 -ac 1 -b:a 64k", "mp2", "mpegaudioparse ! rtpmpapay",
            [&mpa](RtpPacketNode* first, int count) { return rtpAssembleMpa(first, count, mpa); }, nullptr },
        { "L16", std::string(tone) + "-c:a pcm_s16le -ac 1", "wav", "wavparse ! audioconvert ! rtpL16pay",
            [](RtpPacketNode* first, int count) { return rtpAssemblePlain(first, count); }, "s16be" },
    };
    for (const AudioPayloaderCase& c : cases) {
        std::string source = Rig::clip(c.clipArgs, c.extension);
        std::vector<std::string> packets = gstreamerPackets(source, c.elements);
        ASSERT_FALSE(packets.empty()) << c.name;
        // Only the joined bytes are compared, so the payloader may divide the samples into packets
        // differently from the source.
        std::string ours = concatenated(assembleFrames(packets, c.assemble));
        // The WAV source has a file header and little-endian samples, hence its conversion to
        // s16be, while the ADTS and MPEG audio files can be compared as they are.
        std::string expected = c.expectedFormat == nullptr
            ? readFile(source)
            : commandOutput("ffmpeg -v error -nostdin -i " + source + " -f " + c.expectedFormat + " -");
        EXPECT_EQ(expected.size(), ours.size()) << c.name;
        EXPECT_TRUE(expected == ours) << c.name;
    }
    EXPECT_EQ(2, mpa.layer);
    EXPECT_EQ(1, mpa.channels);
}

// A JPEG with restart markers through GStreamer's payloader comes back as a
// JFIF frame with the same scan that decodes to the same picture.
TEST(RtpPayloadPeers, GstreamerJpegWithRestartMarkers)
{
    CTempDir dir("gstjpeg");
    std::string picture = Rig::clip("-f lavfi -i testsrc2=size=320x240 -frames:v 1", "ppm");
    std::string source = dir.path("restart.jpg");
    // Restart 1 places a marker after every MCU row, which also writes the restart interval
    // segment (FF DD) looked for below.
    commandOutput("cjpeg -restart 1 -quality 80 -outfile " + source + " " + picture);
    std::string jpeg = readFile(source);
    ASSERT_NE(std::string::npos, jpeg.find("\xFF\xDD")) << "no restart interval in the source";
    std::vector<std::string> packets = gstreamerPackets(source, "jpegparse ! rtpjpegpay");
    ASSERT_FALSE(packets.empty());
    // The fifth byte of the JPEG payload header is the type, and types 64 to 127 announce a
    // restart header after it.
    EXPECT_NE(0, packets[0][12 + 4] & 64) << "no restart header";
    RtpCodecInfo info = {};
    std::vector<std::string> frames = assembleFrames(
        packets, [&info](RtpPacketNode* first, int count) { return rtpAssembleJpeg(first, count, info); });
    ASSERT_EQ(1u, frames.size());
    size_t scan = jpeg.find("\xFF\xDA");
    // Skips the start-of-scan marker and its segment, whose length field counts itself. With three
    // components that length is 12, so scan moves on by 14 to the first entropy-coded byte.
    scan += 2 + (static_cast<uint8_t>(jpeg[scan + 2]) << 8 | static_cast<uint8_t>(jpeg[scan + 3]));
    // Compared from the end, because the headers written by the assembler may differ in length
    // from those of the source.
    EXPECT_EQ(jpeg.substr(scan), frames[0].substr(frames[0].size() - (jpeg.size() - scan)));
    std::string ours = dir.path("ours.jpg");
    Orvik::Test::writeFile(ours, frames[0]);
    // The last line of framemd5 is the picture's row; the header lines before it are left out.
    std::string decodeTheirs = commandOutput("ffmpeg -v error -nostdin -i " + source + " -f framemd5 - | tail -1");
    std::string decodeOurs = commandOutput("ffmpeg -v error -nostdin -i " + ours + " -f framemd5 - | tail -1");
    EXPECT_FALSE(decodeTheirs.empty());
    EXPECT_EQ(decodeTheirs, decodeOurs);
    EXPECT_EQ(320, info.width);
}

// ffmpeg's AAC packer puts several access units in a packet; each comes
// back with its ADTS header, the stream equal to the source and readable
// by ffprobe.
TEST(RtpPayloadPeers, FfmpegAacWithSeveralUnitsPerPacket)
{
    // From MP4, whose global header the packer needs.
    std::string source = Rig::clip(std::string(tone) + "-c:a aac -ac 1", "m4a");
    // Two ports, as ffmpeg sends RTCP to the one after the RTP port. Only the first is bound and
    // read.
    int port = Rig::freePort(SOCK_DGRAM, 2);
    // Bound before the sender starts, so that its first packets are not lost.
    int fd = udpSocket(port);
    ASSERT_GE(fd, 0);
    // Copying the codec data keeps the access units byte for byte, which the final comparison
    // depends on; -re paces the sending in real time.
    Rig::CChildProcess sender({ "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i",
                                  source, "-c", "copy", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port) },
        "/dev/null", "/dev/null");
    ASSERT_TRUE(sender.started());
    std::vector<std::string> packets;
    char buffer[2048];
    pollfd wait = { fd, POLLIN, 0 };
    // Waits up to 10 seconds for the first packet, since ffmpeg has to start up, then takes 1.5
    // seconds of silence as the end.
    while (poll(&wait, 1, packets.empty() ? 10000 : 1500) > 0) {
        ssize_t length = recv(fd, buffer, sizeof(buffer), 0);
        if (length > 12) {
            packets.emplace_back(buffer, static_cast<size_t>(length));
        }
    }
    close(fd);
    ASSERT_FALSE(packets.empty());
    size_t carried = 0;
    bool several = false;
    for (const std::string& packet : packets) {
        // The payload opens with the length of its access unit headers in bits, and each header
        // takes 16: 13 for the size and 3 for the index. A value of 0x0050 is 80 bits, so five
        // units.
        size_t units = (static_cast<uint8_t>(packet[12]) << 8 | static_cast<uint8_t>(packet[13])) / 16u;
        carried += units;
        several = several || units > 1;
    }
    EXPECT_TRUE(several) << "no packet with several access units";
    std::string ours = concatenated(assembleFrames(packets, [](RtpPacketNode* first, int count) {
        return rtpAssembleAac(first, count, RtpAacFormat { 48000, 1 }, nullptr);
    }));
    // ffmpeg's packer never sends the units it still holds at the end.
    std::vector<std::string> frames
        = splitAdts(commandOutput("ffmpeg -v error -nostdin -i " + source + " -c copy -f adts -"));
    // Guards the resize below, which would otherwise pad the list with empty frames. The next
    // check keeps a run that delivered only a few units from passing.
    ASSERT_LE(carried, frames.size());
    EXPECT_GT(carried, frames.size() / 2);
    frames.resize(carried);
    std::string expected = concatenated(frames);
    EXPECT_EQ(expected.size(), ours.size());
    EXPECT_TRUE(expected == ours);
    CTempDir dir("ffaac");
    Orvik::Test::writeFile(dir.path("ours.aac"), ours);
    // ffprobe decodes the rebuilt stream and counts its frames, one per access unit, so a damaged
    // ADTS header would show as a different number.
    EXPECT_EQ(std::to_string(carried) + "\n",
        commandOutput("ffprobe -v error -count_frames -select_streams a -show_entries stream=nb_read_frames "
                      "-of csv=p=0 "
            + dir.path("ours.aac")));
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
