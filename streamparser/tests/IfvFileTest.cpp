// IFV files written by the test's maker around ffmpeg-made frames: every
// frame entry is one index entry typed by its codec, frames read back by
// index are the bytes written, also while indexing runs. Damaged objects,
// tables whose size does not fit, frames cut short and the data limit are a
// table of small hand-made files read by the reader itself. IFV content as
// a byte stream is a bare H.264 stream.
#include "streamparser/files/IfvFile.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/formats/registry.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/FileIndexSupport.h"
#include "streamparser/tests/IfvFileMaker.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamParser {
namespace {

using FileTest::waitFor;
using StreamSvr::MpegTest::SourceFrame;

const char h264Clip[] = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p";
const char mpeg4Clip[] = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -g 12 -bf 0 -f m4v";

std::vector<IfvTest::Frame> clipFrames(const char* args, const char* extension, uint32_t divisor)
{
    std::vector<IfvTest::Frame> frames;
    for (const SourceFrame& f : StreamSvr::MpegTest::sourceFrames(StreamSvr::Rig::clip(args, extension), 40, false)) {
        IfvTest::Frame frame;
        frame.bytes = f.bytes;
        frame.key = f.type == 'I';
        frame.time = static_cast<uint32_t>(f.timeMs) * (divisor != 0 ? divisor : 7);
        frames.push_back(frame);
    }
    return frames;
}

// What a file handle's callbacks saw; they come on the index thread.
struct Seen {
    std::mutex lock;
    std::vector<SP_FILE_INFO> infos;
    std::atomic<bool> ended { false };
};

const SP_INDEX_CALLBACK onIndex = FileTest::onIndexEnded<Seen>;

int32_t onFileInfo(void*, SP_FILE_INFO* info, void* user)
{
    Seen* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    seen->infos.push_back(*info);
    return 0;
}

std::string tempPath(const std::string& name)
{
    return ::testing::TempDir() + "ifv-" + std::to_string(getpid()) + "-" + name;
}

struct CodecCase {
    const char* name;
    const char* fourcc;
    const char* clip;
    const char* extension;
    int32_t encode;
    // The codec's parser gives the picture size: 0 never, 1 for every
    // frame, 2 for key frames (MPEG-4 has it in the key frames' headers).
    int parsed;
    uint32_t divisor;
};

const CodecCase codecCases[] = {
    { "H264", "H264", h264Clip, "h264", SP_VIDEO_H264_ES, 1, 10 },
    { "X264", "X264", h264Clip, "h264", SP_VIDEO_H264_ES, 1, 1 },
    { "M4S2", "M4S2", mpeg4Clip, "m4v", SP_VIDEO_MPEG4, 2, 10 },
    { "MP4S", "MP4S", mpeg4Clip, "m4v", SP_VIDEO_MPEG4, 2, 10 },
    { "m4s2", "m4s2", mpeg4Clip, "m4v", SP_VIDEO_MPEG4, 2, 10 },
    // No parser: the entries' kinds alone type the frames.
    { "UnknownFourcc", "XVID", h264Clip, "h264", SP_ENCODE_NONE, 0, 10 },
    { "DivisorZero", "H264", h264Clip, "h264", SP_VIDEO_H264_ES, 1, 0 },
};

void PrintTo(const CodecCase& c, std::ostream* out) { *out << c.name; }

class IfvFileTest : public ::testing::TestWithParam<CodecCase> { };

TEST_P(IfvFileTest, EveryEntryIndexedTypedAndReadBackAsWritten)
{
    const CodecCase& c = GetParam();
    IfvTest::Layout layout;
    layout.fourcc = c.fourcc;
    layout.divisor = c.divisor;
    layout.framesPerObject = 7;
    const std::vector<IfvTest::Frame> frames = clipFrames(c.clip, c.extension, c.divisor);
    ASSERT_GT(frames.size(), 40u);
    const IfvTest::Made made = IfvTest::make(frames, layout);
    const std::string path = tempPath(std::string(c.name) + ".ifv");
    Orvik::Test::writeFile(path, made.bytes);

    Seen seen;
    SP_HANDLE handle = SP_OpenFileEx(0, path.c_str(), onIndex, onFileInfo, &seen);
    ASSERT_NE(0, handle);
    ASSERT_TRUE(waitFor([&] { return seen.ended.load(); }));
    EXPECT_EQ(0, SP_GetLastError(handle));
    int32_t keys = 0;
    for (const IfvTest::Frame& f : frames) {
        keys += f.key ? 1 : 0;
    }
    ASSERT_GT(keys, 1);
    const struct {
        int32_t flags;
        int32_t count;
    } counts[] = {
        { -1, static_cast<int32_t>(frames.size()) },
        { 0x01, keys },
        { 0x02, static_cast<int32_t>(frames.size()) - keys },
        { 0x0C, 0 },
    };
    for (const auto& count : counts) {
        int32_t n = -1;
        ASSERT_EQ(0, SP_GetIndexCount(handle, count.flags, &n));
        EXPECT_EQ(count.count, n) << "flags " << count.flags;
    }
    size_t largest = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        largest = std::max(largest, frames[i].bytes.size());
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, static_cast<int32_t>(i), &index, &info));
        EXPECT_EQ(made.offsets[i], index.frame_offset);
        EXPECT_EQ(index.frame_offset, index.body_offset);
        EXPECT_EQ(SP_FRAME_VIDEO, info.frame_type);
        EXPECT_EQ(frames[i].key ? SP_VIDEO_I : SP_VIDEO_P, info.frame_sub_type);
        EXPECT_EQ(c.encode, info.encode_type);
        EXPECT_EQ(SP_STREAM_IFV, info.stream_type);
        EXPECT_EQ(static_cast<int32_t>(i + 1), info.sequence);
        EXPECT_EQ(c.divisor != 0 ? static_cast<int32_t>(i * 40) : 0, info.timestamp);
        EXPECT_EQ(2, info.deinterlace);
        if (c.parsed == 1 || (c.parsed == 2 && frames[i].key)) {
            EXPECT_EQ(320, info.width);
            EXPECT_EQ(240, info.height);
        }
        SP_FRAME_INFO read;
        ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &index, &read));
        ASSERT_TRUE(frames[i].bytes == Feed::bytesAt(read.frame, read.frame_length));
        ASSERT_EQ(read.frame, read.body);
    }
    SP_Close(handle);
    std::lock_guard<std::mutex> guard(seen.lock);
    ASSERT_EQ(1u, seen.infos.size());
    const SP_FILE_INFO& info = seen.infos[0];
    EXPECT_EQ(made.bytes.size(), info.file_length);
    EXPECT_EQ(static_cast<int32_t>(frames.size()), info.video_frames);
    EXPECT_EQ(info.video_frames, info.total_frames);
    EXPECT_EQ(keys, info.key_frames);
    EXPECT_EQ(static_cast<int32_t>(largest), info.max_frame_length);
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Codecs, IfvFileTest, ::testing::ValuesIn(codecCases),
    [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// Collects what the reader hands its analyzer, with the frames' bytes.
class CIndexCollector : public IIndexCallBack {
public:
    int32_t OnIndex(SP_INDEX_INFO* index, SP_FRAME_INFO* frame) override
    {
        entries.push_back({ *index, *frame });
        bytes.push_back(Feed::bytesAt(frame->frame, frame->frame_length));
        return 0;
    }
    int32_t OnFileInfo(SP_FILE_INFO* info) override
    {
        infos.push_back(*info);
        return 0;
    }

    std::vector<SP_INDEX_ENTRY> entries;
    std::vector<std::string> bytes;
    std::vector<SP_FILE_INFO> infos;
};

std::vector<IfvTest::Frame> smallFrames(size_t n, size_t size = 20)
{
    std::vector<IfvTest::Frame> frames;
    for (size_t i = 0; i < n; ++i) {
        IfvTest::Frame f;
        f.bytes = std::string("\x00\x00\x00\x01\x41", 5) + std::string(size + i, static_cast<char>('a' + i));
        f.key = i % 4 == 0;
        f.time = static_cast<uint32_t>(i * 400);
        frames.push_back(f);
    }
    return frames;
}

struct Indexed {
    int32_t result = -1;
    CIndexCollector seen;
};

Indexed indexFile(const std::string& bytes, const std::string& name)
{
    const std::string path = tempPath(name);
    Orvik::Test::writeFile(path, bytes);
    CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path.c_str(), IFileManipulate::modeRead);
    Indexed indexed;
    CIfvFile reader;
    indexed.result = reader.ParseFile(&file, &indexed.seen);
    unlink(path.c_str());
    return indexed;
}

