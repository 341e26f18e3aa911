/*
 * Sends frames through the RTP packer and checks the packets byte by byte, or joins them again
 * with the assemblers and compares the result with the input. Most tests call CFrame2Rtp through
 * packFrame, where an empty result means that the frame was refused. The last two go through the
 * encoder from createPtr, which needs its RTP and interleave parameters before the first Input and
 * is then drained with Output. The small helpers at the top build Annex B frames and take packets
 * apart.
 */
#include "streamsvr/media/streamparser/Frame2Rtp.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/RtpAssemblers.h"
#include "streamsvr/media/streamparser/RtpCutters.h"
#include "streamsvr/tests/RtpPacketSupport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using RtpTest::assemblePackets;
using RtpTest::nalUnits;
using RtpTest::packFrame;

// Skips the fixed 12 bytes and, when the extension bit 0x10 is set, the extension: 4 bytes plus as
// many 32-bit words as bytes 14 and 15 say. A length of 3 puts the payload at 12 + 4 + 12 = 28.
// Contributing sources are not looked at, so the packet must have none.
std::string payloadOf(const std::string& packet)
{
    size_t header = 12;
    if ((packet[0] & 0x10) != 0) {
        header += 4 + 4 * (static_cast<uint8_t>(packet[14]) << 8 | static_cast<uint8_t>(packet[15]));
    }
    return packet.substr(header);
}

uint32_t timestampOf(const std::string& packet)
{
    const uint8_t* at = RtpTest::bytesOf(packet) + 4;
    // The first byte is widened before the shift, since a value of 0x80 or more shifted by 24
    // would not fit a signed int.
    return static_cast<uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
}

// The filler 0x5A is neither 0 nor 1, so the body can never form a start code by itself. The
// length must be at least 1, for the header byte.
std::string nal(int header, size_t length)
{
    std::string unit(length, '\x5A');
    unit[0] = static_cast<char>(header);
    return unit;
}

std::string annexB(const std::vector<std::string>& units)
{
    std::string frame;
    for (const std::string& unit : units) {
        // The length is given because the literal starts with zero bytes and would otherwise read
        // as an empty string.
        frame += std::string("\0\0\0\1", 4) + unit;
    }
    return frame;
}

// Each NAL unit leaves on its own (slices too), so that any receiver can
// split the frame; the payloads never hold a start code.
// The units of an Annex B frame, as (offset, length) pairs.
std::vector<std::pair<int, int>> unitsOf(const std::string& frame)
{
    std::vector<std::pair<int, int>> units;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    int at = 0;
    const uint8_t* unit = nullptr;
    int length = 0;
    // Each call moves `at` forward and sets the unit and its length, until no unit is left.
    while (rtpNextNalUnit(bytes, static_cast<int>(frame.size()), at, unit, length)) {
        units.emplace_back(static_cast<int>(unit - bytes), length);
        // Units cannot outnumber the bytes by more than one, so a walk that stops advancing ends
        // here instead of looping for ever.
        if (units.size() > frame.size() + 1) {
            break;
        }
    }
    return units;
}

