// Feeds a stream through a stream handle in pieces, as a caller does, and
// keeps every frame with its bytes (valid only until the next piece), then
// ends the stream with SP_ParseEnd.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "streamparser/StreamParserApi.h"
#include "streamparser/tests/DemuxFeeder.h"

namespace Orvik {
namespace StreamParser {
namespace Feed {

struct ApiRun {
    std::vector<FedFrame> frames;
    // Frames handed out by SP_ParseEnd.
    size_t atEnd = 0;
};

inline void drain(SP_HANDLE handle, std::vector<FedFrame>& frames)
{
    SP_FRAME_INFO info;
    while (SP_GetOneFrame(handle, &info) == 0) {
        FedFrame fed;
        fed.info = info;
        fed.frame = bytesAt(info.frame, info.frame_length);
        fed.body = bytesAt(info.body, info.body_length);
        frames.push_back(std::move(fed));
    }
}

// maxPiece 0: the whole stream at once.
inline ApiRun feedApi(int32_t type, const std::string& stream, std::mt19937& random, size_t maxPiece)
{
    ApiRun run;
    SP_HANDLE handle = SP_CreateStreamParserByType(type, 0);
    if (handle == 0) {
        return run;
    }
    std::vector<uint8_t> piece;
    for (size_t at = 0; at < stream.size();) {
        size_t length = maxPiece == 0 ? stream.size() : std::min(randomPiece(random, maxPiece), stream.size() - at);
        piece.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
        SP_ParseData(handle, piece.data(), static_cast<int32_t>(piece.size()));
        drain(handle, run.frames);
        at += length;
    }
    size_t before = run.frames.size();
    SP_ParseEnd(handle);
    drain(handle, run.frames);
    run.atEnd = run.frames.size() - before;
    SP_Close(handle);
    return run;
}

} // namespace Feed
} // namespace StreamParser
} // namespace Orvik
