/*
 * Runs the payload assemblers for AAC, H.264, H.265, JPEG and MPEG audio on hand-built payloads
 * and compares the answer, the output bytes and the stream facts they report. A test builds
 * payloads as byte strings or with the bit writer, wraps the assembler under test in a lambda of
 * one common signature, and passes both to a helper that makes RTP packets of the payloads.
 * Format, codec info and collected units travel by reference capture, so they are declared before
 * the lambda and outlive the call. Where one codec info serves several calls in a row, the later
 * calls also show what is overwritten from the earlier ones.
 */
#include "streamsvr/media/streamparser/RtpAssemblers.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/tests/BitWriter.h"
#include "streamsvr/tests/RtpPacketSupport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using CodecTest::CBitWriter;
using RtpTest::assemblePackets;
using RtpTest::rtpPacket;

using Assembler = std::function<int(RtpPacketNode*, int)>;

// Puts each payload into an RTP packet of its own, in the order given, so a list of several
// payloads is a frame spread over several packets. The packets are local: whatever points into
// them has to be copied before this returns.
int assemble(const std::vector<std::string>& payloads, const Assembler& assembler, std::string& out)
{
    std::vector<std::string> packets;
    for (const std::string& payload : payloads) {
        packets.push_back(rtpPacket(payload));
    }
    return assemblePackets(packets, true, assembler, out);
}

// The 7-byte ADTS header expected before an AAC LC unit at 48 kHz, mono. The length field counts
// the header too and has 13 bits, split 2, 8 and 3 over bytes 3 to 5. For a unit of 3000 bytes the
// length is 3007, which gives 0x41, 0x77 and 0xFF. The split holds for units up to 8184 bytes.
std::string adts48kMono(int unitLength)
{
    int length = unitLength + 7;
    return { '\xFF', '\xF1', '\x4C', static_cast<char>(0x40 | length >> 11), static_cast<char>(length >> 3),
        static_cast<char>((length & 7) << 5 | 0x1F), '\xFC' };
}

// One 16-bit AU header: 13 bits of size, then a 3-bit index or index delta of 0. Size 10 gives 00
// 50, size 3000 gives 5D C0.
std::string auHeader(int size) { return { static_cast<char>(size >> 5), static_cast<char>((size & 0x1F) << 3) }; }

// Names only the clock rate and channel count, so the field lengths stay at the defaults of
// RtpAacFormat; the payloads used with it are laid out as 13 bits of size and 3 of index. The null
// last argument asks for no list of units.
Assembler aac()
{
    return [](RtpPacketNode* first, int count) {
        return rtpAssembleAac(first, count, RtpAacFormat { 48000, 1 }, nullptr);
    };
}

// Each access unit of a packet gets its own ADTS header, also when one
// packet carries several; a unit fragmented over packets gets one.
TEST(RtpAssemblersTest, AacGivesEveryAccessUnitItsAdtsHeader)
{
    const std::string units[] = { std::string(10, 'a'), std::string(20, 'b'), std::string(5, 'c') };
    std::string out;
    // The section length 0x0030 is in bits: 48 for three headers of 16. It is built with an
    // explicit count because its first byte is zero, which would end a plain C string.
    std::string payload
        = std::string("\x00\x30", 2) + auHeader(10) + auHeader(20) + auHeader(5) + units[0] + units[1] + units[2];
    ASSERT_EQ(rtpFrameReady, assemble({ payload }, aac(), out));
    EXPECT_EQ(adts48kMono(10) + units[0] + adts48kMono(20) + units[1] + adts48kMono(5) + units[2], out);

    // Fragments of 1436, 1436 and 128 bytes. Each packet repeats the same header with the size of
    // the whole unit, 3000, so a size larger than the data present is what marks a fragment.
    std::string whole(3000, 'd');
    std::string prefix = std::string("\x00\x10", 2) + auHeader(3000);
    ASSERT_EQ(rtpFrameReady,
        assemble({ prefix + whole.substr(0, 1436), prefix + whole.substr(1436, 1436), prefix + whole.substr(2872) },
            aac(), out));
    EXPECT_EQ(adts48kMono(3000) + whole, out);
}

