// A file object and the position a container walk has reached in it. The
// position mirrors the file's own, so a walk can tell where it is without
// asking the file. Used by the one thread that walks the file.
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

    // The bytes read; the position moves by that many.
    int64_t Read(uint8_t* buffer, int64_t n)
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

    // From the start of the file; the position is the target either way,
    // the answer says whether the file reached it.
    bool Seek(int64_t target)
    {
        m_position = target;
        return m_file && m_file->Seek(target, 0);
    }

    int64_t Position() const { return m_position; }

private:
    CSPSmartPtr<IFileManipulate> m_file;
    int64_t m_position = 0;
};

} // namespace StreamParser
} // namespace Orvik
