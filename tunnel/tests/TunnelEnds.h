// The two ends of a tunnel for the proxy-channel tests: UDP link sockets,
// a driver thread standing in for the event drivers of both ends, a TCP
// echo server for the device's own port, and TCP helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Infra3/Time.h"
#include "base/Memory/SharedPtr.h"
#include "tunnel/LinkThrough/P2PLinkThrough.h"
#include "tunnel/iceagent/IceConnInfo.h"
#include "tunnel/net/Socket.h"
#include "tunnel/tests/UdpOn.h"

namespace TunnelTest {

inline Orvik::NATTraver::IceConnInfo linkInfo(const char* localIp, int localPort, const char* peerIp, int peerPort)
{
    Orvik::NATTraver::IceConnInfo info = {};
    snprintf(info.local.ip, sizeof(info.local.ip), "%s", localIp);
    info.local.port = localPort;
    snprintf(info.peer.ip, sizeof(info.peer.ip), "%s", peerIp);
    info.peer.port = peerPort;
    return info;
}

template <typename F> bool waitFor(F done, std::chrono::seconds limit = std::chrono::seconds(120))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One end of a UDP link as a link-through hands it on.
inline Orvik::Tou::LinkThroughResult linkEnd(
    const char* localIp, int localPort, const char* peerIp, int peerPort, const std::string& peerId)
{
    Orvik::Tou::LinkThroughResult link;
    // A port a closed link held stays taken while the stack's reactor is
    // still inside its last wait on it.
    int fd = -1;
    waitFor([&] { return (fd = udpOn(localIp, localPort, 4 << 20)) >= 0; });
    link.socket = Orvik::Memory::TSharedPtr<Orvik::NATTraver::Socket>(new Orvik::NATTraver::Socket(fd, true));
    link.connection = linkInfo(localIp, localPort, peerIp, peerPort);
    link.peerId = peerId;
    link.peerVersion = "5.0.0";
    link.localPort = static_cast<uint16_t>(localPort);
    return link;
}


// Runs the periodic work of both ends: each step every 10 ms, each
// long-time step once a second (a step answering false is dropped, as the
// owners release a dead channel). Any thread adds, steps too: m_addLock
// guards the entries still to join, m_lock the running list.
class CPump {
public:
    typedef std::function<void()> Step;
    typedef std::function<bool(uint64_t)> LongStep;