// An AU-header section: its 16-bit length in bits, then the fields
// (value, bits) packed and padded to whole bytes.
std::string auHeaders(const std::vector<std::pair<int, int>>& fields)
{
    std::string bytes;
    int bits = 0;
    for (const auto& field : fields) {
        // Writes the highest bit first and adds a zero byte whenever the last one is full, so the
        // padding is zero bits. The length counts the fields alone: { 10, 6 }, { 0, 2 } gives 00
        // 08 28, and 30 bits of fields take four bytes but are announced as 30.
        for (int bit = field.second - 1; bit >= 0; --bit, ++bits) {
            if (bits % 8 == 0) {
                bytes += '\0';
            }
            bytes.back() = static_cast<char>(bytes.back() | (field.first >> bit & 1) << (7 - bits % 8));
        }
    }
    return std::string { static_cast<char>(bits >> 8), static_cast<char>(bits) } + bytes;
}

// Each access unit comes out on its own with its index, for the AU-header
// layouts that the session description may give; the nodes' output stays
// the units one after the other.
TEST(RtpAssemblersTest, AacAccessUnitsOneByOne)
{
    const std::string a(10, 'a');
    const std::string b(20, 'b');
    const std::string whole(3000, 'w');
    const std::string fragment = auHeaders({ { 3000, 13 }, { 0, 3 } });
    struct Unit {
        int index;
        std::string bytes;
    };
    // Expected indexes count from the first unit of the packet, and a later one is the previous
    // index plus its delta plus 1. In the interleaved case the first unit carries index 2 but is
    // expected as 0, and the delta of 1 then gives 0 + 1 + 1 = 2. Without index bits the units are
    // simply numbered in order.
    const struct {
        const char* what;
        int sizeLength, indexLength, indexDeltaLength;
        std::vector<std::string> payloads;
        std::vector<Unit> units;
    } cases[] = {
        { "AAC-hbr", 13, 3, 3,
            { auHeaders({ { 10, 13 }, { 0, 3 }, { 20, 13 }, { 0, 3 }, { 5, 13 }, { 0, 3 } }) + a + b + "ccccc" },
            { { 0, adts48kMono(10) + a }, { 1, adts48kMono(20) + b }, { 2, adts48kMono(5) + "ccccc" } } },
        { "AAC-lbr", 6, 2, 2, { auHeaders({ { 10, 6 }, { 0, 2 }, { 20, 6 }, { 0, 2 } }) + a + b },
            { { 0, adts48kMono(10) + a }, { 1, adts48kMono(20) + b } } },
        { "interleaved", 13, 3, 3, { auHeaders({ { 10, 13 }, { 2, 3 }, { 20, 13 }, { 1, 3 } }) + a + b },
            { { 0, adts48kMono(10) + a }, { 2, adts48kMono(20) + b } } },
        { "sizes alone", 16, 0, 0, { auHeaders({ { 10, 16 }, { 20, 16 } }) + a + b },
            { { 0, adts48kMono(10) + a }, { 1, adts48kMono(20) + b } } },
        { "fragmented", 13, 3, 3,
            { fragment + whole.substr(0, 1436), fragment + whole.substr(1436, 1436), fragment + whole.substr(2872) },
            { { 0, adts48kMono(3000) + whole } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtpAacFormat format { 48000, 1, c.sizeLength, c.indexLength, c.indexDeltaLength };
        std::vector<Unit> got;
        // Copies the bytes of the pieces while the packets still exist; once assemble returns, its
        // packets are gone and only the copies in got can be compared.
        Assembler assembler = [&format, &got](RtpPacketNode* first, int count) {
            std::vector<RtpAacUnit> units;
            int result = rtpAssembleAac(first, count, format, &units);
            for (const RtpAacUnit& unit : units) {
                std::string bytes;
                for (const RtpPiece& piece : unit.pieces) {
                    bytes.append(reinterpret_cast<const char*>(piece.data), static_cast<size_t>(piece.length));
                }
                // The size of a unit includes its ADTS header: a unit of 10 bytes of audio has
                // size 17.
                EXPECT_EQ(static_cast<size_t>(unit.size), bytes.size());
                got.push_back({ unit.index, bytes });
            }
            return result;
        };
        std::string out;
        ASSERT_EQ(rtpFrameReady, assemble(c.payloads, assembler, out));
        // Stops here on a different count, since the loop below indexes both lists by the same i.
        ASSERT_EQ(c.units.size(), got.size());
        std::string joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.units[i].index, got[i].index) << i;
            EXPECT_EQ(c.units[i].bytes, got[i].bytes) << i;
            joined += got[i].bytes;
        }
        EXPECT_EQ(joined, out);
    }
}

