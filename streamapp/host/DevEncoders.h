// The host's encoders ("DevVideoEnc", "DevAudioEnc", class id "Local").
// Packets are media frames whose frame-information header gives the kind,
// the frame type and, when a frame comes in pieces, the first- and
// last-piece marks and the whole frame size.
#pragma once

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"
#include "streamsvr/util/MediaFrame.h"

namespace Orvik {
namespace Media {

// Called with the stream index and one packet, on the encoder's thread.
typedef Infra::TFunction2<void, int, const Stream::CMediaFrame&> EncodedPacketProc;

class IDevVideoEnc : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2: the encoder of a channel (from 0), encoder index and subtype; null when absent.
        virtual IDevVideoEnc* create(int channel, int index, int subtype) = 0;
    };
    static const char* iid() { return "Orvik::Media::IDevVideoEnc"; }

    virtual bool reservedSlot5();
    virtual bool reservedSlot6();
    virtual bool reservedSlot7();
    virtual bool reservedSlot8();
    virtual bool reservedSlot9();
    virtual bool reservedSlot10();
    virtual bool reservedSlot11();
    virtual bool reservedSlot12();
    virtual bool reservedSlot13();
    virtual bool reservedSlot14();
    virtual bool reservedSlot15();
    // Slot 16: the next video frame is a key frame; 1 when requested.
    virtual int setIFrame() = 0;
    // Slot 17: packets go to proc until stopped with an equal proc.
    virtual bool start(const EncodedPacketProc& proc) = 0;
    // Slot 18: returns once proc is not running any more.
    virtual bool stop(const EncodedPacketProc& proc) = 0;
};

class IDevAudioEnc : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2: audio input 1 of channel n is channel n + 1; the talk stream is subtype 5.
        virtual IDevAudioEnc* create(int channel, int subtype) = 0;
    };
    static const char* iid() { return "Orvik::Media::IDevAudioEnc"; }

    virtual bool reservedSlot5();
    // Slot 6.
    virtual bool start(const EncodedPacketProc& proc) = 0;
    // Slot 7.
    virtual bool stop(const EncodedPacketProc& proc) = 0;
};

} // namespace Media
} // namespace Orvik
