// The playback source of the device's own recordings: a host file stream
// opened for a time span of a channel or for a named file, read at high
// speed until the description is built, then played to the data source on
// demand with pause, resume, speed, seeks and range limits.
#pragma once

#include "streamapp/streamsource/VodFileStreamSource.h"

namespace Orvik {
namespace StreamApp {

class CLocalVodStreamSource : public CVodFileStreamSource {
public:
    enum { audioFormatUnread = 0, audioFormatRead = 1, audioFormatOff = 2, audioFormatNone = 3 };

    // Null for anything but a playback content by channel and time (channel
    // 1 or more) or by file name.
    static CLocalVodStreamSource* create(const char* content);
    // The playback description of such a content; false (logged) for any
    // other. encrypted: the encrypted playback's checks and lines (a token
    // playback is refused by name).
    static bool readContent(const char* content, RtspVodInfo& vod, bool encrypted = false);

    int init(const EventProc& proc) override;
    int start(const FrameProc& proc) override;
    int stop() override;
    int destroy() override;
    int getByteRange(int64_t& begin, int64_t& end) override;
    // Positions become times by seeking the file stream to them; the
    // stream goes back to where it was afterwards.
    int limit(int64_t begin, int64_t end) override;
    int limitByTime(const Infra::CTime& begin, const Infra::CTime& end) override;
    int getPosition(int64_t& position) override;
    int seekByByte(int64_t position) override;

protected:
    CLocalVodStreamSource(const std::string& content, const RtspVodInfo& vodInfo);
    ~CLocalVodStreamSource() override;
    void handle_frame(const Stream::CMediaFrame& packet) override;

private:
    // Under m_lock: 1 due, 0 not yet, -1 due with a failure.
    int readiness(const StreamSvr::CMediaFrame& frame);
    // Under m_lock: the description and its events; true when the file
    // stream is to stop.
    bool sdpStep(const StreamSvr::CMediaFrame& frame, Outbox& out);

    int m_maxFrames = 100;
    int m_maxVideoNoKey = 50;
    int m_audioFormat = audioFormatUnread;
    int m_lastStatus = 0;
    int64_t m_byteBegin = 0;
    int64_t m_byteEnd = INT64_MAX;
};

} // namespace StreamApp
} // namespace Orvik
