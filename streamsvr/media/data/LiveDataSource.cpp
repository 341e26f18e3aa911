/*
 * Shares one live stream among sessions and fans its frames out through one channel per
 * destination packet type. initLive makes the stream, whose events arrive in onEvent and decide
 * whether start is allowed; setPacketAttr builds the channels, start attaches a session's
 * procedure and gets the stream running, and onFrame feeds each channel. m_state_lock covers the
 * init status, last event, description and late listeners, m_map_lock the channels and their
 * set-up, and m_start_lock the starting and stopping of the stream. Two counts, one for holders
 * and one for outstanding stops, decide when the stream stops and when the object may be deleted.
 */
#include "streamsvr/media/data/LiveDataSource.h"

#include "streamsvr/media/data/LiveStreamSource.h"
#include "streamsvr/media/transformat/TransformatChannel.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

CDataSource* CLiveDataSource::make(const char* id) { return new CLiveDataSource(id); }

// Both counts start at 0; the manager's addRef makes the first reference. The last event is -1
// until the stream reports one.
CLiveDataSource::CLiveDataSource(const char* id)
    : CDataSource(id)
    , m_start_flag(0)
    , m_stream_stopped(false)
    , m_live_stream(nullptr)
    , m_init_status(statusNone)
    , m_last_event(-1)
    , m_ref(0)
    , m_stopref(0)
{
    STREAMSVR_LOG(this, Debug, "create live data source, source id:%s\n", m_source_id.c_str());
}

CLiveDataSource::~CLiveDataSource()
{
    for (auto& entry : m_channel_map) {
        entry.second->destroy();
    }
    if (m_live_stream != nullptr) {
        m_live_stream->release();
    }
    STREAMSVR_LOG(this, Info, "destroy live data source\n");
}

int CLiveDataSource::registerEventProc(const EventProc& proc)
{
    std::lock_guard<std::recursive_mutex> guard(m_state_lock);
    STREAMSVR_LOG(this, Debug, "CLiveDataSource::registerEventProc, status=%d\n", m_init_status);
    // The stream has already reported, so this procedure missed the event. It is queued for the
    // replay in initLive and also registered below for later events. Before the first report the
    // list alone is enough.
    if (m_init_status == statusInited) {
        m_pending.push_back(proc);
    }
    if (CDataSource::registerEventProc(proc) < 0) {
        STREAMSVR_LOG(this, Error, "register event proc falied!\n");
        return -1;
    }
    return 0;
}

int CLiveDataSource::unRegisterEventProc(const EventProc& proc)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_state_lock);
        // A session may leave before its replay; its procedure must not be called from the queue
        // afterwards.
        for (auto entry = m_pending.begin(); entry != m_pending.end(); ++entry) {
            if (*entry == proc) {
                m_pending.erase(entry);
                break;
            }
        }
    }
    return CDataSource::unRegisterEventProc(proc);
}

int CLiveDataSource::initLive(const LiveStreamCreateProc& proc)
{
    if (proc.empty()) {
        STREAMSVR_LOG(this, Error, "invalid proc.\n");
        return -1;
    }
    std::unique_lock<std::recursive_mutex> guard(m_state_lock);
    if (m_init_status == statusNone) {
        // A stream whose init failed is kept, so the next attempt initialises the same object and
        // does not ask proc for another.
        if (m_live_stream == nullptr) {
            m_live_stream = proc(m_source_id.c_str());
            if (m_live_stream == nullptr) {
                STREAMSVR_LOG(this, Error, "create stream failed, stream id:%s\n", m_source_id.c_str());
                return -1;
            }
        }
        if (m_live_stream->init(ILiveStreamSource::EventProc(&CLiveDataSource::onEvent, this)) < 0) {
            STREAMSVR_LOG(this, Error, "init stream failed. stream id:%s\n", m_source_id.c_str());
            return -1;
        }
        // The stream may report from inside init, on this thread. The recursive lock lets onEvent
        // in, and it sets statusInited; without this test that would be overwritten and the source
        // would look unfinished.
        if (m_init_status == statusNone) {
            m_init_status = statusIniting;
        }
        return 0;
    }
    STREAMSVR_LOG(this, Info, "live data source is initing or init finished!sourceID:%s, eventtype=%d \n",
        m_source_id.c_str(), m_last_event);
    // A session that came after the source reported hears it now.
    while (m_init_status == statusInited && !m_pending.empty()) {
        EventProc pending = m_pending.front();
        m_pending.erase(m_pending.begin());
        // Copied so that the procedures run without this hold on the lock and still see an event
        // and description that belong together.
        SdpInfo sdp = m_sdp;
        int event = m_last_event;
        guard.unlock();
        // A listener present from the start would have heard the description event before the
        // ready event, so a late one gets both, in that order.
        if (event == streamEventSrcReady) {
            pending(streamEventInitSdpSuccess, &sdp);
        }
        pending(event, &sdp);
        guard.lock();
    }
    STREAMSVR_LOG(this, Info, "CLiveDataSource::init end.\n");
    return 0;
}

