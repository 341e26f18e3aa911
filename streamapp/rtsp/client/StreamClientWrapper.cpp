/*
 * A C-style interface over CRtspClientWrapper for callers that hold only an opaque handle. Each
 * call checks the handle and its wrapper, then passes the work on; failures come back as -1 or,
 * from the void calls, not at all. The expected order is create, start, the media calls, close,
 * destroy: close gives the wrapper up, after which the other calls fail quietly, and destroy frees
 * the handle. The end of the code registers the library's components and tears down the shared
 * session timer.
 */
#include "streamapp/rtsp/client/StreamClientWrapper.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "streamapp/mediaadapter/ClientEncryptCreater.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamapp/rtsp/client/RtspClientWrapper.h"
#include "streamapp/rtsp/client/SessionAliveTimer.h"
#include "streamsvr/media/transformat/Transformat.h"
#include "streamsvr/protocol/SdpParser.h"

// These are free functions, so there is no object to name in the log.
#define API_LOG(severity, format, ...) RTSP_LOG(nullptr, "StreamClientWrapper", severity, format, ##__VA_ARGS__)

using Orvik::StreamApp::CRtspClientWrapper;

// Callers fill this record by its binary layout, so a changed field has to stop the build rather
// than shift what they wrote.
static_assert(sizeof(StreamClientEncryptInfo) == 1044, "the encryption record the callers fill");

namespace {

const char userAgent[] = "Rtsp Client/2.0 KQMT";
const char connectType[] = "p2p";

// Logs a null handle itself, so callers just return. A missing wrapper is tested separately and
// leaves no log line.
bool isNull(const StreamClientHandle* handle)
{
    if (handle == nullptr) {
        API_LOG(Error, "handler is null!\n");
        return true;
    }
    return false;
}

// The API's media type of a description parser's media kind.
int32_t mediaTypeOf(int kind)
{
    switch (kind) {
    case Orvik::StreamSvr::CSdpParser::mediaVideo:
        return 0;
    case Orvik::StreamSvr::CSdpParser::mediaAudio:
        return 1;
    case Orvik::StreamSvr::CSdpParser::mediaApplication:
        return 2;
    default:
        return 3;
    }
}

// The API's direction of a description parser's direction.
int32_t directionOf(int direction)
{
    switch (direction) {
    case Orvik::StreamSvr::CSdpParser::directionSendRecv:
        return 0;
    case Orvik::StreamSvr::CSdpParser::directionRecvOnly:
        return 1;
    case Orvik::StreamSvr::CSdpParser::directionSendOnly:
        return 2;
    default:
        return 3;
    }
}

} // namespace

StreamClientHandle* StreamClient_Create(const StreamClientCreateParam* param, void* user)
{
    if (param == nullptr) {
        API_LOG(Error, "param is null!\n");
        return nullptr;
    }
    StreamClientHandle* handle = new StreamClientHandle();
    handle->dataCallback = param->dataCallback;
    handle->messageCallback = param->messageCallback;
    handle->mode = param->mode;
    // When memory runs out the wrapper is null and the handle is still returned. A caller notices
    // at StreamClient_Start, which then gives -1.
    handle->wrapper = new (std::nothrow)
        CRtspClientWrapper(param->dataCallback, param->messageCallback, param->mode, user);
    return handle;
}

int StreamClient_Start(StreamClientHandle* handle, const StreamClientUrl* url)
{
    if (isNull(handle) || handle->wrapper == nullptr || url == nullptr) {
        return -1;
    }
    // Keeps a copy in the handle, so the strings passed to the wrapper do not depend on the
    // caller's record.
    handle->url = *url;
    // Ends the text even when the caller filled the whole array; an overlong url is cut by one
    // character.
    handle->url.url[sizeof(handle->url.url) - 1] = '\0';
    // Only negative results are failures; zero and positive ones are both reported as 0.
    if (handle->wrapper->start(handle->url.transportType, handle->url.url, handle->url.socket) < 0) {
        // The URL may carry the user's password.
        API_LOG(Error, "start client failed! url: %s\n",
            Orvik::StreamApp::CRtspUrlParser::redacted(handle->url.url).c_str());
        return -1;
    }
    return 0;
}

