// The transport- and program-stream muxers on made frames: their layouts, time
// stamps, the limits of the bodies they take and the room they write into.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamconvertor/converters/ConvToPS.h"
#include "streamconvertor/converters/ConvToTS.h"
#include "streamsvr/media/streamparser/MpegMux.h"

namespace Orvik {
namespace StreamConvertor {
namespace {

using StreamParser::SP_FRAME_INFO;

// A video frame of H.264 units (each 00 00 00 01 + type + filler) or an audio frame.
struct MadeFrame {
    std::vector<uint8_t> body;
    // The body pointer in here aims at the vector above. Returning or moving a MadeFrame keeps
    // that storage, but a copy's pointer would still aim at the source's bytes, and anything that
    // reallocates the vector must set the pointer again.
    SP_FRAME_INFO info {};
};

// Each size in unitSizes counts the whole unit, its four start code bytes and type byte included,
// so 12 gives 5 bytes and 7 of filler. A size below 5 still yields 5 bytes. The filler 0xAB holds
// no zeros, so a muxer that looks for start codes finds units just where they were made.
MadeFrame video(
    bool key, std::vector<size_t> unitSizes, int32_t rate = 25, int32_t encodeType = StreamParser::SP_VIDEO_H264)
{
    MadeFrame frame;
    for (size_t size : unitSizes) {
        // 0x65 is an IDR slice and 0x41 a non-IDR slice. All units of a frame get the same type,
        // so the units that stand for SPS and PPS in the tests differ from the picture in size
        // alone.
        const uint8_t start[] = { 0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41) };
        frame.body.insert(frame.body.end(), start, start + 5);
        frame.body.insert(frame.body.end(), size > 5 ? size - 5 : 0, 0xAB);
    }
    frame.info.frame_type = StreamParser::SP_FRAME_VIDEO;
    frame.info.frame_sub_type = key ? 0 : 1;
    frame.info.encode_type = encodeType;
    frame.info.frame_rate = rate;
    frame.info.width = 1920;
    frame.info.height = 1080;
    frame.info.body = frame.body.data();
    frame.info.body_length = static_cast<int32_t>(frame.body.size());
    return frame;
}

// The filler 0xD5 is silence in A-law. The length in time follows from size and rate: 320 A-law
// bytes at 8000 Hz last 40 ms.
MadeFrame audio(int32_t encodeType, size_t size, int32_t rate = 8000)
{
    MadeFrame frame;
    frame.body.assign(size, 0xD5);
    frame.info.frame_type = StreamParser::SP_FRAME_AUDIO;
    frame.info.encode_type = encodeType;
    frame.info.sample_rate = rate;
    frame.info.bits_per_sample = encodeType == StreamParser::SP_AUDIO_PCM16 ? 16 : 8;
    frame.info.channels = 1;
    frame.info.body = frame.body.data();
    frame.info.body_length = static_cast<int32_t>(size);
    return frame;
}

// The check does not end the test, so the output comes back even when the result differs. With -1
// expected, the callers also check that the vector stayed empty.
std::vector<uint8_t> packed(CMuxStreamConv& conv, const MadeFrame& frame, int expected = 0)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(expected, conv.pack(out, &frame.info));
    return out;
}

// Joins the 33 bits of a PES time stamp, which lie in five bytes as 3, 8, 7, 8 and 7 bits with
// marker bits between them. 3600 has 28 in p[3] and 16 in the upper bits of p[4]: 28 * 128 + 16.
uint64_t timestampAt(const uint8_t* p)
{
    return (uint64_t(p[0]) >> 1 & 7) << 30 | uint64_t(p[1]) << 22 | (uint64_t(p[2]) >> 1) << 15 | uint64_t(p[3]) << 7
        | uint64_t(p[4]) >> 1;
}

// The PTS of every PES that starts in a TS packet of the PID.
std::vector<uint64_t> tsPts(const std::vector<uint8_t>& ts, uint16_t pid)
{
    std::vector<uint64_t> result;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = ts.data() + at;
        // 0x40 marks a packet in which a PES starts; the 13-bit PID spans the low five bits of the
        // second byte and the whole third byte.
        if ((p[1] & 0x40) == 0 || ((p[1] & 0x1F) << 8 | p[2]) != pid) {
            continue;
        }
        // With an adaptation field the payload moves behind its length byte and the bytes that one
        // counts: a field of 7 puts it at 5 + 7 = 12.
        const size_t payload = (p[3] & 0x20) != 0 ? 5 + p[4] : 4;
        // The stamp follows the nine fixed bytes of the PES header. The PTS flag is not looked at,
        // so this holds just for streams whose PES packets all carry one.
        result.push_back(timestampAt(p + payload + 9));
    }
    return result;
}