TEST(Frame2RtpTest, NalUnitsAreFoundBetweenStartCodesOnly)
{
    const std::string z("\0", 1);
    const std::string sc3 = z + z + "\x01";
    const std::string sc4 = z + sc3;
    struct Case {
        const char* what;
        std::string frame;
        std::vector<std::pair<int, int>> units;
    };
    // Worked offsets: with three-byte codes the first unit starts at 3 and runs to the next code
    // at 6, the second starts at 9. With four-byte codes the next one starts at 6, so the first
    // unit is 2 bytes long and not 3. The literals are split after a hex escape because letters
    // such as "ab" would be read as more hex digits.
    const Case cases[] = {
        {"three-byte start codes", sc3 + "\x65" "ab" + sc3 + "\x41" "c", {{3, 3}, {9, 2}}},
        {"four-byte start codes lose the zero before them", sc4 + "\x67x" + sc4 + "\x68y", {{4, 2}, {10, 2}}},
        {"01 bytes after one zero or none are payload", sc3 + "\x65\x01" + z + "\x01\x01" + z + "\x01", {{3, 7}}},
        {"a start code split by a non-zero is payload", sc3 + "\x65" + z + "\x02" + z + "\x01", {{3, 5}}},
        {"no start code: the whole frame", "\x65" "abc", {{0, 4}}},
        {"a start code at the very end gives an empty unit", sc3 + "\x65" "a" + sc3, {{3, 2}, {8, 0}}},
        {"too short for a start code", z + z, {{0, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unitsOf(c.frame), c.units) << c.what;
    }
}

TEST(Frame2RtpTest, H264SendsEachNalUnitOnItsOwn)
{
    // Three units fit a packet each. A unit of 3000 bytes loses its header byte and leaves 2999,
    // cut into 1438 + 1438 + 123, so the two large ones give three packets each.
    const std::vector<std::string> units
        = { nal(0x67, 12), nal(0x68, 4), nal(0x06, 9), nal(0x65, 3000), nal(0x65, 3000) };
    CFrame2Rtp packer;
    std::vector<std::string> packets = packFrame(packer, annexB(units), encodeTypeH264);
    ASSERT_EQ(3u + 3 + 3, packets.size());
    for (int i = 0; i < 3; ++i) {
        // A unit that fits travels unchanged, without its start code.
        EXPECT_EQ(units[static_cast<size_t>(i)], payloadOf(packets[static_cast<size_t>(i)]));
    }
    for (size_t i = 3; i < packets.size(); ++i) {
        std::string payload = payloadOf(packets[i]);
        // 28 is the type of a fragment (FU-A). The unit's own type moves to the second byte,
        // beside the start and end bits.
        EXPECT_EQ(28, payload[0] & 0x1F);
        EXPECT_EQ(std::string::npos, payload.find(std::string("\0\0\1", 3))) << i;
        // Start bit on the first fragment of each unit, end bit on its last.
        EXPECT_EQ(i == 3 || i == 6, (payload[1] & 0x80) != 0) << i;
        EXPECT_EQ(i == 5 || i == 8, (payload[1] & 0x40) != 0) << i;
    }
    RtpCodecInfo info = {};
    std::string frame;
    ASSERT_EQ(rtpFrameReady,
        assemblePackets(
            packets, false,
            [&info](RtpPacketNode* first, int count) { return rtpAssembleH264(first, count, info, false); }, frame));
    // The assembler has to restore the header byte of each fragmented unit for this to match.
    EXPECT_EQ(units, nalUnits(frame));
    EXPECT_EQ(1, info.keyFrame);
}

TEST(Frame2RtpTest, NalUnitSizesAroundThePayloadLimit)
{
    struct Case {
        int encodeType;
        std::string unit;
        std::vector<size_t> payloads;
    };
    // The payload limit is 1440 bytes. One byte more forces fragments: H.264 drops its header byte
    // and sends 1440 as 1438 + 2, each behind two bytes. H.265 drops a header of two bytes and
    // sends 1439 as 1437 + 2, each behind three.
    const Case cases[] = {
        { encodeTypeH264, nal(0x65, 1440), { 1440 } },
        { encodeTypeH264, nal(0x65, 1441), { 2 + 1438, 2 + 2 } },
        { encodeTypeH265, nal(0x26, 1440), { 1440 } },
        { encodeTypeH265, nal(0x26, 1441), { 3 + 1437, 3 + 2 } },
    };
    for (const Case& c : cases) {
        std::string unit = c.unit;
        if (c.encodeType == encodeTypeH265) {
            unit[1] = 1; // the second NAL header byte: temporal id 0
        }
        CFrame2Rtp packer;
        std::vector<std::string> packets = packFrame(packer, annexB({ unit }), c.encodeType);
        std::vector<size_t> sizes;
        for (const std::string& packet : packets) {
            sizes.push_back(payloadOf(packet).size());
        }
        EXPECT_EQ(c.payloads, sizes) << c.encodeType << " " << unit.size();
    }
}

// 44.1 kHz has no whole number of ticks per millisecond: the time stamp is
// ms × clock ÷ 1000, not ms × (clock ÷ 1000).
TEST(Frame2RtpTest, TimestampsFollowTheClockExactly)
{
    struct Case {
        uint32_t clock;
        uint64_t ms;
        uint32_t ticks;
    };
    // At 44100 a step rounded to 44 ticks per millisecond would give 44000 here. The 22050 case
    // multiplies to 13230000000 before the division, which does not fit in 32 bits.
    const Case cases[]
        = { { 44100, 1000, 44100 }, { 22050, 600000, 13230000 }, { 90000, 40, 3600 }, { 8000, 125, 1000 } };
    for (const Case& c : cases) {
        CFrame2Rtp packer;
        // The time stamp starts 256 ticks below the wrap, so every case passes it: 3600 ticks
        // later it reads 3344.
        packer.setRtpParam(7, 96, 100, 0xFFFFFF00u, c.clock);
        std::vector<std::string> first = packFrame(packer, std::string(100, 'a'), encodeTypeAudio, 5000, 'A');
        std::vector<std::string> later = packFrame(packer, std::string(100, 'a'), encodeTypeAudio, 5000 + c.ms, 'A');
        ASSERT_EQ(1u, later.size());
        // The first frame gets the starting value whatever its own time is; later ones count from
        // that frame's 5000 ms.
        EXPECT_EQ(0xFFFFFF00u, timestampOf(first[0]));
        EXPECT_EQ(static_cast<uint32_t>(0xFFFFFF00u + c.ticks), timestampOf(later[0])) << c.clock;
    }
}

// Guards against corrupted access units: only the ADTS header leaves, 7
// bytes, or 9 when it carries a CRC; a frame without one is sent whole.
TEST(Frame2RtpTest, AacDropsExactlyTheAdtsHeader)
{
    const std::string unit = "\x21\x10\x05\x00\xA0\x1B\xFF\xC0\x00\x00\x00\x3E";
    struct Case {
        std::string header;
    };
    // The lowest bit of the second byte tells the two headers apart: F1 has no CRC, F0 has one,
    // which makes the header two bytes longer.
    const Case cases[] = {
        { std::string("\xFF\xF1\x50\x80\x02\x1F\xFC", 7) },
        { std::string("\xFF\xF0\x50\x80\x02\x5F\xFC\x12\x34", 9) },
        { std::string() },
    };
    for (const Case& c : cases) {
        CFrame2Rtp packer;
        std::vector<std::string> packets = packFrame(packer, c.header + unit, encodeTypeAac, 0, 'A');
        ASSERT_EQ(1u, packets.size());
        // 00 10 announces 16 bits of access unit header: the size in 13 bits, then an index of 0
        // in 3 bits. The size is that of the unit alone, without the ADTS header.
        std::string expected = std::string("\x00\x10", 2) + static_cast<char>(unit.size() >> 5)
            + static_cast<char>((unit.size() & 0x1F) << 3) + unit;
        EXPECT_EQ(expected, payloadOf(packets[0])) << c.header.size();
    }
}

TEST(Frame2RtpTest, RefusedFrames)
{
    struct Case {
        const char* what;
        std::string frame;
        int encodeType;
        int frameType;
    };
    // Lengths are spelled out because the frames contain zero bytes. The two JPEGs of size 0 carry
    // a full quantization table, so a missing table cannot be what gets them refused.
    const Case cases[] = {
        { "L16 of odd length", std::string(5, '\1'), encodeTypeL16, 'A' },
        { "unknown encode type", std::string(4, '\1'), 10, 'P' },
        { "H.264 shorter than 4 bytes", std::string("\0\0\1", 3), encodeTypeH264, 'P' },
        { "JPEG without SOF0", std::string("\xFF\xD8\xFF\xDA\x00\x02\x11\x22", 8), encodeTypeJpeg, 'J' },
        { "JPEG without quantization tables",
            std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x22\x00\xFF\xDA\x00\x02\x11\x22", 21),
            encodeTypeJpeg, 'J' },
        // Found by the cutter's fuzz target: a size of 0 reads as "size in the
        // extension" at the receiver, which a small frame does not carry.
        { "JPEG of width 0",
            std::string("\xFF\xD8\xFF\xDB\x00\x43\x00", 7) + std::string(64, '\x10')
                + std::string("\xFF\xC0\x00\x0B\x08\x00\x10\x00\x00\x01\x01\x22\x00\xFF\xDA\x00\x02\x11\x22", 19),
            encodeTypeJpeg, 'J' },
        { "JPEG of height 0",
            std::string("\xFF\xD8\xFF\xDB\x00\x43\x00", 7) + std::string(64, '\x10')
                + std::string("\xFF\xC0\x00\x0B\x08\x00\x00\x00\x10\x01\x01\x22\x00\xFF\xDA\x00\x02\x11\x22", 19),
            encodeTypeJpeg, 'J' },
    };
    for (const Case& c : cases) {
        // A new packer for each case, so that no state from one refused frame reaches the next.
        CFrame2Rtp packer;
        EXPECT_TRUE(packFrame(packer, c.frame, c.encodeType, 0, c.frameType).empty()) << c.what;
    }
}

// The cutters' diagnostics go to standard output.
TEST(Frame2RtpTest, CutterDiagnosticsGoToStandardOutput)
{
    const struct {
        const char* what;
        std::string frame;
        int encodeType;
        const char* printed;
    } cases[] = {
        { "JPEG marker without 0xFF", std::string("\xFF\xD8\x12\x34", 4), encodeTypeJpeg,
            "jpeg[2] != 0xFF.\nrtpCutJpeg;" },
        { "H.265 of 3 bytes", std::string("\x40\x01\x0C", 3), encodeTypeH265,
            "[RtpCutH265] orvik_stmp_RtpCutH265: list_head = " },
        { "L16 of odd length", std::string(3, '\1'), encodeTypeL16, "len = 3 is invalid\n" },
    };
    for (const auto& c : cases) {
        CFrame2Rtp packer;
        // Nothing is checked until the capture has ended, since a failure message also goes to
        // standard output and would mix with the captured text.
        testing::internal::CaptureStdout();
        bool refused = packFrame(packer, c.frame, c.encodeType, 0, 'J').empty();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(refused) << c.what;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what << ": " << printed;
    }
}

// L16 samples leave in network order; the track's encode type picks the
// cutter, whatever the frame's type.
TEST(Frame2RtpTest, L16InNetworkOrder)
{
    // Host order: on a little-endian machine the frame holds 02 01 B0 A0, and the packer has to
    // swap each pair.
    uint16_t samples[2] = { 0x0102, 0xA0B0 };
    std::string frame(reinterpret_cast<const char*>(samples), sizeof(samples));
    for (int frameType : { 'A', 'P' }) {
        CFrame2Rtp packer;
        std::vector<std::string> packets = packFrame(packer, frame, encodeTypeL16, 0, frameType);
        ASSERT_EQ(1u, packets.size()) << static_cast<char>(frameType);
        EXPECT_EQ(std::string("\x01\x02\xA0\xB0", 4), payloadOf(packets[0])) << static_cast<char>(frameType);
    }
}

// A JPEG frame above 2040 pixels carries its SOF0 in a header extension
// (FF D8 in the first packet, FF FF in the others), and comes back whole.
TEST(Frame2RtpTest, LargeJpegSizeInTheHeaderExtension)
{
    std::string jpeg("\xFF\xD8", 2);
    // Two quantization tables, ids 0 and 1, each of 64 equal bytes.
    jpeg += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x10');
    jpeg += std::string("\xFF\xDB\x00\x43\x01", 5) + std::string(64, '\x11');
    // SOF0 holds the height before the width: 08 70 is 2160 and 10 00 is 4096.
    jpeg += std::string("\xFF\xC0\x00\x11\x08\x08\x70\x10\x00\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
    jpeg += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
    std::string scan(5000, '\x33');
    jpeg += scan + "\xFF\xD9";
    CFrame2Rtp packer;
    std::vector<std::string> packets = packFrame(packer, jpeg, encodeTypeJpeg, 0, 'J');
    ASSERT_EQ(4u, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_NE(0, packets[i][0] & 0x10);
        // Byte 13 is the second byte of the extension's identifier, where FF D8 and FF FF differ.
        EXPECT_EQ(i == 0 ? '\xD8' : '\xFF', packets[i][13]) << i;
        // Bytes 6 and 7 of the JPEG payload header give width and height in units of 8 pixels.
        // 4096 / 8 = 512 does not fit in a byte, so both are 0 and the receiver takes the size
        // from the extension.
        EXPECT_EQ(std::string("\0\0", 2), payloadOf(packets[i]).substr(6, 2)) << "size bytes of packet " << i;
    }
    RtpCodecInfo info = {};
    std::string frame;
    ASSERT_EQ(rtpFrameReady,
        assemblePackets(
            packets, true, [&info](RtpPacketNode* first, int count) { return rtpAssembleJpeg(first, count, info); },
            frame));
    EXPECT_EQ(4096, info.width);
    EXPECT_EQ(2160, info.height);
    // Only the tail is compared: the scan data and the end marker.
    EXPECT_EQ(scan + "\xFF\xD9", frame.substr(frame.size() - scan.size() - 2));
}

// The encoder towards RTP: packets with the header the parameters ask for,
// behind the interleave header when asked.
TEST(Frame2RtpTest, EncoderGivesInterleavedRtpPackets)
{
    CStreamParserPtr encoder = createPtr(packetTypeFrameAuto, packetTypeRtp);
    ASSERT_NE(nullptr, encoder.get());
    RtpPackParam rtp = {};
    rtp.encodeType = encodeTypeH264;
    rtp.payloadType = 96;
    // The highest sequence number, so that the second packet already has to wrap to 0.
    rtp.firstSequence = 65535;
    rtp.ssrc = 0x11223344;
    rtp.clockRate = 90000;
    ASSERT_EQ(0, encoder->SetParam(rtp));
    InterleaveParam interleave = { 1, '$', 2, 0 };
    ASSERT_EQ(0, encoder->SetParam(interleave));
    std::string frame = annexB({ nal(0x67, 10), nal(0x65, 2000) });
    CMediaFrame input(frame.size(), CMediaFrame::memoryPacket);
    memcpy(input.getBuffer(), frame.data(), frame.size());
    input.setType('I');
    ASSERT_EQ(CStreamParser::inputOutputReady, encoder->Input(input));
    std::vector<std::string> outputs;
    // An invalid frame marks the end of the output.
    for (CMediaFrame out = encoder->Output(); out.valid(); out = encoder->Output()) {
        outputs.emplace_back(reinterpret_cast<const char*>(out.getBuffer()), out.size());
    }
    // The unit of 10 bytes takes one packet. The one of 2000 leaves 1999 after its header byte,
    // cut into 1438 + 561.
    ASSERT_EQ(3u, outputs.size());
    const uint16_t sequences[] = { 65535, 0, 1 };
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string& out = outputs[i];
        EXPECT_EQ("$\x02", out.substr(0, 2));
        // The length field does not count the 4 bytes of the interleave header itself.
        EXPECT_EQ(
            out.size() - 4, static_cast<size_t>(static_cast<uint8_t>(out[2]) << 8 | static_cast<uint8_t>(out[3])));
        // The RTP header starts at byte 4, so byte 5 holds the marker bit and the payload type.
        EXPECT_EQ(i == 2 ? 0x80 + 96 : 96, static_cast<uint8_t>(out[5])) << "marker on the last packet only";
        EXPECT_EQ(
            sequences[i], static_cast<uint16_t>(static_cast<uint8_t>(out[6]) << 8 | static_cast<uint8_t>(out[7])));
        EXPECT_EQ(std::string("\x11\x22\x33\x44"), out.substr(12, 4));
    }
    RtpPackParam back = {};
    ASSERT_EQ(0, encoder->GetParam(back));
    // After the packets 65535, 0 and 1 the parameters give back the next sequence to use, not the
    // one that was set.
    EXPECT_EQ(2, back.firstSequence);
}

// Frame types 1 and 2 travel in a 0xABAC extension; the sizes the encoder
// allocates by include it.
TEST(Frame2RtpTest, SpecialFrameTypeExtension)
{
    // The last interleave field decides whether the packets come out one by one or all together.
    // Joining the outputs lets one walk check both forms.
    for (int allAtOnce : { 0, 1 }) {
        CStreamParserPtr encoder = createPtr(packetTypeFrameAuto, packetTypeRtp);
        RtpPackParam rtp = {};
        rtp.encodeType = encodeTypeH264;
        rtp.clockRate = 90000;
        encoder->SetParam(rtp);
        InterleaveParam interleave = { 1, '$', 0, allAtOnce };
        encoder->SetParam(interleave);
        std::string frame = annexB({ nal(0x65, 3000) });
        CMediaFrame input(frame.size(), CMediaFrame::memoryPacket);
        memcpy(input.getBuffer(), frame.data(), frame.size());
        input.setType(1);
        ASSERT_EQ(CStreamParser::inputOutputReady, encoder->Input(input));
        std::string bytes;
        for (CMediaFrame out = encoder->Output(); out.valid(); out = encoder->Output()) {
            bytes.append(reinterpret_cast<const char*>(out.getBuffer()), out.size());
        }
        size_t packets = 0;
        for (size_t at = 0; at + 4 <= bytes.size(); ++packets) {
            size_t length = static_cast<uint8_t>(bytes[at + 2]) << 8 | static_cast<uint8_t>(bytes[at + 3]);
            // Keeps the walk inside the buffer; substr would otherwise shorten the last packet
            // silently.
            ASSERT_LE(at + 4 + length, bytes.size());
            std::string packet = bytes.substr(at + 4, length);
            EXPECT_NE(0, packet[0] & 0x10);
            // The extension is 3 words long, so it ends at byte 28, and its last two bytes, 26 and
            // 27, hold the frame type given to the input.
            EXPECT_EQ(std::string("\xAB\xAC\x00\x03", 4), packet.substr(12, 4));
            EXPECT_EQ(std::string("\x00\x01", 2), packet.substr(26, 2));
            at += 4 + length;
        }
        // The 16 bytes of extension in each packet do not change the count: 2999 bytes still make
        // three fragments.
        EXPECT_EQ(3u, packets) << allAtOnce;
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