int StreamClient_Play(StreamClientHandle* handle, const StreamClientPlayParam* param)
{
    if (isNull(handle) || handle->wrapper == nullptr || param == nullptr) {
        return -1;
    }
    return handle->wrapper->play(param->start, param->end, param->scale, param->flag);
}

void StreamClient_Pause(StreamClientHandle* handle)
{
    if (!isNull(handle) && handle->wrapper != nullptr) {
        handle->wrapper->pause();
    }
}

void StreamClient_SendAudio(StreamClientHandle* handle, const char* bytes, int length)
{
    if (!isNull(handle) && handle->wrapper != nullptr) {
        handle->wrapper->sendAudio(bytes, length);
    }
}

int StreamClient_SetUserAgent(StreamClientHandle* handle)
{
    if (isNull(handle) || handle->wrapper == nullptr) {
        return -1;
    }
    handle->wrapper->setUserAgent(userAgent);
    return 0;
}

int StreamClient_SetConnectType(StreamClientHandle* handle)
{
    if (isNull(handle) || handle->wrapper == nullptr) {
        return -1;
    }
    handle->wrapper->setConnectType(connectType);
    return 0;
}

int StreamClient_SetEncryptInfo(StreamClientHandle* handle, const StreamClientEncryptInfo* info)
{
    if (isNull(handle) || handle->wrapper == nullptr || info == nullptr) {
        return -1;
    }
    handle->wrapper->setEncryptInfo(*info);
    return 0;
}

int StreamClient_Setup(StreamClientHandle* handle, int mediaIndex)
{
    if (isNull(handle) || handle->wrapper == nullptr) {
        return -1;
    }
    return handle->wrapper->setup(mediaIndex);
}

int StreamClient_GetMediaCount(StreamClientHandle* handle)
{
    if (isNull(handle) || handle->wrapper == nullptr) {
        return -1;
    }
    return handle->wrapper->getMediaCount();
}

// Writes result only after the lookup succeeded, so on -1 the caller's array is unchanged.
int StreamClient_GetMediaInfo(StreamClientHandle* handle, int32_t result[2], int mediaIndex)
{
    if (isNull(handle) || handle->wrapper == nullptr || result == nullptr) {
        return -1;
    }
    int32_t kind = 0;
    int32_t direction = 0;
    if (handle->wrapper->getMediaInfo(mediaIndex, kind, direction) != 0) {
        return -1;
    }
    // A send-only audio section gives { 1, 2 }.
    result[0] = mediaTypeOf(kind);
    result[1] = directionOf(direction);
    return 0;
}

int StreamClient_Close(StreamClientHandle* handle)
{
    if (isNull(handle)) {
        return -1;
    }
    if (handle->wrapper != nullptr) {
        handle->wrapper->Close();
        // Cleared so that a second close returns 0 without reaching the wrapper again, and later
        // calls see that it is gone.
        handle->wrapper = nullptr;
    }
    return 0;
}

// Frees the handle and makes no call to the wrapper, so StreamClient_Close has to come first. The
// pointer is invalid afterwards.
void StreamClient_Destroy(StreamClientHandle* handle)
{
    if (!isNull(handle)) {
        delete handle;
    }
}