// Reads the 33-bit base of the PCR, in 90 kHz ticks, and leaves out the 27 MHz extension. It lies
// behind the 4-byte header, the adaptation length and the flags, so the caller has to know that
// the PCR flag is set. 3600 is stored as 7 in p[2] and 8 in p[3]: 7 * 512 + 8 * 2.
uint64_t pcrOf(const uint8_t* packet)
{
    const uint8_t* p = packet + 6;
    return uint64_t(p[0]) << 25 | uint64_t(p[1]) << 17 | uint64_t(p[2]) << 9 | uint64_t(p[3]) << 1 | p[4] >> 7;
}

struct Pes {
    size_t at;
    uint8_t id;
    // Counts what follows the length field: three bytes of flags and header length, the header
    // data and the payload.
    size_t packetLength;
    // The second flag byte: 0x80 says that a PTS is there, 0xC0 a PTS and a DTS.
    int flags;
    size_t headerLength;
    size_t payload;
    // Stays 0 without a PTS, so a real stamp of 0 can be told apart by the flags alone.
    uint64_t pts;
};

// A program stream walked header by header: pack headers (their sizes), the
// system header, the PSM and the PES packets.
struct PsLayout {
    std::vector<size_t> packSizes;
    int systemHeaders = 0;
    std::vector<std::vector<uint8_t>> maps;
    std::vector<Pes> pes;
    std::vector<uint64_t> scrs;
    bool complete = false;
};

// Goes from start code to start code by the lengths the stream itself gives, so one wrong length
// shows up as a missing start code or a wrong end. In both cases complete stays false, and what
// was found up to there is still returned.
PsLayout walk(const std::vector<uint8_t>& ps)
{
    PsLayout layout;
    size_t at = 0;
    while (at + 6 <= ps.size()) {
        const uint8_t* p = ps.data() + at;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
            return layout;
        }
        if (p[3] == 0xBA) {
            // The low three bits of the last fixed byte count the stuffing bytes behind the 14 of
            // the pack header.
            const size_t size = 14 + (p[13] & 7);
            layout.packSizes.push_back(size);
            const uint8_t* s = p + 4;
            // The SCR base has its 33 bits split by marker bits, and its extension is left out.
            // 3600 reads as 112 in s[3] and 16 in the top of s[4]: 112 * 32 + 16.
            layout.scrs.push_back((uint64_t(s[0]) >> 3 & 7) << 30 | (uint64_t(s[0]) & 3) << 28 | uint64_t(s[1]) << 20
                | (uint64_t(s[2]) >> 3) << 15 | (uint64_t(s[2]) & 3) << 13 | uint64_t(s[3]) << 5 | s[4] >> 3);
            at += size;
            continue;
        }
        const size_t length = size_t(p[4]) << 8 | p[5];
        if (p[3] == 0xBB) {
            ++layout.systemHeaders;
        } else if (p[3] == 0xBC) {
            layout.maps.emplace_back(p, p + 6 + length);
        } else {
            // Any other id is taken for a PES with the optional header. The payload is what
            // remains of the length after the three fixed bytes and the header data: a length of
            // 25 with 10 header bytes leaves 12.
            Pes pes { at, p[3], length, p[7], p[8], length - 3 - p[8], 0 };
            if (p[7] & 0x80) {
                pes.pts = timestampAt(p + 9);
            }
            layout.pes.push_back(pes);
        }
        at += 6 + length;
    }
    // A cut last packet takes the position past the end, and a rest of under six bytes leaves it
    // short of the end; both fail here.
    layout.complete = at == ps.size();
    return layout;
}

