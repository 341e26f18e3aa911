// The live source of a channel that lives on another device: a live stream
// of the host ("Local.MediaRealStream") or of the remote device's stream
// class, bound to the device the "RemoteChannel" and "RemoteDevice"
// configurations name. The description comes from the first frames; every
// later frame goes on with its media index and level.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Component/ComPtr.h"
#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/NetHandler.h"
#include "streamapp/config/ConfigRecords.h"
#include "streamapp/host/StreamSource.h"
#include "streamapp/streamsource/StreamSource.h"
#include "streamsvr/media/data/LiveStreamSource.h"

namespace Orvik {
namespace StreamApp {

class CConfigSupplier;

// The data source calls the interface from server threads; frames come on
// the relay stream's delivery thread, configuration changes on the host's.
// m_lock guards the started flag, the procedures and the SDP state; the
// procedures run after it is let go. The remote settings have m_configLock.
class CRemoteLiveStreamSource : public StreamSvr::ILiveStreamSource,
                                public CStreamSource,
                                public NetFramework::CNetHandler {
public:
    enum { noIndex = 8, noAssist = -1987, msgStopStream = 4103 };

    // channel: 1-based; null for 0 or less.
    static CRemoteLiveStreamSource* create(int channel, int stream);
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
    // Stops the relay stream's delivery and closes the handler; the reactor
    // deletes the source.
    int release() override;
    int initSdp(const StreamSvr::CMediaFrame& frame) override;

    void handle_frame(const Stream::CMediaFrame& packet);
    void onRemoteConfig(const char* name, const Memory::TSharedPtr<IConfigItems>& config);

    int handle_message(int senderId, int msg, int attach) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

    int channel() const { return m_channel; }
    int subtype() const { return m_subtype; }
    int channelNo() const { return m_channelNo; }
    int initState();
    // What the configuration chose for the remote device.
    std::string classId();
    std::string protocolName();
    std::string protocolText();
    bool startedFlag();
    // Sources not yet deleted.
    static int liveCount() { return s_live.load(); }
    // Whether the source reads the remote configurations.
    bool followsConfig() const { return m_supplier != nullptr; }

protected:
    CRemoteLiveStreamSource(int channel, int subtype);
    ~CRemoteLiveStreamSource() override;

    int obtainStream();
    // Under m_lock.
    void queueEvent(int event, bool withSdp);
    void stopDelivery();

    struct Outbox {
        std::vector<std::pair<int, std::shared_ptr<StreamSvr::SdpInfo>>> events;
        SourceEventProc eventProc;
        SourceDataProc dataProc;
        int index = -1;
        StreamSvr::CMediaFrame frame;
    };

    std::mutex m_lock;
    Outbox* m_outbox = nullptr;
    Component::TComPtr<Stream::IStreamSource> m_stream;
    bool m_deliveryOn = false;
    std::mutex m_streamLock;
    const int m_channel;
    const int m_subtype;
    int m_channelNo;

    std::mutex m_configLock;
    bool m_enabled = false;
    std::string m_deviceId;
    int m_remoteChannel = 0;
    int m_remoteStream = 0;
    std::string m_user;
    std::string m_password;
    std::string m_address;
    int m_port = 0;
    std::string m_protocolType;
    std::string m_serviceType;
    std::string m_classId;
    std::string m_protocolName;
    std::string m_urlRule;
    CConfigSupplier* m_supplier = nullptr;

    int m_frameMax = 60;
    int m_audioOnlyMax = 30;
    int m_videoCount = 0;
    int m_audioCount = 0;
    int m_videoIndex = noIndex;
    int m_audioIndex = noIndex;
    int m_assistIndex = noAssist;
    std::atomic<int> m_assistUses{0};
    bool m_started = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_inFrame{0};

    static std::atomic<int> s_live;
};

} // namespace StreamApp
} // namespace Orvik
