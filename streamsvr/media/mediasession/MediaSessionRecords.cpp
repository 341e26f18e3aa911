/*
 * Fills the two fixed-size records, zeroing each buffer first so that short text stays terminated
 * and no stale bytes travel along.
 */
#include "streamsvr/media/mediasession/MediaSessionRecords.h"

#include <cstring>

#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

SdpInfo::SdpInfo(const char* text, int32_t givenValue)
    : mediaSelection(0)
    , value(givenValue)
    , changeMarker(0)
{
    std::memset(sdp, 0, sizeof(sdp));
    if (text != nullptr) {
        std::strncpy(sdp, text, textSize - 1);
    }
}

EventParameter::EventParameter(int32_t index, const void* bytes, int32_t size)
    : mediaIndex(index)
    , length(0)
{
    std::memset(data, 0, sizeof(data));
    // Exactly 1024 bytes still fit. A null pointer is refused even with size 0, and length then
    // stays 0.
    if (bytes == nullptr || size < 0 || size > dataSize) {
        STREAMSVR_LOG(this, Error, "invalid EventParameter, desc:%p, len:%d \n", bytes, size);
        return;
    }
    std::memcpy(data, bytes, static_cast<size_t>(size));
    length = size;
}

} // namespace StreamSvr
} // namespace Orvik
