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

    // The adapter a URL asks for (the file-playback one for "token="); null,
    // after a log line, for any other URL.
    static std::shared_ptr<IMediaAdapter> create(const std::string& url);

    virtual ~IMediaAdapter() = default;
    virtual int setParameter(IMediaAdapterParameter*) { return 0; }
    // outputReady, consumed (no output) or failed.
    virtual int inputFrame(int mediaIndex, CMediaFrame& frame) = 0;
    // -1 when there is no output left.
    virtual int outputFrame(int mediaIndex, CMediaFrame& frame) = 0;
    virtual void getTrackInfo(int, uint16_t*, uint32_t*, int) { }
    // The RTP time of the last packet the adapter made of the media; false
    // for an adapter that makes no RTP packets, or none yet.
    virtual bool sentRtpTime(int, uint32_t&) { return false; }
    virtual void destroy() = 0;
};

} // namespace StreamSvr
} // namespace Orvik
