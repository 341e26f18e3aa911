// The moov reader over hand-built boxes, for what ffmpeg does not write:
// chunk runs of several lengths, 64-bit chunk offsets past 4 GiB, key-frame
// rates, a second video track, constant sample sizes, an avcC whose last
// parameter set ends the box, frame numbers outside the table, samples
// without a frame, the table readers' ends, tables that cannot be had and
// moovs cut short.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/tests/PrintCapture.h"
#include "streamparser/files/mp4/MoovBox.h"
#include "streamparser/tests/AllocationFailure.h"

namespace Orvik {
namespace StreamParser {
namespace {

// Gives the low bytes of the value, most significant first, as MP4 stores its numbers: be(320, 2)
// is 01 40. Bits above the asked width are dropped without a word, so an offset past 4 GiB needs
// eight bytes.
std::string be(uint64_t value, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
    return out;
}

// The size in front counts its own four bytes and the four of the type as well, so a payload of 4
// bytes gives a box of 12. The type must be exactly four characters long, or the size no longer
// fits.
std::string box(const char* type, const std::string& payload)
{
    return be(payload.size() + 8, 4) + type + payload;
}

// A box whose payload starts with one version byte and three flag bytes, here all zero. Version 0
// means that times and durations in the headers built below take four bytes.
std::string fullBox(const char* type, const std::string& payload)
{
    return box(type, be(0, 4) + payload);
}

// What track() needs to write one sample table. Nothing checks that the fields agree with each
// other, and a test may make them disagree on purpose, as with fewer chunks than the sizes call
// for.
struct Chunking {
    std::vector<uint32_t> sizes; // one constant size when it has one entry and constant is set
    bool constant = false;
    // Read only when constant is set; otherwise the number of samples is the number of sizes.
    uint32_t count = 0;
    // A run holds from its first chunk, counted from 1, up to the next run's first chunk, and the
    // last run holds to the end. With four chunks, {1, 2} and {3, 1} mean 2, 2, 1 and 1 samples.
    std::vector<std::vector<uint32_t>> stsc; // {first chunk, samples per chunk}
    std::vector<uint64_t> chunks;
    // Picks a co64 box with 8-byte offsets over an stco box with 4-byte ones.
    bool wide = false;
    // Numbers of the key frames, counted from 1. They are written only when hasStss is set.
    std::vector<uint32_t> syncs;
    bool hasStss = false;
    // Ticks of the track's time scale that each sample lasts; one stts run covers them all.
    uint32_t duration = 1001;
    bool hasStts = true;
};

std::string avcC(const std::string& sps, const std::string& pps)
{
    // The length 6 is spelt out because the literal holds a zero byte, at which a plain C string
    // would end. One SPS and one PPS follow, each behind a 2-byte length, and nothing comes after
    // the PPS.
    return box("avcC", std::string("\x01\x64\x00\x1f\xff\xe1", 6) + be(sps.size(), 2) + sps + "\x01"
            + be(pps.size(), 2) + pps);
}

// Builds a trak from the innermost boxes outwards, because each box states its payload's size in
// front of it. A table that is left out becomes an empty string and so adds no bytes to stbl.
std::string track(uint32_t id, bool video, uint32_t timeScale, const Chunking& c, const std::string& config = "")
{
    const std::string tkhd = fullBox("tkhd", be(0, 8) + be(id, 4) + std::string(68, '\0'));
    const std::string mdhd = fullBox("mdhd", be(0, 8) + be(timeScale, 4) + be(0, 4) + be(0, 4));
    const std::string hdlr = fullBox("hdlr", be(0, 4) + (video ? "vide" : "soun") + std::string(13, '\0'));
    std::string entry;
    if (video) {
        // The fixed part of a video sample entry is 78 bytes: 24, then width and height at 2 each,
        // then 50. The config box has to start right behind it to be found.
        entry = box("avc1", std::string(24, '\0') + be(320, 2) + be(240, 2) + std::string(50, '\0') + config);
    } else {
        // The sample rate is a 16.16 fixed-point number, hence the shift. It stays 8000 whatever
        // time scale the track is given.
        entry = box("mp4a", std::string(16, '\0') + be(1, 2) + be(16, 2) + be(0, 4) + be(8000 << 16, 4) + config);
    }
    const std::string stsd = fullBox("stsd", be(1, 4) + entry);
    // The stts run and the stsz count both use this total, so the two tables agree on the number
    // of samples.
    uint32_t total = c.constant ? c.count : static_cast<uint32_t>(c.sizes.size());
    const std::string stts = c.hasStts ? fullBox("stts", be(1, 4) + be(total, 4) + be(c.duration, 4)) : "";
    std::string stss;
    if (c.hasStss) {
        std::string list;
        for (uint32_t s : c.syncs) {
            list += be(s, 4);
        }
        stss = fullBox("stss", be(c.syncs.size(), 4) + list);
    }
    std::string runs;
    for (const auto& r : c.stsc) {
        runs += be(r[0], 4) + be(r[1], 4) + be(1, 4);
    }
    const std::string stsc = fullBox("stsc", be(c.stsc.size(), 4) + runs);
    std::string sizes;
    if (!c.constant) {
        for (uint32_t s : c.sizes) {
            sizes += be(s, 4);
        }
    }
    // A size other than zero here holds for every sample and no list follows; zero announces one
    // 4-byte size per sample. A constant track therefore still needs one entry in sizes.
    const std::string stsz = fullBox("stsz", be(c.constant ? c.sizes[0] : 0, 4) + be(total, 4) + sizes);
    std::string offsets;
    for (uint64_t o : c.chunks) {
        offsets += be(o, c.wide ? 8 : 4);
    }
    const std::string stco = fullBox(c.wide ? "co64" : "stco", be(c.chunks.size(), 4) + offsets);
    const std::string stbl = box("stbl", stsd + stts + stss + stsc + stsz + stco);
    return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", stbl)));
}

std::string moov(const std::vector<std::string>& tracks)
{
    // The last field is the next free track number, which fits as long as the tracks are numbered
    // from 1 without gaps.
    std::string body = fullBox("mvhd", be(0, 8) + be(1000, 4) + be(0, 4) + std::string(76, '\0') + be(tracks.size() + 1, 4));
    for (const std::string& t : tracks) {
        body += t;
    }
    return box("moov", body);
}

// Takes frames until the reader returns anything but 0, so the end and an error look alike to the
// caller. The entry is zeroed before each call, which keeps values of the previous frame from
// passing for new ones.
std::vector<SP_INDEX_ENTRY> frames(CMoovBox& reader)
{
    std::vector<SP_INDEX_ENTRY> out;
    SP_INDEX_ENTRY entry;
    for (memset(&entry, 0, sizeof(entry)); reader.GetNextFrame(&entry) == 0; memset(&entry, 0, sizeof(entry))) {
        out.push_back(entry);
    }
    return out;
}

// Six samples in four chunks: the first run puts two samples in chunks 1 and 2, the second run one
// each in chunks 3 and 4. The offsets start at 4 GiB, so one cut to 32 bits anywhere shows up.
TEST(Mp4BoxTest, ChunkRunsAndWideOffsets)
{
    Chunking c;
    c.sizes = { 10, 20, 30, 40, 50, 60 };
    c.stsc = { { 1, 2 }, { 3, 1 } };
    c.chunks = { 0x100000000ull, 0x100001000ull, 0x100002000ull, 0x100003000ull };
    c.wide = true;
    c.hasStss = true;
    c.syncs = { 1 };
    const std::string bytes = moov({ track(1, true, 25000, c) });
    CMoovBox reader;
    ASSERT_GT(reader.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0), 0);
    const std::vector<SP_INDEX_ENTRY> got = frames(reader);
    // Within a chunk a sample starts where the one before it ends. Sample 2 lies 10 bytes (0xa)
    // into chunk 1 and sample 4 lies 30 bytes (0x1e) into chunk 2; the others start their chunks.
    const int64_t expected[] = { 0x100000000ll, 0x10000000all, 0x100001000ll, 0x10000101ell, 0x100002000ll,
        0x100003000ll };
    ASSERT_EQ(6u, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(expected[i], got[i].index.frame_offset) << i;
        EXPECT_EQ(static_cast<int32_t>(c.sizes[i]), got[i].frame.frame_length) << i;
        EXPECT_EQ(static_cast<int32_t>(i + 1), got[i].frame.sequence) << i;
    }
    SP_INDEX_ENTRY entry {};
    // Frame numbers count from 1, so 0 and 7 are the nearest ones outside a table of six. The
    // lookups also work after GetNextFrame has handed out all the frames.
    EXPECT_EQ(-1, reader.GetFrameByIndex(SP_FRAME_VIDEO, 0, &entry));
    EXPECT_EQ(-1, reader.GetFrameByIndex(SP_FRAME_VIDEO, 7, &entry));
    EXPECT_EQ(0, reader.GetFrameByIndex(SP_FRAME_VIDEO, 6, &entry));
    EXPECT_EQ(expected[5], entry.index.frame_offset);
    EXPECT_EQ(-1, reader.GetFrameByIndex(SP_FRAME_AUDIO, 1, &entry));
}

// The rate follows from the distance between key frames. Samples 1 and 31 are 30 * 1001 / 30000 =
// 1.001 seconds apart, which makes 29.97 and is cut to 29. With a single key frame there is no
// distance; the 25 expected there equals 90000 / 3600.
TEST(Mp4BoxTest, KeyFramesAndTheirRate)
{
    const struct {
        const char* name;
        uint32_t timeScale;
        uint32_t duration;
        std::vector<uint32_t> syncs;
        int32_t rate;
    } cases[] = {
        { "29.97 over 30 samples", 30000, 1001, { 1, 31 }, 29 },
        { "25 fps", 25000, 1000, { 1, 11, 21 }, 25 },
        { "one key frame", 90000, 3600, { 1 }, 25 },
    };
    for (const auto& t : cases) {
        Chunking c;
        // Forty samples, so that the highest key frame number used above, 31, lies inside the
        // table.
        c.sizes.assign(40, 100);
        c.stsc = { { 1, 40 } };
        c.chunks = { 1000 };
        c.hasStss = true;
        c.syncs = t.syncs;
        c.duration = t.duration;
        const std::string bytes = moov({ track(1, true, t.timeScale, c) });
        CMoovBox reader;
        ASSERT_GT(reader.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0), 0);
        const std::vector<SP_INDEX_ENTRY> got = frames(reader);
        ASSERT_EQ(40u, got.size()) << t.name;
        EXPECT_EQ(t.rate, got[0].frame.frame_rate) << t.name;
        for (size_t i = 0; i < got.size(); ++i) {
            const bool key = std::find(t.syncs.begin(), t.syncs.end(), i + 1) != t.syncs.end();
            EXPECT_EQ(key ? SP_VIDEO_I : SP_VIDEO_P, got[i].frame.frame_sub_type) << t.name << " " << i;
            // Milliseconds, rounded down once at the end because the multiplication comes first:
            // frame 1 of the first case is at 1001 * 1000 / 30000 = 33. The index i starts at 0,
            // while the key frame numbers start at 1.
            EXPECT_EQ(static_cast<int32_t>(uint64_t(i) * t.duration * 1000 / t.timeScale), got[i].frame.timestamp)
                << t.name << " " << i;
        }
    }
}

// Both kinds of track tick in milliseconds and last 40 per sample, so video and audio times
// coincide at 0, 40 and 80. Audio alone goes on to 120 and 160, which gives the two audio frames
// at the end of the expected order.
TEST(Mp4BoxTest, TracksAndTheirOrder)
{
    Chunking video;
    video.sizes = { 500, 100, 100 };
    video.stsc = { { 1, 3 } };
    video.chunks = { 4096 };
    video.hasStss = true;
    video.syncs = { 1 };
    video.duration = 40;
    Chunking audio;
    audio.sizes = { 37 };
    audio.constant = true;
    audio.count = 5;
    audio.stsc = { { 1, 5 } };
    audio.chunks = { 8192 };
    audio.duration = 40;
    const std::string sps = "\x67\x64\x00\x1f";
    const std::string pps = "\x68\xee\x3c\xb0";
    const std::string bytes = moov({ track(1, true, 1000, video, avcC(sps, pps)), track(2, false, 1000, audio),
        track(3, true, 1000, video) });
    CMoovBox reader;
    PrintCapture log;
    ASSERT_GT(reader.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0), 0);
    SP_FILE_INFO info;
    ASSERT_EQ(0, reader.GetFileInfo(&info));
    // The second video track is dropped, said in a line of its own text.
    EXPECT_TRUE(log.contains("trackType 0 repeated!")) << log.text();
    EXPECT_FALSE(log.contains("trackType 0 repeated!\n")) << log.text();
    // Three and not six: the dropped track adds nothing to the counts.
    EXPECT_EQ(3, info.video_frames);
    EXPECT_EQ(5, info.audio_frames);
    // The avcC's last set ends the box and is kept.
    const std::string sets = std::string("\0\0\0\x01", 4) + sps + std::string("\0\0\0\x01", 4) + pps;
    const uint8_t* codec = nullptr;
    int32_t codecLength = 0;
    ASSERT_EQ(0, reader.GetCodecInfo(0, &codec, &codecLength));
    EXPECT_EQ(sets, std::string(reinterpret_cast<const char*>(codec), static_cast<size_t>(codecLength)));
    // The largest sample has 500 bytes, and the reported maximum leaves room for the parameter
    // sets on top of it.
    EXPECT_EQ(500 + codecLength, info.max_frame_length);
    const std::vector<SP_INDEX_ENTRY> got = frames(reader);
    ASSERT_EQ(8u, got.size());
    // Equal times give the video frame first; the constant size is every
    // audio frame's.
    const int32_t types[] = { 1, 2, 1, 2, 1, 2, 2, 2 };
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(types[i], got[i].frame.frame_type) << i;
        if (got[i].frame.frame_type == SP_FRAME_AUDIO) {
            EXPECT_EQ(37, got[i].frame.frame_length) << i;
        }
    }
}

