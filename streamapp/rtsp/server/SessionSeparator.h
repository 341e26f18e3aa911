// The reader of a server session's connection: RTSP messages with
// standard "$"-framed RTP at first; a back channel set up for private
// frames moves it to the private framing ("$", channel, 32-bit length).
// The reader is never replaced: the connection's receive loop hands out
// the records of a pass while a request among them asks for the move, so
// the move waits for the loop's next read, at a record boundary.
#pragma once

#include <atomic>

#include "streamsvr/protocol/RtspSeparator.h"
#include "streamsvr/protocol/VXSeparator.h"

namespace Orvik {
namespace StreamApp {

// GetBuffer and separate run on the connection's receive thread (under the
// transport's lock); usePrivateFraming may come from any thread.
class CSessionSeparator : public StreamSvr::IStreamSeparator {
public:
    CSessionSeparator();

    int separate(int n) override;
    uint8_t* GetBuffer(int& length) override;
    void setUserBufferMode(int on) override;

    // The private framing from the next read on.
    void usePrivateFraming() { m_privateWanted = true; }
    // Whether the reads cut private frames by now (receive thread).
    bool privateFraming() const { return m_active == &m_private; }

private:
    // The framing in use, with the status handed over.
    StreamSvr::IStreamSeparator& current();

    StreamSvr::CRtspSeparator m_rtsp;
    StreamSvr::CVXSeparator m_private;
    StreamSvr::IStreamSeparator* m_active;
    std::atomic<bool> m_privateWanted { false };
};

} // namespace StreamApp
} // namespace Orvik
