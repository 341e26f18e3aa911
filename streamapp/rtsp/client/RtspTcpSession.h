// The client session whose media travel interleaved on the RTSP connection.
#pragma once

#include "streamapp/rtsp/client/RtspClientSessionImpl.h"

namespace Orvik {
namespace StreamApp {

// Threads and locks as its base; handle_closed runs on a reactor thread when
// no callback of the session runs any more.
class CRtspTcpSession : public CRtspClientSessionImpl {
public:
    // Deletes itself in handle_closed, after close.
    CRtspTcpSession();

    // The interleaved pair 2 x index, 2 x index + 1; mode "record" in push mode.
    int prepareSetup(int mediaIndex) override;
    // In push mode the channel sends through a transport strategy it owns.
    int on_trans_chn_create() override;
    // Packet type 9 hands it to the media session, the others to the channel.
    void setMediaAdapter(StreamSvr::IMediaAdapter* adapter) override;

protected:
    ~CRtspTcpSession() override;
};

} // namespace StreamApp
} // namespace Orvik
