// Makes recorders by type.
#pragma once

#include "player/recorder/IRecorder.h"

namespace Orvik {
namespace Player {

enum RecorderType {
    recorderFile = 0, // the received bytes unchanged
    recorderMP4 = 1,  // MP4 through the "StreamToFile" converter
};

class RecorderFactory {
public:
    // A new recorder the caller owns; null for an unknown type.
    static IRecorder* createRecorder(int type);
};

} // namespace Player
} // namespace Orvik
