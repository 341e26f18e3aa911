// File handles over VXAV recordings made of ffmpeg clips: the index holds
// every frame at its file offset, the flag counts are the frames' kinds,
// progress ends at 100, a key given after the open decrypts frames read
// back, and handles close while indexing runs, also from the index
// callback itself. Index readers run beside the index thread.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/FileIndexSupport.h"
#include "streamparser/tests/VxavStreamMaker.h"

namespace Orvik {
namespace StreamParser {
namespace {

using FileTest::InfoSeen;
using FileTest::onFileInfo;
using FileTest::onIndexQuiet;
using FileTest::waitFor;
using VxavTest::AccessUnit;
using VxavTest::ClipKind;
using VxavTest::MadeFrame;
using VxavTest::MakerOptions;

const char regionKey[] = "clip-region-key!";

MakerOptions encryptingOptions()
{
    MakerOptions options;
    options.encrypt = true;
    options.encryptConfig.algorithm = 0;
    options.encryptConfig.mode = 2;
    options.encryptConfig.offset = 16;
    options.encryptConfig.length = 170;
    memcpy(options.encryptConfig.key, regionKey, 16);
    return options;
}

struct Recording {
    std::string path;
    std::vector<MadeFrame> frames;
    std::vector<int64_t> offsets;
};

// A recording of exactly count frames: the clips' units over and over.
const Recording& recording(size_t count)
{
    // Made once per process, removed at its exit.
    static struct Made : std::map<size_t, Recording> {
        ~Made()
        {
            for (const auto& entry : *this) {
                unlink(entry.second.path.c_str());
            }
        }
    } made;
    auto found = made.find(count);
    if (found != made.end()) {
        return found->second;
    }
    const std::vector<AccessUnit> video = VxavTest::clipUnits(ClipKind::H264, VxavTest::elementaryClip(ClipKind::H264, 4));
    const std::vector<AccessUnit> audio = VxavTest::clipUnits(ClipKind::Aac, VxavTest::elementaryClip(ClipKind::Aac, 4));
    const std::vector<AccessUnit> cycle = VxavTest::interleave(video, audio);
    std::vector<AccessUnit> units;
    for (size_t i = 0; units.size() < count; ++i) {
        units.push_back(cycle[i % cycle.size()]);
    }
    Recording r;
    r.frames = VxavTest::makeFrames(units, encryptingOptions());
    std::string file;
    for (const MadeFrame& frame : r.frames) {
        r.offsets.push_back(static_cast<int64_t>(file.size()));
        file += frame.bytes;
    }
    r.path = ::testing::TempDir() + "recording-" + std::to_string(getpid()) + "-" + std::to_string(count) + ".vxav";
    Orvik::Test::writeFile(r.path, file);
    return made.emplace(count, std::move(r)).first->second;
}

// What the index callback saw; callbacks come on the index thread.
struct Seen {
    std::mutex lock;
    std::vector<int32_t> progress;
    size_t frames = 0;
    std::atomic<bool> ended { false };
    std::atomic<int> afterEnd { 0 };
};

int32_t onIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t progress, void* user)
{
    Seen* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    if (seen->ended) {
        ++seen->afterEnd;
    }
    seen->progress.push_back(progress);
    if (frame == nullptr && index == nullptr) {
        seen->ended = true;
    } else {
        ++seen->frames;
    }
    return 0;
}

int kindOf(const MadeFrame& frame)
{
    switch (frame.unit.type) {
    case 'I':
        return 0x01;
    case 'P':
        return 0x02;
    case 'B':
        return 0x04;
    default:
        return 0x08;
    }
}

TEST(FileAnalyzerTest, TenThousandFramesIndexedAtTheirOffsets)
{
    const Recording& r = recording(10000);
    const std::string file = Orvik::Test::readFile(r.path);
    Seen seen;
    SP_HANDLE handle = SP_OpenFileAuto(r.path.c_str(), onIndex, &seen);
    ASSERT_NE(0, handle);
    // Given after the open, while the file is being indexed.
    ASSERT_EQ(0, SP_SetFileDecryptKey(handle, 1, reinterpret_cast<const uint8_t*>(regionKey), 16));
    ASSERT_TRUE(waitFor([&] { return seen.ended.load(); }));
    int32_t progress = -1;
    ASSERT_EQ(0, SP_GetProgress(handle, &progress));
    EXPECT_EQ(100, progress);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        EXPECT_EQ(r.frames.size(), seen.frames);
        EXPECT_EQ(100, seen.progress.back());
        for (size_t i = 1; i < seen.progress.size(); ++i) {
            ASSERT_LE(seen.progress[i - 1], seen.progress[i]) << i;
        }
        EXPECT_LT(seen.progress[seen.progress.size() - 2], 100);
    }

