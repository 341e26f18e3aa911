/*
 * Sends one POST through a libcurl easy handle that is made for the call and freed when it ends.
 * While the transfer runs, libcurl hands header lines and body bytes to two callbacks, which
 * collect them in a record on sendPost's stack. After a successful transfer the two parts are
 * joined and split again at the first blank line to fill the answer. The object holds libcurl's
 * global setup for its lifetime, so it must outlive the calls made on it.
 */
#include "window/reporter/libcurlex/LibcurlEx.h"

#include <curl/curl.h>

#include <cctype>
#include <exception>
#include <memory>

#include "window/reporter/ReporterLog.h"

namespace Orvik {
namespace TVCommon {

namespace {

// The final answer only: a status line starts a new answer, so the headers
// and body of a followed redirect or of an interim 1xx answer are dropped.
struct Received {
    std::string headers;
    std::string body;
    // Tells sendPost that a callback stopped the transfer after an exception; libcurl's own code
    // would show that as a plain write error.
    bool failed = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    Received* received = static_cast<Received*>(user);
    size_t length = size * count;
    // An exception must not pass through libcurl's C frames, so it is caught here. Returning 0 for
    // a non-empty line differs from its length, which makes libcurl abort the transfer.
    try {
        // With a 302 followed by a 200, the second "HTTP/" line wipes what the 302 left. The
        // length is tested first because data has no terminator.
        if (length >= 5 && std::char_traits<char>::compare(data, "HTTP/", 5) == 0) {
            received->headers.clear();
            received->body.clear();
        }
        received->headers.append(data, length);
    } catch (const std::exception&) {
        received->failed = true;
        return 0;
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    Received* received = static_cast<Received*>(user);
    size_t length = size * count;
    try {
        // The body may come in several pieces, so they are appended in order. The explicit length
        // keeps zero bytes.
        received->body.append(data, length);
    } catch (const std::exception&) {
        received->failed = true;
        return 0;
    }
    return length;
}

std::string upper(std::string text)
{
    for (char& c : text) {
        // toupper is undefined for negative values, which a plain char above 127 can be, hence the
        // cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The value after the name up to the line end, in upper case; empty when
// the name is missing. Searched in the header part only.
std::string headerValue(const std::string& upperHeaders, const std::string& name)
{
    size_t at = upperHeaders.find(upper(name));
    if (at == std::string::npos) {
        return std::string();
    }
    // Upper-casing keeps the length, so the name's own size leads past the colon. The blank after
    // it stays: "Content-Length: 5" gives " 5".
    at += name.size();
    size_t end = upperHeaders.find("\r\n", at);
    return upperHeaders.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct HandleCloser {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

} // namespace

CLibcurlEx::CLibcurlEx()
{
    // libcurl counts these calls, so the matching cleanup in the destructor leaves it usable for
    // another live object.
    curl_global_init(CURL_GLOBAL_ALL);
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    REPORTER_LOG(4, "curlver:%s|sslver:%s\n", info->version, info->ssl_version != nullptr ? info->ssl_version : "");
}

CLibcurlEx::~CLibcurlEx()
{
    curl_global_cleanup();
}

int CLibcurlEx::sendPost(const std::string& url, const std::string& body, ResponseInfo* answer,
                         const std::string& userAgent, int timeoutMs)
{
    REPORTER_LOG(4, "postUrl>%s\n", url.c_str());
    REPORTER_LOG(4, "postBody>\n%s\n", body.c_str());
    if (answer == nullptr) {
        REPORTER_LOG(1, "responseInfo is a null pointer!\n");
        return -1;
    }
    try {
        std::unique_ptr<CURL, HandleCloser> handle(curl_easy_init());
        if (!handle) {
            REPORTER_LOG(1, "curl_easy_init failed!\n");
            return -2;
        }
        CURL* curl = handle.get();
        char error[CURL_ERROR_SIZE] = {};
        Received received;
        const bool https = url.compare(0, 8, "https://") == 0;
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // A redirect never leaves the request's scheme: an https request
        // must not go on (307 and 308 with its body) in clear.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http");
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
        // Keeps libcurl from using signals for its timeouts, which would not work with calls from
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
        if (https) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!m_caFile.empty()) {
                curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
                curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
            }
        }
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // libcurl keeps this pointer without copying, so body must live until the transfer
        // returns. The size set next replaces strlen, so zero bytes are sent too.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        if (!userAgent.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);

        CURLcode code = curl_easy_perform(curl);
        // Tested before the code, because an aborting callback also makes libcurl report an error
        // and -99 would be lost.
        if (received.failed) {
            REPORTER_LOG(1, "have exception throw!!!\n");
            return -99;
        }
        if (code != CURLE_OK) {
            REPORTER_LOG(1, "curlError>%d(%s)>%s\n", static_cast<int>(code), curl_easy_strerror(code), error);
            return static_cast<int>(code);
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The first write to answer: after an earlier failure it still holds what the caller
        // passed in. A -3 leaves just this field changed.
        answer->httpCode = status != 0 ? static_cast<int>(status) : 200;
        if (!parseResponse(received.headers + received.body, answer)) {
            return -3;
        }
        return 0;
    } catch (const std::exception&) {
        REPORTER_LOG(1, "have exception throw!!!\n");
        return -99;
    }
}

bool CLibcurlEx::parseResponse(const std::string& text, ResponseInfo* answer)
{
    if (text.empty() || answer == nullptr) {
        return false;
    }
    REPORTER_LOG(4, "responseInfo>\n%s\n", text.c_str());
    size_t split = text.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
        split = text.find("\n\n");
        skip = 2;
    }
    // In "A: b\r\n\r\nhi" the split is at 4 and the body starts at 8. Without a blank line the
    // whole text counts as headers and the body is empty.
    answer->body = split == std::string::npos ? std::string() : text.substr(split + skip);
    const std::string headers = upper(text.substr(0, split));
    answer->contentType = headerValue(headers, "Content-Type:");
    answer->contentLength = headerValue(headers, "Content-Length:");
    answer->server = headerValue(headers, "Server:");
    return true;
}

} // namespace TVCommon
} // namespace Orvik
