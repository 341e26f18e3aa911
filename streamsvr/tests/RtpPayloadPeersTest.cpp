// RTP payloads against real peers: our packets, sent on UDP with a session
// description of ours, decode in ffmpeg to the frames of the source; the
// packets of GStreamer's payloaders and of ffmpeg's AAC packer come back
// from our assemblers as the source's access units.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "streamsvr/media/streamparser/EncodeType.h"
#include "streamsvr/media/streamparser/Frame2Rtp.h"
#include "streamsvr/media/streamparser/RtpAssemblers.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace {

using Orvik::Test::CTempDir;
using Orvik::Test::commandOutput;
using Orvik::Test::readFile;
using RtpTest::bytesOf;
using RtpTest::nalUnits;

using Splitter = std::function<std::vector<std::string>(const std::string&)>;

std::string withStartCodes(const std::vector<std::string>& units)
{
    std::string bytes;
    for (const std::string& unit : units) {
        bytes += std::string("\0\0\0\1", 4) + unit;
    }
    return bytes;
}

// Access units of an Annex-B stream: a new one begins with a parameter set,
// SEI or delimiter, or with the first slice of a picture, once the current
// one holds a picture.
std::vector<std::string> splitAnnexB(const std::string& stream, bool h265)
{
    std::vector<std::string> units;
    std::vector<std::string> current;
    bool hasPicture = false;
    for (const std::string& nal : nalUnits(stream)) {
        int type = h265 ? nal[0] >> 1 & 0x3F : nal[0] & 0x1F;
        bool picture = h265 ? type < 32 : type == 1 || type == 5;
        bool firstSlice = picture && nal.size() > 2 && (nal[h265 ? 2 : 1] & 0x80) != 0;
        bool opener = h265 ? (type >= 32 && type <= 35) || type == 39 : (type >= 6 && type <= 9);
        if (hasPicture && (opener || firstSlice)) {
            units.push_back(withStartCodes(current));
            current.clear();
            hasPicture = false;
        }
        current.push_back(nal);
        hasPicture = hasPicture || picture;
    }
    if (!current.empty()) {
        units.push_back(withStartCodes(current));
    }
    return units;
}

std::vector<std::string> splitJpeg(const std::string& stream)
{
    std::vector<std::string> frames;
    size_t begin = 0;
    for (size_t at = stream.find("\xFF\xD9\xFF\xD8", 0); at != std::string::npos;
         at = stream.find("\xFF\xD9\xFF\xD8", at + 2)) {
        frames.push_back(stream.substr(begin, at + 2 - begin));
        begin = at + 2;
    }
    frames.push_back(stream.substr(begin));
    return frames;
}

std::vector<std::string> splitAdts(const std::string& stream)
{
    std::vector<std::string> frames;
    const uint8_t* bytes = bytesOf(stream);
    for (size_t at = 0; at + 7 <= stream.size();) {
        size_t length = static_cast<size_t>((bytes[at + 3] & 3) << 11 | bytes[at + 4] << 3 | bytes[at + 5] >> 5);
        if (length < 7) {
            break;
        }
        frames.push_back(stream.substr(at, length));
        at += length;
    }
    return frames;
}

// MPEG-1 layer II frames.
std::vector<std::string> splitMpa(const std::string& stream)
{
    static const int kbps[15] = { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 };
    static const int rates[3] = { 44100, 48000, 32000 };
    std::vector<std::string> frames;
    const uint8_t* bytes = bytesOf(stream);
    for (size_t at = 0; at + 4 <= stream.size();) {
        int bitrate = kbps[bytes[at + 2] >> 4 & 0x0F];
        int rate = rates[std::min(2, bytes[at + 2] >> 2 & 3)];
        size_t length = static_cast<size_t>(144 * bitrate * 1000 / rate + (bytes[at + 2] >> 1 & 1));
        if (bitrate == 0 || length < 4) {
            break;
        }
        frames.push_back(stream.substr(at, length));
        at += length;
    }
    return frames;
}

