// The reporter's HTTP transport: one synchronous POST per call through
// libcurl's easy interface, giving back the status and the body of the
// final answer.
//
// Threads: any; each call makes and frees its own handle, so calls share no
// transfer state. The CA file is set before the first call.
#pragma once

#include <string>

namespace Orvik {
namespace TVCommon {

struct ResponseInfo {
    int httpCode = 0;
    std::string contentType;
    std::string contentLength;
    std::string server;
    std::string body;
};

class CLibcurlEx {
public:
    CLibcurlEx();
    ~CLibcurlEx();
    CLibcurlEx(const CLibcurlEx&) = delete;
    CLibcurlEx& operator=(const CLibcurlEx&) = delete;

    // 0 success; a libcurl code when the transfer failed; -1 without an
    // answer record; -2 without a handle; -3 when nothing was received;
    // -99 when an exception escaped. Redirects are followed within the
    // request's own scheme only.
    int sendPost(const std::string& url, const std::string& body, ResponseInfo* answer,
                 const std::string& userAgent, int timeoutMs);

    // Headers, an empty line, then the body: the three headers and the body
    // into answer. False for empty text or no record.
    static bool parseResponse(const std::string& text, ResponseInfo* answer);

    // Certificates to trust instead of libcurl's default store; empty keeps
    // the default.
    void setCaFile(const std::string& path) { m_caFile = path; }

private:
    std::string m_caFile;
};

} // namespace TVCommon
} // namespace Orvik
