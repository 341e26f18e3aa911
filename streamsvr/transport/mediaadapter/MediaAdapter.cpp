#include "streamsvr/transport/mediaadapter/MediaAdapter.h"

#include "streamsvr/transport/mediaadapter/OnvifFilePlaybackMediaAdapter.h"
#include "streamsvr/util/StreamSvrLog.h"

namespace Orvik {
namespace StreamSvr {

namespace {

// The URL without "user:password@". The last '@' before the query ends the
// user part, so a password with '/' or '@' does not leak either.
std::string withoutUser(const std::string& url)
{
    size_t scheme = url.find("://");
    size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t query = url.find('?', authority);
    size_t at = url.rfind('@', query == std::string::npos ? std::string::npos : query);
    if (at == std::string::npos || at < authority) {
        return url;
    }
    return url.substr(0, authority) + url.substr(at + 1);
}

} // namespace

IMediaAdapter* IMediaAdapter::create(const std::string& url)
{
    if (url.find("token=") != std::string::npos) {
        return new COnvifFilePlaybackMediaAdapter();
    }
    STREAMSVR_LOG(nullptr, Info, "this url [%s] is not support. \n", withoutUser(url).c_str());
    return nullptr;
}

} // namespace StreamSvr
} // namespace Orvik