void CLiveDataSource::onEvent(int event, SdpInfo* info)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_state_lock);
        // Set for failures too: the status says only that the stream has reported, and ready()
        // tells whether it can be played.
        m_init_status = statusInited;
        // Change events leave the last event alone. After streamEventSrcReady followed by
        // streamEventInitSdpChange, the last event is still streamEventSrcReady: ready() stays
        // true and late sessions hear a start event, with the changed description.
        if (event != streamEventInitSdpChange && event != streamEventInitSdpChanging) {
            m_last_event = event;
        }
        if ((event == streamEventInitSdpSuccess || event == streamEventInitSdpChange) && info != nullptr) {
            m_sdp = *info;
        }
    }
    notifyEvent(static_cast<unsigned>(event), info);
}

void CLiveDataSource::onFrame(int mediaIndex, CMediaFrame& frame)
{
    // Held across the input calls so that stop cannot destroy a channel in use. Code reached from
    // input must not call setPacketAttr, start or stop on this source, because the mutex is not
    // recursive.
    std::lock_guard<std::mutex> guard(m_map_lock);
    for (auto& entry : m_channel_map) {
        entry.second->input(mediaIndex, frame);
    }
}

// The caller holds m_state_lock, so that status and event are read as a pair.
bool CLiveDataSource::ready() const
{
    return m_init_status == statusInited
        && (m_last_event == streamEventInitSdpSuccess || m_last_event == streamEventSrcReady);
}

// The caller holds m_map_lock and has checked m_live_stream. The tracks come from m_tracks, so
// they must be recorded before the call; mediaIndex serves the log only.
CTransformatChannel* CLiveDataSource::makeChannel(int pktType, int mediaIndex, int packetSize)
{
    ITransformat* transformat = nullptr;
    const int sourcePacketType = m_live_stream->getPacketType();
    STREAMSVR_LOG(
        this, Debug, "setPacketAttr _dst %d _src %d _mediaindex %d \n", pktType, sourcePacketType, mediaIndex);
    // With equal types the transformat stays null and the channel is created without a converter.
    if (pktType != sourcePacketType) {
        STREAMSVR_LOG(this, Debug, "_mediaindex %d _srcpackettype %d _dstpackettype %d\n", mediaIndex,
            sourcePacketType, pktType);
        // For pairs outside the built-in set this uses the procedure of the latest setPacketAttr,
        // also when start makes the channel again.
        transformat = createTransformat(sourcePacketType, pktType);
        if (transformat == nullptr) {
            STREAMSVR_LOG(
                this, Error, "get transformat failed! src Type: %d, dst Type:%d\n", sourcePacketType, pktType);
            return nullptr;
        }
        int32_t size = packetSize;
        transformat->setOption("PKTSIZE", &size, sizeof(size));
    }
    CTransformatChannel* created = CTransformatChannel::create(transformat);
    for (const auto& track : m_tracks[pktType]) {
        created->setTrackId(track.first, track.second);
    }
    m_channel_map[pktType] = created;
    return created;
}

// Called once per track. With track 0 on channel 0 and track 1 on channel 2, the first call makes
// the channel with the pair 0, 0 and the second adds 1, 2 to it. A repeated index replaces its
// earlier number.
int CLiveDataSource::setPacketAttr(
    int pktType, int mediaIndex, int channel, const TransformatCreateProc& proc, int packetSize)
{
    std::lock_guard<std::mutex> guard(m_map_lock);
    m_user_transformat_proc = proc;
    if (m_live_stream == nullptr) {
        STREAMSVR_LOG(this, Error, "m_live_stream is null \n");
        return -1;
    }
    STREAMSVR_LOG(this, Debug, "CLiveDataSource::setPacketAttr, srcPacketType=%d, dstPacketType=%d\n",
        m_live_stream->getPacketType(), pktType);
    // Kept for a start that finds the channel gone: a session that stopped
    // between this set-up and that start took it along.
    m_packet_sizes[pktType] = packetSize;
    auto found = m_channel_map.find(pktType);
    if (found == m_channel_map.end()) {
        // Without a channel, the recorded tracks belong to sessions that have gone; they must not
        // leak into the new one.
        m_tracks[pktType].clear();
    }
    m_tracks[pktType][mediaIndex] = channel;
    if (found != m_channel_map.end()) {
        STREAMSVR_LOG(this, Info,
            "setPacketAttr dstPackeType in m_channel_map, add directly. mediaIndex=%d, interleavedChannel=%d\n",
            mediaIndex, channel);
        // An existing channel keeps the packet size it was made with; the newly recorded size
        // counts only if the channel is made again.
        found->second->setTrackId(mediaIndex, channel);
        return 0;
    }
    if (makeChannel(pktType, mediaIndex, packetSize) == nullptr) {
        return -1;
    }
    STREAMSVR_LOG(
        this, Debug, "setPacketAttr success.mediaIndex=%d, interleavedChannel=%d \n", mediaIndex, channel);
    return 0;
}

