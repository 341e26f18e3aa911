// Reads the device URL forms into a record: live view, playback by channel
// and time, playback by token, and files. Checks the expand parameters a
// query may carry and strips proto, authbasic and unicast. Keeps no state;
// any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/Infra3/Time.h"
#include "streamapp/rtsp/RtspDefine.h"

namespace Orvik {
namespace StreamApp {

struct RtspVodInfo {
    enum Kind { kindFile = 0, kindToken = 1, kindChannelTime = 2 };
    int32_t kind = kindFile;
    int32_t channel = 0;
    int32_t subtype = 0;
    Infra::CTime startTime { 1970, 1, 1, 0, 0, 0 };
    Infra::CTime endTime { 1970, 1, 1, 0, 0, 0 };
    // 1 when "Count=1" stands in place of an end time.
    int32_t countFlag = 0;
    std::string token;
    std::string fileName;
};

struct RtspUrlInfo {
    enum Proto { protoNone = 0, protoOnvif = 1, protoPrivate = 2, protoTsOverRtp = 3 };
    // The content as given (after the first '/' behind the host).
    std::string format;
    // The content without proto, authbasic and unicast.
    std::string content;
    RtspVodInfo vodInfo;
    std::string fileNameBuffer;
    uint8_t parsed = 0;
    int32_t proto = protoNone;
    // 1 when "unicast=false" was given.
    uint8_t multicast = 0;
    int32_t urlType = urlUnknown;
    int32_t liveChannel = -1;
    int32_t liveSubtype = -1;
};

class CRtspUrlParser {
public:
    enum { maxContent = 511, maxToken = 255, maxFileName = 127 };

    // Any "rtsp://" URL with a path is accepted; what the content parse
    // recognises fills the record.
    static bool parseUrl(const char* url, RtspUrlInfo& info);
    // A URL's path: the server library reads each request URL with it.
    static bool parseContent(const char* content, RtspUrlInfo& info);
    // 0 with the playback information of a parsed record, else -1.
    static int getUrlInfo(const RtspUrlInfo& info, RtspVodInfo& vodInfo);
    // Logs the failure callers report when a URL gives them nothing; -1.
    static int parseFailed();
    // Whether a playback file name or token may reach the host, which
    // takes it for a path: no ".." component, no leading '/', no NUL or
    // other control character, neither as given nor percent-decoded.
    static bool safePlaybackName(const std::string& name);
    // Whether a request URL names a playback file or token that is not
    // safe; logs nothing, for every request.
    static bool namesUnsafePlayback(const std::string& url);
    // The text with the authbasic value and any user information of a URL
    // replaced by "***", for log lines.
    static std::string redacted(const std::string& text);
};

} // namespace StreamApp
} // namespace Orvik
