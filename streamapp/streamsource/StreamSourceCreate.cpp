/*
 * Turns a source id into the live or playback source that serves it. The live path parses the id,
 * settles whether the channel is remote and under which number, then builds a plain source or goes
 * through createEncryptLive; the playback path chooses by substrings, encryption first. For an
 * encrypted source, a short-lived creator component makes the source and then receives the key, in
 * that order, because it passes the key on to the source it has just made. The MIKEY component
 * must have been registered beforehand through initStreamAppVXEncryptComponent. The two atomics at
 * the end carry settings for the playback sources.
 */
#include "streamapp/streamsource/StreamSourceCreate.h"

#include <atomic>
#include <cstring>
#include <string>

#include <json/value.h>

#include "base/Component/ComPtr.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamapp/host/LogicDeviceManager.h"
#include "streamapp/host/MagicBox.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/TransformatFactory.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/streamsource/LocalLiveStreamSource.h"
#include "streamapp/streamsource/LocalVodStreamSource.h"
#include "streamapp/streamsource/OnvifFileStreamSource.h"
#include "streamapp/streamsource/EncryptSettings.h"
#include "streamapp/streamsource/RemoteLiveStreamSource.h"
#include "streamapp/streamsource/VXEncryptCreater.h"

#define CREATE_LOG(severity, format, ...) RTSP_LOG(nullptr, "StreamSourceCreate", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// The index of the first logic channel of type "Local" (0 when none).
int firstLocalLogicChannel(Media::ILogicDeviceManager& manager)
{
    Media::ILogicDeviceManager::ChannelCounts counts;
    // Failed counts and a table without a "Local" entry both give 0, which isRemoteChannel takes
    // as no offset: channels from 1 up then count as local and keep their number.
    if (!manager.getChannelCounts(counts)) {
        return 0;
    }
    // Local and remote channels share one index range, so the scan covers the sum: with 2 local
    // and 8 remote channels it runs from 0 to 9 and stops at the first match.
    int total = counts.local + counts.remote;
    for (int index = 0; index < total; ++index) {
        Json::Value info;
        // The type checks come first because jsoncpp raises an error when a member is looked up in
        // a value that is no object, or when an object or array is read as a string.
        if (manager.getChannelInfo(index, info) && info.isObject() && info["Type"].isString()
            && info["Type"].asString() == "Local") {
            return index;
        }
    }
    return 0;
}

// Kind 2 selects the NWQ component, any other value the MIKEY one. A fresh creator per call
// matters, since it remembers the source it made until the key is handed over.
Component::TComPtr<ISvrEncryptCreater> encryptCreater(int kind)
{
    return Component::createComponentObject<ISvrEncryptCreater>(
        Component::ClassID { kind == 2 ? "Local.NWQEncrypt" : "Local.MikeyEncrypt" }, Component::emptyServerInfo);
}

// The service's setting, when encrypted streams are configured; false when
// they are not (key-exchange type 3, or no service).
bool readEncryptSetting(StreamEncryptConfig& config)
{
    IEncryptSettings* settings = encryptSettings();
    if (settings == nullptr) {
        return false;
    }
    // The record is filled in even when the answer turns out false, so a caller must go by the
    // return value and not by the contents.
    settings->readEncrypt(config);
    return config.keyExchangeType != StreamEncryptConfig::keyExchangeNone;
}

// Without a settings service the caller receives a default-constructed record, not an error.
NWQEncryptConfig readNWQSetting()
{
    NWQEncryptConfig config;
    IEncryptSettings* settings = encryptSettings();
    if (settings != nullptr) {
        settings->readNWQEncrypt(config);
    }
    return config;
}

