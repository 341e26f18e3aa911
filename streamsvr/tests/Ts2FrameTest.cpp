// The transport-stream demultiplexer and its decoder: ffmpeg-made files
// against ffmpeg's own copy of the elementary stream and ffprobe's packet
// list, and packets whose lengths point beyond them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TempDir.h"
#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Ts.h"
#include "streamsvr/media/streamparser/StreamDecTs.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/tests/MpegTestSupport.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using MpegTest::Demuxed;

const char* const smallInput = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 ";

struct FileCase {
    const char* name;
    std::string ffmpegArgs;
    const char* rawFormat;
    const char* codec;
    const char* stream; // the stream of the first program, for ffmpeg's copy
};

std::vector<FileCase> fileCases()
{
    return {
        // Key frames of about 1.4 MB.
        { "largeKeyFrames",
          "-f lavfi -i testsrc2=size=1280x720:rate=25 -t 0.4 -vf noise=alls=60:allf=t -c:v libx264 -qp 0 -g 5 "
          "-bf 0 -pix_fmt yuv420p",
          "h264", "h264", "v:0" },
        { "interlacedH264",
          "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -flags +ildct+ilme -x264-params interlaced=1 "
          "-g 12 -pix_fmt yuv420p",
          "h264", "h264", "v:0" },
        { "h264WithBFramesAndAudio", std::string(smallInput) +
              "-f lavfi -i sine=sample_rate=48000 -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p -c:a aac -shortest",
          "h264", "h264", "v:0" },
        { "mpeg2Video", "-f lavfi -i testsrc2=size=352x288:rate=25 -t 2 -c:v mpeg2video -g 12 -bf 2 -q:v 4",
          "mpeg2video", "mpeg2video", "v:0" },
        // Guards against an MPEG-4 Visual stream giving no frames at all.
        { "mpeg4Visual", "-f lavfi -i testsrc2=size=352x288:rate=25 -t 2 -c:v mpeg4 -g 12 -q:v 4", "m4v", "mpeg4",
          "v:0" },
        // Program 1 carries the first input, program 2 the second.
        { "severalPrograms",
          std::string(smallInput) + "-f lavfi -i testsrc2=size=176x144:rate=25 -t 2 -map 0:v -map 1:v -c:v libx264 "
                                    "-g 12 -pix_fmt yuv420p -program program_num=1:st=0 -program program_num=2:st=1",
          "h264", "h264", "p:1:v:0" },
    };
}

// Frames, types, sizes and concatenation as ffmpeg and ffprobe see the file.
TEST(Ts2FrameTest, FfmpegFilesGiveFfmpegsFrames)
{
    for (const FileCase& c : fileCases()) {
        SCOPED_TRACE(c.name);
        std::string path = Rig::clip(c.ffmpegArgs, "ts");
        std::string ts = Orvik::Test::readFile(path);
        ASSERT_FALSE(ts.empty());
        std::string copy = Orvik::Test::commandOutput("ffmpeg -v error -i '" + path + "' -map 0:" + c.stream +
                                               " -c copy -f " + c.rawFormat + " -");
        std::vector<MpegTest::ProbedPacket> packets = MpegTest::probe(path, c.stream, "packet");
        Demuxed demuxed = MpegTest::demux(ts, MpegTest::probePid(path, c.stream));
        ASSERT_FALSE(demuxed.failed);
        ASSERT_EQ(packets.size(), demuxed.frames.size());
        std::string joined;
        for (size_t i = 0; i < packets.size(); ++i) {
            const MpegTest::DemuxedFrame& frame = demuxed.frames[i];
            EXPECT_EQ(packets[i].size, static_cast<long long>(frame.bytes.size())) << i;
            EXPECT_EQ(packets[i].key, frame.type == 'I') << i;
            joined += frame.bytes;
        }
        EXPECT_TRUE(joined == copy) << joined.size() << " bytes against " << copy.size();

        std::string stream = MpegTest::probeStream(path, c.stream);
        std::string size = "," + std::to_string(demuxed.width) + "," + std::to_string(demuxed.height);
        EXPECT_NE(std::string::npos, stream.find(c.codec + std::string(",")));
        EXPECT_NE(std::string::npos, stream.find(size)) << stream;
        if (std::string(c.codec) == "h264") {
            bool progressive = stream.find("progressive") != std::string::npos;
            EXPECT_EQ(progressive ? 1 : 0, demuxed.progressive) << stream;
        }
    }
}

