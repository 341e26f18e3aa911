#include "streamapp/streamsource/StreamSourceCreate.h"

#include <atomic>
#include <cstring>
#include <string>

#include <json/value.h>

#include "base/Component/ComPtr.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/host/LogicDeviceManager.h"
#include "streamapp/host/MagicBox.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/streamsource/LocalLiveStreamSource.h"
#include "streamapp/streamsource/LocalVodStreamSource.h"
#include "streamapp/streamsource/OnvifFileStreamSource.h"
#include "streamapp/streamsource/RemoteLiveStreamSource.h"

#define CREATE_LOG(severity, format, ...) RTSP_LOG(nullptr, "StreamSourceCreate", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// The index of the first logic channel of type "Local" (0 when none).
int firstLocalLogicChannel(Media::ILogicDeviceManager& manager)
{
    Media::ILogicDeviceManager::ChannelCounts counts;
    if (!manager.getChannelCounts(counts)) {
        return 0;
    }
    int total = counts.local + counts.remote;
    for (int index = 0; index < total; ++index) {
        Json::Value info;
        if (manager.getChannelInfo(index, info) && info.isObject() && info["Type"].isString()
            && info["Type"].asString() == "Local") {
            return index;
        }
    }
    return 0;
}

} // namespace

bool isRemoteChannel(int& channel)
{
    int inputs = Media::videoInputCount();
    Component::TComPtr<Manager::IMagicBox> box =
        Component::getComponentInstance<Manager::IMagicBox>(Component::localClassId, Component::emptyServerInfo);
    if (inputs <= 0 && box.get() != nullptr) {
        Json::Value count;
        if (!box->getProductDefinition("VideoInputChannels", count) || !count.isIntegral()) {
            CREATE_LOG(Error, "getProductDefinition failed \n");
            return false;
        }
        inputs = count.asInt();
    }
    std::string device;
    if (box.get() != nullptr) {
        Json::Value value;
        if (box->getProductDefinition("Device", value) && value.isString()) {
            device = value.asString();
        }
    }
    if (device == "KOPA-M8" || device == "KOPA-M16") {
        Component::TComPtr<Media::ILogicDeviceManager> manager =
            Component::getComponentInstance<Media::ILogicDeviceManager>(
                Component::localClassId, Component::emptyServerInfo);
        if (manager.get() == nullptr) {
            CREATE_LOG(Error, "Get Logic Device Manager Failed\n");
            return false;
        }
        int local = firstLocalLogicChannel(*manager.get());
        if (channel - 1 < local) {
            return true;
        }
        channel -= local;
        return false;
    }
    CREATE_LOG(Info, "local_channel_num:%d, req_channel:%d\n", inputs, channel);
    if (channel > inputs) {
        channel -= inputs;
        return true;
    }
    return false;
}

StreamSvr::ILiveStreamSource* defaultLiveStreamSourceCreateProc(const char* srcId)
{
    if (srcId == nullptr) {
        CREATE_LOG(Error, "invalid parameter\n");
        return nullptr;
    }
    RtspUrlInfo info;
    if (!CRtspUrlParser::parseContent(srcId, info)) {
        CREATE_LOG(Error, "parse srcId(%s) failed\n", CRtspUrlParser::redacted(srcId).c_str());
        return nullptr;
    }
    if (info.parsed == 0 || info.liveChannel < 0) {
        CREATE_LOG(Error, "parser url failed!\n");
        CREATE_LOG(Error, "get key info from srcId(%s) failed\n", CRtspUrlParser::redacted(srcId).c_str());
        return nullptr;
    }
    int urlChannel = info.liveChannel;
    int channel = urlChannel;
    int stream = info.liveSubtype < 0 ? 0 : info.liveSubtype;
    bool remote = isRemoteChannel(channel);
    const char* encrypt = strstr(srcId, "&encrypt=");
    int encryptKind = encrypt != nullptr ? atoi(encrypt + strlen("&encrypt=")) : 0;
    if (remote) {
        if (encryptKind == 1) {
            CREATE_LOG(Info, "create encrypt remote live stream source, channel=%d, stream=%d\n", channel, stream);
            CREATE_LOG(Error, "<channel:%d, subtype:%d> create encrypt remote live streamsource failed!\n", channel,
                stream);
            return nullptr;
        }
        CREATE_LOG(Info, "create remote live stream source ,channel=%d, stream=%d\n", channel, stream);
        CRemoteLiveStreamSource* source = CRemoteLiveStreamSource::create(channel, stream);
        if (source != nullptr) {
            source->SetChannelNo(urlChannel);
        }
        return source;
    }
    if (encryptKind == 1 || encryptKind == 2) {
        CREATE_LOG(Info, "create encrypt live stream source, channel=%d, stream=%d\n", channel, stream);
        CREATE_LOG(Error, "<channel:%d, subtype:%d> create encrypt live streamsource failed!\n", channel, stream);
        return nullptr;
    }
    CREATE_LOG(Info, "create local live stream source, channel=%d, stream=%d\n", channel, stream);
    CLocalLiveStreamSource* source = CLocalLiveStreamSource::create(channel, stream);
    if (source != nullptr) {
        source->SetChannelNo(urlChannel);
    }
    return source;
}

StreamSvr::IVodStreamSource* defaultVodStreamSourceCreateProc(const char* srcId)
{
    if (srcId == nullptr) {
        CREATE_LOG(Error, "%s:%d, invalid parameter\n", __FILE__, __LINE__);
        return nullptr;
    }
    std::string shown = CRtspUrlParser::redacted(srcId);
    if (strstr(srcId, "&encrypt=1") != nullptr || strstr(srcId, "&encrypt=2") != nullptr) {
        CREATE_LOG(Info, "create encrypt vod stream source, srcId=%s\n", shown.c_str());
        CREATE_LOG(Error, "create encrypt vod stream source failed, srcId=%s\n", shown.c_str());
        return nullptr;
    }
    if (strstr(srcId, "token=") != nullptr) {
        return COnvifFileStreamSource::create(srcId);
    }
    CREATE_LOG(Info, "create local vod stream source, srcId=%s\n", shown.c_str());
    return CLocalVodStreamSource::create(srcId);
}

namespace {
std::atomic<int> startChannel{0};
std::atomic<OnvifPlaybackSdpProc> tokenProc{nullptr};
} // namespace

void setVodStartChannel(int channel) { startChannel = channel; }
int vodStartChannel() { return startChannel; }
void setOnvifPlaybackSdpProc(OnvifPlaybackSdpProc proc) { tokenProc = proc; }
OnvifPlaybackSdpProc onvifPlaybackSdpProc() { return tokenProc; }

} // namespace StreamApp
} // namespace Orvik
