// The VXAV, program-stream, FLV and RTP writers on hand-made frames: the
// layouts, clocks and limits a reader depends on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Memory/Packet.h"
#include "streampackage/core/Aes.h"
#include "streampackage/core/Package.h"
#include "streampackage/tests/StreamWritersRig.h"

namespace Orvik {
namespace StreamPackage {
namespace {

using namespace Rig;

// Feeds made-up frames to the writers and reads the collected output back with small parsers kept
// here: vavFrames and vavTags, psUnits, flvTags and rtpPackets. The parsers follow the stream's
// own length fields and stop at the first one that does not fit, so the tests assert the number of
// parts before they index into them. CAes is checked on known vectors and then serves to compute
// the expected bytes of the encrypted region. Within a test the order of inputs matters, since
// sequence numbers and clocks run on from frame to frame.
std::string bytes(size_t n, uint8_t seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The values wrap at 256, and neighbours always differ by 7, so the filler can hold a zero
        // byte but never the run 00 00 01 that would pass for a start code.
        s[i] = static_cast<char>(seed + i * 7);
    }
    return s;
}

std::string hexToBytes(const char* hex)
{
    std::string out;
    // Two digits make one byte; a single digit left at the end is dropped, and std::stoi throws on
    // a pair that does not start with a hex digit.
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    }
    return out;
}

// FIPS-197 appendix C: each key size encrypts the one block and back.
TEST(PackagerAesTest, PublishedVectorsAndPartialBlocks)
{
    const std::string plain = hexToBytes("00112233445566778899aabbccddeeff");
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        std::string key = hexToBytes(c.key);
        CAes aes;
        ASSERT_TRUE(aes.SetKey(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size())));
        uint8_t out[16];
        // The length goes in as the room in the output and comes back as the bytes written, so it
        // has to be set again before each call.
        uint32_t length = sizeof(out);
        ASSERT_TRUE(aes.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), 16, out, &length));
        EXPECT_EQ(hexToBytes(c.cipher), std::string(reinterpret_cast<char*>(out), 16)) << c.key;
        uint8_t back[16];
        length = sizeof(back);
        ASSERT_TRUE(aes.Decrypt(out, 16, back, &length));
        EXPECT_EQ(plain, std::string(reinterpret_cast<char*>(back), 16));
    }
    std::string key = hexToBytes(cases[0].key);
    const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
    CAes aes;
    // Twenty bytes in, one block out; the last four neither read nor written.
    ASSERT_TRUE(aes.SetKey(k, 16));
    uint8_t source[20] = {};
    uint8_t out[20];
    // The 0xAA filling makes a write past the first block visible at out[16].
    std::memset(out, 0xAA, sizeof(out));
    uint32_t length = sizeof(out);
    ASSERT_TRUE(aes.Encrypt(source, 20, out, &length));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(0xAA, out[16]);
    // Twenty input bytes hold one whole block, which needs 16 bytes of room; 15 is one too few.
    length = 15;
    EXPECT_FALSE(aes.Encrypt(source, 20, out, &length)) << "room below the whole blocks";
    length = 16;
    // Input below one block is treated differently by the two directions: Encrypt fails, while
    // Decrypt succeeds and reports 0 bytes.
    EXPECT_FALSE(aes.Encrypt(source, 15, out, &length));
    EXPECT_TRUE(aes.Decrypt(source, 15, out, &length));
    EXPECT_EQ(0u, length);
    // Length checks: 15 refused keeping the key; 20 passes them but gives no
    // schedule and clears the key.
    EXPECT_FALSE(aes.SetKey(k, 15));
    EXPECT_TRUE(aes.HasKey());
    EXPECT_TRUE(aes.SetKey(k, 16)) << "the same key again";
    EXPECT_FALSE(aes.SetKey(k, 20));
    EXPECT_FALSE(aes.HasKey());
    length = 16;
    EXPECT_FALSE(aes.Encrypt(source, 16, out, &length));
}

// Splits the writer's output into frames by their header lengths.
std::vector<std::string> vavFrames(const std::string& image)
{
    std::vector<std::string> frames;
    size_t at = 0;
    // 32 bytes is the smallest frame: a 24-byte header and an 8-byte trailer with no body between
    // them.
    while (at + 32 <= image.size()) {
        uint32_t total = le32(image, at + 12);
        // The total at byte 12 counts the whole frame. A value under 32 must end the walk, because
        // a total of 0 would never move the position forward.
        if (total < 32 || at + total > image.size()) {
            break;
        }
        frames.push_back(image.substr(at, total));
        at += total;
    }
    return frames;
}

// The tagged records of a frame's extension area, by tag.
std::vector<std::string> vavTags(const std::string& frame)
{
    std::vector<std::string> tags;
    // One byte at 22 gives the length of the extension area, which begins right after the 24-byte
    // header. The body starts where that area ends.
    uint32_t length = static_cast<uint8_t>(frame[22]);
    size_t at = 24;
    while (at < 24 + length) {
        uint8_t tag = static_cast<uint8_t>(frame[at]);
        // A tag does not carry its own size in a common place, so the size follows from the tag
        // value. Tag 0x99 is 8 bytes plus 16 for each cell of a table whose two dimensions are in
        // the next bytes. A tag missing from this list is taken as 4 bytes, and a wrong size would
        // shift all the tags after it.
        size_t size = tag == 0x99 ? 8 + 16 * uint8_t(frame[at + 1]) * uint8_t(frame[at + 2])
                                  : (tag == 0x82 || tag == 0x88 || tag == 0x8C || tag == 0x95 || tag == 0x92) ? 8 : 4;
        tags.push_back(frame.substr(at, size));
        at += size;
    }
    return tags;
}

