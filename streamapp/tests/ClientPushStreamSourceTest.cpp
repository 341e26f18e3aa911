// The push source's description, built from private frames around the first
// frames of ffmpeg-made clips and held against ffmpeg's own description of
// the same clips, and its frame hand-over to the media session.
#include "streamapp/rtsp/client/ClientPushStreamSource.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Utils/Base64.h"
#include "base/tests/TempDir.h"
#include "streamapp/tests/LogLines.h"
#include "streamapp/tests/SourceProcs.h"
#include "streamapp/tests/VxavFrames.h"

namespace Orvik {
namespace StreamApp {
namespace {

using StreamSvr::CMediaFrame;
using StreamSvr::CSdpParser;
using StreamSvr::CVxavFrameBuilder;
using StreamSvr::SdpInfo;
using StreamSvr::Rig::clip;

// Copies the bytes into a packet of exactly their size and sets the type on the packet itself.
// That type is separate from the one inside the private header: the "P frame" row below passes 64
// zero bytes and is still logged as type=P. Callers therefore give the type twice, to the builder
// and here, and the two must agree.
CMediaFrame mediaFrame(const std::string& bytes, int type)
{
    CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    frame.setType(type);
    return frame;
}

// Wraps an H.264 payload in a private frame whose header says 640x360 at 25 frames a second, the
// same as the ffmpeg clip. The rate comes back as "25.000000" in the section's framerate
// attribute, so changing it here breaks that check.
CMediaFrame keyFrame(const std::string& payload)
{
    CVxavFrameBuilder builder;
    builder.setFrameType('I');
    builder.setEncodeType(StreamSvr::vxavVideoH264);
    builder.setResolution(640, 360);
    builder.setFrameRate(25);
    return mediaFrame(VxavTest::vxavFrame(builder, payload), 'I');
}

// The header holds the sample rate as a one-byte code, so the rate in Hz goes through
// sampleRateToCode. The description has to turn the code back into Hz: 11025 must come out as "5
// DVI4/11025".
CMediaFrame audioFrame(const std::string& payload, int codec, int rate, int channels)
{
    CVxavFrameBuilder builder;
    builder.setFrameType('A');
    builder.setEncodeType(static_cast<uint8_t>(codec));
    builder.setAudioFormat(static_cast<uint8_t>(channels), static_cast<uint8_t>(StreamSvr::sampleRateToCode(rate)));
    return mediaFrame(VxavTest::vxavFrame(builder, payload), 'A');
}

// A key frame whose SPS starts 67 64 00 28.
const std::string h264Payload(
    "\0\0\0\1\x67\x64\x00\x28\xAC\xD9\x40\x78\0\0\0\1\x68\xEB\xE3\xCB\0\0\0\1\x65\x88\x84", 27);

std::string describedText(CClientPushStreamSource& source)
{
    // A function that returns a value cannot use gtest's ASSERT macros, so a failure is recorded
    // here and the caller runs on with whatever text the record holds. Returning a std::string
    // copies the text out before the local record goes away.
    SdpInfo info;
    EXPECT_EQ(0, source.getDescription(info));
    return info.sdp;
}

// The fmtp fields "name=value" behind the payload type.
std::string fmtpField(const char* fmtp, const std::string& name)
{
    // Starts behind the first blank, which ends the payload type: "96 packetization-mode=1;..." is
    // read from "packetization-mode". A null attribute reads as an empty text and gives no fields.
    std::istringstream fields(fmtp == nullptr ? "" : strchr(fmtp, ' ') + 1);
    for (std::string field; std::getline(fields, field, ';');) {
        // Blanks after a ";" are dropped, so "a=1; b=2" and "a=1;b=2" read alike and the two
        // descriptions can differ in spacing.
        field.erase(0, field.find_first_not_of(' '));
        // Comparing with the "=" included keeps a name from matching a longer one that begins with
        // it. The value runs to the end of the field, so the "=" padding of base64 text stays in
        // it.
        if (field.compare(0, name.size() + 1, name + "=") == 0) {
            return field.substr(name.size() + 1);
        }
    }
    return std::string();
}

// Splits a sprop-parameter-sets value at its commas and decodes each part, so that parameter sets
// are compared as bytes and not as base64 text. "Z2QAKKzZQHg=,aOvjyw==" gives two units, of 8 and
// 4 bytes.
std::vector<std::string> decodedSets(const std::string& sets)
{
    std::vector<std::string> units;
    std::istringstream parts(sets);
    for (std::string part; std::getline(parts, part, ',');) {
        std::string bytes(Utils::base64DecodedSize(part.c_str()), '\0');
        // The string is first made large enough for the decoded bytes, then cut to the count the
        // decoder reports; left-over zero bytes would make equal sets compare unequal.
        bytes.resize(static_cast<size_t>(Utils::decodeBase64(reinterpret_cast<uint8_t*>(&bytes[0]), part.c_str())));
        units.push_back(bytes);
    }
    return units;
}

// The first key frame of x264's High profile, the first A-law and AAC
// frames: our sections say what ffmpeg's RTP muxer says of the same clips.
// ffmpeg's AAC encoder adds a signalling extension behind the two bytes of
// the configuration proper.
TEST(ClientPushStreamSourceTest, DescriptionAgreesWithFfmpeg)
{
    std::string video
        = clip("-f lavfi -i testsrc2=size=640x360:rate=25 -t 1 -c:v libx264 -profile:v high -pix_fmt yuv420p", "h264");
    std::string alaw = clip("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -c:a pcm_alaw", "wav");
    std::string aac = clip("-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 1 -c:a aac", "m4a");
    Orvik::Test::CTempDir dir;
    std::string sdpFile = dir.path("ffmpeg.sdp");
    // Each stream is copied, not encoded again, into an RTP output of its own, so the parameter
    // sets ffmpeg describes are the clip's. The order of the -map options (video, A-law, AAC)
    // gives media 0, 1 and 2, the same indexes the source is given below. RTP goes over UDP here,
    // so nothing has to be listening.
    std::string rtp = " -c copy -t 0.2 -f rtp rtp://127.0.0.1:9";
    Orvik::Test::commandOutput("ffmpeg -v error -y -i '" + video + "' -i '" + alaw + "' -i '" + aac + "' -map 0:v" + rtp
        + " -map 1:a" + rtp + " -map 2:a" + rtp + " -sdp_file '" + sdpFile + "'");
    CSdpParser ffmpeg;
    ASSERT_EQ(0, ffmpeg.parse(Orvik::Test::readFile(sdpFile).c_str()));
    ASSERT_EQ(3, ffmpeg.getMediaTotal());

    std::vector<StreamSvr::MpegTest::SourceFrame> key = StreamSvr::MpegTest::sourceFrames(video, 40, false);
    std::vector<StreamSvr::MpegTest::SourceFrame> alawFrames = StreamSvr::MpegTest::sourceFrames(alaw, 0, true);
    std::vector<StreamSvr::MpegTest::SourceFrame> aacFrames = StreamSvr::MpegTest::sourceFrames(aac, 0, true);
    // Stops the test before the first elements are used, as indexing an empty vector is undefined.
    ASSERT_FALSE(key.empty() || alawFrames.empty() || aacFrames.empty());
    ASSERT_EQ('I', key[0].type);
    CClientPushStreamSource source;
    ASSERT_EQ(0, source.describeFrame(keyFrame(key[0].bytes), 0));
    ASSERT_EQ(0, source.describeFrame(audioFrame(alawFrames[0].bytes, StreamSvr::vxavAudioG711A, 8000, 1), 1));
    ASSERT_EQ(0, source.describeFrame(audioFrame(aacFrames[0].bytes, StreamSvr::vxavAudioAac, 48000, 2), 2));
    CSdpParser ours;
    ASSERT_EQ(0, ours.parse(describedText(source).c_str()));
    ASSERT_EQ(3, ours.getMediaTotal());

    EXPECT_EQ(std::string("96 H264/90000"), ours.getMediaAttribute(0, "rtpmap"));
    EXPECT_EQ(std::string("25.000000"), ours.getMediaAttribute(0, "framerate"));
    const char* ourFmtp = ours.getMediaAttribute(0, "fmtp");
    const char* theirFmtp = ffmpeg.getMediaAttribute(0, "fmtp");
    EXPECT_EQ("1", fmtpField(ourFmtp, "packetization-mode"));
    // A field missing on both sides would compare equal as two empty strings, so the value is also
    // held against a fixed one. 64 is the High profile and 1E is 30, level 3.0.
    EXPECT_EQ("64001E", fmtpField(ourFmtp, "profile-level-id"));
    EXPECT_EQ(fmtpField(theirFmtp, "profile-level-id"), fmtpField(ourFmtp, "profile-level-id"));
    std::vector<std::string> sets = decodedSets(fmtpField(ourFmtp, "sprop-parameter-sets"));
    // One SPS and one PPS; the count also keeps two empty lists from passing as equal.
    EXPECT_EQ(2u, sets.size());
    EXPECT_EQ(decodedSets(fmtpField(theirFmtp, "sprop-parameter-sets")), sets);

    EXPECT_EQ(8, ffmpeg.getPayloadType(1));
    EXPECT_EQ(8, ours.getPayloadType(1));
    EXPECT_EQ(std::string("8 PCMA/8000"), ours.getMediaAttribute(1, "rtpmap"));

    EXPECT_EQ(ffmpeg.getSampleRate(2), ours.getSampleRate(2));
    std::string config = fmtpField(ours.getMediaAttribute(2, "fmtp"), "config");
    EXPECT_EQ("1190", config);
    EXPECT_EQ(config, fmtpField(ffmpeg.getMediaAttribute(2, "fmtp"), "config").substr(0, 4));
    for (int index = 0; index < 3; ++index) {
        EXPECT_NE(nullptr, ours.getMediaAttribute(index, "recvonly"));
        EXPECT_EQ("trackID=" + std::to_string(index), ours.getMediaControl(index));
    }
}

TEST(ClientPushStreamSourceTest, AudioPayloadTableAndAacConfig)
{
    const struct {
        int codec;
        int rate;
        const char* name;
        int payloadType;
    } rows[] = {
        { 14, 8000, "PCMA", 8 },
        { 7, 8000, "PCMA", 8 },
        { 9, 8000, "DVI4", 5 },
        { 9, 16000, "DVI4", 6 },
        { 9, 11025, "DVI4", 5 },
        { 33, 8000, "MPA", 14 },
        { 26, 48000, "MPEG4-GENERIC", 97 },
        { 99, 8000, nullptr, -7 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.codec) + " at " + std::to_string(row.rate));
        // Set anew for each row to a value no known codec gives, so the last row can show that an
        // unknown codec returns null and leaves the argument untouched.
        int payloadType = -7;
        const char* name = getAudioRtpInfo(row.codec, row.rate, payloadType);
        // Both sides must agree on null before the names are compared as text.
        EXPECT_EQ(row.name == nullptr, name == nullptr);
        if (name != nullptr && row.name != nullptr) {
            EXPECT_STREQ(row.name, name);
        }
        EXPECT_EQ(row.payloadType, payloadType);
    }
    // The four digits are the two bytes of MPEG-4's AudioSpecificConfig: 5 bits object type, 4
    // bits rate index, 4 bits channels, 3 zero bits. 48000 Hz stereo is 00010 0011 0010 000, or
    // 1190. A rate outside the standard's table, such as 12345, gets the index of 8000 Hz (11),
    // hence 1588.
    const struct {
        int rate;
        int channels;
        const char* config;
    } configs[] = { { 48000, 2, "1190" }, { 8000, 1, "1588" }, { 12345, 1, "1588" }, { 44100, 2, "1210" },
        { 96000, 1, "1008" }, { 7350, 1, "1608" } };
    for (const auto& c : configs) {
        char text[16];
        EXPECT_EQ(0, makeAacConfigHex(c.rate, c.channels, text));
        EXPECT_STREQ(c.config, text) << c.rate << " Hz, " << c.channels << " channels";
    }
}

TEST(ClientPushStreamSourceTest, AudioSections)
{
    const struct {
        int codec;
        int rate;
        int channels;
        int payloadType;
        const char* rtpmap;
        const char* fmtp;
    } cases[] = {
        { StreamSvr::vxavAudioG711A, 8000, 1, 8, "8 PCMA/8000", nullptr },
        { StreamSvr::vxavAudioAdpcm, 11025, 1, 5, "5 DVI4/11025", nullptr },
        { StreamSvr::vxavAudioAdpcm, 16000, 1, 6, "6 DVI4/16000", nullptr },
        { StreamSvr::vxavAudioAac, 48000, 2, 97, "97 MPEG4-GENERIC/48000",
            "97 "
            "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190" },
        { StreamSvr::vxavAudioAac, 8000, 1, 97, "97 MPEG4-GENERIC/8000",
            "97 "
            "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1588" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        CClientPushStreamSource source;
        // The payload is the same filler for each codec, AAC included, so the differences between
        // the sections must come from the frame header. Media index 3 is used although this is the
        // first frame: it shows up in "trackID=3", while the parser counts sections and finds this
        // one at 0.
        ASSERT_EQ(0, source.describeFrame(audioFrame(std::string(160, '\x55'), c.codec, c.rate, c.channels), 3));
        CSdpParser sdp;
        ASSERT_EQ(0, sdp.parse(describedText(source).c_str()));
        ASSERT_EQ(1, sdp.getMediaTotal());
        EXPECT_EQ(CSdpParser::mediaAudio, sdp.getMediaType(0));
        EXPECT_EQ(c.payloadType, sdp.getPayloadType(0));
        EXPECT_STREQ(c.rtpmap, sdp.getMediaAttribute(0, "rtpmap"));
        EXPECT_EQ(c.fmtp == nullptr, sdp.getMediaAttribute(0, "fmtp") == nullptr);
        if (c.fmtp != nullptr) {
            EXPECT_STREQ(c.fmtp, sdp.getMediaAttribute(0, "fmtp"));
        }
        EXPECT_STREQ("trackID=3", sdp.getMediaControl(0));
        EXPECT_NE(nullptr, sdp.getMediaAttribute(0, "recvonly"));
    }
}

TEST(ClientPushStreamSourceTest, VideoSectionOfAHighProfileKeyFrame)
{
    CClientPushStreamSource source;
    // Expected below: the profile-level-id is the three bytes behind the SPS's 67, 64 00 28. The
    // sets are the SPS (8 bytes) and the PPS (4 bytes) without their start codes, and the slice
    // that begins with 65 is left out.
    ASSERT_EQ(0, source.describeFrame(keyFrame(h264Payload), 0));
    std::string text = describedText(source);
    EXPECT_NE(std::string::npos, text.find("s=Media Server\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("a=control:*\r\n")) << text;
    CSdpParser sdp;
    ASSERT_EQ(0, sdp.parse(text.c_str()));
    ASSERT_EQ(1, sdp.getMediaTotal());
    EXPECT_EQ(CSdpParser::mediaVideo, sdp.getMediaType(0));
    EXPECT_STREQ("96 H264/90000", sdp.getMediaAttribute(0, "rtpmap"));
    EXPECT_STREQ("96 packetization-mode=1;profile-level-id=640028;sprop-parameter-sets=Z2QAKKzZQHg=,aOvjyw==",
        sdp.getMediaAttribute(0, "fmtp"));
}

// One section per media index: later frames of a described media, key frames
// included, add nothing.
TEST(ClientPushStreamSourceTest, OneSectionPerMedia)
{
    CClientPushStreamSource source;
    // The first two frames describe media 0 and 1; the other three return 0 as well but must leave
    // the section count at 2.
    const int indexes[] = { 0, 1, 0, 1, 0 };
    for (int index : indexes) {
        EXPECT_EQ(0,
            source.describeFrame(
                index == 0 ? keyFrame(h264Payload) : audioFrame(std::string(160, '\x55'), 14, 8000, 1), index));
    }
    CSdpParser sdp;
    ASSERT_EQ(0, sdp.parse(describedText(source).c_str()));
    ASSERT_EQ(2, sdp.getMediaTotal());
    EXPECT_EQ(CSdpParser::mediaVideo, sdp.getMediaType(0));
    EXPECT_EQ(CSdpParser::mediaAudio, sdp.getMediaType(1));
}

TEST(ClientPushStreamSourceTest, FramesThatDescribeNothing)
{
    // An otherwise valid private frame marked as H.265, so that the encode type is what gets it
    // refused.
    CVxavFrameBuilder builder;
    builder.setFrameType('I');
    builder.setEncodeType(StreamSvr::vxavVideoH265);
    std::string h265Key = VxavTest::vxavFrame(builder, h264Payload);
    const struct {
        const char* name;
        CMediaFrame frame;
        int mediaIndex;
        int result;
        const char* logged;
    } cases[] = {
        { "P frame", mediaFrame(std::string(64, '\0'), 'P'), 0, 0, "frame type=P." },
        { "empty frame", CMediaFrame(), 0, -1, "frame maybe is invalid, mediaIndex = 0." },
        { "negative index", keyFrame(h264Payload), -1, -1, "frame maybe is invalid, mediaIndex = -1." },
        { "20-byte key frame", mediaFrame(std::string(20, '\0'), 'I'), 0, -1, "header_len:24 > media_frame.size:20" },
        { "20-byte audio frame", mediaFrame(std::string(20, '\0'), 'A'), 0, -1, "header_len:24 > media_frame.size:20" },
        { "H.265 key frame", mediaFrame(h265Key, 'I'), 0, -1, "Cannot Support this Type=12." },
        { "index above 7", keyFrame(h264Payload), 8, -1, "Init video Sdp fail." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source for each row, so no earlier section can answer for the frame. A P frame is
        // not an error and returns 0, while the other rows return -1; each logs its line once.
        // Index 8 is refused even with a good key frame.
        CClientPushStreamSource source;
        TestLog::CLogLines log;
        EXPECT_EQ(c.result, source.describeFrame(c.frame, c.mediaIndex));
        EXPECT_EQ(1u, log.holding(c.logged).size());
    }
}

TEST(ClientPushStreamSourceTest, NoDescriptionBeforeAnyFrame)
{
    CClientPushStreamSource source;
    // Filled with recognisable values, so that a failing getDescription that wrote to the caller's
    // record would show in the comparison with the copy.
    SdpInfo record("left alone", 5);
    record.mediaSelection = 3;
    SdpInfo copy = record;
    EXPECT_EQ(-1, source.getDescription(record));
    EXPECT_EQ(0, memcmp(&copy, &record, sizeof(record)));
}

TEST(ClientPushStreamSourceTest, MediaSessionGetsTheDescriptionAndFramesWhileStarted)
{
    CClientPushStreamSource source;
    SourceTest::CSourceProcs procs;
    {
        TestLog::CLogLines log;
        EXPECT_EQ(-1, source.init(StreamSvr::ILiveStreamSource::EventProc()));
        EXPECT_EQ(-1, source.start(StreamSvr::ILiveStreamSource::FrameProc()));
        EXPECT_EQ(1u, log.holding("init client push source failed,invalid parameter").size());
        EXPECT_EQ(1u, log.holding("start client push source failed, invalid parameter").size());
    }
    ASSERT_EQ(0, source.describeFrame(keyFrame(h264Payload), 0));
    std::string text = describedText(source);
    // init reports the description through the event callback at once, as event 0 with the same
    // text getDescription gives, so the frame has to be described first.
    ASSERT_EQ(0, source.init(procs.eventProc()));
    ASSERT_EQ(1u, procs.events.size());
    EXPECT_EQ(0, procs.events[0].event);
    EXPECT_EQ(text, procs.events[0].text);

    CMediaFrame frame = keyFrame(h264Payload);
    // Not started yet, so this frame must not reach the callback.
    source.putFrame(0, frame);
    ASSERT_EQ(0, source.start(procs.frameProc()));
    source.putFrame(0, frame);
    // Media 1 was never described, yet its frame is handed over: delivery depends on the source
    // being started, not on a section.
    source.putFrame(1, frame);
    source.stop();
    source.putFrame(0, frame);
    // Started again so that release, and not the earlier stop, is what holds back the last frame.
    // Of the five frames put, the two between the first start and stop arrive, hence { 0, 1 }.
    ASSERT_EQ(0, source.start(procs.frameProc()));
    EXPECT_EQ(0, source.release());
    source.putFrame(0, frame);
    EXPECT_EQ((std::vector<int> { 0, 1 }), procs.mediaIndexes);
    EXPECT_EQ(-1, source.setIFrame());
}

} // namespace
} // namespace StreamApp
} // namespace Orvik
