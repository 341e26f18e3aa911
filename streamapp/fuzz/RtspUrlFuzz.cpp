// Fuzzed bytes as a URL and as a request URL's content: the record keeps
// to its text limits, and log redaction keeps the URL's shape.
#include <cstdint>
#include <string>

#include "streamapp/rtsp/RtspUrlParser.h"
#include "streamsvr/fuzz/FuzzSupport.h"

using StreamSvrFuzz::check;

using namespace Orvik::StreamApp;

namespace {

// Runs whatever the parse call returned, as neither call's result is looked at, so a record left
// by a refused text must keep these limits too.
void checkRecord(const RtspUrlInfo& info)
{
    check(info.content.size() <= CRtspUrlParser::maxContent && info.format.size() <= CRtspUrlParser::maxContent);
    check(info.vodInfo.token.size() <= CRtspUrlParser::maxToken);
    check(info.vodInfo.fileName.size() <= CRtspUrlParser::maxFileName && info.fileNameBuffer == info.vodInfo.fileName);
    check(info.urlType >= urlLive && info.urlType <= urlUnknown);
    check(info.proto >= RtspUrlInfo::protoNone && info.proto <= RtspUrlInfo::protoTsOverRtp);
    RtspVodInfo vod;
    // Both sides are reduced to true or false: getUrlInfo must succeed for a record marked parsed
    // and fail for one that is not.
    check((CRtspUrlParser::getUrlInfo(info, vod) == 0) == (info.parsed != 0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    StreamSvrFuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string text(reinterpret_cast<const char*>(bytes), size);
    RtspUrlInfo url;
    // c_str() ends at the first NUL, so bytes behind one reach redacted() alone, which takes the
    // whole string.
    CRtspUrlParser::parseUrl(text.c_str(), url);
    checkRecord(url);
    RtspUrlInfo content;
    CRtspUrlParser::parseContent(text.c_str(), content);
    checkRecord(content);
    std::string shown = CRtspUrlParser::redacted(text);
    // Text without the key passes; "authbasic=abc" coming back unchanged fails, as no masked form
    // is found.
    check(shown.find("authbasic=") == std::string::npos || shown.find("authbasic=***") != std::string::npos);
    return 0;
}
