// The adaptive-sending front of a transport channel, as the channels use it:
// frames are pushed into it, and it calls the channel's frame callback on
// its own thread to write them.
#pragma once

#include "base/Infra3/Function.h"
#include "base/Memory/SharedPtr.h"
#include "naa/MediaFrameInterface.h"

namespace Orvik {
namespace StreamSvr {

class CTransportStrategy {
public:
    typedef Memory::TSharedPtr<NetAutoAdaptor::IMediaFrame> FramePtr;
    // (frame, bytes wanted, last-slice flag, the stream channel's information)
    // -> bytes accepted, 0 nothing sent, -1 send error.
    typedef Infra::TFunction4<int, FramePtr&, int, bool, const NetAutoAdaptor::UserInfo&> FrameCallback;

    virtual ~CTransportStrategy() = default;
    virtual int setAlgorithm(int flags) = 0;
    virtual int setFrameCallback(const FrameCallback& callback) = 0;
    virtual int Start() = 0;
    // A negative answer is a refusal: the frame is not queued.
    virtual int pushFrame(FramePtr& frame) = 0;
    virtual int Pause() = 0;
    // Drops the queued frames.
    virtual int resetbuffer() = 0;
    // After close no byte reaches the frame callback any more.
    virtual int close() = 0;
};

} // namespace StreamSvr
} // namespace Orvik
