// The ASF, AVI, Matroska and WAV writers on hand-made frames: the limits and
// the fields a reader depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "streampackage/tests/StreamWritersRig.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using namespace Rig;

// An H.264 frame in start-code form: 20 bytes.
std::string nal(uint8_t type, uint8_t fill = 0x11)
{
    std::string s("\0\0\0\1", 4);
    s += static_cast<char>(type);
    s += std::string(15, static_cast<char>(fill));
    return s;
}

// Sees every piece but keeps only those that land in the first 64 KiB: for
// streams of many GiB.
struct HeadSink {
    static void output(SG_OUTPUT_INFO* info, void* user)
    {
        HeadSink* sink = static_cast<HeadSink*>(user);
        if (info->offset + info->length > sink->end) {
            sink->end = info->offset + info->length;
        }
        if (info->offset < sizeof(sink->head)) {
            uint64_t n = std::min<uint64_t>(info->length, sizeof(sink->head) - info->offset);
            std::memcpy(sink->head + info->offset, info->data, n);
        }
    }
    SG_HANDLE create(int type)
    {
        SG_CREATE_PARAM param {};
        param.size = sizeof(param);
        param.user = this;
        param.output = output;
        return SG_CreatePackage(type, &param);
    }
    uint8_t head[65536] = {};
    uint64_t end = 0;
};

// ASF: a frame cut into 2048-byte payloads, the index's one-second entries
// pointing at the latest key frame, the 768-byte header of both types.
TEST(FileWritersTest, AsfPacketsIndexAndHeader)
{
    for (int type : {SG_PACKAGE_ASF, SG_PACKAGE_ASF2}) {
        SCOPED_TRACE(type);
        CWriter writer(type);
        ASSERT_EQ(0, writer.start());
        std::string key = nal(0x65);
        key.resize(5000, 'k');
        std::string p = nal(0x41);
        std::string pcm(640, 'a');
        ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
        ASSERT_EQ(0, writer.input(audioRecord(pcm, 16, 16000)));
        // 2.2 s at 25 fps; key frames at frames 0 and 30.
        for (int i = 1; i < 55; ++i) {
            ASSERT_EQ(0, writer.input(videoRecord(i == 30 ? key : p, i == 30 ? 0 : 1)));
        }
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        const std::string& image = writer.sink.image;
        EXPECT_EQ(768u, le32(image, 16));
        EXPECT_EQ("\x36\x26\xB2\x75", image.substr(768, 4));
        // Three packets: payloads 2048, 2048 and 904 at offsets 0, 2048 and 4096.
        for (uint32_t k = 0; k < 3; ++k) {
            size_t at = 818 + k * 2076;
            EXPECT_EQ(k < 2 ? 0u : 1144u, le16(image, at + 5)) << k;
            EXPECT_EQ(0x81u, uint8_t(image[at + 13])) << k;
            EXPECT_EQ(k * 2048, le32(image, at + 15)) << k;
            EXPECT_EQ(5000u, le32(image, at + 20)) << k;
        }
        // The audio packet follows on stream 2.
        EXPECT_EQ(0x82u, uint8_t(image[818 + 3 * 2076 + 13]));
        uint32_t packets = 3 + 1 + 29 + 3 + 24;
        // File properties: flags, packet count.
        EXPECT_EQ(type == SG_PACKAGE_ASF ? 2u : 3u, le32(image, 30 + 88));
        EXPECT_EQ(type == SG_PACKAGE_ASF ? packets : 1u, le32(image, 30 + 56));
        size_t end = 818 + size_t(packets) * 2076;
        if (type == SG_PACKAGE_ASF2) {
            EXPECT_EQ(end, image.size());
            continue;
        }
        // Index: entries for 0 s, 1 s and 2 s, the first two at packet 0 (3
        // packets), the last at the key frame of frame 30 (packet 33).
        ASSERT_EQ(end + 56 + 3 * 6, image.size());
        EXPECT_EQ(3u, le32(image, end + 52));
        const uint32_t expected[3] = {0, 0, 33};
        for (int e = 0; e < 3; ++e) {
            EXPECT_EQ(expected[e], le32(image, end + 56 + 6 * e)) << e;
            EXPECT_EQ(3u, le16(image, end + 60 + 6 * e)) << e;
        }
    }
}

