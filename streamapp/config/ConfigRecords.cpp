/*
 * Builds the StreamApp configuration records from parsed JSON and compares or prints some of them.
 * Each fromJson starts from a default-constructed record, fills it through the JsonRead helpers
 * and returns it by value, so no state is shared between calls. The list records keep entries in
 * array order, and both their comparison and the pairing of multicast audio with video go by
 * index. Port and address choices that depend on another field, such as the protocol or address
 * type, are settled here, so users of a record see one resolved value.
 */
#include "streamapp/config/ConfigRecords.h"

#include <algorithm>

#include "streamapp/config/JsonRead.h"
#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

using JsonRead::element;
using JsonRead::member;
using JsonRead::readBool;
using JsonRead::readInt;
using JsonRead::readText;

namespace {

const char* logModule = "ConfigRecords";

// The kind decides only whether a zero TTL is replaced; TS and UDP entries are treated alike.
enum MulticastKind { kindRtp, kindTs, kindUdp };

MulticastItemConfig multicastItem(const Json::Value& entry, MulticastKind kind)
{
    MulticastItemConfig item;
    item.enable = readBool(entry, "Enable");
    item.channel = readInt(entry, "Channel");
    item.streamType = readText(entry, "StreamType");
    item.localAddrType = readText(entry, "IPType");
    // The type must be read before this line, because it picks the key: exactly "IPV4" takes
    // LocalAddr, and any other text takes the address stored under "IPV6".
    item.localAddr = readText(entry, item.localAddrType == "IPV4" ? "LocalAddr" : "IPV6");
    item.multicastAddr = readText(entry, "MulticastAddr");
    item.port = readInt(entry, "Port");
    item.ttl = readInt(entry, "TTL");
    // A TTL of 0 becomes 64 for TS and UDP, while an RTP entry keeps its 0, so whoever uses an RTP
    // item still sees that none was set. A nonzero value such as 5 passes unchanged for every
    // kind.
    if (kind != kindRtp && item.ttl == 0) {
        item.ttl = 64;
    }
    return item;
}

// Disabled entries are kept too, so that an item's index equals its index in the JSON array.
std::vector<MulticastItemConfig> multicastItems(const Json::Value& array, MulticastKind kind)
{
    std::vector<MulticastItemConfig> items;
    for (unsigned i = 0; i < JsonRead::arraySize(array); ++i) {
        items.push_back(multicastItem(array[i], kind));
    }
    return items;
}

} // namespace

CRtspConfig CRtspConfig::fromJson(const Json::Value& value)
{
    CRtspConfig config;
    config.enable = readBool(value, "Enable");
    config.port = readInt(value, "Port");
    // The port range sits one level down, in the RTP object, whereas Port and MaxConnections are
    // read from the top level.
    const Json::Value& rtp = member(value, "RTP");
    config.rtpStartPort = readInt(rtp, "StartPort");
    config.rtpEndPort = readInt(rtp, "EndPort");
    config.maxConnections = readInt(value, "MaxConnections");
    return config;
}

CQosConfig CQosConfig::fromJson(const Json::Value& value)
{
    CQosConfig config;
    config.liveVideo = readInt(value, "LiveVideo");
    return config;
}

CUserGlobalConfig CUserGlobalConfig::fromJson(const Json::Value& value)
{
    CUserGlobalConfig config;
    config.onvifLoginCheck = readBool(value, "OnvifLoginCheck");
    return config;
}

CNtpConfig CNtpConfig::fromJson(const Json::Value& value)
{
    CNtpConfig config;
    config.timeZone = readInt(value, "TimeZone");
    return config;
}

// Covers the eight fields that multicastItem fills. A field added there has to be added here as
// well, or a change in it would pass as an equal configuration.
bool MulticastItemConfig::operator==(const MulticastItemConfig& other) const
{
    return enable == other.enable && channel == other.channel && streamType == other.streamType &&
           localAddrType == other.localAddrType && localAddr == other.localAddr &&
           multicastAddr == other.multicastAddr && port == other.port && ttl == other.ttl;
}

