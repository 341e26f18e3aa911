// The H.265 parameter-set parser: written parameter sets and slices for the
// sizes, tiles and the counts past what its records hold, and x265 streams
// read as ffmpeg's header trace reads them.
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/es/H265ESParser.h"
#include "streamparser/es/Vxps.h"
#include "streamparser/tests/EsBitWriter.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Fixture::CBitWriter;

// Builds H.265 units bit by bit and checks what the VXPS parser returns, reports and keeps for
// them. Shape structs carry the few syntax elements a test varies, and a writer turns each shape
// into one NAL unit. The units are concatenated in dependency order, VPS, SPS, PPS, then slice,
// because a PPS names its SPS and a slice names its PPS. One context reads the whole stream, so
// sets from earlier units serve later ones. The last test swaps the written units for x265 output
// and takes ffmpeg's trace as the reference.
void profileTierLevel(CBitWriter& w, int profileSpace)
{
    w.bits(profileSpace, 2).bit(0).bits(1, 5).bits(0x60000000, 32).bits(0x9, 4).bits(0, 44).bits(93, 8);
}

// Fields ending in Minus1 hold the coded value, one less than the count: cpbCountMinus1 = 39 means
// 40 CPBs. hrdCount is the count itself, and is written only when timing is set.
struct VpsShape {
    int profileSpace = 0;
    uint64_t layerSetsMinus1 = 0;
    bool timing = false;
    uint64_t hrdCount = 0;
    uint64_t cpbCountMinus1 = 0;
};

std::string vps(const VpsShape& s)
{
    CBitWriter w;
    w.bits(0, 4).bit(1).bit(1).bits(0, 6).bits(0, 3).bit(1).bits(0xFFFF, 16);
    profileTierLevel(w, s.profileSpace);
    w.bit(1).ue(4).ue(0).ue(0).bits(0, 6).ue(s.layerSetsMinus1);
    // One layer flag for each set after the first. The cap keeps the 5000-set unit short: the
    // count is coded in full, but only 64 flags follow it.
    for (uint64_t i = 0; i < s.layerSetsMinus1 && i < 64; ++i) {
        w.bit(1);
    }
    w.bit(s.timing ? 1 : 0);
    if (s.timing) {
        w.bits(1, 32).bits(25, 32).bit(0).ue(s.hrdCount);
        for (uint64_t i = 0; i < s.hrdCount && i < 4; ++i) {
            w.ue(0);
            // The flag for common HRD parameters is coded only from the second block on; the first
            // block has them by definition, so writing it there would shift every later bit.
            if (i > 0) {
                w.bit(1);
            }
            // NAL HRD only, no sub-picture parameters, one sub-layer.
            w.bit(1).bit(0).bit(0).bits(0, 4).bits(0, 4).bits(0, 15);
            // With the general fixed-rate flag set, the flag for a fixed rate within the sequence
            // is not coded, and the next element is the picture duration, followed by the CPB
            // count.
            w.bit(1).ue(0).ue(s.cpbCountMinus1);
            for (uint64_t j = 0; j <= s.cpbCountMinus1 && j < 64; ++j) {
                w.ue(1000).ue(1000).bit(0);
            }
        }
    }
    w.bit(0);
    return Fixture::nal(std::string("\x40\x01", 2), w);
}

// Defaults give a 1920x1080 picture. confBottom counts chroma rows, so 4 means 8 luma rows in
// 4:2:0 and 1088 - 8 = 1080; with chroma = 2 (4:2:2) it means 4 rows, leaving 1084.
struct SpsShape {
    uint64_t id = 0;
    int chroma = 1;
    int width = 1920;
    int height = 1088;
    int confBottom = 4;
    uint64_t setCount = 1;
    uint64_t negative = 1;
    uint64_t positive = 0;
};

