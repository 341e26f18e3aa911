// Turns request URLs of other conventions ("media/A/B",
// "PSIA/Streaming/channels/N", no path, host-registered alias paths) into the
// server's live form "cam/realmonitor?channel=%d&subtype=%d". Sessions filter
// on their own threads while the host adds aliases: m_lock guards the map.
#pragma once

#include <map>
#include <string>

#include "base/Infra3/SimpleMutex.h"

namespace Orvik {
namespace StreamApp {

class UrlFilter {
public:
    // A negative channel or subtype, or a null path, is refused (-1).
    int addUrlMap(const char* path, int channel, int subtype);
    // The output (at most size - 1 characters and a NUL), or null when the URL is refused.
    char* filter(const char* reqUrl, char* realUrl, int size);

private:
    struct Target {
        int channel;
        int subtype;
    };

    // refused: a recognised form that does not parse (or not an "rtsp://"
    // URL); unknown: a form the filter leaves as it is.
    enum Rewrite { rewritten, unknownForm, refused };

    char* aliasStep(const char* reqUrl, char* realUrl, int size);
    Rewrite rewriteStep(const char* reqUrl, char* realUrl, int size);

    Infra::CSimpleMutex m_lock;
    std::map<std::string, Target> m_aliases;
};

} // namespace StreamApp
} // namespace Orvik
