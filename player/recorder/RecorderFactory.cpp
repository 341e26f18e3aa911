/*
 * Turns a type number into a newly allocated recorder, raw or MP4, not yet started; an unknown
 * number gives null.
 */
#include "player/recorder/RecorderFactory.h"

#include "player/recorder/FileRecorder.h"
#include "player/recorder/MP4Recorder.h"

namespace Orvik {
namespace Player {

IRecorder* RecorderFactory::createRecorder(int type)
{
    switch (type) {
    case recorderFile:
        return new FileRecorder();
    case recorderMP4:
        return new MP4Recorder();
    default:
        return nullptr;
    }
}

} // namespace Player
} // namespace Orvik
