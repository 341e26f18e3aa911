// The live data source: one live stream source shared by the media sessions
// that send the same source id. Each destination packet type has one
// transformat channel that converts every frame of the stream once and hands
// the result to the sessions started on it. The first start starts the
// stream source, later ones ask it for a key frame; it is stopped once no
// user is left, by the last stop or by the last release when every user
// stopped before it let go.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "streamsvr/media/data/DataSource.h"

namespace Orvik {
namespace StreamSvr {

class CTransformatChannel;

// Sessions call from their reactor threads, the stream source reports its
// events and frames from its own. m_state_lock (re-entrant) guards the init
// status, the last event and the pending procedures, and is let go while a
// pending procedure runs; m_map_lock guards the channels and is held while a
// frame feeds them, so a start or stop never finds a channel half-fed.
class CLiveDataSource : public CDataSource {
public:
    // The built-in live creator of CDataSource.
    static CDataSource* make(const char* id);

    explicit CLiveDataSource(const char* id);
    ~CLiveDataSource() override;

    int registerEventProc(const EventProc& proc) override;
    int unRegisterEventProc(const EventProc& proc) override;
    int initLive(const LiveStreamCreateProc& proc) override;
    int start(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender) override;
    int stop(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender) override;
    int getTrackInfo(TrackInfo& out, int mediaIndex, int pktType) override;
    int setPacketAttr(
        int pktType, int mediaIndex, int channel, const TransformatCreateProc& proc, int packetSize) override;
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    int setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter) override;
    // Refused (-1) while a user has not stopped yet.
    int destroy() override;
    int addRef() override;
    int release() override;
    int getRef() override;

private:
    enum { statusNone = 0, statusIniting = 1, statusInited = 2 };

    void onEvent(int event, SdpInfo* info);
    void onFrame(int mediaIndex, CMediaFrame& frame);
    bool ready() const;
    // Under m_map_lock, with a live stream: the channel of that packet
    // type with the tracks set up on it (mediaIndex the one that asks, for
    // the log); null when no transformat fits.
    CTransformatChannel* makeChannel(int pktType, int mediaIndex, int packetSize);
    // Stops the stream source once: a source without users is never used
    // again.
    void stopStream();

    // Whether the stream source runs; changed under m_start_lock, which is
    // held while it starts or stops and taken outside the other two.
    std::atomic<int> m_start_flag;
    std::mutex m_start_lock;
    bool m_stream_stopped;
    ILiveStreamSource* m_live_stream;
    std::map<int, CTransformatChannel*> m_channel_map;
    std::mutex m_map_lock;
    // The tracks (media index to interleaved channel) and packet size set
    // up per packet type, under m_map_lock.
    std::map<int, std::map<int, int>> m_tracks;
    std::map<int, int> m_packet_sizes;
    int m_init_status;
    std::vector<EventProc> m_pending;
    int m_last_event;
    std::recursive_mutex m_state_lock;
    std::atomic<long> m_ref;
    // Users (addRef) not matched by a stop yet.
    std::atomic<long> m_stopref;
};

} // namespace StreamSvr
} // namespace Orvik
