// The RTP decoder and its reassembler: packet lists edited as the network
// does (losses, duplicates, reordering, SSRC changes, wraps, a second
// payload type), damaged headers, frames of many packets, transport stream
// in RTP and audio times.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamDecRtp.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/tests/MpegTestSupport.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using RtpTest::bytesOf;
using RtpTest::rtpPacket;

struct Decoded {
    std::string bytes;
    int type;
    int64_t timestamp;
    int sequence;
};

RtpDecodeParam paramFor(int encodeType, uint32_t clockRate = 90000, bool dropOnLoss = false)
{
    RtpDecodeParam param = {};
    param.encodeType = encodeType;
    param.payloadType = 96;
    param.frameRateOrAudioTracks = 25;
    param.clockRate = clockRate;
    param.dropOnLoss = dropOnLoss ? 1 : 0;
    param.audioPairs[0][0] = 1;
    param.audioPairs[0][1] = vxavRate8000;
    return param;
}

CMediaFrame frameOf(const std::string& bytes)
{
    CMediaFrame frame(bytes.size(), CMediaFrame::memoryPacket);
    memcpy(frame.getBuffer(), bytes.data(), bytes.size());
    return frame;
}

// Every packet through Input, every output taken after each 1000; the
// Input answers in answers.
std::vector<Decoded> decode(CStreamParser& decoder, const std::vector<std::string>& packets,
                            std::vector<int>* answers = nullptr)
{
    std::vector<Decoded> out;
    for (const std::string& packet : packets) {
        CMediaFrame frame = frameOf(packet);
        int answer = decoder.Input(frame);
        if (answers != nullptr) {
            answers->push_back(answer);
        }
        if (answer != CStreamParser::inputOutputReady) {
            continue;
        }
        for (CMediaFrame got = decoder.Output(); got.valid(); got = decoder.Output()) {
            out.push_back({ std::string(reinterpret_cast<const char*>(got.getBuffer()), got.size()), got.getType(),
                            got.getTimestamp(), got.getSequence() });
        }
    }
    return out;
}

std::unique_ptr<CStreamParser> decoderFor(RtpDecodeParam param, int dst = packetTypeRawFrame)
{
    std::unique_ptr<CStreamParser> decoder(CStreamDec::New(packetTypeRtp, dst));
    EXPECT_EQ(0, decoder->SetParam(param));
    return decoder;
}

std::string annexB(const std::string& nal) { return std::string("\0\0\0\1", 4) + nal; }

// A P slice of the given size whose bytes tell the frame apart.
std::string slice(int frame, size_t size)
{
    std::string nal(size, static_cast<char>('a' + frame));
    nal[0] = 0x41;
    return nal;
}

// The packets of H.264 frames from the packer: frame i at i × 40 ms.
std::vector<std::vector<std::string>> packedFrames(const std::vector<std::string>& nals, uint16_t firstSequence = 0,
                                                   uint32_t firstTimestamp = 0)
{
    CFrame2Rtp packer;
    packer.setRtpParam(0x1234, 96, firstSequence, firstTimestamp, 90000);
    std::vector<std::vector<std::string>> frames;
    for (size_t i = 0; i < nals.size(); ++i) {
        frames.push_back(RtpTest::packFrame(packer, annexB(nals[i]), encodeTypeH264, i * 40, 'P'));
    }
    return frames;
}

std::vector<std::string> flat(const std::vector<std::vector<std::string>>& frames)
{
    std::vector<std::string> packets;
    for (const auto& frame : frames) {
        packets.insert(packets.end(), frame.begin(), frame.end());
    }
    return packets;
}

