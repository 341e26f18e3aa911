// The RTSP library's transformat creator, handed to media sessions for the
// tracks that carry private frames.
#pragma once

#include "streamsvr/media/transformat/Transformat.h"

namespace Orvik {
namespace StreamApp {

// Stateless: any thread.
class TransformatFactory {
public:
    // Private frames to private interleaved packets and back (0, 1), (1, 0)
    // and private frames to raw payload (0, 8); null for any other pair.
    // The caller destroys the transformat.
    static StreamSvr::ITransformat* createTransformat(int srcType, int dstType);
};

} // namespace StreamApp
} // namespace Orvik