// AVI: the empty file, an odd chunk's pad byte, and the key flags of both
// indexes' forms.
TEST(FileWritersTest, AviHeadPaddingAndFlags)
{
    {
        CWriter writer(SG_PACKAGE_AVI);
        ASSERT_EQ(0, writer.start());
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        const std::string& image = writer.sink.image;
        ASSERT_EQ(4128u + 8, image.size());
        EXPECT_EQ("idx1", image.substr(4128, 4));
        EXPECT_EQ(0u, le32(image, 4132));
        EXPECT_EQ(4128u, le32(image, 4));
        // avih, then JUNK filling the header list.
        EXPECT_EQ("JUNK", image.substr(88, 4));
        EXPECT_EQ(4020u, le32(image, 92));
    }
    CWriter writer(SG_PACKAGE_AVI);
    ASSERT_EQ(0, writer.start());
    std::string key = nal(0x65) + "x", p = nal(0x41);
    ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
    ASSERT_EQ(0, writer.input(videoRecord(p, 1)));
    ASSERT_EQ(0, SG_Stop(writer.handle, 0));
    const std::string& image = writer.sink.image;
    // 21 bytes, a pad byte, then the next chunk.
    EXPECT_EQ("00dc", image.substr(4128, 4));
    EXPECT_EQ(21u, le32(image, 4132));
    EXPECT_EQ(0, image[4128 + 8 + 21]);
    EXPECT_EQ("00dc", image.substr(4128 + 30, 4));
    size_t idx1 = 4128 + 30 + 28;
    ASSERT_EQ("idx1", image.substr(idx1, 4));
    EXPECT_EQ(0x10u, le32(image, idx1 + 8 + 4));
    EXPECT_EQ(4u, le32(image, idx1 + 8 + 8));
    EXPECT_EQ(0u, le32(image, idx1 + 8 + 16 + 4));
    EXPECT_EQ(34u, le32(image, idx1 + 8 + 16 + 8));
}

