/*
 * Runs one streaming session between a transport channel, a data source for sending and a data
 * sink for receiving. Outgoing frames come from the source into onSendFrame, which shows them to
 * an optional tap and passes them to the transport; incoming packets enter at onPacket, which
 * routes them by channel number to the sink or to the RTCP parser. A timer sends RTCP reports in
 * between, built from the statistics of the sink or source. Callers set the transport and data
 * info, configure tracks, play, then start streaming, and end with stopMedia and destroy. The
 * public CMediaSession at the end forwards to CMediaSessionImpl, which holds the state and the
 * locks.
 */
#include "streamsvr/media/mediasession/MediaSession.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "net/NetFramework/MediaStreamSender.h"
#include "streamsvr/media/data/DataSink.h"
#include "streamsvr/media/data/DataSourceManager.h"
#include "streamsvr/media/mediasession/SessionTimer.h"
#include "streamsvr/protocol/RtcpParser.h"
#include "streamsvr/transport/TransportChannel.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"
#include "streamsvr/util/FrameState.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// Bits, so a dataDirection of 3 both receives and sends. The default of -1 has both bits set as
// well, which is why configured, and not the direction, tells whether a track is in use.
enum { directionReceive = 1, directionSend = 2 };
// The frame size includes the interleave header, so a report has 1500 - 4 = 1496 bytes of room.
enum { rtcpFrameSize = 1500, interleaveHeader = 4 };

const char* const byeReason = "End of Stream";
const char* const byeEventText = "receive rtcp bye packet";
const char* const resetEventText = "connect was reset";

// Shared by all sessions and read when a session starts its timer in playMedia; a later change
// leaves timers already started as they are.
std::atomic<int> rtcpPeriodSeconds { 5 };

bool validIndex(int index) { return index >= 0 && index < mediaTrackCount; }

} // namespace

// m_gate (re-entrant, for a data procedure that calls back in) is held by
// the receive procedure for its whole run and by destroy to refuse packets;
// m_lock guards the track table, the RTCP parsers, the transport and the
// stream sender, and is held while an RTCP report is built, never while it
// is handed on: a receive thread takes m_lock for every packet while it
// holds the transport's own lock. m_report_lock, taken before m_lock, is held
// while a report is handed on and while the transport is let go, so that a
// stopped session sends nothing more on it. The observer is called without
// m_lock.
class CMediaSessionImpl {
public:
    explicit CMediaSessionImpl(IMediaEventObserver* observer);
    ~CMediaSessionImpl();

    // Handled as a copy outside m_lock, as trackOf and onPacket do, so a copy may be out of date
    // by the time it is used. Changes must be made to m_tracks itself, under the lock.
    struct Track {
        // Set by configMedia and cleared by stopMedia. Packets, frames and reports of a track
        // without it are dropped.
        bool configured = false;
        int32_t dataDirection = -1;
        // Matched against the channel of an incoming packet and passed to the transport with an
        // outgoing frame.
        int32_t rtpChannel = -1;
        int32_t rtcpChannel = -1;
        // Tells stopMedia that a sending track must be disabled in the source before it is given
        // up.
        bool enabled = false;
    };

    int setTransport(CTransportChannel* channel, NetFramework::CMediaStreamSender* sender);
    int initDataInfo(const MediaDataInfo* info);
    int configMedia(const MediaTrackConfig* config, int out[2]);
    int playMedia(const PlayRequestInfo* request, PlayResponseInfo* response);
    int pauseMedia();
    int stopMedia(const int* mediaIndex);
    int attachDataProc(int dstPacketType, const CMediaSession::DataProc& proc);
    int detachDataProc(int dstPacketType);
    int startStreaming(const CMediaSession::DataProc& tap);
    int getPlayResponseInfo(const PlayRequestInfo* request, PlayResponseInfo* response);
    int setOption(int option, const void* value, int length);
    void getFlow(int* sourceType, uint64_t* sentBytes);
    int setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter);
    // The part of destroy that runs before anything is freed.
    void shutdown();

private:
    // The two flags are separate bits, so one session can have both a source and a sink.
    bool isSender() const { return (m_flags & MediaDataInfo::flagSender) != 0; }
    bool isReceiver() const { return (m_flags & MediaDataInfo::flagReceiver) != 0; }
    bool isPlayback() const { return m_source_type == CDataSource::typeVod; }
    Track trackOf(int index);
    void fillRange(const PlayRequestInfo* request, PlayResponseInfo* response);
    void cleanup();
    void sendRtcpReports(bool bye);
    void sendRtcpReport(int index, bool bye);
    void onRtcpTick();
    void onPacket(int channel, CMediaFrame& frame);
    void onRtcpPacket(int index, const Track& track, CMediaFrame& frame);
    void onSendFrame(int index, CMediaFrame& frame);
    void onSourceEvent(int event, SdpInfo* info);
    void raiseStreamEvent(int event, EventParameter* param);

    // May be null for the events raised here, which check it. Its address also serves as the
    // session's user id when the source is released and destroyed.
    IMediaEventObserver* m_observer;
    CTransportChannel* m_transport;
    // The data info.
    CDataSource* m_source;
    // Made by initDataInfo for a receiver. shutdown stops it and clears the pointer, and other
    // uses check for null first.
    CDataSink* m_sink;
    // Set by the answer of a description on the reactor's thread while an
    // owner may stop the session from its own.
    std::atomic<int32_t> m_source_type;
    // Read on the reactor's thread and by callers' stops without the lock.
    std::atomic<bool> m_need_rtcp;
    // One value for the session, not one per track: the latest configMedia decides it.
    // startStreaming and cleanup both pass it to the source.
    int32_t m_packet_type;
    std::atomic<int32_t> m_flags;
    // Written and copied under m_lock but called without it, so a slow tap holds up neither
    // packets nor reports.
    CMediaSession::DataProc m_tap;
    Track m_tracks[mediaTrackCount];

    // Made by the first playMedia that wants RTCP. cleanup and shutdown only stop it; the
    // destructor closes it.
    CSessionTimer* m_rtcp_timer;
    // Made in playMedia with the SSRC the reports will carry, then kept through stops until the
    // destructor. Until a track has one, its reports are not sent and its incoming RTCP is
    // ignored.
    CRtcpParser* m_rtcp[mediaTrackCount];
    // One flag for all tracks; once true it stays true for the life of the session.
    std::atomic<bool> m_first_key_seen;
    // Set only for a playback source that really paused, and cleared by the next playMedia whose
    // tracks all pass.
    bool m_paused;
    CFrameState* m_frame_state;
    // Handed to the sink when initDataInfo creates it, so the option has to be set before that for
    // the sink to see it at creation.
    int32_t m_sum_verify;
    // When set, RTCP reports go out through it instead of the transport. The source also gets it
    // at start and stop.
    NetFramework::CMediaStreamSender* m_sender;
    std::atomic<bool> m_count_flow;
    // Bytes passed on since the last getFlow, which sets it back to zero.
    std::atomic<uint64_t> m_flow;
    // Receive-track SSRCs.
    std::mt19937 m_random;
    // The sender's release of its source is done once, by stopMedia or destroy.
    // A live source let go of may be destroyed at any time by its last user,
    // so from then on the session never reaches it (the RTCP timer and a
    // second stop read this).
    std::atomic<bool> m_source_released;

    std::recursive_mutex m_gate;
    // Guarded by m_gate. Once shutdown sets it, it is never cleared.
    bool m_refusing;
    std::mutex m_report_lock;
    std::mutex m_lock;
};

