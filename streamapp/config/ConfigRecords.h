// The typed records the configuration supplier makes from the host's JSON
// configurations ("RTSP", "Qos", "UserGlobal", "NTP", "Multicast",
// "RemoteChannel", "RemoteDevice", "Encode"). A record is filled once on the
// host's configuration thread and then only read, by any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace Orvik {
namespace StreamApp {

class IConfigItems {
public:
    virtual ~IConfigItems() = default;
};

class CRtspConfig : public IConfigItems {
public:
    bool enable = true;
    int32_t port = 554;
    int32_t rtpStartPort = 20000;
    int32_t rtpEndPort = 40000;
    int32_t maxConnections = 0;

    static CRtspConfig fromJson(const Json::Value& value);
};

class CQosConfig : public IConfigItems {
public:
    int32_t liveVideo = 0;

    static CQosConfig fromJson(const Json::Value& value);
};

class CUserGlobalConfig : public IConfigItems {
public:
    bool onvifLoginCheck = false;

    static CUserGlobalConfig fromJson(const Json::Value& value);
};

class CNtpConfig : public IConfigItems {
public:
    // Index into the time-zone table.
    int32_t timeZone = 0;

    static CNtpConfig fromJson(const Json::Value& value);
};

struct MulticastItemConfig {
    bool enable = false;
    int32_t channel = 0;
    std::string streamType;
    std::string localAddrType;
    std::string localAddr;
    std::string multicastAddr;
    int32_t port = 0;
    int32_t ttl = 0;

    bool operator==(const MulticastItemConfig& other) const;
    bool operator!=(const MulticastItemConfig& other) const { return !(*this == other); }
};

class CMulticastConfig : public IConfigItems {
public:
    std::vector<MulticastItemConfig> m_rtp_multicast;
    std::vector<MulticastItemConfig> m_ts_multicast;
    std::vector<MulticastItemConfig> m_udp_multicast;
    std::vector<MulticastItemConfig> m_rtp_multicast_audio;

    int rtp_size() const { return static_cast<int>(m_rtp_multicast.size()); }
    int ts_size() const { return static_cast<int>(m_ts_multicast.size()); }
    int udp_size() const { return static_cast<int>(m_udp_multicast.size()); }
    int rtp_audio_size() const { return static_cast<int>(m_rtp_multicast_audio.size()); }

    // Logs the first difference it finds.
    bool operator==(const CMulticastConfig& other) const;
    bool operator!=(const CMulticastConfig& other) const { return !(*this == other); }

    static CMulticastConfig fromJson(const Json::Value& value);
};

struct RemoteChannelItemConfig {
    bool enable = false;
    std::string device;
    int32_t channel = 0;
};

class CRemoteChannelsConfig : public IConfigItems {
public:
    CRemoteChannelsConfig() = default;
    CRemoteChannelsConfig(const CRemoteChannelsConfig& other) = default;
    // Leaves the entries untouched when the two already compare equal.
    CRemoteChannelsConfig& operator=(const CRemoteChannelsConfig& other);

    std::vector<RemoteChannelItemConfig> m_channels;
    int count() const { return static_cast<int>(m_channels.size()); }

    bool operator==(const CRemoteChannelsConfig& other) const;
    bool operator!=(const CRemoteChannelsConfig& other) const { return !(*this == other); }

    static CRemoteChannelsConfig fromJson(const Json::Value& value);
};

struct RemoteDeviceItemConfig {
    std::string name;
    std::string userName;
    // Secret: dumps show "***".
    std::string password;
    std::string address;
    int32_t port = 0;
    std::string protocolType;
    std::string serviceType;
    std::string mainStreamUrl;
    std::string extraStreamUrl;

    // One line for logs and prints, the password hidden.
    std::string dump() const;
};

class CRemoteDevicesConfig : public IConfigItems {
public:
    std::vector<RemoteDeviceItemConfig> m_devices;
    int count() const { return static_cast<int>(m_devices.size()); }

    std::string dump() const;

    static CRemoteDevicesConfig fromJson(const Json::Value& value);
};

class CEncodeConfig : public IConfigItems {
public:
    enum { streamSlots = 7, maxExtraStreams = 5, talkSlot = 5, maxAudioChannels = 5 };
    struct StreamEnable {
        bool audioEnable = false;
        bool videoEnable = false;
    };
    struct AudioChannels {
        int32_t count = -1;
        int32_t channels[maxAudioChannels] = {-1, -1, -1, -1, -1};
    };

    int32_t channel = 0;
    int32_t extraStreamCount = 0;
    bool svc = false;
    StreamEnable streams[streamSlots];
    AudioChannels audioChannels[streamSlots];

    // The audio channel numbers of a format's "Audio" into slot.
    void readAudioChannels(const Json::Value& format, int slot);
};

} // namespace StreamApp
} // namespace Orvik