// AVI for an output that cannot be rewritten: nothing goes out until the
// streams are known (the first sound, a sound it cannot carry, or 50
// pictures); then the head once, with open-ended sizes and no counts, every
// piece right after the one before, and no index at the end.
TEST(FileWritersTest, AviSequentialHeadGoesOutOnce)
{
    const struct {
        const char* name;
        int audioType; // 0: none
        size_t videoFirst; // pictures before the first sound
        uint32_t streams;
    } cases[] = {
        {"A-law", 14, 2, 2},
        {"AAC", 26, 3, 1},
        {"pictures only", 0, 50, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWriter writer(SG_PACKAGE_AVI);
        SG_START_PARAM start {};
        start.size = sizeof(start);
        start.sequentialOutput = 1;
        ASSERT_EQ(0, SG_Start(writer.handle, &start));
        std::string key = nal(0x65), p = nal(0x41), sound(160, '\x55');
        for (size_t i = 0; i < c.videoFirst; ++i) {
            EXPECT_TRUE(writer.sink.pieces.empty()) << i;
            ASSERT_EQ(0, writer.input(videoRecord(i == 0 ? key : p, i == 0 ? 0 : 1)));
        }
        if (c.audioType != 0) {
            EXPECT_TRUE(writer.sink.pieces.empty());
            ASSERT_EQ(0, writer.input(audioRecord(sound, c.audioType, 8000)));
        }
        ASSERT_FALSE(writer.sink.pieces.empty());
        ASSERT_EQ(0, writer.input(videoRecord(p, 1)));
        const size_t before = writer.sink.image.size();
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        EXPECT_EQ(before, writer.sink.image.size()) << "no index, no rewrite";
        std::string joined;
        for (const Piece& piece : writer.sink.pieces) {
            ASSERT_EQ(joined.size(), piece.offset);
            joined += piece.data;
        }
        const std::string& image = writer.sink.image;
        EXPECT_TRUE(joined == image);
        EXPECT_EQ(0xFFFFFFFFu, le32(image, 4));
        EXPECT_EQ(0xFFFFFFFFu, le32(image, 4116 + 4));
        EXPECT_EQ("movi", image.substr(4124, 4));
        EXPECT_EQ(0u, le32(image, 32 + 16)) << "avih total frames";
        EXPECT_EQ(c.streams, le32(image, 32 + 24));
        EXPECT_EQ("00dc", image.substr(4128, 4));
        const size_t chunks = c.videoFirst + 1 + (c.streams == 2 ? 1 : 0);
        EXPECT_EQ(4128 + chunks * 8 + (c.videoFirst + 1) * key.size() + (c.streams == 2 ? sound.size() : 0),
                  image.size());
    }
}

// Matroska at 25 fps: frame 25 opens the second cluster, frame 30 is 200 ms
// into it, and a key frame's cue counts the blocks before it.
TEST(FileWritersTest, MkvClustersAndCues)
{
    CWriter writer(SG_PACKAGE_MKV);
    ASSERT_EQ(0, writer.start());
    std::string key = nal(0x65), p = nal(0x41);
    for (int i = 0; i < 31; ++i) {
        ASSERT_EQ(0, writer.input(videoRecord(i == 0 || i == 27 ? key : p, i == 0 || i == 27 ? 0 : 1)));
    }
    ASSERT_EQ(0, SG_Stop(writer.handle, 0));
    const std::string& image = writer.sink.image;
    size_t second = 1059 + 18 + 25 * 26;
    EXPECT_EQ(0x1F43B675u, be32(image, second));
    EXPECT_EQ(1000u, be32(image, second + 14));
    EXPECT_EQ(25u * 26 + 6, be32(image, 1059 + 8));
    EXPECT_EQ(200u, be16(image, second + 18 + 5 * 26 + 3));
    // Cues: two points; the second's cluster and relative position.
    size_t cues = second + 18 + 6 * 26;
    ASSERT_EQ(0x1C53BB6Bu, be32(image, cues));
    ASSERT_EQ(cues + 12 + 2 * 23, image.size());
    size_t point = cues + 12 + 23;
    EXPECT_EQ(1080u, be32(image, point + 4));
    EXPECT_EQ(second - 59, be32(image, point + 15));
    EXPECT_EQ(6u + 2 * 26, be16(image, point + 21));
}

// Without a frame rate the writers time by the timestamps' spacing (40 ms
// here), where they divided by zero before.
TEST(FileWritersTest, RateZeroTimesByTheTimestamps)
{
    std::string key = nal(0x65), p = nal(0x41);
    const struct {
        int type;
    } cases[] = {{SG_PACKAGE_ASF}, {SG_PACKAGE_ASF2}, {SG_PACKAGE_AVI}, {SG_PACKAGE_MKV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CWriter writer(c.type);
        ASSERT_EQ(0, writer.start());
        for (uint32_t i = 0; i < 60; ++i) {
            SG_FRAME_INFO frame = videoRecord(i % 30 == 0 ? key : p, i % 30 == 0 ? 0 : 1, 2, 320, 240, 0);
            frame.timestamp = 1000 + 40 * i;
            ASSERT_EQ(0, writer.input(frame));
        }
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        const std::string& image = writer.sink.image;
        if (c.type == SG_PACKAGE_AVI) {
            // avih: microseconds per frame; the video strh: its rate.
            EXPECT_EQ(40000u, le32(image, 32));
            EXPECT_EQ(25u, le32(image, 88 + 44));
        } else if (c.type == SG_PACKAGE_MKV) {
            // Blocks of 26 bytes after the 18-byte cluster header at 1059:
            // the third block's relative time.
            EXPECT_EQ(80u, be16(image, 1059 + 18 + 2 * 26 + 3));
        } else {
            // The third packet's send time.
            EXPECT_EQ(80u, le32(image, 818 + 2 * 2076 + 7));
        }
    }
}

// Only I frames carry the key flag; B frames (sub type 2) do not.
TEST(FileWritersTest, MkvKeyFlagOnlyOnKeyFrames)
{
    const struct {
        int subType;
        uint8_t flags;
    } cases[] = {{0, 0x80}, {1, 0}, {2, 0}, {18, 0x80}, {19, 0}, {20, 0x80}};
    CWriter writer(SG_PACKAGE_MKV);
    ASSERT_EQ(0, writer.start());
    std::string body = nal(0x65);
    for (const auto& c : cases) {
        ASSERT_EQ(0, writer.input(videoRecord(body, c.subType)));
    }
    ASSERT_EQ(0, SG_Stop(writer.handle, 0));
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(cases[i].flags, uint8_t(writer.sink.image[1059 + 18 + i * 26 + 5])) << cases[i].subType;
    }
}

// Past the 102 400 clusters and cue points of a fixed table, and frames
// past the 2 MiB block buffer up to the 16 MiB limit.
TEST(FileWritersTest, MkvTablesAndBlockBufferGrow)
{
    {
        CWriter writer(SG_PACKAGE_MKV);
        ASSERT_EQ(0, writer.start());
        std::string body = nal(0x65);
        const uint32_t frames = 102500;
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_EQ(0, writer.input(videoRecord(body, 0, 2, 320, 240, 1)));
        }
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        const std::string& image = writer.sink.image;
        // One cluster of 44 bytes per frame, then the Cues: 23 bytes a point.
        uint64_t cuesAt = 1059 + uint64_t(frames) * 44;
        ASSERT_EQ(cuesAt + 12 + 23ull * frames, image.size());
        EXPECT_EQ(0x1C53BB6Bu, be32(image, cuesAt));
        // The last cue point: its time and its cluster.
        size_t last = cuesAt + 12 + 23ull * (frames - 1);
        EXPECT_EQ((frames - 1) * 1000u, be32(image, last + 4));
        EXPECT_EQ(1000 + (frames - 1) * 44u, be32(image, last + 15));
    }
    for (uint32_t size : {3u << 20, (16u << 20) + 1}) {
        SCOPED_TRACE(size);
        CWriter writer(SG_PACKAGE_MKV);
        ASSERT_EQ(0, writer.start());
        std::string body = nal(0x65);
        body.resize(size, 0x22);
        size_t before = writer.sink.image.size();
        bool fits = size < (16u << 20);
        EXPECT_EQ(fits ? 0 : SG_ERR_ARGUMENT, writer.input(videoRecord(body, 0)));
        EXPECT_EQ(fits ? before + 18 + 1 + 4 + 1 + 2 + 1 + size : before, writer.sink.image.size());
    }
}

