/*
 * Reads the path of an RTSP URL into a description of what to stream: a live channel and subtype,
 * or a recording named by token, by file, or by channel and time. parseContent runs the steps in a
 * fixed order on one RtspUrlInfo: it checks the parameter names, strips the extra parameters,
 * picks the URL type and then reads the keys, each step working on the content the former one
 * left. Playback tokens and file names must pass safePlaybackName before they are stored.
 * namesUnsafePlayback applies the same name test to a whole URL without parsing it.
 */
#include "streamapp/rtsp/RtspUrlParser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "streamapp/rtsp/RtspLog.h"
#include "streamsvr/util/HexDigit.h"
#include "streamsvr/util/LogRedact.h"

#define URL_LOG(severity, format, ...) RTSP_LOG(nullptr, "RtspUrlParser", severity, format, ##__VA_ARGS__)

namespace Orvik {
namespace StreamApp {

namespace {

// Caps how much of a parameter name is compared and logged; a longer name is judged by its first
// 15 characters.
const size_t maxExpandKey = 15;

bool isExpandKey(const std::string& key)
{
    for (const char* known : urlExpandKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

// Every '&' after the first character starts a known "key=".
bool checkExpand(const std::string& content)
{
    for (size_t amp = content.find('&', 1); amp != std::string::npos; amp = content.find('&', amp + 1)) {
        size_t equals = content.find('=', amp + 1);
        if (equals == std::string::npos) {
            URL_LOG(Error, "invalid expand info!\n");
            return false;
        }
        // The key runs to the next '=', even across another '&', so "a&b&c=1" yields the key "b&c"
        // and not "b".
        std::string key = content.substr(amp + 1, std::min(equals - amp - 1, maxExpandKey));
        if (!isExpandKey(key)) {
            URL_LOG(Error, "undefined expand: [%s] ,please check legal url!\n", key.c_str());
            return false;
        }
    }
    return true;
}

// The text without the parameter that starts at position.
bool removeExpand(const std::string& text, long position, std::string& result)
{
    // A negative position is what findFrom gives for an absent key.
    if (position < 0) {
        URL_LOG(Error, "invalid expand info offset:%ld!\n", position);
        return false;
    }
    if (position >= CRtspUrlParser::maxContent) {
        URL_LOG(Error, " dest buffer length is to short, need %ld, actual:%d\n", position, CRtspUrlParser::maxContent);
        return false;
    }
    size_t start = static_cast<size_t>(position);
    size_t next = text.find('&', start);
    // One '&' must go with the parameter. At the start it is the one behind, and without one
    // nothing would remain, which is refused. In the middle, "a=1&proto=x&b=2" with position 4
    // becomes "a=1&b=2". At the end, the '&' in front goes, so "a=1&proto=x" becomes "a=1".
    // Callers pass the same string as text and result, which works because each new value is built
    // completely before it is assigned.
    if (start == 0) {
        if (next == std::string::npos) {
            URL_LOG(Error, "invalid remove expand info process! content:%s\n", CRtspUrlParser::redacted(text).c_str());
            return false;
        }
        result = text.substr(next + 1);
    } else if (next != std::string::npos) {
        result = text.substr(0, start) + text.substr(next + 1);
    } else {
        result = text.substr(0, start - 1);
    }
    return true;
}

long findFrom(const std::string& text, const char* key)
{
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : static_cast<long>(at);
}

// Reads info.format and leaves it as it was; the shortened text goes to info.content only when
// every step succeeded. Each key is searched for after the previous removal, because a removal
// shifts the offsets behind it.
bool stripExpand(RtspUrlInfo& info)
{
    std::string text = info.format;
    if (text.find("proxy=") != std::string::npos) {
        URL_LOG(Error, "Rtsp url parser don't support this format:%s\n", CRtspUrlParser::redacted(text).c_str());
        return false;
    }
    long proto = findFrom(text, "proto=");
    if (proto >= 0) {
        const char* rest = text.c_str() + proto;
        // The three tests run in turn without regard to case, and a later match replaces the
        // protocol set by an earlier one.
        if (strcasestr(rest, "Private3") != nullptr || strcasestr(rest, "Orvik3") != nullptr) {
            info.proto = RtspUrlInfo::protoPrivate;
            URL_LOG(Info, "rtsp url contain private expand flag!\n");
        }
        if (strcasestr(rest, "Onvif") != nullptr) {
            info.proto = RtspUrlInfo::protoOnvif;
            URL_LOG(Info, "rtsp url contain onvif expand flag!\n");
        }
        if (strcasestr(rest, "TsOverRtp") != nullptr) {
            info.proto = RtspUrlInfo::protoTsOverRtp;
            URL_LOG(Info, "rtsp url contain TsOverRtp expand flag!\n");
        }
        if (!removeExpand(text, proto, text)) {
            URL_LOG(Error, "remove proto info failed!\n");
            return false;
        }
    }
    // The value is dropped unread; only its removal matters to the later steps.
    long authbasic = findFrom(text, "authbasic=");
    if (authbasic >= 0 && !removeExpand(text, authbasic, text)) {
        URL_LOG(Error, "remove authbasic info failed!\n");
        return false;
    }
    long unicast = findFrom(text, "unicast=");
    if (unicast >= 0) {
        size_t value = static_cast<size_t>(unicast) + strlen("unicast=");
        // Without a following '&' the count becomes larger than the rest of the text, and substr
        // then stops at the end.
        std::string word = text.substr(value, text.find('&', value) - value);
        // The comparison is exact, so "True" is refused like any other word. The flag is stored
        // inverted: unicast=true gives multicast 0.
        if (word == "true") {
            info.multicast = 0;
        } else if (word == "false") {
            info.multicast = 1;
        } else {
            URL_LOG(Error, "invalid unicast value! content:%s\n", CRtspUrlParser::redacted(text).c_str());
            return false;
        }
        if (!removeExpand(text, unicast, text)) {
            URL_LOG(Error, "remove proto info failed!\n");
            return false;
        }
    }
    info.content = text;
    return true;
}

bool findUrlType(RtspUrlInfo& info)
{
    const std::string& content = info.content;
    // The live marker is tested first and so wins over a token or file extension elsewhere in the
    // content. Searching for the extensions from index 1 demands at least one character in front
    // of them.
    if (content.find("cam/realmonitor?channel=") != std::string::npos) {
        info.urlType = urlLive;
    } else if (content.find("token=") != std::string::npos || content.find("cam/playback?channel=") != std::string::npos
        || content.find(".vav", 1) != std::string::npos || content.find(".mp4", 1) != std::string::npos) {
        info.urlType = urlVod;
    } else {
        URL_LOG(Error, "cann't find url type!\n");
        return false;
    }
    URL_LOG(Debug, "url type:%s\n", urlTypeNames[info.urlType]);
    return true;
}

// The decimal number after key in text, from from on; false when the key
// is absent or no number follows it. end: the position after the number.
bool readNumber(const std::string& text, size_t from, const char* key, int32_t& value, size_t* end = nullptr)
{
    size_t at = text.find(key, from);
    if (at == std::string::npos) {
        return false;
    }
    const char* start = text.c_str() + at + strlen(key);
    char* stop = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long number = strtol(start, &stop, 10);
    // Refuses a key without digits and anything beyond 32 bits, as long can be wider than the
    // field. A sign is accepted: "channel=-1" reads as -1.
    if (stop == start || errno != 0 || number < INT32_MIN || number > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(number);
    if (end != nullptr) {
        *end = static_cast<size_t>(stop - text.c_str());
    }
    return true;
}

// "year_month_day_hour_minute_second" after key.
bool readTime(const std::string& text, const char* key, Infra::CTime& time)
{
    size_t at = text.find(key);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // All six fields must convert: "2024_3_5_7_8" gives five, so the answer is false and time
    // keeps its old value.
    if (at == std::string::npos
        || sscanf(text.c_str() + at + strlen(key), "%d_%d_%d_%d_%d_%d", &year, &month, &day, &hour, &minute, &second)
            != 6) {
        return false;
    }
    time = Infra::CTime(year, month, day, hour, minute, second);
    return true;
}

// Both numbers are required, but their order is free because each search starts at marker.
bool readLive(RtspUrlInfo& info, size_t marker)
{
    const std::string& content = info.content;
    if (!readNumber(content, marker, "channel=", info.liveChannel)) {
        URL_LOG(Error, "cann't find channel param, content:%s\n", content.c_str());
        return false;
    }
    size_t end = 0;
    if (!readNumber(content, marker, "subtype=", info.liveSubtype, &end)) {
        URL_LOG(Error, "cann't find subtype param, content:%s\n", content.c_str());
        return false;
    }
    // The subtype must be followed by the end or by '&', so "subtype=0" passes and "subtype=0x" is
    // refused.
    if (end < content.size() && content[end] != '&') {
        URL_LOG(Error, " url content contain unRemoved expand info:%s !\n", content.c_str());
        return false;
    }
    return true;
}

// Channel and start time are required, while a missing or unreadable subtype counts as 0. The kind
// is set last, so a failed read leaves it alone.
bool readPlayback(RtspUrlInfo& info, size_t marker)
{
    const std::string& content = info.content;
    RtspVodInfo& vod = info.vodInfo;
    if (!readNumber(content, marker, "channel=", vod.channel)) {
        URL_LOG(Error, "cann't find channel:%s\n", content.c_str());
        return false;
    }
    if (!readNumber(content, marker, "subtype=", vod.subtype)) {
        vod.subtype = 0;
    }
    if (!readTime(content, "starttime=", vod.startTime)) {
        URL_LOG(Error, "cann't find starttime:%s\n", content.c_str());
        return false;
    }
    // An endtime that is present but malformed fails the URL and doesn't fall back to the cases
    // below. It also takes precedence over Count=1, which sets only the flag. With neither, the
    // end becomes the start of 1970.
    if (content.find("endtime=") != std::string::npos) {
        if (!readTime(content, "endtime=", vod.endTime)) {
            URL_LOG(Error, "invalid endtime:%s\n", content.c_str());
            return false;
        }
    } else if (content.find("Count=1") != std::string::npos) {
        vod.countFlag = 1;
    } else {
        vod.endTime = Infra::CTime(1970, 1, 1, 0, 0, 0);
    }
    vod.kind = RtspVodInfo::kindChannelTime;
    return true;
}

const char* const tokenMarker = "cam/playback?token=";

// Gives the offset of the dot, or npos. Both extensions are four characters long, which is why
// callers add 4 to include them. ".vav" is preferred even when ".mp4" comes earlier.
size_t fileExtensionOf(const std::string& content)
{
    size_t extension = content.find(".vav");
    return extension != std::string::npos ? extension : content.find(".mp4");
}

// True for a leading separator, a control character or a part that is exactly "..". So "a/../b" is
// caught, while "a..b" and "..." are not.
bool unsafeName(const std::string& name)
{
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
        return true;
    }
    for (char c : name) {
        // Without the cast, bytes above 0x7f would be negative where char is signed, and would
        // count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    // A backslash separates the parts of a path on some hosts.
    for (size_t start = 0; start <= name.size();) {
        size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (end - start == 2 && name.compare(start, 2, "..") == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Makes one pass: "%2e" becomes ".", but "%252e" becomes only "%2e", which is why safePlaybackName
// calls it repeatedly. A '%' without two hex digits behind it stays as it is.
std::string percentDecoded(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        int high = i + 2 < text.size() && text[i] == '%' ? StreamSvr::hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? StreamSvr::hexValue(text[i + 2]) : -1;
        if (low >= 0) {
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Picks the reader by the marker in the content and records in vodInfo.kind which of its fields
// are filled.
bool readKeyInfo(RtspUrlInfo& info)
{
    const std::string& content = info.content;
    size_t marker = std::string::npos;
    if ((marker = content.find("cam/realmonitor?")) != std::string::npos) {
        return readLive(info, marker);
    }
    // Must come before the plain "cam/playback?" test, which a token URL also matches;
    // readPlayback would then fail for lack of a channel.
    if ((marker = content.find(tokenMarker)) != std::string::npos) {
        // The token has to be the last thing in the content, since everything up to the end is
        // taken as its value.
        if (content.find('&', marker) != std::string::npos) {
            URL_LOG(Error, "invalid url:%s\n", content.c_str());
            return false;
        }
        info.vodInfo.kind = RtspVodInfo::kindToken;
        // Cut to maxToken first, so the check below sees exactly the text that is stored.
        info.vodInfo.token = content.substr(marker + strlen(tokenMarker), CRtspUrlParser::maxToken);
        if (!CRtspUrlParser::safePlaybackName(info.vodInfo.token)) {
            URL_LOG(Error, "playback token refused\n");
            return false;
        }
        return true;
    }
    if ((marker = content.find("cam/playback?")) != std::string::npos) {
        return readPlayback(info, marker);
    }
    size_t extension = fileExtensionOf(content);
    if (extension != std::string::npos) {
        if (!CRtspUrlParser::safePlaybackName(content.substr(0, extension + 4))) {
            URL_LOG(Error, "playback file name refused\n");
            return false;
        }
        // Whatever follows the extension is left out: "dir/a.mp4?x" gives "dir/a.mp4".
        info.vodInfo.fileName = content.substr(0, std::min<size_t>(extension + 4, CRtspUrlParser::maxFileName));
        info.fileNameBuffer = info.vodInfo.fileName;
        info.vodInfo.kind = RtspVodInfo::kindFile;
        return true;
    }
    URL_LOG(Error, "invalid url:%s\n", content.c_str());
    return false;
}

} // namespace

std::string CRtspUrlParser::redacted(const std::string& text) { return StreamSvr::redactedForLog(text); }

// Each round tests the text before decoding it further, so the form that is finally accepted has
// been tested too. "%252e%252e/x" passes two rounds as "%252e%252e/x" and "%2e%2e/x", then is
// refused in the third as "../x".
bool CRtspUrlParser::safePlaybackName(const std::string& name)
{
    // Decoded until nothing changes: a host may decode more than once. A
    // name that a fourth decoding still changes is refused, whatever that
    // decoding shows.
    std::string text = name;
    for (int round = 0; round < 4; ++round) {
        if (unsafeName(text)) {
            return false;
        }
        std::string decoded = percentDecoded(text);
        if (decoded == text) {
            return true;
        }
        text = decoded;
    }
    return false;
}

// Answers false when the URL has no path, or when its path holds neither a token nor a known file
// extension, as there is no playback name to judge.
bool CRtspUrlParser::namesUnsafePlayback(const std::string& url)
{
    size_t scheme = url.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (slash == std::string::npos) {
        return false;
    }
    std::string content = url.substr(slash + 1);
    size_t marker = content.find(tokenMarker);
    if (marker != std::string::npos) {
        size_t from = marker + strlen(tokenMarker);
        size_t end = content.find('&', from);
        // Here the token ends at the next '&' or at the end of the URL, and its full length is
        // tested.
        return !safePlaybackName(content.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    size_t extension = fileExtensionOf(content);
    return extension != std::string::npos && !safePlaybackName(content.substr(0, extension + 4));
}

bool CRtspUrlParser::parseUrl(const char* url, RtspUrlInfo& info)
{
    if (url == nullptr || *url == '\0') {
        URL_LOG(Error, "parseUrl, invalid param!\n");
        return false;
    }
    // The scheme is matched without regard to case and may stand after other text; parsing goes on
    // from there.
    const char* scheme = strcasestr(url, "rtsp://");
    if (scheme == nullptr) {
        URL_LOG(Error, "illegal rtsp format!url:%s\n", redacted(url).c_str());
        return false;
    }
    const char* host = scheme + strlen("rtsp://");
    const char* slash = strchr(host, '/');
    if (slash == nullptr && *host != '\0') {
        URL_LOG(Error, "strparser expect slash(/) is not found!\n");
        return false;
    }
    if (slash != nullptr && slash[1] != '\0') {
        parseContent(slash + 1, info);
    }
    info.parsed = 1;
    return true;
}

bool CRtspUrlParser::parseContent(const char* content, RtspUrlInfo& info)
{
    if (content == nullptr || *content == '\0') {
        URL_LOG(Error, "invalid param!\n");
        return false;
    }
    // Content beyond maxContent is cut off before any check, so all later steps work on the same
    // limited text.
    info.content.assign(content, strnlen(content, maxContent));
    if (!checkExpand(info.content)) {
        URL_LOG(Error, "invalid contain format:%s\n", redacted(info.content).c_str());
        return false;
    }
    // format keeps the content with its extra parameters, while stripExpand rewrites content
    // without them.
    info.format = info.content;
    if (!stripExpand(info)) {
        return false;
    }
    if (!findUrlType(info)) {
        URL_LOG(Error, "parser url type failed!\n");
        return false;
    }
    // Relies on the stripped content; a leftover parameter inside a token URL would make it fail.
    if (!readKeyInfo(info)) {
        URL_LOG(Error, "parser key info failed!\n");
        return false;
    }
    info.parsed = 1;
    return true;
}

// Returns 0 with a copy of the playback part, or -1 with vodInfo untouched when info was never
// marked as parsed.
int CRtspUrlParser::getUrlInfo(const RtspUrlInfo& info, RtspVodInfo& vodInfo)
{
    if (!info.parsed) {
        return parseFailed();
    }
    vodInfo = info.vodInfo;
    return 0;
}

int CRtspUrlParser::parseFailed()
{
    URL_LOG(Error, "parser url failed!\n");
    return -1;
}

} // namespace StreamApp
} // namespace Orvik