// Samples that the tables describe but whose chunk is missing have no
// frame: looking one up is told apart from a number outside the tables.
TEST(Mp4BoxTest, SamplesWithoutAFrame)
{
    Chunking c;
    c.sizes = { 10, 20, 30 };
    c.stsc = { { 1, 1 } };
    // One sample per chunk but only two chunks, so sample 3 has a size and a time but no place in
    // the file.
    c.chunks = { 1000, 2000 };
    c.hasStss = true;
    c.syncs = { 1 };
    const std::string bytes = moov({ track(1, true, 25000, c) });
    CMoovBox reader;
    ASSERT_GT(reader.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0), 0);
    ASSERT_EQ(2u, frames(reader).size());
    PrintCapture log;
    SP_INDEX_ENTRY entry {};
    EXPECT_EQ(0, reader.GetFrameByIndex(SP_FRAME_VIDEO, 2, &entry));
    EXPECT_EQ(2000, entry.index.frame_offset);
    // The result -2 stands for a number inside the table that has no frame, and -1 for a number
    // outside it. Callers can tell the two apart only by this value.
    EXPECT_EQ(-2, reader.GetFrameByIndex(SP_FRAME_VIDEO, 3, &entry));
    EXPECT_TRUE(log.contains("pFrameInfo is NULL \n")) << log.text();
    EXPECT_EQ(-1, reader.GetFrameByIndex(SP_FRAME_VIDEO, 4, &entry));
    EXPECT_TRUE(log.contains("index is invailed [4] \n")) << log.text();
}

