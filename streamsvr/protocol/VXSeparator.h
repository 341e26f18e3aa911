// The separator of the private interleaving: "$", a channel byte and a
// 32-bit big-endian length in front of each packet; a record holds the
// payload only. It works on the first 4096 bytes of the window; a packet's
// payload is read straight into its frame.
#pragma once

#include "streamsvr/protocol/StreamSeparator.h"

namespace Orvik {
namespace StreamSvr {

// Entered only from the owning transport's receive handler, under the
// transport's lock.
class CVXSeparator : public IStreamSeparator {
public:
    enum { vxWindowSize = 4096 };

    CVXSeparator();

    int separate(int n) override;
    uint8_t* GetBuffer(int& length) override;
};

} // namespace StreamSvr
} // namespace Orvik
