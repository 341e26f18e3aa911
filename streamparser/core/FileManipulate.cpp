/*
 * Creates file objects by path and deletes each one when its last smart pointer lets go. The path
 * prefix decides between storage and local access, and a failed open ends in the null object.
 * CSPFile checks that its file is open before each operation, so a closed one answers 0 or false.
 */
#include "streamparser/core/FileManipulate.h"

#include <cstring>
#include <map>
#include <new>

#include "streamparser/files/VLTFile.h"

namespace Orvik {
namespace StreamParser {

namespace {

// Counts are kept by object address, outside the objects, so an IFileManipulate class needs no
// counter of its own.
struct Registry {
    CSPMutex lock;
    std::map<IFileManipulate*, int> counts;
};

Registry& registry()
{
    // Outlives every static that may hold a reference at exit.
    static Registry* instance = new Registry;
    return *instance;
}

} // namespace

void AddFileManipulateRef(IFileManipulate* file)
{
    Registry& r = registry();
    CSPAutoMutexLock guard(&r.lock);
    // An address not seen before starts at 0, so its first reference makes 1.
    ++r.counts[file];
}

void ReleaseFileManipulateRef(IFileManipulate* file)
{
    Registry& r = registry();
    CSPAutoMutexLock guard(&r.lock);
    auto known = r.counts.find(file);
    if (known == r.counts.end() || --known->second > 0) {
        return;
    }
    r.counts.erase(known);
    // Unlocked first so that closing a file does not hold up every other smart pointer in the
    // process. The entry is already gone, so no later release can find it.
    guard.Unlock();
    delete file;
}

CSPFile::~CSPFile()
{
    Close();
}

bool CSPFile::Open(const char* path, int32_t mode)
{
    using namespace Infra;
    m_path = path != nullptr ? path : "";
    if (m_file.isOpen()) {
        m_file.close();
    }
    // Descriptors are not inherited by programs the process starts.
    static const unsigned flags[] = { fileNoInherit | fileRead, fileNoInherit | fileWrite, fileNoInherit | fileReadWrite,
        fileNoInherit | fileCreate | fileReadWrite, fileNoInherit | fileCreate | fileWrite };
    // The mode indexes the flags table, whose order follows the Mode enum, so it is checked first.
    // A refused call leaves the file closed.
    if (path == nullptr || mode < 0 || mode > modeWriteCreate) {
        return m_file.isOpen();
    }
    m_file.open(path, flags[mode]);
    return m_file.isOpen();
}

// Clears the path even when nothing was open, so GetFileName must be read before closing. A second
// call returns false.
bool CSPFile::Close()
{
    m_path.clear();
    CSPAutoMutexLock guard(&m_closeLock);
    if (!m_file.isOpen()) {
        return false;
    }
    m_file.close();
    return true;
}

bool CSPFile::IsOpen()
{
    return m_file.isOpen();
}

int64_t CSPFile::Write(const uint8_t* bytes, int64_t length)
{
    return m_file.isOpen() ? m_file.write(bytes, length) : 0;
}

// A closed file answers 0, the same as the end of the file, so read loops stop.
int64_t CSPFile::Read(uint8_t* buffer, int64_t length)
{
    return m_file.isOpen() ? m_file.read(buffer, length) : 0;
}

int64_t CSPFile::GetLength()
{
    return m_file.isOpen() ? m_file.getLength() : 0;
}

bool CSPFile::Seek(int64_t offset, int32_t origin)
{
    if (!m_file.isOpen() || origin < 0 || origin > 2) {
        return false;
    }
    // The large-file seek answers the new position, and 0 for a failure
    // too: the seek worked when it reached the target.
    const int64_t target = origin == 0 ? offset : origin == 1 ? m_file.getPosition() + offset : m_file.getLength() + offset;
    // In a file of 1000 bytes, offset -100 from the end gives target 900, while -1100 gives -100
    // and is refused here.
    if (target < 0) {
        return false;
    }
    return m_file.seek(offset, origin) == target;
}

CSPSmartPtr<IFileManipulate> CreateFileManipulate(const char* path, int32_t mode)
{
    // Storage-library paths are served by their own reader, never by a
    // local file of that name.
    const bool storage = path != nullptr && strncmp(path, "vlt://", 6) == 0;
    if (storage && mode == IFileManipulate::modeRead) {
        VLT_URL url;
        ParseVLTUrl(path, &url);
        VLT_CONNECT_PARAM param;
        memset(&param, 0, sizeof(param));
        // The parameters point into url's strings, so url must live as long as param is used.
        param.host = url.host.c_str();
        param.port = url.port;
        param.user = url.user.c_str();
        param.password = url.password.c_str();
        CVLTFile* file = new (std::nothrow) CVLTFile(param);
        if (file != nullptr) {
            // Owned before Open is tried, so a failed open deletes the object when this scope
            // ends.
            CSPSmartPtr<IFileManipulate> remote(file);
            if (file->Open(path, mode)) {
                return remote;
            }
        }
    }
    if (path != nullptr && !storage) {
        CSPFile* file = new (std::nothrow) CSPFile;
        if (file != nullptr) {
            CSPSmartPtr<IFileManipulate> local(file);
            if (file->Open(path, mode)) {
                return local;
            }
        }
    }
    // Reached for a null path, a storage path in a mode other than reading, and any failed open.
    // Callers therefore test IsOpen.
    return CSPSmartPtr<IFileManipulate>(new (std::nothrow) CNullFileManip);
}

} // namespace StreamParser
} // namespace Orvik