// Headers that do not fill the AU-header section, units too large for ADTS
// and field lengths no session can give refuse the frame.
TEST(RtpAssemblersTest, AacDamagedHeadersAndBadLayouts)
{
    // Each row breaks one rule. The first section has 24 bits, so 8 are left after one header of
    // 16. A unit of 8185 bytes plus 7 makes 8192, one more than 13 bits hold. The 3000-byte unit
    // has only 90 bytes left after its neighbour, and a fragment has to be alone in its packet. In
    // the last row the header fills its 30 bits exactly and the data fits, so the 17-bit index
    // length is the only ground for refusal.
    const struct {
        const char* what;
        int sizeLength, indexLength, indexDeltaLength;
        std::string payload;
    } cases[] = {
        { "headers short of the section", 13, 3, 3,
            auHeaders({ { 10, 13 }, { 0, 3 }, { 0, 8 } }) + std::string(20, 'x') },
        { "unit too large for ADTS", 16, 0, 0, auHeaders({ { 8185, 16 } }) + std::string(8185, 'x') },
        { "fragment beside another unit", 13, 3, 3,
            auHeaders({ { 10, 13 }, { 0, 3 }, { 3000, 13 }, { 0, 3 } }) + std::string(100, 'x') },
        { "no size field", 0, 3, 3, auHeaders({ { 0, 16 } }) + std::string(10, 'x') },
        { "index longer than 16 bits", 13, 17, 3, auHeaders({ { 10, 13 }, { 0, 17 } }) + std::string(10, 'x') },
    };
    for (const auto& c : cases) {
        RtpAacFormat format { 48000, 1, c.sizeLength, c.indexLength, c.indexDeltaLength };
        std::string out;
        EXPECT_EQ(rtpFrameDamaged,
            assemble(
                { c.payload },
                [&format](RtpPacketNode* first, int count) { return rtpAssembleAac(first, count, format, nullptr); },
                out))
            << c.what;
    }
}

// An IDR slice that arrives alone gets the stored SPS and PPS in front, start codes included,
// while a P slice gets only its own start code. Packets with nothing but parameter sets or SEI are
// told apart by the answer instead of counting as a ready frame.
TEST(RtpAssemblersTest, KeyFrameWithoutParameterSetsGetsTheStoredOnes)
{
    RtpCodecInfo info = {};
    // The explicit counts keep the zero bytes of the start codes and of the SPS; 8 and 6 bytes
    // make 14 stored.
    const std::string stored = std::string("\0\0\0\1\x67\x42\x00\x1E", 8) + std::string("\0\0\0\1\x68\xCE", 6);
    memcpy(info.parameters, stored.data(), stored.size());
    info.parameterLength = static_cast<int32_t>(stored.size());
    std::string out;
    Assembler h264 = [&info](RtpPacketNode* first, int count) { return rtpAssembleH264(first, count, info, false); };
    ASSERT_EQ(rtpFrameReady, assemble({ "\x65\x88\x80" }, h264, out));
    EXPECT_EQ(stored + std::string("\0\0\0\1\x65\x88\x80", 7), out);
    EXPECT_EQ(1, info.keyFrame);
    // The same info is used again, so the key frame flag left at 1 by the IDR slice has to be
    // written back to 0.
    ASSERT_EQ(rtpFrameReady, assemble({ "\x41\x9A\x01" }, h264, out));
    EXPECT_EQ(std::string("\0\0\0\1\x41\x9A\x01", 7), out);
    EXPECT_EQ(0, info.keyFrame);
    // An aggregate (0x18, type 24) of two units of two bytes each, an SPS and a PPS.
    EXPECT_EQ(rtpFrameParameters, assemble({ std::string("\x18\x00\x02\x67\x42\x00\x02\x68\xCE", 9) }, h264, out));
    EXPECT_EQ(rtpFrameSei, assemble({ "\x06\x05\x01" }, h264, out));
}

