// Makes a talker from the talk info JSON.
#pragma once

#include <string>

#include "player/talk/ITalker.h"

namespace Orvik {
namespace Player {

class TalkerFactory {
public:
    // "identify" 2 an RTSP talker, 0 a device talker; null for any other
    // value or text that is not a JSON object. A key that is missing or of
    // a type its value cannot be read as reads as 0, false or empty text.
    // The caller owns the talker and deletes it after stopTalk.
    static ITalker* createTalker(const std::string& json);
};

} // namespace Player
} // namespace Orvik
