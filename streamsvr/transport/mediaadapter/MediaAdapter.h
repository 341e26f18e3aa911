// Per-session media adapters: convert or encrypt frames on their way between
// a transport channel and the data plane. Handed around as shared pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

class IMediaAdapterParameter {
public:
    virtual ~IMediaAdapterParameter() = default;
};

class IMediaAdapter {
public:
    enum { outputReady = 1, consumed = 0, failed = -1 };

    // A new adapter for the URL, the caller's (the file-playback one for
    // "token="); null, after a log line, for any other URL.
    static IMediaAdapter* create(const std::string& url);

    virtual ~IMediaAdapter() = default;
    virtual int setParameter(IMediaAdapterParameter*) { return 0; }
    // outputReady, consumed (no output) or failed.
    virtual int inputData(int mediaIndex, CMediaFrame& frame) = 0;
    // -1 when there is no output left.
    virtual int getOutput(int mediaIndex, CMediaFrame& frame) = 0;
    virtual void getTrackInfo(int, uint16_t*, uint32_t*, int) { }
    virtual void destroy() = 0;
    // The RTP time of the last packet the adapter made of the media; false
    // for an adapter that makes no RTP packets, or none yet. The server's
    // sender reports need it: an adapter that packs RTP itself stamps its own
    // times, and a report carrying the transformat's would not match them.
    virtual bool sentRtpTime(int, uint32_t&) { return false; }
};

} // namespace StreamSvr
} // namespace Orvik
