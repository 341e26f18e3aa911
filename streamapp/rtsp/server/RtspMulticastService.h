// The shared media plane of the server sessions of one multicast URL: one
// channel per source id pulls the live stream once, hands the source's SDP
// events to every joined session and sends each frame to the groups the
// sessions' SETUPs added. The service keeps the channels in use and parks
// the one its last user left until that user's destructor deletes it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/NetFramework/SockDgram.h"
#include "streamapp/config/MulticastDestination.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamsvr/media/mediasession/MediaSession.h"

namespace Orvik {
namespace StreamSvr {
class CTransportChannelIndepent;
class CTransportStrategy;
} // namespace StreamSvr
namespace StreamApp {

// Server-session threads join, set up, play and leave; the media session's
// threads deliver SDP events and frames. m_userNum changes under the
// service's active lock; lock P (m_playLock) guards the play count, the
// played flag, the last SDP, the start state and the last event; lock D
// (m_destinationLock) the destinations; m_observerLock the joined sessions;
// lock M (m_mediaLock) the media session's track set-ups and starts, which
// every joined session makes and which share the packet kind and the RTCP
// flag (taken inside a session's own lock, never with P, D or the observer
// lock). Observers are called with none of these held.
class CRtspMulticastChannel : public StreamSvr::CMediaSession, public StreamSvr::IMediaEventObserver {
public:
    enum { maxObservers = 128 };
    enum StartState { notStarted = 0, starting = 1, sdpSeen = 2 };

    CRtspMulticastChannel();

    // The new user count, -1 for a null observer.
    int addref(StreamSvr::IMediaEventObserver* session);
    // The remaining user count, -1 for a null observer.
    int delref(StreamSvr::IMediaEventObserver* session);
    // The first caller starts the source and gets initDataInfo's result;
    // later callers get the events seen so far, or those still to come.
    int startOnce(StreamSvr::IMediaEventObserver* session, const StreamSvr::MediaDataInfo* info);
    // false when the destination cannot be sent to.
    bool addTransport(const RtspSvrSessionConfig& config, const MulticastDestination& destination, int channelId);
    bool delTransport(const MulticastDestination& destination, int channelId);
    int setTransStrategyProcessor(StreamSvr::CTransportStrategy* strategy);

    int configMedia(const StreamSvr::MediaTrackConfig* config, int out[2]) override;
    int playMedia(const StreamSvr::PlayRequestInfo* request, StreamSvr::PlayResponseInfo* response) override;
    int stopMedia(const int* mediaIndex) override;
    int startStreaming(const DataProc& tap) override;
    int handleSdpEvent(int event, StreamSvr::SdpInfo* info) override;
    // Stream events are not forwarded.
    int handleStreamEvent(int event, StreamSvr::EventParameter* param) override;

    int userNum() const { return m_userNum; }
    int startState() const;
    // Destination records, and the references of the one for the channel
    // id and destination (0 for none).
    size_t destinationCount() const;
    int destinationRefs(const MulticastDestination& destination, int channelId) const;
    // Distinct transport channels the destinations use.
    size_t transportCount() const;
    // Channels alive in the process.
    static int liveCount();

protected:
    ~CRtspMulticastChannel() override;

private:
    friend class CRtspMulticastService;

    struct Destination {
        MulticastDestination where;
        std::shared_ptr<NetFramework::CSockDgram> sock;
        int32_t channelId = 0;
        int32_t refs = 0;
        std::shared_ptr<StreamSvr::CTransportChannelIndepent> transport;
    };

    void onFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    std::vector<StreamSvr::IMediaEventObserver*> observers() const;

    mutable std::mutex m_playLock;
    int m_userNum = 0;
    int m_playCount = 0;
    bool m_played = false;
    StreamSvr::SdpInfo m_lastSdp;
    int m_startState = notStarted;
    int m_lastEvent = -1;
    // Whoever runs the first start, told of its failure by its result.
    StreamSvr::IMediaEventObserver* m_starter = nullptr;
    std::mutex m_mediaLock;
    mutable std::mutex m_destinationLock;
    std::list<Destination> m_destinations;
    mutable std::mutex m_observerLock;
    std::vector<StreamSvr::IMediaEventObserver*> m_observers;
};

// Server-session threads; m_activeLock (lock A) guards the active list and
// the channels' user counts, m_parkedLock (lock B) the parked map; never
// both at once.
class CRtspMulticastService {
public:
    static CRtspMulticastService& instance();

    // Null for a null source id.
    CRtspMulticastChannel* getMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* session);
    // Leaves the channel; the last user parks it under its own key. 0, -1
    // for a null source id.
    int delMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* session);
    // Deletes the channel parked under the user's key. 0, -1 for a null
    // source id.
    int destroyMediaSession(const char* sourceId, StreamSvr::IMediaEventObserver* session);

    size_t activeCount() const;
    size_t parkedCount() const;

private:
    CRtspMulticastService() = default;

    mutable std::mutex m_activeLock;
    std::list<std::pair<std::string, CRtspMulticastChannel*>> m_active;
    mutable std::mutex m_parkedLock;
    std::map<StreamSvr::IMediaEventObserver*, CRtspMulticastChannel*> m_parked;
};

} // namespace StreamApp
} // namespace Orvik
