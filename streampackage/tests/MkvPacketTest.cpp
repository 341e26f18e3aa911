// The Matroska element objects on their own, and what the writer makes of
// them across a flush.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streampackage/mkv/MkvPacket.h"
#include "streampackage/tests/StreamWritersRig.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using namespace Rig;

std::string bytes(const uint8_t* data, uint32_t length)
{
    return std::string(reinterpret_cast<const char*>(data), length);
}

uint64_t size8(const std::string& s, size_t at)
{
    EXPECT_EQ(0x01, uint8_t(s[at]));
    uint64_t value = 0;
    for (int i = 1; i < 8; ++i) {
        value = value << 8 | uint8_t(s[at + i]);
    }
    return value;
}

// The entry as the Tracks element holds it, counted once however often the
// element is written again; before a description the element is its ID and
// size alone.
TEST(MkvPacketTest, TracksEntry)
{
    std::vector<uint8_t> buffer(1024);
    CTracks tracks;
    EXPECT_EQ(4u, tracks.WriteHeader(buffer.data()));
    EXPECT_EQ("\x16\x54\xAE\x6B", bytes(buffer.data(), 4));
    EXPECT_EQ(0u, tracks.WriteData(buffer.data()));
    tracks.AddItemSize();
    EXPECT_EQ(12u, tracks.GetSize());

    const std::string config(30, '\x42');
    const MkvVideoTrack video {1, 1, 1, "V_MPEG4/ISO/AVC", reinterpret_cast<const uint8_t*>(config.data()),
                               static_cast<uint32_t>(config.size()), 40000000, 1920, 1080};
    tracks.Set(mkvTrackVideo, &video);
    for (int flush = 0; flush < 2; ++flush) {
        SCOPED_TRACE(flush);
        tracks.WriteHeader(buffer.data());
        uint32_t n = tracks.WriteData(buffer.data());
        tracks.AddItemSize();
        EXPECT_EQ(n + 12u, tracks.GetSize());
        std::string entry = bytes(buffer.data(), n);
        ASSERT_EQ(95u, entry.size());
        EXPECT_EQ('\xAE', entry[0]);
        EXPECT_EQ(n - 9, size8(entry, 1));
        std::string expected = std::string("\xD7\x81\x01\x73\xC5\x81\x01\x83\x81\x01", 10) + "\x86\x90"
            + std::string("V_MPEG4/ISO/AVC\0", 16) + std::string("\x23\xE3\x83\x84\x02\x62\x5A\x00", 8)
            + "\x22\xB5\x9C\x83und" + "\x63\xA2\x9E" + config + std::string("\xE0\x88\xB0\x82\x07\x80\xBA\x82\x04\x38", 10);
        EXPECT_EQ(expected, entry.substr(9));
    }
    // A codec without a name has an empty CodecID.
    const MkvVideoTrack mjpeg {1, 1, 1, "", nullptr, 0, 40000000, 320, 240};
    tracks.Set(mkvTrackVideo, &mjpeg);
    tracks.WriteHeader(buffer.data());
    std::string entry = bytes(buffer.data(), tracks.WriteData(buffer.data()));
    EXPECT_EQ(std::string("\x86\x80\x23\xE3\x83", 5), entry.substr(9 + 10, 5));
}