// The key frames of the size loop use sequence numbers 1 to 3, which the later P-frame checks
// build on; adding an input before them changes the expected numbers and times.
TEST(VavPacketTest, HeaderTagsAndClock)
{
    CWriter writer(SG_PACKAGE_VAV);
    ASSERT_NE(nullptr, writer.handle);
    ASSERT_EQ(0, writer.start());
    std::string body = bytes(1000);
    // A P-frame before any key frame gives no frame.
    EXPECT_EQ(3, writer.input(videoRecord(body, 1)));
    // The short size tag holds width and height in units of 8, one byte each: 1920 / 8 = 240 (F0)
    // and 1080 / 8 = 135 (87). 1918 is no multiple of 8, and 2048 / 8 = 256 does not fit a byte,
    // so both take the long tag with 16-bit little-endian pixels: 1918 is 7E 07.
    const struct {
        uint32_t width, height;
        std::string sizeTag;
    } sizes[] = {
        {1920, 1080, std::string("\x80\x02\xF0\x87", 4)},
        {1918, 1080, std::string("\x82\x02\x00\x00\x7E\x07\x38\x04", 8)},
        {2048, 1536, std::string("\x82\x02\x00\x00\x00\x08\x00\x06", 8)},
    };
    for (const auto& s : sizes) {
        // Clearing the image drops the bytes collected so far; the writer's counters are
        // untouched.
        writer.sink.image.clear();
        ASSERT_EQ(0, writer.input(videoRecord(body, 0, 2, s.width, s.height)));
        std::vector<std::string> frames = vavFrames(writer.sink.image);
        ASSERT_EQ(1u, frames.size());
        std::vector<std::string> tags = vavTags(frames[0]);
        // A key frame carries the size tag, the 0x81 tag and the 0x88 data check. The 0x81 tag
        // ends with encode type 2 and rate 25 (0x19).
        ASSERT_EQ(3u, tags.size());
        EXPECT_EQ(s.sizeTag, tags[0]) << s.width;
        EXPECT_EQ(std::string("\x81\x00\x02\x19", 4), tags[1]);
        EXPECT_EQ(0x88, uint8_t(tags[2][0]));
        EXPECT_EQ(0xFD, uint8_t(frames[0][4]));
    }
    writer.sink.image.clear();
    // Counter-timed P-frames: sequence numbers 4 and 5 at 25 per second.
    ASSERT_EQ(0, writer.input(videoRecord(body, 1)));
    ASSERT_EQ(0, writer.input(videoRecord(body, 1)));
    ASSERT_EQ(0, writer.input(audioRecord(bytes(100), 22, 8000)));
    ASSERT_EQ(0, writer.input(audioRecord(bytes(100), 22, 96000)));
    std::string aac = bytes(100);
    SG_FRAME_INFO timed = audioRecord(aac, 26, 16000);
    timed.audioBitRate = 32000;
    timed.timestamp = 70000;
    ASSERT_EQ(0, writer.input(timed));
    std::vector<std::string> frames = vavFrames(writer.sink.image);
    ASSERT_EQ(5u, frames.size());
    EXPECT_EQ(0xFC, uint8_t(frames[0][4]));
    EXPECT_EQ(4u, le32(frames[0], 8));
    // Without a timestamp the time is the sequence number times the frame period: 4 * 40 = 160 ms,
    // then 5 * 40 = 200 ms.
    EXPECT_EQ(160u, le16(frames[0], 20));
    EXPECT_EQ(200u, le16(frames[1], 20));
    ASSERT_EQ(1u, vavTags(frames[0]).size()) << "a P-frame carries only the data check";
    EXPECT_EQ(0xF0, uint8_t(frames[2][4]));
    // Sound is numbered by its own counter, so the first audio frame is number 1 after five
    // pictures.
    EXPECT_EQ(1u, le32(frames[2], 8));
    EXPECT_EQ(200u, le16(frames[2], 20)) << "audio without time takes the last video milliseconds";
    // The third byte is the encode type, 22 = 0x16, and the last one a rate code: 2 for 8000 Hz.
    // 96000 Hz gives 0 in the next frame's tag.
    EXPECT_EQ(std::string("\x83\x01\x16\x02", 4), vavTags(frames[2])[0]);
    EXPECT_EQ(std::string("\x83\x01\x16\x00", 4), vavTags(frames[3])[0]);
    EXPECT_EQ(std::string("\x8C\x08\x01\x1A\x04\x02\x00\x00", 8), vavTags(frames[4])[0]);
    // The header keeps the low 16 bits of the milliseconds: 70000 - 65536 = 4464.
    EXPECT_EQ(70000u & 0xFFFF, le16(frames[4], 20));
    for (const std::string& frame : frames) {
        uint32_t sum = 0;
        // Byte 23 is the low byte of the sum of the 23 bytes before it, so a change to any header
        // field has to be made before the sum is taken.
        for (int i = 0; i < 23; ++i) {
            sum += uint8_t(frame[i]);
        }
        EXPECT_EQ(sum & 0xFF, uint8_t(frame[23]));
        // The trailer repeats the frame's total length after its four letters, which lets a reader
        // step backwards through a file.
        EXPECT_EQ("vxav", frame.substr(frame.size() - 8, 4));
        EXPECT_EQ(frame.size(), le32(frame, frame.size() - 4));
    }
}

// With a key, the whole blocks of the region are encrypted, the rest stays
// plain; the caller's body is left as it was (encrypted in place, a frame
// the caller keeps came back encrypted).
TEST(VavPacketTest, EncryptedRegion)
{
    CWriter writer(SG_PACKAGE_VAV2);
    const std::string key = "0123456789abcdef";
    ASSERT_EQ(0, SG_SetEncrypt(writer.handle, 0, reinterpret_cast<const uint8_t*>(key.data()), 16));
    std::string body = bytes(100);
    const std::string original = body;
    SG_FRAME_INFO frame = videoRecord(body, 0);
    // The region covers body bytes 10 to 29. One 16-byte block fits, so bytes 10 to 25 are
    // encrypted and 26 to 29 stay plain.
    frame.encryptOffset = 10;
    frame.encryptLength = 20;
    ASSERT_EQ(0, writer.input(frame));
    // 15 bytes hold no whole block, so this second frame is written as if it had no region.
    frame.encryptLength = 15;
    ASSERT_EQ(0, writer.input(frame));
    EXPECT_EQ(original, body);
    std::vector<std::string> frames = vavFrames(writer.sink.image);
    ASSERT_EQ(2u, frames.size());
    std::vector<std::string> tags = vavTags(frames[0]);
    ASSERT_EQ(4u, tags.size());
    // The tag carries the region as it was asked for, offset 10 (0A 00) and length 20 (14 00), not
    // the 16 bytes that were encrypted. A reader has to round the length down to whole blocks
    // itself.
    EXPECT_EQ(std::string("\x95\x00\x0A\x00\x14\x00\x00\x00", 8), tags[3]);
    // The body is found behind the 24-byte header and the extension area, whose length changes
    // with the number of tags.
    std::string written = frames[0].substr(24 + uint8_t(frames[0][22]), 100);
    CAes aes;
    aes.SetKey(reinterpret_cast<const uint8_t*>(key.data()), 16);
    uint8_t expected[16];
    uint32_t length = 16;
    // The expected block comes from the caller's body, which the check above has shown to be
    // unchanged.
    aes.Encrypt(reinterpret_cast<const uint8_t*>(body.data()) + 10, 16, expected, &length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(expected), 16), written.substr(10, 16));
    EXPECT_EQ(body.substr(0, 10), written.substr(0, 10));
    // Byte 26 is the first one after the encrypted block, 10 + 16.
    EXPECT_EQ(body.substr(26), written.substr(26));
    EXPECT_EQ(3u, vavTags(frames[1]).size()) << "a region under one block stays plain and untagged";
    EXPECT_EQ(body, frames[1].substr(24 + uint8_t(frames[1][22]), 100));
}

// An allocation hook that gives nothing above 64 KiB.
void* smallAlloc(uint32_t size)
{
    // Exactly 65536 bytes are still granted. Above that the hook returns null and does not throw,
    // which is how the writer learns that its buffer cannot be had.
    return size > 65536 ? nullptr : ::operator new(size);
}
void smallRelease(void* buffer, uint32_t)
{
    ::operator delete(buffer);
}

