#include "streamsvr/util/LogRedact.h"

#include <strings.h>

#include <cstring>

namespace Orvik {
namespace StreamSvr {

namespace {

const char authorization[] = "Authorization:";
const char authbasic[] = "authbasic=";

void maskAuthorization(std::string& text)
{
    const size_t nameLength = sizeof(authorization) - 1;
    for (size_t at = 0; at + nameLength <= text.size(); ++at) {
        if (strncasecmp(text.c_str() + at, authorization, nameLength) != 0) {
            continue;
        }
        size_t value = at + nameLength;
        size_t end = text.find_first_of("\r\n", value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, " ***");
        at = value;
    }
}

void maskAuthbasic(std::string& text)
{
    const size_t keyLength = sizeof(authbasic) - 1;
    for (size_t at = 0; at + keyLength <= text.size(); ++at) {
        if (strncasecmp(text.c_str() + at, authbasic, keyLength) != 0) {
            continue;
        }
        size_t value = at + keyLength;
        size_t end = text.find_first_of("& \t\r\n", value);
        text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
        at = value;
    }
}

// The part before "@" within an authority that starts at authority.
size_t maskAuthority(std::string& text, size_t authority)
{
    size_t end = text.find_first_of("/ \t\r\n?#", authority);
    if (end == std::string::npos) {
        end = text.size();
    }
    size_t at = text.rfind('@', end);
    if (at != std::string::npos && at >= authority && at < end) {
        text.replace(authority, at - authority, "***");
        return authority + 3;
    }
    return end;
}

// "scheme://user:pass@host", or a text that is an authority and path alone.
void maskUserInfo(std::string& text)
{
    size_t scheme = text.find("://");
    if (scheme == std::string::npos) {
        maskAuthority(text, 0);
        return;
    }
    for (; scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        maskAuthority(text, scheme + 3);
    }
}

} // namespace

std::string redactedForLog(const std::string& text)
{
    std::string result = text;
    maskAuthorization(result);
    maskAuthbasic(result);
    maskUserInfo(result);
    return result;
}

} // namespace StreamSvr
} // namespace Orvik