// An encrypted live source of either kind; null, logged, when refused.
StreamSvr::ILiveStreamSource* createEncryptLive(bool remote, int kind, int channel, int stream, const char* srcId)
{
    StreamEncryptConfig setting;
    // Kind 1 needs a configured key exchange before anything is built. Kind 2 skips this read and
    // fetches its own record once the source exists.
    if (kind == 1 && !readEncryptSetting(setting)) {
        CREATE_LOG(Error, remote ? "unsupport encrypt for remote live streamsource<channel:%d, subtype:%d>\n"
                                 : "unsupport encrypt for live streamsource<channel:%d, subtype:%d>\n",
            channel, stream);
        return nullptr;
    }
    // Held for the rest of the function, because the key handover below has to go through the same
    // creator that made the source.
    Component::TComPtr<ISvrEncryptCreater> creater = encryptCreater(kind);
    if (creater.get() == nullptr) {
        CREATE_LOG(Error, "<channel:%d, subtype:%d> createComponentObject<ISvrEncryptCreater>  failed!\n", channel,
            stream);
        return nullptr;
    }
    StreamSvr::ILiveStreamSource* source = remote ? creater->createRemoteLiveSource(channel, stream, srcId)
                                                  : creater->createLiveSource(channel, stream, srcId);
    if (source == nullptr) {
        CREATE_LOG(Error, remote ? "<channel:%d, subtype:%d> create encrypt remote live streamsource failed!\n"
                                 : "<channel:%d, subtype:%d> create encrypt live streamsource failed!\n",
            channel, stream);
        return nullptr;
    }
    // The host's scheme takes its record as it can: its answer is not checked.
    bool handed = kind == 1 ? creater->SetEncryptInfo(0, pskText(setting).c_str())
                            : (creater->setEncryptParam(0, readNWQSetting()), true);
    // The clear stands ahead of the test so that both outcomes pass through it.
    memset(setting.psk, 0, sizeof(setting.psk));
    if (!handed) {
        CREATE_LOG(Error, "<channel:%d, subtype:%d> set encrypt info failed!\n", channel, stream);
        // The source already exists when the key is refused. The caller will get null and have no
        // pointer to give back, so it is released here.
        source->release();
        return nullptr;
    }
    return source;
}

} // namespace

// Ordinary devices number their own inputs first: with 4 inputs, channel 4 stays local as 4 and
// channel 6 becomes remote channel 2. The two KOPA models go the other way round, by the index of
// their first local logic channel. Both error returns answer false with the channel untouched, so
// the request goes on as a local one.
bool isRemoteChannel(int& channel)
{
    int inputs = Media::videoInputCount();
    Component::TComPtr<Manager::IMagicBox> box =
        Component::getComponentInstance<Manager::IMagicBox>(Component::localClassId, Component::emptyServerInfo);
    // The product definition is a fallback, asked when the media layer reports no inputs.
    if (inputs <= 0 && box.get() != nullptr) {
        Json::Value count;
        if (!box->getProductDefinition("VideoInputChannels", count) || !count.isIntegral()) {
            CREATE_LOG(Error, "getProductDefinition failed \n");
            return false;
        }
        inputs = count.asInt();
    }
    std::string device;
    // Without a readable "Device" string neither model name matches, and the input count decides.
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
        // With the first local channel at index 8, request 8 gives 7 < 8 and is remote under its
        // own number, while request 9 gives 8 and becomes local channel 1.
        int local = firstLocalLogicChannel(*manager.get());
        if (channel - 1 < local) {
            return true;
        }
        channel -= local;
        return false;
    }
    CREATE_LOG(Info, "local_channel_num:%d, req_channel:%d\n", inputs, channel);
    // With an input count of 0, channels from 1 up are remote and keep their number, as nothing is
    // subtracted.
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
    // isRemoteChannel may rewrite channel, so the URL's number is kept aside. The source is
    // created for the rewritten number and told the original through SetChannelNo: with 4 inputs,
    // URL channel 6 creates remote channel 2, which is then given 6.
    int urlChannel = info.liveChannel;
    int channel = urlChannel;
    // A negative subtype falls back to stream 0.
    int stream = info.liveSubtype < 0 ? 0 : info.liveSubtype;
    bool remote = isRemoteChannel(channel);
    // The ampersand is part of the match. atoi stops at the first character that is no digit, so
    // "&encrypt=1&x" gives 1; a missing option, or one without digits, gives 0 and leads to a
    // plain source.
    const char* encrypt = strstr(srcId, "&encrypt=");
    int encryptKind = encrypt != nullptr ? atoi(encrypt + strlen("&encrypt=")) : 0;
    if (remote) {
        if (encryptKind == 1) {
            CREATE_LOG(Info, "create encrypt remote live stream source, channel=%d, stream=%d\n", channel, stream);
            StreamSvr::ILiveStreamSource* made = createEncryptLive(true, 1, channel, stream, srcId);
            // The component returns the general interface, but the channel number is set on the
            // concrete relay class. An object of another class is released and refused; a null
            // result stays null through the cast and is returned as such.
            CRemoteLiveStreamSource* relay = dynamic_cast<CRemoteLiveStreamSource*>(made);
            if (made != nullptr && relay == nullptr) {
                CREATE_LOG(Error, "dynamic_cast get CRemoteLiveStreamSource error.\n");
                made->release();
                return nullptr;
            }
            if (relay != nullptr) {
                relay->SetChannelNo(urlChannel);
            }
            return relay;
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
        StreamSvr::ILiveStreamSource* made = createEncryptLive(false, encryptKind, channel, stream, srcId);
        // A host's source of another class keeps the channel it was made for.
        CLocalLiveStreamSource* local = dynamic_cast<CLocalLiveStreamSource*>(made);
        if (local != nullptr) {
            local->SetChannelNo(urlChannel);
        }
        return made;
    }
    CREATE_LOG(Info, "create local live stream source, channel=%d, stream=%d\n", channel, stream);
    CLocalLiveStreamSource* source = CLocalLiveStreamSource::create(channel, stream);
    if (source != nullptr) {
        source->SetChannelNo(urlChannel);
    }
    return source;
}

