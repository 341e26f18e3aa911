// What the tests that send our RTP packets to ffmpeg share: the session
// description of one media, the UDP sockets, ffmpeg reading the packets by
// that description, and the md5 column of its framemd5 output.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace RtpTest {

// The one media of a session description.
struct SdpMedia {
    const char* media; // "video" or "audio"
    int payloadType;
    std::string rtpmap; // after the payload type
    std::string fmtp; // after the payload type; none when empty
};

inline std::string sdpFor(const SdpMedia& m, int port)
{
    CSdpParser sdp;
    sdp.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1");
    sdp.setSessionName("payloads");
    sdp.setSessionConnection("127.0.0.1", 0, 0);
    sdp.addTime(0, 0);
    std::string format = std::to_string(m.payloadType);
    sdp.addMedia(m.media, port, 1, "RTP/AVP", format.c_str(), 0);
    sdp.addMediaAttribute(0, "rtpmap", (format + " " + m.rtpmap).c_str());
    if (!m.fmtp.empty()) {
        sdp.addMediaAttribute(0, "fmtp", (format + " " + m.fmtp).c_str());
    }
    return sdp.getSdpString();
}

// The md5 column of ffmpeg's framemd5 output.
inline std::vector<std::string> md5Column(const std::string& framemd5)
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

// A UDP socket on the loopback, bound to the port unless it is 0; -1 when
// the port is taken.
inline int udpSocket(int port)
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
inline bool portTaken(int port)
{
    int fd = udpSocket(port);
    if (fd < 0) {
        return true;
    }
    close(fd);
    return false;
}

// ffmpeg reads the packets (SSRC 0x5EED) from UDP by our description of
// the media, at the log level, into the outputs (arguments after its input);
// its standard error goes to "ffmpeg.err" in dir. False when ffmpeg never
// listened.
inline bool ffmpegReceives(const Orvik::Test::CTempDir& dir, const SdpMedia& media, const std::string& logLevel,
    const std::vector<std::string>& outputs, const std::vector<std::string>& packets)
{
    int port = Rig::freePort(SOCK_DGRAM, 2);
    std::string sdpPath = dir.path("ours.sdp");
    Orvik::Test::writeFile(sdpPath, sdpFor(media, port));
    std::vector<std::string> argv = { "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", logLevel, "-nostdin",
        "-protocol_whitelist", "file,udp,rtp", "-listen_timeout", "2", "-analyzeduration", "400000", "-threads", "1",
        "-reorder_queue_size", "0", "-i", sdpPath };
    argv.insert(argv.end(), outputs.begin(), outputs.end());
    Rig::CChildProcess ffmpeg(argv, dir.path("ffmpeg.out"), dir.path("ffmpeg.err"));
    if (!ffmpeg.started() || !Orvik::Test::eventually([port] { return portTaken(port); })) {
        return false;
    }
    int fd = udpSocket(0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    for (const std::string& packet : packets) {
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // An RTCP BYE ends the stream for ffmpeg, which would wait for more
    // packets for half a minute otherwise.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint8_t bye[8] = { 0x81, 203, 0, 1, 0, 0, 0x5E, 0xED };
    peer.sin_port = htons(static_cast<uint16_t>(port + 1));
    sendto(fd, bye, sizeof(bye), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    close(fd);
    ffmpeg.stop(0);
    return true;
}

} // namespace RtpTest
} // namespace StreamSvr
} // namespace Orvik
