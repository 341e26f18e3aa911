// The packet forms: the first VXAV packets of a block of 512 bytes, field
// by field; the rate index, control frames and a zero rate; the packets
// split back by the frame splitter with their payloads, sequences and
// times, and a checksum over their first 23 bytes; the legacy header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/framesplit/FrameSplit.h"
#include "player/talk/AudioPacker.h"

namespace Orvik {
namespace Player {
namespace {

using Bytes = std::vector<unsigned char>;

// Reads little-endian. The top byte is cast first because it would otherwise be promoted to int,
// where a value of 0x80 or more shifted by 24 reaches the sign bit.
uint32_t get32(const unsigned char* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

// A packet of the payload made by the packer, trimmed to its length.
Bytes packed(IAudioPacker& packer, int headerRoom, const Bytes& payload, int encodeType, int rate, int depth,
             int flag = 0)
{
    // The fill is neither zero nor a value the tests expect, so a header or trailer byte the
    // packer leaves unwritten shows up as 0xEE instead of passing for a zero field.
    Bytes buffer(8192, 0xEE);
    // The packer works in place: it gets the start of the buffer, not of the payload, so
    // headerRoom must be the header size of the packer under test, 28 for VXAVAudioPacker and 8
    // for OldPacker.
    std::copy(payload.begin(), payload.end(), buffer.begin() + headerRoom);
    const int length = packer.pack(buffer.data(), static_cast<int>(payload.size()), encodeType, rate, depth, flag);
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

Bytes payloadOf(size_t size, unsigned char seed)
{
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) {
        // The sum is cut to a byte. As 7 is odd, the pattern repeats only after 256 bytes, so a
        // payload shifted by a few bytes does not compare equal. Seed 3 gives 3, 10, 17.
        payload[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return payload;
}

TEST(VXAVAudioPacker, FirstPacketsOfABlock)
{
    VXAVAudioPacker packer;
    const Bytes payload = payloadOf(512, 3);
    const Bytes first = packed(packer, 28, payload, 14, 8000, 16);
    // 28 bytes of header, 512 of payload and 8 of trailer.
    ASSERT_EQ(first.size(), 548u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "VXAV");
    EXPECT_EQ(first[4], 0xF0);
    EXPECT_EQ(first[5], 0);
    EXPECT_EQ(first[6], 0);
    EXPECT_EQ(first[7], 0);
    EXPECT_EQ(get32(&first[8]), 0u);
    EXPECT_EQ(get32(&first[12]), 548u);
    EXPECT_EQ(get32(&first[16]), 0u);
    // The time already includes this packet: 512 bytes * 1000 / (8000 Hz * 2 bytes) = 32 ms. The
    // divisor comes from the depth passed in, 16 bits, although type 14 codes a sample in one
    // byte.
    EXPECT_EQ(first[20] | first[21] << 8, 32);
    EXPECT_EQ(first[22], 4);
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i) {
        sum += first[i];
    }
    EXPECT_EQ(first[23], sum & 0xFF);
    // The third byte is the encode type, 14, and the fourth the rate index. The inner parentheses
    // keep the macro from splitting its arguments at the commas in the braces.
    EXPECT_EQ(Bytes(first.begin() + 24, first.begin() + 28), (Bytes{0x83, 0x01, 0x0E, 0x02}));
    EXPECT_EQ(Bytes(first.begin() + 28, first.begin() + 540), payload);
    EXPECT_EQ(std::string(first.begin() + 540, first.begin() + 544), "vxav");
    // The trailer repeats the total length found at byte 12.
    EXPECT_EQ(get32(&first[544]), 548u);

    // Sequence and time live in the packer, so the same object has to build both packets for them
    // to advance to 1 and 64.
    const Bytes second = packed(packer, 28, payload, 14, 8000, 16);
    EXPECT_EQ(get32(&second[8]), 1u);
    EXPECT_EQ(second[20] | second[21] << 8, 64);
}

TEST(VXAVAudioPacker, RatesControlFramesAndTimes)
{
    const struct {
        const char* name;
        int rate;
        int depth;
        int flag;
        uint8_t kind;
        uint8_t subKind;
        uint8_t rateIndex;
        // Fractions are dropped: at 48000 Hz and 16 bits, 512000 / 96000 = 5.33 gives 5. A rate or
        // depth of 0 would make the divisor 0, and the time then stays 0.
        int time; // after one 512-byte packet
    } cases[] = {
        {"16k", 16000, 16, 0, 0xF0, 0, 4, 16},
        {"8k8bit", 8000, 8, 0, 0xF0, 0, 2, 64},
        {"48k", 48000, 16, 0, 0xF0, 0, 2, 5},
        {"control", 8000, 16, 1, 0xF1, 3, 2, 32},
        {"zeroRate", 0, 16, 0, 0xF0, 0, 2, 0},
        {"zeroDepth", 8000, 0, 0, 0xF0, 0, 2, 0},
    };
    for (const auto& c : cases) {
        // A new packer for each case, since a running time carried over would add to the expected
        // one.
        VXAVAudioPacker packer;
        const Bytes packet = packed(packer, 28, payloadOf(512, 1), 22, c.rate, c.depth, c.flag);
        EXPECT_EQ(packet[4], c.kind) << c.name;
        EXPECT_EQ(packet[5], c.subKind) << c.name;
        EXPECT_EQ(packet[26], 22) << c.name;
        EXPECT_EQ(packet[27], c.rateIndex) << c.name;
        EXPECT_EQ(packet[20] | packet[21] << 8, c.time) << c.name;
    }
}

// The running time is kept in milliseconds and carried in 16 bits.
TEST(VXAVAudioPacker, TimeWrapsAtSixteenBitsOnTheWire)
{
    VXAVAudioPacker packer;
    const Bytes payload = payloadOf(800, 0); // 100 ms at 8000 Hz, 8 bits
    int last = 0;
    for (int i = 1; i <= 700; ++i) {
        const Bytes packet = packed(packer, 28, payload, 7, 8000, 8);
        last = packet[20] | packet[21] << 8;
        ASSERT_EQ(get32(&packet[8]), static_cast<uint32_t>(i - 1));
    }
    // 700 packets of 100 ms make 70000, which is carried as 70000 - 65536 = 4464. The 32-bit
    // sequence checked in the loop runs on across the wrap.
    EXPECT_EQ(last, (700 * 100) & 0xFFFF);
}

// The frame splitter takes the packets back as they were built.
TEST(VXAVAudioPacker, PacketsSplitBackByTheFrameSplitter)
{
    ASSERT_EQ(FrameSplit_Startup(), 0);
    FrameSplitHandle splitter = FrameSplit_Create(1 << 20);
    ASSERT_NE(splitter, nullptr);
    VXAVAudioPacker packer;
    std::vector<Bytes> payloads;
    Bytes stream;
    // Includes an empty payload and one of a single byte, which still make whole packets of 36 and
    // 37 bytes.
    const size_t sizes[] = {512, 1, 0, 320, 1024, 4000};
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        payloads.push_back(payloadOf(sizes[i], static_cast<unsigned char>(i)));
        const Bytes packet = packed(packer, 28, payloads.back(), 14, 8000, 16);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    // All six packets go in as one run of bytes, so the splitter has to find each boundary itself.
    ASSERT_EQ(FrameSplit_Input(splitter, stream.data(), static_cast<uint32_t>(stream.size())), 0);
    int time = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
        FrameSplitInfo info;
        ASSERT_EQ(FrameSplit_NextFrame(splitter, &info), 0) << i << " error " << FrameSplit_LastError(splitter);
        EXPECT_EQ(info.kind, 0xF0);
        EXPECT_EQ(info.sequence, i);
        // Each packet adds its own whole milliseconds at 16000 bytes a second: 32, 0, 0, 20, 64
        // and 250, so the last time is 366.
        time += static_cast<int>(payloads[i].size()) * 1000 / 16000;
        EXPECT_EQ(info.timestamp, time);
        ASSERT_EQ(info.payloadLength, payloads[i].size()) << i;
        EXPECT_EQ(Bytes(info.payload, info.payload + info.payloadLength), payloads[i]) << i;
        ASSERT_EQ(info.frameLength, payloads[i].size() + 36);
        unsigned sum = 0;
        for (int b = 0; b < 23; ++b) {
            sum += info.frame[b];
        }
        EXPECT_EQ(info.frame[23], sum & 0xFF) << i;
        uint32_t recordLength = 0;
        const uint8_t* record = FrameSplit_FindRecord(&info, 0x83, &recordLength);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(recordLength, 4u);
        EXPECT_EQ(Bytes(record, record + 4), (Bytes{0x83, 0x01, 0x0E, 0x02}));
    }
    FrameSplitInfo info;
    // With the input used up, the call fails for want of data, which shows that no bytes were left
    // over as a further frame.
    EXPECT_EQ(FrameSplit_NextFrame(splitter, &info), -1);
    EXPECT_EQ(FrameSplit_LastError(splitter), FRAMESPLIT_ERR_NEED_DATA);
    FrameSplit_Close(splitter);
    FrameSplit_Cleanup();
}

// The last two header bytes are the payload length, low byte first: 300 is 0x012C, stored as 2C
// 01. Types 16 and 0 both give the code 0x0C, and 44100 Hz gives the same rate index as 8000.
TEST(OldPacker, LegacyHeaders)
{
    const struct {
        int encodeType;
        int rate;
        size_t length;
        Bytes header;
    } cases[] = {
        {22, 8000, 300, {0x00, 0x00, 0x01, 0xF0, 0x0A, 0x02, 0x2C, 0x01}},
        {14, 16000, 512, {0x00, 0x00, 0x01, 0xF0, 0x0E, 0x04, 0x00, 0x02}},
        {7, 8000, 2048, {0x00, 0x00, 0x01, 0xF0, 0x07, 0x02, 0x00, 0x08}},
        {16, 44100, 1, {0x00, 0x00, 0x01, 0xF0, 0x0C, 0x02, 0x01, 0x00}},
        {0, 8000, 0, {0x00, 0x00, 0x01, 0xF0, 0x0C, 0x02, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        OldPacker packer;
        const Bytes payload = payloadOf(c.length, 9);
        // The flag is 1 here, yet the fourth header byte stays 0xF0: unlike the VXAV form, this
        // header does not mark control packets.
        const Bytes packet = packed(packer, 8, payload, c.encodeType, c.rate, 16, 1);
        // Only the 8 header bytes are added, as this form has no trailer.
        ASSERT_EQ(packet.size(), c.length + 8) << c.encodeType;
        EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), c.header) << c.encodeType;
        EXPECT_EQ(Bytes(packet.begin() + 8, packet.end()), payload) << c.encodeType;
    }
}

} // namespace
} // namespace Player
} // namespace Orvik