// The file with its program clock moved to a PID of its own, as cameras
// send it: each PCR of the video PID leaves in a packet of pcrPid just
// before, and the PMT names pcrPid.
std::string withPcrPidOfItsOwn(const std::string& ts, int videoPid, int pcrPid)
{
    std::string out;
    int pmtPid = -1;
    for (size_t at = 0; at + tsPacketSize <= ts.size(); at += tsPacketSize) {
        std::string packet = ts.substr(at, tsPacketSize);
        uint8_t* p = reinterpret_cast<uint8_t*>(&packet[0]);
        int pid = (p[1] & 0x1F) << 8 | p[2];
        bool adaptation = (p[3] & 0x20) != 0;
        size_t payload = adaptation ? 5 + p[4] : 4;
        if (pid == 0 && pmtPid < 0) {
            pmtPid = (p[payload + 1 + 10] & 0x1F) << 8 | p[payload + 1 + 11];
        } else if (pid == pmtPid && (p[1] & 0x40) != 0) {
            uint8_t* section = p + payload + 1 + p[payload];
            size_t length = ((section[1] & 0x0F) << 8 | section[2]) + 3;
            section[8] = static_cast<uint8_t>(0xE0 | pcrPid >> 8);
            section[9] = static_cast<uint8_t>(pcrPid);
            putMpegCrc32(section, section + length - 4);
        } else if (pid == videoPid && adaptation && p[4] >= 7 && (p[5] & 0x10) != 0) {
            std::string clock(tsPacketSize, '\xFF');
            uint8_t* c = reinterpret_cast<uint8_t*>(&clock[0]);
            c[0] = 0x47;
            c[1] = static_cast<uint8_t>(pcrPid >> 8);
            c[2] = static_cast<uint8_t>(pcrPid);
            c[3] = 0x20; // adaptation field only
            c[4] = tsPacketSize - 5;
            c[5] = 0x10;
            memcpy(c + 6, p + 6, 6);
            out += clock;
            // The fields behind the PCR move up; stuffing fills the end.
            size_t end = 5 + p[4];
            memmove(p + 6, p + 12, end - 12);
            memset(p + end - 6, 0xFF, 6);
            p[5] &= static_cast<uint8_t>(~0x10);
        }
        out += packet;
    }
    return out;
}

// With the program clock on a PID of its own the frame times still follow
// the frames' presentation times.
TEST(Ts2FrameTest, PcrOnAPidOfItsOwn)
{
    std::string source = Rig::clip(std::string(smallInput) + "-f lavfi -i sine=sample_rate=48000 -c:v libx264 "
                                                             "-g 12 -bf 0 -pix_fmt yuv420p -c:a aac -shortest",
                                   "ts");
    int videoPid = MpegTest::probePid(source, "v:0");
    Orvik::Test::CTempDir dir("pcrpid");
    std::string path = dir.path("moved.ts");
    Orvik::Test::writeFile(path, withPcrPidOfItsOwn(Orvik::Test::readFile(source), videoPid, 0x1F0));
    std::istringstream lines(Orvik::Test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" + path + "'"));
    std::vector<double> pts;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            pts.push_back(atof(line.c_str()) * 1000);
        }
    }
    Demuxed demuxed = MpegTest::demux(Orvik::Test::readFile(path), videoPid);
    ASSERT_FALSE(demuxed.failed);
    ASSERT_EQ(pts.size(), demuxed.frames.size());
    ASSERT_GT(pts.size(), 40u);
    const std::vector<MpegTest::DemuxedFrame>& frames = demuxed.frames;
    EXPECT_GT(frames.back().timeMs, frames.front().timeMs + 1500);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].timeMs, frames[i - 1].timeMs) << i;
        // The clock runs a steady way ahead of the pictures it times.
        double drift = (pts[i] - pts[0]) - (static_cast<double>(frames[i].timeMs) - frames[0].timeMs);
        EXPECT_LT(std::abs(drift), 60.0) << i;
    }
}

// MPEG-2 picture types in decode order, as ffprobe decodes them.
TEST(Ts2FrameTest, Mpeg2PictureTypes)
{
    std::string path = Rig::clip(fileCases()[3].ffmpegArgs, "ts");
    std::vector<MpegTest::ProbedPacket> frames = MpegTest::probe(path, "v:0", "frame");
    std::sort(frames.begin(), frames.end(),
              [](const MpegTest::ProbedPacket& a, const MpegTest::ProbedPacket& b) { return a.pos < b.pos; });
    Demuxed demuxed = MpegTest::demux(Orvik::Test::readFile(path), MpegTest::probePid(path, "v:0"));
    std::string probed;
    std::string ours;
    for (const auto& frame : frames) {
        probed += frame.pictType;
    }
    for (const auto& frame : demuxed.frames) {
        ours += static_cast<char>(frame.type);
    }
    EXPECT_EQ(probed, ours);
}

