// H.265: size and slice type through the parameter-set parser, whose large
// context the parser owns from construction to destruction.
#pragma once

#include "streamparser/es/ESParser.h"
#include "streamparser/es/Vxps.h"

namespace Orvik {
namespace StreamParser {

class CH265ESParser : public CESParser {
public:
    CH265ESParser();
    ~CH265ESParser() override;
    CH265ESParser(const CH265ESParser&) = delete;
    CH265ESParser& operator=(const CH265ESParser&) = delete;

    // 1; -1 without a parameter-set context (nothing is parsed then).
    int ParseFrameInfo(const uint8_t* data, int32_t length, SP_FRAME_INFO* frame) override;
    // The kind found by the last ParseFrameInfo.
    int GetFrameSubType(const uint8_t*, int32_t) override { return m_lastSubType; }
    int GetEncodeType() override { return SP_VIDEO_H265; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsPictureStart(const uint8_t* data, int32_t length) override;

private:
    VXPS_CONTEXT* m_context;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_lastSubType = -1;
};

// Coded slice segment NAL unit types: 0 to 9 and 16 to 21.
inline bool IsH265SliceType(int type)
{
    return (type >= 0 && type <= 9) || (type >= 16 && type <= 21);
}

} // namespace StreamParser
} // namespace Orvik
