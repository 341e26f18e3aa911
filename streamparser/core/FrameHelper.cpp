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
        m_keyFrame = *frame;
        return;
    }
    frame->encode_type = m_keyFrame.encode_type;
    frame->deinterlace = m_keyFrame.deinterlace;
    frame->width = m_keyFrame.width;
    frame->height = m_keyFrame.height;
    frame->codec_variant = m_keyFrame.codec_variant;
    frame->frame_rate = m_keyFrame.frame_rate;
}

} // namespace StreamParser
} // namespace Orvik