std::string sps(const SpsShape& s)
{
    CBitWriter w;
    w.bits(0, 4).bits(0, 3).bit(1);
    profileTierLevel(w, 0);
    w.ue(s.id).ue(s.chroma);
    // Only 4:4:4 carries the separate colour plane flag.
    if (s.chroma == 3) {
        w.bit(0);
    }
    w.ue(s.width).ue(s.height);
    w.bit(s.confBottom != 0 ? 1 : 0);
    if (s.confBottom != 0) {
        w.ue(0).ue(0).ue(0).ue(s.confBottom);
    }
    w.ue(0).ue(0).ue(4).bit(1).ue(4).ue(0).ue(0);
    // 8x8 minimum coding blocks, 32x32 CTBs.
    w.ue(0).ue(2).ue(0).ue(3).ue(0).ue(0).bit(0).bit(0).bit(0).bit(0);
    w.ue(s.setCount);
    // The cap of 70 lies above the 65 sets the tests ask for, so the unit really holds every set
    // it announces. The same goes for the 80 pictures below, against at most 40.
    for (uint64_t set = 0; set < s.setCount && set < 70; ++set) {
        // Set 0 cannot be predicted from an earlier one, so the inter prediction flag starts with
        // set 1. Written as 0, it makes every set list its pictures explicitly.
        if (set > 0) {
            w.bit(0);
        }
        w.ue(s.negative).ue(s.positive);
        for (uint64_t i = 0; i < s.negative + s.positive && i < 80; ++i) {
            w.ue(0).bit(1);
        }
    }
    w.bit(0).bit(0).bit(0).bit(0).bit(0);
    return Fixture::nal(std::string("\x42\x01", 2), w);
}

// Tile counts are coded less one, so columnsMinus1 = 21 means 22 columns. They reach the unit only
// when tiles is true.
struct PpsShape {
    uint64_t id = 0;
    bool tiles = false;
    uint64_t columnsMinus1 = 0;
    uint64_t rowsMinus1 = 0;
};

std::string pps(const PpsShape& s)
{
    CBitWriter w;
    w.ue(s.id).ue(0).bit(0).bit(0).bits(0, 3).bit(0).bit(0).ue(0).ue(0).se(0).bit(0).bit(0).bit(0).se(0).se(0);
    w.bit(0).bit(0).bit(0).bit(0).bit(s.tiles ? 1 : 0).bit(0);
    if (s.tiles) {
        // The 1 after the counts selects uniform spacing, so no column widths or row heights
        // follow and the parser has to derive them.
        w.ue(s.columnsMinus1).ue(s.rowsMinus1).bit(1);
        if (s.columnsMinus1 + s.rowsMinus1 > 0) {
            w.bit(1);
        }
    }
    w.bit(0).bit(0).bit(0).bit(0).ue(0).bit(0).bit(0);
    return Fixture::nal(std::string("\x44\x01", 2), w);
}

std::string idrSlice(uint64_t ppsId, bool tiles)
{
    CBitWriter w;
    w.bit(1).bit(0).ue(ppsId).ue(2).se(0);
    if (tiles) {
        w.ue(0);
    }
    return Fixture::nal(std::string("\x26\x01", 2), w);
}

// results has one entry for each unit the cursor delivered. info is shared by all units of a
// stream, so it shows the values left after the last one.
struct Parsed {
    std::vector<int> results;
    VXPS_PIC_INFO info = { 0, 0, 0, 0 };
};

Parsed parseUnits(VXPS_CONTEXT* context, const std::string& stream)
{
    Parsed parsed;
    VXPS_CURSOR cursor = { static_cast<int32_t>(stream.size()), 0 };
    const uint8_t* data = reinterpret_cast<const uint8_t*>(stream.data());
    // VXPS_getNalu moves the cursor on and leaves the unit in the context, where VXPS_parseNalu
    // picks it up. A negative parse result is recorded without ending the loop, so units after a
    // rejected one are still read.
    while (cursor.position < cursor.length && VXPS_getNalu(&cursor, context, data) == VXPS_OK) {
        parsed.results.push_back(VXPS_parseNalu(context, &parsed.info));
    }
    return parsed;
}

struct ContextDeleter {
    void operator()(VXPS_CONTEXT* context) const { VXPS_destroy(context); }
};
using ContextPtr = std::unique_ptr<VXPS_CONTEXT, ContextDeleter>;

