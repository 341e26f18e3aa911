// The VXAV demultiplexer on small frames made by the stream server's frame
// builder: kinds, every extension tag, damaged frames, lost frames, the key
// frame cache, region decryption and picture attachments.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/core/FrameCheck.h"
#include "streamparser/core/ResultCode.h"
#include "streamparser/core/SPAes.h"
#include "streamparser/formats/vxav.h"
#include "streamparser/tests/DemuxFeeder.h"
#include "streamparser/tests/VxavStreamMaker.h"

namespace Orvik {
namespace StreamParser {
namespace {

using Feed::FedFrame;
using Feed::feedPieces;
using Feed::feedWhole;
using VxavTest::withRecords;

// Takes ints so that byte values from 0x80 up can stand in a brace list without a narrowing error;
// the cast keeps the low eight bits. Bytes are pushed singly, so zeros inside a record survive,
// which a C string literal would cut.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// The same size and seed give the same bytes on every run and platform, because std::mt19937
// output is fixed by the standard. Tests therefore call it again to get the expected body instead
// of keeping a copy.
std::string payloadBytes(size_t n, int seed = 1)
{
    std::mt19937 random(static_cast<uint32_t>(seed));
    std::string out(n, '\0');
    for (char& ch : out) {
        ch = static_cast<char>(random());
    }
    return out;
}

// A frame of this kind with only the given records, made by the builder.
std::string plainFrame(uint8_t kind, uint8_t subKind, const std::string& payload, const std::string& records = "",
    uint32_t sequence = 0)
{
    StreamSvr::CVxavFrameBuilder builder;
    // With these two settings and no records given, the frame is only header, payload and trailer:
    // 24 + n + 8 bytes. The tests count on that, for example 40 bytes for a payload of 8.
    builder.setFrameType('W');
    builder.setSkipDataCheck(1);
    builder.setSequence(sequence);
    builder.setTime(1518863481);
    builder.setTimestamp(1234);
    std::string frame = VxavTest::buildFrame(builder, payload);
    // Kind and sub kind are written over the built header, so its byte sum at 23 is stale from
    // here on. withRecords seals the header again even when records is empty; returning the frame
    // without it would make the demultiplexer refuse the header.
    frame[4] = static_cast<char>(kind);
    frame[5] = static_cast<char>(subKind);
    return withRecords(frame, records);
}

// Pass a demultiplexer when the test must set a key first or look at its state afterwards.
// Otherwise a fresh one is used, so no sequence or key frame values carry over from an earlier
// call.
std::vector<FedFrame> parse(const std::string& stream, CVXAVStream* demux = nullptr)
{
    CVXAVStream own;
    return feedWhole(demux != nullptr ? *demux : own, stream);
}

TEST(VxavStreamTest, HeaderFields)
{
    std::string frame = plainFrame(0xFD, 0, payloadBytes(100), "", 77);
    std::vector<FedFrame> frames = parse(frame);
    ASSERT_EQ(1u, frames.size());
    const SP_FRAME_INFO& info = frames[0].info;
    EXPECT_EQ(SP_STATUS_OK, info.parse_status);
    EXPECT_EQ(SP_STREAM_VXAV, info.stream_type);
    EXPECT_EQ(77, info.sequence);
    EXPECT_EQ(1234, info.timestamp);
    // The length covers the whole frame: 24 header + 100 payload + 8 trailer = 132, while the body
    // holds only the 100 payload bytes.
    EXPECT_EQ(static_cast<int>(frame.size()), info.frame_length);
    EXPECT_EQ(payloadBytes(100), frames[0].body);
    EXPECT_EQ(frame, frames[0].frame);
    EXPECT_EQ(0, frames[0].frameOffset);
    // The expected date is worked out in the machine's own time zone, so the test holds in any
    // zone. tm_year counts from 1900 and tm_mon from 0, hence the additions below.
    struct tm local = {};
    time_t seconds = 1518863481;
    localtime_r(&seconds, &local);
    EXPECT_EQ(local.tm_year + 1900, info.year);
    EXPECT_EQ(local.tm_mon + 1, info.month);
    EXPECT_EQ(local.tm_mday, info.day);
    EXPECT_EQ(local.tm_hour, info.hour);
    EXPECT_EQ(local.tm_min, info.minute);
    EXPECT_EQ(local.tm_sec, info.second);
}

TEST(VxavStreamTest, Kinds)
{
    // Kind goes to header byte 4 and sub kind to byte 5; the pair picks type and sub type. For
    // kind 0xFD the sub kinds 0, 1 and 2 give sub types 0, 18 and 20. Kind 0x80 still yields a
    // record, with type 0.
    struct Case {
        uint8_t kind;
        uint8_t subKind;
        int32_t type;
        int32_t subType;
    } cases[] = { { 0xFD, 0, 1, 0 }, { 0xFD, 1, 1, 18 }, { 0xFD, 2, 1, 20 }, { 0xFC, 0, 1, 1 }, { 0xFC, 1, 1, 19 },
        { 0xFE, 0, 1, 2 }, { 0xFB, 0, 1, 8 }, { 0xF0, 3, 2, 0 }, { 0xF1, 0, 3, 15 }, { 0xF1, 8, 3, 13 },
        { 0xF1, 12, 3, 17 }, { 0xF1, 14, 3, 11 }, { 0xF1, 15, 3, 0 }, { 0x55, 0, 3, 256 }, { 0x55, 7, 3, 7 },
        { 0x80, 0, 0, 0 } };
    for (const Case& c : cases) {
        std::vector<FedFrame> frames = parse(plainFrame(c.kind, c.subKind, payloadBytes(40)));
        ASSERT_EQ(1u, frames.size());
        // The casts to int matter for the message: a uint8_t would be streamed as a character, not
        // as a hex number.
        EXPECT_EQ(c.type, frames[0].info.frame_type) << std::hex << int(c.kind) << "/" << int(c.subKind);
        EXPECT_EQ(c.subType, frames[0].info.frame_sub_type) << std::hex << int(c.kind) << "/" << int(c.subKind);
    }
}

struct TagCase {
    // One extension area and what must be read from it. The check gets only the frame that carries
    // the records; the loop at the end tests the frame behind it.
    const char* name;
    uint8_t kind;
    std::string records;
    std::function<void(const FedFrame&)> check;
};

// What each tag writes, and walks that must stop where a record does not fit.
TEST(VxavStreamTest, ExtensionTags)
{
    // The block that follows the 8-byte head of the 0x99 record; it has one repeated value so that
    // a wrong offset or length shows up in the comparison.
    const std::string grid(32, '\x5A');
    const TagCase cases[] = {
        { "80", 0xFD, bytes({ 0x80, 1, 88, 72 }),
            [](const FedFrame& f) {
                // Sizes in tag 0x80 come in units of 8 pixels: 88 * 8 = 704 and 72 * 8 = 576. Byte
                // 1 picks deinterlace: 1 gives 1, and in the next two cases 2 gives 0 and 7 gives
                // 2.
                EXPECT_EQ(704, f.info.width);
                EXPECT_EQ(576, f.info.height);
                EXPECT_EQ(1, f.info.deinterlace);
            } },
        { "80 progressive", 0xFD, bytes({ 0x80, 2, 1, 1 }), [](const FedFrame& f) { EXPECT_EQ(0, f.info.deinterlace); } },
        { "80 other", 0xFD, bytes({ 0x80, 7, 1, 1 }), [](const FedFrame& f) { EXPECT_EQ(2, f.info.deinterlace); } },
        { "81 code 8", 0xFD, bytes({ 0x80, 1, 88, 72, 0x81, 0, 8, 25 }),
            [](const FedFrame& f) {
                // Code 8 sets the type and variant but leaves the deinterlace value 1 that tag
                // 0x80 wrote before it. The last byte is the frame rate.
                EXPECT_EQ(SP_VIDEO_H264_ES, f.info.encode_type);
                EXPECT_EQ(1, f.info.codec_variant);
                EXPECT_EQ(1, f.info.deinterlace);
                EXPECT_EQ(25, f.info.frame_rate);
            } },
        { "81 code 2", 0xFD, bytes({ 0x80, 1, 88, 72, 0x81, 0, 2, 30 }),
            [](const FedFrame& f) {
                // Unlike code 8, code 2 replaces the deinterlace value: tag 0x80 set 1 and the
                // result is 2. The order of the two records matters here.
                EXPECT_EQ(SP_VIDEO_H264, f.info.encode_type);
                EXPECT_EQ(2, f.info.codec_variant);
                EXPECT_EQ(2, f.info.deinterlace);
            } },
        { "81 codes", 0xFD, bytes({ 0x81, 0, 5, 0, 0x81, 0, 12, 0 }),
            [](const FedFrame& f) {
                // Two 0x81 records stand in one area, and the values are those left after both
                // have been walked.
                EXPECT_EQ(SP_VIDEO_H265, f.info.encode_type);
                EXPECT_EQ(5, f.info.codec_variant);
            } },
        { "81 h263", 0xFD, bytes({ 0x81, 0, 13, 0 }), [](const FedFrame& f) { EXPECT_EQ(35, f.info.encode_type); } },
        { "81 maker", 0xFD, bytes({ 0x81, 0, 14, 0 }), [](const FedFrame& f) { EXPECT_EQ(129, f.info.encode_type); } },
        { "81 unknown", 0xFD, bytes({ 0x81, 0, 99, 0 }),
            [](const FedFrame& f) {
                // An unknown code does not end the walk or fail the frame; it gives type 0 and
                // variant 15.
                EXPECT_EQ(0, f.info.encode_type);
                EXPECT_EQ(15, f.info.codec_variant);
            } },
        { "82", 0xFD, bytes({ 0x82, 1, 0, 0, 0x80, 0x07, 0x38, 0x04 }),
            [](const FedFrame& f) {
                // Tag 0x82 gives the size in pixels, low byte first: 0x80, 0x07 is 0x0780 = 1920
                // and 0x38, 0x04 is 0x0438 = 1080.
                EXPECT_EQ(1920, f.info.width);
                EXPECT_EQ(1080, f.info.height);
                EXPECT_EQ(1, f.info.deinterlace);
            } },
        { "83 rate 13", 0xF0, bytes({ 0x83, 2, 10, 13 }),
            [](const FedFrame& f) {
                // The bytes after the tag are channels, codec code and rate code. Rate code 13
                // stands for 64000, and this codec gives 16 bits per sample.
                EXPECT_EQ(2, f.info.channels);
                EXPECT_EQ(SP_AUDIO_G711U, f.info.encode_type);
                EXPECT_EQ(16, f.info.bits_per_sample);
                EXPECT_EQ(64000, f.info.sample_rate);
            } },
        { "83 rate 14", 0xF0, bytes({ 0x83, 1, 7, 14 }),
            [](const FedFrame& f) {
                // Rate code 14, one past the 64000 code, gives 8000, as does 200 in the next case.
                // Codec code 7 is passed on as the type, with 8 bits per sample.
                EXPECT_EQ(8000, f.info.sample_rate);
                EXPECT_EQ(8, f.info.bits_per_sample);
                EXPECT_EQ(7, f.info.encode_type);
            } },
        { "83 rate 200", 0xF0, bytes({ 0x83, 1, 48, 200 }),
            [](const FedFrame& f) {
                EXPECT_EQ(8000, f.info.sample_rate);
                EXPECT_EQ(8, f.info.bits_per_sample);
            } },
        { "83 rate 1", 0xF0, bytes({ 0x83, 1, 14, 1 }), [](const FedFrame& f) { EXPECT_EQ(4000, f.info.sample_rate); } },
        { "8C", 0xF0, bytes({ 0x8C, 0, 2, 26, 9, 2, 0, 0 }),
            [](const FedFrame& f) {
                // Tag 0x8C has its channels at byte 2, the codec at 3 and the rate code at 4, one
                // place further on than in 0x83. Byte 5 is 2 here and gives a bit rate of 32000;
                // the next case has 1 and gives 16000.
                EXPECT_EQ(2, f.info.channels);
                EXPECT_EQ(SP_AUDIO_AAC, f.info.encode_type);
                EXPECT_EQ(48000, f.info.sample_rate);
                EXPECT_EQ(32000, f.info.audio_bit_rate);
            } },
        { "8C 16000", 0xF0, bytes({ 0x8C, 0, 1, 14, 0, 1, 0, 0 }),
            [](const FedFrame& f) { EXPECT_EQ(16000, f.info.audio_bit_rate); } },
        { "84 85", 0xFD, bytes({ 0x84, 9, 9, 9, 0x85, 1, 2, 3 }),
            [](const FedFrame& f) { EXPECT_EQ(bytes({ 1, 2, 3 }), std::string((char*)f.info.ext85_byte, 3)); } },
        { "89", 0xFD, bytes({ 0x89, 0, 0, 0 }),
            [](const FedFrame& f) {
                // Tag 0x89 marks the whole payload as encrypted, so the region length equals the
                // body length. The body itself is handed out as it came.
                EXPECT_EQ(1, f.info.encrypt_type);
                EXPECT_EQ(f.info.body_length, f.info.encrypt_length);
                EXPECT_EQ(payloadBytes(64), f.body);
            } },
        { "89 kind 3", 0xFD, bytes({ 0x89, 3, 0, 0 }), [](const FedFrame& f) { EXPECT_EQ(0, f.info.encrypt_type); } },
        { "8A", 0xFD, bytes({ 0x8A, 0, 8, 0, 0x34, 0x12, 0x78, 0x56 }),
            [](const FedFrame& f) {
                // Byte 2 is a codec code with the meaning it has in tag 0x81, so 8 gives the same
                // type. The two 16-bit values behind it are stored low byte first.
                EXPECT_EQ(SP_VIDEO_H264_ES, f.info.encode_type);
                EXPECT_EQ(0x1234, f.info.ext8a_first);
                EXPECT_EQ(0x5678, f.info.ext8a_second);
            } },
        { "8B", 0xFD, bytes({ 0x8B, 9, 0, 0 }), [](const FedFrame& f) { EXPECT_EQ(9, f.info.ext8b_byte); } },
        { "91", 0xFD, bytes({ 0x91, 1, 2, 3, 0, 0, 0, 0 }),
            [](const FedFrame& f) { EXPECT_EQ(bytes({ 1, 2, 3 }), std::string((char*)f.info.ext91_byte, 3)); } },
        { "92", 0xFD, bytes({ 0x92, 0, 0x34, 0x12, 0x78, 0x56, 0, 0 }),
            [](const FedFrame& f) {
                EXPECT_EQ(0x1234, f.info.ext92_first);
                EXPECT_EQ(0x5678, f.info.ext92_second);
            } },
        { "93", 0xFD, bytes({ 0x93, 1, 2, 3, 4, 0, 0, 0 }),
            [](const FedFrame& f) {
                EXPECT_EQ(1, f.info.ext93_present);
                EXPECT_EQ(4, f.info.ext93_value[3]);
            } },
        { "94", 0xFD, bytes({ 0x94, 5, 6, 0 }),
            [](const FedFrame& f) {
                // The stream type changes in this frame's record only; the loop below checks that
                // the demultiplexer keeps its own.
                EXPECT_EQ(SP_STREAM_VXAV_EXT94, f.info.stream_type);
                EXPECT_EQ(6, f.info.ext94_byte[1]);
            } },
        { "95 without key", 0xFD, bytes({ 0x95, 0, 4, 0, 40, 0, 0, 0 }),
            [](const FedFrame& f) {
                // Offset (bytes 2 and 3) and length (from byte 4) describe a part of the payload.
                // They are reported even when no key is set, and the body then keeps its encrypted
                // bytes.
                EXPECT_EQ(1, f.info.encrypt_type);
                EXPECT_EQ(4, f.info.encrypt_offset);
                EXPECT_EQ(40, f.info.encrypt_length);
                EXPECT_EQ(payloadBytes(64), f.body);
            } },
        { "95 kind 5", 0xFD, bytes({ 0x95, 5, 4, 0, 40, 0, 0, 0 }),
            [](const FedFrame& f) { EXPECT_EQ(0, f.info.encrypt_type); } },
        { "96", 0xFD, bytes({ 0x96, 2, 1, 0 }), [](const FedFrame& f) { EXPECT_EQ(1, f.info.ext96_byte[1]); } },
        { "99", 0xFD, bytes({ 0x84, 0, 0, 0, 0x99, 1, 2, 0x34, 0x12, 0x78, 0x56, 0 }) + grid + bytes({ 0x8B, 4, 0, 0 }),
            [](const FedFrame& f) {
                EXPECT_EQ(1, f.info.grid_rows);
                EXPECT_EQ(2, f.info.grid_columns);
                EXPECT_EQ(0x1234, f.info.grid_first);
                EXPECT_EQ(0x5678, f.info.grid_second);
                // The offset counts from the start of the frame: 24 header + 4 for the 0x84 record
                // + 8 for the head of this record = 36.
                EXPECT_EQ(4 + 32, f.info.grid_offset);
                EXPECT_EQ(32, f.info.grid_length);
                EXPECT_EQ(std::string(32, '\x5A'), f.frame.substr(f.info.grid_offset, f.info.grid_length));
                // Found only if the walk steps over the 8-byte head and the 32 grid bytes
                // together; a shorter step would land in the 0x5A bytes.
                EXPECT_EQ(4, f.info.ext8b_byte);
            } },
        { "9A", 0xFD, bytes({ 0x9A, 7, 1, 0, 2, 0, 3, 0 }),
            [](const FedFrame& f) {
                EXPECT_EQ(7, f.info.ext9a_byte);
                EXPECT_EQ(3, f.info.ext9a_value[2]);
            } },
        { "9B", 0xFD, bytes({ 0x9B, 1, 2, 3, 4, 0, 0, 0 }), [](const FedFrame& f) { EXPECT_EQ(4, f.info.ext9b_byte[3]); } },
        { "9C", 0xFD, bytes({ 0x9C, 1, 2, 3, 3, 0, 0, 1, 'a', 'b', 'c', 0x8B, 5, 0, 0 }),
            [](const FedFrame& f) {
                // Three bytes, low byte first: 1, 2, 3 make 0x030201. Byte 4 is the length of the
                // data behind the 8-byte head, so the next record starts 8 + 3 = 11 bytes on, with
                // no padding.
                EXPECT_EQ(0x030201u, f.info.ext9c_value);
                EXPECT_EQ(3, f.info.ext9c_length);
                EXPECT_EQ(1, f.info.ext9c_flag1);
                EXPECT_EQ(0, f.info.ext9c_flag2);
                EXPECT_EQ("abc", f.ext9cData);
                EXPECT_EQ(5, f.info.ext8b_byte);
            } },
        { "B0", 0xFD, bytes({ 0xB0, 11, 0x34, 0x12, 0, 0, 0, 3, 'x', 'y', 'z', 0x8B, 6, 0, 0 }),
            [](const FedFrame& f) {
                // Byte 1 is the length of the whole record, 11 = 8 head + 3 data, and byte 7 the
                // length of the data alone. The walk moves on by byte 1.
                EXPECT_EQ(0x1234, f.info.extb0_value);
                EXPECT_EQ("xyz", f.extb0Data);
                EXPECT_EQ(6, f.info.ext8b_byte);
            } },
        { "B1", 0xFD, bytes({ 0xB1, 8, 'h', 'i', 0, 'x', 0, 0, 0x8B, 7, 0, 0 }),
            [](const FedFrame& f) {
                // The text ends at the first zero, so the 'x' behind it is left out. The step to
                // the next record still takes the full length of 8.
                EXPECT_EQ("hi", f.extb1Text);
                EXPECT_EQ(7, f.info.ext8b_byte);
            } },
        { "B1 without zero", 0xFD, bytes({ 0xB1, 4, 'a', 'b', 0x8B, 8, 0, 0 }),
            [](const FedFrame& f) {
                // Without a zero the text ends with its record: 4 - 2 bytes for tag and length
                // leaves "ab". Reading on to a zero would run into the 0x8B record.
                EXPECT_EQ("ab", f.extb1Text);
                EXPECT_EQ(8, f.info.ext8b_byte);
            } },
        { "B2", 0xFD, bytes({ 0xB2, 4, 3, 0 }), [](const FedFrame& f) { EXPECT_EQ(10 - 3, f.info.extb2_sequence); } },
        { "B3", 0xFD, bytes({ 0xB3, 8, 0x34, 0x12, 5, 6, 0x78, 0x56 }),
            [](const FedFrame& f) {
                // The two halves of the value are not neighbours: bytes 2 and 3 are the low half,
                // 6 and 7 the high half, and the two single bytes lie between them.
                EXPECT_EQ(0x56781234u, f.info.extb3_value);
                EXPECT_EQ(6, f.info.extb3_byte[1]);
            } },
        { "unknown tag", 0xFD, bytes({ 0x70, 0x85, 0x85, 0x85, 0x85, 1, 2, 3 }),
            [](const FedFrame& f) { EXPECT_EQ(bytes({ 1, 2, 3 }), std::string((char*)f.info.ext85_byte, 3)); } },
        // Records that do not fit the area: nothing of them, nor of what
        // follows, is read.
        { "9C past the area", 0xFD, bytes({ 0x8B, 1, 0, 0, 0x9C, 1, 2, 3, 200, 0, 0, 0 }),
            [](const FedFrame& f) {
                // The record in front of the bad one keeps its value. The 0x9C head claims 200
                // data bytes where the area ends after its 8, so even the fields that were present
                // stay zero and no data pointer is set.
                EXPECT_EQ(1, f.info.ext8b_byte);
                EXPECT_EQ(0u, f.info.ext9c_value);
                EXPECT_EQ(0, f.info.ext9c_length);
                EXPECT_EQ(nullptr, f.info.ext9c_data);
            } },
        { "99 past the area", 0xFD, bytes({ 0x99, 4, 4, 1, 0, 1, 0, 0, 0x8B, 1, 0, 0 }),
            [](const FedFrame& f) {
                // The area has only 12 bytes, too few for a 4 by 4 grid. The 0x8B bytes behind the
                // head may belong to the grid, so they are not read as a record.
                EXPECT_EQ(0, f.info.grid_rows);
                EXPECT_EQ(0, f.info.ext8b_byte);
            } },
        { "B0 data past its record", 0xFD, bytes({ 0xB0, 8, 1, 0, 0, 0, 0, 40, 0x8B, 1, 0, 0 }),
            [](const FedFrame& f) {
                // The record fits the area, but its 8 bytes are all head while byte 7 claims 40
                // bytes of data. The inner length is checked against the record, not just against
                // the area.
                EXPECT_EQ(0, f.info.extb0_value);
                EXPECT_EQ(0, f.info.extb0_length);
                EXPECT_EQ(0, f.info.ext8b_byte);
            } },
        { "B1 past the area", 0xFD, bytes({ 0xB1, 60, 'a', 'b', 'c', 'd', 'e', 'f' }),
            [](const FedFrame& f) { EXPECT_EQ(0, f.info.extb1_length); } },
        { "B3 shorter than its fields", 0xFD, bytes({ 0xB3, 4, 0x34, 0x12, 0x8B, 1, 0, 0 }),
            [](const FedFrame& f) {
                // The fields reach up to byte 7, so a record length of 4 is too short. Reading
                // them regardless would take the 0x8B record's bytes for the upper half of the
                // value.
                EXPECT_EQ(0u, f.info.extb3_value);
                EXPECT_EQ(0, f.info.ext8b_byte);
            } },
        { "93 cut by the area", 0xFD, bytes({ 0x85, 1, 2, 3, 0x93, 1, 2, 3 }),
            [](const FedFrame& f) {
                // After the 0x85 record only 4 bytes of the area are left and 0x93 needs 8.
                // Reading on would take payload bytes as field values.
                EXPECT_EQ(3, f.info.ext85_byte[2]);
                EXPECT_EQ(0, f.info.ext93_present);
            } },
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sequence 10 is the number the 0xB2 case counts back from: 10 - 3 = 7. The frame put
        // behind this one shows that no record, however broken, moves the end of its frame.
        std::string frame = plainFrame(c.kind, 0, payloadBytes(64), c.records, 10);
        CVXAVStream demux;
        std::vector<FedFrame> frames = parse(frame + plainFrame(0xF0, 0, payloadBytes(20)), &demux);
        // Tag 0x94 changes the records' stream type, never the demultiplexer's.
        EXPECT_EQ(SP_STREAM_VXAV, demux.GetStreamType());
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(SP_STATUS_OK, frames[0].info.parse_status);
        // The payload start comes from the area length in the header, not from where the walk
        // stopped, so the body is whole also in the cases that end the walk early.
        EXPECT_EQ(payloadBytes(64), frames[0].body);
        c.check(frames[0]);
        EXPECT_EQ(payloadBytes(20), frames[1].body);
    }
}

// A length byte of 0 used to keep the walk on the same record for ever.
TEST(VxavStreamTest, ZeroLengthRecordsEndTheWalk)
{
    for (int tag : { 0xB0, 0xB1, 0xB2, 0xB3 }) {
        SCOPED_TRACE(tag);
        // The 0x8B record behind the zero length must stay unread: the walk cannot know where the
        // next record starts.
        const std::string stream = plainFrame(0xFD, 0, payloadBytes(64), bytes({ tag, 0, 0, 0, 0x8B, 1, 0, 0 }))
            + plainFrame(0xF0, 0, payloadBytes(20));
        // The check runs in a child process, which in this style starts the test program anew. If
        // the walk did not end, alarm(60) would kill the child by signal and the test would fail
        // instead of hanging the whole run.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                alarm(60);
                std::vector<FedFrame> frames = parse(stream);
                bool ok = frames.size() == 2 && frames[0].info.parse_status == SP_STATUS_OK
                    && frames[0].info.ext8b_byte == 0 && frames[1].body == payloadBytes(20);
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(VxavStreamTest, DamagedFrames)
{
    // This intact frame follows each damaged one, to show that the scan finds its way back.
    const std::string good = plainFrame(0xF0, 0, payloadBytes(30));
    std::string checksum = plainFrame(0xFD, 0, payloadBytes(40));
    checksum[23] = static_cast<char>(checksum[23] + 1);
    std::string tooLong = plainFrame(0xFD, 0, payloadBytes(40));
    // One more than the largest total accepted, 0x13FFFFF. The byte sum is then set by hand, so
    // that only the length is wrong; sealHeader would write the true size back.
    VxavTest::putLe32(tooLong, 12, 0x1400000);
    tooLong[23] = static_cast<char>(StreamSvr::frameByteSum(reinterpret_cast<const uint8_t*>(tooLong.data()), 23));
    std::string noTrailer = plainFrame(0xFD, 0, payloadBytes(40));
    // The trailer is the last 8 bytes: its word first, then a copy of the total length. This
    // spoils the word and leaves the length right.
    noTrailer[noTrailer.size() - 8] = 'X';
    std::string trailerLength = plainFrame(0xFD, 0, payloadBytes(40));
    VxavTest::putLe32(trailerLength, trailerLength.size() - 4, 7);
    // A total below header, records and trailer.
    std::string negative = plainFrame(0xFD, 0, payloadBytes(40), bytes({ 0x84, 0, 0, 0, 0x84, 0, 0, 0 }));
    // The parts alone need 24 header + 8 records + 8 trailer = 40 bytes, so a total of 39 would
    // give a body length of -1.
    VxavTest::putLe32(negative, 12, 39);
    negative[23] = static_cast<char>(StreamSvr::frameByteSum(reinterpret_cast<const uint8_t*>(negative.data()), 23));

    // A frame length of 4 means that only the leading word was taken and the scan goes on right
    // behind it. The last two cases have a valid header, so the whole frame of 24 + 40 + 8 = 72
    // bytes is taken.
    struct Case {
        const char* name;
        std::string bad;
        int32_t status;
        int32_t frameLength;
    } cases[] = {
        { "stray trailer", "vxav" + std::string(9, 'q'), SP_STATUS_STRAY_TRAILER, 4 },
        { "checksum", checksum, SP_STATUS_NO_HEADER, 4 },
        { "total 0x1400000", tooLong, SP_STATUS_NO_HEADER, 4 },
        { "total below its parts", negative, SP_STATUS_NO_HEADER, 4 },
        { "no trailer word", noTrailer, SP_STATUS_NO_HEADER, static_cast<int32_t>(noTrailer.size()) },
        { "trailer length", trailerLength, SP_STATUS_TRAILER_MISMATCH, static_cast<int32_t>(trailerLength.size()) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FedFrame> frames = parse(c.bad + good);
        // More than two records may come out: once a header is refused, the rest of that frame is
        // scanned too, and its trailer word can be reported as a stray one.
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(c.status, frames[0].info.parse_status);
        EXPECT_EQ(c.frameLength, frames[0].info.frame_length);
        EXPECT_GE(frames[0].info.body_length, 0);
        if (c.status == SP_STATUS_NO_HEADER && c.frameLength == 4) {
            EXPECT_EQ(0, frames[0].info.frame_type);
        }
        // The scan goes on to the good frame behind.
        EXPECT_EQ(SP_STATUS_OK, frames.back().info.parse_status);
        EXPECT_EQ(payloadBytes(30), frames.back().body);
        // Offsets count from the start of the stream, including bytes that belong to no good
        // frame.
        EXPECT_EQ(static_cast<int64_t>(c.bad.size()), frames.back().frameOffset);
    }
}

TEST(VxavStreamTest, DataChecks)
{
    // 61 is not a multiple of 2 or 4, so the word sum also has to deal with left-over bytes at the
    // end.
    const std::string payload = payloadBytes(61);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
    // A 0x88 record of 8 bytes: the expected value low byte first, two zeros, then the kind of
    // check: 0 word sum, 1 xor, 2 CRC-32.
    auto record = [](uint32_t value, int kind) {
        return bytes({ 0x88, int(value & 0xFF), int(value >> 8 & 0xFF), int(value >> 16 & 0xFF), int(value >> 24), 0, 0,
            kind });
    };
    // Marks part of the payload as encrypted. With this record a wrong check value is not
    // reported, as the "crc wrong, encrypted" case shows.
    const std::string region = bytes({ 0x95, 0, 0, 0, 16, 0, 0, 0 });
    struct Case {
        const char* name;
        std::string records;
        int32_t status;
    } cases[] = {
        { "word sum", record(CalcWordSum(p, 61), 0), SP_STATUS_OK },
        { "word sum wrong", record(CalcWordSum(p, 61) + 1, 0), SP_STATUS_DATA_CHECK },
        { "xor", record(CalcByteXor(p, 61), 1), SP_STATUS_OK },
        { "xor wrong", record(CalcByteXor(p, 61) ^ 1, 1), SP_STATUS_DATA_CHECK },
        { "crc", record(CalcCRC32(p, 61), 2), SP_STATUS_OK },
        { "crc wrong", record(CalcCRC32(p, 61) ^ 1, 2), SP_STATUS_DATA_CHECK },
        { "crc wrong, encrypted", record(CalcCRC32(p, 61) ^ 1, 2) + region, SP_STATUS_OK },
        { "kind 3 computes 0", record(0, 3), SP_STATUS_OK },
    };
    for (const Case& c : cases) {
        std::vector<FedFrame> frames = parse(plainFrame(0xFD, 0, payload, c.records));
        ASSERT_EQ(1u, frames.size()) << c.name;
        EXPECT_EQ(c.status, frames[0].info.parse_status) << c.name;
    }
}

TEST(VxavStreamTest, WaitsForFortyEightBytesAndTheWholeFrame)
{
    const std::string small = plainFrame(0xF0, 0, std::string(8, 'a'));
    // 24 header + 8 payload + 8 trailer. The whole frame is there after the first call, yet no
    // record may come out before 48 bytes are held.
    ASSERT_EQ(40u, small.size());
    CVXAVStream demux;
    CLogicData input;
    input.Init(0);
    Feed::CFrameCollector collector;
    std::string first = small;
    input.SetInputData(reinterpret_cast<uint8_t*>(&first[0]), static_cast<int>(first.size()));
    demux.ParseData(&input, &collector);
    EXPECT_TRUE(collector.frames.empty());
    // Filler that belongs to no frame, which brings the buffer to 47 bytes, one short of the
    // limit.
    std::string next = std::string(7, 'z');
    input.SetInputData(reinterpret_cast<uint8_t*>(&next[0]), 7);
    demux.ParseData(&input, &collector);
    EXPECT_TRUE(collector.frames.empty());
    std::string last = "z";
    input.SetInputData(reinterpret_cast<uint8_t*>(&last[0]), 1);
    demux.ParseData(&input, &collector);
    // The 48th byte releases the frame, and the frame holds just its own 40 bytes without the
    // filler.
    ASSERT_EQ(1u, collector.frames.size());
    EXPECT_EQ(small, collector.frames[0].frame);
}

TEST(VxavStreamTest, LargestTotalLength)
{
    // 32 is header plus trailer (24 + 8), so the total is the last one accepted; DamagedFrames has
    // the next value, which is refused.
    std::string frame = plainFrame(0xFD, 0, std::string(0x13FFFFF - 32, 'p'));
    ASSERT_EQ(0x13FFFFFu, frame.size());
    std::vector<FedFrame> frames = parse(frame);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(SP_STATUS_OK, frames[0].info.parse_status);
    EXPECT_EQ(0x13FFFFF - 32, frames[0].info.body_length);
}

TEST(VxavStreamTest, LostVideoFrames)
{
    std::string stream;
    // Sequence 6 comes twice and must not count as a gap; 7 and 8 are missing before 9.
    for (uint32_t sequence : { 5u, 6u, 6u, 9u }) {
        stream += plainFrame(0xFC, 0, payloadBytes(20), "", sequence);
        // Audio frames count apart and never make a gap.
        stream += plainFrame(0xF0, 0, payloadBytes(10), "", 100 + sequence);
    }
    std::vector<int32_t> video;
    std::vector<FedFrame> frames = parse(stream);
    for (const FedFrame& f : frames) {
        if (f.info.frame_type == SP_FRAME_VIDEO) {
            // A lost-frame record is noted with a minus sign, so one list shows both its number
            // and its place.
            video.push_back(f.info.parse_status == SP_STATUS_LOST_FRAME ? -f.info.sequence : f.info.sequence);
        }
    }
    // The two missing frames give a single record, placed before frame 9 and carrying 8, the last
    // missing number.
    EXPECT_EQ((std::vector<int32_t> { 5, 6, 6, -8, 9 }), video);
    for (const FedFrame& f : frames) {
        if (f.info.parse_status == SP_STATUS_LOST_FRAME) {
            // Such a record stands for no bytes of the stream, so code that reads the body must
            // look at the status or the length first.
            EXPECT_EQ(0, f.info.frame_length);
            EXPECT_EQ(nullptr, f.info.body);
        }
    }
}

TEST(VxavStreamTest, NonKeyFramesTakeTheKeyFrameValues)
{
    const std::string iTags = bytes({ 0x80, 1, 88, 72, 0x81, 0, 8, 25, 0x8A, 0, 8, 0, 1, 0, 2, 0 });
    // These differ from the key frame's values on purpose: 44 * 8 = 352 by 36 * 8 = 288, another
    // codec code and a rate of 5. If a non-key frame's own tags won, the checks on frames 3 and 4
    // would fail.
    const std::string pTags = bytes({ 0x80, 2, 44, 36, 0x81, 0, 12, 5 });
    // The sequences run from 1 to 5 without a gap; a gap would add a lost-frame record and break
    // the count of five.
    std::string stream = plainFrame(0xFD, 0, payloadBytes(20), iTags, 1) + plainFrame(0xFC, 0, payloadBytes(20), "", 2)
        + plainFrame(0xFC, 0, payloadBytes(20), pTags, 3) + plainFrame(0xFE, 0, payloadBytes(20), pTags, 4)
        + plainFrame(0xFC, 1, payloadBytes(20), "", 5);
    std::vector<FedFrame> frames = parse(stream);
    ASSERT_EQ(5u, frames.size());
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(704, frames[i].info.width);
        EXPECT_EQ(576, frames[i].info.height);
        EXPECT_EQ(25, frames[i].info.frame_rate);
        EXPECT_EQ(SP_VIDEO_H264_ES, frames[i].info.encode_type);
        EXPECT_EQ(1, frames[i].info.codec_variant);
        EXPECT_EQ(1, frames[i].info.deinterlace);
        EXPECT_EQ(1, frames[i].info.ext8a_first);
        EXPECT_EQ(2, frames[i].info.ext8a_second);
    }
}

// 16 characters, the key length that SetKey takes; RegionDecryption shows that 15 is refused.
const std::string aesKey = "0123456789abcdef";

// Callers pass 32 bytes, two whole AES blocks, so the result is as long as the input and can take
// its place in a payload without moving the bytes behind it.
std::string aesEncrypt(const std::string& plain)
{
    CSPAes aes;
    aes.SetKey(reinterpret_cast<const uint8_t*>(aesKey.data()), 16);
    std::string out(plain.size(), '\0');
    uint32_t length = static_cast<uint32_t>(out.size());
    aes.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()),
        reinterpret_cast<uint8_t*>(&out[0]), &length);
    return out;
}

TEST(VxavStreamTest, RegionDecryption)
{
    const std::string plain = payloadBytes(64);
    std::string sealed = plain;
    sealed.replace(4, 32, aesEncrypt(plain.substr(4, 32)));
    // The region is 40 bytes long but only its two whole blocks, 32 bytes, are encrypted. The last
    // 8 are plain in the stream and must come out unchanged; the reported length stays 40.
    const std::string region = bytes({ 0x95, 0, 4, 0, 40, 0, 0, 0 });
    CVXAVStream demux;
    // Key type 2 and a key of 15 bytes are both refused; the valid call comes after them.
    EXPECT_EQ(SP_ERR_ARGUMENT, demux.SetKey(2, reinterpret_cast<const uint8_t*>(aesKey.data()), 16));
    EXPECT_EQ(SP_ERR_ARGUMENT, demux.SetKey(1, reinterpret_cast<const uint8_t*>(aesKey.data()), 15));
    ASSERT_EQ(SP_OK, demux.SetKey(1, reinterpret_cast<const uint8_t*>(aesKey.data()), 16));
    std::vector<FedFrame> frames = parse(plainFrame(0xFD, 0, sealed, region), &demux);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(plain, frames[0].body);
    EXPECT_EQ(1, frames[0].info.encrypt_type);
    EXPECT_EQ(40, frames[0].info.encrypt_length);
}

// A region past the payload stays encrypted; the trailer and the next frame
// keep their bytes.
TEST(VxavStreamTest, OverlongRegionStaysEncrypted)
{
    const std::string sealed = payloadBytes(64);
    struct Case {
        // Each region ends past the 64-byte payload: 40 + 48 = 88, 80, 60 + 16 = 76. The last
        // would wrap to 15 if offset and length were added in 16 bits. A region of 80 from 0 would
        // also reach through the 8 trailer bytes into the next frame.
        int offset;
        int length;
    } cases[] = { { 40, 48 }, { 0, 80 }, { 60, 16 }, { 0xFFFF, 16 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const std::string region = bytes({ 0x95, 0, c.offset & 0xFF, c.offset >> 8, c.length, 0, 0, 0 });
        const std::string frame = plainFrame(0xFD, 0, sealed, region);
        const std::string next = plainFrame(0xF0, 0, payloadBytes(40, 9));
        CVXAVStream demux;
        ASSERT_EQ(SP_OK, demux.SetKey(1, reinterpret_cast<const uint8_t*>(aesKey.data()), 16));
        std::vector<FedFrame> frames = parse(frame + next, &demux);
        ASSERT_EQ(2u, frames.size());
        // Compares the whole frame, trailer included, so a decryption of just the part that fits
        // would show as well. The region fields are still reported as the record gave them.
        EXPECT_EQ(frame, frames[0].frame);
        EXPECT_EQ(1, frames[0].info.encrypt_type);
        EXPECT_EQ(c.offset, frames[0].info.encrypt_offset);
        EXPECT_EQ(c.length, frames[0].info.encrypt_length);
        EXPECT_EQ(next, frames[1].frame);
        EXPECT_EQ(SP_STATUS_OK, frames[1].info.parse_status);
    }
}

// A picture payload: 4 characters of type, the CRC, the declared length, then the picture.
// Declared length and CRC are free parameters, so they can disagree with the picture. The type
// must have four characters, hence "BMP " with a space.
std::string attachment(const char* type, const std::string& picture, uint32_t declared, uint32_t crc)
{
    std::string head(12, '\0');
    memcpy(&head[0], type, 4);
    VxavTest::putLe32(head, 4, crc);
    VxavTest::putLe32(head, 8, declared);
    return head + picture;
}

TEST(VxavStreamTest, PictureAttachments)
{
    const std::string picture = payloadBytes(50, 3);
    const uint32_t crc = CalcCRC32(reinterpret_cast<const uint8_t*>(picture.data()), 50);
    // Declaring 20 cuts the body to 20 bytes, whose CRC no longer matches. Declaring 5000 leaves
    // all 50 bytes, for which the CRC is right, yet the status is still a failed check: a declared
    // length beyond the payload is enough. 0xFFFFFFFF would be -1 as a signed length.
    struct Case {
        const char* type;
        uint32_t declared;
        uint32_t crc;
        int32_t subType;
        int32_t status;
        std::string body;
    } cases[] = {
        { "JPEG", 50, crc, SP_DATA_JPEG, SP_STATUS_OK, picture },
        { "BMP ", 50, crc, SP_DATA_BMP, SP_STATUS_OK, picture },
        { "TEXT", 50, crc, SP_DATA_TEXT, SP_STATUS_OK, picture },
        { "JPEG", 50, crc ^ 1, SP_DATA_JPEG, SP_STATUS_PICTURE_CHECK, picture },
        { "JPEG", 20, crc, SP_DATA_JPEG, SP_STATUS_PICTURE_CHECK, picture.substr(0, 20) },
        // A declared length past the frame is cut to the payload.
        { "JPEG", 5000, crc, SP_DATA_JPEG, SP_STATUS_PICTURE_CHECK, picture },
        { "JPEG", 0xFFFFFFFF, crc, SP_DATA_JPEG, SP_STATUS_PICTURE_CHECK, picture },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.declared));
        std::vector<FedFrame> frames = parse(plainFrame(0xF1, 6, attachment(c.type, picture, c.declared, c.crc)));
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(3, frames[0].info.frame_type);
        EXPECT_EQ(c.subType, frames[0].info.frame_sub_type);
        EXPECT_EQ(c.status, frames[0].info.parse_status);
        EXPECT_EQ(c.body, frames[0].body);
    }
    // 8 bytes are fewer than the 12-byte attachment head, so there is no length or CRC to read.
    // The payload is handed out whole with the failed status, and the next frame is still found.
    std::vector<FedFrame> tiny = parse(plainFrame(0xFB, 6, "JPEG1234") + plainFrame(0xF0, 0, payloadBytes(20)));
    ASSERT_EQ(2u, tiny.size());
    EXPECT_EQ(SP_STATUS_PICTURE_CHECK, tiny[0].info.parse_status);
    EXPECT_EQ("JPEG1234", tiny[0].body);
}

TEST(VxavStreamTest, DetectorHeaderTest)
{
    // Only the 24 header bytes are returned, so the test function has to decide without payload or
    // trailer. The byte sum is set again after the total is changed; otherwise every case would
    // fail on the sum alone.
    auto header = [](int kind, uint32_t total) {
        std::string frame = plainFrame(static_cast<uint8_t>(kind), 0, payloadBytes(20));
        VxavTest::putLe32(frame, 12, total);
        frame[23] = static_cast<char>(StreamSvr::frameByteSum(reinterpret_cast<const uint8_t*>(frame.data()), 23));
        return frame.substr(0, 24);
    };
    // This test is stricter than the demultiplexer: its limit is 0xA00000 instead of 0x13FFFFF,
    // and it refuses kind 0x55, which the demultiplexer reports as type 3. A total of 0 is
    // accepted, while 0x80000000, negative as a signed number, is not.
    struct Case {
        std::string header;
        bool accepted;
    } cases[] = { { header(0xFD, 52), true }, { header(0x80, 52), true }, { header(0xF1, 0), true },
        { header(0xFE, 0xA00000), true }, { header(0xFE, 0xA00001), false }, { header(0xFC, 0x80000000u), false },
        { header(0x55, 52), false }, { header(0x12, 52), false } };
    for (const Case& c : cases) {
        EXPECT_EQ(c.accepted, IsVXAVHeader(reinterpret_cast<const uint8_t*>(c.header.data())));
    }
    std::string bad = header(0xFD, 52);
    bad[23] = static_cast<char>(bad[23] ^ 1);
    EXPECT_FALSE(IsVXAVHeader(reinterpret_cast<const uint8_t*>(bad.data())));
    EXPECT_FALSE(IsVXAVHeader(nullptr));
}

TEST(VxavStreamTest, ParseFrameOfAFrameInMemory)
{
    std::string frame = plainFrame(0xFC, 1, payloadBytes(40), bytes({ 0x8B, 3, 0, 0 }));
    // The header sum is left stale after this change, and ParseFrame is still expected to return
    // SP_OK: it does not insist on the sum as the stream scan does. 30 is below 24 header + 4
    // record + 8 trailer = 36, so the body length must come out as 0, not -6.
    std::string below = frame;
    VxavTest::putLe32(below, 12, 30);
    // The frame is 24 + 4 + 40 + 8 = 76 bytes and its payload starts at 28. Given 66 bytes, the
    // body is what is there, 66 - 28 = 38; given 30 it is 2. With 27 the record area is cut, which
    // is an error rather than an empty body.
    struct Case {
        const char* name;
        std::string bytes;
        int32_t length;
        int32_t result;
        int32_t bodyLength;
    } cases[] = {
        { "whole", frame, static_cast<int32_t>(frame.size()), SP_OK, 40 },
        { "shorter than its total", frame, static_cast<int32_t>(frame.size()) - 10, SP_OK, 40 - 2 },
        { "longer than its total", frame + "xxxx", static_cast<int32_t>(frame.size()) + 4, SP_OK, 40 },
        { "too short for its payload", frame, 30, SP_OK, 2 },
        { "total below its parts", below, static_cast<int32_t>(below.size()), SP_OK, 0 },
        { "shorter than its records", frame, 27, SP_ERR_ARGUMENT, 0 },
        { "shorter than a header", frame, 23, SP_ERR_ARGUMENT, 0 },
        { "not a frame", "vxav" + frame.substr(4), static_cast<int32_t>(frame.size()), SP_ERR_ARGUMENT, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVXAVStream demux;
        SP_INDEX_INFO index = {};
        SP_FRAME_INFO info = {};
        // ParseFrame takes a writable pointer and the table is const, so it works on a copy. The
        // copy must outlive the checks below, because info.body points into it.
        std::string bytesCopy = c.bytes;
        info.frame = reinterpret_cast<uint8_t*>(&bytesCopy[0]);
        info.frame_length = c.length;
        ASSERT_EQ(c.result, demux.ParseFrame(&index, &info));
        if (c.result == SP_OK) {
            EXPECT_EQ(1, info.frame_type);
            EXPECT_EQ(19, info.frame_sub_type);
            EXPECT_EQ(3, info.ext8b_byte);
            EXPECT_EQ(info.frame + 28, info.body);
            EXPECT_EQ(c.bodyLength, info.body_length);
        }
    }
    CVXAVStream demux;
    SP_FRAME_INFO info = {};
    EXPECT_EQ(SP_ERR_ARGUMENT, demux.ParseFrame(nullptr, &info));
}

// What the file reader does with frames whose whole payload is encrypted.
TEST(VxavStreamTest, DecryptRegionOfAWholePayload)
{
    const std::string plain = payloadBytes(40);
    // The payload is encrypted as a whole, but only in blocks of 16: 32 of the 40 bytes are
    // changed and the last 8 stay plain.
    std::string sealed = aesEncrypt(plain.substr(0, 32)) + plain.substr(32);
    std::string frame = plainFrame(0xFD, 0, sealed, bytes({ 0x89, 0, 0, 0 }));
    CVXAVStream demux;
    ASSERT_EQ(SP_OK, demux.SetKey(1, reinterpret_cast<const uint8_t*>(aesKey.data()), 16));
    std::vector<FedFrame> frames = parse(frame, &demux);
    ASSERT_EQ(1u, frames.size());
    // Although the key is set, the stream parser leaves a payload marked by tag 0x89 encrypted,
    // unlike a region given by tag 0x95. The caller has to ask for decryption itself.
    EXPECT_EQ(sealed, frames[0].body);
    SP_FRAME_INFO info = frames[0].info;
    // The copied record still holds the pointers from parsing. They are set to this test's own
    // frame because DecryptRegion writes the plain bytes in place, through info.body.
    info.frame = reinterpret_cast<uint8_t*>(&frame[0]);
    info.body = info.frame + VxavTest::payloadOffset(frame);
    demux.DecryptRegion(&info);
    EXPECT_EQ(plain, Feed::bytesAt(info.body, info.body_length));
}

// The same records whatever the pieces the stream comes in.
TEST(VxavStreamTest, PiecesDoNotMatter)
{
    // The stream starts with bytes of no frame, so offsets must count them whatever the pieces
    // are.
    std::string stream = "junk";
    for (int i = 0; i < 40; ++i) {
        // Payload sizes spread from 0 (the first frame) to 296, so frame borders fall at changing
        // places within the pieces. The sequence is the loop index and has no gaps.
        stream += plainFrame(i % 3 == 0 ? 0xFD : 0xFC, 0, payloadBytes(static_cast<size_t>(i * 37 % 300), i),
            i % 5 == 0 ? bytes({ 0xB1, 6, 't', 'x', 't', 0 }) : "", static_cast<uint32_t>(i));
        if (i % 7 == 0) {
            // A stray trailer word and two more bytes between frames, so that records with a bad
            // status are compared too.
            stream += "vxavVX";
        }
    }
    CVXAVStream whole;
    std::vector<FedFrame> expected = feedWhole(whole, stream);
    for (size_t maxPiece : { 1, 3, 17, 64, 1000 }) {
        // A new generator for each size, seeded with that size, makes a failing round repeatable
        // without running the others.
        std::mt19937 random(static_cast<uint32_t>(maxPiece));
        CVXAVStream demux;
        std::vector<FedFrame> frames = feedPieces(demux, stream, random, maxPiece);
        // Must stop the test on a difference, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(expected.size(), frames.size()) << maxPiece;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(expected[i].frame, frames[i].frame) << maxPiece << " " << i;
            EXPECT_EQ(expected[i].extb1Text, frames[i].extb1Text) << maxPiece << " " << i;
            EXPECT_EQ(expected[i].frameOffset, frames[i].frameOffset) << maxPiece << " " << i;
            EXPECT_EQ(expected[i].info.parse_status, frames[i].info.parse_status) << maxPiece << " " << i;
        }
    }
}

} // namespace
} // namespace StreamParser
} // namespace Orvik
