// The playback data source: one playback stream source serving one session.
// Keeps the recording's range and the requested play range, plays by byte
// range, by calendar time or by offset from the recording's start, at a
// speed (negative for reverse), optionally with key frames only, and
// supports pause, resume and replay after the end. Frames go through one
// transformat channel to the session's send procedure.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/Infra3/Time.h"
#include "streamsvr/media/data/DataSource.h"

namespace Orvik {
namespace StreamSvr {

class CTransformatChannel;
class IVodStreamSource;

// The session calls from the server's reactor threads, one request at a
// time; the stream source reports events and frames on its own threads.
// m_play_lock guards the play state and both ranges: the event procedure
// writes the recording's range while a play call may read it.
class CVodDataSource : public CDataSource {
public:
    enum { stateReady = 0, statePlaying = 1, statePaused = 2, stateStopped = 3, stateFileEnd = 4 };
    enum { playModeTime = 0, playModeByte = 2 };

    // The built-in playback creator of CDataSource.
    static CDataSource* make(const char* id);

    explicit CVodDataSource(const char* id);
    ~CVodDataSource() override;

    int initVod(const VodStreamCreateProc& proc) override;
    int start(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender) override;
    int stop(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender) override;
    int getTrackInfo(TrackInfo& out, int mediaIndex, int pktType) override;
    int applyTrackParam(int mediaIndex) override;
    int setPacketAttr(
        int pktType, int mediaIndex, int channel, const TransformatCreateProc& proc, int packetSize) override;
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    int playByByte(const int64_t* start, const int64_t* end, float speed, bool onlyIframe) override;
    int playByTime(const PlayClockTime* start, const PlayClockTime* end, float speed, bool onlyIframe) override;
    int playByNpt(int64_t start, int64_t end, float speed, bool onlyIframe) override;
    int getPlayPos(int64_t* start, int64_t* end) override;
    int getPlayTime(PlayClockTime* start, PlayClockTime* end) override;
    int getPlayNpt(int64_t* start, int64_t* end, bool exact) override;
    int pause() override;
    int destroy() override;

    int state();

private:
    struct FileInfo {
        Infra::CTime fileBeginTime;
        Infra::CTime fileEndTime;
        int64_t fileBeginPos = 0;
        int64_t fileEndPos = 2147483647;
    };
    struct PlayInfo {
        Infra::CTime playBeginTime;
        Infra::CTime playEndTime;
        int64_t beginPos = 0;
        int64_t endPos = 2147483647;
        int state = stateReady;
    };

    void onEvent(int event, SdpInfo* info);
    void onFrame(int mediaIndex, CMediaFrame& frame);
    int playTime(const Infra::CTime& begin, const Infra::CTime& end, float speed, bool onlyIframe);
    int setSpeedAndOption(float speed, bool onlyIframe);

    IVodStreamSource* m_stream;
    // Fed frames on the stream source's thread while the session asks its
    // track numbers (RTCP, PLAY) on the reactor's: under m_channel_lock,
    // which is taken after m_play_lock and never around the stream source.
    CTransformatChannel* m_channel;
    std::mutex m_channel_lock;
    FileInfo m_file_info;
    PlayInfo m_play_info;
    std::mutex m_play_lock;
    int m_play_mode;
    std::atomic<int> m_iframe_only;
};

} // namespace StreamSvr
} // namespace Orvik
