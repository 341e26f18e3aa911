#include "streamparser/files/SPFileCursor.h"

#include <cstring>

namespace Orvik {
namespace StreamParser {

int64_t CSPFileCursor::Read(uint8_t* buffer, int64_t n)
{
    if (!m_file || buffer == nullptr || n <= 0) {
        return 0;
    }
    const int64_t got = m_file->Read(buffer, n);
    if (got > 0) {
        m_position += got;
    }
    return got > 0 ? got : 0;
}

bool CSPFileCursor::Skip(int64_t n)
{
    if (!m_file || !m_file->Seek(n, 1)) {
        return false;
    }
    m_position += n;
    return true;
}

bool CSPFileCursor::Seek(int64_t target)
{
    // A seek the file refused leaves the position where the file still is.
    if (!m_file || !m_file->Seek(target, 0)) {
        return false;
    }
    m_position = target;
    return true;
}

uint32_t CSPFileCursor::ReadU32()
{
    uint32_t value = 0;
    uint8_t bytes[4];
    if (Read(bytes, 4) == 4) {
        memcpy(&value, bytes, 4);
    }
    return value;
}

} // namespace StreamParser
} // namespace Orvik