int CLiveDataSource::start(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender)
{
    STREAMSVR_LOG(this, Debug, "begin start live data source. \n");
    SdpInfo sdp;
    {
        std::lock_guard<std::recursive_mutex> guard(m_state_lock);
        if (!ready()) {
            STREAMSVR_LOG(this, Error, "live data source user process crushed!\n");
            return -1;
        }
        // Copied so that m_state_lock is free again before m_map_lock is taken; start does not
        // hold the two together.
        sdp = m_sdp;
    }
    {
        std::lock_guard<std::mutex> guard(m_map_lock);
        auto found = m_channel_map.find(pktType);
        if (found == m_channel_map.end() && m_tracks.count(pktType) != 0 && m_live_stream != nullptr) {
            // Set up on a channel that the last session on it took along
            // when it stopped: made again with the tracks set up on it.
            STREAMSVR_LOG(this, Info, "channel of dst_packet %d made again for a start after its last stop\n",
                pktType);
            // begin() is valid because setPacketAttr puts a track into the map entry straight
            // after clearing it.
            if (makeChannel(pktType, m_tracks[pktType].begin()->first, m_packet_sizes[pktType]) != nullptr) {
                found = m_channel_map.find(pktType);
            }
        }
        if (found == m_channel_map.end()) {
            STREAMSVR_LOG(this, Error, "cannot find dst_packet %d from channel_map\n", pktType);
            if (m_channel_map.empty()) {
                STREAMSVR_LOG(this, Info, "channel_map is empty. \n");
            }
            for (const auto& entry : m_channel_map) {
                STREAMSVR_LOG(this, Info, "channel_map has %d \n", entry.first);
            }
            return -1;
        }
        // Repeated at each start, so a channel set up before a description change gets the current
        // one.
        if (found->second->setParameter(&sdp) < 0) {
            STREAMSVR_LOG(this, Error, "transformat channel , type:%d  set param failed!\n", pktType);
            return -1;
        }
        if (found->second->attach(proc, sender) < 0) {
            // Only a warning: the start goes on and its result depends on the stream.
            STREAMSVR_LOG(this, Warn, "attach data proc failed, dstPacketType:%d.\n", pktType);
        }
    }
    // Sessions of the source start on their own threads: one starts the
    // stream source, the rest ask for a key frame.
    std::lock_guard<std::mutex> starting(m_start_lock);
    if (m_start_flag == 0) {
        STREAMSVR_LOG(this, Info, "begin start stream source. \n");
        // On failure the flag stays 0, so the next session's start tries the stream again.
        if (m_live_stream->start(ILiveStreamSource::FrameProc(&CLiveDataSource::onFrame, this)) < 0) {
            STREAMSVR_LOG(this, Error, "start streamsource failed.\n");
            return -1;
        }
        m_start_flag = 1;
        return 0;
    }
    if (m_live_stream->setIFrame() < 0) {
        STREAMSVR_LOG(this, Error, "setIFrame failed.\n");
        return -1;
    }
    return 0;
}

int CLiveDataSource::stop(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender)
{
    size_t left = 0;
    {
        std::lock_guard<std::mutex> guard(m_map_lock);
        auto found = m_channel_map.find(pktType);
        if (found == m_channel_map.end()) {
            STREAMSVR_LOG(this, Warn, "can't find this channel, dstPacketType:%d.\n", pktType);
        } else {
            int remaining = found->second->detach(proc, sender);
            // A failed detach gives no count, so the channel is asked for it. A channel with
            // nobody attached is then still removed.
            if (remaining < 0) {
                remaining = found->second->getAttachCount();
                STREAMSVR_LOG(this, Warn,
                    "detach data proc failed, dstPacketType:%d,num:%d, mapnum:%d, m_start_flag=%d \n", pktType,
                    remaining, static_cast<int>(m_channel_map.size()), m_start_flag.load());
            }
            if (remaining == 0) {
                found->second->destroy();
                m_channel_map.erase(found);
            }
        }
        left = m_channel_map.size();
    }
    STREAMSVR_LOG(this, Info, "live data source stop, mapsize:%d, m_ref:%ld, m_start_flag:%d. \n",
        static_cast<int>(left), m_ref.load(), m_start_flag.load());
    // Usually the session still holds its reference here and release stops the stream. This branch
    // serves the opposite order, where the release came first and found a stop outstanding.
    if (left == 0 && m_ref == 0) {
        stopStream();
    }
    // Comes last on purpose: destroy refuses while this count is not 0, so the object outlives the
    // work above. It also runs when no channel was found, since each addRef expects one stop.
    --m_stopref;
    return 0;
}

