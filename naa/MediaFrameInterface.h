// A frame as the adaptive sender sees it: bytes with a send offset, a
// priority level, a sequence, a channel and times. The base answers "none"
// everywhere; transport channels wrap their media frames in a subclass.
#pragma once

#include <cstdint>

namespace Orvik {
namespace NetAutoAdaptor {

// The stream channel's own information, passed through to frame callbacks.
struct UserInfo;

class IMediaFrame {
public:
    virtual ~IMediaFrame() = default;
    // The byte at the send offset.
    virtual const uint8_t* getData() { return nullptr; }
    virtual int getLength() { return -1; }
    virtual void setLevel(int) { }
    virtual void setSequence(int) { }
    virtual void setChannel(int) { }
    virtual void setExtra(int) { }
    virtual void setTime(int64_t) { }
    virtual void setPushTime(int64_t) { }
    virtual int getLevel() { return -1; }
    virtual int getSequence() { return -1; }
    virtual int getChannel() { return -1; }
    virtual int getExtra() { return -1; }
    virtual int64_t getTime() { return -1; }
    virtual int64_t getPushTime() { return -1; }
    // Moves the send offset by n (0 reads it); the new offset.
    virtual int addSentLength(int) { return -1; }
    virtual bool valid() { return false; }
};

} // namespace NetAutoAdaptor
} // namespace Orvik