// A frame the output buffer cannot hold is refused, not handed out cut.
TEST(VavPacketTest, FrameBeyondTheBufferIsAnError)
{
    CWriter writer(SG_PACKAGE_VAV, smallAlloc, smallRelease);
    std::string small = bytes(1000);
    std::string large = bytes(200000);
    ASSERT_EQ(0, writer.input(videoRecord(small, 0)));
    // The 200000-byte body is larger than any buffer the hook grants.
    EXPECT_EQ(SG_ERR_MEMORY, writer.input(videoRecord(large, 0)));
    ASSERT_EQ(1u, writer.sink.pieces.size());
    // The refusal leaves the writer usable: the P-frame still counts as following the first key
    // frame.
    ASSERT_EQ(0, writer.input(videoRecord(small, 1)));
    std::vector<std::string> frames = vavFrames(writer.sink.image);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(2u, le32(frames[1], 8)) << "the refused frame uses no number";
}


// ---- program streams ----

struct PsUnit {
    // An id of 0 marks the place where the walk broke off, because a real unit takes its id from
    // the stream.
    uint8_t id = 0;
    std::string bytes; // the whole unit
    uint64_t pts = 0;
    uint64_t dts = 0;
    // The flags tell a missing time from a time of 0, which is a valid stamp: the Dozo stream
    // starts at pts 0.
    bool hasPts = false, hasDts = false;
    std::string payload;
};

uint64_t pesTime(const std::string& s, size_t at)
{
    // The 33-bit time lies in five bytes with marker bits between its parts: 3 + 8 + 7 + 8 + 7
    // bits. For 63600 the last three parts are 1, 240 and 112: 1 * 32768 + 240 * 128 + 112.
    const uint8_t* t = reinterpret_cast<const uint8_t*>(s.data()) + at;
    return uint64_t(t[0] >> 1 & 7) << 30 | uint64_t(t[1]) << 22 | uint64_t(t[2] >> 1) << 15 | uint64_t(t[3]) << 7
        | t[4] >> 1;
}

// Walks a program stream by its length fields; a unit whose length does not
// lead to the next start code ends the walk with an empty id.
std::vector<PsUnit> psUnits(const std::string& ps)
{
    std::vector<PsUnit> units;
    size_t at = 0;
    // Six bytes are the start code, the id and the length field; a shorter rest ends the walk
    // without an empty unit.
    while (at + 6 <= ps.size()) {
        if (ps.compare(at, 3, std::string("\0\0\1", 3)) != 0) {
            units.push_back(PsUnit());
            break;
        }
        PsUnit unit;
        unit.id = uint8_t(ps[at + 3]);
        // The pack header has no length field and is taken as 14 bytes, that is, without stuffing.
        // In other units the length counts what follows the first six bytes.
        size_t size = unit.id == 0xBA ? 14 : 6 + be16(ps, at + 4);
        if (at + size > ps.size()) {
            units.push_back(PsUnit());
            break;
        }
        unit.bytes = ps.substr(at, size);
        if (unit.id == 0xE0 || unit.id == 0xC0) {
            uint8_t flags = uint8_t(ps[at + 7]);
            // Byte 8 gives the length of the optional header fields, so the payload starts at 9
            // plus that value, whatever fields are present.
            size_t header = 9 + uint8_t(ps[at + 8]);
            unit.hasPts = (flags & 0x80) != 0;
            unit.hasDts = (flags & 0x40) != 0;
            if (unit.hasPts) {
                unit.pts = pesTime(ps, at + 9);
            }
            if (unit.hasDts) {
                // The decoding time follows the five bytes of the presentation time: 9 + 5 = 14.
                unit.dts = pesTime(ps, at + 14);
            }
            unit.payload = ps.substr(at + header, size - header);
        }
        units.push_back(unit);
        at += size;
    }
    return units;
}

std::string nal(uint8_t header, size_t n)
{
    // n counts the header byte but not the start code, so nal(0x67, 20) is 24 bytes long. n must
    // be at least 1, since n - 1 would wrap around. The low five bits of the header are the unit
    // type: 0x67 is a parameter set (7), 0x68 a picture parameter set (8), 0x65 a key picture (5)
    // and 0x41 another picture (1).
    return std::string("\0\0\0\1", 4) + static_cast<char>(header) + bytes(n - 1, header);
}

TEST(PsPacketTest, StandardFlavourClocksAndUnits)
{
    CWriter writer(SG_PACKAGE_STDPS);
    // A P-frame before the first key frame gives nothing.
    std::string p = nal(0x41, 500);
    // The early frame is dropped with result 0, unlike in the VXAV writer, where it gives 3. The
    // piece count is what tells that nothing went out.
    EXPECT_EQ(0, writer.input(videoRecord(p, 1)));
    EXPECT_TRUE(writer.sink.pieces.empty());
    std::string key = nal(0x67, 20) + nal(0x68, 6) + nal(0x65, 3000);
    ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
    ASSERT_EQ(1u, writer.sink.pieces.size());
    std::vector<PsUnit> units = psUnits(writer.sink.pieces[0].data);
    // Pack header, stream map and system header come first, then one PES packet for each of the
    // three NAL units.
    ASSERT_EQ(6u, units.size());
    EXPECT_EQ(0xBA, units[0].id);
    EXPECT_EQ(0xBC, units[1].id);
    EXPECT_EQ(0xBB, units[2].id);
    // SCR 3600 in the pack header.
    const std::string& pack = units[0].bytes;
    // The clock's 33 bits are cut by marker bits into 3, 15 and 15, and the parts do not end on
    // byte borders. The expected 3600 is one frame at 25 per second on the 90 kHz clock.
    uint64_t scr = uint64_t(uint8_t(pack[4]) >> 3 & 7) << 30 | uint64_t(uint8_t(pack[4]) & 3) << 28
        | uint64_t(uint8_t(pack[5])) << 20 | uint64_t(uint8_t(pack[6]) >> 3) << 15 | uint64_t(uint8_t(pack[6]) & 3) << 13
        | uint64_t(uint8_t(pack[7])) << 5 | uint8_t(pack[8]) >> 3;
    EXPECT_EQ(3600u, scr);
    ASSERT_TRUE(units[3].hasDts);
    EXPECT_EQ(63600u, units[3].pts);
    // The decoding time lies 10000 ticks before the presentation time and is present in the first
    // packet of the frame only.
    EXPECT_EQ(53600u, units[3].dts);
    // The payload keeps its start code: 4 + 20 = 24 bytes.
    EXPECT_EQ(key.substr(0, 24), units[3].payload);
    EXPECT_FALSE(units[4].hasDts);
    EXPECT_EQ(63600u, units[4].pts) << "later units of a frame keep its time";
    EXPECT_EQ(63600u, units[5].pts);
    // Audio: MPEG audio only, stamped with its own time on the video's line.
    std::string alaw = bytes(320);
    // A codec this flavour does not carry gives result 0 and no output, so the piece count has to
    // be checked along with the result.
    SG_FRAME_INFO g711 = audioRecord(alaw, 14, 8000);
    EXPECT_EQ(0, writer.input(g711));
    EXPECT_EQ(1u, writer.sink.pieces.size());
    std::string mp2 = bytes(200);
    SG_FRAME_INFO audio = audioRecord(mp2, 31, 16000);
    audio.timestamp = 1000;
    SG_FRAME_INFO next = videoRecord(p, 1);
    next.timestamp = 40;
    ASSERT_EQ(0, writer.input(next));
    ASSERT_EQ(0, writer.input(audio));
    units = psUnits(writer.sink.pieces.back().data);
    // A sound frame goes out as a pack header and one audio PES packet, without the map and the
    // system header.
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ(0xC0, units[1].id);
    EXPECT_EQ(mp2, units[1].payload);
    // 1000 ms after the anchor is 90 * 1000 ticks, so the stamp is 153600.
    EXPECT_EQ(63600u + 90 * 1000, units[1].pts) << "the first frame (at 0 ms) anchors 63600";
}