std::string withSsrc(std::string packet, uint32_t ssrc)
{
    for (int i = 0; i < 4; ++i) {
        packet[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return packet;
}

// Packet edits as the network makes them, on four frames of two packets
// each (fragments, which cannot begin a frame), with and without
// drop-on-loss: the frames that come out and their sequence numbers.
TEST(StreamDecRtpTest, LossDuplicateReorderAndSsrcTable)
{
    std::vector<std::string> nals;
    for (int i = 0; i < 4; ++i) {
        nals.push_back(slice(i, 2000));
    }
    std::vector<std::string> packets = flat(packedFrames(nals));
    ASSERT_EQ(8u, packets.size());
    struct Case {
        const char* name;
        std::vector<std::string> packets;
        bool dropOnLoss;
        std::vector<int> frames; // which source frames come out whole
        std::vector<int> sequences;
    };
    auto edited = [&packets](std::vector<int> order) {
        std::vector<std::string> out;
        for (int i : order) {
            out.push_back(packets[static_cast<size_t>(i)]);
        }
        return out;
    };
    std::vector<std::string> newSsrc = packets;
    for (size_t i = 4; i < newSsrc.size(); ++i) {
        newSsrc[i] = withSsrc(newSsrc[i], 0x9999);
    }
    const Case cases[] = {
        { "as sent", packets, false, { 0, 1, 2, 3 }, { 0, 1, 2, 3 } },
        { "duplicates", edited({ 0, 0, 1, 2, 3, 3, 4, 5, 5, 6, 7 }), false, { 0, 1, 2, 3 }, { 0, 1, 2, 3 } },
        { "first fragment lost, dropped", edited({ 0, 1, 3, 4, 5, 6, 7 }), true, { 0, 2, 3 }, { 0, 2, 3 } },
        { "marker lost", edited({ 0, 1, 2, 4, 5, 6, 7 }), false, { 0, 2, 3 }, { 0, 3, 4 } },
        // The lost packet may have been the next frame's first: that frame goes too.
        { "marker lost, dropped", edited({ 0, 1, 2, 4, 5, 6, 7 }), true, { 0, 3 }, { 0, 3 } },
        // Both packets after the swap look like gaps.
        { "reordered, dropped", edited({ 0, 1, 2, 3, 5, 4, 6, 7 }), true, { 0, 1 }, { 0, 1 } },
        { "ssrc changes", newSsrc, true, { 0, 1, 2, 3 }, { 0, 1, 2, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = decoderFor(paramFor(encodeTypeH264, 90000, c.dropOnLoss));
        std::vector<Decoded> out = decode(*decoder, c.packets);
        std::vector<int> frames;
        std::vector<int> sequences;
        for (const Decoded& d : out) {
            for (int i = 0; i < 4; ++i) {
                if (d.bytes == annexB(nals[static_cast<size_t>(i)])) {
                    frames.push_back(i);
                    sequences.push_back(d.sequence);
                }
            }
        }
        EXPECT_EQ(c.frames, frames);
        EXPECT_EQ(c.sequences, sequences);
    }
}

// H.264 or H.265 units of test pictures: slices that are or are not the
// first of their picture, and the packets that carry them.
struct NalMaker {
    bool h265;

    std::string slice(bool first, char fill, size_t size) const
    {
        std::string nal(size, fill);
        if (h265) {
            nal[0] = 0x02; // TRAIL_R
            nal[1] = 0x01;
            nal[2] = static_cast<char>(first ? 0x80 : 0x00); // first_slice_segment_in_pic_flag
        } else {
            nal[0] = 0x41;
            nal[1] = static_cast<char>(first ? 0x88 : 0x40); // first_mb_in_slice 0 or 1
        }
        return nal;
    }
    std::string aggregate(const std::vector<std::string>& units) const
    {
        std::string out = h265 ? std::string("\x60\x01", 2) : std::string("\x18", 1);
        for (const std::string& unit : units) {
            out += static_cast<char>(unit.size() >> 8);
            out += static_cast<char>(unit.size());
            out += unit;
        }
        return out;
    }
    // Three fragments.
    std::vector<std::string> fragments(const std::string& nal) const
    {
        size_t header = h265 ? 2 : 1;
        std::string body = nal.substr(header);
        size_t piece = (body.size() + 2) / 3;
        std::vector<std::string> out;
        for (size_t at = 0; at < body.size(); at += piece) {
            int flags = (at == 0 ? 0x80 : 0) | (at + piece >= body.size() ? 0x40 : 0);
            std::string head;
            if (h265) {
                head = { static_cast<char>((nal[0] & 0x81) | 49 << 1), nal[1],
                    static_cast<char>(flags | (nal[0] >> 1 & 0x3F)) };
            } else {
                head = { static_cast<char>((nal[0] & 0xE0) | 28), static_cast<char>(flags | (nal[0] & 0x1F)) };
            }
            out.push_back(head + body.substr(at, piece));
        }
        return out;
    }
};

// Where a frame begins after a loss, H.264 and H.265 alike: a packet whose
// first unit opens an access unit (alone, first of an aggregate, or a
// fragment with the start bit) begins one; a later slice of the picture
// does not. Three pictures of four slices; the frames that come out whole
// (-1 for a damaged one) with their sequence numbers, and the gaps counted.
TEST(StreamDecRtpTest, FrameStartAfterALoss)
{
    for (bool h265 : { false, true }) {
        NalMaker make { h265 };
        struct Picture {
            std::vector<std::string> slices;
            std::string frame; // Annex-B
        };
        std::vector<Picture> pictures(3);
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 4; ++i) {
                pictures[k].slices.push_back(make.slice(i == 0, static_cast<char>('a' + 4 * k + i), 300));
            }
            pictures[k].frame = RtpTest::withStartCodes(pictures[k].slices);
        }
        // The packets of picture k in one of two layouts, with lost ones left out.
        enum Layout { aggregated, fragmented };
        auto packetsOf = [&](int k, Layout layout, std::vector<int> lost, uint16_t& sequence) {
            const std::vector<std::string>& s = pictures[k].slices;
            std::vector<std::string> payloads;
            if (layout == aggregated) {
                payloads = { make.aggregate({ s[0], s[1], s[2] }), s[3] };
            } else {
                payloads = make.fragments(s[0]);
                payloads.insert(payloads.end(), s.begin() + 1, s.end());
            }
            std::vector<std::string> out;
            for (size_t i = 0; i < payloads.size(); ++i) {
                bool gone = std::find(lost.begin(), lost.end(), static_cast<int>(i)) != lost.end();
                std::string packet = rtpPacket(payloads[i], sequence++, 3600 * static_cast<uint32_t>(k),
                    i + 1 == payloads.size());
                if (!gone) {
                    out.push_back(packet);
                }
            }
            return out;
        };
        struct Case {
            const char* name;
            Layout layout;
            int lossIn;
            std::vector<int> lost;
            bool dropOnLoss;
            std::vector<std::pair<int, int>> frames; // (picture or -1, sequence)
            int gaps; // sequence distance of the gap: one packet lost is 2
        };
        const Case cases[] = {
            { "aggregate of slices 1 to 3 lost", aggregated, 1, { 0 }, false, { { 0, 0 }, { -1, 2 }, { 2, 3 } }, 2 },
            { "aggregate of slices 1 to 3 lost, dropped", aggregated, 1, { 0 }, true, { { 0, 0 }, { 2, 2 } }, 2 },
            // A gap that ends where a frame begins is counted as well.
            { "last packet lost, next begins with an aggregate", aggregated, 0, { 1 }, true, { { 1, 1 }, { 2, 2 } },
                2 },
            { "last packet lost, next begins with a fragment", fragmented, 0, { 5 }, true, { { 1, 1 }, { 2, 2 } }, 2 },
            { "first fragment lost", fragmented, 1, { 0 }, false, { { 0, 0 }, { -1, 2 }, { 2, 3 } }, 2 },
            { "first fragment lost, dropped", fragmented, 1, { 0 }, true, { { 0, 0 }, { 2, 2 } }, 2 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(h265 ? "H.265: " : "H.264: ") + c.name);
            uint16_t sequence = 100;
            std::vector<std::string> packets;
            for (int k = 0; k < 3; ++k) {
                std::vector<std::string> more = packetsOf(k, c.layout, k == c.lossIn ? c.lost : std::vector<int>(),
                    sequence);
                packets.insert(packets.end(), more.begin(), more.end());
            }
            auto decoder = decoderFor(paramFor(h265 ? encodeTypeH265 : encodeTypeH264, 90000, c.dropOnLoss));
            std::vector<std::pair<int, int>> frames;
            for (const Decoded& d : decode(*decoder, packets)) {
                int picture = -1;
                for (int k = 0; k < 3; ++k) {
                    picture = d.bytes == pictures[k].frame ? k : picture;
                }
                frames.emplace_back(picture, d.sequence);
            }
            EXPECT_EQ(c.frames, frames);
            RtpDecodeStatis statis = {};
            static_cast<CStreamDecRtp&>(*decoder).GetStatis(statis);
            EXPECT_EQ(c.gaps, statis.gapsTotal);
        }
    }
}

// Pictures sent in decode order have time stamps that step back: the
// frame times are their presentation times all the same, across the wrap.
TEST(StreamDecRtpTest, TimestampsSteppingBackGivePresentationTimes)
{
    const int pictures[] = { 0, 3, 1, 2, 6, 4, 5, 9, 7, 8 }; // I P B B ...
    std::vector<std::string> packets;
    for (size_t i = 0; i < sizeof(pictures) / sizeof(pictures[0]); ++i) {
        uint32_t timestamp = 0xFFFF0000u + 3600 * static_cast<uint32_t>(pictures[i]);
        packets.push_back(rtpPacket(slice(static_cast<int>(i), 100), static_cast<uint16_t>(i), timestamp));
    }
    auto decoder = decoderFor(paramFor(encodeTypeH264));
    std::vector<Decoded> out = decode(*decoder, packets);
    ASSERT_EQ(packets.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(40 * pictures[i], out[i].timestamp) << "frame " << i;
    }
}

// A frame over the bound is thrown away whole: what follows of it after the
// cut is dropped up to its end, and the next frame comes out with a gap in
// the sequence numbers before it, raw or as packets.
TEST(StreamDecRtpTest, FrameOverTheBoundIsDroppedToItsEnd)
{
    // 13000 fragments of 1400 bytes: past the bound however it is counted.
    std::string huge(13000 * 1400, 'h');
    huge[0] = 0x65;
    huge[1] = static_cast<char>(0x88);
    std::vector<std::vector<std::string>> frames = packedFrames({ huge, slice(1, 3000) });
    ASSERT_GT(frames[0].size(), 12000u);
    for (int dst : { packetTypeRawFrame, packetTypeRtp }) {
        SCOPED_TRACE(dst);
        auto decoder = decoderFor(paramFor(encodeTypeH264), dst);
        std::vector<Decoded> out = decode(*decoder, flat(frames));
        if (dst == packetTypeRawFrame) {
            ASSERT_EQ(1u, out.size());
            EXPECT_TRUE(out[0].bytes == annexB(slice(1, 3000)));
        } else {
            ASSERT_EQ(frames[1].size(), out.size());
            for (size_t i = 0; i < out.size(); ++i) {
                EXPECT_TRUE(out[i].bytes == frames[1][i]) << i;
            }
        }
        EXPECT_EQ(1, out[0].sequence);
    }
}

// A packet whose header fills it (a CSRC list, padding) carries no payload:
// it keeps sequence and time going, adds nothing and its marker still ends
// the frame, the same for every codec.
TEST(StreamDecRtpTest, PacketWithoutPayload)
{
    std::string csrcOnly = rtpPacket(std::string(4, 'c'), 1, 0, true);
    csrcOnly[0] = static_cast<char>(0x81);
    std::string paddingOnly = rtpPacket(std::string(3, '\0') + "\x04", 1, 0, true);
    paddingOnly[0] = static_cast<char>(0xA0);
    std::string vop = std::string("\0\0\1\xB6", 4) + std::string(60, 'v');
    vop[4] = 0x10; // a P-VOP
    struct Case {
        const char* name;
        int encodeType;
        std::string payload;
        std::string frame;
    } cases[] = {
        // Alone, as the fuzzer found it: a marker and nothing to assemble.
        { "MPEG-4, nothing before", encodeTypeMpeg4, std::string(), std::string() },
        { "H.264", encodeTypeH264, slice(0, 50), annexB(slice(0, 50)) },
        { "MPEG-4", encodeTypeMpeg4, vop, vop },
    };
    for (const Case& c : cases) {
        for (const std::string& empty : { csrcOnly, paddingOnly }) {
            SCOPED_TRACE(std::string(c.name) + (&empty == &csrcOnly ? ", CSRC only" : ", padding only"));
            std::vector<std::string> packets;
            if (!c.payload.empty()) {
                packets.push_back(rtpPacket(c.payload, 0, 0, false));
            }
            packets.push_back(empty);
            packets.push_back(rtpPacket(c.payload.empty() ? vop : c.payload, 2, 3600, true));
            auto decoder = decoderFor(paramFor(c.encodeType, 90000, true));
            std::vector<int> answers;
            std::vector<Decoded> out = decode(*decoder, packets, &answers);
            EXPECT_EQ(0, std::count(answers.begin(), answers.end(), CStreamDecRtp::inputError));
            if (c.frame.empty()) {
                ASSERT_EQ(1u, out.size());
                EXPECT_TRUE(out[0].bytes == vop);
            } else {
                ASSERT_EQ(2u, out.size());
                EXPECT_TRUE(out[0].bytes == c.frame);
                EXPECT_EQ(0, out[0].sequence);
                EXPECT_EQ(1, out[1].sequence);
            }
            RtpDecodeStatis statis = {};
            static_cast<CStreamDecRtp&>(*decoder).GetStatis(statis);
            EXPECT_EQ(0, statis.gapsTotal);
        }
    }
}

// Sequence numbers wrapping past 65535 are no gap; time stamps wrapping
// past 2^32 keep the frame times growing.
TEST(StreamDecRtpTest, SequenceAndTimestampWrap)
{
    std::vector<std::string> nals = { slice(0, 2000), slice(1, 2000), slice(2, 2000) };
    auto decoder = decoderFor(paramFor(encodeTypeH264, 90000, true));
    std::vector<Decoded> out = decode(*decoder, flat(packedFrames(nals, 65533, 0xFFFFFFFFu - 3600)));
    ASSERT_EQ(3u, out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(annexB(nals[i]), out[i].bytes);
        EXPECT_EQ(static_cast<int64_t>(40 * i), out[i].timestamp);
        EXPECT_EQ(static_cast<int>(i), out[i].sequence);
    }
    RtpDecodeStatis statis = {};
    static_cast<CStreamDecRtp&>(*decoder).GetStatis(statis);
    EXPECT_EQ(0, statis.gapsTotal);
}

// Guards against a 4K key frame of more than 1024 packets being thrown away:
// it comes out whole.
TEST(StreamDecRtpTest, KeyFrameOfMorePacketsThanTheOldStore)
{
    std::string idr(1100 * 1400, 'k');
    idr[0] = 0x65;
    std::vector<std::vector<std::string>> frames = packedFrames({ idr, slice(1, 100) });
    ASSERT_GT(frames[0].size(), 1024u);
    auto decoder = decoderFor(paramFor(encodeTypeH264));
    std::vector<Decoded> out = decode(*decoder, flat(frames));
    ASSERT_EQ(2u, out.size());
    EXPECT_TRUE(out[0].bytes == annexB(idr));
    EXPECT_EQ('I', out[0].type);
}

// A whole RTP packet with the 0xABAC extension: absolute time (NTP
// seconds) and frame type.
std::string withAbsoluteTime(const std::string& packet, uint32_t seconds, uint16_t frameType, int words = 3)
{
    std::string extension = { '\xAB', '\xAC', 0, static_cast<char>(words) };
    extension.resize(4 + 4 * static_cast<size_t>(words));
    for (int i = 0; i < 4 && words >= 1; ++i) {
        extension[4 + static_cast<size_t>(i)] = static_cast<char>(seconds >> (24 - 8 * i));
    }
    if (words >= 3) {
        extension[14] = static_cast<char>(frameType >> 8);
        extension[15] = static_cast<char>(frameType);
    }
    std::string out = packet.substr(0, 12) + extension + packet.substr(12);
    out[0] = static_cast<char>(out[0] | 0x10);
    return out;
}

// After a lost marker packet, a device's key-frame packet (with its
// extension) begins the next frame: with drop-on-loss that frame is kept.
TEST(StreamDecRtpTest, PacketWithExtensionBeginsAFrameAfterALoss)
{
    std::string idr = "\x65\x88" + std::string(200, 'i'); // the picture's first slice
    std::vector<std::string> packets = {
        withAbsoluteTime(rtpPacket(slice(0, 100), 10, 0, false), 3900000000u, 0),
        // 11, the marker packet of that frame, is lost.
        withAbsoluteTime(rtpPacket(idr, 12, 3600, true), 3900000000u, 1),
    };
    auto decoder = decoderFor(paramFor(encodeTypeH264, 90000, true), packetTypePrivateFrame);
    std::vector<Decoded> out = decode(*decoder, packets);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(CRtp2Frame::frameTypeSpecialKey, out[0].type);
}

// Header fields that reach past the packet refuse it (Input 4) instead of
// being read; a private frame too short for its header as well.
TEST(StreamDecRtpTest, FieldsPastThePacketAreRefused)
{
    std::string body = slice(0, 8);
    std::string csrcs = rtpPacket(body);
    csrcs[0] = static_cast<char>(0x8F); // 15 CSRCs, 60 bytes
    std::string extensionLength = rtpPacket(body);
    extensionLength[0] = static_cast<char>(0x90);
    extensionLength.replace(12, 4, std::string("\x10\x00\x00\x40", 4));
    std::string padding = rtpPacket(body);
    padding[0] = static_cast<char>(0xA0);
    padding.back() = static_cast<char>(200);
    std::string shortAbac = withAbsoluteTime(rtpPacket(body + std::string(12, 'x')), 1, 1, 1);
    struct Case {
        const char* name;
        int encodeType;
        std::string packet;
    } cases[] = {
        { "CSRC count", encodeTypeH264, csrcs },
        { "extension length", encodeTypeH264, extensionLength },
        { "padding", encodeTypeH264, padding },
        { "0xABAC record", encodeTypeH264, shortAbac },
        { "private frame header", encodeTypeVxavVideo, rtpPacket("VXAV" + std::string(12, 'p')) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = decoderFor(paramFor(c.encodeType), packetTypePrivateFrame);
        std::vector<int> answers;
        EXPECT_TRUE(decode(*decoder, { c.packet }, &answers).empty());
        EXPECT_EQ(std::vector<int>{ CStreamDecRtp::inputError }, answers);
    }
}

// Packets of a second payload type in the same sequence space are no loss:
// with drop-on-loss every frame of the main type comes out.
TEST(StreamDecRtpTest, SecondPayloadTypeSharingTheSequence)
{
    std::vector<std::string> packets;
    uint16_t sequence = 0;
    for (int i = 0; i < 4; ++i) {
        // The foreign packet sits inside the frame of the main type.
        uint32_t timestamp = static_cast<uint32_t>(3600 * i);
        packets.push_back(rtpPacket(slice(i, 50), sequence++, timestamp, false, 96));
        packets.push_back(rtpPacket("metadata", sequence++, timestamp, true, 107));
        packets.push_back(rtpPacket(slice(i, 60), sequence++, timestamp, true, 96));
    }
    auto decoder = decoderFor(paramFor(encodeTypeH264, 90000, true));
    std::vector<Decoded> out = decode(*decoder, packets);
    ASSERT_EQ(4u, out.size());
    RtpDecodeStatis statis = {};
    static_cast<CStreamDecRtp&>(*decoder).GetStatis(statis);
    EXPECT_EQ(0, statis.gapsTotal);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(static_cast<int>(i), out[i].sequence);
    }
}

// Audio frame times follow the track's RTP clock: MPEG audio on its 90 kHz
// clock, and the third audio track on its own sample rate.
TEST(StreamDecRtpTest, AudioTimesFollowTheTrackClock)
{
    // MPEG-1 layer II, 48 kHz mono, 64 kbit/s: 192-byte frames of 24 ms.
    std::string mpa(4 + 192, '\0');
    mpa[4] = '\xFF';
    mpa[5] = '\xFD';
    mpa[6] = '\x58';
    mpa[7] = '\xC0';
    RtpDecodeParam mpaParam = paramFor(encodeTypeMpa, 90000);
    mpaParam.audioPairs[0][1] = 0; // no rate code names 90 kHz
    RtpDecodeParam third = paramFor(encodeTypeAudio, 0);
    third.frameRateOrAudioTracks = 3;
    third.audioIndex = 2;
    third.audioPairs[2][0] = 1;
    third.audioPairs[2][1] = vxavRate48000;
    struct Case {
        const char* name;
        RtpDecodeParam param;
        std::string payload;
        uint32_t step;
        int64_t frameMs;
    } cases[] = {
        { "MPEG audio", mpaParam, mpa, 2160, 24 },
        { "third audio track", third, std::string(960, 'a'), 960, 20 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> packets;
        for (int i = 0; i < 5; ++i) {
            packets.push_back(rtpPacket(c.payload, static_cast<uint16_t>(i), c.step * static_cast<uint32_t>(i)));
        }
        auto decoder = decoderFor(c.param);
        std::vector<Decoded> out = decode(*decoder, packets);
        ASSERT_EQ(5u, out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(c.frameMs * static_cast<int64_t>(i), out[i].timestamp);
            EXPECT_EQ('A', out[i].type);
        }
    }
}

// The AU-header section of AAC-hbr for units of these sizes, index 0 and
// deltas 0.
std::string aacHeaders(const std::vector<int>& sizes)
{
    int bits = 16 * static_cast<int>(sizes.size());
    std::string headers = { static_cast<char>(bits >> 8), static_cast<char>(bits) };
    for (int size : sizes) {
        headers += { static_cast<char>(size >> 5), static_cast<char>((size & 0x1F) << 3) };
    }
    return headers;
}

// Each access unit of a packet is a frame of its own, with its ADTS header
// and the time of its place in the packet; a unit fragmented over packets
// is one frame. A lost packet leaves out the units it held a part of, no
// others, with or without drop on loss; a fragment whose start was lost is
// dropped as part of the loss, not taken for a damaged stream.
TEST(StreamDecRtpTest, AacAccessUnitsAreFramesOfTheirOwn)
{
    // 48 kHz mono: units of 1024 samples are 21.3 ms.
    auto unit = [](int k, size_t size) { return std::string(size, static_cast<char>('a' + k)); };
    std::string big = unit(3, 3000);
    std::string fragment = aacHeaders({ 3000 });
    std::string bigger = unit(7, 4500);
    std::string fragmentOf3 = aacHeaders({ 4500 });
    std::vector<std::string> packets = {
        rtpPacket(aacHeaders({ 10, 20, 5 }) + unit(0, 10) + unit(1, 20) + unit(2, 5), 0, 0),
        rtpPacket(fragment + big.substr(0, 1500), 1, 3072, false),
        rtpPacket(fragment + big.substr(1500), 2, 3072),
        rtpPacket(aacHeaders({ 30, 40 }) + unit(4, 30) + unit(5, 40), 3, 4096),
        rtpPacket(aacHeaders({ 50 }) + unit(6, 50), 4, 6144),
        // The unit of 7168 in three fragments.
        rtpPacket(fragmentOf3 + bigger.substr(0, 1500), 5, 7168, false),
        rtpPacket(fragmentOf3 + bigger.substr(1500, 1500), 6, 7168, false),
        rtpPacket(fragmentOf3 + bigger.substr(3000), 7, 7168),
        rtpPacket(aacHeaders({ 60 }) + unit(8, 60), 8, 8192),
    };
    const std::vector<size_t> sizes = { 10, 20, 5, 3000, 30, 40, 50, 4500, 60 };
    const struct {
        const char* what;
        int lost; // -1: none
        std::vector<int> units;
    } cases[] = {
        { "no loss", -1, { 0, 1, 2, 3, 4, 5, 6, 7, 8 } },
        { "first fragment lost", 1, { 0, 1, 2, 4, 5, 6, 7, 8 } },
        { "last fragment lost", 2, { 0, 1, 2, 4, 5, 6, 7, 8 } },
        { "packet of two units lost", 3, { 0, 1, 2, 3, 6, 7, 8 } },
        { "first of three fragments lost", 5, { 0, 1, 2, 3, 4, 5, 6, 8 } },
        { "middle fragment lost", 6, { 0, 1, 2, 3, 4, 5, 6, 8 } },
    };
    for (const auto& c : cases) {
        for (bool dropOnLoss : { false, true }) {
            for (int dst : { packetTypeRawFrame, packetTypePrivateFrame }) {
                SCOPED_TRACE(std::string(c.what) + (dropOnLoss ? ", drop on loss" : "") + ", destination "
                    + std::to_string(dst));
                std::vector<std::string> sent = packets;
                if (c.lost >= 0) {
                    sent.erase(sent.begin() + c.lost);
                }
                RtpDecodeParam param = paramFor(encodeTypeAac, 48000, dropOnLoss);
                param.audioPairs[0][1] = vxavRate48000;
                auto decoder = decoderFor(param, dst);
                std::vector<int> answers;
                std::vector<Decoded> out = decode(*decoder, sent, &answers);
                EXPECT_EQ(0, std::count(answers.begin(), answers.end(), CStreamDecRtp::inputError));
                RtpDecodeStatis statis = {};
                static_cast<CStreamDecRtp&>(*decoder).GetStatis(statis);
                EXPECT_EQ(c.lost >= 0 ? 2 : 0, statis.gapsTotal);
                ASSERT_EQ(c.units.size(), out.size());
                for (size_t i = 0; i < out.size(); ++i) {
                    int k = c.units[i];
                    std::string adts = RtpTest::adtsHeader(48000, 1, static_cast<int>(sizes[k]));
                    const std::string& bytes = out[i].bytes;
                    int length = static_cast<int>(bytes.size());
                    int offset
                        = dst == packetTypePrivateFrame ? getVxavPayloadOffset(bytesOf(bytes), length, length) : 0;
                    ASSERT_GE(offset, 0);
                    EXPECT_EQ(adts + unit(k, sizes[k]),
                        bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)))
                        << i;
                    EXPECT_EQ(k * 1024 * 1000 / 48000, out[i].timestamp) << i;
                    EXPECT_EQ('A', out[i].type);
                    if (i > 0) {
                        EXPECT_LT(out[i - 1].sequence, out[i].sequence);
                    }
                }
            }
        }
    }
}

// The AU-header layout from the session description; lengths that none can
// have are refused.
TEST(StreamDecRtpTest, AacHeaderLengthsOfTheDescription)
{
    RtpDecodeParam param = paramFor(encodeTypeAac, 48000);
    param.audioPairs[0][1] = vxavRate48000;
    param.aacSizeLength = 6;
    param.aacIndexLength = 2;
    param.aacIndexDeltaLength = 2;
    // Two units of 10 and 20 bytes: 6-bit sizes, 2-bit indexes.
    std::string lowRate = std::string("\x00\x10\x28\x50", 4) + std::string(10, 'a') + std::string(20, 'b');
    auto decoder = decoderFor(param);
    std::vector<Decoded> out = decode(*decoder, { rtpPacket(lowRate) });
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(RtpTest::adtsHeader(48000, 1, 10) + std::string(10, 'a'), out[0].bytes);
    EXPECT_EQ(RtpTest::adtsHeader(48000, 1, 20) + std::string(20, 'b'), out[1].bytes);
    EXPECT_EQ(21, out[1].timestamp);

    for (int lengths : { 17 << 16 | 3 << 8 | 3, 13 << 16 | 17 << 8 | 3, 13 << 16 | 3 << 8 | 17 }) {
        param.aacSizeLength = static_cast<uint8_t>(lengths >> 16);
        param.aacIndexLength = static_cast<uint8_t>(lengths >> 8);
        param.aacIndexDeltaLength = static_cast<uint8_t>(lengths);
        std::unique_ptr<CStreamParser> refused(CStreamDec::New(packetTypeRtp, packetTypeRawFrame));
        EXPECT_EQ(CStreamDecRtp::paramInvalid, refused->SetParam(param)) << lengths;
    }
}

// L16 samples come out in host order.
TEST(StreamDecRtpTest, L16InHostOrder)
{
    auto decoder = decoderFor(paramFor(encodeTypeL16, 8000));
    std::vector<Decoded> out = decode(*decoder, { rtpPacket(std::string("\x01\x02\x03\x04", 4)) });
    ASSERT_EQ(1u, out.size());
    uint16_t samples[2] = {};
    memcpy(samples, out[0].bytes.data(), 4);
    EXPECT_EQ(0x0102, samples[0]);
    EXPECT_EQ(0x0304, samples[1]);
}

// A G.711 packet is a whole frame: it comes out with the packet, marker or
// not, so the last packet of a stream is not held back for a next one.
TEST(StreamDecRtpTest, G711PacketIsAWholeFrame)
{
    auto decoder = decoderFor(paramFor(encodeTypeAudio, 8000));
    std::vector<std::string> packets;
    for (int i = 0; i < 3; ++i) {
        packets.push_back(rtpPacket(std::string(160, static_cast<char>('a' + i)), static_cast<uint16_t>(i),
            160 * static_cast<uint32_t>(i), i == 0));
    }
    std::vector<int> answers;
    std::vector<Decoded> out = decode(*decoder, packets, &answers);
    EXPECT_EQ(answers, std::vector<int>(3, CStreamParser::inputOutputReady));
    ASSERT_EQ(3u, out.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::string(160, static_cast<char>('a' + i)), out[i].bytes.substr(out[i].bytes.size() - 160));
        EXPECT_EQ(20 * i, out[i].timestamp);
    }
}

