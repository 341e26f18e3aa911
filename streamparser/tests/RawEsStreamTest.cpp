// The raw elementary-stream demultiplexers over files ffmpeg writes, fed
// through a stream handle in pieces of 1 byte to 64 KiB: the frames joined
// give the file back, their number and picture kinds are ffprobe's, and the
// last frame comes at SP_ParseEnd, without which it would be lost.
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/LogicData.h"
#include "streamparser/formats/raw_h264.h"
#include "streamparser/formats/raw_svac.h"
#include "streamparser/tests/EsFeed.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::ApiRun;
using Feed::feedApi;

// ffprobe's picture kinds in stream order (by packet position), as the
// record's codes.
std::vector<int> probeKinds(const std::string& path)
{
    std::string out = Orvik::Test::commandOutput("ffprobe -v error -show_frames -show_entries frame=pict_type,pkt_pos -of csv=p=0 '"
        + path + "'");
    std::map<long long, int> byPosition;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // pkt_pos,pict_type; side-data lines of the frames are skipped.
        size_t comma = line.find(',');
        // Only a row that starts with digits running right up to a comma is a frame. "N/A,I" fails
        // the digit test. A row with its comma first would pass it, so it needs the check of its
        // own: std::stoll throws on an empty string.
        if (comma == std::string::npos || comma == 0 || line.find_first_not_of("0123456789") != comma) {
            continue;
        }
        std::string kind = line.substr(comma + 1, 1);
        if (kind == "I" || kind == "P" || kind == "B" || kind == "S") {
            byPosition[std::stoll(line.substr(0, comma))] = kind == "I" ? 0 : kind == "B" ? 2 : 1;
        }
    }
    std::vector<int> kinds;
    for (const auto& entry : byPosition) {
        kinds.push_back(entry.second);
    }
    return kinds;
}

// Gives the first video stream's size as text such as "320x240", from the first output row alone.
// Empty output gives an empty string, since npos + 1 wraps to 0.
std::string probeSize(const std::string& path)
{
    std::string out = Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" + path + "'");
    out = out.substr(0, out.find_first_of("\r\n"));
    // Some ffprobe versions end the row with the separator.
    return out.substr(0, out.find_last_of("0123456789") + 1);
}

// One clip to make and what the parser must report for it: type selects the demultiplexer,
// encodeType is the codec expected on each frame.
struct RawCase {
    const char* name;
    int32_t type;
    const char* ffmpegArgs;
    const char* extension;
    int32_t encodeType;
};

// The clips with B pictures have a stream order that differs from display order. The 1080-line
// clip checks cropping: H.264 codes whole 16-line macroblock rows, so 1080 lines are stored as 68
// rows, or 1088 lines, and the reported height must still be 1080.
const RawCase rawCases[] = {
    { "H264HighBFrames", SP_STREAM_RAW_H264,
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -profile:v high -bf 2 -g 12 -pix_fmt yuv420p", "h264",
        SP_VIDEO_H264_ES },
    { "H264Baseline1080", SP_STREAM_RAW_H264,
        "-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 0.6 -c:v libx264 -preset ultrafast -profile:v baseline -g 5 "
        "-pix_fmt yuv420p",
        "h264", SP_VIDEO_H264_ES },
    { "H264MainMbaff", SP_STREAM_RAW_H264,
        "-f lavfi -i testsrc2=size=352x288:rate=25 -t 1 -c:v libx264 -profile:v main -x264-params interlaced=1:tff=1 "
        "-g 10 -pix_fmt yuv420p",
        "h264", SP_VIDEO_H264_ES },
    { "H265", SP_STREAM_RAW_H265,
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx265 -x265-params log-level=none:keyint=12:bframes=2 "
        "-pix_fmt yuv420p",
        "hevc", SP_VIDEO_H265 },
    { "Mpeg2", SP_STREAM_RAW_MPEG2, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg2video -bf 2 -g 12 -f mpeg2video",
        "m2v", SP_VIDEO_MPEG2 },
    { "Mpeg4", SP_STREAM_RAW_MPEG4, "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -bf 2 -g 12 -f m4v", "m4v",
        SP_VIDEO_MPEG4 },
};

class RawEsStreamTest : public ::testing::TestWithParam<RawCase> {
};

TEST_P(RawEsStreamTest, PiecesGiveTheFileBackWithFfprobesFrames)
{
    const RawCase& c = GetParam();
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, c.extension);
    const std::string file = Orvik::Test::readFile(path);
    // An empty clip would equal an empty join, so the byte comparison below would prove nothing.
    ASSERT_FALSE(file.empty());
    const std::vector<int> kinds = probeKinds(path);
    ASSERT_FALSE(kinds.empty());
    const std::string size = probeSize(path);
    // A fixed seed lets a failing run be repeated.
    std::mt19937 random(7);
    for (size_t maxPiece : { size_t(0), size_t(65536), size_t(65536) }) {
        SCOPED_TRACE("pieces up to " + std::to_string(maxPiece));
        ApiRun run = feedApi(c.type, file, random, maxPiece);
        std::string joined;
        std::vector<int> got;
        for (const Feed::FedFrame& frame : run.frames) {
            joined += frame.frame;
            got.push_back(frame.info.frame_sub_type);
            EXPECT_EQ(SP_FRAME_VIDEO, frame.info.frame_type);
            EXPECT_EQ(c.encodeType, frame.info.encode_type);
            EXPECT_EQ(size, std::to_string(frame.info.width) + "x" + std::to_string(frame.info.height));
        }
        // Comparing the joined frames with the whole file shows a lost, repeated or misplaced
        // byte, but not a wrong cut between two frames; the list of kinds is there for that.
        EXPECT_TRUE(joined == file) << "joined " << joined.size() << " of " << file.size() << " bytes";
        // Vector equality compares the lengths first, so this checks the number of frames as well
        // as the kind of each.
        EXPECT_EQ(kinds, got);
        // An H.264 picture's first slice is complete only at the next start
        // code, so the frame before the last one may wait for the end too.
        EXPECT_GE(run.atEnd, 1u);
        // The upper bound catches a parser that hoards frames and hands them over only at the end,
        // which the joined bytes alone would not show.
        EXPECT_LE(run.atEnd, 2u);
    }
}

