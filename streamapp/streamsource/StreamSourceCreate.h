// The server's default source creation procedures: a source id (the content of
// a request URL) becomes the live or playback source that serves it.
#pragma once

#include <json/value.h>

#include "streamsvr/media/data/LiveStreamSource.h"
#include "streamsvr/media/transformat/Transformat.h"

namespace Orvik {
namespace StreamSvr {
class IVodStreamSource;
}
namespace StreamApp {

// Whether a requested 1-based channel is a relayed remote channel rather than
// one of the device's own inputs; rewrites channel to the number within its
// kind where the device says so. Any thread.
bool isRemoteChannel(int& channel);

// Null, with a log line, for a source id that names no source this server can
// make. Called under the service's creation locks.
StreamSvr::ILiveStreamSource* defaultLiveStreamSourceCreateProc(const char* srcId);
StreamSvr::IVodStreamSource* defaultVodStreamSourceCreateProc(const char* srcId);

// The server library's transformat callback: the RTSP library's transformat
// for the pair (src, dst), logged; null (logged) for a pair it has none for.
StreamSvr::ITransformat* createTransformat(int src, int dst);

// Registers the server's encryption component ("Local.MikeyEncrypt") once
// per process.
void initStreamAppVXEncryptComponent();

// The host's recording-token procedure: (token, options out) → 0 with a
// JSON array of file-stream option objects.
typedef int (*OnvifPlaybackSdpProc)(const char* token, Json::Value& options);

// What the service hands the playback sources (its start channel and token
// procedure); any thread.
void setVodStartChannel(int channel);
int vodStartChannel();
void setOnvifPlaybackSdpProc(OnvifPlaybackSdpProc proc);
OnvifPlaybackSdpProc onvifPlaybackSdpProc();

} // namespace StreamApp
} // namespace Orvik
