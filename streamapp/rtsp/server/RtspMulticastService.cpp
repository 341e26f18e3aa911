/*
 * Lets RTSP sessions that ask for the same source share one channel and its multicast sending. A
 * session joins through getMediaSession, startOnce starts the source for the first and replays the
 * SDP to later ones, and addTransport opens or reuses a destination. Frames reach onFrame, which
 * sends each to the destinations of its track. On leaving, delMediaSession takes a channel without
 * users out of the active list and parks it under the last session, and destroyMediaSession with
 * that session frees it.
 */
#include "streamapp/rtsp/server/RtspMulticastService.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "net/NetFramework/SockAddrIPv4.h"
#include "net/NetFramework/SockAddrIPv6.h"
#include "net/NetFramework/SockAddrStorage.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/transport/TransportChannelIndepent.h"
#include "streamsvr/util/LogRedact.h"

namespace Orvik {
namespace StreamApp {

#define MULTICAST_LOG(severity, format, ...) RTSP_LOG(this, "RtspMulticastService", severity, format, ##__VA_ARGS__)

namespace {

std::atomic<int> s_liveChannels { 0 };

// The deleter calls destroy() instead of delete. Destination records share the pointer, so the
// channel goes away with the last record that uses it.
std::shared_ptr<StreamSvr::CTransportChannelIndepent> makeSendChannel()
{
    StreamSvr::CTransportChannelIndepent* channel
        = StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendOnly);
    if (channel == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<StreamSvr::CTransportChannelIndepent>(
        channel, [](StreamSvr::CTransportChannelIndepent* c) { c->destroy(); });
}

} // namespace

CRtspMulticastChannel::CRtspMulticastChannel()
    : StreamSvr::CMediaSession(this)
{
    ++s_liveChannels;
}

CRtspMulticastChannel::~CRtspMulticastChannel()
{
    MULTICAST_LOG(Info, "~CRtspMulticastChannel\n");
    --s_liveChannels;
}

int CRtspMulticastChannel::liveCount() { return s_liveChannels.load(); }

// Answers the number of users after the join, or -1 for a null session, which is not counted. The
// list holds a session once, while both counters rise on each call, so each join needs its own
// delref and stopMedia.
int CRtspMulticastChannel::addref(StreamSvr::IMediaEventObserver* session)
{
    if (session == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_observerLock);
        if (m_observers.size() < maxObservers
            && std::find(m_observers.begin(), m_observers.end(), session) == m_observers.end()) {
            m_observers.push_back(session);
        }
    }
    std::lock_guard<std::mutex> guard(m_playLock);
    ++m_playCount;
    return ++m_userNum;
}

// Answers how many users are left; delMediaSession retires the channel when that reaches 0.
int CRtspMulticastChannel::delref(StreamSvr::IMediaEventObserver* session)
{
    if (session == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_observerLock);
        m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), session), m_observers.end());
    }
    int left = 0;
    {
        std::lock_guard<std::mutex> guard(m_playLock);
        left = --m_userNum;
        // A session that has left must not stay behind as the starter, since startOnce compares
        // this pointer with the observers after a failure.
        if (m_starter == session) {
            m_starter = nullptr;
        }
    }
    MULTICAST_LOG(Info, "delref : session = %p, m_userNum = %d\n", static_cast<void*>(session), left);
    return left;
}

// Returns a copy so that events are delivered without m_observerLock; a handler may then join or
// leave without blocking on it.
std::vector<StreamSvr::IMediaEventObserver*> CRtspMulticastChannel::observers() const
{
    std::lock_guard<std::mutex> guard(m_observerLock);
    return m_observers;
}

int CRtspMulticastChannel::startState() const
{
    std::lock_guard<std::mutex> guard(m_playLock);
    return m_startState;
}

