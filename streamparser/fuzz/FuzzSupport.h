// What the stream parser's fuzz targets share: a broken invariant traps, and
// every byte handed out is read, so that a bad pointer or length shows. The
// file readers' targets write their input to a file of their own and index
// it through the API or a reader object.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "streamparser/StreamParserApi.h"

namespace Orvik {
namespace StreamParser {
namespace Fuzz {

inline void check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

inline volatile uint8_t sink;

inline void touch(const uint8_t* bytes, int length)
{
    uint8_t sum = 0;
    for (int i = 0; bytes != nullptr && i < length; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    sink = sum;
}

// A file in /tmp named after the target and the process, holding the bytes
// given; removed when the object goes. Ok() is false when it could not be
// created.
class CTempFile {
public:
    CTempFile(const char* stem, const void* bytes, size_t length, const char* suffix = "")
        : m_path(std::string("/tmp/") + stem + "-" + std::to_string(getpid()) + suffix)
    {
        FILE* out = fopen(m_path.c_str(), "wb");
        if (out == nullptr) {
            return;
        }
        fwrite(bytes, 1, length, out);
        fclose(out);
        m_ok = true;
    }
    ~CTempFile()
    {
        if (m_ok) {
            unlink(m_path.c_str());
        }
    }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;

    bool Ok() const { return m_ok; }
    const char* Path() const { return m_path.c_str(); }

private:
    std::string m_path;
    bool m_ok = false;
};

// The index callback of OpenIndexed: progress stays in 0..100 and the end
// (no frame, no index) sets the std::atomic<bool> user points at.
inline int32_t onIndexEnd(void*, SP_FRAME_INFO* frame, SP_INDEX_INFO* index, int32_t progress, void* user)
{
    check(progress >= 0 && progress <= 100);
    if (frame == nullptr && index == nullptr) {
        static_cast<std::atomic<bool>*>(user)->store(true);
    }
    return 0;
}

// The handle of the file opened as type once indexing has ended; 0 when it
// could not be opened. The callback must set *ended at the end.
inline SP_HANDLE OpenIndexed(int32_t type, const char* path, SP_INDEX_CALLBACK callback = onIndexEnd)
{
    std::atomic<bool> ended { false };
    SP_HANDLE handle = SP_OpenFile(type, path, callback, &ended);
    if (handle != 0) {
        while (!ended) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return handle;
}

} // namespace Fuzz
} // namespace StreamParser
} // namespace Orvik
