// An RTSP server for the client tests, made of our request reader and reply
// builder, on a free port of 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "streamapp/rtsp/RtspParser.h"
#include "streamapp/rtsp/RtspRspParser.h"
#include "streamsvr/tests/RtspRequestSupport.h"
#include "streamsvr/tests/rig/RtspServerRig.h"

namespace Orvik {
namespace StreamApp {
namespace ReplyTest {

// A listening TCP socket on a free port of 127.0.0.1.
inline int listenLoopback(int& port, int backlog = 8)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// One video section; its control names the first track.
inline std::string oneTrackDescription()
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=clip\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
}

// A reply to the request with its CSeq: the status line ("200 OK") and
// more header lines, each ending in CRLF.
inline std::string statusReply(const std::string& request, const std::string& statusLine, const std::string& more = "")
{
    return "RTSP/1.0 " + statusLine + "\r\nCSeq: " + TransportTest::header(request, "CSeq") + "\r\n" + more + "\r\n";
}

// The request's URL, from its request line.
inline std::string urlOf(const std::string& request)
{
    size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

// A GET_PARAMETER the server sends with a notice as its body.
inline std::string noticeRequest(const std::string& url, int cseq, const std::string& contentType, const std::string& body)
{
    return "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An RTSP server made of the request reader and the reply builder: every
// request is read into the record and answered, interleaved packets from the
// client are passed over. With a challenge, a request without Authorization
// is answered 401 with it. The client's replies to requests the server sent
// (in an Answer) are kept. Runs until the object ends.
class CReplyServer {
public:
    // The text to send instead of the built reply to a request (method,
    // request text), or empty for the built one; "-" sends nothing.
    typedef std::function<std::string(int, const std::string&)> Answer;

    explicit CReplyServer(const std::string& sdp, const std::string& challenge = std::string(),
        const Answer& answer = Answer())
        : m_listen(listenLoopback(m_port))
        , m_challenge(challenge)
        , m_answer(answer)
    {
        m_info.userAgent = "RtspPeersTest";
        m_info.describeReply.contentType = "application/sdp";
        m_info.describeReply.body = sdp;
        m_thread = std::thread([this] { run(); });
    }
    ~CReplyServer() { stop(); }
    CReplyServer(const CReplyServer&) = delete;
    CReplyServer& operator=(const CReplyServer&) = delete;

    // Before a client connects: every SETUP answer names this SSRC, and
    // afterPlay is called with the connection once a PLAY answer went out.
    void setSsrc(uint32_t ssrc) { m_ssrc = ssrc; }
    void setAfterPlay(const std::function<void(int)>& afterPlay) { m_afterPlay = afterPlay; }
    int port() const { return m_port; }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/live"; }
    bool played() const { return m_played; }
    // After stop: the record, and each request's method and the status answered.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
            close(m_listen);
        }
    }
    const RtspInfo& info() const { return m_info; }
    const std::vector<std::pair<int, int>>& answered() const { return m_answered; }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    std::vector<std::string> replies() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_replies;
    }

private:
    // Serves one connection after the other (the capture's probes come first).
    void run()
    {
        while (!m_stop) {
            struct pollfd ready = { m_listen, POLLIN, 0 };
            if (poll(&ready, 1, 50) == 1) {
                int client = accept(m_listen, nullptr, nullptr);
                serve(client);
                close(client);
            }
        }
    }

    void serve(int client)
    {
        std::string pending;
        while (!m_stop) {
            struct pollfd ready = { client, POLLIN, 0 };
            if (poll(&ready, 1, 50) != 1) {
                continue;
            }
            char buffer[65536];
            ssize_t got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                return;
            }
            pending.append(buffer, static_cast<size_t>(got));
            while (answerOne(client, pending)) { }
        }
    }

    // Takes one whole packet or request off pending; false when none is whole.
    bool answerOne(int client, std::string& pending)
    {
        // Line ends between messages are passed over, as servers do.
        size_t first = pending.find_first_not_of("\r\n");
        pending.erase(0, first == std::string::npos ? pending.size() : first);
        if (pending.size() >= 4 && pending[0] == '$') {
            size_t packet = 4 + (static_cast<uint8_t>(pending[2]) << 8 | static_cast<uint8_t>(pending[3]));
            if (pending.size() < packet) {
                return false;
            }
            pending.erase(0, packet);
            return true;
        }
        RtspMsgInfo message;
        int kind = m_parser.preParse(pending.data(), static_cast<int>(pending.size()), message);
        if (kind == CRtspParser::parseIncomplete || pending.empty()) {
            return false;
        }
        if (kind == CRtspParser::parseResponse) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_replies.push_back(pending.substr(0, message.totalLength));
            pending.erase(0, message.totalLength);
            return true;
        }
        if (kind != CRtspParser::parseRequest) {
            ADD_FAILURE() << "not a request: " << pending;
            pending.clear();
            return false;
        }
        std::string text = pending.substr(0, message.totalLength);
        pending.erase(0, message.totalLength);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(text);
        }
        std::string replaced = m_answer ? m_answer(message.method, text) : std::string();
        if (!replaced.empty()) {
            if (replaced != "-") {
                send(client, replaced.data(), replaced.size(), MSG_NOSIGNAL);
            }
            return true;
        }
        Orvik::NetFramework::StrParser reader(text.c_str());
        if (!m_challenge.empty() && CRtspParser::getHeaderValue(reader, "Authorization:", nullptr, 0) < 0) {
            std::unique_ptr<char[]> reply
                = m_parser.getStatusReply(401, message.cseq, m_info, { { "WWW-Authenticate", m_challenge, 'r' } });
            m_answered.emplace_back(message.method, 401);
            send(client, reply.get(), strlen(reply.get()), MSG_NOSIGNAL);
            return true;
        }
        int status = m_parser.parseRequest(message.cseq, text.c_str(), message.method, &m_info);
        if (status == 200 && message.method == rtspSetup) {
            TransportInfo& transport = m_info.setupReplies.back().transport;
            if (m_ssrc != 0) {
                transport.ssrc = m_ssrc;
            }
            if (transport.transMode == TransportInfo::udpUnicast) {
                int first = StreamSvr::Rig::freePort(SOCK_DGRAM, 2);
                transport.serverPort[0] = static_cast<uint32_t>(first);
                transport.serverPort[1] = static_cast<uint32_t>(first + 1);
            }
        }
        std::unique_ptr<char[]> reply = status == 200 ? m_parser.getReply(status, message.cseq, &m_info, message.method)
                                                      : m_parser.getStatusReply(status, message.cseq, m_info);
        if (reply == nullptr) {
            status = 551;
            reply = m_parser.getStatusReply(status, message.cseq, m_info);
        }
        m_answered.emplace_back(message.method, status);
        send(client, reply.get(), strlen(reply.get()), MSG_NOSIGNAL);
        if (message.method == rtspPlay) {
            m_played = true;
            if (m_afterPlay) {
                m_afterPlay(client);
            }
        }
        return true;
    }

    int m_port = 0;
    int m_listen;
    const std::string m_challenge;
    const Answer m_answer;
    CRtspRspParser m_parser;
    RtspInfo m_info;
    std::vector<std::pair<int, int>> m_answered;
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_replies;
    std::atomic<bool> m_played { false };
    std::atomic<uint32_t> m_ssrc { 0 };
    std::function<void(int)> m_afterPlay;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace ReplyTest
} // namespace StreamApp
} // namespace Orvik
