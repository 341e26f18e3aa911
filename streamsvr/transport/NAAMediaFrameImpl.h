// A media frame on its way through the adaptive sender: the prefix packet
// and the frame's bytes read as one run with a send offset.
#pragma once

#include <cstdint>

#include "naa/MediaFrameInterface.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

// One thread at a time: the queue that holds it hands it to one sender.
// The frame's bytes are not written once it is wrapped: their places and
// lengths are read once, when it is wrapped. For speed: TransportStrategyBench
// WrapperSendCalls, a 20,000-byte frame in 1400-byte writes, 164 ns of calls
// against 1,463 ns when every call reads them from the frame.
class CNAAMediaFrameImpl : public NetAutoAdaptor::IMediaFrame {
public:
    explicit CNAAMediaFrameImpl(const CMediaFrame& frame);

    // Wraps another frame, as a new wrapper would (a wrapper no one else
    // holds, taken again by its pool).
    void assign(const CMediaFrame& frame);

    const uint8_t* getData() override;
    // Prefix size plus frame size.
    int getLength() override;
    void setLevel(int level) override;
    void setSequence(int sequence) override;
    void setChannel(int channel) override;
    void setExtra(int extra) override;
    void setTime(int64_t seconds) override;
    void setPushTime(int64_t ms) override;
    int getLevel() override;
    int getSequence() override;
    int getChannel() override;
    int getExtra() override;
    int64_t getTime() override;
    int64_t getPushTime() override;
    int addSentLength(int n) override;
    bool valid() override;

    void setType(int type);
    CMediaFrame* getMediaFrame();
    // Bytes from the send offset to the end of the piece it lies in (the
    // prefix, else the frame).
    int getSliceLength();

    // The body's first byte.
    uint8_t* getBody() const { return m_body; }
    int getPrefixLength() const { return m_prefixLength; }

private:
    // The prefix, the places and lengths and a fresh send state of m_frame.
    void takeFrame();

    CMediaFrame m_frame;
    Stream::CMediaFrame m_prefix;
    const uint8_t* m_prefixData;
    uint8_t* m_body;
    int32_t m_prefixLength;
    int32_t m_length;
    // The frame's bytes may go to several channels at once: each wrapper
    // keeps its own channel rather than the shared frame's.
    int32_t m_channel;
    int32_t m_extra;
    int32_t m_sentOffset;
    int64_t m_pushTime;
};

} // namespace StreamSvr
} // namespace Orvik