// The release protocol of packets in a receive buffer (memory type 1): what
// the decoder writes into the separator's release position and state word
// for the packet it is given last.
TEST(StreamDecRtpTest, ExternalBufferReleaseProtocol)
{
    std::string sps = "\x67" + std::string(10, 's');
    // Packets of one frame until the last one passes the bound on what
    // they hold: an external packet its bytes and the overhead of each.
    auto overBound = [](size_t sliceSize) {
        std::vector<std::string> packets;
        for (size_t held = 0; held <= CStreamDecRtp::maxFrameBytes;
             held += packets.back().size() + CStreamDecRtp::packetOverhead) {
            packets.push_back(rtpPacket(slice(0, sliceSize), static_cast<uint16_t>(packets.size()), 0, false));
        }
        return packets;
    };
    std::vector<std::string> overflow = overBound(1400);
    std::vector<std::string> tiny = overBound(4);
    struct Case {
        const char* name;
        std::vector<std::string> packets;
        bool releasedBefore; // the release position is the last packet's start
        int32_t state;
    } cases[] = {
        { "refused", { rtpPacket(slice(0, 10)), std::string(12, '\x80') }, true, CRtspSeparator::consumerReleased },
        { "parameter sets only", { rtpPacket(sps, 0, 0, true) }, false, CRtspSeparator::consumerLeave },
        { "held back for the next frame",
          { rtpPacket(slice(0, 10), 0, 0, false), rtpPacket(slice(1, 10), 1, 3600, true) }, false,
          CRtspSeparator::consumerReleasedLeave },
        { "frame over the byte bound", overflow, true, CRtspSeparator::consumerReleased },
        { "frame over the packet bound", tiny, true, CRtspSeparator::consumerReleased },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string receive = RtpTest::concatenated(c.packets);
        int32_t release = -1;
        int32_t state = CRtspSeparator::consumerNone;
        auto decoder = decoderFor(paramFor(encodeTypeH264));
        int32_t end = 0;
        for (const std::string& packet : c.packets) {
            CMediaFrame frame(0, CMediaFrame::memoryExternal);
            frame.putBuffer(&receive[static_cast<size_t>(end)], packet.size());
            end += static_cast<int32_t>(packet.size());
            frame.setBufferInfo(BufferInfo { &release, &state, end });
            if (decoder->Input(frame) == CStreamParser::inputOutputReady) {
                while (decoder->Output().valid()) {
                }
            }
        }
        int32_t lastStart = end - static_cast<int32_t>(c.packets.back().size());
        EXPECT_EQ(c.releasedBefore ? lastStart : -1, release);
        EXPECT_EQ(c.state, state);
    }
}

