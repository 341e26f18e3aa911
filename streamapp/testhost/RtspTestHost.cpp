// rtsp-test-host --root DIR [--console PORT]: registers the test host's
// components for DIR and keeps them until SIGINT or SIGTERM, watching
// DIR/config for changes; with a port, the R3 console listens on 127.0.0.1
// from that port on.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "net/NetFramework/R3Daemon.h"
#include "streamapp/testhost/ConfigManager.h"
#include "streamapp/testhost/TestHost.h"

namespace {

int usage()
{
    fprintf(stderr, "usage: rtsp-test-host --root DIR [--console PORT]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    int consolePort = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (strcmp(argv[i], "--console") == 0 && i + 1 < argc) {
            consolePort = atoi(argv[++i]);
            if (consolePort <= 0 || consolePort > 65535) {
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
    printf("rtsp-test-host ready, root %s, web port %d, console port %d\n", host.root().c_str(), host.webPort(),
           Orvik::NetFramework::R3GetPort());
    fflush(stdout);
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    host.configManager().stopWatching();
    if (consolePort > 0) {
        Orvik::NetFramework::R3Stop();
    }
    return 0;
}
