// What the two playback sources share: the host's file stream
// ("Local.MediaFileStream") they play, the operations they pass through to
// it, the recording's time range, and the delivery of events and frames
// outside their lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Component/ComPtr.h"
#include "streamapp/host/StreamSource.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/streamsource/FrameClock.h"
#include "streamapp/streamsource/StreamSource.h"
#include "streamsvr/media/data/VodStreamSource.h"

namespace Orvik {
namespace StreamApp {

// The data source calls from the server's reactor threads; packets come on
// the file stream's thread. m_lock guards the init state, the procedures,
// the media indexes and enable flags and the SDP state; events and frames
// are handed on after it is let go.
class CVodFileStreamSource : public StreamSvr::IVodStreamSource, public CStreamSource {
public:
    enum { noTrack = 8 };

    int stop() override;
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    int pause() override;
    int resume() override;
    int setSpeed(float speed) override;
    int seekByTime(const Infra::CTime& time) override;
    int stepFrame(int first, int second) override;
    int getCurTime(Infra::CTime& time) override;
    int getSpeed(float& speed) override;
    int getTimeRange(Infra::CTime& begin, Infra::CTime& end) override;
    int getDuration(uint64_t& duration) override;
    int getPacketType() override { return 0; }

    // The failure lines of readFileRange: the plain playback's, which name
    // the end and the begin, or the short ones of the other two sources.
    enum RangeTexts { rangeTextsLocal, rangeTextsShort };
    // The recording's times: seek to the end and to the start and read the
    // time there. False (logged) when the stream cannot tell.
    bool readFileRange(RangeTexts texts);

protected:
    explicit CVodFileStreamSource(const std::string& content, const RtspVodInfo& vodInfo);
    ~CVodFileStreamSource() override;

    struct Outbox {
        std::vector<std::pair<int, StreamSvr::SdpInfo>> events;
        int index = -1;
        StreamSvr::CMediaFrame frame;
    };
    // Under m_lock, once the description is built (result 0) or failed: adds
    // the assist media and tells the description's events.
    void finishSdp(int result, Outbox& out);
    // Run after m_lock is let go.
    void dispatch(Outbox& out, const SourceEventProc& events, const SourceDataProc& data);
    bool hasStream() const;
    // The host's file stream of the playback description into m_stream: by
    // channel and time span (a span without an end ends two hours after its
    // start, or, for openEndless, in 2099), or by file name. False (logged)
    // when there is none.
    bool openFileStream(bool openEndless);
    Stream::IStreamSource::FrameProc packetProc();
    virtual void handle_frame(const Stream::CMediaFrame& packet) = 0;
    void onPacket(const Stream::CMediaFrame& packet) { handle_frame(packet); }
    // The media index of a frame type, or noTrack.
    int mediaIndexOf(int type, bool withAssist) const;
    static bool isVideoType(int type);

    Component::TComPtr<Stream::IStreamSource> m_stream;
    std::string m_content;
    RtspVodInfo m_vodInfo;
    uint64_t m_duration = 0;
    Infra::CTime m_beginTime;
    Infra::CTime m_endTime;
    int m_videoIndex = noTrack;
    int m_audioIndex = noTrack;
    int m_assistIndex = noTrack;
    uint8_t m_enabled[8] = {};
    int m_videoCount = 0;
    int m_audioCount = 0;
    std::recursive_mutex m_lock;
    // The frames' times by media index; used on the file stream's thread.
    CFrameClock m_clocks[noTrack];
};

// Seconds between two calendar times as the server's clock reads them.
int64_t secondsBetween(const Infra::CTime& from, const Infra::CTime& to);
// "yyyy-MM-dd HH:mm:ss".
std::string timeText(const Infra::CTime& time);

} // namespace StreamApp
} // namespace Orvik