// RTCP counts as wanted until configMedia says otherwise. The transport, source and sink stay null
// until setTransport and initDataInfo supply them.
CMediaSessionImpl::CMediaSessionImpl(IMediaEventObserver* observer)
    : m_observer(observer)
    , m_transport(nullptr)
    , m_source(nullptr)
    , m_sink(nullptr)
    , m_source_type(CDataSource::typeNone)
    , m_need_rtcp(true)
    , m_packet_type(-1)
    , m_flags(0)
    , m_rtcp_timer(nullptr)
    , m_rtcp()
    , m_first_key_seen(false)
    , m_paused(false)
    , m_frame_state(new CFrameState(observer))
    , m_sum_verify(0)
    , m_sender(nullptr)
    , m_count_flow(false)
    , m_flow(0)
    , m_random(std::random_device()())
    , m_source_released(false)
    , m_refusing(false)
{
}

// Expects shutdown to have run, as destroy arranges: nothing here waits for a packet in progress
// or stops the source and sink.
CMediaSessionImpl::~CMediaSessionImpl()
{
    // Closed before the parsers and the source go, because a tick works with both.
    if (m_rtcp_timer != nullptr) {
        m_rtcp_timer->close();
    }
    // By reference, so that the null lands in the array and not in a copy.
    for (CRtcpParser*& parser : m_rtcp) {
        delete parser;
        parser = nullptr;
    }
    // m_source stays set after cleanup has released it, so this call is also made for a stopped
    // session. The pointer is only handed to the manager here, not used to reach the source.
    if (m_source != nullptr) {
        CDataSourceManager::instance()->destroyDataSource(
            m_source_type, m_source, reinterpret_cast<CDataSourceManager::UserId>(m_observer));
    }
    delete m_frame_state;
}

// Cuts off the callers in turn: first the timer, then incoming packets, and only then the source
// and the sink that both of them use.
void CMediaSessionImpl::shutdown()
{
    if (m_rtcp_timer != nullptr) {
        m_rtcp_timer->stop();
    }
    {
        // Taking the gate waits for an onPacket running on another thread. The gate is re-entrant,
        // so a shutdown from within a data procedure on the same thread does not block here.
        std::lock_guard<std::recursive_mutex> gate(m_gate);
        m_refusing = true;
    }
    // Skipped if stopMedia has already released the source. If cleanup gave up early there, the
    // flag is still false and it is tried again here.
    if (isSender() && !m_source_released) {
        cleanup();
    }
    // Comes after the gate has closed, so no packet can reach the sink while it is being stopped.
    if (isReceiver() && m_sink != nullptr) {
        m_sink->stop();
        m_sink = nullptr;
    }
}

// Returns a copy, which lets callers go on to the source or sink without holding m_lock.
CMediaSessionImpl::Track CMediaSessionImpl::trackOf(int index)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_tracks[index];
}

// The first channel wins: a further call only logs a warning, returns 0 and leaves the old one in
// place. After stopMedia with -1 has cleared m_transport, a new channel can be set. The stream
// sender is likewise kept from the first call that gave one.
int CMediaSessionImpl::setTransport(CTransportChannel* channel, NetFramework::CMediaStreamSender* sender)
{
    if (channel == nullptr) {
        STREAMSVR_LOG(this, Error, "init failed, invalid parameter.\n");
        return -1;
    }
    bool alreadySet = false;
    {
        // A close may stop the media on another thread meanwhile.
        std::lock_guard<std::mutex> guard(m_lock);
        alreadySet = m_transport != nullptr;
        if (!alreadySet) {
            m_transport = channel;
        }
    }
    // The channel is called after m_lock is released. A receive thread takes m_lock while holding
    // the transport's lock, so calling the channel with m_lock held could take the two in the
    // opposite order and deadlock.
    if (alreadySet) {
        STREAMSVR_LOG(this, Warn, "m_transport  has been set already!\n");
    } else {
        if (channel->setMediaCallback(CTransportChannel::MediaCallback(&CMediaSessionImpl::onPacket, this)) < 0) {
            STREAMSVR_LOG(this, Error, "set media callback failed.\n");
            return -1;
        }
        channel->setFrameState(m_frame_state);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_sender == nullptr) {
        m_sender = sender;
    }
    return 0;
}