TEST(VxpsTest, ParameterSetsAndTheirBounds)
{
    struct Case {
        const char* name;
        std::string stream;
        std::vector<int> results;
        int width;
        int height;
        int sliceType;
    };
    const VpsShape plainVps;
    const SpsShape plainSps;
    const PpsShape plainPps;
    // Takes the shape by value, so each case alters its own copy and the plain shapes stay as they
    // are for the others.
    auto with = [](auto shape, auto change) {
        change(shape);
        return shape;
    };
    const std::string head = vps(plainVps) + sps(plainSps) + pps(plainPps);
    // Columns are name, stream, expected result of each unit, then width, height and slice type. A
    // failing VPS gives -10, SPS -11, PPS -12 and slice -13. Most limits are tested from just
    // outside, some also from the last accepted value. Size and slice type stay 0 when nothing has
    // set them, while an SPS rejected for its reference sets has already reported 1920x1080.
    const Case cases[] = {
        { "1920x1088 with a conformance window of 4", head + idrSlice(0, false), { 0, 0, 0, 0 }, 1920, 1080, 2 },
        { "4:2:2 crops whole rows", vps(plainVps) + sps(with(plainSps, [](SpsShape& s) { s.chroma = 2; })) + pps(plainPps),
            { 0, 0, 0 }, 1920, 1084, 0 },
        { "SPS id 16", vps(plainVps) + sps(with(plainSps, [](SpsShape& s) { s.id = 16; })), { 0, -11 }, 0, 0, 0 },
        { "65 short-term sets", vps(plainVps) + sps(with(plainSps, [](SpsShape& s) { s.setCount = 65; })), { 0, -11 },
            1920, 1080, 0 },
        { "a set of 33 pictures",
            vps(plainVps) + sps(with(plainSps, [](SpsShape& s) { s.negative = 33; })), { 0, -11 }, 1920, 1080, 0 },
        { "a set of 20 and 20 pictures",
            vps(plainVps) + sps(with(plainSps, [](SpsShape& s) {
                // Neither list exceeds 32 alone, but together they make 40. The next case, 16 + 16
                // = 32, is accepted, so the bound applies to the sum.
                s.negative = 20;
                s.positive = 20;
            })),
            { 0, -11 }, 1920, 1080, 0 },
        { "a set of 16 and 16 pictures",
            vps(plainVps) + sps(with(plainSps, [](SpsShape& s) {
                s.negative = 16;
                s.positive = 16;
            })),
            { 0, 0 }, 1920, 1080, 0 },
        { "22 tile columns and 20 rows",
            head + pps(with(plainPps, [](PpsShape& s) {
                // A second PPS beside the one in head; the slice has to resolve id 1 to get the
                // tiled layout.
                s.id = 1;
                s.tiles = true;
                s.columnsMinus1 = 21;
                s.rowsMinus1 = 19;
            })) + idrSlice(1, true),
            { 0, 0, 0, 0, 0 }, 1920, 1080, 2 },
        { "23 tile columns",
            head + pps(with(plainPps, [](PpsShape& s) {
                s.tiles = true;
                s.columnsMinus1 = 22;
            })),
            { 0, 0, 0, -12 }, 1920, 1080, 0 },
        { "21 tile rows",
            head + pps(with(plainPps, [](PpsShape& s) {
                s.tiles = true;
                s.rowsMinus1 = 20;
            })),
            { 0, 0, 0, -12 }, 1920, 1080, 0 },
        { "a slice of PPS 64", head + idrSlice(64, false), { 0, 0, 0, -13 }, 1920, 1080, 0 },
        { "5000 layer sets", vps(with(plainVps, [](VpsShape& s) { s.layerSetsMinus1 = 5000; })), { -10 }, 0, 0, 0 },
        { "more HRD blocks than layer sets",
            vps(with(plainVps, [](VpsShape& s) {
                // layerSetsMinus1 stays 0, so there is one layer set against three HRD blocks.
                s.timing = true;
                s.hrdCount = 3;
            })),
            { -10 }, 0, 0, 0 },
        { "40 CPBs in an HRD block",
            vps(with(plainVps, [](VpsShape& s) {
                s.timing = true;
                s.hrdCount = 1;
                s.cpbCountMinus1 = 39;
            })),
            { -10 }, 0, 0, 0 },
        { "an HRD block of 2 CPBs",
            vps(with(plainVps, [](VpsShape& s) {
                s.timing = true;
                s.hrdCount = 1;
                s.cpbCountMinus1 = 1;
            })),
            { 0 }, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each case, so no parameter set from an earlier case can satisfy a
        // later one.
        ContextPtr context(VXPS_create());
        ASSERT_TRUE(context);
        Parsed parsed = parseUnits(context.get(), c.stream);
        EXPECT_EQ(c.results, parsed.results);
        EXPECT_EQ(c.width, parsed.info.width);
        EXPECT_EQ(c.height, parsed.info.height);
        EXPECT_EQ(c.sliceType, parsed.info.slice_type);
    }
}

TEST(VxpsTest, TileSizesAndRejectedSetsLeaveTheTables)
{
    ContextPtr context(VXPS_create());
    PpsShape tiled;
    tiled.tiles = true;
    tiled.columnsMinus1 = 21;
    tiled.rowsMinus1 = 3;
    parseUnits(context.get(), vps(VpsShape()) + sps(SpsShape()) + pps(tiled));
    // 60 x 34 CTBs of 32 samples.
    const VXPS_PPS& stored = context->pps[0];
    ASSERT_EQ(22, stored.num_tile_columns);
    int sum = 0;
    for (int i = 0; i < 22; ++i) {
        // Uniform spacing takes the difference of rounded-down boundaries: column 0 is 60/22 - 0 =
        // 2 wide, column 1 is 120/22 - 60/22 = 5 - 2 = 3. The widths differ, yet they add up to
        // exactly 60.
        EXPECT_EQ(((i + 1) * 60) / 22 - (i * 60) / 22, stored.column_width[i]);
        sum += stored.column_width[i];
    }
    EXPECT_EQ(60, sum);
    // Boundaries for 34 rows in 4 tiles fall at 8, 17, 25 and 34.
    EXPECT_EQ(std::vector<int>({ 8, 9, 8, 9 }),
        std::vector<int>(stored.row_height, stored.row_height + 4));

    SpsShape rejected;
    rejected.id = 16;
    VXPS_SPS* active = context->active_sps;
    VXPS_PPS* activePps = context->active_pps;
    // Both units are refused, the SPS for id 16 and the slice for PPS 64. The active pointers must
    // not move, and only SPS slot 0 may be marked present.
    parseUnits(context.get(), sps(rejected) + idrSlice(64, false));
    EXPECT_EQ(active, context->active_sps);
    EXPECT_EQ(activePps, context->active_pps);
    for (const VXPS_SPS& slot : context->sps) {
        EXPECT_EQ(&slot == &context->sps[0] ? 1 : 0, slot.present);
    }
    // Pins the reported memory size to the byte, so a change to it fails here and has to be made
    // on purpose.
    EXPECT_EQ(25998736, VXPS_getMemSize());
}

TEST(VxpsTest, AUnitLongerThanTheWorkBufferIsCut)
{
    ContextPtr context(VXPS_create());
    ASSERT_TRUE(context);
    // The explicit length is needed because the literal begins with zero bytes. It is a start code
    // and the header of a type 39 unit (SEI).
    std::string big("\0\0\1\x4E\x01", 5);
    // The filler has no zero byte, so no start code can appear inside it and the whole run stays
    // one unit.
    big.append(static_cast<size_t>(VXPS_getMemSize()), '\xAA');
    const std::string stream = vps(VpsShape()) + sps(SpsShape()) + pps(PpsShape()) + big + idrSlice(0, false);
    VXPS_PIC_INFO info = { 0, 0, 0, 0 };
    VXPS_STREAM data = { static_cast<int32_t>(stream.size()), reinterpret_cast<const uint8_t*>(stream.data()) };
    EXPECT_EQ(1, VXPS_parse(context.get(), &data, &info));
    EXPECT_EQ(1920, info.width);
    EXPECT_EQ(1080, info.height);
    // Only the IDR slice behind the oversized unit can set this to 2, so it proves that parsing
    // went on past the cut.
    EXPECT_EQ(2, info.slice_type);
}

// What ffmpeg's trace_headers reads: the conformance window of the first
// SPS and the slice_type of every independent slice segment.
void traceFacts(const std::string& path, std::map<std::string, int>* window, std::vector<int>* sliceTypes)
{
    // The trace arrives on stderr, hence the redirect. Copying the stream runs the filter over the
    // headers without decoding pictures.
    std::string trace = Orvik::Test::commandOutput(
        "ffmpeg -hide_banner -i '" + path + "' -c copy -bsf:v trace_headers -f null - 2>&1");
    // Matches the tail of a trace line: bit position, element name, raw bits and value, as in "]
    // 12 slice_type 011 = 2".
    const std::regex line(R"(\] \d+\s+(\w+)\s+\S+ = (-?\d+))");
    std::istringstream lines(trace);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (!std::regex_search(text, match, line)) {
            continue;
        }
        const std::string name = match[1];
        if (name.rfind("conf_win_", 0) == 0) {
            // emplace ignores a name already present, which is what keeps the values of the first
            // SPS when the headers repeat.
            window->emplace(name, std::stoi(match[2]));
        } else if (name == "slice_type") {
            sliceTypes->push_back(std::stoi(match[2]));
        }
    }
}

