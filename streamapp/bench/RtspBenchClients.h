// The clients of the server benchmarks, run as a child process of the
// benchmark so that their CPU is in neither server's figure: each opens an
// RTSP session of the first video track over interleaved TCP or UDP, or
// interleaved in an RTSP-over-HTTP tunnel, plays and counts the bytes it
// receives. And the CPU time of a process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "base/Utils/Base64.h"

namespace Orvik {
namespace RtspBench {


// One client's connection and, over UDP, its RTP and RTCP sockets. In a
// tunnel, tcp is the GET leg (replies and media) and post the POST leg
// (the requests, in Base64).
struct Client {
    int tcp = -1;
    int post = -1;
    int rtp = -1;
    int rtcp = -1;
    int cseq = 0;
    std::string pending;
};

inline int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int boundUdp(int& port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Counts the video frames a session received: the RTP packets of channel 0
// (interleaved) or of the RTP socket that carry the marker bit, which ends
// a frame. Interleaved bytes come in any pieces: the counter keeps what it
// has of a packet's head across them.
class CFrameCounter {
public:
    explicit CFrameCounter(bool datagrams = false)
        : m_datagrams(datagrams)
    {
    }

    void add(const uint8_t* data, size_t length)
    {
        if (m_datagrams) {
            frames += length >= 2 && (data[1] & 0x80) != 0 ? 1 : 0;
            return;
        }
        while (length > 0) {
            if (m_skip > 0) {
                size_t n = length < m_skip ? length : m_skip;
                m_skip -= n;
                data += n;
                length -= n;
                continue;
            }
            if (m_head == 0 && data[0] != '$') {
                // Not a packet's start (an answer's text): on to the next '$'.
                ++data;
                --length;
                continue;
            }
            m_bytes[m_head++] = *data++;
            --length;
            size_t packet = m_head >= 4 ? (static_cast<size_t>(m_bytes[2]) << 8 | m_bytes[3]) : 0;
            if (m_head == 4 && packet < 2) {
                m_skip = packet;
                m_head = 0;
            } else if (m_head == 6) {
                frames += m_bytes[1] == 0 && (m_bytes[5] & 0x80) != 0 ? 1 : 0;
                m_skip = packet - 2;
                m_head = 0;
            }
        }
    }

    long long frames = 0;

private:
    bool m_datagrams;
    uint8_t m_bytes[6] = {};
    size_t m_head = 0;
    size_t m_skip = 0;
};

// The sockets of the sessions that play, read while the others open (a
// server may stall on a client that does not read), and the bytes read.
inline std::vector<pollfd> s_playing;
inline long long s_received = 0;
// Bytes read so far on each of s_playing, and the frames they held.
inline std::vector<long long> s_receivedOn;
inline std::vector<CFrameCounter> s_framesOn;
inline std::vector<char> s_buffer(1 << 16);

// Reads what waits on the readable playing sockets.
inline void drainPlaying()
{
    s_receivedOn.resize(s_playing.size());
    s_framesOn.resize(s_playing.size());
    for (size_t i = 0; i < s_playing.size(); ++i) {
        pollfd& entry = s_playing[i];
        if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            continue;
        }
        for (;;) {
            ssize_t n = ::recv(entry.fd, s_buffer.data(), s_buffer.size(), MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0) {
                    entry.fd = -1;
                }
                break;
            }
            s_received += n;
            s_receivedOn[i] += n;
            s_framesOn[i].add(reinterpret_cast<const uint8_t*>(s_buffer.data()), static_cast<size_t>(n));
        }
    }
}

// Reads until every playing socket has had media after its PLAY answer, or
// for 60 s: a server may answer PLAY well before the media flows (a relay
// that buffers its pull first).
inline void awaitMedia()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    s_receivedOn.resize(s_playing.size());
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (long long bytes : s_receivedOn) {
            all = all && bytes > 0;
        }
        if (all) {
            return;
        }
        if (::poll(s_playing.data(), s_playing.size(), 100) > 0) {
            drainPlaying();
        }
    }
}