// Must come before configMedia, which needs the source or sink made here. A repeated call takes
// over the new type and flags but keeps an existing source and sink.
int CMediaSessionImpl::initDataInfo(const MediaDataInfo* info)
{
    if (info == nullptr) {
        STREAMSVR_LOG(this, Error, "init failed, invalid parameter.\n");
        return -1;
    }
    m_source_type = info->dataSourceType;
    m_flags = info->flags;
    if (isSender() && m_source == nullptr) {
        // Checked before creation because only these two types have an init call below.
        if (m_source_type != CDataSource::typeLive && m_source_type != CDataSource::typeVod) {
            STREAMSVR_LOG(this, Error, "unknown data source type:%d\n", m_source_type.load());
            return -1;
        }
        m_source = CDataSourceManager::instance()->createDataSource(m_source_type, info->sourceId);
        if (m_source != nullptr) {
            // Registered before the init calls, so that an event raised during initialization
            // already reaches onSourceEvent.
            if (m_source->registerEventProc(CDataSource::EventProc(&CMediaSessionImpl::onSourceEvent, this)) < 0) {
                STREAMSVR_LOG(this, Error, "media session register event proc failed!\n");
                return -1;
            }
            if (m_source_type == CDataSource::typeLive && m_source->initLive(info->liveStreamCreateProc) < 0) {
                STREAMSVR_LOG(this, Error, "init live data source failed\n");
                return -1;
            }
            if (m_source_type == CDataSource::typeVod && m_source->initVod(info->vodStreamCreateProc) < 0) {
                STREAMSVR_LOG(this, Error, "init vod data source failed\n");
                return -1;
            }
        }
    }
    if (isReceiver() && m_sink == nullptr) {
        m_sink = new CDataSink;
        m_sink->setOption(0, &m_sum_verify, sizeof(m_sum_verify));
    }
    return 0;
}

// Records the track and prepares its sink or source. On success out[0] holds the track index and
// out[1] the SSRC as an int. The direction bits are tested separately, so a track with both goes
// through both steps.
int CMediaSessionImpl::configMedia(const MediaTrackConfig* config, int out[2])
{
    if (config == nullptr || out == nullptr) {
        STREAMSVR_LOG(this, Error, "init failed, invalid parameter.\n");
        return -1;
    }
    STREAMSVR_LOG(this, Info, "configMedia command, mediaIndex=%d \n", config->mediaIndex);
    int index = config->mediaIndex;
    if (!validIndex(index)) {
        STREAMSVR_LOG(this, Error, "config info invalid for session(%p).\n", static_cast<void*>(this));
        return -1;
    }
    {
        // Track fields are written together under the lock, so a packet or frame arriving
        // meanwhile sees either the old track or the complete new one.
        std::lock_guard<std::mutex> guard(m_lock);
        m_packet_type = config->pktType;
        Track& track = m_tracks[index];
        track.rtpChannel = config->rtpChannel;
        track.rtcpChannel = config->rtcpChannel;
        track.dataDirection = config->dataDirection;
        m_need_rtcp = config->needRtcp != 0;
        track.configured = true;
    }
    STREAMSVR_LOG(this, Info,
        "config media, configInfo.dataDirection=%d,config.pkttype=%d, dataSinkTransformatProc=%d\n",
        config->dataDirection, config->pktType, config->dataSinkTransformatProc.empty() ? 0 : 1);
    if ((config->dataDirection & directionReceive) != 0) {
        STREAMSVR_LOG(this, Info, "data_sink->init, dataSinkTransformatProc=%d\n",
            config->dataSinkTransformatProc.empty() ? 0 : 1);
        if (m_sink == nullptr) {
            STREAMSVR_LOG(this, Error, "invalid state, no data sink for a receive track.\n");
            return -1;
        }
        if (m_sink->init(config->pktType, &config->sdpInfo, config->dataSinkTransformatProc, m_need_rtcp) < 0) {
            STREAMSVR_LOG(this, Error, "data sink init failed.\n");
            return -1;
        }
    }
    // The null test comes first and ends the condition, so setPacketAttr is never called without a
    // source.
    if ((config->dataDirection & directionSend) != 0
        && (m_source == nullptr
            || m_source->setPacketAttr(
                   config->pktType, index, config->rtpChannel, config->sourceTransformatProc, config->packetSize)
                < 0)) {
        STREAMSVR_LOG(this, Error, "set packet attr failed. packet_type:%d, data source: %p \n", config->pktType,
            static_cast<void*>(m_source));
        return -1;
    }
    TrackInfo info;
    info.trackId = 0;
    // A failure is only logged and the track stays usable; out[1] is the source's SSRC only if
    // this call succeeded.
    if (m_source != nullptr && m_source->getTrackInfo(info, index, config->pktType) < 0) {
        STREAMSVR_LOG(this, Warn, "get track info failed, it's ok when packettype is not rtp, index=%d.\n", index);
    }
    out[0] = index;
    out[1] = static_cast<int>(info.ssrc);
    return 0;
}

