// The VXAV demultiplexer on streams of ffmpeg-made clips (H.264 and H.265
// with B frames, AAC, A-law) wrapped by the stream server's frame builder
// and fed in random pieces of 1 byte to 64 KiB: payloads against ffmpeg's
// framemd5 of the elementary stream, frame types against ffprobe, payloads
// against the platform frame splitter, lost frames, extension tags on every
// video frame, and regions encrypted by the stream server's frame encryption.
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/framesplit/FrameSplit.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/vxav.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/VxavStreamMaker.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;
using VxavTest::AccessUnit;
using VxavTest::ClipKind;
using VxavTest::MadeFrame;
using VxavTest::MakerOptions;

// Gives the digest as lowercase hex, the form the framemd5 entries are compared in.
std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    // Two hex digits and the terminator snprintf writes.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof(pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// One source clip with its expected values; md5s[i] belongs to units[i], which the payload test
// relies on after comparing the sizes.
struct Clip {
    ClipKind kind;
    std::string path;
    std::vector<AccessUnit> units;
    std::vector<std::string> md5s;
};

// Makes each clip once, on first request, and keeps it for the later tests. The references handed
// out stay good when another kind is added, since a std::map does not move its elements; the tests
// below hold the video and the sound clip at the same time.
const Clip& clip(ClipKind kind)
{
    static std::map<ClipKind, Clip> clips;
    auto found = clips.find(kind);
    if (found == clips.end()) {
        Clip made;
        made.kind = kind;
        made.path = VxavTest::elementaryClip(kind, 4);
        made.units = VxavTest::clipUnits(kind, made.path);
        made.md5s = VxavTest::framemd5(made.path);
        found = clips.emplace(kind, made).first;
    }
    return found->second;
}

// Sets the codec of one medium only and leaves the other at its default. The rate code has to
// agree with the sample rate the payload test expects: 48000 for AAC, 8000 for A-law.
MakerOptions optionsFor(ClipKind kind)
{
    MakerOptions options;
    const VxavTest::ClipInfo& info = VxavTest::clipInfo(kind);
    if (info.audio) {
        options.audioCodec = info.codec;
        options.audioRateCode = kind == ClipKind::Aac ? StreamSvr::vxavRate48000 : StreamSvr::vxavRate8000;
    } else {
        options.videoCodec = info.codec;
    }
    return options;
}

// The seed alone decides how the stream is cut, so a failing run can be repeated with the seed
// from its trace.
std::vector<FedFrame> feedRandom(CVXAVStream& demux, const std::string& stream, uint32_t seed)
{
    std::mt19937 random(seed);
    return Feed::feedPieces(demux, stream, random, 65536);
}

// Copies the frames whose status differs, in their order, so that what remains can be compared
// index by index with the frames that were made.
std::vector<FedFrame> without(const std::vector<FedFrame>& frames, int32_t status)
{
    std::vector<FedFrame> kept;
    for (const FedFrame& frame : frames) {
        if (frame.info.parse_status != status) {
            kept.push_back(frame);
        }
    }
    return kept;
}

int32_t subTypeOf(char pictType)
{
    return pictType == 'I' ? SP_VIDEO_I : pictType == 'B' ? SP_VIDEO_B : SP_VIDEO_P;
}

// The payloads the platform frame splitter finds in the stream.
std::vector<std::string> splitterPayloads(const std::string& stream)
{
    std::vector<std::string> payloads;
    // Checks in this function are EXPECT, since ASSERT needs a function that returns void. A null
    // parser is therefore caught by the loop condition instead.
    EXPECT_EQ(0, FrameSplit_Startup());
    FrameSplitHandle parser = FrameSplit_Create(4 << 20);
    EXPECT_NE(nullptr, parser);
    for (size_t at = 0; parser != nullptr && at < stream.size(); at += 65536) {
        // The last piece is whatever is left: 150000 bytes go in as 65536, 65536 and 18928.
        size_t length = std::min<size_t>(65536, stream.size() - at);
        EXPECT_EQ(0, FrameSplit_Input(parser, reinterpret_cast<const uint8_t*>(stream.data() + at),
                         static_cast<uint32_t>(length)));
        FrameSplitInfo info;
        // One input can complete several frames or none, so the splitter is drained before the
        // next piece. Each payload is copied at once and does not depend on the parser's memory
        // afterwards.
        while (FrameSplit_NextFrame(parser, &info) == 0) {
            payloads.push_back(Feed::bytesAt(info.payload, static_cast<int>(info.payloadLength)));
        }
    }
    FrameSplit_Close(parser);
    FrameSplit_Cleanup();
    return payloads;
}

class VxavClipTest : public testing::TestWithParam<ClipKind> {};

