// File handles over the formats whose files are their stream on disk: raw
// elementary streams, AVI and WAV files ffmpeg writes (ffprobe's packets
// and ffmpeg's data as the oracle) and the maker formats our generators
// wrap around ffmpeg-made frames (the units as the oracle). The index holds
// every frame with its kind, the file statistics count them, frames read
// back by their index are the frames, ranges point into the file, and a
// file cut shorter than its index answers an error instead of bytes. The
// re-reads that rebuild a frame get hand-made frames.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/formats/kaer.h"
#include "streamparser/formats/raw_h264.h"
#include "streamparser/formats/registry.h"
#include "streamparser/formats/vxps.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/FileIndexSupport.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using FileTest::InfoSeen;
using FileTest::onFileInfo;
using FileTest::onIndexQuiet;
using StreamSvr::MpegTest::SourceFrame;

// One frame as the file holds it: 'I', 'P', 'B' or 'A', and the bytes the
// read-back must give (the body, or for raw streams the whole frame).
struct Unit {
    char kind;
    std::string bytes;
};

// Ffmpeg: a raw stream, its frames ffprobe's packets. Riff: an AVI or WAV
// file, its pictures ffmpeg's packets and its sound ffmpeg's data joined.
enum class Source { Ffmpeg, Riff, Maker, MakerOwn };

struct BlockCase {
    const char* name;
    int32_t type;
    Source source;
    // The generator's format name, or ffmpeg's arguments.
    const char* what;
    // The clip's extension: h264, hevc, m4v, m2v, avi or wav.
    const char* codec;
    bool sound;
    // The reader keeps no statistics.
    bool noStatistics;
    // The old format's block sub-format, whose frames carry no file
    // offsets: its first frame ends the run, and nothing is indexed.
    bool unindexed;
};

const char h264Args[] = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p";
const char mpeg4Args[] = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -g 12 -bf 0 -f m4v";

const BlockCase blockCases[] = {
    { "RawH264BFrames", SP_STREAM_RAW_H264, Source::Ffmpeg,
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p", "h264", false,
        false },
    { "RawH265", SP_STREAM_RAW_H265, Source::Ffmpeg,
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx265 -x265-params keyint=12:bframes=0:log-level=error "
        "-pix_fmt yuv420p",
        "hevc", false, false },
    { "RawMpeg4", SP_STREAM_RAW_MPEG4, Source::Ffmpeg, mpeg4Args, "m4v", false, false },
    { "RawMpeg2", SP_STREAM_RAW_MPEG2, Source::Ffmpeg,
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg2video -g 12 -bf 0 -f mpeg2video", "m2v", false,
        false },
    { "AviH264Mp3", SP_STREAM_AVI, Source::Riff,
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 "
        "-bf 2 -g 12 -pix_fmt yuv420p -c:a libmp3lame -f avi",
        "avi", true, false },
    { "AviXvidPcm", SP_STREAM_AVI, Source::Riff,
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:v mpeg4 "
        "-vtag XVID -bf 0 -g 12 -c:a pcm_s16le -f avi",
        "avi", true, false },
    { "WavPcm", SP_STREAM_WAV, Source::Riff,
        "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 2 -c:a pcm_s16le -f wav", "wav", true, false },
    { "Sanli", SP_STREAM_SANLI, Source::Maker, "sanli", "h264", false, false },
    { "Dvr", SP_STREAM_DVR, Source::Maker, "dvr", "h264", false, false },
    { "Pu8000", SP_STREAM_PU8000, Source::Maker, "pu8000", "h264", true, false },
    { "Mdvrx", SP_STREAM_MDVRX, Source::Maker, "mdvrx", "h264", false, false },
    { "Lvff", SP_STREAM_LVFF, Source::Maker, "lvff", "h264", false, false },
    { "Tdwy", SP_STREAM_TDWY, Source::Maker, "tdwy", "h264", false, false },
    { "Langchi", SP_STREAM_LANGCHI, Source::Maker, "langchi", "h264", false, false },
    { "Huanghe", SP_STREAM_HUANGHE, Source::Maker, "huanghe", "h264", false, false },
    { "Hengyi", SP_STREAM_HENGYI, Source::Maker, "hengyi", "h264", true, false },
    { "Zwsj", SP_STREAM_ZWSJ, Source::Maker, "zwsj", "h264", false, false },
    { "Dali", SP_STREAM_DALI, Source::Maker, "dali", "h264", false, false },
    { "Kaer", SP_STREAM_KAER, Source::Maker, "kaer", "h264", true, false },
    { "Vxps", SP_STREAM_VXPS, Source::MakerOwn, "vxps", "h264", true, false },
    { "HikPrivate", SP_STREAM_HIK_PRIVATE, Source::MakerOwn, "hikprivate", "h264", true, false },
    { "Star", SP_STREAM_STAR, Source::MakerOwn, "star", "h264", true, true },
    { "OldNew4", SP_STREAM_VXOLD, Source::MakerOwn, "new4", "h264", true, false },
    { "OldNew193", SP_STREAM_VXOLD, Source::MakerOwn, "new193", "h264", true, false },
    { "OldVxpt", SP_STREAM_VXOLD, Source::MakerOwn, "vxpt", "m4v", true, false },
    { "OldHb", SP_STREAM_VXOLD, Source::MakerOwn, "hb", "m4v", true, false, true },
};

