// A playback stream source: what the playback data source sends from. It
// builds its description from the recording, then plays the recording on
// demand with pause, resume, speed, seeks and range limits.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"
#include "base/Infra3/Time.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

// Results 0 success, -1 failure unless said otherwise; the defaults refuse.
// The event and frame procedures come on the source's own threads, the
// other calls from the data source on the server's reactor threads.
class IVodStreamSource {
public:
    // (event, description): 0 the description is ready, 2 it changed, 3 the
    // recording has been played to its end.
    typedef Infra::TFunction2<void, int, SdpInfo*> EventProc;
    // (media index, frame).
    typedef Infra::TFunction2<void, int, CMediaFrame&> FrameProc;
    enum { optionIFrameOnly = 0 };

    virtual ~IVodStreamSource() = default;
    virtual int init(const EventProc& proc) = 0;
    virtual int start(const FrameProc& proc) = 0;
    virtual int stop() = 0;
    virtual int enableOneMedia(int mediaIndex) = 0;
    virtual int disableOneMedia(int mediaIndex) = 0;
    // Stops and frees the source.
    virtual int destroy() = 0;
    // Up to count SSRCs by media index, count set to how many (0: the session chooses).
    virtual int getSsrcList(uint32_t* ssrcs, int& count)
    {
        (void)ssrcs;
        count = 0;
        return 0;
    }
    virtual int pause() { return -1; }
    virtual int resume() { return -1; }
    // A negative speed plays backwards.
    virtual int setSpeed(float speed)
    {
        (void)speed;
        return -1;
    }
    virtual int seekByTime(const Infra::CTime& time)
    {
        (void)time;
        return -1;
    }
    virtual int stepFrame(int first, int second)
    {
        (void)first;
        (void)second;
        return -1;
    }
    virtual int getCurTime(Infra::CTime& time)
    {
        (void)time;
        return -1;
    }
    virtual int getSpeed(float& speed)
    {
        (void)speed;
        return -1;
    }
    // The recording's range in bytes.
    virtual int getByteRange(int64_t& begin, int64_t& end)
    {
        (void)begin;
        (void)end;
        return -1;
    }
    // The recording's range in time.
    virtual int getTimeRange(Infra::CTime& begin, Infra::CTime& end)
    {
        (void)begin;
        (void)end;
        return -1;
    }
    // Microseconds.
    virtual int getDuration(uint64_t& duration)
    {
        (void)duration;
        return -1;
    }
    // Only the frames of the byte range are played.
    virtual int limit(int64_t begin, int64_t end)
    {
        (void)begin;
        (void)end;
        return -1;
    }
    // Only the frames of the time range are played.
    virtual int limitByTime(const Infra::CTime& begin, const Infra::CTime& end)
    {
        (void)begin;
        (void)end;
        return -1;
    }
    // The packet type of the frames the source gives: 0 private frames.
    virtual int getPacketType() = 0;
    // Plays again after the end of the recording; true on success.
    virtual bool replay() { return false; }
    virtual int getPosition(int64_t& position)
    {
        (void)position;
        return -1;
    }
    virtual int seekByByte(int64_t position)
    {
        (void)position;
        return -1;
    }
    // optionIFrameOnly with a pointer to a bool.
    virtual int setOption(int option, void* value)
    {
        (void)option;
        (void)value;
        return -1;
    }
};

} // namespace StreamSvr
} // namespace Orvik