// Equality depends on order: the same items at other indexes count as different. The first
// difference found is logged and ends the comparison.
bool CMulticastConfig::operator==(const CMulticastConfig& rhs) const
{
    // The sizes must be settled first, since the loops below run to the left side's size and index
    // the right side with the same number.
    if (rtp_size() != rhs.rtp_size() || ts_size() != rhs.ts_size() || udp_size() != rhs.udp_size() ||
        rtp_audio_size() != rhs.rtp_audio_size()) {
        RTSP_LOG(this, logModule, Error, "rtp_size=%d, rhs's=%d, ts_size=%d, rhs's=%d, udp_size=%d, rhs's=%d.\n",
                 rtp_size(), rhs.rtp_size(), ts_size(), rhs.ts_size(), udp_size(), rhs.udp_size());
        return false;
    }
    for (int i = 0; i < rtp_size(); ++i) {
        const MulticastItemConfig& a = m_rtp_multicast[i];
        const MulticastItemConfig& b = rhs.m_rtp_multicast[i];
        if (a != b) {
            RTSP_LOG(this, logModule, Error,
                     "m_rtp_multicast[i] != rhs.m_rtp_multicast[i], enable=%d, rhs.enable=%d  channel=%d, "
                     "rhs.channel=%d, streamType=%s, rhs.streamType=%s, localAddrType=%s, rhs.localAddrType=%s, "
                     "localAddr=%s, rhs.localAddr=%s, multicastAddr=%s, rhs.multicastAddr=%s, port=%d, rhs.port=%d, "
                     "ttl=%d, rhs.ttl=%d\n",
                     a.enable, b.enable, a.channel, b.channel, a.streamType.c_str(), b.streamType.c_str(),
                     a.localAddrType.c_str(), b.localAddrType.c_str(), a.localAddr.c_str(), b.localAddr.c_str(),
                     a.multicastAddr.c_str(), b.multicastAddr.c_str(), a.port, b.port, a.ttl, b.ttl);
            return false;
        }
    }
    // Holds references to the members of both sides, so nothing is copied; the table must not
    // outlive this call.
    struct Array {
        const std::vector<MulticastItemConfig>& left;
        const std::vector<MulticastItemConfig>& right;
        const char* format;
    };
    const Array arrays[] = {
        {m_ts_multicast, rhs.m_ts_multicast, "m_ts_multicast[%d] != rhs.m_ts_multicast[%d]\n"},
        {m_udp_multicast, rhs.m_udp_multicast, "m_udp_multicast[%d] != rhs.m_udp_multicast[%d]\n"},
        {m_rtp_multicast_audio, rhs.m_rtp_multicast_audio,
         "m_rtp_multicast_audio[%d] != rhs.m_rtp_multicast_audio[%d]\n"},
    };
    for (const Array& array : arrays) {
        for (size_t i = 0; i < array.left.size(); ++i) {
            if (array.left[i] != array.right[i]) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                // The format comes from the table and is no literal, hence the silenced warning.
                // Each format in the table must take exactly two ints, here the same index for
                // both sides.
                RTSP_LOG(this, logModule, Error, array.format, static_cast<int>(i), static_cast<int>(i));
#pragma GCC diagnostic pop
                return false;
            }
        }
    }
    return true;
}

CMulticastConfig CMulticastConfig::fromJson(const Json::Value& value)
{
    CMulticastConfig config;
    const Json::Value& rtp = member(value, "RTP");
    config.m_rtp_multicast = multicastItems(rtp, kindRtp);
    config.m_ts_multicast = multicastItems(member(value, "TS"), kindTs);
    config.m_udp_multicast = multicastItems(member(value, "UDP"), kindUdp);
    const Json::Value& audio = member(value, "RTPAudio");
    for (unsigned i = 0; i < JsonRead::arraySize(audio); ++i) {
        // The audio entries are parallel to the RTP entries by index.
        const Json::Value& video = element(rtp, i);
        // Read as kindRtp, so an audio TTL of 0 stays 0, as it does for the video entry it belongs
        // to.
        MulticastItemConfig item = multicastItem(audio[i], kindRtp);
        // Audio is on only when its video entry is on too: audio Enable true beside video Enable
        // false gives a disabled item.
        item.enable = item.enable && readBool(video, "Enable");
        // A mixed entry takes over the video's group address but keeps its own port, TTL and local
        // address.
        if (readBool(audio[i], "Mixed")) {
            item.multicastAddr = readText(video, "MulticastAddr");
        }
        config.m_rtp_multicast_audio.push_back(item);
    }
    return config;
}

// Copies only when the contents differ, so assigning a record to itself or to an equal one leaves
// the channel list untouched.
CRemoteChannelsConfig& CRemoteChannelsConfig::operator=(const CRemoteChannelsConfig& other)
{
    if (*this != other) {
        m_channels = other.m_channels;
    }
    return *this;
}