// Units that do not fit one PES length field are cut; every byte arrives.
TEST(PsPacketTest, LongUnitsAreSplitOverPesPackets)
{
    for (int type : {SG_PACKAGE_STDPS, SG_PACKAGE_VXPS}) {
        CWriter writer(type);
        // A PES length field has 16 bits and ends at 65535, so both the 70000-byte and the
        // 130000-byte unit have to be cut.
        std::string key = nal(0x67, 20) + nal(0x06, 70000) + nal(0x65, 130000);
        ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
        ASSERT_EQ(1u, writer.sink.pieces.size());
        std::vector<PsUnit> units = psUnits(writer.sink.pieces[0].data);
        ASSERT_FALSE(units.empty());
        // A length that wrapped would send psUnits to a place without a start code, and its last
        // entry would have id 0.
        EXPECT_NE(0, units.back().id) << "the lengths lead from unit to unit, type " << type;
        std::string joined;
        for (const PsUnit& unit : units) {
            if (unit.id == 0xE0) {
                joined += unit.payload;
            }
        }
        // Comparing to a bool keeps some 200 KB of binary out of the message when the check fails.
        EXPECT_TRUE(key == joined) << type;
    }
}

// The map describes the streams seen so far. It is read from a key frame each time, so the second
// key frame is needed to see the entry the sound added.
TEST(PsPacketTest, PrivateMapGrowsWithAudio)
{
    CWriter writer(SG_PACKAGE_VXPS);
    std::string key = nal(0x65, 100);
    ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
    std::vector<PsUnit> units = psUnits(writer.sink.pieces[0].data);
    ASSERT_GE(units.size(), 2u);
    // One stream makes a map of 40 bytes, and each entry takes 24: with sound it is 40 + 24 = 64.
    EXPECT_EQ(40u, units[1].bytes.size());
    EXPECT_EQ("VXES", units[1].bytes.substr(16, 4));
    // The entry's first byte is the stream type: 0x1B is H.264, and 0x0F in the second entry, at
    // 12 + 24 = 36, is AAC.
    EXPECT_EQ(0x1B, uint8_t(units[1].bytes[12]));
    EXPECT_EQ(0, writer.input(audioRecord(bytes(100), 14, 8000)));
    EXPECT_EQ(1u, writer.sink.pieces.size()) << "G.711 is refused";
    ASSERT_EQ(0, writer.input(audioRecord(bytes(100), 26, 16000)));
    ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
    units = psUnits(writer.sink.pieces.back().data);
    EXPECT_EQ(64u, units[1].bytes.size());
    EXPECT_EQ(0x0F, uint8_t(units[1].bytes[12 + 24]));
}

TEST(PsPacketTest, DozoPiecesAndClock)
{
    CWriter writer(SG_PACKAGE_DOZOPS);
    // With the four-byte start code the frame is exactly 130000 bytes, which the writer cuts into
    // 61440 + 61440 + 7120.
    std::string key = nal(0x65, 130000 - 4);
    SG_FRAME_INFO frame = videoRecord(key, 0);
    frame.timestamp = 5000;
    ASSERT_EQ(0, writer.input(frame));
    std::vector<PsUnit> units = psUnits(writer.sink.pieces[0].data);
    ASSERT_EQ(6u, units.size());
    EXPECT_EQ(0xBA, units[0].id);
    // In this flavour the system header stands before the stream map, the other way round from the
    // standard one.
    EXPECT_EQ(0xBB, units[1].id);
    EXPECT_EQ(0xBC, units[2].id);
    const size_t pieces[] = {61440, 61440, 7120};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i], units[3 + i].payload.size());
        // The first packet alone carries a time; a reader applies it to the rest of the frame.
        EXPECT_EQ(i == 0, units[3 + i].hasPts);
    }
    // The frame's own 5000 ms does not enter the clock, which starts at 0 and then advances 90000
    // / 25 = 3600 for each picture.
    EXPECT_EQ(0u, units[3].pts);
    frame.timestamp = 99999;
    ASSERT_EQ(0, writer.input(frame));
    units = psUnits(writer.sink.pieces[1].data);
    EXPECT_EQ(3600u, units[3].pts) << "the clock steps by the rate, whatever the frames' times";
    EXPECT_EQ(0, writer.input(audioRecord(bytes(160), 14, 16000)));
    EXPECT_EQ(2u, writer.sink.pieces.size()) << "A-law at another rate than 8000 is refused";
}


// ---- FLV ----

struct FlvTag {
    // The tag types used here are 8 for sound, 9 for video and 18 for script data.
    uint8_t type;
    uint32_t timestamp;
    std::string data;
};

uint32_t be24(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 16 | be16(s, at + 1);
}

// The tags after the 13-byte head; previous sizes checked on the way.
std::vector<FlvTag> flvTags(const std::string& file)
{
    std::vector<FlvTag> tags;
    // The head has 9 bytes, followed by a previous size of 0 in 4 bytes.
    size_t at = 13;
    // 15 bytes is the smallest tag: an 11-byte header, no data and the 4-byte size behind it.
    while (at + 15 <= file.size()) {
        uint32_t size = be24(file, at + 1);
        // The low 24 bits of the time come first and the high byte is stored after them, so a
        // plain 32-bit read would give a wrong time.
        uint32_t time = be24(file, at + 4) | uint32_t(uint8_t(file[at + 7])) << 24;
        // The size after a tag counts its header and data, 11 + size, but not itself. A mismatch
        // ends the walk, so a damaged file shows up as too few tags.
        if (at + 11 + size + 4 > file.size() || be32(file, at + 11 + size) != 11 + size) {
            break;
        }
        tags.push_back(FlvTag {uint8_t(file[at]), time, file.substr(at + 11, size)});
        at += 11 + size + 4;
    }
    return tags;
}

