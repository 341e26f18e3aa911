// VXAV frames to what a sending session carries: RTP, the maker's RTP (whole
// VXAV frames as payload), TS over RTP, or one transport stream of all
// tracks; and the same for frames behind the private interleave header.
#pragma once

#include "streamsvr/media/streamparser/StreamParser.h"
#include "streamsvr/media/transformat/Transformat.h"

namespace Orvik {
namespace StreamSvr {

// Used under its owner's lock (the transformat channel's or the data sink's).
class CTransformatVX : public CTransformat {
public:
    explicit CTransformatVX(int dst);
    ~CTransformatVX() override;

    // A second call only refreshes the interleave parameters (channels).
    int setParameter(const SdpInfo* sdp) override;
    // Counts the frame out still holds (the one the previous call of the
    // caller's loop produced) into the track's octets and packets.
    int getOutput(int mediaIndex, CMediaFrame& out) override;
    int getTrackInfo(int trackId, TrackInfo& out) override;
    int applyTrackParam(int trackId) override;

protected:
    CTransformatVX(int dst, const char* name);

private:
    bool sendsRtp() const;
    InterleaveParam interleaveOf(int trackId, int enable) const;

    const char* m_name;
    bool m_initialized;
    RtpPackParam m_pack[trackCount];
};

class CTransformatVXInterleave : public CTransformatVX {
public:
    explicit CTransformatVXInterleave(int dst);

    // A bare interleave header (6 bytes) is taken without output.
    int inputData(int mediaIndex, CMediaFrame& frame) override;
};

} // namespace StreamSvr
} // namespace Orvik