    // The flag table: one bit per kind, -1 all, 0 none.
    std::map<int, int32_t> expected;
    for (const MadeFrame& frame : r.frames) {
        ++expected[kindOf(frame)];
    }
    ASSERT_GT(expected[0x04], 0);
    const struct {
        int32_t flags;
        int32_t count;
    } flagCases[] = {
        { -1, static_cast<int32_t>(r.frames.size()) },
        { 0, 0 },
        { 0x01, expected[0x01] },
        { 0x02, expected[0x02] },
        { 0x04, expected[0x04] },
        { 0x08, expected[0x08] },
        { 0x10, 0 },
        { 0x09, expected[0x01] + expected[0x08] },
        { 0x07, expected[0x01] + expected[0x02] + expected[0x04] },
    };
    for (const auto& c : flagCases) {
        int32_t count = -1;
        ASSERT_EQ(0, SP_GetIndexCount(handle, c.flags, &count));
        EXPECT_EQ(c.count, count) << "flags " << c.flags;
    }

    size_t decrypted = 0;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        SCOPED_TRACE(i);
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, static_cast<int32_t>(i), &index, &info));
        ASSERT_EQ(r.offsets[i], index.frame_offset);
        ASSERT_EQ(r.frames[i].bytes.size(), static_cast<size_t>(info.frame_length));
        ASSERT_TRUE(file.compare(static_cast<size_t>(index.frame_offset), r.frames[i].bytes.size(), r.frames[i].bytes) == 0);
        ASSERT_EQ(kindOf(r.frames[i]) == 0x08 ? SP_FRAME_AUDIO : SP_FRAME_VIDEO, info.frame_type);
        if (r.frames[i].encrypted || i % 97 == 0) {
            SP_INDEX_INFO again = index;
            SP_FRAME_INFO read;
            ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &again, &read));
            ASSERT_EQ(r.frames[i].unit.bytes, Feed::bytesAt(read.body, read.body_length));
            decrypted += r.frames[i].encrypted ? 1 : 0;
        }
    }
    EXPECT_GT(decrypted, 100u);
    SP_INDEX_INFO index;
    SP_FRAME_INFO info;
    EXPECT_EQ(7, SP_GetIndexEntry(handle, static_cast<int32_t>(r.frames.size()), &index, &info));
    EXPECT_EQ(7, SP_GetIndexEntry(handle, -1, &index, &info));
    EXPECT_EQ(7, SP_GetLastError(handle));
    index.frame_offset = r.offsets[1] + 1;
    EXPECT_EQ(14, SP_ReadFrameByIndex(handle, &index, &info));
    EXPECT_EQ(6, SP_ReadFrameByIndex(handle, nullptr, &info));

    // The first matching entries, in index order.
    std::vector<SP_INDEX_INFO> indexes(5);
    std::vector<SP_FRAME_INFO> frames(5);
    int32_t got = 0;
    ASSERT_EQ(0, SP_GetIndexEntries(handle, 0x01, indexes.data(), frames.data(), 5, &got));
    EXPECT_EQ(5, got);
    size_t n = 0;
    for (size_t i = 0; i < r.frames.size() && n < 5; ++i) {
        if (kindOf(r.frames[i]) == 0x01) {
            EXPECT_EQ(r.offsets[i], indexes[n++].frame_offset);
        }
    }
    ASSERT_EQ(0, SP_GetIndexEntries(handle, 0x10, indexes.data(), nullptr, 5, &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, SP_Close(handle));
    EXPECT_EQ(0, seen.afterEnd.load());
}

