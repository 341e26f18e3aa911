// The shared media test rig: clips made by ffmpeg and cached in the build
// tree by their command line, an RTSP server (GStreamer, run by
// /usr/bin/python3) on 127.0.0.1 and a free port, a client that plays it
// interleaved over TCP and records the bytes, VLC serving a clip live over
// RTSP, and a loopback capture by tshark as the oracle of what went on the
// wire.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/TestSupport.h"

extern char** environ;

namespace Orvik {
namespace StreamSvr {
namespace Rig {

// A program started in the background with its output in files; stopped by
// its own id when the object goes.
class CChildProcess {
public:
    CChildProcess(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath)
    {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CChildProcess() { stop(SIGTERM); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Sends the signal without waiting (SIGSTOP, SIGCONT).
    void signal(int signal)
    {
        if (m_pid > 0) {
            kill(m_pid, signal);
        }
    }
    // False once the program has ended (it is then reaped).
    bool running()
    {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
        }
        return m_pid > 0;
    }
    // Sends the signal and waits for the end; the exit status, or -1.
    int stop(int signal)
    {
        if (m_pid <= 0) {
            return -1;
        }
        kill(m_pid, signal);
        return wait();
    }
    // Waits for the program's own end; the exit status, or -1. With usage,
    // also the resources it used (its CPU time).
    int wait(rusage* usage = nullptr)
    {
        if (m_pid <= 0) {
            return -1;
        }
        int status = 0;
        while (wait4(m_pid, &status, 0, usage) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
};

namespace Detail {

// Binds a socket of this type to the port on 127.0.0.1 (0: any) and keeps it
// in sockets; the port bound, or -1.
inline int bindLoopback(int type, int port, std::vector<int>& sockets)
{
    int fd = socket(AF_INET, type, 0);
    sockets.push_back(fd);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// The first port of the kernel's range for port-0 binds.
inline int lowestEphemeralPort()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    range >> low;
    return low;
}

} // namespace Detail

// A port on 127.0.0.1 that was free a moment ago for sockets of this type;
// with a count, the first of that many free ports in a row, even (RTP and
// RTCP pairs of count / 2 streams). -1 when none is found.
inline int freePort(int type = SOCK_STREAM, int count = 1)
{
    // Below the kernel's range for port-0 binds: a socket that this process
    // or a peer binds to port 0 meanwhile (every UDP sender does) cannot take
    // it, as it could take a port the kernel had just handed out and freed.
    thread_local std::mt19937 random(std::random_device {}());
    const int bottom = 20000;
    int top = Detail::lowestEphemeralPort();
    for (int attempt = 0; attempt < 1000 && top - bottom > count; ++attempt) {
        int first = std::uniform_int_distribution<int>(bottom, top - count)(random);
        if (count > 1) {
            first &= ~1;
        }
        std::vector<int> sockets;
        bool free = true;
        for (int port = first; port < first + count && free; ++port) {
            free = Detail::bindLoopback(type, port, sockets) == port;
        }
        for (int fd : sockets) {
            close(fd);
        }
        if (free) {
            return first;
        }
    }
    return -1;
}

// A clip made by ffmpeg with these arguments (inputs, codecs, duration),
// cached in the build tree under a name derived from the command line.
inline std::string clip(const std::string& ffmpegArgs, const std::string& extension)
{
    std::string command = "ffmpeg -v error -y " + ffmpegArgs;
    std::filesystem::create_directories(STREAMSVR_RIG_CACHE);
    std::string name = "clip-" + std::to_string(std::hash<std::string>()(command)) + "." + extension;
    std::string path = std::string(STREAMSVR_RIG_CACHE) + "/" + name;
    if (Test::fileSize(path) <= 0) {
        // Made under a name of this process, so that parallel tests never
        // read a half-written clip; ffmpeg takes the format from the extension.
        std::string partial = std::string(STREAMSVR_RIG_CACHE) + "/part-" + std::to_string(getpid()) + "-" + name;
        Test::commandOutput(command + " '" + partial + "'");
        std::error_code ignored;
        std::filesystem::rename(partial, path, ignored);
    }
    return path;
}

// Four seconds of H.264 test pattern with AAC sine audio.
inline std::string h264AacClip()
{
    return clip("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
                "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -shortest",
                "mp4");
}

struct ServerOptions {
    std::string clip;
    std::string mount = "/live";
    std::string video = "h264";
    std::string audio = "aac";
    std::string transports = "tcp,udp";
    // "user:password": the mount asks for Basic or Digest authentication.
    std::string basic;
    std::string digest;
    // The address it listens on (the url's host).
    std::string address = "127.0.0.1";
    // The start of the command line that runs the server, such as a
    // network namespace of its own; empty: none.
    std::vector<std::string> launcher;
    // Seconds a session lives without a request; 0: GStreamer's default.
    int sessionTimeout = 0;
    // A file: the mount offers an ONVIF back channel that writes there.
    std::string backchannel;
    // Its coding: "pcmu" or "pcma".
    std::string backchannelCodec = "pcmu";
    // A live test pattern shared by all clients in place of the clip; a
    // client that joins makes the encoder send a key frame.
    bool live = false;
    // The clip as one media shared by all clients, which join it where it
    // plays, in place of a media of its own for each.
    bool shared = false;
};

// The GStreamer RTSP server of rtsp_server.py, listening once start is true.
class CRtspServer {
public:
    explicit CRtspServer(const ServerOptions& options)
        : m_address(options.address),
          m_mount(options.mount),
          m_port(freePort()),
          m_process(arguments(options, m_port), m_dir.path("server.out"), m_dir.path("server.err")),
          m_url(urlOf(m_port))
    {
    }

    // True once the server listens. A test beside can take the port between
    // the choice and the server's bind: the server then listens on another,
    // which port and url name from here on.
    bool start()
    {
        std::string out;
        if (!m_process.started() || !Test::eventually([&] {
                out = Test::readFile(m_dir.path("server.out"));
                return out.find('\n', out.find("ready ")) != std::string::npos;
            })) {
            return false;
        }
        m_port = std::atoi(out.c_str() + out.find("ready ") + strlen("ready "));
        m_url = urlOf(m_port);
        return m_port > 0;
    }
    int port() const { return m_port; }
    const std::string& url() const { return m_url; }
    // The process that became the server (the launcher's, while it runs).
    pid_t pid() const { return m_process.pid(); }
    // Stops (SIGSTOP) or resumes (SIGCONT) the server.
    void signal(int signal) { m_process.signal(signal); }
    std::string errors() const { return Test::readFile(m_dir.path("server.err")); }

private:
    std::string urlOf(int port) const { return "rtsp://" + m_address + ":" + std::to_string(port) + m_mount; }

    static std::vector<std::string> arguments(const ServerOptions& options, int port)
    {
        std::vector<std::string> argv = options.launcher;
        argv.insert(argv.end(), {"/usr/bin/python3", std::string(STREAMSVR_RIG_DIR) + "/rtsp_server.py", "--port",
                                 std::to_string(port), "--address", options.address, "--mount", options.mount,
                                 "--clip", options.clip, "--video", options.video, "--audio", options.audio,
                                 "--transports", options.transports, "--session-timeout",
                                 std::to_string(options.sessionTimeout), "--other-ports"});
        if (!options.basic.empty()) {
            argv.insert(argv.end(), {"--basic", options.basic});
        }
        if (!options.digest.empty()) {
            argv.insert(argv.end(), {"--digest", options.digest});
        }
        if (!options.backchannel.empty()) {
            argv.insert(argv.end(),
                        {"--backchannel", options.backchannel, "--backchannel-codec", options.backchannelCodec});
        }
        if (options.live) {
            argv.push_back("--live");
        }
        if (options.shared) {
            argv.push_back("--shared");
        }
        return argv;
    }

    Test::CTempDir m_dir{"rtspserver"};
    std::string m_address;
    std::string m_mount;
    int m_port;
    CChildProcess m_process;
    std::string m_url;
};

namespace Detail {

// Runs rtsp_tcp_client.py on url with these options; what it wrote to the
// file named by outOption, empty on failure.
inline std::string runTcpClient(const std::string& url, const std::string& options, const std::string& outOption)
{
    Test::CTempDir dir("rtspclient");
    std::string out = dir.path("out");
    Test::commandOutput("/usr/bin/python3 " + std::string(STREAMSVR_RIG_DIR) + "/rtsp_tcp_client.py --url " + url +
                        " " + options + " " + outOption + " " + out + " 2>&1");
    return Test::readFile(out);
}

} // namespace Detail

// Plays url interleaved over TCP for the given seconds (rtsp_tcp_client.py);
// every byte the client received, empty on failure.
inline std::string recordTcpPlay(const std::string& url, double seconds)
{
    return Detail::runTcpClient(url, "--seconds " + std::to_string(seconds), "--out");
}

// The session description in the server's DESCRIBE answer for url, empty on
// failure.
inline std::string describe(const std::string& url)
{
    return Detail::runTcpClient(url, "", "--describe-out");
}

// VLC serving a clip looped over RTSP from its RTP output at
// rtsp://127.0.0.1:port/x: a live source, every client joins the stream where
// it is. VLC refuses root and runs as the user nobody, which takes root: the
// clip must be readable by all.
class CVlcServer {
public:
    explicit CVlcServer(const std::string& clip)
        : m_port(freePort()),
          m_url("rtsp://127.0.0.1:" + std::to_string(m_port) + "/x"),
          m_process({"/usr/sbin/runuser", "-u", "nobody", "--", "/usr/bin/cvlc", "-I", "dummy", "-q", clip, "--loop",
                     "--sout", "#rtp{sdp=" + m_url + "}"},
                    "/dev/null", "/dev/null")
    {
    }

    // True once its description names that many media: VLC listens before
    // it knows its streams and answers DESCRIBE with 500 until then.
    bool start(size_t media)
    {
        return m_process.started() && Test::eventually([&] {
                   std::string sdp = describe(m_url);
                   size_t count = 0;
                   for (size_t at = sdp.find("\nm="); at != std::string::npos; at = sdp.find("\nm=", at + 1)) {
                       ++count;
                   }
                   return count == media;
               });
    }
    int port() const { return m_port; }
    const std::string& url() const { return m_url; }

private:
    int m_port;
    std::string m_url;
    CChildProcess m_process;
};

// The bytes of one interleaved H.264 and AAC session of the default clip,
// recorded once and cached in the build tree; empty when it cannot be had.
inline std::string cachedTcpSession()
{
    std::filesystem::create_directories(STREAMSVR_RIG_CACHE);
    std::string path = std::string(STREAMSVR_RIG_CACHE) + "/session-h264-aac.bin";
    if (Test::fileSize(path) <= 0) {
        ServerOptions options;
        options.clip = h264AacClip();
        CRtspServer server(options);
        if (!server.start()) {
            return std::string();
        }
        std::string partial = path + ".part." + std::to_string(getpid());
        Test::writeFile(partial, recordTcpPlay(server.url(), 4.0));
        std::error_code ignored;
        std::filesystem::rename(partial, path, ignored);
    }
    return Test::readFile(path);
}

// A tshark capture on the loopback of one TCP port, or of count UDP ports
// from port on, running while the object lives or until finish.
class CLoopbackCapture {
public:
    explicit CLoopbackCapture(int port, int type = SOCK_STREAM, int count = 1)
        : m_port(port),
          m_type(type),
          m_marker(markerSocket()),
          m_process({"/usr/bin/tshark", "-i", "lo", "-f", filter(port, type, count, m_marker), "-F", "pcap", "-w",
                     m_dir.path("cap.pcap")},
                    m_dir.path("tshark.out"), m_dir.path("tshark.err"))
    {
    }
    ~CLoopbackCapture()
    {
        if (m_marker != -1) {
            close(m_marker);
        }
    }
    CLoopbackCapture(const CLoopbackCapture&) = delete;
    CLoopbackCapture& operator=(const CLoopbackCapture&) = delete;

    // True once tshark captures: it announces itself a moment before it
    // does, so connections (a datagram for UDP) to the first port are probed
    // until one is written.
    bool start()
    {
        return m_process.started() && Test::eventually([this] {
                   touchPort();
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   return Test::fileSize(m_dir.path("cap.pcap")) > emptyCaptureSize;
               });
    }
    // The last packets reach tshark a while after the peers saw them, and
    // the ones still in its socket when it stops are lost: a marker
    // datagram goes to a socket of the capture's own, which the capture
    // takes too, and tshark stops once the marker is in the file. The loop
    // delivers in order, so every packet sent before it is there as well.
    void finish()
    {
        sync();
        m_process.stop(SIGINT);
    }
    // Every packet sent before the call is in the file when it returns (as
    // far as the marker got there); the capture goes on.
    void sync()
    {
        if (m_marker != -1) {
            static int markers = 0;
            std::string mark = "end of capture " + std::to_string(getpid()) + "." + std::to_string(++markers);
            sockaddr_in address = {};
            socklen_t length = sizeof(address);
            getsockname(m_marker, reinterpret_cast<sockaddr*>(&address), &length);
            Test::eventually(
                [&] {
                    sendto(m_marker, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    return Test::readFile(m_dir.path("cap.pcap")).find(mark) != std::string::npos;
                },
                60000);
        }
    }

    // Over the server's side of the stream: RTSP messages and interleaved
    // packets per channel as tshark's RTSP dissector counts them, and the
    // TCP payload bytes.
    struct Counts {
        int messages = 0;
        std::map<int, int> packets;
        long long bytes = 0;
    };
    Counts serverCounts() const
    {
        Counts counts;
        std::string base = "/usr/bin/tshark -r " + m_dir.path("cap.pcap") + " -d tcp.port==" + std::to_string(m_port) +
                           ",rtsp -Y 'tcp.srcport==" + std::to_string(m_port) + "' -T fields -E aggregator=' ' ";
        std::istringstream channels(Test::commandOutput(base + "-e rtsp.channel 2>/dev/null"));
        std::string word;
        while (channels >> word) {
            ++counts.packets[std::stoi(word, nullptr, 16)];
        }
        std::istringstream responses(Test::commandOutput(base + "-e rtsp.response 2>/dev/null"));
        std::string line;
        while (std::getline(responses, line)) {
            for (size_t at = line.find("RTSP/"); at != std::string::npos; at = line.find("RTSP/", at + 1)) {
                ++counts.messages;
            }
        }
        std::istringstream lengths(Test::commandOutput(base + "-e tcp.len 2>/dev/null"));
        long long length = 0;
        while (lengths >> length) {
            counts.bytes += length;
        }
        return counts;
    }

    // The TCP payload the server's side sent, in capture order.
    std::string serverBytes() const
    {
        std::istringstream lines(Test::commandOutput("/usr/bin/tshark -r " + m_dir.path("cap.pcap") +
                                                     " -Y 'tcp.srcport==" + std::to_string(m_port) +
                                                     " && tcp.len>0' -T fields -e tcp.payload 2>/dev/null"));
        std::string bytes;
        std::string hex;
        while (lines >> hex) {
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                if (hex[i] == ':') {
                    ++i;
                }
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            }
        }
        return bytes;
    }

    // The capture file, for other tshark questions.
    std::string path() const { return m_dir.path("cap.pcap"); }

    // A display filter that leaves out what start() sent to probe the
    // capture (its connections, or datagrams), to be joined with "&&" to a
    // question about the peers' own packets.
    std::string withoutProbes() const
    {
        if (m_probePorts.empty()) {
            return "frame";
        }
        std::string ports;
        for (int port : m_probePorts) {
            ports += (ports.empty() ? "" : ",") + std::to_string(port);
        }
        return std::string("!(") + (m_type == SOCK_DGRAM ? "udp" : "tcp") + ".port in {" + ports + "})";
    }

    // Frames that tshark's RTSP dissector marks malformed, on either side,
    // one line each, of those that also pass the display filter given. The
    // marker datagrams are left out: a dissector registered for the port the
    // kernel picked for them reads their text as its own, and finds it bad.
    std::string malformedFrames(const std::string& also = "frame") const
    {
        return Test::commandOutput("/usr/bin/tshark -r " + m_dir.path("cap.pcap") + " -d tcp.port==" +
                                   std::to_string(m_port) + ",rtsp -Y '_ws.malformed && !(udp.port==" +
                                   std::to_string(markerPort()) + ") && (" + also + ")' 2>/dev/null");
    }
    int malformed() const
    {
        const std::string out = malformedFrames();
        return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }

    // RTSP requests and interleaved packets per channel that tshark's
    // dissector finds on the client's side of the stream.
    Counts clientCounts() const
    {
        Counts counts;
        std::string base = "/usr/bin/tshark -r " + m_dir.path("cap.pcap") + " -d tcp.port==" + std::to_string(m_port) +
                           ",rtsp -Y 'tcp.dstport==" + std::to_string(m_port) + "' -T fields -E aggregator=' ' ";
        std::istringstream channels(Test::commandOutput(base + "-e rtsp.channel 2>/dev/null"));
        std::string word;
        while (channels >> word) {
            ++counts.packets[std::stoi(word, nullptr, 16)];
        }
        std::istringstream requests(Test::commandOutput(base + "-e rtsp.method 2>/dev/null"));
        while (requests >> word) {
            ++counts.messages;
        }
        return counts;
    }

private:
    // The pcap file header (24 bytes) and less than one packet.
    enum { emptyCaptureSize = 64 };

    static std::string filter(int port, int type, int count, int marker)
    {
        std::string ports = type == SOCK_DGRAM
            ? "udp portrange " + std::to_string(port) + "-" + std::to_string(port + count - 1)
            : "tcp port " + std::to_string(port);
        return marker == -1 ? ports : "(" + ports + ") or udp dst port " + std::to_string(portOf(marker));
    }

    // A UDP socket on a loopback port the kernel picked, for the marker.
    static int markerSocket()
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    static int portOf(int fd)
    {
        sockaddr_in address = {};
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    int markerPort() const { return m_marker == -1 ? 0 : portOf(m_marker); }

    // Notes the probe's own port, so that its packets can be told apart.
    void touchPort()
    {
        int fd = socket(AF_INET, m_type, 0);
        if (fd == -1) {
            return;
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        if (m_type == SOCK_DGRAM) {
            sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        } else {
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        }
        const int own = portOf(fd);
        if (own != 0) {
            m_probePorts.push_back(own);
        }
        close(fd);
    }

    Test::CTempDir m_dir{"capture"};
    int m_port;
    int m_type;
    int m_marker;
    CChildProcess m_process;
    std::vector<int> m_probePorts;
};

} // namespace Rig
} // namespace StreamSvr
} // namespace Orvik
