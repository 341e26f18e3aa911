/*
 * Works out which stream a request asks for, creates the module for an auth type, and logs users
 * in with a check of their right to that stream. readRequest leaves the stream and the URI in
 * members and login reads the stream from there, so a request must be read before its login. The
 * channel flag steers both steps and has to be set before the request is read. A stream given to
 * fixStream replaces the one in the URL from the next readRequest on. The free functions at the
 * end take Basic credentials apart and mask credentials for the log.
 */
#include "streamapp/authcenter/AuthModule.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Component/Client.h"
#include "base/Component/ComPtr.h"
#include "base/Utils/Base64.h"
#include "streamapp/authcenter/AlterAuth.h"
#include "streamapp/authcenter/BasicAuth.h"
#include "streamapp/authcenter/DigestAuth.h"
#include "streamapp/config/RtspSvrSessionConfig.h"
#include "streamapp/host/UserManager.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamsvr/util/LogRedact.h"

namespace Orvik {
namespace StreamApp {

namespace {

const char logModule[] = "AuthModule";
#define AUTH_LOG(severity, format, ...) RTSP_LOG(nullptr, logModule, severity, format, ##__VA_ARGS__)

// Searches the given length only, where strcasestr would run on past the URL into the rest of the
// request. Adding wordLength to i, not subtracting it from length, keeps the unsigned test right
// for a word longer than the text.
const char* findNoCase(const char* text, size_t length, const char* word)
{
    size_t wordLength = strlen(word);
    for (size_t i = 0; i + wordLength <= length; ++i) {
        if (strncasecmp(text + i, word, wordLength) == 0) {
            return text + i;
        }
    }
    return nullptr;
}

} // namespace

bool authStreamOf(const char* request, AuthStream& stream)
{
    stream = AuthStream();
    const char* start = request != nullptr ? strcasestr(request, "rtsp://") : nullptr;
    if (start == nullptr) {
        return false;
    }
    size_t length = strcspn(start, "\r\n;, ");
    if (findNoCase(start, length, "realmonitor") != nullptr) {
        stream.live = true;
    } else if (findNoCase(start, length, "playback") != nullptr) {
        stream.playback = true;
    }
    const char* key = findNoCase(start, length, "channel=");
    if (key != nullptr) {
        const char* digits = key + strlen("channel=");
        const char* end = digits;
        // Five digits at most, so strtol cannot overflow. In "channel=123456" the scan stops
        // before the 6, which is neither the end nor "&", and the channel stays -1; 65536 has five
        // digits but fails the 0xFFFF test.
        while (end < start + length && isdigit(static_cast<unsigned char>(*end)) && end - digits < 5) {
            ++end;
        }
        // The end of the URL is tested first, because *end there is already the character that
        // stopped the URL.
        bool ends = end == start + length || *end == '&';
        long value = end > digits ? strtol(std::string(digits, end).c_str(), nullptr, 10) : -1;
        if (end > digits && ends && value <= 0xFFFF) {
            stream.channel = static_cast<int32_t>(value);
        }
    }
    return true;
}

bool requestStreamOf(const char* request, AuthStream& stream, bool& hostParsed)
{
    using StreamSvr::redactedForLog;
    stream = AuthStream();
    hostParsed = false;
    if (request == nullptr) {
        return false;
    }
    // Cut to the first line, so that a URL in a later header is not taken for the requested one.
    std::string line(request, strcspn(request, "\r\n"));
    const char* start = strcasestr(line.c_str(), "rtsp://");
    if (start == nullptr) {
        AUTH_LOG(Error, "locate request:%s error \n", redactedForLog(line).c_str());
        AUTH_LOG(Error, "get_url_info fail,request=%s \n", redactedForLog(line).c_str());
        return false;
    }
    char url[1024] = {};
    size_t length = strcspn(start, "\r\n;, ");
    // At most 1023 characters pass, which leaves the last zero of url as the terminator.
    if (length >= sizeof(url)) {
        AUTH_LOG(Error, "consumesentence request: %s error \n", redactedForLog(line).c_str());
        AUTH_LOG(Error, "get_url_info fail,request=%s \n", redactedForLog(line).c_str());
        return false;
    }
    memcpy(url, start, length);
    // A local copy, so the procedure tested for being set is the one then called.
    RtspSvrSessionConfig config = currentRtspSvrSessionConfig();
    char mapped[1024] = {};
    bool ok = true;
    if (!config.RtspSvrConfigSrcTypeProc.empty()) {
        // Only the result 2 counts as failure here. When this procedure is set, the URL map is not
        // asked at all.
        if (config.RtspSvrConfigSrcTypeProc(url, mapped, sizeof(mapped) - 1) == 2) {
            AUTH_LOG(Error, "srcTypeProc failed, url:%s \n", redactedForLog(url).c_str());
            ok = false;
        }
    } else if (!config.RtspSvrConfigUrlMapProc.empty()) {
        if (config.RtspSvrConfigUrlMapProc(url, mapped, sizeof(mapped)) == nullptr) {
            AUTH_LOG(Error, "urlMapProc failed, url:%s \n", redactedForLog(url).c_str());
            ok = false;
        }
    } else {
        memcpy(mapped, url, sizeof(url));
    }
    // The URL map is given the whole buffer, so the terminator is put back before the text is
    // read.
    mapped[sizeof(mapped) - 1] = '\0';
    if (ok && !config.RtspSvrConfigUrlParserProc.empty()) {
        // Set before the call, so it also holds when the parser fails or finds no known type;
        // login then answers loginChannelUnknown, not loginRightDenied.
        hostParsed = true;
        RtspUrlInfo info;
        if (config.RtspSvrConfigUrlParserProc(mapped, &info) != 0) {
            AUTH_LOG(Error, "urlParserProc failed, url:%s \n", redactedForLog(mapped).c_str());
            ok = false;
        } else if (info.urlType == urlLive) {
            stream.live = true;
            stream.channel = info.liveChannel;
        } else if (info.urlType == urlVod) {
            stream.playback = true;
            stream.channel = info.vodInfo.channel;
        } else {
            AUTH_LOG(Error, "urlParserProc success but urltype = urlTypeUnknown \n");
        }
    } else if (ok) {
        authStreamOf(mapped, stream);
    }
    if (!ok) {
        AUTH_LOG(Error, "get_url_info fail,request=%s \n", redactedForLog(line).c_str());
    }
    return ok;
}

// The caller owns the returned module and ends it with release(). After the range checks, the
// default case is reached by type 0 alone.
IAuthModule* CAuthModule::create(int authType, int accountType)
{
    if (authType < 0 || authType > 3) {
        AUTH_LOG(Error, "invalid authType:%d\n", authType);
        return nullptr;
    }
    if (accountType < 0 || accountType >= 2) {
        AUTH_LOG(Error, "invalid accountType:%d\n", accountType);
        return nullptr;
    }
    switch (authType) {
    case 1:
        AUTH_LOG(Info, "create Basic Auth Module\n");
        return new CBasicAuth(accountType);
    case 2:
        return new CDigestAuth(accountType);
    case 3:
        AUTH_LOG(Info, "create CAlterAuth Module\n");
        return new CAlterAuth(accountType);
    default:
        return new CAuthModule(accountType);
    }
}

CAuthModule::CAuthModule(int accountType)
    : m_accountType(accountType)
{
}

int CAuthModule::getChallenge(AuthHeader headers[maxChallenges], int& count)
{
    // The result 0, not the count, says that no challenge is needed: one pair with an empty value
    // is filled all the same.
    headers[0] = { "WWW-Authenticate", "" };
    count = 1;
    return 0;
}

int CAuthModule::verify(const char*, const char*) { return verifyAccepted; }

int CAuthModule::setRequest(const char*, int) { return 0; }

// Only for modules made with new; the two that CAlterAuth holds as members must never be released
// this way.
void CAuthModule::release() { delete this; }

int CAuthModule::setChannelAuth(int flag)
{
    // Turning this on after the request was read leaves the stream unknown, and login then refuses
    // with loginRightDenied unless a stream was fixed.
    m_channelAuth = flag != 0;
    return 0;
}

void CAuthModule::fixStream(const AuthStream& stream, bool hostParsed)
{
    m_streamFixed = true;
    m_fixedStream = stream;
    m_fixedHostParsed = hostParsed;
}

int CAuthModule::verifyResultOf(int loginResult)
{
    switch (loginResult) {
    case loginAccepted:
        return verifyAccepted;
    case loginRightDenied:
        return verifyRightDenied;
    case loginChannelUnknown:
        return verifyChannelUnknown;
    // loginFailed and any unlisted value end as a failed login, never as accepted.
    default:
        return verifyLoginFailed;
    }
}

int CAuthModule::readRequest(const char* request, int length)
{
    // Cleared first, so that a request that cannot be read does not inherit the stream or URI of
    // the one before.
    m_stream = AuthStream();
    m_hostParsed = false;
    m_requestUri.clear();
    if (request == nullptr || length <= 0) {
        AUTH_LOG(Error, "args request:%p, len:%d \n", static_cast<const void*>(request), length);
        return -1;
    }
    std::string text(request, strnlen(request, static_cast<size_t>(length)));
    size_t lineEnd = text.find_first_of("\r\n");
    std::string line = text.substr(0, lineEnd);
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    if (first != std::string::npos && last > first) {
        m_requestUri = line.substr(first + 1, last - first - 1);
    }
    if (m_streamFixed) {
        m_stream = m_fixedStream;
        m_hostParsed = m_fixedHostParsed;
        return 0;
    }
    // The host's procedures are asked only when the right is checked.
    if (!m_channelAuth) {
        return 0;
    }
    return requestStreamOf(line.c_str(), m_stream, m_hostParsed) ? 0 : -1;
}

void CAuthModule::noteClientAddress(const char* clientAddress)
{
    // A null or empty address keeps the one noted earlier.
    if (clientAddress != nullptr && *clientAddress != '\0') {
        m_clientAddress = clientAddress;
    }
}

int CAuthModule::login(Manager::LoginRequest& request, bool onvifAccount)
{
    request.clientType = "RtspClient";
    request.accountKind = onvifAccount ? "Onvif" : "";
    request.clientAddress = m_clientAddress;
    Component::ServerInfo info = Manager::makeLoginInfo(request);
    const char* classId = onvifAccount ? "Local.SHA-1" : "Local";
    Component::TComPtr<Manager::IUserManager> manager
        = Component::getComponentInstance<Manager::IUserManager>(Component::ClassID { classId }, info);
    // The login comes before any channel test, so a failed one returns loginFailed whatever the
    // stream.
    if (manager.get() == nullptr) {
        AUTH_LOG(Error, "login of user %s (%s) failed\n", request.userName.c_str(), classId);
        return loginFailed;
    }
    Component::IClient* client = manager.getClient();
    if (client == nullptr) {
        AUTH_LOG(Error, "get client failed! user:%s\n", request.userName.c_str());
        return loginFailed;
    }
    if (!m_channelAuth) {
        return loginAccepted;
    }
    // Must precede the general test below, which would turn this case into loginRightDenied.
    if (m_stream.channel < 0 && m_hostParsed) {
        AUTH_LOG(Error, "checkAuthorityString failed! m_channel=INVAILD_AUTH_CHN\n");
        return loginChannelUnknown;
    }
    // Refused, not let through unchecked: any valid login would reach a stream whose channel or kind is unknown.
    if (m_stream.channel < 0 || (!m_stream.live && !m_stream.playback)) {
        AUTH_LOG(Error, "checkAuthorityString failed! user:%s, unknown channel\n", request.userName.c_str());
        return loginRightDenied;
    }
    char right[32];
    // Live channel 3 asks for "Monitor_03", playback channel 12 for "Replay_12". The width 2 pads
    // but does not cut: 123 gives "Monitor_123".
    snprintf(right, sizeof(right), m_stream.live ? "Monitor_%02d" : "Replay_%02d", m_stream.channel);
    if (!client->checkAuthorityString(right)) {
        AUTH_LOG(Error, "checkAuthorityString failed! user:%s, m_channel:%s\n", request.userName.c_str(), right);
        return loginRightDenied;
    }
    AUTH_LOG(Info, "checkAuthorityString success ! user:%s, m_channel:%s\n", request.userName.c_str(), right);
    return loginAccepted;
}

bool decodeBasicCredentials(const std::string& encoded, std::string& user, std::string& password)
{
    const size_t limit = 1023;
    size_t size = Utils::base64DecodedSize(encoded.c_str());
    // A size of 0 wraps round to a huge value and is refused here too, so the buffer below has at
    // least one byte.
    if (size - 1 > limit) {
        AUTH_LOG(Error, "no support so much(%zu BYTES) auth info!\n", size - 1);
        return false;
    }
    std::vector<uint8_t> decoded(size);
    int32_t count = Utils::decodeBase64(decoded.data(), encoded.c_str());
    // A negative count must not reach the size_t cast, where it would become an enormous length.
    std::string pair(reinterpret_cast<const char*>(decoded.data()), static_cast<size_t>(count > 0 ? count : 0));
    // Split at the first colon, so a password may hold more: "ann:a:b" gives user "ann" and
    // password "a:b". On failure user and password are left untouched.
    size_t colon = pair.find(':');
    if (count <= 0 || colon == std::string::npos) {
        AUTH_LOG(Error, "get_auth_info failed\n");
        return false;
    }
    user = pair.substr(0, colon);
    password = pair.substr(colon + 1);
    return true;
}

bool basicCredentialsOf(const char* credentials, std::string& encoded)
{
    if (credentials == nullptr) {
        return false;
    }
    const char* value = strcasestr(credentials, "Basic ");
    if (value != nullptr) {
        // Skips the 6 characters of "Basic ", then any further blanks, which would otherwise end
        // the value at once and leave it empty.
        value += 6;
        while (*value == ' ') {
            ++value;
        }
    } else if ((value = strcasestr(credentials, "authbasic=")) != nullptr) {
        value += 10;
    } else {
        return false;
    }
    encoded.assign(value, strcspn(value, "& \r\n"));
    // Longer text is cut, not refused; whether the rest still decodes is for
    // decodeBasicCredentials to find out.
    if (encoded.size() > basicTextLimit) {
        encoded.resize(basicTextLimit);
    }
    return true;
}

std::string maskedCredentials(const char* credentials)
{
    if (credentials == nullptr) {
        return "(null)";
    }
    // The scheme word only: what follows it is secret.
    size_t scheme = strcspn(credentials, " =\r\n");
    // "Digest username=..." is logged as "Digest ***". The cap of 16 limits what is written when
    // the text has none of the stop characters.
    return std::string(credentials, std::min<size_t>(scheme, 16)) + " ***";
}

} // namespace StreamApp
} // namespace Orvik
