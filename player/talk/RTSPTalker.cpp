/*
 * Runs one talk session on a stream client: getStream creates and starts it, and the rest follows
 * in callbacks. State 2 sets up the audio tracks and asks for play; state 4 lets packets out and
 * tells the listener. From then on captured blocks and the press and release messages leave
 * through sendData, while onData passes received bytes to inputData. The client is torn down in
 * destroyClient, which does nothing when there is none.
 */
#include "player/talk/RTSPTalker.h"

#include <algorithm>
#include <cstring>

#include "player/PlayerLog.h"
#include "player/player/RTSPClient.h"
#include "player/talk/AudioPacker.h"
#include "window/videowindowmanager/ITalkerListener.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "RTSPTalker";
const size_t pskLimit = 1023;
const size_t urlLimit = 1023;
const int32_t talkMode = 2;
const int32_t audioMedia = 1;
// The control packet: the type at byte 28, the name from byte 32.
const size_t controlSize = 64;
const size_t controlPayload = 28;

} // namespace

RTSPTalker::RTSPTalker() { startNetworkOnce(false); }

RTSPTalker::~RTSPTalker()
{
    // The capture thread may be sending on the client.
    closeOpenCapture();
    destroyClient();
}

void RTSPTalker::destroyClient()
{
    m_sending = false;
    // The exchange lets one caller take the handle; a second finds null and does nothing. Sending
    // is switched off first, so new packets are turned away before the client closes.
    StreamClientHandle* client = m_client.exchange(nullptr);
    if (client != nullptr) {
        StreamClient_Close(client);
        StreamClient_Destroy(client);
    }
}

int RTSPTalker::getStream(int)
{
    m_sending = false;
    // A session left open would go on calling back beside the new one.
    destroyClient();
    StreamClientCreateParam param = {&RTSPTalker::onData, &RTSPTalker::onState, talkMode};
    StreamClientHandle* client = StreamClient_Create(&param, this);
    if (client == nullptr) {
        PLAYER_LOG(logTag, "StreamClient_Create failed\n");
        return 0;
    }
    // Stored before the start, because setupAudioAndPlay reads it from a state callback that may
    // come at once.
    m_client = client;
    StreamClient_SetUserAgent(client);
    // Talk info of another kind, or none, leaves the defaults: no encryption and an empty url.
    const auto* info = dynamic_cast<const RTSPTalkInfo*>(getTalkInfo());
    const RTSPTalkInfo none;
    if (info == nullptr) {
        info = &none;
    }
    if (info->isEncrypt) {
        StreamClientEncryptInfo encrypt = {};
        encrypt.encryptLevel = 2;
        encrypt.vxEncryptAlg = 0;
        encrypt.keyExchangeType = 0;
        // A longer key is cut to 1023 bytes.
        const size_t length = std::min(info->psk.size(), pskLimit);
        memcpy(encrypt.psk, info->psk.data(), length);
        encrypt.pskLen = static_cast<int32_t>(length);
        encrypt.dataUnvarnished = 0;
        StreamClient_SetEncryptInfo(client, &encrypt);
    }
    StreamClientUrl record = {};
    strncpy(record.url, info->url.c_str(), urlLimit);
    record.transportType = 4;
    record.socket = 0;
    if (info->url.find("127.0.0.1") != std::string::npos) {
        PLAYER_LOG(logTag, "get talk stream by p2p\n");
        StreamClient_SetConnectType(client);
        record.transportType = 0;
    } else {
        PLAYER_LOG(logTag, "get talk stream by transfer server\n");
    }
    if (StreamClient_Start(client, &record) < 0) {
        PLAYER_LOG(logTag, "StreamClient_Start failed\n");
        destroyClient();
        return 0;
    }
    // The session is only started here; sendData refuses packets until state 4 arrives.
    return 1;
}

int RTSPTalker::closeStream(int)
{
    destroyClient();
    return 1;
}

int RTSPTalker::sendData(const unsigned char* bytes, int, int length)
{
    // Loaded once, so the null check and the send use the same handle.
    StreamClientHandle* client = m_client;
    if (client == nullptr || !m_sending) {
        return 0;
    }
    StreamClient_SendAudio(client, reinterpret_cast<const char*>(bytes), length);
    return 1;
}

void RTSPTalker::setupAudioAndPlay()
{
    StreamClientHandle* client = m_client;
    if (client == nullptr) {
        return;
    }
    const int count = StreamClient_GetMediaCount(client);
    for (int index = 0; index < count; ++index) {
        int32_t media[2] = {};
        if (StreamClient_GetMediaInfo(client, media, index) >= 0 && media[0] == audioMedia) {
            StreamClient_Setup(client, index);
        }
    }
    StreamClientPlayParam play = {0, 0.0f, 0.0f, 1.0f};
    StreamClient_Play(client, &play);
}

void RTSPTalker::onState(int32_t code, void* user)
{
    PLAYER_LOG(logTag, "talk onSate: \n");
    auto* talker = static_cast<RTSPTalker*>(user);
    if (talker == nullptr) {
        return;
    }
    if (code == 2) {
        talker->setupAudioAndPlay();
        return;
    }
    if (code == 4) {
        // Set before onPlayReady: the listener may open the capture there, and its first packets
        // would otherwise be dropped. The listener then gets onState(4) as well.
        talker->m_sending = true;
        if (talker->m_listener != nullptr) {
            talker->m_listener->onPlayReady();
        }
    }
    if (talker->m_listener != nullptr) {
        talker->m_listener->onState(code);
    }
}

int RTSPTalker::onData(const char* bytes, int32_t length, void* user)
{
    auto* talker = static_cast<RTSPTalker*>(user);
    if (talker != nullptr) {
        talker->inputData(reinterpret_cast<const unsigned char*>(bytes), 0, length);
    }
    return 0;
}

int RTSPTalker::sendControl(uint32_t type, const char* name)
{
    IAudioPacker* audioPacker = packer();
    // There is no packer until startTalk has made one.
    if (audioPacker == nullptr) {
        return 0;
    }
    unsigned char buffer[controlSize] = {};
    for (int i = 0; i < 4; ++i) {
        buffer[controlPayload + i] = static_cast<unsigned char>(type >> (8 * i));
    }
    const size_t nameLength = strlen(name);
    // The terminating zero is sent too. AudioTalk.PressDown has 19 characters, so the payload is
    // 19 + 5 = 24 bytes and its VXAV frame 60, within the 64; a name can have at most 23.
    memcpy(buffer + controlPayload + 4, name, nameLength + 1);
    const int payload = static_cast<int>(nameLength + 5);
    // The legacy header is shorter: the payload moves up behind it.
    unsigned char* packet = buffer;
    if (dynamic_cast<VXAVAudioPacker*>(audioPacker) == nullptr) {
        // Moving 24 bytes from offset 28 to offset 8 makes the ranges overlap, hence memmove.
        memmove(buffer + OldPacker::kHeaderRoom, buffer + controlPayload, static_cast<size_t>(payload));
    }
    // The format is fixed here, whatever the talk uses. The packer is the one the audio uses, so
    // VXAV control frames take their numbers from the same sequence.
    const int length = audioPacker->pack(packet, payload, 14, 8000, 16, 1);
    return sendData(packet, 0, length);
}

int RTSPTalker::talkPressDown() { return sendControl(1, "AudioTalk.PressDown"); }

int RTSPTalker::talkPopUp() { return sendControl(2, "AudioTalk.PopUp"); }

} // namespace Player
} // namespace Orvik