void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

std::string ffmpegData(const std::string& path, const std::string& stream)
{
    return Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:" + stream + " -c copy -f data -");
}

// ffmpeg's pictures of a file, cut by ffprobe's packet sizes and typed by
// its picture kinds; for a file with sound, ffmpeg's sound as one unit.
std::vector<Unit> probedUnits(const std::string& path, bool sound)
{
    std::vector<Unit> units;
    const std::vector<StreamSvr::MpegTest::ProbedPacket> packets = StreamSvr::MpegTest::probe(path, "v:0", "packet");
    const std::vector<StreamSvr::MpegTest::ProbedPacket> frames = StreamSvr::MpegTest::probe(path, "v:0", "frame");
    const std::string video = packets.empty() ? std::string() : ffmpegData(path, "v:0");
    size_t at = 0;
    for (const auto& packet : packets) {
        // With B frames decode order is not display order: a packet's kind
        // is its own frame's, found by position.
        char kind = packet.key ? 'I' : 'P';
        for (const auto& frame : frames) {
            if (frame.pos == packet.pos) {
                kind = frame.pictType == "I" ? 'I' : frame.pictType == "B" ? 'B' : 'P';
            }
        }
        units.push_back({ kind, video.substr(at, static_cast<size_t>(packet.size)) });
        at += static_cast<size_t>(packet.size);
    }
    if (sound) {
        units.push_back({ 'A', ffmpegData(path, "a:0") });
    }
    return units;
}

// The clip's pictures, a sound frame behind each of the first twenty (the
// old format's streams start with two of them).
std::vector<Unit> clipUnits(const std::string& clip, bool sound, bool soundFirst)
{
    std::vector<Unit> units;
    const std::vector<SourceFrame> audio
        = StreamSvr::MpegTest::sourceFrames(StreamSvr::MpegTest::aacClip(), 1024 * 1000.0 / 48000, true);
    if (soundFirst) {
        units.push_back({ 'A', audio[30].bytes });
        units.push_back({ 'A', audio[31].bytes });
    }
    const std::vector<SourceFrame> pictures = StreamSvr::MpegTest::sourceFrames(clip, 40, false);
    for (size_t i = 0; i < pictures.size(); ++i) {
        units.push_back({ static_cast<char>(pictures[i].type), pictures[i].bytes });
        if (sound && i < 20) {
            units.push_back({ 'A', audio[i].bytes });
        }
    }
    return units;
}

std::string generate(const BlockCase& c, const std::vector<Unit>& units, Orvik::Test::CTempDir& dir)
{
    const std::string out = dir.path(std::string(c.what) + ".bin");
    std::string command = "/usr/bin/python3 " + std::string(STREAMPARSER_TESTS_DIR)
        + (c.source == Source::Maker ? "/maker_streams.py " : "/maker_own_streams.py ") + c.what + " '" + out + "'";
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string path = dir.path(std::to_string(i) + ".unit");
        Orvik::Test::writeFile(path, units[i].bytes);
        command += std::string(" ") + units[i].kind + ":'" + path + "'";
    }
    Orvik::Test::commandOutput(command);
    return out;
}

