// The RTSP server the video component carries, run as a device host runs
// it: a program linked against the shared library alone (the server is not
// linked in beside it), with the test host's components handed over to the
// library's registry, starts the server and ffprobe reads a stream from it.
#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Component/ComponentFactory.h"
#include "base/tests/TempDir.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/host/AudioDec.h"
#include "streamapp/host/ConfigManager.h"
#include "streamapp/host/DevEncoders.h"
#include "streamapp/host/DevInputs.h"
#include "streamapp/host/EventManager.h"
#include "streamapp/host/LogicDeviceManager.h"
#include "streamapp/host/MagicBox.h"
#include "streamapp/host/StreamSource.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamapp/host/UserManager.h"
#include "streamapp/host/WebApp.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/testhost/ConfigManager.h"
#include "streamapp/testhost/JsonFile.h"
#include "streamapp/testhost/TestHost.h"
#include "streamapp/tests/HostFixture.h"
#include "streamsvr/tests/rig/RtspServerRig.h"
#include "vistrand/VistrandHost.h"

namespace {

using Orvik::Component::IFactoryUnknown;

using Orvik::StreamApp::HostTest::json;

// The test host registers its components in the registry of this program's
// base library; the server asks the library's own. Each factory is handed
// over under its interface id and class id, and taken back at the end.
class CHandedOver {
public:
    // Walks the class ids registered for each interface in this program and passes their factories
    // on. The test host has to exist already, because a component registered later would be
    // missed.
    CHandedOver()
    {
        const char* const iids[] = {
            Orvik::Manager::IConfigManager::iid(), Orvik::Manager::IMagicBox::iid(),
            Orvik::Media::ILogicDeviceManager::iid(), Orvik::Media::IDevVideoIn::iid(),
            Orvik::Media::IDevAudioIn::iid(), Orvik::Media::IDevVideoEnc::iid(), Orvik::Media::IDevAudioEnc::iid(),
            Orvik::Manager::IEventManager::iid(), Orvik::Media::IAudioDec::iid(),
            Orvik::StreamApp::ISvrEncryptCreater::iid(), Orvik::Stream::IStreamSource::iid(),
            Orvik::Manager::IUserManager::iid(), Orvik::WebApp::IWebApp::iid(),
        };
        for (const char* iid : iids) {
            Orvik::Component::ClassIDList classes(iid);
            for (int i = 0; i < classes.size(); ++i) {
                std::string classId = classes[i].c_str();
                Orvik::Component::IClient* client = nullptr;
                IFactoryUnknown* factory = Orvik::Component::getComponentFactory(
                    iid, Orvik::Component::ClassID{classId.c_str()}, Orvik::Component::emptyServerInfo, client);
                // Only accepted factories are recorded, so the destructor takes back exactly what
                // was handed over.
                if (factory != nullptr && VistrandHost::registerFactory(iid, factory)) {
                    // The pair keeps the bare iid pointer, so the string behind it has to outlive
                    // this object.
                    m_factories.push_back({iid, factory});
                }
            }
        }
    }
    ~CHandedOver()
    {
        for (const auto& entry : m_factories) {
            VistrandHost::unregisterFactory(entry.first, entry.second);
        }
    }
    size_t size() const { return m_factories.size(); }

private:
    std::vector<std::pair<const char*, IFactoryUnknown*>> m_factories;
};

TEST(VistrandServer, HostStartsTheServerTheLibraryCarries)
{
    // At 25 frames a second for 4 seconds this makes 100 frames, with a key frame at least every
    // 25, so about one a second, and no B-frames. The 320x240 size and the H.264 codec are what
    // the probe must report at the end.
    std::string clip = Orvik::StreamSvr::Rig::clip(
        "-f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p", "mp4");
    ASSERT_FALSE(clip.empty());
    Orvik::Test::CTempDir dir("vistrandserver");
    // Describes a device with one video input, no audio and the clip as its main stream. The clip
    // path is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    Orvik::TestHost::writeJsonFile(dir.path("device.json"),
                                   json(R"({"SerialNo": "TH0001", "DeviceClass": "IPC", "VideoInputs": 1,
                                            "AudioInputs": 0, "Channels": [{"Streams": {"Main": {"Clip": ")"
                                        + clip + R"(", "AnnexB": true}}}]})"));
    Orvik::TestHost::writeJsonFile(dir.path("users.json"),
                                   json(R"([{"user": "admin", "password": "secret", "rights": ["Monitor_01"]}])"));
    Orvik::TestHost::CTestHost host(dir.root());
    // The same number goes into the RTSP configuration and into the probe's URL; the two have to
    // agree.
    int port = Orvik::StreamSvr::Rig::freePort();
    host.configManager().setConfig("RTSP", json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                                                + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
    host.configManager().setConfig("NTP", json(R"({"TimeZone": 13})"));
    host.configManager().setConfig("Encode", json(R"([{"MainFormat": [{"VideoEnable": true, "AudioEnable": false}]}])"));
    // Declared after the host and therefore destroyed before it: the library gives up the
    // factories while the host's components still exist.
    CHandedOver handedOver;
    // Without a single accepted factory the server would have no host components to work with, so
    // the test ends here.
    ASSERT_GT(handedOver.size(), 0u);

    // The reactor is started before the server is created and started.
    ASSERT_EQ(0, VistrandHost::startReactor(4));
    Orvik::Component::IUnknown* object = VistrandHost::createServer();
    ASSERT_NE(nullptr, object);
    // An unchecked cast: it relies on createServer() returning an object that implements
    // IStreamApp.
    auto* app = static_cast<Orvik::StreamApp::IStreamApp*>(object);
    int none = Orvik::StreamApp::RtspSvrSessionConfig::authNone;
    // Switches authentication off for all three access types, since the probe's URL carries no
    // user or password. The setting is passed by address, and one int serves the three calls.
    for (int code : {Orvik::StreamApp::RtspSvrConfigRtspAuthType, Orvik::StreamApp::RtspSvrConfigRtspOverHttpAuthType,
                     Orvik::StreamApp::RtspSvrConfigOnvifAuthType}) {
        ASSERT_TRUE(app->setConfig(code, &none));
    }
    // The probe below connects to the port from the RTSP configuration, not to the 554 passed
    // here.
    ASSERT_EQ(0, app->StartSvr(554));

    // The timeout ends a probe that hangs after 60 seconds, and 2>&1 puts ffprobe's error text
    // into the output, where a failed expectation prints it. With csv output, a stream appears as
    // one line holding the word stream, then codec, width and height.
    std::string out = Orvik::Test::commandOutput(
        "timeout 60 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of csv "
        "'rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0' 2>&1");
    // An expectation rather than an assertion, so that a mismatch still reaches the stop() below.
    // Searching for a substring tolerates other text around the line.
    EXPECT_NE(std::string::npos, out.find("stream,h264,320,240")) << out;
    // Stops the server before the scope ends, while the factories are still registered and the
    // host is alive.
    app->stop(true);
}

} // namespace
