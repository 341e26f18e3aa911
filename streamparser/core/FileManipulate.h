// File access objects: readers see files only through IFileManipulate, an
// abstract file with 64-bit offsets. CreateFileManipulate gives a local file
// (CSPFile), a storage-library file for "vlt://" paths (CVLTFile) or, when
// neither can be opened, CNullFileManip, which is never open. CSPSmartPtr shares one object between the file analyzer and its
// reader through a process-wide reference registry (one lock, any thread).
// One file object is used by one thread at a time; CSPFile's close_lock
// only serialises Close.
#pragma once

#include <cstdint>
#include <string>

#include "base/Infra3/File.h"
#include "streamparser/core/SPMutex.h"

namespace Orvik {
namespace StreamParser {

class IFileManipulate {
public:
    enum Mode { modeRead = 0, modeWrite = 1, modeReadWrite = 2, modeReadWriteCreate = 3, modeWriteCreate = 4 };

    virtual ~IFileManipulate() = default;
    virtual bool Open(const char* path, int32_t mode) = 0;
    virtual bool Close() = 0;
    virtual bool IsOpen() = 0;
    virtual int64_t Write(const uint8_t* bytes, int64_t length) = 0;
    // 0 at the end of the file.
    virtual int64_t Read(uint8_t* buffer, int64_t length) = 0;
    virtual int64_t GetLength() = 0;
    // Origins 0 start, 1 current position, 2 end; false when the file did
    // not reach the position asked for.
    virtual bool Seek(int64_t offset, int32_t origin) = 0;
    virtual const char* GetFileName() = 0;
};

class CSPFile : public IFileManipulate {
public:
    ~CSPFile() override;

    bool Open(const char* path, int32_t mode) override;
    bool Close() override;
    bool IsOpen() override;
    int64_t Write(const uint8_t* bytes, int64_t length) override;
    int64_t Read(uint8_t* buffer, int64_t length) override;
    int64_t GetLength() override;
    bool Seek(int64_t offset, int32_t origin) override;
    const char* GetFileName() override { return m_path.c_str(); }

private:
    std::string m_path;
    CSPMutex m_closeLock;
    Infra::CLfsFile m_file;
};

class CNullFileManip : public IFileManipulate {
public:
    bool Open(const char*, int32_t) override { return false; }
    bool Close() override { return false; }
    bool IsOpen() override { return false; }
    int64_t Write(const uint8_t*, int64_t) override { return 0; }
    int64_t Read(uint8_t*, int64_t) override { return 0; }
    int64_t GetLength() override { return 1; }
    bool Seek(int64_t, int32_t) override { return false; }
    const char* GetFileName() override { return "Null"; }
};

// The registry: a known object's count grows or shrinks; at 0 the object
// is deleted. Unknown objects are ignored by the release.
void AddFileManipulateRef(IFileManipulate* file);
void ReleaseFileManipulateRef(IFileManipulate* file);

template <class T>
class CSPSmartPtr;

template <>
class CSPSmartPtr<IFileManipulate> {
public:
    CSPSmartPtr() = default;
    // Takes a reference.
    explicit CSPSmartPtr(IFileManipulate* file)
        : m_file(file)
    {
        if (m_file != nullptr) {
            AddFileManipulateRef(m_file);
        }
    }
    CSPSmartPtr(const CSPSmartPtr& other)
        : CSPSmartPtr(other.m_file)
    {
    }
    CSPSmartPtr& operator=(const CSPSmartPtr& other)
    {
        if (other.m_file != nullptr) {
            AddFileManipulateRef(other.m_file);
        }
        if (m_file != nullptr) {
            ReleaseFileManipulateRef(m_file);
        }
        m_file = other.m_file;
        return *this;
    }
    ~CSPSmartPtr()
    {
        if (m_file != nullptr) {
            ReleaseFileManipulateRef(m_file);
        }
    }

    IFileManipulate* get() const { return m_file; }
    IFileManipulate* operator->() const { return m_file; }
    explicit operator bool() const { return m_file != nullptr; }

private:
    IFileManipulate* m_file = nullptr;
};

// Never empty: a file that cannot be opened gives the null object.
CSPSmartPtr<IFileManipulate> CreateFileManipulate(const char* path, int32_t mode);

} // namespace StreamParser
} // namespace Orvik