// Works in three steps: check all configured tracks and give each an RTCP parser, set the position
// of a playback source, then enable the requested tracks. A mediaIndex of -1 requests all tracks,
// any other value just one. A session that is not a sender ends after the first step.
int CMediaSessionImpl::playMedia(const PlayRequestInfo* request, PlayResponseInfo* response)
{
    if (request == nullptr || response == nullptr) {
        STREAMSVR_LOG(this, Error, "play info invalid.\n");
        return -1;
    }
    STREAMSVR_LOG(this, Info, "playMedia command. %d, need_rtcp:%d \n", request->mediaIndex, m_need_rtcp ? 1 : 0);
    if (request->mediaIndex >= mediaTrackCount || request->mediaIndex < -1) {
        STREAMSVR_LOG(this, Error, "play info invalid.\n");
        return -1;
    }
    // The null test keeps a second playMedia from starting a second timer.
    if (m_need_rtcp && m_rtcp_timer == nullptr) {
        m_rtcp_timer = CSessionTimer::create();
        if (m_rtcp_timer == nullptr
            || m_rtcp_timer->start(rtcpPeriodSeconds, CSessionTimer::Callback(&CMediaSessionImpl::onRtcpTick, this))
                != 0) {
            STREAMSVR_LOG(this, Error, "start rtcp timer failed\n");
            return -1;
        }
    }
    for (int index = 0; index < mediaTrackCount; ++index) {
        Track track = trackOf(index);
        TrackInfo& answer = response->trackInfo[index];
        // A trackId of -1 tells the caller that this entry has no track behind it.
        if (!track.configured) {
            answer.trackId = -1;
            continue;
        }
        answer.trackId = index;
        uint32_t ssrc = 0;
        // A track that both sends and receives takes this branch, so its reports carry the SSRC of
        // the source.
        if ((track.dataDirection & directionSend) != 0) {
            TrackInfo info;
            if (m_source == nullptr || m_source->getTrackInfo(info, index, m_packet_type) < 0) {
                STREAMSVR_LOG(this, Error, "get track info failed, index=%d.\n", index);
                return -1;
            }
            ssrc = info.ssrc;
            answer = info;
            // The assignment above also overwrote trackId, so the index is put back.
            answer.trackId = index;
            // Only when resuming from a pause, and before the source is told to play again below.
            if (isPlayback() && m_paused) {
                m_source->applyTrackParam(index);
            }
        } else {
            // A receive track has no SSRC of its own from a source, so a random one identifies its
            // receiver reports.
            ssrc = m_random();
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // An existing parser is kept, and with it the SSRC from the first play, so the peer sees
        // no change of identity after a pause.
        if (m_need_rtcp && m_rtcp[index] == nullptr) {
            m_rtcp[index] = new CRtcpParser(ssrc);
        }
    }
    // Cleared only after the loop, since each track in it still needs to know that this is a
    // resume.
    m_paused = false;
    if (!isSender()) {
        STREAMSVR_LOG(this, Warn, "playMedia with no dataOut attribute. \n");
        return 0;
    }
    if (m_source == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid state, no data source.\n");
        return -1;
    }
    // A live source has no position to set, so the range and speed of the request are ignored for
    // it.
    if (isPlayback()) {
        float speed = static_cast<float>(request->speed);
        bool onlyIframe = request->onlyIframe != 0;
        const PlayRange& range = request->rangeInfo;
        int result;
        switch (request->rangeType) {
        // Seconds are scaled by 1000000: a start of 12.5 becomes 12500000. An end of 0 is passed
        // as -1.
        case rangeNpt:
            result = m_source->playByNpt(static_cast<int64_t>(range.npt.start * 1000000),
                range.npt.end == 0 ? -1 : static_cast<int64_t>(range.npt.end * 1000000), speed, onlyIframe);
            break;
        case rangeClock:
            result = m_source->playByTime(&range.clock.start, &range.clock.end, speed, onlyIframe);
            break;
        case rangeBytes:
            result = m_source->playByByte(&range.bytes.start, &range.bytes.end, speed, onlyIframe);
            break;
        // Any other range type is played with -1 for both ends; fillRange then answers it as an
        // NPT range.
        default:
            result = m_source->playByNpt(-1, -1, speed, onlyIframe);
            break;
        }
        if (result == -1) {
            STREAMSVR_LOG(this, Error, "CMediaSession::playMedia failed.\n");
            return -1;
        }
    }
    // Must run before the loop below, because it resets every trackId to -1. With mediaIndex 1,
    // only trackInfo[1] gets its id back, although the first loop filled in the other configured
    // tracks too.
    fillRange(request, response);
    for (int index = 0; index < mediaTrackCount; ++index) {
        if (request->mediaIndex != -1 && request->mediaIndex != index) {
            continue;
        }
        Track track = trackOf(index);
        if (!track.configured) {
            response->trackInfo[index].trackId = -1;
            continue;
        }
        // Called without m_lock, as the source has locks of its own. The track is marked enabled
        // only after the source has agreed, so stopMedia disables only what was enabled.
        if (m_source->enableOneMedia(index) < 0) {
            STREAMSVR_LOG(this, Error, "media session enable media index:%d failed!\n", index);
            return -1;
        }
        response->trackInfo[index].trackId = index;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_tracks[index].enabled = true;
        }
        if (request->mediaIndex != -1) {
            STREAMSVR_LOG(this, Info, "media session enable media index %d \n", index);
        }
    }
    return 0;
}

// Writes the range the source will really play, not the one requested. For playback m_source must
// not be null; both callers check that first.
void CMediaSessionImpl::fillRange(const PlayRequestInfo* request, PlayResponseInfo* response)
{
    response->mediaIndex = request->mediaIndex;
    response->rangeType = request->rangeType;
    for (TrackInfo& info : response->trackInfo) {
        info.trackId = -1;
    }
    PlayRange& range = response->rangeInfo;
    int64_t start = 0;
    int64_t end = 0;
    switch (request->rangeType) {
    case rangeNpt:
        if (isPlayback()) {
            m_source->getPlayNpt(&start, &end, true);
            // The division is done on integers, so the answer is in whole seconds: 12500000 gives
            // 12.0.
            range.npt.start = static_cast<double>(start / 1000000);
            range.npt.end = static_cast<double>(end / 1000000);
        } else {
            // A live stream has no positions to report, so it always answers 0.0 to -1.0.
            range.npt.start = 0.0;
            range.npt.end = -1.0;
        }
        break;
    case rangeClock:
        if (isPlayback()) {
            m_source->getPlayTime(&range.clock.start, &range.clock.end);
        } else {
            // For live, the requested start is echoed and only the first field of the end is
            // zeroed.
            range.clock.start = request->rangeInfo.clock.start;
            range.clock.end.fields[0] = 0;
        }
        break;
    case rangeBytes:
        if (isPlayback()) {
            m_source->getPlayPos(&range.bytes.start, &range.bytes.end);
        } else {
            STREAMSVR_LOG(this, Error, "invalid request parameter(BYTE range only for VOD).\n");
        }
        break;
    default:
        if (isPlayback()) {
            m_source->getPlayNpt(&start, &end, false);
            range.npt.start = static_cast<double>(start / 1000000);
            range.npt.end = static_cast<double>(end / 1000000);
            // The caller asked for no known range type but gets NPT values, so the type is changed
            // to match them.
            response->rangeType = rangeNpt;
        }
        break;
    }
}

