/*
 * Turns talk info JSON into a talker of the kind that identify selects, 2 for RTSP and 0 for the
 * device SDK, and gives it the matching info. The caller owns the result; unreadable JSON or
 * another identify yields null. No session is opened yet: that waits for startTalk.
 */
#include "player/talk/TalkerFactory.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "player/PlayerLog.h"
#include "player/talk/DeviceTalker.h"
#include "player/talk/RTSPTalker.h"

namespace Orvik {
namespace Player {

namespace {

const char* const logTag = "TalkerFactory";

// The library's plain conversions throw for a value they cannot convert.
int32_t intOf(const Json::Value& root, const char* key)
{
    // A missing key reads as a JSON null, which converts to 0; text, or a number beyond the int
    // range, fails the test and gives 0 too.
    const Json::Value& value = root[key];
    return value.isConvertibleTo(Json::intValue) ? value.asInt() : 0;
}

bool boolOf(const Json::Value& root, const char* key)
{
    const Json::Value& value = root[key];
    return value.isConvertibleTo(Json::booleanValue) ? value.asBool() : false;
}

std::string textOf(const Json::Value& root, const char* key)
{
    const Json::Value& value = root[key];
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

} // namespace

ITalker* TalkerFactory::createTalker(const std::string& json)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(json);
    // Keys can be looked up only in an object, so an array or a bare number is refused here.
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
        PLAYER_LOG(logTag, "talk info is not a JSON object\n");
        return nullptr;
    }
    // Without the key this is 0, which selects the device talker.
    const int identify = intOf(root, "identify");
    std::unique_ptr<Talker> talker;
    std::unique_ptr<TalkInfo> info;
    if (identify == 2) {
        talker.reset(new RTSPTalker);
        auto rtsp = std::make_unique<RTSPTalkInfo>();
        rtsp->isEncrypt = boolOf(root, "isEncrypt");
        rtsp->psk = textOf(root, "psk");
        rtsp->url = textOf(root, "url");
        info = std::move(rtsp);
    } else if (identify == 0) {
        talker.reset(new DeviceTalker);
        auto device = std::make_unique<DeviceTalkInfo>();
        device->loginHandle = intOf(root, "loginHandle");
        device->isTalkWithChannel = boolOf(root, "isTalkWithChannel");
        device->channel = intOf(root, "channel");
        device->isAutoDecideParam = boolOf(root, "isAutoDecideParam");
        info = std::move(device);
    } else {
        PLAYER_LOG(logTag, "unknown talker identify %d\n", identify);
        return nullptr;
    }
    // These replace TalkInfo's defaults even when a key is missing: no encodeType means 0 and not
    // 14, and the encoder manager has no encoder for 0.
    info->encodeType = intOf(root, "encodeType");
    info->sampleRate = intOf(root, "sampleRate");
    info->sampleDepth = intOf(root, "sampleDepth");
    info->packType = intOf(root, "packType");
    // Until here the unique_ptrs own both objects, so an exception on the way frees them.
    talker->setTalkInfo(info.release());
    return talker.release();
}

} // namespace Player
} // namespace Orvik