TEST(FlvPacketTest, HeadTagsAndTimes)
{
    for (int type : {SG_PACKAGE_FLV, SG_PACKAGE_FLV2}) {
        for (bool withAudio : {false, true}) {
            CWriter writer(type);
            std::string sps = std::string("\0\0\0\1\x67\x64\x00\x1F", 8) + bytes(10);
            // The units stand behind four-byte and three-byte start codes, so both forms are
            // turned into lengths here.
            std::string key = sps + std::string("\0\0\0\1\x68\xEE", 6) + std::string("\0\0\1", 3) + nal(0x65, 900).substr(4);
            std::string p = nal(0x41, 300);
            EXPECT_EQ(0, writer.input(videoRecord(p, 1)));
            EXPECT_TRUE(writer.sink.pieces.empty());
            ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
            ASSERT_EQ(1u, writer.sink.pieces.size()) << "head and first frame in one piece";
            // With the key frame at 0 ms, the nine P-frames run from 40 to 360 ms.
            for (int i = 0; i < 9; ++i) {
                ASSERT_EQ(0, writer.input(videoRecord(p, 1)));
            }
            std::string pcm = bytes(800);
            if (withAudio) {
                ASSERT_EQ(0, writer.input(audioRecord(pcm, 16, 8000, 1, 16)));
                ASSERT_EQ(0, writer.input(audioRecord(pcm, 16, 8000, 1, 16)));
            }
            ASSERT_EQ(0, writer.input(videoRecord(p, 1)));
            ASSERT_EQ(0, SG_Stop(writer.handle, 0));
            const std::string& file = writer.sink.image;
            ASSERT_EQ("FLV", file.substr(0, 3));
            uint8_t flags = uint8_t(file[4]);
            // Flag 1 is video and 4 is sound. The head goes out with the first picture, before any
            // sound is known. The FLV type still ends with 5 when sound came and 1 when none did,
            // so the head is patched later by a positioned piece; FLV2 says 5 from the start.
            EXPECT_EQ(type == SG_PACKAGE_FLV2 ? 5 : withAudio ? 5 : 1, flags) << type << withAudio;
            std::vector<FlvTag> tags = flvTags(file);
            // Script data, decoder configuration and eleven pictures make 13 tags; sound and the
            // end tag come on top.
            ASSERT_GE(tags.size(), 13u);
            EXPECT_EQ(18, tags[0].type);
            // 17 marks a key frame of H.264 and the 00 after it a configuration record. After
            // three zero bytes and version 1, 64 00 1F repeats the parameter set's profile bytes,
            // FF stands for four-byte unit lengths and E1 for one parameter set.
            EXPECT_EQ(std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x1F\xFF\xE1", 11), tags[1].data.substr(0, 11));
            // The key frame with its units behind four-byte lengths.
            EXPECT_EQ(std::string("\x17\x01\x00\x00\x00\x00\x00\x00\x0E\x67", 10), tags[2].data.substr(0, 10));
            EXPECT_EQ(360u, tags[11].timestamp);
            if (withAudio) {
                EXPECT_EQ(8, tags[12].type);
                // 0x32 is format 3 (little-endian PCM) with rate code 0, 16-bit samples and one
                // channel.
                EXPECT_EQ(0x32, uint8_t(tags[12].data[0]));
                EXPECT_EQ(360u, tags[12].timestamp);
                // 8000 samples of 2 bytes are 16 bytes per millisecond, so 800 bytes last 50 ms
                // and the second sound tag is at 410.
                EXPECT_EQ(360u + 800 / 16, tags[13].timestamp);
                // The next picture keeps its own clock at 400 although the sound before it is at
                // 410; times in the file may step back between the two media.
                EXPECT_EQ(400u, tags[14].timestamp);
            }
            if (type == SG_PACKAGE_FLV) {
                // The FLV type closes with an end-of-sequence tag, one frame period after the last
                // picture: 400 + 40.
                EXPECT_EQ(std::string("\x17\x02\x00\x00\x00", 5), tags.back().data);
                EXPECT_EQ(440u, tags.back().timestamp);
            }
        }
    }
}

// Timed by the bytes since the last picture, a sound frame sent once it is
// complete (after the next picture) played a frame late: frames that carry
// their milliseconds are timed by them against the last picture's.
TEST(FlvPacketTest, SoundSentOnceCompleteKeepsItsOwnTime)
{
    // A sound clock more than a second from the pictures' is not taken to
    // agree: timed by it, every sound tag went to 0 or a minute away.
    const struct {
        int32_t soundClock; // the sound's stamps less the pictures'
        // With agreeing clocks a sound stamped 5000 is 0 ms from the first picture. Otherwise the
        // time is the last picture's plus the sound bytes since then: 40, then 80, then 80 + 1280
        // / 32 = 120.
        std::vector<uint32_t> times;
    } cases[] = {{0, {0, 40, 80}}, {55000, {40, 80, 120}}, {-4000, {40, 80, 120}}};
    std::string key = nal(0x65, 20);
    std::string p = nal(0x41, 10);
    std::string pcm = bytes(1280); // 40 ms at 16 kHz
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soundClock);
        CWriter writer(SG_PACKAGE_FLV2);
        // Each of the first two sound frames arrives after the picture that follows its start, as
        // happens when a sender waits for the sound to fill up.
        const struct {
            bool video;
            uint32_t timestamp;
        } frames[] = {{true, 5000}, {true, 5040}, {false, 5000}, {true, 5080}, {false, 5040}, {false, 5080}};
        for (const auto& f : frames) {
            SG_FRAME_INFO frame = f.video ? videoRecord(f.timestamp == 5000 ? key : p, f.timestamp == 5000 ? 0 : 1)
                                          : audioRecord(pcm, 16, 16000, 1, 16);
            // The sum is unsigned, so the negative offset works by wrapping: 5000 - 4000 gives
            // 1000. It must not pass below 0 for the stamps in this table.
            frame.timestamp = f.video ? f.timestamp : f.timestamp + c.soundClock;
            ASSERT_EQ(0, writer.input(frame));
        }
        std::vector<uint32_t> soundTimes;
        for (const FlvTag& tag : flvTags(writer.sink.image)) {
            if (tag.type == 8) {
                soundTimes.push_back(tag.timestamp);
            }
        }
        EXPECT_EQ(c.times, soundTimes);
    }
}

// The rate codes name 11025, 22050 and 44100 Hz, the rates readers play;
// the nearby rates the writer was once given keep their codes.
TEST(FlvPacketTest, SoundRateCodes)
{
    // The rate code sits in bits 2 and 3 of the flags, so each step adds 4 to 0x32: code 1 is
    // 0x36, code 2 is 0x3A and code 3 is 0x3E. 5512 and 8000 share code 0.
    const struct {
        uint32_t rate;
        uint8_t flags;
    } cases[] = {{5512, 0x32}, {8000, 0x32}, {11000, 0x36}, {11025, 0x36}, {22000, 0x3A}, {22050, 0x3A},
                 {44000, 0x3E}, {44100, 0x3E}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        CWriter writer(SG_PACKAGE_FLV2);
        std::string key = nal(0x65, 20);
        std::string pcm = bytes(200);
        ASSERT_EQ(0, writer.input(videoRecord(key, 0)));
        ASSERT_EQ(0, writer.input(audioRecord(pcm, 16, c.rate, 1, 16)));
        std::vector<FlvTag> tags = flvTags(writer.sink.image);
        // The writer is not stopped here, so the sound tag is the last one in the image.
        ASSERT_EQ(8, tags.back().type);
        EXPECT_EQ(c.flags, uint8_t(tags.back().data[0]));
    }
}