// The audio entry: track 2 without lacing, the AudioSpecificConfig as codec
// private data, the rate as a double; the Tracks element counts it after
// the video entry.
TEST(MkvPacketTest, AudioTrackEntry)
{
    std::vector<uint8_t> buffer(1024);
    const uint8_t config[2] = {0x14, 0x08};
    const MkvAudioTrack audio {2, 2, 2, "A_AAC", config, 2, 16000.0, 1, 16};
    CTracks entry;
    entry.Set(mkvTrackAudio, &audio);
    const uint32_t n = entry.WriteData(buffer.data());
    std::string bytesOfEntry = bytes(buffer.data(), n);
    ASSERT_EQ(64u, bytesOfEntry.size());
    EXPECT_EQ('\xAE', bytesOfEntry[0]);
    EXPECT_EQ(n - 9, size8(bytesOfEntry, 1));
    const std::string expected = std::string("\xD7\x81\x02\x73\xC5\x81\x02\x9C\x81\x00\x83\x81\x02", 13) + "\x86\x90"
        + std::string("A_AAC", 5) + std::string(11, '\0') + std::string("\x63\xA2\x82\x14\x08", 5) + "\xE1\x91"
        + std::string("\xB5\x88\x40\xCF\x40\x00\x00\x00\x00\x00", 10) + std::string("\x9F\x81\x01\x62\x64\x81\x10", 7);
    EXPECT_EQ(expected, bytesOfEntry.substr(9));

    const MkvVideoTrack video {1, 1, 1, "V_MPEG4/ISO/AVC", nullptr, 0, 40000000, 320, 240};
    CTracks videoEntry;
    videoEntry.Set(mkvTrackVideo, &video);
    CTracks tracks;
    tracks.WriteHeader(buffer.data());
    tracks.AddItemSize(videoEntry);
    EXPECT_EQ(12u, tracks.GetSize()) << "an entry counts once it is written";
    const uint32_t first = videoEntry.WriteData(buffer.data());
    tracks.AddItemSize(videoEntry);
    entry.WriteData(buffer.data());
    tracks.AddItemSize(entry);
    EXPECT_EQ(12u + first + n, tracks.GetSize());
}

// Blocks of a cluster: the head in front of the data whether the data must
// move or already sits there, and the count that the cluster's size field
// and the cues take.
TEST(MkvPacketTest, ClusterBlocks)
{
    std::vector<uint8_t> buffer(1024);
    CClusters cluster;
    EXPECT_EQ(4u, cluster.WriteHeader(buffer.data()));
    EXPECT_EQ("\x1F\x43\xB6\x75", bytes(buffer.data(), 4));
    EXPECT_EQ(6u, cluster.GetSize());

    const struct {
        uint32_t length;
        int16_t time;
        uint8_t flags;
        std::string head;
    } cases[] = {
        {20, 0, 0x80, std::string("\xA3\x98\x81\x00\x00\x80", 6)},
        {200, 40, 0, std::string("\xA3\x40\xCC\x81\x00\x28\x00", 7)},
        {0x3FFF, 80, 0, std::string("\xA3\x20\x40\x03\x81\x00\x50\x00", 8)},
    };
    uint64_t blocks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string data(c.length, '\x5A');
        std::string expected = c.head + data;
        // From elsewhere, then in place.
        MkvBlock block {c.time, c.flags, reinterpret_cast<const uint8_t*>(data.data()), c.length};
        cluster.SetItem(1, &block);
        std::vector<uint8_t> out(c.length + 16);
        ASSERT_EQ(c.head.size(), cluster.HeadLength());
        ASSERT_EQ(expected.size(), cluster.WriteData(out.data()));
        EXPECT_TRUE(expected == bytes(out.data(), static_cast<uint32_t>(expected.size())));
        std::vector<uint8_t> inPlace(c.length + 16);
        std::memcpy(inPlace.data() + c.head.size(), data.data(), c.length);
        block.data = inPlace.data() + c.head.size();
        cluster.SetItem(1, &block);
        ASSERT_EQ(expected.size(), cluster.WriteData(inPlace.data()));
        EXPECT_TRUE(expected == bytes(inPlace.data(), static_cast<uint32_t>(expected.size())));
        EXPECT_EQ(6 + blocks, cluster.GetSize()) << "counted only once added";
        cluster.AddItemSize();
        blocks += expected.size();
        EXPECT_EQ(6 + blocks, cluster.GetSize());
    }
    cluster.WriteHeader(buffer.data());
    EXPECT_EQ(6u, cluster.GetSize()) << "a new cluster counts from its Timecode";
}

