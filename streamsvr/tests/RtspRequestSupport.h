// Helpers of the tests that talk RTSP to a real server over an interleaved
// channel: the connection, text frames, header values and a requester that
// sends each request as a command and waits for its reply.
#pragma once

#include <cstring>
#include <poll.h>
#include <regex>
#include <string>

#include "base/Memory/SharedPtr.h"
#include "base/tests/TestSupport.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "net/NetFramework/SockStream.h"
#include "streamsvr/tests/TransportSupport.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/util/MediaFrame.h"

namespace TransportTest {

// A connected stream socket to 127.0.0.1:port, or an empty pointer.
inline Orvik::Memory::TSharedPtr<Orvik::NetFramework::CSock> connectTo(int port)
{
    auto* stream = new Orvik::NetFramework::CSockStream;
    Orvik::Memory::TSharedPtr<Orvik::NetFramework::CSock> sock(stream);
    Orvik::NetFramework::CSockAddrStorage address("127.0.0.1", static_cast<uint16_t>(port));
    if (stream->Connect(&address) != 0) {
        return Orvik::Memory::TSharedPtr<Orvik::NetFramework::CSock>();
    }
    struct pollfd fd = { stream->GetHandle(), POLLOUT, 0 };
    if (poll(&fd, 1, 10000) != 1 || stream->GetConnectStatus() != 0) {
        return Orvik::Memory::TSharedPtr<Orvik::NetFramework::CSock>();
    }
    return sock;
}

inline Orvik::StreamSvr::CMediaFrame textFrame(const std::string& text)
{
    Orvik::StreamSvr::CMediaFrame frame(text.size(), Orvik::StreamSvr::CMediaFrame::memoryPacket);
    frame.resize(text.size());
    std::memcpy(frame.getBuffer(), text.data(), text.size());
    return frame;
}

inline std::string header(const std::string& message, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(message, match, std::regex(name + ": *([^;\r]+)", std::regex::icase))) {
        return match[1];
    }
    return std::string();
}

// One RTSP session driven by the test through sendCommand; the replies
// reach the recorder through the channel's command callback.
class CRtspRequester {
public:
    CRtspRequester(Orvik::StreamSvr::CTransportChannelInterleave* channel, CRecorder& recorder)
        : m_channel(channel)
        , m_recorder(recorder)
    {
    }

    // The reply's text, empty when none came.
    std::string request(const std::string& method, const std::string& url, const std::string& extra = "")
    {
        size_t before = m_recorder.calls().size();
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_cseq) + "\r\n" + extra;
        if (!m_session.empty()) {
            text += "Session: " + m_session + "\r\n";
        }
        text += "\r\n";
        Orvik::StreamSvr::CMediaFrame frame = textFrame(text);
        if (m_channel->sendCommand(frame) != static_cast<int>(text.size())) {
            return std::string();
        }
        if (!Orvik::Test::eventually([&] { return m_recorder.calls().size() > before; })) {
            return std::string();
        }
        std::string reply = m_recorder.calls()[before].bytes;
        if (m_session.empty()) {
            m_session = header(reply, "Session");
        }
        return reply;
    }

private:
    Orvik::StreamSvr::CTransportChannelInterleave* m_channel;
    CRecorder& m_recorder;
    int m_cseq = 0;
    std::string m_session;
};

} // namespace TransportTest
