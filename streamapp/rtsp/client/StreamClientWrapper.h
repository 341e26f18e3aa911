// The flat stream client API: one RTSP client per opaque handle, results as
// client message codes through the message callback and media frames
// through the data callback, both on reactor threads.
#pragma once

#include <cstdint>

#include "streamapp/mediaadapter/EncryptInfo.h"

namespace Orvik {
namespace StreamApp {
class CRtspClientWrapper;
}
} // namespace Orvik

typedef int (*StreamClientDataCallback)(const char* bytes, int32_t length, void* user);
typedef void (*StreamClientMessageCallback)(int32_t code, void* user);

struct StreamClientCreateParam {
    StreamClientDataCallback dataCallback;
    StreamClientMessageCallback messageCallback;
    // 2: a talk session.
    int32_t mode;
};

struct StreamClientUrl {
    char url[1024];
    // 0 TCP, 1 UDP media, 3 TCP with RTP packets, 4 TCP with private frames.
    int32_t transportType;
    // Above 0: a connected TCP socket the client adopts.
    int32_t socket;
};

struct StreamClientPlayParam {
    // 1 sends the rate as Scale, 0 as Speed.
    uint8_t flag;
    // Seconds; a start below 0 plays without a range.
    float start;
    float end;
    float scale;
};

typedef Orvik::StreamApp::EncryptInfo StreamClientEncryptInfo;

struct StreamClientHandle {
    Orvik::StreamApp::CRtspClientWrapper* wrapper;
    StreamClientDataCallback dataCallback;
    StreamClientMessageCallback messageCallback;
    int32_t mode;
    StreamClientUrl url;
};

// Null for a null record.
StreamClientHandle* StreamClient_Create(const StreamClientCreateParam* param, void* user);
int StreamClient_Start(StreamClientHandle* handle, const StreamClientUrl* url);
int StreamClient_Play(StreamClientHandle* handle, const StreamClientPlayParam* param);
void StreamClient_Pause(StreamClientHandle* handle);
void StreamClient_SendAudio(StreamClientHandle* handle, const char* bytes, int length);
int StreamClient_SetUserAgent(StreamClientHandle* handle);
int StreamClient_SetConnectType(StreamClientHandle* handle);
int StreamClient_SetEncryptInfo(StreamClientHandle* handle, const StreamClientEncryptInfo* info);
int StreamClient_Setup(StreamClientHandle* handle, int mediaIndex);
int StreamClient_GetMediaCount(StreamClientHandle* handle);
// result[0]: video 0, audio 1, application 2, other 3; result[1]: sendrecv
// 0, recvonly 1, sendonly 2, no such section 3.
int StreamClient_GetMediaInfo(StreamClientHandle* handle, int32_t result[2], int mediaIndex);
// No callback of the client runs once it has returned, except when called
// from inside one: then the client closes right after that callback.
int StreamClient_Close(StreamClientHandle* handle);
// Frees the handle; close first.
void StreamClient_Destroy(StreamClientHandle* handle);

// Registers the component factories, each once per process.
void InitStreamAppComponentLibrary();
// Tears down the shared keep-alive timer.
void destroyStreamApp();
