// The base of the server's stream sources: builds the session description of
// a source from its first frames, keeps the audio channel table, rates frames
// for the adaptive sender, notices encoding changes, joins frames that the
// producer hands over in pieces and writes debug copies of a stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "base/Infra3/Function.h"
#include "streamapp/streamsource/FrameInfoParser.h"
#include "streamsvr/media/mediasession/MediaSessionRecords.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamApp {

// One producer thread at a time calls the frame operations of a source; the
// debug-dump settings are process-wide and guarded by their own lock.
class CStreamSource {
public:
    // (event, description) and (media index, frame).
    typedef Infra::TFunction2<void, int, StreamSvr::SdpInfo*> SourceEventProc;
    typedef Infra::TFunction2<void, int, StreamSvr::CMediaFrame&> SourceDataProc;

    enum { mediaVideo = 0, mediaAudio0 = 1, mediaAudio1 = 2, mediaAssist = 3, mediaMetadata = 4, mediaBackAudio = 5 };
    enum { levelReference = 1, levelPredicted = 2, levelTemporal = 3, levelAudio = -11 };
    enum {
        stateInit = 0,
        stateIniting = 1,
        stateReady = 2,
        stateFailed = 3,
        stateRebuilding = 4,
    };
    enum { maxAudioChannels = 5 };

    struct MediaInfo {
        int32_t keyInfoDone = 0;
        VideoFrameInfo videoInfo = {};
        // Parameter sets, each behind 00 00 00 01 (H.264, SVAC, H.265), or the
        // visual object sequence on (MPEG-4).
        std::string keyInfo;
        // The frame being joined from pieces; empty when none is.
        Stream::CMediaFrame assembly;
    };
    struct AudioChannelEntry {
        int32_t audioChannelNO = -1;
        uint8_t enable = 0;
        int32_t encode_type = 0;
        int32_t frequency = 0;
        int32_t channels = 0;
    };
    struct AudioChannelTable {
        int32_t count = 0;
        AudioChannelEntry entry[maxAudioChannels];
    };

    CStreamSource();
    virtual ~CStreamSource();
    CStreamSource(const CStreamSource&) = delete;
    CStreamSource& operator=(const CStreamSource&) = delete;

    // -1 when the frame marked as of a new format differs from what the
    // description was built from.
    virtual int checkEncodeChange(const StreamSvr::CMediaFrame& frame);

    // Debug copies: the source id to copy and the folder, each under 256
    // characters; anything else clears both (false).
    static bool SetWriteConfig(const char* content, const char* direct);
    // 1 begins the copies, anything else ends them.
    static void SetWriteOption(uint8_t option);
    // Every missing folder of path (separated by '/' or '\\'); false on failure
    // or an empty path.
    static bool makeDirs(const char* path);

    // The fmtp values of the video line from key info; -1 when it is malformed.
    static int makeH264Fmtp(const std::string& keyInfo, std::string& fmtp, const void* owner);
    static int makeH265Fmtp(const std::string& keyInfo, std::string& fmtp, const void* owner);
    static int makeMpeg4Fmtp(const std::string& keyInfo, std::string& fmtp, const void* owner);

    const char* sdpText() { return m_sdp.getSdpString(); }

protected:
    int initSessionSdp();
    int addVideoMedia();
    int addAudioMedia(int audioChannel, int index);
    int addBackChannelMedia();
    int addAssistMedia();
    int addMetadataMedia();
    int initVideoInfo(const StreamSvr::CMediaFrame& frame);
    int initAudioInfo(const StreamSvr::CMediaFrame& frame);
    // packet: a piece with its frame-information header; on 1 it holds the
    // whole frame. 0 while pieces are missing, -1 for a piece that cannot
    // belong to a frame (the frame being joined is dropped).
    int assembleFrame(const uint8_t* header, Stream::CMediaFrame& packet);
    int get_frame_level(const StreamSvr::CMediaFrame& frame);

    // Appends frame to the dump file, opened as fileName in the settings'
    // folder when matches says the settings name this source; a file that
    // cannot be made is logged as openFailure (with its path) and ends the
    // copies.
    void writeDebugFrame(const StreamSvr::CMediaFrame& frame, bool matches, const std::string& fileName,
        const char* openFailure = "creat debug file error");
    // The settings' source id, when copies are on; false when they are off.
    static bool debugContent(std::string& content, std::string& direct);

    int m_initState = stateInit;
    MediaInfo m_mediaInfo;
    int32_t m_audioInfoDone = 0;
    AudioChannelTable m_audioTable;
    // Audio channel numbers still waiting for their first frame.
    std::map<int, int> m_awaiting;
    StreamSvr::CSdpParser m_sdp;
    SourceEventProc m_eventProc;
    SourceDataProc m_dataProc;
    int32_t m_videoPort = 0;
    int32_t m_audioPort = 0;
    FILE* m_dump = nullptr;
};

} // namespace StreamApp
} // namespace Orvik