// The first caller moves the state from notStarted to starting and runs the start; handleSdpEvent
// moves it on to sdpSeen. A caller in between gets 0 and hears the result as an observer, and one
// after sdpSeen has the stored event replayed.
int CRtspMulticastChannel::startOnce(StreamSvr::IMediaEventObserver* session, const StreamSvr::MediaDataInfo* info)
{
    std::unique_lock<std::mutex> guard(m_playLock);
    if (m_startState == notStarted) {
        m_startState = starting;
        m_starter = session;
        // handleSdpEvent takes m_playLock, which is not recursive, so the start must run without
        // it in case an event arrives from inside.
        guard.unlock();
        int result = initDataInfo(info);
        if (result == 0) {
            return 0;
        }
        // Sessions that joined meanwhile wait for an SDP that will not
        // come: they are told, and the next joiner starts afresh.
        guard.lock();
        // An event may already have set sdpSeen during the start; that state is kept.
        if (m_startState == starting) {
            m_startState = notStarted;
        }
        StreamSvr::IMediaEventObserver* starter = m_starter;
        m_starter = nullptr;
        guard.unlock();
        MULTICAST_LOG(Error, "multicast channel start failed, result:%d\n", result);
        for (StreamSvr::IMediaEventObserver* observer : observers()) {
            // The starter learns of the failure from the return value. If it has left meanwhile,
            // the pointer is null and all remaining observers are told.
            if (observer != starter) {
                observer->handleSdpEvent(StreamSvr::streamEventInitFailed, nullptr);
            }
        }
        return result;
    }
    if (m_startState != sdpSeen || session == nullptr) {
        return 0;
    }
    // Replayed from a copy: the joiner's handler may come back into the
    // channel (its PLAY takes lock P).
    int last = m_lastEvent;
    std::unique_ptr<StreamSvr::SdpInfo> sdp(new StreamSvr::SdpInfo(m_lastSdp));
    guard.unlock();
    // A late joiner missed the SDP event that comes before "ready", so it gets both, in that
    // order.
    if (last == StreamSvr::streamEventSrcReady) {
        session->handleSdpEvent(StreamSvr::streamEventInitSdpSuccess, sdp.get());
    }
    session->handleSdpEvent(last, sdp.get());
    return 0;
}

int CRtspMulticastChannel::handleSdpEvent(int event, StreamSvr::SdpInfo* info)
{
    {
        std::lock_guard<std::mutex> guard(m_playLock);
        // Change events update the stored SDP but not the stored event. A later joiner is
        // therefore greeted with the initial event and the newest text, not with a change to
        // something it never saw.
        if (event != StreamSvr::streamEventInitSdpChange && event != StreamSvr::streamEventInitSdpChanging) {
            m_lastEvent = event;
        }
        if ((event == StreamSvr::streamEventInitSdpSuccess || event == StreamSvr::streamEventInitSdpChange)
            && info != nullptr) {
            m_lastSdp = *info;
            m_lastSdp.sdp[sizeof(m_lastSdp.sdp) - 1] = '\0';
        }
        m_startState = sdpSeen;
    }
    for (StreamSvr::IMediaEventObserver* observer : observers()) {
        observer->handleSdpEvent(event, info);
    }
    return 0;
}

int CRtspMulticastChannel::handleStreamEvent(int, StreamSvr::EventParameter*) { return -1; }

// The first PLAY starts the source; later ones are just given the response data. stopMedia clears
// m_played when the last user stops, and the next PLAY starts it again.
int CRtspMulticastChannel::playMedia(const StreamSvr::PlayRequestInfo* request, StreamSvr::PlayResponseInfo* response)
{
    std::lock_guard<std::mutex> guard(m_playLock);
    if (m_played) {
        CMediaSession::getPlayResponseInfo(request, response);
    } else {
        CMediaSession::playMedia(request, response);
        m_played = true;
    }
    return 0;
}

// Just the index -1, meaning all tracks, counts as a stop; null or a single track changes nothing.
// The count was raised in addref, so with three joined sessions two stops bring it to 2 and 1, and
// the third stops the source and lets startOnce begin afresh.
int CRtspMulticastChannel::stopMedia(const int* mediaIndex)
{
    if (mediaIndex == nullptr || *mediaIndex != -1) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_playLock);
        if (m_playCount <= 0 || --m_playCount != 0) {
            return 0;
        }
        m_played = false;
        m_startState = notStarted;
    }
    // Outside lock P: the source's stop may report an event of its own.
    CMediaSession::stopMedia(mediaIndex);
    return 0;
}

int CRtspMulticastChannel::configMedia(const StreamSvr::MediaTrackConfig* config, int out[2])
{
    std::lock_guard<std::mutex> guard(m_mediaLock);
    return CMediaSession::configMedia(config, out);
}

// The caller's callback is ignored: frames go to onFrame, which serves all sessions through the
// shared destinations.
int CRtspMulticastChannel::startStreaming(const DataProc&)
{
    // One session's PLAY may start the stream while another sets up a track.
    std::lock_guard<std::mutex> guard(m_mediaLock);
    return CMediaSession::startStreaming(DataProc(&CRtspMulticastChannel::onFrame, this));
}

