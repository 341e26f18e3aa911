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

    // The interleaved pair 2 x index, 2 x index + 1.
    int prepareSetup(int mediaIndex) override;
    int closeTransport() override;
    int stopMedia() override;
    int on_trans_chn_create() override;
    // Packet type 9 hands it to the media session, the others to the channel.
    void setMediaAdapter(StreamSvr::IMediaAdapter* adapter) override;
    int handle_closed(NetFramework::CNetHandler* handler) override;

private:
    ~CRtspTcpSession() override;
};

} // namespace StreamApp
} // namespace Orvik
