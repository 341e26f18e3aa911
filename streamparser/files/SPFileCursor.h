// A file object and the position the reader keeps in it; the container
// readers walk their boxes and objects through it. Used by one thread.
#pragma once

#include <cstdint>

#include "streamparser/core/FileManipulate.h"

namespace Orvik {
namespace StreamParser {

class CSPFileCursor {
public:
    explicit CSPFileCursor(const CSPSmartPtr<IFileManipulate>& file)
        : m_file(file)
    {
    }

    // Bytes read; 0 without a file object.
    int64_t Read(uint8_t* buffer, int64_t n);
    bool Skip(int64_t n);
    // false, the position kept, when the file refused the seek.
    bool Seek(int64_t target);
    // The 4 bytes as stored; 0 when fewer could be read.
    uint32_t ReadU32();
    int64_t Position() const { return m_position; }

private:
    CSPSmartPtr<IFileManipulate> m_file;
    int64_t m_position = 0;
};

} // namespace StreamParser
} // namespace Orvik