// A track without one of stsd, stts, stsz and stco gives no frame and says
// which it lacks; the other track still gives its frames.
TEST(Mp4BoxTest, TrackWithoutATable)
{
    Chunking video;
    video.sizes = { 500, 100, 100 };
    video.stsc = { { 1, 3 } };
    video.chunks = { 4096 };
    video.hasStss = true;
    video.syncs = { 1 };
    video.hasStts = false;
    Chunking audio;
    audio.sizes = { 37 };
    audio.constant = true;
    audio.count = 5;
    audio.stsc = { { 1, 5 } };
    audio.chunks = { 8192 };
    const std::string trak = track(1, true, 1000, video);
    CTrackBox lacking;
    // The track is driven by hand here, in the order Parse, Finish, GetNextFrame. Parse succeeds
    // although stts is absent; the lack shows only when a frame is asked for.
    ASSERT_GT(lacking.Parse(reinterpret_cast<const uint8_t*>(trak.data()), static_cast<int64_t>(trak.size())), 0);
    lacking.Finish(0);
    PrintCapture log;
    SP_INDEX_ENTRY entry {};
    EXPECT_EQ(-1, lacking.GetNextFrame(&entry));
    EXPECT_TRUE(log.contains("Lost Box ")) << log.text();
    // The same trak bytes again, now beside a complete audio track, whose five frames must not
    // suffer from it.
    const std::string bytes = moov({ trak, track(2, false, 1000, audio) });
    CMoovBox reader;
    ASSERT_GT(reader.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0), 0);
    const std::vector<SP_INDEX_ENTRY> got = frames(reader);
    ASSERT_EQ(5u, got.size());
    for (const SP_INDEX_ENTRY& e : got) {
        EXPECT_EQ(SP_FRAME_AUDIO, e.frame.frame_type);
    }
}

