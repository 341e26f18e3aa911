// Fuzzed JSON given to every configuration handler through the test host's
// configuration manager, as a host's change would arrive: nothing throws,
// every record is delivered or refused as its rules say, and records stay in
// their bounds.
#include <cstdint>
#include <memory>
#include <string>

#include <json/reader.h>

#include "base/tests/TempDir.h"
#include "streamapp/config/ConfigSupplier.h"
#include "streamapp/testhost/ConfigManager.h"
#include "streamapp/testhost/JsonFile.h"
#include "streamapp/testhost/TestHost.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

const char* const names[] = {"RTSP", "Qos", "UserGlobal", "NTP", "Multicast", "RemoteChannel", "RemoteDevice",
                             "Encode"};

// Runs as the observer of every configuration name and finds the record's kind by dynamic_cast.
// Kinds without a block here are checked only for being non-null.
void checkRecord(const char*, const Memory::TSharedPtr<IConfigItems>& record)
{
    check(record.get() != nullptr);
    if (const CEncodeConfig* encode = dynamic_cast<const CEncodeConfig*>(record.get())) {
        check(encode->extraStreamCount >= 0 && encode->extraStreamCount <= CEncodeConfig::maxExtraStreams);
        for (const CEncodeConfig::AudioChannels& audio : encode->audioChannels) {
            // -1 is accepted beside the range 1 to maxAudioChannels, but a count of 0 fails.
            check(audio.count == -1 || (audio.count >= 1 && audio.count <= CEncodeConfig::maxAudioChannels));
        }
    }
    if (const CMulticastConfig* multicast = dynamic_cast<const CMulticastConfig*>(record.get())) {
        // Default-constructed and then assigned, so that the assignment operator is exercised and
        // not the copy constructor; the comparison then has to find both equal.
        CMulticastConfig copy;
        copy = *multicast;
        check(copy == *multicast);
        for (const MulticastItemConfig& ts : multicast->m_ts_multicast) {
            check(ts.ttl != 0);
        }
    }
    if (const CRemoteDevicesConfig* devices = dynamic_cast<const CRemoteDevicesConfig*>(record.get())) {
        for (const RemoteDeviceItemConfig& device : devices->m_devices) {
            check(!device.serviceType.empty());
            // A record with a password must show the masked form in its dump; an empty password
            // needs no mask.
            check(device.password.empty() || device.dump().find("password=***") != std::string::npos);
        }
    }
}

struct Host {
    // The body runs before the members are destroyed, so the supplier goes while the host still
    // exists. The folder is declared first and is therefore removed last.
    ~Host() { CConfigSupplier::destroy(supplier); }
    Host() : root("configfuzz")
    {
        Json::Value device;
        device["VideoInputs"] = 2;
        device["DeviceClass"] = "NVR";
        // Written before the host is constructed on this folder, so that the file is already there
        // for it.
        TestHost::writeJsonFile(root.path("device.json"), device);
        host.reset(new TestHost::CTestHost(root.root()));
        supplier = CConfigSupplier::create();
        check(supplier != nullptr);
        for (const char* name : names) {
            // Each name gets an empty object first, and its observer is attached before the
            // callback is registered, so a record delivered from the registration onwards meets
            // checkRecord.
            host->configManager().setConfig(name, Json::Value(Json::objectValue));
            supplier->attachObserver(name, CConfigSupplier::ConfigObserver(&checkRecord));
            supplier->registerConfigCallback(name);
        }
    }
    Test::CTempDir root;
    std::unique_ptr<TestHost::CTestHost> host;
    CConfigSupplier* supplier = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // Destroyed at exit, so that the fuzz run leaves no folder behind.
    static Host host;
    if (size < 1) {
        return 0;
    }
    // The first byte picks the configuration and the rest is its JSON: byte 9 gives index 1,
    // "Qos". The divisor must equal the number of names, or entries are missed or read past the
    // end.
    const char* name = names[bytes[0] % 8];
    const char* text = reinterpret_cast<const char*>(bytes + 1);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        // The end pointer is the end of the input, as text already starts one byte in. An input of
        // one byte parses an empty text.
        if (!reader->parse(text, text + size - 1, &value, nullptr)) {
            return 0;
        }
    } catch (const std::exception&) {
        return 0;
    }
    // Outside the try block on purpose of the check: an exception from a handler on this path is
    // not swallowed but ends the run. The host is static, so the settings of earlier inputs remain
    // in place.
    host.host->configManager().setConfig(name, value);
    return 0;
}
