// The component registrations of the client API, with the server libraries
// linked whole as the video component carries them (the API reaches the
// server's registrations by weak references, which pull nothing from an
// archive).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "streamapp/host/SvrEncryptCreater.h"
#include "streamapp/host/StreamSource.h"
#include "streamapp/mediaadapter/ClientEncryptCreater.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/HttpTalkbackClientSession.h"
#include "streamapp/rtsp/server/HttpTalkbackSvrSession.h"
#include "streamapp/rtsp/server/MulticastService.h"
#include "streamapp/rtsp/server/QuickMulticast.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/tests/LogLines.h"
#include "streamsvr/media/transformat/Transformat.h"

using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

// One registration: the function named by its log line, and the interface and
// class its factory is found under.
struct Registration {
    const char* function;
    const char* iid;
    const char* classId;
};

bool registered(const Registration& registration)
{
    Component::IClient* client = nullptr;
    const Component::ClassID classId = {registration.classId};
    return Component::getComponentFactory(registration.iid, classId, Component::emptyServerInfo, client) != nullptr;
}

} // namespace

// Every registration once, in its order, however often the library is initialised.
TEST(StreamClientApi, ComponentsRegisteredOncePerProcess)
{
    const std::vector<Registration> order = {
        {"initStreamAppServerComponent", IStreamApp::iid(), "Local"},
        {"initStreamAppVXEncryptComponent", ISvrEncryptCreater::iid(), "Local.MikeyEncrypt"},
        {"initStreamAppRtspStreamSourceComponent", Stream::IStreamSource::iid(), "Rtsp.MediaRealStream"},
        {"initStreamAppQuickMulticastComponent", IUdpMediaSender::iid(), "Local"},
        {"initStreamAppHttpTalkClientComponent", ITalkback::iid(), "Local"},
        {"initStreamAppTsMulticastServiceComponent", IMulticastService::iid(), "TsMulticast"},
        {"initStreamAppUdpMulticastServiceComponent", IMulticastService::iid(), "UdpMulticast"},
        {"initStreamAppHttpTalkbackSvrComponent", IHttpTalkbackSvrSession::iid(), "Local"},
        {"initStreamSvrParseCreaterComponent", StreamSvr::IStreamParseCreater::iid(), "Local"},
        {"initStreamAppVXEncryptClientComponent", IClientEncryptCreater::iid(), "Local"},
    };
    for (const Registration& registration : order) {
        EXPECT_FALSE(registered(registration)) << registration.function << " ran before the library was initialised";
    }
    TestLog::CLogLines log;
    InitStreamAppComponentLibrary();
    InitStreamAppComponentLibrary();
    EXPECT_EQ(log.holding("[StreamAppComponent] register all Component").size(), 2u);
    std::vector<std::string> named;
    for (const std::string& line : log.holding("[StreamAppComponent] init")) {
        for (const Registration& registration : order) {
            if (line.find(std::string(registration.function) + " ") != std::string::npos) {
                named.push_back(registration.function);
            }
        }
    }
    std::vector<std::string> expected;
    for (const Registration& registration : order) {
        expected.push_back(registration.function);
        EXPECT_TRUE(registered(registration)) << registration.function;
    }
    EXPECT_EQ(named, expected);
}
