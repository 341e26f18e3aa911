/*
 * Chooses the frame converter for a source and destination type; both directions between private
 * and interleaved frames share one class, which tells them apart by these types.
 */
#include "streamapp/rtsp/TransformatFactory.h"

#include "streamapp/rtsp/RtspLog.h"
#include "streamapp/rtsp/VX2RawTransformat.h"
#include "streamapp/rtsp/VXTransformat.h"

namespace Orvik {
namespace StreamApp {

StreamSvr::ITransformat* TransformatFactory::createTransformat(int srcType, int dstType)
{
    bool vx = srcType == StreamSvr::transformatVX;
    if ((vx && dstType == StreamSvr::transformatVXInterleaved)
        || (srcType == StreamSvr::transformatVXInterleaved && dstType == StreamSvr::transformatVX)) {
        return new CVXTransformat(srcType, dstType);
    }
    if (vx && dstType == StreamSvr::transformatRaw) {
        return new CVX2RawTransformat(srcType, dstType);
    }
    // Equal types, such as (0, 0), also end here, so a caller must handle null.
    RTSP_LOG(nullptr, "TransformatFactory", Error, "UNSUPPORTED!,src=%d, dst=%d\n", srcType, dstType);
    return nullptr;
}

} // namespace StreamApp
} // namespace Orvik