// Each table reader says when it is empty or used up.
TEST(Mp4BoxTest, TableReadersAtTheirEnds)
{
    // Generic because the readers are of different types that take the same two arguments.
    // CStcoBox::Parse wants a third one, so the stco block below calls it directly.
    const auto parse = [](auto& reader, const std::string& box) {
        return reader.Parse(reinterpret_cast<const uint8_t*>(box.data()), static_cast<int64_t>(box.size()));
    };
    {
        SCOPED_TRACE("stts");
        CSttsBox stts;
        PrintCapture log;
        EXPECT_EQ(-1, stts.GetCurItem());
        EXPECT_TRUE(log.contains("m_lsEntry is empty!\n")) << log.text();
        // One run of two samples lasting 10 each: two calls give 10 and the third is past the end.
        ASSERT_GT(parse(stts, fullBox("stts", be(1, 4) + be(2, 4) + be(10, 4))), 0);
        log.clear();
        EXPECT_EQ(10, stts.GetCurItem());
        EXPECT_EQ(10, stts.GetCurItem());
        EXPECT_FALSE(log.contains("stts")) << log.text();
        // Asked past its samples.
        EXPECT_EQ(-1, stts.GetCurItem());
        EXPECT_TRUE(log.contains("stts sampleCount error!\n")) << log.text();
    }
    {
        SCOPED_TRACE("stco");
        CStcoBox stco;
        PrintCapture log;
        EXPECT_EQ(-1, stco.GetCurItem());
        EXPECT_TRUE(log.contains("m_lsEntry is empty!\n")) << log.text();
        const std::string offsets = fullBox("stco", be(2, 4) + be(100, 4) + be(200, 4));
        ASSERT_GT(stco.Parse(reinterpret_cast<const uint8_t*>(offsets.data()), static_cast<int64_t>(offsets.size()), false),
            0);
        log.clear();
        EXPECT_EQ(100, stco.GetCurItem());
        EXPECT_EQ(200, stco.GetCurItem());
        EXPECT_TRUE(log.contains("Stco GetCurItem [0, 100] \n")) << log.text();
        EXPECT_TRUE(log.contains("Stco GetCurItem [1, 200] \n")) << log.text();
        EXPECT_EQ(-1, stco.GetCurItem());
        EXPECT_TRUE(log.contains("Stco end nIndex = 2, EntryCount = 2\n")) << log.text();
    }
    {
        SCOPED_TRACE("stsz");
        CStszBox stsz;
        EXPECT_EQ(-1, stsz.GetCurItem());
        // Sizes promised, none kept.
        stsz.m_sampleCount = 2;
        PrintCapture log;
        EXPECT_EQ(-1, stsz.GetCurItem());
        EXPECT_TRUE(log.contains("m_lsEntry is empty!\n")) << log.text();
        // A constant size is answered without the list, so the reader that just failed now gives
        // 7.
        stsz.m_constantSize = 7;
        EXPECT_EQ(7, stsz.GetCurItem());
    }
    {
        SCOPED_TRACE("stss and stsc");
        CStssBox stss;
        CStscBox stsc;
        PrintCapture log;
        // The key frame reader signals its end with 0, not -1; as sample numbers count from 1, 0
        // cannot be a key frame.
        EXPECT_EQ(0u, stss.GetCurItem());
        EXPECT_EQ(-1, stsc.GetCurItem());
        const std::string text = log.text();
        // The first and the last place of the message differ, so it was printed at least twice.
        EXPECT_NE(text.find("m_lsEntry is empty!\n"), text.rfind("m_lsEntry is empty!\n")) << text;
    }
}

