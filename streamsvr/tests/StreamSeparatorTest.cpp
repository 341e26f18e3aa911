#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/Infra3/StreamLogPrinter.h"
#include "base/Memory/PacketManager.h"
#include "base/tests/TestSupport.h"
#include "streamsvr/tests/SeparatorFeeder.h"
#include "streamsvr/tests/StreamLogCapture.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Rig::Cut;
using Rig::Feeder;
using Rig::Mode;

const Mode allModes[] = {Mode::copying, Mode::userBuffer, Mode::vx};

// An RTP packet of size bytes (at least 12).
std::string rtp(bool marker, int sequence, size_t size)
{
    std::string out(size, '\0');
    out[0] = static_cast<char>(0x80);
    out[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
    out[2] = static_cast<char>(sequence >> 8);
    out[3] = static_cast<char>(sequence);
    for (size_t i = 12; i < size; ++i) {
        out[i] = static_cast<char>(sequence * 7 + i);
    }
    return out;
}

// A message (channel -1) or a packet payload on a channel.
struct Piece {
    int channel;
    std::string bytes;
};

std::string encode(Mode mode, const std::vector<Piece>& pieces)
{
    std::string out;
    for (const Piece& piece : pieces) {
        if (piece.channel < 0) {
            out += piece.bytes;
        } else {
            out += mode == Mode::vx ? Rig::privateInterleaved(piece.channel, piece.bytes)
                                    : Rig::interleaved(piece.channel, piece.bytes);
        }
    }
    return out;
}

std::vector<Cut> expected(Mode mode, const std::vector<Piece>& pieces)
{
    std::vector<Cut> out;
    for (const Piece& piece : pieces) {
        bool whole = piece.channel < 0 || mode == Mode::vx;
        out.push_back(Cut{piece.channel, whole ? piece.bytes : Rig::interleaved(piece.channel, piece.bytes)});
    }
    return out;
}

const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 5\r\n\r\nv=0\r\n";
const std::string request = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
const std::string lowerCase = "rtsp/1.0 200 OK\r\ncseq: 3\r\n\r\n";

std::vector<Piece> fortyPackets()
{
    std::vector<Piece> out;
    for (int i = 0; i < 40; ++i) {
        out.push_back(Piece{i % 2 * 2, rtp(i % 5 == 4, i, 20 + i)});
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<Piece> pieces;
    // Trailing records the private separator keeps for the next read: it
    // cuts nothing shorter than 13 bytes.
    size_t privateHeld = 0;
};

std::vector<Case> cases()
{
    return {
        {"reply with body", {{-1, reply}}},
        {"request without body", {{-1, request}}},
        {"lower-case status line", {{-1, lowerCase}}},
        {"channels 0, 129, 255", {{0, rtp(true, 1, 16)}, {129, rtp(false, 2, 30)}, {255, rtp(true, 3, 12)}}},
        // Guards against complete records of a read left for the next one.
        {"forty packets", fortyPackets()},
        {"messages around packets", {{-1, request}, {0, rtp(false, 4, 40)}, {1, rtp(true, 5, 28)}, {-1, reply}}},
        // Guards against a last record shorter than 14 or 16 bytes (a lone
        // BYE) waiting for the peer's next bytes.
        {"short last packet", {{-1, lowerCase}, {0, rtp(false, 6, 14)}, {0, std::string("\x80\xe0", 2)}}, 1},
        {"short last message", {{0, rtp(true, 7, 12)}, {-1, "PLAY x\r\n\r\n"}}, 1},
        {"message inside a frame", {{0, rtp(false, 8, 300)}, {-1, reply}, {0, rtp(false, 9, 200)}, {0, rtp(true, 10, 90)}}},
    };
}

// Every read size from 1 byte to the whole input, and every split in two.
TEST(StreamSeparatorTest, CutsEveryRecordAtEverySplit)
{
    for (const Case& c : cases()) {
        for (Mode mode : allModes) {
            std::string input = encode(mode, c.pieces);
            std::vector<Cut> want = expected(mode, c.pieces);
            if (mode == Mode::vx) {
                want.resize(want.size() - c.privateHeld);
            }
            for (size_t read = 1; read <= input.size(); ++read) {
                Feeder feeder(mode);
                ASSERT_EQ(feeder.feed(input, [read] { return read; }), 0) << c.name << " " << modeName(mode);
                EXPECT_EQ(feeder.cuts, want) << c.name << " " << modeName(mode) << " reads of " << read;
                EXPECT_EQ(feeder.changedFrames, 0) << c.name << " " << modeName(mode) << " reads of " << read;
            }
            for (size_t split = 1; split < input.size(); ++split) {
                Feeder feeder(mode);
                size_t sizes[] = {split, input.size() - split};
                int next = 0;
                ASSERT_EQ(feeder.feed(input, [&] { return sizes[next++ % 2]; }), 0) << c.name;
                EXPECT_EQ(feeder.cuts, want) << c.name << " " << modeName(mode) << " split at " << split;
                EXPECT_EQ(feeder.changedFrames, 0) << c.name << " " << modeName(mode) << " split at " << split;
            }
        }
    }
}

TEST(StreamSeparatorTest, MessageFrameEndsWithNul)
{
    for (Mode mode : allModes) {
        Feeder feeder(mode);
        int length = 0;
        uint8_t* buffer = feeder.separator().GetBuffer(length);
        memcpy(buffer, reply.data(), reply.size());
        ASSERT_EQ(feeder.separator().separate(static_cast<int>(reply.size())), 1);
        int count = 0;
        SeparatedPacket* packets = feeder.separator().getPackets(count);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(packets[0].length, static_cast<int>(reply.size()));
        EXPECT_EQ(packets[0].frame.getBuffer()[reply.size()], '\0');
    }
}

TEST(StreamSeparatorTest, RefusesBadLengths)
{
    const std::string badMessages[] = {
        "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
        "RTSP/1.0 200 OK\r\nContent-Length: 4294967301\r\n\r\nabcde",
        "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "RTSP/1.0 200 OK\r\nContent-Length: 16777217\r\n\r\n",
    };
    for (const std::string& message : badMessages) {
        for (Mode mode : allModes) {
            Feeder feeder(mode);
            EXPECT_EQ(feeder.feed(message, [] { return 4096; }), -1) << message << " " << modeName(mode);
            EXPECT_TRUE(feeder.cuts.empty());
        }
    }
    const std::string badPrivate[] = {
        std::string("$\x02\x7f\xff\xff\xff", 6),
        std::string("$\x02\x01\x00\x00\x01", 6),
        std::string("$\x02\x00\x00\x00\x00", 6),
        std::string("$\x02\xff\xff\xff\xff", 6),
        "garbage bytes",
    };
    // The private separator looks at 13 bytes or more.
    for (const std::string& input : badPrivate) {
        Feeder feeder(Mode::vx);
        EXPECT_EQ(feeder.feed(input + std::string(7, '\0'), [] { return 4096; }), -1) << input;
    }
    for (Mode mode : {Mode::copying, Mode::userBuffer}) {
        Feeder feeder(mode);
        EXPECT_EQ(feeder.feed(std::string("$\x00\x00\x00", 4), [] { return 4096; }), -1);
    }
}

// Unrecognised bytes are skipped up to the next record.
TEST(StreamSeparatorTest, SkipsGarbage)
{
    std::vector<Piece> pieces = {{0, rtp(true, 1, 20)}, {-1, request}};
    for (Mode mode : {Mode::copying, Mode::userBuffer}) {
        std::string input = "\x01\x02junk" + encode(mode, {pieces[0]}) + "xx" + request;
        Feeder feeder(mode);
        ASSERT_EQ(feeder.feed(input, [] { return 7; }), 0);
        EXPECT_EQ(feeder.cuts, expected(mode, pieces)) << modeName(mode);
    }
}

// Guards against garbage in front of a reply swallowing the reply: the skip
// stops where a message starts.
TEST(StreamSeparatorTest, GarbageBeforeAReplyKeepsTheReply)
{
    for (Mode mode : {Mode::copying, Mode::userBuffer}) {
        Feeder feeder(mode);
        ASSERT_EQ(feeder.feed("garbage without a dollar " + reply, [] { return 4096; }), 0);
        EXPECT_EQ(feeder.cuts, expected(mode, {{-1, reply}})) << modeName(mode);
    }
}

// A record shorter than 13 bytes waits in the private separator until more
// bytes come; then it is cut.
TEST(StreamSeparatorTest, PrivateSeparatorCutsNothingShorterThan13Bytes)
{
    Feeder feeder(Mode::vx);
    const Piece shortPacket{2, "abcdef"};
    ASSERT_EQ(feeder.feed(encode(Mode::vx, {shortPacket}), [] { return 4096; }), 0);
    EXPECT_TRUE(feeder.cuts.empty());
    ASSERT_EQ(feeder.feed(encode(Mode::vx, {{-1, reply}}), [] { return 4096; }), 0);
    EXPECT_EQ(feeder.cuts, expected(Mode::vx, {shortPacket, {-1, reply}}));
}

// Guards against a packet finished by a read of a few bytes waiting for the
// peer's next bytes: the pass of that read cuts it.
TEST(StreamSeparatorTest, APacketFinishedByAShortReadIsCutAtOnce)
{
    std::string packet = Rig::interleaved(0, rtp(true, 1, 16));
    ASSERT_EQ(packet.size(), 20u);
    Feeder feeder(Mode::copying);
    int length = 0;
    memcpy(feeder.separator().GetBuffer(length), packet.data(), 16);
    EXPECT_EQ(feeder.separateAndConsume(16), 0);
    memcpy(feeder.separator().GetBuffer(length), packet.data() + 16, 4);
    EXPECT_EQ(feeder.separateAndConsume(4), 1);
    EXPECT_EQ(feeder.cuts, expected(Mode::copying, {{0, rtp(true, 1, 16)}}));
}

// The user-buffer mode's lines: a message whose header has not ended, and a
// message that grows the record array.
TEST(StreamSeparatorTest, UserBufferMessageLines)
{
    Orvik::Test::CStreamLogCapture log;
    Feeder waiting(Mode::userBuffer);
    ASSERT_EQ(waiting.feed(reply.substr(0, 20), [] { return 4096; }), 0);
    EXPECT_TRUE(log.contains("get msg type failed \n")) << log.text();
    std::vector<Piece> pieces;
    for (int i = 0; i < 32; ++i) {
        pieces.push_back(Piece{0, rtp(true, i, 20)});
    }
    pieces.push_back(Piece{-1, reply});
    Feeder growing(Mode::userBuffer);
    ASSERT_EQ(growing.feed(encode(Mode::userBuffer, pieces), [] { return 4096; }), 0);
    EXPECT_EQ(growing.cuts.size(), 33u);
    EXPECT_TRUE(log.contains("m_status num: 32\n")) << log.text();
}

TEST(StreamSeparatorTest, UserBufferReleasePositionFollowsMarker)
{
    CRtspSeparator separator;
    separator.setUserBufferMode(1);
    const struct {
        bool marker;
        bool releaseAtEnd;
    } steps[] = {{false, false}, {false, false}, {true, true}, {false, false}};
    for (int i = 0; i < 4; ++i) {
        std::string packet = Rig::interleaved(0, rtp(steps[i].marker, i, 100));
        int length = 0;
        uint8_t* buffer = separator.GetBuffer(length);
        ASSERT_GE(length, static_cast<int>(packet.size()));
        memcpy(buffer, packet.data(), packet.size());
        ASSERT_EQ(separator.separate(static_cast<int>(packet.size())), 1);
        int count = 0;
        const SeparatedPacket& record = separator.getPackets(count)[0];
        ASSERT_EQ(record.frame.getMemoryType(), CMediaFrame::memoryExternal);
        const BufferInfo* info = record.frame.getBufferInfo();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->position, separator.getStatus()->m_read_pos);
        EXPECT_EQ(*info->releasePos == info->position, steps[i].releaseAtEnd) << i;
        EXPECT_EQ(*info->releasePos, separator.getStatus()->m_release_pos);
    }
}

// Video frames larger than a window: their packets are held across buffer
// renewals and switches, also when the consumer leaves the user-buffer mode
// in the middle of a frame, and must stay readable and unchanged (ASan sees
// freed blocks).
TEST(StreamSeparatorTest, UserBufferFramesStayReadableAcrossSwitches)
{
    std::vector<Piece> pieces;
    for (int i = 0; i < 600; ++i) {
        pieces.push_back(Piece{i % 7 == 3 ? 2 : 0, rtp(i % 40 == 39, i, 1200 + i % 300)});
    }
    std::string input = encode(Mode::userBuffer, pieces);
    for (int leaveAt : {-1, 5, 20, 24, 25, 26, 27, 30, 45, 70, 100}) {
        for (size_t read : {1500, 4096, 65536}) {
            Feeder feeder(Mode::userBuffer);
            feeder.leaveAt = leaveAt;
            ASSERT_EQ(feeder.feed(input, [read] { return read; }), 0);
            EXPECT_EQ(feeder.cuts, expected(Mode::userBuffer, pieces)) << read << " leave at " << leaveAt;
            EXPECT_EQ(feeder.changedFrames, 0) << read << " leave at " << leaveAt;
        }
    }
}

// Audio packets and sender reports inside a video frame on the same
// connection: their marker bits end nothing of the video frame, whose
// earlier packets the video decoder still holds.
TEST(StreamSeparatorTest, UserBufferOtherChannelsInsideAFrameLeaveItHeld)
{
    std::vector<Piece> pieces;
    std::string report = std::string("\x80\xc8\x00\x06", 4) + std::string(24, '\x11');
    for (int frame = 0; frame < 300; ++frame) {
        for (int i = 0; i < 5; ++i) {
            pieces.push_back(Piece{0, rtp(i == 4, frame * 5 + i, 1000 + (frame * 37 + i * 101) % 400)});
            if (i == 1) {
                pieces.push_back(Piece{2, rtp(true, frame, 200 + frame % 50)});
            }
            if (i == 2 && frame % 7 == 0) {
                pieces.push_back(Piece{1, report});
            }
        }
    }
    std::string input = encode(Mode::userBuffer, pieces);
    std::mt19937 random(11);
    std::uniform_int_distribution<size_t> readSize(1, 6000);
    for (size_t read : {0, 1500, 4096, 65536}) {
        Feeder feeder(Mode::userBuffer);
        ASSERT_EQ(feeder.feed(input, [&] { return read != 0 ? read : readSize(random); }), 0);
        EXPECT_EQ(feeder.cuts, expected(Mode::userBuffer, pieces)) << read;
        EXPECT_EQ(feeder.changedFrames, 0) << "reads of " << read << " (0: random)";
    }
}

// A frame's packets that end exactly at the end of the window: the window
// is renewed, never offered with no room.
TEST(StreamSeparatorTest, UserBufferFrameFillingTheWindow)
{
    std::vector<Piece> pieces;
    for (int i = 0; i < IStreamSeparator::windowSize / 1024; ++i) {
        pieces.push_back(Piece{0, rtp(false, i, 1020)});
    }
    pieces.push_back(Piece{0, rtp(true, 99, 100)});
    std::string input = encode(Mode::userBuffer, pieces);
    for (size_t read : {1024, 1500, 65536}) {
        Feeder feeder(Mode::userBuffer);
        ASSERT_EQ(feeder.feed(input, [read] { return read; }), 0) << read;
        EXPECT_EQ(feeder.cuts, expected(Mode::userBuffer, pieces)) << read;
        EXPECT_EQ(feeder.changedFrames, 0) << read;
    }
}

// A successor taking over a user-buffer status gets only the bytes not cut.
TEST(StreamSeparatorTest, SuccessorTakesOnlyUncutBytes)
{
    std::string first = Rig::interleaved(0, rtp(true, 1, 40));
    std::string second = Rig::interleaved(1, rtp(true, 2, 40));
    Feeder before(Mode::userBuffer);
    ASSERT_EQ(before.feed(first + second.substr(0, 10), [] { return 4096; }), 0);
    ASSERT_EQ(before.cuts.size(), 1u);
    Feeder after(Mode::copying);
    ASSERT_EQ(after.separator().setStatus(before.separator().getStatus()), 0);
    ASSERT_EQ(after.feed(second.substr(10), [] { return 4096; }), 0);
    EXPECT_EQ(after.cuts, (std::vector<Cut>{{1, second}}));
}

void* mallocRefusingMidSizes(size_t size)
{
    return size > 9000 && size < 20000 ? nullptr : malloc(size);
}

// A packet whose frame cannot be had is dropped, never passed on empty
// (which the channel would take for a broken connection).
TEST(StreamSeparatorTest, CopyingModeDropsPacketWithoutMemory)
{
    Orvik::Test::runInFreshProcess([] {
        Memory::CPacketManager::MemoryOperator memop;
        memop.malloc = Infra::TFunction1<void*, size_t>(&mallocRefusingMidSizes);
        Memory::CPacketManager::config(Memory::CPacketManager::policySystem, &memop, nullptr);
        std::vector<Piece> pieces = {{0, rtp(false, 1, 10000)}, {1, rtp(true, 2, 100)}, {-1, request}};
        std::string input = encode(Mode::copying, pieces);
        for (size_t read : {size_t(1000), input.size()}) {
            Feeder feeder(Mode::copying);
            ASSERT_EQ(feeder.feed(input, [read] { return read; }), 0);
            EXPECT_EQ(feeder.cuts, expected(Mode::copying, {pieces[1], pieces[2]})) << read;
        }
    });
}

// Log lines show a short escaped excerpt without credentials.
TEST(StreamSeparatorTest, GarbageLogLineIsShortAndMasked)
{
    static std::vector<std::string> lines;
    CStreamLogPrinter* printer = CStreamLogPrinter::instance();
    CStreamLogPrinter::LogCallback callback([](const char* line) {
        lines.push_back(line);
        return 0;
    });
    printer->setCallback(callback);
    std::string input = "\x01zz Authorization: Basic c2VjcmV0\r\n" + std::string(20000, 'q');
    Feeder feeder(Mode::copying);
    feeder.feed(input, [] { return 30000; });
    printer->removeCallback(callback);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
        EXPECT_LT(line.size(), 400u);
    }
}