// Drives the handle directly instead of through feedApi, because the cuts must fall at fixed
// places: inside the first start code, then right behind it.
TEST(RawEsSplitTest, AStartCodeSplitAcrossPieces)
{
    struct Case {
        int32_t type;
        const char* args;
        const char* extension;
    };
    const Case cases[] = {
        { SP_STREAM_RAW_H264, "-f lavfi -i testsrc2=size=176x144:rate=25 -t 0.4 -c:v libx264 -pix_fmt yuv420p -f h264",
            "h264" },
        { SP_STREAM_RAW_H265,
            "-f lavfi -i testsrc2=size=176x144:rate=25 -t 0.4 -c:v libx265 -x265-params log-level=none -pix_fmt yuv420p "
            "-f hevc",
            "hevc" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string file = Orvik::Test::readFile(StreamSvr::Rig::clip(c.args, c.extension));
        SP_HANDLE handle = SP_CreateStreamParserByType(c.type, 0);
        std::vector<Feed::FedFrame> frames;
        // The 00 00 00 01 in front comes a byte at a time.
        std::vector<uint8_t> bytes(file.begin(), file.end());
        for (size_t i = 0; i < 4; ++i) {
            SP_ParseData(handle, &bytes[i], 1);
            Feed::drain(handle, frames);
        }
        // The rest goes in as one piece whose first byte is the NAL unit header, so the parser
        // must remember a start code that came entirely in earlier calls.
        SP_ParseData(handle, &bytes[4], static_cast<int32_t>(bytes.size() - 4));
        Feed::drain(handle, frames);
        // SP_ParseEnd releases the last frame, so one more drain has to follow it, and the handle
        // can be closed only after that.
        SP_ParseEnd(handle);
        Feed::drain(handle, frames);
        SP_Close(handle);
        std::string joined;
        for (const Feed::FedFrame& frame : frames) {
            joined += frame.frame;
        }
        EXPECT_TRUE(joined == file) << joined.size() << " of " << file.size() << " bytes";
    }
}

// The H.264 and SVAC search for the byte behind the first 01, over the kept
// bytes and the new piece alike.
TEST(RawEsSplitTest, NextAfterOne)
{
    const struct {
        const char* name;
        std::string kept;
        std::string piece;
        // Positions count from the first kept byte and run on into the piece. With 00 00 01 kept
        // and 67 02 01 09 new, a search from 0 finds the 01 at 2 and answers the byte at 3, 0x67;
        // a search from 3 finds the 01 at 5 and answers the byte at 6, 0x09. A negative position
        // searches from 0, and one past the end answers 0.
        int position;
        uint8_t answer;
    } cases[] = {
        { "behind a start code's 01, across the pieces", std::string("\x00\x00\x01", 3), "\x67\x02\x01\x09", 0, 0x67 },
        { "the first 01 from the position on", std::string("\x00\x00\x01", 3), "\x67\x02\x01\x09", 3, 0x09 },
        { "none: the last byte read", std::string("\x00\x00\x01", 3), "\x67\x02\x01\x09", 6, 0x09 },
        { "a 01 at the end: itself", "", std::string("\x05\x00\x01", 3), 0, 0x01 },
        { "a position before the start", "", "\x01\x41", -5, 0x41 },
        { "nothing to read", "", "\x01\x41", 2, 0x00 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLogicData input;
        ASSERT_EQ(0, input.Init(0));
        // SetInputData is given a pointer to writable bytes, which the const table cannot supply,
        // hence the copies.
        std::string kept = c.kept;
        std::string piece = c.piece;
        if (!kept.empty()) {
            ASSERT_EQ(0, input.SetInputData(reinterpret_cast<uint8_t*>(&kept[0]), static_cast<int>(kept.size())));
            // Keeps the first input from offset 0, that is all of it, so the piece set next is
            // read behind it.
            ASSERT_EQ(0, input.SaveRemain(0));
        }
        ASSERT_EQ(0, input.SetInputData(reinterpret_cast<uint8_t*>(&piece[0]), static_cast<int>(piece.size())));
        EXPECT_EQ(c.answer, CRawH264Stream::NextAfterOne(&input, c.position));
        // Both classes have a search of their own, and the two must agree on each case.
        EXPECT_EQ(c.answer, CRawSvacStream::NextAfterOne(&input, c.position));
    }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, RawEsStreamTest, ::testing::ValuesIn(rawCases),
    [](const ::testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace StreamParser
} // namespace Orvik