// A table that cannot be had, as when memory runs out: nothing throws out of
// the reader. An entry array leaves its reader empty and ends the sample
// table, so the track has no frame; a frame table leaves the samples
// without frames.
TEST(Mp4BoxTest, TablesThatCannotBeHad)
{
    Chunking c;
    // The sizes take 5000 * 4 = 20000 bytes. That is above the first limit, 16384, and below the
    // second, 65536, which is what separates the two cases; a different sample count has to keep
    // it so.
    c.sizes.assign(5000, 100);
    c.stsc = { { 1, 5000 } };
    c.chunks = { 4096 };
    c.hasStss = true;
    c.syncs = { 1 };
    const std::string bytes = moov({ track(1, true, 25000, c) });
    const struct {
        const char* name;
        // The sizes' 20000 bytes fail, or only the frame table's.
        size_t failFrom;
        bool logged;
        int32_t lookup;
    } cases[] = { { "entry array", 16384, true, -1 }, { "frame table", 65536, false, -2 } };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        CMoovBox reader;
        PrintCapture log;
        int64_t parsed = 0;
        try {
            // Lives only inside the try block, so the checks below, which allocate memory
            // themselves, run after it is gone.
            CAllocationFailure failing(t.failFrom);
            parsed = reader.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0);
        } catch (...) {
            FAIL() << "the reader threw";
        }
        // Parse still reports progress in both cases. The missing table shows only in the frames,
        // the file info and the lookup.
        EXPECT_GT(parsed, 0);
        EXPECT_EQ(t.logged, log.contains("alloc memory failed\xEF\xBC\x81\n")) << log.text();
        EXPECT_TRUE(frames(reader).empty());
        SP_FILE_INFO info;
        EXPECT_EQ(-1, reader.GetFileInfo(&info));
        SP_INDEX_ENTRY entry {};
        EXPECT_EQ(t.lookup, reader.GetFrameByIndex(SP_FRAME_VIDEO, 1, &entry));
    }
}

