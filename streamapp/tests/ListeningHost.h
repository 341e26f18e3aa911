// The server a host starts, as the listener tests and the server benchmark
// run it: the StreamApp component on a served host, configured to listen on
// a given port without authentication.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/Component/ComPtr.h"
#include "base/tests/TestSupport.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/tests/SvrSessionSupport.h"

namespace Orvik {
namespace StreamApp {
namespace ServerTest {

// Gives the host its "RTSP" (Port, RTP ports 30000-40000) and "NTP"
// configuration, registers and creates the component and turns off every
// authentication it has (RTSP, RTSP over HTTP, ONVIF). Null when the
// component cannot be made or refuses a setting. The caller starts it with
// StartSvr; the component is a process-wide singleton that reads the
// host's configuration once.
inline Component::TComPtr<IStreamApp> listeningComponent(CServedHost& host, int port)
{
    host.root.config().setConfig("RTSP", HostTest::json("{\"Enable\": true, \"Port\": " + std::to_string(port)
                                                           + ", \"RTP\": {\"StartPort\": 30000, \"EndPort\": 40000}}"));
    host.root.config().setConfig("NTP", HostTest::json(R"({"TimeZone": 13})"));
    initStreamAppServerComponent();
    Component::TComPtr<IStreamApp> app
        = Component::createComponentObject<IStreamApp>(Component::localClassId, Component::emptyServerInfo);
    if (app.get() == nullptr) {
        return app;
    }
    int none = RtspSvrSessionConfig::authNone;
    for (int code : { RtspSvrConfigRtspAuthType, RtspSvrConfigRtspOverHttpAuthType, RtspSvrConfigOnvifAuthType }) {
        if (!app->setConfig(code, &none)) {
            return Component::TComPtr<IStreamApp>();
        }
    }
    return app;
}

// Stops a test program's server component and waits until the sessions it
// ended are gone: a session a client ended last may still be closing on a
// reactor thread, and the process's static records must outlive its close.
inline void stopComponent(Component::TComPtr<IStreamApp>& app)
{
    app->stop(true);
    EXPECT_TRUE(Orvik::Test::eventually([] { return CSessionManager::liveManagers() == 0; }, 60000));
    EXPECT_TRUE(Orvik::Test::eventually([] { return CSvrSessionBase::sessionCount() == 0; }, 60000));
}

// A served host and its started component for a whole test program: the
// program's environment makes both in its SetUp; TearDown stops the
// component and frees the host.
class CServedEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (s_app.get() != nullptr) {
            stopComponent(s_app);
        }
        s_app = Component::TComPtr<IStreamApp>();
        delete s_host;
        s_host = nullptr;
    }

    static inline CServedHost* s_host = nullptr;
    static inline Component::TComPtr<IStreamApp> s_app;
};

} // namespace ServerTest
} // namespace StreamApp
} // namespace Orvik
