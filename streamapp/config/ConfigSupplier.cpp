/*
 * Puts default configurations into the host's configuration manager, then turns named
 * configurations into typed records for one observer per name. A table pairs each name with a
 * handler; registration normally reads the configuration, runs the handler on it directly and
 * attaches that same handler for later changes. Handlers look up their observer under m_lock and
 * drop the value when there is none, so an observer has to be attached before its name is
 * registered. For "Encode", setChannel must also come before registration if the first delivery is
 * to cover one channel.
 */
#include "streamapp/config/ConfigSupplier.h"

#include <algorithm>
#include <mutex>

#include "base/Component/ComPtr.h"
#include "base/Infra3/Error.h"
#include "streamapp/config/JsonRead.h"
#include "streamapp/host/ConfigManager.h"
#include "streamapp/host/DevEncoders.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/host/MagicBox.h"
#include "streamapp/rtsp/RtspLog.h"

namespace Orvik {
namespace StreamApp {

using JsonRead::element;
using JsonRead::member;
using JsonRead::readBool;
using JsonRead::readInt;
using Manager::IConfigManager;

namespace {

const char* logModule = "ConfigSupplier";

Component::TComPtr<IConfigManager> configManager()
{
    return Component::getComponentInstance<IConfigManager>(Component::localClassId, Component::emptyServerInfo);
}

// Finds out by trying to create the encoder objects: one non-null result is enough, and the audio
// encoder is tried only when there is no video encoder. The pointers are temporaries, so nothing
// is kept after the test.
bool hasEncoder(int channel, int stream)
{
    using Component::createComponentObject;
    return createComponentObject<Media::IDevVideoEnc>(Component::localClassId, Component::emptyServerInfo, channel,
                                                      0, stream)
               .get() != nullptr ||
           createComponentObject<Media::IDevAudioEnc>(Component::localClassId, Component::emptyServerInfo, channel,
                                                      stream)
               .get() != nullptr;
}

// The larger count wins, so channels with only one kind of input are covered: 4 video and 6 audio
// inputs give 6.
int inputChannelCount() { return std::max(Media::videoInputCount(), Media::audioInputCount()); }

} // namespace

// Adding a configuration takes an entry here, the array size in the class, and a branch in
// registerConfigCallback, whose last branch treats every name not listed before it as "Encode".
const CConfigSupplier::Entry CConfigSupplier::s_entries[8] = {
    {"RTSP", &CConfigSupplier::onRtsp},
    {"Qos", &CConfigSupplier::onQos},
    {"UserGlobal", &CConfigSupplier::onUserGlobal},
    {"Multicast", &CConfigSupplier::onMulticast},
    {"RemoteChannel", &CConfigSupplier::onRemoteChannel},
    {"RemoteDevice", &CConfigSupplier::onRemoteDevice},
    {"NTP", &CConfigSupplier::onNtp},
    {"Encode", &CConfigSupplier::onEncode},
};

// The result points into the static table, so it stays valid for the whole process and callers
// need not free it. The match is exact and case-sensitive.
const CConfigSupplier::Entry* CConfigSupplier::entryOf(const std::string& name)
{
    for (const Entry& entry : s_entries) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

bool CConfigSupplier::storeDefaults()
{
    Component::TComPtr<IConfigManager> manager = configManager();
    if (manager.get() == nullptr) {
        RTSP_LOG(nullptr, logModule, Error, "get config manager fail\n");
        return false;
    }
    Json::Value rtsp(Json::objectValue);
    rtsp["Enable"] = true;
    rtsp["Port"] = 554;
    rtsp["RTP"]["StartPort"] = 20000;
    rtsp["RTP"]["EndPort"] = 40000;
    manager->setDefault("RTSP", rtsp);

    // Starts from the default the host already has, so members not written below are kept.
    // Anything but an object is replaced, because indexing by name needs one.
    Json::Value multicast;
    manager->getDefault("Multicast", multicast);
    if (!multicast.isObject()) {
        multicast = Json::Value(Json::objectValue);
    }
    static const char* const streams[] = {"Main", "Extra1", "Extra2"};
    int channels = inputChannelCount();
    // k numbers the streams that have an encoder, across all channels, and is both the array index
    // and the source of the ports. It does not advance for a skipped stream, so the entries
    // written have no gaps.
    Json::ArrayIndex k = 0;
    for (int c = 0; c < channels; ++c) {
        for (int s = 0; s < 3; ++s) {
            if (!hasEncoder(c, s)) {
                continue;
            }
            // Each stream gets a block of 16 ports. With Main and Extra1 on channel 0 and Main on
            // channel 1, k runs 0, 1, 2: RTP gets 40000, 40016, 40032, TS gets 20000, 20016, 20032
            // and RTPAudio gets 40002, 40018, 40034.
            int port = 40000 + 16 * static_cast<int>(k);
            // Members of another type are replaced rather than indexed into.
            for (const char* array : {"TS", "RTP", "RTPAudio"}) {
                if (!multicast[array].isArray()) {
                    multicast[array] = Json::Value(Json::arrayValue);
                }
                Json::Value& entry = multicast[array][k];
                if (!entry.isObject()) {
                    entry = Json::Value(Json::objectValue);
                }
            }
            Json::Value& ts = multicast["TS"][k];
            ts["Enable"] = false;
            ts["MulticastAddr"] = "224.1.2.3";
            ts["Port"] = port - 20000;
            ts["LocalAddr"] = "0.0.0.0";
            ts["Channel"] = c;
            ts["StreamType"] = streams[s];
            ts["TTL"] = 64;
            Json::Value& rtp = multicast["RTP"][k];
            rtp["Enable"] = true;
            rtp["MulticastAddr"] = "224.1.2.4";
            rtp["Port"] = port;
            rtp["LocalAddr"] = "0.0.0.0";
            rtp["Channel"] = c;
            rtp["StreamType"] = streams[s];
            rtp["TTL"] = 64;
            // RTPAudio shares the RTP group address, so the port offset of 2 is what keeps the two
            // destinations of a stream apart.
            Json::Value& audio = multicast["RTPAudio"][k];
            audio["Enable"] = true;
            audio["Mixed"] = true;
            audio["IPType"] = "IPV4";
            audio["MulticastAddr"] = "224.1.2.4";
            audio["IPV6"] = "FF15:0000:0000:0000:0000:0000:8000:0000";
            audio["Port"] = port + 2;
            audio["LocalAddr"] = "0.0.0.0";
            audio["Channel"] = c;
            audio["StreamType"] = streams[s];
            audio["TTL"] = 64;
            ++k;
        }
    }
    manager->setDefault("Multicast", multicast);
    return true;
}

// The caller owns the result and must give it back through destroy, since the destructor is
// private. The stored outcome is shared by the process: after one failure, later calls return null
// too.
CConfigSupplier* CConfigSupplier::create()
{
    // Set before the work: a failed first attempt is not repeated. Creators
    // on other threads wait for the first attempt's outcome.
    static std::mutex s_defaultsLock;
    static bool s_defaultsTried = false;
    static bool s_defaultsStored = false;
    bool stored = false;
    {
        std::lock_guard<std::mutex> guard(s_defaultsLock);
        if (!s_defaultsTried) {
            s_defaultsTried = true;
            s_defaultsStored = storeDefaults();
        }
        // Copied while the lock is held, so the test below needs no lock.
        stored = s_defaultsStored;
    }
    if (!stored) {
        RTSP_LOG(nullptr, logModule, Error, "set default config failed\n");
        return nullptr;
    }
    return new CConfigSupplier();
}

void CConfigSupplier::destroy(CConfigSupplier* supplier)
{
    if (supplier == nullptr) {
        return;
    }
    // The names are copied first because the lock is released around each host call and the map
    // may not be iterated unguarded. Releasing it lets a handler that is waiting for m_lock finish
    // instead of blocking against the detach.
    supplier->m_lock.lock();
    std::vector<std::string> names;
    for (const auto& entry : supplier->m_observers) {
        names.push_back(entry.first);
    }
    for (const std::string& name : names) {
        supplier->m_lock.unlock();
        supplier->detachFromHost(name);
        supplier->m_lock.lock();
    }
    supplier->m_observers.clear();
    supplier->m_lock.unlock();
    delete supplier;
}

// Keeps a copy of the observer and replaces an earlier one of the same name. Nothing is read or
// delivered here; that starts with registerConfigCallback. An empty name or empty observer gives
// -1.
int CConfigSupplier::attachObserver(const char* name, const ConfigObserver& observer)
{
    if (name == nullptr || *name == '\0' || observer.empty()) {
        return -1;
    }
    Infra::CGuard guard(m_lock);
    m_observers[name] = observer;
    return 0;
}

// Returns 0 for a null or unknown name without doing anything, and -1 when the manager or a
// required configuration is unavailable. m_lock is not taken here, because the handler called
// below takes it itself.
int CConfigSupplier::registerConfigCallback(const char* name)
{
    const Entry* entry = name != nullptr ? entryOf(name) : nullptr;
    if (entry == nullptr) {
        return 0;
    }
    std::string config = entry->name;
    Component::TComPtr<IConfigManager> manager = configManager();
    if (manager.get() == nullptr) {
        int error = Infra::getLastError();
        if (config == "Encode") {
            RTSP_LOG(this, logModule, Error, " get config manager fail, errno=%d \n", error);
        } else if (config == "NTP") {
            RTSP_LOG(this, logModule, Error, "%s:%d get config manager fail, errno=%d \n", __FILE__, __LINE__, error);
        } else {
            RTSP_LOG(this, logModule, Error, "get config manager fail, errno=%d \n", error);
        }
        return -1;
    }
    IConfigManager::ConfigProc proc(entry->handler, this);
    Json::Value value;
    // These three are required: a failed read ends the registration before anything is attached or
    // delivered.
    if (config == "RTSP" || config == "Qos" || config == "NTP") {
        if (!manager->getConfig(entry->name, value)) {
            if (config == "NTP") {
                RTSP_LOG(this, logModule, Error, "%s:%d get NTP config failed \n", __FILE__, __LINE__);
            } else {
                RTSP_LOG(this, logModule, Error, "get %s config failed \n", entry->name);
            }
            return -1;
        }
    } else if (config == "UserGlobal") {
        if (!manager->getConfig(entry->name, value)) {
            // A missing UserGlobal counts as success: the observer gets a record made from a
            // stand-alone object with the login check off.
            RTSP_LOG(this, logModule, Info, "get UserGlobal config failed ,it may be no this config yet. \n");
            Json::Value absent(Json::objectValue);
            absent["OnvifLoginCheck"] = false;
            (this->*entry->handler)(entry->name, absent);
            return 0;
        }
    } else if (config == "Multicast") {
        if (!manager->getConfig(entry->name, value)) {
            RTSP_LOG(this, logModule, Error, "get Multicast config failed \n");
            // Resets whatever the failed read may have left. The null value still goes to the
            // handler, so the observer gets a first record and the name is attached for later
            // changes.
            value = Json::Value();
        }
    } else if (config == "RemoteDevice" || config == "RemoteChannel") {
        if (manager->getConfig(entry->name, value)) {
            (this->*entry->handler)(entry->name, value);
        } else {
            RTSP_LOG(this, logModule, Error, " get %s config failed \n", entry->name);
        }
        // Attached even after a failed read, so a remote configuration that appears later still
        // reaches the observer; until then no record is delivered. Here the first delivery comes
        // before the attach.
        manager->attach(entry->name, proc);
        return 0;
    } else if (!manager->getConfigExt(entry->name, value) && !manager->getConfig(entry->name, value)) {
        // Only "Encode" gets this far, and only after both reads failed: getConfig is the
        // fallback, tried when getConfigExt returns false.
        RTSP_LOG(this, logModule, Error, " get encode config failed \n");
        return -1;
    }
    manager->attach(entry->name, proc);
    (this->*entry->handler)(entry->name, value);
    return 0;
}

// Builds the proc from the same handler and object that registration used, so that it names the
// same subscription. Call it without m_lock, as both callers do. With no manager there is nothing
// to detach from.
void CConfigSupplier::detachFromHost(const std::string& name)
{
    Component::TComPtr<IConfigManager> manager = configManager();
    if (manager.get() == nullptr) {
        return;
    }
    // Both remote configurations are followed together.
    if (name == "RemoteChannel" || name == "RemoteDevice") {
        for (const char* remote : {"RemoteChannel", "RemoteDevice"}) {
            // entryOf cannot return null here, as both names are in the table.
            manager->detach(remote, IConfigManager::ConfigProc(entryOf(remote)->handler, this));
        }
        return;
    }
    if (const Entry* entry = entryOf(name)) {
        manager->detach(entry->name, IConfigManager::ConfigProc(entry->handler, this));
    }
}

int CConfigSupplier::detachObserver(const char* name)
{
    std::string config = name != nullptr ? name : "";
    {
        // The guard's scope ends before the host is called. Once the erase is done, a handler that
        // still arrives finds no observer and returns.
        Infra::CGuard guard(m_lock);
        auto found = m_observers.find(config);
        if (found == m_observers.end()) {
            RTSP_LOG(this, logModule, Error, "can't find configName=%s\n", config.c_str());
            return -1;
        }
        m_observers.erase(found);
    }
    detachFromHost(config);
    return 0;
}

// Negative values are refused, so after a channel has been chosen the initial -1, meaning all
// channels, cannot be restored. The choice applies from the next "Encode" delivery; nothing is
// sent again here.
int CConfigSupplier::setChannel(int channel)
{
    if (channel < 0) {
        return -1;
    }
    Infra::CGuard guard(m_lock);
    m_channel = channel;
    return 0;
}

template <typename Record>
void CConfigSupplier::deliver(const char* name, const Json::Value& value)
{
    // Held through the conversion and the call, so an observer cannot be erased or replaced by
    // another thread while it runs.
    Infra::CGuard guard(m_lock);
    auto found = m_observers.find(name);
    if (found == m_observers.end()) {
        return;
    }
    // Built only when someone is listening. The shared pointer lets the observer keep the record
    // after this call returns.
    Memory::TSharedPtr<IConfigItems> record(new Record(Record::fromJson(value)));
    found->second(name, record);
}

void CConfigSupplier::onRtsp(const char* name, const Json::Value& value) { deliver<CRtspConfig>(name, value); }
void CConfigSupplier::onQos(const char* name, const Json::Value& value) { deliver<CQosConfig>(name, value); }
void CConfigSupplier::onUserGlobal(const char* name, const Json::Value& value)
{
    deliver<CUserGlobalConfig>(name, value);
}
void CConfigSupplier::onNtp(const char* name, const Json::Value& value) { deliver<CNtpConfig>(name, value); }
void CConfigSupplier::onMulticast(const char* name, const Json::Value& value)
{
    deliver<CMulticastConfig>(name, value);
}
void CConfigSupplier::onRemoteChannel(const char* name, const Json::Value& value)
{
    deliver<CRemoteChannelsConfig>(name, value);
}
void CConfigSupplier::onRemoteDevice(const char* name, const Json::Value& value)
{
    deliver<CRemoteDevicesConfig>(name, value);
}

// Does not use deliver, because one "Encode" array yields a record per channel, each passed to the
// observer separately.
void CConfigSupplier::onEncode(const char* name, const Json::Value& value)
{
    Infra::CGuard guard(m_lock);
    auto found = m_observers.find(name);
    if (found == m_observers.end()) {
        return;
    }
    if (m_channel >= 0) {
        RTSP_LOG(this, logModule, Info, "notifySingleEncodeConfig, channel:%d\n", m_channel);
        // A channel past the end of the array delivers nothing: channel 4 needs at least 5
        // elements. A value that is not an array counts as size 0.
        if (static_cast<unsigned>(m_channel) < JsonRead::arraySize(value)) {
            deliverEncode(value, static_cast<unsigned>(m_channel), found->second);
        }
        return;
    }
    // Bounded by both counts: 4 inputs and an array of 8 deliver channels 0 to 3.
    unsigned channels = std::min<unsigned>(static_cast<unsigned>(inputChannelCount()), JsonRead::arraySize(value));
    for (unsigned c = 0; c < channels; ++c) {
        deliverEncode(value, c, found->second);
    }
}

void CConfigSupplier::deliverEncode(const Json::Value& value, unsigned channel, const ConfigObserver& observer)
{
    const Json::Value& e = element(value, channel);
    // The shared pointer takes ownership at once, so the early return below frees the record. The
    // raw pointer is kept only to fill the derived type's fields.
    CEncodeConfig* config = new CEncodeConfig();
    Memory::TSharedPtr<IConfigItems> record(config);
    config->channel = static_cast<int32_t>(channel);

    // A missing "MainFormat" comes back as a null value, from which the reads below get false and
    // 0.
    const Json::Value& main = element(member(e, "MainFormat"), 0);
    config->streams[0].audioEnable = readBool(main, "AudioEnable");
    // Audio channels are read only for an enabled stream; otherwise the count and numbers stay at
    // -1.
    if (config->streams[0].audioEnable) {
        config->readAudioChannels(main, 0);
        RTSP_LOG(this, logModule, Info, "MainFormat[0u]audioChannelCount:%d\n", config->audioChannels[0].count);
    }
    config->streams[0].videoEnable = readBool(main, "VideoEnable");
    // More than one layer is needed: 0 or 1 gives false, 2 gives true.
    config->svc = readInt(member(main, "Video"), "SVCTLayer") > 1;

    const Json::Value& extra = member(e, "ExtraFormat");
    int m = static_cast<int>(JsonRead::arraySize(extra));
    // Guards the fixed array of 7 slots: the snapshot goes to slot m + 1, so 5 extra streams reach
    // slot 6, the last. With more, the observer gets no record for this channel.
    if (m > CEncodeConfig::maxExtraStreams) {
        RTSP_LOG(this, logModule, Error, "the streamnum(%d) is invalid, check please !\n", m);
        return;
    }
    config->extraStreamCount = m;
    for (int i = 1; i <= m; ++i) {
        // Slot 0 belongs to the main stream, so ExtraFormat[0] fills slot 1, ExtraFormat[1] slot
        // 2, and so on.
        const Json::Value& format = element(extra, static_cast<unsigned>(i - 1));
        config->streams[i].audioEnable = readBool(format, "AudioEnable");
        if (config->streams[i].audioEnable) {
            config->readAudioChannels(format, i);
            RTSP_LOG(this, logModule, Info, "ExtraFormat[i-%d]audioChannelCount:%d\n", i,
                     config->audioChannels[i].count);
        }
        config->streams[i].videoEnable = readBool(format, "VideoEnable");
    }
    config->streams[m + 1].audioEnable = false;
    config->streams[m + 1].videoEnable = readBool(element(member(e, "SnapFormat"), 0), "VideoEnable");
    config->streams[CEncodeConfig::talkSlot].audioEnable = false;

    // Talk belongs to the device rather than to a channel, so only the record of channel 0 can
    // enable it. If the magic box is unavailable, that record is still delivered.
    if (channel == 0) {
        Component::TComPtr<Manager::IMagicBox> box =
            Component::getComponentInstance<Manager::IMagicBox>(Component::localClassId, Component::emptyServerInfo);
        if (box.get() == nullptr) {
            RTSP_LOG(this, logModule, Error, "%s:%d get IMagicBox failed \n", __FILE__, __LINE__);
        } else {
            Json::Value definition;
            box->getProductDefinition(nullptr, definition);
            std::string deviceClass;
            box->getDeviceClass(deviceClass);
            config->streams[CEncodeConfig::talkSlot].videoEnable = false;
            const Json::Value& hasTalk = member(definition, "HasTalk");
            // "ITS" and "EVS" get no talk, "NVR" gets it only when "HasTalk" is a true boolean,
            // and other classes get it regardless of "HasTalk". An "NVR" with "HasTalk": 1 is
            // therefore refused, as a number is not a boolean.
            bool talk = (deviceClass != "NVR" && deviceClass != "ITS" && deviceClass != "EVS") ||
                        (deviceClass == "NVR" && hasTalk.isBool() && hasTalk.asBool());
            if (talk) {
                config->streams[CEncodeConfig::talkSlot].audioEnable = true;
                // Filled in directly, as talk has no format entry to read from: one audio channel,
                // number 0.
                config->audioChannels[CEncodeConfig::talkSlot].count = 1;
                config->audioChannels[CEncodeConfig::talkSlot].channels[0] = 0;
                RTSP_LOG(this, logModule, Info, "%s:%d, talk stream enable\r\n", __FILE__, __LINE__);
            } else {
                RTSP_LOG(this, logModule, Info, "%s:%d, talk stream disable\r\n", __FILE__, __LINE__);
            }
        }
    }
    observer("Encode", record);
}

} // namespace StreamApp
} // namespace Orvik