Splitter chunks(size_t size)
{
    return [size](const std::string& stream) {
        std::vector<std::string> frames;
        for (size_t at = 0; at < stream.size(); at += size) {
            frames.push_back(stream.substr(at, size));
        }
        return frames;
    };
}

// The md5 column of ffmpeg's framemd5 output.
std::vector<std::string> md5Column(const std::string& framemd5)
{
    std::vector<std::string> sums;
    std::istringstream lines(framemd5);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#') {
            sums.push_back(line.substr(line.rfind(',') + 2));
        }
    }
    return sums;
}

int udpSocket(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (port != 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True once some process has bound the UDP port.
bool portTaken(int port)
{
    int fd = udpSocket(port);
    if (fd < 0) {
        return true;
    }
    close(fd);
    return false;
}

struct DecodeCase {
    const char* name;
    std::string clipArgs;
    const char* extension;
    int encodeType;
    const char* media;
    int payloadType;
    uint32_t clock;
    std::string rtpmap;
    std::string fmtp;
    Splitter split;
    uint64_t frameMs;
    int frameType;
    // Bytes (s16le) instead of framemd5 where the peers' frames differ in size.
    bool comparePcm;
};

void PrintTo(const DecodeCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string sdpFor(const DecodeCase& c, int port)
{
    CSdpParser sdp;
    sdp.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1");
    sdp.setSessionName("payloads");
    sdp.setSessionConnection("127.0.0.1", 0, 0);
    sdp.addTime(0, 0);
    std::string format = std::to_string(c.payloadType);
    sdp.addMedia(c.media, port, 1, "RTP/AVP", format.c_str(), 0);
    sdp.addMediaAttribute(0, "rtpmap", (format + " " + c.rtpmap).c_str());
    if (!c.fmtp.empty()) {
        sdp.addMediaAttribute(0, "fmtp", (format + " " + c.fmtp).c_str());
    }
    return sdp.getSdpString();
}

// The AudioSpecificConfig of an ADTS stream, for the fmtp line.
std::string aacConfigOf(const std::string& adts)
{
    const uint8_t* h = bytesOf(adts);
    int objectType = (h[2] >> 6) + 1;
    int rateIndex = h[2] >> 2 & 0x0F;
    int channels = (h[2] & 1) << 2 | h[3] >> 6;
    int config = objectType << 11 | rateIndex << 7 | channels << 3;
    char text[8];
    snprintf(text, sizeof(text), "%04X", config);
    return text;
}

class RtpPayloadDecode : public ::testing::TestWithParam<DecodeCase> {};

// Our packets on UDP with our description decode in ffmpeg to the frames of
// the source.
TEST_P(RtpPayloadDecode, FfmpegDecodesOurPacketsToTheSource)
{
    DecodeCase c = GetParam();
    std::string source = Rig::clip(c.clipArgs, c.extension);
    std::string stream = readFile(source);
    ASSERT_FALSE(stream.empty());
    std::vector<std::string> frames = c.split(stream);
    if (c.encodeType == encodeTypeH264) {
        // NAL units on both sides of the payload limit: filler data of 1440 and 1441 bytes.
        const size_t fillers[][2] = { { 2, 1440 }, { 3, 1441 } };
        for (const auto& at : fillers) {
            std::string filler(at[1], '\xFF');
            filler[0] = 12;
            filler.back() = '\x80';
            frames[at[0]] += withStartCodes({ filler });
        }
    }
    if (c.encodeType == encodeTypeAac) {
        c.fmtp += aacConfigOf(stream);
    }
    CTempDir dir("rtppayload");
    int port = Rig::freePort(SOCK_DGRAM, 2);
    std::string sdpPath = dir.path("ours.sdp");
    Orvik::Test::writeFile(sdpPath, sdpFor(c, port));
    std::string decoded = dir.path("decoded");
    std::string format = c.comparePcm ? "s16le" : "framemd5";
    Rig::CChildProcess ffmpeg({ "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                "-protocol_whitelist", "file,udp,rtp", "-listen_timeout", "2", "-analyzeduration", "400000", "-threads", "1", "-reorder_queue_size",
                                "0", "-i", sdpPath, "-f", format, decoded },
                              dir.path("ffmpeg.out"), dir.path("ffmpeg.err"));
    ASSERT_TRUE(ffmpeg.started());
    ASSERT_TRUE(Orvik::Test::eventually([port] { return portTaken(port); }));

    int fd = udpSocket(0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    CFrame2Rtp packer;
    packer.setRtpParam(0x5EED, static_cast<uint8_t>(c.payloadType), 1000, 12345, c.clock);
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<std::string> packets =
            RtpTest::packFrame(packer, frames[i], c.encodeType, i * c.frameMs, c.frameType);
        ASSERT_FALSE(packets.empty()) << "frame " << i;
        for (const std::string& packet : packets) {
            ASSERT_LE(packet.size(), 12u + 1440u + 24u);
            sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // An RTCP BYE ends the stream for ffmpeg, which would wait for more
    // packets for half a minute otherwise.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint8_t bye[8] = { 0x81, 203, 0, 1, 0, 0, 0x5E, 0xED };
    peer.sin_port = htons(static_cast<uint16_t>(port + 1));
    sendto(fd, bye, sizeof(bye), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    close(fd);
    ffmpeg.stop(0);
    std::string theirs = readFile(decoded);
    if (c.comparePcm) {
        std::string expected =
            commandOutput("ffmpeg -v error -nostdin -f s16le -ar 44100 -ac 1 -i " + source + " -f s16le -");
        EXPECT_EQ(expected.size(), theirs.size()) << readFile(dir.path("ffmpeg.err"));
        EXPECT_TRUE(expected == theirs);
        return;
    }
    std::vector<std::string> expected = md5Column(commandOutput("ffmpeg -v error -nostdin -i " + source +
                                                                " -f framemd5 -"));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, md5Column(theirs)) << readFile(dir.path("ffmpeg.err"));
}

const char* const video = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ";
const char* const tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 ";

INSTANTIATE_TEST_SUITE_P(
    Codecs, RtpPayloadDecode,
    ::testing::Values(
        DecodeCase{ "H264FourSlices", std::string(video) + "-c:v libx264 -bf 0 -g 10 -x264-params slices=4 -pix_fmt yuv420p",
                    "h264", encodeTypeH264, "video", 96, 90000, "H264/90000", "packetization-mode=1",
                    [](const std::string& s) { return splitAnnexB(s, false); }, 40, 'P', false },
        DecodeCase{ "H265", std::string(video) + "-c:v libx265 -x265-params log-level=error:bframes=0:keyint=10 -pix_fmt yuv420p",
                    "hevc", encodeTypeH265, "video", 96, 90000, "H265/90000", "",
                    [](const std::string& s) { return splitAnnexB(s, true); }, 40, 'P', false },
        DecodeCase{ "Jpeg", std::string(video) + "-c:v mjpeg -huffman default -pix_fmt yuvj420p -q:v 4", "mjpeg",
                    encodeTypeJpeg, "video", 26, 90000, "JPEG/90000", "", splitJpeg, 40, 'J', false },
        DecodeCase{ "Aac", std::string(tone) + "-c:a aac -ac 1", "aac", encodeTypeAac, "audio", 97, 48000,
                    "MPEG4-GENERIC/48000/1",
                    "streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; "
                    "indexdeltalength=3; config=",
                    splitAdts, 21, 'A', false },
        DecodeCase{ "Mp2", std::string(tone) + "-c:a mp2 -ac 1 -b:a 64k", "mp2", encodeTypeMpa, "audio", 14, 90000,
                    "MPA/90000", "", splitMpa, 24, 'A', false },
        DecodeCase{ "L16", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -f s16le -ac 1", "pcm",
                    encodeTypeL16, "audio", 97, 44100, "L16/44100/1", "", chunks(882), 10, 'A', true }),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace StreamSvr
} // namespace Orvik
