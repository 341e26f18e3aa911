// MP4 and QuickTime files that ffmpeg writes, opened as file handles:
// ffprobe's packets are the oracle for the index (count and key flags per
// stream, decode times), ffmpeg's own stream copy (with the Annex B and
// extradata filters, or the ADTS muxer) for the bytes read back by index.
// Also the creation time of 32- and 64-bit movie headers, cut and broken
// files, and frames read back while the index thread runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/TestSupport.h"
#include "streamparser/StreamParserApi.h"
#include "streamparser/tests/FileIndexSupport.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Test::commandOutput;
using Test::readFile;
using Test::writeFile;

// A private folder for the fixtures of this process, removed at its exit.
const std::string& fixtureDir()
{
    static struct Dir {
        std::string path;
        Dir()
        {
            std::string pattern = ::testing::TempDir() + "mp4file-XXXXXX";
            // mkdtemp writes the real name over the X's, so it needs a writable buffer with a
            // closing zero.
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            path = mkdtemp(name.data()) != nullptr ? std::string(name.data()) + "/" : ::testing::TempDir();
        }
        ~Dir() { commandOutput("rm -rf '" + path + "'"); }
    } dir;
    return dir.path;
}

// An ffmpeg-made file of the given name, made once per process.
std::string makeFile(const std::string& name, const std::string& arguments)
{
    static std::mutex lock;
    static std::map<std::string, std::string> made;
    // Held while ffmpeg runs, so a second thread that asks for the same file waits for the
    // finished one instead of finding half of it.
    std::lock_guard<std::mutex> guard(lock);
    // Only the name is looked up, not the arguments. Tests that share a name must pass the same
    // arguments, or the later one silently gets the earlier one's file.
    auto found = made.find(name);
    if (found != made.end()) {
        return found->second;
    }
    const std::string path = fixtureDir() + name;
    commandOutput("ffmpeg -nostdin -v error -y " + arguments + " '" + path + "' 2>&1");
    // A failure is remembered too, as an empty path: ffmpeg is not run again for that name, and
    // callers check for the empty string.
    return made.emplace(name, Test::fileSize(path) > 0 ? path : std::string()).first->second;
}

// Neither this source nor the next ends by itself, so each use needs a -t. The trailing space lets
// further arguments be appended. Both strings must stay above the cases table, which is built from
// them when the program starts.
const std::string videoIn = "-f lavfi -i testsrc=size=160x120:rate=25 ";
const std::string audioIn = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";

// What the index callback saw, on the index thread.
struct Seen {
    // Polled by the test's thread without the lock, hence atomic. The file info is read only after
    // waiting for this flag.
    std::atomic<bool> ended { false };
    std::mutex lock;
    SP_FILE_INFO info {};
    bool gotInfo = false;
};

// Instantiated for Seen, so the user pointer given along with it must point to a Seen.
const SP_INDEX_CALLBACK onIndex = FileTest::onIndexEnded<Seen>;

int32_t onFileInfo(void*, SP_FILE_INFO* info, void* user)
{
    Seen* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> guard(seen->lock);
    // Copies the structure, so the test does not rely on the callback's pointer after the return.
    seen->info = *info;
    seen->gotInfo = true;
    return 0;
}

// The MP4 cases index longer clips.
template <typename Condition>
bool waitFor(Condition condition)
{
    return FileTest::waitFor(condition, 180);
}