// A frame that cannot be read back says so.
TEST(FileAnalyzerTest, AFrameThatCannotBeReadBackIsAnError)
{
    const Recording& r = recording(300);
    const std::string path = r.path + ".short";
    Orvik::Test::writeFile(path, Orvik::Test::readFile(r.path));
    Seen seen;
    SP_HANDLE handle = SP_OpenFile(SP_STREAM_VXAV, path.c_str(), onIndex, &seen);
    ASSERT_NE(0, handle);
    ASSERT_TRUE(waitFor([&] { return seen.ended.load(); }));
    ASSERT_EQ(0, truncate(path.c_str(), r.offsets[200]));
    for (size_t i : { size_t(10), size_t(250) }) {
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        ASSERT_EQ(0, SP_GetIndexEntry(handle, static_cast<int32_t>(i), &index, &info));
        EXPECT_EQ(i < 200 ? 0 : 10, SP_ReadFrameByIndex(handle, &index, &info)) << i;
    }
    SP_Close(handle);
    unlink(path.c_str());
}

TEST(FileAnalyzerTest, OpensThatFailAndRanges)
{
    const Recording& r = recording(300);
    const std::string whole = Orvik::Test::readFile(r.path);
    // Too short to detect, but readable as what it is.
    const std::string small = r.path + ".small";
    size_t cut = 0;
    while (r.offsets[cut + 1] < 3000) {
        ++cut;
    }
    Orvik::Test::writeFile(small, whole.substr(0, static_cast<size_t>(r.offsets[cut])));
    EXPECT_EQ(0, SP_OpenFileAuto(small.c_str(), nullptr, nullptr));
    Seen seen;
    SP_HANDLE handle = SP_OpenFile(SP_STREAM_VXAV, small.c_str(), onIndex, &seen);
    ASSERT_NE(0, handle);
    ASSERT_TRUE(waitFor([&] { return seen.ended.load(); }));
    int32_t count = -1;
    EXPECT_EQ(0, SP_GetIndexCount(handle, -1, &count));
    EXPECT_EQ(static_cast<int32_t>(cut), count);
    SP_Close(handle);
    unlink(small.c_str());

    EXPECT_EQ(0, SP_OpenFileAuto((r.path + ".missing").c_str(), nullptr, nullptr));
    EXPECT_EQ(0, SP_OpenFile(SP_STREAM_TS, r.path.c_str(), nullptr, nullptr));
    EXPECT_EQ(0, SP_OpenFileAuto(nullptr, nullptr, nullptr));

    // Ranges: a negative value keeps none; a zero length indexes nothing.
    const struct {
        int64_t start;
        int64_t length;
        int32_t frames;
    } ranges[] = {
        { -1, 100, 300 },
        { 0, -1, 300 },
        { 0, 0, 0 },
        { r.offsets[100], r.offsets[150] - r.offsets[100], 50 },
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
        Seen ranged;
        SP_HANDLE h = SP_OpenFileRange(r.path.c_str(), onIndex, &ranged, c.start, c.length);
        ASSERT_NE(0, h);
        ASSERT_TRUE(waitFor([&] { return ranged.ended.load(); }));
        EXPECT_EQ(0, SP_GetIndexCount(h, -1, &count));
        EXPECT_EQ(c.frames, count);
        SP_INDEX_INFO index;
        SP_FRAME_INFO info;
        if (c.frames == 0) {
            EXPECT_EQ(14, SP_GetIndexEntry(h, 0, &index, &info));
        } else if (c.start > 0) {
            ASSERT_EQ(0, SP_GetIndexEntry(h, 0, &index, &info));
            EXPECT_EQ(r.offsets[100], index.frame_offset);
        }
        SP_Close(h);
    }

    // A stream handle is no file handle.
    SP_HANDLE stream = SP_CreateStreamParser(0);
    int32_t progress = 0;
    EXPECT_EQ(1, SP_GetProgress(stream, &progress));
    EXPECT_EQ(1, SP_GetIndexCount(stream, -1, &count));
    SP_Close(stream);
}


// The file's statistics come once, at the end of indexing.
TEST(FileAnalyzerTest, FileInformationOnceAtTheEnd)
{
    const Recording& r = recording(300);
    InfoSeen seen;
    SP_HANDLE handle = SP_OpenFileEx(0, r.path.c_str(), onIndexQuiet, onFileInfo, &seen);
    ASSERT_NE(0, handle);
    ASSERT_TRUE(waitFor([&] {
        int32_t progress = 0;
        SP_GetProgress(handle, &progress);
        std::lock_guard<std::mutex> guard(seen.lock);
        return progress == 100 && !seen.infos.empty();
    }));
    SP_Close(handle);
    int32_t video = 0;
    int32_t audio = 0;
    int32_t key = 0;
    uint32_t largest = 0;
    for (const MadeFrame& frame : r.frames) {
        (kindOf(frame) == 0x08 ? audio : video) += 1;
        key += kindOf(frame) == 0x01 ? 1 : 0;
        largest = std::max(largest, static_cast<uint32_t>(frame.bytes.size()));
    }
    ASSERT_EQ(1u, seen.infos.size());
    const SP_FILE_INFO& info = seen.infos[0];
    EXPECT_EQ(static_cast<uint32_t>(Orvik::Test::fileSize(r.path)), info.file_length);
    EXPECT_EQ(video, info.video_frames);
    EXPECT_EQ(audio, info.audio_frames);
    EXPECT_EQ(key, info.key_frames);
    EXPECT_EQ(largest, static_cast<uint32_t>(info.max_frame_length));
}