// Compares by position after the counts are known to match, which keeps the index valid on both
// sides.
bool CRemoteChannelsConfig::operator==(const CRemoteChannelsConfig& other) const
{
    if (count() != other.count()) {
        return false;
    }
    for (int i = 0; i < count(); ++i) {
        const RemoteChannelItemConfig& a = m_channels[i];
        const RemoteChannelItemConfig& b = other.m_channels[i];
        if (a.enable != b.enable || a.device != b.device || a.channel != b.channel) {
            return false;
        }
    }
    return true;
}

CRemoteChannelsConfig CRemoteChannelsConfig::fromJson(const Json::Value& value)
{
    CRemoteChannelsConfig config;
    for (unsigned i = 0; i < JsonRead::arraySize(value); ++i) {
        RemoteChannelItemConfig item;
        item.enable = readBool(value[i], "Enable");
        item.device = readText(value[i], "Device");
        item.channel = readInt(value[i], "Channel");
        config.m_channels.push_back(item);
    }
    return config;
}

// The password is printed as a fixed mask, whether or not one is set; keep it so, as the text of
// the whole device list is built from this one.
std::string RemoteDeviceItemConfig::dump() const
{
    return "name=" + name + ", userName=" + userName + ", password=***, address=" + address +
           ", port=" + std::to_string(port) + ", protocolType=" + protocolType + ", serviceType=" + serviceType +
           ", mainStreamUrl=" + mainStreamUrl + ", extraStreamUrl=" + extraStreamUrl;
}

std::string CRemoteDevicesConfig::dump() const
{
    std::string text;
    for (const RemoteDeviceItemConfig& device : m_devices) {
        text += device.dump() + "\n";
    }
    return text;
}

CRemoteDevicesConfig CRemoteDevicesConfig::fromJson(const Json::Value& value)
{
    CRemoteDevicesConfig config;
    // Member names can be asked only of an object (or null) in JsonCpp, so any other value ends
    // here with an empty device list.
    if (!value.isObject()) {
        return config;
    }
    static const char* const privateProtocols[] = {"Orvik3", "Orvik2", "Private3", "Private2", "Private"};
    for (const std::string& key : value.getMemberNames()) {
        const Json::Value& entry = value[key];
        RemoteDeviceItemConfig item;
        item.name = key;
        item.userName = readText(entry, "UserName");
        item.password = readText(entry, "Password");
        item.address = readText(entry, "Address");
        item.protocolType = readText(entry, "ProtocolType");
        // HttpPort is the default, replaced below by protocol. With HttpPort 80, Port 9000 and
        // RtspPort 554, "Private3" ends with 9000, "General" with 554 and any unlisted protocol
        // with 80. The names must match exactly, including case.
        item.port = readInt(entry, "HttpPort");
        for (const char* protocol : privateProtocols) {
            if (item.protocolType == protocol) {
                item.port = readInt(entry, "Port");
            }
        }
        bool general = item.protocolType == "General";
        if (general) {
            item.port = readInt(entry, "RtspPort");
        }
        // Only the first video input is looked at; further inputs of a device do not reach the
        // record.
        const Json::Value& input = element(member(entry, "VideoInputs"), 0);
        const Json::Value& serviceType = member(input, "ServiceType");
        // "AUTO" stands in only for a null ServiceType; any other value is converted as it is.
        item.serviceType = serviceType.isNull() ? "AUTO" : JsonRead::asText(serviceType, "ServiceType");
        if (general) {
            item.mainStreamUrl = readText(input, "MainStreamUrl");
            item.extraStreamUrl = readText(input, "ExtraStreamUrl");
        }
        config.m_devices.push_back(item);
    }
    return config;
}

// Fills one slot of audioChannels; slot must be a valid index, as it is used unchecked. A null
// Channels means one channel, number 0.
void CEncodeConfig::readAudioChannels(const Json::Value& format, int slot)
{
    AudioChannels& audio = audioChannels[slot];
    const Json::Value& channels = member(member(format, "Audio"), "Channels");
    if (channels.isNull()) {
        audio.count = 1;
        audio.channels[0] = 0;
        return;
    }
    unsigned size = JsonRead::arraySize(channels);
    // The count stays between 1 and maxAudioChannels, so the loop cannot write past the array. An
    // empty list still counts as 1, and the loop then asks for element 0.
    audio.count = size < 2 ? 1 : static_cast<int32_t>(std::min<unsigned>(size, maxAudioChannels));
    for (int j = 0; j < audio.count; ++j) {
        int32_t number = JsonRead::asInt(element(channels, static_cast<unsigned>(j)), "Channels");
        if (number < 0) {
            audio.channels[0] = 0;
            break;
        }
        audio.channels[j] = number;
    }
}

} // namespace StreamApp
} // namespace Orvik
