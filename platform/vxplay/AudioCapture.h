// Audio capture: mono from the default PulseAudio source, handed on in
// blocks of a fixed sample count on a capture thread of its own. The thread
// runs its own PulseAudio main loop, so that close can wake it however
// quiet the source is.
#pragma once

#include "platform/vxplay/VxPlay.h"

namespace Orvik {
namespace VxPlay {

// PLAY_NOERROR, or why capture did not start.
int openAudioCapture(PLAY_AudioCaptureCallBack function, int bits, int rate, int samples, void* user);
int closeAudioCapture();

} // namespace VxPlay
} // namespace Orvik
