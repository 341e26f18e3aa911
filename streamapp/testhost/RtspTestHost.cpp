// rtsp-test-host --root DIR [--console PORT] [--auth TYPE] [--tls-port PORT]:
// registers the test host's components for DIR, starts the RTSP server on
// them (its port from DIR/config/RTSP.json, 554 without one; authentication
// TYPE 0 none, 1 Basic, 2 Digest (the default), 3 either) and keeps both
// until SIGINT or SIGTERM, watching DIR/config for changes; with a console
// port, the R3 console listens on 127.0.0.1 from that port on; with a TLS
// port, the host's TLS listener takes RTSP over TLS there. The ready line
// names the RTSP port (0 when the server could not start).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/Component/ComPtr.h"
#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/R3Daemon.h"
#include "streamapp/rtsp/client/StreamClientWrapper.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/StreamApp.h"
#include "streamapp/testhost/MediaStreams.h"
#include "streamapp/testhost/TlsBridge.h"
#include "streamapp/testhost/ConfigManager.h"
#include "streamapp/testhost/TestHost.h"
#include "streamsvr/transport/TransportStrategy.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: rtsp-test-host --root DIR [--console PORT] [--auth 0-3] [--tls-port PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    int consolePort = 0;
    int authType = Orvik::StreamApp::RtspSvrSessionConfig::authDigest;
    int tlsPort = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (strcmp(argv[i], "--console") == 0 && i + 1 < argc) {
            consolePort = atoi(argv[++i]);
            if (consolePort <= 0 || consolePort > 65535) {
                return usage();
            }
        } else if (strcmp(argv[i], "--auth") == 0 && i + 1 < argc) {
            authType = atoi(argv[++i]);
            if (authType < 0 || authType > 3) {
                return usage();
            }
        } else if (strcmp(argv[i], "--tls-port") == 0 && i + 1 < argc) {
            tlsPort = atoi(argv[++i]);
            if (tlsPort <= 0 || tlsPort > 65535) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    std::error_code error;
    if (root.empty() || !std::filesystem::is_directory(root, error)) {
        fprintf(stderr, "rtsp-test-host: %s is not a folder\n", root.c_str());
        return usage();
    }
    // Blocked here, before any thread starts, so that every thread inherits
    // the mask and the signal waits for sigwait below: a handler could run
    // on another thread and leave the main thread's wait uninterrupted.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Orvik::TestHost::CTestHost host(std::filesystem::absolute(root).string());
    host.configManager().startWatching(500);
    if (consolePort > 0 && Orvik::NetFramework::R3Start(consolePort, "rtsp-test-host", false) != 0) {
        fprintf(stderr, "rtsp-test-host: the console cannot listen from port %d on\n", consolePort);
        return 1;
    }
    // The host runs the reactor the server's sockets and timers live on.
    if (Orvik::NetFramework::InitNetFramework(4, 0) != 0) {
        fprintf(stderr, "rtsp-test-host: the reactor cannot start\n");
        return 1;
    }
    // A root without its own time setting serves in the default zone.
    Json::Value ntp;
    ntp["TimeZone"] = 13;
    host.configManager().setDefault("NTP", ntp);
    Orvik::StreamApp::initStreamAppServerComponent();
    InitStreamAppComponentLibrary();
    Orvik::Component::TComPtr<Orvik::StreamApp::IStreamApp> app =
        Orvik::Component::createComponentObject<Orvik::StreamApp::IStreamApp>(Orvik::Component::localClassId,
                                                                               Orvik::Component::emptyServerInfo);
    if (app.get() == nullptr) {
        fprintf(stderr, "rtsp-test-host: no RTSP server component\n");
        return 1;
    }
    for (int code : {Orvik::StreamApp::RtspSvrConfigRtspAuthType, Orvik::StreamApp::RtspSvrConfigRtspOverHttpAuthType,
                     Orvik::StreamApp::RtspSvrConfigOnvifAuthType}) {
        app->setConfig(code, &authType);
    }
    // Recording tokens name the recordings of DIR/records.
    app->setConfig(Orvik::StreamApp::RtspSvrConfigOnvifPlaybackSdpProc,
                   reinterpret_cast<const void*>(&Orvik::TestHost::recordingTokenProc));
    // Without its configurations (config/Encode.json and the rest) the host
    // runs without the server: "rtsp port 0".
    if (app->StartSvr(554) != 0) {
        fprintf(stderr, "rtsp-test-host: the RTSP server cannot start (see the log)\n");
    } else if (tlsPort > 0) {
        Orvik::TestHost::CTlsBridge::serveWith(host, *app.get());
        if (app->StartSsl("", tlsPort) != 0) {
            fprintf(stderr, "rtsp-test-host: the TLS listener cannot start on port %d\n", tlsPort);
            app->stop(true);
            return 1;
        }
    }
    printf("rtsp-test-host ready, root %s, web port %d, console port %d, rtsp port %d\n", host.root().c_str(),
           host.webPort(), Orvik::NetFramework::R3GetPort(), Orvik::StreamApp::CRtspServiceLoader::instance().listeningPort());
    fflush(stdout);
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    app->stopSsl(true);
    app->stop(true);
    host.configManager().stopWatching();
    if (consolePort > 0) {
        Orvik::NetFramework::R3Stop();
    }
    // The stop returned once its sessions were gone: the adaptive sender's
    // threads are joined before the process ends.
    Orvik::StreamSvr::CTransportStrategy::globalUninit();
    // The reactor threads may still be closing the sessions the stop ended:
    // the process ends here, without the destructors of the host and of the
    // server's singletons pulling their objects from under those threads.
    fflush(nullptr);
    _exit(0);
}
