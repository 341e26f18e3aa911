// Sends the frames of a local stream as RTP over UDP to one destination
// without an RTSP session: an SDP text gives one frame-to-RTP parser per
// media index (video 0, audio 1, application data 4), and the packets go out
// through an independent transport channel of the sender's own, where the
// media index is also the data channel id.
#pragma once

#include <memory>
#include <mutex>
#include <random>

#include "streamsvr/media/streamparser/StreamParser.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {
class CTransportChannelIndepent;
}

namespace StreamApp {

class IUdpStreamSender {
public:
    // Deletes the sender.
    virtual void destroy() = 0;
    // The destination of channelId (0 to 8) over the datagram socket handle;
    // ownSocket: the channel closes it.
    virtual bool Attach(int handle, int channelId, const char* peerIp, int peerPort, bool ownSocket) = 0;
    virtual bool detach(int mediaIndex) = 0;
    // True when the frame went out as packets.
    virtual bool sendFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) = 0;
    // The media index of each media description in SDP order goes to
    // mediaIndexes, which has room for capacity entries; an SDP with more
    // descriptions is refused. The number of descriptions, 0 for a sender
    // type that cannot send, or -1.
    virtual int attachSdp(const char* sdp, int* mediaIndexes, int capacity) = 0;

protected:
    virtual ~IUdpStreamSender() = default;
};

// Set-up and tear-down on the owner's thread, frames from the local
// stream's thread. m_lock (the sender lock) guards the parsers and the
// random generator, so a new SDP never changes a parser under sendFrame; the
// transport channel locks its own sending.
class CUdpStreamSender : public IUdpStreamSender {
public:
    enum { senderTypeUdp = 2, maxMediaIndex = 7, maxChannelId = 8 };

    explicit CUdpStreamSender(int senderType);

    void destroy() override;
    bool Attach(int handle, int channelId, const char* peerIp, int peerPort, bool ownSocket) override;
    bool detach(int mediaIndex) override;
    bool sendFrame(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    int attachSdp(const char* sdp, int* mediaIndexes, int capacity) override;

private:
    struct ChannelDeleter {
        void operator()(StreamSvr::CTransportChannelIndepent* channel) const;
    };

    ~CUdpStreamSender() override;
    void send_frame(int mediaIndex, StreamSvr::CMediaFrame& frame);

    std::mutex m_lock;
    StreamSvr::CStreamParserPtr m_parsers[maxMediaIndex + 1];
    std::unique_ptr<StreamSvr::CTransportChannelIndepent, ChannelDeleter> m_channel;
    const int m_senderType;
    // First sequence numbers, timestamps and SSRCs: two senders made in the
    // same second still differ.
    std::mt19937 m_random;
};

// Null when memory runs out. The quick-multicast code passes type 2.
IUdpStreamSender* createUdpStreamSender(int senderType);

} // namespace StreamApp
} // namespace Orvik
