// Writes a decoded picture at its own size as a .jpg, .png or .bmp file
// (chosen by the path's extension). Runs on the caller's thread.
#pragma once

struct AVFrame;

namespace Orvik {
namespace VxPlay {

// PLAY_NOERROR, PLAY_ERR_PARAMETER for another extension, PLAY_ERR_FILE.
int writeSnapshot(const AVFrame* frame, const char* path);

} // namespace VxPlay
} // namespace Orvik
