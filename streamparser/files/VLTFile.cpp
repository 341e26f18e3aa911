#include "streamparser/files/VLTFile.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "streamparser/core/SPModule.h"

namespace Orvik {
namespace StreamParser {

namespace {

const char scheme[] = "vlt://";
const size_t schemeLength = sizeof(scheme) - 1;
const char libraryName[] = "libVLTAdapter.so";

template <typename Function> void bind(void* library, const char* name, Function* function)
{
    *function = reinterpret_cast<Function>(GetDllFunction(library, name));
}

} // namespace

bool ParseVLTUrl(const char* text, VLT_URL* url)
{
    if (text == nullptr || url == nullptr || strncmp(text, scheme, schemeLength) != 0) {
        return false;
    }
    const std::string s(text);
    const size_t npos = std::string::npos;
    const size_t a = s.find(':', 5);
    const size_t b = s.rfind('@');
    const size_t c = s.rfind(':');
    const size_t d = c != npos ? s.find('/', c) : npos;
    // Every field but the path at least one character long.
    if (a == npos || a <= schemeLength || b == npos || b <= a + 1 || c == npos || c <= b + 1 || d == npos
        || d <= c + 1) {
        return false;
    }
    int64_t port = 0;
    for (size_t i = c + 1; i < d && s[i] >= '0' && s[i] <= '9'; ++i) {
        port = port * 10 + (s[i] - '0');
        if (port > INT32_MAX) {
            port = INT32_MAX;
        }
    }
    url->user = s.substr(schemeLength, a - schemeLength);
    url->password = s.substr(a + 1, b - a - 1);
    url->host = s.substr(b + 1, c - b - 1);
    url->port = static_cast<int32_t>(port);
    url->path = s.substr(d + 1);
    return true;
}

CVLTFile::CVLTFile(const VLT_CONNECT_PARAM& param)
    : m_host(param.host != nullptr ? param.host : "")
    , m_user(param.user != nullptr ? param.user : "")
    , m_password(param.password != nullptr ? param.password : "")
    , m_param(param)
{
    m_param.host = m_host.c_str();
    m_param.user = m_user.c_str();
    m_param.password = m_password.c_str();
    // Loaded for the life of the process.
    void* library = LoadDllFromModuleDir(libraryName);
    if (library == nullptr) {
        return;
    }
    bind(library, "vltCreate", &m_functions.create);
    bind(library, "vltClose", &m_functions.close);
    bind(library, "vltOpenFile", &m_functions.openFile);
    bind(library, "vltRead", &m_functions.read);
    bind(library, "vltSeek", &m_functions.seek);
    bind(library, "vltTell", &m_functions.tell);
    bind(library, "vltCloseFile", &m_functions.closeFile);
    bind(library, "isVLTHandleValid", &m_functions.handleValid);
    bind(library, "isVLTFileHandleValid", &m_functions.fileHandleValid);
    bind(library, "vltGetLastError", &m_functions.getLastError);
    bind(library, "vltGetErrorMsg", &m_functions.getErrorMsg);
    if (m_functions.create == nullptr) {
        return;
    }
    m_library = m_functions.create(&m_param);
    m_loaded = true;
}

CVLTFile::~CVLTFile()
{
    Close();
    if (m_loaded && m_functions.close != nullptr && m_functions.handleValid != nullptr
        && m_functions.handleValid(m_library) != 0) {
        m_functions.close(m_library);
        m_library = 0;
    }
}

bool CVLTFile::fileValid() const
{
    return m_loaded && m_functions.fileHandleValid != nullptr && m_functions.fileHandleValid(m_fileHandle) != 0;
}

bool CVLTFile::Open(const char* path, int32_t mode)
{
    if (mode != modeRead || path == nullptr || !m_loaded || m_functions.openFile == nullptr
        || m_functions.fileHandleValid == nullptr || m_functions.handleValid == nullptr
        || m_functions.handleValid(m_library) == 0) {
        return false;
    }
    if (fileValid()) {
        Close();
    }
    m_name = path;
    VLT_URL url;
    ParseVLTUrl(path, &url);
    m_fileHandle = m_functions.openFile(m_library, url.path.c_str(), 1);
    return m_functions.fileHandleValid(m_fileHandle) == 1;
}

bool CVLTFile::Close()
{
    if (!m_loaded) {
        return false;
    }
    if (m_functions.closeFile != nullptr && fileValid()) {
        m_functions.closeFile(m_fileHandle);
        m_fileHandle = 0;
    }
    return true;
}

bool CVLTFile::IsOpen()
{
    return m_loaded && m_functions.fileHandleValid != nullptr && m_functions.fileHandleValid(m_fileHandle) == 1;
}

int64_t CVLTFile::Read(uint8_t* buffer, int64_t length)
{
    if (m_functions.read == nullptr || buffer == nullptr || length <= 0 || !fileValid()) {
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const auto wait = std::chrono::milliseconds(m_readWaitMs);
    auto deadline = Clock::now() + wait;
    int64_t done = 0;
    while (done < length) {
        const int64_t left = length - done;
        const int32_t r
            = m_functions.read(m_fileHandle, buffer + done, left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left));
        if (r > 0) {
            done += r;
            deadline = Clock::now() + wait;
        } else if (r == 0) {
            if (Clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            if (r == -1) {
                Close();
            }
            break;
        }
    }
    return done;
}

int64_t CVLTFile::GetLength()
{
    if (!m_loaded) {
        return -1;
    }
    if (m_cachedLength != -1) {
        return m_cachedLength;
    }
    if (m_functions.seek == nullptr || m_functions.tell == nullptr || !fileValid()) {
        return -1;
    }
    const int64_t position = m_functions.tell(m_fileHandle);
    m_functions.seek(m_fileHandle, 0, 2);
    m_cachedLength = m_functions.tell(m_fileHandle);
    m_functions.seek(m_fileHandle, position, 0);
    return m_cachedLength;
}

bool CVLTFile::Seek(int64_t offset, int32_t origin)
{
    if (m_functions.seek == nullptr || !fileValid()) {
        return false;
    }
    return m_functions.seek(m_fileHandle, offset, origin) == 1;
}

} // namespace StreamParser
} // namespace Orvik
