// A device's RTSP server scripted by the test, on an address of 127.0.0.0/8
// other than 127.0.0.1 (so the players use transport type 4): it answers
// OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER and TEARDOWN, and
// while played sends its recording as RTP packets of whole VXAV frames on
// interleaved channel 0, at a frame rate faster than real time. A PLAY with
// a range starts again at that second (25 frames a second), one without
// resumes. At the end it tells "File Over" by a GET_PARAMETER notice, and
// may then tell "Internal Error".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vxplay/tests/VxPlayTestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace Player {
namespace Test {

// Plays the device's side of one RTSP connection at a time over real TCP, so a test can drive a
// player and then inspect what it asked for. The accept thread cuts the incoming bytes into
// requests and answers them, while a second thread per connection sends the frames. The two meet
// in the play flag, the end flag and the next frame index under one mutex, and PLAY wakes the
// sender. Position and end flag outlive a connection, so a later client resumes where the last one
// stopped unless its PLAY names a range.
class CScriptedDevice {
public:
    // frames: the recording, a frame a block; fps: the rate it is sent at.
    CScriptedDevice(std::vector<VxPlay::Test::Bytes> frames, int fps, const std::string& address = "127.0.0.2")
        : m_frames(std::move(frames)), m_fps(fps), m_address(address)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // A free port may still be taken on this address, so a failed bind tries another on the
        // same socket. If every attempt fails, port() stays 0.
        for (int attempt = 0; attempt < 100 && m_port <= 0; ++attempt) {
            const int port = StreamSvr::Rig::freePort();
            sockaddr_in where = {};
            where.sin_family = AF_INET;
            where.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address.c_str(), &where.sin_addr);
            if (bind(m_listen, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0) {
                m_port = port;
            }
        }
        listen(m_listen, 4);
        // Started last, because run() uses the listening socket and the other members at once.
        m_thread = std::thread([this] { run(); });
    }
    ~CScriptedDevice()
    {
        // A sender just about to wait could miss this notify. It still ends, because serve() sees
        // m_stop within its 50 ms poll and wakes it again through m_connectionOver.
        m_stop = true;
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        // Closed only after the join, since run() polls this descriptor until it ends.
        close(m_listen);
    }
    CScriptedDevice(const CScriptedDevice&) = delete;
    CScriptedDevice& operator=(const CScriptedDevice&) = delete;

    std::string url() const { return "rtsp://" + m_address + ":" + std::to_string(m_port) + "/record"; }
    int port() const { return m_port; }
    // After "File Over", a failure notice too.
    void failAfterEnd() { m_failAfterEnd = true; }
    // The request texts, in order.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int count(const std::string& method)
    {
        int n = 0;
        for (const std::string& request : requests()) {
            // The space after the name makes the whole method match, not just a prefix of a longer
            // one.
            n += request.compare(0, method.size() + 1, method + " ") == 0 ? 1 : 0;
        }
        return n;
    }
    size_t sentFrames() const { return m_sentFrames; }
    bool ended() const { return m_ended; }
    // The client closed its connection.
    bool closed() const { return m_closed; }

private:
    void run()
    {
        while (!m_stop) {
            pollfd ready = {m_listen, POLLIN, 0};
            // The 50 ms limit lets the loop notice m_stop when no client comes. A second client
            // waits in the backlog until serve() returns.
            if (poll(&ready, 1, 50) == 1) {
                const int client = accept(m_listen, nullptr, nullptr);
                if (client >= 0) {
                    serve(client);
                    close(client);
                }
            }
        }
    }

    void serve(int client)
    {
        m_closed = false;
        std::thread sender([this, client] { send(client); });
        std::string pending;
        while (!m_stop) {
            pollfd ready = {client, POLLIN, 0};
            if (poll(&ready, 1, 50) != 1) {
                continue;
            }
            char buffer[65536];
            const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<size_t>(got));
            // One read may hold several requests or only part of one, so whole ones are taken
            // until none is left and the rest waits for the next read.
            while (takeOne(client, pending)) {
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connectionOver = true;
            m_closed = true;
        }
        m_wake.notify_all();
        // The sender must be gone before m_connectionOver is cleared, or it could miss the end and
        // go on, and before run() closes the descriptor it writes to.
        sender.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connectionOver = false;
        m_playing = false;
    }