// A file handle, indexed to the end.
class CIndexedFile {
public:
    explicit CIndexedFile(const std::string& path, int32_t type = 0)
    {
        // The index thread gets the address of m_seen, which is why the object cannot be copied.
        // The destructor closes the handle first, and only then do the members go away.
        m_handle = SP_OpenFileEx(type, path.c_str(), onIndex, onFileInfo, &m_seen);
        if (m_handle == 0) {
            return;
        }
        // Entries are fetched only after this wait. If it runs out, m_ended stays false and
        // opened() tells the test so, as it does when the file could not be opened at all.
        m_ended = waitFor([this] { return m_seen.ended.load(); });
        m_error = SP_GetLastError(m_handle);
        int32_t count = 0;
        SP_GetIndexCount(m_handle, -1, &count);
        m_entries.resize(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            SP_GetIndexEntry(m_handle, i, &m_entries[i].index, &m_entries[i].frame);
        }
    }
    ~CIndexedFile()
    {
        if (m_handle != 0) {
            SP_Close(m_handle);
        }
    }
    CIndexedFile(const CIndexedFile&) = delete;
    CIndexedFile& operator=(const CIndexedFile&) = delete;

    bool opened() const { return m_handle != 0 && m_ended; }
    int32_t error() const { return m_error; }
    const SP_FILE_INFO& info() const { return m_seen.info; }
    bool gotInfo() const { return m_seen.gotInfo; }
    // Keeps the order of the index, so entry i here can be compared with packet i of ffmpeg's
    // stream of that kind.
    std::vector<SP_INDEX_ENTRY> entries(int32_t frameType) const
    {
        std::vector<SP_INDEX_ENTRY> kept;
        for (const SP_INDEX_ENTRY& entry : m_entries) {
            if (entry.frame.frame_type == frameType) {
                kept.push_back(entry);
            }
        }
        return kept;
    }
    // The frame's bytes read back by index; the result in *result.
    std::string read(SP_INDEX_ENTRY entry, int32_t* result, SP_FRAME_INFO* out = nullptr) const
    {
        *result = SP_ReadFrameByIndex(m_handle, &entry.index, &entry.frame);
        if (out != nullptr) {
            *out = entry.frame;
        }
        if (*result != 0 || entry.frame.frame == nullptr) {
            return std::string();
        }
        return std::string(reinterpret_cast<const char*>(entry.frame.frame), static_cast<size_t>(entry.frame.frame_length));
    }
    SP_HANDLE handle() const { return m_handle; }

private:
    Seen m_seen;
    SP_HANDLE m_handle = 0;
    bool m_ended = false;
    int32_t m_error = -1;
    std::vector<SP_INDEX_ENTRY> m_entries;
};

struct Packet {
    double dts;
    bool key;
};

// ffprobe's packets of the first stream of a kind ("v" or "a").
std::vector<Packet> probePackets(const std::string& path, const char* kind)
{
    std::vector<Packet> packets;
    std::istringstream lines(commandOutput(std::string("ffprobe -v error -select_streams ") + kind
        + ":0 -show_entries packet=dts_time,flags -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        // A line such as "0.040000,K__" gives 0.04 seconds and a key frame. Should the comma end
        // the line, the index after it is the string's closing zero and the packet counts as no
        // key frame.
        packets.push_back({ atof(line.substr(0, comma).c_str()), line[comma + 1] == 'K' });
    }
    return packets;
}

// ffmpeg's packets of the first stream of a kind after a stream copy
// through the filter, each packet's bytes.
std::vector<std::string> copiedPackets(const std::string& path, const char* kind, const std::string& filter)
{
    // The start of two commands: one writes the packets' bytes back to back, the other lists their
    // sizes. Both have to go through the same filter, or the sizes would not fit the bytes.
    const std::string copy = std::string("ffmpeg -nostdin -v error -i '") + path + "' -map 0:" + kind + ":0 -c copy "
        + (filter.empty() ? "" : std::string("-bsf:") + kind + " " + filter + " ");
    const std::string out = path + "." + kind + ".bin";
    commandOutput(copy + "-f data -y '" + out + "'");
    const std::string bytes = readFile(out);
    std::vector<std::string> packets;
    size_t at = 0;
    for (const auto& row : Test::frameMd5Rows(commandOutput(copy + "-f framemd5 -"))) {
        const size_t size = row.size() > 4 ? static_cast<size_t>(atol(row[4].c_str())) : 0;
        // Cuts the joined bytes by the listed sizes: 700 and then 120 give bytes 0 to 699 and 700
        // to 819. A row with too few columns counts as an empty packet and moves nothing.
        packets.push_back(bytes.substr(at, size));
        at += size;
    }
    return packets;
}

// The AAC frames ffmpeg's ADTS muxer writes, each with its header.
std::vector<std::string> adtsFrames(const std::string& path)
{
    const std::string out = path + ".aac";
    commandOutput("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -c copy -f adts -y '" + out + "'");
    const std::string bytes = readFile(out);
    std::vector<std::string> frames;
    for (size_t at = 0; at + 7 <= bytes.size();) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        // The frame length has 13 bits spread over three bytes and includes the header. With the
        // low bits of byte 3 at 0, byte 4 at 0x17 and byte 5 at 0x40 it is 0 + 184 + 2 = 186.
        const size_t length = (size_t(b[3] & 3) << 11) | (size_t(b[4]) << 3) | (b[5] >> 5);
        // A length shorter than the header is no frame, and a length of 0 would keep the loop on
        // the same spot for good.
        if (length < 7) {
            break;
        }
        frames.push_back(bytes.substr(at, length));
        at += length;
    }
    return frames;
}