// Transport stream in RTP, seven TS packets a payload and a time stamp of
// their own: every frame the demultiplexer completes comes out, also those
// that end inside a payload.
TEST(StreamDecRtpTest, TransportStreamPayloadsGiveEveryFrame)
{
    const char* const clips[] = {
        "-f lavfi -i testsrc2=size=352x288:rate=25 -t 2 -c:v mpeg2video -g 12 -bf 2 -q:v 4",
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -g 12 -bf 0 -pix_fmt yuv420p",
    };
    for (const char* args : clips) {
        SCOPED_TRACE(args);
        std::string ts = Orvik::Test::readFile(Rig::clip(args, "ts"));
        ASSERT_FALSE(ts.empty());
        MpegTest::Demuxed expected = MpegTest::demux(ts, -1);
        ASSERT_GT(expected.frames.size(), 10u);
        std::vector<std::string> packets;
        const size_t payload = 7 * 188;
        for (size_t at = 0; at < ts.size(); at += payload) {
            packets.push_back(rtpPacket(ts.substr(at, payload), static_cast<uint16_t>(packets.size()),
                                        static_cast<uint32_t>(900 * packets.size()), false, 33));
        }
        RtpDecodeParam param = paramFor(encodeTypeMp2t);
        param.payloadType = 33;
        auto decoder = decoderFor(param);
        std::vector<Decoded> out = decode(*decoder, packets);
        ASSERT_EQ(expected.frames.size(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_TRUE(expected.frames[i].bytes == out[i].bytes) << i;
        }
    }
}

// Packets that point into the receive buffer of the user-buffer separator
// (memory type 1) come out as the source frames: the decoder gives the
// bytes back as the frames complete, and the separator reuses its buffer
// only then.
TEST(StreamDecRtpTest, UserBufferPacketsReleasedByTheDecoder)
{
    std::vector<std::string> nals;
    for (int i = 0; i < 40; ++i) {
        nals.push_back(slice(i, 700 + 300 * static_cast<size_t>(i % 7)));
    }
    std::string stream;
    for (const std::string& packet : flat(packedFrames(nals))) {
        stream += Rig::interleaved(0, packet);
    }
    std::unique_ptr<IStreamSeparator> separator = Rig::makeSeparator(Rig::Mode::userBuffer);
    auto decoder = decoderFor(paramFor(encodeTypeH264));
    std::vector<std::string> out;
    int external = 0;
    for (size_t at = 0; at < stream.size();) {
        int room = 0;
        uint8_t* buffer = separator->GetBuffer(room);
        ASSERT_TRUE(buffer != nullptr && room > 0);
        size_t n = std::min<size_t>({ 1000, stream.size() - at, static_cast<size_t>(room) });
        memcpy(buffer, stream.data() + at, n);
        at += n;
        ASSERT_GE(separator->separate(static_cast<int>(n)), 0);
        int count = 0;
        SeparatedPacket* packets = separator->getPackets(count);
        for (int i = 0; i < count; ++i) {
            external += packets[i].frame.getMemoryType() == CMediaFrame::memoryExternal ? 1 : 0;
            if (decoder->Input(packets[i].frame) != CStreamParser::inputOutputReady) {
                continue;
            }
            for (CMediaFrame got = decoder->Output(); got.valid(); got = decoder->Output()) {
                out.emplace_back(reinterpret_cast<const char*>(got.getBuffer()), got.size());
            }
        }
    }
    EXPECT_GT(external, 0);
    ASSERT_EQ(nals.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_TRUE(annexB(nals[i]) == out[i]) << i;
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
