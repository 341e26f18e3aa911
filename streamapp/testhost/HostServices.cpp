/*
 * Registers three factories for as long as a CHostServices object lives: one gives out an event
 * manager that writes events to a file, one an audio decoder that writes what it is played to
 * another file, and one encryption creaters whose decoders pass frames to StreamSvr's decrypt
 * functions. Each factory registers under its interface's iid when built and unregisters when
 * destroyed, so owning the Factories struct is all CHostServices has to do. The event manager and
 * the audio decoder are members of their factories and shared between callers, each with its own
 * lock, while an encryption creater is a new object per create call.
 */
#include "streamapp/testhost/HostServices.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <json/writer.h>

#include "streamapp/host/AudioDec.h"
#include "streamapp/host/EventManager.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/util/FrameEncrypt.h"

namespace Orvik {
namespace TestHost {

namespace {

const char* logModule = "HostServices";

// Any thread; m_lock keeps lines whole.
class CEventManager : public Manager::IEventManager {
public:
    explicit CEventManager(const std::string& path) : m_path(path) {}
    // The object is a member of its factory, so destroy must not free it.
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CEventManager", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    // Opens, appends and closes for each event, so no file handle is held between calls. The text
    // is built before the lock is taken, which leaves only the file work serialised. The unnamed
    // fourth argument is not recorded.
    bool notify(const char* code, int index, int action, int, const Json::Value& data) override
    {
        Json::Value line(Json::objectValue);
        line["Code"] = code != nullptr ? code : "";
        line["Index"] = index;
        line["Action"] = action;
        line["Data"] = data;
        line["Time"] = static_cast<Json::Int64>(time(nullptr));
        Json::StreamWriterBuilder builder;
        // An empty indentation puts the whole value on one line, as a file with one event per line
        // needs.
        builder["indentation"] = "";
        std::string text = Json::writeString(builder, line) + "\n";
        std::lock_guard<std::mutex> guard(m_lock);
        FILE* file = fopen(m_path.c_str(), "a");
        if (file == nullptr) {
            RTSP_LOG(this, logModule, Error, "cannot write %s\n", m_path.c_str());
            return false;
        }
        bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
        fclose(file);
        return written;
    }

private:
    std::string m_path;
    std::mutex m_lock;
};

class CAudioDecDevice : public Media::IAudioDecDevice {
public:
    explicit CAudioDecDevice(const std::string& path) : m_path(path) {}
    ~CAudioDecDevice() override { stop(); }
    bool start() override
    {
        // A second start keeps the open file. Append mode lets a later start carry on after the
        // audio already written.
        if (m_file == nullptr) {
            m_file = fopen(m_path.c_str(), "ab");
        }
        return m_file != nullptr;
    }
    bool stop() override
    {
        if (m_file != nullptr) {
            fclose(m_file);
            m_file = nullptr;
        }
        return true;
    }
    bool play(const uint8_t* data, int length, float) override
    {
        // False before start and after stop. A length of 0 succeeds with nothing written, as long
        // as data is not null. The flush after each payload lets a reader of the file see it at
        // once.
        return m_file != nullptr && data != nullptr && length >= 0 &&
               fwrite(data, 1, static_cast<size_t>(length), m_file) == static_cast<size_t>(length) &&
               fflush(m_file) == 0;
    }

private:
    std::string m_path;
    FILE* m_file = nullptr;
};

// One device at a time, as a device's speaker has.
class CAudioDec : public Media::IAudioDec {
public:
    explicit CAudioDec(const std::string& path) : m_path(path) {}
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CAudioDec", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    // The returned pointer stays owned by m_device and is valid until releaseDevice; until then a
    // further call gets null.
    Media::IAudioDecDevice* createDevice(void*, int, const InterruptProc&) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_device) {
            RTSP_LOG(this, logModule, Error, "create audio decode device failed!\n");
            return nullptr;
        }
        m_device.reset(new CAudioDecDevice(m_path));
        return m_device.get();
    }
    bool releaseDevice(void*, int) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        bool had = m_device != nullptr;
        // Destroying the device closes its file, so a caller need not have stopped it first.
        m_device.reset();
        return had;
    }

private:
    std::string m_path;
    std::mutex m_lock;
    std::unique_ptr<CAudioDecDevice> m_device;
};