// With None the frames are compared byte for byte; the other two choose how a NAL unit's type is
// read.
enum class Nal { None, H264, H265 };

// The NAL units of an Annex B frame, parameter sets first (in their
// order), then the others in theirs: ffmpeg puts the sets just before the
// first key slice, this reader in front of the frame; both start codes
// (3 and 4 bytes) are taken alike.
std::vector<std::string> nalUnits(const std::string& frame, Nal kind)
{
    std::vector<std::string> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= frame.size(); ++i) {
        // Finds the 3-byte start code. Of a 4-byte one it matches the last three bytes, and the
        // zero in front is left on the end of the unit before.
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
            if (start != std::string::npos) {
                units.push_back(frame.substr(start, i - start));
            }
            start = i + 3;
            // Together with the loop's own step this moves past the whole start code.
            i += 2;
        }
    }
    if (start != std::string::npos) {
        units.push_back(frame.substr(start));
    }
    for (std::string& unit : units) {
        // Removes the zero left over from a 4-byte start code. A NAL unit itself never ends in a
        // zero byte, so nothing of its content is lost.
        while (!unit.empty() && unit.back() == 0) {
            unit.pop_back();
        }
    }
    auto isSet = [kind](const std::string& unit) {
        if (unit.empty()) {
            return false;
        }
        // H.264 keeps the type in the low five bits: 0x67 gives 7, an SPS. H.265 keeps it in the
        // six bits above the lowest one: 0x40 gives 32, a VPS.
        const int type = kind == Nal::H264 ? unit[0] & 0x1F : (static_cast<uint8_t>(unit[0]) >> 1) & 0x3F;
        return kind == Nal::H264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
    };
    // The stable form is needed because the order within the sets and within the other units is
    // part of the comparison. Only the place of the sets relative to the rest is levelled out.
    std::stable_partition(units.begin(), units.end(), isSet);
    return units;
}

bool sameFrame(const std::string& ours, const std::string& theirs, Nal kind)
{
    return kind == Nal::None ? ours == theirs : nalUnits(ours, kind) == nalUnits(theirs, kind);
}

// Tells where the expected audio comes from: Adts takes the frames with the headers ffmpeg's muxer
// adds, Raw the packets as they are in the file, and None says that there is no audio.
enum class Audio { None, Adts, Raw };

// One row of the parameter table. The name becomes part of the test's name, where GoogleTest takes
// only letters, digits and underscores. An empty videoFilter means a copy without any filter.
struct Mp4Case {
    const char* name;
    const char* file;
    std::string arguments;
    Nal nal;
    const char* videoFilter;
    Audio audio;
};