// The stamp has to come from the frame count, not from a sum of rounded steps. At 7 fps a step is
// 12857.14 ticks: seven rounded steps give 89999, while frame 7 belongs at 90000.
TEST(MuxConvTest, TransportStreamVideoPtsIsExactAtEveryRate)
{
    // Ten minutes at 30 fps, and rates whose frame is no whole number of milliseconds.
    const struct {
        int32_t rate;
        uint64_t frames;
    } cases[] = { { 30, 18000 }, { 25, 1000 }, { 7, 700 }, { 12, 1200 }, { 60, 3600 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        CConvToTS ts;
        MadeFrame key = video(true, { 40 }, c.rate);
        MadeFrame other = video(false, { 40 }, c.rate);
        std::vector<uint8_t> out;
        for (uint64_t n = 1; n <= c.frames; ++n) {
            out.clear();
            // Frame 1 has to be a key frame, or the muxer would drop what comes before one; after
            // it a key frame comes every 50 frames.
            ASSERT_EQ(0, ts.pack(out, n % 50 == 1 ? &key.info : &other.info));
            const std::vector<uint64_t> pts = tsPts(out, CConvToTS::videoPid);
            ASSERT_EQ(1u, pts.size());
            ASSERT_EQ(90000 * n / static_cast<uint64_t>(c.rate), pts[0]) << "frame " << n;
        }
    }
}

TEST(MuxConvTest, TransportStreamKeyFrameLayout)
{
    CConvToTS ts;
    EXPECT_TRUE(packed(ts, video(false, { 100 }), -1).empty()) << "frames before the first key frame are dropped";
    EXPECT_TRUE(packed(ts, audio(StreamParser::SP_AUDIO_MPA, 288, 16000), -1).empty());
    const std::vector<uint8_t> out = packed(ts, video(true, { 30, 20, 5000 }));
    ASSERT_EQ(0u, out.size() % 188);
    for (size_t at = 0; at < out.size(); at += 188) {
        ASSERT_EQ(0x47, out[at]);
    }
    // PAT and PMT first, each with a CRC over its section that checks.
    for (size_t table = 0; table < 2; ++table) {
        const uint8_t* p = out.data() + table * 188;
        EXPECT_EQ(table == 0 ? 0x00 : 0x10, (p[1] & 0x1F) << 8 | p[2]);
        // The section starts at byte 5, behind the packet header and the pointer byte. Its 12-bit
        // length counts from after its first three bytes, hence the 3 added for the CRC.
        const size_t sectionLength = (size_t(p[6]) & 0x0F) << 8 | p[7];
        // Run over a section together with its stored CRC, an MPEG CRC-32 comes out as 0.
        EXPECT_EQ(0u, StreamSvr::mpegCrc32(p + 5, 3 + sectionLength));
    }
    const uint8_t* first = out.data() + 2 * 188;
    EXPECT_EQ(CConvToTS::videoPid, (first[1] & 0x1F) << 8 | first[2]);
    EXPECT_EQ(0x10, first[5] & 0x10) << "PCR flag";
    const std::vector<uint64_t> pts = tsPts(out, CConvToTS::videoPid);
    ASSERT_EQ(1u, pts.size());
    EXPECT_EQ(3600u, pts[0]);
    EXPECT_EQ(pts[0], pcrOf(first));
    // The access unit delimiter leads the H.264 payload.
    const uint8_t delimiter[] = { 0, 0, 0, 1, 0x09, 0xF0 };
    // 12 is the packet header with an adaptation field that holds the PCR, and 19 is the PES
    // header: nine fixed bytes and ten of header data.
    EXPECT_EQ(0, memcmp(first + 12 + 19, delimiter, sizeof(delimiter)));
    // Continuity counts on per PID.
    for (size_t at = 3 * 188, n = 1; at < out.size(); at += 188, ++n) {
        EXPECT_EQ(n & 15, out[at + 3] & 15u);
    }
}

// A rate of 0 must not end in a division by it; the muxer steps as at 25 fps, 90000 / 25 = 3600.
TEST(MuxConvTest, FrameRateZeroStepsBy3600)
{
    CConvToTS ts;
    std::vector<uint64_t> seen;
    for (int n = 0; n < 3; ++n) {
        const std::vector<uint8_t> out = packed(ts, video(n == 0, { 50 }, 0));
        seen.push_back(tsPts(out, CConvToTS::videoPid).at(0));
    }
    EXPECT_EQ((std::vector<uint64_t> { 3600, 7200, 10800 }), seen);
}

TEST(MuxConvTest, BodyLimitsOfBothMuxers)
{
    const struct {
        size_t size;
        bool taken;
    } cases[] = {
        { 1, true },
        { 0xFFFFF, true },
        { 0x100000 + 1, true }, // 4K key frames above 1 MiB
        { 4 * 1024 * 1024, true },
        { CMuxStreamConv::maxFrameBody, true },
        { CMuxStreamConv::maxFrameBody + 1, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        MadeFrame frame = video(true, { c.size });
        // The maker gives no less than five bytes, so the case of size 1 needs the body cut, and
        // then pointer and length set again.
        frame.body.resize(c.size);
        frame.info.body = frame.body.data();
        frame.info.body_length = static_cast<int32_t>(c.size);
        CConvToTS ts;
        std::vector<uint8_t> out;
        EXPECT_EQ(c.taken ? 0 : -1, ts.pack(out, &frame.info));
        // A taken frame comes out longer than its body, as the headers add to it. A refused one
        // must leave nothing behind, which makes the comparison false.
        EXPECT_EQ(c.taken, out.size() > c.size);
        CConvToPS ps(1);
        out.clear();
        EXPECT_EQ(c.taken ? 0 : -1, ps.pack(out, &frame.info));
        EXPECT_EQ(c.taken, out.size() > c.size);
    }
    MadeFrame empty = video(true, { 10 });
    empty.info.body_length = 0;
    CConvToTS ts;
    // The null length also shows that a refusal comes before any write through that pointer.
    EXPECT_EQ(-1, ts.convert(empty.body.data(), nullptr, &empty.info));
}

TEST(MuxConvTest, ConvertNeverWritesPastItsRoom)
{
    MadeFrame key = video(true, { 3000 });
    CConvToTS ts;
    // The 16 bytes beyond the stated room are a guard that shows a write past it.
    std::vector<uint8_t> out(4 * 188 + 16, 0x5A);
    // The length goes in as the room and comes back as the bytes written, 0 on failure.
    uint32_t length = 4 * 188; // the frame needs more: PAT, PMT and 17 packets
    EXPECT_EQ(-1, ts.convert(out.data(), &length, &key.info));
    EXPECT_EQ(0u, length);
    // Not even the packets that would have fitted may be written.
    EXPECT_EQ(std::vector<uint8_t>(out.size(), 0x5A), out);
    length = 1 << 20;
    out.resize(length);
    EXPECT_EQ(0, ts.convert(out.data(), &length, &key.info));
    // The same muxer goes on after the failure and still writes PAT and PMT before the key frame.
    // The first video packet takes 176 bytes and the others up to 184, so the 3000 bytes with
    // their headers fill 17.
    EXPECT_EQ(19u * 188, length);
}

TEST(MuxConvTest, StandardProgramStreamLayout)
{
    CConvToPS ps(1);
    EXPECT_TRUE(packed(ps, video(false, { 100 }), -1).empty());
    // SPS, PPS and IDR units: pack, system header, PSM, three PES.
    const std::vector<uint8_t> key = packed(ps, video(true, { 12, 6, 70000 }));
    PsLayout layout = walk(key);
    ASSERT_TRUE(layout.complete);
    EXPECT_EQ(std::vector<size_t> { 14 }, layout.packSizes);
    EXPECT_EQ(1, layout.systemHeaders);
    ASSERT_EQ(1u, layout.maps.size());
    EXPECT_EQ(36u, layout.maps[0].size());
    EXPECT_EQ(0u, StreamSvr::mpegCrc32(layout.maps[0].data(), 36)) << "the PSM CRC is computed";
    // Bytes 10 and 11 hold this length. The video entry with its descriptors takes 16 bytes and
    // the audio entry 4, which makes 0x14; the CRC follows in the last four bytes.
    EXPECT_EQ(0x14, layout.maps[0][11]) << "the stream map length counts its two entries";
    EXPECT_EQ(0x1B, layout.maps[0][12]);
    // The width is stored in units of 8 pixels, so that 1920 fits one byte as 240.
    EXPECT_EQ(1920 / 8, layout.maps[0][26]);
    // The last unit cut at 61440 bytes: 12, 6, 61440, 8560.
    ASSERT_EQ(4u, layout.pes.size());
    EXPECT_EQ(0xC0, layout.pes[0].flags);
    EXPECT_EQ(12u, layout.pes[0].payload);
    // 13 is the three fixed bytes, a PTS and a DTS of five bytes each.
    EXPECT_EQ(layout.pes[0].payload + 13, layout.pes[0].packetLength);
    EXPECT_EQ(61440u, layout.pes[2].payload);
    EXPECT_EQ(70000u - 61440, layout.pes[3].payload);
    for (size_t i = 1; i < layout.pes.size(); ++i) {
        EXPECT_EQ(0x80, layout.pes[i].flags);
        EXPECT_EQ(7200u, layout.pes[i].pts);
    }
    // The clock runs one frame behind the pictures: the SCR is 3600 where the PTS is 7200, and the
    // loop below holds later frames to the same distance.
    EXPECT_EQ(3600u, layout.scrs[0]);
    for (uint64_t n = 2; n <= 4; ++n) {
        PsLayout next = walk(packed(ps, video(false, { 500 })));
        ASSERT_EQ(1u, next.scrs.size());
        EXPECT_EQ(3600 * n, next.scrs[0]);
        EXPECT_EQ(3600 * (n + 1), next.pes.at(0).pts);
        EXPECT_TRUE(next.maps.empty());
    }
}

// Counted by its bytes from a fixed start, the sound of a camera that sends
// each sound frame once complete played a frame late: the first sound of the
// "ts" and "ps" muxers takes the PTS of its own time against the first key
// frame's, less the Layer II filters' delay (481 samples at 16 kHz) where
// it is encoded here. Sound that began before the picture is cut off, or
// dropped where it is Layer II already.
TEST(MuxConvTest, FirstSoundTakesThePtsOfItsOwnTime)
{
    const struct {
        const char* name;
        int32_t encodeType;
        size_t frameBytes;
        int32_t frameMs;
        int32_t lead; // ms from the key frame to the first sound frame
        // In 90 kHz ticks. 481 samples at 16 kHz are 2705.6 ticks, cut to 2705. Sound 100 ms late
        // gives 9000 less that delay, and a clock 5 s off is not believed, so the sound starts
        // with the picture. Layer II passes without the delay: 40 ms is 3600, and a frame begun 10
        // ms early is dropped, so the next one counts, at -10 + 72 = 62 ms.
        int64_t expected; // the first sound PES's PTS less the key frame's
    } cases[] = {
        { "A-law with the picture", StreamParser::SP_AUDIO_G711A, 320, 40, 0, -2705 },
        { "A-law begun a frame before", StreamParser::SP_AUDIO_G711A, 320, 40, -40, -2705 },
        { "A-law begun 25 ms before", StreamParser::SP_AUDIO_G711A, 320, 40, -25, -2705 },
        { "A-law 100 ms after", StreamParser::SP_AUDIO_G711A, 320, 40, 100, 9000 - 2705 },
        { "A-law of a clock 5 s away", StreamParser::SP_AUDIO_G711A, 320, 40, 5000, -2705 },
        { "Layer II 40 ms after", StreamParser::SP_AUDIO_MPA, 288, 72, 40, 3600 },
        { "Layer II begun 10 ms before", StreamParser::SP_AUDIO_MPA, 288, 72, -10, 62 * 90 },
    };
    for (const auto& c : cases) {
        for (bool transport : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (transport ? " in ts" : " in ps"));
            std::unique_ptr<CMuxStreamConv> mux(
                transport ? static_cast<CMuxStreamConv*>(new CConvToTS()) : new CConvToPS(1));
            MadeFrame key = video(true, { 50 });
            // Far enough from 0 that sound with a negative lead still has a positive time.
            key.info.timestamp = 1000;
            const std::vector<uint8_t> first = packed(*mux, key);
            const uint64_t picture = transport ? tsPts(first, CConvToTS::videoPid).at(0) : walk(first).pes.at(0).pts;
            std::vector<uint64_t> sound;
            // One frame may give no output: 40 ms are 640 samples at 16 kHz, while a Layer II
            // frame takes 1152. The result of pack is therefore not checked, and the loop runs
            // until a sound PES appears.
            for (int n = 0; n < 10 && sound.empty(); ++n) {
                MadeFrame frame
                    = audio(c.encodeType, c.frameBytes, c.encodeType == StreamParser::SP_AUDIO_MPA ? 16000 : 8000);
                frame.info.timestamp = 1000 + c.lead + n * c.frameMs;
                std::vector<uint8_t> out;
                mux->pack(out, &frame.info);
                if (transport) {
                    sound = tsPts(out, CConvToTS::audioPid);
                }
                for (const Pes& pes : transport ? std::vector<Pes>() : walk(out).pes) {
                    sound.push_back(pes.pts);
                }
            }
            ASSERT_FALSE(sound.empty());
            // Signed, because the filter delay can put the sound before the picture.
            EXPECT_EQ(c.expected, static_cast<int64_t>(sound[0]) - static_cast<int64_t>(picture));
        }
    }
}

TEST(MuxConvTest, GdProgramStreamLayout)
{
    CConvToPS ps(4);
    EXPECT_TRUE(packed(ps, audio(StreamParser::SP_AUDIO_G711A, 320), -1).empty());
    PsLayout key = walk(packed(ps, video(true, { 12, 6, 130000 })));
    ASSERT_TRUE(key.complete);
    // 14 bytes and two of stuffing.
    EXPECT_EQ(std::vector<size_t> { 16 }, key.packSizes);
    EXPECT_EQ(0, key.systemHeaders);
    ASSERT_EQ(1u, key.maps.size());
    EXPECT_EQ(0x90, key.maps[0][28]);
    ASSERT_EQ(5u, key.pes.size()); // 12, 6, 61440, 61440, 7120
    for (size_t i = 0; i < key.pes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i == 0 ? 0x80 : 0x00, key.pes[i].flags) << "a PTS only in the frame's first PES";
        // With the six bytes before it the whole PES is a multiple of four. The first one would
        // have a length of 3 + 5 + 12 = 20, 26 bytes in all, and needs two more to reach 28.
        EXPECT_EQ(0u, (key.pes[i].packetLength - 2) % 4);
        EXPECT_LE(key.pes[i].payload, 61440u);
    }
    EXPECT_EQ(63600u, key.pes[0].pts);
    std::vector<uint64_t> audioPts;
    for (int n = 0; n < 3; ++n) {
        PsLayout sound = walk(packed(ps, audio(StreamParser::SP_AUDIO_G711A, 320)));
        ASSERT_EQ(1u, sound.pes.size());
        EXPECT_EQ(0xC0, sound.pes[0].id);
        EXPECT_EQ(320u, sound.pes[0].payload);
        audioPts.push_back(sound.pes[0].pts);
    }
    // Sound is counted by frames from 60000 in steps of 3240; the picture above stands at 60000 +
    // 3600.
    EXPECT_EQ((std::vector<uint64_t> { 63240, 66480, 69720 }), audioPts);
}

