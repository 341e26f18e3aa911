// The host's audio decoder ("Orvik::Media::IAudioDec", class id "Local"): the
// component makes decoder devices that play talk audio payloads.
#pragma once

#include <cstdint>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"
#include "base/Infra3/Function.h"

namespace Orvik {
namespace Media {

// One thread at a time.
class IAudioDecDevice {
public:
    virtual ~IAudioDecDevice() = default;
    virtual bool reservedSlot1();
    virtual bool reservedSlot2();
    virtual bool reservedSlot3();
    virtual bool reservedSlot4();
    virtual bool reservedSlot5();
    // Slot 6.
    virtual bool start() = 0;
    // Slot 7.
    virtual bool stop() = 0;
    virtual bool reservedSlot8();
    virtual bool reservedSlot9();
    // Slot 10: plays one audio payload.
    virtual bool play(const uint8_t* data, int length, float speed) = 0;
};

class IAudioDec : public Component::IUnknown {
public:
    // Called when the device is interrupted.
    typedef Infra::TFunction0<void> InterruptProc;

    class IFactory : public Component::IFactoryUnknown {
    public:
        // Slot 2.
        virtual IAudioDec* create() = 0;
    };
    static const char* iid() { return "Orvik::Media::IAudioDec"; }

    // Slot 5: a device, or null.
    virtual IAudioDecDevice* createDevice(void* reserved, int reservedLength, const InterruptProc& proc) = 0;
    // Slot 6: releases the device made last, after it was stopped.
    virtual bool releaseDevice(void* reserved, int reservedLength) = 0;
};

} // namespace Media
} // namespace Orvik