// A range gets no statistics: its end is the callback's last call.
int32_t onRangeIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    if (frame == nullptr && index == nullptr) {
        static_cast<std::atomic<bool>*>(user)->store(true);
    }
    return 0;
}

bool indexed(InfoSeen& seen)
{
    return FileTest::waitFor([&seen] {
        std::lock_guard<std::mutex> guard(seen.lock);
        return !seen.infos.empty();
    });
}

std::string withoutOuterZeros(const std::string& bytes)
{
    const size_t first = bytes.find_first_not_of('\0');
    return first == std::string::npos ? std::string() : bytes.substr(first, bytes.find_last_not_of('\0') + 1 - first);
}

char kindOf(const SP_FRAME_INFO& info)
{
    if (info.frame_type == SP_FRAME_AUDIO) {
        return 'A';
    }
    return info.frame_sub_type == SP_VIDEO_I ? 'I' : info.frame_sub_type == SP_VIDEO_B ? 'B' : 'P';
}

class BlockFileTest : public ::testing::TestWithParam<BlockCase> { };

TEST_P(BlockFileTest, IndexAndReadBackAreTheFrames)
{
    const BlockCase& c = GetParam();
    Orvik::Test::CTempDir dir("blockfile");
    std::vector<Unit> units;
    std::string path = dir.path("file");
    const bool probed = c.source == Source::Ffmpeg || c.source == Source::Riff;
    if (probed) {
        const std::string clip = StreamSvr::Rig::clip(c.what, c.codec);
        units = probedUnits(clip, c.source == Source::Riff);
        // A copy: the cached clip is shared and this one gets cut.
        Orvik::Test::writeFile(path, Orvik::Test::readFile(clip));
    } else {
        units = clipUnits(StreamSvr::Rig::clip(std::string(c.codec) == "m4v" ? mpeg4Args : h264Args, c.codec), c.sound,
            c.type == SP_STREAM_VXOLD);
        path = generate(c, units, dir);
    }
    std::vector<const Unit*> pictures;
    std::vector<const Unit*> sound;
    int32_t keys = 0;
    for (const Unit& unit : units) {
        (unit.kind == 'A' ? sound : pictures).push_back(&unit);
        keys += unit.kind == 'I';
    }
    // ffmpeg's sound of a RIFF file is one unit: the frames joined.
    const bool soundJoined = c.source == Source::Riff;
    ASSERT_FALSE(units.empty());
    InfoSeen seen;
    SP_HANDLE handle = SP_OpenFileEx(c.type, path.c_str(), onIndexQuiet, onFileInfo, &seen);
    ASSERT_NE(0, handle);
    ASSERT_TRUE(indexed(seen));

    int32_t count = -1;
    ASSERT_EQ(0, SP_GetIndexCount(handle, -1, &count));
    if (c.unindexed) {
        EXPECT_EQ(0, count);
        EXPECT_EQ(0, SP_Close(handle));
        return;
    }
    int32_t videoCount = -1;
    ASSERT_EQ(0, SP_GetIndexCount(handle, 0x07, &videoCount));
    ASSERT_EQ(static_cast<int32_t>(pictures.size()), videoCount);
    if (!soundJoined) {
        ASSERT_EQ(static_cast<int32_t>(units.size()), count);
    }
    int32_t keyCount = -1;
    ASSERT_EQ(0, SP_GetIndexCount(handle, 0x01, &keyCount));
    EXPECT_EQ(keys, keyCount);

    size_t picture = 0;
    size_t soundFrame = 0;
    std::string joined;
    uint32_t largest = 0;
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, i, &index, &info));
        const char kind = kindOf(info);
        largest = std::max(largest, static_cast<uint32_t>(info.frame_length));
        ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &index, &info));
        if (c.source == Source::Ffmpeg) {
            // Zero bytes between two NAL units may go with either frame.
            const std::string got = Feed::bytesAt(info.frame, info.frame_length);
            ASSERT_LT(picture, pictures.size());
            EXPECT_EQ(pictures[picture]->kind, kind);
            ASSERT_TRUE(withoutOuterZeros(pictures[picture]->bytes) == withoutOuterZeros(got))
                << "read " << got.size() << " bytes, the frame has " << pictures[picture]->bytes.size();
            ++picture;
            continue;
        }
        const std::string got = Feed::bytesAt(info.body, info.body_length);
        if (kind == 'A' && soundJoined) {
            joined += got;
            continue;
        }
        const std::vector<const Unit*>& expected = kind == 'A' ? sound : pictures;
        size_t& n = kind == 'A' ? soundFrame : picture;
        ASSERT_LT(n, expected.size());
        EXPECT_EQ(expected[n]->kind, kind);
        ASSERT_TRUE(expected[n]->bytes == got)
            << "read " << got.size() << " bytes, the frame has " << expected[n]->bytes.size();
        ++n;
    }
    EXPECT_EQ(pictures.size(), picture);
    if (soundJoined) {
        EXPECT_TRUE(sound[0]->bytes == joined)
            << "sound " << joined.size() << " of " << sound[0]->bytes.size() << " bytes";
    } else {
        EXPECT_EQ(sound.size(), soundFrame);
    }

    {
        std::lock_guard<std::mutex> guard(seen.lock);
        ASSERT_EQ(1u, seen.infos.size());
        const SP_FILE_INFO& info = seen.infos[0];
        const int32_t video = static_cast<int32_t>(pictures.size());
        EXPECT_EQ(static_cast<uint32_t>(Orvik::Test::fileSize(path)), info.file_length);
        EXPECT_EQ(0, info.total_frames);
        EXPECT_EQ(c.noStatistics ? 0 : video, info.video_frames);
        EXPECT_EQ(c.noStatistics ? 0 : count - video, info.audio_frames);
        EXPECT_EQ(c.noStatistics ? 0 : keys, info.key_frames);
        EXPECT_EQ(c.noStatistics ? 0u : largest, static_cast<uint32_t>(info.max_frame_length));
    }

    // Cut behind the middle frame's start: the frames before it still read
    // back, the later ones answer an error and no bytes.
    const int32_t middle = count / 2;
    SP_INDEX_INFO cutAt;
    SP_FRAME_INFO cutInfo;
    ASSERT_EQ(0, SP_GetIndexEntry(handle, middle, &cutAt, &cutInfo));
    ASSERT_EQ(0, truncate(path.c_str(), cutAt.frame_offset + 1));
    for (int32_t i : { 0, middle, count - 1 }) {
        SCOPED_TRACE(i);
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, i, &index, &info));
        if (index.frame_offset + info.frame_length <= cutAt.frame_offset + 1) {
            EXPECT_EQ(0, SP_ReadFrameByIndex(handle, &index, &info));
            EXPECT_NE(nullptr, info.frame);
        } else {
            EXPECT_EQ(SP_ERR_FILE_READ, SP_ReadFrameByIndex(handle, &index, &info));
            EXPECT_EQ(nullptr, info.frame);
            EXPECT_EQ(nullptr, info.body);
        }
    }
    EXPECT_EQ(0, SP_Close(handle));
}

