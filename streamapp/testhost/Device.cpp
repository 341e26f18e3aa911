/*
 * Builds a simulated device from a JSON description and offers its parts as components.
 * CTestDevice creates the clip encoders once, keyed by channel and subtype, and keeps them; the
 * encoder factories look them up there and hand out the same object with one more reference at
 * each create. CMagicBox and CLogicDeviceManager answer questions about identity, product
 * definition and channels from the same description. CDeviceComponents holds the factories, which
 * register when built and unregister when destroyed. The encoder factories refer to the device
 * without owning it, so it must outlive them.
 */
#include "streamapp/testhost/Device.h"

#include "streamapp/config/JsonRead.h"

namespace Orvik {
namespace TestHost {

using StreamApp::JsonRead::member;
using StreamApp::JsonRead::readBool;
using StreamApp::JsonRead::readInt;
using StreamApp::JsonRead::readText;

namespace {

// The position in this table is the subtype: "Main" is 0 and "Extra3" is 3. The loop in
// streamIndexOf relies on there being four names.
const char* const streamNames[] = {"Main", "Extra1", "Extra2", "Extra3"};
enum { talkSubtype = 5 };

// An empty clip stays empty instead of becoming the root folder, because the constructor takes
// empty as "no clip". With root "/data", "a.mp4" becomes "/data/a.mp4", while "/b.mp4" stays as it
// is.
std::string clipPath(const std::string& root, const std::string& clip)
{
    if (clip.empty() || clip[0] == '/') {
        return clip;
    }
    return root + "/" + clip;
}

// A null encoder passes through, so create answers null for a channel or subtype without a clip.
template <typename Encoder>
Encoder* addRefed(Encoder* encoder)
{
    // Every hand-out carries its own reference; the factory keeps the object.
    if (encoder != nullptr) {
        encoder->addRef();
    }
    return encoder;
}

} // namespace

// The match is exact, including case. "Talk" gives 5, outside the table's range, and an unknown
// name gives -1.
int streamIndexOf(const std::string& name)
{
    for (int i = 0; i < 4; ++i) {
        if (name == streamNames[i]) {
            return i;
        }
    }
    return name == "Talk" ? talkSubtype : -1;
}

CTestDevice::CTestDevice(const Json::Value& description, const std::string& root) : m_description(description)
{
    m_videoInputs = readInt(description, "VideoInputs");
    m_audioInputs = readInt(description, "AudioInputs");
    const Json::Value& channels = member(description, "Channels");
    // The channel number is the entry's position in the array, so an entry without streams still
    // takes up a number.
    for (unsigned c = 0; c < StreamApp::JsonRead::arraySize(channels); ++c) {
        const Json::Value& streams = member(channels[c], "Streams");
        // The slots point into the description passed in and are used only within this pass of the
        // loop, so nothing is copied.
        std::vector<std::pair<int, const Json::Value*>> slots;
        // getMemberNames must not be called on a value such as a string or an array, hence the
        // check.
        if (streams.isObject()) {
            for (const std::string& name : streams.getMemberNames()) {
                int index = streamIndexOf(name);
                // Drops unknown names and also "Talk", which is read from the channel itself and
                // not from its Streams.
                if (index >= 0 && index < talkSubtype) {
                    slots.push_back({index, &streams[name]});
                }
            }
        }
        const Json::Value& talk = member(channels[c], "Talk");
        int channel = static_cast<int>(c);
        for (const auto& slot : slots) {
            std::string clip = clipPath(root, readText(*slot.second, "Clip"));
            // A stream without a clip gets neither encoder, so both lookups answer null for it.
            if (clip.empty()) {
                continue;
            }
            const Json::Value& annexB = member(*slot.second, "AnnexB");
            // Start codes are the default; only a value given in the description can turn them
            // off.
            bool startCodes = annexB.isNull() ? true : StreamApp::JsonRead::asBool(annexB, "AnnexB");
            m_video[{channel, slot.first}].reset(new CClipVideoEnc(clip, startCodes, channel));
            // The clip is not opened here but at the encoder's first start, so the existence of an
            // audio encoder does not show that the clip has sound.
            m_audio[{channel, slot.first}].reset(new CClipAudioEnc(clip, channel));
        }
        std::string talkClip = clipPath(root, readText(talk, "Clip"));
        // A talk clip gives an audio encoder only, under subtype 5; there is no video encoder for
        // that subtype.
        if (!talkClip.empty()) {
            m_audio[{channel, talkSubtype}].reset(new CClipAudioEnc(talkClip, channel));
        }
    }
}

// The device keeps ownership and no reference is added here; that is left to the factory's create.
CClipVideoEnc* CTestDevice::videoEncoder(int channel, int subtype) const
{
    auto found = m_video.find({channel, subtype});
    return found != m_video.end() ? found->second.get() : nullptr;
}

CClipAudioEnc* CTestDevice::audioEncoder(int channel, int subtype) const
{
    auto found = m_audio.find({channel, subtype});
    return found != m_audio.end() ? found->second.get() : nullptr;
}

Infra::CModuleVersion CMagicBox::getVersion() const
{
    return Infra::CModuleVersion("CMagicBox", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

bool CMagicBox::getDeviceClass(std::string& deviceClass)
{
    deviceClass = readText(m_device.description(), "DeviceClass");
    return true;
}

bool CMagicBox::getSerialNo(std::string& identity)
{
    identity = readText(m_device.description(), "SerialNo");
    return true;
}

bool CMagicBox::getProductDefinition(const char* name, Json::Value& value)
{
    const Json::Value& definition = member(m_device.description(), "ProductDefinition");
    // A null name asks for the whole definition, which is an empty object when the description has
    // none. A name that is not found gives a null value and false.
    if (name == nullptr) {
        value = definition.isObject() ? definition : Json::Value(Json::objectValue);
        return true;
    }
    value = member(definition, name);
    return !value.isNull();
}

Infra::CModuleVersion CLogicDeviceManager::getVersion() const
{
    return Infra::CModuleVersion("CLogicDeviceManager", 1, 0, 0, "$Rev: 0 $", __DATE__);
}

bool CLogicDeviceManager::getChannelCounts(ChannelCounts& counts)
{
    // Reset first, so that fields not set below do not keep what the caller had in them.
    counts = ChannelCounts();
    // The local count is the described VideoInputs, not the number of entries in Channels.
    counts.local = m_device.videoInputs();
    counts.remote = readInt(m_device.description(), "RemoteChannels");
    return true;
}

bool CLogicDeviceManager::getChannelInfo(int index, Json::Value& info)
{
    ChannelCounts counts;
    getChannelCounts(counts);
    // Local channels come first and remote ones follow. With 2 local and 3 remote, index 1 is
    // local, 2 to 4 are remote and 5 is refused.
    if (index < 0 || index >= counts.local + counts.remote) {
        return false;
    }
    info = Json::Value(Json::objectValue);
    info["Type"] = index < counts.local ? "Local" : "Remote";
    info["Channel"] = index;
    return true;
}

namespace {

// The box is a member, so instance gives the same object at each call, and it is built before the
// constructor's body registers the factory.
class CMagicBoxFactory : public Manager::IMagicBox::IFactory {
public:
    explicit CMagicBoxFactory(const CTestDevice& device) : m_box(device) { registerFor(Manager::IMagicBox::iid()); }
    ~CMagicBoxFactory() override { unregisterFor(Manager::IMagicBox::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Manager::IMagicBox* instance() override { return &m_box; }

private:
    CMagicBox m_box;
};

class CLogicDeviceManagerFactory : public Media::ILogicDeviceManager::IFactory {
public:
    explicit CLogicDeviceManagerFactory(const CTestDevice& device) : m_manager(device)
    {
        registerFor(Media::ILogicDeviceManager::iid());
    }
    ~CLogicDeviceManagerFactory() override { unregisterFor(Media::ILogicDeviceManager::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Media::ILogicDeviceManager* instance() override { return &m_manager; }

private:
    CLogicDeviceManager m_manager;
};

// Serves video and audio inputs alike and reports only how many there are. The calls need "this->"
// because the base class depends on I, and the compiler does not look into such a base for a plain
// name.
template <typename I>
class CInputFactory : public I::IFactory {
public:
    explicit CInputFactory(int count) : m_count(count) { this->registerFor(I::iid()); }
    ~CInputFactory() override { this->unregisterFor(I::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    bool getCaps(int& count) override
    {
        count = m_count;
        return true;
    }

private:
    int m_count;
};

class CVideoEncFactory : public Media::IDevVideoEnc::IFactory {
public:
    explicit CVideoEncFactory(const CTestDevice& device) : m_device(device)
    {
        registerFor(Media::IDevVideoEnc::iid());
    }
    ~CVideoEncFactory() override { unregisterFor(Media::IDevVideoEnc::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Media::IDevVideoEnc* create(int channel, int index, int subtype) override
    {
        // Only index 0 has an encoder on a channel; other indexes get null whatever the subtype.
        return index == 0 ? addRefed(m_device.videoEncoder(channel, subtype)) : nullptr;
    }

private:
    const CTestDevice& m_device;
};

// Serves the sound of the streams under subtypes 0 to 3 and the talk clip under 5, through the
// same lookup.
class CAudioEncFactory : public Media::IDevAudioEnc::IFactory {
public:
    explicit CAudioEncFactory(const CTestDevice& device) : m_device(device)
    {
        registerFor(Media::IDevAudioEnc::iid());
    }
    ~CAudioEncFactory() override { unregisterFor(Media::IDevAudioEnc::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Media::IDevAudioEnc* create(int channel, int subtype) override
    {
        return addRefed(m_device.audioEncoder(channel, subtype));
    }

private:
    const CTestDevice& m_device;
};

} // namespace

// Building this struct registers the factories one after another in the order of the members
// below, and destroying it unregisters them in reverse. The input counts are copied from the
// device at that moment.
struct CDeviceComponents::Factories {
    explicit Factories(const CTestDevice& device)
        : magicBox(device), logicDevices(device), videoIn(device.videoInputs()), audioIn(device.audioInputs()),
          videoEnc(device), audioEnc(device)
    {
    }
    CMagicBoxFactory magicBox;
    CLogicDeviceManagerFactory logicDevices;
    CInputFactory<Media::IDevVideoIn> videoIn;
    CInputFactory<Media::IDevAudioIn> audioIn;
    CVideoEncFactory videoEnc;
    CAudioEncFactory audioEnc;
};

// The components can be found from here until this object is destroyed, so it has to be kept for
// as long as they are in use.
CDeviceComponents::CDeviceComponents(const CTestDevice& device) : m_factories(new Factories(device)) {}

CDeviceComponents::~CDeviceComponents() = default;

} // namespace TestHost
} // namespace Orvik
