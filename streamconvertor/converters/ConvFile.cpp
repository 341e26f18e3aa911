#include "streamconvertor/converters/ConvFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Orvik {
namespace StreamConvertor {

CConvFile::~CConvFile() { close(); }

bool CConvFile::open(const char* path)
{
    close();
    if (path == nullptr) {
        return false;
    }
    m_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    m_length = 0;
    return m_fd >= 0;
}

void CConvFile::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_length = 0;
}

bool CConvFile::write(const uint8_t* data, uint32_t length, int64_t offset, int64_t kind)
{
    if (m_fd < 0 || offset < 0) {
        return false;
    }
    const int64_t at = kind == 1 ? m_length : offset;
    uint32_t done = 0;
    while (done < length) {
        ssize_t put = ::pwrite(m_fd, data + done, length - done, static_cast<off_t>(at + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        done += static_cast<uint32_t>(put);
    }
    if (done < length) {
        // A piece that grew the file into a full disk gives its part back:
        // the index written at the end needs that room to keep what came
        // before playable.
        if (at + done > m_length && ::ftruncate(m_fd, static_cast<off_t>(m_length)) != 0) {
            m_length = at + done;
        }
        return false;
    }
    if (at + length > m_length) {
        m_length = at + length;
    }
    return true;
}

} // namespace StreamConvertor
} // namespace Orvik
