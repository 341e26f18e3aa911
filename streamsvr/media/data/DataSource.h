// The sender half of a media session: a data source takes a stream from the
// server's stream sources, converts its frames once per destination packet
// type and delivers them to the sessions that started it, and reports the
// stream source's events to the registered event procedures. CDataSource is
// the base with the common state; the live source is shared by the sessions
// of one source id, the playback source serves one session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Infra3/Function.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/media/transformat/ProcList.h"
#include "streamsvr/media/transformat/Transformat.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace NetFramework {
class CMediaStreamSender;
} // namespace NetFramework

namespace StreamSvr {

class IMediaAdapter;
// The server's stream sources (made by the server's stream creators).
class ILiveStreamSource;
class IVodStreamSource;

// A calendar time of a play range: year, month, day, hour, minute, second
// and a seventh field.
struct PlayClockTime {
    int32_t fields[7];
};

// Event procedures are registered from the sessions' threads and called on
// the thread that reports the stream source's event, outside the list's
// lock; the rest is the subclasses' (they say which threads call them).
class CDataSource {
public:
    enum { typeLive = 0, typeVod = 1, typeNone = 2 };
    enum { eventProcCapacity = 256 };
    // (event, description).
    typedef Infra::TFunction2<void, int, SdpInfo*> EventProc;
    // (media index, frame).
    typedef Infra::TFunction2<void, int, CMediaFrame&> FrameProc;
    // Called with the source id (the URL for playback); a new stream source or null.
    typedef Infra::TFunction1<ILiveStreamSource*, const char*> LiveStreamCreateProc;
    typedef Infra::TFunction1<IVodStreamSource*, const char*> VodStreamCreateProc;
    // Makes the source of one type for a source id; null when it cannot.
    typedef CDataSource* (*Creator)(const char* id);

    // Type 0 live, 1 playback; null for other types or when the type's
    // creator has none.
    static CDataSource* create(int type, const char* id);
    // Replaces the creator of a type; null restores the built-in one.
    static void setCreator(int type, Creator creator);

    explicit CDataSource(const char* id);
    CDataSource(const CDataSource&) = delete;
    CDataSource& operator=(const CDataSource&) = delete;

    virtual ~CDataSource();
    virtual int registerEventProc(const EventProc& proc);
    virtual int unRegisterEventProc(const EventProc& proc);
    virtual int initLive(const LiveStreamCreateProc& proc);
    virtual int initVod(const VodStreamCreateProc& proc);
    virtual int start(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender) = 0;
    virtual int stop(int pktType, const FrameProc& proc, NetFramework::CMediaStreamSender* sender) = 0;
    virtual int getTrackInfo(TrackInfo& out, int mediaIndex, int pktType) = 0;
    virtual int applyTrackParam(int mediaIndex);
    virtual int setPacketAttr(
        int pktType, int mediaIndex, int channel, const TransformatCreateProc& proc, int packetSize);
    virtual int enableOneMedia(int mediaIndex) = 0;
    virtual int disableOneMedia(int mediaIndex) = 0;
    virtual int playByByte(const int64_t* start, const int64_t* end, float speed, bool onlyIframe);
    virtual int playByTime(const PlayClockTime* start, const PlayClockTime* end, float speed, bool onlyIframe);
    // Microseconds; end -1 is open.
    virtual int playByNpt(int64_t start, int64_t end, float speed, bool onlyIframe);
    virtual int getPlayPos(int64_t* start, int64_t* end);
    virtual int getPlayTime(PlayClockTime* start, PlayClockTime* end);
    virtual int getPlayNpt(int64_t* start, int64_t* end, bool exact);
    virtual int pause();
    virtual int setMediaAdapter(const std::shared_ptr<IMediaAdapter>& adapter);
    // 0 when the object was destroyed.
    virtual int destroy() = 0;
    virtual int addRef();
    virtual int release();
    virtual int getRef();

    const std::string& getSourceId() const { return m_source_id; }

protected:
    void notifyEvent(unsigned event, SdpInfo* sdp);
    ITransformat* createTransformat(int src, int dst);

    std::string m_source_id;
    ProcList<EventProc> m_event_procs;
    TransformatCreateProc m_user_transformat_proc;
    SdpInfo m_sdp;
};

} // namespace StreamSvr
} // namespace Orvik
