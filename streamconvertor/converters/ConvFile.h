// A converter's target file. Pieces go to their places by positioned writes
// with nothing buffered, so a failed write is known at the piece that failed
// and everything before it is on disk. One thread at a time.
#pragma once

#include <cstdint>

namespace Orvik {
namespace StreamConvertor {

class CConvFile {
public:
    CConvFile() = default;
    ~CConvFile();
    CConvFile(const CConvFile&) = delete;
    CConvFile& operator=(const CConvFile&) = delete;

    // For writing, created and truncated; closes a file open before.
    bool open(const char* path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // kind 0: at offset from the start; 1: at the end. False unless every
    // byte was written.
    bool write(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind);

private:
    int m_fd = -1;
    int64_t m_length = 0;
};

} // namespace StreamConvertor
} // namespace Orvik