StreamSvr::ITransformat* createTransformat(int src, int dst)
{
    // The factory logs the pairs it has nothing for.
    StreamSvr::ITransformat* made = TransformatFactory::createTransformat(src, dst);
    if (made != nullptr) {
        CREATE_LOG(Info, "create transformat, src=%d, dst=%d\n", src, dst);
    }
    return made;
}

StreamSvr::IVodStreamSource* defaultVodStreamSourceCreateProc(const char* srcId)
{
    if (srcId == nullptr) {
        CREATE_LOG(Error, "%s:%d, invalid parameter\n", __FILE__, __LINE__);
        return nullptr;
    }
    // Log lines use this redacted copy, while the creation calls get the raw id.
    std::string shown = CRtspUrlParser::redacted(srcId);
    // Encryption is decided before the token test further down, so an id with both an encrypt
    // option and a token becomes an encrypted source. If both kinds appear, kind 1 wins.
    bool first = strstr(srcId, "&encrypt=1") != nullptr;
    if (first || strstr(srcId, "&encrypt=2") != nullptr) {
        CREATE_LOG(Info, "create encrypt vod stream source, srcId=%s\n", shown.c_str());
        StreamEncryptConfig setting;
        if (first && !readEncryptSetting(setting)) {
            CREATE_LOG(Error, "unsupport encrypt for live streamsource, srcId=%s\n", shown.c_str());
            return nullptr;
        }
        Component::TComPtr<ISvrEncryptCreater> creater = encryptCreater(first ? 1 : 2);
        if (creater.get() == nullptr) {
            CREATE_LOG(Error, first ? "<srcId=%s> createComponentObject<ISvrEncryptCreater>  failed!\n"
                                    : "<srcId=%s> createComponentObject<ISvrEncryptCreater> failed!\n",
                shown.c_str());
            return nullptr;
        }
        StreamSvr::IVodStreamSource* source = creater->createVodSource(srcId);
        if (source == nullptr) {
            CREATE_LOG(Error, "create encrypt vod stream source failed, srcId=%s\n", shown.c_str());
            return nullptr;
        }
        // Type 1 addresses the playback source, so the key must be handed to the creator on which
        // createVodSource was called.
        bool handed = first ? creater->SetEncryptInfo(1, pskText(setting).c_str())
                            : (creater->setEncryptParam(1, readNWQSetting()), true);
        memset(setting.psk, 0, sizeof(setting.psk));
        if (!handed) {
            CREATE_LOG(Error, "create encrypt vod stream source failed, srcId=%s\n", shown.c_str());
            // Playback sources end through destroy(), where live ones use release().
            source->destroy();
            return nullptr;
        }
        return source;
    }
    // With no encrypt option, an id carrying a token goes to the ONVIF file source; what remains
    // is opened as a local recording.
    if (strstr(srcId, "token=") != nullptr) {
        return COnvifFileStreamSource::create(srcId);
    }
    CREATE_LOG(Info, "create local vod stream source, srcId=%s\n", shown.c_str());
    return CLocalVodStreamSource::create(srcId);
}

void initStreamAppVXEncryptComponent()
{
    CREATE_LOG(Info, "[StreamAppComponent] initStreamAppVXEncryptComponent \n");
    // The creation procedures look the component up by class id, so this has to run before the
    // first request of kind 1.
    registerSvrEncryptCreater();
}

namespace {
// Setters and readers may run on different threads. Each value is read whole without a lock, but
// the two are independent, so a reader must not expect a matched pair.
std::atomic<int> startChannel{0};
// Null until a host sets it, so a reader has to test it before calling.
std::atomic<OnvifPlaybackSdpProc> tokenProc{nullptr};
} // namespace

void setVodStartChannel(int channel) { startChannel = channel; }
int vodStartChannel() { return startChannel; }
void setOnvifPlaybackSdpProc(OnvifPlaybackSdpProc proc) { tokenProc = proc; }
OnvifPlaybackSdpProc onvifPlaybackSdpProc() { return tokenProc; }

} // namespace StreamApp
} // namespace Orvik
