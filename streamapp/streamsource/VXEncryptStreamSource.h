// The sources of "&encrypt=1" URLs: live streams of the device's own
// encoders, live streams relayed from a remote device, and recordings. Each
// puts a MIKEY initiator message (pre-shared-key mode) in its description,
// derives one traffic key per track when it starts, and encrypts video key
// frames and pictures with it. The live sources also publish the key of the
// talk track in the back-channel key table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "streamapp/streamsource/EncryptSettings.h"
#include "streamapp/streamsource/LocalLiveStreamSource.h"
#include "streamapp/streamsource/LocalVodStreamSource.h"
#include "streamapp/streamsource/VodFileStreamSource.h"
#include "streamapp/streamsource/RemoteLiveStreamSource.h"
#include "streamsvr/protocol/SdpParser.h"
#include "streamsvr/protocol/mikey/Mikey.h"

namespace Orvik {
namespace StreamApp {

// The key state of one encrypted source: its pre-shared key, the MIKEY
// initiator, one SSRC and traffic key per track id and the caller's frame
// procedure. m_lock guards all of it: the SDP completes on the producer's
// thread, start runs on the server's, frames pass on the producer's.
class CVXEncryptKeys {
public:
    enum { trackCount = 8, tekCapacity = 128, startedTracks = 5, backTrack = 5 };

    // label: how the source names itself at the head of log lines
    // ("<channel:%d, subtype:%d> ", or none); tracks: how many track ids
    // (from 0) get an SSRC and a key.
    explicit CVXEncryptKeys(const std::string& label, int tracks = trackCount);

    void setPsk(const std::string& psk);
    // Adds "audio-encrypt" (when audio is true) and "key-mgmt" to sdp, with
    // the SSRCs of its media as the senders: 0, or -1.
    int completeSdp(StreamSvr::CSdpParser& sdp, bool audio);
    // The traffic keys of tracks 0 to count-1: 0, or -1 (no SDP completed yet).
    int deriveTeks(int count);
    // The traffic key of the talk track into key (tekCapacity bytes).
    int backChannelKey(uint8_t* key, int32_t& length);
    // Encrypts a key frame or picture of that track in place; others stay.
    void seal(int index, StreamSvr::CMediaFrame& frame);
    // Up to the source's SSRCs by track id.
    void ssrcList(uint32_t* ssrcs, int& count);

    void setCallerProc(const StreamSvr::ILiveStreamSource::FrameProc& proc);
    StreamSvr::ILiveStreamSource::FrameProc callerProc();

private:
    std::mutex m_lock;
    const std::string m_label;
    const int m_tracks;
    std::string m_psk;
    std::unique_ptr<StreamSvr::CMikey> m_mikey;
    uint32_t m_ssrc[trackCount];
    uint8_t m_tek[trackCount][tekCapacity];
    bool m_tekReady[trackCount];
    StreamSvr::ILiveStreamSource::FrameProc m_callerProc;
};

// What the two encrypted live sources share over their plain base (the
// device's encoders or a relay): the key state, the observer of the
// encryption setting, the back channel's key in the table, the description's
// key lines and the sealing of frames. They differ in their start only.
template <class Base>
class TVXEncryptLiveSource : public Base {
public:
    // The pre-shared key; a null text keeps the one there is.
    void SetEncryptInfo(const char* key);

    int init(const typename Base::EventProc& proc) override;
    int getSsrcList(uint32_t* ssrcs, int& count) override;
    int release() override;
    int initSdp(const StreamSvr::CMediaFrame& frame) override;

    const std::string& content() const { return m_content; }

protected:
    TVXEncryptLiveSource(int channel, int subtype, const char* content);

    // The talk track's key into the back-channel key table: 0, or -1.
    int publishBackChannelKey();
    // The base's frames through here are sealed, then handed to the caller's procedure.
    StreamSvr::ILiveStreamSource::FrameProc sealingProc();

    std::string m_content;
    CVXEncryptKeys m_keys;

private:
    void onFrame(int index, StreamSvr::CMediaFrame& frame);
    void onSetting(const StreamEncryptConfig& config);

    int m_reserved[2] = {};
    bool m_observing = false;
};

class CVXEncryptLiveStreamSource : public TVXEncryptLiveSource<CLocalLiveStreamSource> {
public:
    // channel: 1-based; null for 0 or less.
    static CVXEncryptLiveStreamSource* create(int channel, int subtype, const char* content);

    int start(const FrameProc& proc) override;

protected:
    CVXEncryptLiveStreamSource(int channel, int subtype, const char* content);
    ~CVXEncryptLiveStreamSource() override;
};

class CVXEncryptRemoteLiveStreamSource : public TVXEncryptLiveSource<CRemoteLiveStreamSource> {
public:
    static CVXEncryptRemoteLiveStreamSource* create(int channel, int subtype, const char* content);

    int start(const FrameProc& proc) override;

protected:
    CVXEncryptRemoteLiveStreamSource(int channel, int subtype, const char* content);
    ~CVXEncryptRemoteLiveStreamSource() override;
};

// A playback of the device's recordings as one medium of private frames:
// its description holds the recording's range, one "video" medium (payload
// 96) and the MIKEY message of its one SSRC; every frame of the recording
// goes on track 0, its key frames and pictures encrypted with the one
// traffic key.
class CVXEncryptVodStreamSource : public CVodFileStreamSource {
public:
    // Null for a content that is no playback by channel and time or by file
    // name (an ONVIF token playback included).
    static CVXEncryptVodStreamSource* create(const char* content);

    void SetEncryptInfo(const char* key);

    int init(const EventProc& proc) override;
    int start(const FrameProc& proc) override;
    int stop() override;
    // Every frame goes out whatever is enabled: 0.
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    int destroy() override;
    // The one SSRC, count 1; count 0 for a null array.
    int getSsrcList(uint32_t* ssrcs, int& count) override;

protected:
    CVXEncryptVodStreamSource(const std::string& content, const RtspVodInfo& vodInfo);
    ~CVXEncryptVodStreamSource() override;
    void handle_frame(const Stream::CMediaFrame& packet) override;

private:
    CVXEncryptKeys m_keys;
    // The file stream's packet status after the last packet (1: its last).
    int m_lastKind = 0;
};

} // namespace StreamApp
} // namespace Orvik