// Millisecond times past 2^24 keep their high byte in the extended field.
TEST(FlvPacketTest, TimesPastTwentyFourBits)
{
    CWriter writer(SG_PACKAGE_FLV2);
    std::string key = nal(0x65, 20);
    std::string p = nal(0x41, 10);
    // At one picture per second each frame advances the time by 1000 ms, so 17000 frames pass 2^24
    // = 16777216 without any timestamps being set.
    ASSERT_EQ(0, writer.input(videoRecord(key, 0, 2, 320, 240, 1)));
    for (int i = 1; i <= 17000; ++i) {
        ASSERT_EQ(0, writer.input(videoRecord(p, 1, 2, 320, 240, 1)));
    }
    std::vector<FlvTag> tags = flvTags(writer.sink.image);
    // Two tags, script data and configuration, stand before the 17001 pictures.
    ASSERT_EQ(2u + 17001, tags.size());
    // Without the extended byte the last time would read 17000000 - 16777216 = 222784.
    EXPECT_EQ(17000000u, tags.back().timestamp);
}

// A frame above the first buffer grows it; beyond 16 MiB it is refused.
TEST(FlvPacketTest, LargeFramesGrowTheBufferUpToALimit)
{
    CWriter writer(SG_PACKAGE_FLV2);
    std::string large = nal(0x65, 3 << 20);
    ASSERT_EQ(0, writer.input(videoRecord(large, 0)));
    std::vector<FlvTag> tags = flvTags(writer.sink.image);
    ASSERT_EQ(3u, tags.size());
    // The four-byte start code is replaced by a four-byte length, so the unit keeps its size; the
    // 5 more bytes are the video tag's own header.
    EXPECT_EQ(large.size() + 5, tags[2].data.size());
    size_t pieces = writer.sink.pieces.size();
    std::string huge = nal(0x41, 17 << 20);
    // 17 MiB is over the limit, and the piece count below shows that no part of the frame went
    // out.
    EXPECT_EQ(SG_ERR_MEMORY, writer.input(videoRecord(huge, 1)));
    EXPECT_EQ(pieces, writer.sink.pieces.size());
}


// ---- RTP ----

struct RtpOut {
    bool marker;
    uint8_t payloadType;
    // The numbers have 16 bits and go from 65535 to 0.
    uint16_t sequence;
    uint32_t timestamp;
    std::string payload;
};

// Packets of the output: prefix, 16-bit length, RTP packet.
std::vector<RtpOut> rtpPackets(const std::string& stream, size_t prefix = 0)
{
    std::vector<RtpOut> packets;
    size_t at = 0;
    while (at + prefix + 2 <= stream.size()) {
        // The length counts the RTP packet alone, neither the prefix nor its own two bytes.
        uint32_t length = be16(stream, at + prefix);
        std::string packet = stream.substr(at + prefix + 2, length);
        size_t header = 12;
        // Bit 0x10 announces a header extension: four bytes whose second half counts the 32-bit
        // words that follow. With it the payload starts at 16 + 4 * words, without it at 12.
        if (uint8_t(packet[0]) & 0x10) {
            header += 4 + 4 * be16(packet, 14);
        }
        packets.push_back(RtpOut {(uint8_t(packet[1]) & 0x80) != 0, uint8_t(uint8_t(packet[1]) & 0x7F),
                                  uint16_t(be16(packet, 2)), be32(packet, 4), packet.substr(header)});
        at += prefix + 2 + length;
    }
    return packets;
}

SG_RTP_PARAM rtpParam(SG_HANDLE handle)
{
    SG_RTP_PARAM param {};
    // The size goes in as the room for the parameters; the first RTP test expects the same 52 in
    // param.size.
    uint32_t size = 52;
    SG_GetRtpParam(handle, 0, &param, &size);
    return param;
}

TEST(RtpPacketTest, PlainPiecesAndParameters)
{
    CWriter writer(SG_PACKAGE_RTP);
    SG_RTP_PARAM param = rtpParam(writer.handle);
    EXPECT_EQ(52u, param.size);
    EXPECT_EQ(1000u, param.maxPacketSize);
    std::string audio = bytes(2000);
    ASSERT_EQ(0, writer.input(audioRecord(audio, 14, 8000)));
    std::vector<RtpOut> packets = rtpPackets(writer.sink.image);
    ASSERT_EQ(3u, packets.size());
    ASSERT_EQ(3u, writer.sink.pieces.size()) << "one output call per packet";
    // The limit of 1000 includes the 2-byte length, so a full packet has 998 bytes: 12 of header
    // and 986 of sound. 2000 = 986 + 986 + 28, and the last packet is 28 + 12 = 40.
    const size_t sizes[] = {998, 998, 40};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i], writer.sink.pieces[i].data.size() - 2);
        // The marker stands on the last packet of the frame.
        EXPECT_EQ(i == 2, packets[i].marker);
    }
    EXPECT_EQ(audio, packets[0].payload + packets[1].payload + packets[2].payload);
    // Motion JPEG goes in plain pieces too.
    writer.sink.image.clear();
    std::string jpeg = bytes(1500);
    ASSERT_EQ(0, writer.input(videoRecord(jpeg, 0, 3)));
    packets = rtpPackets(writer.sink.image);
    ASSERT_EQ(2u, packets.size());
    EXPECT_EQ(jpeg, packets[0].payload + packets[1].payload);
    // Prefix, one call per frame, audio payload type 8.
    const uint8_t prefix[2] = {'$', 3};
    param.prefix = prefix;
    param.prefixLength = 2;
    // Output mode 1 hands all packets of a frame out in one call, so the piece count below rises
    // by 1 and not by 3.
    param.outputMode = 1;
    param.audioPayloadType = 8;
    param.payloadType = 97;
    // The value set is the number of the next packet, so three packets take 500, 501 and 502.
    param.sequence = 500;
    ASSERT_EQ(0, SG_SetRtpParam(writer.handle, 0, &param, 52));
    writer.sink.image.clear();
    size_t calls = writer.sink.pieces.size();
    ASSERT_EQ(0, writer.input(audioRecord(audio, 14, 8000)));
    EXPECT_EQ(calls + 1, writer.sink.pieces.size());
    // The parser has to be told the prefix length, because the 16-bit length comes behind the
    // prefix.
    packets = rtpPackets(writer.sink.image, 2);
    ASSERT_EQ(3u, packets.size());
    EXPECT_EQ('$', writer.sink.image[0]);
    EXPECT_EQ(8, packets[0].payloadType);
    EXPECT_EQ(500, packets[0].sequence);
    EXPECT_EQ(502, packets[2].sequence);
    // An H.264 frame without a start code has nothing to send.
    calls = writer.sink.pieces.size();
    std::string bare = bytes(100);
    // Having nothing to send is not an error: the result is 0, and just the unchanged piece count
    // shows it.
    EXPECT_EQ(0, writer.input(videoRecord(bare, 0)));
    EXPECT_EQ(calls, writer.sink.pieces.size());
    EXPECT_EQ(1, SG_Stop(nullptr, 0));
    EXPECT_EQ(3, SG_Stop(writer.handle, 0)) << "the API flushes with 0";
}