// The formats whose frames stand on their own: a range that starts at a
// frame reads what the whole file reads from there on. The others lean on
// what comes before (RIFF and stream headers, Star index blocks, codec
// tags in key-frame headers, Hik group headers).
std::vector<BlockCase> rangeCases()
{
    const std::string rangeable[] = { "Sanli", "Dvr", "Pu8000", "Tdwy", "Langchi", "Hengyi", "Zwsj", "Dali", "Vxps",
        "OldNew4", "OldNew193", "OldVxpt" };
    std::vector<BlockCase> cases;
    for (const BlockCase& c : blockCases) {
        if (std::find(std::begin(rangeable), std::end(rangeable), c.name) != std::end(rangeable)) {
            cases.push_back(c);
        }
    }
    return cases;
}

class BlockFileRangeTest : public ::testing::TestWithParam<BlockCase> { };

// A range from the second frame on: its entries are the whole file's from
// the second on, at the same file offsets.
TEST_P(BlockFileRangeTest, EntriesPointIntoTheFile)
{
    const BlockCase& c = GetParam();
    Orvik::Test::CTempDir dir("blockrange");
    const std::vector<Unit> units
        = clipUnits(StreamSvr::Rig::clip(std::string(c.codec) == "m4v" ? mpeg4Args : h264Args, c.codec), c.sound,
            c.type == SP_STREAM_VXOLD);
    const std::string path = generate(c, units, dir);
    InfoSeen seen;
    SP_HANDLE whole = SP_OpenFileEx(c.type, path.c_str(), onIndexQuiet, onFileInfo, &seen);
    ASSERT_NE(0, whole);
    ASSERT_TRUE(indexed(seen));
    int32_t count = 0;
    ASSERT_EQ(0, SP_GetIndexCount(whole, -1, &count));
    ASSERT_GT(count, 2);
    std::vector<SP_INDEX_INFO> indexes(static_cast<size_t>(count));
    std::vector<SP_FRAME_INFO> frames(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, SP_GetIndexEntry(whole, i, &indexes[i], &frames[i]));
    }
    SP_Close(whole);

    const int64_t start = indexes[1].frame_offset;
    std::atomic<bool> ended { false };
    SP_HANDLE ranged = SP_OpenFileRange(path.c_str(), onRangeIndex, &ended, start, Orvik::Test::fileSize(path) - start);
    ASSERT_NE(0, ranged);
    ASSERT_TRUE(Orvik::Test::eventually([&] { return ended.load(); }, 120000));
    int32_t rangeCount = 0;
    ASSERT_EQ(0, SP_GetIndexCount(ranged, -1, &rangeCount));
    EXPECT_EQ(count - 1, rangeCount);
    for (int32_t i = 0; i < rangeCount && i + 1 < count; ++i) {
        SCOPED_TRACE(i);
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        ASSERT_EQ(0, SP_GetIndexEntry(ranged, i, &index, &info));
        EXPECT_EQ(indexes[i + 1].frame_offset, index.frame_offset);
        EXPECT_EQ(indexes[i + 1].body_offset, index.body_offset);
        EXPECT_EQ(frames[i + 1].frame_length, info.frame_length);
    }
    SP_Close(ranged);
}