// The four bytes in front of the MPEG audio frame belong to the RTP payload format and must not
// reach the output. The facts come from the frame header: in FF FD the layer bits 10 mean Layer
// II, in 84 the rate bits 01 mean 48 kHz for MPEG-1, and in C4 the mode bits 11 mean one channel.
TEST(RtpAssemblersTest, MpegAudioHeaderDroppedAndRead)
{
    RtpMpaInfo info = {};
    std::string frame("\xFF\xFD\x84\xC4", 4);
    frame += std::string(200, 'm');
    std::string out;
    ASSERT_EQ(rtpFrameReady,
        assemble(
            { std::string(4, '\0') + frame },
            [&info](RtpPacketNode* first, int count) { return rtpAssembleMpa(first, count, info); }, out));
    EXPECT_EQ(frame, out);
    EXPECT_EQ(2, info.layer);
    EXPECT_EQ(vxavRate48000, info.rateCode);
    EXPECT_EQ(1, info.channels);
}

// Lengths and headers inside a payload are checked against it: a unit that
// runs past the payload refuses the frame.
TEST(RtpAssemblersTest, UnitsRunningPastThePayloadRefuseTheFrame)
{
    RtpCodecInfo info = {};
    Assembler h264 = [&info](RtpPacketNode* first, int count) { return rtpAssembleH264(first, count, info, false); };
    Assembler h265 = [&info](RtpPacketNode* first, int count) { return rtpAssembleH265(first, count, info); };
    Assembler jpeg = [&info](RtpPacketNode* first, int count) { return rtpAssembleJpeg(first, count, info); };
    struct Case {
        const char* what;
        Assembler assembler;
        std::string payload;
    };
    // The sizes at fault, by row: a STAP-A or AP unit announces 9 bytes where 2 remain; a second
    // STAP-A size has one byte of its two; the JPEG table length is 0x80, 128, with 70 bytes
    // behind it; JPEG type 0x41 calls for a 4-byte restart header and 2 bytes follow. For AAC,
    // 0x40 bits need 8 bytes of headers where 4 are present, and two units of 10 bytes share 10
    // bytes of data. The FU rows have no data after their headers, or set start and end in one
    // fragment.
    const Case cases[] = {
        { "STAP-A unit longer than the payload", h264, std::string("\x18\x00\x09\x67\x42", 5) },
        { "STAP-A size cut off", h264, std::string("\x18\x00\x02\x67\x42\x00", 6) },
        { "FU-A with start and end bits", h264, std::string("\x7C\xC5\x88\x80", 4) },
        { "FU-A without data", h264, std::string("\x7C\x85", 2) },
        { "AP unit longer than the payload", h265, std::string("\x60\x01\x00\x09\x40\x01", 6) },
        { "FU without data", h265, std::string("\x62\x01\x93", 3) },
        { "JPEG tables longer than the payload", jpeg,
            std::string("\x00\x00\x00\x00\x01\xFF\x28\x1E\x00\x00\x00\x80", 12) + std::string(70, '\x10') },
        { "JPEG restart header longer than the payload", jpeg,
            std::string("\x00\x00\x00\x00\x41\x50\x28\x1E\x00\x10", 10) },
        { "AAC AU headers longer than the payload", aac(), std::string("\x00\x40\x00\x50\x00\x50", 6) },
        { "AAC unit longer than the data", aac(), std::string("\x00\x20\x00\x50\x00\x50", 6) + "abcdefghij" },
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(rtpFrameDamaged, assemble({ c.payload }, c.assembler, out)) << c.what;
    }
}

std::string textOf(const CBitWriter& writer) { return std::string(writer.bytes().begin(), writer.bytes().end()); }

// An interlaced main-profile SPS (frame_mbs_only_flag 0) of 1920 x 1088.
std::string interlacedSps()
{
    CBitWriter writer;
    writer.bits(0x67, 8);
    writer.bits(77, 8); // profile_idc
    writer.bits(40, 16); // constraint flags, level_idc
    writer.ue(0); // seq_parameter_set_id
    // A value of 0 makes frame_num 4 bits wide, the width idrSlice writes. Changing one without
    // the other shifts the fields after it.
    writer.ue(0); // log2_max_frame_num_minus4
    // With type 2 the SPS has no further order count fields and the slice header carries none,
    // which is why idrSlice goes from idr_pic_id straight to its filler.
    writer.ue(2); // pic_order_cnt_type
    writer.ue(1); // max_num_ref_frames
    writer.bits(0, 1);
    // Widths are in macroblocks of 16: (119 + 1) x 16 = 1920.
    writer.ue(119); // pic_width_in_mbs_minus1
    // With frame_mbs_only_flag 0 a map unit covers two macroblock rows of the frame: (33 + 1) x 16
    // = 544 lines for a field, 1088 for the frame. Leaving out the doubling would report half the
    // height.
    writer.ue(33); // pic_height_in_map_units_minus1
    writer.bits(0b0010, 4); // frame_mbs_only_flag, mb_adaptive_frame_field_flag, direct_8x8, frame_cropping_flag
    writer.bits(0b01, 2); // no VUI, stop bit
    return textOf(writer);
}