// The rows vary the place of the moov (in front, at the end, in fragments), the codecs and the
// container. Where -g 12 is given, three seconds at 25 frames make 75 frames, so key frames also
// occur after the first.
const Mp4Case cases[] = {
    { "H264AacFaststart", "h264-aac-faststart.mp4",
        videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -movflags +faststart", Nal::H264,
        "h264_mp4toannexb", Audio::Adts },
    { "H264AacMoovAtEnd", "h264-aac-end.mp4", videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac",
        Nal::H264, "h264_mp4toannexb", Audio::Adts },
    { "H264AacFragmented", "h264-aac-frag.mp4",
        videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -movflags frag_keyframe+empty_moov",
        Nal::H264, "h264_mp4toannexb", Audio::Adts },
    { "Hvc1Aac", "hvc1-aac.mp4",
        videoIn + audioIn + "-t 3 -c:v libx265 -tag:v hvc1 -x265-params log-level=none:keyint=12 -c:a aac", Nal::H265,
        "hevc_mp4toannexb", Audio::Adts },
    { "Mpeg4Aac", "mpeg4-aac.mp4", videoIn + audioIn + "-t 3 -c:v mpeg4 -g 12 -c:a aac", Nal::None,
        "dump_extra=freq=keyframe", Audio::Adts },
    { "MjpegInMp4", "mjpeg.mp4", videoIn + "-t 2 -c:v mjpeg", Nal::None, "", Audio::None },
    { "MjpegAlawMov", "mjpeg-alaw.mov", videoIn + audioIn + "-t 2 -c:v mjpeg -c:a pcm_alaw -ar 8000 -ac 1", Nal::None,
        "", Audio::Raw },
    { "H264Mp3Mp4", "h264-mp3.mp4", videoIn + audioIn + "-t 3 -c:v libx264 -pix_fmt yuv420p -c:a libmp3lame",
        Nal::H264, "h264_mp4toannexb", Audio::Raw },
    { "H264Mp3Mov", "h264-mp3.mov", videoIn + audioIn + "-t 3 -c:v libx264 -pix_fmt yuv420p -c:a libmp3lame",
        Nal::H264, "h264_mp4toannexb", Audio::Raw },
    // A media time scale of 10^9 makes the track header's duration 64-bit.
    { "H264WideMediaHeader", "h264-mdhd1.mp4",
        videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -video_track_timescale 1000000000",
        Nal::H264, "h264_mp4toannexb", Audio::Adts },
};

class Mp4FileTest : public ::testing::TestWithParam<Mp4Case> {};

bool isKey(const SP_FRAME_INFO& frame)
{
    return frame.frame_sub_type == SP_VIDEO_I || frame.frame_sub_type == SP_VIDEO_JPEG;
}