    // One whole request or interleaved packet off pending; false when none is whole.
    bool takeOne(int client, std::string& pending)
    {
        if (!pending.empty() && pending[0] == '$') {
            if (pending.size() < 4) {
                return false;
            }
            // An interleaved packet is '$', a channel byte and a big-endian 16-bit length: length
            // bytes 00 1C give 4 + 28 = 32 bytes to drop. The casts keep bytes above 0x7F from
            // turning negative.
            const size_t size = 4 + (static_cast<uint8_t>(pending[2]) << 8 | static_cast<uint8_t>(pending[3]));
            if (pending.size() < size) {
                return false;
            }
            pending.erase(0, size);
            return true;
        }
        const size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) {
            return false;
        }
        size_t size = end + 4;
        // Only the header part is searched, so text in a body cannot pass for a Content-Length.
        const std::string length = header(pending.substr(0, size), "Content-Length");
        size += length.empty() ? 0 : static_cast<size_t>(std::stoul(length));
        if (pending.size() < size) {
            return false;
        }
        const std::string request = pending.substr(0, size);
        pending.erase(0, size);
        answer(client, request);
        return true;
    }

    static std::string header(const std::string& text, const std::string& name)
    {
        // The leading line break ties the match to the start of a header line, so the request line
        // is never matched. Case matters.
        const size_t at = text.find("\r\n" + name + ":");
        if (at == std::string::npos) {
            return std::string();
        }
        // Skips the line break (2), the name and the colon (1).
        size_t begin = at + 3 + name.size();
        while (begin < text.size() && text[begin] == ' ') {
            ++begin;
        }
        return text.substr(begin, text.find("\r\n", begin) - begin);
    }

    void answer(int client, const std::string& request)
    {
        const std::string method = request.substr(0, request.find(' '));
        // Left before the request is recorded, so requests() and count() see only what the client
        // asked for.
        if (request.compare(0, 5, "RTSP/") == 0) {
            // The client's answer to a notice.
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
        }
        std::string more;
        std::string body;
        if (method == "OPTIONS") {
            more = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, TEARDOWN\r\n";
        } else if (method == "DESCRIBE") {
            body = "v=0\r\no=- 1 1 IN IP4 " + m_address + "\r\ns=record\r\nc=IN IP4 " + m_address +
                   "\r\nt=0 0\r\na=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=control:trackID=0\r\n";
            // The trailing slash makes the relative control "trackID=0" resolve below the URL.
            more = "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\n";
        } else if (method == "SETUP") {
            more = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=11223344\r\nSession: 4711;timeout=60\r\n";
        } else if (method == "PLAY") {
            const std::string range = header(request, "Range");
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (range.compare(0, 4, "npt=") == 0) {
                    // stod stops at the dash: "npt=3.2-" gives 3.2 * 25 = frame 80. Only this
                    // branch clears m_ended, so after the end a PLAY without a range sends
                    // nothing.
                    m_next = static_cast<size_t>(std::stod(range.substr(4)) * 25.0);
                    m_ended = false;
                }
                m_playing = true;
            }
            more = "Session: 4711\r\nRange: npt=0.000-\r\n";
        } else if (method == "PAUSE") {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A frame the sender has already picked still goes out, possibly after this reply.
            m_playing = false;
            more = "Session: 4711\r\n";
        } else {
            // TEARDOWN lands here too: it is acknowledged, but sending goes on until a PAUSE, the
            // end of the recording or the close of the connection.
            more = "Session: 4711\r\n";
        }
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + header(request, "CSeq") + "\r\n" + more;
        if (!body.empty()) {
            reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        reply += "\r\n" + body;
        write(client, reply);
        // Notified after the reply is written, so a waiting sender normally starts its frames
        // behind the PLAY answer.
        m_wake.notify_all();
    }

    void write(int client, const std::string& bytes)
    {
        // Replies and frames come from two threads. The lock keeps each message whole, as bytes
        // mixed into a packet would break the client's framing.
        std::lock_guard<std::mutex> lock(m_writeMutex);
        ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The frame as RTP packets of at most 60000 bytes, the last one marked.
    std::string packets(size_t index)
    {
        const VxPlay::Test::Bytes& frame = m_frames[index];
        std::string out;
        for (size_t at = 0; at < frame.size();) {
            // A frame of 130000 bytes becomes 60000, 60000 and 10000, with the marker bit on the
            // third. With the 12-byte header a packet stays within the 16-bit length field.
            const size_t size = std::min<size_t>(60000, frame.size() - at);
            const bool last = at + size == frame.size();
            std::string rtp(12, '\0');
            rtp[0] = static_cast<char>(0x80);
            rtp[1] = static_cast<char>((last ? 0x80 : 0) | 96);
            rtp[2] = static_cast<char>(m_sequence >> 8);
            rtp[3] = static_cast<char>(m_sequence);
            // 90000 Hz / 25 = 3600 ticks a frame, whatever m_fps is: frame 25 is stamped 90000,
            // one second. All packets of a frame share the stamp.
            const uint32_t stamp = static_cast<uint32_t>(index * 3600);
            for (int i = 0; i < 4; ++i) {
                rtp[4 + i] = static_cast<char>(stamp >> (24 - 8 * i));
                rtp[8 + i] = static_cast<char>(0x11223344u >> (24 - 8 * i));
            }
            ++m_sequence;
            rtp.append(reinterpret_cast<const char*>(frame.data() + at), size);
            const size_t length = rtp.size();
            // The explicit size 2 keeps the zero channel byte in the string. A full packet of
            // 60012 bytes has length bytes EA 6C.
            out += std::string("$\0", 2) + static_cast<char>(length >> 8) + static_cast<char>(length) + rtp;
            at += size;
        }
        return out;
    }

    void send(int client)
    {
        // At 100 fps the gap is 10000 microseconds. m_fps must not be 0.
        const auto gap = std::chrono::microseconds(1000000 / m_fps);
        int cseq = 100;
        for (;;) {
            size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_connectionOver || m_stop || (m_playing && !m_ended); });
                if (m_connectionOver || m_stop) {
                    return;
                }
                index = m_next;
                if (index >= m_frames.size()) {
                    // Set under the lock before the notices go out, so they are sent once and the
                    // next wait holds until a PLAY with a range. ended() can thus be true slightly
                    // before the client hears of it.
                    m_ended = true;
                }
            }
            if (index >= m_frames.size()) {
                notice(client, cseq++, "OffLine:File Over");
                if (m_failAfterEnd) {
                    notice(client, cseq++, "OffLine:Internal Error");
                }
                continue;
            }
            write(client, packets(index));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // A PLAY with a range may have moved m_next during the write. If frame 40 was
                // going out and m_next is now 0, it stays 0 and the seek is kept.
                if (m_next == index) {
                    m_next = index + 1;
                }
            }
            // Counts every frame sent, including those repeated after a seek.
            ++m_sentFrames;
            std::this_thread::sleep_for(gap);
        }
    }

    void notice(int client, int cseq, const std::string& body)
    {
        write(client, "GET_PARAMETER " + url() + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                          "\r\nSession: 4711\r\nContent-Type: text/parameters\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    const std::vector<VxPlay::Test::Bytes> m_frames;
    const int m_fps;
    const std::string m_address;
    int m_listen = -1;
    int m_port = 0;
    // Guards the requests, the play and connection flags, m_next and changes of m_ended. It is
    // never held during a socket write.
    std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_requests;
    bool m_playing = false;
    bool m_connectionOver = false;
    std::atomic<bool> m_ended{false};
    size_t m_next = 0;
    // Needs no lock, as only the sender uses it and one sender is joined before the next starts.
    // It runs on across seeks and wraps from 65535 to 0.
    uint16_t m_sequence = 0;
    std::atomic<size_t> m_sentFrames{0};
    std::atomic<bool> m_failAfterEnd{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace Test
} // namespace Player
} // namespace Orvik
