// The header parsers against ffprobe, on streams ffmpeg makes at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "streamsvr/media/streamparser/BitReader.h"
#include "streamsvr/media/streamparser/H264Header.h"
#include "streamsvr/media/streamparser/H265Header.h"
#include "streamsvr/media/streamparser/Mpeg2Header.h"
#include "streamsvr/media/streamparser/Mpeg4Header.h"
#include "streamsvr/tests/BitWriter.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using CodecTest::CBitWriter;

// What ffprobe reports for a clip; the tests compare the parsers with it. A width of 0 means the
// probe gave nothing, so each test that probes asserts on it first.
struct Probe {
    int width = 0;
    int height = 0;
    bool interlaced = false;
    double frameRate = 0;
    std::string pictureTypes; // in decode order
};

Probe probe(const std::string& path)
{
    Probe result;
    std::istringstream stream(Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,field_order,r_frame_rate -of csv=p=0 '" +
        path + "'"));
    std::string fieldOrder;
    std::string rate;
    char comma = 0;
    // The line looks like "320,240,progressive,25/1". The second comma is consumed here, so the
    // getline calls start right at the field order.
    stream >> result.width >> comma >> result.height >> comma;
    std::getline(stream, fieldOrder, ',');
    std::getline(stream, rate);
    // An unknown field order counts as progressive.
    result.interlaced = fieldOrder != "progressive" && fieldOrder != "unknown";
    // The rate is a fraction: "30000/1001" is split at the slash and gives about 29.97.
    result.frameRate = atof(rate.c_str()) / atof(rate.substr(rate.find('/') + 1).c_str());
    std::istringstream frames(Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos,pict_type -of csv=p=0 '" + path + "'"));
    // ffprobe lists frames in display order, but the parsers meet them in file order. Sorting by
    // packet position restores that: a display order of I B P, with the B stored last, becomes
    // "IPB".
    std::vector<std::pair<long, char>> byPosition;
    std::string line;
    while (std::getline(frames, line)) {
        size_t at = line.find(',');
        if (at != std::string::npos && at + 1 < line.size()) {
            byPosition.emplace_back(atol(line.c_str()), line[at + 1]);
        }
    }
    std::sort(byPosition.begin(), byPosition.end());
    for (const auto& frame : byPosition) {
        result.pictureTypes += frame.second;
    }
    return result;
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::string text = Orvik::Test::readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Offsets of every 00 00 01 xx start code whose code byte passes the filter.
template <typename Filter>
std::vector<size_t> startCodes(const std::vector<uint8_t>& bytes, Filter filter)
{
    std::vector<size_t> offsets;
    // The bound keeps the code byte inside the data, so a start code at the very end is ignored
    // and fewer than four bytes give no offsets.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && filter(bytes[i + 3])) {
            offsets.push_back(i);
            // Together with the loop's own step this skips the three start code bytes and
            // continues at the code byte.
            i += 2;
        }
    }
    return offsets;
}

// Points into the stream's byte vector without owning it, so the vector must outlive the unit.
struct Nal {
    const uint8_t* data;
    int length;
};

// The NAL units of an Annex B stream, without start codes.
std::vector<Nal> splitNals(const std::vector<uint8_t>& bytes)
{
    std::vector<size_t> starts = startCodes(bytes, [](uint8_t) { return true; });
    std::vector<Nal> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k] + 3;
        size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
        // A four-byte start code leaves its first zero at the end of the unit before it. In 00 00
        // 01 67 AA 00 00 00 01 68 the first unit ends as 67 AA. A NAL unit does not itself end in
        // a zero byte, so nothing of it is lost.
        while (end > begin && bytes[end - 1] == 0) {
            --end;
        }
        nals.push_back({ bytes.data() + begin, static_cast<int>(end - begin) });
    }
    return nals;
}

struct H264Case {
    const char* name;
    std::string args;
};

