// The host's logic channels ("Media::ILogicDeviceManager", class id "Local").
#pragma once

#include <cstdint>

#include <json/value.h>

#include "base/Component/ComponentFactory.h"
#include "base/Component/Unknown.h"

namespace Orvik {
namespace Media {

class ILogicDeviceManager : public Component::IUnknown {
public:
    // Local channels in the first word, remote channels in the third.
    struct ChannelCounts {
        int32_t local = 0;
        int32_t reserved1 = 0;
        int32_t remote = 0;
        int32_t reserved2 = 0;
    };

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual ILogicDeviceManager* instance() = 0;
    };
    static const char* iid() { return "Media::ILogicDeviceManager"; }

    // Slot 5.
    virtual bool getChannelCounts(ChannelCounts& counts) = 0;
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
    // Slot 16: {"Type": "Local" or "Remote", ...} of a logic channel.
    virtual bool getChannelInfo(int index, Json::Value& info) = 0;
};

} // namespace Media
} // namespace Orvik