// A super index of 62 entries would lose every segment after the 62nd: it
// grows into the header's padding, and the frame that would begin a
// segment beyond all room is refused with 6.
TEST(FileWritersTest, AviSuperIndexGrowsPastSixtyTwoSegments)
{
    HeadSink sink;
    SG_HANDLE handle = sink.create(SG_PACKAGE_AVI);
    SG_START_PARAM start {};
    start.size = sizeof(start);
    ASSERT_EQ(0, SG_Start(handle, &start));
    std::string body(16u << 20, '\0');
    body[4] = 0x65;
    SG_FRAME_INFO frame = videoRecord(body, 0);
    uint32_t accepted = 0;
    int result = 0;
    for (int i = 0; i < 20000 && result == 0; ++i) {
        result = SG_InputFrame(handle, &frame);
        accepted += result == 0;
    }
    EXPECT_EQ(6, result);
    ASSERT_EQ(0, SG_Stop(handle, 0));
    SG_DestroyPackage(handle);
    std::string head(reinterpret_cast<const char*>(sink.head), 4128);
    // Video list at 88: LIST, size, strl, strh (64), strf (48), then indx.
    size_t indx = 88 + 12 + 64 + 48;
    ASSERT_EQ("indx", head.substr(indx, 4));
    uint32_t entries = le32(head, indx + 12);
    EXPECT_GT(entries, 62u);
    EXPECT_EQ(le32(head, indx + 4), 24 + 16 * entries);
    uint64_t frames = 0, lastOffset = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        size_t at = indx + 32 + 16 * i;
        uint64_t offset = le32(head, at) | uint64_t(le32(head, at + 4)) << 32;
        EXPECT_GT(offset, lastOffset) << i;
        lastOffset = offset;
        frames += le32(head, at + 12);
    }
    EXPECT_EQ(accepted, frames);
    // The header list still ends where the movi list begins.
    EXPECT_EQ("LIST", head.substr(4116, 4));
    EXPECT_EQ("movi", head.substr(4124, 4));
}

// Three PCM frames of 320 bytes: all three follow the header, the first
// included.
TEST(FileWritersTest, WavKeepsTheFirstFrame)
{
    CWriter writer(SG_PACKAGE_WAV);
    ASSERT_EQ(0, writer.start());
    std::string frames[3] = {std::string(320, 'a'), std::string(320, 'b'), std::string(320, 'c')};
    for (const std::string& f : frames) {
        ASSERT_EQ(0, writer.input(audioRecord(f, 16, 8000)));
    }
    std::string aac(100, 'x');
    ASSERT_EQ(0, writer.input(audioRecord(aac, 26, 8000)));
    ASSERT_EQ(0, SG_Stop(writer.handle, 0));
    const std::string& image = writer.sink.image;
    ASSERT_EQ(44u + 960, image.size());
    EXPECT_EQ(996u, le32(image, 4));
    EXPECT_EQ(960u, le32(image, 40));
    EXPECT_EQ(frames[0] + frames[1] + frames[2], image.substr(44));
}

