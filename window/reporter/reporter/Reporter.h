// The base of the statistics reporter: the signed request body, the service's
// answer, and the small readers the requests share.
//
// Threads: the calling threads and the limit thread; the generator of nonces
// and ids is guarded by its own lock, everything else is fixed after
// construction or stateless.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace Orvik {
namespace TVCommon {

using ParamMap = std::map<std::string, std::string>;

class CReporter {
public:
    static constexpr const char* protocolVersion = "1.0";
    static constexpr const char* applicationId = "tv_reserved";
    static constexpr const char* defaultAppSecret = "3e7a0f5b2d9c8e1a6b4f7c0d3a5e9b28";
    static constexpr const char* userAgent = "Tarvelle-Client";

    // Reads the secret and the address mask from the settings.
    CReporter();
    virtual ~CReporter() = default;
    CReporter(const CReporter&) = delete;
    CReporter& operator=(const CReporter&) = delete;

    void setBaseUrl(const std::string& url) { m_baseUrl = url; }
    const std::string& baseUrl() const { return m_baseUrl; }
    void setRequestTimeout(int milliseconds) { m_timeoutMs = milliseconds; }
    int requestTimeout() const { return m_timeoutMs; }

    // MD5 over "params,time:T,nonce:N,appSecret:S", 32 lower-case hex.
    std::string createSign(const ParamMap& params, int64_t time, const std::string& nonce) const;
    // The styled JSON body; empty without a map.
    std::string createPostBody(const ParamMap* params);
    // True when the body is an object whose "msg" is "success"; data is
    // "data" as compact JSON when an object, else its text. Answers of
    // other shapes fail.
    static bool parseResponseBody(const std::string& body, std::string& data);
    // The member's integer or string value as text; empty when missing, of
    // another type or beyond int.
    static std::string getJsonValue(const Json::Value& object, const std::string& name);
    // Integer elements as decimal text and string elements; anything else
    // skipped. Text that is no JSON array gives an empty list.
    static std::vector<std::string> parseJsonArray(const std::string& text);
    // The IPv4 address in host order, xor the mask, as signed decimal; empty
    // for anything else and for 0.0.0.0.
    static std::string encodeIp(const std::string& address, uint32_t mask);
    std::string encodeIp(const std::string& address) const { return encodeIp(address, m_addressMask); }

    // The decimal value of a text as atoi reads it; false beyond int.
    static bool decimalValue(const std::string& text, int& value);

protected:
    std::string newNonce();
    int newId();

    std::string m_baseUrl;
    int m_timeoutMs = 3000;

private:
    std::string m_appSecret;
    uint32_t m_addressMask = 0;
    std::mutex m_randomLock;
    std::mt19937 m_random;
};

} // namespace TVCommon
} // namespace Orvik
