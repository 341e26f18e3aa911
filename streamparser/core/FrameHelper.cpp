#include "streamparser/core/FrameHelper.h"

#include <cstring>

namespace Orvik {
namespace StreamParser {

namespace {

enum { defaultFrameRate = 25 };

} // namespace

CFrameHelper::CFrameHelper()
{
    memset(&m_keyFrame, 0, sizeof(m_keyFrame));
}

void CFrameHelper::FillKeyFrameInfo(SP_FRAME_INFO* frame)
{
    if (frame == nullptr) {
        return;
    }
    if (frame->frame_type == SP_FRAME_VIDEO && frame->frame_sub_type == SP_VIDEO_I) {
        if (frame->frame_rate < 1) {
            frame->frame_rate = defaultFrameRate;
        }
        // The copy includes the record's pointers, but not the bytes they point to.
        m_keyFrame = *frame;
        return;
    }
    TakeKeyFrameFields(frame, m_keyFrame);
}

void CFrameHelper::TakeKeyFrameFields(SP_FRAME_INFO* frame, const SP_FRAME_INFO& key)
{
    frame->encode_type = key.encode_type;
    frame->deinterlace = key.deinterlace;
    frame->width = key.width;
    frame->height = key.height;
    frame->codec_variant = key.codec_variant;
    frame->frame_rate = key.frame_rate;
}

} // namespace StreamParser
} // namespace Orvik
