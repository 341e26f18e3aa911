// The elementary-stream parsers: the bounded bit reader, the codec guess,
// the H.264 header reads against ffmpeg's trace of the same streams, field
// pictures from a written fixture, and the MPEG-4 group-of-VOP time code.
#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/es/BitReader.h"
#include "streamparser/es/H264ESParser.h"
#include "streamparser/es/MPEG4ESParser.h"
#include "streamparser/es/SvacESParser.h"
#include "streamparser/tests/EsBitWriter.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

TEST(BitReaderTest, StopsAtTheEndOfItsBytes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // 'u' ReadUE, 's' ReadSE, digits Read(n) of that many bits, 'k' Skip(40).
        const char* reads;
        // One value for each read; a skip adds none. They are 64 bits wide so that both -1 from
        // ReadSE and 0xFFFFFFFF from ReadUE keep their value.
        std::vector<int64_t> values;
        bool overrun;
    };
    // 0x49 0x80 is 010 010 011 and then zeros, giving ue 1, 1, 2. 0x6A is 011 010 1 0, giving se
    // -1, 1, 0. In 0x00 0x01 fifteen zeros call for fifteen bits after the one, and none are left,
    // so ReadUE answers 0xFFFFFFFF. Reading exactly to the last bit, as "44" does on one byte, is
    // no overrun; one bit more is.
    const Case cases[] = {
        { "bits across the words", { 0x12, 0x34, 0x56, 0x78, 0x9A }, "84", { 0x12, 0x3 }, false },
        { "ue codes", { 0x49, 0x80 }, "uuu", { 1, 1, 2 }, false },
        { "se codes", { 0x6A }, "sss", { -1, 1, 0 }, false },
        { "all zeros make no ue code", std::vector<uint8_t>(8, 0), "u", { 0xFFFFFFFF }, true },
        { "a code cut by the end", { 0x00, 0x01 }, "u", { 0xFFFFFFFF }, true },
        { "bits past the end read 0", { 0xFF }, "44", { 0xF, 0xF }, false },
        { "one bit too many", { 0xFF }, "8" "1", { 0xFF, 0 }, true },
        { "a long skip past the end", { 0xFF, 0xFF }, "k4", { 0 }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact heap copy: a read past it is a read past the buffer.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size()]);
        memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
        CBitReader reader;
        reader.Init(bytes.get(), static_cast<int32_t>(c.bytes.size()));
        std::vector<int64_t> values;
        for (const char* r = c.reads; *r != 0; ++r) {
            if (*r == 'u') {
                values.push_back(reader.ReadUE());
            } else if (*r == 's') {
                values.push_back(reader.ReadSE());
            } else if (*r == 'k') {
                reader.Skip(40);
            } else {
                values.push_back(reader.Read(*r - '0'));
            }
        }
        EXPECT_EQ(c.values, values);
        // The overrun flag is asked once after the last read, so it has to stay set after the read
        // that caused it.
        EXPECT_EQ(c.overrun, reader.Overrun());
    }
}