void CLiveDataSource::stopStream()
{
    // Serialised with start, so the stream is not stopped halfway through being started. The
    // callers do not hold m_map_lock, which lets a frame already under way finish in onFrame.
    std::lock_guard<std::mutex> starting(m_start_lock);
    if (m_live_stream == nullptr || m_stream_stopped) {
        return;
    }
    m_live_stream->stop();
    m_stream_stopped = true;
    m_start_flag = 0;
}

int CLiveDataSource::getTrackInfo(TrackInfo& out, int mediaIndex, int pktType)
{
    std::lock_guard<std::mutex> guard(m_map_lock);
    if (pktType == transformatRtp || pktType == transformatTsOverRtp || pktType == transformatRtpVX) {
        auto found = m_channel_map.find(pktType);
        // A missing channel is no error: out keeps its values and may still get an SSRC from the
        // stream.
        if (found != m_channel_map.end() && found->second->getTrackInfo(out, mediaIndex) < 0) {
            STREAMSVR_LOG(this, Error, "get track info failed!\n");
            return -1;
        }
    }
    if (m_live_stream == nullptr) {
        return 0;
    }
    uint32_t ssrcs[8] = {};
    // Passed in as the capacity and read back as the number filled.
    int count = 8;
    if (m_live_stream->getSsrcList(ssrcs, count) == 0 && count > 0) {
        // With two SSRCs, index 1 takes the second and index 2 leaves out.ssrc as it was, still
        // answering 0. The test against 8 keeps the read inside the array should the stream report
        // more.
        if (mediaIndex >= 0 && mediaIndex < count && mediaIndex < 8) {
            out.ssrc = ssrcs[mediaIndex];
        }
        return 0;
    }
    uint32_t ssrc = 0;
    // Used when the stream offers no list. A zero SSRC counts as unknown and does not replace the
    // channel's value.
    if (m_live_stream->getSsrc(mediaIndex, &ssrc) == 0 && ssrc != 0) {
        out.ssrc = ssrc;
    }
    return 0;
}

int CLiveDataSource::enableOneMedia(int mediaIndex)
{
    // Acts on the shared stream, not on one session's channel; -1 until initLive has made the
    // stream.
    return m_live_stream == nullptr ? -1 : m_live_stream->enableOneMedia(mediaIndex);
}

int CLiveDataSource::disableOneMedia(int mediaIndex)
{
    return m_live_stream == nullptr ? -1 : m_live_stream->disableOneMedia(mediaIndex);
}

int CLiveDataSource::setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter)
{
    // Another session's setPacketAttr may add a channel meanwhile.
    std::lock_guard<std::mutex> guard(m_map_lock);
    // Reaches the channels that exist at this moment, so it belongs after setPacketAttr.
    for (auto& entry : m_channel_map) {
        entry.second->setMediaAdapter(adapter);
    }
    return 0;
}

int CLiveDataSource::destroy()
{
    // Each addRef adds an outstanding stop. Until all have run, a session may still be using the
    // object, and the caller has to keep the pointer and try again.
    if (m_stopref != 0) {
        STREAMSVR_LOG(this, Warn, "destroy data source failed, m_stopref:%ld \n", m_stopref.load());
        return -1;
    }
    size_t channels = 0;
    {
        // The scope ends before the delete, because a mutex must not be destroyed while it is
        // locked.
        std::lock_guard<std::mutex> guard(m_map_lock);
        channels = m_channel_map.size();
    }
    STREAMSVR_LOG(this, Info, "destroy data source:%p, channel num:%d\n", static_cast<void*>(this),
        static_cast<int>(channels));
    // After a result of 0 the caller's pointer is dead.
    delete this;
    return 0;
}

// Both counts rise together, so a holder owes one stop and one release. With a single session they
// go from 1 and 1 to m_stopref 0 at stop, then m_ref 0 at release, where the stream ends.
int CLiveDataSource::addRef()
{
    ++m_stopref;
    return static_cast<int>(++m_ref);
}

int CLiveDataSource::release()
{
    long left = --m_ref;
    // A session stops before it lets go, so its stop found itself still a
    // user: the last release stops the stream, which would otherwise keep
    // its encoders until the last session is destroyed.
    if (left == 0 && m_stopref == 0) {
        stopStream();
    }
    // 0 tells the manager to retire the source; a negative value means more releases than
    // references.
    return static_cast<int>(left);
}

int CLiveDataSource::getRef() { return static_cast<int>(m_ref); }

} // namespace StreamSvr
} // namespace Orvik
