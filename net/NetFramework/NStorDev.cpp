/*
 * Serves reads, writes, seeks and status queries over one C library stream. Open stores the path
 * and the stream; Write and Read first pass through turnTo, which remembers the last direction and
 * repositions when it changes, while Seek clears that memory. Close destroys the object and the
 * destructor closes the stream, so the device must come from new and not be touched after Close.
 */
#include "net/NetFramework/NStorDev.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/Infra3/Utils.h"
#include "net/NetFramework/NetLog.h"

namespace Orvik {
namespace NetFramework {

CDefaultStorDev::~CDefaultStorDev()
{
    if (m_file != nullptr) {
        fclose(m_file);
    }
}

int CDefaultStorDev::Open(const char* path, const char* mode)
{
    Infra::boundedStrncpy(m_path, sizeof(m_path), path, strlen(path));
    m_file = fopen(m_path, mode);
    if (m_file == nullptr) {
        NETFRAMEWORK_ERROR("%s : open file failed! %s\n", m_path, Detail::errorText(errno).c_str());
        return -1;
    }
    return 0;
}

void CDefaultStorDev::Close()
{
    delete this;
}

int CDefaultStorDev::Write(const char* data, int len)
{
    if (m_file == nullptr || len < 0 || turnTo(opWrite) != 0) {
        return -1;
    }
    size_t written = fwrite(data, 1, static_cast<size_t>(len), m_file);
    // A short write returns the bytes that did go out, even if the stream then failed: 60 of 100
    // gives 60. Only a failure with nothing written gives -1.
    return written == 0 && len > 0 && ferror(m_file) ? -1 : static_cast<int>(written);
}

int CDefaultStorDev::Read(char* buf, int len)
{
    if (m_file == nullptr || len < 0 || turnTo(opRead) != 0) {
        return -1;
    }
    size_t got = fread(buf, 1, static_cast<size_t>(len), m_file);
    return got == 0 && ferror(m_file) ? -1 : static_cast<int>(got);
}

int CDefaultStorDev::Seek(int64_t offset, int whence)
{
    // From the start or from the current position only; whence 2 is refused.
    if (m_file == nullptr || (whence != SEEK_SET && whence != SEEK_CUR)) {
        return -1;
    }
    // The fseeko below is itself the positioning call, so the next transfer in either direction
    // needs no extra one.
    m_lastOp = opNone;
    return fseeko(m_file, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int CDefaultStorDev::turnTo(int op)
{
    // The C library needs a positioning call between a read and a write.
    int rc = m_lastOp != opNone && m_lastOp != op ? fseeko(m_file, 0, SEEK_CUR) : 0;
    m_lastOp = op;
    return rc;
}

int CDefaultStorDev::Stat(CNFileInfo* info)
{
    struct stat st;
    // Looks up the stored path, not the stream, so bytes still in the stream's buffer are not in
    // the size.
    if (stat(m_path, &st) != 0) {
        NETFRAMEWORK_ERROR("%s : get fstat failed! %s\n", m_path, Detail::errorText(errno).c_str());
        return -1;
    }
    info->changeTime = st.st_ctime;
    info->accessTime = st.st_atime;
    info->modifyTime = st.st_mtime;
    info->size = st.st_size;
    info->reserved = 0;
    Infra::boundedStrncpy(info->path, sizeof(info->path), m_path, strlen(m_path));
    return 0;
}

} // namespace NetFramework
} // namespace Orvik
