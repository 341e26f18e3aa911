/*
 * Checks FrameInfoParser against two oracles: what ffprobe reports of real clips, and hand-written
 * byte rows with known results. The clip tests wrap a clip's first packet with the frame builder,
 * run the parser on the outcome and compare its findings with the probe's. The record tests build
 * bare headers whose extension records are good, skipped, cut off or unknown, and the remaining
 * tests feed short hex dumps to the parameter set finders. Frames share one layout: 24 bytes of
 * header, extension records whose total length is in byte 22, then the payload. Refused input is
 * expected to return -1, in most tests with a matching log line as well.
 */
#include "streamapp/streamsource/FrameInfoParser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/VxavFrames.h"
#include "streamsvr/media/streamparser/H264Header.h"
#include "streamsvr/media/streamparser/H265Header.h"
#include "streamsvr/media/streamparser/Mpeg4Header.h"
#include "streamsvr/tests/RtpPacketSupport.h"

namespace Orvik {
namespace StreamApp {
namespace {

using StreamSvr::MpegTest::probe;
using StreamSvr::Rig::clip;
using VxavTest::bytesOf;

// A unit that was not found, a null pointer, becomes an empty string, so a missing unit shows up
// as a difference in the comparison instead of a crash.
std::string unitOf(const uint8_t* unit, int length)
{
    return unit == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(unit), static_cast<size_t>(length));
}

// What ffprobe says of the first stream of a kind, one value per entry.
std::vector<std::string> probeEntries(const std::string& path, const std::string& stream, const std::string& entries)
{
    // The option p=0 drops the section name, so the line holds values alone. Callers list what
    // they expect in the order ffprobe prints it.
    std::istringstream csv(Test::commandOutput("ffprobe -v error -select_streams " + stream + " -show_entries stream="
                                               + entries + " -of csv=p=0 '" + path + "'"));
    std::string line;
    // Only the first line is read; a probe that printed nothing gives an empty list.
    std::getline(csv, line);
    std::vector<std::string> values;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) {
        values.push_back(field);
    }
    return values;
}

// The codec configuration ffprobe finds, from its hex dump of the extradata.
std::string probeExtradata(const std::string& path)
{
    // A dump row is an eight digit offset, a colon, a space, then up to eight groups of four hex
    // digits, then the same bytes as text.
    std::istringstream lines(
        Test::commandOutput("ffprobe -v error -select_streams v:0 -show_streams -show_data '" + path + "'"));
    std::string bytes;
    bool inDump = false;
    for (std::string line; std::getline(lines, line);) {
        // The dump starts on the line after this key; the lines before it are other stream
        // properties.
        if (line == "extradata=") {
            inDump = true;
            continue;
        }
        if (!inDump) {
            continue;
        }
        // The first line without a colon after eight digits of offset ends the dump, so later
        // properties are not taken for bytes.
        if (line.size() < 10 || line[8] != ':') {
            break;
        }
        // Hex digits start at column 10, and eight groups of four digits with a space each make 40
        // columns. The cut keeps the text column out, whose characters could pass for hex.
        std::istringstream groups(line.substr(10, 40));
        for (std::string group; groups >> group && group.size() % 2 == 0;) {
            // A group such as 6764 holds two bytes, 0x67 and 0x64. A last group of one byte has
            // two digits and passes the even length test too.
            for (size_t at = 0; at < group.size(); at += 2) {
                bytes += static_cast<char>(strtol(group.substr(at, 2).c_str(), nullptr, 16));
            }
        }
    }
    return bytes;
}

// The first packet of a stream.
std::string firstPacket(const std::string& path, const std::string& stream)
{
    std::vector<StreamSvr::MpegTest::ProbedPacket> packets = probe(path, stream, "packet");
    if (packets.empty()) {
        return std::string();
    }
    // The bytes are cut from the file by the position and size the probe gives, so they are as
    // stored, start codes included for a raw video stream. No packet gives an empty string, which
    // callers assert against.
    return Test::readFile(path).substr(static_cast<size_t>(packets[0].pos), static_cast<size_t>(packets[0].size));
}

// One clip of the video test. The codec is the code the frame builder takes, and the name only
// labels failures.
struct VideoClip {
    const char* name;
    std::string path;
    uint8_t codec;
    // Must equal the rate the clip was made with: it is written into the built frame and later
    // compared with the rate ffprobe finds. It has to fit the one byte that setFrameRate takes.
    int rate;
};

// A key frame of ffmpeg's making described as a device source describes it:
// its size from its own parameter sets, wrapped by the frame builder; the
// parser's findings are what ffprobe sees in the clip.
TEST(FrameInfoParserTest, VideoClipsMatchFfprobe)
{
    // The 330x186 clip matters for its size: neither side is a multiple of 16, so the cropping in
    // the SPS has to be applied, and neither is a multiple of 8, the unit in which the compact
    // size record counts.
    const VideoClip clips[] = {
        { "h264", StreamSvr::MpegTest::h264Clip(), StreamSvr::vxavVideoH264, 25 },
        { "h264 with B frames",
          clip("-f lavfi -i testsrc2=size=330x186:rate=30 -t 1 -c:v libx264 -g 15 -bf 2 -pix_fmt yuv420p", "h264"),
          StreamSvr::vxavVideoH264, 30 },
        { "hevc",
          clip("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx265 -x265-params log-level=error -g 12 "
               "-pix_fmt yuv420p",
               "hevc"),
          StreamSvr::vxavVideoH265, 25 },
        { "mpeg4", clip("-f lavfi -i testsrc2=size=352x288:rate=15 -t 1 -c:v mpeg4 -g 10 -f m4v", "m4v"),
          StreamSvr::vxavVideoMpeg4, 15 },
    };
    // Translates the parser's codec codes into ffprobe's names. A new clip with another codec
    // needs an entry here, or its name stays empty and the comparison fails.
    const struct {
        int code;
        const char* name;
    } codecNames[] = { { StreamSvr::vxavVideoH264, "h264" }, { StreamSvr::vxavVideoH265, "hevc" },
                       { StreamSvr::vxavVideoMpeg4, "mpeg4" } };
    for (const VideoClip& c : clips) {
        SCOPED_TRACE(c.name);
        std::string key = firstPacket(c.path, "v:0");
        ASSERT_FALSE(key.empty());
        std::string extradata = probeExtradata(c.path);
        ASSERT_FALSE(extradata.empty());
        // The frame is built twice. The size is not known until the parameter sets have been found
        // in this first build, so it is set afterwards and the frame made again.
        StreamSvr::CVxavFrameBuilder builder;
        builder.setFrameType('I');
        builder.setEncodeType(c.codec);
        builder.setFrameRate(static_cast<uint8_t>(c.rate));
        std::string frame = VxavTest::vxavFrame(builder, key);
        // Byte 22 is read as unsigned because char may be signed: an extension length of 200 would
        // otherwise become -56 and move the payload pointer before the header.
        const uint8_t* payload = bytesOf(frame) + 24 + static_cast<uint8_t>(frame[22]);
        ParamSets units = {};
        int width = 0;
        int height = 0;
        std::vector<std::string> expected;
        std::vector<std::string> found;
        if (c.codec == StreamSvr::vxavVideoH264) {
            int subset = 0;
            // This finder takes the bare payload and its length, unlike the H.265 one below, which
            // takes the whole frame and steps over the header itself.
            ASSERT_EQ(0, FrameInfoParser::getH264ParamSets(units, payload, nullptr, static_cast<int>(key.size()), subset));
            int frameMbsOnly = 0;
            // Success is a positive result here, while the H.265 and MPEG-4 parsers below return 0
            // for it.
            ASSERT_LT(0, StreamSvr::h264ParseSps(units.sps, units.spsLength, width, height, frameMbsOnly));
            for (const std::string& unit : StreamSvr::RtpTest::nalUnits(extradata)) {
                // The low five bits of the first byte are the NAL unit type: 7 is an SPS and 8 a
                // PPS. Other units in the extradata, such as SEI, are left out because the parser
                // does not report them.
                int type = unit[0] & 0x1F;
                if (type == 7 || type == 8) {
                    expected.push_back(unit);
                }
            }
            found = { unitOf(units.sps, units.spsLength), unitOf(units.pps, units.ppsLength) };
        } else if (c.codec == StreamSvr::vxavVideoH265) {
            ASSERT_EQ(0, FrameInfoParser::getH265ParamSets(bytesOf(frame), units, nullptr, static_cast<int>(frame.size())));
            uint8_t* sps = nullptr;
            // The SPS is parsed from a copy without its emulation prevention bytes, which would
            // shift the bit fields. The copy is allocated by the call and belongs to the caller.
            int spsLength = StreamSvr::h265RemoveEmulation(units.sps, units.spsLength, &sps);
            ASSERT_LT(0, spsLength);
            int parsed = StreamSvr::h265ParseSps(sps, spsLength, width, height);
            // Freed before the result is asserted, because a failing ASSERT returns from the test
            // at once.
            free(sps);
            ASSERT_EQ(0, parsed);
            // No filter by type here: the extradata has to consist of exactly VPS, SPS and PPS, in
            // that order.
            expected = StreamSvr::RtpTest::nalUnits(extradata);
            found = { unitOf(units.vps, units.vpsLength), unitOf(units.sps, units.spsLength),
                      unitOf(units.pps, units.ppsLength) };
        } else {
            const uint8_t* vos = nullptr;
            int vosLength = 0;
            ASSERT_EQ(0, FrameInfoParser::getMpeg4Vos(vos, payload, static_cast<int>(key.size()), nullptr, vosLength));
            int resolution = 0;
            char picture = 0;
            ASSERT_EQ(0, StreamSvr::mpeg4ParseConfig(vos, vosLength, width, height, resolution, picture));
            // The configuration runs to the first VOP: the key frame's group header comes with it.
            size_t configEnd = key.find(extradata) + extradata.size();
            // The explicit length of 4 is needed: a string made from the literal alone would end
            // at its first zero byte and be empty.
            ASSERT_EQ(key.compare(configEnd, 4, std::string("\0\0\1\xB3", 4)), 0);
            expected = { extradata + key.substr(configEnd, key.find(std::string("\0\0\1\xB6", 4)) - configEnd) };
            found = { unitOf(vos, vosLength) };
        }
        // Comparing whole vectors checks number and order of the units as well as their bytes.
        EXPECT_EQ(expected, found);

        // The size read from the clip's own parameter sets goes into the second build, so the
        // parser has to return it unchanged from the extension records.
        builder.setResolution(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
        frame = VxavTest::vxavFrame(builder, key);
        VideoFrameInfo info = {};
        ASSERT_EQ(0, FrameInfoParser::parseVideoInfo(bytesOf(frame), info, nullptr, static_cast<int>(frame.size())));
        std::string codecName;
        for (const auto& entry : codecNames) {
            if (entry.code == info.encode_type) {
                codecName = entry.name;
            }
        }
        // ffprobe writes r_frame_rate as a fraction, so 25 is compared as 25/1. The order is
        // codec, width, height, rate, as ffprobe prints them.
        std::vector<std::string> reported = { codecName, std::to_string(info.width), std::to_string(info.height),
                                              std::to_string(info.frame_rate) + "/1" };
        EXPECT_EQ(probeEntries(c.path, "v:0", "codec_name,width,height,r_frame_rate"), reported);
    }
}

// One clip of the audio test. The rate has to be one that sampleRateToCode knows, since the header
// carries a code and not the rate itself.
struct AudioClip {
    const char* name;
    std::string path;
    uint8_t codec;
    int rate;
};

TEST(FrameInfoParserTest, AudioClipsMatchFfprobe)
{
    // The three clips use three different sample rates, so a parser that returned a fixed one
    // would fail.
    const AudioClip clips[] = {
        { "alaw", clip("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -c:a pcm_alaw", "wav"),
          StreamSvr::vxavAudioG711A, 8000 },
        { "mulaw", clip("-f lavfi -i sine=frequency=440:sample_rate=16000 -t 1 -c:a pcm_mulaw", "wav"),
          StreamSvr::vxavAudioG711U, 16000 },
        { "aac", StreamSvr::MpegTest::aacClip(), StreamSvr::vxavAudioAac, 48000 },
    };
    const struct {
        int code;
        const char* name;
    } codecNames[] = { { StreamSvr::vxavAudioG711A, "pcm_alaw" }, { StreamSvr::vxavAudioG711U, "pcm_mulaw" },
                       { StreamSvr::vxavAudioAac, "aac" } };
    for (const AudioClip& c : clips) {
        SCOPED_TRACE(c.name);
        std::string packet = firstPacket(c.path, "a:0");
        ASSERT_FALSE(packet.empty());
        StreamSvr::CVxavFrameBuilder builder;
        builder.setFrameType('A');
        builder.setEncodeType(c.codec);
        // The rate travels as a code and comes back in hertz, so this checks the builder's and the
        // parser's rate tables against each other.
        builder.setAudioFormat(1, static_cast<uint8_t>(StreamSvr::sampleRateToCode(c.rate)));
        builder.setAudioChannel(1, 0);
        std::string frame = VxavTest::vxavFrame(builder, packet);
        AudioFrameInfo info = {};
        ASSERT_EQ(0, FrameInfoParser::parseAudioInfo(nullptr, bytesOf(frame), static_cast<int>(frame.size()), info));
        // The builder was given channel number 0, so the format is expected in the first entry.
        const AudioFrameInfo::Channel& channel = info.channel[0];
        EXPECT_EQ(1, channel.enable);
        std::string codecName;
        for (const auto& entry : codecNames) {
            if (entry.code == channel.encode_type) {
                codecName = entry.name;
            }
        }
        std::vector<std::string> reported = { codecName, std::to_string(channel.frequency),
                                              std::to_string(info.channelCount) };
        EXPECT_EQ(probeEntries(c.path, "a:0", "codec_name,sample_rate,channels"), reported);
    }
}

// A header with the kind, sub kind and extension records, exactly as long
// as its header, so that any read past it is an error under ASan.
std::vector<uint8_t> header(uint8_t kind, uint8_t subKind, const std::vector<uint8_t>& records, const char* tag = "VXAV")
{
    std::vector<uint8_t> bytes(24 + records.size(), 0);
    // Copies exactly four characters without a terminator, so a tag passed in needs at least four.
    memcpy(bytes.data(), tag, 4);
    bytes[4] = kind;
    bytes[5] = subKind;
    bytes[22] = static_cast<uint8_t>(records.size());
    std::copy(records.begin(), records.end(), bytes.begin() + 24);
    return bytes;
}

// One header with its expected outcome. A log text marks a refused header, for which info is not
// looked at.
struct VideoCase {
    const char* name;
    std::vector<uint8_t> frame;
    int ret;
    VideoFrameInfo info;
    const char* log;
};

TEST(FrameInfoParserTest, VideoRecords)
{
    // In 0x80 the size counts in eights, so 80 and 45 give 640x360; in 0x82 it is little endian,
    // so 56 05 gives 0x0556, or 1366. Codecs 4 and 8 are both reported as 2, codec 3 as 1, and 12
    // stays 12. The lengths of 0x84 and 0xB1 include their own head, so a length of 0 would not
    // advance and is refused. The number in the error len texts is the header's length: 24 and 8
    // bytes of records make 32.
    const VideoCase cases[] = {
        { "compact size and codec 4", header(0xFC, 0, { 0x80, 0, 80, 45, 0x81, 0, 4, 25 }), 0,
          { 640, 360, 0, 2, 25, 0, 0 }, nullptr },
        { "full size, codec 8 sub kind 1, 0x94",
          header(0xFD, 1, { 0x81, 9, 8, 30, 0x94, 0, 0, 0, 0x82, 0, 0, 0, 0x56, 0x05, 0x00, 0x03 }), 0,
          { 1366, 768, 9, 2, 30, 1, 1 }, nullptr },
        { "codec 3 is 1", header(0xFB, 1, { 0x80, 0, 2, 2, 0x81, 0, 3, 5 }), 0, { 16, 16, 0, 1, 5, 0, 0 }, nullptr },
        { "skipped records",
          header(0xFE, 0,
                 { 0x84, 0, 0, 8, 1, 2, 3, 4, 0x88, 1, 2, 3, 4, 5, 6, 7, 0xB1, 6, 0, 0, 0, 0, 0x83, 0, 0, 0, 0x80, 0,
                   1, 1, 0x81, 0, 12, 60 }),
          0, { 8, 8, 0, 12, 60, 0, 0 }, nullptr },
        { "one record", header(0xFD, 0, { 0x81, 0, 2, 25 }), -1, {}, "invalid count:1" },
        { "no records", header(0xFD, 0, {}), -1, {}, "invalid count:0" },
        { "unknown tag", header(0xFD, 0, { 0x80, 0, 1, 1, 0x99, 0, 0, 0, 0x81, 0, 2, 25 }), -1, {},
          "parseVideoInfo error ext_type:0x99" },
        { "record past the header", header(0xFD, 0, { 0x81, 0, 2, 25, 0x82, 0, 0, 0 }), -1, {},
          "parseVideoInfo error len:32" },
        { "skip of no bytes", header(0xFD, 0, { 0xB2, 0, 0, 0, 0x81, 0, 2, 25 }), -1, {},
          "parseVideoInfo error len:32" },
        { "audio kind", header(0xF0, 0, { 0x80, 0, 1, 1, 0x81, 0, 2, 25 }), -1, {},
          "parseVideoInfo not supported frame type:240" },
        { "other tag", header(0xFD, 0, { 0x80, 0, 1, 1, 0x81, 0, 2, 25 }, "VXAW"), -1, {}, "invalid vxav tag" },
    };
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the parser runs and anew for each case, so that the count of one line below
        // refers to this case alone.
        TestLog::CLogLines log;
        VideoFrameInfo info = {};
        ASSERT_EQ(c.ret, FrameInfoParser::parseVideoInfo(c.frame.data(), info, this, static_cast<int>(c.frame.size())));
        if (c.log != nullptr) {
            EXPECT_EQ(1u, log.holding(c.log).size());
            continue;
        }
        EXPECT_EQ(c.info.width, info.width);
        EXPECT_EQ(c.info.height, info.height);
        EXPECT_EQ(c.info.codecFlag, info.codecFlag);
        EXPECT_EQ(c.info.encode_type, info.encode_type);
        EXPECT_EQ(c.info.frame_rate, info.frame_rate);
        EXPECT_EQ(c.info.hasRecord94, info.hasRecord94);
        EXPECT_EQ(c.info.h264SubKind, info.h264SubKind);
    }
}

// One audio header with its expected outcome. As in the video cases, a log text marks a refused
// header, whose other expectations are not compared.
struct AudioCase {
    const char* name;
    std::vector<uint8_t> frame;
    int ret;
    int channelCount;
    int number; // of the entry the format went to
    int channels;
    int encodeType;
    int frequency;
    const char* log;
};

TEST(FrameInfoParserTest, AudioRecords)
{
    // A 0x83 record holds channels, codec and rate code: 1, 14, 2 is mono, codec 14 at 8000 Hz. A
    // 0x96 record holds the channel count and the entry number; without one the count is 1 and the
    // entry 0. In the second case 0x96 comes after 0x83 and still sends the format to entry 3, so
    // the result must not depend on record order. A 0x84 length is big endian: 0, 1, 0 means 256
    // bytes, far past a header of 32.
    const AudioCase cases[] = {
        { "format only", header(0xF0, 0, { 0x83, 1, 14, 2 }), 0, 1, 0, 1, 14, 8000, nullptr },
        { "format and channel", header(0xF0, 0, { 0x83, 2, 26, 9, 0x96, 2, 3, 0, 0x88, 0, 0, 0, 0, 0, 0, 0 }), 0, 2,
          3, 2, 26, 48000, nullptr },
        { "channel count 0", header(0xF0, 0, { 0x96, 0, 4, 0, 0x83, 1, 10, 4 }), -1, 0, 0, 0, 0, 0,
          "no audio format record" },
        { "skipped records",
          header(0xF0, 0, { 0x80, 0, 0, 0, 0x8C, 0, 0, 0, 0, 0, 0, 0, 0x84, 0, 0, 4, 0x83, 1, 16, 13 }), 0, 1, 0, 1,
          16, 64000, nullptr },
        { "channel above 4", header(0xF0, 0, { 0x83, 1, 14, 2, 0x96, 1, 5, 0 }), -1, 0, 0, 0, 0, 0,
          "parseAudioInfo error channel:5" },
        { "rate code 0", header(0xF0, 0, { 0x83, 1, 14, 0 }), -1, 0, 0, 0, 0, 0, "invalid audio frequency!" },
        { "0x95 on the second pass", header(0xF0, 0, { 0x95, 0, 0, 0, 0, 0, 0, 0, 0x83, 1, 14, 2 }), -1, 0, 0, 0, 0,
          0, "parseAudioInfo error ext_type:0x95" },
        { "unknown tag", header(0xF0, 0, { 0x83, 1, 14, 2, 0x94, 0, 0, 0 }), -1, 0, 0, 0, 0, 0,
          "parseAudioInfo error ext_type:0x94" },
        { "no format", header(0xF0, 0, { 0x80, 0, 0, 0 }), -1, 0, 0, 0, 0, 0, "no audio format record" },
        { "video kind", header(0xFD, 0, { 0x83, 1, 14, 2 }), -1, 0, 0, 0, 0, 0,
          "frame type:253 is not equal 0xF0(AUDIO)" },
        // Only the format record was bounded before.
        { "record past the header", header(0xF0, 0, { 0x83, 1, 14, 2, 0x82, 0, 0, 0 }), -1, 0, 0, 0, 0, 0,
          "parseAudioInfo error len:32" },
        { "skip past the header", header(0xF0, 0, { 0x83, 1, 14, 2, 0x84, 0, 1, 0 }), -1, 0, 0, 0, 0, 0,
          "parseAudioInfo error len:32" },
        { "skip head cut off", header(0xF0, 0, { 0x83, 1, 14, 2, 0x84, 0 }), -1, 0, 0, 0, 0, 0,
          "parseAudioInfo error len:30" },
        { "skip of no bytes", header(0xF0, 0, { 0x83, 1, 14, 2, 0x84, 0, 0, 0 }), -1, 0, 0, 0, 0, 0,
          "parseAudioInfo error len:32" },
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestLog::CLogLines log;
        AudioFrameInfo info = {};
        ASSERT_EQ(c.ret, FrameInfoParser::parseAudioInfo(this, c.frame.data(), static_cast<int>(c.frame.size()), info));
        if (c.log != nullptr) {
            EXPECT_EQ(1u, log.holding(c.log).size());
            continue;
        }
        EXPECT_EQ(c.channelCount, info.channelCount);
        // The untouched entries are checked too: they must keep the zeros they were initialised
        // with, so a format written to a second entry is caught.
        for (int i = 0; i < AudioFrameInfo::maxChannels; ++i) {
            const AudioFrameInfo::Channel& channel = info.channel[i];
            EXPECT_EQ(i == c.number ? 1 : 0, channel.enable) << i;
            EXPECT_EQ(i == c.number ? c.number : 0, channel.audioChannelNO) << i;
            EXPECT_EQ(i == c.number ? c.channels : 0, channel.channels) << i;
            EXPECT_EQ(i == c.number ? c.encodeType : 0, channel.encode_type) << i;
            EXPECT_EQ(i == c.number ? c.frequency : 0, channel.frequency) << i;
        }
    }
}

// Takes pairs separated by blanks; an empty text gives no bytes.
std::vector<uint8_t> hexBytes(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(hex);
    for (std::string pair; in >> pair;) {
        bytes.push_back(static_cast<uint8_t>(strtol(pair.c_str(), nullptr, 16)));
    }
    return bytes;
}

// The inverse of hexBytes, in upper case with single blanks, so results compare directly with the
// literals in the tables. A null unit gives an empty text.
std::string hexOf(const uint8_t* unit, int length)
{
    std::string text;
    // Room for a blank, two digits and the terminator.
    char pair[4];
    for (int i = 0; unit != nullptr && i < length; ++i) {
        snprintf(pair, sizeof(pair), i == 0 ? "%02X" : " %02X", unit[i]);
        text += pair;
    }
    return text;
}

TEST(FrameInfoParserTest, H264ParamSets)
{
    // The subset value goes in as permission to accept a subset SPS and comes out as whether one
    // was taken.
    struct Case {
        const char* data;
        int subset;
        int ret;
        const char* sps;
        const char* pps;
        int subsetAfter;
    };
    // The type is the low five bits, so 67 and 27 are both an SPS (7) and 6F is a subset SPS (15).
    // That one counts only when subset goes in as 1, and an ordinary SPS sets it back to 0. Units
    // may come in either order, and the last one runs to the end of the data. The zero that makes
    // a start code four bytes long is not part of the unit before it.
    const Case cases[] = {
        { "00 00 00 01 67 AA BB 00 00 00 01 68 CC 00 00 01 65 DD", 0, 0, "67 AA BB", "68 CC", 0 },
        { "00 00 00 01 09 10 00 00 01 68 CC 00 00 01 27 AA", 1, 0, "27 AA", "68 CC", 0 },
        { "00 00 01 6F AA 00 00 01 68 CC", 1, 0, "6F AA", "68 CC", 1 },
        { "00 00 01 6F AA 00 00 01 68 CC", 0, -1, "", "68 CC", 0 },
        { "67 AA BB 00 00 01 68 CC", 0, -1, "", "68 CC", 0 }, // no start code before the SPS
        { "00 00 01 67 AA BB 00 00 01 65 DD", 0, -1, "67 AA BB", "", 0 },
        { "", 0, -1, "", "", 0 }, // was scanned without end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        std::vector<uint8_t> data = hexBytes(c.data);
        // Without it data() could be null for the empty row, which would test a null pointer
        // instead of a length of 0. The size stays 0.
        data.reserve(1); // a buffer even for no bytes
        TestLog::CLogLines log;
        ParamSets units = {};
        int subset = c.subset;
        EXPECT_EQ(c.ret, FrameInfoParser::getH264ParamSets(units, data.data(), this, static_cast<int>(data.size()), subset));
        EXPECT_EQ(c.subsetAfter, subset);
        if (c.ret == 0) {
            EXPECT_EQ(c.sps, hexOf(units.sps, units.spsLength));
            EXPECT_EQ(c.pps, hexOf(units.pps, units.ppsLength));
        } else {
            EXPECT_EQ(1u, log.holding("in IDR frame!").size());
        }
    }
}

TEST(FrameInfoParserTest, H265ParamSetsOfThePayload)
{
    std::vector<uint8_t> frame = header(0xFD, 0, { 0x81, 0, 12, 25, 0x40, 0x01, 0, 1 }); // a false VPS in the records
    // The H.265 type is bits 1 to 6 of the first byte: 40 is 32 (VPS), 42 is 33 (SPS), 44 is 34
    // (PPS) and 26 is 19, an IDR slice that ends the PPS.
    std::vector<uint8_t> payload = hexBytes("00 00 00 01 40 01 0C 00 00 00 01 42 01 AA 00 00 01 44 01 BB 00 00 01 26 01 CC");
    frame.insert(frame.end(), payload.begin(), payload.end());
    ParamSets units = {};
    // The records take 8 bytes, so the search has to start at offset 32, after the bytes that look
    // like a VPS.
    ASSERT_EQ(0, FrameInfoParser::getH265ParamSets(frame.data(), units, this, static_cast<int>(frame.size())));
    EXPECT_EQ("40 01 0C", hexOf(units.vps, units.vpsLength));
    EXPECT_EQ("42 01 AA", hexOf(units.sps, units.spsLength));
    EXPECT_EQ("44 01 BB", hexOf(units.pps, units.ppsLength));

    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int length;
        const char* log;
    };
    std::vector<uint8_t> noPps = header(0xFD, 0, {});
    std::vector<uint8_t> partial = hexBytes("00 00 01 40 01 0C 00 00 01 42 01 AA");
    noPps.insert(noPps.end(), partial.begin(), partial.end());
    std::vector<uint8_t> longExtension = header(0xFD, 0, {});
    // The payload would now start at 24 + 200 = 224, while the whole frame has only 50 bytes.
    longExtension[22] = 200;
    longExtension.insert(longExtension.end(), payload.begin(), payload.end());
    // The length is given apart from the bytes so that a good frame can be passed with length 0.
    // The 20 byte case ends before byte 22, so the length has to be checked before the extension
    // size is read.
    const Case cases[] = {
        { "no PPS", noPps, static_cast<int>(noPps.size()), "cannot find sps pps and vps in IDR frame!" },
        // An empty payload was scanned without end before.
        { "no payload", header(0xFD, 0, { 0x81, 0, 12, 25 }), 28, "cannot find sps pps and vps in IDR frame!" },
        // The payload offset was taken unchecked before.
        { "extension past the frame", longExtension, static_cast<int>(longExtension.size()), "len is to short!" },
        { "shorter than a header", std::vector<uint8_t>(frame.begin(), frame.begin() + 20), 20, "len is to short!" },
        { "length 0", frame, 0, "invalid input para" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestLog::CLogLines log;
        EXPECT_EQ(-1, FrameInfoParser::getH265ParamSets(c.frame.data(), units, this, c.length));
        EXPECT_EQ(1u, log.holding(c.log).size());
    }
    // A null frame is refused even though the length looks plausible.
    EXPECT_EQ(-1, FrameInfoParser::getH265ParamSets(nullptr, units, this, 100));
}

TEST(FrameInfoParserTest, Mpeg4Vos)
{
    // The leading 12 is no part of the configuration, which starts at the B0 start code and ends
    // before the B6 one.
    std::vector<uint8_t> data = hexBytes("12 00 00 01 B0 01 00 00 01 B5 09 00 00 01 B6 55");
    const uint8_t* vos = nullptr;
    int length = 0;
    ASSERT_EQ(0, FrameInfoParser::getMpeg4Vos(vos, data.data(), static_cast<int>(data.size()), this, length));
    EXPECT_EQ("00 00 01 B0 01 00 00 01 B5 09", hexOf(vos, length));
    // Twelve bytes cut the data inside the B6 start code. Its first zero can no longer be
    // recognised as part of one, so it is counted in and the result has 11 bytes instead of 10.
    ASSERT_EQ(0, FrameInfoParser::getMpeg4Vos(vos, data.data(), 12, this, length));
    EXPECT_EQ("00 00 01 B0 01 00 00 01 B5 09 00", hexOf(vos, length)) << "to the end without a VOP";
    std::vector<uint8_t> withGov = hexBytes("00 00 01 B0 01 00 00 01 B3 00 10 07 00 00 01 B6 55");
    ASSERT_EQ(0, FrameInfoParser::getMpeg4Vos(vos, withGov.data(), static_cast<int>(withGov.size()), this, length));
    EXPECT_EQ("00 00 01 B0 01 00 00 01 B3 00 10 07", hexOf(vos, length)) << "to the first VOP";

    std::vector<uint8_t> large = hexBytes("00 00 01 B0");
    // The filler contains no start code, so the configuration runs to the end and its length is
    // the size of the buffer.
    large.resize(1024, 0x11);
    TestLog::CLogLines log;
    EXPECT_EQ(-1, FrameInfoParser::getMpeg4Vos(vos, large.data(), static_cast<int>(large.size()), this, length));
    EXPECT_EQ(1u, log.holding("voslen is too large! len: 1024").size());
    // One byte less is accepted, which fixes the limit: 1023 is the longest configuration
    // returned.
    large.resize(1023);
    EXPECT_EQ(0, FrameInfoParser::getMpeg4Vos(vos, large.data(), static_cast<int>(large.size()), this, length));
    // Starting five bytes in skips the B0 start code; the B5 and B6 codes that remain do not begin
    // a configuration.
    EXPECT_EQ(-1, FrameInfoParser::getMpeg4Vos(vos, data.data() + 5, static_cast<int>(data.size()) - 5, this, length));
    EXPECT_EQ(1u, log.holding("cannot find vos!").size());
}

TEST(FrameInfoParserTest, SvacParamSets)
{
    // The first unit is expected in the sps field of ParamSets and the second in its pps field.
    struct Case {
        const char* data;
        int ret;
        const char* first;
        const char* second;
    };
    // Units starting with 1C or 1D go first and those with 20 or 21 second, whatever their order
    // in the data. In the first row the 80 before the next start code is not counted in the unit.
    // Both units are required, and bytes without a start code are not found.
    const Case cases[] = {
        { "00 00 00 01 1C AA 80 00 00 01 20 BB CC 00 00 00 01 04 DD", 0, "1C AA", "20 BB CC" },
        { "FF 00 00 00 01 21 BB 00 00 00 01 1D AA", 0, "1D AA", "21 BB" },
        { "00 00 00 01 1C AA 00 00 00 01 04 DD", -1, "", "" },
        { "1C AA 20 BB", -1, "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        std::vector<uint8_t> data = hexBytes(c.data);
        ParamSets units = {};
        ASSERT_EQ(c.ret, FrameInfoParser::getSvacParamSets(data.data(), static_cast<int>(data.size()), units));
        // Refused rows are checked by their return value alone.
        if (c.ret == 0) {
            EXPECT_EQ(c.first, hexOf(units.sps, units.spsLength));
            EXPECT_EQ(c.second, hexOf(units.pps, units.ppsLength));
        }
    }
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