void CRtspMulticastChannel::onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    std::lock_guard<std::mutex> guard(m_destinationLock);
    for (Destination& destination : m_destinations) {
        // Media of track n travels on channel 2n, so track 1 uses channel 2. Records with an odd
        // channel id get no frames here.
        if (destination.channelId == 2 * mediaIndex) {
            destination.transport->sendMedia(frame, destination.channelId, 1);
        }
    }
}

// Reuses a destination already open for this channel id by raising its reference count, or else
// opens a socket and adds a data channel. Each successful call needs one delTransport.
bool CRtspMulticastChannel::addTransport(
    const RtspSvrSessionConfig& config, const MulticastDestination& destination, int channelId)
{
    std::lock_guard<std::mutex> guard(m_destinationLock);
    bool conflict = false;
    for (Destination& record : m_destinations) {
        if (record.channelId != channelId) {
            continue;
        }
        if (record.where == destination) {
            ++record.refs;
            return true;
        }
        conflict = true;
        break;
    }
    NetFramework::CSockAddrStorage group(destination.address.c_str(), static_cast<uint16_t>(destination.port));
    auto sock = std::make_shared<NetFramework::CSockDgram>();
    int opened = -1;
    // The socket is bound to the wildcard address of the group's own family, on the same port
    // number as the destination.
    if (group.GetFamily() == NetFramework::CSockAddrStorage::familyIPv6) {
        NetFramework::CSockAddrIPv6 local("::", static_cast<uint16_t>(destination.port));
        opened = sock->Open(&local, true);
    } else {
        NetFramework::CSockAddrIPv4 local("0.0.0.0", static_cast<uint16_t>(destination.port));
        opened = sock->Open(&local, true);
    }
    if (opened < 0) {
        MULTICAST_LOG(Error, "sock->Open fail! addr[%s:%d]\n", destination.address.c_str(), destination.port);
        return false;
    }
    Destination record;
    record.where = destination;
    // addDataChannel receives the bare handle, so the record keeps the socket object alive for as
    // long as the data channel is in use.
    record.sock = sock;
    record.channelId = channelId;
    record.refs = 1;
    // The || binds before the ?:, so a first destination or a conflict gets a new transport, and
    // otherwise the first record's is shared. A conflict arises when channel 0 already goes to one
    // group and is now wanted for another: one transport cannot hold the same channel id twice.
    record.transport = m_destinations.empty() || conflict ? makeSendChannel() : m_destinations.front().transport;
    if (record.transport == nullptr
        || record.transport->addDataChannel(
               sock->GetHandle(), channelId, destination.address.c_str(), destination.port, false)
            != 0) {
        MULTICAST_LOG(Error, "addDataChannel fail! addr[%s:%d], channel:%d\n", destination.address.c_str(),
            destination.port, channelId);
        return false;
    }
    record.transport->configDataChannel(channelId, 4, destination.ttl);
    // With 0 the transport's own buffer size stays in effect.
    if (config.udpSndBufLen != 0) {
        record.transport->configDataChannel(channelId, 0, config.udpSndBufLen);
    }
    m_destinations.push_back(record);
    return true;
}

// Answers true for an unknown destination as well.
bool CRtspMulticastChannel::delTransport(const MulticastDestination& destination, int channelId)
{
    std::lock_guard<std::mutex> guard(m_destinationLock);
    for (auto it = m_destinations.begin(); it != m_destinations.end(); ++it) {
        if (it->channelId != channelId || it->where != destination) {
            continue;
        }
        if (--it->refs == 0) {
            // Taken out of the transport before the record is erased, because erasing drops the
            // record's hold on the socket behind the channel.
            it->transport->removeDataChannel(channelId);
            m_destinations.erase(it);
        }
        break;
    }
    return true;
}

// Tries the records in order and stops at the first transport that accepts; -1 means none did or
// there are no destinations.
int CRtspMulticastChannel::setTransStrategyProcessor(StreamSvr::CTransportStrategy* strategy)
{
    std::lock_guard<std::mutex> guard(m_destinationLock);
    for (Destination& record : m_destinations) {
        if (record.transport->setTransStrategyProcessor(strategy) == 0) {
            return 0;
        }
    }
    return -1;
}

size_t CRtspMulticastChannel::destinationCount() const
{
    std::lock_guard<std::mutex> guard(m_destinationLock);
    return m_destinations.size();
}

int CRtspMulticastChannel::destinationRefs(const MulticastDestination& destination, int channelId) const
{
    std::lock_guard<std::mutex> guard(m_destinationLock);
    for (const Destination& record : m_destinations) {
        if (record.channelId == channelId && record.where == destination) {
            return record.refs;
        }
    }
    return 0;
}