TEST(VxpsTest, X265StreamsAsFfmpegReadsThem)
{
    const char* const params[] = {
        "keyint=8:bframes=3",
        "keyint=8:bframes=2:scaling-list=default",
        "keyint=8:bframes=0:slices=3",
    };
    for (const char* p : params) {
        SCOPED_TRACE(p);
        // 322 and 242 are not multiples of 8, the smallest coding block, so the coded picture has
        // to be larger and the conformance window must crop it back.
        const std::string path = StreamSvr::Rig::clip(
            std::string("-f lavfi -i testsrc2=size=322x242:rate=25 -t 0.6 -c:v libx265 -x265-params log-level=none:")
                + p + " -pix_fmt yuv420p -f hevc",
            "hevc");
        const std::string file = Orvik::Test::readFile(path);
        std::map<std::string, int> window;
        std::vector<int> traced;
        traceFacts(path, &window, &traced);
        ContextPtr context(VXPS_create());
        VXPS_CURSOR cursor = { static_cast<int32_t>(file.size()), 0 };
        std::vector<int> ours;
        VXPS_PIC_INFO info = { 0, 0, 0, 0 };
        const uint8_t* data = reinterpret_cast<const uint8_t*>(file.data());
        while (cursor.position < cursor.length && VXPS_getNalu(&cursor, context.get(), data) == VXPS_OK) {
            EXPECT_EQ(0, VXPS_parseNalu(context.get(), &info));
            int type = context->nal_unit_type;
            // Types 0 to 9 and 16 to 21 are slice segments. Dependent ones carry no slice_type of
            // their own and are skipped, so that both lists count the same segments.
            if ((type <= 9 || (type >= 16 && type <= 21)) && context->slice.dependent_slice_segment_flag == 0) {
                ours.push_back(context->slice.slice_type);
            }
        }
        ASSERT_NE(nullptr, context->active_sps);
        // A name missing from the trace reads as 0 here, the offset H.265 infers when no window is
        // coded.
        EXPECT_EQ(window["conf_win_right_offset"], int(context->active_sps->conf_win_right_offset));
        EXPECT_EQ(window["conf_win_bottom_offset"], int(context->active_sps->conf_win_bottom_offset));
        EXPECT_EQ(322, info.width);
        EXPECT_EQ(242, info.height);
        EXPECT_EQ(traced, ours);
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
