// Files of the outside storage library, named by storage URLs
// ("vlt://user:password@host:port/path"), read through the library that is
// loaded at run time from the program's folder and bound by name. Without
// the library every operation fails at once. One object is used by one
// thread at a time; it takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "streamparser/core/FileManipulate.h"

namespace Orvik {
namespace StreamParser {

struct VLT_URL {
    std::string host;
    int32_t port = 0;
    std::string user;
    std::string password;
    // Without the "/" before it; may be empty.
    std::string path;
};

// False, with the record untouched, unless the text is a well-formed
// storage URL. The password may hold colons and at signs: it ends at the
// last at sign.
bool ParseVLTUrl(const char* text, VLT_URL* url);

// What the library is connected with; the texts stay valid during the
// library's connect call.
struct VLT_CONNECT_PARAM {
    const char* host;
    int32_t port;
    const char* user;
    const char* password;
    uint8_t reserved[120];
};

class CVLTFile : public IFileManipulate {
public:
    enum { defaultReadWaitMs = 10000 };

    explicit CVLTFile(const VLT_CONNECT_PARAM& param);
    ~CVLTFile() override;
    CVLTFile(const CVLTFile&) = delete;
    CVLTFile& operator=(const CVLTFile&) = delete;

    // Reading only (mode 0).
    bool Open(const char* path, int32_t mode) override;
    bool Close() override;
    bool IsOpen() override;
    int64_t Write(const uint8_t*, int64_t) override { return 0; }
    // While the library has nothing yet, waits in short pauses, for at most
    // the read wait since the last bytes came; then answers what it has.
    int64_t Read(uint8_t* buffer, int64_t length) override;
    int64_t GetLength() override;
    bool Seek(int64_t offset, int32_t origin) override;
    // The whole URL, for reopening; never for logs.
    const char* GetFileName() override { return m_name.c_str(); }

    void SetReadWait(int32_t milliseconds) { m_readWaitMs = milliseconds; }

private:
    // The library's functions, null where it does not export the name.
    struct Functions {
        int64_t (*create)(VLT_CONNECT_PARAM*) = nullptr;
        void (*close)(int64_t) = nullptr;
        int64_t (*openFile)(int64_t, const char*, int32_t) = nullptr;
        int32_t (*read)(int64_t, void*, int32_t) = nullptr;
        int32_t (*seek)(int64_t, int64_t, int32_t) = nullptr;
        int64_t (*tell)(int64_t) = nullptr;
        void (*closeFile)(int64_t) = nullptr;
        int32_t (*handleValid)(int64_t) = nullptr;
        int32_t (*fileHandleValid)(int64_t) = nullptr;
        int32_t (*getLastError)() = nullptr;
        const char* (*getErrorMsg)() = nullptr;
    };

    bool fileValid() const;

    bool m_loaded = false;
    std::string m_name;
    int64_t m_cachedLength = -1;
    int64_t m_library = 0;
    int64_t m_fileHandle = 0;
    Functions m_functions;
    int32_t m_readWaitMs = defaultReadWaitMs;
    // The connection's texts, owned here so that the library may keep them.
    std::string m_host;
    std::string m_user;
    std::string m_password;
    VLT_CONNECT_PARAM m_param;
};

} // namespace StreamParser
} // namespace Orvik