// The IDR slice of a picture coded as a field or as a frame.
std::string idrSlice(bool field)
{
    CBitWriter writer;
    writer.bits(0x65, 8);
    writer.ue(0); // first_mb_in_slice
    writer.ue(7); // slice_type I
    writer.ue(0); // pic_parameter_set_id
    writer.bits(0, 4); // frame_num
    // This bit is in the slice header only because the SPS has frame_mbs_only_flag 0, so the slice
    // can be read rightly only together with interlacedSps. bottom_field_flag follows only when it
    // is 1.
    writer.bits(field ? 1 : 0, 1); // field_pic_flag
    if (field) {
        writer.bits(0, 1); // bottom_field_flag
    }
    writer.ue(0); // idr_pic_id
    writer.bits(0xFF, 8);
    return textOf(writer);
}

// An interlaced stream: the SPS height is the frame's, and a key frame coded
// as two fields is not progressive, one coded as a frame is.
TEST(RtpAssemblersTest, InterlacedKeyFramesSayWhetherTheyAreFields)
{
    for (bool field : { true, false }) {
        // Fresh for each pass, so size and progressive flag come from this pass's packets and not
        // from the one before.
        RtpCodecInfo info = {};
        Assembler h264
            = [&info](RtpPacketNode* first, int count) { return rtpAssembleH264(first, count, info, false); };
        std::string out;
        // SPS, PPS and slice go in one call as three packets, parameter sets first, because the
        // slice header is read by the SPS fields.
        ASSERT_EQ(rtpFrameReady, assemble({ interlacedSps(), "\x68\xCE\x38\x80", idrSlice(field) }, h264, out));
        EXPECT_EQ(1, info.keyFrame);
        EXPECT_EQ(1920, info.width);
        EXPECT_EQ(1088, info.height) << "field " << field;
        EXPECT_EQ(field ? 0 : 1, info.progressive) << "field " << field;
    }
}

// The assemblers' diagnostics go to standard output.
TEST(RtpAssemblersTest, DiagnosticsGoToStandardOutput)
{
    RtpCodecInfo info = {};
    Assembler svc = [&info](RtpPacketNode* first, int count) { return rtpAssembleH264(first, count, info, true); };
    Assembler h265 = [&info](RtpPacketNode* first, int count) { return rtpAssembleH265(first, count, info); };
    // The expected text is searched for anywhere in the output, so rows may stop where a varying
    // value follows, as after "extbuf is ". The first row needs the assembler called with true as
    // its last argument; its first unit, 0x6F, has NAL type 15.
    const struct {
        const char* what;
        Assembler assembler;
        std::string payload;
        const char* printed;
    } cases[] = {
        { "SVC subset SPS in STAP-A", svc, std::string("\x18\x00\x02\x6F\x53\x00\x02\x68\xCE", 9),
            "naltype = 15 for svc is not supported \n" },
        { "AP unit cut off", h265, std::string("\x60\x01\x00\x09\x40\x01", 6),
            "stream error:ext_data_index:0, ext_data_count:0, extbuf is " },
        { "AP unit of no bytes", h265, std::string("\x60\x01\x00\x00\x40\x01", 6), "stream error:extbuf->ptr is " },
    };
    for (const auto& c : cases) {
        std::string out;
        // Capture is global to the process and must be ended before the next one starts, so
        // nothing between these calls may leave the loop early. The assembler's answer is ignored
        // here, as only the printed text matters.
        testing::internal::CaptureStdout();
        assemble({ c.payload }, c.assembler, out);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << c.what << ": " << printed;
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