    CPump()
        : m_thread([this] { run(); })
    {
    }
    ~CPump()
    {
        m_stop = true;
        m_thread.join();
    }
    void add(const Step& step, const LongStep& longStep)
    {
        std::lock_guard<std::mutex> guard(m_addLock);
        m_added.push_back(Entry { step, longStep });
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::lock_guard<std::mutex> added(m_addLock);
        m_entries.clear();
        m_added.clear();
    }

private:
    struct Entry {
        Step step;
        LongStep longStep;
    };
    void run()
    {
        uint64_t last = Orvik::Infra::CTime::monotonicMilliseconds();
        while (!m_stop) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                {
                    std::lock_guard<std::mutex> added(m_addLock);
                    m_entries.splice(m_entries.end(), m_added);
                }
                uint64_t now = Orvik::Infra::CTime::monotonicMilliseconds();
                bool longTime = now >= last + 1000;
                if (longTime) {
                    last = now;
                }
                for (auto it = m_entries.begin(); it != m_entries.end();) {
                    if (longTime && it->longStep && !it->longStep(now)) {
                        it = m_entries.erase(it);
                        continue;
                    }
                    it->step();
                    ++it;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::mutex m_lock;
    std::list<Entry> m_entries;
    std::mutex m_addLock;
    std::list<Entry> m_added;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

inline int tcpListen(const char* ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int tcpConnect(const char* ip, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection as the mapped port accepts it: the test's end and the
// accepted descriptor that a client session takes over.
struct Accepted {
    int mine = -1;
    int accepted = -1;
};

inline Accepted acceptOne(int listenFd, int port)
{
    Accepted a;
    a.mine = tcpConnect("127.0.0.1", port);
    a.accepted = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return a;
}

// Echoes every connection on ip:port until its peer closes; stalled: it
// accepts and never reads; closing: it closes each connection at once.
class CEchoServer {
public:
    enum Mode { echoing, stalled, closing };
    explicit CEchoServer(int port, Mode mode = echoing, const char* ip = "127.0.0.1")
        : m_fd(tcpListen(ip, port))
        , m_mode(mode)
        , m_thread([this] { run(); })
    {
    }
    ~CEchoServer()
    {
        m_stop = true;
        m_thread.join();
        for (std::thread& t : m_connections) {
            t.join();
        }
        close(m_fd);
        for (int fd : m_kept) {
            close(fd);
        }
    }
    bool ok() const { return m_fd >= 0; }
    int accepted() const { return m_accepted; }
    // Echoing connections still open.
    int connections() const { return m_open; }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p = { m_fd, POLLIN, 0 };
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            ++m_accepted;
            if (m_mode == stalled) {
                m_kept.push_back(c);
                continue;
            }
            if (m_mode == closing) {
                close(c);
                continue;
            }
            ++m_open;
            m_connections.emplace_back([this, c] { echo(c); });
        }
    }
    void echo(int c)
    {
        std::vector<char> buffer(65536);
        while (!m_stop) {
            pollfd p = { c, POLLIN, 0 };
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = recv(c, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            for (ssize_t sent = 0; sent < n && !m_stop;) {
                ssize_t w = send(c, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) {
                    break;
                }
                sent += w;
            }
        }
        close(c);
        --m_open;
    }
    int m_fd;
    Mode m_mode;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_accepted { 0 };
    std::atomic<int> m_open { 0 };
    std::vector<std::thread> m_connections;
    std::vector<int> m_kept;
    std::thread m_thread;
};

// The bytes of stream `seed` at any offset: what a writer sends and its
// reader checks.
inline uint8_t streamByte(uint32_t seed, uint64_t offset)
{
    uint64_t x = (offset / 8 + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(seed) << 32);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> ((offset % 8) * 8));
}

// Sends `bytes` of stream seed on fd and reads them back, checking every
// byte; the number of bytes read back whole and equal.
inline uint64_t echoRoundTrip(int fd, uint32_t seed, uint64_t bytes, std::chrono::seconds limit)
{
    std::atomic<bool> failed { false };
    auto end = std::chrono::steady_clock::now() + limit;
    std::thread writer([&] {
        std::vector<uint8_t> out(32768);
        for (uint64_t sent = 0; sent < bytes && !failed;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes - sent));
            for (size_t i = 0; i < n; ++i) {
                out[i] = streamByte(seed, sent + i);
            }
            size_t done = 0;
            while (done < n && !failed) {
                pollfd p = { fd, POLLOUT, 0 };
                if (poll(&p, 1, 100) <= 0) {
                    if (std::chrono::steady_clock::now() > end) {
                        failed = true;
                    }
                    continue;
                }
                ssize_t w = send(fd, out.data() + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN) {
                    failed = true;
                }
                done += w > 0 ? static_cast<size_t>(w) : 0;
            }
            sent += n;
        }
    });
    std::vector<uint8_t> in(65536);
    uint64_t got = 0;
    while (got < bytes && !failed) {
        pollfd p = { fd, POLLIN, 0 };
        if (poll(&p, 1, 100) <= 0) {
            if (std::chrono::steady_clock::now() > end) {
                failed = true;
            }
            continue;
        }
        ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) {
                continue;
            }
            failed = true;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (in[static_cast<size_t>(i)] != streamByte(seed, got + static_cast<uint64_t>(i))) {
                failed = true;
                break;
            }
        }
        if (!failed) {
            got += static_cast<uint64_t>(n);
        }
    }
    failed = failed || got < bytes;
    writer.join();
    return got;
}

// echoRoundTrip on every session at once, session i with seed i + 1; what
// each read back.
inline std::vector<uint64_t> echoInParallel(const std::vector<int>& fds, uint64_t bytes, std::chrono::seconds limit)
{
    std::vector<uint64_t> got(fds.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < fds.size(); ++i) {
        runs.emplace_back([&, i] { got[i] = echoRoundTrip(fds[i], static_cast<uint32_t>(i + 1), bytes, limit); });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    return got;
}

// A number from the environment, or the fallback when unset.
inline uint64_t envNumber(const char* name, uint64_t fallback)
{
    const char* v = getenv(name);
    return v != nullptr ? strtoull(v, nullptr, 10) : fallback;
}

// The md5 column of ffmpeg's framemd5 lines of the first video stream.
inline std::vector<std::string> videoFrames(const std::string& text)
{
    std::vector<std::string> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line.compare(0, 2, "0,") != 0) {
            continue;
        }
        frames.push_back(line.substr(line.rfind(',') + 1));
    }
    return frames;
}

} // namespace TunnelTest
