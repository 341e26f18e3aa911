// ffmpeg as the receiver of our RTP: a session description of ours, ffmpeg
// listening on its UDP ports and decoding with one thread into a file, an
// RTCP BYE per stream to end it; with the AAC description the comparison
// with the source needs. ffmpeg and GStreamer as senders whose datagrams a
// socket of the test captures, and the VXAV records of what came out.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/tests/TestSupport.h"
#include "streamsvr/media/streamparser/PacketType.h"
#include "streamsvr/media/streamparser/StreamParser.h"
#include "streamsvr/media/streamparser/VxavCodes.h"
#include "streamsvr/media/streamparser/VxavFrameBuilder.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/tests/RtpPacketSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamSvr {
namespace RtpTest {

// The AudioSpecificConfig of an ADTS stream, for the fmtp line.
inline std::string aacConfigOf(const std::string& adts)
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

// The fmtp of AAC in the high bit rate mode, the config to be appended.
const char* const aacHbrFmtp = "streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; "
                               "indexdeltalength=3; config=";

// A datagram socket on 127.0.0.1 with a large receive buffer, bound to port
// unless it is 0; -1 when the port is taken.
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

// True once some process has bound the UDP port. Read from the kernel's
// socket table, not found out by binding the port: a probe bound for that
// moment would fail the bind of the peer it waits for.
// The socket inodes bound to the UDP port, from the kernel's socket tables.
inline std::vector<std::string> portSockets(int port)
{
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            size_t colon = local.rfind(':');
            if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
                inodes.push_back(inode);
            }
        }
    }
    return inodes;
}

inline bool portTaken(int port) { return !portSockets(port).empty(); }

// True once the process pid itself holds a socket bound to the UDP port:
// another process that took the port first does not count.
inline bool portHeldBy(pid_t pid, int port)
{
    for (const std::string& inode : portSockets(port)) {
        const std::string wanted = "socket:[" + inode + "]";
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = opendir(folder.c_str());
        if (fds == nullptr) {
            return false;
        }
        bool found = false;
        while (dirent* entry = readdir(fds)) {
            char target[64] = {};
            ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
            if (length > 0 && wanted == std::string(target, static_cast<size_t>(length))) {
                found = true;
                break;
            }
        }
        closedir(fds);
        if (found) {
            return true;
        }
    }
    return false;
}

// One media section: RTP on port, RTCP on port + 1.
struct SdpMedia {
    std::string media;
    int port;
    int payloadType;
    std::string rtpmap;
    std::string fmtp;
};

inline std::string sdpOf(const std::vector<SdpMedia>& sections)
{
    CSdpParser sdp;
    sdp.setOrigin("-", 1, 1, "IN", "IP4", "127.0.0.1");
    sdp.setSessionName("payloads");
    sdp.setSessionConnection("127.0.0.1", 0, 0);
    sdp.addTime(0, 0);
    for (size_t i = 0; i < sections.size(); ++i) {
        const SdpMedia& section = sections[i];
        std::string format = std::to_string(section.payloadType);
        int index = static_cast<int>(i);
        sdp.addMedia(section.media.c_str(), section.port, 1, "RTP/AVP", format.c_str(), index);
        sdp.addMediaAttribute(index, "rtpmap", (format + " " + section.rtpmap).c_str());
        if (!section.fmtp.empty()) {
            sdp.addMediaAttribute(index, "fmtp", (format + " " + section.fmtp).c_str());
        }
    }
    return sdp.getSdpString();
}

// An encoder of frames (private or raw) into RTP whose output frames hold every
// packet of a frame, each behind an interleave header on channelByte.
inline CStreamParserPtr rtpEncoder(int encodeType, uint8_t payloadType, uint32_t ssrc, uint32_t clock, uint8_t channelByte)
{
    CStreamParserPtr encoder = createPtr(packetTypeFrameAuto, packetTypeRtp);
    RtpPackParam rtp = { encodeType, payloadType, 100, 0, ssrc, clock, 0, nullptr };
    encoder->SetParam(rtp);
    InterleaveParam interleave = { 1, '$', channelByte, 1 };
    encoder->SetParam(interleave);
    return encoder;
}

// The RTCP BYE that ends a stream for ffmpeg, which would wait for more
// packets for half a minute otherwise.
inline std::string rtcpBye(uint32_t ssrc)
{
    return { static_cast<char>(0x81), static_cast<char>(203), 0, 1, static_cast<char>(ssrc >> 24),
        static_cast<char>(ssrc >> 16), static_cast<char>(ssrc >> 8), static_cast<char>(ssrc) };
}

