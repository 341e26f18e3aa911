/*
 * Drives one RTSP stream through the stream client API and passes its results to a listener.
 * getStream creates and starts a handle; when the client reports code 2, state_procc sets up the
 * media and plays from the stored start time. Frames then arrive through onData, and the other
 * codes go to the listener. Pause, resume and seek act on the same handle until closeStream takes
 * it away.
 */
#include "player/player/RTSPClient.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/Infra3/StreamLogPrinter.h"
#include "net/NetFramework/NetThread.h"
#include "player/PlayerLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "RTSPClient";
const size_t pskLimit = 1023;
const size_t urlLimit = 1023;

// Built in one place so that the destructor removes a callback to the same function the
// constructor installed.
CStreamLogPrinter::LogCallback logCallback() { return CStreamLogPrinter::LogCallback(&RTSPClient::rtspLogCallBack); }

} // namespace

void startNetworkOnce(bool logIt)
{
    // Held through the whole start, so a second caller waits until the network is ready instead of
    // returning halfway; the flag is set last for the same reason.
    static std::mutex lock;
    static bool started = false;
    std::lock_guard<std::mutex> guard(lock);
    if (started) {
        return;
    }
    if (logIt) {
        PLAYER_LOG("RTSPRTPlayer", "init netframework\n");
    }
    NetFramework::InitNetFramework(4, 0);
    InitStreamAppComponentLibrary();
    if (logIt) {
        PLAYER_LOG("RTSPRTPlayer", "init netframework end\n");
    }
    started = true;
}

RTSPClient::RTSPClient(int mode, RtspClientListener* listener) : m_mode(mode), m_listener(listener)
{
    CStreamLogPrinter::instance()->setCallback(logCallback());
    CStreamLogPrinter::instance()->setLevel(CStreamLogPrinter::levelDebug);
}

RTSPClient::~RTSPClient()
{
    closeStream();
    CStreamLogPrinter::instance()->removeCallback(logCallback());
}

int RTSPClient::getStream(const std::string& url, bool isEncrypt, const std::string& psk, float startTime)
{
    // The URL may carry the user's password.
    PLAYER_LOG(logTag, "getStream url:%s, isEncrypt:%d, startTime:%f\n",
               StreamApp::CRtspUrlParser::redacted(url).c_str(), isEncrypt ? 1 : 0, static_cast<double>(startTime));
    // A stream left open would go on calling back beside the new one.
    closeStream();
    // Stored before the start because the code 2 callback reads it in playStream.
    m_startTime = startTime;
    StreamClientCreateParam param = {&RTSPClient::onData, &RTSPClient::state_procc, m_mode != 0 ? 1 : 0};
    StreamClientHandle* handle = StreamClient_Create(&param, this);
    if (handle == nullptr) {
        PLAYER_LOG(logTag, "StreamClient_Create failed\n");
        return 0;
    }
    // Published before StreamClient_Start: setupStream does nothing while the handle is null, so a
    // ready message arriving early would otherwise be lost.
    m_handle = handle;
    StreamClient_SetUserAgent(handle);
    if (isEncrypt) {
        StreamClientEncryptInfo info = {};
        info.encryptLevel = 2;
        info.vxEncryptAlg = 0;
        info.keyExchangeType = 0;
        // A key of 2000 bytes is cut to 1023, and pskLen carries the cut length.
        const size_t length = std::min(psk.size(), pskLimit);
        memcpy(info.psk, psk.data(), length);
        info.pskLen = static_cast<int32_t>(length);
        info.dataUnvarnished = 0;
        StreamClient_SetEncryptInfo(handle, &info);
    }
    StreamClientUrl record = {};
    strncpy(record.url, url.c_str(), urlLimit);
    record.transportType = 4;
    record.socket = 0;
    // A loopback URL gets its connect type set before the start and uses transport type 0 in place
    // of 4.
    if (url.find("127.0.0.1") != std::string::npos) {
        PLAYER_LOG(logTag, "set_connectInfo start !\n");
        StreamClient_SetConnectType(handle);
        record.transportType = 0;
    }
    const int result = StreamClient_Start(handle, &record);
    // Closing here also empties m_handle, so isOpen is false after a negative result.
    if (result < 0) {
        PLAYER_LOG(logTag, "StreamClient_Start failed: %d\n", result);
        closeStream();
    }
    return result;
}

void RTSPClient::setupStream()
{
    PLAYER_LOG(logTag, "setupStream\n");
    StreamClientHandle* handle = m_handle;
    if (handle == nullptr) {
        return;
    }
    const int count = StreamClient_GetMediaCount(handle);
    // Every medium is set up before the single play request that follows the loop.
    for (int index = 0; index < count; ++index) {
        StreamClient_Setup(handle, index);
    }
    playStream();
}

int RTSPClient::play(float start)
{
    StreamClientHandle* handle = m_handle;
    if (handle == nullptr) {
        return 0;
    }
    // Resume and seek come through here too: seekStream(90) plays from 90, resumeStream from -1.
    StreamClientPlayParam param = {0, start, 0.0f, 1.0f};
    StreamClient_Play(handle, &param);
    return 1;
}

void RTSPClient::playStream()
{
    PLAYER_LOG(logTag, "stream_play\n");
    play(m_startTime);
}

int RTSPClient::pauseStream()
{
    PLAYER_LOG(logTag, "pauseStream\n");
    StreamClientHandle* handle = m_handle;
    if (handle == nullptr) {
        return 0;
    }
    StreamClient_Pause(handle);
    return 1;
}

int RTSPClient::resumeStream()
{
    PLAYER_LOG(logTag, "resumeStream\n");
    // A start below 0 resumes where the stream stands.
    play(-1.0f);
    return 1;
}

int RTSPClient::seekStream(float time)
{
    PLAYER_LOG(logTag, "seekStream\n");
    play(time);
    return 1;
}

int RTSPClient::closeStream()
{
    PLAYER_LOG(logTag, "closeStream\n");
    // The exchange gives the handle to one caller only, so a repeated or concurrent close finds
    // null and cannot free it twice.
    StreamClientHandle* handle = m_handle.exchange(nullptr);
    if (handle != nullptr) {
        StreamClient_Close(handle);
        StreamClient_Destroy(handle);
    }
    return 1;
}

void RTSPClient::state_procc(int32_t code, void* user)
{
    PLAYER_LOG(logTag, "state_procc state = %d\n", code);
    auto* client = static_cast<RTSPClient*>(user);
    // Code 2 is consumed here, so the listener never receives it.
    if (code == 2) {
        if (client != nullptr) {
            client->setupStream();
        }
        return;
    }
    if (client != nullptr && client->m_listener != nullptr) {
        client->m_listener->onMessage(code);
    }
}

int RTSPClient::onData(const char* bytes, int32_t length, void* user)
{
    auto* client = static_cast<RTSPClient*>(user);
    // A negative length must stop here: cast to unsigned, -1 would become 4294967295.
    if (client == nullptr || client->m_listener == nullptr || length < 0) {
        return 0;
    }
    client->m_listener->inputData(reinterpret_cast<const unsigned char*>(bytes), static_cast<unsigned int>(length));
    return 0;
}

int RTSPClient::rtspLogCallBack(const char* text)
{
    if (text == nullptr) {
        return -1;
    }
    PLAYER_LOG(logTag, "%s.\n", text);
    return 0;
}

} // namespace Player
} // namespace Orvik
