// What a talk is asked to be, read from the talk info JSON.
#pragma once

#include <cstdint>
#include <string>

namespace Orvik {
namespace Player {

struct TalkInfo {
    virtual ~TalkInfo() = default;
    int32_t encodeType = 14;
    int32_t sampleRate = 8000;
    int32_t sampleDepth = 16;
    int32_t packType = 0;
};

struct RTSPTalkInfo : TalkInfo {
    std::string url;
    bool isEncrypt = false;
    // Never logged.
    std::string psk;
};

struct DeviceTalkInfo : TalkInfo {
    int32_t loginHandle = 0;
    bool isTalkWithChannel = false;
    int32_t channel = 0;
    bool isAutoDecideParam = false;
};

} // namespace Player
} // namespace Orvik
