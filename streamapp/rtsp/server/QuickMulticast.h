// The quick multicast sender: one live stream of the device as RTP over
// UDP to destinations its caller adds, changes and removes at run time,
// with no RTSP exchange. The SDP that configures each destination's packer
// comes from the host's "Encode" configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "base/Component/ComPtr.h"
#include "base/Component/Unknown.h"
#include "streamapp/host/StreamSource.h"
#include "streamsvr/transport/quickmulticast/UdpStreamSender.h"

namespace Orvik {
namespace StreamApp {

// A destination as callers give it.
struct TransfDstInfo {
    enum Kind { kindAudio = 0, kindVideo = 1, kindBoth = 2 };
    char address[64];
    int32_t port;
    uint8_t ttl;
    int32_t kind;
};

class IUdpMediaSender : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IUdpMediaSender* create(int channel, int stream, int third, int fourth) = 0;
    };
    static const char* iid() { return "StreamApp.UdpMediaSender"; }

    // The bodies here set the last error to "not supported" and answer 0 or false.
    virtual bool start(int kind);
    virtual bool stop(int kind);
    virtual int AddTransfDst(const TransfDstInfo* records, int count, int ignored);
    virtual int DelTransfDst(const TransfDstInfo* records, int count, int ignored);
    virtual int Modify(const TransfDstInfo& newInfo, const TransfDstInfo& oldInfo);
    virtual int Clean(int kind);
    virtual int getState();
};

// Callers, the configuration observer and the local stream's frames come on
// host threads. m_sdpLock (lock A) guards the SDP texts and the encode
// values, m_connLock (lock B) the connections, the flags and the frame
// being put together.
class CQuickMulticast : public IUdpMediaSender {
public:
    CQuickMulticast(int channel, int stream, int third, int fourth);
    ~CQuickMulticast() override;

    void destroy() override { }
    Infra::CModuleVersion getVersion() const override;
    bool start(int kind) override;
    bool stop(int kind) override;
    int AddTransfDst(const TransfDstInfo* records, int count, int ignored) override;
    int DelTransfDst(const TransfDstInfo* records, int count, int ignored) override;
    int Modify(const TransfDstInfo& newInfo, const TransfDstInfo& oldInfo) override;
    int Clean(int kind) override;
    int getState() override;

    // The connections: (address, port, kind, local port, TTL set), in order.
    struct ConnectionView {
        std::string address;
        int port;
        int kind;
        int localPort;
        int ttl;
    };
    std::vector<ConnectionView> connections() const;
    // The SDP part of a kind ("" when it has none).
    std::string sdpPart(int kind) const;

    // The audio encode code of a compression name (7 for an unknown one).
    static int audioCode(const std::string& name);

private:
    struct Connection;

    bool get_av_info();
    bool extract(const Json::Value& encode);
    void GetLocalSdp();
    bool add_media_info(int kind);
    void prev_send();
    void onEncodeConfig(const char* name, const Json::Value& value);
    void onLocalStreamEx(const Stream::CMediaFrame& frame);
    void onLocalStream(const Stream::CMediaFrame& frame);
    int addLocked(const TransfDstInfo* records, int count);
    void cleanAddr(const TransfDstInfo& record);

    bool m_audioEnable = false;
    bool m_videoEnable = false;
    Component::TComPtr<Stream::IStreamSource> m_localStream;
    mutable std::mutex m_sdpLock;
    mutable std::recursive_mutex m_connLock;
    int m_audioCode = 7;
    int m_audioRate = 8000;
    int m_videoKind = 2;
    double m_frameRate = 25;
    int m_key[4];
    std::string m_baseSdp;
    std::string m_videoSdp;
    std::string m_audioSdp;
    Stream::CMediaFrame m_frame;
    size_t m_frameFill = 0;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

void initStreamAppQuickMulticastComponent();

} // namespace StreamApp
} // namespace Orvik
