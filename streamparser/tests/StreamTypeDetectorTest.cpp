// Format detection: files that ffmpeg writes in each format it can make,
// fed to a self-detecting handle in 4096-byte pieces, and the edge cases of
// the window rules on small hand-made inputs.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/FileAnalyzer.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/StreamTypeDetector.h"
#include "streamparser/formats/registry.h"
#include "streamparser/tests/AllocationFailure.h"
#include "streamparser/tests/VxavStreamMaker.h"

namespace Orvik {
namespace StreamParser {
namespace {

// Checks which stream type is reported for given bytes, by two routes: a parser handle that gets
// the stream piece by piece, and a CStreamTypeDetector that gets one whole buffer. On both routes
// 0 means undecided. Real clips come from ffmpeg and from the VXAV frame maker, while the rule
// tests write markers into a zero-filled buffer so that the markers alone can decide. Tests of
// state carried between calls reuse one handle or detector; the others take a fresh one for each
// input. The last two tests turn to the factories that make an analyser for a type.
const std::string video = "-f lavfi -i testsrc2=s=160x120:r=25 -t 2 ";
const std::string audio = "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 ";

// The type a self-detecting handle reports after the pieces that decided
// it; 0 when the whole stream left it undecided.
int32_t detectByHandle(const std::string& stream, size_t piece = 4096)
{
    SP_HANDLE handle = SP_CreateStreamParser(0x100000);
    EXPECT_NE(0, handle);
    // The parser is handed a writable pointer, so it works on a copy and the caller's string stays
    // as it was.
    std::string copy = stream;
    int32_t type = 0;
    // The loop ends at the first nonzero type, so later pieces are not fed. With the default
    // piece, 10000 undecided bytes go in as 4096, 4096 and 1808.
    for (size_t at = 0; at < copy.size() && type == 0; at += piece) {
        const size_t length = std::min(piece, copy.size() - at);
        // The result is not checked, because a piece that leaves the type undecided answers
        // SP_ERR_UNRECOGNISED, which is normal here.
        SP_ParseData(handle, reinterpret_cast<uint8_t*>(&copy[at]), static_cast<int32_t>(length));
        EXPECT_EQ(0, SP_GetStreamType(handle, &type));
    }
    EXPECT_EQ(0, SP_Close(handle));
    return type;
}

struct FileCase {
    const char* name;
    std::string ffmpegArgs;
    const char* extension;
    int32_t expected;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of a
// dump of its bytes.
void PrintTo(const FileCase& c, std::ostream* out)
{
    *out << c.name;
}

class FfmpegFileDetection : public testing::TestWithParam<FileCase> {};

TEST_P(FfmpegFileDetection, AnswersItsType)
{
    const FileCase& c = GetParam();
    const std::string path = StreamSvr::Rig::clip(c.ffmpegArgs, c.extension);
    const std::string bytes = Orvik::Test::readFile(path);
    // A clip that failed or came out too short stops the test here, instead of showing up below as
    // a wrong type. Detection needs at least 4096 bytes.
    ASSERT_GT(bytes.size(), 4096u) << path;
    EXPECT_EQ(c.expected, detectByHandle(bytes)) << path;
}

// The entries are built from video and audio at start-up, so the table must stay below those two
// strings in the same file.
const FileCase fileCases[] = {
    { "h264", video + "-c:v libx264 -pix_fmt yuv420p -f h264", "h264", SP_STREAM_RAW_H264 },
    { "hevc", video + "-c:v libx265 -x265-params log-level=error -pix_fmt yuv420p -f hevc", "hevc",
        SP_STREAM_RAW_H265 },
    // Eight and 45 slice rows: slice codes 07 08 that read as a unit-type pair.
    { "mpeg2video", video + "-c:v mpeg2video -f mpeg2video", "m2v", SP_STREAM_RAW_MPEG2 },
    { "mpeg2video720", "-f lavfi -i testsrc2=s=1280x720:r=25 -t 1 -c:v mpeg2video -f mpeg2video", "m2v",
        SP_STREAM_RAW_MPEG2 },
    { "m4v", video + "-c:v mpeg4 -f m4v", "m4v", SP_STREAM_RAW_MPEG4 },
    { "mpegts", video + audio + "-c:v libx264 -pix_fmt yuv420p -c:a aac -f mpegts", "ts", SP_STREAM_TS },
    { "vob", video + audio + "-c:v mpeg2video -c:a mp2 -f vob", "vob", SP_STREAM_VOB },
    { "dvd", video + audio + "-c:v mpeg2video -c:a mp2 -f dvd", "dvd.mpg", SP_STREAM_VOB },
    { "avi", video + audio + "-c:v mpeg4 -c:a pcm_s16le -f avi", "avi", SP_STREAM_AVI },
    { "wav", audio + "-c:a pcm_s16le -f wav", "wav", SP_STREAM_WAV },
    { "flv", video + audio + "-c:v libx264 -pix_fmt yuv420p -c:a aac -f flv", "flv", SP_STREAM_FLV },
    { "mp4", video + audio + "-c:v libx264 -pix_fmt yuv420p -c:a aac -f mp4", "mp4", SP_STREAM_MP4 },
    { "matroska", video + audio + "-c:v libx264 -pix_fmt yuv420p -c:a aac -f matroska", "mkv", SP_STREAM_MKV },
    { "asf", video + audio + "-c:v wmv2 -c:a wmav2 -f asf", "asf", SP_STREAM_ASF },
    { "rm", "-f lavfi -i testsrc2=s=176x144:r=25 -t 2 -c:v rv10 -f rm", "rm", SP_STREAM_RM },
};

// The case name becomes part of the test name, so it must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, FfmpegFileDetection, testing::ValuesIn(fileCases),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

std::string vxavStream()
{
    using namespace VxavTest;
    const std::string path = elementaryClip(ClipKind::H264, 1);
    return joinFrames(makeFrames(clipUnits(ClipKind::H264, path), MakerOptions()));
}

TEST(StreamTypeDetection, VxavFromItsFrameMaker)
{
    EXPECT_EQ(SP_STREAM_VXAV, detectByHandle(vxavStream()));
}

// Detection of one buffered input by a fresh detector.
int32_t detectOnce(std::string bytes, CStreamTypeDetector& detector)
{
    CLogicData input;
    input.Init(0);
    input.SetInputData(reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<int>(bytes.size()));
    // The detector belongs to the caller, so a second call with the same one goes on from the
    // state the first call left.
    return detector.DetectStreamType(&input);
}

// A new detector for each call keeps the scores of one input from counting towards the next.
int32_t detectOnce(const std::string& bytes)
{
    CStreamTypeDetector detector;
    return detectOnce(bytes, detector);
}

// 4096 zero bytes with the markers written at their positions.
std::string zerosWith(const std::vector<std::pair<size_t, std::string>>& marks, size_t size = 4096)
{
    std::string bytes(size, '\0');
    for (const auto& mark : marks) {
        // Overwrites as many bytes as the marker has, so the size stays the same only while the
        // marker ends within the buffer. "ST" at 4094 just fits into 4096; a longer marker there
        // would lengthen the string.
        bytes.replace(mark.first, mark.second.size(), mark.second);
    }
    return bytes;
}

struct WindowCase {
    const char* name;
    // Pairs of position and marker bytes. A marker with zero bytes inside needs the std::string
    // constructor with a length, since a plain literal would end at its first zero.
    std::vector<std::pair<size_t, std::string>> marks;
    int32_t expected;
};

TEST(StreamTypeDetection, WindowRulesOnHandMadeInputs)
{
    // Several cases differ from a neighbour in one detail. The .RMF chunk size 0x12 is 18, just
    // where PROP stands, while 0x13 points one byte past it. The map at 4080 claims 0x40 bytes
    // after its 6-byte start and would end at 4150, beyond the 4096 available. LAUNCHDIGITAL at
    // 4050 would need bytes up to 4110, while at 300 its 60 bytes fit.
    const WindowCase cases[] = {
        { "FLV at 0", { { 0, "FLV\x01" } }, SP_STREAM_FLV },
        { "FLV at 100", { { 100, "FLV\x01" } }, 0 },
        { "MDVR then X", { { 200, "MDVRX" } }, SP_STREAM_MDVRX },
        { "MDVR then other", { { 200, "MDVRY" } }, SP_STREAM_RAW_H264 },
        { "two STAR", { { 10, "STAR" }, { 500, "STAR" } }, 0 },
        { "three STAR", { { 10, "STAR" }, { 500, "STAR" }, { 900, "STAR" } }, SP_STREAM_STAR },
        { "two FGGF", { { 10, "FGGF" }, { 500, "FGGF" } }, SP_STREAM_STAR },
        { "Matroska only at 0", { { 8, "\x1A\x45\xDF\xA3" } }, 0 },
        { "KAER at 0", { { 0, "KAER" } }, SP_STREAM_KAER },
        { "RIFF of another form", { { 0, "RIFFxxxxABCD" } }, 0 },
        { "one ftyp", { { 4, "ftyp" } }, 0 },
        { "ftyp and mdat", { { 4, "ftyp" }, { 40, "mdat" } }, SP_STREAM_MP4 },
        { "new Hik header, private", { { 0, std::string("IMKH\0\0\0\0\x01\0", 10) } }, SP_STREAM_HIK_PRIVATE },
        { "new Hik header, program stream", { { 0, std::string("IMKH\0\0\0\0\x02\0", 10) } }, SP_STREAM_HIK_PS },
        { "new Hik header, H.264", { { 0, std::string("IMKH\0\0\0\0\0\0\0\x01", 12) } }, SP_STREAM_RAW_H264 },
        { "RealMedia chunks", { { 0, std::string(".RMF\0\0\0\x12", 8) }, { 18, "PROP" } }, SP_STREAM_RM },
        { "RealMedia chunk size astray",
            { { 0, std::string(".RMF\0\0\0\x13", 8) }, { 18, std::string("PROP\0\0\x01\0", 8) } }, 0 },
        { "program stream map with VXES",
            { { 0, std::string("\0\0\x01\xBA", 4) }, { 14, std::string("\0\0\x01\xBC\0\x10VXES", 10) } },
            SP_STREAM_VXPS },
        { "program stream map", { { 0, std::string("\0\0\x01\xBA", 4) }, { 14, std::string("\0\0\x01\xBC\0\x10", 6) } },
            SP_STREAM_PS },
        { "map longer than the input", { { 0, std::string("\0\0\x01\xBA", 4) }, { 4080, std::string("\0\0\x01\xBC\0\x40", 6) } },
            0 },
        { "LAUNCHDIGITAL", { { 300, "LAUNCHDIGITAL" } }, SP_STREAM_LANGCHI },
        { "LAUNCHDIGITAL without its 60 bytes", { { 4050, "LAUNCHDIGITAL" } }, 0 },
        { "DALI264", { { 300, "DALI264" } }, SP_STREAM_DALI },
    };
    for (const WindowCase& c : cases) {
        // One test runs the whole table, so the name in the message tells which row failed, and
        // EXPECT lets the remaining rows run.
        EXPECT_EQ(c.expected, detectOnce(zerosWith(c.marks))) << c.name;
    }
}

TEST(StreamTypeDetection, RepeatedMarkers)
{
    struct Repeated {
        const char* name;
        std::string marker;
        size_t spacing;
        // Counts all markers written, the first included: "ten sync bytes after the first" has 11.
        // Where a row with one marker fewer expects 0, the pair pins the threshold.
        int count;
        int32_t expected;
    };
    const Repeated cases[] = {
        { "ten sync bytes after the first", "\x47", 188, 11, SP_STREAM_TS },
        { "nine sync bytes after the first", "\x47", 188, 10, 0 },
        { "31 pack headers", std::string("\0\0\x01\xBA", 4), 100, 31, SP_STREAM_PS },
        { "six VXPT", "VXPT", 100, 6, SP_STREAM_VXOLD },
        { "five VXPT", "VXPT", 100, 5, 0 },
        { "six H3C", std::string("\x57\x13\0\0", 4), 100, 6, SP_STREAM_H3C },
        { "two LVFF", "LVFF", 100, 2, SP_STREAM_LVFF },
        { "five DVR", std::string("\x10\0\x09\x02", 4), 100, 5, SP_STREAM_DVR },
        { "four DVR", std::string("\x10\0\x09\x02", 4), 100, 4, 0 },
    };
    for (const Repeated& c : cases) {
        std::vector<std::pair<size_t, std::string>> marks;
        for (int i = 0; i < c.count; ++i) {
            // With the largest span, 31 pack headers 100 bytes apart, the last marker starts at 64
            // + 30 * 100 = 3064, still inside the 4096 bytes.
            marks.emplace_back(64 + i * c.spacing, c.marker);
        }
        EXPECT_EQ(c.expected, detectOnce(zerosWith(marks))) << c.name;
    }
}

TEST(StreamTypeDetection, NothingIsTestedBelow4096Bytes)
{
    const std::string stream = vxavStream();
    // Shared by both calls, so the test also shows that the refused 4095 bytes do not spoil the
    // next attempt.
    CStreamTypeDetector detector;
    EXPECT_EQ(0, detectOnce(stream.substr(0, 4095), detector));
    EXPECT_EQ(SP_STREAM_VXAV, detectOnce(stream.substr(0, 4096), detector));
}

TEST(StreamTypeDetection, ScoresAccumulateOverPieces)
{
    // The undecided scan keeps three bytes: a marker cut by the piece
    // boundary is completed by the next piece and counted once.
    SP_HANDLE handle = SP_CreateStreamParser(0);
    std::string first = zerosWith({ { 10, "STAR" }, { 4094, "ST" } });
    std::string second = zerosWith({ { 0, "AR" } });
    EXPECT_EQ(SP_ERR_UNRECOGNISED, SP_ParseData(handle, reinterpret_cast<uint8_t*>(&first[0]), 4096));
    // This completes the second STAR, and three are needed. Had the cut marker been counted twice,
    // the type would be decided here already; had it been missed, the third piece would bring the
    // count only to two.
    EXPECT_EQ(SP_ERR_UNRECOGNISED, SP_ParseData(handle, reinterpret_cast<uint8_t*>(&second[0]), 4096));
    std::string third = zerosWith({ { 50, "STAR" } });
    EXPECT_EQ(0, SP_ParseData(handle, reinterpret_cast<uint8_t*>(&third[0]), 4096));
    int32_t type = 0;
    SP_GetStreamType(handle, &type);
    EXPECT_EQ(SP_STREAM_STAR, type);
    SP_Close(handle);
}

TEST(StreamTypeDetection, TransportStreamWaitsForItsEleventhSyncByte)
{
    const std::string ts = Orvik::Test::readFile(StreamSvr::Rig::clip(
        video + "-c:v libx264 -pix_fmt yuv420p -f mpegts", "ts"));
    ASSERT_GT(ts.size(), 8192u);
    // The first sync byte at 2300: its eleventh lies at 4180.
    std::string stream = std::string(2300, '\0') + ts;
    SP_HANDLE handle = SP_CreateStreamParser(0);
    // Starts at a value that is neither expected answer, so the 0 checked below must have been
    // written by SP_GetStreamType.
    int32_t type = -1;
    // The first piece holds the sync bytes from 2300 to 2300 + 9 * 188 = 3992, which is ten of
    // them and one too few.
    EXPECT_EQ(SP_ERR_UNRECOGNISED, SP_ParseData(handle, reinterpret_cast<uint8_t*>(&stream[0]), 4096));
    SP_GetStreamType(handle, &type);
    EXPECT_EQ(0, type);
    SP_ParseData(handle, reinterpret_cast<uint8_t*>(&stream[4096]), 4096);
    SP_GetStreamType(handle, &type);
    EXPECT_EQ(SP_STREAM_TS, type);
    SP_Close(handle);
}

TEST(StreamTypeDetection, RawH264OnlyWhenNoWindowAnswers)
{
    std::string h264 = Orvik::Test::readFile(StreamSvr::Rig::clip(video + "-c:v libx264 -pix_fmt yuv420p -f h264", "h264"));
    ASSERT_GT(h264.size(), 16384u);
    // The fixed length puts the RIFF marker of the second input at byte 16384, behind all the
    // H.264 data.
    h264.resize(16384);
    EXPECT_EQ(SP_STREAM_RAW_H264, detectOnce(h264));
    // A window that answers, even behind every start code, decides.
    EXPECT_EQ(SP_STREAM_AVI, detectOnce(h264 + std::string("RIFF\0\0\0\0AVI LIST", 16)));
}

TEST(StreamTypeDetection, FactoriesAnswerNullWithoutAClass)
{
    // The types with a stream demultiplexer, and what each reports; every
    // other type, the old format's sub-formats 3, 4 and 5 among them (the
    // old-format reader makes those itself), has none.
    const std::map<int32_t, int32_t> streams = { { 1, SP_STREAM_RAW_MPEG4 }, { SP_STREAM_PS, SP_STREAM_PS },
        { SP_STREAM_VXAV, SP_STREAM_VXAV }, { SP_STREAM_TS, SP_STREAM_TS }, { SP_STREAM_AVI, SP_STREAM_AVI },
        { SP_STREAM_WAV, SP_STREAM_WAV }, { SP_STREAM_FLV, SP_STREAM_FLV }, { SP_STREAM_RTP, SP_STREAM_RTP },
        { SP_STREAM_RAW_MPEG4, SP_STREAM_RAW_MPEG4 }, { SP_STREAM_RAW_H264, SP_STREAM_RAW_H264 },
        { SP_STREAM_RAW_H265, SP_STREAM_RAW_H265 }, { SP_STREAM_RAW_MPEG2, SP_STREAM_RAW_MPEG2 },
        { SP_STREAM_RAW_SVAC, SP_STREAM_RAW_SVAC }, { SP_STREAM_VOB, SP_STREAM_VOB }, { SP_STREAM_RM, SP_STREAM_RM },
        { SP_STREAM_VXPS, SP_STREAM_VXPS }, { 129, 129 }, { 130, 130 }, { 131, 131 }, { 132, 132 }, { 133, 133 },
        { 134, 134 }, { 135, 135 }, { 137, 137 }, { 138, 138 }, { 139, 139 }, { 140, 140 }, { 142, 142 },
        { 143, 143 }, { 144, 144 }, { 145, 145 }, { 146, 146 }, { 147, 147 }, { 148, 148 },
        { SP_STREAM_VXOLD, 0 } }; // the old format reports its sub-format once known
    // Starts below zero and runs past the listed types, so unlisted numbers are asked for as well
    // and must answer null.
    for (int32_t type = -1; type < 256; ++type) {
        SCOPED_TRACE(type);
        std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(type));
        auto found = streams.find(type);
        if (found == streams.end()) {
            EXPECT_EQ(nullptr, demux);
        } else {
            // Must be an ASSERT, since the next line dereferences the pointer. It ends the whole
            // test, and the trace above names the type that was reached.
            ASSERT_NE(nullptr, demux);
            EXPECT_EQ(found->second, demux->GetStreamType());
        }
    }
    EXPECT_EQ(nullptr, CreateStreamAnalyzer(SP_STREAM_ASF));
    EXPECT_EQ(nullptr, CreateStreamAnalyzer(999));
    // The same type has a stream analyser in the map above, so the two factories must be asked
    // separately.
    EXPECT_EQ(nullptr, CreateFileAnalyzer(SP_STREAM_PS));
}

// A constructor whose memory runs out (a buffer it reserves, a member it
// makes) must not throw out of the factories: they answer null.
TEST(StreamTypeDetection, FactoriesAnswerNullWhenMemoryRunsOut)
{
    size_t rows = 0;
    const SP_FORMAT_ROW* formats = FormatRows(&rows);
    for (size_t row = 0; row < rows; ++row) {
        const SP_FORMAT_ROW& format = formats[row];
        SCOPED_TRACE(format.type);
        // Allocations of this size and more fail. At 1 not even the object itself can be made;
        // larger limits let small allocations through, so that a constructor fails later, at a
        // bigger buffer.
        for (const size_t from : { size_t(1), size_t(256), size_t(4096), size_t(16384), size_t(65536),
                 size_t(1) << 20, size_t(16) << 20 }) {
            std::unique_ptr<IStreamAnalzyer> demux;
            std::unique_ptr<IFileAnalzyer> reader;
            bool threw = false;
            try {
                // Lives only inside the try block, so it is gone before the checks below, which
                // need memory for their own messages.
                CAllocationFailure failing(from);
                demux.reset(CreateStreamAnalyzer(format.type));
                reader.reset(CreateFileAnalyzer(format.type));
            } catch (...) {
                threw = true;
            }
            EXPECT_FALSE(threw) << "allocations of " << from << " bytes and more failing";
            // Only this limit forces null for every row. With a larger one a constructor may need
            // no block that big and succeed, so the result is left open and only the absence of an
            // exception is checked.
            if (from == 1) {
                EXPECT_EQ(nullptr, demux);
                EXPECT_EQ(nullptr, reader);
            }
        }
        // Asked again with memory available: each factory must give an object exactly when the row
        // has a creator for it. This also shows that the nulls above came from the failing
        // allocations and that those left no lasting effect.
        std::unique_ptr<IStreamAnalzyer> demux(CreateStreamAnalyzer(format.type));
        std::unique_ptr<IFileAnalzyer> reader(CreateFileAnalyzer(format.type));
        EXPECT_EQ(format.createStream != nullptr, demux != nullptr);
        EXPECT_EQ(format.createFile != nullptr, reader != nullptr);
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
