// Helpers of the media-session tests: frames from bytes, RTP packets of a
// source, an observer that records its events, and a data source of the
// test's own that delivers the frames the test hands it.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "streamsvr/media/data/DataSource.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/tests/MediaFrameSupport.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {
namespace SessionTest {

using FrameTest::bytesOf;
using FrameTest::frameOf;

// An RTP packet with its SSRC replaced.
inline std::string withSsrc(std::string packet, uint32_t ssrc)
{
    for (int i = 0; i < 4; ++i) {
        packet[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return packet;
}

// Any thread; m_lock guards the record.
class CEventRecorder : public IMediaEventObserver {
public:
    struct Event {
        bool sdp;
        int code;
        int mediaIndex;
        std::string data;
    };

    int handleSdpEvent(int event, SdpInfo* info) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back({ true, event, -1, info != nullptr ? info->sdp : "" });
        return 0;
    }
    int handleStreamEvent(int event, EventParameter* param) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back({ false, event, param != nullptr ? param->mediaIndex : -1,
            param != nullptr ? std::string(param->data, static_cast<size_t>(param->length)) : "" });
        return 0;
    }
    std::vector<Event> events(int code)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<Event> found;
        for (const Event& event : m_events) {
            if (event.code == code) {
                found.push_back(event);
            }
        }
        return found;
    }

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// A live-style source: counted, shared, refusing destruction while told to.
// deliver from any thread; m_lock guards the frame procedure and is held
// while it runs, so stop returns once no delivery is running.
class CTestSource : public CDataSource {
public:
    explicit CTestSource(const char* id)
        : CDataSource(id)
    {
        ++alive;
        last = this;
    }
    ~CTestSource() override { --alive; }

    static CDataSource* make(const char* id) { return new CTestSource(id); }

    int initLive(const LiveStreamCreateProc&) override { return 0; }
    int start(int, const FrameProc& proc, NetFramework::CMediaStreamSender*) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_proc = proc;
        return 0;
    }
    int stop(int, const FrameProc& proc, NetFramework::CMediaStreamSender*) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_proc == proc) {
            m_proc = FrameProc();
        }
        return 0;
    }
    int getTrackInfo(TrackInfo& out, int mediaIndex, int) override
    {
        out = TrackInfo();
        out.ssrc = 0x5000u + static_cast<uint32_t>(mediaIndex);
        out.packetCount = 10;
        out.octetCount = 1000;
        out.rtpTimestamp = 90000;
        return 0;
    }
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    int destroy() override
    {
        if (refuseDestroy) {
            return -1;
        }
        delete this;
        return 0;
    }
    int addRef() override { return ++m_refs; }
    int release() override { return --m_refs; }
    int getRef() override { return m_refs; }

    void deliver(int mediaIndex, CMediaFrame& frame)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_proc.empty()) {
            m_proc(mediaIndex, frame);
        }
    }
    void fire(unsigned event, SdpInfo* sdp) { notifyEvent(event, sdp); }
    ITransformat* transformatFor(int src, int dst) { return createTransformat(src, dst); }
    void setUserTransformat(const TransformatCreateProc& proc) { m_user_transformat_proc = proc; }

    static std::atomic<int> alive;
    // The one made last.
    static std::atomic<CTestSource*> last;
    std::atomic<bool> refuseDestroy { false };

private:
    std::mutex m_lock;
    FrameProc m_proc;
    std::atomic<int> m_refs { 0 };
};

inline std::atomic<int> CTestSource::alive { 0 };
inline std::atomic<CTestSource*> CTestSource::last { nullptr };

} // namespace SessionTest
} // namespace StreamSvr
} // namespace Orvik
