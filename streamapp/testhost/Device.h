// The test host's device, described by DIR/device.json:
//   {"SerialNo": "...", "DeviceClass": "IPC", "ProductDefinition": {...},
//    "VideoInputs": n, "AudioInputs": n, "RemoteChannels": n,
//    "Channels": [{"Streams": {"Main": {"Clip": "clips/a.mp4", "AnnexB": true}, "Extra1": ...},
//                  "Talk": {"Clip": ...}}]}
// Clip paths are taken from DIR unless absolute. The components here are
// made from it once and then only read, apart from the encoders' own state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include "streamapp/host/DevEncoders.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/host/LogicDeviceManager.h"
#include "streamapp/host/MagicBox.h"
#include "streamapp/testhost/ClipEncoder.h"

namespace Orvik {
namespace TestHost {

// Stream slots of an encoder: 0 main, 1.. extra streams, 5 the talk stream.
int streamIndexOf(const std::string& name);

class CTestDevice {
public:
    explicit CTestDevice(const Json::Value& description, const std::string& root);

    const Json::Value& description() const { return m_description; }
    int videoInputs() const { return m_videoInputs; }
    int audioInputs() const { return m_audioInputs; }
    // Null when the device has no such encoder.
    CClipVideoEnc* videoEncoder(int channel, int subtype) const;
    CClipAudioEnc* audioEncoder(int channel, int subtype) const;

private:
    Json::Value m_description;
    int m_videoInputs = 0;
    int m_audioInputs = 0;
    std::map<std::pair<int, int>, std::unique_ptr<CClipVideoEnc>> m_video;
    std::map<std::pair<int, int>, std::unique_ptr<CClipAudioEnc>> m_audio;
};

class CMagicBox : public Manager::IMagicBox {
public:
    explicit CMagicBox(const CTestDevice& device) : m_device(device) {}
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override;
    bool getDeviceClass(std::string& deviceClass) override;
    bool getSerialNo(std::string& identity) override;
    bool getProductDefinition(const char* name, Json::Value& value) override;

private:
    const CTestDevice& m_device;
};

class CLogicDeviceManager : public Media::ILogicDeviceManager {
public:
    explicit CLogicDeviceManager(const CTestDevice& device) : m_device(device) {}
    void destroy() override {}
    Infra::CModuleVersion getVersion() const override;
    bool getChannelCounts(ChannelCounts& counts) override;
    bool getChannelInfo(int index, Json::Value& info) override;

private:
    const CTestDevice& m_device;
};

// The factories of the device's components, registered while they live.
class CDeviceComponents {
public:
    explicit CDeviceComponents(const CTestDevice& device);
    ~CDeviceComponents();
    CDeviceComponents(const CDeviceComponents&) = delete;
    CDeviceComponents& operator=(const CDeviceComponents&) = delete;

private:
    struct Factories;
    std::unique_ptr<Factories> m_factories;
};

} // namespace TestHost
} // namespace Orvik