// The SeekHead is 500 bytes with any positions: one past 4 GiB takes 8
// bytes out of the Void.
TEST(MkvPacketTest, SeekHeadKeepsItsSize)
{
    const struct {
        uint64_t cues;
        uint32_t entries;
    } cases[] = {{0, 51}, {0x12345678, 51}, {0x123456789ull, 55}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cues);
        CMetaseekBox seekHead;
        seekHead.SetPositions(500, 573, c.cues);
        std::vector<uint8_t> buffer(CMetaseekBox::size, 0xFF);
        ASSERT_EQ(500u, seekHead.Write(buffer.data()));
        EXPECT_EQ(500u, seekHead.GetSize());
        std::string s = bytes(buffer.data(), 500);
        EXPECT_EQ("\x11\x4D\x9B\x74", s.substr(0, 4));
        EXPECT_EQ(0x80 | c.entries, uint8_t(s[4]));
        EXPECT_EQ(std::string("\x4D\xBB\x8E\x53\xAB\x84\x15\x49\xA9\x66\x53\xAC\x84\x00\x00\x01\xF4", 17), s.substr(5, 17));
        EXPECT_EQ(573u, be32(s, 22 + 13));
        size_t cues = 5 + 34;
        EXPECT_EQ("\x1C\x53\xBB\x6B", s.substr(cues + 6, 4));
        if (c.entries == 55) {
            EXPECT_EQ('\x88', s[cues + 12]);
            EXPECT_EQ(c.cues, uint64_t(be32(s, cues + 13)) << 32 | be32(s, cues + 17));
        } else {
            EXPECT_EQ('\x84', s[cues + 12]);
            EXPECT_EQ(c.cues, be32(s, cues + 13));
        }
        size_t voidAt = 5 + c.entries;
        EXPECT_EQ('\xEC', s[voidAt]);
        EXPECT_EQ(500 - voidAt - 9, size8(s, voidAt + 1));
        EXPECT_EQ(std::string(500 - voidAt - 9, '\0'), s.substr(voidAt + 9));
    }
}

// Info is 73 bytes; written again with the duration it keeps its date.
TEST(MkvPacketTest, InfoKeepsItsDate)
{
    CSegInfo info;
    std::vector<uint8_t> first(73), second(73);
    ASSERT_EQ(73u, info.Write(first.data()));
    EXPECT_EQ(73u, info.GetSize());
    info.SetDuration(4000.0);
    ASSERT_EQ(73u, info.Write(second.data()));
    std::string a = bytes(first.data(), 73), b = bytes(second.data(), 73);
    EXPECT_EQ("\x15\x49\xA9\x66", a.substr(0, 4));
    EXPECT_EQ(61u, size8(a, 4));
    EXPECT_EQ(std::string("\x44\x89\x88\x40\xAF\x40\x00\x00\x00\x00\x00", 11), b.substr(19, 11));
    EXPECT_EQ(std::string("\x44\x89\x88", 3) + std::string(8, '\0'), a.substr(19, 11));
    EXPECT_EQ("\x44\x61\x88", a.substr(30, 3));
    EXPECT_EQ(a.substr(33, 8), b.substr(33, 8));
    EXPECT_EQ(a.substr(41), b.substr(41));
    EXPECT_EQ("\x4D\x80\x8DLavf55.33.100", a.substr(41, 16));
}