// Three data objects of four frames each (the last holds one).
TEST(IfvFileHandMadeTest, DamagedObjectsEndTheWalkWithAnError)
{
    IfvTest::Layout layout;
    layout.framesPerObject = 4;
    const std::vector<IfvTest::Frame> frames = smallFrames(9);
    const IfvTest::Made made = IfvTest::make(frames, layout);
    const uint32_t second = made.objects[1];
    const uint32_t third = made.objects[2];
    const struct {
        const char* name;
        // Field offset and value written there; 0 offset: no change.
        uint32_t at;
        uint32_t value;
        uint32_t at2;
        uint32_t value2;
        // Bytes kept of the file; 0: all.
        size_t cut;
        int32_t result;
        size_t indexed;
        bool fileInfo;
    } cases[] = {
        { "Whole", 0, 0, 0, 0, 0, 0, 9, true },
        // 0x0924924A x 28 is 24 in 32 bits: a table of under one entry.
        { "CountTimes28Overflows", second + 28, 0x0924924Au, 0, 0, 0, 9, 4, true },
        // A table as large as the object says, far beyond the file's bytes:
        // the whole entries read are indexed, the frames' bytes behind the
        // real table give an entry of a refused size.
        { "TableSizedByItsObjectNotTheFile", second + 16, 0xFFFFFFF0u, second + 28, (0xFFFFFFF0u - 48) / 28, 0, 9, 8,
            true },
        { "TableLargerThanItsObject", second + 28, (third - second - 48) / 28 + 1, 0, 0, 0, 9, 4, true },
        { "ObjectSmallerThanItsHeader", second + 16, 47, 0, 0, 0, 9, 4, true },
        { "ObjectOfSizeZero", second + 16, 0, 0, 0, 0, 9, 4, true },
        { "NoDataObjectGuid", second, 0x12345678u, 0, 0, 0, 9, 4, true },
        { "HeaderObjectGuid", 80 + 56, 0x12345678u, 0, 0, 0, 9, 0, false },
        { "HeaderObjectSizeZero", 80 + 16, 0, 0, 0, 0, 9, 0, false },
        { "DataObjectCutShort", 0, 0, 0, 0, third + 20, 10, 8, true },
        { "FrameTableCutShort", 0, 0, 0, 0, third + 48 + 10, 10, 8, true },
        // The last frame ends past the file: nothing of it is handed out.
        { "FrameCutShort", 0, 0, 0, 0, made.bytes.size() - 1, 10, 8, true },
        { "FrameOfNoBytes", made.entries[5] + 4, 0, 0, 0, 0, 9, 5, true },
        { "FrameBeyondTheBound", made.entries[5] + 4, 16 * 1024 * 1024 + 1, 0, 0, 0, 9, 5, true },
        { "FramePastTheFile", made.entries[5], 0xFFFFFF00u, 0, 0, 0, 10, 5, true },
        // The limit itself is read: the object that starts there is walked.
        { "DataLimitAtTheSecondObject", IfvTest::Made::dataLimitAt, second, 0, 0, 0, 0, 8, true },
        { "DataLimitBeforeTheSecondObject", IfvTest::Made::dataLimitAt, second - 1, 0, 0, 0, 0, 4, true },
        { "DataLimitAtTheFirstObject", IfvTest::Made::dataLimitAt, made.objects[0], 0, 0, 0, 0, 4, true },
        // Still within the limit at the end of the file.
        { "DataLimitPastTheFile", IfvTest::Made::dataLimitAt, 0x7FFFFFFF, 0, 0, 0, 10, 9, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = made.bytes;
        if (c.at != 0) {
            IfvTest::putLe32(&bytes, c.at, c.value);
        }
        if (c.at2 != 0) {
            IfvTest::putLe32(&bytes, c.at2, c.value2);
        }
        if (c.cut != 0) {
            bytes.resize(c.cut);
        }
        const Indexed indexed = indexFile(bytes, c.name);
        EXPECT_EQ(c.result, indexed.result);
        ASSERT_EQ(c.indexed, indexed.seen.entries.size());
        for (size_t i = 0; i < c.indexed; ++i) {
            EXPECT_TRUE(frames[i].bytes == indexed.seen.bytes[i]) << i;
            EXPECT_EQ(static_cast<int32_t>(i * 40), indexed.seen.entries[i].frame.timestamp);
        }
        ASSERT_EQ(c.fileInfo ? 1u : 0u, indexed.seen.infos.size());
        if (c.fileInfo) {
            EXPECT_EQ(static_cast<int32_t>(c.indexed), indexed.seen.infos[0].video_frames);
        }
    }
}

// A frame that cannot be read back whole is an error, and the record
// points at no bytes.
TEST(IfvFileHandMadeTest, FramesCutShortAreNotHandedOut)
{
    // Larger than what the file layer buffers, so the cut is seen.
    const std::vector<IfvTest::Frame> frames = smallFrames(9, 20000);
    const IfvTest::Made made = IfvTest::make(frames);
    const std::string path = tempPath("cut.ifv");
    Orvik::Test::writeFile(path, made.bytes);
    CSPSmartPtr<IFileManipulate> file = CreateFileManipulate(path.c_str(), IFileManipulate::modeRead);
    CIndexCollector seen;
    CIfvFile reader;
    ASSERT_EQ(0, reader.ParseFile(&file, &seen));
    ASSERT_EQ(9u, seen.entries.size());
    ASSERT_EQ(0, truncate(path.c_str(), made.offsets[8] + 3));
    for (size_t i : { size_t(2), size_t(8), size_t(3) }) {
        SCOPED_TRACE(i);
        SP_INDEX_ENTRY entry = seen.entries[i];
        const int32_t result = reader.ReadFrame(&entry.index, &entry.frame);
        if (i == 8) {
            EXPECT_EQ(10, result);
            EXPECT_EQ(nullptr, entry.frame.frame);
            EXPECT_EQ(nullptr, entry.frame.body);
        } else {
            ASSERT_EQ(0, result);
            EXPECT_TRUE(frames[i].bytes == Feed::bytesAt(entry.frame.frame, entry.frame.frame_length));
        }
    }
    unlink(path.c_str());
    EXPECT_EQ(6, reader.ReadFrame(nullptr, nullptr));
    int32_t progress = 0;
    EXPECT_EQ(0, reader.GetProgress(&progress));
    EXPECT_EQ(100, progress);
    EXPECT_EQ(6, reader.GetProgress(nullptr));
    EXPECT_EQ(13, reader.ParseFile(&file, nullptr));
}

// Readers on another thread take frames by index while the index grows.
TEST(IfvFileThreadTest, FramesReadByIndexDuringIndexing)
{
    std::vector<IfvTest::Frame> clip = clipFrames(h264Clip, "h264", 10);
    std::vector<IfvTest::Frame> frames;
    while (frames.size() < 6000) {
        for (const IfvTest::Frame& f : clip) {
            frames.push_back(f);
            frames.back().time = static_cast<uint32_t>(frames.size() * 400);
        }
    }
    const IfvTest::Made made = IfvTest::make(frames);
    const std::string path = tempPath("long.ifv");
    Orvik::Test::writeFile(path, made.bytes);
    // Halfway, indexing waits until the reader has read some frames, so
    // that reads and indexing overlap however the threads are scheduled.
    struct Gate {
        Seen seen;
        std::atomic<int> reads { 0 };
        std::atomic<int> indexed { 0 };
    } gate;
    Seen& seen = gate.seen;
    std::atomic<int>& reads = gate.reads;
    auto onGatedIndex = [](void* analyzer, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t progress, void* user) {
        Gate* g = static_cast<Gate*>(user);
        if (frame != nullptr && ++g->indexed == 3000) {
            waitFor([&] { return g->reads >= 20; });
        }
        return onIndex(analyzer, frame, index, progress, &g->seen);
    };
    SP_HANDLE handle = SP_OpenFileAuto(path.c_str(), onGatedIndex, &gate);
    ASSERT_NE(0, handle);
    std::atomic<bool> failed { false };
    std::thread reader([&] {
        while (!seen.ended) {
            int32_t count = 0;
            SP_GetIndexCount(handle, -1, &count);
            if (count == 0) {
                continue;
            }
            SP_INDEX_INFO index;
            SP_FRAME_INFO info;
            const int32_t n = count - 1;
            if (SP_GetIndexEntry(handle, n, &index, &info) != 0 || SP_ReadFrameByIndex(handle, &index, &info) != 0
                || frames[static_cast<size_t>(n)].bytes != Feed::bytesAt(info.frame, info.frame_length)) {
                failed = true;
            }
            ++reads;
        }
    });
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_GE(reads, 20);
    int32_t count = 0;
    EXPECT_EQ(0, SP_GetIndexCount(handle, -1, &count));
    EXPECT_EQ(static_cast<int32_t>(frames.size()), count);
    SP_Close(handle);
    unlink(path.c_str());
}

// IFV content as a stream: the frames of a bare H.264 stream, the last one
// handed on at the end.
TEST(IfvStreamTest, ReadAsABareH264Stream)
{
    const std::string clip = Orvik::Test::readFile(StreamSvr::Rig::clip(h264Clip, "h264"));
    const std::vector<IfvTest::Frame> frames = clipFrames(h264Clip, "h264", 10);
    SP_HANDLE handle = SP_CreateStreamParserByType(SP_STREAM_IFV, 0);
    ASSERT_NE(0, handle);
    std::vector<SP_FRAME_INFO> got;
    std::vector<std::string> bytes;
    auto take = [&] {
        SP_FRAME_INFO frame;
        while (SP_GetOneFrame(handle, &frame) == 0) {
            got.push_back(frame);
            bytes.push_back(Feed::bytesAt(frame.frame, frame.frame_length));
        }
    };
    std::string copy = clip;
    for (size_t at = 0; at < copy.size(); at += 4096) {
        ASSERT_EQ(0,
            SP_ParseData(handle, reinterpret_cast<uint8_t*>(&copy[at]),
                static_cast<int32_t>(std::min<size_t>(4096, copy.size() - at))));
        take();
    }
    SP_ParseEnd(handle);
    take();
    int32_t type = 0;
    EXPECT_EQ(0, SP_GetStreamType(handle, &type));
    EXPECT_EQ(SP_STREAM_IFV, type);
    SP_Close(handle);
    ASSERT_EQ(frames.size(), got.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(SP_STREAM_RAW_H264, got[i].stream_type);
        EXPECT_EQ(frames[i].key ? SP_VIDEO_I : SP_VIDEO_P, got[i].frame_sub_type) << i;
        EXPECT_TRUE(frames[i].bytes == bytes[i]) << i;
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