// Builds one stream from the clip, runs it through the demultiplexer in random pieces, and
// compares each frame with the clip's own data. The same stream then goes through the frame
// splitter as a second opinion on the payloads.
TEST_P(VxavClipTest, PayloadsAndTypesAsFfmpegSeesThem)
{
    const Clip& source = clip(GetParam());
    // A-law comes in packets of 4096 bytes.
    ASSERT_GT(source.units.size(), 5u) << source.path;
    ASSERT_EQ(source.md5s.size(), source.units.size());
    const bool audio = VxavTest::clipInfo(GetParam()).audio;
    std::vector<MadeFrame> made = VxavTest::makeFrames(source.units, optionsFor(GetParam()));
    const std::string stream = VxavTest::joinFrames(made);

    // A new seed each run tries new cuts; the trace prints it when a check fails.
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    CVXAVStream demux;
    std::vector<FedFrame> frames = feedRandom(demux, stream, seed);
    // Stops the test on a mismatch, because the loop indexes units, md5s and made by the frame's
    // number.
    ASSERT_EQ(source.units.size(), frames.size());
    int64_t offset = 0;
    size_t bFrames = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const SP_FRAME_INFO& info = frames[i].info;
        const AccessUnit& unit = source.units[i];
        ASSERT_EQ(SP_STATUS_OK, info.parse_status);
        // The expected entry is the size, a comma and the digest: a body of abc would give
        // 3,900150983cd24fb0d6963f7d28e17f72.
        EXPECT_EQ(source.md5s[i], std::to_string(frames[i].body.size()) + "," + md5Hex(frames[i].body));
        // Positions count whole frames as built, not just payloads. Frames of 1000 and 600 bytes
        // must be reported at 0 and 1000, however the stream was cut.
        EXPECT_EQ(offset, frames[i].frameOffset);
        offset += static_cast<int64_t>(made[i].bytes.size());
        EXPECT_EQ(static_cast<int32_t>(made[i].sequence), info.sequence);
        if (audio) {
            EXPECT_EQ(SP_FRAME_AUDIO, info.frame_type);
            EXPECT_EQ(GetParam() == ClipKind::Aac ? 48000 : 8000, info.sample_rate);
            EXPECT_EQ(GetParam() == ClipKind::Aac ? SP_AUDIO_AAC : SP_AUDIO_G711A, info.encode_type);
            EXPECT_EQ(1, info.channels);
            continue;
        }
        EXPECT_EQ(SP_FRAME_VIDEO, info.frame_type);
        EXPECT_EQ(subTypeOf(unit.type), info.frame_sub_type) << unit.type;
        if (unit.key) {
            EXPECT_EQ(SP_VIDEO_I, info.frame_sub_type);
        }
        bFrames += info.frame_sub_type == SP_VIDEO_B ? 1 : 0;
        EXPECT_EQ(GetParam() == ClipKind::H264 ? SP_VIDEO_H264 : SP_VIDEO_H265, info.encode_type);
        EXPECT_EQ(1280, info.width);
        EXPECT_EQ(720, info.height);
        EXPECT_EQ(25, info.frame_rate);
    }
    // Without a B frame in the clip, the B branch of the type check would pass untested.
    if (!audio) {
        EXPECT_GT(bFrames, 0u);
    }
    // The frame sizes must add up to the stream, which leaves no byte outside a frame.
    EXPECT_EQ(static_cast<int64_t>(stream.size()), offset);

    std::vector<std::string> split = splitterPayloads(stream);
    ASSERT_EQ(frames.size(), split.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(split[i], frames[i].body) << i;
    }
}

// The function names each instance after its clip; gtest accepts only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Clips, VxavClipTest, testing::Values(ClipKind::H264, ClipKind::H265, ClipKind::Aac, ClipKind::Alaw),
    [](const testing::TestParamInfo<ClipKind>& info) { return std::string(VxavTest::clipInfo(info.param).name); });