// Old-format sound before any picture is the format's own: its records
// carry their stream offsets, which in a range count from the range's
// start.
TEST(BlockFileOldFormatTest, OwnSoundFramesOfARangeReadBack)
{
    std::vector<Unit> units;
    for (const SourceFrame& f :
        StreamSvr::MpegTest::sourceFrames(StreamSvr::MpegTest::aacClip(), 1024 * 1000.0 / 48000, true)) {
        units.push_back({ 'A', f.bytes });
    }
    units.resize(40);
    Orvik::Test::CTempDir dir("blockold");
    const BlockCase& new4 = *std::find_if(std::begin(blockCases), std::end(blockCases),
        [](const BlockCase& c) { return std::string(c.name) == "OldNew4"; });
    const std::string path = generate(new4, units, dir);
    const int64_t second = static_cast<int64_t>(Orvik::Test::readFile(path).find(units[1].bytes)) - 8;
    ASSERT_GT(second, 0);
    for (int64_t start : { int64_t(0), second }) {
        SCOPED_TRACE(start);
        std::atomic<bool> ended { false };
        SP_HANDLE handle
            = SP_OpenFileRange(path.c_str(), onRangeIndex, &ended, start, Orvik::Test::fileSize(path) - start);
        ASSERT_NE(0, handle);
        ASSERT_TRUE(Orvik::Test::eventually([&] { return ended.load(); }, 120000));
        int32_t count = 0;
        ASSERT_EQ(0, SP_GetIndexCount(handle, -1, &count));
        const size_t first = start == 0 ? 0 : 1;
        ASSERT_EQ(static_cast<int32_t>(units.size() - first), count);
        for (int32_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            SP_INDEX_INFO index;
            SP_FRAME_INFO info;
            ASSERT_EQ(0, SP_GetIndexEntry(handle, i, &index, &info));
            ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &index, &info));
            EXPECT_TRUE(units[first + static_cast<size_t>(i)].bytes == Feed::bytesAt(info.body, info.body_length));
        }
        SP_Close(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, BlockFileTest, ::testing::ValuesIn(blockCases),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Formats, BlockFileRangeTest, ::testing::ValuesIn(rangeCases()),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// Gathers what a reader run hands to its index callback.
struct Collected : IIndexCallBack {
    std::vector<SP_INDEX_INFO> indexes;
    std::vector<SP_FRAME_INFO> frames;
    std::vector<SP_FILE_INFO> infos;
    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override
    {
        indexes.push_back(*index);
        frames.push_back(*frame);
        return 0;
    }
    int32_t OnFileInfo(SP_FILE_INFO* info) override
    {
        infos.push_back(*info);
        return 0;
    }
};

// The reader run over a file of the bytes, so that its frame reader is open.
void runOver(IFileAnalzyer& reader, const std::string& bytes, Orvik::Test::CTempDir& dir, Collected& collected)
{
    const std::string path = dir.path("hand.bin");
    Orvik::Test::writeFile(path, bytes);
    CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path.c_str(), IFileManipulate::modeRead);
    ASSERT_TRUE(file);
    reader.ParseFile(&file, &collected);
}

