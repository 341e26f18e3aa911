// Received RTP (standard, or the maker's with VXAV payloads) to VXAV frames:
// one RTP decoder per track that the session description offers.
#pragma once

#include "streamsvr/media/transformat/Transformat.h"

namespace Orvik {
namespace StreamSvr {

class CSdpParser;

// Used under its owner's lock (the data sink's).
class CTransformatRtpRaw : public CTransformat {
public:
    // src: transformatRtp or transformatRtpVX.
    CTransformatRtpRaw(int dst, int src);
    ~CTransformatRtpRaw() override;

    // Only the first call counts; later ones answer 0.
    int setParameter(const SdpInfo* sdp) override;
    int getTrackInfo(int trackId, TrackInfo& out) override;

private:
    int setupTrack(const CSdpParser& parser, int index, int trackId, int audioCount, int& audioIndex);

    bool m_initialized;
};

} // namespace StreamSvr
} // namespace Orvik
