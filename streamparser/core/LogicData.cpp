/*
 * Presents the tail saved from earlier input and the newest piece as one sequence with positions
 * from 0. A round starts with SetInputData, goes on with reads by position, and ends with
 * SaveRemain, whose tail heads the next round's sequence. m_consumed holds the stream offset of
 * position 0, which turns frame positions into absolute offsets. The newest piece stays the
 * caller's memory and must outlive the reads made from it.
 */
#include "streamparser/core/LogicData.h"

#include "streamparser/core/ResultCode.h"

namespace Orvik {
namespace StreamParser {

namespace {

enum { initialReserve = 16384 };

} // namespace

int CLogicData::Init(int)
{
    int result = m_kept.Reserve(initialReserve);
    int second = m_remain.Reserve(initialReserve);
    // Both buffers are reserved even if the first fails; the first error is the one reported.
    return result != SP_OK ? result : second;
}

int CLogicData::SetInputData(uint8_t* p, int n)
{
    if (p == nullptr || n < 0) {
        return SP_ERR_MEMORY;
    }
    m_kept.Clear();
    m_input = nullptr;
    m_inputLength = 0;
    // Without storage from Init there is nothing to swap in, so the piece is refused.
    if (m_remain.data() == nullptr) {
        return SP_ERR_MEMORY;
    }
    // The saved tail becomes the start of the sequence without a copy; the
    // old storage of kept takes the next tail.
    m_kept.Swap(m_remain);
    m_remain.Clear();
    // If the tail of a 100-byte sequence was saved from position 70, its first byte is now
    // position 0 and m_consumed grows by 70.
    m_consumed += m_remainPos;
    m_remainPos = 0;
    m_input = p;
    m_inputLength = n;
    return SP_OK;
}

int CLogicData::GetSize() const
{
    return static_cast<int>(m_kept.used()) + m_inputLength;
}

int CLogicData::GetCapacity() const
{
    return static_cast<int>(m_kept.capacity()) + m_inputLength;
}

uint8_t CLogicData::GetByte(int pos) const
{
    if (m_input == nullptr || pos < 0 || pos >= GetSize()) {
        return 0;
    }
    int kept = static_cast<int>(m_kept.used());
    if (pos >= kept) {
        return m_input[pos - kept];
    }
    return m_kept.data() != nullptr ? m_kept.data()[pos] : 0;
}

uint8_t* CLogicData::GetData(int pos, int n)
{
    int size = GetSize();
    // Testing n against size first keeps size - n from going negative, and comparing pos with it
    // avoids an overflow of pos + n.
    if (m_input == nullptr || pos < 0 || pos >= size || n < 0 || n > size || pos > size - n) {
        return nullptr;
    }
    int kept = static_cast<int>(m_kept.used());
    if (pos >= kept) {
        return m_input + (pos - kept);
    }
    if (pos + n <= kept) {
        return m_kept.data() + pos;
    }
    // Only the missing bytes move from the piece to the end of kept. With 10 kept and 50 new
    // bytes, GetData(8, 6) moves 4, leaving 14 and 46; the size stays 60 and every position still
    // names the same byte.
    int need = pos + n - kept;
    if (m_kept.capacity() < static_cast<uint32_t>(pos + n)) {
        m_keepOld = true;
    }
    if (m_kept.Write(m_input, static_cast<uint32_t>(need), m_keepOld) != SP_OK) {
        return nullptr;
    }
    m_input += need;
    m_inputLength -= need;
    return m_kept.data() + pos;
}

// A scan can walk the whole sequence by adding each length to pos: with 10 kept bytes, position 4
// answers 6 bytes, and position 10 then starts the newest piece.
const uint8_t* CLogicData::GetSegment(int pos, int* length) const
{
    *length = 0;
    if (m_input == nullptr || pos < 0 || pos >= GetSize()) {
        return nullptr;
    }
    int kept = static_cast<int>(m_kept.used());
    if (pos >= kept) {
        *length = m_inputLength - (pos - kept);
        return m_input + (pos - kept);
    }
    *length = kept - pos;
    return m_kept.data() + pos;
}

bool CLogicData::GetU16BE(int pos, uint16_t* out)
{
    const uint8_t* bytes = GetData(pos, 2);
    if (bytes == nullptr || out == nullptr) {
        return false;
    }
    *out = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

int CLogicData::SaveRemain(int pos)
{
    if (m_input == nullptr) {
        return SP_ERR_MEMORY;
    }
    int size = GetSize();
    // A position equal to the size is refused too, and nothing is saved.
    if (pos < 0 || pos >= size) {
        return SP_ERR_ARGUMENT;
    }
    int kept = static_cast<int>(m_kept.used());
    int result = SP_OK;
    if (pos < kept) {
        result = m_remain.Write(m_kept.data() + pos, static_cast<uint32_t>(kept - pos), false);
        if (result == SP_OK && m_inputLength > 0) {
            result = m_remain.Write(m_input, static_cast<uint32_t>(m_inputLength), false);
        }
    } else {
        result = m_remain.Write(m_input + (pos - kept), static_cast<uint32_t>(size - pos), false);
    }
    if (result != SP_OK) {
        return SP_ERR_MEMORY;
    }
    // Set only after the tail is stored, since the next SetInputData advances m_consumed by it.
    m_remainPos = pos;
    return SP_OK;
}

int CLogicData::Clear()
{
    m_kept.Clear();
    m_remain.Clear();
    m_consumed = 0;
    m_remainPos = 0;
    m_framePos = 0;
    m_bodyPos = 0;
    m_input = nullptr;
    m_inputLength = 0;
    return SP_OK;
}

int CLogicData::GetRemain(uint8_t** data, int* length) const
{
    if (data == nullptr || length == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    *data = m_remain.data();
    *length = static_cast<int>(m_remain.used());
    return SP_OK;
}

void CLogicData::SetFramePos(int64_t bodyPos, int64_t framePos)
{
    // Both are positions in the current sequence, so GetFrameFilePos has to be asked before the
    // next SetInputData moves m_consumed. With 70 bytes consumed, a frame at position 5 lies at
    // offset 75.
    m_bodyPos = bodyPos;
    m_framePos = framePos;
}

int CLogicData::GetFrameFilePos(int64_t* bodyOffset, int64_t* frameOffset) const
{
    if (bodyOffset != nullptr) {
        *bodyOffset = m_consumed + m_bodyPos;
    }
    if (frameOffset != nullptr) {
        *frameOffset = m_consumed + m_framePos;
    }
    return SP_OK;
}

} // namespace StreamParser
} // namespace Orvik
