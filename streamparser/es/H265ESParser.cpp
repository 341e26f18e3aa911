/*
 * Reports size and slice kind of H.265 frames through the VXPS context, and scans NAL headers
 * itself to find pictures and their starts. Size and kind stay in members between calls, so
 * GetFrameSubType answers for the frame parsed last.
 */
#include "streamparser/es/H265ESParser.h"

namespace Orvik {
namespace StreamParser {

CH265ESParser::CH265ESParser()
    : m_context(VXPS_create())
{
}

CH265ESParser::~CH265ESParser()
{
    if (m_context != nullptr) {
        VXPS_destroy(m_context);
    }
}

int CH265ESParser::ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame)
{
    frame->frame_rate = 25;
    if (m_context == nullptr) {
        frame->frame_sub_type = -1;
        return -1;
    }
    VXPS_PIC_INFO info = { 0, 0, 0, 0 };
    VXPS_STREAM stream = { length, data };
    int result = VXPS_parse(m_context, &stream, &info);
    // A zero means that this call yielded no size, so the last known one stays and is reported
    // again.
    if (info.width != 0) {
        m_width = info.width;
    }
    if (info.height != 0) {
        m_height = info.height;
    }
    frame->width = m_width;
    frame->height = m_height;
    m_lastSubType = info.slice_type == 2 ? SP_VIDEO_I : info.slice_type == 1 ? SP_VIDEO_P : info.slice_type == 0 ? SP_VIDEO_B : -1;
    frame->frame_sub_type = m_lastSubType;
    return result;
}

bool CH265ESParser::HasPicture(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && IsH265SliceType((data[i + 3] >> 1) & 0x3F)) {
            return true;
        }
    }
    return false;
}

bool CH265ESParser::IsPictureStart(const uint8_t* data, int32_t length)
{
    if (data == nullptr) {
        return false;
    }
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        // The NAL type sits in bits 1 to 6 of the header byte: 0x40 gives 32, the VPS, which with
        // SPS and PPS opens a picture.
        int type = (data[i + 3] >> 1) & 0x3F;
        if (type >= 32 && type <= 34) {
            return true;
        }
        if (IsH265SliceType(type)) {
            // The NAL header takes two bytes, so the first-slice flag is the top bit of the third.
            // The first slice met settles the answer.
            return i + 5 < length && (data[i + 5] & 0x80) != 0;
        }
    }
    return false;
}

} // namespace StreamParser
} // namespace Orvik