// The 32-bit sizes never wrap: the frame that would pass 4 GiB is refused
// with 7 and the header keeps what was written.
TEST(FileWritersTest, WavRefusesPastFourGiB)
{
    HeadSink sink;
    SG_HANDLE handle = sink.create(SG_PACKAGE_WAV);
    ASSERT_EQ(0, SG_Start(handle, nullptr));
    const std::string body(16u << 20, 0x55);
    SG_FRAME_INFO frame = audioRecord(body, 16, 8000);
    uint64_t total = 44;
    int result = 0;
    for (int i = 0; i < 300 && result == 0; ++i) {
        result = SG_InputFrame(handle, &frame);
        total += result == 0 ? body.size() : 0;
    }
    EXPECT_EQ(SG_ERR_FILE_LIMIT, result);
    ASSERT_EQ(0, SG_Stop(handle, 0));
    SG_DestroyPackage(handle);
    EXPECT_EQ(total, sink.end);
    EXPECT_LE(total, 0xFFFFFFFFull);
    std::string head(reinterpret_cast<const char*>(sink.head), 44);
    EXPECT_EQ(total - 8, le32(head, 4));
    EXPECT_EQ(total - 44, le32(head, 40));
}

// A frame whose packets pass the 2 MiB work buffer, and MPEG-4
// configurations longer than the header has room for, are refused whole.
TEST(FileWritersTest, AsfRefusesWhatItCannotHold)
{
    std::string config("\0\0\1\0", 4);
    std::string vol("\0\0\1\x20", 4);
    std::string vop("\0\0\1\xB6", 4);
    // The head (818 bytes) and 1009 packets of 2076 bytes fill the buffer.
    const uint32_t most = 1009 * 2048;
    const struct {
        std::string body;
        int encodeType;
        int result;
    } cases[] = {
        {nal(0x65) + std::string(most - 20 + 1, 'x'), 2, SG_ERR_ARGUMENT},
        {nal(0x65) + std::string(most - 20, 'x'), 2, 0},
        {config + vol + std::string(57, 'c') + vop + "data", 1, SG_ERR_ARGUMENT},
        {config + vol + std::string(56, 'c') + vop + "data", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.size());
        CWriter writer(SG_PACKAGE_ASF);
        ASSERT_EQ(0, writer.start());
        EXPECT_EQ(c.result, writer.input(videoRecord(c.body, 0, c.encodeType)));
        EXPECT_EQ(c.result == 0, !writer.sink.image.empty());
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        if (c.result == 0) {
            // The header is 768 bytes whatever the configuration.
            EXPECT_EQ(768u, le32(writer.sink.image, 16));
        }
    }
}

// What a writer cannot declare is dropped without error: ASF and AVI audio
// without a WAVE format tag, AVI audio before the video, and every frame
// before the first key frame.
TEST(FileWritersTest, UndeclaredStreamsAreDropped)
{
    std::string key = nal(0x65), p = nal(0x41), aac(100, 'a'), alaw(320, 'l');
    for (int type : {SG_PACKAGE_ASF, SG_PACKAGE_AVI}) {
        SCOPED_TRACE(type);
        CWriter writer(type);
        ASSERT_EQ(0, writer.start());
        size_t head = writer.sink.image.size();
        EXPECT_EQ(0, writer.input(audioRecord(alaw, 14, 8000)));
        EXPECT_EQ(0, writer.input(videoRecord(p, 1)));
        EXPECT_EQ(head, writer.sink.image.size());
        EXPECT_EQ(0, writer.input(videoRecord(key, 0)));
        size_t withKey = writer.sink.image.size();
        EXPECT_EQ(0, writer.input(audioRecord(aac, 26, 48000)));
        EXPECT_EQ(withKey, writer.sink.image.size());
        EXPECT_EQ(0, writer.input(audioRecord(alaw, 14, 8000)));
        EXPECT_LT(withKey, writer.sink.image.size());
    }
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
