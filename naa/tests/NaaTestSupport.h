// Helpers shared by the adaptive send library's tests: real media frames, a
// loopback TCP connection and an encoder that keeps the settings written.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "naa/EncodeConfig.h"
#include "naa/MediaFrameInterface.h"
#include "streamsvr/transport/NAAMediaFrameImpl.h"

namespace Orvik {
namespace Test {

// A frame of bytes whose first four carry the sequence.
inline Memory::TSharedPtr<NetAutoAdaptor::IMediaFrame> naaFrame(int level, int bytes, int sequence, int64_t pushTime)
{
    StreamSvr::CMediaFrame media(static_cast<size_t>(bytes), StreamSvr::CMediaFrame::memoryPacket);
    media.resize(static_cast<size_t>(bytes));
    for (int i = 0; i < bytes; ++i) {
        media.getBuffer()[i] = static_cast<uint8_t>(i < 4 ? sequence >> (8 * i) : i);
    }
    Memory::TSharedPtr<NetAutoAdaptor::IMediaFrame> frame(new StreamSvr::CNAAMediaFrameImpl(media));
    frame->setLevel(level);
    frame->setSequence(sequence);
    frame->setPushTime(pushTime);
    return frame;
}

// A TCP socket listening on 127.0.0.1 (one connection waiting at most) and
// the address it took.
inline int listenLoopback(sockaddr_in& addr)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener, 1);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return listener;
}

// A connected pair on 127.0.0.1; the writer does not block.
struct CLoopbackPair {
    int writer = -1;
    int reader = -1;

    CLoopbackPair()
    {
        sockaddr_in addr;
        int listener = listenLoopback(addr);
        writer = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        reader = accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~CLoopbackPair()
    {
        ::close(writer);
        ::close(reader);
    }
    CLoopbackPair(const CLoopbackPair&) = delete;
    CLoopbackPair& operator=(const CLoopbackPair&) = delete;

    // Everything the reader can get without waiting.
    std::vector<uint8_t> drain()
    {
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        for (ssize_t n; (n = recv(reader, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0;) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }
};

// An encoder whose bit rate is what was last written. Any thread.
class CTestEncoder : public NetAutoAdaptor::IEncodeConfig {
public:
    CTestEncoder(int32_t configured, int32_t minimum) : m_configured(configured), m_minimum(minimum)
    {
        m_current = configured;
    }

    int getTmpConfig(int, int, NetAutoAdaptor::EncodeSettings& settings) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_refuse) {
            return -1;
        }
        settings = settingsFor(m_current);
        return 0;
    }
    int setEncodeConfig(int, int, NetAutoAdaptor::EncodeSettings settings) override
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        ++m_waitingWrites;
        m_released.wait(guard, [this] { return !m_holdWrites; });
        --m_waitingWrites;
        if (m_refuse) {
            return -1;
        }
        m_current = settings.bitrate();
        m_written.push_back(m_current);
        return 0;
    }
    int getEncodeConfig(int, int, NetAutoAdaptor::EncodeSettings& settings) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_refuse) {
            return -1;
        }
        settings = settingsFor(m_configured);
        return 0;
    }
    int GetBitrateRange(int, int, int32_t& minimum, int32_t& maximum) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_refuse) {
            return -1;
        }
        // Any answer but 0 is a failure; -1 also fails the whole update.
        if (m_rangeFails) {
            return 1;
        }
        minimum = m_minimum;
        maximum = m_configured;
        return 0;
    }

    // While held, writes wait in the encoder: its caller is kept busy.
    void holdWrites(bool on)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_holdWrites = on;
        m_released.notify_all();
    }
    int waitingWrites()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_waitingWrites;
    }
    void refuse(bool on)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_refuse = on;
    }
    void failRange(bool on)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_rangeFails = on;
    }
    int32_t current()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_current;
    }
    std::vector<int32_t> written()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_written;
    }

private:
    static NetAutoAdaptor::EncodeSettings settingsFor(int32_t bitrate)
    {
        NetAutoAdaptor::EncodeSettings settings;
        settings.values[0] = 1920;
        settings.values[1] = 25;
        settings.setBitrate(bitrate);
        return settings;
    }

    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holdWrites = false;
    int m_waitingWrites = 0;
    const int32_t m_configured;
    const int32_t m_minimum;
    int32_t m_current = 0;
    bool m_refuse = false;
    bool m_rangeFails = false;
    std::vector<int32_t> m_written;
};

} // namespace Test
} // namespace Orvik
