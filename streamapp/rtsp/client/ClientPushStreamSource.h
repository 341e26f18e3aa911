// The push session's send source: it builds the session description the
// session announces from the first frames it is shown, one media section per
// media index (H.264 video as RFC 6184 describes it, audio with AAC as
// RFC 3640's AAC-hbr mode), and hands the frames the session sends to the
// media session.
#pragma once

#include <string>

#include "streamapp/rtsp/client/ForwardStreamSource.h"
#include "streamapp/streamsource/FrameInfoParser.h"
#include "streamapp/streamsource/MediaTables.h"
#include "streamsvr/protocol/SdpParser.h"

namespace Orvik {
namespace StreamApp {

// Threads and lock as CForwardStreamSource, except describeFrame, which takes
// no lock: the session describes its media before it asks for the description
// and before the media session starts the source. The client session owns
// the source; release only stops it.
class CClientPushStreamSource : public CForwardStreamSource {
public:
    CClientPushStreamSource();

    // Adds the media section of mediaIndex from a key frame or an audio frame;
    // other frames (0) and a media index described already (0) add nothing.
    int describeFrame(const StreamSvr::CMediaFrame& frame, int mediaIndex);
    // The description built so far; -1 before any media was read.
    int getDescription(StreamSvr::SdpInfo& info);

private:
    // The header length of the private frame, -1 when it holds less.
    int headerLength(const uint8_t* frame, int size);
    int readVideoFrame(const uint8_t* frame, int size);
    int readKeyInfo(const uint8_t* payload, int length);
    int addVideoSection(int mediaIndex);
    int makeH264Fmtp(std::string& fmtp);
    int readAudioFrame(const uint8_t* frame, int size);
    int addAudioSection(int mediaIndex);

    StreamSvr::CSdpParser m_description;
    bool m_videoReady = false;
    VideoFrameInfo m_videoInfo = {};
    // Without start codes.
    std::string m_sps;
    std::string m_pps;
    bool m_audioReady = false;
    AudioFrameInfo m_audioInfo = {};
};

} // namespace StreamApp
} // namespace Orvik
