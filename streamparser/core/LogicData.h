// The parser's logical input: the bytes kept back from earlier pieces
// followed by the newest piece, addressed as one sequence by position. Bytes
// are copied only where a requested range straddles the two and for the tail
// a scan leaves for the next piece. Used by one thread at a time.
#pragma once

#include <cstdint>

#include "streamparser/core/SPBuffer.h"

namespace Orvik {
namespace StreamParser {

class CLogicData {
public:
    CLogicData() = default;
    virtual ~CLogicData() = default;
    CLogicData(const CLogicData&) = delete;
    CLogicData& operator=(const CLogicData&) = delete;

    // Must come before the first SetInputData; the hint is not used.
    int Init(int hint);
    // Carries the saved tail over and attaches the piece without copying it;
    // pointers answered before are no longer valid.
    int SetInputData(uint8_t* p, int n);
    int GetSize() const;
    int GetCapacity() const;
    // 0 outside the sequence.
    uint8_t GetByte(int pos) const;
    // n contiguous bytes at pos, valid until the next SetInputData or Clear;
    // null when the range is not inside the sequence.
    uint8_t* GetData(int pos, int n);
    bool GetU16BE(int pos, uint16_t* out);
    // The bytes from pos to the end of the stretch that holds it (the kept
    // bytes or the newest piece), without copying; null outside the sequence.
    const uint8_t* GetSegment(int pos, int* length) const;
    // Keeps bytes pos to the end for the next piece.
    int SaveRemain(int pos);
    int Clear();
    int GetRemain(uint8_t** data, int* length) const;
    void SetFramePos(int64_t bodyPos, int64_t framePos);
    // Absolute stream offsets of the current frame's payload and first byte.
    int GetFrameFilePos(int64_t* bodyOffset, int64_t* frameOffset) const;

private:
    bool m_keepOld = false;
    uint8_t* m_input = nullptr;
    int m_inputLength = 0;
    CSPBuffer m_kept;
    CSPBuffer m_remain;
    int m_remainPos = 0;
    int64_t m_framePos = 0;
    int64_t m_bodyPos = 0;
    int64_t m_consumed = 0;
};

} // namespace StreamParser
} // namespace Orvik