// Sends the packets to port on 127.0.0.1 at a pace ffmpeg keeps up with on
// loopback, then the BYE of ssrc to port + 1.
inline void sendRtp(int port, const std::vector<std::string>& packets, uint32_t ssrc)
{
    int fd = udpSocket(0);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    for (const std::string& packet : packets) {
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string bye = rtcpBye(ssrc);
    peer.sin_port = htons(static_cast<uint16_t>(port + 1));
    sendto(fd, bye.data(), bye.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    close(fd);
}

// ffmpeg reading the session of our description; one thread and no
// reordering wait, so that a slow decoder does not drop packets on loopback.
// The ports are chosen here: RTP of section i on port(i), RTCP on port(i) + 1.
class CFfmpegRtpReceiver {
public:
    // What it decodes goes in format to a file of its own, read by decoded().
    CFfmpegRtpReceiver(const std::vector<SdpMedia>& sections, const std::string& format)
        : CFfmpegRtpReceiver(sections, "error", {}, format)
    {
    }
    // Its outputs are the arguments after its input; its log at the level
    // is read by errors().
    CFfmpegRtpReceiver(
        const std::vector<SdpMedia>& sections, const std::string& logLevel, const std::vector<std::string>& outputs)
        : CFfmpegRtpReceiver(sections, logLevel, outputs, std::string())
    {
    }

    // True once ffmpeg itself listens on every RTP port. Another process may
    // take a chosen port before ffmpeg binds it, which ends ffmpeg: it is
    // started again on other ports.
    bool listening()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            start();
            bool ready = Orvik::Test::eventually([this] { return !m_ffmpeg->running() || allPortsTaken(); });
            if (ready && m_ffmpeg->running()) {
                return true;
            }
            m_ffmpeg.reset();
        }
        return false;
    }
    int port(size_t section) const { return m_sections[section].port; }
    // Waits for ffmpeg to end (after the BYEs) and answers its output.
    std::string decoded()
    {
        wait();
        return Orvik::Test::readFile(m_dir.path("decoded"));
    }
    // Waits for ffmpeg to end (after the BYEs).
    void wait()
    {
        if (m_ffmpeg) {
            m_ffmpeg->stop(0);
        }
    }
    std::string errors() const { return Orvik::Test::readFile(m_dir.path("ffmpeg.err")); }

private:
    CFfmpegRtpReceiver(const std::vector<SdpMedia>& sections, const std::string& logLevel,
        const std::vector<std::string>& outputs, const std::string& format)
        : m_dir("rtpdecode")
        , m_sections(sections)
        , m_arguments({ "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", logLevel, "-nostdin", "-protocol_whitelist",
              "file,udp,rtp", "-listen_timeout", "2", "-analyzeduration", "400000", "-threads", "1",
              "-reorder_queue_size", "0", "-i", m_dir.path("ours.sdp") })
    {
        m_arguments.insert(m_arguments.end(), outputs.begin(), outputs.end());
        if (!format.empty()) {
            m_arguments.insert(m_arguments.end(), { "-f", format, m_dir.path("decoded") });
        }
    }

    // ffmpeg on ports free a moment ago.
    void start()
    {
        int first = Rig::freePort(SOCK_DGRAM, 2 * static_cast<int>(m_sections.size()));
        for (size_t i = 0; i < m_sections.size(); ++i) {
            m_sections[i].port = first + 2 * static_cast<int>(i);
        }
        Orvik::Test::writeFile(m_dir.path("ours.sdp"), sdpOf(m_sections));
        m_ffmpeg.reset(new Rig::CChildProcess(m_arguments, m_dir.path("ffmpeg.out"), m_dir.path("ffmpeg.err")));
    }
    bool allPortsTaken() const
    {
        for (const SdpMedia& section : m_sections) {
            if (!portHeldBy(m_ffmpeg->pid(), section.port)) {
                return false;
            }
        }
        return true;
    }

    Orvik::Test::CTempDir m_dir;
    std::vector<SdpMedia> m_sections;
    std::vector<std::string> m_arguments;
    std::unique_ptr<Rig::CChildProcess> m_ffmpeg;
};

// The datagrams that the sender (argv, with PORT replaced by the port of
// the socket) sends: until it has ended and nothing more is waiting, or,
// for a sender that stays, until it has been quiet for ten seconds (a
// loaded machine can hold a sender up for more than a second mid-clip).
inline std::vector<std::string> capture(std::vector<std::string> argv, const std::string& dir)
{
    std::vector<std::string> packets;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return packets;
    }
    std::string port = std::to_string(ntohs(address.sin_port));
    for (std::string& arg : argv) {
        for (size_t at = arg.find("PORT"); at != std::string::npos; at = arg.find("PORT")) {
            arg.replace(at, 4, port);
        }
    }
    Rig::CChildProcess sender(argv, dir + "/sender.out", dir + "/sender.err");
    auto quietSince = std::chrono::steady_clock::now();
    auto started = quietSince;
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::seconds(10)
           && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
        pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 100) <= 0) {
            if (!sender.running()) {
                break;
            }
            continue;
        }
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            packets.emplace_back(buffer, static_cast<size_t>(n));
            quietSince = std::chrono::steady_clock::now();
        }
    }
    close(fd);
    return packets;
}

// ffmpeg sending the clip at its own pace; the session description goes to
// the file SDP when the muxer writes one.
inline std::vector<std::string> ffmpegSender(const std::string& outputOptions, bool sdp = true)
{
    std::vector<std::string> argv = { "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                      "-i", "CLIP" };
    std::istringstream words(outputOptions);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    if (sdp) {
        argv.push_back("-sdp_file");
        argv.push_back("SDP");
    }
    argv.push_back("rtp://127.0.0.1:PORT");
    return argv;
}

// The sender's arguments with CLIP and SDP filled in.
inline std::vector<std::string> filledIn(
    std::vector<std::string> argv, const std::string& clip, const std::string& sdpPath)
{
    for (std::string& arg : argv) {
        arg = arg == "SDP" ? sdpPath : arg;
        size_t at = arg.find("CLIP");
        if (at != std::string::npos) {
            arg.replace(at, 4, clip);
        }
    }
    return argv;
}

// The VXAV record with this tag of a frame, or empty.
inline std::string recordOf(const std::string& frame, uint8_t tag)
{
    size_t end = vxavHeaderSize + static_cast<uint8_t>(frame[22]);
    for (size_t at = vxavHeaderSize; at + 4 <= end && at + 4 <= frame.size();) {
        uint8_t here = static_cast<uint8_t>(frame[at]);
        if (here == tag) {
            return frame.substr(at, 4);
        }
        at += here == vxavTagVideoFormat || here == vxavTagDataCheck ? 8
            : here == vxavTagOsd                                   ? static_cast<uint8_t>(frame[at + 1])
                                                                   : 4;
    }
    return std::string();
}

} // namespace RtpTest
} // namespace StreamSvr
} // namespace Orvik