// Answers like playMedia but leaves the source alone: no position is set and enableOneMedia is not
// called. The tracks are still marked enabled, so stopMedia will disable them in the source.
int CMediaSessionImpl::getPlayResponseInfo(const PlayRequestInfo* request, PlayResponseInfo* response)
{
    if (request == nullptr || response == nullptr) {
        STREAMSVR_LOG(this, Error, "play info invalid.\n");
        return -1;
    }
    STREAMSVR_LOG(
        this, Info, "media getPlayResponseInfo. %d, need_rtcp:%d \n", request->mediaIndex, m_need_rtcp ? 1 : 0);
    if (request->mediaIndex >= mediaTrackCount || request->mediaIndex < -1) {
        STREAMSVR_LOG(this, Error, "play info invalid.\n");
        return -1;
    }
    if (!isSender()) {
        STREAMSVR_LOG(this, Warn, "playMedia with no dataOut attribute. \n");
        return 0;
    }
    if (m_source == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid state, no data source.\n");
        return -1;
    }
    fillRange(request, response);
    // A single track gets only its id and returns here; the loop below, for -1, copies the full
    // track info as well.
    if (request->mediaIndex != -1) {
        response->trackInfo[request->mediaIndex].trackId = request->mediaIndex;
        std::lock_guard<std::mutex> guard(m_lock);
        m_tracks[request->mediaIndex].enabled = true;
        STREAMSVR_LOG(this, Info, "media session enable media index %d \n", request->mediaIndex);
        return 0;
    }
    for (int index = 0; index < mediaTrackCount; ++index) {
        if (!trackOf(index).configured) {
            continue;
        }
        TrackInfo info;
        if (m_source->getTrackInfo(info, index, m_packet_type) < 0) {
            STREAMSVR_LOG(this, Error, "get track info failed, index=%d.\n", index);
            return -1;
        }
        response->trackInfo[index] = info;
        response->trackInfo[index].trackId = index;
        // Taken after trackOf and getTrackInfo and released at the end of each round. m_lock is
        // not re-entrant, so trackOf in the next round would block if it were still held.
        std::lock_guard<std::mutex> guard(m_lock);
        m_tracks[index].enabled = true;
    }
    return 0;
}

// Only a playback source can pause. For a receiver or a live source the call has no effect and
// still returns 0.
int CMediaSessionImpl::pauseMedia()
{
    STREAMSVR_LOG(this, Info, "media session receive pauseMedia command \n");
    if (!isSender()) {
        return 0;
    }
    if (m_source == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid state, no data source.\n");
        return -1;
    }
    if (!isPlayback()) {
        STREAMSVR_LOG(this, Error, "live stream does't support pause msg.\n");
        return 0;
    }
    if (m_source->pause() < 0) {
        STREAMSVR_LOG(this, Error, "data src pause failed.\n");
        return -1;
    }
    m_paused = true;
    return 0;
}

// With -1 the whole session stops: goodbyes are sent, sending tracks are disabled, and the
// transport is let go. With an index only that track is given up, without a goodbye, and the
// transport stays. Both ways lead to cleanup, the second only when no configured track is left.
int CMediaSessionImpl::stopMedia(const int* mediaIndex)
{
    STREAMSVR_LOG(this, Info, "media session receive stopMedia command \n");
    if (mediaIndex == nullptr || *mediaIndex < -1 || *mediaIndex >= mediaTrackCount) {
        STREAMSVR_LOG(this, Error, "stop info invalid.\n");
        return -1;
    }
    int wanted = *mediaIndex;
    bool cleanUp = wanted == -1;
    // The peer learns that the stream ends while tracks and channel are known.
    if (wanted == -1 && m_need_rtcp) {
        sendRtcpReports(true);
    }
    for (int index = 0; index < mediaTrackCount; ++index) {
        if (wanted != -1 && wanted != index) {
            continue;
        }
        Track track = trackOf(index);
        bool sending = track.enabled && (track.dataDirection & directionSend) != 0;
        // A stop of the whole session passes over tracks that are not sending, and these stay
        // configured. A stop by index clears the track whatever its direction.
        if (wanted == -1 && !(track.configured && sending)) {
            continue;
        }
        // The source is called without m_lock, because its frames enter onSendFrame, which takes
        // that lock.
        if (sending && m_source != nullptr) {
            m_source->disableOneMedia(index);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (sending) {
            m_tracks[index].enabled = false;
        }
        m_tracks[index].configured = false;
    }
    if (wanted == -1) {
        CTransportChannel* transport = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            transport = m_transport;
        }
        // The frame state goes with this session while the channel may live
        // on: the channel lets it go once a send on the sender's thread no
        // longer feeds it. Taken without our locks, which that send's
        // lost-frame report may need.
        if (transport != nullptr) {
            transport->setFrameState(nullptr);
        }
        // Waits for a report that is being handed on, so that after this block no report can still
        // be using the channel. The order of the two locks is the same as in sendRtcpReport.
        std::lock_guard<std::mutex> reporting(m_report_lock);
        std::lock_guard<std::mutex> guard(m_lock);
        m_transport = nullptr;
    } else {
        std::lock_guard<std::mutex> guard(m_lock);
        // With tracks 0 and 1 configured, stopping 0 leaves 1 and nothing is cleaned up; stopping
        // 1 next finds none left and runs cleanup.
        cleanUp = true;
        for (const Track& track : m_tracks) {
            cleanUp = cleanUp && !track.configured;
        }
    }
    // By now m_lock is free again. Stopping the source with it held could deadlock against a frame
    // waiting for it in onSendFrame.
    if (cleanUp) {
        cleanup();
    }
    return 0;
}

// Stops the timer and lets go of the source; the sink is left to shutdown. It can be called more
// than once, since m_source_released lets the source part through only until it has succeeded.
void CMediaSessionImpl::cleanup()
{
    if (m_rtcp_timer != nullptr) {
        m_rtcp_timer->stop();
    }
    if (isSender() && m_source != nullptr && !m_source_released) {
        // Built from the same method and object as in initDataInfo, to name the procedure
        // registered there. On failure the source is not released and the flag stays false, so
        // destroy can try again.
        if (m_source->unRegisterEventProc(CDataSource::EventProc(&CMediaSessionImpl::onSourceEvent, this)) < 0) {
            STREAMSVR_LOG(this, Error, "media session unRegisterEventProc failed!\n");
            return;
        }
        // Stopped while still one of its users: once released, the last
        // user may destroy it.
        if (m_source->stop(m_packet_type, CDataSource::FrameProc(&CMediaSessionImpl::onSendFrame, this), m_sender)
            < 0) {
            STREAMSVR_LOG(this, Error, "data src stop failed.\n");
        }
        // Set before the release, so that an RTCP report starting from here on no longer asks the
        // source. A failed stop above is only logged and does not prevent the release.
        m_source_released = true;
        CDataSourceManager::instance()->releaseDataSource(
            m_source_type, m_source, reinterpret_cast<CDataSourceManager::UserId>(m_observer));
    }
    STREAMSVR_LOG(this, Info, "CMediaSessionImpl::cleanup.........\n");
}

