// The tests' device: the device end of the tunnel (proxy server) for one
// device id, registered with the P2P server named on the command line; each
// link becomes a device channel whose sessions reach the device's own
// ports. Prints "state N" at each change of its server state, "links N" at
// each change of its link count, "channels N" at each change of its channel
// count and "link ..." for each link it finds; ends when its standard input
// closes. With --no-proxy it runs the link-through server alone, which
// hands each link on and keeps nothing of it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <memory>

#include "tunnel/Proxy/ProxyServerImpl.h"

using namespace Orvik::Tou;

namespace {

void onLink(int event, LinkThroughResult* result, int kind)
{
    std::printf("link %d kind=%d peer=%s:%d type=%d version=%s\n", event, kind, result->connection.peer.ip,
                result->connection.peer.port, result->channelType, result->peerVersion.c_str());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: device_end DEVICE-ID HOST:PORT PASSWORD [--info TEXT] [--info-size N]\n"
                         "                  [--local-user USER] [--local-password PASSWORD] [--no-local]\n"
                         "                  [--no-proxy]\n");
    return 2;
}

uint64_t wallMilliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        return usage();
    }
    std::string server = argv[2];
    size_t colon = server.rfind(':');
    if (colon == std::string::npos) {
        return usage();
    }
    std::string host = server.substr(0, colon);
    int port = std::atoi(server.c_str() + colon + 1);
    Orvik::Memory::TSharedPtr<CProxyServerConfig> config(new CProxyServerConfig());
    std::string info;
    std::string user = "P2PClient";
    std::string password;
    bool proxy = true;
    for (int i = 4; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--no-local") {
            config->setConfig(optionLocal, 0);
        } else if (option == "--no-proxy") {
            proxy = false;
        } else if (i + 1 >= argc) {
            return usage();
        } else if (option == "--info") {
            info = argv[++i];
        } else if (option == "--info-size") {
            info = "{\"pad\":\"" + std::string(static_cast<size_t>(std::atoi(argv[++i])), 'x') + "\"}";
        } else if (option == "--local-user") {
            user = argv[++i];
        } else if (option == "--local-password") {
            password = argv[++i];
        } else {
            return usage();
        }
    }
    config->setLocalCredential(user, password);
    int last = -1;
    int lastLinks = -1;
    long lastChannels = -1;
    {
        std::unique_ptr<CProxyServerImpl> server;
        std::unique_ptr<CLinkThroughServer> bare;
        if (proxy) {
            server.reset(new CProxyServerImpl(host.c_str(), port, argv[3], argv[1], 0, 0, config));
            server->setLinkObserver(LinkReportProc(&onLink));
        } else {
            bare.reset(new CLinkThroughServer(host.c_str(), port, argv[3], argv[1], LinkReportProc(&onLink), config));
        }
        auto setInfo = [&](const char* text) { return server ? server->setDeviceInfo(text) : bare->setDeviceInfo(text); };
        auto serverState = [&] { return server ? server->getServerState() : bare->getServerState(); };
        auto linkCount = [&] { return server ? server->getLinkCount() : bare->getLinkCount(); };
        if (!info.empty() && !setInfo(info.c_str())) {
            std::printf("info refused\n");
        }
        std::printf("started\n");
        std::fflush(stdout);
        for (;;) {
            struct pollfd in = { 0, POLLIN, 0 };
            if (poll(&in, 1, 50) > 0) {
                char buffer[64];
                if (read(0, buffer, sizeof(buffer)) <= 0) {
                    break;
                }
            }
            int state = serverState();
            int links = linkCount();
            if (state != last) {
                std::printf("state %d t=%llu\n", state, static_cast<unsigned long long>(wallMilliseconds()));
                last = state;
            }
            if (links != lastLinks) {
                std::printf("links %d\n", links);
                lastLinks = links;
            }
            long channels = server ? static_cast<long>(server->getChannelCount()) : 0;
            if (channels != lastChannels) {
                std::printf("channels %ld\n", channels);
                lastChannels = channels;
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