std::string le16(int v) { return std::string { static_cast<char>(v), static_cast<char>(v >> 8) }; }

std::string be16(int v) { return std::string { static_cast<char>(v >> 8), static_cast<char>(v) }; }

// A Kaer packet: frame number, kind byte 9, payload length, payload.
std::string kaerPacket(int number, uint8_t kind, const std::string& payload)
{
    std::string header = le16(number) + std::string(7, '\0') + std::string(1, static_cast<char>(kind))
        + le16(static_cast<int>(payload.size()));
    return header + payload;
}

// A PES packet of the stream id with the payload behind a header-data
// length of two bytes; the length field may lie.
std::string pes(uint8_t id, const std::string& payload, int lengthField = -1)
{
    const int length = lengthField >= 0 ? lengthField : static_cast<int>(payload.size()) + 5;
    return std::string("\x00\x00\x01", 3) + std::string(1, static_cast<char>(id)) + be16(length)
        + std::string("\x80\x00\x02\xff\xff", 5) + payload;
}

struct ReReadCase {
    const char* name;
    int32_t type;
    std::string bytes;
    int32_t frameType;
    int32_t answer;
    // The bytes handed out behind the frame's own, or at both pointers.
    std::string expected;
    bool nullPointers;
};

// Hand-made frames re-read by the readers that rebuild them; entries as
// the index would hold them, over the whole file.
TEST(BlockFileReReadTest, RebuiltFramesStayInsideTheirBytes)
{
    const std::string nal = std::string("\x00\x00\x00\x01\x65", 5) + std::string(20, '\x11');
    const std::string nal2 = std::string("\x00\x00\x00\x01\x41", 5) + std::string(9, '\x22');
    const ReReadCase cases[] = {
        // Packets 7, 7, 8: the data of the first two follows the raw bytes.
        { "kaer frame numbers", SP_STREAM_KAER,
            kaerPacket(7, 0x00, nal) + kaerPacket(7, 0x80, nal2) + kaerPacket(8, 0x00, nal), SP_FRAME_VIDEO, SP_OK,
            nal + nal2.substr(4), false },
        // A payload length past the frame's end ends the assembly there.
        { "kaer overlong packet", SP_STREAM_KAER,
            kaerPacket(7, 0x00, nal) + le16(7) + std::string(7, '\0') + std::string(1, '\0') + le16(5000) + nal2,
            SP_FRAME_VIDEO, SP_OK, nal, false },
        // Sound packets shorter than the start code they skip add nothing.
        { "kaer short sound packet", SP_STREAM_KAER,
            kaerPacket(3, 0x50, "\x01\x02") + kaerPacket(3, 0x50, std::string("\0\0\0\1ab", 6)), SP_FRAME_AUDIO, SP_OK,
            "ab", false },
        { "vxps video", SP_STREAM_VXPS, pes(0xE0, "abc") + pes(0xC0, "zz") + pes(0xE0, "de"), SP_FRAME_VIDEO, SP_OK,
            "abcde", false },
        { "vxps audio", SP_STREAM_VXPS, pes(0xE0, "abc") + pes(0xC0, "zz"), SP_FRAME_AUDIO, SP_OK, "zz", false },
        // A packet length past the frame's end, or shorter than its header.
        { "vxps overlong packet", SP_STREAM_VXPS, pes(0xE0, "abc") + pes(0xE0, "de", 4000), SP_FRAME_VIDEO, SP_OK,
            "abc", false },
        { "vxps length below header", SP_STREAM_VXPS, pes(0xE0, "de", 2) + pes(0xE0, "abc"), SP_FRAME_VIDEO, SP_OK, "",
            true },
        { "vxps data frame", SP_STREAM_VXPS, pes(0xE0, "abc"), 3, SP_OK, "", true },
        // A packet cut inside its header.
        { "vxps cut header", SP_STREAM_VXPS, pes(0xE0, "abc") + std::string("\x00\x00\x01\xe0\x00", 5), SP_FRAME_VIDEO,
            SP_OK, "abc", false },
    };
    Orvik::Test::CTempDir dir("blockreread");
    for (const ReReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<IFileAnalzyer> reader(CreateFileAnalyzer(c.type));
        ASSERT_NE(nullptr, reader);
        Collected collected;
        runOver(*reader, c.bytes, dir, collected);
        SP_INDEX_INFO index;
        memset(&index, 0, sizeof(index));
        SP_FRAME_INFO info;
        memset(&info, 0, sizeof(info));
        info.frame_type = c.frameType;
        info.frame_length = static_cast<int32_t>(c.bytes.size());
        info.body_length = 100000;
        ASSERT_EQ(c.answer, reader->ReadFrame(&index, &info));
        if (c.nullPointers) {
            EXPECT_EQ(nullptr, info.frame);
            EXPECT_EQ(nullptr, info.body);
            continue;
        }
        ASSERT_NE(nullptr, info.frame);
        if (c.type == SP_STREAM_KAER) {
            EXPECT_EQ(c.bytes, Feed::bytesAt(info.frame, info.frame_length));
            EXPECT_EQ(info.frame + info.frame_length, info.body);
        } else {
            EXPECT_EQ(info.frame, info.body);
            EXPECT_EQ(info.body_length, info.frame_length);
        }
        // The lengths describe the copy, whatever the index said.
        EXPECT_EQ(c.expected, Feed::bytesAt(info.body, info.body_length));
    }
}