// Needs the sink, so it works only after initDataInfo with the receiver flag and before shutdown.
int CMediaSessionImpl::attachDataProc(int dstPacketType, const CMediaSession::DataProc& proc)
{
    if (m_sink == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid state when just as sender, no data sink.\n");
        return -1;
    }
    return m_sink->attach(dstPacketType, proc);
}

int CMediaSessionImpl::detachDataProc(int dstPacketType)
{
    if (m_sink == nullptr) {
        STREAMSVR_LOG(this, Error, "invalid state when just as sender, no data sink.\n");
        return -1;
    }
    return m_sink->detach(dstPacketType);
}

// Stores the tap before the source starts, so the first frame already passes through it. An empty
// tap removes the previous one. A session without a source has nothing to start and returns 0.
int CMediaSessionImpl::startStreaming(const CMediaSession::DataProc& tap)
{
    STREAMSVR_LOG(this, Info, "startStreaming \n");
    {
        // A shared session is started again by each joiner while frames go out.
        std::lock_guard<std::mutex> guard(m_lock);
        m_tap = tap;
    }
    if (m_source == nullptr) {
        return 0;
    }
    // Sent ahead of the first frames instead of waiting a full timer period. Tracks that have not
    // been through playMedia have no parser yet and are skipped.
    if (m_need_rtcp) {
        sendRtcpReports(false);
    }
    // The same packet type, procedure and sender are given to stop in cleanup, so a change here
    // has to be made there too.
    return m_source->start(m_packet_type, CDataSource::FrameProc(&CMediaSessionImpl::onSendFrame, this), m_sender);
}

// The value must point to an int32_t for optionSumVerify and to a single byte for optionCountFlow,
// where nonzero turns counting on. Unknown options return -1.
int CMediaSessionImpl::setOption(int option, const void* value, int length)
{
    if (value == nullptr || length <= 0) {
        return -1;
    }
    if (option == CMediaSession::optionSumVerify) {
        m_sum_verify = *static_cast<const int32_t*>(value);
        return 0;
    }
    if (option == CMediaSession::optionCountFlow) {
        m_count_flow = *static_cast<const uint8_t*>(value) != 0;
        return 0;
    }
    return -1;
}

void CMediaSessionImpl::getFlow(int* sourceType, uint64_t* sentBytes)
{
    if (sourceType != nullptr) {
        *sourceType = m_source_type;
    }
    // Reads and clears in one step, so bytes added by a sending thread fall into this count or the
    // next and are not lost. The counter is cleared even if sentBytes is null.
    uint64_t count = m_flow.exchange(0);
    if (sentBytes != nullptr) {
        *sentBytes = count;
    }
}

// The adapter is not stored in the session: a source or sink made later does not get it, so
// initDataInfo has to come first.
int CMediaSessionImpl::setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter)
{
    if (!adapter) {
        STREAMSVR_LOG(this, Error, "media adapter NULL\n");
        return -1;
    }
    if (m_sink != nullptr) {
        m_sink->setMediaAdapter(adapter);
    }
    if (m_source != nullptr) {
        m_source->setMediaAdapter(adapter);
    }
    return 0;
}

void CMediaSessionImpl::onRtcpTick() { sendRtcpReports(false); }

void CMediaSessionImpl::sendRtcpReports(bool bye)
{
    for (int index = 0; index < mediaTrackCount; ++index) {
        sendRtcpReport(index, bye);
    }
}

// Gathers the statistics without the session's locks, builds the report under m_lock, and hands it
// on under m_report_lock alone. A track that lacks statistics or a parser sends nothing, not even
// a goodbye.
void CMediaSessionImpl::sendRtcpReport(int index, bool bye)
{
    Track track = trackOf(index);
    if (!track.configured) {
        return;
    }
    // The statistics first: the sink and the source call data procedures
    // under their own locks, which may come back into the session.
    CRtcpParser::ReceiverInfo receiver = {};
    CRtcpParser::SenderInfo sender = {};
    // An exact comparison, unlike the bit tests elsewhere: a track that also sends is reported as
    // a sender.
    bool receiving = track.dataDirection == directionReceive;
    if (receiving) {
        if (m_sink == nullptr || m_sink->getReceiverInfo(index, receiver) < 0) {
            return;
        }
    } else if ((track.dataDirection & directionSend) != 0) {
        TrackInfo info;
        // The released flag is tested before the source is called, because a released live source
        // may already be gone.
        if (m_source == nullptr || m_source_released || m_source->getTrackInfo(info, index, m_packet_type) < 0) {
            return;
        }
        // The fields of an RTCP sender report are 32 bits wide, so larger counts keep only their
        // low 32 bits.
        sender.packetCount = static_cast<uint32_t>(info.packetCount);
        sender.octetCount = static_cast<uint32_t>(info.octetCount);
        sender.rtpTimestamp = static_cast<uint32_t>(info.rtpTimestamp);
    } else {
        STREAMSVR_LOG(
            this, Error, "invalid m_data_info.media_info[%d].data_direction: %d\n", index, track.dataDirection);
        return;
    }
    CMediaFrame frame(rtcpFrameSize, CMediaFrame::memoryPacket);
    if (!frame.valid() || !frame.resize(rtcpFrameSize)) {
        STREAMSVR_LOG(this, Error, "msg is invalid, insufficient memory frame \n");
        return;
    }
    // Held to the end of the method, past the release of m_lock, so that stopMedia cannot let the
    // transport go during the send.
    std::lock_guard<std::mutex> reporting(m_report_lock);
    std::unique_lock<std::mutex> guard(m_lock);
    CRtcpParser* parser = m_rtcp[index];
    if (parser == nullptr) {
        return;
    }
    // The report is built behind four free bytes, so the header can be added later without moving
    // it.
    uint8_t* report = frame.getBuffer() + interleaveHeader;
    int size = rtcpFrameSize - interleaveHeader;
    parser->reset();
    uint32_t adapted = 0;
    if (!receiving && m_transport != nullptr && m_transport->adaptedRtpTime(index, adapted)) {
        // The channel's adapter made the packets, with time stamps of its
        // own: the report carries the time of the packets that went out.
        sender.rtpTimestamp = adapted;
    }
    if (receiving) {
        parser->setReceiverInfo(&receiver);
    } else {
        parser->setSenderInfo(&sender);
    }
    // size goes in as the room available, 1496, and is used afterwards as the length of the
    // finished report.
    uint8_t* built = bye
        ? parser->buildBye(report, &size, byeReason, static_cast<int>(std::strlen(byeReason)))
        : (receiving ? parser->buildReceiverReport(report, &size) : parser->buildSenderReport(report, &size));
    if (built == nullptr) {
        return;
    }
    // Read afresh under the lock and not from the copy above, since stopMedia may have cleared the
    // transport while the statistics were gathered.
    int rtcpChannel = m_tracks[index].rtcpChannel;
    NetFramework::CMediaStreamSender* streamSender = m_sender;
    CTransportChannel* transport = m_transport;
    // Released before the send, which may need the transport's lock; a receive thread holding that
    // lock may be waiting for m_lock.
    guard.unlock();
    uint8_t* header = frame.getBuffer();
    // The RTSP interleaved header: a dollar sign, the channel, then the length in two bytes, high
    // byte first and without the header itself. A report of 300 bytes gives 1 and 44, and the
    // frame is cut to 304.
    header[0] = '$';
    header[1] = static_cast<uint8_t>(rtcpChannel);
    header[2] = static_cast<uint8_t>(size >> 8);
    header[3] = static_cast<uint8_t>(size);
    frame.resize(static_cast<size_t>(size + interleaveHeader));
    if (streamSender != nullptr) {
        streamSender->put_other_data(reinterpret_cast<const char*>(frame.getBuffer()), size + interleaveHeader);
    } else if (transport != nullptr && transport->getKind() == CTransportChannel::kindInterleave) {
        // As a command: it goes whole or waits whole behind a frame in
        // progress, and never waits for the socket.
        static_cast<CTransportChannelInterleave*>(transport)->sendCommand(frame);
    } else if (transport != nullptr) {
        transport->sendMedia(frame, rtcpChannel, 1);
    }
}