TEST(CodecHeaderTest, H264EqualsFfprobe)
{
    // The last case needs cropping: 1080 is no multiple of 16, so the coded height is 1088 and
    // only the cropping offsets bring it back to 1080.
    const H264Case cases[] = {
        { "progressive", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -preset veryfast -bf 2" },
        { "interlaced",
          "-f lavfi -i testsrc2=size=720x576:rate=25 -t 1 -c:v libx264 -preset veryfast -flags +ildct+ilme" },
        { "cropped 1920x1080", "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 0.4 -c:v libx264 -preset veryfast" },
    };
    for (const H264Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Rig::clip(c.args, "h264");
        Probe expected = probe(path);
        ASSERT_GT(expected.width, 0);
        std::vector<uint8_t> bytes = readBytes(path);
        int width = 0;
        int height = 0;
        // The value -1 stands for no SPS seen yet, since 0 and 1 are both valid flags.
        int frameMbsOnly = -1;
        int log2MaxFrameNum = -1;
        std::string types;
        for (const Nal& nal : splitNals(bytes)) {
            int type = nal.data[0] & 0x1F;
            if (type == 7) {
                log2MaxFrameNum = h264ParseSps(nal.data, nal.length, width, height, frameMbsOnly);
                // The stream codes this number minus 4, so a parsed SPS gives at least 4, and a
                // refused one gives -1.
                ASSERT_GE(log2MaxFrameNum, 4);
            } else if (type == 1 || type == 5) {
                // Skips the NAL header byte; the first code in a slice header is the address of
                // its first macroblock. Only address 0 starts a picture, so a picture cut into
                // several slices adds one letter.
                CBitReader reader(nal.data + 1, static_cast<size_t>(nal.length - 1));
                if (reader.readUe() == 0) {
                    // Present in interlaced streams only; x264 codes whole frames.
                    if (frameMbsOnly == 0) {
                        // The flag lies behind the frame number, whose bit width comes from the
                        // SPS, so the SPS has to precede the slices.
                        EXPECT_EQ(0, h264FieldPicFlag(nal.data, nal.length, log2MaxFrameNum));
                    }
                    // Slice types 5 to 9 repeat 0 to 4, so 7 becomes 2 and picks I. The second
                    // remainder keeps the index inside the three letters.
                    types += "PBI"[h264SliceType(nal.data, nal.length) % 5 % 3];
                }
            }
        }
        EXPECT_EQ(expected.width, width);
        EXPECT_EQ(expected.height, height);
        EXPECT_EQ(expected.interlaced, frameMbsOnly == 0);
        EXPECT_EQ(expected.pictureTypes, types);
    }
}

TEST(CodecHeaderTest, H265EqualsFfprobe)
{
    std::string path = Rig::clip(
        "-f lavfi -i testsrc2=size=352x288:rate=25 -t 1 -c:v libx265 -x265-params log-level=error:bframes=2", "hevc");
    Probe expected = probe(path);
    ASSERT_GT(expected.width, 0);
    std::vector<uint8_t> bytes = readBytes(path);
    H265SpsSummary sps = {};
    H265PpsSummary pps = {};
    int width = 0;
    int height = 0;
    std::string types;
    for (const Nal& nal : splitNals(bytes)) {
        uint8_t* rbsp = nullptr;
        // Gives back a new buffer without the escape bytes, which the caller must free; the
        // parsers below work on that copy.
        int length = h265RemoveEmulation(nal.data, nal.length, &rbsp);
        ASSERT_GT(length, 0);
        // The type is the six bits after the top bit: 0x42 gives 33, an SPS.
        int type = rbsp[0] >> 1 & 0x3F;
        if (type == 33) {
            EXPECT_EQ(0, h265ParseSps(rbsp, length, width, height));
            EXPECT_EQ(0, h265ParseSpsFull(rbsp, length, sps));
        } else if (type == 34) {
            EXPECT_EQ(0, h265ParsePps(rbsp, length, pps));
        } else if (type < 32 && (rbsp[2] & 0x80) != 0) {
            // Types below 32 are slices, and the top bit after the two-byte NAL header marks the
            // first slice of a picture, so each picture adds one letter. Indexes 1 to 3 pick I, P
            // and B; 0 gives a blank that matches no ffprobe type. The slice header can be read
            // only with the PPS and SPS parsed earlier in the loop.
            types += " IPB"[h265SliceType(rbsp, length, pps, sps, type)];
        }
        free(rbsp);
    }
    EXPECT_EQ(expected.width, width);
    EXPECT_EQ(expected.height, height);
    EXPECT_EQ(expected.width, sps.width);
    // Blocks of 64 samples, rounded up: 352 samples need 6, the last one half used.
    EXPECT_EQ((expected.width + 63) / 64, sps.widthInCtbs);
    EXPECT_EQ(expected.pictureTypes, types);
}

// Cuts an elementary stream at the start codes of its pictures: each part
// holds one picture header, the first one the stream's headers too.
std::vector<std::pair<const uint8_t*, int>> pictures(const std::vector<uint8_t>& bytes, uint8_t pictureCode)
{
    std::vector<size_t> starts = startCodes(bytes, [pictureCode](uint8_t code) { return code == pictureCode; });
    std::vector<std::pair<const uint8_t*, int>> parts;
    for (size_t k = 0; k < starts.size(); ++k) {
        // The first part reaches back to the start of the stream to take in its headers. Headers
        // between two later pictures fall at the end of the earlier part.
        size_t begin = k == 0 ? 0 : starts[k];
        size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
        parts.emplace_back(bytes.data() + begin, static_cast<int>(end - begin));
    }
    return parts;
}

TEST(CodecHeaderTest, Mpeg2EqualsFfprobeForEachFrameRateCode)
{
    // The eight rates MPEG-2 can code, in the order of frame_rate_code 1 to 8.
    const char* rates[] = { "24000/1001", "24", "25", "30000/1001", "30", "50", "60000/1001", "60" };
    for (const char* rate : rates) {
        SCOPED_TRACE(rate);
        std::string path = Rig::clip(std::string("-f lavfi -i testsrc2=size=352x288:rate=") + rate +
                                         " -frames:v 8 -c:v mpeg2video -bf 2 -g 6",
                                     "m2v");
        Probe expected = probe(path);
        ASSERT_GT(expected.width, 0);
        std::vector<uint8_t> bytes = readBytes(path);
        int width = 0;
        int height = 0;
        int frameRate = 0;
        std::string types;
        // Code 0x00 starts a picture. The sizes and the rate live outside the loop because only
        // the first part is sure to carry the sequence header.
        for (const auto& picture : pictures(bytes, 0x00)) {
            // Reset for each picture, so one whose type is not found adds a zero character and the
            // strings differ.
            char type = 0;
            EXPECT_EQ(0, mpeg2ParseFrame(picture.first, picture.second, width, height, frameRate, type));
            types += type;
        }
        EXPECT_EQ(expected.width, width);
        EXPECT_EQ(expected.height, height);
        // The parser reports whole frames per second, so 24000/1001 and 24 both have to give 24.
        EXPECT_EQ(std::lround(expected.frameRate), frameRate);
        EXPECT_EQ(expected.pictureTypes, types);
    }
}

TEST(CodecHeaderTest, Mpeg4EqualsFfprobe)
{
    std::string path = Rig::clip("-f lavfi -i testsrc2=size=352x288:rate=25 -t 1 -c:v mpeg4 -bf 1", "m4v");
    Probe expected = probe(path);
    ASSERT_GT(expected.width, 0);
    std::vector<uint8_t> bytes = readBytes(path);
    int width = 0;
    int height = 0;
    int resolution = 0;
    std::string types;
    // Code 0xB6 starts a picture (VOP) in MPEG-4 Visual.
    for (const auto& picture : pictures(bytes, 0xB6)) {
        char type = 0;
        EXPECT_EQ(0, mpeg4ParseConfig(picture.first, picture.second, width, height, resolution, type));
        types += type;
    }
    EXPECT_EQ(expected.width, width);
    EXPECT_EQ(expected.height, height);
    // The clip runs at 25 frames per second, and its time resolution is expected to be the same
    // number.
    EXPECT_EQ(std::lround(expected.frameRate), resolution);
    EXPECT_EQ(expected.pictureTypes, types);
}

// Builds an H.264 SPS whose picture order count cycle has the given number of offsets, to test the
// limit on that count.
std::vector<uint8_t> baselineSps(uint32_t cycle)
{
    CBitWriter writer;
    writer.bits(0x67, 8);
    writer.bits(66, 8); // profile_idc
    writer.bits(30, 16); // constraint flags, level_idc
    writer.ue(0); // seq_parameter_set_id
    writer.ue(0); // log2_max_frame_num_minus4
    // Type 1 is the one that carries a list of offsets. The next flag and two signed codes belong
    // to it, then come the cycle length and that many offsets.
    writer.ue(1); // pic_order_cnt_type
    writer.bits(0, 1);
    writer.se(0);
    writer.se(0);
    writer.ue(cycle);
    for (uint32_t i = 0; i < cycle; ++i) {
        writer.se(0);
    }
    writer.ue(1); // max_num_ref_frames
    writer.bits(0, 1);
    // Sizes count macroblocks of 16 samples, minus one: 20 by 15 gives 320 x 240.
    writer.ue(19); // pic_width_in_mbs_minus1
    writer.ue(14); // pic_height_in_map_units_minus1
    writer.bits(0b110, 3); // frame_mbs_only_flag, direct_8x8_inference_flag, frame_cropping_flag
    writer.bits(1, 1);
    return writer.bytes();
}

// A 352 x 288 H.265 SPS with the given coding block sizes.
std::vector<uint8_t> h265Sps(uint32_t log2MinCbMinus3, uint32_t log2DiffMaxMin)
{
    CBitWriter writer;
    // NAL type 33 with layer 0 and temporal id plus one of 1. The zeros that follow are not
    // escaped, so the result suits parsers that expect the escape bytes already removed.
    writer.bits(0x4201, 16);
    writer.bits(0, 4); // sps_video_parameter_set_id
    writer.bits(0, 3); // sps_max_sub_layers_minus1
    writer.bits(1, 1);
    // The profile fields take 88 bits before the level, written as 32, 32 and 24.
    writer.bits(0x01600000, 32); // general profile space, tier, profile, compatibility flags
    writer.bits(0, 32);
    writer.bits(0, 24);
    writer.bits(90, 8); // general_level_idc
    writer.ue(0); // sps_seq_parameter_set_id
    writer.ue(1); // chroma_format_idc
    writer.ue(352);
    writer.ue(288);
    writer.bits(0, 1); // conformance_window_flag
    writer.ue(0);
    writer.ue(0);
    writer.ue(4); // log2_max_pic_order_cnt_lsb_minus4
    writer.bits(1, 1);
    writer.ue(1);
    writer.ue(0);
    writer.ue(0);
    writer.ue(log2MinCbMinus3);
    writer.ue(log2DiffMaxMin);
    // Fills the rest with ones, so each further Exp-Golomb code reads as 0 and each flag as set.
    writer.bits(0xFFFFFFFF, 32);
    return writer.bytes();
}

TEST(CodecHeaderTest, H265CodingBlockSizesWithinTheStandard)
{
    // The smallest coding block is 2 to the power of the first number plus 3, and the tree block
    // adds the second number to that exponent. For { 1, 2 } this gives 16 and 64, so 352 samples
    // need 6 blocks; for { 0, 1 } the tree block is 16 and 22 are needed. The last two rows give
    // exponents 30 and 31, far beyond the largest tree block of 64.
    struct Case {
        uint32_t log2MinCbMinus3;
        uint32_t log2DiffMaxMin;
        int result;
        int widthInCtbs;
    } cases[] = {
        { 0, 3, 0, 6 },  // 8 to 64
        { 1, 2, 0, 6 },  // 16 to 64
        { 0, 1, 0, 22 }, // 8 to 16
        { 0, 0, -1, 0 }, // an 8-sample tree block
        { 0, 4, -1, 0 }, // a 128-sample tree block
        { 27, 0, -1, 0 },
        { 0, 28, -1, 0 },
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> nal = h265Sps(c.log2MinCbMinus3, c.log2DiffMaxMin);
        H265SpsSummary sps = {};
        EXPECT_EQ(c.result, h265ParseSpsFull(nal.data(), static_cast<int>(nal.size()), sps))
            << c.log2MinCbMinus3 << " " << c.log2DiffMaxMin;
        // The summary starts zeroed for each case, so a refused SPS must leave the width in blocks
        // at 0.
        EXPECT_EQ(c.widthInCtbs, sps.widthInCtbs);
    }
}

TEST(CodecHeaderTest, RefusedAndOutOfRangeHeaders)
{
    int width = 0;
    int height = 0;
    int flag = 0;
    // H.265 SPS with sps_max_sub_layers_minus1 = 7.
    const uint8_t subLayers7[] = { 0x42, 0x01, 0x0E, 0x01, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    // The third byte, 0x0E, holds the value 7 in its bits 3 to 1; the highest allowed is 6.
    EXPECT_EQ(-1, h265ParseSps(subLayers7, sizeof(subLayers7), width, height));
    // A 320 x 240 baseline SPS with pic_order_cnt_type 1: a cycle of 255
    // offsets is the most the standard allows.
    for (uint32_t cycle : { 255u, 256u }) {
        std::vector<uint8_t> sps = baselineSps(cycle);
        int log2MaxFrameNum = h264ParseSps(sps.data(), static_cast<int>(sps.size()), width, height, flag);
        EXPECT_EQ(cycle <= 255 ? 4 : -1, log2MaxFrameNum) << cycle;
    }
    // Checked after the refused cycle of 256, so the refusal must not have cleared the size
    // either.
    EXPECT_EQ(320, width);
    EXPECT_EQ(240, height);
    // The length claims 10 bytes, so the parser has to check the pointer itself.
    EXPECT_EQ(-1, h264ParseSps(nullptr, 10, width, height, flag));
    char type = 0;
    int rate = 0;
    EXPECT_EQ(-1, mpeg2ParseFrame(nullptr, 10, width, height, rate, type));
    // An MPEG-2 sequence header with frame_rate_code 3.
    const uint8_t sequence[] = { 0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x13 };
    // A sequence header without a picture is accepted. The 12-bit sizes 0x160 and 0x120 are 352
    // and 288, and the low half of 0x13 is the rate code 3, for 25.
    EXPECT_EQ(0, mpeg2ParseFrame(sequence, sizeof(sequence), width, height, rate, type));
    EXPECT_EQ(352, width);
    EXPECT_EQ(288, height);
    EXPECT_EQ(25, rate);
    uint8_t* copy = nullptr;
    EXPECT_EQ(-1, h265RemoveEmulation(nullptr, 4, &copy));
    const uint8_t escaped[] = { 0x40, 0x01, 0, 0, 3, 1, 0x55, 0, 0, 1, 0x66 };
    // The 3 after two zeros is an escape byte and is dropped; the copy then stops at the next
    // start code, so 0x66 is left out. Six bytes remain.
    EXPECT_EQ(6, h265RemoveEmulation(escaped, sizeof(escaped), &copy));
    EXPECT_EQ(std::vector<uint8_t>({ 0x40, 0x01, 0, 0, 1, 0x55 }), std::vector<uint8_t>(copy, copy + 6));
    free(copy);
}

TEST(CodecHeaderTest, BitReader)
{
    // 1 | 010 | 011 | 00100 | 00101, then zeros past the end.
    const uint8_t bits[] = { 0xA6, 0x42, 0x80 };
    CBitReader reader(bits, sizeof(bits));
    EXPECT_EQ(0u, reader.readUe());
    EXPECT_EQ(1u, reader.readUe());
    // A signed code maps 1, 2, 3, 4 to 1, -1, 2, -2, so 011, which is 2 unsigned, reads as -1.
    EXPECT_EQ(-1, reader.readSe());
    EXPECT_EQ(3u, reader.readUe());
    EXPECT_EQ(-2, reader.readSe());
    // The five codes use 17 of the 24 bits.
    EXPECT_EQ(7u, reader.bitsLeft());
    // Asks for more than the 7 bits left: the missing ones read as zeros, and bitsLeft then stays
    // at 0 instead of wrapping below it. A code begun past the end gives badCode.
    EXPECT_EQ(0u, reader.readBits(32));
    EXPECT_EQ(CBitReader::badCode, reader.readUe());
    EXPECT_EQ(0u, reader.bitsLeft());
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