// A real server's interleaved session, fed in random reads through every
// mode, gives what tshark counts on the wire.
TEST(StreamSeparatorTest, RealSessionMatchesCapture)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the loopback capture needs root";
    }
    Rig::ServerOptions options;
    options.clip = Rig::h264AacClip();
    Rig::CRtspServer server(options);
    ASSERT_TRUE(server.start()) << server.errors();
    Rig::CLoopbackCapture capture(server.port());
    ASSERT_TRUE(capture.start());
    std::string session = Rig::recordTcpPlay(server.url(), 2.0);
    capture.finish();
    Rig::CLoopbackCapture::Counts oracle = capture.serverCounts();
    ASSERT_EQ(oracle.bytes, static_cast<long long>(session.size()));
    ASSERT_GE(oracle.messages, 5);
    ASSERT_GT(oracle.packets[0], 20);
    ASSERT_GT(oracle.packets[2], 20);

    // The private mode needs its own framing: the standard packets are
    // re-framed with the 6-byte header, so the counts stay the same.
    Feeder reframer(Mode::copying);
    ASSERT_EQ(reframer.feed(session, [] { return 65536; }), 0);
    std::string privateSession;
    for (const Cut& cut : reframer.cuts) {
        privateSession += cut.channel < 0 ? cut.bytes : Rig::privateInterleaved(cut.channel, cut.bytes.substr(4));
    }
    std::mt19937 random(7);
    for (Mode mode : allModes) {
        Feeder feeder(mode);
        std::uniform_int_distribution<size_t> readSize(1, 3000);
        ASSERT_EQ(feeder.feed(mode == Mode::vx ? privateSession : session, [&] { return readSize(random); }), 0);
        int messages = 0;
        std::map<int, int> packets;
        for (const Cut& cut : feeder.cuts) {
            if (cut.channel < 0) {
                ++messages;
            } else {
                ++packets[cut.channel];
            }
        }
        EXPECT_EQ(messages, oracle.messages) << modeName(mode);
        EXPECT_EQ(packets, oracle.packets) << modeName(mode);
        EXPECT_EQ(feeder.changedFrames, 0) << modeName(mode);
    }
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