TEST(EsParserTest, BitRangesAndCodecGuess)
{
    const uint8_t pes[2] = { 0x00, 0xC0 };
    uint16_t field;
    // memcpy keeps the two bytes in stream order, as a header read from memory would have them.
    // Bits count from the top of the first byte and the end is exclusive, so 8 to 10 are the top
    // two bits of 0xC0, which is 3.
    memcpy(&field, pes, 2);
    EXPECT_EQ(3u, GetBitsValue(field, 8, 10));
    EXPECT_EQ(0x5u, GetBitsValue(uint8_t(0xA5), 4, 8));
    // A range that ends past the 8 bits of the type gives 0, not the bits that do exist.
    EXPECT_EQ(0u, GetBitsValue(uint8_t(0xFF), 4, 9));

    struct Case {
        std::vector<uint8_t> bytes;
        int kind;
    };
    // The byte after the start code decides. 0x40 is an HEVC VPS (kind 2), 0x67 an H.264 SPS (1),
    // 0xB3 an MPEG video sequence header (3), and 0xB0 followed by a 0xB5 unit is MPEG-4 (0). A
    // bare start code or bytes without one give -1.
    const Case cases[] = {
        { { 0, 0, 0, 1, 0x40, 0x01, 0x0C }, 2 },
        { { 0, 0, 0, 1, 0x67, 0x42 }, 1 },
        { { 0, 0, 1, 0xB3, 0x14 }, 3 },
        { { 0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5 }, 0 },
        { { 0, 0, 1 }, -1 },
        { { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, -1 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kind, DetectVideoESType(c.bytes.data(), static_cast<int32_t>(c.bytes.size())));
    }
}

// first_mb, slice_type, frame_num, structure (1 top, 2 bottom, 3 frame).
using SliceFacts = std::tuple<int, int, int, int>;

// The slices as ffmpeg's trace_headers reads them.
std::vector<SliceFacts> traceSlices(const std::string& path)
{
    // The copy codec leaves the slices as they were encoded. ffmpeg logs the trace to stderr, so
    // 2>&1 is needed to capture it.
    std::string trace = Orvik::Test::commandOutput("ffmpeg -hide_banner -loglevel debug -i '" + path
        + "' -c copy -bsf:v trace_headers -f null - 2>&1");
    std::vector<SliceFacts> slices;
    // Picks name and value out of a line such as "] 0 first_mb_in_slice 1 = 0": bit position,
    // name, raw bits, value. Other log lines do not match and are passed over.
    const std::regex line(R"(\] \d+\s+(\w+)\s+\S+ = (-?\d+))");
    std::istringstream lines(trace);
    std::string text;
    std::map<std::string, int> fields;
    bool open = false;
    auto close = [&]() {
        if (open) {
            // field_pic_flag is absent from the trace when the SPS allows frames only. The map
            // then answers 0, which gives structure 3, a frame.
            int structure = fields["field_pic_flag"] == 0 ? 3 : fields["bottom_field_flag"] != 0 ? 2 : 1;
            slices.emplace_back(fields["first_mb_in_slice"], fields["slice_type"], fields["frame_num"], structure);
        }
        fields.clear();
        open = false;
    };
    while (std::getline(lines, text)) {
        std::smatch match;
        if (!std::regex_search(text, match, line)) {
            continue;
        }
        // first_mb_in_slice is the first field of a slice header, so it ends the previous slice
        // and opens the next. Parameter set fields ahead of the first slice are dropped because
        // nothing is open yet.
        if (match[1] == "first_mb_in_slice") {
            close();
            open = true;
        }
        if (open) {
            // emplace keeps the first value seen for a name, so a later field of the same name
            // cannot replace it within a slice.
            fields.emplace(match[1], std::stoi(match[2]));
        }
    }
    // No further first_mb_in_slice follows the last slice, so it is closed here.
    close();
    return slices;
}

// The slices as our parser reads them, each SPS taken on the way.
std::vector<SliceFacts> ourSlices(const std::string& file, std::vector<ES_SEQ_INFO>* sequences)
{
    // One parser serves the whole file, since reading a slice header depends on the SPS read
    // before it, for example for the width of frame_num.
    CH264ESParser parser;
    std::vector<SliceFacts> slices;
    std::vector<size_t> starts;
    // The bound leaves at least one byte after the three of the start code, so unit[3] below is
    // always there.
    for (size_t i = 0; i + 3 < file.size(); ++i) {
        if (file[i] == 0 && file[i + 1] == 0 && file[i + 2] == 1) {
            starts.push_back(i);
        }
    }
    for (size_t n = 0; n < starts.size(); ++n) {
        // A unit runs to the next 00 00 01. When that start code has four bytes, its leading zero
        // stays at the end of this unit.
        size_t end = n + 1 < starts.size() ? starts[n + 1] : file.size();
        const uint8_t* unit = reinterpret_cast<const uint8_t*>(file.data()) + starts[n];
        int32_t length = static_cast<int32_t>(end - starts[n]);
        // The low five bits are the NAL unit type: 7 is an SPS, 1 and 5 are slices. Other types,
        // the PPS among them, are not given to the parser.
        int type = unit[3] & 0x1F;
        if (type == 7) {
            ES_SEQ_INFO sequence;
            EXPECT_EQ(0, parser.ParseSps(unit, length, &sequence));
            sequences->push_back(sequence);
        } else if (type == 1 || type == 5) {
            // The return value is not looked at. A header that fails to parse shows up as a
            // mismatch with the trace.
            ES_SLICE_INFO slice = {};
            parser.ParseSliceHeader(unit, length, &slice);
            slices.emplace_back(slice.first_mb, slice.slice_type, slice.frame_num, slice.picture_structure);
        }
    }
    return slices;
}

TEST(EsParserTest, H264HeadersAsFfmpegReadsThem)
{
    struct Case {
        const char* name;
        const char* x264;
        const char* size;
        int width;
        int height;
        int rate;
        int interlaced;
    };
    // Later options override the earlier ones: -bf brings back the B frames that ultrafast turns
    // off, and -r 30 replaces the source rate of 25. With three slices a picture, first_mb is not
    // 0 for the second and third. MBAFF codes whole frames, so interlaced is 1 while the structure
    // stays 3.
    const Case cases[] = {
        { "baseline", "-profile:v baseline", "320x240", 320, 240, 25, 0 },
        { "main with B frames", "-profile:v main -bf 3", "320x240", 320, 240, 25, 0 },
        // Guards against eight rows of padding in the converters' 1080p files.
        { "1080p is cropped, not its 1088 coded rows", "-profile:v high -bf 2", "1920x1080", 1920, 1080, 25, 0 },
        { "slices and VUI timing at 30", "-profile:v high -slices 3 -r 30", "352x288", 352, 288, 30, 0 },
        { "MBAFF", "-profile:v high -x264-params interlaced=1:tff=1", "352x288", 352, 288, 25, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = StreamSvr::Rig::clip(std::string("-f lavfi -i testsrc2=size=") + c.size
                + ":rate=25 -t 0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + c.x264 + " -f h264",
            "h264");
        const std::string file = Orvik::Test::readFile(path);
        std::vector<ES_SEQ_INFO> sequences;
        const std::vector<SliceFacts> ours = ourSlices(file, &sequences);
        // Two empty lists would compare equal, so an empty result has to fail before the
        // comparison.
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(traceSlices(path), ours);
        ASSERT_FALSE(sequences.empty());
        EXPECT_EQ(c.width, sequences[0].width);
        EXPECT_EQ(c.height, sequences[0].height);
        EXPECT_EQ(c.rate, sequences[0].frame_rate);
        EXPECT_EQ(c.interlaced, sequences[0].interlaced);
    }
}

TEST(EsParserTest, NalscanHandlesOnSeveralThreads)
{
    const std::string path = StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f h264", "h264");
    const std::string file = Orvik::Test::readFile(path);
    std::mt19937 random(1);
    // One run on a single thread supplies both the frames and the expected frame_sub_type of each.
    // A piece limit of 0 feeds the file whole and leaves the random source unused.
    const Feed::ApiRun units = Feed::feedApi(SP_STREAM_RAW_H264, file, random, 0);
    ASSERT_FALSE(units.frames.empty());
    // Each thread's parsers open and close their handles in the one table.
    std::vector<std::thread> threads;
    std::atomic<int> wrong(0);
    // Four threads of 20 rounds make 80 parsers, created and destroyed while others are at work.
    // The frames are shared between the threads but only read.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&]() {
            for (int round = 0; round < 20; ++round) {
                CH264ESParser parser;
                // The parser sees the frames in stream order, so a frame without an SPS of its own
                // can still be given the size read from an earlier one.
                for (const Feed::FedFrame& unit : units.frames) {
                    // Zeroed for each frame, so a size left over from the previous one cannot pass
                    // the check.
                    SP_FRAME_INFO info = {};
                    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(unit.frame.data());
                    parser.ParseFrameInfo(bytes, static_cast<int32_t>(unit.frame.size()), &info);
                    if (info.width != 320 || info.height != 240 || info.frame_sub_type != unit.info.frame_sub_type
                        || info.picture_structure != 3) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, wrong.load());
}

// SPS of 320 x 256 field-coded pictures (frame_mbs_only_flag 0), and slices
// of one field each.
std::string fieldSps()
{
    Fixture::CBitWriter w;
    // ue(19) is 20 macroblocks, 320 wide. ue(7) is 8 map units, and as frame_mbs_only_flag is 0
    // each covers two macroblock rows: 8 * 2 * 16 = 256 high. The ue(0) after the SPS id sets
    // frame_num to 4 bits, and picture order type 2 puts no order fields in the slice header.
    w.bits(77, 8).bits(0, 8).bits(30, 8).ue(0).ue(0).ue(2).ue(1).bit(0).ue(19).ue(7).bit(0).bit(0).bit(1).bit(0).bit(0);
    return Fixture::nal("\x67", w);
}

std::string fieldSlice(bool idr, int sliceType, int frameNum, bool bottom)
{
    Fixture::CBitWriter w;
    w.ue(0).ue(sliceType).ue(0).bits(frameNum, 4).bit(1).bit(bottom ? 1 : 0).ue(0).bits(0x5A5A, 16);
    return Fixture::nal(idr ? "\x65" : "\x41", w);
}

TEST(EsParserTest, FieldPairsMakeOneFrame)
{
    Fixture::CBitWriter pps;
    // PPS 0 refers to SPS 0, the ids that fieldSps and fieldSlice write.
    pps.ue(0).ue(0).bit(0);
    const std::string head = fieldSps() + Fixture::nal("\x68", pps);
    struct Case {
        const char* name;
        std::string stream;
        std::vector<int> statuses;
        std::vector<int> kinds;
    };
    // In the second case the top field of frame_num 0 is followed by another top field with
    // frame_num 1. The first cannot be paired, so it comes out alone with status 11, and the next
    // two fields make a normal frame: three fields, two frames.
    const Case cases[] = {
        { "top then bottom, twice",
            head + fieldSlice(true, 7, 0, false) + fieldSlice(true, 7, 0, true) + fieldSlice(false, 5, 1, false)
                + fieldSlice(false, 5, 1, true),
            { 0, 0 }, { 0, 1 } },
        { "a top field without its bottom field",
            head + fieldSlice(true, 7, 0, false) + fieldSlice(false, 5, 1, false) + fieldSlice(false, 5, 1, true),
            { 11, 0 }, { 0, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(1);
        Feed::ApiRun run = Feed::feedApi(SP_STREAM_RAW_H264, c.stream, random, 0);
        std::vector<int> statuses;
        std::vector<int> kinds;
        std::string joined;
        for (const Feed::FedFrame& frame : run.frames) {
            statuses.push_back(frame.info.parse_status);
            kinds.push_back(frame.info.frame_sub_type);
            joined += frame.frame;
            EXPECT_EQ(320, frame.info.width);
            EXPECT_EQ(256, frame.info.height);
        }
        EXPECT_EQ(c.statuses, statuses);
        EXPECT_EQ(c.kinds, kinds);
        // The frames put end to end must give back the stream, parameter sets included, so no byte
        // is lost, doubled or out of order.
        EXPECT_EQ(c.stream, joined);
    }
}

// An SVAC SPS of 120 x 68 macroblocks with frame coding, and slices.
std::string svacSps()
{
    Fixture::CBitWriter w;
    // ue(119) and ue(67) are counts less one: 120 * 16 = 1920 wide and 68 * 16 = 1088 high.
    w.bits(0x12, 8).bits(0x34, 8).ue(0).bits(0, 2).ue(0).ue(0).ue(119).ue(67).bit(1).bit(0).bit(0).bit(1).bit(1);
    // One time unit at a scale of 30 is expected to read as 30 frames a second, without the
    // halving that H.264 timing needs.
    w.bits(1, 32).bits(30, 32).bit(0);
    return Fixture::nal(std::string(1, '\x1C'), w);
}

std::string svacSlice(int type, int sliceType)
{
    Fixture::CBitWriter w;
    w.ue(0).bits(0, 8);
    // Types 2 and 4 carry one more ue code at this place; without it the slice type after it would
    // be read from the wrong bits.
    if (type == 2 || type == 4) {
        w.ue(0);
    }
    w.ue(0).ue(sliceType).bits(0x5A, 8);
    // The unit type sits above the two lowest bits of the header byte: type 1 gives 0x04, and the
    // 0x1C of svacSps is type 7.
    return Fixture::nal(std::string(1, static_cast<char>(type << 2)), w);
}

TEST(EsParserTest, SvacStreamsAndTheirSizes)
{
    const std::string stream = svacSps() + svacSlice(1, 2) + svacSlice(2, 0) + svacSlice(2, 0);
    std::mt19937 random(1);
    Feed::ApiRun run = Feed::feedApi(SP_STREAM_RAW_SVAC, stream, random, 0);
    // Four units make three frames, as the SPS goes out in front of the first slice.
    ASSERT_EQ(3u, run.frames.size());
    std::string joined;
    std::vector<int> kinds;
    for (const Feed::FedFrame& frame : run.frames) {
        EXPECT_EQ(SP_VIDEO_SVAC, frame.info.encode_type);
        EXPECT_EQ(SP_STREAM_RAW_SVAC, frame.info.stream_type);
        EXPECT_EQ(1920, frame.info.width);
        EXPECT_EQ(1088, frame.info.height);
        EXPECT_EQ(30, frame.info.frame_rate);
        kinds.push_back(frame.info.frame_sub_type);
        joined += frame.frame;
    }
    EXPECT_EQ(std::vector<int>({ 0, 1, 1 }), kinds);
    EXPECT_EQ(stream, joined);
    // The frame parse maps the coded 1088 rows to the 1080 shown.
    CSvacESParser parser;
    SP_FRAME_INFO info = {};
    // The first frame holds the SPS with its slice, so a new parser can find the size without any
    // earlier input.
    const std::string first = run.frames[0].frame;
    EXPECT_EQ(0, parser.ParseFrameInfo(reinterpret_cast<const uint8_t*>(first.data()), static_cast<int32_t>(first.size()), &info));
    EXPECT_EQ(1920, info.width);
    EXPECT_EQ(1080, info.height);
}

TEST(EsParserTest, Mpeg4TimeCodeWithoutADate)
{
    // VOS, GOV at 01:02:03, an I-VOP, then a P-VOP that ends the frame.
    std::string stream("\0\0\1\xB0\x01", 5);
    Fixture::CBitWriter gov;
    // Hours take 5 bits, minutes 6, a marker bit, then seconds 6. With the trailing bits this
    // packs to 08 50 E0 40, which has no zero bytes, so rbsp adds no emulation prevention that an
    // MPEG-4 reader would not expect.
    gov.bits(1, 5).bits(2, 6).bit(1).bits(3, 6).bit(1).bit(0).bits(0, 5);
    stream += std::string("\0\0\1\xB3", 4) + gov.rbsp();
    // The top two bits after the start code are the VOP type: 0x10 is 00, an I-VOP, and 0x50 below
    // is 01, a P-VOP. The 0x55 filler cannot form a start code.
    stream += std::string("\0\0\1\xB6\x10", 5) + std::string(120, '\x55');
    stream += std::string("\0\0\1\xB6\x50", 5) + std::string(120, '\x55');
    std::mt19937 random(1);
    Feed::ApiRun run = Feed::feedApi(SP_STREAM_RAW_MPEG4, stream, random, 0);
    ASSERT_EQ(2u, run.frames.size());
    const SP_FRAME_INFO& first = run.frames[0].info;
    EXPECT_EQ(1, first.hour);
    EXPECT_EQ(2, first.minute);
    EXPECT_EQ(3, first.second);
    // The group header gives a time of day but no date, so the clock fields are filled while
    // timestamp stays 0.
    EXPECT_EQ(0, first.timestamp);
    EXPECT_EQ(0, first.frame_sub_type);
    EXPECT_EQ(1, run.frames[1].info.frame_sub_type);
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