// Records may share a transport, so pointers are counted once: channels 0 and 1 of a single group
// make two records but one transport.
size_t CRtspMulticastChannel::transportCount() const
{
    std::lock_guard<std::mutex> guard(m_destinationLock);
    std::set<StreamSvr::CTransportChannelIndepent*> distinct;
    for (const Destination& record : m_destinations) {
        distinct.insert(record.transport.get());
    }
    return distinct.size();
}

CRtspMulticastService& CRtspMulticastService::instance()
{
    // Never destroyed: sessions may still leave while the process exits.
    static CRtspMulticastService* service = new CRtspMulticastService;
    return *service;
}

// Finding and joining happen under one hold of m_activeLock. Otherwise delMediaSession could
// retire the channel between the two steps and the caller would get one that is about to go.
CRtspMulticastChannel* CRtspMulticastService::getMediaSession(
    const char* sourceId, StreamSvr::IMediaEventObserver* session)
{
    if (sourceId == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_activeLock);
    for (auto& record : m_active) {
        if (record.first == sourceId && record.second != nullptr) {
            record.second->addref(session);
            return record.second;
        }
    }
    auto* channel = new CRtspMulticastChannel;
    m_active.emplace_back(sourceId, channel);
    channel->addref(session);
    return channel;
}

// Stops and leaves for one session. A channel without users is not freed here but parked under the
// session's pointer, so the session can still use it until it calls destroyMediaSession. Answers 0
// as well when the source is unknown or others still use the channel.
int CRtspMulticastService::delMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* session)
{
    if (sourceId == nullptr) {
        MULTICAST_LOG(Error, "delMediaSession invalid parameter,NULL dataSource\n");
        return -1;
    }
    CRtspMulticastChannel* taken = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_activeLock);
        for (auto it = m_active.begin(); it != m_active.end(); ++it) {
            if (it->first != sourceId || it->second == nullptr) {
                continue;
            }
            int all = -1;
            // The stop comes before delref, while the session is still counted as a user. Both run
            // under m_activeLock, so nobody can join in between.
            it->second->stopMedia(&all);
            if (it->second->delref(session) <= 0) {
                taken = it->second;
                m_active.erase(it);
            }
            break;
        }
    }
    if (taken == nullptr) {
        return 0;
    }
    CRtspMulticastChannel* surplus = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_parkedLock);
        auto found = m_parked.find(session);
        if (found == m_parked.end()) {
            MULTICAST_LOG(Info, "add to map, invalid multicastchannel ID:%s\n",
                StreamSvr::redactedForLog(sourceId).c_str());
            m_parked[session] = taken;
        } else {
            MULTICAST_LOG(Warn, "this invalid channel have exist is map, user = %p, sourceID:[%s]",
                static_cast<void*>(session), StreamSvr::redactedForLog(sourceId).c_str());
            // A session can have one parked channel; the entry already there is kept and the new
            // one is freed below, after the lock is released.
            surplus = taken;
        }
    }
    // Nobody uses it any more and nobody would delete it.
    StreamSvr::CMediaSession::destroy(surplus);
    return 0;
}

// The parked channel is found by session; sourceId serves the null check and the log. A session
// that was not the last user has nothing parked and gets 0.
int CRtspMulticastService::destroyMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* session)
{
    if (sourceId == nullptr) {
        MULTICAST_LOG(Error, "destroyMediaSession invalid parameter,NULL dataSource\n");
        return -1;
    }
    CRtspMulticastChannel* channel = nullptr;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> guard(m_parkedLock);
        auto found = m_parked.find(session);
        if (found == m_parked.end()) {
            return 0;
        }
        channel = found->second;
        m_parked.erase(found);
        left = m_parked.size();
    }
    // Done after the lock is released, so tearing down a channel does not hold up other sessions.
    StreamSvr::CMediaSession::destroy(channel);
    MULTICAST_LOG(Info, "destroy live data src:%s , map size = %d\n", StreamSvr::redactedForLog(sourceId).c_str(),
        static_cast<int>(left));
    return 0;
}

size_t CRtspMulticastService::activeCount() const
{
    std::lock_guard<std::mutex> guard(m_activeLock);
    return m_active.size();
}

size_t CRtspMulticastService::parkedCount() const
{
    std::lock_guard<std::mutex> guard(m_parkedLock);
    return m_parked.size();
}

} // namespace StreamApp
} // namespace Orvik