// Sends a request and reads its reply (with its body) within 60 s; empty on
// failure. Bytes after the reply stay pending (interleaved media).
inline std::string exchange(Client& client, const std::string& method, const std::string& url, const std::string& lines)
{
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++client.cseq) + "\r\n" + lines
        + "User-Agent: bench\r\n\r\n";
    int to = client.tcp;
    if (client.post >= 0) {
        std::string encoded(Utils::base64EncodedSize(text.size()), '\0');
        int32_t written = Utils::encodeBase64(&encoded[0], reinterpret_cast<const uint8_t*>(text.data()),
            static_cast<int32_t>(text.size()));
        encoded.resize(written > 0 ? static_cast<size_t>(written - 1) : 0);
        text = encoded;
        to = client.post;
    }
    if (::send(to, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        return "";
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        size_t head = client.pending.find("\r\n\r\n");
        if (head != std::string::npos && client.pending.compare(0, 5, "RTSP/") == 0) {
            size_t length = 0;
            size_t at = client.pending.find("Content-Length:");
            if (at == std::string::npos) {
                at = client.pending.find("Content-length:");
            }
            if (at != std::string::npos && at < head) {
                length = static_cast<size_t>(atoi(client.pending.c_str() + at + 15));
            }
            if (client.pending.size() >= head + 4 + length) {
                std::string reply = client.pending.substr(0, head + 4 + length);
                client.pending.erase(0, head + 4 + length);
                return reply;
            }
        }
        s_playing.push_back({ client.tcp, POLLIN, 0 });
        int ready = ::poll(s_playing.data(), s_playing.size(), 100);
        bool mine = (s_playing.back().revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        s_playing.pop_back();
        if (ready > 0) {
            drainPlaying();
        }
        if (!mine) {
            continue;
        }
        char buffer[65536];
        ssize_t n = ::recv(client.tcp, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return "";
        }
        client.pending.append(buffer, static_cast<size_t>(n));
        // Interleaved packets before the reply (none are expected) are skipped.
        while (client.pending.size() >= 4 && client.pending[0] == '$') {
            size_t length = (static_cast<uint8_t>(client.pending[2]) << 8) | static_cast<uint8_t>(client.pending[3]);
            if (client.pending.size() < 4 + length) {
                break;
            }
            client.pending.erase(0, 4 + length);
        }
    }
    return "";
}

inline int status(const std::string& reply) { return reply.size() > 9 ? atoi(reply.c_str() + 9) : 0; }

inline std::string headerOf(const std::string& reply, const std::string& name)
{
    size_t at = reply.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return "";
    }
    at = reply.find_first_not_of(' ', at + name.size() + 3);
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

// The SETUP URL of the first video track of the description.
inline std::string trackUrl(const std::string& url, const std::string& describe)
{
    size_t media = describe.find("m=video");
    size_t at = media == std::string::npos ? std::string::npos : describe.find("a=control:", media);
    if (at == std::string::npos) {
        return "";
    }
    at += 10;
    std::string control = describe.substr(at, describe.find_first_of("\r\n", at) - at);
    if (control.compare(0, 7, "rtsp://") == 0) {
        return control;
    }
    std::string base = headerOf(describe, "Content-Base");
    if (base.empty()) {
        base = url;
    }
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base + control;
}

// DESCRIBE, SETUP of the first video track and PLAY on the client's
// connection (or tunnel).
inline bool play(Client& client, const std::string& url, bool udp)
{
    std::string describe = exchange(client, "DESCRIBE", url, "Accept: application/sdp\r\n");
    std::string track = trackUrl(url, describe);
    if (status(describe) != 200 || track.empty()) {
        return false;
    }
    std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    if (udp) {
        int rtpPort = 0;
        int rtcpPort = 0;
        client.rtp = boundUdp(rtpPort);
        client.rtcp = boundUdp(rtcpPort);
        if (client.rtp < 0 || client.rtcp < 0) {
            return false;
        }
        transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort)
            + "\r\n";
    }
    std::string setup = exchange(client, "SETUP", track, transport);
    std::string session = headerOf(setup, "Session");
    if (status(setup) != 200 || session.empty()) {
        return false;
    }
    // No range: a range would seek the shared media of the other clients.
    return status(exchange(client, "PLAY", url, "Session: " + session + "\r\n")) == 200;
}

inline bool open(Client& client, const std::string& url, int port, bool udp)
{
    client.tcp = connectTo(port);
    return client.tcp >= 0 && play(client, url, udp);
}

