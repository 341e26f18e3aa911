// The separator of standard RTSP interleaving: "$", a channel byte and a
// 16-bit big-endian length in front of each packet. In copying mode every
// record is copied out of the window; in user-buffer mode packets are handed
// on as frames that point into the receive buffer, and the consumer gives the
// bytes back through each frame's BufferInfo.
#pragma once

#include <array>
#include <list>
#include <vector>

#include "streamsvr/protocol/StreamSeparator.h"

namespace Orvik {
namespace StreamSvr {

// Entered only from the owning transport's receive handler, under the
// transport's lock; the consumer writes the release position and state
// words from its data callback on that same thread.
class CRtspSeparator : public IStreamSeparator {
public:
    // Written by the consumer into the state word.
    enum ConsumerState { consumerNone = 0, consumerReleased = 1, consumerReleasedLeave = 2, consumerLeave = 3 };

    CRtspSeparator();
    ~CRtspSeparator() override;

    int separate(int n) override;
    uint8_t* GetBuffer(int& length) override;
    void setUserBufferMode(int on) override;

private:
    int separateCopying(int n);
    int separateUser(int n);
    // Passes n bytes that were copied (a message) or skipped.
    void skipUserBytes(int n);
    uint8_t* getUserBuffer(int& length);
    uint8_t* newBuffer(int& length);
    uint8_t* switchBuffer(int& length);
    // The block the window lies in.
    const Memory::CPacket& currentBlock() const;
    // Notes a packet of channel handed out from start to the read position.
    void notePacket(int channel, int32_t start, bool marker);
    // Release positions written by consumers, each into its channel's word:
    // the end of the channel's last packet closes its frame, the start of
    // that packet keeps only that packet held.
    void takeConsumerRelease();
    // The release position at the oldest frame still open, or the read
    // position when none is; true when none is.
    bool releaseToOldestOpen();
    // The window moved to a new block: nothing in it is held.
    void forgetOpenFrames();

    struct UserBuffer {
        bool userMode = false;
        int32_t newBufferSize = windowSize;
        int32_t switchPending = 0;
        // Buffers started by newBuffer, the last one holding the window.
        std::list<Memory::CPacket> retained;
        int32_t frameBoundary = 0;
        int32_t consumerState = consumerNone;
        // Per channel: the frame still open (a packet without the marker
        // opened it; order 0 when none is) and the last packet handed out.
        // Audio, video and reports share one window, so the marker of one
        // channel must not give back the packets of another's open frame.
        struct Channel {
            uint64_t openOrder = 0;
            int32_t openStart = 0;
            uint64_t lastOrder = 0;
            int32_t lastStart = 0;
            int32_t lastEnd = 0;
        };
        std::array<Channel, 256> channels;
        std::vector<uint8_t> seen;
        uint64_t packetOrder = 0;
    };
    UserBuffer m_user;
};

} // namespace StreamSvr
} // namespace Orvik