// Video sequence gaps give one status-7 record each, and extension records
// of every kind on every video frame come through.
TEST(VxavPeersTest, GapsAndTagsOnARealStream)
{
    const Clip& video = clip(ClipKind::H264);
    const Clip& sound = clip(ClipKind::Aac);
    MakerOptions options;
    // 10 and 11 are neighbours, so four dropped frames leave three gaps.
    options.dropVideo = { 10, 11, 30, 80 };
    // The lengths are given because the records contain zero bytes, at which a plain C string
    // would end. The checks at the end of the test look for values placed here, such as zz and
    // osd, so both places change together.
    options.videoRecords = std::string("\x93\x01\x02\x03\x04\x00\x00\x00", 8) + std::string("\x9C\x07\x00\x00\x02\x00\x00\x00zz", 10)
        + std::string("\xB1\x07osd\x00\x00", 7) + std::string("\xB2\x04\x01\x00", 4) + std::string("\x94\x01\x02\x00", 4)
        + std::string("\x91\x04\x05\x06\x00\x00\x00\x00", 8);
    std::vector<AccessUnit> units = VxavTest::interleave(video.units, sound.units);
    std::vector<MadeFrame> made = VxavTest::makeFrames(units, options);
    CVXAVStream demux;
    const uint32_t seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<FedFrame> frames = feedRandom(demux, VxavTest::joinFrames(made), seed);

    std::vector<int32_t> lost;
    for (const FedFrame& frame : frames) {
        if (frame.info.parse_status == SP_STATUS_LOST_FRAME) {
            EXPECT_EQ(SP_FRAME_VIDEO, frame.info.frame_type);
            lost.push_back(frame.info.sequence);
        }
    }
    // A gap of several frames is reported once, under its last missing number: 10 and 11 together
    // give 11.
    EXPECT_EQ((std::vector<int32_t> { 11, 30, 80 }), lost);
    // With the loss records taken out, delivered[i] is the counterpart of made[i].
    std::vector<FedFrame> delivered = without(frames, SP_STATUS_LOST_FRAME);
    ASSERT_EQ(made.size(), delivered.size());
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        const SP_FRAME_INFO& info = delivered[i].info;
        EXPECT_EQ(SP_STATUS_OK, info.parse_status);
        // Compared with the unit kept in the made frame, since the drops shift the indexes against
        // units.
        EXPECT_EQ(made[i].unit.bytes, delivered[i].body);
        // The records were set for video only, so a sound frame must keep the plain stream type.
        if (info.frame_type != SP_FRAME_VIDEO) {
            EXPECT_EQ(SP_STREAM_VXAV, info.stream_type);
            continue;
        }
        EXPECT_EQ(SP_STREAM_VXAV_EXT94, info.stream_type);
        EXPECT_EQ(4, info.ext93_value[3]);
        EXPECT_EQ(7u, info.ext9c_value);
        EXPECT_EQ("zz", delivered[i].ext9cData);
        EXPECT_EQ("osd", delivered[i].extb1Text);
        // The expected number is one below the frame's own, whether or not that frame arrived:
        // sequence 12 must give 11 although 11 was dropped.
        EXPECT_EQ(info.sequence - 1, info.extb2_sequence);
        EXPECT_EQ(6, info.ext91_byte[2]);
    }
}

StreamSvr::FrameEncryptConfig regionConfig()
{
    StreamSvr::FrameEncryptConfig config = {};
    config.algorithm = 0;
    config.mode = 2;
    // With the length below, this fixes the numbers the test expects. 170 is not a multiple of 16,
    // so the region reported is 160 bytes, ten whole blocks, starting at 16.
    config.offset = 16;
    config.length = 170;
    // The text is exactly 16 characters; its terminator is not copied.
    memcpy(config.key, "clip-region-key!", 16);
    return config;
}

// Regions encrypted by the stream server decrypt to the plain payloads with
// the key, and stay as they came without it.
TEST(VxavPeersTest, EncryptedRegionsDecryptToThePlainFixture)
{
    MakerOptions options;
    options.encrypt = true;
    options.encryptConfig = regionConfig();
    std::vector<AccessUnit> units = VxavTest::interleave(clip(ClipKind::H264).units, clip(ClipKind::Aac).units);
    std::vector<MadeFrame> made = VxavTest::makeFrames(units, options);
    const std::string stream = VxavTest::joinFrames(made);
    size_t encrypted = 0;
    for (const MadeFrame& frame : made) {
        encrypted += frame.encrypted ? 1 : 0;
    }
    // Guards against an empty success: if hardly any frame were encrypted, the comparisons below
    // would prove little.
    ASSERT_GT(encrypted, 10u);

    for (bool withKey : { true, false }) {
        SCOPED_TRACE(withKey ? "with key" : "without key");
        // Each pass has its own demultiplexer, so the key of the first pass cannot reach the
        // second.
        CVXAVStream demux;
        if (withKey) {
            // The key is set before any byte is fed, so that it covers the first encrypted frame
            // too.
            ASSERT_EQ(SP_OK, demux.SetKey(1, options.encryptConfig.key, 16));
        }
        const uint32_t seed = std::random_device()();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<FedFrame> frames = feedRandom(demux, stream, seed);
        ASSERT_EQ(made.size(), frames.size());
        for (size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(i);
            const SP_FRAME_INFO& info = frames[i].info;
            // A missing key is not a parse error: the frame still arrives with status OK.
            EXPECT_EQ(SP_STATUS_OK, info.parse_status);
            // The encryption fields describe the frame as it was sent, so they are expected to be
            // the same in both passes, even when the body comes out decrypted.
            EXPECT_EQ(made[i].encrypted ? 1 : 0, info.encrypt_type);
            if (made[i].encrypted) {
                EXPECT_EQ(16, info.encrypt_offset);
                EXPECT_EQ(160, info.encrypt_length);
            }
            // The plain unit is expected with the key, and for frames that were never encrypted.
            // Otherwise it is the payload cut from the built frame, still encrypted.
            const std::string expected
                = withKey || !made[i].encrypted ? made[i].unit.bytes : VxavTest::payloadOf(made[i].bytes);
            EXPECT_EQ(expected, frames[i].body);
        }
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