// Bytes that end where a page nothing may read begins: a read past them
// ends the test program, under a sanitizer or not.
class CGuardedBytes {
public:
    explicit CGuardedBytes(const std::string& bytes)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages and adds one for the guard: with pages of 4096, 5000 bytes take
        // 8192 + 4096. Empty input gets the guard page alone, and data() then points at its start.
        m_length = (bytes.size() + page - 1) / page * page + page;
        void* base = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            m_length = 0;
            return;
        }
        m_base = static_cast<uint8_t*>(base);
        uint8_t* guard = m_base + m_length - page;
        if (mprotect(guard, page, PROT_NONE) == 0) {
            // The bytes are pushed up against the guard, so the first byte past them already
            // faults. The start is therefore not aligned. If mprotect fails, m_data stays null and
            // the test has to check for that.
            m_data = guard - bytes.size();
            memcpy(m_data, bytes.data(), bytes.size());
        }
    }
    ~CGuardedBytes()
    {
        // Tests the mapping and not m_data, because the mapping exists even when the guard could
        // not be set up.
        if (m_base != nullptr) {
            munmap(m_base, m_length);
        }
    }
    // A copy would unmap the same pages a second time.
    CGuardedBytes(const CGuardedBytes&) = delete;
    CGuardedBytes& operator=(const CGuardedBytes&) = delete;

    const uint8_t* data() const { return m_data; }

private:
    uint8_t* m_base = nullptr;
    size_t m_length = 0;
    uint8_t* m_data = nullptr;
};

// A moov cut at every length: no read passes its end, and what it still
// gives are frames of the whole one's chunks, never more of them.
TEST(Mp4BoxTest, CutMoovs)
{
    Chunking c;
    c.sizes.assign(20, 100);
    c.stsc = { { 1, 4 } };
    // Chunks start 500 bytes apart but hold 4 * 100 = 400, which leaves a gap of 100 after each.
    // An offset computed wrongly can fall into a gap and be noticed.
    c.chunks = { 100, 600, 1100, 1600, 2100 };
    c.hasStss = true;
    c.syncs = { 1, 11 };
    // Both tracks use the same tables, so one check on the offsets serves the frames of either.
    const std::string bytes = moov({ track(1, true, 25000, c), track(2, false, 8000, c) });
    CMoovBox whole;
    ASSERT_GT(whole.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()), 0), 0);
    ASSERT_EQ(40u, frames(whole).size());
    size_t cutsWithFrames = 0;
    for (size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        const CGuardedBytes cut(bytes.substr(0, length));
        ASSERT_NE(nullptr, cut.data());
        CMoovBox reader;
        const int64_t parsed = reader.Parse(cut.data(), static_cast<int64_t>(length), 0);
        EXPECT_LE(parsed, static_cast<int64_t>(length));
        if (parsed <= 0) {
            continue;
        }
        const std::vector<SP_INDEX_ENTRY> got = frames(reader);
        EXPECT_LE(got.size(), 40u);
        cutsWithFrames += got.empty() ? 0 : 1;
        for (const SP_INDEX_ENTRY& entry : got) {
            const int64_t offset = entry.index.frame_offset;
            EXPECT_EQ(100, entry.frame.frame_length);
            // Samples start 0, 100, 200 or 300 bytes into a chunk, and the last one is at 2100 +
            // 300 = 2400. An offset of 500 is refused: it is 400 past the first chunk's start, in
            // the gap.
            EXPECT_TRUE(offset >= 100 && offset <= 2400 && (offset - 100) % 500 <= 300 && offset % 100 == 0) << offset;
        }
    }
    // Without at least one cut that still gives frames, the checks inside the loop would have
    // looked at nothing.
    EXPECT_GT(cutsWithFrames, 0u);
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