void CMediaSessionImpl::raiseStreamEvent(int event, EventParameter* param)
{
    if (m_observer != nullptr) {
        m_observer->handleStreamEvent(event, param);
    }
}

// Entry for all packets from the transport, RTP and RTCP alike. The first configured track with a
// matching channel takes the packet.
void CMediaSessionImpl::onPacket(int channel, CMediaFrame& frame)
{
    std::lock_guard<std::recursive_mutex> gate(m_gate);
    if (m_refusing) {
        return;
    }
    // Raised for each accepted packet before it is routed, so even one that matches no track
    // counts as a sign of life.
    raiseStreamEvent(streamEventPacketReceived, nullptr);
    // A copy of the whole table, so that the sink and the observer are called without m_lock and
    // may come back into the session.
    Track tracks[mediaTrackCount];
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::copy(m_tracks, m_tracks + mediaTrackCount, tracks);
    }
    for (int index = 0; index < mediaTrackCount; ++index) {
        const Track& track = tracks[index];
        if (!track.configured) {
            continue;
        }
        // With track 0 on channels 0 and 1 and track 1 on 2 and 3, a packet on channel 3 passes
        // both tests of track 0 and is handled as RTCP of track 1.
        if (track.rtpChannel == channel) {
            if (m_sink == nullptr || m_sink->putPacket(index, frame) < 0) {
                STREAMSVR_LOG(this, Error, "put packet failed, media index=%d \n", index);
            }
            return;
        }
        if (track.rtcpChannel == channel) {
            onRtcpPacket(index, track, frame);
            return;
        }
    }
    STREAMSVR_LOG(this, Warn, "sendChannel:%d, frame leak!\n", channel);
}

// Feeds the packet to the track's parser, then tells the observer either that the stream has ended
// or what the packet contained.
void CMediaSessionImpl::onRtcpPacket(int index, const Track& track, CMediaFrame& frame)
{
    const uint8_t* data = frame.getBuffer();
    int length = static_cast<int>(frame.size());
    if (data == nullptr) {
        return;
    }
    // The header may or may not still be there. An RTCP packet starts with version 2 in its top
    // two bits, so its first byte lies between 0x80 and 0xBF and cannot be mistaken for the dollar
    // sign. A packet of four bytes or fewer leaves a length of 0.
    if (length > 0 && data[0] == '$') {
        data += interleaveHeader;
        length = length > interleaveHeader ? length - interleaveHeader : 0;
    }
    int bye = 0;
    std::vector<uint32_t> leaving;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_rtcp[index] == nullptr) {
            return;
        }
        // The parser is shared with sendRtcpReport, hence the lock; it is released before the sink
        // and the observer are called.
        m_rtcp[index]->parseData(data, length, &bye, false, &leaving);
    }
    bool receiving = (track.dataDirection & directionReceive) != 0;
    // The check applies to receiving tracks only. On a track that just sends, a goodbye is passed
    // on without comparing the SSRC.
    if (bye != 0 && receiving) {
        // Only the track's own sender ends it: on a multicast group another
        // receiver's goodbye arrives too.
        uint32_t sender = 0;
        bool named = false;
        // If the sink cannot name the sender's SSRC, the goodbye matches nobody and is ignored.
        if (m_sink != nullptr && m_sink->getSenderSsrc(index, sender) == 0) {
            for (uint32_t source : leaving) {
                named = named || source == sender;
            }
        }
        if (!named) {
            STREAMSVR_LOG(this, Info, "rtcp BYE of another source ignored, media index=%d\n", index);
            // Only the goodbye is dropped: the packet itself still goes to the observer below as
            // ordinary RTCP data.
            bye = 0;
        }
    }
    if (bye != 0) {
        STREAMSVR_LOG(this, Info, "receive rtcp BYE, notify to upper .\n");
        EventParameter param(index, byeEventText, static_cast<int32_t>(std::strlen(byeEventText)));
        raiseStreamEvent(streamEventReceiveRtcpBYE, &param);
        return;
    }
    // An event holds at most dataSize bytes; a longer packet is dropped whole, not cut short.
    if (m_observer == nullptr || length > EventParameter::dataSize) {
        STREAMSVR_LOG(this, Warn, "m_observer:%p is null or datalen:%lu is too long \n", static_cast<void*>(m_observer),
            static_cast<unsigned long>(length));
        return;
    }
    EventParameter param(index, data, length);
    // A track with both directions is reported as a receive track here.
    raiseStreamEvent(receiving ? streamEventRtcpRecvTrack : streamEventRtcpSendTrack, &param);
}

