// Fuzzed bytes as a connection's first bytes: the part before the first 0xFF
// byte is what the host read already and hands over (also judged by the
// host's request check), the rest comes through the connection while it is
// pending, then the client goes. The connection must end whatever became
// of it: pending, an RTSP session or an HTTP leg.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/NetFramework/NetThread.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/server/RtspServiceLoader.h"
#include "streamapp/rtsp/server/RtspOverHttp.h"
#include "streamapp/rtsp/server/RtspSvr.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;
using namespace Orvik;
using namespace Orvik::StreamApp;

namespace {

char* sameUrl(const char* url, char* out, int size)
{
    snprintf(out, static_cast<size_t>(size), "%s", url);
    return out;
}

CSessionManager* s_manager = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    if (NetFramework::InitNetFramework(4, 0) != 0) {
        abort();
    }
    RtspSvrSessionConfig config = defaultRtspSvrSessionConfig();
    config.RtspSvrConfigRtspAuthType = RtspSvrSessionConfig::authNone;
    config.RtspSvrConfigRtspOverHttpAuthType = RtspSvrSessionConfig::authNone;
    config.RtspSvrConfigUrlMapProc = UrlMapProc(&sameUrl);
    // A pending connection or GET leg would wait long otherwise.
    CSessionManager::setPendingWaits(200000, 200000);
    CRtspOverHttpSessionManager::setGetWait(200000);
    s_manager = new CSessionManager;
    s_manager->updateConfig(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const uint8_t* split = static_cast<const uint8_t*>(memchr(bytes, 0xFF, size));
    size_t firstLength = split != nullptr ? static_cast<size_t>(split - bytes) : size;
    // In a buffer of exactly its length: nothing may be read beyond it.
    std::unique_ptr<char[]> first(new char[firstLength + 1]);
    memcpy(first.get(), bytes, firstLength);
    int verdict = CRtspServiceLoader::instance().checkRequest(first.get(), static_cast<int>(firstLength));
    check(verdict >= -2 && verdict <= 0);
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    int taken = s_manager->addNewConnect(pair[0], first.get(), static_cast<int>(firstLength), nullptr);
    if (taken != 0) {
        // Refused: the handle stays the caller's.
        ::close(pair[0]);
        ::close(pair[1]);
        return 0;
    }
    if (split != nullptr) {
        const char* rest = reinterpret_cast<const char*>(split + 1);
        size_t restLength = size - firstLength - 1;
        ::send(pair[1], rest, restLength, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(pair[1], SHUT_WR);
    // Ended: no longer pending nor waiting, and any session it became has
    // ended and gone to collection (the manager deletes it later).
    char sink[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {pair[1], POLLIN, 0};
        if (::poll(&ready, 1, 1) > 0) {
            ::recv(pair[1], sink, sizeof(sink), MSG_DONTWAIT);
        }
        ended = s_manager->pendingConnections() == 0 && s_manager->listedSessions() == 0 && s_manager->waitingLegs() == 0;
    }
    if (!ended) {
        fprintf(stderr, "not ended: pending %zu, sessions %zu, waiting legs %d\n", s_manager->pendingConnections(),
                s_manager->listedSessions(), s_manager->waitingLegs());
    }
    check(ended);
    ::close(pair[1]);
    return 0;
}
