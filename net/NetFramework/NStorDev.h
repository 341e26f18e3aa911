// The storage device a CNFile reads and writes through, and the default one
// over C library files.
#pragma once

#include <cstdint>
#include <cstdio>

namespace Orvik {
namespace NetFramework {

// What Stat reports.
struct CNFileInfo {
    int64_t changeTime = 0;
    int64_t accessTime = 0;
    int64_t modifyTime = 0;
    int64_t size = 0;
    int32_t reserved = 0;
    char path[256] = {};
};

// One owner at a time; a CNFile serialises its device calls.
class CNStorDev_IF {
public:
    virtual ~CNStorDev_IF() = default;
    // 0 or -1; mode as the C library's fopen.
    virtual int Open(const char* path, const char* mode) = 0;
    // Closes and deletes the device.
    virtual void Close() = 0;
    // Bytes written, -1 on error.
    virtual int Write(const char* data, int len) = 0;
    // Bytes read, 0 at the end, -1 on error.
    virtual int Read(char* buf, int len) = 0;
    // whence as SEEK_SET, SEEK_CUR, SEEK_END; 0 or -1.
    virtual int Seek(int64_t offset, int whence) = 0;
    virtual int Stat(CNFileInfo* info) = 0;
    virtual bool SupportsBuffering() { return true; }
};

class CDefaultStorDev : public CNStorDev_IF {
public:
    CDefaultStorDev() = default;
    ~CDefaultStorDev() override;
    CDefaultStorDev(const CDefaultStorDev&) = delete;
    CDefaultStorDev& operator=(const CDefaultStorDev&) = delete;

    int Open(const char* path, const char* mode) override;
    void Close() override;
    int Write(const char* data, int len) override;
    int Read(char* buf, int len) override;
    int Seek(int64_t offset, int whence) override;
    int Stat(CNFileInfo* info) override;

private:
    enum { opNone, opRead, opWrite };
    int turnTo(int op);

    FILE* m_file = nullptr;
    int m_lastOp = opNone;
    char m_path[256] = {};
};

} // namespace NetFramework
} // namespace Orvik