namespace Orvik {
namespace StreamApp {
// Defined by the server library; a program without it has no server to register.
void initStreamAppServerComponent() __attribute__((weak));
// A weak function that no linked library defines has a null address, which the registration below
// tests before each call.
void initStreamAppVXEncryptComponent() __attribute__((weak));
void initStreamAppRtspStreamSourceComponent() __attribute__((weak));
void initStreamAppQuickMulticastComponent() __attribute__((weak));
void initStreamAppTsMulticastServiceComponent() __attribute__((weak));
void initStreamAppUdpMulticastServiceComponent() __attribute__((weak));
void initStreamAppHttpTalkClientComponent() __attribute__((weak));
void initStreamAppHttpTalkbackSvrComponent() __attribute__((weak));
} // namespace StreamApp
} // namespace Orvik

// May be called repeatedly and from several threads: each component has its own once_flag, so it
// registers once, and a concurrent caller waits until that registration is finished. Only the log
// line repeats.
void InitStreamAppComponentLibrary()
{
    API_LOG(Info, "[StreamAppComponent] register all Component \n");
    // The test has to come before call_once, which would otherwise jump to address 0 in a program
    // without the component.
    if (Orvik::StreamApp::initStreamAppServerComponent != nullptr) {
        static std::once_flag serverApp;
        std::call_once(serverApp, Orvik::StreamApp::initStreamAppServerComponent);
    }
    // The server's encryption component comes with its sources, when linked.
    if (Orvik::StreamApp::initStreamAppVXEncryptComponent != nullptr) {
        static std::once_flag serverEncrypt;
        std::call_once(serverEncrypt, Orvik::StreamApp::initStreamAppVXEncryptComponent);
    }
    // The relay streams come with the server's sources, when linked.
    if (Orvik::StreamApp::initStreamAppRtspStreamSourceComponent != nullptr) {
        static std::once_flag relayStreams;
        std::call_once(relayStreams, Orvik::StreamApp::initStreamAppRtspStreamSourceComponent);
    }
    if (Orvik::StreamApp::initStreamAppQuickMulticastComponent != nullptr) {
        static std::once_flag quickMulticast;
        std::call_once(quickMulticast, Orvik::StreamApp::initStreamAppQuickMulticastComponent);
    }
    // The talk components come with the server, when linked.
    if (Orvik::StreamApp::initStreamAppHttpTalkClientComponent != nullptr) {
        static std::once_flag talkClient;
        std::call_once(talkClient, Orvik::StreamApp::initStreamAppHttpTalkClientComponent);
    }
    if (Orvik::StreamApp::initStreamAppTsMulticastServiceComponent != nullptr) {
        static std::once_flag tsMulticast;
        std::call_once(tsMulticast, Orvik::StreamApp::initStreamAppTsMulticastServiceComponent);
    }
    if (Orvik::StreamApp::initStreamAppUdpMulticastServiceComponent != nullptr) {
        static std::once_flag udpMulticast;
        std::call_once(udpMulticast, Orvik::StreamApp::initStreamAppUdpMulticastServiceComponent);
    }
    if (Orvik::StreamApp::initStreamAppHttpTalkbackSvrComponent != nullptr) {
        static std::once_flag talkServer;
        std::call_once(talkServer, Orvik::StreamApp::initStreamAppHttpTalkbackSvrComponent);
    }
    // These last two are called without a test, so the program has to link them.
    static std::once_flag parseCreater;
    std::call_once(parseCreater, Orvik::StreamSvr::initStreamSvrParseCreaterComponent);
    static std::once_flag clientEncryptCreater;
    std::call_once(clientEncryptCreater, Orvik::StreamApp::initStreamAppVXEncryptClientComponent);
}

// Blocks the calling thread for at least 12 seconds: 7 before the shared timer is closed and 5
// after. Sessions should be closed before this call, since it also closes the timers still
// attached.
void destroyStreamApp()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    API_LOG(Info, "destroyStreamApp start \n");
    Orvik::StreamApp::CSessionAliveTimer::destroySharedTimer();
    API_LOG(Info, "destroyStreamApp destroyNtimer  \n");
    // Leaves the reactor time to run handle_closed for the timers closed above. The wait goes by
    // the clock alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    API_LOG(Info, "destroyStreamApp end  \n");
}