TEST(MuxConvTest, DozoProgramStreamLayout)
{
    CConvToPS ps(5);
    PsLayout key = walk(packed(ps, video(true, { 12, 6, 130000 })));
    ASSERT_TRUE(key.complete);
    EXPECT_EQ(std::vector<size_t> { 14 }, key.packSizes);
    EXPECT_EQ(1, key.systemHeaders);
    EXPECT_EQ(1u, key.maps.size());
    // The body in 61440-byte pieces, whatever its units.
    ASSERT_EQ(3u, key.pes.size());
    EXPECT_EQ(61440u, key.pes[0].payload);
    EXPECT_EQ(61440u, key.pes[1].payload);
    // The three units make one body of 12 + 6 + 130000 bytes, and the cuts ignore where they meet.
    EXPECT_EQ(130018u - 2 * 61440, key.pes[2].payload);
    EXPECT_EQ(0x80, key.pes[0].flags);
    EXPECT_EQ(0x00, key.pes[1].flags);
    // Time starts at 0 with the first key frame here, so the flags above are what proves that a
    // PTS was written.
    EXPECT_EQ(0u, key.pes[0].pts);
    PsLayout next = walk(packed(ps, video(false, { 400 })));
    EXPECT_EQ(std::vector<size_t> { 14 }, next.packSizes);
    EXPECT_EQ(0, next.systemHeaders);
    EXPECT_EQ(90u * 40, next.pes.at(0).pts);
    EXPECT_EQ(90u * 40, next.scrs.at(0));
    // The first audio frame brings its stream map; G.711 at 8 kHz goes as it is.
    PsLayout sound = walk(packed(ps, audio(StreamParser::SP_AUDIO_G711A, 320)));
    EXPECT_EQ(1, sound.systemHeaders);
    ASSERT_EQ(1u, sound.maps.size());
    EXPECT_EQ(0x90, sound.maps[0][28]);
    EXPECT_EQ(320u, sound.pes.at(0).payload);
    // The sound takes the time that the last picture reached, 40 ms.
    EXPECT_EQ(90u * 40, sound.pes.at(0).pts);
    PsLayout again = walk(packed(ps, audio(StreamParser::SP_AUDIO_G711A, 320)));
    EXPECT_TRUE(again.maps.empty());
    EXPECT_TRUE(packed(ps, audio(StreamParser::SP_AUDIO_AAC, 100), -1).empty()) << "AAC is dropped";
}

} // namespace
} // namespace StreamConvertor
} // namespace Orvik