// Predicted frames only: the head, a Tracks element without an entry and
// empty Cues. A second stop writes the same file again.
TEST(MkvPacketTest, FlushWithAndWithoutTrack)
{
    std::string key = std::string("\0\0\0\1\x67\x64\x00\x1f\x11\x22", 10) + std::string("\0\0\0\1\x68\xee\x3c\x80", 8)
        + std::string("\0\0\0\1\x65", 5) + std::string(40, 'k');
    std::string p = std::string("\0\0\0\1\x41", 5) + std::string(20, 'p');
    for (bool withKey : {false, true}) {
        SCOPED_TRACE(withKey);
        CWriter writer(SG_PACKAGE_MKV);
        ASSERT_EQ(0, writer.start());
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(0, writer.input(videoRecord(withKey && i % 25 == 0 ? key : p, withKey && i % 25 == 0 ? 0 : 1)));
        }
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        const std::string once = writer.sink.image;
        ASSERT_EQ(0, SG_Stop(writer.handle, 0));
        EXPECT_TRUE(once == writer.sink.image);
        const std::string& image = writer.sink.image;
        const size_t tracks = 59 + 500 + 73;
        EXPECT_EQ("\x16\x54\xAE\x6B", image.substr(tracks, 4));
        uint64_t entry = size8(image, tracks + 4);
        // The Void fills the area up to the first cluster.
        EXPECT_EQ('\xEC', image[tracks + 12 + entry]);
        EXPECT_EQ(1059 - (tracks + 12 + entry) - 9, size8(image, tracks + 12 + entry + 1));
        if (!withKey) {
            EXPECT_EQ(0u, entry);
            ASSERT_EQ(1059u + 12, image.size());
            EXPECT_EQ("\x1C\x53\xBB\x6B", image.substr(1059, 4));
            EXPECT_EQ(0u, size8(image, 1063));
        } else {
            EXPECT_EQ('\xAE', image[tracks + 12]);
            EXPECT_EQ(entry - 9, size8(image, tracks + 13));
            // CodecID and the configuration record: 11 bytes and the sets.
            size_t codec = tracks + 12 + 9 + 10;
            EXPECT_EQ(std::string("\x86\x90V_MPEG4/ISO/AVC\0", 18), image.substr(codec, 18));
            size_t privateAt = image.find(std::string("\x63\xA2", 2), codec);
            ASSERT_NE(std::string::npos, privateAt);
            EXPECT_EQ(0x80u | (11 + 6 + 4), uint8_t(image[privateAt + 2]));
        }
        EXPECT_EQ(image.size() - 59, size8(image, 51)) << "Segment size";
    }
}

