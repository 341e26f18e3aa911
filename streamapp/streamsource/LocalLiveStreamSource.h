// The live source of one of the device's own channels and one of its streams:
// frames of the host's video encoder and of up to two audio encoders, a
// session description built from the first of them, and the host's "Encode"
// configuration deciding which encoders run.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>
#include <mutex>

#include "base/Component/ComPtr.h"
#include "base/Memory/SharedPtr.h"
#include "streamapp/config/ConfigRecords.h"
#include "streamapp/host/DevEncoders.h"
#include "streamapp/streamsource/FrameClock.h"
#include "streamapp/streamsource/StreamSource.h"
#include "streamsvr/media/data/LiveStreamSource.h"

namespace Orvik {
namespace StreamApp {

class CConfigSupplier;

// The data source calls the interface from the reactor threads; frames come
// on the encoders' threads, configuration changes on the host's. m_lock
// guards the supplier, the encoder slots and the SDP state, so a frame and a
// configuration change never cross; the frame and event procedures run on
// the encoder's thread after m_lock is let go, and an encoder's stop waits
// for them. The use counts are atomic.
class CLocalLiveStreamSource : public StreamSvr::ILiveStreamSource, public CStreamSource {
public:
    enum { noIndex = -1987 };

    // channel: 1-based; null for 0 or less.
    static CLocalLiveStreamSource* create(int channel, int subtype);

    // The 1-based channel of the request URL; -1 below 1.
    int SetChannelNo(int channel);

    int init(const EventProc& proc) override;
    int start(const FrameProc& proc) override;
    int stop() override;
    int setIFrame() override;
    int32_t getStreamValue() override { return 0; }
    int getPacketType() override { return 0; }
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    // stop, then delete.
    int release() override;
    // 1 when the description has just become complete, 0 not yet, -1 failed.
    int initSdp(const StreamSvr::CMediaFrame& frame) override;

    void on_video_proc(int index, const Stream::CMediaFrame& packet);
    void on_audio_proc(int index, const Stream::CMediaFrame& packet);
    void onEncodeConfig(const char* name, const Memory::TSharedPtr<IConfigItems>& config);

    int channel() const { return m_channel; }
    int subtype() const { return m_subtype; }
    int channelNo() const { return m_channelNo; }

protected:
    CLocalLiveStreamSource(int channel, int subtype);
    ~CLocalLiveStreamSource() override;

    struct VideoSlot {
        Component::TComPtr<Media::IDevVideoEnc> encoder;
        int mediaIndex = noIndex;
        std::atomic<int> uses{0};
    };
    struct AudioSlot {
        Component::TComPtr<Media::IDevAudioEnc> encoder;
        int mediaIndex = noIndex;
        std::atomic<int> uses{0};
    };
    struct Track {
        int mediaIndex = noIndex;
        std::atomic<int> uses{0};
    };

    std::atomic<int>* mediaUses(int mediaIndex);
    // Without m_lock.
    int followConfig();
    // Under m_lock.
    int prepareEncoders();
    bool fetchAudioEncoder(int slot);
    void resetSdp();
    void stopAllEncoders();
    void sendEvent(int event, bool withSdp);
    int get_video_level(const uint8_t* header);
    // The configuration's view of this stream.
    void takeConfig(const CEncodeConfig& config);
    bool debugMatches(const std::string& content) const;
    void dumpFrame(const StreamSvr::CMediaFrame& frame);
    // Follows the frame through the SDP states; false when it goes no further.
    bool passSdpStates(StreamSvr::CMediaFrame& frame, bool video);

    // What a frame callback hands on once m_lock is let go.
    struct Delivery {
        std::vector<std::pair<int, std::shared_ptr<StreamSvr::SdpInfo>>> events;
        SourceEventProc eventProc;
        SourceDataProc dataProc;
        int index = -1;
        StreamSvr::CMediaFrame frame;
        void dispatch();
    };
    // Under m_lock.
    void takeVideo(int index, const Stream::CMediaFrame& packet);
    void takeAudio(int index, const Stream::CMediaFrame& packet);
    // Under m_lock: gives a private frame of that media index its presentation
    // time in milliseconds, which the packers turn into RTP times.
    void stampTime(int mediaIndex, StreamSvr::CMediaFrame& frame);

    std::recursive_mutex m_lock;
    Delivery* m_outbox = nullptr;
    VideoSlot m_video;
    AudioSlot m_audio[2];
    Track m_assist;
    Track m_metadata;
    CFrameClock m_clocks[8];
    CConfigSupplier* m_supplier = nullptr;
    Memory::TSharedPtr<IConfigItems> m_config;
    bool m_videoEnable = false;
    bool m_audioEnable = false;
    int m_channel;
    int m_subtype;
    bool m_svc = false;
    bool m_encrypted = false;
    int m_channelNo;
};

} // namespace StreamApp
} // namespace Orvik