// Works down in stages: the number of entries first, then key flag, time and bytes of each one.
// The size checks must stay fatal, because the loops use one index for both lists.
TEST_P(Mp4FileTest, IndexAndFramesEqualFfmpeg)
{
    const Mp4Case& c = GetParam();
    const std::string path = makeFile(c.file, c.arguments);
    ASSERT_FALSE(path.empty()) << "ffmpeg made no " << c.file;
    CIndexedFile file(path);
    ASSERT_TRUE(file.opened());
    EXPECT_EQ(0, file.error());

    const std::vector<SP_INDEX_ENTRY> video = file.entries(SP_FRAME_VIDEO);
    const std::vector<Packet> videoPackets = probePackets(path, "v");
    ASSERT_EQ(videoPackets.size(), video.size());
    const std::vector<std::string> videoBytes = copiedPackets(path, "v", c.videoFilter);
    ASSERT_EQ(video.size(), videoBytes.size());
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(videoPackets[i].key, isKey(video[i].frame)) << "video frame " << i;
        // Times are compared relative to the first frame, since ffprobe may begin below zero when
        // the stream has B-frames. The tolerance of 1 ms allows for the index holding whole
        // milliseconds.
        const double ms = (videoPackets[i].dts - videoPackets[0].dts) * 1000;
        EXPECT_NEAR(ms, video[i].frame.timestamp - video[0].frame.timestamp, 1.0) << "video frame " << i;
        int32_t result = -1;
        const std::string bytes = file.read(video[i], &result);
        ASSERT_EQ(0, result) << "video frame " << i;
        // Prints the two lengths only, as the frames themselves are binary and long.
        EXPECT_TRUE(sameFrame(bytes, videoBytes[i], c.nal)) << "video frame " << i << " of " << bytes.size()
                                                            << " bytes, ffmpeg's of " << videoBytes[i].size();
    }

    const std::vector<SP_INDEX_ENTRY> audio = file.entries(SP_FRAME_AUDIO);
    const std::vector<Packet> audioPackets = probePackets(path, "a");
    ASSERT_EQ(audioPackets.size(), audio.size());
    // The check above has already shown that neither side has audio. Returning here also skips the
    // file info checks at the end.
    if (c.audio == Audio::None) {
        return;
    }
    const std::vector<std::string> audioBytes = c.audio == Audio::Adts ? adtsFrames(path) : copiedPackets(path, "a", "");
    ASSERT_EQ(audio.size(), audioBytes.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        int32_t result = -1;
        const std::string bytes = file.read(audio[i], &result);
        ASSERT_EQ(0, result) << "audio frame " << i;
        EXPECT_EQ(audioBytes[i], bytes) << "audio frame " << i;
    }
    ASSERT_TRUE(file.gotInfo());
    EXPECT_EQ(static_cast<int32_t>(video.size()), file.info().video_frames);
    EXPECT_EQ(static_cast<int32_t>(audio.size()), file.info().audio_frames);
}

INSTANTIATE_TEST_SUITE_P(Files, Mp4FileTest, ::testing::ValuesIn(cases),
    [](const ::testing::TestParamInfo<Mp4Case>& info) { return std::string(info.param.name); });

// The movie header rewritten as version 1 (64-bit times) with this
// creation time; the moov is the file's last box, so no sample moves.
std::string withWideMovieHeader(const std::string& file, uint64_t creation)
{
    // The type stands four bytes into a box, so going back four gives the start. Searching from
    // the end finds the real moov even if the media data holds the same letters. The file must
    // contain both boxes, as a failed search is not caught.
    const size_t moov = file.rfind("moov") - 4;
    const size_t mvhd = file.find("mvhd", moov) - 4;
    auto u32 = [&](size_t at) {
        // Each char goes through uint8_t first; where char is signed, a byte from 0x80 up would
        // otherwise spread its sign over the upper bits.
        return uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16
            | uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
    };
    auto be = [](uint64_t value, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i) {
            out.push_back(static_cast<char>(value >> (8 * i)));
        }
        return out;
    };
    // Creation time, modification time and duration grow from 4 to 8 bytes each, so the header
    // goes from 108 to 120 bytes. Flags, time scale and the last 80 bytes are taken over
    // unchanged. The modification time gets the same value as the creation time.
    std::string header = be(120, 4) + "mvhd" + std::string(1, '\1') + file.substr(mvhd + 9, 3) + be(creation, 8)
        + be(creation, 8) + file.substr(mvhd + 20, 4) + be(u32(mvhd + 24), 8) + file.substr(mvhd + 28, 80);
    std::string out = file.substr(0, mvhd) + header + file.substr(mvhd + 108);
    // The enclosing moov grows by the same 12 bytes. Its position is still right in the new string
    // because it lies before the part that was replaced.
    const std::string size = be(u32(moov) + 12, 4);
    out.replace(moov, 4, size);
    return out;
}

