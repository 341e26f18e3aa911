// A host audio decoder that makes a speaker per talk, each counting what it
// plays, for tests and benchmarks with many talks at once (a device's own
// speaker takes one talk at a time). Registered while its factory lives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "streamapp/host/AudioDec.h"

namespace Orvik {
namespace StreamApp {
namespace TalkTest {

class CCountingDevice : public Media::IAudioDecDevice {
public:
    bool start() override { return true; }
    bool stop() override { return true; }
    bool play(const uint8_t*, int length, float) override
    {
        played += length;
        return true;
    }
    // Bytes played by every speaker of the process.
    static inline std::atomic<long> played { 0 };
};

class CManyDevices : public Media::IAudioDec {
public:
    void destroy() override { }
    Infra::CModuleVersion getVersion() const override
    {
        return Infra::CModuleVersion("CManyDevices", 1, 0, 0, "$Rev: 0 $", __DATE__);
    }
    Media::IAudioDecDevice* createDevice(void*, int, const InterruptProc&) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_devices.emplace_back(new CCountingDevice);
        ++live;
        return m_devices.back().get();
    }
    bool releaseDevice(void*, int) override
    {
        --live;
        return true;
    }
    // Speakers made and not yet released.
    static inline std::atomic<int> live { 0 };

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CCountingDevice>> m_devices;
};

class CManyDevicesFactory : public Media::IAudioDec::IFactory {
public:
    CManyDevicesFactory() { registerFor(Media::IAudioDec::iid()); }
    ~CManyDevicesFactory() override { unregisterFor(Media::IAudioDec::iid()); }
    const char* getClassID() override { return Component::localClassId.name; }
    Media::IAudioDec* create() override
    {
        m_decoder.addRef();
        return &m_decoder;
    }
    // Sessions holding the decoder (beyond the factory's own reference);
    // it must not go while one does.
    int holders() { return Component::getRefCount(&m_decoder) - 1; }

private:
    CManyDevices m_decoder;
};

} // namespace TalkTest
} // namespace StreamApp
} // namespace Orvik
