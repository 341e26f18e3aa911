// The media plane of one RTSP session: ties one transport channel to a data
// sink (receiving) and to a data source (sending), keeps the configuration of
// up to 8 tracks, runs RTCP for them on a session timer, answers PLAY with
// the range and the per-track RTP information, and reports SDP, stream and
// RTCP events to one observer.
#pragma once

#include <cstdint>
#include <memory>

#include "base/Infra3/Function.h"
#include "streamsvr/media/data/DataSource.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/media/transformat/Transformat.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace NetFramework {
class CMediaStreamSender;
} // namespace NetFramework

namespace StreamSvr {

class CTransportChannel;
class IMediaAdapter;

enum { mediaTrackCount = 8 };

// The set-up of one track, read only.
struct MediaTrackConfig {
    int32_t mediaIndex;
    // 1 receive, 2 send.
    int32_t dataDirection;
    int32_t rtpChannel;
    int32_t rtcpChannel;
    int32_t pktType;
    // For the sender: 1460, 188 for TS.
    int32_t packetSize;
    TransformatCreateProc sourceTransformatProc;
    TransformatCreateProc dataSinkTransformatProc;
    SdpInfo sdpInfo;
    int32_t reserved[4];
    uint8_t needRtcp;
};

struct MediaDataInfo {
    enum { flagReceiver = 1, flagSender = 2 };
    int32_t flags;
    int32_t reserved;
    // CDataSource::typeLive or typeVod.
    int32_t dataSourceType;
    char sourceId[256];
    CDataSource::LiveStreamCreateProc liveStreamCreateProc;
    CDataSource::VodStreamCreateProc vodStreamCreateProc;
};

enum { rangeNpt = 0, rangeClock = 1, rangeBytes = 2 };

union PlayRange {
    // Seconds; end 0 is open.
    struct {
        double start;
        double end;
    } npt;
    struct {
        int64_t start;
        int64_t end;
    } bytes;
    struct {
        PlayClockTime start;
        PlayClockTime end;
    } clock;
};

struct PlayRequestInfo {
    // -1 all tracks, else 0 to 7.
    int32_t mediaIndex;
    double speed;
    int32_t rangeType;
    PlayRange rangeInfo;
    uint8_t onlyIframe;
};

struct PlayResponseInfo {
    int32_t mediaIndex;
    int32_t rangeType;
    PlayRange rangeInfo;
    TrackInfo trackInfo[mediaTrackCount];
};

class CMediaSessionImpl;

// Operations come from the RTSP session's thread; received packets arrive
// on the transport channel's reactor thread, frames to send on the data
// source's delivery thread, RTCP ticks on the session timer's thread. The
// implementation says which lock guards what.
class CMediaSession {
public:
    // (media index, frame); the result is ignored.
    typedef Infra::TFunction2<void, int, CMediaFrame&> DataProc;
    enum { optionSumVerify = 0, optionCountFlow = 1 };

    static CMediaSession* create(IMediaEventObserver* observer);
    // Stops the RTCP timer (waiting out a running tick) and refuses packets
    // before anything is freed. The transport channel's receiving must have
    // ended (its stop or destroy) before the session's memory goes, since
    // the channel keeps the session's receive procedure.
    static void destroy(CMediaSession* session);
    // -1 when no live source has the id.
    static int getLiveSourceRefCount(const char* sourceId);
    // Seconds between RTCP reports of every session created afterwards (5).
    static void setRtcpPeriod(int seconds);

    virtual int setTransport(CTransportChannel* channel, NetFramework::CMediaStreamSender* sender);
    virtual int initDataInfo(const MediaDataInfo* info);
    // out[0] the media index, out[1] the track's SSRC (0 for a receiver).
    virtual int configMedia(const MediaTrackConfig* config, int out[2]);
    virtual int playMedia(const PlayRequestInfo* request, PlayResponseInfo* response);
    virtual int pauseMedia();
    virtual int stopMedia(const int* mediaIndex);
    virtual int attachDataProc(int dstPacketType, const DataProc& proc);
    virtual int detachDataProc(int dstPacketType);
    virtual int startStreaming(const DataProc& tap);
    virtual int getPlayResponseInfo(const PlayRequestInfo* request, PlayResponseInfo* response);
    virtual int setOption(int option, const void* value, int length);
    // The sent bytes counted since the last call.
    virtual void getFlow(int* sourceType, uint64_t* sentBytes);
    virtual int setMediaAdapter(std::shared_ptr<IMediaAdapter> adapter);

protected:
    explicit CMediaSession(IMediaEventObserver* observer);
    virtual ~CMediaSession();
    CMediaSession(const CMediaSession&) = delete;
    CMediaSession& operator=(const CMediaSession&) = delete;

private:
    CMediaSessionImpl* m_impl;
};

} // namespace StreamSvr
} // namespace Orvik