// The date ffprobe gives, in the zone pinned to UTC+8.
struct tm probedLocalTime(const std::string& path)
{
    const std::string text = commandOutput("ffprobe -v error -show_entries format_tags=creation_time -of csv=p=0 '"
        + path + "'");
    struct tm utc = {};
    strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    // Adds the eight hours by hand and splits the result as UTC, so the expectation does not
    // depend on the process's zone. 1999-12-31 23:59:59 becomes 2000-01-01 07:59:59, which changes
    // the day, the month and the year.
    const time_t instant = timegm(&utc) + 8 * 3600;
    struct tm local = {};
    gmtime_r(&instant, &local);
    return local;
}

TEST(Mp4FileTimeTest, CreationTimeEqualsFfprobes)
{
    // POSIX counts zones westwards, so UTC-8 means eight hours ahead of UTC. It has to be set
    // before a file is opened, and it stays set for the rest of the process.
    setenv("TZ", "UTC-8", 1);
    tzset();
    // This file is chosen because its moov comes last, as withWideMovieHeader needs: growing it
    // then leaves the sample offsets valid.
    const std::string base = makeFile("h264-aac-end.mp4",
        videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(base.empty());
    const struct {
        const char* name;
        const char* creation;
        // Seconds since 1904 for a version-1 header; 0 keeps ffmpeg's.
        uint64_t wide;
    } timeCases[] = {
        { "created-2023.mp4", "2023-05-06T07:08:09Z", 0 },
        { "created-1999.mp4", "1999-12-31T23:59:59Z", 0 },
        // 2046-03-04 05:06:07 UTC, beyond 32 bits.
        { "created-2046-wide.mp4", nullptr, 4481514367ull },
    };
    for (const auto& t : timeCases) {
        std::string path;
        if (t.wide == 0) {
            path = makeFile(t.name, videoIn + "-t 1 -c:v libx264 -pix_fmt yuv420p -metadata creation_time="
                + t.creation);
        } else {
            path = fixtureDir() + t.name;
            // Written directly and not through makeFile, so the file is made anew each time and is
            // not remembered there.
            writeFile(path, withWideMovieHeader(readFile(base), t.wide));
        }
        ASSERT_FALSE(path.empty()) << t.name;
        const struct tm expected = probedLocalTime(path);
        CIndexedFile file(path);
        ASSERT_TRUE(file.opened()) << t.name;
        const std::vector<SP_INDEX_ENTRY> video = file.entries(SP_FRAME_VIDEO);
        ASSERT_FALSE(video.empty()) << t.name;
        // The test looks for the creation time on the first video frame, whose own time adds
        // nothing to it.
        const SP_FRAME_INFO& first = video[0].frame;
        EXPECT_EQ(expected.tm_year + 1900, first.year) << t.name;
        EXPECT_EQ(expected.tm_mon + 1, first.month) << t.name;
        EXPECT_EQ(expected.tm_mday, first.day) << t.name;
        EXPECT_EQ(expected.tm_hour, first.hour) << t.name;
        EXPECT_EQ(expected.tm_min, first.minute) << t.name;
        EXPECT_EQ(expected.tm_sec, first.second) << t.name;
        if (t.wide != 0) {
            // The index of the rewritten file still equals the original's.
            CIndexedFile original(base);
            EXPECT_EQ(original.entries(SP_FRAME_VIDEO).size(), video.size());
        }
    }
}

// Files cut short or without a movie: the frames that are whole stay
// indexed and read back; the rest is a clear error, never a success and
// never bytes of another frame.
TEST(Mp4FileErrorTest, CutAndBrokenFiles)
{
    // With the moov in front, cutting the end of the file costs media data only. The file with the
    // moov at the end loses its tables instead.
    const std::string whole = readFile(makeFile("h264-aac-faststart.mp4",
        videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -movflags +faststart"));
    const std::string end = readFile(makeFile("h264-aac-end.mp4",
        videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac"));
    ASSERT_FALSE(whole.empty());
    ASSERT_FALSE(end.empty());
    // The first video sample claims 3.75 GiB.
    std::string huge = whole;
    // From the letters stsz it is 16 bytes to the first size: 4 for the type, 4 for version and
    // flags, 4 for the constant size and 4 for the count. The first stsz in the file is the video
    // track's.
    huge.replace(huge.find("stsz") + 16, 4, std::string("\xF0\0\0\0", 4));
    const struct {
        const char* name;
        std::string bytes;
        // Zero means that the error is not checked, not that there must be none.
        int32_t error;
        bool someFrames;
    } broken[] = {
        { "cut-in-mdat.mp4", whole.substr(0, whole.size() * 2 / 3), 10, true },
        { "moov-at-end-cut-off.mp4", end.substr(0, end.rfind("moov") - 4), 9, false },
        { "moov-at-end-cut-inside.mp4", end.substr(0, end.size() - 200), 0, true },
        { "no-moov.mp4", end.substr(0, 32) + std::string(2000, '\x55'), 9, false },
        { "huge-sample.mp4", huge, 10, false },
    };
    for (const auto& b : broken) {
        const std::string path = fixtureDir() + b.name;
        writeFile(path, b.bytes);
        CIndexedFile file(path, SP_STREAM_MP4);
        ASSERT_TRUE(file.opened()) << b.name;
        if (b.error != 0) {
            EXPECT_EQ(b.error, file.error()) << b.name;
        }
        const std::vector<SP_INDEX_ENTRY> video = file.entries(SP_FRAME_VIDEO);
        EXPECT_EQ(b.someFrames, !video.empty()) << b.name;
        for (const SP_INDEX_ENTRY& entry : video) {
            int32_t result = -1;
            SP_FRAME_INFO out;
            const std::string bytes = file.read(entry, &result, &out);
            // Decides from the index alone what the read has to do. A frame that ends exactly at
            // the file's end is still whole; one byte more and the read must fail with 10 and a
            // null pointer.
            const bool whole = entry.index.frame_offset + entry.frame.frame_length <= static_cast<int64_t>(b.bytes.size());
            if (whole) {
                EXPECT_EQ(0, result) << b.name;
            } else {
                EXPECT_EQ(10, result) << b.name;
                EXPECT_EQ(nullptr, out.frame) << b.name;
            }
        }
    }
}

// A frame read back when the file has shrunk under the handle is an error
// with no bytes, not the last frame's bytes again.
TEST(Mp4FileErrorTest, ShortReadAfterIndexing)
{
    const std::string source = makeFile("h264-aac-faststart.mp4",
        videoIn + audioIn + "-t 3 -c:v libx264 -g 12 -pix_fmt yuv420p -c:a aac -movflags +faststart");
    ASSERT_FALSE(source.empty());
    const std::string path = fixtureDir() + "shrinking.mp4";
    // A copy of its own, because makeFile hands the same source to other tests and cutting that
    // one would spoil them.
    writeFile(path, readFile(source));
    CIndexedFile file(path);
    ASSERT_TRUE(file.opened());
    const std::vector<SP_INDEX_ENTRY> video = file.entries(SP_FRAME_VIDEO);
    ASSERT_GT(video.size(), 2u);
    int32_t result = -1;
    // Reads a good frame first, so that there are earlier bytes which a failing read could wrongly
    // hand out again.
    ASSERT_FALSE(file.read(video[0], &result).empty());
    // Leaves a single byte of the last frame. The read thus begins inside the file and comes up
    // short, instead of starting at its end.
    ASSERT_EQ(0, truncate(path.c_str(), video.back().index.frame_offset + 1));
    SP_FRAME_INFO out;
    EXPECT_TRUE(file.read(video.back(), &result, &out).empty());
    EXPECT_EQ(10, result);
    EXPECT_EQ(nullptr, out.frame);
}

// Indexing holds at its 200th frame until the reader has read three frames
// back, so that reads surely fall inside the indexing run.
struct Gate {
    std::atomic<bool> ended { false };
    std::atomic<int> indexed { 0 };
    std::atomic<int> reads { 0 };
};

int32_t onGatedIndex(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t, void* user)
{
    Gate* gate = static_cast<Gate*>(user);
    // Both pointers null is the signal that indexing has ended; any other call is counted as an
    // indexed frame.
    if (frame == nullptr && index == nullptr) {
        gate->ended = true;
    } else if (++gate->indexed == 200) {
        waitFor([gate] { return gate->reads >= 3; });
    }
    return 0;
}

// Frames read back by index while the index thread still runs are the
// bytes read once it has ended.
TEST(Mp4FileThreadTest, ReadFrameByIndexDuringIndexing)
{
    const std::string path = makeFile("long-h264-aac.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=25 " + audioIn
            + "-t 40 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(path.empty());
    for (int round = 0; round < 3; ++round) {
        Gate gate;
        SP_HANDLE handle = SP_OpenFile(0, path.c_str(), onGatedIndex, &gate);
        ASSERT_NE(0, handle);
        std::map<int32_t, std::string> early;
        int32_t read = 0;
        while (!gate.ended) {
            int32_t count = 0;
            SP_GetIndexCount(handle, -1, &count);
            // Takes every seventh entry and keeps its place between polls, so none is read twice.
            // Entries 0, 7 and 14 are enough to open the gate, and they are there well before the
            // 200th frame.
            for (; read < count; read += 7) {
                SP_INDEX_INFO index;
                SP_FRAME_INFO frame;
                ASSERT_EQ(0, SP_GetIndexEntry(handle, read, &index, &frame));
                ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &index, &frame));
                // Copied into a string at once, so that the later comparison does not depend on
                // memory the handle may use again for the next read.
                early[read] = std::string(reinterpret_cast<const char*>(frame.frame), static_cast<size_t>(frame.frame_length));
                // Counts a read only if indexing was still running when it came back, so the count
                // below proves a real overlap.
                if (!gate.ended) {
                    ++gate.reads;
                }
            }
        }
        EXPECT_GE(gate.reads, 3);
        EXPECT_EQ(0, SP_GetLastError(handle));
        // The second pass, after the end of indexing: each entry is fetched and read anew, and its
        // bytes must equal the early ones.
        for (const auto& e : early) {
            SP_INDEX_INFO index;
            SP_FRAME_INFO frame;
            ASSERT_EQ(0, SP_GetIndexEntry(handle, e.first, &index, &frame));
            ASSERT_EQ(0, SP_ReadFrameByIndex(handle, &index, &frame));
            EXPECT_EQ(e.second, std::string(reinterpret_cast<const char*>(frame.frame), static_cast<size_t>(frame.frame_length)));
        }
        SP_Close(handle);
    }
}

// Closing a handle whose index thread is still at work stops the reader
// and returns.
TEST(Mp4FileThreadTest, CloseWhileIndexing)
{
    const std::string path = makeFile("long-h264-aac.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=25 " + audioIn
            + "-t 40 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac");
    ASSERT_FALSE(path.empty());
    for (int round = 0; round < 5; ++round) {
        // Declared before the handle is opened and alive until after SP_Close, because the index
        // thread writes to it.
        Seen seen;
        SP_HANDLE handle = SP_OpenFile(SP_STREAM_MP4, path.c_str(), onIndex, &seen);
        ASSERT_NE(0, handle);
        ASSERT_TRUE(waitFor([&] {
            int32_t count = 0;
            SP_GetIndexCount(handle, -1, &count);
            // Each round closes at another point of the run, after more than 0, 50, 100, 150 and
            // 200 entries. The ended flag keeps the wait from running out if indexing finishes
            // first.
            return count > round * 50 || seen.ended;
        }));
        EXPECT_EQ(0, SP_Close(handle));
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