// Reading the sequence back and setting it again continues the numbering.
TEST(RtpPacketTest, SequenceReadBackContinues)
{
    CWriter writer(SG_PACKAGE_RTP);
    SG_RTP_PARAM param = rtpParam(writer.handle);
    // Each frame makes three packets. The first takes 65534, 65535 and 0, so reading back gives 1
    // and the second frame goes on with 1, 2 and 3.
    param.sequence = 65534;
    ASSERT_EQ(0, SG_SetRtpParam(writer.handle, 0, &param, 52));
    std::string audio = bytes(2000);
    ASSERT_EQ(0, writer.input(audioRecord(audio, 14, 8000)));
    // The whole parameter block is read and set again, so this also shows that setting it does not
    // restart the numbers.
    param = rtpParam(writer.handle);
    ASSERT_EQ(0, SG_SetRtpParam(writer.handle, 0, &param, 52));
    ASSERT_EQ(0, writer.input(audioRecord(audio, 14, 8000)));
    std::vector<RtpOut> packets = rtpPackets(writer.sink.image);
    ASSERT_EQ(6u, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(uint16_t(65534 + i), packets[i].sequence) << i;
    }
}

// Every frame is stamped with its own time; the 16-bit difference wraps.
TEST(RtpPacketTest, EachFrameCarriesItsOwnTime)
{
    CWriter writer(SG_PACKAGE_RTP);
    SG_RTP_PARAM param = rtpParam(writer.handle);
    // This is the stamp of the first frame, whatever its milliseconds are; later frames add their
    // distance from it.
    param.timestamp = 90000;
    param.audioClockRate = 8000;
    ASSERT_EQ(0, SG_SetRtpParam(writer.handle, 0, &param, 52));
    std::string body = nal(0x41, 100);
    // The step from 65530 to 10 is taken modulo 65536 and comes to 16 ms, so the stamp moves
    // forward by 16 * 90 = 1440 and not back.
    const uint32_t times[] = {1000, 1040, 1080, 65530, 10};
    for (uint32_t t : times) {
        SG_FRAME_INFO frame = videoRecord(body, 1);
        frame.timestamp = t;
        ASSERT_EQ(0, writer.input(frame));
    }
    std::vector<RtpOut> packets = rtpPackets(writer.sink.image);
    ASSERT_EQ(5u, packets.size());
    EXPECT_EQ(90000u, packets[0].timestamp);
    EXPECT_EQ(90000u + 3600, packets[1].timestamp);
    EXPECT_EQ(90000u + 7200, packets[2].timestamp);
    EXPECT_EQ(90000u + 90 * (65530 - 1000), packets[3].timestamp);
    EXPECT_EQ(packets[3].timestamp + 16 * 90, packets[4].timestamp);
    // Audio counts the same milliseconds on its own clock.
    std::string alaw = bytes(160);
    SG_FRAME_INFO audio = audioRecord(alaw, 14, 8000);
    audio.timestamp = 30;
    ASSERT_EQ(0, writer.input(audio));
    // The sound at 30 ms lies 20 ms after the last picture, or 64566 ms after the first. Times 8
    // for the 8000 Hz clock that is 516528 ticks on top of 90000, the starting stamp both media
    // share.
    EXPECT_EQ(90000u + 8 * (65536 + 30 - 1000), rtpPackets(writer.sink.image).back().timestamp);
}

// Sound between the pictures: each medium keeps its payload type and its
// clock, as a receiver that splits them by payload type needs.
TEST(RtpPacketTest, AudioAndVideoKeepTheirTypesAndClocks)
{
    // With no type asked for, A-law and mu-law take 8 and 0, and other sound takes 97. When the
    // video already uses that number the sound moves out of its way: AAC goes to 98 beside video
    // 97, and A-law goes to 97 beside video 8.
    const struct {
        uint32_t videoType;
        // 0 leaves the choice to the writer, so mu-law's type 0 comes from the codec and not from
        // this field.
        uint32_t audioParam;
        uint32_t encodeType;
        uint8_t audioType;
    } cases[] = {
        { 96, 0, 14, 8 }, // A-law: its static type
        { 96, 0, 22, 0 }, // mu-law
        { 96, 0, 26, 97 }, // AAC: a dynamic type
        { 97, 0, 26, 98 },
        { 8, 0, 14, 97 },
        { 96, 8, 16, 8 }, // type 8 asked for: PCM goes with it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.videoType) + "/" + std::to_string(c.encodeType));
        CWriter writer(SG_PACKAGE_RTP);
        SG_RTP_PARAM param = rtpParam(writer.handle);
        param.payloadType = c.videoType;
        param.audioPayloadType = c.audioParam;
        // Both media start from this stamp, each at its own first frame.
        param.timestamp = 1000;
        param.audioClockRate = 8000;
        ASSERT_EQ(0, SG_SetRtpParam(writer.handle, 0, &param, 52));
        std::string picture = nal(0x41, 100);
        std::string sound = bytes(160);
        // Milliseconds and medium of each frame, in stream order.
        const std::pair<uint32_t, bool> frames[] = {
            { 500, false }, { 500, true }, { 520, true }, { 540, false }, { 540, true }, { 580, false } };
        for (const auto& frame : frames) {
            SG_FRAME_INFO record = frame.second ? audioRecord(sound, c.encodeType, 8000) : videoRecord(picture, 1);
            record.timestamp = frame.first;
            ASSERT_EQ(0, writer.input(record));
        }
        std::vector<uint32_t> videoTimes, audioTimes;
        for (const RtpOut& packet : rtpPackets(writer.sink.image)) {
            // Packets are told apart by payload type alone, as at a receiver; the check that
            // follows fails on any type that belongs to neither medium.
            const bool isAudio = packet.payloadType == c.audioType;
            ASSERT_TRUE(isAudio || packet.payloadType == c.videoType) << int(packet.payloadType);
            (isAudio ? audioTimes : videoTimes).push_back(packet.timestamp);
        }
        // Pictures at 500, 540 and 580 ms are 40 ms apart, which is 3600 ticks at 90 kHz.
        EXPECT_EQ((std::vector<uint32_t> {1000, 1000 + 3600, 1000 + 7200}), videoTimes);
        // Sounds at 500, 520 and 540 ms are 20 ms apart, which is 160 ticks at 8 kHz. The pictures
        // between them do not disturb the count.
        EXPECT_EQ((std::vector<uint32_t> {1000, 1000 + 160, 1000 + 320}), audioTimes);
    }
}