// Called by the source for each outgoing frame. The order is: wait for a key frame, refuse invalid
// frames, show the frame to the tap, count it, send it.
void CMediaSessionImpl::onSendFrame(int index, CMediaFrame& frame)
{
    if (!validIndex(index)) {
        return;
    }
    // One look under the lock per frame: the track, the tap and the
    // transport.
    Track track;
    CMediaSession::DataProc tap;
    CTransportChannel* transport;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        track = m_tracks[index];
        tap = m_tap;
        transport = m_transport;
    }
    if (!track.configured) {
        return;
    }
    // Until a key frame has come, types I, J and 1 open the stream, while type A and anything on
    // track 4 pass without opening it. Of the sequence P, A, I, P the first P is dropped and the
    // rest go out. A dropped frame reaches neither the tap nor the byte count.
    if (!m_first_key_seen) {
        int type = frame.getType();
        if (type == 'I' || type == 'J' || type == 1) {
            m_first_key_seen = true;
        } else if (type != 'A' && index != 4) {
            return;
        }
    }
    // An invalid frame has no data to send; the observer gets it as an exception event instead.
    if (!frame.valid()) {
        EventParameter param(index, resetEventText, static_cast<int32_t>(std::strlen(resetEventText)));
        raiseStreamEvent(streamEventException, &param);
        return;
    }
    // Runs on a copy and without m_lock, so the tap may call back into the session, even to stop
    // it.
    if (!tap.empty()) {
        tap(index, frame);
        // The tap may have taken its time: the transport as it is now.
        std::lock_guard<std::mutex> guard(m_lock);
        transport = m_transport;
    }
    // Counted before the send, so frames are included even if the send fails or no transport is
    // set.
    if (m_count_flow) {
        m_flow += frame.size();
    }
    if (transport != nullptr && transport->sendMedia(frame, track.rtpChannel, 1) < 0) {
        STREAMSVR_LOG(this, Error, "send media data failed, media index=%d \n", index);
    }
}

// Passes source events on to the observer. The session description goes along only with the first
// three events; for the others the observer gets null.
void CMediaSessionImpl::onSourceEvent(int event, SdpInfo* info)
{
    if (m_observer == nullptr) {
        return;
    }
    switch (event) {
    case streamEventInitSdpSuccess:
    case streamEventInitSdpChange:
    case streamEventEncryptConfigChange:
        m_observer->handleSdpEvent(event, info);
        return;
    case streamEventException:
    case streamEventPlayOver:
        // The goodbye goes first, because the observer may answer the event by stopping the
        // session, and then the transport is no longer there to carry it.
        if (m_need_rtcp && m_packet_type != transformatRtpVX) {
            sendRtcpReports(true);
        }
        m_observer->handleSdpEvent(event, nullptr);
        return;
    default:
        m_observer->handleSdpEvent(event, nullptr);
        return;
    }
}

// The session is to be ended with destroy and not a plain delete, since only destroy runs shutdown
// first.
CMediaSession* CMediaSession::create(IMediaEventObserver* observer) { return new CMediaSession(observer); }

CMediaSession::CMediaSession(IMediaEventObserver* observer)
    : m_impl(new CMediaSessionImpl(observer))
{
    STREAMSVR_LOG(this, Info, "create MediaSession\n");
}

CMediaSession::~CMediaSession()
{
    delete m_impl;
    STREAMSVR_LOG(this, Info, "destory MediaSession\n");
}

// Accepts null. shutdown runs while the session is still whole, so that callbacks in progress end
// before any member is freed.
void CMediaSession::destroy(CMediaSession* session)
{
    if (session == nullptr) {
        return;
    }
    session->m_impl->shutdown();
    delete session;
}

int CMediaSession::getLiveSourceRefCount(const char* sourceId)
{
    return CDataSourceManager::instance()->getLiveSourceRefCount(sourceId);
}

// Values below 1 become 1, so 0 and -3 both give a period of one second.
void CMediaSession::setRtcpPeriod(int seconds) { rtcpPeriodSeconds = seconds > 0 ? seconds : 1; }

// From here on the methods only forward. Parameters are checked in CMediaSessionImpl, and m_impl
// exists from the constructor to the destructor, so it needs no null test.
int CMediaSession::setTransport(CTransportChannel* channel, NetFramework::CMediaStreamSender* sender)
{
    return m_impl->setTransport(channel, sender);
}

int CMediaSession::initDataInfo(const MediaDataInfo* info) { return m_impl->initDataInfo(info); }

int CMediaSession::configMedia(const MediaTrackConfig* config, int out[2]) { return m_impl->configMedia(config, out); }

int CMediaSession::playMedia(const PlayRequestInfo* request, PlayResponseInfo* response)
{
    return m_impl->playMedia(request, response);
}

int CMediaSession::pauseMedia() { return m_impl->pauseMedia(); }

int CMediaSession::stopMedia(const int* mediaIndex) { return m_impl->stopMedia(mediaIndex); }

int CMediaSession::attachDataProc(int dstPacketType, const DataProc& proc)
{
    return m_impl->attachDataProc(dstPacketType, proc);
}

int CMediaSession::detachDataProc(int dstPacketType) { return m_impl->detachDataProc(dstPacketType); }

int CMediaSession::startStreaming(const DataProc& tap) { return m_impl->startStreaming(tap); }

int CMediaSession::getPlayResponseInfo(const PlayRequestInfo* request, PlayResponseInfo* response)
{
    return m_impl->getPlayResponseInfo(request, response);
}

int CMediaSession::setOption(int option, const void* value, int length)
{
    return m_impl->setOption(option, value, length);
}

// Reading also resets the byte count, so two independent readers would each see only part of the
// traffic.
void CMediaSession::getFlow(int* sourceType, uint64_t* sentBytes) { m_impl->getFlow(sourceType, sentBytes); }

int CMediaSession::setMediaAdapter(std::shared_ptr<IMediaAdapter> adapter) { return m_impl->setMediaAdapter(adapter); }

} // namespace StreamSvr
} // namespace Orvik
