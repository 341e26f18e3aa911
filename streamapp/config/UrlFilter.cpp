/*
 * Rewrites a request URL into the live form in the caller's buffer, or answers null to refuse it.
 * The filter method classifies the URL and copies VOD ones through unchanged; the others go to
 * aliasStep, which tries the registered aliases, then the bare "/" path, and leaves the rest to
 * rewriteStep. A form that rewriteStep does not know is also copied through, so a refusal is kept
 * for malformed input. The alias map is the only shared state, and its lock is held just for the
 * insertion or the lookup.
 */
#include "streamapp/config/UrlFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "net/NetFramework/StrParser.h"
#include "streamapp/rtsp/RtspDefine.h"
#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/RtspUrlParser.h"

namespace Orvik {
namespace StreamApp {

namespace {

const char* logModule = "UrlFilter";
const char scheme[] = "rtsp://";
// sizeof counts the terminating NUL, hence the minus one: 7 characters.
const size_t schemeLength = sizeof(scheme) - 1;
const char liveForm[] = "cam/realmonitor?channel=%d&subtype=%d";
// Channel numbers are 16-bit; larger ones are refused, never wrapped.
const uint64_t maxChannel = 65535;

// Copies text as text, cut to size - 1 characters.
char* copyOut(const std::string& text, char* out, int size)
{
    if (size <= 0) {
        return nullptr;
    }
    size_t length = std::min(text.size(), static_cast<size_t>(size - 1));
    memcpy(out, text.data(), length);
    out[length] = '\0';
    return out;
}

// The head must already end in a slash. The tail needs at most 56 bytes: 33 of fixed text, two
// ints of up to 11 characters each and the NUL.
std::string liveUrl(const std::string& head, int channel, int subtype)
{
    char tail[64];
    snprintf(tail, sizeof(tail), liveForm, channel, subtype);
    return head + tail;
}

// Where the host part of an "rtsp://" URL begins, or npos when the URL has
// another scheme or is shorter than it.
size_t hostStart(const char* url)
{
    if (strlen(url) < schemeLength || strncasecmp(url, scheme, schemeLength) != 0) {
        return std::string::npos;
    }
    return schemeLength;
}

// A number after the position; false (logged) when none or out of range.
bool readChannelNumber(NetFramework::StrParser& parser, uint64_t& number)
{
    number = parser.GetUInt64();
    if (parser.GetParseStatus() != 0) {
        RTSP_LOG(nullptr, logModule, Error, "parser failed, status=%d.\n", parser.GetParseStatus());
        return false;
    }
    // Compared at 64 bits, before the callers narrow the value to int: 65535 passes and 65536 is
    // refused.
    if (number > maxChannel) {
        RTSP_LOG(nullptr, logModule, Error, "channel number %llu out of range.\n",
                 static_cast<unsigned long long>(number));
        return false;
    }
    return true;
}

} // namespace

// The path is matched exactly against everything from the first slash after the host, query
// included. It therefore needs its leading slash: "/live1" can match, "live1" cannot, and a
// request for "/live1?x=1" does not find "/live1". Adding a path again replaces its target.
int UrlFilter::addUrlMap(const char* path, int channel, int subtype)
{
    if (path == nullptr || channel < 0 || subtype < 0) {
        RTSP_LOG(this, logModule, Error, "Invalid paramter\n");
        return -1;
    }
    Infra::CGuard guard(m_lock);
    m_aliases[path] = Target{channel, subtype};
    return 0;
}

char* UrlFilter::filter(const char* reqUrl, char* realUrl, int size)
{
    if (reqUrl == nullptr || realUrl == nullptr || size <= 0) {
        RTSP_LOG(this, logModule, Error, " invalid parameter, reqUrl=%p, realUrl=%p\n",
                 static_cast<const void*>(reqUrl), static_cast<void*>(realUrl));
        return nullptr;
    }
    RtspUrlInfo info;
    if (!CRtspUrlParser::parseUrl(reqUrl, info)) {
        RTSP_LOG(this, logModule, Error, "parser reqUrl %s failed.", CRtspUrlParser::redacted(reqUrl).c_str());
        // A failed parse does not end the filtering: the URL goes on as an unknown type, since an
        // alias or one of the other conventions may still match it.
        info.urlType = urlUnknown;
    }
    // VOD URLs leave here, so an alias with the same path has no effect on them.
    if (info.urlType == urlVod) {
        return copyOut(reqUrl, realUrl, size);
    }
    if (aliasStep(reqUrl, realUrl, size) == nullptr) {
        RTSP_LOG(this, logModule, Error, "pre filter failed, reqUrl=%s\n", CRtspUrlParser::redacted(reqUrl).c_str());
        return nullptr;
    }
    return realUrl;
}

char* UrlFilter::aliasStep(const char* reqUrl, char* realUrl, int size)
{
    size_t host = hostStart(reqUrl);
    if (host == std::string::npos) {
        RTSP_LOG(this, logModule, Error, "not an rtsp url, reqUrl=%s\n", CRtspUrlParser::redacted(reqUrl).c_str());
        return nullptr;
    }
    const char* slash = strchr(reqUrl + host, '/');
    if (slash != nullptr) {
        std::string head(reqUrl, slash);
        std::string path(slash);
        // -1 stands for no match; it cannot collide with a registered target because addUrlMap
        // refuses negative channels.
        Target target{-1, -1};
        {
            Infra::CGuard guard(m_lock);
            auto found = m_aliases.find(path);
            if (found != m_aliases.end()) {
                // Copied out so that the lock is released before the URL is built, and a
                // concurrent addUrlMap cannot change the target in use.
                target = found->second;
            }
        }
        if (target.channel >= 0) {
            return copyOut(liveUrl(head + "/", target.channel, target.subtype), realUrl, size);
        }
        // Reached only when no alias is registered for "/", so the host can override this default
        // of channel 1, subtype 0.
        if (path == "/") {
            return copyOut(liveUrl(head + "/", 1, 0), realUrl, size);
        }
    }
    switch (rewriteStep(reqUrl, realUrl, size)) {
    case rewritten:
        return realUrl;
    case unknownForm:
        return copyOut(reqUrl, realUrl, size);
    default:
        return nullptr;
    }
}

// Tests the known forms in a fixed order, and the first marker found decides. Once a marker is
// found, a bad number refuses the URL instead of trying the next form.
UrlFilter::Rewrite UrlFilter::rewriteStep(const char* reqUrl, char* realUrl, int size)
{
    size_t host = hostStart(reqUrl);
    if (host == std::string::npos) {
        return refused;
    }
    const char* slash = strchr(reqUrl + host, '/');
    if (slash == nullptr) {
        // Nothing follows the scheme, so there is no host to build a live URL on.
        if (reqUrl[host] == '\0') {
            RTSP_LOG(this, logModule, Error, "unknown req url, %s\n", CRtspUrlParser::redacted(reqUrl).c_str());
            return refused;
        }
        copyOut(std::string(reqUrl) + "/cam/realmonitor?channel=1&subtype=0", realUrl, size);
        return rewritten;
    }
    // Here the head keeps its slash, unlike in aliasStep, so it can go to liveUrl as it is.
    std::string head(reqUrl, slash + 1);
    RTSP_LOG(this, logModule, Info, "URL HEAD: %s.\n", CRtspUrlParser::redacted(head).c_str());
    NetFramework::StrParser parser(slash + 1);
    if (parser.FindString("media/") >= 0) {
        // Steps over the marker so that the channel number is read next; "media/3/1" gives channel
        // 3, subtype 1.
        parser.GetChars(static_cast<int>(strlen("media/")), nullptr, 0);
        uint64_t a = 0;
        if (!readChannelNumber(parser, a)) {
            return refused;
        }
        if (parser.SeekChar('/') < 0) {
            RTSP_LOG(this, logModule, Error, "req_url=%s.\n", CRtspUrlParser::redacted(reqUrl).c_str());
            return refused;
        }
        parser.MatchChar('/');
        uint64_t b = 0;
        if (!readChannelNumber(parser, b)) {
            return refused;
        }
        copyOut(liveUrl(head, static_cast<int>(a), static_cast<int>(b)), realUrl, size);
        return rewritten;
    }
    if (parser.FindString("PSIA/Streaming/channels/") >= 0) {
        parser.GetChars(static_cast<int>(strlen("PSIA/Streaming/channels/")), nullptr, 0);
        uint64_t n = 0;
        if (!readChannelNumber(parser, n)) {
            return refused;
        }
        // One number carries both values, the subtype in its last two digits: 301 gives channel 3,
        // subtype 1, and 1602 gives channel 16, subtype 2.
        copyOut(liveUrl(head, static_cast<int>(n / 100), static_cast<int>(n % 100)), realUrl, size);
        return rewritten;
    }
    // Already the live form: copied as it is, without checking its channel or subtype here.
    if (parser.FindString("cam/realmonitor?channel=") >= 0) {
        copyOut(reqUrl, realUrl, size);
        return rewritten;
    }
    RTSP_LOG(this, logModule, Error, "unknown req url, %s\n", CRtspUrlParser::redacted(reqUrl).c_str());
    return unknownForm;
}

} // namespace StreamApp
} // namespace Orvik