// Long units of every H.264 frame go as FU-A, of every sub type (pieces
// without FU bytes would begin mid-unit and be read as NAL headers); small
// ones as single units.
TEST(RtpPacketTest, H264UnitsAndFragments)
{
    for (int subType : {0, 1, 2, 18, 19, 20}) {
        CWriter writer(SG_PACKAGE_RTP);
        std::string sps = nal(0x67, 20), pps = nal(0x68, 5);
        // The long unit has 3000 bytes, header included, behind a three-byte start code, while the
        // two small ones use four-byte codes.
        std::string idr = std::string("\0\0\1", 3) + char(0x65) + bytes(2999, 9);
        ASSERT_EQ(0, writer.input(videoRecord(sps + pps + idr, subType)));
        std::vector<RtpOut> packets = rtpPackets(writer.sink.image);
        ASSERT_GE(packets.size(), 5u) << subType;
        // A single unit travels without its start code, so the payload begins with the NAL header.
        EXPECT_EQ(sps.substr(4), packets[0].payload);
        EXPECT_EQ(pps.substr(4), packets[1].payload);
        std::string joined;
        for (size_t i = 2; i < packets.size(); ++i) {
            const std::string& p = packets[i].payload;
            // The indicator keeps the importance bits of the header 0x65, which are 0x60, and puts
            // type 28 (0x1C) in place of the unit's own: 0x60 + 0x1C = 0x7C.
            EXPECT_EQ(0x7C, uint8_t(p[0])) << "FU indicator, sub type " << subType;
            uint8_t header = uint8_t(p[1]);
            // The second byte carries the type of the cut unit in its low five bits, the start bit
            // 0x80 on the first piece and the end bit 0x40 on the last.
            EXPECT_EQ(0x05, header & 0x1F);
            EXPECT_EQ(i == 2, (header & 0x80) != 0);
            EXPECT_EQ(i + 1 == packets.size(), (header & 0x40) != 0);
            EXPECT_EQ(i + 1 == packets.size(), packets[i].marker);
            // With the 12-byte RTP header and the 2-byte length a fragment must still fit the
            // default limit of 1000.
            EXPECT_LE(p.size() + 12 + 2, 1000u);
            joined += p.substr(2);
        }
        // The unit's header byte is not sent as such, since the two FU bytes stand for it. The
        // joined pieces therefore equal the unit from its second byte: 3 bytes of start code and 1
        // of header are skipped.
        EXPECT_TRUE(idr.substr(4) == joined) << subType;
        // The parameter sets belong to the same frame as the picture, so the marker waits for the
        // last fragment.
        EXPECT_FALSE(packets[0].marker || packets[1].marker);
    }
}

// Frames above the first buffer grow it; beyond 16 MiB nothing goes out
// and no number is used.
TEST(RtpPacketTest, LargeFramesGrowTheBufferUpToALimit)
{
    CWriter writer(SG_PACKAGE_RTP);
    // 3 MiB at 986 bytes a packet gives more than 3000 packets from one call.
    std::string large = bytes(3 << 20);
    ASSERT_EQ(0, writer.input(audioRecord(large, 16, 8000)));
    std::vector<RtpOut> packets = rtpPackets(writer.sink.image);
    std::string joined;
    for (const RtpOut& p : packets) {
        joined += p.payload;
    }
    EXPECT_TRUE(large == joined);
    uint16_t last = packets.back().sequence;
    size_t pieces = writer.sink.pieces.size();
    std::string huge = bytes(17 << 20);
    EXPECT_EQ(SG_ERR_MEMORY, writer.input(audioRecord(huge, 16, 8000)));
    EXPECT_EQ(pieces, writer.sink.pieces.size());
    // A small frame after the refusal shows that the writer still works and that its number
    // follows directly on the last one sent.
    ASSERT_EQ(0, writer.input(audioRecord(bytes(10), 16, 8000)));
    EXPECT_EQ(uint16_t(last + 1), rtpPackets(writer.sink.image).back().sequence);
}

// The VXAV and RTP writers build a frame into a packet of the caller: its
// content is the frame's output, which the output function gets as well;
// a packet too small for it is refused with nothing written and no sequence
// number used.
TEST(StreamWritersTest, FramesIntoACallersPacket)
{
    const struct {
        const char* name;
        int type;
        // Each lambda captures nothing and so converts to a plain function pointer. The frame it
        // returns points into the string passed in, which must outlive it.
        SG_FRAME_INFO (*frame)(const std::string&);
        uint32_t outputMode;
    } cases[] = {
        {"vav", SG_PACKAGE_VAV, [](const std::string& body) { return videoRecord(body, 0); }, 0},
        {"rtp", SG_PACKAGE_RTP, [](const std::string& body) { return audioRecord(body, 16, 8000); }, 0},
        {"rtp one output", SG_PACKAGE_RTP, [](const std::string& body) { return audioRecord(body, 16, 8000); }, 1},
    };
    const std::string body = bytes(3000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first writer takes the normal path and gives the reference; the second gets the same
        // frames through the caller's packet.
        CWriter expected(c.type);
        CWriter writer(c.type);
        for (CWriter* each : {&expected, &writer}) {
            SG_RTP_PARAM param {};
            // Number and source id are fixed so that the two streams can be compared byte for
            // byte. The call is made for the VXAV type too, and its result is not looked at.
            param.sequence = 100;
            param.ssrc = 7;
            param.outputMode = c.outputMode;
            SG_SetRtpParam(each->handle, 0, &param, sizeof(param));
        }
        SG_FRAME_INFO frame = c.frame(body);
        ASSERT_EQ(0, expected.input(frame));
        ASSERT_EQ(0, expected.input(frame));
        CPackage* package = static_cast<CPackage*>(writer.handle);
        // Both frames are equally long, so half the image is one frame; the room is one byte short
        // of that.
        std::vector<uint8_t> room(expected.sink.image.size() / 2 - 1);
        // The packet works on the vector's memory and gets an empty release function, so the
        // vector stays the owner and has to outlive it.
        Memory::CPacket small(room.data(), room.size(), Memory::CPacket::ReleaseProc());
        // Size 0 leaves the whole room to be filled and gives the check below a known value to
        // compare with.
        ASSERT_TRUE(small.resize(0));
        EXPECT_EQ(SG_ERR_MEMORY, package->InputFrameToPacket(&frame, &small));
        EXPECT_EQ(0u, small.size());
        EXPECT_TRUE(writer.sink.pieces.empty());
        for (int i = 0; i < 2; ++i) {
            Memory::CPacket packet(1 << 20);
            ASSERT_EQ(0, package->InputFrameToPacket(&frame, &packet));
            const std::string content(reinterpret_cast<const char*>(packet.getBuffer()), packet.size());
            EXPECT_EQ(expected.sink.image.size() / 2, content.size());
            // The second round must match the second half of the reference, sequence numbers
            // included. A number used up by the refused attempt would already show in the first
            // round.
            EXPECT_TRUE(content == expected.sink.image.substr(i * content.size(), content.size())) << i;
        }
        EXPECT_TRUE(writer.sink.image == expected.sink.image);
        // The output function is called as often as on the normal path, so filling a packet does
        // not change how the output is divided.
        EXPECT_EQ(writer.sink.pieces.size(), expected.sink.pieces.size());
        EXPECT_EQ(SG_ERR_ARGUMENT, package->InputFrameToPacket(&frame, nullptr));
    }
}

} // namespace
} // namespace StreamPackage
} // namespace Orvik
