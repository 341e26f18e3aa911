// The media adapter of recordings played back through an ONVIF token URL:
// private VXAV frames become interleaved RTP packets, each carrying the
// replay header extension (profile 0xABAC) with the frame's absolute NTP
// time, the clean-point, end and discontinuity flags and the low byte of
// the PLAY request's CSeq.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/media/streamparser/StreamParser.h"
#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

namespace Orvik {
namespace StreamSvr {

// Handed to setParameter when PLAY starts and when the file has been played
// to its end.
class COnvifFilePlaybackMediaAdapterParameter : public IMediaAdapterParameter {
public:
    COnvifFilePlaybackMediaAdapterParameter();
    COnvifFilePlaybackMediaAdapterParameter(const SdpInfo& info, int32_t playSeq, int32_t playEnd, int32_t timeZone);

    SdpInfo sdp;
    // CSeq of the PLAY request that started the current run.
    int32_t m_rtsp_play_seq;
    // 1 played to the end, 0 playing; other values leave the end flag alone.
    int32_t m_play_end;
    // Row of the time-zone table the recording's times are given in; the
    // row of GMT+08:00 when outside the table.
    int32_t m_time_zone;
};

// The replay extension as it goes on the wire (network byte order).
struct RtpOnvifExtra {
    enum { size = 16, flagClean = 0x80, flagEnd = 0x40, flagDiscontinuity = 0x20 };
    uint8_t bytes[size];
};

// floor(frac(|x|) * 2^32): the NTP fraction of a time in seconds.
uint32_t doubleToNtpFraction(double x);

// setParameter and getTrackInfo come from the RTSP session's thread, the
// frames from the thread that sends the session's frames, sentRtpTime from
// the sender reports' timer: m_lock guards every member.
class COnvifFilePlaybackMediaAdapter : public IMediaAdapter {
public:
    enum { trackCount = 8 };

    COnvifFilePlaybackMediaAdapter();
    ~COnvifFilePlaybackMediaAdapter() override;
    COnvifFilePlaybackMediaAdapter(const COnvifFilePlaybackMediaAdapter&) = delete;
    COnvifFilePlaybackMediaAdapter& operator=(const COnvifFilePlaybackMediaAdapter&) = delete;

    // Takes a COnvifFilePlaybackMediaAdapterParameter; sets the tracks up
    // from its description at the first call that succeeds.
    int setParameter(IMediaAdapterParameter* parameter) override;
    // 1 with the frame's packets (or a frame that is no VXAV frame) waiting
    // for getOutput, -1 on failure.
    int inputData(int mediaIndex, CMediaFrame& frame) override;
    int getOutput(int mediaIndex, CMediaFrame& frame) override;
    // Before the first frame: fixes the track's first sequence number, time
    // stamp and SSRC; afterwards: reports its live sequence number and time stamp.
    void getTrackInfo(int mediaIndex, uint16_t* sequence, uint32_t* timestamp, int ssrc) override;
    // Deletes the adapter.
    void destroy() override;
    // Once frames went out: the time stamp of the track's packets now.
    bool sentRtpTime(int mediaIndex, uint32_t& timestamp) override;

private:
    int setUpTracks();
    void randomPackParam(RtpPackParam& param);

    // A PLAY while frames flow rewrites m_param mid-frame: unlocked, a frame could take its CSeq with the old end flag.
    std::mutex m_lock;
    CStreamParserPtr m_parsers[trackCount];
    double m_preframe_video_utctime;
    double m_preframe_audio_utctime;
    RtpPackParam m_pack[trackCount];
    InterleaveParam m_interleave;
    RtpOnvifExtra m_RtpOnvifExtra[trackCount];
    COnvifFilePlaybackMediaAdapterParameter m_param;
    bool m_playing_stream;
    bool m_set_up;
    CMediaFrame m_output;
    std::mt19937 m_random;
};

} // namespace StreamSvr
} // namespace Orvik