std::string le32(uint32_t v) { return le16(static_cast<int>(v & 0xFFFF)) + le16(static_cast<int>(v >> 16)); }

std::string starIndex(const std::vector<std::string>& entries)
{
    std::string out
        = std::string("FGGF") + std::string(12, '\0') + le16(static_cast<int>(entries.size())) + std::string(2, '\0');
    for (const std::string& e : entries) {
        out += e;
    }
    return out;
}

std::string starEntry(const std::string& data, uint32_t time, const char* code, int kind)
{
    return le32(static_cast<uint32_t>(data.size())) + le32(time) + std::string(code, 4) + std::string(2, '\0')
        + le16(320) + le16(240) + le16(kind);
}

// Star frames in nested formats come back as the stream hands them out:
// length-prefixed H.264 collected behind the frame, a Hik block described
// in place; a Star file keeps no statistics.
TEST(BlockFileReReadTest, StarNestedFramesAsTheStreamGivesThem)
{
    const std::string sps = std::string("\0\0\0\1\x67", 5) + std::string(11, '\x11');
    const std::string slice = std::string("\0\0\0\1\x65\x88", 6) + std::string(10, '\x22');
    const std::string nals = std::string(4, '\x7F') + sps + std::string("\x10\0\0\0", 4) + slice;
    const std::string hik = le32(1) + std::string(8, '\0') + le32(0x1000) + le32(0x1001) + le16(320) + le16(240)
        + le32(0x1001) + le32(0x1000 + 25) + std::string(16, '\0') + le16(0x1004) + std::string(14, '\0') + le32(10)
        + std::string(10, '\x42');
    const std::string plain(30, '\x10');
    const std::string file
        = starIndex({ starEntry(plain, 0, "x264", 3), starEntry(nals, 40, "SVH4", 3), starEntry(hik, 80, "HKH4", 2) })
        + plain + nals + hik;
    const struct {
        int32_t streamType;
        std::string frame;
        std::string body;
    } expected[] = {
        { SP_STREAM_STAR, plain, plain },
        { SP_STREAM_LIYUAN, nals, sps + slice },
        { SP_STREAM_HIK_PRIVATE, hik, hik.substr(48) },
    };
    Orvik::Test::CTempDir dir("blockstar");
    std::unique_ptr<IFileAnalzyer> reader(CreateFileAnalyzer(SP_STREAM_STAR));
    ASSERT_NE(nullptr, reader);
    Collected collected;
    runOver(*reader, file, dir, collected);
    ASSERT_EQ(3u, collected.frames.size());
    ASSERT_EQ(1u, collected.infos.size());
    EXPECT_EQ(static_cast<uint32_t>(file.size()), collected.infos[0].file_length);
    EXPECT_EQ(0, collected.infos[0].video_frames);
    EXPECT_EQ(0, collected.infos[0].key_frames);
    EXPECT_EQ(0, collected.infos[0].max_frame_length);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        SP_INDEX_INFO index = collected.indexes[i];
        SP_FRAME_INFO info = collected.frames[i];
        EXPECT_EQ(expected[i].streamType, info.stream_type);
        ASSERT_EQ(0, reader->ReadFrame(&index, &info));
        EXPECT_EQ(expected[i].streamType, info.stream_type);
        EXPECT_EQ(expected[i].frame, Feed::bytesAt(info.frame, info.frame_length));
        EXPECT_EQ(expected[i].body, Feed::bytesAt(info.body, info.body_length));
    }
}