// An ADTS frame of AAC LC, 16 kHz, mono around `payload` bytes of data.
std::string adtsFrame(size_t payload, uint8_t fill)
{
    const size_t length = payload + 7;
    const uint8_t header[7] = {0xFF, 0xF1, 0x60, static_cast<uint8_t>(0x40 | length >> 11),
                               static_cast<uint8_t>(length >> 3), static_cast<uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
    return std::string(reinterpret_cast<const char*>(header), 7) + std::string(payload, char(fill));
}

// The SimpleBlocks of the file in order: track, time from its cluster, the
// data's first byte and size.
struct Block {
    int track;
    int16_t time;
    uint8_t first;
    size_t size;
};

std::vector<Block> blocksOf(const std::string& image)
{
    std::vector<Block> blocks;
    size_t at = image.find("\x1F\x43\xB6\x75");
    while (at != std::string::npos && at + 18 <= image.size()) {
        const size_t end = at + 12 + size8(image, at + 4);
        for (size_t b = at + 18; b + 2 < end;) {
            EXPECT_EQ('\xA3', image[b]);
            const uint8_t lead = uint8_t(image[b + 1]);
            const size_t sizeLength = lead & 0x80 ? 1 : lead & 0x40 ? 2 : 3;
            size_t length = lead & (0xFF >> sizeLength);
            for (size_t i = 1; i < sizeLength; ++i) {
                length = length << 8 | uint8_t(image[b + 1 + i]);
            }
            const size_t head = 1 + sizeLength;
            blocks.push_back(Block {uint8_t(image[b + head]) & 0x7F,
                                    int16_t(uint8_t(image[b + head + 1]) << 8 | uint8_t(image[b + head + 2])),
                                    uint8_t(image[b + head + 4]), length - 4});
            b += head + length;
        }
        at = image.find("\x1F\x43\xB6\x75", end);
    }
    return blocks;
}

// AAC sound: dropped before the first picture, declared by its first ADTS
// header, each ADTS frame one block on track 2 without its header, 1024
// samples apart from its first frame's time against the first picture's
// (less the encoder's priming); other sound and broken ADTS refused.
TEST(MkvPacketTest, AacSoundGoesInBlocksOfItsOwnTrack)
{
    std::string key = std::string("\0\0\0\1\x67\x64\x00\x1f\x11\x22", 10) + std::string("\0\0\0\1\x68\xee\x3c\x80", 8)
        + std::string("\0\0\0\1\x65", 5) + std::string(40, 'k');
    std::string p = std::string("\0\0\0\1\x41", 5) + std::string(20, 'p');
    CWriter writer(SG_PACKAGE_MKV);
    ASSERT_EQ(0, writer.start());
    const std::string early = adtsFrame(30, 'e');
    SG_FRAME_INFO sound = audioRecord(early, 26, 16000);
    sound.timestamp = 4900;
    ASSERT_EQ(0, writer.input(sound)) << "sound before the first picture is dropped";
    SG_FRAME_INFO picture = videoRecord(key, 0);
    picture.timestamp = 5000;
    ASSERT_EQ(0, writer.input(picture));
    // Two ADTS frames in one record, 128 ms after the picture.
    const std::string two = adtsFrame(50, 'a') + adtsFrame(60, 'b');
    sound = audioRecord(two, 26, 16000);
    sound.timestamp = 5128;
    ASSERT_EQ(0, writer.input(sound));
    picture = videoRecord(p, 1);
    picture.timestamp = 5040;
    ASSERT_EQ(0, writer.input(picture));
    const std::string third = adtsFrame(70, 'c');
    ASSERT_EQ(0, writer.input(audioRecord(third, 26, 16000)));
    EXPECT_EQ(SG_ERR_ARGUMENT, writer.input(audioRecord(std::string(320, '\xD5'), 14, 8000))) << "G.711";
    EXPECT_EQ(SG_ERR_ARGUMENT, writer.input(audioRecord(third.substr(0, 40), 26, 16000))) << "cut short";
    std::string twoRawFrames = adtsFrame(70, 'd');
    twoRawFrames[6] = '\xFD';
    EXPECT_EQ(SG_ERR_ARGUMENT, writer.input(audioRecord(twoRawFrames, 26, 16000))) << "no one A_AAC block";
    ASSERT_EQ(0, SG_Stop(writer.handle, 0));

    const std::vector<Block> blocks = blocksOf(writer.sink.image);
    ASSERT_EQ(5u, blocks.size());
    const struct {
        int track;
        int16_t time;
        uint8_t first;
        size_t size;
    } expected[] = {{1, 0, 0, 0}, {2, 128 - 64, 'a', 50}, {2, 128, 'b', 60}, {1, 40, 0, 0}, {2, 192, 'c', 70}};
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].track, blocks[i].track);
        EXPECT_EQ(expected[i].time, blocks[i].time);
        if (expected[i].track == 2) {
            EXPECT_EQ(expected[i].first, blocks[i].first);
            EXPECT_EQ(expected[i].size, blocks[i].size);
        }
    }
    // Tracks holds the video entry, then the audio entry.
    const std::string& image = writer.sink.image;
    const size_t tracks = 59 + 500 + 73;
    const uint64_t entries = size8(image, tracks + 4);
    const size_t audioEntry = tracks + 12 + 9 + size8(image, tracks + 13);
    ASSERT_EQ('\xAE', image[audioEntry]);
    EXPECT_EQ(tracks + 12 + entries, audioEntry + 9 + size8(image, audioEntry + 1));
    EXPECT_EQ(std::string("\xD7\x81\x02", 3), image.substr(audioEntry + 9, 3));
    EXPECT_EQ(std::string("\x63\xA2\x82\x14\x08", 5), image.substr(audioEntry + 9 + 31, 5)) << "AAC LC, 16 kHz, mono";
    EXPECT_EQ('\xEC', image[tracks + 12 + entries]);
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
