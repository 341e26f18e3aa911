/*
 * Builds the signed JSON bodies the requests send and reads the values that come back. A body gets
 * the time, a random nonce and a signature over the parameters, these two and the application
 * secret. The secret enters the signature but is not written into the body. The remaining
 * functions turn JSON values, id arrays and IPv4 addresses into plain text or numbers, and report
 * unusable input by false or an empty result.
 */
#include "window/reporter/reporter/Reporter.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/Infra3/Time.h"
#include "base/Utils/Md5.h"
#include "window/reporter/ReporterLog.h"
#include "window/reporter/reporter/ReporterSettings.h"

namespace Orvik {
namespace TVCommon {

namespace {

const char nonceAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t nonceLength = 32;

bool readJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    return Json::parseFromStream(builder, stream, &value, &errors);
}

} // namespace

// Seeded once from the system: srand with the milliseconds before each report would repeat nonces and ids.
CReporter::CReporter() : m_random(std::random_device{}())
{
    ReporterSettings settings = readReporterSettings(defaultAppSecret);
    m_appSecret = settings.appSecret;
    m_addressMask = settings.addressMask;
}

std::string CReporter::newNonce()
{
    // Both ends are included: the array has 62 characters and a terminator, so 63 - 2 = 61 is the
    // last valid index.
    std::uniform_int_distribution<size_t> pick(0, sizeof(nonceAlphabet) - 2);
    // Each draw changes the generator's state, and requests may come from several threads. newId
    // takes the same lock.
    std::lock_guard<std::mutex> guard(m_randomLock);
    std::string nonce(nonceLength, '0');
    for (char& c : nonce) {
        c = nonceAlphabet[pick(m_random)];
    }
    return nonce;
}

int CReporter::newId()
{
    // Gives 0 to 999, so ids can repeat between requests.
    std::uniform_int_distribution<int> pick(0, 999);
    std::lock_guard<std::mutex> guard(m_randomLock);
    return pick(m_random);
}

std::string CReporter::createSign(const ParamMap& params, int64_t time, const std::string& nonce) const
{
    std::string joined;
    // For cid 0, did d1, time 100, nonce N and secret S the signed text is
    // "cid:0,did:d1,time:100,nonce:N,appSecret:S". Order and separators are part of the signature,
    // so changing them changes the hash.
    for (const auto& param : params) {
        if (!joined.empty()) {
            joined += ",";
        }
        joined += param.first + ":" + param.second;
    }
    // Holds at most 33 characters, with 20 for the longest 64-bit number; the nonce is added
    // outside it.
    char tail[128];
    snprintf(tail, sizeof(tail), ",time:%" PRId64 ",nonce:", time);
    std::string text = joined + tail + nonce + ",appSecret:" + m_appSecret;
    Utils::CMd5 md5;
    md5.update(text.data(), text.size());
    char hash[32];
    md5.hex(hash);
    // The length is given because 32 hex digits fill the array and leave no room for a terminator.
    return std::string(hash, sizeof(hash));
}

std::string CReporter::createPostBody(const ParamMap* params)
{
    REPORTER_LOG(4, "createPostBody>IN\n");
    if (params == nullptr) {
        REPORTER_LOG(1, "paramList is a null pointer!\n");
        return std::string();
    }
    Json::Value root(Json::objectValue);
    Json::Value& members = root["params"] = Json::Value(Json::objectValue);
    for (const auto& param : *params) {
        members[param.first] = param.second;
    }
    // Time and nonce are taken once and used both in the body and in the signature; reading them
    // twice could make the two differ.
    const int64_t time = static_cast<int64_t>(Infra::CTime::currentUtcSeconds());
    const std::string nonce = newNonce();
    Json::Value& system = root["system"];
    system["ver"] = protocolVersion;
    system["appId"] = applicationId;
    system["time"] = Json::Int64(time);
    system["nonce"] = nonce;
    system["sign"] = createSign(*params, time, nonce);
    root["id"] = newId();
    std::string body = Json::StyledWriter().write(root);
    REPORTER_LOG(4, "createPostBody>OUT\n");
    return body;
}

bool CReporter::parseResponseBody(const std::string& body, std::string& data)
{
    Json::Value root;
    // The object test must come before the member access below, which jsoncpp does not allow on
    // values such as numbers or strings.
    if (!readJson(body, root) || !root.isObject()) {
        REPORTER_LOG(1, "parseResponseBody>fail>body is no JSON object\n");
        return false;
    }
    const Json::Value& msg = root["msg"];
    if (!msg.isString() || msg.asString() != "success") {
        REPORTER_LOG(1, "parseResponseBody>fail>msg:%s\n", msg.isString() ? msg.asCString() : "");
        return false;
    }
    const Json::Value& value = root["data"];
    if (value.isObject()) {
        data = Json::FastWriter().write(value);
    } else if (value.isArray()) {
        REPORTER_LOG(1, "parseResponseBody>fail>data is an array\n");
        return false;
    } else {
        // A missing or null data gives an empty text and still counts as success; a number 5 gives
        // "5". Arrays were turned away above because asString cannot convert them.
        data = value.asString();
    }
    return true;
}

bool CReporter::decimalValue(const std::string& text, int& value)
{
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    long long number = strtoll(text.c_str(), &end, 10);
    // 3000000000 fits a long long but not an int and is rejected, leaving value unchanged. Text
    // without leading digits reads as 0, so callers test for empty text first.
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

std::string CReporter::getJsonValue(const Json::Value& object, const std::string& name)
{
    if (!object.isObject() || !object.isMember(name)) {
        return std::string();
    }
    const Json::Value& value = object[name];
    if (value.isString()) {
        return value.asString();
    }
    // True for numbers that fit an int; 3000000000, 4.5 and booleans give the empty text, the same
    // as a missing member.
    if (value.isInt()) {
        return std::to_string(value.asInt());
    }
    return std::string();
}

std::vector<std::string> CReporter::parseJsonArray(const std::string& text)
{
    std::vector<std::string> ids;
    Json::Value root;
    if (!readJson(text, root) || !root.isArray()) {
        REPORTER_LOG(1, "parse json failed>json:%s\n", text.c_str());
        return ids;
    }
    // Elements of other kinds are skipped: ["a",7,null] gives "a" and "7". Duplicates stay in the
    // list.
    for (const Json::Value& element : root) {
        if (element.isString()) {
            ids.push_back(element.asString());
        } else if (element.isInt()) {
            ids.push_back(std::to_string(element.asInt()));
        }
    }
    return ids;
}

std::string CReporter::encodeIp(const std::string& address, uint32_t mask)
{
    // INADDR_NONE stands for a text inet_addr cannot read, so 255.255.255.255 counts as one.
    const in_addr_t parsed = inet_addr(address.c_str());
    if (parsed == INADDR_NONE || parsed == 0) {
        REPORTER_LOG(1, "invalid IP!!!>%s\n", address.c_str());
        return std::string();
    }
    uint32_t masked = ntohl(parsed) ^ mask;
    return std::to_string(static_cast<int32_t>(masked));
}

} // namespace TVCommon
} // namespace Orvik
