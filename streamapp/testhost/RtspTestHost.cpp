// rtsp-test-host --root DIR: registers the test host's components for DIR
// and keeps them until SIGINT or SIGTERM, watching DIR/config for changes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "streamapp/testhost/ConfigManager.h"
#include "streamapp/testhost/TestHost.h"

namespace {

volatile sig_atomic_t s_stop = 0;

void onSignal(int) { s_stop = 1; }

int usage()
{
    fprintf(stderr, "usage: rtsp-test-host --root DIR\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else {
            return usage();
        }
    }
    std::error_code error;
    if (root.empty() || !std::filesystem::is_directory(root, error)) {
        fprintf(stderr, "rtsp-test-host: %s is not a folder\n", root.c_str());
        return usage();
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Orvik::TestHost::CTestHost host(std::filesystem::absolute(root).string());
    host.configManager().startWatching(500);
    printf("rtsp-test-host ready, root %s\n", host.root().c_str());
    fflush(stdout);
    while (!s_stop) {
        pause();
    }
    host.configManager().stopWatching();
    return 0;
}
