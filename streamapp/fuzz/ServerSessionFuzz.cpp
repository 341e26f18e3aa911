// Fuzzed bytes as what a client sends a server session: the first message
// as the bytes read before the session starts, the rest (requests and
// interleaved packets alike) through the connection; then the client goes.
// The session must end once, hand itself back and leave nothing running.
#include <cstdint>
#include <cstring>
#include <string>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <deque>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockStream.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/server/RtspSvrSession.h"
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

// Told by the session when it has ended.
class CManager : public ISvrSessionManager {
public:
    void releaseSession(CRtspSvrSession*) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++released;
        m_changed.notify_all();
    }
    bool waitReleased(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [this] { return released > 0; });
    }
    std::atomic<int> released { 0 };

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

struct Ended {
    CRtspSvrSession* session;
    std::chrono::steady_clock::time_point due;
};
std::deque<Ended> s_ended;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    if (NetFramework::InitNetFramework(4, 0) != 0) {
        abort();
    }
    RtspSvrSessionConfig config = defaultRtspSvrSessionConfig();
    config.RtspSvrConfigRtspAuthType = RtspSvrSessionConfig::authNone;
    config.RtspSvrConfigUrlMapProc = UrlMapProc(&sameUrl);
    setRtspSvrSessionConfig(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string input(reinterpret_cast<const char*>(bytes), size);
    size_t head = input.find("\r\n\r\n");
    std::string first = head == std::string::npos ? input : input.substr(0, head + 4);
    std::string rest = head == std::string::npos ? "" : input.substr(head + 4);
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    auto* stream = new NetFramework::CSockStream;
    Memory::TSharedPtr<NetFramework::CSock> sock(stream);
    stream->Attach(pair[0]);
    CManager manager;
    auto* session = new CRtspSvrSession(&manager);
    int started = session->onConnection(sock, first.data(), static_cast<int>(first.size()), nullptr);
    if (started == 0 && !rest.empty()) {
        size_t sent = 0;
        while (sent < rest.size()) {
            ssize_t n = ::send(pair[1], rest.data() + sent, rest.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }
    // The client goes: the session ends on its own.
    ::shutdown(pair[1], SHUT_WR);
    char sink[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!manager.waitReleased(std::chrono::seconds(0)) && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = { pair[1], POLLIN, 0 };
        if (::poll(&ready, 1, 10) > 0) {
            ::recv(pair[1], sink, sizeof(sink), MSG_DONTWAIT);
        }
    }
    check(manager.waitReleased(std::chrono::seconds(0)));
    session->kill();
    check(manager.released == 1);
    ::close(pair[1]);
    // As the session manager does: deleted once no callback of it can run.
    s_ended.push_back({ session, std::chrono::steady_clock::now() + std::chrono::seconds(2) });
    while (!s_ended.empty() && s_ended.front().due <= std::chrono::steady_clock::now()) {
        delete s_ended.front().session;
        s_ended.pop_front();
    }
    return 0;
}