// A length field that points past the 188 bytes is an error, never a read
// beyond the packet.
TEST(Ts2FrameTest, LengthsBeyondThePacket)
{
    CFrame2Ts packer;
    packer.setStreams(muxCodeH264, muxCodeAac, 1);
    const uint8_t frame[] = { 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33 };
    ASSERT_EQ(0, packer.PutFrame(frame, sizeof(frame), encodeTypeH264, 1000, 'I'));
    std::vector<std::vector<uint8_t>> packets;
    while (packer.GetLeftSize() > 0) {
        packets.emplace_back(static_cast<size_t>(packer.GetPacketSize()));
        packer.GetPacket(packets.back().data());
        packer.NextPacket();
    }
    ASSERT_EQ(3u, packets.size()); // PAT, PMT, PES
    const std::string pesStart("\0\0\1\xE0", 4);
    size_t pesAt = std::string(packets[2].begin(), packets[2].end()).find(pesStart);
    ASSERT_NE(std::string::npos, pesAt);
    struct Case {
        const char* name;
        size_t packet;
        std::vector<std::pair<size_t, uint8_t>> bytes;
    } cases[] = {
        { "adaptation field", 2, { { 4, 184 } } },
        { "PES header data", 2, { { pesAt + 8, 200 } } },
        { "PAT section", 0, { { 173, 0xB3 }, { 174, 0xFF } } },
        { "PMT program info", 1, { { 172, 0xF3 }, { 173, 0xFF } } },
        { "PMT elementary stream info", 1, { { 177, 0xF1 }, { 178, 0xF4 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTs2Frame demuxer;
        for (size_t i = 0; i < packets.size(); ++i) {
            // Exactly 188 bytes on the heap, so that a read beyond shows.
            std::vector<uint8_t> packet = packets[i];
            if (i == c.packet) {
                for (const auto& byte : c.bytes) {
                    packet[byte.first] = byte.second;
                }
                EXPECT_EQ(CTs2Frame::putError, demuxer.PutPacket(packet.data(), static_cast<int>(packet.size()), true));
                break;
            }
            EXPECT_EQ(CTs2Frame::putAbsorbed, demuxer.PutPacket(packet.data(), static_cast<int>(packet.size()), false));
        }
    }
}

// The decoder hands out each frame once, raw or as a VXAV frame around the
// same bytes, and re-feeds the packet that began the next frame.
TEST(Ts2FrameTest, DecoderOutputs)
{
    for (const FileCase& c : { fileCases()[2], fileCases()[3] }) {
        SCOPED_TRACE(c.name);
        std::string path = Rig::clip(c.ffmpegArgs, "ts");
        std::string ts = Orvik::Test::readFile(path);
        Demuxed expected = MpegTest::demux(ts, -1);
        ASSERT_FALSE(expected.frames.empty());
        for (int dst : { packetTypeRawFrame, packetTypePrivateFrame }) {
            CStreamParserPtr decoder = createPtr(packetTypeTs, dst);
            ASSERT_NE(nullptr, decoder.get());
            std::vector<CMediaFrame> frames;
            for (size_t at = 0; at + tsPacketSize <= ts.size(); at += tsPacketSize) {
                CMediaFrame packet(tsPacketSize, CMediaFrame::memoryPacket);
                memcpy(packet.getBuffer(), ts.data() + at, tsPacketSize);
                int ret = decoder->Input(packet);
                ASSERT_TRUE(ret == 0 || ret == CStreamParser::inputOutputReady) << ret;
                if (ret == CStreamParser::inputOutputReady) {
                    frames.push_back(decoder->Output());
                    EXPECT_FALSE(decoder->Output().valid());
                }
            }
            ASSERT_EQ(expected.frames.size(), frames.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                const uint8_t* bytes = frames[i].getBuffer();
                int length = static_cast<int>(frames[i].size());
                int offset = getVxavPayloadOffset(bytes, length, length);
                EXPECT_EQ(dst == packetTypePrivateFrame, offset > 0);
                EXPECT_EQ(expected.frames[i].bytes, std::string(reinterpret_cast<const char*>(bytes + offset), length));
                EXPECT_EQ(expected.frames[i].type, frames[i].getType());
                EXPECT_EQ(static_cast<int64_t>(expected.frames[i].timeMs), frames[i].getTimestamp());
                EXPECT_EQ(static_cast<int>(i), frames[i].getSequence());
            }
        }
    }
}

// A bad packet resets the decoder; the next PES start begins a new frame.
TEST(Ts2FrameTest, DecoderResetsOnError)
{
    std::string path = Rig::clip(fileCases()[3].ffmpegArgs, "ts");
    std::string ts = Orvik::Test::readFile(path);
    CStreamParserPtr decoder = createPtr(packetTypeTs, packetTypeRawFrame);
    CMediaFrame broken(tsPacketSize, CMediaFrame::memoryPacket);
    memset(broken.getBuffer(), 0, tsPacketSize);
    int outputs = 0;
    for (size_t at = 0; at + tsPacketSize <= ts.size(); at += tsPacketSize) {
        CMediaFrame packet(tsPacketSize, CMediaFrame::memoryPacket);
        memcpy(packet.getBuffer(), ts.data() + at, tsPacketSize);
        if (decoder->Input(packet) == CStreamParser::inputOutputReady) {
            decoder->Output();
            if (++outputs == 3) {
                EXPECT_EQ(CStreamDecTs::inputError, decoder->Input(broken));
            }
        }
    }
    Demuxed whole = MpegTest::demux(ts, -1);
    // The frame cut short by the bad packet is dropped, not handed out.
    EXPECT_EQ(whole.frames.size() - 1, static_cast<size_t>(outputs));
}

} // namespace
} // namespace StreamSvr
} // namespace Orvik
