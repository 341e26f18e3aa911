// What the talker tests share: a listener that reacts as the window manager
// does (sound on and microphone open on the PLAY answer), the talk info
// JSON, a talker whose sends and closes the test can watch and hold, and a
// writer that keeps the microphone's pipe source fed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/TestSupport.h"
#include "player/talk/RTSPTalker.h"
#include "window/videowindowmanager/ITalkerListener.h"

namespace Orvik {
namespace Player {
namespace Test {

class CTalkListener : public ITalkerListener {
public:
    // The talker the reaction goes to; none: the listener only notes.
    explicit CTalkListener(ITalker* talker = nullptr) : m_talker(talker) {}

    void onPlayReady() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(-1);
        }
        ITalker* talker = m_talker;
        if (talker != nullptr) {
            talker->playSound();
            talker->openAudioRecord();
        }
    }
    void onState(int state) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(state);
    }
    // The states heard, -1 for onPlayReady.
    std::vector<int> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool waitFor(int event, size_t times = 1) const
    {
        return Orvik::Test::eventually(
            [&] {
                size_t n = 0;
                for (int e : events()) {
                    n += e == event ? 1 : 0;
                }
                return n >= times;
            },
            60000);
    }
    void setTalker(ITalker* talker) { m_talker = talker; }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_events;
    std::atomic<ITalker*> m_talker;
};

inline std::string talkJson(const std::string& url, int encodeType, int packType = 0, const std::string& more = "")
{
    return "{\"identify\": 2, \"url\": \"" + url + "\", \"encodeType\": " + std::to_string(encodeType) +
           ", \"sampleRate\": 8000, \"sampleDepth\": 16, \"packType\": " + std::to_string(packType) + more + "}";
}

// An RTSP talker that notes its sends and closes; hold() stops the next
// send (a block in flight on the capture thread) until release(). Tests
// stop it before they delete it.
class CWatchedTalker : public RTSPTalker {
public:
    // Its own members go before the talker's destructor closes the capture.
    ~CWatchedTalker() override { closeOpenCapture(); }

    int sendData(const unsigned char* bytes, int reserved, int length) override
    {
        if (m_hold.exchange(false)) {
            m_held = true;
            Orvik::Test::eventually([&] { return m_release.load(); }, 120000);
            m_closedUnderBlock = m_streamClosed.load();
        }
        const int result = RTSPTalker::sendData(bytes, reserved, length);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lengths.push_back(result == 1 ? length : -length);
        return result;
    }
    int closeStream(int limit) override
    {
        m_streamClosed = true;
        return RTSPTalker::closeStream(limit);
    }
    int closeAudioRecord() override
    {
        m_captureClosing = true;
        return RTSPTalker::closeAudioRecord();
    }

    // Lengths of the packets given to sendData: negative when not sent.
    std::vector<int> lengths() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lengths;
    }
    size_t sent() const
    {
        size_t n = 0;
        for (int length : lengths()) {
            n += length > 0 ? 1 : 0;
        }
        return n;
    }
    void hold() { m_hold = true; }
    bool held() const { return m_held; }
    void release() { m_release = true; }
    bool streamClosed() const { return m_streamClosed; }
    bool captureClosing() const { return m_captureClosing; }
    // The session was closed while a held block was in flight.
    bool closedUnderBlock() const { return m_closedUnderBlock; }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_lengths;
    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_streamClosed{false};
    std::atomic<bool> m_captureClosing{false};
    std::atomic<bool> m_closedUnderBlock{false};
};

// Feeds a pipe source with the block over and over, a little faster than
// it plays, until destroyed.
class CMicrophoneFeed {
public:
    CMicrophoneFeed(const std::string& fifo, std::string block) : m_block(std::move(block))
    {
        m_pipe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(m_pipe, 0) << fifo;
        m_thread = std::thread([this] {
            size_t at = 0;
            while (m_pipe >= 0 && !m_stop) {
                const ssize_t written = write(m_pipe, m_block.data() + at, m_block.size() - at);
                if (written < 0 && errno != EAGAIN) {
                    break;
                }
                at = written > 0 ? (at + static_cast<size_t>(written)) % m_block.size() : at;
                if (written <= 0 || at == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        });
    }
    ~CMicrophoneFeed()
    {
        m_stop = true;
        m_thread.join();
        if (m_pipe >= 0) {
            close(m_pipe);
        }
    }
    CMicrophoneFeed(const CMicrophoneFeed&) = delete;
    CMicrophoneFeed& operator=(const CMicrophoneFeed&) = delete;

private:
    std::string m_block;
    int m_pipe = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A watched talker on the URL, as the factory would make it.
inline std::unique_ptr<CWatchedTalker> watchedTalker(const std::string& url, int encodeType, int packType = 0,
                                                      const std::string& psk = "")
{
    auto talker = std::make_unique<CWatchedTalker>();
    auto* info = new RTSPTalkInfo;
    info->encodeType = encodeType;
    info->packType = packType;
    info->url = url;
    info->isEncrypt = !psk.empty();
    info->psk = psk;
    talker->setTalkInfo(info);
    return talker;
}

} // namespace Test
} // namespace Player
} // namespace Orvik