// Opens the client's RTSP-over-HTTP tunnel to the URL's path (the GET leg,
// whose answer is read, then the POST leg) with a cookie of its own, and
// plays interleaved in it.
inline bool openTunnel(Client& client, const std::string& url, int port, const std::string& cookie)
{
    size_t path = url.find('/', url.find("://") + 3);
    std::string target = path == std::string::npos ? "/" : url.substr(path);
    client.tcp = connectTo(port);
    if (client.tcp < 0) {
        return false;
    }
    std::string get = "GET " + target + " HTTP/1.0\r\nx-sessioncookie: " + cookie
        + "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
    if (::send(client.tcp, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t head = std::string::npos;
    while ((head = client.pending.find("\r\n\r\n")) == std::string::npos) {
        pollfd leg = { client.tcp, POLLIN, 0 };
        if (std::chrono::steady_clock::now() >= deadline || ::poll(&leg, 1, 100) < 0) {
            return false;
        }
        if ((leg.revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::recv(client.tcp, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        client.pending.append(buffer, static_cast<size_t>(n));
    }
    if (client.pending.compare(0, 5, "HTTP/") != 0 || status(client.pending) != 200) {
        return false;
    }
    client.pending.erase(0, head + 4);
    client.post = connectTo(port);
    if (client.post < 0) {
        return false;
    }
    std::string post = "POST " + target + " HTTP/1.0\r\nx-sessioncookie: " + cookie
        + "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
          "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
    if (::send(client.post, post.data(), post.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(post.size())) {
        return false;
    }
    return play(client, url, false);
}

// The URL of the session with this number (from 1): every "{i}" of the
// pattern becomes the number, so that each session can have a stream of its
// own.
inline std::string sessionUrl(const std::string& pattern, int number)
{
    std::string url = pattern;
    for (size_t at = url.find("{i}"); at != std::string::npos; at = url.find("{i}", at)) {
        url.replace(at, 3, std::to_string(number));
    }
    return url;
}

// --clients PORT URL COUNT tcp|udp: opens COUNT sessions (on sessionUrl of
// URL), reads everything for playSeconds, prints "<bytes> <sessions
// opened> <video frames>". With steady, only what comes once every session plays and has
// had media is counted: the line "playing" marks the start of that time.
// Each session is opened by openOne (the client, its number from 0).
inline int runClients(int count, bool udp, int playSeconds, bool steady,
    const std::function<bool(Client&, int)>& openOne)
{
    std::vector<Client> clients(static_cast<size_t>(count));
    int opened = 0;
    for (Client& client : clients) {
        if (!openOne(client, static_cast<int>(&client - clients.data()))) {
            continue;
        }
        ++opened;
        s_received += static_cast<long long>(client.pending.size());
        s_playing.push_back({ udp ? client.rtp : client.tcp, POLLIN, 0 });
        // What came after the PLAY answer is media.
        s_receivedOn.resize(s_playing.size() - 1);
        s_receivedOn.push_back(static_cast<long long>(client.pending.size()));
        s_framesOn.resize(s_playing.size() - 1);
        s_framesOn.emplace_back(udp);
        s_framesOn.back().add(reinterpret_cast<const uint8_t*>(client.pending.data()), client.pending.size());
    }
    if (steady) {
        awaitMedia();
        printf("playing\n");
        fflush(stdout);
        s_received = 0;
        for (CFrameCounter& counter : s_framesOn) {
            counter.frames = 0;
        }
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(playSeconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(s_playing.data(), s_playing.size(), 100) > 0) {
            drainPlaying();
        }
    }
    long long bytes = s_received;
    long long frames = 0;
    for (const CFrameCounter& counter : s_framesOn) {
        frames += counter.frames;
    }
    for (Client& client : clients) {
        for (int fd : { client.tcp, client.post, client.rtp, client.rtcp }) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    printf("%lld %d %lld\n", bytes, opened, frames);
    return opened == count ? 0 : 1;
}

inline int runClients(int port, const std::string& url, int count, bool udp, int playSeconds, bool steady = false)
{
    return runClients(count, udp, playSeconds, steady,
        [&](Client& client, int index) { return open(client, sessionUrl(url, index + 1), port, udp); });
}

// The same, each session in a tunnel of its own.
inline int runTunnelledClients(int port, const std::string& url, int count, int playSeconds)
{
    std::string prefix = "bench" + std::to_string(getpid()) + "x";
    return runClients(count, false, playSeconds, false, [&](Client& client, int index) {
        return openTunnel(client, sessionUrl(url, index + 1), port, prefix + std::to_string(index));
    });
}

// ---- the measuring side ----

inline std::string selfPath()
{
    char path[4096] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

inline double cpuOfSelf()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc.
inline double cpuOfProcess(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 .. 15: utime and stime are the 12th and 13th after the name.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace RtspBench
} // namespace Orvik
