// Mixed in by demultiplexers beside CStreamParseBase: frame counters and the
// last video I frame, whose codec and picture fields fill the frames after it.
#pragma once

#include <cstdint>

#include "streamparser/core/FrameInfo.h"

namespace Orvik {
namespace StreamParser {

class CFrameHelper {
public:
    CFrameHelper();
    virtual ~CFrameHelper() = default;

    // An I frame (sub type 0) is cached, its frame rate 25 when it has
    // none; any other record takes the cached codec and picture fields.
    void FillKeyFrameInfo(SP_FRAME_INFO* frame);
    // The codec and picture fields a frame takes from its key frame.
    static void TakeKeyFrameFields(SP_FRAME_INFO* frame, const SP_FRAME_INFO& key);

protected:
    int32_t m_videoCount = 0;
    int32_t m_audioCount = 0;
    int32_t m_dataCount = 0;
    SP_FRAME_INFO m_keyFrame;
};

} // namespace StreamParser
} // namespace Orvik
