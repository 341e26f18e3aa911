// Camera records: what the window manager knows of a stream it starts. The
// player factory picks the player by getType; the players read the fields.
// A record is built on one thread and then owned by its player.
#pragma once

#include <stdint.h>

#include <string>

class CCamera {
public:
    // The player factory switches on these; 2 names no player.
    enum Type : int32_t {
        TYPE_FILE = 0,
        TYPE_RTSP_RT = 1,
        TYPE_DIRECT_RT = 3,
        TYPE_DIRECT_PB = 4,
        TYPE_ZSP_RT = 5,
        TYPE_ZSP_PB = 6,
        TYPE_CLOUD = 7,
    };

    virtual ~CCamera() = default;
    // A copy of the record's main text.
    virtual std::string getUrl() = 0;
    virtual int32_t getType() = 0;

    uint8_t lowMemory = 0;
    uint8_t largePicture = 0;
};

class CRTSPCamera : public CCamera {
public:
    std::string getUrl() override;
    // Also for device playback: bPlayback, not the type, picks that player.
    int32_t getType() override;

    std::string url;
    bool bPlayback = false;
    bool bEncrypt = false;
    std::string psk;
    // Seconds, passed with the stream request of a playback.
    float startTime = 0.0f;
    std::string extra;
};

class CCloudCamera : public CCamera {
public:
    std::string getUrl() override;
    int32_t getType() override;

    std::string m3u8Url;
    std::string slicePrefix;
    std::string decryptKey;
    bool bEncrypt = false;
    int32_t beginTime = 0;
    int32_t prefixMode = 0;
    // cloudPlaybackCount for a synchronous start, else 0.
    int32_t id = 0;
    std::string extra;
    int32_t downloadTimeout = 30;
};

class CFileCamera : public CCamera {
public:
    std::string getUrl() override;
    int32_t getType() override;

    std::string filePath;
};
