// The packager's byte helpers, the AVC helper and the SG_* API's own answers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/tests/PrintCapture.h"
#include "streampackage/StreamPackageAPI.h"
#include "streampackage/core/AvcConvert.h"
#include "streampackage/core/SGBuffer.h"
#include "streampackage/core/SGFunctions.h"
#include "streampackage/tests/Mp4Inspect.h"

namespace Orvik {
namespace StreamPackage {
namespace {

// Runs one writer on a zeroed buffer and returns just the bytes it claims to have written, so a
// wrong return value fails the comparison as surely as a wrong byte. Each call also checks that a
// null destination is answered with 0.
std::vector<uint8_t> written(int (*writer)(uint8_t*, uint32_t), uint32_t value)
{
    uint8_t out[8] = {};
    int n = writer(out, value);
    EXPECT_EQ(writer(nullptr, value), 0);
    return std::vector<uint8_t>(out, out + n);
}

TEST(PackageHelpersTest, Writers)
{
    struct Case {
        int (*writer)(uint8_t*, uint32_t);
        uint32_t value;
        std::vector<uint8_t> bytes;
    };
    // Descriptor lengths carry seven bits a byte, highest group first, with the top bit set on
    // every byte but the last: 200 is 1 * 128 + 72, hence 0x81 0x48. 0x3FFF is the largest value
    // for two bytes, and 0x4000 and 0x200000 are the first to need three and four.
    const Case cases[] = {
        {WriteBE16, 0x1234, {0x12, 0x34}},
        {WriteBE24, 0x123456, {0x12, 0x34, 0x56}},
        {WriteBE32, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {WriteLE16, 0x1234, {0x34, 0x12}},
        {WriteLE32, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {WriteDescriptorLength, 5, {0x05}},
        {WriteDescriptorLength, 200, {0x81, 0x48}},
        {WriteDescriptorLength, 0x3FFF, {0xFF, 0x7F}},
        {WriteDescriptorLength, 0x4000, {0x81, 0x80, 0x00}},
        {WriteDescriptorLength, 0x200000, {0x81, 0x80, 0x80, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written(c.writer, c.value), c.bytes) << c.value;
    }
    uint8_t out[16] = {};
    // The low word is passed first, though the high word comes first in the output.
    ASSERT_EQ(WriteBE64(out, 0x05060708u, 0x01020304u), 8);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t> {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(WriteLE128(out, 1, 2, 3, 4), 16);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[12], 4);
}

TEST(PackageHelpersTest, ChecksAndTables)
{
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits; the length of 9 leaves
    // out the literal's closing zero.
    const uint8_t digits[] = "123456789";
    EXPECT_EQ(CalcCRC32(digits, 9), 0xCBF43926u);
    // Five bytes are one whole word and a remainder, which must still count: 1 + 2 = 3.
    const uint8_t words[] = {1, 0, 0, 0, 2};
    EXPECT_EQ(CalcWordSum(words, 5), 3u);
    EXPECT_EQ(CalcWordSum(nullptr, 5), 0u);
    EXPECT_EQ(WaveFormatTag(16), 1);
    EXPECT_EQ(WaveFormatTag(14), 6);
    EXPECT_EQ(WaveFormatTag(26), 0);
    EXPECT_EQ(WaveFormatTag(31), 0);
    // 2082844800 is the number of seconds from 1904, where MP4 times start, to 1970. The sum still
    // fits in 32 unsigned bits.
    EXPECT_GT(Mp4Time(), 2082844800u + 1700000000u);
    uint32_t packed = PackedLocalTime(0);
    EXPECT_GE(packed >> 26, 24u);
    EXPECT_GE((packed >> 22) & 0xF, 1u);
}

// Capacity doubles from 16384 to 262144, then grows by 65536 to 327680, which holds all 300000
// bytes. Appending one byte at a time makes every step visible.
TEST(PackageHelpersTest, BufferGrowsAndKeepsItsBound)
{
    CSGBuffer buffer;
    std::vector<uint32_t> capacities;
    for (int i = 0; i < 300000; ++i) {
        uint8_t byte = static_cast<uint8_t>(i);
        ASSERT_EQ(buffer.Append(&byte, 1), 0);
        if (capacities.empty() || capacities.back() != buffer.Capacity()) {
            capacities.push_back(buffer.Capacity());
        }
    }
    EXPECT_EQ(capacities, (std::vector<uint32_t> {16384, 32768, 65536, 131072, 262144, 327680}));
    // The last byte is 299999 modulo 256, or 223.
    EXPECT_EQ(buffer.Data()[299999], static_cast<uint8_t>(299999));
    EXPECT_EQ(buffer.Append(nullptr, 1), CSGBuffer::nullSource);
    // Past its bound an append is refused whole.
    CSGBuffer bounded(20000);
    std::string chunk(15000, 'c');
    ASSERT_EQ(bounded.Append(chunk.data(), 15000), 0);
    // 30000 bytes would pass the bound of 20000. The first 15000 must stay as they were, so that
    // the 5000 that still fit can follow.
    EXPECT_EQ(bounded.Append(chunk.data(), 15000), CSGBuffer::outOfMemory);
    EXPECT_EQ(bounded.Length(), 15000u);
    EXPECT_EQ(bounded.Append(chunk.data(), 5000), 0);
    // Growth is cut to the bound, where doubling would have given 32768.
    EXPECT_EQ(bounded.Capacity(), 20000u);
}

// Makes a NAL unit of the given size, header byte included, so size must be at least 1. The 0x11
// filler has no zeros and cannot be taken for a start code.
std::string unit(uint8_t type, size_t size)
{
    std::string nal(size, '\x11');
    nal[0] = static_cast<char>(type);
    return nal;
}

TEST(PackageHelpersTest, AvcConvert)
{
    std::string sps = unit(0x67, 10), pps = unit(0x68, 4), idr = unit(0x65, 30);
    // Start codes of four and three bytes are mixed on purpose. The explicit lengths are needed
    // because a plain literal would end at its first zero.
    std::string frame = std::string("\0\0\0\1", 4) + sps + std::string("\0\0\0\1", 4) + pps
        + std::string("\0\0\1", 3) + idr;
    auto prefixed = [](const std::vector<std::string>& units) {
        std::string out;
        for (const std::string& u : units) {
            uint8_t length[4];
            WriteBE32(length, static_cast<uint32_t>(u.size()));
            out += std::string(reinterpret_cast<char*>(length), 4) + u;
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string source;
        uint32_t capacity;
        std::string expected;
    };
    // Prefixed, the units take 14, 8 and 34 bytes. A capacity of 55 leaves 33 after the first two,
    // one short of the third, which is then left out whole and not cut.
    const Case cases[] = {
        {"three units", frame, 1000, prefixed({sps, pps, idr})},
        {"room for two", frame, 4 + 10 + 4 + 4 + 33, prefixed({sps, pps})},
        {"no start code", idr, 1000, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.capacity);
        uint32_t n = ConvertToLengthPrefixed(reinterpret_cast<const uint8_t*>(c.source.data()),
                                             static_cast<uint32_t>(c.source.size()), out.data(), c.capacity);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), c.expected) << c.name;
    }
    // Starts as true so that only the call can clear it; 50 bytes are fewer than the 56 needed.
    bool whole = true;
    std::vector<uint8_t> small(50);
    ConvertToLengthPrefixed(reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()), small.data(), 50,
                            &whole);
    EXPECT_FALSE(whole);
    // A null output has an answer of its own, distinct from the 0 given when no start code is
    // found.
    EXPECT_EQ(ConvertToLengthPrefixed(reinterpret_cast<const uint8_t*>(frame.data()), 10, nullptr, 0), 0xFFFFFFFFu);
    uint8_t out[256];
    const uint8_t* src = reinterpret_cast<const uint8_t*>(frame.data());
    // The SPS is followed by a four-byte start code, whose leading zero must not be counted as
    // part of it: 10 bytes, not 11.
    ASSERT_EQ(ExtractSps(src, uint32_t(frame.size()), out, sizeof(out)), sps.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sps.size()), sps);
    ASSERT_EQ(ExtractPps(src, uint32_t(frame.size()), out, sizeof(out)), pps.size());
    // A unit larger than the output gives 0, not its first 256 bytes.
    std::string longSps = std::string("\0\0\1", 3) + unit(0x67, 300);
    EXPECT_EQ(ExtractSps(reinterpret_cast<const uint8_t*>(longSps.data()), uint32_t(longSps.size()), out, 256), 0u);
}

TEST(PackageHelpersTest, ApiAnswers)
{
    // Codes no writer has.
    for (int type : {7, 10, 20, -1, 99}) {
        EXPECT_EQ(SG_CreatePackage(type, nullptr), nullptr) << type;
    }
    // The handle is judged before the other arguments: a null frame gives SG_ERR_HANDLE here but
    // SG_ERR_ARGUMENT on a live handle below.
    EXPECT_EQ(SG_DestroyPackage(nullptr), SG_ERR_HANDLE);
    EXPECT_EQ(SG_Start(nullptr, nullptr), SG_ERR_HANDLE);
    EXPECT_EQ(SG_InputFrame(nullptr, nullptr), SG_ERR_HANDLE);
    EXPECT_EQ(SG_Stop(nullptr, 0), SG_ERR_HANDLE);
    EXPECT_EQ(SG_GetOutput(nullptr, nullptr), SG_ERR_HANDLE);
    // Without a creation record: output ignored, buffers from plain allocation.
    SG_HANDLE handle = SG_CreatePackage(SG_PACKAGE_MP4, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(SG_InputFrame(handle, nullptr), SG_ERR_ARGUMENT);
    SG_FRAME_INFO frame {};
    frame.size = 255;
    {
        Orvik::Test::CPrintCapture capture;
        EXPECT_EQ(SG_InputFrame(handle, &frame), SG_ERR_ARGUMENT);
        EXPECT_TRUE(capture.contains("<StreamPackageAPI.h> not match! May cause unknown exception, Please update!"))
            << capture.text();
    }
    // Frames before Init are refused.
    std::string body(10, 'j');
    // The frame is now complete, so only the missing SG_Start can cause the refusal; the same
    // frame is accepted after it.
    frame.size = sizeof(frame);
    frame.frameType = 1;
    frame.encodeType = 3;
    frame.body = reinterpret_cast<const uint8_t*>(body.data());
    frame.bodyLength = 10;
    EXPECT_EQ(SG_InputFrame(handle, &frame), SG_ERR_ARGUMENT);
    ASSERT_EQ(SG_Start(handle, nullptr), 0);
    // A moov without tracks holds the 108-byte mvhd alone, next track ID 1.
    SG_OUTPUT_INFO output {};
    EXPECT_EQ(SG_GetOutput(handle, &output), 8 + 108);
    EXPECT_EQ(Rig::readBE(std::string(reinterpret_cast<const char*>(output.data), 116), 112, 4), 1u);
    EXPECT_EQ(SG_InputFrame(handle, &frame), 0);
    EXPECT_EQ(SG_Stop(handle, 0), 0);
    EXPECT_EQ(SG_DestroyPackage(handle), 0);
    SG_RTP_PARAM rtp {};
    // Preset to a nonzero value to show that SG_GetRtpParam itself sets it to 0.
    uint32_t size = 52;
    handle = SG_CreatePackage(SG_PACKAGE_MP4, nullptr);
    EXPECT_EQ(SG_SetRtpParam(handle, 0, &rtp, 51), 0);
    EXPECT_EQ(SG_GetRtpParam(handle, 0, &rtp, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(SG_SetEncrypt(handle, 1, nullptr, 0), 0);
    SG_DestroyPackage(handle);
}

// Timing and configuration the boxes derive from the first frames.
TEST(PackageHelpersTest, TrackTiming)
{
    struct Case {
        uint32_t sampleRate;
        uint32_t channels;
        std::string config; // decoder-specific information, empty for none
    };
    // 0x11 0x90 packs AAC LC in five bits, rate index 3 (48000) in four and two channels in four.
    // 50000 Hz has no index in the standard rate table, and no configuration is expected for it.
    const Case cases[] = {{48000, 2, "\x11\x90"}, {50000, 2, ""}};
    for (const Case& c : cases) {
        Rig::CPieceSink sink;
        SG_CREATE_PARAM param = sink.param();
        SG_HANDLE handle = SG_CreatePackage(SG_PACKAGE_MP4, &param);
        ASSERT_EQ(SG_Start(handle, nullptr), 0);
        std::string body(20, 'v');
        SG_FRAME_INFO frame {};
        frame.size = sizeof(frame);
        frame.body = reinterpret_cast<const uint8_t*>(body.data());
        frame.bodyLength = 20;
        for (int i = 0; i < 250; ++i) {
            frame.frameType = 1;
            frame.encodeType = 3;
            // The first picture must be a key frame, since the writer drops what comes before one;
            // the sound follows the pictures for the same reason.
            frame.subType = i == 0 ? 0 : 1;
            frame.frameRate = 25;
            ASSERT_EQ(SG_InputFrame(handle, &frame), 0);
        }
        frame.frameType = 2;
        frame.encodeType = 26;
        frame.sampleRate = c.sampleRate;
        frame.channels = c.channels;
        ASSERT_EQ(SG_InputFrame(handle, &frame), 0);
        ASSERT_EQ(SG_Stop(handle, 0), 0);
        SG_DestroyPackage(handle);
        std::string moov = Rig::findBox(sink.image(), "moov");
        std::string stts = Rig::findBox(moov, "stts");
        // Equal durations collapse into a single run: 250 samples of 90000 / 25 = 3600 ticks.
        EXPECT_EQ(Rig::readBE(stts, 4, 4), 1u);
        EXPECT_EQ(Rig::readBE(stts, 8, 4), 250u);
        EXPECT_EQ(Rig::readBE(stts, 12, 4), 3600u);
        // 250 * 3600 = 900000 ticks, ten seconds. Track and movie headers show the same number
        // because the movie clock also runs at 90000.
        EXPECT_EQ(Rig::readBE(Rig::findBox(moov, "mdhd"), 16, 4), 900000u);
        EXPECT_EQ(Rig::readBE(Rig::findBox(moov, "tkhd"), 20, 4), 900000u);
        EXPECT_EQ(Rig::readBE(Rig::findBox(moov, "mvhd"), 16, 4), 900000u);
        std::string esds = Rig::findBoxes(moov, "esds").back();
        // Decoder configuration descriptor: tag 4 at byte 12, its length at 13.
        EXPECT_EQ(esds[12], 0x04);
        // Byte 16 is the low byte of a four-byte length. The fixed fields take 13 bytes; a
        // configuration adds a tag, four length bytes and its own two, making 20, and so starts at
        // 17 + 13 + 5 = 35.
        EXPECT_EQ(Rig::readBE(esds, 16, 1), c.config.empty() ? 13u : 20u);
        if (!c.config.empty()) {
            EXPECT_EQ(esds.substr(35, 2), c.config);
        }
    }
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
