/*
 * Feeds short session descriptions to CSdpParser and checks what CSdpHelper concludes from them:
 * codec, clock rate, AAC settings, decoder configuration, counts and directions. Most tests are
 * tables whose rows hold the media text and the expected answers, with SCOPED_TRACE naming the
 * failing row. Described joins the two objects: its helper is built on a parser that is still
 * empty, the constructor body then parses the text, and the queries follow. The helper therefore
 * has to read the parser at the time of the query. Where a message matters, a log capture is
 * opened before the call that should write it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "streamsvr/media/SdpHelper.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/tests/StreamLogCapture.h"

using namespace Orvik::StreamSvr;
using Orvik::Test::CStreamLogCapture;

namespace {

// A parser over "v=0" and the given lines, and a helper over it.
struct Described {
    // The lines must carry their own CRLF, since nothing is added after them. The version line is
    // put in front here, so callers leave it out.
    explicit Described(const std::string& lines)
    {
        // A constructor cannot use ASSERT_EQ, which returns from the enclosing function, so a
        // failed parse is recorded and the test goes on with whatever was read.
        EXPECT_EQ(parser.parse(("v=0\r\n" + lines).c_str()), 0);
    }
    // Declared before the helper, so it exists when the helper receives its address and is
    // destroyed after the helper.
    CSdpParser parser;
    CSdpHelper helper{&parser};
};

TEST(SdpHelper, KnowsTheStaticPayloadTypes)
{
    struct Case {
        int payloadType;
        const char* name;
        int rate;
    };
    // A null name goes with rate -1. Numbers 5 and 6 share a name and differ in rate, so the name
    // alone does not give the clock. 98 lies in the dynamic range next to 96 and 97, yet it has a
    // fixed answer here, H265, which the next test relies on for a media line without an rtpmap.
    const Case cases[] = {
        {0, "PCMU", 8000},   {1, "1016", 8000},   {2, "G721", 8000},   {3, "GSM", 8000},    {4, nullptr, -1},
        {5, "DVI4", 8000},   {6, "DVI4", 16000},  {7, "LPC", 8000},    {8, "PCMA", 8000},   {9, "G722", 8000},
        {10, "L16", 44100},  {11, "L16", 44100},  {12, nullptr, -1},   {14, "MPA", 90000},  {15, "G728", 8000},
        {25, "CelB", 90000}, {26, "JPEG", 90000}, {28, "nv", 90000},   {31, "H261", 90000}, {32, "MPV", 90000},
        {33, "MP2T", 90000}, {96, nullptr, -1},   {97, nullptr, -1},   {98, "H265", 90000}, {-1, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloadType);
        const char* name = CSdpHelper::getStaticPayloadName(c.payloadType);
        // An unassigned number must give a null pointer, not an empty string.
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.name);
        }
        EXPECT_EQ(CSdpHelper::getStaticPayloadRate(c.payloadType), c.rate);
    }
}

TEST(SdpHelper, MapsEncodingsToPayloadFormatsAndCodecs)
{
    struct Case {
        const char* media;
        int format;
        int kind;
        int codec; // -1: left unchanged
        int rate;
    };
    // Names match whatever their case, as h265 shows. Unlisted names differ by medium: VP8 gives
    // format 0 and leaves the codec alone, while opus gives encodeTypeAudio with vxavAudioG711U.
    // The t140 row returns -1 although kind and codec are written, so a result of -1 does not mean
    // untouched outputs. In the last two rows nothing identifies the encoding, and the clock rate
    // still falls back to 90000 for video and 8000 for audio.
    const Case cases[] = {
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000", encodeTypeH264, 1, vxavVideoH264, 90000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264-SVC/90000", encodeTypeH264Svc, 1, vxavVideoH264, 90000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 h265/90000", encodeTypeH265, 1, vxavVideoH265, 90000},
        {"m=video 0 RTP/AVP 98", encodeTypeH265, 1, vxavVideoH265, 90000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000", encodeTypeMpeg4, 1, vxavVideoMpeg4, 90000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4/90000", encodeTypeMpeg4, 1, vxavVideoMpeg4, 90000},
        {"m=video 0 RTP/AVP 26", encodeTypeJpeg, 1, vxavVideoMjpeg, 90000},
        {"m=video 0 RTP/AVP 33", encodeTypeMp2t, 1, vxavVideoMpeg2, 90000},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000", 0, 1, -1, 90000},
        {"m=audio 0 RTP/AVP 8", encodeTypeAudio, 0, vxavAudioG711A, 8000},
        {"m=audio 0 RTP/AVP 0", encodeTypeAudio, 0, vxavAudioG711U, 8000},
        {"m=audio 0 RTP/AVP 14", encodeTypeMpa, 0, vxavAudioMpa, 90000},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/44100/2", encodeTypeAac, 0, vxavAudioAac, 44100},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000", encodeTypeL16, 0, vxavAudioPcm16, 16000},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000", encodeTypeAudio, 0, vxavAudioG726_32, 8000},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G7221/16000", encodeTypeAudio, 0, vxavAudioG7221, 16000},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2", encodeTypeAudio, 0, vxavAudioG711U, 48000},
        {"m=application 0 RTP/AVP 107\r\na=rtpmap:107 stream-assist-frame/90000", encodeTypeAssistFrame, 3, 0,
         90000},
        {"m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000", encodeTypeAppData, 3, 0, 90000},
        {"m=text 0 RTP/AVP 98\r\na=rtpmap:98 t140/1000", -1, 2, 0, 1000},
        {"m=video 0 RTP/AVP 96", -1, -1, -1, 90000},
        {"m=audio 0 RTP/AVP", -1, -1, -1, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        Described d(std::string(c.media) + "\r\n");
        // Both start at -1 because 0 is a real answer: kind 0 is what the audio rows expect, and
        // codec 0 is what the application and text rows expect.
        int kind = -1;
        int codec = -1;
        EXPECT_EQ(d.helper.getEncodeType(0, &kind, &codec), c.format);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(codec, c.codec);
        EXPECT_EQ(d.helper.getSample(0), c.rate);
    }
}

TEST(SdpHelper, FallsBackForTheClockRate)
{
    struct Case {
        const char* media;
        int rate;
        bool error;
    };
    // Without a rate in the rtpmap the fallback is 90000, or 8000 for audio, and an error is
    // logged. The AAC row avoids the fallback: config 1190 is 00010 0011 0010 000 in bits, and
    // frequency index 3 means 48000 Hz.
    const Case cases[] = {
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264", 90000, true},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32", 8000, true},
        {"m=application 0 RTP/AVP 107", 90000, true},
        {"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC\r\na=fmtp:97 streamtype=5; config=1190", 48000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.media);
        // A new capture for each row matters here: the last row expects no error after three rows
        // that logged one.
        CStreamLogCapture log;
        Described d(std::string(c.media) + "\r\n");
        EXPECT_EQ(d.helper.getSample(0), c.rate);
        EXPECT_EQ(log.contains("getSample error \n"), c.error);
    }
}

TEST(SdpHelper, ReadsTheAacConfig)
{
    struct Case {
        const char* config;
        int result;
        int rate;
        int channels;
    };
    // The config splits into 5 bits of object type, 4 of frequency index and 4 of channels. 1210
    // is 00010 0100 0010, so index 4 gives 44100 Hz and 2 channels; 1588 is 00010 1011 0001, so
    // index 11 gives 8000 Hz and 1 channel. Five digits are accepted, with the first four deciding
    // the result, while two or six digits are refused.
    const Case cases[] = {
        {"1210", 0, 44100, 2},     {"1190", 0, 48000, 2}, {"1588", 0, 8000, 1}, {"13880", 0, 22050, 1},
        {"121056", -1, 0, 0},      {"12", -1, 0, 0},      {"", -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        CStreamLogCapture log;
        // The rtpmap says 16000, a rate no row expects, so a matching rate must have come from the
        // config. The parameter after the config checks that its value ends at the semicolon.
        Described d(std::string("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/2\r\n"
                                "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=") +
                    c.config + ";sizeLength=13\r\n");
        // Zero is also what the refused rows expect, so a failed call must not leave a partial
        // result here.
        int rate = 0;
        int channels = 0;
        EXPECT_EQ(d.helper.parseAACSdp(&rate, &channels), c.result);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(log.contains("parseAACSdp error,config="), c.result != 0);
        // A config that cannot be read leaves the rtpmap's count.
        EXPECT_EQ(d.helper.getAudioToneNum(0), c.result == 0 ? c.channels : 2);
    }
    // A section with no config at all fails in the same way, and the channel count again comes
    // from the rtpmap.
    Described plain("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000/2\r\n");
    int rate = 0;
    int channels = 0;
    EXPECT_EQ(plain.helper.parseAACSdp(&rate, &channels), -1);
    EXPECT_EQ(plain.helper.getAudioToneNum(0), 2);
}

// The AU-header lengths of an AAC section: given ones as they stand, those
// left out as the mode has them, values no session can have refused.
TEST(SdpHelper, AacHeaderLengths)
{
    struct Case {
        const char* fmtp;
        int result;
        AacHeaderLengths lengths;
    };
    // AAC-hbr fills gaps with 13, 3, 3 and AAC-lbr with 6, 2, 2; no mode at all counts as AAC-hbr.
    // A size of 16 passes while 17 and 0 are refused, but 0 is valid for the two index fields. One
    // bad value fails the whole call, even when the mode could supply a default.
    const Case cases[] = {
        {"streamtype=5; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; config=1190", 0, {13, 3, 3}},
        {"streamtype=5;mode=AAC-lbr;SizeLength=6;IndexLength=2;IndexDeltaLength=2;config=1190", 0, {6, 2, 2}},
        {"mode=AAC-lbr", 0, {6, 2, 2}},
        {"mode=aac-hbr; sizeLength=13", 0, {13, 3, 3}},
        {"streamtype=5; sizelength=16; indexlength=0; indexdeltalength=0", 0, {16, 0, 0}},
        {"config=1190", 0, {13, 3, 3}},
        // Modes other than AAC-hbr and AAC-lbr have index fields only when given.
        {"mode=generic; sizelength=16", 0, {16, 0, 0}},
        {"mode=CELP-cbr; sizelength=6; indexdeltalength=2", 0, {6, 0, 2}},
        {"mode=generic", 0, {13, 0, 0}},
        {"mode=AAC-hbr; sizelength=17", -1, {}},
        {"mode=AAC-hbr; indexlength=x", -1, {}},
        {"mode=AAC-hbr; sizelength=0", -1, {}},
        {"mode=AAC-hbr; indexdeltalength=-1", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmtp);
        CStreamLogCapture log;
        Described d(std::string("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\na=fmtp:97 ") + c.fmtp +
                    "\r\n");
        // No row expects -1, so a field that a successful call forgot to write fails the
        // comparison.
        AacHeaderLengths lengths = {-1, -1, -1};
        ASSERT_EQ(d.helper.getAacHeaderLengths(0, lengths), c.result);
        EXPECT_EQ(log.contains("aac fmtp"), c.result != 0);
        // The lengths of a refused row are mere fillers and are not compared.
        if (c.result == 0) {
            EXPECT_EQ(lengths.sizeLength, c.lengths.sizeLength);
            EXPECT_EQ(lengths.indexLength, c.lengths.indexLength);
            EXPECT_EQ(lengths.indexDeltaLength, c.lengths.indexDeltaLength);
        }
    }
    // With no fmtp line the call still succeeds and assumes the AAC-hbr size.
    Described none("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n");
    AacHeaderLengths lengths = {};
    EXPECT_EQ(none.helper.getAacHeaderLengths(0, lengths), 0);
    EXPECT_EQ(lengths.sizeLength, 13);
}

// The video section comes second and the call takes no media index, so the helper has to find the
// section itself.
TEST(SdpHelper, WritesTheParameterSets)
{
    // SPS of 14 bytes and PPS of 4, each behind a 4-byte start code.
    Described d("m=audio 0 RTP/AVP 0\r\n"
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==;"
                "profile-level-id=42001e\r\n");
    // The 26 bytes are laid out as start code 0-3, SPS 4-17, start code 18-21 and PPS 22-25. The
    // sizes below are 36, 26, 25, 21 and 1; 21 ends one byte inside the second start code.
    const int total = 4 + 14 + 4 + 4;
    for (int size : {total + 10, total, total - 1, 4 + 14 + 3, 1}) {
        SCOPED_TRACE(size);
        // The block is exactly as large as the size passed on, so a memory checker can notice a
        // write even one byte beyond it.
        std::vector<uint8_t> buffer(static_cast<size_t>(size));
        SpropParameterSets sets = {};
        int written = d.helper.getSpropParameterSets(buffer.data(), size, &sets);
        // Too small a buffer gives 0 rather than the length of the part that would fit.
        if (size < total) {
            EXPECT_EQ(written, 0);
            continue;
        }
        ASSERT_EQ(written, total);
        // Compared by length because the start code's zero bytes would end a string comparison.
        // The fifth byte is the NAL header: 0x67 has type 7, an SPS, and 0x68 below has type 8, a
        // PPS.
        EXPECT_EQ(memcmp(buffer.data(), "\0\0\0\1\x67", 5), 0);
        // The pointers lead into the caller's buffer, just past the start codes, so they are valid
        // only as long as that buffer.
        EXPECT_EQ(sets.sps, buffer.data() + 4);
        EXPECT_EQ(sets.spsLength, 14);
        EXPECT_EQ(sets.pps, buffer.data() + 22);
        EXPECT_EQ(sets.ppsLength, 4);
        EXPECT_EQ(memcmp(buffer.data() + 18, "\0\0\0\1\x68", 5), 0);
    }
    // A size of zero and a helper without a parser both give 0, and the output struct may be null
    // in these calls.
    uint8_t byte = 0;
    EXPECT_EQ(d.helper.getSpropParameterSets(&byte, 0, nullptr), 0);
    EXPECT_EQ(CSdpHelper(nullptr).getSpropParameterSets(&byte, 1, nullptr), 0);
}

TEST(SdpHelper, WritesTheMpeg4Config)
{
    // The first section has an fmtp line without a config, so the search must go on to the second.
    // Its 22 hex digits make 11 bytes.
    Described d("m=video 0 RTP/AVP 96\r\na=fmtp:96 profile-level-id=1\r\n"
                "m=video 0 RTP/AVP 97\r\na=rtpmap:97 MP4V-ES/90000\r\n"
                "a=fmtp:97 profile-level-id=1;config=000001B001000001B58913;x=1\r\n");
    const uint8_t expected[] = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x89, 0x13};
    uint8_t buffer[16];
    Mpeg4Config config = {};
    ASSERT_EQ(d.helper.getMpeg4Config(buffer, sizeof(buffer), &config), 11);
    EXPECT_EQ(memcmp(buffer, expected, sizeof(expected)), 0);
    EXPECT_EQ(config.config, buffer);
    EXPECT_EQ(config.length, 11);

    // One capture serves the three failures below, which works because their messages differ.
    CStreamLogCapture log;
    // One byte less than the 11 needed gives 0, and the message names both sizes.
    EXPECT_EQ(d.helper.getMpeg4Config(buffer, 10, &config), 0);
    EXPECT_TRUE(log.contains("mpeg4 config attr size is short, need size:11, actual: 10\n"));
    EXPECT_EQ(CSdpHelper(nullptr).getMpeg4Config(buffer, sizeof(buffer), &config), 0);
    EXPECT_TRUE(log.contains("buf is Valid Param sdpParser is NULL\n"));
    // The config parameter is present but has no digits, which is reported apart from a short
    // buffer.
    Described empty("m=video 0 RTP/AVP 97\r\na=fmtp:97 profile-level-id=1;config=\r\n");
    EXPECT_EQ(empty.helper.getMpeg4Config(buffer, sizeof(buffer), &config), 0);
    EXPECT_TRUE(log.contains("mpeg4 config size is zero!\n"));
}

TEST(SdpHelper, CountsMediaAndForwardsDirections)
{
    // Sections are indexed from 0 across all kinds of media, so index 2 is the second audio
    // section, with payload type 8.
    Described d("m=video 0 RTP/AVP 96\r\na=sendonly\r\nm=audio 0 RTP/AVP 0\r\nm=audio 0 RTP/AVP 8\r\n");
    EXPECT_EQ(d.helper.getMediaTotal(), 3);
    EXPECT_EQ(d.helper.getMediaNum(CSdpParser::mediaAudio), 2);
    EXPECT_EQ(d.helper.getMediaNum(CSdpParser::mediaVideo), 1);
    EXPECT_EQ(d.helper.getMediaDirection(0), CSdpParser::directionSendOnly);
    EXPECT_EQ(d.helper.getPayloadType(2), 8);
    // A helper without a parser answers directionNone instead of failing.
    EXPECT_EQ(CSdpHelper(nullptr).getMediaDirection(0), CSdpParser::directionNone);
}

} // namespace