// Readers of the index on other threads while it grows, then closes while
// indexing runs.
TEST(FileAnalyzerTest, IndexReadersAndClosesDuringIndexing)
{
    const Recording& r = recording(10000);
    Seen seen;
    SP_HANDLE handle = SP_OpenFileAuto(r.path.c_str(), onIndex, &seen);
    ASSERT_NE(0, handle);
    std::atomic<bool> failed { false };
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            int32_t seenCount = 0;
            while (!seen.ended) {
                int32_t count = 0;
                SP_GetIndexCount(handle, -1, &count);
                if (count < seenCount) {
                    failed = true;
                }
                seenCount = count;
                if (count > 0) {
                    SP_INDEX_INFO index;
                    SP_FRAME_INFO info;
                    const int32_t n = (count - 1) / (t + 1);
                    if (SP_GetIndexEntry(handle, n, &index, &info) != 0 || index.frame_offset != r.offsets[n]) {
                        failed = true;
                    }
                    SP_INDEX_INFO again = index;
                    if (SP_ReadFrameByIndex(handle, &again, &info) != 0) {
                        failed = true;
                    }
                }
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_FALSE(failed);
    SP_Close(handle);

    // Closed at once, and after some frames: no callback comes afterwards.
    for (size_t after : { size_t(0), size_t(50), size_t(3000) }) {
        SCOPED_TRACE(after);
        Seen early;
        SP_HANDLE h = SP_OpenFileAuto(r.path.c_str(), onIndex, &early);
        ASSERT_NE(0, h);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> guard(early.lock);
            return early.frames >= after || early.ended;
        }));
        EXPECT_EQ(0, SP_Close(h));
        size_t frames = 0;
        {
            std::lock_guard<std::mutex> guard(early.lock);
            frames = early.frames;
        }
        int32_t progress = 0;
        EXPECT_EQ(1, SP_GetProgress(h, &progress));
        std::lock_guard<std::mutex> guard(early.lock);
        EXPECT_EQ(frames, early.frames);
    }
}

int indexThreads()
{
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            n += Orvik::Test::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm") == "SPIndex\n" ? 1 : 0;
        }
    }
    closedir(tasks);
    return n;
}

struct Closer {
    std::atomic<SP_HANDLE> handle { 0 };
    std::atomic<int> calls { 0 };
    std::atomic<int> closeResult { -1 };
    std::atomic<bool> returned { false };
};

int32_t closeFromCallback(void*, SP_FRAME_INFO*, SP_INDEX_INFO*, int32_t, void* user)
{
    Closer* closer = static_cast<Closer*>(user);
    if (++closer->calls == 20) {
        // The open call may not have answered the handle yet.
        while (closer->handle == 0) {
            std::this_thread::yield();
        }
        closer->closeResult = SP_Close(closer->handle);
        closer->returned = true;
    }
    return 0;
}

// Closing the handle from its own index callback returns; no callback
// follows and the index thread ends.
TEST(FileAnalyzerTest, CloseFromInsideTheIndexCallback)
{
    const Recording& r = recording(10000);
    ASSERT_TRUE(waitFor([] { return indexThreads() == 0; }));
    Closer closer;
    SP_HANDLE handle = SP_OpenFileAuto(r.path.c_str(), closeFromCallback, &closer);
    ASSERT_NE(0, handle);
    closer.handle = handle;
    ASSERT_TRUE(waitFor([&] { return closer.returned.load(); }));
    EXPECT_EQ(0, closer.closeResult.load());
    ASSERT_TRUE(waitFor([] { return indexThreads() == 0; }));
    EXPECT_EQ(20, closer.calls.load());
    int32_t count = 0;
    EXPECT_EQ(1, SP_GetIndexCount(handle, -1, &count));
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