class CNWQEncryptDecoder : public StreamApp::IEncryptDecoder {
public:
    int getTek(const char*, uint8_t*, int&) override { return -1; }
    int decryptV2(const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output,
                  const StreamApp::NWQEncryptConfig& config) override
    {
        return StreamSvr::decryptFrameV2(input, output, config.settings);
    }
    int decrypt(const StreamSvr::CMediaFrame& input, StreamSvr::CMediaFrame& output, const uint8_t* key,
                int flag) override
    {
        return StreamSvr::decryptFrame(input, output, key, flag);
    }
};

// The parameter records of the last setEncryptParam per kind; the sources of
// the scheme are the server's to make, so slots 5 to 7 stay unsupported.
class CNWQEncryptCreater : public StreamApp::ISvrEncryptCreater {
public:
    // Made with new in the factory's create, so it frees itself here, unlike the two shared
    // components above.
    void destroy() override { delete this; }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CNWQEncryptCreater", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    StreamApp::IEncryptDecoder* newEncryptDecoder() override { return new CNWQEncryptDecoder(); }
    bool setEncryptParam(int type, const StreamApp::NWQEncryptConfig& config) override
    {
        // The type is used directly as an index into the two records, so this test also keeps the
        // index in bounds: 2 or -1 is refused and nothing is stored.
        if (type != 0 && type != 1) {
            return false;
        }
        m_params[type] = config;
        return true;
    }

private:
    StreamApp::NWQEncryptConfig m_params[2];
};

class CEventManagerFactory : public Manager::IEventManager::IFactory {
public:
    explicit CEventManagerFactory(const std::string& path) : m_manager(path)
    {
        // The member is already built when the body runs, so whoever finds the factory gets a
        // ready manager. In the same way the destructor unregisters before the member goes.
        registerFor(Manager::IEventManager::iid());
    }
    ~CEventManagerFactory() override { unregisterFor(Manager::IEventManager::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Manager::IEventManager* instance() override { return &m_manager; }

private:
    CEventManager m_manager;
};

class CAudioDecFactory : public Media::IAudioDec::IFactory {
public:
    explicit CAudioDecFactory(const std::string& path) : m_decoder(path) { registerFor(Media::IAudioDec::iid()); }
    ~CAudioDecFactory() override { unregisterFor(Media::IAudioDec::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Media::IAudioDec* create() override
    {
        // Every hand-out carries its own reference; the factory keeps the object.
        m_decoder.addRef();
        return &m_decoder;
    }

private:
    CAudioDec m_decoder;
};

class CNWQEncryptFactory : public StreamApp::ISvrEncryptCreater::IFactory {
public:
    CNWQEncryptFactory() { registerFor(StreamApp::ISvrEncryptCreater::iid()); }
    ~CNWQEncryptFactory() override { unregisterFor(StreamApp::ISvrEncryptCreater::iid()); }
    const char* getClassID() override { return "Local.NWQEncrypt"; }
    StreamApp::ISvrEncryptCreater* create() override { return new CNWQEncryptCreater(); }
};

} // namespace

struct CHostServices::Factories {
    explicit Factories(const std::string& root) : events(root + "/events.jsonl"), audio(root + "/audio-out.raw") {}
    CEventManagerFactory events;
    CAudioDecFactory audio;
    CNWQEncryptFactory encrypt;
};

CHostServices::CHostServices(const std::string& root) : m_factories(new Factories(root)) {}

// Defaulted here, where Factories is a complete type, because unique_ptr needs that to delete it.
CHostServices::~CHostServices() = default;

} // namespace TestHost
} // namespace Orvik
