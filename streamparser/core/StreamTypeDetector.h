// Recognises a stream's format from its bytes: a 32-bit window slides over
// the buffered input and each window value is tested at its position against
// the known magic numbers and structures; formats with a weak marker need it
// several times. When no window decides, the start codes seen decide between
// the raw elementary streams. Evidence accumulates over every piece the
// detector sees. Used by one thread at a time, its analyzer's.
#pragma once

#include <cstdint>
#include <vector>

#include "streamparser/core/LogicData.h"

namespace Orvik {
namespace StreamParser {

class CStreamTypeDetector {
public:
    // Nothing is tested below this many buffered bytes.
    enum { minimumBytes = 4096 };

    // The SP_STREAM_TYPE of the buffered bytes, 0 when undecided. Keeps the
    // input from the deciding window on (the last three bytes when none).
    int32_t DetectStreamType(CLogicData* input);
    int32_t ProbeWindow(CLogicData* input, uint32_t window, int position);

private:
    int32_t probeMakerAndContainers(CLogicData* input, uint32_t window, int position);
    int32_t probeLast(CLogicData* input, uint32_t window, int position);
    int32_t probeProgramStream(CLogicData* input, int position);
    int32_t startCodeVerdict() const;

    std::vector<uint8_t> m_startCodeSuffixes;
    int32_t m_dvrCount = 0;
    int32_t m_zwsjCount = 0;
    int32_t m_h3cCount = 0;
    int32_t m_oldF2Count = 0;
    int32_t m_vxptCount = 0;
    int32_t m_hengyiCount = 0;
    int32_t m_daliCount = 0;
    int32_t m_lvffCount = 0;
    int32_t m_pu8000Score = 0;
    int32_t m_starScore = 0;
    int32_t m_mp4Count = 0;
    int32_t m_psPackCount = 0;
    int32_t m_oldF0Count = 0;
};

// A plausible 48-byte group header of the Hik private format; may set the
// picture size. oldHeader is the file's old header, or null when none is
// known (then a table resolution code passes without a size).
bool IsHikGroupHeader(const uint8_t* group, uint32_t* width, uint32_t* height, const uint8_t* oldHeader);
// A plausible 20-byte block header for a picture of this size.
bool IsHikBlockHeader(const uint8_t* block, uint32_t width, uint32_t height);

} // namespace StreamParser
} // namespace Orvik