// The common re-read and the run's edges.
TEST(BlockFileReReadTest, CommonReadAndEdges)
{
    Orvik::Test::CTempDir dir("blockedges");
    {
        SCOPED_TRACE("before any run");
        CRawH264File reader;
        SP_INDEX_INFO index = {};
        SP_FRAME_INFO info = {};
        info.frame = reinterpret_cast<uint8_t*>(&info);
        info.frame_length = 10;
        EXPECT_EQ(SP_ERR_FILE_READ, reader.ReadFrame(&index, &info));
        EXPECT_EQ(nullptr, info.frame);
    }
    {
        SCOPED_TRACE("empty file");
        CRawH264File reader;
        Collected collected;
        runOver(reader, "", dir, collected);
        EXPECT_TRUE(collected.indexes.empty());
        ASSERT_EQ(1u, collected.infos.size());
        SP_FILE_INFO zero;
        memset(&zero, 0, sizeof(zero));
        EXPECT_EQ(0, memcmp(&zero, &collected.infos[0], sizeof(zero)));
        int32_t progress = -1;
        EXPECT_EQ(0, reader.GetProgress(&progress));
        EXPECT_EQ(100, progress);
        EXPECT_EQ(SP_ERR_ARGUMENT, reader.GetProgress(nullptr));
    }
    {
        SCOPED_TRACE("entries");
        const std::string bytes = std::string(100, 'x') + "frame bytes";
        CRawH264File reader;
        Collected collected;
        runOver(reader, bytes, dir, collected);
        const struct {
            int64_t frameOffset;
            int64_t bodyOffset;
            int32_t length;
            int32_t answer;
        } entries[] = {
            { 100, 106, 11, SP_OK },
            { 100, 106, 11, SP_OK },
            { 100, 100, 0, SP_ERR_ARGUMENT },
            { 100, 99, 11, SP_ERR_ARGUMENT },
            { 100, 112, 11, SP_ERR_ARGUMENT },
            { 100, 100, 12, SP_ERR_FILE_READ },
            { 200, 200, 1, SP_ERR_FILE_READ },
        };
        for (const auto& e : entries) {
            SCOPED_TRACE(e.frameOffset + e.length);
            SP_INDEX_INFO index = {};
            index.frame_offset = e.frameOffset;
            index.body_offset = e.bodyOffset;
            SP_FRAME_INFO info = {};
            info.frame_length = e.length;
            // The second entry's body is indexed longer than the frame holds.
            const bool longBody = &e == &entries[1];
            info.body_length = longBody ? 1000 : 3;
            ASSERT_EQ(e.answer, reader.ReadFrame(&index, &info));
            if (e.answer == SP_OK) {
                EXPECT_EQ("frame bytes", Feed::bytesAt(info.frame, info.frame_length));
                EXPECT_EQ(6, info.body - info.frame);
                EXPECT_EQ(longBody ? 5 : 3, info.body_length);
            } else {
                EXPECT_EQ(nullptr, info.frame);
                EXPECT_EQ(nullptr, info.body);
            }
        }
        EXPECT_EQ(SP_ERR_ARGUMENT, reader.ReadFrame(nullptr, nullptr));
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
