// Transport channels: what a media session sends frames to and receives
// frames from. CTransportChannelInterleave carries RTSP commands and RTP/RTCP
// packets over the RTSP connection itself, through one TCP transport whose
// byte stream a stream separator cuts into records: RTSP messages go to the
// command callback, packets to the media callback, the failure of the
// connection to the exception callback.
#pragma once

#include <cstdint>

#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "net/NetFramework/Sock.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace StreamSvr {

class CFrameState;
class CTransport;
class CTransportStrategy;
class IMediaAdapter;
class IStreamSeparator;

class CTransportChannel {
public:
    enum { kindBase = 0, kindInterleave = 1, kindIndependent = 2 };
    typedef Infra::TFunction2<void, int, CMediaFrame&> MediaCallback;

    explicit CTransportChannel(int kind = kindBase)
        : m_kind(kind)
    {
    }
    virtual ~CTransportChannel() = default;
    CTransportChannel(const CTransportChannel&) = delete;
    CTransportChannel& operator=(const CTransportChannel&) = delete;

    // The channel owns the strategy and the adapter from now on.
    virtual int setTransStrategyProcessor(CTransportStrategy* strategy) = 0;
    virtual int setMediaAdapter(IMediaAdapter* adapter) = 0;
    virtual int setMediaCallback(const MediaCallback& callback) = 0;
    // The third argument is not read.
    virtual int sendMedia(CMediaFrame& frame, int channel, int unused) = 0;
    virtual int stop() = 0;
    // kind 0: the strategy's algorithm (int); kind 1: bypass the strategy (byte).
    virtual int setStrategy(int kind, const void* value) = 0;
    // Not owned. Once it returns, no send uses the state it replaced.
    virtual void setFrameState(CFrameState*) { }
    // The RTP time of the last packet of the media that the channel's media
    // adapter made of the frames it was given; false when the channel sends
    // the packets as they come.
    virtual bool adaptedRtpTime(int, uint32_t&) { return false; }

    int getKind() const { return m_kind; }

private:
    int32_t m_kind;
};

class CTransportChannelIntImpl;

// Set-up (sockets, separator, callbacks, channels) from the session's thread
// before traffic starts, but for the media callback, which may come from
// another thread while receiving runs; sendMedia and sendCommand from
// sending threads; received records arrive on the transport's reactor
// thread. Released with destroy, never by delete.
class CTransportChannelInterleave : public CTransportChannel {
public:
    typedef Infra::TFunction1<void, CMediaFrame&> CommandCallback;
    typedef Infra::TFunction1<void, int> ExceptionCallback;

    CTransportChannelInterleave();
    ~CTransportChannelInterleave() override;

    int setInterleaveChannelSock(int handle, bool ownSocket);
    int setInterleaveChannelSock(const Memory::TSharedPtr<NetFramework::CSock>& sock, bool ownSocket);
    // Receiving starts here once the command or the media callback is set.
    int setStreamSeparator(IStreamSeparator* separator, bool owned);
    // "RecvInteval", "TransportOptRecvBuffer", "TransportOptSndBuffer",
    // "TransportRtpPacketOptimizing".
    int setOption(const char* name, const void* value, int length);
    int setCommandCallback(const CommandCallback& callback);
    // A failure that came before this callback is reported to it at once.
    int setExceptionCallback(const ExceptionCallback& callback);
    // mediaIndex: the media the channel carries, which the media adapter is
    // told of; -1 takes channel / 2, right for the pairs 2 x index and
    // 2 x index + 1 only.
    int addInterleaveChannel(int channel, int mediaIndex = -1);
    int removeInterleaveChannel(int channel);
    // Never lands inside a media frame on the wire.
    int sendCommand(CMediaFrame& frame);
    int sendCommand(CMediaFrame& frame, int length, int offset);
    // Direct bytes of a frame without a prefix.
    int sendMedia(CMediaFrame& frame, int channel, int length, int offset);

    int setTransStrategyProcessor(CTransportStrategy* strategy) override;
    int setMediaAdapter(IMediaAdapter* adapter) override;
    int setMediaCallback(const MediaCallback& callback) override;
    int sendMedia(CMediaFrame& frame, int channel, int unused) override;
    int stop() override;
    int setStrategy(int kind, const void* value) override;
    void setFrameState(CFrameState* state) override;
    bool adaptedRtpTime(int mediaIndex, uint32_t& timestamp) override;

    // Stops and closes the transport, frees adapter and strategy, deletes
    // the channel.
    void destroy();

private:
    bool refuseSecondSock();
    int adoptTransport(CTransport* created);
    // The checks of every media send, under the send mutex.
    bool mayCarry(const CMediaFrame& frame, int channel);

    CTransportChannelIntImpl* m_impl;
};

// Null when memory runs out.
CTransportChannelInterleave* createTransportChannelInterleave();

} // namespace StreamSvr
} // namespace Orvik
