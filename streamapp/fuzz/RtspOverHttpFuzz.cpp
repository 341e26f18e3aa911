// Fuzzed bytes as the two legs of an HTTP tunnel: the GET leg's header, the
// POST leg's header with the start of its body, then Base64 pieces of POST
// data, split at each 0xFF byte. The legs are parsed as the tunnel manager
// parses them; when their cookies pair, a tunnel session takes the body and
// the pieces one at a time, then is killed.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <chrono>
#include <deque>

#include <sys/socket.h>
#include <unistd.h>

#include "net/NetFramework/NetThread.h"
#include "net/NetFramework/SockStream.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/rtsp/server/RtspOverHttp.h"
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

struct Ended {
    CRtspOverHttpSession* session;
    std::chrono::steady_clock::time_point due;
};
std::deque<Ended> s_ended;

Memory::TSharedPtr<NetFramework::CSock> streamOf(int fd)
{
    auto* stream = new NetFramework::CSockStream;
    Memory::TSharedPtr<NetFramework::CSock> sock(stream);
    stream->Attach(fd);
    return sock;
}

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
    setRtspSvrSessionConfig(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == 0xFF) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(bytes[i]));
        }
    }
    if (parts.size() < 2) {
        CHttpParser parser;
        if (parser.append(parts[0].data(), static_cast<int>(parts[0].size())) == 0) {
            int result = parser.parse();
            check(result >= -1 && result <= 2);
            check(parser.bodyLength() >= 0 && parser.bodyLength() <= CHttpParser::bufferSize);
        }
        return 0;
    }
    CHttpParser get;
    CHttpParser post;
    if (get.append(parts[0].data(), static_cast<int>(parts[0].size())) != 0
        || post.append(parts[1].data(), static_cast<int>(parts[1].size())) != 0 || get.parse() != 0
        || post.parse() != 0 || get.method() != "GET" || post.method() != "POST" || get.cookie() != post.cookie()) {
        return 0;
    }
    int getPair[2];
    int postPair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, getPair) == 0);
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, postPair) == 0);
    auto* session = new CRtspOverHttpSession(nullptr);
    int started = session->init(streamOf(postPair[0]), streamOf(getPair[0]), post.body(), post.bodyLength());
    for (size_t i = 2; started == 0 && i < parts.size(); ++i) {
        if (session->exitState() != CRtspOverHttpSession::exitRunning
            || session->handleBase64(static_cast<int>(parts[i].size()), parts[i].data()) != 0) {
            break;
        }
    }
    session->kill();
    check(session->exitState() != CRtspOverHttpSession::exitRunning);
    ::close(getPair[1]);
    ::close(postPair[1]);
    // As the tunnel manager does: closed once no callback of it can run.
    s_ended.push_back({session, std::chrono::steady_clock::now() + std::chrono::seconds(2)});
    while (!s_ended.empty() && s_ended.front().due <= std::chrono::steady_clock::now()) {
        s_ended.front().session->Close();
        s_ended.pop_front();
    }
    return 0;
}
